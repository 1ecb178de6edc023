// The canvases and templates the program keeps: saving the board under its name, loading one
// back, and the canvas opened last, which comes back when the page is opened.
import { api } from './api.js';
import { $, confirmDialog, el, promptDialog, setChildren, toast } from './dom.js';
import { readCanvas, unreadNote } from './canvas_file.js';
import { byId, canvas, clearItems, idNumber, pid } from './canvas_state.js';
import { addItems } from './canvas_board.js';
import { markWired, wiresLater } from './canvas_wires.js';

const LAST = 'orvane.canvas.last';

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
  return { version: 2, name: name(), items: canvas.items.map(keep), wires: canvas.wires.map((w) => ({ ...w })) };
}

// The board from a stored canvas: every item and wire that can be read, and a note on
// those that cannot.
export function setCanvas(data, withResults = true) {
  clearItems();
  canvas.wires = [];
  canvas.nextId = 1;
  canvas.board.replaceChildren();
  const read = readCanvas(data, { knownTool: (id) => !canvas.catalogue.size || canvas.catalogue.has(id), withResults });
  // new ids of items that come without one follow every stored one
  for (const it of read.items) {
    const n = idNumber(it.id);
    if (n !== null) canvas.nextId = Math.max(canvas.nextId, n + 1);
  }
  addItems(read.items);
  canvas.wires = read.wires.filter((w) => byId(w.from) && byId(w.to));
  for (const it of canvas.items) markWired(it);
  wiresLater();
  const note = unreadNote(read);
  if (note) toast(note, 'error', 10000);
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

// The canvas opened last, {pid, name}; null when there is none.
export function lastOpened() {
  try {
    return JSON.parse(localStorage.getItem(LAST) || 'null');
  } catch {
    return null;
  }
}

// The file-name form of a canvas name, as the program makes it.
function safeName(n) {
  return n.replace(/[^\p{L}\p{N}_-]/gu, '') || '未命名画布';
}

export async function save() {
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

export async function load(n = name(), quiet = false) {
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

export async function refreshList() {
  const r = await api(`/api/canvas/list?pid=${encodeURIComponent(pid())}`);
  setChildren($('#canvas-list'), el('option', { value: '' }, '已保存的画布…'), (r.items || []).map((c) => el('option', { value: c.name }, c.title || c.name)));
}

export async function refreshTemplates() {
  const r = await api('/api/canvas/list_templates');
  setChildren($('#template-list'), el('option', { value: '' }, '从模板新建…'), (r.items || []).map((t) => el('option', { value: t.name }, t.name)));
}

export async function saveTemplate() {
  const n = await promptDialog('存为模板', '模板名称', name());
  if (n === null || !n.trim()) return;
  await api('/api/canvas/save_template', { body: { name: n.trim(), data: canvasData(false) } });
  toast('模板已保存', 'ok');
  await refreshTemplates();
}

export async function fromTemplate(n) {
  const r = await api(`/api/canvas/load_template?name=${encodeURIComponent(n)}`);
  setCanvas(r.data, false);
  toast(`已从模板“${r.name}”新建`, 'ok');
}
