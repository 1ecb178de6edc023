// A stored canvas read as a document: every item and wire is checked before the board uses
// it, and what cannot be read is left out and counted. Addresses of other hosts in it are
// recognised, so that the board shows them as such and never fetches them by itself.
import { accepts, inputPorts, outputKind } from './tool_form.js';

const TYPES = new Set(['tool', 'model', 'text', 'image', 'video']);
const STATES = new Set(['ok', 'error', 'blocked', 'refused']);
const RESULT_KINDS = new Set(['text', 'image', 'video']);
const REF = /^[A-Za-z0-9_-]+$/;

function isRecord(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

const text = (v) => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
const optText = (v) => (typeof v === 'string' && v ? v : null);

// An id as the board keys it: a text, or a number as its text; null for anything else.
function idOf(v) {
  if (typeof v === 'string' && v) return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return null;
}

// Where an address leads when it is not a file of this machine: the host of a web address
// ("//host/…", "\\host\…" included) or the scheme of another kind of address; null for a path.
// Tabs and line breaks inside a scheme do not make it a path (a browser reads past them).
export function addressOf(value) {
  const place = placeOf(value);
  return place && place.name;
}

// An address that is not a file of this machine: {web, name}, web for an http(s) address
// (name: its host), else the address's kind as written (name: its scheme); null for a path.
export function placeOf(value) {
  if (typeof value !== 'string') return null;
  const s = value.trim();
  const unc = /^(?:\/\/|\\\\)([^/\\]+)/.exec(s);
  if (unc) return { web: true, name: unc[1] };
  const scheme = /^([A-Za-z][A-Za-z0-9+.\-\t\n\r]+):/.exec(s);
  if (!scheme) return null;
  if (/^https?:\/\//i.test(s)) {
    try {
      const host = new URL(s).host;
      if (host) return { web: true, name: host };
    } catch {
      // an http address the browser cannot read: named by its scheme below
    }
  }
  return { web: false, name: `${scheme[1].replace(/[\t\n\r]/g, '\uFFFD').toLowerCase()}:` };
}

// How the board names an address that is not a file of this machine.
export function placeName(value) {
  const place = placeOf(value);
  if (!place) return '';
  return place.web ? `来自其他主机：${place.name}` : `不是网络地址：${place.name}`;
}

// The engine the program talks to, as an origin ("http://host:port"); set by the page, null
// while it is not known.
let engineOrigin = null;
export function setEngine(address) {
  try {
    engineOrigin = address ? new URL(address).origin : null;
  } catch {
    engineOrigin = null;
  }
}

// Whether an address is a view of the engine's outputs ("/view?filename=…") at the engine the
// program knows, or the program's own relay of them: the program looks the file up by its
// name, subfolder and type there. A view at any other host is that host's.
export function engineView(url) {
  if (typeof url !== 'string' || !url) return false;
  try {
    const u = new URL(url, location.origin);
    if (!u.searchParams.get('filename')) return false;
    if (u.origin === location.origin) return u.pathname === '/view' || u.pathname === '/api/view';
    return u.pathname === '/view' && !!engineOrigin && u.origin === engineOrigin && /^https?:\/\//i.test(url.trim());
  } catch {
    return false;
  }
}

function readSrc(v) {
  if (!isRecord(v)) return null;
  if (v.kind === 'material') {
    const id = idOf(v.id);
    return id ? { kind: 'material', id } : null;
  }
  if (v.kind === 'path' && typeof v.path === 'string' && v.path) return { kind: 'path', path: v.path };
  return null;
}

// The export's stored result names its file only, never the folder it went to.
export function exportResult(r) {
  return { ...r, path: null, url: null, text: r.filename ? `作品已导出到保存目录：${r.filename}` : '' };
}

function readResult(v, ref) {
  if (!isRecord(v) || !RESULT_KINDS.has(v.kind)) return null;
  if (v.kind === 'text') return { kind: 'text', text: text(v.text) };
  const r = { kind: v.kind, filename: text(v.filename), text: text(v.text), path: optText(v.path), url: optText(v.url) };
  const view = optText(v.view);
  if (view) r.view = view;
  return ref === 'out_final' ? exportResult(r) : r;
}

// One stored item in the form the board takes; null when it cannot be read. Members that
// are not there stay away; one of the wrong kind takes its plain value.
function readItem(v, knownTool, withResults) {
  if (!isRecord(v) || !TYPES.has(v.type)) return null;
  const it = { type: v.type };
  const id = idOf(v.id);
  if (id) it.id = id;
  for (const k of ['x', 'y']) if (Number.isFinite(v[k])) it[k] = v[k];
  for (const k of ['w', 'h']) if (Number.isFinite(v[k]) && v[k] > 0) it[k] = v[k];
  if ('label' in v) it.label = text(v.label);
  if (v.type === 'tool' || v.type === 'model') {
    if (typeof v.ref !== 'string' || !REF.test(v.ref)) return null;
    if (v.type === 'tool' && !knownTool(v.ref)) return null;
    it.ref = v.ref;
    if ('icon' in v) it.icon = text(v.icon);
    if ('note' in v) it.note = text(v.note);
  }
  if (v.type === 'text') it.text = text(v.text);
  if (v.type === 'image' || v.type === 'video') {
    it.src = readSrc(v.src);
    if (!it.src) return null;
  }
  if (v.type === 'tool') {
    if ('params' in v) it.params = isRecord(v.params) ? { ...v.params } : {};
    if (withResults) {
      if ('result' in v) it.result = readResult(v.result, it.ref);
      if ('state' in v) it.state = STATES.has(v.state) ? v.state : null;
      if ('message' in v) it.message = text(v.message);
    }
  }
  return it;
}

// What an item hands on: text, image or video; null for one without an output.
export function outKind(it) {
  if (it.type === 'text') return 'text';
  if (it.type === 'image' || it.type === 'video') return it.type;
  if (it.type === 'tool') return outputKind(it.ref, it.params || {});
  return null;
}

// The items and wires of a stored canvas, and how many of each could not be read. A wire
// into an item that was left out goes with it, uncounted. `knownTool(id)`: whether the
// program has that tool; `withResults`: false for a template, which keeps no results.
export function readCanvas(data, { knownTool = () => true, withResults = true } = {}) {
  const out = { items: [], wires: [], badItems: 0, badWires: 0, unreadable: false };
  if (data === null || data === undefined) return out;
  if (!isRecord(data) || (data.items !== undefined && !Array.isArray(data.items))) {
    out.unreadable = true;
    return out;
  }
  const skipped = new Set();
  const ids = new Set();
  for (const raw of data.items || []) {
    const it = readItem(raw, knownTool, withResults);
    if (!it) {
      out.badItems += 1;
      const id = isRecord(raw) && idOf(raw.id);
      if (id) skipped.add(id);
      continue;
    }
    // a second item of the same id gets a new one on the board; wires keep to the first
    if (it.id && ids.has(it.id)) delete it.id;
    if (it.id) ids.add(it.id);
    out.items.push(it);
  }
  const byId = new Map(out.items.filter((it) => it.id).map((it) => [it.id, it]));
  const rawWires = data.wires === undefined ? [] : Array.isArray(data.wires) ? data.wires : null;
  if (!rawWires) out.badWires += 1;
  for (const w of rawWires || []) {
    const from = isRecord(w) ? idOf(w.from) : null;
    const to = isRecord(w) ? idOf(w.to) : null;
    const port = isRecord(w) && typeof w.port === 'string' ? w.port : null;
    if (from && to && (skipped.has(from) || skipped.has(to))) continue;
    const source = from && byId.get(from);
    const target = to && byId.get(to);
    const input = target && inputPorts(target.ref).find((p) => p.key === port);
    if (!source || !input || !accepts(input.kind, outKind(source))) {
      out.badWires += 1;
      continue;
    }
    out.wires.push({ from, to, port });
  }
  return out;
}

// The note on what a stored canvas held that could not be read; empty when all was read.
export function unreadNote(r) {
  if (r.unreadable) return '画布文件无法读取，画板为空';
  const parts = [];
  if (r.badItems) parts.push(`${r.badItems} 个节点`);
  if (r.badWires) parts.push(`${r.badWires} 条连线`);
  return parts.length ? `画布文件中有 ${parts.join('、')}无法读取，已跳过` : '';
}
