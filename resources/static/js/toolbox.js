// The toolbox tab: the tool catalogue, a parameter form made from each tool's schema, input
// files, streamed runs with live log and result preview, stop, and the material library.
import { api, stream, withToken } from './api.js';
import { busy, clearFieldError, el, setChildren, showFieldError, toast } from './dom.js';
import { download } from './exports.js';
import { isVideoMaterial, isVideoName, localMediaUrl, materialUrl } from './media.js';
import { openLarge } from './large_view.js';
import { pickMaterial } from './material_picker.js';
import { inputFor, inputPorts, materialPath, readParams, roundingNote, toolCatalogue, toolForm } from './tool_form.js';

let redrawMaterials = async () => {};
// a material dragged from the library onto a tool's input
const MATERIAL_DRAG = 'application/x-tool-material';
// Each tool's panel (form, files, log, last result) while the page is open: switching tools
// and back shows it as it was left, a run still going included.
const panels = new Map();

export async function mount(host) {
  const list = el('ul', { class: 'tool-list', id: 'tool-list' });
  const form = el('div', { id: 'tool-form', class: 'panel' }, el('p', { class: 'muted' }, '从左侧选择一个工具'));
  const materials = el('div', { id: 'materials', class: 'panel' });
  const leftRuns = el('div', { id: 'tool-left-runs', class: 'panel hidden' });
  setChildren(
    host,
    leftRuns,
    el('div', { class: 'toolbox' }, el('aside', { class: 'panel sidebar' }, el('h3', {}, '工具'), list), form, materials),
  );
  const r = await toolCatalogue();
  const names = new Map((r.tools || []).map((t) => [t.id, t.name]));
  busy(null, () => drawLeftRuns(leftRuns, names));
  for (const t of r.tools || []) {
    list.appendChild(
      el(
        'li',
        { dataset: { tool: t.id }, onclick: () => busy(null, () => openTool(t, form, list)) },
        el('span', { class: 'tool-icon' }, t.icon || ''),
        el('span', {}, el('strong', {}, t.name), el('br'), el('span', { class: 'muted' }, t.description || '')),
      ),
    );
  }
  redrawMaterials = () => drawMaterials(materials);
  busy(null, redrawMaterials);
}

async function openTool(tool, host, list) {
  for (const li of list.children) li.classList.toggle('active', li.dataset.tool === tool.id);
  let panel = panels.get(tool.id);
  if (!panel) {
    panel = await buildPanel(tool);
    panels.set(tool.id, panel);
  }
  // a later click may have opened another tool while this one was being built
  if (list.querySelector('li.active')?.dataset.tool === tool.id) setChildren(host, panel);
}

// Marks the first required field left empty with its message; true when one is.
function refuseEmpty(formEl, required) {
  for (const key of required) {
    const input = formEl.querySelector(`[name="${CSS.escape(key)}"]`);
    if (!input || input.value.trim()) continue;
    const label = input.closest('.field')?.querySelector('span')?.firstChild?.textContent || key;
    const message = `请填写“${label}”，不能为空`;
    showFieldError(input, message);
    toast(message, 'error', 7000);
    return true;
  }
  return false;
}

async function buildPanel(tool) {
  const p = await toolForm(tool.id);
  const required = Array.isArray(p.required) ? p.required : [];
  const groups = new Map();
  for (const f of p.schema || []) {
    const g = f.group || '参数';
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push(
      el('label', { class: 'field', title: f.hint || '' }, el('span', {}, f.label || f.key, f.hint ? el('span', { class: 'muted' }, `（${f.hint}）`) : null), inputFor(f, (p.defaults || {})[f.key])),
    );
  }
  const formEl = el('form', { class: 'tool-params', onsubmit: (e) => e.preventDefault() }, [...groups].map(([g, fields]) => el('fieldset', {}, el('legend', {}, g), el('div', { class: 'param-grid' }, fields))));
  const files = [];
  // the last file the program refused: no run until a valid one is given
  let refused = null;
  const fileList = el('ul', { class: 'file-list' });
  const fileInput = tool.input_type && tool.input_type !== 'none'
    ? el('input', { type: 'file', id: 'tool-file', accept: (tool.input_accept || '').split(',').filter(Boolean).map((x) => (x.startsWith('.') ? x : `.${x}`)).join(','), multiple: tool.input_type === 'multi' })
    : null;
  if (fileInput) {
    fileInput.addEventListener('change', () =>
      busy(null, async () => {
        for (const f of fileInput.files) {
          const form = new FormData();
          form.append('file', f);
          let r;
          try {
            r = await api('/api/tools/upload', { body: form });
          } catch (e) {
            fileInput.value = '';
            if (e.status === 400) {
              refused = `${f.name}：${e.message}`;
              showFieldError(fileInput, refused);
            }
            throw e;
          }
          refused = null;
          clearFieldError(fileInput);
          files.push({ path: r.path, filename: r.filename, type: r.type, slot: files.length });
          fileList.appendChild(el('li', {}, `${r.filename}（${r.type === 'video' ? '视频' : '图片'}）`));
        }
        fileInput.value = '';
      }),
    );
  }
  // a material of the library or an asset of a project as an input file, by the picker or by
  // dragging it from the library onto the input
  const kinds = inputPorts(tool.id).some((p) => p.kind === 'media' || p.kind === 'video') ? ['image', 'video'] : ['image'];
  const addMaterial = async (entry) => {
    if (!kinds.includes(entry.type)) {
      toast(`“${tool.name}”不接受${entry.type === 'video' ? '视频' : '图片'}输入`, 'error', 6000);
      return;
    }
    const path = entry.src.kind === 'material' ? await materialPath(entry.src.id) : entry.src.path;
    // a valid pick replaces the refusal of an earlier file
    refused = null;
    if (fileInput) clearFieldError(fileInput);
    files.push({ path, filename: entry.label, type: entry.type, slot: files.length });
    fileList.appendChild(el('li', {}, `${entry.label}（${entry.type === 'video' ? '视频' : '图片'}，来自${entry.src.kind === 'material' ? '素材库' : '项目资产'}）`));
  };
  const pickBtn = fileInput
    ? el('button', { id: 'tool-pick', class: 'small', onclick: (e) => busy(e.target, async () => { const m = await pickMaterial({ kinds }); if (m) await addMaterial(m); }) }, '从素材库选择')
    : null;
  const inputField = fileInput ? el('div', { class: 'tool-input', id: 'tool-input' }, el('label', { class: 'field' }, el('span', {}, tool.input_label || '输入文件'), fileInput, fileList), pickBtn) : null;
  if (inputField) {
    inputField.addEventListener('dragover', (e) => {
      if (!e.dataTransfer.types.includes(MATERIAL_DRAG)) return;
      e.preventDefault();
      inputField.classList.add('drop-target');
    });
    inputField.addEventListener('dragleave', () => inputField.classList.remove('drop-target'));
    inputField.addEventListener('drop', (e) => {
      inputField.classList.remove('drop-target');
      const raw = e.dataTransfer.getData(MATERIAL_DRAG);
      if (!raw) return;
      e.preventDefault();
      busy(null, () => addMaterial(JSON.parse(raw)));
    });
  }
  const note = el('p', { class: 'round-note muted', id: 'tool-round-note' });
  const showNote = () => (note.textContent = roundingNote(tool.id, readParams(formEl)));
  formEl.addEventListener('input', showNote);
  formEl.addEventListener('change', showNote);
  showNote();
  const log = el('div', { class: 'log hidden', id: 'tool-log' });
  const result = el('div', { id: 'tool-result' });
  const runBtn = el('button', { class: 'primary', id: 'tool-run' }, '运行');
  const stopBtn = el('button', { class: 'danger', id: 'tool-stop', disabled: true }, '停止');
  runBtn.addEventListener('click', () => {
    if (refused) {
      const message = `${refused}。请重新选择有效的文件后再运行`;
      showFieldError(fileInput, message);
      toast(message, 'error', 7000);
      return;
    }
    if (refuseEmpty(formEl, required)) return;
    busy(runBtn, () => run(tool, formEl, files, log, result, stopBtn));
  });
  stopBtn.addEventListener('click', () => busy(stopBtn, async () => toast((await api('/api/tools/stop', { body: {} })).message, 'ok')));

  return el(
    'div',
    { class: 'tool-panel', dataset: { tool: tool.id } },
    el('h3', {}, `${tool.icon || ''} ${tool.name}`),
    el('p', { class: 'muted' }, tool.description || ''),
    inputField,
    formEl,
    note,
    el('div', { class: 'row' }, runBtn, stopBtn),
    log,
    result,
  );
}

const LEFT_STATE = {
  following: '⏳ 仍在 ComfyUI 上运行，程序正在跟进，完成后在此显示结果',
  done: '✅ 已在 ComfyUI 完成，结果如下',
  failed: '❌ 未完成',
};

// The runs under way when the program last ended: followed on the engine after the restart,
// then their result or the reason they ended; shown until the user dismisses them.
async function drawLeftRuns(box, names) {
  if (!box.isConnected) return;
  const runs = (await api('/api/tools/left_runs')).runs || [];
  box.classList.toggle('hidden', runs.length === 0);
  if (!runs.length) {
    setChildren(box);
    return;
  }
  const redraw = () => busy(null, () => drawLeftRuns(box, names));
  setChildren(box, el('h3', {}, '程序重启前未结束的工具运行'), ...runs.map((run) => leftRunItem(run, names, redraw)));
  if (runs.some((run) => run.state === 'following')) setTimeout(redraw, 3000);
}

function leftRunItem(run, names, redraw) {
  const name = names.get(run.tool_id) || run.tool_id;
  const when = run.started_at ? new Date(run.started_at * 1000).toLocaleString('zh-CN') : '';
  const state = LEFT_STATE[run.state] || run.state;
  const result = el('div', { class: 'tool-left-result' });
  const head = el('div', { class: 'row' }, el('strong', { class: 'grow' }, `${name}${when ? `（开始于 ${when}）` : ''}`));
  if (run.state !== 'following') {
    const seen = el('button', { class: 'tool-left-dismiss' }, '知道了');
    seen.addEventListener('click', () =>
      busy(seen, async () => {
        await api('/api/tools/left_runs/dismiss', { body: { prompt_id: run.prompt_id } });
        redraw();
      }),
    );
    head.appendChild(seen);
  }
  const failed = run.state === 'failed';
  const item = el(
    'div',
    { class: 'tool-left-run', dataset: { state: run.state } },
    head,
    el('p', { class: failed ? 'tool-left-state bad' : 'tool-left-state muted' }, failed ? `${state}：${run.error || ''}` : state),
    result,
  );
  if (run.state === 'done' && run.result) busy(null, () => showResult(run.result, result));
  return item;
}

const CUT_OFF_TEXT = '⚠️ 与程序的连接在工具运行结束前中断（程序可能已退出或重启），这次运行的结果未知，请重新运行';

async function run(tool, formEl, files, log, result, stopBtn) {
  log.textContent = '';
  log.classList.remove('hidden');
  setChildren(result);
  stopBtn.disabled = false;
  let text = '';
  let ended = false;
  const textBox = el('pre', { class: 'tool-text' });
  // a run whose stream breaks off before its result or error: the program ended or restarted
  const cutOff = () => {
    if (ended) return;
    ended = true;
    log.appendChild(document.createTextNode(`${CUT_OFF_TEXT}\n`));
  };
  try {
    await stream(`/api/tools/${encodeURIComponent(tool.id)}/run_stream`, {
      body: { params: readParams(formEl), files },
      onEvent: (ev) => {
        if (ev.type === 'result' || ev.type === 'error') ended = true;
        if (ev.type === 'status') log.appendChild(document.createTextNode(`${ev.message}\n`));
        else if (ev.type === 'chunk') {
          text += ev.text;
          textBox.textContent = text;
          if (!textBox.isConnected) result.appendChild(textBox);
        } else if (ev.type === 'error') {
          log.appendChild(document.createTextNode(`${ev.message}\n`));
          toast(ev.message, 'error', 8000);
        } else if (ev.type === 'result') showResult(ev, result);
        log.scrollTop = log.scrollHeight;
      },
    });
    cutOff();
  } catch (e) {
    if (e.status === undefined) cutOff();
    // a value the program refused before running: shown at its field
    const input = e.status === 400 && e.body && e.body.field && formEl.querySelector(`[name="${CSS.escape(e.body.field)}"]`);
    if (input) showFieldError(input, e.message);
    throw e;
  } finally {
    stopBtn.disabled = true;
  }
}

// The engine's output through the program: the local file when the program can reach it,
// else fetched through the program from the engine's address.
async function resultMediaUrl(ev) {
  return (await localMediaUrl(ev.url)) || proxiedUrl(ev.url, ev.filename);
}

function proxiedUrl(url, filename) {
  const q = new URLSearchParams({ url, filename: filename || '' });
  return `/api/tool_assets/download_from_url?${q}`;
}

async function showResult(ev, box) {
  const parts = [el('h4', {}, '结果')];
  if (ev.text) parts.push(el('pre', { class: 'tool-text' }, ev.text));
  box.replaceChildren(...parts);
  if (!ev.url) return;
  const src = await resultMediaUrl(ev);
  const shown = src.startsWith('/api/tool_assets/download_from_url') ? withToken(src) : src;
  box.appendChild(
    isVideoName(ev.filename)
      ? el('video', { src: shown, controls: true, class: 'result-media', id: 'tool-result-media' })
      : el('img', { src: shown, alt: ev.filename || '结果', class: 'result-media', id: 'tool-result-media' }),
  );
  const add = el('button', { id: 'tool-result-add' }, '加入素材库');
  add.addEventListener('click', async () => {
    add.disabled = true;
    try {
      const r = await api('/api/tool_assets/import_from_url', { body: { url: ev.url, filename: ev.filename || '' } });
      toast(`已加入素材库：${(r.asset && r.asset.filename) || ev.filename || ''}`, 'ok');
      add.textContent = '已加入素材库';
      await redrawMaterials();
    } catch (e) {
      add.disabled = false;
      toast(e.message, 'error', 7000);
    }
  });
  box.appendChild(
    el(
      'div',
      { class: 'row' },
      el('span', { class: 'muted grow' }, ev.filename || ''),
      el('button', { id: 'tool-result-download', onclick: () => download(proxiedUrl(ev.url, ev.filename), ev.filename || 'download') }, '下载'),
      add,
    ),
  );
}

async function drawMaterials(host) {
  const r = await api('/api/tool_assets/list');
  const upload = el('input', { type: 'file', accept: 'image/*,video/*' });
  upload.addEventListener('change', () =>
    busy(null, async () => {
      if (!upload.files[0]) return;
      const form = new FormData();
      form.append('file', upload.files[0]);
      await api('/api/tool_assets/upload', { body: form });
      toast('素材已加入', 'ok');
      await drawMaterials(host);
    }),
  );
  const items = (r.assets || []).map((a) =>
    el(
      'div',
      {
        class: 'material',
        dataset: { assetId: a.asset_id },
        draggable: 'true',
        ondragstart: (e) => {
          const entry = { label: a.filename || a.asset_id, type: isVideoMaterial(a) ? 'video' : 'image', src: { kind: 'material', id: a.asset_id } };
          e.dataTransfer.setData(MATERIAL_DRAG, JSON.stringify(entry));
          e.dataTransfer.effectAllowed = 'copy';
        },
        // a click anywhere on the item but its button opens its media large (the page's large
        // view takes a click on the media itself)
        onclick: (e) => {
          if (e.target.closest('button, img, video')) return;
          const media = e.currentTarget.querySelector('img, video');
          if (media) openLarge(media);
        },
      },
      // a thumbnail: the large view plays the clip with its controls
      isVideoMaterial(a)
        ? el('video', { src: materialUrl(a.asset_id), muted: true, preload: 'metadata', title: a.filename || '' })
        : el('img', { src: materialUrl(a.asset_id), alt: a.filename || '', loading: 'lazy' }),
      el('span', { class: 'muted' }, a.filename || a.asset_id),
      el('button', { class: 'small danger', onclick: (e) => busy(e.target, async () => { await api(`/api/tool_assets/${encodeURIComponent(a.asset_id)}`, { method: 'DELETE' }); await drawMaterials(host); }) }, '删除'),
    ),
  );
  setChildren(
    host,
    el('div', { class: 'row' }, el('h3', { class: 'grow' }, '素材库'), el('label', { class: 'button-like' }, '上传素材', upload)),
    items.length ? el('div', { class: 'materials' }, items) : el('p', { class: 'muted' }, '素材库为空'),
  );
}

