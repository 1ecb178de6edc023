// The board and its items: where a new one goes, each drawn with its body (a tool's ports and
// form, a text, a medium or a source of another host), and taken off again.
import { api } from './api.js';
import { busy, el, setChildren, toast } from './dom.js';
import { materialUrl, previewUrl } from './media.js';
import { KIND_LABEL, accepts, inputFor, inputPorts, outputKind, readParams, roundingNote, toolForm } from './tool_form.js';
import { addressOf } from './canvas_file.js';
import { byId, canvas, idNumber, newId, nodeOf, putItem, takeItem, title } from './canvas_state.js';
import { drag } from './canvas_drag.js';
import { foreignNote, showState } from './canvas_results.js';
import { runOne } from './canvas_run.js';
import { drawWires, markWired, outPort, wiresLater } from './canvas_wires.js';
import { showNear, sleepUntilNear, viewLater, whenNear } from './canvas_view.js';

// A source's media through the program; null for one that names another host, which the
// board never fetches by itself.
export function mediaSrc(src) {
  if (!src) return null;
  if (src.kind === 'material') return materialUrl(src.id);
  if (src.kind === 'path' && !addressOf(src.path)) return previewUrl(src.path);
  return null;
}

export const GAP = 20;

export function overlaps(a, b) {
  return a.x < b.x + b.w + GAP && b.x < a.x + a.w + GAP && a.y < b.y + b.h + GAP && b.y < a.y + a.h + GAP;
}

// The items by the rows of the board they reach into, rows of ROW pixels; an item across more
// rows than TALL is kept apart and looked at for every row.
const ROW = 256;
const TALL = 64;

function rowIndex(items) {
  const rows = new Map();
  const tall = [];
  for (const it of items) {
    const top = Math.floor((it.y - GAP) / ROW);
    const bottom = Math.floor((it.y + it.h + GAP) / ROW);
    if (bottom - top > TALL) {
      tall.push(it);
      continue;
    }
    for (let r = top; r <= bottom; r++) {
      const row = rows.get(r);
      if (row) row.push(it);
      else rows.set(r, [it]);
    }
  }
  return { rows, tall };
}

// The items a spot at `y` of height `h` would come near.
function near(index, y, h) {
  const found = new Set(index.tall);
  for (let r = Math.floor(y / ROW), end = Math.floor((y + h) / ROW); r <= end; r++) for (const it of index.rows.get(r) || []) found.add(it);
  return [...found].filter((it) => it.y < y + h + GAP && y < it.y + it.h + GAP);
}

// The first of the sorted `xs` where a spot of width w clears every item of the row, within
// `width`; null when there is none.
function firstClearX(xs, row, w, width) {
  const spans = row.map((it) => [it.x - w - GAP, it.x + it.w + GAP]).sort((a, b) => a[0] - b[0]);
  let x = xs[0];
  let i = 0;
  for (const [a, b] of spans) {
    if (x <= a) break;
    if (x < b) {
      // the next place that may be clear: the first x at or past the span's end
      let lo = i;
      let hi = xs.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (xs[mid] < b) lo = mid + 1;
        else hi = mid;
      }
      i = lo;
      if (i === xs.length) return null;
      x = xs[i];
    }
  }
  return x + w > width ? null : x;
}

// The first spot, row by row from the top left, where an item of w×h lies clear of every item
// on the board; below the lowest item when the visible width holds none. The spots tried are
// the top left and the places just past an item's right or bottom edge.
export function freeSpot(w, h) {
  const wrap = canvas.board.parentElement;
  const visible = wrap && wrap.clientWidth ? Math.min(canvas.board.clientWidth, wrap.clientWidth) : canvas.board.clientWidth;
  const width = Math.max(visible, w + 2 * GAP);
  const items = canvas.items;
  const ys = [GAP, ...items.map((it) => it.y + it.h + GAP)].sort((a, b) => a - b);
  const xs = [GAP, ...items.map((it) => it.x + it.w + GAP)].sort((a, b) => a - b);
  const index = rowIndex(items);
  for (let k = 0; k < ys.length; k++) {
    if (k && ys[k] === ys[k - 1]) continue;
    const x = firstClearX(xs, near(index, ys[k], h), w, width);
    if (x !== null) return { x, y: ys[k] };
  }
  return { x: GAP, y: ys.reduce((m, y) => Math.max(m, y), GAP) };
}

// Items drawn together go onto the board at once.
let batch = null;

// The board holds its items in groups of TILE, so that a change to one item lays out its group
// and not every item of a large board.
const TILE = 256;
function tileFor(parent) {
  let tile = parent.lastElementChild;
  while (tile && !tile.classList.contains('tile')) tile = tile.previousElementSibling;
  if (!tile || tile.childElementCount >= TILE) {
    // a group made with many others waits, set aside, until the view is known
    tile = el('div', { class: batch ? 'tile far' : 'tile' });
    parent.appendChild(tile);
  }
  return tile;
}

// Many items at once, as a stored canvas brings them.
export function addItems(list) {
  batch = document.createDocumentFragment();
  try {
    for (const it of list) addItem(it);
    canvas.board.appendChild(batch);
  } finally {
    batch = null;
  }
  showNear();
}

// A new item: where it was dropped when it has a place, else at the next free spot. A new id
// never meets one the board holds, whatever ids a stored canvas brought.
export function addItem(item) {
  const it = { w: 260, h: 200, label: '', ...item };
  if (!it.id || byId(it.id)) it.id = newId();
  else {
    const n = idNumber(it.id);
    if (n !== null) canvas.nextId = Math.max(canvas.nextId, n + 1);
  }
  if (!Number.isFinite(it.x) || !Number.isFinite(it.y)) Object.assign(it, freeSpot(it.w, it.h));
  putItem(it);
  draw(it);
  if (!batch) viewLater();
  return it;
}

function draw(it) {
  let node = nodeOf(it.id);
  if (node) node.remove();
  let body;
  if (it.type === 'tool') body = toolBody(it);
  else if (it.type === 'model') {
    body = el(
      'div',
      { class: 'node node-model' },
      el('div', { class: 'node-kind' }, '模型'),
      el('strong', {}, `${it.icon || ''} ${it.label || it.ref || ''}`.trim()),
      it.note ? el('p', { class: 'muted' }, it.note) : null,
    );
  } else if (it.type === 'text') {
    body = batch ? el('div', { class: 'text-sleep' }) : textBox(it);
  } else if (it.src && it.src.kind === 'path' && addressOf(it.src.path)) {
    body = foreignSource(it);
  } else {
    const src = mediaSrc(it.src);
    body = it.type === 'video' ? el('video', { src, controls: true, muted: true, preload: 'metadata' }) : el('img', { src, alt: it.label || '', draggable: 'false' });
  }
  const bar = el(
    'div',
    { class: 'bar' },
    el('span', { class: 'label' }, it.type === 'tool' ? `${it.icon || ''} ${title(it)}`.trim() : title(it)),
    it.type === 'tool' ? el('button', { class: 'node-run', title: '运行此节点', onclick: (e) => busy(e.target, () => runOne(it)) }, '运行') : null,
    el('button', { class: 'node-remove', title: '删除', onclick: () => removeItem(it) }, '×'),
  );
  const resize = el('div', { class: 'resize' });
  const out = it.type === 'tool' ? null : outPort(it);
  node = el(
    'div',
    { class: `item item-${it.type}`, dataset: it.type === 'tool' ? { id: it.id, tool: it.ref } : { id: it.id }, style: { left: `${it.x}px`, top: `${it.y}px`, width: `${it.w}px`, height: `${it.h}px` } },
    bar,
    el('div', { class: `body ${it.type === 'tool' ? 'tool-body' : ''}`.trim() }, body),
    out ? el('div', { class: 'ports-out source-out' }, out) : null,
    resize,
  );
  if (batch) {
    sleepUntilNear(node);
    if (it.type === 'text') {
      const placeholder = body;
      whenNear(node, () => placeholder.replaceWith(textBox(it)));
    }
  }
  drag(bar, node, it, false);
  drag(resize, node, it, true);
  canvas.on.dropOn(node, it);
  tileFor(batch || canvas.board).appendChild(node);
  canvas.nodes.set(it.id, node);
  if (it.type === 'tool') fillForm(it, node);
  // the wires move only with an item they join
  if (canvas.wires.some((w) => w.from === it.id || w.to === it.id)) wiresLater();
}

function textBox(it) {
  const ta = el('textarea', { 'aria-label': '文字' });
  ta.value = it.text || '';
  ta.addEventListener('input', () => (it.text = ta.value));
  return ta;
}

// A source that names another host: shown as such; the user may import it into the library,
// which makes it a material of the board.
function foreignSource(it) {
  const address = it.src.path;
  const web = /^https?:\/\//i.test(address.trim());
  const importIt = async (button) => {
    // the file's own name, when the address ends in one
    let last = '';
    try {
      last = decodeURIComponent(new URL(address.trim()).pathname.split('/').pop() || '');
    } catch {
      last = '';
    }
    const filename = /\.[A-Za-z0-9]+$/.test(last) ? last : it.label || '';
    const r = await api('/api/tool_assets/import_from_url', { body: { url: address.trim(), filename } });
    it.src = { kind: 'material', id: r.asset.asset_id };
    draw(it);
    toast(`已加入素材库：${r.asset.filename || ''}`, 'ok');
    await canvas.on.libraryChanged();
    button.disabled = true;
  };
  return el('div', { class: 'node node-foreign' }, foreignNote(address), web ? el('button', { class: 'small foreign-import', onclick: (e) => busy(e.target, () => importIt(e.target)) }, '加入素材库') : null);
}

// A tool node: its inputs, its form (values kept on the node), the note on rounded values,
// its state and last result, and its output.
function toolBody(it) {
  const ports = inputPorts(it.ref).map((p) => {
    const pick = p.kind === 'text' ? null : el('button', { class: 'small port-pick', title: '从素材库或项目资产选择', onclick: (e) => busy(e.target, () => canvas.on.pick(it, p)) }, '选择');
    return el('div', { class: `port in kind-${p.kind}`, dataset: { port: p.key, kind: p.kind } }, el('span', { class: 'dot' }), el('span', { class: 'port-label' }, `${p.label}（${KIND_LABEL[p.kind]}${p.many ? '，可多条' : ''}）`), el('span', { class: 'port-from muted' }), pick);
  });
  const out = outPort(it);
  return el(
    'div',
    { class: 'node node-tool' },
    ports.length ? el('div', { class: 'ports-in' }, ports) : null,
    el(
      'div',
      { class: 'node-main' },
      el('p', { class: 'round-note' }),
      el('div', { class: 'node-status' }),
      el('div', { class: 'node-result' }),
      el('details', { class: 'node-form', open: true }, el('summary', {}, '参数'), el('form', { class: 'tool-params', onsubmit: (e) => e.preventDefault() }, el('span', { class: 'muted' }, '加载中…'))),
    ),
    el('div', { class: 'ports-out' }, out),
  );
}

async function fillForm(it, node) {
  const formEl = node.querySelector('form');
  let p;
  try {
    p = await toolForm(it.ref);
  } catch (e) {
    setChildren(formEl, el('span', { class: 'bad' }, e.message));
    return;
  }
  it.required = Array.isArray(p.required) ? p.required : [];
  it.params = { ...(p.defaults || {}), ...(it.params || {}) };
  markWired(it);
  showState(it);
  // the fields, once the node is near the view
  whenNear(node, () => showFields(it, node, formEl, p));
}

function showFields(it, node, formEl, p) {
  const fields = (p.schema || []).map((f) =>
    el('label', { class: 'field', title: f.hint || '' }, el('span', {}, f.label || f.key), inputFor(f, it.params[f.key])),
  );
  setChildren(formEl, fields.length ? fields : el('span', { class: 'muted' }, '无参数'));
  const sync = () => {
    Object.assign(it.params, readParams(formEl));
    showNote(it, node);
    const kind = outputKind(it.ref, it.params);
    const out = node.querySelector('.ports-out .port');
    if (out && out.dataset.kind !== kind) {
      // wires into inputs that do not take the new kind go
      const gone = canvas.wires.filter((w) => w.from === it.id && !accepts(inputPorts(byId(w.to)?.ref).find((p) => p.key === w.port)?.kind, kind));
      canvas.wires = canvas.wires.filter((w) => !gone.includes(w));
      for (const w of gone) markWired(byId(w.to) || {});
      if (gone.length) toast(`“${title(it)}”现在输出${KIND_LABEL[kind]}，${gone.length} 条类型不符的连线已删除`, 'info', 6000);
      draw(it);
    }
  };
  formEl.addEventListener('input', sync);
  formEl.addEventListener('change', sync);
  markWired(it);
  showNote(it, node);
}

function showNote(it, node) {
  const note = node.querySelector('.round-note');
  if (note) note.textContent = roundingNote(it.ref, it.params || {});
}

function removeItem(it) {
  const node = nodeOf(it.id);
  if (node) node.remove();
  takeItem(it);
  viewLater();
  const gone = canvas.wires.filter((w) => w.from === it.id || w.to === it.id);
  canvas.wires = canvas.wires.filter((w) => !gone.includes(w));
  for (const w of gone) markWired(byId(w.to) || {});
  drawWires();
}
