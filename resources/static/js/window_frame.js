// The page's own title bar in the frameless desktop window: the top bar is the drag area (the
// window's bridge script moves the window from it), with minimise, maximise/restore and close;
// a double click maximises. In a plain browser the bar stays a plain page header.
import { api, desktopApi } from './api.js';
import { $, dialog, el } from './dom.js';

const MAX_ICON = '□';
const RESTORE_ICON = '❐';

// The exit choice (keep the engine running or stop it), then the window's close road.
export async function exitApp() {
  const choice = await dialog('退出软件', el('p', {}, '退出时是否同时停止 ComfyUI？'), [
    { label: '取消', value: null },
    { label: '保留 ComfyUI 运行', value: 'keep' },
    { label: '停止 ComfyUI', value: 'stop', danger: true },
  ]);
  if (!choice) return;
  await api('/api/set_exit_choice', { body: { choice } });
  document.body.replaceChildren(el('div', { class: 'empty' }, '软件正在退出，可以关闭此页面。'));
  const d = desktopApi();
  if (d && d.close_window) d.close_window();
}

export function mountWindowFrame(bar = $('.topbar')) {
  const d = desktopApi();
  if (!bar || !d) return null;
  document.body.classList.add('in-window');
  bar.setAttribute('data-window-drag', '');
  const maxBtn = el('button', { class: 'win-btn', id: 'win-maximize', title: '最大化', 'aria-label': '最大化', onclick: () => d.toggle_maximize() }, MAX_ICON);
  const showState = (maximized) => {
    maxBtn.textContent = maximized ? RESTORE_ICON : MAX_ICON;
    maxBtn.title = maximized ? '还原' : '最大化';
    maxBtn.setAttribute('aria-label', maxBtn.title);
    document.body.classList.toggle('window-maximized', maximized);
  };
  const controls = el(
    'span',
    { class: 'win-controls', id: 'win-controls' },
    el('button', { class: 'win-btn', id: 'win-minimize', title: '最小化', 'aria-label': '最小化', onclick: () => d.minimize() }, '—'),
    maxBtn,
    el('button', { class: 'win-btn win-close', id: 'win-close', title: '关闭', 'aria-label': '关闭', onclick: () => exitApp().catch(() => {}) }, '✕'),
  );
  bar.appendChild(controls);
  bar.addEventListener('dblclick', (e) => {
    if (e.target.closest('button, a, input, select, textarea, label')) return;
    d.toggle_maximize();
  });
  window._onWindowMaximized = () => showState(true);
  window._onWindowRestored = () => showState(false);
  Promise.resolve(d.is_maximized && d.is_maximized()).then((m) => showState(!!m), () => {});
  return controls;
}
