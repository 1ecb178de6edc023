// The large view: a click on an image or a video of the page opens it large over the page; a
// click beside it, its × or Esc closes it. A click on a video's own controls stays with them.
import { el } from './dom.js';

function onControls(video, e) {
  if (!video.controls) return false;
  const r = video.getBoundingClientRect();
  return e.clientY > r.bottom - 48;
}

export function openLarge(media) {
  const src = media.currentSrc || media.src;
  if (!src) return;
  const shown = media.tagName === 'VIDEO'
    ? el('video', { src, controls: true, autoplay: true, class: 'large-media', id: 'large-media' })
    : el('img', { src, alt: media.alt || '', class: 'large-media', id: 'large-media' });
  const close = () => {
    overlay.remove();
    document.removeEventListener('keydown', onKey);
  };
  const onKey = (e) => e.key === 'Escape' && close();
  const overlay = el(
    'div',
    { class: 'large-view', id: 'large-view', role: 'dialog', 'aria-label': '大图查看', onclick: (e) => e.target === overlay && close() },
    el('button', { class: 'large-close', title: '关闭', onclick: close }, '×'),
    shown,
  );
  document.addEventListener('keydown', onKey);
  document.body.appendChild(overlay);
}

export function enableLargeView(root = document) {
  root.addEventListener('click', (e) => {
    const media = e.target.closest && e.target.closest('img, video');
    if (!media || media.closest('.large-view, [data-no-large], button, .pal')) return;
    if (media.tagName === 'VIDEO' && onControls(media, e)) return;
    e.preventDefault();
    openLarge(media);
  });
}
