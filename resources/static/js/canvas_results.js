// A node's state and its last result: shown on the node, kept as the program's own paths, and
// taken into the library on the user's word.
import { api } from './api.js';
import { busy, confirmDialog, el, toast } from './dom.js';
import { isVideoName, previewUrl } from './media.js';
import { outputKind } from './tool_form.js';
import { engineView, exportResult, placeName, placeOf } from './canvas_file.js';
import { canvas, nodeOf } from './canvas_state.js';

// The note of an address of another host, or of one that is no web address at all, in place
// of what it would show.
export function foreignNote(address) {
  const web = placeOf(address)?.web !== false;
  return el(
    'div',
    { class: 'foreign-note' },
    el('strong', {}, placeName(address) || `不是网络地址：${String(address).slice(0, 40)}`),
    el('p', { class: 'muted' }, web ? '未载入；加入素材库后可以使用' : '未载入；只能使用本机文件或网络地址'),
  );
}

// The node's state line and its last result: the image, the video player or the text.
export function showState(it) {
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
    if (r.url && (engineView(r.url) || placeOf(r.url)?.web)) row.appendChild(el('button', { class: 'small node-add', onclick: (e) => busy(e.target, () => addToLibrary(r, e.target)) }, '加入素材库'));
    parts.push(row);
  }
  box.replaceChildren(...parts);
}

// The address of another host a result names in place of a file of its own; null when it
// has its local file or is an engine output.
export function resultForeign(r) {
  const path = r.view || r.path;
  if (path) return placeOf(path) ? path : null;
  return r.url && !engineView(r.url) ? r.url : null;
}

// A result's local file: its own, else the engine output its view address names, looked up
// by the program at the engine it knows; null when there is none.
export async function resultFile(r) {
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

// A result of another host is fetched from there only after the user's yes.
async function addToLibrary(r, button) {
  if (!engineView(r.url)) {
    const ok = await confirmDialog('加入素材库', `这个结果来自其他主机（${placeOf(r.url)?.name}），加入素材库会从该主机下载它的文件。继续？`, '下载并加入');
    if (!ok) return;
  }
  const a = await api('/api/tool_assets/import_from_url', { body: { url: r.url, filename: r.filename || '' } });
  toast(`已加入素材库：${(a.asset && a.asset.filename) || r.filename || ''}`, 'ok');
  button.textContent = '已加入素材库';
  button.disabled = true;
  await canvas.on.libraryChanged();
}

export function setState(it, state, message) {
  it.state = state;
  it.message = message;
  showState(it);
}

// A result as the node keeps it: its text, its local file (the program's own path) and the
// engine's address it came from; never an address with the access token.
export async function keepResult(it, ev, shown) {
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
