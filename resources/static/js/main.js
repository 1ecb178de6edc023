// The main page: tabs, the project list and the open project.
import { api, desktopApi, withToken } from './api.js';
import { $, $$, busy, clear, dialog, el, formatTime, toast } from './dom.js';
import { openProject } from './project.js';

const TAB_MODULES = {
  engine: () => import('./engine_panel.js'),
  toolbox: () => import('./toolbox.js'),
};
const loadedTabs = new Set();

async function showTab(name) {
  for (const b of $$('#tabs button')) b.classList.toggle('active', b.dataset.tab === name);
  for (const p of $$('.tab-page')) p.classList.toggle('hidden', p.id !== `tab-${name}`);
  if (TAB_MODULES[name] && !loadedTabs.has(name)) {
    loadedTabs.add(name);
    const host = $(`#tab-${name}`);
    try {
      const mod = await TAB_MODULES[name]();
      await mod.mount(host);
    } catch (e) {
      loadedTabs.delete(name);
      host.replaceChildren(el('div', { class: 'panel bad' }, `此页面暂不可用：${e.message}`));
    }
  }
}

let currentPid = null;

async function refreshProjects() {
  const list = await api('/api/projects');
  const ul = clear($('#project-list'));
  if (!list.length) ul.appendChild(el('li', { class: 'muted' }, '还没有项目'));
  for (const p of list) {
    const li = el(
      'li',
      { class: p.project_id === currentPid ? 'active' : '', dataset: { pid: p.project_id }, onclick: () => select(p.project_id) },
      el('span', { class: 'p-title' }, p.title || p.project_id),
      el('span', { class: 'p-sub' }, `${formatTime(p.created_at)} · 当前阶段：${p.current_stage || ''}`),
    );
    ul.appendChild(li);
  }
  return list;
}

async function select(pid) {
  currentPid = pid;
  for (const li of $$('#project-list li')) li.classList.toggle('active', li.dataset.pid === pid);
  const url = new URL(location.href);
  url.hash = pid ? `project=${encodeURIComponent(pid)}` : '';
  history.replaceState(null, '', url);
  await openProject($('#project-view'), pid, {
    onRenamed: refreshProjects,
    onDeleted: async () => {
      currentPid = null;
      history.replaceState(null, '', location.pathname + location.search);
      $('#project-view').replaceChildren(el('div', { class: 'empty muted' }, '请选择或新建一个项目'));
      await refreshProjects();
    },
  });
}

const ART_STYLES = [
  ['realistic', '写实'],
  ['anime', '动漫'],
  ['3d', '3D'],
];

async function newProject() {
  const f = {
    idea: el('textarea', { rows: 5, class: 'wide', placeholder: '一句话或一段故事想法' }),
    title: el('input', { type: 'text', class: 'wide' }),
    genre: el('input', { type: 'text', class: 'wide', placeholder: '例如 都市、悬疑' }),
    style: el('input', { type: 'text', class: 'wide', placeholder: '例如 轻松幽默' }),
    target_sec: el('input', { type: 'number', value: '300', min: '10' }),
    episodes: el('input', { type: 'number', value: '1', min: '1' }),
    art_style: el('select', {}, ART_STYLES.map(([v, l]) => el('option', { value: v }, l))),
    video_orientation: el('select', {}, el('option', { value: 'landscape' }, '横屏'), el('option', { value: 'portrait' }, '竖屏')),
  };
  const field = (label, input) => el('label', { class: 'field' }, el('span', {}, label), input);
  const ok = await dialog(
    '新建项目',
    el(
      'div',
      { class: 'new-project-form' },
      field('故事想法（必填）', f.idea),
      field('标题', f.title),
      el('div', { class: 'row' }, field('类型', f.genre), field('风格', f.style)),
      el('div', { class: 'row' }, field('目标总时长（秒）', f.target_sec), field('集数', f.episodes), field('画风', f.art_style), field('画面方向', f.video_orientation)),
    ),
    [
      { label: '取消', value: false },
      { label: '创建', value: true, primary: true },
    ],
  );
  if (!ok) return;
  const idea = f.idea.value.trim();
  if (!idea) {
    toast('请填写故事想法', 'error');
    return;
  }
  const r = await api('/api/project', {
    body: {
      idea,
      title: f.title.value.trim(),
      genre: f.genre.value.trim(),
      style: f.style.value.trim(),
      target_sec: Number(f.target_sec.value) || 300,
      episodes: Number(f.episodes.value) || 1,
      art_style: f.art_style.value,
      video_orientation: f.video_orientation.value,
    },
  });
  toast('项目已创建', 'ok');
  await refreshProjects();
  await select(r.project_id);
}

// The exit choice: keep the engine running or stop it with the program.
async function exitApp() {
  const choice = await dialog('退出软件', el('p', {}, '退出时是否同时停止 ComfyUI？'), [
    { label: '取消', value: null },
    { label: '保留 ComfyUI 运行', value: 'keep' },
    { label: '停止 ComfyUI', value: 'stop', danger: true },
  ]);
  if (!choice) return;
  await api('/api/set_exit_choice', { body: { choice } });
  const d = desktopApi();
  if (d && d.close) d.close();
  document.body.replaceChildren(el('div', { class: 'empty' }, '软件正在退出，可以关闭此页面。'));
}

async function init() {
  $('#canvas-link').href = withToken('/canvas');
  for (const b of $$('#tabs button')) b.addEventListener('click', () => showTab(b.dataset.tab));
  $('#new-project').addEventListener('click', (e) => busy(e.target, newProject));
  $('#exit-app').addEventListener('click', (e) => busy(e.target, exitApp));
  const list = await busy(null, refreshProjects);
  const m = /project=([^&]+)/.exec(location.hash);
  const want = m ? decodeURIComponent(m[1]) : null;
  if (want && list && list.some((p) => p.project_id === want)) await busy(null, () => select(want));
}

init();
