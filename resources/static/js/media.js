// Media addresses for the pages: engine results and materials are shown only through the
// program's own routes (resolved to a local file, then previewed).
import { api, withToken } from './api.js';

// A page address for a local file under one of the preview roots.
export function previewUrl(path) {
  return withToken(`/api/canvas/preview?path=${encodeURIComponent(path)}`);
}

export function materialUrl(assetId) {
  return withToken(`/api/tool_assets/file/${encodeURIComponent(assetId)}`);
}

export function isVideoName(name) {
  return /\.(mp4|webm|mov|gif)$/i.test(name || '');
}

// A material of the library that is a clip: its folder is "videos" (or its name says so).
export function isVideoMaterial(a) {
  return a.category === 'videos' || /\.(mp4|webm|mov|mkv|avi)$/i.test(a.filename || '');
}

// The program's address for an engine "/view" URL or a material URL; null when it cannot be had.
export async function localMediaUrl(url) {
  if (!url) return null;
  if (url.startsWith('/api/')) return withToken(url);
  if (url.startsWith('file:///')) return previewUrl(decodeURIComponent(url.slice('file://'.length)));
  try {
    const r = await api('/api/canvas/resolve_comfyui_url', { body: { url } });
    const p = r.path || r.local_path;
    return p ? previewUrl(p) : null;
  } catch {
    return null;
  }
}
