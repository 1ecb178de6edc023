// The canvas page: lays out materials, engine inputs and project assets on a board, and saves,
// loads and lists canvases and templates. The stored canvas names its media by the program's
// own paths and ids, never by addresses with the access token in them.
import { api, connection, withToken } from './api.js';
import { $, busy, confirmDialog, el, promptDialog, setChildren, toast } from './dom.js';
import { kindLabel } from './labels.js';
import { isVideoMaterial, isVideoName, materialUrl, previewUrl } from './media.js';
import { mountWindowFrame } from './window_frame.js';

const NODE_TYPES = new Set(['tool', 'model']);

const board = $('#board');
let items = [];
let nextId = 1;

function mediaSrc(src) {
  if (!src) return null;
  if (src.kind === 'material') return materialUrl(src.id);
  if (src.kind === 'path') return previewUrl(src.path);
  return null;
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

// A new item: where it was dropped when it has a place, else at the next free spot.
function addItem(item) {
  const it = { id: `i${nextId++}`, w: 260, h: 200, label: '', ...item };
  if (!Number.isFinite(it.x) || !Number.isFinite(it.y)) Object.assign(it, freeSpot(it.w, it.h));
  items.push(it);
  draw(it);
  return it;
}

function draw(it) {
  let node = board.querySelector(`[data-id="${it.id}"]`);
  if (node) node.remove();
  let body;
  if (NODE_TYPES.has(it.type)) {
    body = el(
      'div',
      { class: `node node-${it.type}` },
      el('div', { class: 'node-kind' }, it.type === 'tool' ? '工具' : '模型'),
      el('strong', {}, `${it.icon || ''} ${it.label || it.ref || ''}`.trim()),
      it.note ? el('p', { class: 'muted' }, it.note) : null,
    );
  } else if (it.type === 'text') {
    const ta = el('textarea', { 'aria-label': '文字' });
    ta.value = it.text || '';
    ta.addEventListener('input', () => (it.text = ta.value));
    body = ta;
  } else {
    const src = mediaSrc(it.src);
    body = it.type === 'video' ? el('video', { src, controls: true, muted: true, preload: 'metadata' }) : el('img', { src, alt: it.label || '', draggable: 'false' });
  }
  const bar = el(
    'div',
    { class: 'bar' },
    el('span', { class: 'label' }, it.label || (it.type === 'text' ? '文字' : '')),
    el('button', { title: '删除', onclick: () => removeItem(it) }, '×'),
  );
  const resize = el('div', { class: 'resize' });
  node = el('div', { class: 'item', dataset: { id: it.id }, style: { left: `${it.x}px`, top: `${it.y}px`, width: `${it.w}px`, height: `${it.h}px` } }, bar, el('div', { class: 'body' }, body), resize);
  drag(bar, node, it, false);
  drag(resize, node, it, true);
  board.appendChild(node);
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
  const node = board.querySelector(`[data-id="${it.id}"]`);
  if (node) node.remove();
}

// The stored canvas keeps its name as typed; the file name holds only its letters and digits.
function canvasData() {
  return { version: 1, name: name(), items: items.map(({ id, ...rest }) => rest) };
}

function setCanvas(data) {
  items = [];
  nextId = 1;
  board.replaceChildren();
  const list = data && Array.isArray(data.items) ? data.items : [];
  for (const it of list) addItem(it);
}

function pid() {
  return $('#canvas-project').value;
}

function name() {
  return $('#canvas-name').value.trim() || 'default';
}

// The file-name form of a canvas name, as the program makes it.
function safeName(n) {
  return n.replace(/[^\p{L}\p{N}_-]/gu, '') || 'default';
}

async function save() {
  const typed = name();
  const list = await api(`/api/canvas/list?pid=${encodeURIComponent(pid())}`);
  const other = (list.items || []).find((c) => c.name === safeName(typed) && (c.title || c.name) !== typed);
  if (other && !(await confirmDialog('覆盖画布', `名称“${typed}”与已保存的画布“${other.title || other.name}”存为同一个文件，保存会覆盖它。继续保存？`, '覆盖保存', true))) return null;
  const r = await api('/api/canvas/save', { body: { pid: pid(), name: typed, data: canvasData() } });
  toast('画布已保存', 'ok');
  await refreshList();
  return r;
}

async function load(n = name()) {
  const q = new URLSearchParams({ pid: pid(), name: n });
  const r = await api(`/api/canvas/load?${q}`);
  if (!r.exists) {
    toast('没有这个画布', 'error');
    return;
  }
  $('#canvas-name').value = r.data && typeof r.data.name === 'string' && r.data.name ? r.data.name : n;
  setCanvas(r.data);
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
  await api('/api/canvas/save_template', { body: { name: n.trim(), data: canvasData() } });
  toast('模板已保存', 'ok');
  await refreshTemplates();
}

async function fromTemplate(n) {
  const r = await api(`/api/canvas/load_template?name=${encodeURIComponent(n)}`);
  setCanvas(r.data);
  toast(`已从模板“${r.name}”新建`, 'ok');
}

// A palette entry: a click adds its item at the next free spot, a drag drops it where it lands.
function paletteItem(label, item, preview) {
  const node = el(
    'div',
    {
      class: `pal ${preview ? '' : 'pal-node'}`.trim(),
      title: label,
      draggable: 'true',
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

async function refreshPalette() {
  const none = (text) => el('span', { class: 'muted' }, text);
  const [mats, inputs, tools, models] = await Promise.all([
    api('/api/tool_assets/list').catch(() => ({ assets: [] })),
    api('/api/canvas/assets').catch(() => ({ items: [] })),
    api('/api/tools').catch(() => ({ tools: [] })),
    api('/api/llm_models').catch(() => ({ models: [] })),
  ]);
  const m = (mats.assets || []).map((a) => mediaEntry(a.filename || a.asset_id, isVideoMaterial(a) ? 'video' : 'image', { kind: 'material', id: a.asset_id }));
  setChildren($('#palette-materials'), m.length ? m : none('素材库为空'));
  const i = (inputs.items || []).map((f) => mediaEntry(f.name, f.type, { kind: 'path', path: f.path }));
  setChildren($('#palette-inputs'), i.length ? i : none('没有输入文件'));
  setChildren(
    $('#palette-tools'),
    (tools.tools || []).map((t) => paletteItem(t.name, { type: 'tool', ref: t.id, label: t.name, icon: t.icon || '', note: t.description || '', w: 240, h: 130 })),
  );
  setChildren(
    $('#palette-models'),
    (models.models || []).map((x) => paletteItem(x.label || x.key, { type: 'model', ref: x.key, label: x.label || x.key, w: 220, h: 110 })),
  );
  await refreshProjectAssets();
}

// The local file behind a program media address ("/api/asset_file?path=…").
function mediaPath(url) {
  if (!url || !url.startsWith('/')) return null;
  return new URL(url, location.origin).searchParams.get('path');
}

async function refreshProjectAssets() {
  const p = pid();
  if (!p) {
    setChildren($('#palette-project'), el('span', { class: 'muted' }, '选择项目后显示'));
    return;
  }
  const r = await api(`/api/tool_assets/project_assets/${encodeURIComponent(p)}`).catch(() => ({ assets: [] }));
  const entries = (r.assets || [])
    .map((a) => ({ a, path: mediaPath(a.media_url) }))
    .filter((x) => x.path)
    .map(({ a, path }) => {
      const label = [a.owner_display, kindLabel(a.kind)].filter(Boolean).join(' · ') || a.filename || a.asset_id;
      return mediaEntry(label, isVideoName(a.filename || path) ? 'video' : 'image', { kind: 'path', path });
    });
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
  $('#back-home').href = withToken('/');
  acceptDrops();
  const projects = await api('/api/projects').catch(() => []);
  const sel = $('#canvas-project');
  for (const p of projects) sel.appendChild(el('option', { value: p.project_id }, p.title || p.project_id));
  const want = new URLSearchParams(location.search).get('pid');
  if (want) sel.value = want;
  sel.addEventListener('change', () => busy(null, async () => {
    await refreshList();
    await refreshProjectAssets();
  }));
  $('#canvas-save').addEventListener('click', (e) => busy(e.target, save));
  $('#canvas-load').addEventListener('click', (e) => busy(e.target, () => load()));
  $('#canvas-list').addEventListener('change', (e) => e.target.value && busy(null, () => load(e.target.value)));
  $('#template-save').addEventListener('click', (e) => busy(e.target, saveTemplate));
  $('#template-list').addEventListener('change', (e) => e.target.value && busy(null, () => fromTemplate(e.target.value)));
  $('#add-text').addEventListener('click', () => addItem({ type: 'text', text: '', label: '文字', w: 220, h: 120 }));
  $('#canvas-clear').addEventListener('click', (e) =>
    busy(e.target, async () => {
      if (await confirmDialog('清空画布', '清空当前画板上的全部内容？（已保存的文件不受影响）', '清空', true)) setCanvas(null);
    }),
  );
  await Promise.all([busy(null, refreshList), busy(null, refreshTemplates), busy(null, refreshPalette)]);
}

init();
