// The first-run wizard: find or enter the ComfyUI folder, check it, then mark the setup done.
import { api, withToken } from './api.js';
import { enableLargeView } from './large_view.js';
import { $, $$, busy, el, setChildren, toast } from './dom.js';

const BASE = '/api/setup_wizard';

function show(step) {
  for (const n of [1, 2, 3]) $(`#step${n}`).classList.toggle('hidden', n !== step);
  for (const li of $$('#steps li')) {
    const n = Number(li.dataset.step);
    li.classList.toggle('active', n === step);
    li.classList.toggle('done', n < step);
  }
}

function paths() {
  return { comfyui_root: $('#comfyui_root').value.trim(), huishi_launcher: $('#huishi_launcher').value.trim() };
}

function fill(reply) {
  if (reply.comfyui_root) $('#comfyui_root').value = reply.comfyui_root;
  if (reply.huishi_launcher) $('#huishi_launcher').value = reply.huishi_launcher;
}

const CHECKS = [
  ['comfyui_root_valid', 'ComfyUI 目录存在'],
  ['main_py_exists', 'main.py'],
  ['custom_nodes_exists', 'custom_nodes 目录'],
  ['workflows_dir_exists', '工作流目录'],
  ['models_dir_exists', 'models 目录'],
];

function showValidation(r) {
  const items = CHECKS.map(([k, label]) => el('li', { class: r[k] ? 'ok' : 'bad' }, `${r[k] ? '✔' : '✘'} ${label}`));
  // the launcher is optional: an empty field is "not set", only a wrong path fails
  const launcher = (r.huishi_launcher || '').trim();
  items.push(
    !launcher
      ? el('li', { class: 'muted' }, '— 绘世启动器（可选）：未设置')
      : el('li', { class: r.huishi_launcher_valid ? 'ok' : 'bad' }, `${r.huishi_launcher_valid ? '✔' : '✘'} 绘世启动器（可选）`),
  );
  setChildren(
    $('#validation'),
    r.auto_correction_message ? el('p', { class: 'ok' }, r.auto_correction_message) : null,
    el('ul', {}, items),
    (r.errors || []).length ? el('ul', { class: 'bad' }, r.errors.map((e) => el('li', {}, e))) : null,
  );
}

async function detect() {
  const r = await api(`${BASE}/detect`, { body: {} });
  fill(r);
  $('#detect-msg').textContent = r.message || '';
}

async function validate() {
  const r = await api(`${BASE}/validate`, { body: paths(), allowFailure: true });
  fill(r);
  showValidation(r);
  return r;
}

async function save() {
  const p = paths();
  const r = await api(`${BASE}/save`, { body: p });
  toast(r.message || '配置已保存', 'ok');
  show(2);
}

async function useBundle(kind) {
  const body = kind === 'dir' ? { bundle_dir: $('#bundle_dir').value.trim() } : { bundle_file: $('#bundle_file').value.trim() };
  if (kind === 'file') toast('正在解压整合包，请稍候…', 'info', 8000);
  const r = await api(`${BASE}/use_bundle_${kind}`, { body });
  fill(r);
  toast(r.message, 'ok');
  await validate();
}

function requiredBadge(row) {
  if (row.exists) return el('span', { class: 'badge ok' }, '已安装');
  return row.critical === false ? el('span', { class: 'badge warn' }, '缺少（一般）') : el('span', { class: 'badge bad' }, '缺少（关键）');
}

function optionalBadge(row) {
  return row.exists ? el('span', { class: 'badge ok' }, '已安装') : el('span', { class: 'badge muted' }, '未安装（可选）');
}

// One group of items as a folded table; its title counts what is there.
function itemList(title, rows, describe, badge, open) {
  if (!rows || !rows.length) return null;
  const present = rows.filter((r) => r.exists).length;
  return el(
    'details',
    { class: 'report-group', open: open || null },
    el('summary', {}, `${title}：${present} / ${rows.length} 已安装`),
    el(
      'table',
      { class: 'list' },
      el('tr', {}, el('th', {}, '状态'), el('th', {}, '名称'), el('th', {}, '说明')),
      rows.map((row) => el('tr', {}, el('td', {}, badge(row)), el('td', {}, describe(row)), el('td', { class: 'muted' }, row.description || ''))),
    ),
  );
}

// What a first try still needs: the workflow files, which the engine page's sync fills in.
function firstTry(res) {
  const workflows = res.workflows?.missing || [];
  if (!workflows.length) return el('p', { class: 'ok', id: 'first-try' }, '✔ 首次试用所需的组件已齐全。');
  return el(
    'div',
    { class: 'first-try', id: 'first-try' },
    el('h4', {}, '首次试用还缺'),
    el(
      'ul',
      {},
      el(
        'li',
        {},
        `工作流文件（${workflows.length} 项）：${workflows.join('、')}`,
        el('div', { class: 'muted' }, '完成设置后，在主界面“引擎”页点击“同步工作流到 ComfyUI”即可补齐。'),
      ),
    ),
  );
}

// What generating on a real ComfyUI will need beyond that: the critical node packages and
// models. The stand-in runs without them; a real engine fails the generations that use them.
function realEngine(res) {
  const nodes = res.nodes?.missing_critical || [];
  const models = res.models?.missing_critical || [];
  const s = res.summary || {};
  if (!nodes.length && !models.length) return null;
  const line = (label, names, hint) =>
    names.length ? el('li', {}, `${label}（${names.length} 项）：${names.join('、')}`, el('div', { class: 'muted' }, hint)) : null;
  return el(
    'div',
    { class: 'real-engine', id: 'real-engine' },
    el('h4', {}, `真实 ComfyUI 生成还需要（${nodes.length + models.length} 项关键组件）`),
    el(
      'ul',
      {},
      line('关键节点包', nodes, '需安装到 ComfyUI 的 custom_nodes 目录；缺少时用到它的生成会失败。'),
      line('关键模型', models, '需放入 ComfyUI 的 models 目录；缺少时用到它的生成会失败。'),
    ),
    el(
      'div',
      { class: 'summary-line muted' },
      el('span', {}, `必需项：${s.total_checks ?? 0}`),
      el('span', {}, `通过：${s.passed ?? 0}`),
      el('span', {}, `未通过：${s.failed ?? 0}`),
      el('span', {}, `其中一般缺失：${s.missing_normal_count ?? 0}`),
    ),
    el('p', { class: 'muted' }, '缺少这些也可以先完成设置、创建项目并用替身引擎试用；可选项不影响使用。'),
  );
}

async function check() {
  $('#check-msg').textContent = '正在检查…';
  let r;
  try {
    r = await api(`${BASE}/check_full_environment`);
  } finally {
    $('#check-msg').textContent = '';
  }
  const res = r.result || {};
  if (!res.comfyui_root_valid) {
    setChildren($('#report'), el('p', { class: 'bad' }, `✘ ComfyUI 目录无效：${res.comfyui_root || '未设置'}（其中应有 main.py）`));
    return;
  }
  setChildren(
    $('#report'),
    el(
      'p',
      { class: 'ok', id: 'check-headline' },
      res.ok ? '✔ 必需组件齐全，可以开始创作' : '✔ ComfyUI 目录有效，可以完成设置并开始首次试用',
    ),
    firstTry(res),
    realEngine(res),
    el(
      'section',
      { class: 'report-part', id: 'report-required' },
      el('h3', {}, '必需项'),
      itemList('自定义节点', res.nodes?.required, (x) => x.name, requiredBadge, (res.nodes?.missing_critical || []).length > 0),
      itemList('工作流文件', res.workflows?.required, (x) => x.name, requiredBadge, (res.workflows?.missing || []).length > 0),
      itemList('模型文件', res.models?.required, (x) => `${x.category}/${x.filename}`, requiredBadge, (res.models?.missing_critical || []).length > 0),
    ),
    el(
      'section',
      { class: 'report-part', id: 'report-optional' },
      el('h3', {}, '可选项（缺少不影响使用，不计入检查项）'),
      itemList('可选节点', res.nodes?.optional, (x) => x.name, optionalBadge, false),
      itemList('可选模型', res.models?.optional, (x) => `${x.category}/${x.filename}`, optionalBadge, false),
    ),
  );
}

async function finish(route) {
  const r = await api(`${BASE}/${route}`, { body: {} });
  toast(r.message, 'ok');
  location.href = withToken('/');
}

async function init() {
  enableLargeView();
  $('#detect').addEventListener('click', (e) => busy(e.target, detect));
  $('#validate').addEventListener('click', (e) => busy(e.target, validate));
  $('#save').addEventListener('click', (e) => busy(e.target, save));
  $('#use-bundle-dir').addEventListener('click', (e) => busy(e.target, () => useBundle('dir')));
  $('#use-bundle-file').addEventListener('click', (e) => busy(e.target, () => useBundle('file')));
  $('#skip').addEventListener('click', (e) => busy(e.target, () => finish('skip')));
  $('#check').addEventListener('click', (e) => busy(e.target, check));
  $('#back1').addEventListener('click', () => show(1));
  $('#to3').addEventListener('click', () => show(3));
  $('#back2').addEventListener('click', () => show(2));
  $('#complete').addEventListener('click', (e) => busy(e.target, () => finish('complete')));
  await busy(null, async () => {
    const st = await api(`${BASE}/status`);
    const s = st.settings || {};
    // a settings file that could not be read: kept aside, the defaults serve
    const note = $('#settings-note');
    note.textContent = st.recovery_note || '';
    note.classList.toggle('hidden', !st.recovery_note);
    if (s.comfyui_root) $('#comfyui_root').value = s.comfyui_root;
    if (s.huishi_launcher) $('#huishi_launcher').value = s.huishi_launcher;
  });
}

init();
