// The canvas page: materials, texts, project assets and tools as nodes on a board, joined by
// wires from an output to an input of the same kind; a tool node runs with its own form and
// the latest results of its upstream nodes, one node or the whole board in dependency order.
// The stored canvas names its media by the program's own paths and ids, never by addresses
// with the access token in them; the last canvas opened comes back when the page is opened.
import { api, connection, stream, withToken } from './api.js';
import { $, busy, confirmDialog, el, promptDialog, setChildren, showFieldError, toast } from './dom.js';
import { enableLargeView } from './large_view.js';
import { libraryEntries, pickMaterial, projectEntries } from './material_picker.js';
import { isVideoName, materialUrl, previewUrl } from './media.js';
import { KIND_LABEL, accepts, inputFor, inputPorts, materialPath, outputKind, readParams, roundingNote, toolCatalogue, toolForm } from './tool_form.js';
import { mountWindowFrame } from './window_frame.js';
import { addressOf, engineView, exportResult, outKind, readCanvas, unreadNote } from './canvas_file.js';

const board = $('#board');
const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
svg.setAttribute('class', 'wires');
svg.id = 'wires';
let items = [];
let wires = [];
let nextId = 1;
const catalogue = new Map();
const LAST = 'orvane.canvas.last';
// the run of 运行全部 that is going, and whether 停止 was pressed in it
let runningAll = false;
let stopAsked = false;
let running = 0;

// A source's media through the program; null for one that names another host, which the
// board never fetches by itself.
function mediaSrc(src) {
  if (!src) return null;
  if (src.kind === 'material') return materialUrl(src.id);
  if (src.kind === 'path' && !addressOf(src.path)) return previewUrl(src.path);
  return null;
}

// The board's element of an item.
function nodeOf(id) {
  return board.querySelector(`.item[data-id="${CSS.escape(String(id))}"]`);
}

const GAP = 20;

function overlaps(a, b) {
  return a.x < b.x + b.w + GAP && b.x < a.x + a.w + GAP && a.y < b.y + b.h + GAP && b.y < a.y + a.h + GAP;
}

// The first spot, row by row from the top left, where an item of w×h lies clear of every item
// on the board; below the lowest item when the visible width holds none.
function freeSpot(w, h) {
  const wrap = board.parentElement;
  const visible = wrap && wrap.clientWidth ? Math.min(board.clientWidth, wrap.clientWidth) : board.clientWidth;
  const width = Math.max(visible, w + 2 * GAP);
  const ys = [GAP, ...items.map((it) => it.y + it.h + GAP)].sort((a, b) => a - b);
  const xs = [GAP, ...items.map((it) => it.x + it.w + GAP)].sort((a, b) => a - b);
  for (const y of ys) {
    for (const x of xs) {
      if (x + w > width) break;
      const spot = { x, y, w, h };
      if (!items.some((it) => overlaps(spot, it))) return { x, y };
    }
  }
  return { x: GAP, y: Math.max(GAP, ...items.map((it) => it.y + it.h + GAP)) };
}

function byId(id) {
  return items.find((it) => it.id === id);
}

function title(it) {
  if (!it) return '';
  if (it.type === 'tool') return it.label || it.ref;
  return it.label || (it.type === 'text' ? '文字' : it.type === 'video' ? '视频' : '图片');
}

// A new item: where it was dropped when it has a place, else at the next free spot.
function addItem(item) {
  const it = { w: 260, h: 200, label: '', ...item };
  if (!it.id || byId(it.id)) it.id = `i${nextId++}`;
  else nextId = Math.max(nextId, (Number(String(it.id).slice(1)) || 0) + 1);
  if (!Number.isFinite(it.x) || !Number.isFinite(it.y)) Object.assign(it, freeSpot(it.w, it.h));
  items.push(it);
  draw(it);
  return it;
}


function outPort(it) {
  const kind = outKind(it);
  if (!kind) return null;
  const port = el('div', { class: `port out kind-${kind}`, dataset: { kind }, title: `输出：${KIND_LABEL[kind]}（拖到下游节点的输入）` }, el('span', { class: 'port-label' }, KIND_LABEL[kind]), el('span', { class: 'dot' }));
  port.querySelector('.dot').addEventListener('pointerdown', (e) => startWire(e, it));
  return port;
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
    const ta = el('textarea', { 'aria-label': '文字' });
    ta.value = it.text || '';
    ta.addEventListener('input', () => (it.text = ta.value));
    body = ta;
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
  drag(bar, node, it, false);
  drag(resize, node, it, true);
  acceptMediaOn(node, it);
  board.appendChild(node);
  if (it.type === 'tool') fillForm(it, node);
  requestAnimationFrame(drawWires);
}

// The note of an address of another host, in place of what it would show.
function foreignNote(address) {
  return el('div', { class: 'foreign-note' }, el('strong', {}, `来自其他主机：${addressOf(address)}`), el('p', { class: 'muted' }, '未载入；加入素材库后可以使用'));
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
    await refreshMaterials();
    button.disabled = true;
  };
  return el('div', { class: 'node node-foreign' }, foreignNote(address), web ? el('button', { class: 'small foreign-import', onclick: (e) => busy(e.target, () => importIt(e.target)) }, '加入素材库') : null);
}

// A tool node: its inputs, its form (values kept on the node), the note on rounded values,
// its state and last result, and its output.
function toolBody(it) {
  const ports = inputPorts(it.ref).map((p) => {
    const pick = p.kind === 'text' ? null : el('button', { class: 'small port-pick', title: '从素材库或项目资产选择', onclick: (e) => busy(e.target, () => pickFor(it, p)) }, '选择');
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
      const gone = wires.filter((w) => w.from === it.id && !accepts(inputPorts(byId(w.to)?.ref).find((p) => p.key === w.port)?.kind, kind));
      wires = wires.filter((w) => !gone.includes(w));
      for (const w of gone) markWired(byId(w.to) || {});
      if (gone.length) toast(`“${title(it)}”现在输出${KIND_LABEL[kind]}，${gone.length} 条类型不符的连线已删除`, 'info', 6000);
      draw(it);
    }
  };
  formEl.addEventListener('input', sync);
  formEl.addEventListener('change', sync);
  markWired(it);
  showNote(it, node);
  showState(it);
}

function showNote(it, node) {
  const note = node.querySelector('.round-note');
  if (note) note.textContent = roundingNote(it.ref, it.params || {});
}

// The fields a wired text input fills are the wire's, not typed.
function markWired(it) {
  const node = nodeOf(it.id);
  if (!node || it.type !== 'tool') return;
  for (const p of inputPorts(it.ref)) {
    const ups = wires.filter((w) => w.to === it.id && w.port === p.key).map((w) => title(byId(w.from)));
    const wired = ups.length > 0;
    const row = node.querySelector(`.port.in[data-port="${p.key}"]`);
    row?.classList.toggle('wired', wired);
    const from = row?.querySelector('.port-from');
    if (from) from.textContent = wired ? `← ${ups.join('、')}` : '';
    if (p.kind !== 'text') continue;
    const field = node.querySelector(`form [name="${p.param}"]`);
    if (!field) continue;
    field.disabled = wired;
    field.placeholder = wired ? '由上游连线提供' : '';
  }
}

// The node's state line and its last result: the image, the video player or the text.
function showState(it) {
  const node = nodeOf(it.id);
  if (!node) return;
  node.dataset.state = it.state || '';
  const status = node.querySelector('.node-status');
  status.className = `node-status ${it.state === 'error' || it.state === 'blocked' || it.state === 'refused' ? 'bad' : it.state === 'ok' ? 'ok' : 'muted'}`;
  status.textContent = it.message || '';
  const box = node.querySelector('.node-result');
  const r = it.result;
  if (!r) {
    box.replaceChildren();
    return;
  }
  const parts = [];
  if (r.kind === 'text') parts.push(el('pre', { class: 'node-text' }, r.text || ''));
  else {
    const foreign = resultForeign(r);
    if (foreign) parts.push(foreignNote(foreign));
    else {
      const media = r.kind === 'video' ? el('video', { controls: true, preload: 'metadata', class: 'node-media' }) : el('img', { alt: r.filename || '结果', class: 'node-media' });
      parts.push(media);
      resultMediaUrl(r).then((src) => {
        if (src && it.result === r) media.src = src;
      });
    }
    if (r.text) parts.push(el('div', { class: 'muted small-text' }, r.text));
    const row = el('div', { class: 'row' }, el('span', { class: 'muted grow' }, r.filename || ''));
    if (r.url && !r.url.startsWith('file:')) row.appendChild(el('button', { class: 'small node-add', onclick: (e) => busy(e.target, () => addToLibrary(r, e.target)) }, '加入素材库'));
    parts.push(row);
  }
  box.replaceChildren(...parts);
}

// The address of another host a result names in place of a file of its own; null when it
// has its local file or is an engine output.
function resultForeign(r) {
  const path = r.view || r.path;
  if (path) return addressOf(path) ? path : null;
  return r.url && !engineView(r.url) ? r.url : null;
}

// A result's local file: its own, else the engine output its view address names, looked up
// by the program at the engine it knows; null when there is none.
async function resultFile(r) {
  if (resultForeign(r)) return null;
  if (r.view || r.path) return r.view || r.path;
  if (!r.url) return null;
  try {
    return (await api('/api/canvas/resolve_comfyui_url', { body: { url: r.url } })).local_path || null;
  } catch {
    return null;
  }
}

async function resultMediaUrl(r) {
  const path = await resultFile(r);
  return path ? previewUrl(path) : null;
}

async function addToLibrary(r, button) {
  const a = await api('/api/tool_assets/import_from_url', { body: { url: r.url, filename: r.filename || '' } });
  toast(`已加入素材库：${(a.asset && a.asset.filename) || r.filename || ''}`, 'ok');
  button.textContent = '已加入素材库';
  button.disabled = true;
  await refreshMaterials();
}

function drag(handle, node, it, sizing) {
  handle.addEventListener('pointerdown', (e) => {
    if (e.target.tagName === 'BUTTON') return;
    e.preventDefault();
    handle.setPointerCapture(e.pointerId);
    for (const n of board.querySelectorAll('.item.selected')) n.classList.remove('selected');
    node.classList.add('selected');
    const start = { x: e.clientX, y: e.clientY, ix: it.x, iy: it.y, w: it.w, h: it.h };
    const move = (ev) => {
      const dx = ev.clientX - start.x;
      const dy = ev.clientY - start.y;
      if (sizing) {
        it.w = Math.max(120, Math.round(start.w + dx));
        it.h = Math.max(80, Math.round(start.h + dy));
        node.style.width = `${it.w}px`;
        node.style.height = `${it.h}px`;
      } else {
        it.x = Math.max(0, Math.round(start.ix + dx));
        it.y = Math.max(0, Math.round(start.iy + dy));
        node.style.left = `${it.x}px`;
        node.style.top = `${it.y}px`;
      }
      drawWires();
    };
    const up = () => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', up);
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', up);
  });
}

function removeItem(it) {
  items = items.filter((x) => x !== it);
  const gone = wires.filter((w) => w.from === it.id || w.to === it.id);
  wires = wires.filter((w) => !gone.includes(w));
  const node = nodeOf(it.id);
  if (node) node.remove();
  for (const w of gone) markWired(byId(w.to) || {});
  drawWires();
}

// ---- wires

function portPoint(node, selector) {
  const dot = node && node.querySelector(`${selector} .dot`);
  if (!dot) return null;
  const b = board.getBoundingClientRect();
  const r = dot.getBoundingClientRect();
  return { x: r.left + r.width / 2 - b.left, y: r.top + r.height / 2 - b.top };
}

function curve(a, b) {
  const dx = Math.max(40, Math.abs(b.x - a.x) / 2);
  return `M ${a.x} ${a.y} C ${a.x + dx} ${a.y}, ${b.x - dx} ${b.y}, ${b.x} ${b.y}`;
}

function svgEl(tag, attrs) {
  const n = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, v);
  return n;
}

function drawWires() {
  svg.replaceChildren();
  for (const w of wires) {
    const a = portPoint(nodeOf(w.from), '.ports-out .port');
    const b = portPoint(nodeOf(w.to), `.port.in[data-port="${CSS.escape(w.port)}"]`);
    if (!a || !b) continue;
    const d = curve(a, b);
    const g = svgEl('g', { class: `wire kind-${outKind(byId(w.from))}`, 'data-from': w.from, 'data-to': w.to, 'data-port': w.port });
    const hit = svgEl('path', { d, class: 'wire-hit' });
    const title = svgEl('title', {});
    title.textContent = '点击删除连线';
    hit.appendChild(title);
    hit.addEventListener('click', () => removeWire(w));
    g.append(svgEl('path', { d, class: 'wire-line' }), hit);
    svg.appendChild(g);
  }
  board.appendChild(svg);
}

function removeWire(w) {
  wires = wires.filter((x) => x !== w);
  markWired(byId(w.to) || {});
  drawWires();
  toast('连线已删除', 'ok');
}

// Whether `from` is reached from `to` along the wires (a wire from→to would close a ring).
function reaches(start, goal) {
  const seen = new Set();
  const walk = (id) => {
    if (id === goal) return true;
    if (seen.has(id)) return false;
    seen.add(id);
    return wires.some((w) => w.from === id && walk(w.to));
  };
  return walk(start);
}

// Joins an output to an input; a wire of the wrong kind, a ring or a second wire into a single
// input is refused with its reason.
function connect(fromId, toId, portKey) {
  const from = byId(fromId);
  const to = byId(toId);
  const port = inputPorts(to.ref).find((p) => p.key === portKey);
  if (!from || !to || !port) return false;
  const kind = outKind(from);
  const refuse = (message) => {
    toast(message, 'error', 7000);
    return false;
  };
  if (!accepts(port.kind, kind)) return refuse(`类型不匹配：“${title(from)}”输出${KIND_LABEL[kind]}，“${title(to)}”的输入“${port.label}”需要${KIND_LABEL[port.kind]}`);
  if (fromId === toId || reaches(toId, fromId)) return refuse(`不能连成环：“${title(to)}”已在“${title(from)}”的上游`);
  if (wires.some((w) => w.from === fromId && w.to === toId && w.port === portKey)) return refuse('这两个端口已经连着');
  if (!port.many && wires.some((w) => w.to === toId && w.port === portKey)) return refuse(`输入“${port.label}”已有连线，请先删除原连线`);
  wires.push({ from: fromId, to: toId, port: portKey });
  markWired(to);
  drawWires();
  return true;
}

function startWire(e, from) {
  e.preventDefault();
  e.stopPropagation();
  const dot = e.target;
  dot.setPointerCapture(e.pointerId);
  const a = portPoint(nodeOf(from.id), '.ports-out .port');
  const temp = svgEl('path', { class: 'wire-line wire-temp', d: '' });
  svg.appendChild(temp);
  const move = (ev) => {
    const b = board.getBoundingClientRect();
    temp.setAttribute('d', curve(a, { x: ev.clientX - b.left, y: ev.clientY - b.top }));
  };
  const up = (ev) => {
    dot.removeEventListener('pointermove', move);
    dot.removeEventListener('pointerup', up);
    temp.remove();
    const target = document.elementFromPoint(ev.clientX, ev.clientY)?.closest('.port.in');
    const node = target?.closest('.item');
    if (target && node) connect(from.id, node.dataset.id, target.dataset.port);
  };
  dot.addEventListener('pointermove', move);
  dot.addEventListener('pointerup', up);
}

// ---- media onto tool inputs

// A material or a project asset for an input: a source node beside the tool, wired to it.
function feed(it, port, entry) {
  if (!accepts(port.kind, entry.type)) {
    toast(`类型不匹配：输入“${port.label}”需要${KIND_LABEL[port.kind]}，“${entry.label}”是${KIND_LABEL[entry.type]}`, 'error', 7000);
    return;
  }
  // beside the tool on its left when there is room, else at the next free spot
  const w = 180;
  const h = 150;
  const beside = [0, 1, 2].map((k) => ({ x: it.x - w - 30, y: it.y + k * (h + GAP), w, h })).find((s) => s.x >= 0 && !items.some((o) => overlaps(s, o)));
  const spot = beside ? { x: beside.x, y: beside.y } : freeSpot(w, h);
  const src = addItem({ type: entry.type, src: entry.src, label: entry.label, w, h, ...spot });
  connect(src.id, it.id, port.key);
}

async function pickFor(it, port) {
  const kinds = port.kind === 'media' ? ['image', 'video'] : [port.kind];
  const chosen = await pickMaterial({ kinds, pid: pid() });
  if (chosen) feed(it, port, chosen);
}

// A palette material dropped on a tool node: onto the input it lands on, else the first free
// input that takes it.
function acceptMediaOn(node, it) {
  if (it.type !== 'tool') return;
  node.addEventListener('dragover', (e) => {
    if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
    e.preventDefault();
    e.stopPropagation();
    node.classList.add('drop-target');
  });
  node.addEventListener('dragleave', () => node.classList.remove('drop-target'));
  node.addEventListener('drop', (e) => {
    node.classList.remove('drop-target');
    const raw = e.dataTransfer.getData(DRAG_TYPE);
    if (!raw) return;
    const entry = JSON.parse(raw);
    if (entry.type !== 'image' && entry.type !== 'video') return;
    e.preventDefault();
    e.stopPropagation();
    const ports = inputPorts(it.ref);
    const onPort = e.target.closest('.port.in');
    const port = (onPort && ports.find((p) => p.key === onPort.dataset.port)) ||
      ports.find((p) => accepts(p.kind, entry.type) && (p.many || !wires.some((w) => w.to === it.id && w.port === p.key))) ||
      ports.find((p) => accepts(p.kind, entry.type));
    if (!port) {
      toast(`“${title(it)}”没有接受${KIND_LABEL[entry.type]}的输入`, 'error', 7000);
      return;
    }
    feed(it, port, { type: entry.type, src: entry.src, label: entry.label });
  });
}

// ---- runs

class Refusal extends Error {}

// What an upstream node hands on now; null when it has nothing yet.
function outputOf(it) {
  if (!it) return null;
  if (it.type === 'text') return it.text && it.text.trim() ? { kind: 'text', text: it.text } : null;
  if (it.type === 'image' || it.type === 'video') return { kind: it.type, src: it.src, filename: it.label };
  if (it.type === 'tool') return it.state === 'ok' && it.result ? it.result : null;
  return null;
}

// The local file of an upstream image or video, for a tool's input: a material's own file, a
// source's or a result's file, or the engine output a result names. A run never fetches
// another host: such an input is refused, naming it.
async function localFile(out, up) {
  if (out.src && out.src.kind === 'material') return materialPath(out.src.id);
  const foreign = out.src ? (addressOf(out.src.path) ? out.src.path : null) : resultForeign(out);
  if (foreign) throw new Refusal(`上游节点“${title(up)}”的文件来自其他主机（${addressOf(foreign)}），运行不会下载它；请先加入素材库`);
  if (out.src) return out.src.path;
  const path = await resultFile(out);
  if (!path) throw new Refusal(`上游节点“${title(up)}”的结果文件已找不到，请重新运行它`);
  return path;
}

function upstreamOf(it) {
  return wires.filter((w) => w.to === it.id).map((w) => byId(w.from)).filter(Boolean);
}

// The form and the inputs of a run; refused, naming the port or field, when one is missing.
async function runInputs(it) {
  const params = { ...(it.params || {}) };
  const files = [];
  let shown = null;
  for (const port of inputPorts(it.ref)) {
    const ws = wires.filter((w) => w.to === it.id && w.port === port.key);
    if (!ws.length) {
      const typed = port.kind === 'text' && String(params[port.param] ?? '').trim();
      if (port.required && !typed) throw new Refusal(`缺少输入“${port.label}”：请连线上游节点`);
      continue;
    }
    const texts = [];
    for (const w of ws) {
      const up = byId(w.from);
      const out = outputOf(up);
      if (!out) throw new Refusal(`输入“${port.label}”的上游节点“${title(up)}”还没有结果`);
      if (port.kind === 'text') {
        texts.push(out.text || '');
        continue;
      }
      const path = await localFile(out, up);
      if (it.ref === 'video_concat') (params.videos ||= []).push(path);
      else if (it.ref === 'out_final') {
        params.video = path;
        shown = path;
      } else files.push({ path, filename: out.filename || '', type: out.kind, slot: files.length });
    }
    if (port.kind === 'text') params[port.param] = texts.join('\n\n');
  }
  for (const key of it.required || []) {
    if (String(params[key] ?? '').trim()) continue;
    const field = nodeOf(it.id)?.querySelector(`form [name="${CSS.escape(key)}"]`);
    const label = field?.closest('.field')?.querySelector('span')?.textContent || key;
    throw new Refusal(`请填写“${label}”，不能为空`);
  }
  return { params, files, shown };
}

function setState(it, state, message) {
  it.state = state;
  it.message = message;
  showState(it);
}

// Runs one tool node through the run stream; true when it ends with a result.
async function runNode(it) {
  let inputs;
  try {
    inputs = await runInputs(it);
  } catch (e) {
    if (!(e instanceof Refusal)) throw e;
    setState(it, 'refused', `未运行：${e.message}`);
    const field = e.message.startsWith('请填写') && nodeOf(it.id)?.querySelector('form .field');
    if (field) showFieldError(field.querySelector('[name]'), e.message);
    toast(`“${title(it)}”${it.message}`, 'error', 7000);
    return false;
  }
  const previous = it.result;
  setState(it, 'running', '运行中…');
  running += 1;
  $('#run-stop').disabled = false;
  let result = null;
  let error = null;
  let polls = 0;
  try {
    await stream(`/api/tools/${encodeURIComponent(it.ref)}/run_stream`, {
      body: { params: inputs.params, files: inputs.files },
      onEvent: (ev) => {
        if (ev.type === 'status') setState(it, 'running', ev.message);
        else if (ev.type === 'progress') setState(it, 'running', `ComfyUI 运行中…（${++polls}）`);
        else if (ev.type === 'error') error = ev.message;
        else if (ev.type === 'result') result = ev;
      },
    });
    if (result) {
      it.result = await keepResult(it, result, inputs.shown);
      setState(it, 'ok', '✅ 完成');
      return true;
    }
    it.result = previous;
    setState(it, 'error', error || '运行结束但没有结果');
    return false;
  } catch (e) {
    it.result = previous;
    setState(it, 'error', e.message || String(e));
    return false;
  } finally {
    running -= 1;
    if (!running) $('#run-stop').disabled = true;
  }
}

// A result as the node keeps it: its text, its local file (the program's own path) and the
// engine's address it came from; never an address with the access token.
async function keepResult(it, ev, shown) {
  const kind = outputKind(it.ref, it.params || {});
  if (kind === 'text') return { kind: 'text', text: ev.text || '' };
  const r = { kind: isVideoName(ev.filename) ? 'video' : kind, filename: ev.filename || '', text: ev.text || '', path: null, url: null };
  if (ev.url && ev.url.startsWith('file://')) r.path = decodeURIComponent(ev.url.slice('file://'.length));
  else if (ev.url) {
    r.url = ev.url;
    try {
      r.path = (await api('/api/canvas/resolve_comfyui_url', { body: { url: ev.url } })).local_path || null;
    } catch {
      r.path = null;
    }
  }
  // the exported work lies in the export folder, outside what the page may show: the node
  // shows the clip it copied, and keeps the file's name, not the folder's
  if (it.ref === 'out_final') {
    if (shown) r.view = shown;
    return exportResult(r);
  }
  return r;
}

async function runOne(it) {
  await runNode(it);
}

// The tool nodes in dependency order (upstream first); ties keep their order on the board.
function runOrder() {
  const tools = items.filter((it) => it.type === 'tool');
  const done = new Set();
  const order = [];
  const visit = (it, path) => {
    if (done.has(it.id) || path.has(it.id)) return;
    path.add(it.id);
    for (const up of upstreamOf(it)) if (up.type === 'tool') visit(up, path);
    path.delete(it.id);
    done.add(it.id);
    order.push(it);
  };
  for (const it of tools) visit(it, new Set());
  return order;
}

function short(text) {
  const t = String(text || '');
  return t.length > 60 ? `${t.slice(0, 60)}…` : t;
}

async function runAll() {
  const order = runOrder();
  if (!order.length) {
    toast('画板上没有工具节点', 'error');
    return;
  }
  runningAll = true;
  stopAsked = false;
  $('#run-all').disabled = true;
  const failed = new Set();
  try {
    for (const it of order) {
      if (stopAsked) {
        setState(it, 'blocked', '未运行：已停止');
        failed.add(it.id);
        continue;
      }
      const bad = upstreamOf(it).find((u) => failed.has(u.id));
      if (bad) {
        setState(it, 'blocked', bad.state === 'blocked' || bad.state === 'refused' ? `未运行：上游节点“${title(bad)}”未运行` : `未运行：上游节点“${title(bad)}”失败（${short(bad.message)}）`);
        failed.add(it.id);
        continue;
      }
      if (!(await runNode(it))) failed.add(it.id);
    }
  } finally {
    runningAll = false;
    $('#run-all').disabled = false;
  }
  const n = order.length - failed.size;
  toast(failed.size ? `运行全部结束：${n} 个节点完成，${failed.size} 个未完成` : `运行全部完成：${n} 个节点`, failed.size ? 'error' : 'ok', 7000);
}

async function stopRuns() {
  if (runningAll) stopAsked = true;
  toast((await api('/api/tools/stop', { body: {} })).message, 'ok');
}

// ---- files

const RESULT_KEYS = ['result', 'state', 'message'];

// The stored canvas keeps its name as typed; the file name holds only its letters and digits.
// A template keeps the nodes, their forms and the wires, not the results.
function canvasData(withResults = true) {
  const keep = (it) => {
    const { required, ...rest } = it;
    if (!withResults) for (const k of RESULT_KEYS) delete rest[k];
    if (rest.state === 'running') {
      rest.state = null;
      rest.message = '';
    }
    return rest;
  };
  return { version: 2, name: name(), items: items.map(keep), wires: wires.map((w) => ({ ...w })) };
}

// The board from a stored canvas: every item and wire that can be read, and a note on
// those that cannot.
function setCanvas(data, withResults = true) {
  items = [];
  wires = [];
  nextId = 1;
  board.replaceChildren();
  const read = readCanvas(data, { knownTool: (id) => !catalogue.size || catalogue.has(id), withResults });
  // new ids of items that come without one follow every stored one
  for (const it of read.items) if (/^i\d+$/.test(it.id || '')) nextId = Math.max(nextId, Number(it.id.slice(1)) + 1);
  for (const it of read.items) addItem(it);
  wires = read.wires.filter((w) => byId(w.from) && byId(w.to));
  for (const it of items) markWired(it);
  requestAnimationFrame(drawWires);
  const note = unreadNote(read);
  if (note) toast(note, 'error', 10000);
}

function pid() {
  return $('#canvas-project').value;
}

function name() {
  return $('#canvas-name').value.trim() || '未命名画布';
}

function remember(n) {
  try {
    localStorage.setItem(LAST, JSON.stringify({ pid: pid(), name: n }));
  } catch {
    // a page without storage starts empty
  }
}

// The file-name form of a canvas name, as the program makes it.
function safeName(n) {
  return n.replace(/[^\p{L}\p{N}_-]/gu, '') || '未命名画布';
}

async function save() {
  const typed = name();
  const list = await api(`/api/canvas/list?pid=${encodeURIComponent(pid())}`);
  const other = (list.items || []).find((c) => c.name === safeName(typed) && (c.title || c.name) !== typed);
  if (other && !(await confirmDialog('覆盖画布', `名称“${typed}”与已保存的画布“${other.title || other.name}”存为同一个文件，保存会覆盖它。继续保存？`, '覆盖保存', true))) return null;
  const r = await api('/api/canvas/save', { body: { pid: pid(), name: typed, data: canvasData() } });
  remember(typed);
  toast('画布已保存', 'ok');
  await refreshList();
  return r;
}

async function load(n = name(), quiet = false) {
  const q = new URLSearchParams({ pid: pid(), name: n });
  const r = await api(`/api/canvas/load?${q}`);
  if (!r.exists) {
    if (!quiet) toast('没有这个画布', 'error');
    return;
  }
  $('#canvas-name').value = r.data && typeof r.data.name === 'string' && r.data.name ? r.data.name : n;
  setCanvas(r.data);
  remember($('#canvas-name').value);
  toast('画布已载入', 'ok');
}

async function refreshList() {
  const r = await api(`/api/canvas/list?pid=${encodeURIComponent(pid())}`);
  setChildren($('#canvas-list'), el('option', { value: '' }, '已保存的画布…'), (r.items || []).map((c) => el('option', { value: c.name }, c.title || c.name)));
}

async function refreshTemplates() {
  const r = await api('/api/canvas/list_templates');
  setChildren($('#template-list'), el('option', { value: '' }, '从模板新建…'), (r.items || []).map((t) => el('option', { value: t.name }, t.name)));
}

async function saveTemplate() {
  const n = await promptDialog('存为模板', '模板名称', name());
  if (n === null || !n.trim()) return;
  await api('/api/canvas/save_template', { body: { name: n.trim(), data: canvasData(false) } });
  toast('模板已保存', 'ok');
  await refreshTemplates();
}

async function fromTemplate(n) {
  const r = await api(`/api/canvas/load_template?name=${encodeURIComponent(n)}`);
  setCanvas(r.data, false);
  toast(`已从模板“${r.name}”新建`, 'ok');
}

// ---- palette

// A palette entry: a click adds its item at the next free spot, a drag drops it where it lands.
function paletteItem(label, item, preview) {
  const node = el(
    'div',
    {
      class: `pal ${preview ? '' : 'pal-node'}`.trim(),
      title: label,
      draggable: 'true',
      dataset: item.type === 'tool' ? { tool: item.ref } : {},
      onclick: () => addItem({ ...item }),
      ondragstart: (e) => {
        e.dataTransfer.setData(DRAG_TYPE, JSON.stringify(item));
        e.dataTransfer.effectAllowed = 'copy';
      },
    },
    preview || el('span', {}, `${item.icon || ''} ${label}`.trim()),
  );
  return node;
}

function mediaEntry(label, type, src) {
  const url = mediaSrc(src);
  const preview = type === 'video' ? el('video', { src: url, muted: true, preload: 'metadata' }) : el('img', { src: url, alt: label, loading: 'lazy', draggable: 'false' });
  return paletteItem(label, { type, src, label }, preview);
}

const DRAG_TYPE = 'application/x-canvas-item';

function acceptDrops() {
  board.addEventListener('dragover', (e) => {
    if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  });
  board.addEventListener('drop', (e) => {
    const raw = e.dataTransfer.getData(DRAG_TYPE);
    if (!raw) return;
    e.preventDefault();
    const r = board.getBoundingClientRect();
    addItem({ ...JSON.parse(raw), x: Math.max(0, Math.round(e.clientX - r.left)), y: Math.max(0, Math.round(e.clientY - r.top)) });
  });
}

async function refreshMaterials() {
  const m = (await libraryEntries()).map((e) => mediaEntry(e.label, e.type, e.src));
  setChildren($('#palette-materials'), m.length ? m : el('span', { class: 'muted' }, '素材库为空'));
}

async function refreshPalette() {
  const none = (text) => el('span', { class: 'muted' }, text);
  const [inputs, tools, models] = await Promise.all([
    api('/api/canvas/assets').catch(() => ({ items: [] })),
    toolCatalogue().catch(() => ({ tools: [] })),
    api('/api/llm_models').catch(() => ({ models: [] })),
  ]);
  await refreshMaterials();
  const i = (inputs.items || []).map((f) => mediaEntry(f.name, f.type, { kind: 'path', path: f.path }));
  setChildren($('#palette-inputs'), i.length ? i : none('没有输入文件'));
  for (const t of tools.tools || []) catalogue.set(t.id, t);
  setChildren(
    $('#palette-tools'),
    (tools.tools || []).map((t) => paletteItem(t.name, { type: 'tool', ref: t.id, label: t.name, icon: t.icon || '', w: 300, h: 380 })),
  );
  setChildren(
    $('#palette-models'),
    (models.models || []).map((x) => paletteItem(x.label || x.key, { type: 'model', ref: x.key, label: x.label || x.key, w: 220, h: 110 })),
  );
  await refreshProjectAssets();
}

async function refreshProjectAssets() {
  const p = pid();
  if (!p) {
    setChildren($('#palette-project'), el('span', { class: 'muted' }, '选择项目后显示'));
    return;
  }
  const entries = (await projectEntries(p)).map((e) => mediaEntry(e.label, e.type, e.src));
  setChildren($('#palette-project'), entries.length ? entries : el('span', { class: 'muted' }, '此项目还没有已确认的图片或视频'));
}

// The banner of a lost program: a light request every few seconds notices it even while the
// user only arranges the board, and the banner goes when the program answers again.
function watchConnection() {
  const banner = el('div', { class: 'offline-banner hidden', id: 'offline-banner', role: 'alert' }, '与程序的连接已断开，画布暂时无法保存或载入');
  document.body.prepend(banner);
  connection.watch(
    () => banner.classList.remove('hidden'),
    () => {
      banner.classList.add('hidden');
      busy(null, refreshList);
    },
  );
  setInterval(() => {
    if (!connection.down) api('/api/app_version').catch(() => {});
  }, 3000);
}

async function init() {
  watchConnection();
  mountWindowFrame();
  enableLargeView();
  $('#back-home').href = withToken('/');
  acceptDrops();
  board.appendChild(svg);
  const projects = await api('/api/projects').catch(() => []);
  const sel = $('#canvas-project');
  for (const p of projects) sel.appendChild(el('option', { value: p.project_id }, p.title || p.project_id));
  let last = null;
  try {
    last = JSON.parse(localStorage.getItem(LAST) || 'null');
  } catch {
    last = null;
  }
  const want = new URLSearchParams(location.search).get('pid');
  if (want) sel.value = want;
  else if (last && last.pid && projects.some((p) => p.project_id === last.pid)) sel.value = last.pid;
  sel.addEventListener('change', () => busy(null, async () => {
    await refreshList();
    await refreshProjectAssets();
  }));
  $('#canvas-save').addEventListener('click', (e) => busy(e.target, save));
  $('#canvas-load').addEventListener('click', (e) => busy(e.target, () => load()));
  $('#canvas-list').addEventListener('change', (e) => e.target.value && busy(null, () => load(e.target.value)));
  $('#template-save').addEventListener('click', (e) => busy(e.target, saveTemplate));
  $('#template-list').addEventListener('change', (e) => e.target.value && busy(null, () => fromTemplate(e.target.value)));
  $('#run-all').addEventListener('click', () => busy(null, runAll));
  $('#run-stop').addEventListener('click', () => busy(null, stopRuns));
  $('#add-text').addEventListener('click', () => addItem({ type: 'text', text: '', label: '文字', w: 220, h: 120 }));
  $('#canvas-clear').addEventListener('click', (e) =>
    busy(e.target, async () => {
      if (await confirmDialog('清空画布', '清空当前画板上的全部内容？（已保存的文件不受影响）', '清空', true)) setCanvas(null);
    }),
  );
  window.addEventListener('resize', drawWires);
  await Promise.all([busy(null, refreshList), busy(null, refreshTemplates), busy(null, refreshPalette)]);
  // the canvas opened last, when it belongs to the project shown
  if (last && last.name && (last.pid || '') === pid()) await busy(null, () => load(last.name, true));
}

init();
