// The main page: tabs, the project list and the open project.
import { api, connection, desktopApi, withToken } from './api.js';
import { enableLargeView } from './large_view.js';
import { $, $$, busy, clear, dialog, el, formatTime, toast } from './dom.js';
import { stageLabel } from './labels.js';
import { openProject } from './project.js';
import { loadNumberRules, numberProblem } from './stage_views.js';
import { exitApp, mountWindowFrame } from './window_frame.js';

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
let view = null; // the open project

async function refreshProjects() {
  const list = await api('/api/projects');
  const ul = clear($('#project-list'));
  if (!list.length) ul.appendChild(el('li', { class: 'muted' }, '还没有项目'));
  for (const p of list) {
    const li = el(
      'li',
      { class: p.project_id === currentPid ? 'active' : '', dataset: { pid: p.project_id }, onclick: () => select(p.project_id) },
      el('span', { class: 'p-title', title: p.title || p.project_id }, p.title || p.project_id),
      el('span', { class: 'p-sub' }, [formatTime(p.created_at), `当前阶段：${p.current_stage === 'done' && p.film === false ? '各阶段已确认，完整视频尚未合成' : stageLabel(p.current_stage)}`].filter(Boolean).join(' · ')),
      // a record recovered from damage: what was done and where the damaged copy lies
      p.recovery_note ? el('span', { class: 'recovery-note' }, p.recovery_note) : null,
    );
    ul.appendChild(li);
  }
  return list;
}

async function select(pid) {
  if (view) view.close();
  view = null;
  currentPid = pid;
  for (const li of $$('#project-list li')) li.classList.toggle('active', li.dataset.pid === pid);
  const url = new URL(location.href);
  url.hash = pid ? `project=${encodeURIComponent(pid)}` : '';
  history.replaceState(null, '', url);
  $('#canvas-link').href = withToken(pid ? `/canvas?pid=${encodeURIComponent(pid)}` : '/canvas');
  view = await openProject($('#project-view'), pid, {
    onRenamed: refreshProjects,
    onChanged: () => refreshProjects().catch(() => {}),
    onDeleted: async () => {
      if (view) view.close();
      view = null;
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
    target_sec: el('input', { type: 'number', value: '300', min: '1' }),
    episodes: el('input', { type: 'number', value: '1', min: '1' }),
    art_style: el('select', {}, ART_STYLES.map(([v, l]) => el('option', { value: v }, l))),
    video_orientation: el('select', {}, el('option', { value: 'landscape' }, '横屏'), el('option', { value: 'portrait' }, '竖屏')),
  };
  const field = (label, input) => el('label', { class: 'field' }, el('span', {}, label), input);
  let created = null;
  // the dialog closes only once the project exists; until then every field keeps its text
  const create = async () => {
    const idea = f.idea.value.trim();
    if (!idea) return { field: f.idea, message: '请填写故事想法' };
    const rules = await loadNumberRules();
    for (const [input, key, name] of [[f.target_sec, 'target_total_sec', '目标总时长'], [f.episodes, 'episode_count', '集数']]) {
      const message = input.value.trim() === '' ? `请填写${name}` : numberProblem(rules, key, input.value, name);
      if (message) return { field: input, message };
    }
    created = await api('/api/project', {
      body: {
        idea,
        title: f.title.value.trim(),
        genre: f.genre.value.trim(),
        style: f.style.value.trim(),
        target_sec: Number(f.target_sec.value),
        episodes: Number(f.episodes.value),
        art_style: f.art_style.value,
        video_orientation: f.video_orientation.value,
      },
    });
    return null;
  };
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
      { label: '创建', value: true, primary: true, check: create },
    ],
  );
  if (!ok || !created) return;
  toast('项目已创建', 'ok');
  await refreshProjects();
  await select(created.project_id);
}

// The banner of a lost program; the page stops asking until the program answers again.
function watchConnection() {
  const banner = el('div', { class: 'offline-banner hidden', id: 'offline-banner', role: 'alert' }, '与程序的连接已断开');
  document.body.prepend(banner);
  connection.watch(
    () => banner.classList.remove('hidden'),
    () => {
      banner.classList.add('hidden');
      busy(null, refreshProjects);
    },
  );
}

// The recovery of automatic production that an exit or crash interrupted: asked once when the
// page opens (the program runs it once per start); what it resumed or left is said.
async function recoverInterrupted() {
  let r;
  try {
    r = await api('/api/recover_auto_pipeline', { body: {} });
  } catch {
    return 0;
  }
  const list = (r && r.recovered) || [];
  const waiting = list.filter((x) => x.action === 'awaiting_user');
  const stopped = list.filter((x) => x.action === 'left_stopped');
  const resumed = list.length - waiting.length - stopped.length;
  if (resumed > 0) toast(`已恢复 ${resumed} 个项目的自动生产`, 'ok');
  if (stopped.length) toast(`${stopped.length} 个项目的阶段已由您停止，未自动继续；打开项目点“开始生成”继续`, 'info', 8000);
  if (waiting.length) toast(`${waiting.length} 个项目的草稿确认后会影响后续已完成内容，未自动确认，请打开项目确认`, 'info', 8000);
  return list.length;
}

async function init() {
  enableLargeView();
  watchConnection();
  mountWindowFrame();
  const canvas = $('#canvas-link');
  canvas.href = withToken('/canvas');
  // the desktop window has one page at a time: the canvas opens in it and leads back here
  if (desktopApi()) canvas.removeAttribute('target');
  for (const b of $$('#tabs button')) b.addEventListener('click', () => showTab(b.dataset.tab));
  $('#new-project').addEventListener('click', (e) => busy(e.target, newProject));
  $('#exit-app').addEventListener('click', (e) => busy(e.target, exitApp));
  const list = await busy(null, refreshProjects);
  // after the list is drawn as stored; the list is read again when something was resumed
  recoverInterrupted().then((n) => n && busy(null, refreshProjects));
  const m = /project=([^&]+)/.exec(location.hash);
  const want = m ? decodeURIComponent(m[1]) : null;
  if (want && list && list.some((p) => p.project_id === want)) await busy(null, () => select(want));
}

init();
