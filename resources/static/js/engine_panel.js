// The engine tab: local or cloud mode and the cloud connection, engine start/stop/restart with
// memory and queue, the language-model test, the workflow registry with variants and overrides,
// the self-check and sync, and the task list.
import { api, liveStream, stream, withToken } from './api.js';
import { busy, confirmDialog, dialog, el, setChildren, toast } from './dom.js';
import { TASK_STATUS_LABELS, TUNNEL_STATES, engineLabel, stageLabel, taskTitle, taskTypeLabel, userText } from './labels.js';
import { loadStages } from './stages.js';

// The program and its page run on one machine: the page's system is the program's.
const ON_WINDOWS = /Windows/i.test(navigator.userAgent || '');

const GB = 1024 ** 3;

function section(title, ...children) {
  return el('section', { class: 'panel' }, el('h3', {}, title), ...children);
}
function field(label, input) {
  return el('label', { class: 'field' }, el('span', {}, label), input);
}
function logBox(id) {
  return el('div', { class: 'log hidden', id });
}
function logLine(box, text) {
  box.classList.remove('hidden');
  box.appendChild(document.createTextNode(`${userText(text)}\n`));
  box.scrollTop = box.scrollHeight;
}

export async function mount(host) {
  const modeEl = el('div', { id: 'engine-mode' });
  const cloudEl = el('div', { id: 'cloud-config' });
  const statusEl = el('div', { id: 'engine-status' });
  const engineLog = logBox('engine-log');
  const llmLog = logBox('llm-log');
  const registryEl = el('div', { id: 'registry' });
  const checkEl = el('div', { id: 'selfcheck' });
  const tasksEl = el('div', { id: 'task-list' });

  setChildren(
    host,
    el(
      'div',
      { class: 'engine-grid' },
      section('运行模式', modeEl),
      section('云端 GPU', cloudEl),
      section(
        'ComfyUI 引擎',
        statusEl,
        el(
          'div',
          { class: 'row' },
          el('button', { class: 'primary', onclick: (e) => busy(e.target, () => startEngine(engineLog, refreshStatus)) }, '启动'),
          el('button', { onclick: (e) => busy(e.target, () => engineAction('/api/restart_engine', engineLog, refreshStatus)) }, '重启'),
          el('button', { class: 'danger', onclick: (e) => busy(e.target, () => stopEngine(engineLog, refreshStatus)) }, '停止'),
          el('button', { onclick: (e) => busy(e.target, () => engineAction('/api/release_memory', engineLog, refreshStatus)) }, '释放显存'),
          // the launcher is a Windows program: no button for it elsewhere
          ON_WINDOWS ? el('button', { onclick: (e) => busy(e.target, () => engineAction('/api/launch_huishi', engineLog, refreshStatus)) }, '打开绘世启动器') : null,
          el('button', { onclick: (e) => busy(e.target, refreshStatus) }, '刷新'),
        ),
        engineLog,
      ),
      section(
        '语言模型测试',
        el('p', { class: 'muted' }, '通过 ComfyUI 的语言模型节点生成一段测试文字。'),
        el('button', { id: 'llm-test', onclick: (e) => busy(e.target, () => llmTest(llmLog)) }, '开始测试'),
        llmLog,
      ),
      section('工作流', registryEl),
      section('自检与同步', checkEl),
      section('任务队列', tasksEl),
      section('设置向导', el('p', { class: 'muted' }, '重新定位 ComfyUI 或检查环境。'), el('a', { href: withToken('/setup_wizard') }, '打开设置向导')),
    ),
  );

  async function refreshStatus() {
    const [st, stats, queue] = await Promise.all([
      api('/api/comfyui_status', { allowFailure: true }),
      api('/api/comfyui_system_stats', { allowFailure: true }).catch(() => null),
      api('/api/comfyui_queue', { allowFailure: true }).catch(() => null),
    ]);
    const online = st && (st.online || st.running);
    const rows = [
      el(
        'p',
        {},
        el('span', { class: `badge ${online ? 'ok' : 'bad'}`, id: 'engine-online' }, online ? '在线' : '离线'),
        st && st.address ? el('span', { class: 'muted', id: 'engine-address' }, ` ${online ? '地址' : '尝试连接'} ${st.address}`) : null,
        st && st.error ? el('span', { class: 'muted', id: 'engine-error' }, ` ${userText(st.error)}`) : null,
      ),
      // another port is a setting of the file beside the program, read at start
      online
        ? null
        : el('p', { class: 'muted', id: 'engine-port-note' }, 'ComfyUI 不在此端口时：在程序旁的 settings.json 中把 "comfyui_port" 改为它的端口（如 "comfyui_port": 8189），然后重启本程序。'),
    ];
    if (stats && stats.ok) {
      rows.push(
        el('p', {}, `内存 ${(stats.ram_used / GB).toFixed(1)} / ${(stats.ram_total / GB).toFixed(1)} GB（${stats.ram_used_pct}%）`),
        el('p', {}, `${stats.gpu_name || 'GPU'} 显存 ${(stats.vram_used / GB).toFixed(1)} / ${(stats.vram_total / GB).toFixed(1)} GB（${stats.vram_used_pct}%）`),
      );
    }
    if (queue) {
      const running = queue.queue_running ?? queue.running ?? 0;
      const pending = queue.queue_pending ?? queue.pending ?? 0;
      rows.push(el('p', { class: 'muted' }, `队列：运行中 ${Array.isArray(running) ? running.length : running}，等待 ${Array.isArray(pending) ? pending.length : pending}`));
    }
    setChildren(statusEl, rows);
  }

  async function refreshMode() {
    const s = await api('/api/cloud/status', { allowFailure: true });
    const mode = s.mode || 'local';
    const sel = el('select', { id: 'mode-select' }, el('option', { value: 'local' }, '本地 ComfyUI'), el('option', { value: 'cloud' }, '云端 GPU（SSH 隧道）'));
    sel.value = mode;
    const apply = async () => {
      const r = await api('/api/cloud/set_mode', { body: { mode: sel.value } });
      toast(r.restart_required ? '模式已切换，需要重启引擎连接' : r.message || '模式已切换', 'ok');
      await refreshMode();
    };
    setChildren(
      modeEl,
      el('div', { class: 'row' }, sel, el('button', { onclick: (e) => busy(e.target, apply) }, '切换')),
      mode === 'cloud'
        ? el('p', { class: 'muted' }, `隧道：${TUNNEL_STATES[s.tunnel_state] || '未连接'}${s.host ? `（${s.host}）` : ''}${s.gpu_name ? `，${s.gpu_name}` : ''}${s.comfyui_online ? '，ComfyUI 在线' : ''}`)
        : null,
      s.error ? el('p', { class: 'bad' }, userText(s.error)) : null,
    );
  }

  async function refreshCloud() {
    const c = await api('/api/cloud/config', { allowFailure: true });
    const platform = el('select', {}, el('option', { value: 'xiangongyun' }, '仙宫云'), el('option', { value: 'autodl' }, 'AutoDL'));
    platform.value = c.platform || 'xiangongyun';
    const hostIn = el('input', { type: 'text', value: c.ssh_host || '', placeholder: '例如 ssh.example.com' });
    const portIn = el('input', { type: 'number', value: c.ssh_port || '', placeholder: '22' });
    // the password is never sent back to the page; an empty field keeps the stored one
    const pass = el('input', { type: 'password', autocomplete: 'new-password', placeholder: c.has_password ? '已保存（留空则不修改）' : '' });
    const auto = el('input', { type: 'checkbox', checked: !!c.auto_connect });
    const result = el('div', { id: 'cloud-test-result' });
    const body = () => {
      const b = { ssh_host: hostIn.value.trim(), ssh_port: Number(portIn.value) || 0, platform: platform.value, auto_connect: auto.checked };
      if (pass.value) b.password = pass.value;
      return b;
    };
    const save = async () => {
      const r = await api('/api/cloud/save_config', { body: body() });
      pass.value = '';
      toast(r.message || '云端设置已保存', 'ok');
    };
    const test = async (trust = false) => {
      setChildren(result, el('span', { class: 'muted' }, '正在连接…'));
      const r = await api('/api/cloud/test_connection', { body: { ...body(), trust_new_host_key: trust }, allowFailure: true });
      if (!r.ok) {
        setChildren(result, el('p', { class: 'bad' }, userText(r.error) || '连接失败'));
        if (/主机密钥/.test(r.error || '') && !trust) {
          const yes = await dialog(
            '主机密钥已变化',
            el('div', {}, el('p', {}, r.error), el('p', { class: 'warn' }, '只有在确认云端实例已重建或更换时才应信任新的主机密钥。')),
            [
              { label: '不信任', value: false },
              { label: '信任新的主机密钥并重试', value: true, danger: true },
            ],
          );
          if (yes) await test(true);
        }
        return;
      }
      const g = r.gpu || {};
      setChildren(
        result,
        el('p', { class: 'ok' }, `连接成功：${g.name || 'GPU'}，显存 ${Math.round((g.vram_total_mb || 0) / 1024)}G，延迟 ${r.comfyui?.latency_ms ?? '?'}ms`),
        r.tunnel?.host_key_fingerprint ? el('p', { class: 'muted' }, `主机密钥指纹：${r.tunnel.host_key_fingerprint}`) : null,
        el('p', {}, `模型档位就绪 ${r.models_summary?.ready ?? 0}/${r.models_summary?.total ?? 0}`),
        el('ul', {}, (r.models || []).map((m) => el('li', { class: m.ready ? 'ok' : 'muted' }, `${m.label || m.name}${m.ready ? '' : `：缺少 ${(m.missing || []).join('、')}`}${m.note ? `（${m.note}）` : ''}`))),
      );
    };
    const open = async (page) => {
      const r = await api('/api/cloud/open_platform', { body: { platform: platform.value, page } });
      toast(`已打开 ${r.url}`, 'ok');
    };
    setChildren(
      cloudEl,
      el('div', { class: 'row' }, field('平台', platform), field('SSH 地址', hostIn), field('端口', portIn)),
      el('div', { class: 'row' }, field('密码', pass), el('label', { class: 'row' }, auto, '启动时自动连接')),
      el(
        'div',
        { class: 'row' },
        el('button', { onclick: (e) => busy(e.target, save) }, '保存'),
        el('button', { class: 'primary', id: 'cloud-test', onclick: (e) => busy(e.target, () => test(false)) }, '测试连接'),
        el('button', { onclick: (e) => busy(e.target, () => open('home')) }, '平台首页'),
        el('button', { onclick: (e) => busy(e.target, () => open('console')) }, '实例控制台'),
      ),
      result,
    );
  }

  async function refreshRegistry() {
    const [reg, stages] = await Promise.all([api('/api/registry'), loadStages()]);
    const tasks = reg.tasks || {};
    const validation = reg.validation || {};
    const labels = reg.labels || {};
    const retired = new Set(reg.retired || []);
    const row = ([type, entry]) =>
      el(
        'tr',
        {},
        el('td', {}, labels[type] || taskTypeLabel(type)),
        el('td', {}, entry.workflow || ''),
        el('td', {}, engineLabel(entry.engine)),
        el('td', {}, el('span', { class: `badge ${validation[type] === 'ok' ? 'ok' : 'bad'}` }, validation[type] === 'ok' ? '正常' : userText(validation[type] || ''))),
      );
    const entries = Object.entries(tasks);
    const rows = entries.filter(([type]) => !retired.has(type)).map(row);
    const retiredRows = entries.filter(([type]) => retired.has(type)).map(row);
    const header = () => el('tr', {}, el('th', {}, '任务'), el('th', {}, '工作流文件'), el('th', {}, '引擎'), el('th', {}, '状态'));
    const variantsHost = el('div', { id: 'variants' });
    const stageSel = el('select', {}, el('option', { value: '' }, '选择阶段查看工作流方案'), stages.workflowStages().map((s) => el('option', { value: s }, stageLabel(s))));
    stageSel.addEventListener('change', () => stageSel.value && busy(null, () => showVariants(stageSel.value, variantsHost)));
    setChildren(
      registryEl,
      // a registry file found damaged: kept aside, the shipped record in its place
      reg.recovery_note ? el('p', { class: 'recovery-note', id: 'registry-recovery-note' }, reg.recovery_note) : null,
      el('table', { class: 'list' }, header(), rows),
      // the workflows of a retired stage: kept for reference, not used by the chain
      retiredRows.length
        ? el('details', { id: 'registry-retired' }, el('summary', {}, `已停用阶段的工作流（${retiredRows.length} 项，分镜图阶段已停用，无需配置）`), el('table', { class: 'list' }, header(), retiredRows))
        : null,
      el('div', { class: 'row', style: { marginTop: '10px' } }, stageSel),
      variantsHost,
    );
  }

  async function showVariants(stage, box) {
    const r = await api(`/api/workflow_variants/${encodeURIComponent(stage)}`);
    // the hand-chosen variant is its registry key (null: the program chooses)
    const chosen = typeof r.current_override === 'string' ? r.current_override : '';
    const variants = r.variants || [];
    const options = variants.map((v) => el('option', { value: v.reg_key }, v.label || v.reg_key));
    if (chosen && !variants.some((v) => v.reg_key === chosen)) options.push(el('option', { value: chosen }, chosen));
    const sel = el('select', { id: 'variant-choice', 'aria-label': '方案' }, el('option', { value: '' }, '自动选择'), options);
    sel.value = chosen;
    // the file stays the variant's own unless another one is picked
    const wf = el('select', { id: 'variant-file', 'aria-label': '文件' }, el('option', { value: '' }, '方案默认文件'), (r.available_workflows || []).map((w) => el('option', { value: w }, w)));
    wf.value = '';
    const fileOf = (key) => variants.find((v) => v.reg_key === key)?.workflow || '';
    const note = el('span', { class: 'muted', id: 'variant-file-note' });
    const showFile = () => {
      note.textContent = sel.value ? `当前文件：${fileOf(sel.value) || '未设置'}` : '由程序按硬件与参考图自动选择方案';
    };
    sel.addEventListener('change', showFile);
    showFile();
    const save = async () => {
      const saved = await api(`/api/workflow_override/${encodeURIComponent(stage)}`, { body: { reg_key: sel.value || null, workflow: sel.value ? wf.value : '' } });
      toast('工作流选择已保存', 'ok');
      await showVariants(stage, box);
      return saved;
    };
    setChildren(box, el('div', { class: 'row' }, field('方案', sel), field('文件', wf), el('button', { id: 'variant-save', onclick: (e) => busy(e.target, save) }, '保存')), note);
  }

  async function refreshChecks() {
    const out = el('div', {});
    const selfcheck = async () => {
      const r = await api('/api/workflow_selfcheck');
      setChildren(out, el('p', { class: r.ok ? 'ok' : 'bad' }, typeof r.summary === 'string' ? r.summary : JSON.stringify(r.summary)), (r.missing_files || []).length ? el('ul', {}, r.missing_files.map((f) => el('li', { class: 'bad' }, typeof f === 'string' ? f : JSON.stringify(f)))) : null);
    };
    const syncStatus = async () => {
      const r = await api('/api/workflow_sync/status');
      const pending = r.needs_sync || [];
      const state = !r.target_dir ? '尚未设置 ComfyUI 根目录，无法同步' : pending.length ? `需要同步 ${pending.length} 个` : '已是最新';
      setChildren(out, el('p', { id: 'sync-status' }, `程序工作流 ${r.source_count} 个，ComfyUI 中 ${r.target_count} 个，${state}`));
    };
    const syncRun = async () => {
      const r = await api('/api/workflow_sync/run', { body: {} });
      setChildren(out, el('p', { class: r.ok ? 'ok' : 'bad' }, r.summary || ''), (r.errors || []).length ? el('ul', {}, r.errors.map((x) => el('li', { class: 'bad' }, x))) : null);
    };
    setChildren(
      checkEl,
      el(
        'div',
        { class: 'row' },
        el('button', { onclick: (e) => busy(e.target, selfcheck) }, '工作流自检'),
        el('button', { onclick: (e) => busy(e.target, syncStatus) }, '同步状态'),
        el('button', { onclick: (e) => busy(e.target, syncRun) }, '同步工作流到 ComfyUI'),
      ),
      out,
    );
  }

  function drawTasks(list) {
    if (!Array.isArray(list)) return;
    const rows = list.map((t) =>
      el(
        'tr',
        {},
        el('td', { class: 'task-title', title: t.task_id || t.id || '' }, taskTitle(t)),
        el('td', {}, taskTypeLabel(t.task_type || t.type)),
        el('td', {}, el('span', { class: `badge ${(TASK_STATUS_LABELS[t.status] || [])[1] || ''}` }, (TASK_STATUS_LABELS[t.status] || [t.status || ''])[0])),
        el('td', {}, t.progress != null ? `${Math.round(t.progress * (t.progress <= 1 ? 100 : 1))}%` : ''),
        el('td', { class: 'muted' }, userText(t.message || t.error || '')),
      ),
    );
    setChildren(
      tasksEl,
      el(
        'div',
        { class: 'row' },
        el('button', { class: 'small', onclick: (e) => busy(e.target, async () => { await api('/api/tasks/clear', { body: {} }); drawTasks(await api('/api/tasks')); }) }, '清除已完成'),
        el('button', { class: 'small danger', onclick: (e) => busy(e.target, recoverAll) }, '强制恢复自动生产'),
      ),
      list.length
        ? el('table', { class: 'list' }, el('tr', {}, ['任务', '类型', '状态', '进度', '信息'].map((h) => el('th', {}, h))), rows)
        : el('p', { class: 'muted' }, '暂无任务'),
    );
  }

  async function recoverAll() {
    if (!(await confirmDialog('强制恢复', '将把中断的自动生产重新排队。继续？', '恢复', true))) return;
    const r = await api('/api/recover_auto_pipeline', { body: { force: true } });
    toast(`已恢复 ${(r.recovered || []).length} 个项目`, 'ok');
  }

  await Promise.all([
    busy(null, refreshMode),
    busy(null, refreshCloud),
    busy(null, refreshStatus),
    busy(null, refreshRegistry),
    busy(null, refreshChecks),
  ]);
  try {
    drawTasks(await api('/api/tasks'));
    liveStream('/api/tasks/stream', { onOpen: async () => drawTasks(await api('/api/tasks')), onEvent: drawTasks });
  } catch (e) {
    setChildren(tasksEl, el('p', { class: 'muted' }, e.status === 404 ? '任务队列接口尚未接入' : e.message));
  }
}

async function startEngine(log, refresh) {
  log.textContent = '';
  await stream('/api/start_comfyui', {
    onEvent: (ev) => {
      if (ev.type === 'status') logLine(log, ev.message);
      else if (ev.type === 'result') logLine(log, ev.ok ? '✔ ComfyUI 已在线' : '✘ ComfyUI 未能启动');
      else if (ev.type === 'error') logLine(log, ev.message || ev.error);
    },
  });
  await refresh();
}

async function stopEngine(log, refresh) {
  if (!(await confirmDialog('停止 ComfyUI', '停止后正在生成的任务会被中断。继续？', '停止', true))) return;
  const r = await api('/api/stop_comfyui', { body: {}, allowFailure: true });
  logLine(log, r.message || (r.ok ? '已停止' : '停止失败'));
  await refresh();
}

async function engineAction(path, log, refresh) {
  const r = await api(path, { body: {}, allowFailure: true });
  logLine(log, r.message || (r.ok ? '完成' : '失败'));
  if (!r.ok) toast(r.message || '操作失败', 'error');
  await refresh();
}

async function llmTest(log) {
  log.textContent = '';
  await stream('/api/llm_test', {
    onEvent: (ev) => {
      if (ev.type === 'status') logLine(log, ev.message);
      else if (ev.type === 'result') logLine(log, `\n${ev.text}`);
      else if (ev.type === 'error') logLine(log, `✘ ${ev.message}`);
    },
  });
}
