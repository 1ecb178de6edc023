// The canvas page: materials, texts, project assets and tools as nodes on a board, joined by
// wires from an output to an input of the same kind; a tool node runs with its own form and
// the latest results of its upstream nodes, one node or the whole board in dependency order.
// The stored canvas names its media by the program's own paths and ids, never by addresses
// with the access token in them; the last canvas opened comes back when the page is opened.
// This entry joins the page's parts and its toolbar.
import { api, connection, withToken } from './api.js';
import { $, busy, confirmDialog, el } from './dom.js';
import { enableLargeView } from './large_view.js';
import { mountWindowFrame } from './window_frame.js';
import { canvas, pid } from './canvas_state.js';
import { addItem } from './canvas_board.js';
import { acceptDrops, acceptMediaOn, pickFor, refreshMaterials, refreshPalette, refreshProjectAssets } from './canvas_palette.js';
import { runAll, stopRuns } from './canvas_run.js';
import { fromTemplate, lastOpened, load, refreshList, refreshTemplates, save, saveTemplate, setCanvas } from './canvas_store.js';
import { drawWires } from './canvas_wires.js';
import { setEngine } from './canvas_file.js';
import { viewLater } from './canvas_view.js';

Object.assign(canvas.on, { pick: pickFor, dropOn: acceptMediaOn, libraryChanged: refreshMaterials });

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
  canvas.board.appendChild(canvas.svg);
  const projects = await api('/api/projects').catch(() => []);
  const sel = $('#canvas-project');
  for (const p of projects) sel.appendChild(el('option', { value: p.project_id }, p.title || p.project_id));
  const last = lastOpened();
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
  window.addEventListener('resize', viewLater);
  canvas.board.parentElement.addEventListener('scroll', viewLater, { passive: true });
  // the engine's address: a result's view is the engine's only at that address
  const engine = api('/api/comfyui_status').then((st) => setEngine(st.address), () => setEngine(null));
  await Promise.all([busy(null, refreshList), busy(null, refreshTemplates), busy(null, refreshPalette), engine]);
  // the canvas opened last, when it belongs to the project shown
  if (last && last.name && (last.pid || '') === pid()) await busy(null, () => load(last.name, true));
}

init();
