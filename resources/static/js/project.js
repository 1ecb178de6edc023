// One open project: its header, the stage chain with statuses, and the selected stage's panel
// (run with live stream, stop, view, edit, confirm, rollback, recover, regenerate, logs, template).
import { api, stream, withToken } from './api.js';
import { $, busy, confirmDialog, dialog, el, promptDialog, setChildren, toast } from './dom.js';

export const STAGE_LABELS = {
  setup: '立项',
  outline: '大纲',
  script: '剧本',
  prompt_overview: '提示词总纲',
  character_gen: '人物形象',
  scene_gen: '场景图',
  storyboard_gen: '分镜图',
  video_gen: '视频片段',
  final_delivery: '成片交付',
};
const STATUS_LABELS = {
  pending: ['待生成', ''],
  generating: ['生成中', 'run'],
  self_checking: ['自检中', 'run'],
  awaiting_confirm: ['待确认', 'warn'],
  confirmed: ['已确认', 'ok'],
  failed: ['失败', 'bad'],
};
export const GEN_STAGES = { character_gen: 'character_image', scene_gen: 'scene_image', video_gen: 'storyboard_video' };
const RUNNING = new Set(['generating', 'self_checking']);
const BOARD_STAGES = new Set(['character_gen', 'scene_gen', 'storyboard_gen', 'video_gen']);

export function statusBadge(status) {
  const [label, cls] = STATUS_LABELS[status] || [status || '未知', ''];
  return el('span', { class: `badge ${cls}` }, label);
}

const enc = encodeURIComponent;

export async function openProject(host, pid, hooks = {}) {
  const view = new ProjectView(host, pid, hooks);
  await view.load();
  return view;
}

class ProjectView {
  constructor(host, pid, hooks) {
    this.host = host;
    this.pid = pid;
    this.hooks = hooks;
    this.stage = null;
    this.run = null; // the stage run being followed
  }

  base() {
    return `/api/project/${enc(this.pid)}`;
  }

  async load() {
    const p = await api(this.base());
    this.project = p;
    // the chain in its own order; a stage the meta names beyond it goes last
    const known = Object.keys(STAGE_LABELS);
    const extra = Object.keys(p.stage_status || {}).filter((s) => !known.includes(s));
    this.order = [...known, ...extra];
    if (!this.stage || !this.order.includes(this.stage)) {
      const cur = p.meta.current_stage;
      this.stage = this.order.includes(cur) ? cur : this.order[0];
    }
    this.render();
    await this.showStage(this.stage);
  }

  render() {
    const m = this.project.meta || {};
    this.chainEl = el('div', { class: 'chain', role: 'tablist', 'aria-label': '阶段' });
    this.stageEl = el('div', { class: 'stage-panel' });
    setChildren(
      this.host,
      el(
        'div',
        { class: 'panel' },
        el(
          'div',
          { class: 'row' },
          el('h2', { class: 'grow', id: 'project-title' }, m.title || this.pid),
          el('button', { class: 'small', onclick: (e) => busy(e.target, () => this.rename()) }, '重命名'),
          el('button', { class: 'small', onclick: (e) => busy(e.target, () => this.openSettings()) }, '生成设置'),
          el('button', { class: 'small', onclick: (e) => busy(e.target, () => this.openExports()) }, '导出'),
          el('button', { class: 'small danger', onclick: (e) => busy(e.target, () => this.remove()) }, '删除项目'),
        ),
        el('p', { class: 'muted idea' }, m.idea || ''),
        this.chainEl,
      ),
      this.stageEl,
    );
    this.renderChain();
  }

  renderChain() {
    const st = this.project.stage_status || {};
    const health = this.project.asset_health || {};
    setChildren(
      this.chainEl,
      this.order.map((s) => {
        const h = health[s];
        return el(
          'button',
          {
            class: s === this.stage ? 'active' : '',
            role: 'tab',
            dataset: { stage: s },
            onclick: () => busy(null, () => this.showStage(s)),
          },
          el('span', { class: 's-name' }, STAGE_LABELS[s] || s),
          statusBadge(st[s]),
          h ? el('span', { class: `muted ${h.is_consistent ? '' : 'bad'}`, style: { fontSize: '12px' } }, `资产 ${h.confirmed}/${h.total}`) : null,
        );
      }),
    );
  }

  async refreshChain() {
    const p = await api(this.base());
    this.project = p;
    this.renderChain();
    return p;
  }

  async rename() {
    const title = await promptDialog('重命名项目', '新标题', this.project.meta.title || '');
    if (title === null) return;
    await api(`${this.base()}/rename`, { body: { title } });
    this.project.meta.title = title;
    $('#project-title', this.host).textContent = title || this.pid;
    if (this.hooks.onRenamed) await this.hooks.onRenamed();
  }

  async remove() {
    if (!(await confirmDialog('删除项目', `确定删除项目“${this.project.meta.title || this.pid}”？项目文件夹将被删除。`, '删除', true))) return;
    await api(this.base(), { method: 'DELETE' });
    toast('项目已删除', 'ok');
    if (this.hooks.onDeleted) await this.hooks.onDeleted();
  }

  async openSettings() {
    const mod = await import('./project_settings.js');
    await mod.openSettings(this.pid);
  }

  async openExports() {
    const mod = await import('./exports.js');
    await mod.openExports(this.pid);
  }

  // --- one stage ---------------------------------------------------------------------------

  async showStage(stage) {
    this.stage = stage;
    for (const b of this.chainEl.querySelectorAll('button')) b.classList.toggle('active', b.dataset.stage === stage);
    const data = await api(`${this.base()}/stage/${enc(stage)}`);
    this.data = data;
    this.renderStage();
    if (RUNNING.has(data.status) && !this.run) this.followLogs();
  }

  renderStage() {
    if (this.board) this.board.close();
    this.board = null;
    const d = this.data;
    const s = this.stage;
    const gen = GEN_STAGES[s];
    this.logEl = el('div', { class: 'log hidden', id: 'run-log', 'aria-live': 'polite' });
    this.progressEl = el('div', { class: 'progress hidden' }, el('div'));
    this.alertEl = el('div', { class: 'bad hidden', id: 'stage-alert' });
    const running = RUNNING.has(d.status) || !!this.run;
    const shown = d.draft ?? d.confirmed;
    const actions = [
      el('button', { class: 'primary', id: 'run-stage', disabled: running, onclick: () => this.startRun('run') }, d.status === 'pending' ? '开始生成' : '重新生成'),
      el('button', { id: 'run-instruction', disabled: running, onclick: () => this.runWithInstruction() }, '按意见修改'),
      gen ? el('button', { disabled: running, onclick: () => this.startRun('regen_unconfirmed') }, '重做未完成') : null,
      el('button', { id: 'stop-stage', class: 'danger', disabled: !running, onclick: (e) => busy(e.target, () => this.stop()) }, '停止'),
      el('button', { id: 'confirm-stage', disabled: running || d.status !== 'awaiting_confirm', onclick: (e) => busy(e.target, () => this.confirm()) }, '确认'),
      el('button', { id: 'edit-stage', disabled: running || shown == null || gen, onclick: (e) => busy(e.target, () => this.edit()) }, '编辑'),
      el('button', { disabled: running || d.status === 'pending', onclick: (e) => busy(e.target, () => this.rollback()) }, '回滚'),
      el('button', { disabled: !(RUNNING.has(d.status) || d.status === 'failed') || !!this.run, onclick: (e) => busy(e.target, () => this.recover()) }, '恢复'),
      el('button', { onclick: (e) => busy(e.target, () => this.showLogs()) }, '日志'),
      el('button', { onclick: (e) => busy(e.target, () => this.editTemplate()) }, '模板'),
    ];
    setChildren(
      this.stageEl,
      el(
        'div',
        { class: 'panel run-box' },
        el('div', { class: 'section-title' }, el('h3', {}, STAGE_LABELS[s] || s), el('span', { id: 'stage-status' }, statusBadge(d.status))),
        el('div', { class: 'row' }, actions),
        this.progressEl,
        this.alertEl,
        this.logEl,
      ),
      el(
        'div',
        { class: 'stage-grid' },
        el('div', { class: 'panel output', id: 'stage-output' }, this.renderOutput(d)),
        el('div', { class: 'panel', id: 'stage-review' }, this.renderReview(d)),
      ),
    );
    if (BOARD_STAGES.has(s)) {
      const host = el('div', { class: 'panel', id: 'asset-board' });
      this.stageEl.appendChild(host);
      import('./assets_board.js').then(({ AssetBoard }) => {
        if (this.stage === s && host.isConnected) this.board = new AssetBoard(host, this.pid, s, { onChange: () => this.refreshChain().catch(() => {}) });
      });
    }
    if (this.run) this.run.attach(this);
  }

  renderOutput(d) {
    const shown = d.draft ?? d.confirmed;
    const title = d.draft != null ? '草稿（待确认）' : d.confirmed != null ? '已确认内容' : null;
    if (shown == null) return el('p', { class: 'muted' }, '此阶段还没有内容。点击“开始生成”。');
    const parts = [el('h4', {}, title)];
    if (GEN_STAGES[this.stage] && shown && Array.isArray(shown.assets)) {
      parts.push(el('p', {}, `共 ${shown.total} 个，已生成 ${shown.generated}，失败 ${shown.failed}（见下方资产）`));
    } else if (typeof shown === 'string') {
      parts.push(el('pre', {}, shown));
    } else {
      parts.push(el('pre', { class: 'json' }, JSON.stringify(shown, null, 2)));
    }
    if (d.resolution_settings) {
      const r = d.resolution_settings;
      parts.push(el('p', { class: 'muted' }, `分辨率：人物 ${r.character_res || '默认'}，场景 ${r.scene_res || '默认'}，视频 ${r.video_res || '默认'}（${r.orientation === 'portrait' ? '竖屏' : '横屏'}）`));
    }
    return parts;
  }

  renderReview(d) {
    const rv = d.review;
    if (!rv) return el('p', { class: 'muted' }, '暂无审核意见');
    const r = rv.review || {};
    const issues = [...(rv.rule_issues || []), ...(r.issues || [])];
    return [
      el('h4', {}, '审核'),
      el('p', { class: r.pass === false ? 'bad' : 'ok' }, r.pass === false ? '审核未通过' : '审核通过'),
      issues.length ? el('div', {}, el('strong', {}, '问题'), el('ul', { class: 'review' }, issues.map((i) => el('li', {}, typeof i === 'string' ? i : JSON.stringify(i))))) : null,
      (r.suggestions || []).length ? el('div', {}, el('strong', {}, '建议'), el('ul', { class: 'review' }, r.suggestions.map((i) => el('li', {}, typeof i === 'string' ? i : JSON.stringify(i))))) : null,
    ];
  }

  async runWithInstruction() {
    const text = await promptDialog('按意见修改', '修改意见（将随本次生成一并交给模型）', '', true);
    if (text === null) return;
    this.startRun('run', text.trim());
  }

  startRun(kind, instruction = '') {
    if (this.run) return;
    const s = this.stage;
    const q = instruction ? `?instruction=${enc(instruction)}` : '';
    const path = kind === 'run' ? `${this.base()}/run/${enc(s)}${q}` : `${this.base()}/stage/${enc(s)}/${kind}${q}`;
    this.run = new StageRun(this, s, path);
    this.renderStage();
    this.run.start();
  }

  // A run started elsewhere (or a dropped stream): follow the stage log until it is no longer running.
  followLogs() {
    if (this.logFollow) return;
    const stage = this.stage;
    this.logEl.classList.remove('hidden');
    const ctl = new AbortController();
    this.logFollow = ctl;
    stream(`${this.base()}/stage/${enc(stage)}/log_stream`, {
      signal: ctl.signal,
      onEvent: (ev) => {
        if (ev.message && this.stage === stage) this.appendLog(ev.time ? `${ev.time} ${ev.message}` : ev.message);
      },
    })
      .catch(() => {})
      .finally(() => {
        this.logFollow = null;
        if (this.stage === stage && !this.run) busy(null, async () => {
          await this.refreshChain();
          await this.showStage(stage);
        });
      });
    this.pollHealth(stage);
  }

  async pollHealth(stage) {
    while (this.stage === stage && (this.logFollow || this.run)) {
      try {
        const h = await api(`${this.base()}/stage/${enc(stage)}/health`);
        if (this.alertEl) {
          this.alertEl.textContent = h.alert || '';
          this.alertEl.classList.toggle('hidden', !h.alert);
        }
      } catch {
        // health is advisory; the stream says when the run ends
      }
      await new Promise((r) => setTimeout(r, 5000));
    }
  }

  appendLog(line) {
    if (!this.logEl) return;
    this.logEl.classList.remove('hidden');
    this.logEl.appendChild(document.createTextNode(`${line}\n`));
    this.logEl.scrollTop = this.logEl.scrollHeight;
  }

  setProgress(value, max) {
    if (!this.progressEl) return;
    this.progressEl.classList.remove('hidden');
    this.progressEl.firstChild.style.width = `${Math.max(0, Math.min(100, (100 * value) / (max || 1)))}%`;
  }

  async stop() {
    const r = await api(`${this.base()}/stop/${enc(this.stage)}`, { body: {} });
    for (const m of r.messages || []) this.appendLog(m);
    toast('已请求停止', 'ok');
  }

  async confirm() {
    const r = await api(`${this.base()}/confirm/${enc(this.stage)}`, { body: {} });
    toast(`${STAGE_LABELS[this.stage] || this.stage}已确认`, 'ok');
    await this.refreshChain();
    const next = r.next_stage && this.order.includes(r.next_stage) ? r.next_stage : this.stage;
    await this.showStage(next);
  }

  async edit() {
    const d = this.data;
    const shown = d.draft ?? d.confirmed;
    const isText = typeof shown === 'string';
    const text = await promptDialog('编辑内容', isText ? '内容' : '内容（JSON）', isText ? shown : JSON.stringify(shown, null, 2), true);
    if (text === null) return;
    let data = text;
    if (!isText) {
      try {
        data = JSON.parse(text);
      } catch (e) {
        toast(`JSON 格式错误：${e.message}`, 'error', 7000);
        return;
      }
    }
    await api(`${this.base()}/edit/${enc(this.stage)}`, { body: { data } });
    toast('已保存修改', 'ok');
    await this.refreshChain();
    await this.showStage(this.stage);
  }

  async rollback() {
    if (!(await confirmDialog('回滚阶段', '回滚后此阶段回到待确认，其后的阶段需重新生成。继续？', '回滚'))) return;
    const r = await api(`${this.base()}/stage/${enc(this.stage)}/rollback`, { body: {} });
    toast(`已回滚，重置 ${r.reset_count ?? 0} 项`, 'ok');
    await this.refreshChain();
    await this.showStage(this.stage);
  }

  async recover() {
    const r = await api(`${this.base()}/stage/${enc(this.stage)}/recover`, { body: {} });
    toast(r.message || '已恢复', 'ok');
    await this.refreshChain();
    await this.showStage(this.stage);
  }

  async showLogs() {
    const r = await api(`${this.base()}/stage/${enc(this.stage)}/logs`);
    const lines = (r.logs || []).map((l) => `${l.time} ${l.message}`).join('\n');
    await dialog(`${STAGE_LABELS[this.stage] || this.stage} · 日志（${r.count ?? 0} 条）`, el('div', { class: 'log' }, lines || '暂无日志'));
  }

  async editTemplate() {
    const r = await api(`${this.base()}/template/${enc(this.stage)}`);
    const t = r.template || {};
    const req = el('textarea', { rows: 8, class: 'wide' });
    req.value = t.requirements || '';
    const ex = el('textarea', { rows: 8, class: 'wide' });
    ex.value = t.example || '';
    const choice = await dialog(
      `${STAGE_LABELS[this.stage] || this.stage} · 生成模板${r.is_default ? '（默认）' : '（自定义）'}`,
      el('div', {}, el('label', { class: 'field' }, el('span', {}, '要求'), req), el('label', { class: 'field' }, el('span', {}, '示例'), ex)),
      [
        { label: '取消', value: null },
        { label: '恢复默认', value: 'reset', danger: true },
        { label: '保存', value: 'save', primary: true },
      ],
    );
    if (choice === 'save') {
      await api(`${this.base()}/template/${enc(this.stage)}`, { body: { requirements: req.value, example: ex.value } });
      toast('模板已保存', 'ok');
    } else if (choice === 'reset') {
      await api(`${this.base()}/template/${enc(this.stage)}`, { method: 'DELETE' });
      toast('已恢复默认模板', 'ok');
    }
  }
}

// One run's stream; it outlives re-renders of the panel and re-attaches to the new elements.
class StageRun {
  constructor(view, stage, path) {
    this.view = view;
    this.stage = stage;
    this.path = path;
    this.lines = [];
    this.progress = null;
  }

  attach(view) {
    if (view.stage !== this.stage) return;
    for (const l of this.lines) view.appendLog(l);
    if (this.progress) view.setProgress(this.progress[0], this.progress[1]);
  }

  log(line) {
    this.lines.push(line);
    if (this.view.stage === this.stage) this.view.appendLog(line);
  }

  async start() {
    const view = this.view;
    let ended = false;
    let outcome = null;
    view.pollHealth(this.stage);
    try {
      await stream(this.path, {
        onEvent: (ev) => {
          if (ev.type === 'status') this.log(ev.message);
          else if (ev.type === 'progress') {
            const d = ev.data || {};
            if (typeof d.value === 'number' && typeof d.max === 'number') {
              this.progress = [d.value, d.max];
              if (view.stage === this.stage) view.setProgress(d.value, d.max);
            }
          } else if (ev.type === 'result') {
            outcome = ev.data || {};
            this.log(outcome.ok === false ? `✘ ${outcome.error || outcome.message || '生成未完成'}` : '✔ 生成完成');
          } else if (ev.type === 'stopped') this.log(`⏹ ${ev.message}`);
          else if (ev.type === 'error') {
            this.log(`✘ ${ev.message}`);
            toast(ev.message, 'error', 8000);
          } else if (ev.type === 'done') ended = true;
        },
      });
    } catch (e) {
      toast(e.message, 'error', 8000);
    }
    view.run = null;
    if (!ended) this.log('连接中断，正在重新读取阶段状态…');
    await busy(null, async () => {
      await view.refreshChain();
      if (view.stage === this.stage) await view.showStage(this.stage);
      for (const l of this.lines) view.appendLog(l);
    });
    if (outcome && outcome.auto_confirmed) toast('已自动确认', 'ok');
  }
}

// A card for one asset of a generation stage; media only from the program's own addresses.
export function assetCard(a, actions = []) {
  const url = a.media_url && a.media_url.startsWith('/') ? withToken(a.media_url) : null;
  let media = el('span', { class: 'muted' }, '暂无');
  if (url && (a.media_type === 'video' || /\.(mp4|webm|mov)(\?|$)/i.test(a.media_url))) {
    media = el('video', { src: url, controls: true, preload: 'metadata', muted: true });
  } else if (url) {
    media = el('img', { src: url, alt: a.owner_display || a.asset_id, loading: 'lazy' });
  }
  const [label, cls] = ASSET_STATES[a.state] || [a.state || '', ''];
  return el(
    'div',
    { class: 'asset-card', dataset: { assetId: a.asset_id } },
    el('div', { class: 'media' }, media),
    el(
      'div',
      { class: 'body' },
      el('div', { class: 'row' }, el('strong', { class: 'grow' }, a.owner_display || a.asset_id), el('span', { class: `badge ${cls}` }, label)),
      a.error ? el('div', { class: 'bad' }, a.error) : null,
      actions.length ? el('div', { class: 'actions' }, actions) : null,
    ),
  );
}

export const ASSET_STATES = {
  prompt_ready: ['待生成', ''],
  queued: ['排队中', 'run'],
  generating: ['生成中', 'run'],
  generated: ['已生成', 'warn'],
  confirmed: ['已确认', 'ok'],
  failed: ['失败', 'bad'],
};
