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

// The inputs of a tool: `kind` text, image, video or media (image or video); `param` the form
// field a text fills; `many` a port that takes several wires, in wire order; `needed` a port
// the run cannot go without.
const TEXT = (param, needed = false) => ({ key: 'text', label: '文本', kind: 'text', param, needed });
const PORTS = {
  upscale: [{ key: 'media', label: '图片/视频', kind: 'media', needed: true }],
  text_to_image: [TEXT('positive_prompt')],
  multi_ref_image: [TEXT('positive_prompt'), { key: 'refs', label: '参考图', kind: 'image', many: true, needed: true }],
  flux2_image: [TEXT('positive_prompt'), { key: 'image', label: '源图片', kind: 'image', needed: true }],
  flux2_multi_character: [TEXT('positive_prompt'), { key: 'refs', label: '参考图', kind: 'image', many: true, needed: true }],
  h3_i2v: [TEXT('positive_prompt'), { key: 'first', label: '首帧', kind: 'image', needed: true }],
  h3_fl2v: [TEXT('positive_prompt'), { key: 'first', label: '首帧', kind: 'image', needed: true }, { key: 'last', label: '尾帧', kind: 'image', needed: true }],
  h3_ref2va: [TEXT('positive_prompt'), { key: 'refs', label: '参考图', kind: 'image', many: true, needed: true }],
  h3_t2va: [TEXT('positive_prompt')],
  character_sheet: [TEXT('character_desc')],
  storyboard_grid: [TEXT('scenes_prompt'), { key: 'refs', label: '角色参考图', kind: 'image' }],
  h3_unified: [TEXT('character_desc')],
  llm_outline: [TEXT('custom_prompt', true)],
  llm_script: [TEXT('custom_prompt', true)],
  llm_prompt_overview: [TEXT('custom_prompt', true)],
  llm_extract: [TEXT('custom_prompt', true)],
  batch_storyboard: [TEXT('custom_prompt', true)],
  video_concat: [{ key: 'videos', label: '视频', kind: 'video', many: true, needed: true }],
  out_final: [{ key: 'video', label: '视频', kind: 'video', needed: true }],
};

export function inputPorts(toolId) {
  return (typeof toolId === 'string' && Object.hasOwn(PORTS, toolId) && PORTS[toolId]) || [];
}

// What a tool makes: text, image or video (放大超清 makes what its mode says).
export function outputKind(toolId, params = {}) {
  if (toolId.startsWith('llm_')) return 'text';
  if (toolId === 'upscale') return params.mode === 'video' ? 'video' : 'image';
  if (toolId.startsWith('h3_') || ['video_concat', 'out_final', 'batch_storyboard'].includes(toolId)) return 'video';
  return 'image';
}

export function accepts(portKind, kind) {
  return portKind === kind || (portKind === 'media' && (kind === 'image' || kind === 'video'));
}

export const KIND_LABEL = { text: '文本', image: '图片', video: '视频', media: '图片或视频' };

// ComfyUI's H3 nodes run lengths on 5 + 17k frames (the server's table, by frame count) and
// sizes on steps of 32; the note names what the engine will make of the form's values.
const H3_TOOLS = new Set(['h3_i2v', 'h3_fl2v', 'h3_ref2va', 'h3_t2va', 'h3_unified']);

function snap(v, min, step) {
  return min + Math.max(0, Math.floor((v - min) / step + 0.5)) * step;
}

function trimNumber(x) {
  return String(Math.round(x * 100) / 100);
}

export function roundingNote(toolId, params) {
  if (!H3_TOOLS.has(toolId)) return '';
  const parts = [];
  const sec = Number(params.duration_sec);
  const fps = Number(params.fps);
  if (Number.isInteger(sec) && Number.isInteger(fps) && fps > 0) {
    const frames = sec * fps;
    const used = engineLengths.get(toolId)?.[frames];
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
