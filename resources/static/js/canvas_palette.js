// The palette and the pickers: materials, engine inputs, project assets, tools and models to
// put on the board by a click or a drag, and media picked or dropped onto a tool's input.
import { api } from './api.js';
import { $, el, setChildren, toast } from './dom.js';
import { libraryEntries, pickMaterial, projectEntries } from './material_picker.js';
import { KIND_LABEL, accepts, inputPorts, toolCatalogue } from './tool_form.js';
import { DRAG_TYPE, canvas, pid, title } from './canvas_state.js';
import { GAP, addItem, freeSpot, mediaSrc, overlaps } from './canvas_board.js';
import { connect } from './canvas_wires.js';

// A material or a project asset for an input: a source node beside the tool, wired to it.
function feed(it, port, entry) {
  if (!accepts(port.kind, entry.type)) {
    toast(`类型不匹配：输入“${port.label}”需要${KIND_LABEL[port.kind]}，“${entry.label}”是${KIND_LABEL[entry.type]}`, 'error', 7000);
    return;
  }
  // beside the tool on its left when there is room, else at the next free spot
  const w = 180;
  const h = 150;
  const beside = [0, 1, 2].map((k) => ({ x: it.x - w - 30, y: it.y + k * (h + GAP), w, h })).find((s) => s.x >= 0 && !canvas.items.some((o) => overlaps(s, o)));
  const spot = beside ? { x: beside.x, y: beside.y } : freeSpot(w, h);
  const src = addItem({ type: entry.type, src: entry.src, label: entry.label, w, h, ...spot });
  connect(src.id, it.id, port.key);
}

export async function pickFor(it, port) {
  const kinds = port.kind === 'media' ? ['image', 'video'] : [port.kind];
  const chosen = await pickMaterial({ kinds, pid: pid() });
  if (chosen) feed(it, port, chosen);
}

// A palette material dropped on a tool node: onto the input it lands on, else the first free
// input that takes it.
export function acceptMediaOn(node, it) {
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
      ports.find((p) => accepts(p.kind, entry.type) && (p.many || !canvas.wires.some((w) => w.to === it.id && w.port === p.key))) ||
      ports.find((p) => accepts(p.kind, entry.type));
    if (!port) {
      toast(`“${title(it)}”没有接受${KIND_LABEL[entry.type]}的输入`, 'error', 7000);
      return;
    }
    feed(it, port, { type: entry.type, src: entry.src, label: entry.label });
  });
}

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

export function acceptDrops() {
  canvas.board.addEventListener('dragover', (e) => {
    if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  });
  canvas.board.addEventListener('drop', (e) => {
    const raw = e.dataTransfer.getData(DRAG_TYPE);
    if (!raw) return;
    e.preventDefault();
    const r = canvas.board.getBoundingClientRect();
    addItem({ ...JSON.parse(raw), x: Math.max(0, Math.round(e.clientX - r.left)), y: Math.max(0, Math.round(e.clientY - r.top)) });
  });
}

export async function refreshMaterials() {
  const m = (await libraryEntries()).map((e) => mediaEntry(e.label, e.type, e.src));
  setChildren($('#palette-materials'), m.length ? m : el('span', { class: 'muted' }, '素材库为空'));
}

export async function refreshPalette() {
  const none = (text) => el('span', { class: 'muted' }, text);
  const [inputs, tools, models] = await Promise.all([
    api('/api/canvas/assets').catch(() => ({ items: [] })),
    toolCatalogue().catch(() => ({ tools: [] })),
    api('/api/llm_models').catch(() => ({ models: [] })),
  ]);
  await refreshMaterials();
  const i = (inputs.items || []).map((f) => mediaEntry(f.name, f.type, { kind: 'path', path: f.path }));
  setChildren($('#palette-inputs'), i.length ? i : none('没有输入文件'));
  for (const t of tools.tools || []) canvas.catalogue.set(t.id, t);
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

export async function refreshProjectAssets() {
  const p = pid();
  if (!p) {
    setChildren($('#palette-project'), el('span', { class: 'muted' }, '选择项目后显示'));
    return;
  }
  const entries = (await projectEntries(p)).map((e) => mediaEntry(e.label, e.type, e.src));
  setChildren($('#palette-project'), entries.length ? entries : el('span', { class: 'muted' }, '此项目还没有已确认的图片或视频'));
}
