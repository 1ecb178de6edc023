// One open project: its header, the stage chain with statuses, and the selected stage's panel
// (run with live stream, stop, view, edit, confirm, rollback, recover, regenerate, logs, template).
import { api, connection, liveStream, stream, withToken } from './api.js';
import { $, busy, confirmDialog, dialog, el, promptDialog, setChildren, toast } from './dom.js';
import { ASSET_STATES, GEN_STAGES, RUNNING_STATES as RUNNING, STAGE_KINDS, STAGE_LABELS, STATUS_LABELS, stageLabel } from './labels.js';

export { ASSET_STATES, GEN_STAGES, STAGE_LABELS };
const BOARD_STAGES = new Set(Object.keys(STAGE_KINDS));
const CHAIN = Object.keys(STAGE_LABELS).filter((s) => s !== 'done');
// How often the open project is read again (stage statuses have no stream of their own).
const POLL_MS = 800;

export function statusBadge(status) {
  const [label, cls] = STATUS_LABELS[status] || [status || '未知', ''];
  return el('span', { class: `badge ${cls}` }, label);
}

const enc = encodeURIComponent;

// Where a JSON text first goes wrong: {at, what}, or null when it is valid JSON.
function jsonFault(t) {
  let i = 0;
  const fail = (what) => {
    throw { at: i, what };
  };
  const ws = () => {
    while (i < t.length && ' \t\n\r'.includes(t[i])) i++;
  };
  const lit = (w) => {
    if (t.startsWith(w, i)) i += w.length;
    else fail('无法识别的内容');
  };
  const str = () => {
    i++;
    while (i < t.length && t[i] !== '"') {
      if (t[i] === '\\') {
        i++;
        if (t[i] === 'u') {
          if (!/^[0-9a-fA-F]{4}$/.test(t.slice(i + 1, i + 5))) fail('无效的 \\u 转义');
          i += 4;
        } else if (!'"\\/bfnrt'.includes(t[i] || '')) fail('无效的转义字符');
      } else if (t.charCodeAt(i) < 0x20) fail('文本中有未转义的换行或控制字符');
      i++;
    }
    if (i >= t.length) fail('文本缺少结尾的引号');
    i++;
  };
  const num = () => {
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(t.slice(i));
    if (!m) fail('无法识别的内容');
    i += m[0].length;
  };
  const value = () => {
    ws();
    if (i >= t.length) fail('内容不完整');
    const c = t[i];
    if (c === '{') {
      i++;
      ws();
      if (t[i] === '}') return void i++;
      for (;;) {
        ws();
        if (t[i] !== '"') fail('这里应是带引号的键名');
        str();
        ws();
        if (t[i] !== ':') fail('键名后应是冒号');
        i++;
        value();
        ws();
        if (t[i] === ',') i++;
        else if (t[i] === '}') return void i++;
        else fail(i >= t.length ? '内容不完整，缺少 }' : '这里应是逗号或 }');
      }
    }
    if (c === '[') {
      i++;
      ws();
      if (t[i] === ']') return void i++;
      for (;;) {
        value();
        ws();
        if (t[i] === ',') i++;
        else if (t[i] === ']') return void i++;
        else fail(i >= t.length ? '内容不完整，缺少 ]' : '这里应是逗号或 ]');
      }
    }
    if (c === '"') return str();
    if (c === 't') return lit('true');
    if (c === 'f') return lit('false');
    if (c === 'n') return lit('null');
    return num();
  };
  try {
    value();
    ws();
    if (i < t.length) fail('内容结束后还有多余的字符');
    return null;
  } catch (e) {
    if (e && typeof e.at === 'number') return e;
    throw e;
  }
}

// The fault of a JSON text in Chinese with its offset; null when the text parses.
export function jsonProblem(text) {
  const f = jsonFault(text);
  if (!f) return null;
  const at = Math.min(f.at, text.length);
  const before = text.slice(0, at).split('\n');
  return { at, message: `JSON 格式错误：第 ${before.length} 行第 ${before[before.length - 1].length + 1} 列，${f.what}` };
}

// What the stage panel shows: the confirmed output of a confirmed stage, else the draft
// waiting for confirmation, else whatever output there is.
function shownContent(d) {
  const confirmedStage = d.status === 'confirmed' || d.status === 'done';
  if (confirmedStage && d.confirmed != null) return { value: d.confirmed, title: '已确认内容' };
  if (d.draft != null) {
    const title = confirmedStage ? '已确认内容' : d.status === 'awaiting_confirm' ? '草稿（待确认）' : '上次生成的草稿（未确认）';
    return { value: d.draft, title };
  }
  if (d.confirmed != null) return { value: d.confirmed, title: '已确认内容' };
  return { value: null, title: null };
}

export async function openProject(host, pid, hooks = {}) {
  const view = new ProjectView(host, pid, hooks);
  await view.load();
  view.watch();
  return view;
}

// What of a project read decides what the page shows of it.
function projectKey(p) {
  const m = (p && p.meta) || {};
  return JSON.stringify([p && p.stage_status, m.current_stage, m.title, p && p.asset_health]);
}

// One open project. Its shown state comes from three sources only: the project read (stage
// statuses, polled), the pipeline stream (assets) and the task stream (a task that changes
// triggers a read at once). Every view of it (chain, chips, stage panel, list) is drawn from them.
class ProjectView {
  constructor(host, pid, hooks) {
    this.host = host;
    this.pid = pid;
    this.hooks = hooks;
    this.stage = null;
    this.run = null; // the stage run being followed
    this.snapshot = null; // the latest pipeline snapshot
    this.closed = false;
  }

  base() {
    return `/api/project/${enc(this.pid)}`;
  }

  async load() {
    const p = await api(this.base());
    this.setProject(p);
    if (!this.stage || !this.order.includes(this.stage)) {
      const cur = p.meta.current_stage;
      this.stage = this.order.includes(cur) ? cur : this.order[0];
    }
    this.render();
    await this.showStage(this.stage);
  }

  setProject(p) {
    this.project = p;
    this.key = projectKey(p);
    // the chain in its own order; a stage the meta names beyond it goes last
    const known = CHAIN;
    const extra = Object.keys(p.stage_status || {}).filter((s) => !known.includes(s));
    this.order = [...known, ...extra];
  }

  // Follows the project until close(): the streams and the poll.
  watch() {
    this.pipeline = liveStream(`${this.base()}/pipeline/stream`, {
      onOpen: async () => this.takeSnapshot(await api(`${this.base()}/pipeline`)),
      onEvent: (snap) => this.takeSnapshot(snap),
    });
    this.tasks = liveStream('/api/tasks/stream', { onEvent: () => this.poke() });
    this.poll();
  }

  close() {
    this.closed = true;
    if (this.pipeline) this.pipeline.stop();
    if (this.tasks) this.tasks.stop();
    if (this.board) this.board.close();
    if (this.wakePoll) this.wakePoll();
  }

  takeSnapshot(snap) {
    if (!snap || !snap.assets_grouped || this.closed) return;
    const before = this.snapshot && JSON.stringify(this.snapshot.stats);
    this.snapshot = snap;
    if (this.board) this.board.draw(snap);
    if (before !== JSON.stringify(snap.stats)) {
      this.renderChain();
      this.poke();
    }
  }

  // Reads the project again now instead of at the next poll (at most every quarter second:
  // a busy task stream must not turn into a flood of reads).
  poke() {
    if (this.wakePoll && Date.now() - (this.lastRead || 0) >= 250) this.wakePoll();
  }

  async poll() {
    while (!this.closed) {
      await new Promise((r) => {
        this.wakePoll = r;
        setTimeout(r, POLL_MS);
      });
      this.wakePoll = null;
      if (this.closed) return;
      await connection.ready();
      if (this.closed) return;
      this.lastRead = Date.now();
      try {
        await this.refresh();
      } catch {
        // a lost connection is shown by the banner; the next read tries again
      }
    }
  }

  // Reads the project; redraws what changed and tells the page (its list) about it.
  async refresh() {
    const p = await api(this.base());
    if (this.closed) return;
    const changed = projectKey(p) !== this.key;
    const oldStatus = (this.project.stage_status || {})[this.stage];
    this.setProject(p);
    if (!changed) return;
    this.renderChain();
    const title = $('#project-title', this.host);
    if (title) title.textContent = (p.meta && p.meta.title) || this.pid;
    if (this.hooks.onChanged) this.hooks.onChanged(p);
    if (!this.run && (p.stage_status || {})[this.stage] !== oldStatus) await this.showStage(this.stage);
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

  // The assets of a stage as the pipeline snapshot counts them; null without assets.
  assetCounts(stage) {
    const stats = (this.snapshot && this.snapshot.stats) || {};
    const kinds = STAGE_KINDS[stage] || [];
    const sum = (k) => kinds.reduce((n, kind) => n + ((stats[kind] || {})[k] || 0), 0);
    const total = sum('total');
    if (!total) return null;
    return { total, confirmed: sum('confirmed'), generated: sum('generated'), failed: sum('failed') };
  }

  renderChain() {
    if (!this.chainEl) return;
    const st = this.project.stage_status || {};
    const health = this.project.asset_health || {};
    setChildren(
      this.chainEl,
      this.order.map((s) => {
        const c = this.assetCounts(s);
        const h = health[s];
        const chip = c
          ? el(
              'span',
              { class: `chip muted ${h && h.is_consistent === false ? 'bad' : ''}`, title: `共 ${c.total}，已生成 ${c.generated}，已确认 ${c.confirmed}，失败 ${c.failed}` },
              `资产 ${c.generated + c.confirmed}/${c.total}`,
            )
          : null;
        return el(
          'button',
          {
            class: s === this.stage ? 'active' : '',
            role: 'tab',
            dataset: { stage: s, status: st[s] || 'pending' },
            onclick: () => busy(null, () => this.showStage(s)),
          },
          el('span', { class: 's-name' }, stageLabel(s)),
          statusBadge(st[s] || 'pending'),
          chip,
        );
      }),
    );
  }

  async refreshChain() {
    await this.refresh();
    return this.project;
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
    const shown = shownContent(d).value;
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
        el('div', { class: 'section-title' }, el('h3', {}, stageLabel(s)), el('span', { id: 'stage-status' }, statusBadge(d.status))),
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
        if (this.stage !== s || !host.isConnected) return;
        this.board = new AssetBoard(host, this.pid, s, { live: false, onChange: () => this.poke() });
        if (this.snapshot) this.board.draw(this.snapshot);
      });
    }
    if (this.run) this.run.attach(this);
  }

  renderOutput(d) {
    const { value: shown, title } = shownContent(d);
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
    toast(`${stageLabel(this.stage)}已确认`, 'ok');
    await this.refreshChain();
    const next = r.next_stage && this.order.includes(r.next_stage) ? r.next_stage : this.stage;
    await this.showStage(next);
  }

  // The stage editor: most of the window, the output as text or JSON. Saving commits the text
  // as the stage's confirmed output; until it is accepted the editor stays open with the text.
  async edit() {
    const d = this.data;
    const shown = shownContent(d).value;
    const isText = typeof shown === 'string';
    const input = el('textarea', { class: 'wide editor', id: 'stage-editor', spellcheck: 'false', 'aria-label': isText ? '内容' : '内容（JSON）' });
    input.value = isText ? shown : JSON.stringify(shown, null, 2);
    const save = async () => {
      let data = input.value;
      if (!isText) {
        const bad = jsonProblem(input.value);
        if (bad) {
          input.focus();
          input.setSelectionRange(bad.at, Math.min(bad.at + 1, input.value.length));
          return { field: input, message: bad.message };
        }
        data = JSON.parse(input.value);
      }
      await api(`${this.base()}/edit/${enc(this.stage)}`, { body: { data } });
      return null;
    };
    const ok = await dialog(
      `编辑${stageLabel(this.stage)}`,
      el(
        'div',
        { class: 'editor-body' },
        el('p', { class: 'warn', id: 'edit-note' }, '保存后，修改的内容将作为此阶段的确认结果，此阶段即被确认。'),
        el('label', { class: 'field editor-field' }, el('span', {}, isText ? '内容' : '内容（JSON）'), input),
      ),
      [
        { label: '取消', value: false },
        { label: '保存并确认', value: true, primary: true, check: save },
      ],
      { className: 'dialog-large' },
    );
    if (!ok) return;
    toast(`已保存修改，${stageLabel(this.stage)}已确认`, 'ok');
    await this.refreshChain();
    await this.showStage(this.stage);
  }

  async rollback() {
    const text = '回滚后此阶段回到“待确认”，可以重新确认或编辑。已有的内容、资产和其后各阶段的状态都保持不变；正在生成的任务会被停止，中断的资产恢复为待生成。继续？';
    if (!(await confirmDialog('回滚阶段', text, '回滚'))) return;
    const r = await api(`${this.base()}/stage/${enc(this.stage)}/rollback`, { body: {} });
    const n = r.reset_count || 0;
    toast(n ? `已回滚到待确认，${n} 个中断的资产已恢复为待生成` : '已回滚到待确认', 'ok');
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
    await dialog(`${stageLabel(this.stage)} · 日志（${r.count ?? 0} 条）`, el('div', { class: 'log' }, lines || '暂无日志'));
  }

  async editTemplate() {
    const r = await api(`${this.base()}/template/${enc(this.stage)}`);
    const t = r.template || {};
    const req = el('textarea', { rows: 8, class: 'wide' });
    req.value = t.requirements || '';
    const ex = el('textarea', { rows: 8, class: 'wide' });
    ex.value = t.example || '';
    const choice = await dialog(
      `${stageLabel(this.stage)} · 生成模板${r.is_default ? '（默认）' : '（自定义）'}`,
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
