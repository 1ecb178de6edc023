// The run of a tool node with its form and the latest results of its upstream nodes, and the
// run of the whole board in dependency order, which 停止 ends.
import { api, stream } from './api.js';
import { $, showFieldError, toast } from './dom.js';
import { inputPorts, materialPath } from './tool_form.js';
import { placeOf } from './canvas_file.js';
import { byId, canvas, nodeOf, title } from './canvas_state.js';
import { keepResult, resultFile, resultForeign, setState } from './canvas_results.js';
import { upstreamOf } from './canvas_wires.js';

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
  const foreign = out.src ? (placeOf(out.src.path) ? out.src.path : null) : resultForeign(out);
  const place = foreign && placeOf(foreign);
  if (foreign && place && !place.web) throw new Refusal(`上游节点“${title(up)}”的文件不是网络地址（${place.name}），运行不会读取它；请换成本机文件`);
  if (foreign) throw new Refusal(`上游节点“${title(up)}”的文件来自其他主机（${place ? place.name : foreign}），运行不会下载它；请先加入素材库`);
  if (out.src) return out.src.path;
  const path = await resultFile(out);
  if (!path) throw new Refusal(`上游节点“${title(up)}”的结果文件已找不到，请重新运行它`);
  return path;
}

// The form and the inputs of a run; refused, naming the port or field, when one is missing.
async function runInputs(it) {
  const params = { ...(it.params || {}) };
  const files = [];
  // the wired clips, in place of whatever a stored canvas held under the same name
  const videos = [];
  let shown = null;
  for (const port of inputPorts(it.ref)) {
    const ws = canvas.wires.filter((w) => w.to === it.id && w.port === port.key);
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
      if (it.ref === 'video_concat') videos.push(path);
      else if (it.ref === 'out_final') {
        params.video = path;
        shown = path;
      } else files.push({ path, filename: out.filename || '', type: out.kind, slot: files.length });
    }
    if (port.kind === 'text') params[port.param] = texts.join('\n\n');
  }
  if (videos.length) params.videos = videos;
  for (const key of it.required || []) {
    if (String(params[key] ?? '').trim()) continue;
    const field = nodeOf(it.id)?.querySelector(`form [name="${CSS.escape(key)}"]`);
    const label = field?.closest('.field')?.querySelector('span')?.textContent || key;
    throw new Refusal(`请填写“${label}”，不能为空`);
  }
  return { params, files, shown };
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
  canvas.running += 1;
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
    canvas.running -= 1;
    if (!canvas.running) $('#run-stop').disabled = true;
  }
}

export async function runOne(it) {
  await runNode(it);
}

// The tool nodes in dependency order (upstream first); ties keep their order on the board.
function runOrder() {
  const tools = canvas.items.filter((it) => it.type === 'tool');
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

export async function runAll() {
  const order = runOrder();
  if (!order.length) {
    toast('画板上没有工具节点', 'error');
    return;
  }
  canvas.runningAll = true;
  canvas.stopAsked = false;
  $('#run-all').disabled = true;
  const failed = new Set();
  try {
    for (const it of order) {
      if (canvas.stopAsked) {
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
    canvas.runningAll = false;
    $('#run-all').disabled = false;
  }
  const n = order.length - failed.size;
  toast(failed.size ? `运行全部结束：${n} 个节点完成，${failed.size} 个未完成` : `运行全部完成：${n} 个节点`, failed.size ? 'error' : 'ok', 7000);
}

export async function stopRuns() {
  if (canvas.runningAll) canvas.stopAsked = true;
  toast((await api('/api/tools/stop', { body: {} })).message, 'ok');
}
