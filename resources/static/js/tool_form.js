// The pieces a tool's form shares between the toolbox and the canvas: the fields made from the
// tool's schema, their values read back, the inputs and outputs each tool has, the note on
// lengths and sizes the engine rounds, and the local file behind a material or a result.
import { api } from './api.js';
import { el } from './dom.js';

export function inputFor(f, value) {
  const v = value ?? f.default;
  if (f.type === 'select') {
    const opts = Array.isArray(f.options) ? f.options : [];
    const labels = Array.isArray(f.option_labels) ? f.option_labels : [];
    const s = el('select', { name: f.key }, opts.map((o, i) => el('option', { value: String(o) }, labels[i] || String(o))));
    s.value = String(v ?? '');
    return s;
  }
  if (f.type === 'textarea') {
    const t = el('textarea', { name: f.key, rows: 4, class: 'wide' });
    t.value = v ?? '';
    return t;
  }
  if (f.type === 'int' || f.type === 'float') {
    return el('input', { type: 'number', name: f.key, value: v ?? '', min: f.min, max: f.max, step: f.step ?? (f.type === 'int' ? 1 : 'any'), dataset: { kind: f.type } });
  }
  if (f.type === 'bool' || f.type === 'checkbox') return el('input', { type: 'checkbox', name: f.key, checked: !!v, dataset: { kind: 'bool' } });
  return el('input', { type: 'text', name: f.key, value: v ?? '', class: 'wide' });
}

export function readParams(formEl) {
  const params = {};
  for (const i of formEl.querySelectorAll('[name]')) {
    if (i.dataset.kind === 'int') params[i.name] = parseInt(i.value, 10);
    else if (i.dataset.kind === 'float') params[i.name] = Number(i.value);
    else if (i.dataset.kind === 'bool') params[i.name] = i.checked;
    else params[i.name] = i.value;
  }
  return params;
}

// Each tool's form, asked once per page; the engine lengths of those that have them kept.
const forms = new Map();
const engineLengths = new Map();
export function toolForm(toolId) {
  if (!forms.has(toolId)) forms.set(toolId, api(`/api/tools/${encodeURIComponent(toolId)}/params`).then((r) => {
    if (Array.isArray(r.h3_lengths)) engineLengths.set(toolId, r.h3_lengths);
    return r;
  }, (e) => {
    forms.delete(toolId);
    throw e;
  }));
  return forms.get(toolId);
}

// Each tool's inputs and output, as the server's catalogue serves them: an input's `kind` text,
// image, video or media (image or video); `param` the form field a text fills; `many` an input
// that takes several wires, in wire order; `required` one the run cannot go without.
const ports = new Map();
export function learnTools(tools) {
  for (const t of tools || []) ports.set(t.id, { inputs: Array.isArray(t.inputs) ? t.inputs : [], output: t.output || {} });
}

// The catalogue, asked once per page; its tools' ports learnt on the way.
let catalogue = null;
export function toolCatalogue() {
  catalogue ||= api('/api/tools').then((r) => {
    learnTools(r.tools);
    return r;
  }, (e) => {
    catalogue = null;
    throw e;
  });
  return catalogue;
}

export function inputPorts(toolId) {
  return ports.get(toolId)?.inputs || [];
}

// What a tool makes: text, image or video (a tool may make what one of its fields says).
export function outputKind(toolId, params = {}) {
  const out = ports.get(toolId)?.output || {};
  return (out.param && out.kinds?.[params[out.param]]) || out.kind || 'image';
}

export function accepts(portKind, kind) {
  return portKind === kind || (portKind === 'media' && (kind === 'image' || kind === 'video'));
}

export const KIND_LABEL = { text: '文本', image: '图片', video: '视频', media: '图片或视频' };

function snap(v, min, step) {
  return min + Math.max(0, Math.floor((v - min) / step + 0.5)) * step;
}

function trimNumber(x) {
  return String(Math.round(x * 100) / 100);
}

// ComfyUI's H3 nodes run lengths on 5 + 17k frames (the server's table, by frame count) and
// sizes on steps of 32; the note names what the engine will make of the form's values, for the
// tools whose form the server serves with that table.
export function roundingNote(toolId, params) {
  const lengths = engineLengths.get(toolId);
  if (!lengths) return '';
  const parts = [];
  const sec = Number(params.duration_sec);
  const fps = Number(params.fps);
  if (Number.isInteger(sec) && Number.isInteger(fps) && fps > 0) {
    const frames = sec * fps;
    const used = lengths[frames];
    if (used !== undefined && used !== frames) parts.push(`${trimNumber(used / fps)} 秒（${used} 帧）`);
  }
  const m = /^\s*(\d+)\s*x\s*(\d+)/.exec(String(params.resolution || ''));
  if (m) {
    const w = Number(m[1]);
    const h = Number(m[2]);
    const sw = snap(w, 32, 32);
    const sh = snap(h, 32, 32);
    if (sw !== w || sh !== h) parts.push(`${sw}×${sh}`);
  }
  return parts.length ? `ComfyUI 将按 ${parts.join('、')} 取整` : '';
}

// The local file of a library material, for a tool's input.
export async function materialPath(assetId) {
  const r = await api('/api/canvas/resolve_comfyui_url', { body: { url: `/api/tool_assets/file/${assetId}` } });
  return r.local_path;
}
