// The first-run wizard: find or enter the ComfyUI folder, check it, then mark the setup done.
import { api, withToken } from './api.js';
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
  ['huishi_launcher_valid', '绘世启动器（可选）'],
];

function showValidation(r) {
  const items = CHECKS.map(([k, label]) => el('li', { class: r[k] ? 'ok' : 'muted' }, `${r[k] ? '✔' : '✘'} ${label}`));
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

function itemList(title, rows, describe) {
  if (!rows || !rows.length) return null;
  return el(
    'div',
    { class: 'report-group' },
    el('h4', {}, title),
    el(
      'table',
      { class: 'list' },
      el('tr', {}, el('th', {}, '状态'), el('th', {}, '名称'), el('th', {}, '说明')),
      rows.map((row) =>
        el(
          'tr',
          {},
          el('td', {}, el('span', { class: `badge ${row.exists ? 'ok' : row.critical ? 'bad' : 'warn'}` }, row.exists ? '已安装' : row.critical ? '缺少（关键）' : '缺少')),
          el('td', {}, describe(row)),
          el('td', { class: 'muted' }, row.description || ''),
        ),
      ),
    ),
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
  const s = res.summary || {};
  setChildren(
    $('#report'),
    el(
      'p',
      { class: res.ok ? 'ok' : 'bad' },
      res.ok ? '✔ 环境完整，可以开始创作' : `✘ 缺少 ${s.missing_critical_count || 0} 项关键组件，生成功能可能无法使用`,
    ),
    el(
      'div',
      { class: 'summary-line muted' },
      el('span', {}, `检查项：${s.total_checks ?? 0}`),
      el('span', {}, `通过：${s.passed ?? 0}`),
      el('span', {}, `未通过：${s.failed ?? 0}`),
      el('span', {}, `一般缺失：${s.missing_normal_count ?? 0}`),
    ),
    itemList('自定义节点', [...(res.nodes?.required || []), ...(res.nodes?.optional || [])], (x) => x.name),
    itemList('工作流文件', res.workflows?.required, (x) => x.name),
    itemList('模型文件', [...(res.models?.required || []), ...(res.models?.optional || [])], (x) => `${x.category}/${x.filename}`),
  );
}

async function finish(route) {
  const r = await api(`${BASE}/${route}`, { body: {} });
  toast(r.message, 'ok');
  location.href = withToken('/');
}

async function init() {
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
    if (s.comfyui_root) $('#comfyui_root').value = s.comfyui_root;
    if (s.huishi_launcher) $('#huishi_launcher').value = s.huishi_launcher;
  });
}

init();
