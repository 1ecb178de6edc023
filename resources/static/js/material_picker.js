// The picker of a tool input: a material of the library or a confirmed asset of a project,
// shown as thumbnails; resolves with the chosen one (its source, kind and name) or null.
import { api } from './api.js';
import { dialog, el, setChildren } from './dom.js';
import { kindLabel } from './labels.js';
import { isVideoMaterial, isVideoName, materialUrl, previewUrl } from './media.js';

// The local file behind a program media address ("/api/asset_file?path=…").
export function mediaPath(url) {
  if (!url || !url.startsWith('/')) return null;
  return new URL(url, location.origin).searchParams.get('path');
}

export async function libraryEntries() {
  const r = await api('/api/tool_assets/list').catch(() => ({ assets: [] }));
  return (r.assets || []).map((a) => ({
    label: a.filename || a.asset_id,
    type: isVideoMaterial(a) ? 'video' : 'image',
    src: { kind: 'material', id: a.asset_id },
    url: materialUrl(a.asset_id),
  }));
}

export async function projectEntries(pid) {
  if (!pid) return [];
  const r = await api(`/api/tool_assets/project_assets/${encodeURIComponent(pid)}`).catch(() => ({ assets: [] }));
  return (r.assets || [])
    .map((a) => ({ a, path: mediaPath(a.media_url) }))
    .filter((x) => x.path)
    .map(({ a, path }) => ({
      label: [a.owner_display, kindLabel(a.kind)].filter(Boolean).join(' · ') || a.filename || a.asset_id,
      type: isVideoName(a.filename || path) ? 'video' : 'image',
      src: { kind: 'path', path },
      url: previewUrl(path),
    }));
}

function thumb(entry, choose) {
  const preview = entry.type === 'video'
    ? el('video', { src: entry.url, muted: true, preload: 'metadata', 'data-no-large': true })
    : el('img', { src: entry.url, alt: entry.label, loading: 'lazy', 'data-no-large': true });
  return el('button', { class: 'pick', title: entry.label, onclick: () => choose(entry) }, preview, el('span', {}, entry.label));
}

// `kinds`: the kinds the input takes ('image', 'video' or both); `pid`: the project shown first.
export async function pickMaterial({ kinds = ['image', 'video'], pid = '' } = {}) {
  let chosen = null;
  let closeWith = null;
  const grid = el('div', { class: 'pick-grid', id: 'pick-grid' });
  const projects = await api('/api/projects').catch(() => []);
  const select = el('select', { id: 'pick-project', 'aria-label': '项目' }, el('option', { value: '' }, '素材库'), (projects || []).map((p) => el('option', { value: p.project_id }, `项目：${p.title || p.project_id}`)));
  select.value = pid && (projects || []).some((p) => p.project_id === pid) ? pid : '';
  const fill = async () => {
    const list = (select.value ? await projectEntries(select.value) : await libraryEntries()).filter((e) => kinds.includes(e.type));
    const choose = (e) => {
      chosen = e;
      if (closeWith) closeWith();
    };
    setChildren(grid, list.length ? list.map((e) => thumb(e, choose)) : el('p', { class: 'muted' }, select.value ? '此项目还没有可用的图片或视频' : '素材库里没有可用的素材'));
  };
  select.addEventListener('change', fill);
  await fill();
  const shown = dialog('选择素材', el('div', {}, el('label', { class: 'row' }, '来源 ', select), grid), [{ label: '取消', value: null }], { className: 'dialog-large' });
  closeWith = () => document.querySelector('.overlay .dialog[aria-label="选择素材"]')?.closest('.overlay')?.querySelector('.dialog-buttons button')?.click();
  await shown;
  return chosen;
}
