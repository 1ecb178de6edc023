// One open project: its header, the stage chain with statuses, and the selected stage's panel
// (run with live stream, stop, view, edit, confirm, rollback, recover, regenerate, logs, template).
import { ApiError, TOKEN, api, connection, liveStream, stream, withToken } from './api.js';
import { $, busy, confirmDialog, dialog, el, promptDialog, setChildren, showFieldError, toast } from './dom.js';
import { RUNNING_STATES as RUNNING, STATUS_LABELS, countText, stageLabel, upstreamText, userText } from './labels.js';
import { deliveryView } from './delivery_view.js';
import { VIEW_STAGES, reviewNotes, stageView } from './stage_views.js';
import { loadStages } from './stages.js';
import { askLaterWork, laterFields } from './later_work.js';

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

// A request that may take away later work: when the program asks first, the user is asked and
// the request is sent again with the answer (asked again when the later work changed meanwhile).
// Null when the user says 取消 (nothing was changed).
async function withLaterWorkYes(send) {
  let fields = {};
  for (let i = 0; i < 3; i++) {
    try {
      return await send(fields);
    } catch (e) {
      if (!(e instanceof ApiError) || e.status !== 409 || !e.body || !e.body.reset_later_required) throw e;
      const later = e.body.later_work;
      const answer = await askLaterWork(later);
      if (!answer) return null;
      fields = laterFields(answer, later);
    }
  }
  throw new Error('后续工作一直在变化，请稍后重试');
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
  return JSON.stringify([p && p.stage_status, m.current_stage, m.title, p && p.asset_health, m.upstream_changed, p && p.film_changed, p && p.versions]);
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
    this.stages = await loadStages();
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
    // the chain in its own order, and nothing else: a record row of the table or a name it does
    // not hold makes no tab, whatever the meta's statuses name
    this.order = [...this.stages.chain];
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
    const sign = (x) => JSON.stringify([x.stats, this.assetMarks(x)]);
    const before = this.snapshot && sign(this.snapshot);
    this.snapshot = snap;
    if (this.board) this.board.draw(snap);
    // the header's badge reads what the assets are now
    const head = this.stageEl && this.stageEl.querySelector('#stage-status');
    if (head && this.data && this.stages.isGeneration(this.stage)) setChildren(head, this.badgeFor(this.stage, this.shownStatus(this.data.status)));
    if ((this.stage === 'prompt_overview' || this.stages.isGeneration(this.stage)) && !this.editing && before !== sign(snap)) this.redrawOutput();
    if (before !== sign(snap)) {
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
    if (title) title.textContent = title.title = (p.meta && p.meta.title) || this.pid;
    if (this.hooks.onChanged) this.hooks.onChanged(p);
    const status = (p.stage_status || {})[this.stage];
    if (this.run && status !== oldStatus && this.data) {
      this.data.status = status || 'pending';
      const badge = $('#stage-status', this.host);
      if (badge) setChildren(badge, statusBadge(this.shownStatus(this.data.status)));
    }
    // A confirmation, reset or save made in another page shows here too (not over an edit).
    const version = (p.versions || {})[this.stage];
    const stale = this.data && this.data.version && version && version !== this.data.version && !this.editing;
    if (!this.run && (status !== oldStatus || stale)) await this.showStage(this.stage);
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
          el('h2', { class: 'grow', id: 'project-title', title: m.title || this.pid }, m.title || this.pid),
          el('button', { class: 'small', onclick: (e) => busy(e.target, () => this.rename()) }, '重命名'),
          el('button', { class: 'small', onclick: (e) => busy(e.target, () => this.openSettings()) }, '生成设置'),
          el('button', { class: 'small', id: 'open-import', onclick: (e) => busy(e.target, () => this.openImport()) }, '导入大纲'),
          el('button', { class: 'small', onclick: (e) => busy(e.target, () => this.openExports()) }, '导出'),
          el('button', { class: 'small danger', onclick: (e) => busy(e.target, () => this.remove()) }, '删除项目'),
        ),
        el('p', { class: 'muted idea', title: m.idea || '' }, m.idea || ''),
        // a damaged record of the project: what was done and where the damaged copy lies
        (this.noteEl = el('p', { class: 'recovery-note hidden', id: 'project-recovery-note' })),
        this.chainEl,
      ),
      this.stageEl,
    );
    this.showNote(this.project.recovery_note);
    this.renderChain();
  }

  // The assets of a stage as the pipeline snapshot counts them; null without assets.
  assetCounts(stage) {
    const stats = (this.snapshot && this.snapshot.stats) || {};
    const kinds = this.stages.kinds(stage);
    const sum = (k) => kinds.reduce((n, kind) => n + ((stats[kind] || {})[k] || 0), 0);
    const total = sum('total');
    if (!total) return null;
    return { total, confirmed: sum('confirmed'), generated: sum('generated'), generating: sum('generating'), failed: sum('failed') };
  }

  // "上游已修改（大纲）" on a stage kept when an earlier stage changed; null without the mark. A
  // generation stage is marked while one of its assets is; the delivery while its film holds a
  // shot changed since.
  upstreamMark(stage) {
    if (this.stages.isGeneration(stage)) {
      const grouped = (this.snapshot && this.snapshot.assets_grouped) || {};
      for (const kind of this.stages.kinds(stage))
        for (const a of grouped[kind] || []) if (a.media_url && (a.extra || {}).upstream_changed) return upstreamText(a.extra.upstream_changed);
      return null;
    }
    const marks = (this.project && this.project.meta && this.project.meta.upstream_changed) || {};
    if (marks[stage]) return upstreamText(marks[stage]);
    const changed = stage === 'final_delivery' ? (this.project && this.project.film_changed) || [] : [];
    const first = changed.find((c) => c.upstream_changed) || changed[0];
    if (!first) return null;
    return upstreamText(first.upstream_changed || `video_gen:${first.owner_display || first.owner_ref}`);
  }

  // What a stage's mark means and what takes it away.
  upstreamNote(stage) {
    if (this.stages.isGeneration(stage)) return '标记的资产按上游的旧版本生成，重做后其标记消失。';
    const marks = (this.project.meta && this.project.meta.upstream_changed) || {};
    if (stage === 'final_delivery' && !marks[stage]) return '完整视频按修改前的片段合成，重新合成后标记消失。';
    return '此阶段的内容按上游的旧版本生成，重新生成后标记消失。';
  }

  // What the marks of the assets are, to redraw the chain when one comes or goes.
  assetMarks(snap) {
    const out = [];
    for (const list of Object.values((snap && snap.assets_grouped) || {}))
      for (const a of list || []) if ((a.extra || {}).upstream_changed) out.push(a.asset_id);
    return out.join(',');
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
              { class: `chip muted ${h && h.is_consistent === false ? 'bad' : ''}`, title: countText(c) },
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
          this.badgeFor(s, st[s] || 'pending'),
          chip,
          this.upstreamMark(s) ? el('span', { class: 'chip warn upstream-changed' }, this.upstreamMark(s)) : null,
        );
      }),
    );
  }

  async refreshChain() {
    await this.refresh();
    return this.project;
  }

  // Reads the assets again now: a confirmation may have taken later work away.
  async refreshAssets() {
    if (this.snapshot) this.takeSnapshot(await api(`${this.base()}/pipeline`));
  }

  async rename() {
    // the dialog stays open until the program took the title; an empty one is refused at the field
    const title = await promptDialog('重命名项目', '新标题', this.project.meta.title || '', false, async (text) => {
      if (!text.trim()) return '请填写新标题';
      await api(`${this.base()}/rename`, { body: { title: text } });
      return null;
    });
    if (title === null) return;
    this.project.meta.title = title;
    const h = $('#project-title', this.host);
    h.textContent = h.title = title || this.pid;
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
    await mod.openExports(this.pid, this.exportHooks());
  }

  async openImport() {
    const mod = await import('./exports.js');
    await mod.openImport(this.pid, this.exportHooks());
  }

  // What the page redraws after a join or an import in the dialogs.
  exportHooks() {
    return {
      onJoined: () => {
        if (this.stage === 'final_delivery') this.redrawOutput();
      },
      onImported: () =>
        busy(null, async () => {
          await this.refreshChain();
          if (this.snapshot) this.takeSnapshot(await api(`${this.base()}/pipeline`));
          await this.showStage('prompt_overview');
        }),
    };
  }

  showNote(text) {
    if (!this.noteEl) return;
    this.noteEl.textContent = text || '';
    this.noteEl.classList.toggle('hidden', !text);
  }

  // --- one stage ---------------------------------------------------------------------------

  async showStage(stage) {
    if (stage !== this.stage) {
      this.editing = false;
      this.showRaw = false;
    }
    this.stage = stage;
    for (const b of this.chainEl.querySelectorAll('button')) b.classList.toggle('active', b.dataset.stage === stage);
    const data = await api(`${this.base()}/stage/${enc(stage)}`);
    this.data = data;
    if (data.recovery_note) this.showNote(data.recovery_note);
    this.renderStage();
    if (RUNNING.has(data.status) && !this.run) this.followLogs();
  }

  renderStage() {
    if (this.board) this.board.close();
    this.board = null;
    const d = this.data;
    const s = this.stage;
    const gen = this.stages.isGeneration(s);
    this.logEl = el('div', { class: 'log hidden', id: 'run-log' });
    this.logPanel = el('details', { class: 'log-panel hidden', open: true }, el('summary', {}, '运行日志'), this.logEl);
    this.statusEl = el('div', { class: 'run-status hidden', id: 'run-status', 'aria-live': 'polite' });
    this.progressEl = el('div', { class: 'progress hidden' }, el('div'));
    this.alertEl = el('div', { class: 'bad hidden', id: 'stage-alert' });
    const running = RUNNING.has(d.status) || !!this.run;
    const shown = shownContent(d).value;
    const retired = this.stages.isRetired(s);
    const actions = [
      // a generation stage's 重新生成 makes every asset again (asked); 开始生成 makes what is not made
      retired ? null : el('button', { class: 'primary', id: 'run-stage', disabled: running, onclick: () => this.startRun(gen && d.status !== 'pending' ? 'regen_all' : 'run') }, d.status === 'pending' ? '开始生成' : '重新生成'),
      retired ? null : el('button', { id: 'run-instruction', disabled: running, onclick: () => this.runWithInstruction() }, '按意见修改'),
      gen ? el('button', { disabled: running, onclick: () => this.startRun('regen_unconfirmed') }, '重做未完成') : null,
      el('button', { id: 'stop-stage', class: 'danger', disabled: !running, onclick: (e) => busy(e.target, () => this.stop()) }, '停止'),
      el('button', { id: 'confirm-stage', disabled: running || d.status !== 'awaiting_confirm', onclick: (e) => busy(e.target, () => this.confirm()) }, '确认'),
      !gen && d.draft != null && d.confirmed != null && d.status === 'awaiting_confirm'
        ? el('button', { id: 'discard-draft', disabled: running, onclick: (e) => busy(e.target, () => this.discardDraft()) }, '放弃草稿')
        : null,
      el('button', { id: 'edit-stage', disabled: running || shown == null || gen, onclick: (e) => busy(e.target, () => this.edit()) }, shown != null && typeof shown === 'object' ? '编辑 JSON' : '编辑原文'),
      retired ? null : el('button', { disabled: running || d.status === 'pending', onclick: (e) => busy(e.target, () => this.rollback()) }, '回滚'),
      el('button', { disabled: !(RUNNING.has(d.status) || d.status === 'failed') || !!this.run, onclick: (e) => busy(e.target, () => this.recover()) }, '恢复'),
      el('button', { onclick: (e) => busy(e.target, () => this.showLogs()) }, '日志'),
      el('button', { onclick: (e) => busy(e.target, () => this.editTemplate()) }, '模板'),
    ];
    setChildren(
      this.stageEl,
      el(
        'div',
        { class: 'panel run-box' },
        el('div', { class: 'section-title' }, el('h3', {}, stageLabel(s)), el('span', { id: 'stage-status' }, this.badgeFor(s, this.shownStatus(d.status)))),
        el('div', { class: 'row' }, actions),
        this.upstreamMark(s) ? el('p', { class: 'warn upstream-changed', id: 'upstream-note' }, `${this.upstreamMark(s)}：${this.upstreamNote(s)}`) : null,
        retired ? el('p', { class: 'muted', id: 'retired-note' }, `${stageLabel(s)}阶段已停用，无需生成：分镜视频直接由场景图和人物图生成，此阶段随场景图一同确认。`) : null,
        this.statusEl,
        this.progressEl,
        this.alertEl,
        this.logPanel,
      ),
      el(
        'div',
        { class: 'stage-grid' },
        (this.outputEl = el('div', { class: 'panel output', id: 'stage-output' }, this.renderOutput(d))),
        el('div', { class: 'panel', id: 'stage-review' }, this.renderReview(d)),
      ),
    );
    if (this.stages.kinds(s).length) {
      const host = el('div', { class: 'panel', id: 'asset-board' });
      this.stageEl.appendChild(host);
      import('./assets_board.js').then(({ AssetBoard }) => {
        if (this.stage !== s || !host.isConnected) return;
        const overviewConfirmed = () => ['confirmed', 'done'].includes((this.project.stage_status || {}).prompt_overview);
        const board = { kinds: this.stages.kinds(s), retired, live: false, onChange: () => this.poke(), overviewConfirmed };
        this.board = new AssetBoard(host, this.pid, s, board);
        if (this.snapshot) this.board.draw(this.snapshot);
      });
    }
    if (this.run) this.run.attach(this);
    else if (this.logFollow && this.followed && this.followed.stage === s) {
      for (const line of this.followed.lines) this.appendLog(line);
      this.setStatus('此阶段正在生成…', 'run');
    }
  }

  // What an empty stage says: a run under way, a retired stage, an imported outline waiting to
  // become the overview, or the way to start.
  emptyText(d) {
    if (RUNNING.has(d.status) || this.run) return '正在生成，完成后内容将显示在这里。';
    if (this.stages.isRetired(this.stage)) return '此阶段已停用，没有需要生成的内容。';
    if (this.stage === 'prompt_overview' && this.importedOutline()) return '已导入提示词大纲文档。点击“开始生成”，将直接由导入的文档生成提示词总纲（不再由模型重新编写）。';
    // assets made outside a run of the stage (one by one, or in a batch)
    const c = this.stages.isGeneration(this.stage) ? this.assetCounts(this.stage) : null;
    if (c && c.generated + c.confirmed + c.generating > 0) return `${countText(c)}（见下方资产）`;
    return '此阶段还没有内容。点击“开始生成”。';
  }

  // Whether the project holds an imported outline document (its text asset).
  importedOutline() {
    const list = ((this.snapshot && this.snapshot.assets_grouped) || {}).prompt_overview || [];
    return list.some((a) => a.stage_source === 'manual');
  }

  // A stage being run reads as at work even before the program has stored its status.
  // A confirmed stage whose assets are not all confirmed (a redo not confirmed yet) says so.
  badgeFor(stage, status) {
    const h = (this.project.asset_health || {})[stage];
    if (status === 'confirmed' && h && h.incomplete > 0)
      return el('span', { class: 'badge warn stage-unconfirmed', title: `${h.incomplete} 个资产未确认` }, `已确认（${h.incomplete} 个未确认）`);
    // A stage of media not run as a whole reads as its assets are: being made, or made and waiting.
    const c = status === 'pending' && this.stages.isGeneration(stage) ? this.assetCounts(stage) : null;
    if (c && c.generating > 0) return statusBadge('generating');
    if (c && c.generated + c.confirmed > 0) return statusBadge('awaiting_confirm');
    return statusBadge(status);
  }

  shownStatus(status) {
    return this.run && !this.run.stopped && !RUNNING.has(status) ? 'generating' : status;
  }

  redrawOutput() {
    if (this.outputEl && this.outputEl.isConnected && this.data) setChildren(this.outputEl, this.renderOutput(this.data));
  }

  renderOutput(d) {
    const { value: shown, title } = shownContent(d);
    if (shown == null) return el('p', { class: 'muted', id: 'stage-empty' }, this.emptyText(d));
    if (VIEW_STAGES.has(this.stage) && (typeof shown === 'object' || this.stage === 'final_delivery'))
      return this.renderView(d, this.stage === 'setup' ? this.setupValue(d, shown) : shown, title);
    const parts = [el('h4', {}, title)];
    if (this.stages.isGeneration(this.stage) && shown && Array.isArray(shown.assets)) {
      const c = this.assetCounts(this.stage);
      parts.push(el('p', { id: 'draft-counts' }, c ? `${countText(c)}（见下方资产）` : `共 ${shown.total} 个，已生成 ${shown.generated}，失败 ${shown.failed}（见下方资产）`));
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

  // A confirmed setup lives in the project's meta: its draft may be older, and a stored setup
  // record (an import's) holds only some of its values, which an edit leaves as they were.
  setupValue(d, shown) {
    const m = (this.project && this.project.meta) || {};
    if (!(d.status === 'confirmed' || d.status === 'done')) return shown;
    const v = { ...shown };
    for (const k of ['title', 'genre', 'style', 'synopsis', 'target_total_sec', 'episode_count', 'fps', 'notes']) if (m[k] !== undefined) v[k] = m[k];
    if (m.video_orientation) v.resolution_settings = { ...(shown.resolution_settings || {}), orientation: m.video_orientation };
    return v;
  }

  // The stage's readable view; the raw text one click away, the text fields editable in place.
  renderView(d, shown, title) {
    const isDoc = typeof shown === 'string';
    const running = RUNNING.has(d.status) || !!this.run;
    const raw = !!this.showRaw;
    const head = el(
      'div',
      { class: 'row view-head' },
      el('h4', { class: 'grow' }, title),
      this.editing
        ? null
        : el('button', { class: 'small', id: 'toggle-raw', onclick: () => ((this.showRaw = !raw), this.redrawOutput()) }, raw ? '返回阅读视图' : isDoc ? '查看原文' : '查看 JSON'),
      this.editing || isDoc || raw ? null : el('button', { class: 'small primary', id: 'edit-inline', disabled: running, onclick: () => ((this.editing = true), this.redrawOutput()) }, '在此编辑'),
    );
    if (raw) return [head, el('pre', { class: isDoc ? '' : 'json', id: 'raw-output' }, isDoc ? shown : JSON.stringify(shown, null, 2))];
    if (isDoc) {
      const doc = el('div', {}, deliveryView(shown, this.pid));
      return [head, this.finalFilm(doc, shown), doc];
    }
    const view = stageView(this.stage, shown, {
      editing: !!this.editing,
      assets: (this.snapshot && this.snapshot.assets_grouped) || {},
      notes: reviewNotes(d.review),
    });
    if (!this.editing) return [head, view.node];
    const note = el('p', { class: 'warn', id: 'inline-note' }, '保存后，修改的内容将作为此阶段的确认结果，此阶段即被确认。');
    const save = async () => {
      const bad = await view.problem();
      if (bad) return showFieldError(bad.input, bad.message);
      let data = view.collect();
      // The version the form was read at; the confirmed setup form sends only what the user
      // changed, each with the value it was read with, so that another page's save is not
      // undone (a draft of it is confirmed whole, as before).
      const confirmedSetup = this.stage === 'setup' && (d.status === 'confirmed' || d.status === 'done');
      const guard = this.stage === 'setup' && !confirmedSetup ? {} : { version: d.version };
      if (confirmedSetup && shown && typeof shown === 'object' && data && typeof data === 'object') {
        const changed = {};
        const base = {};
        for (const [k, v] of Object.entries(data)) {
          if (JSON.stringify(v) === JSON.stringify(shown[k])) continue;
          changed[k] = v;
          base[k] = shown[k] === undefined ? null : shown[k];
        }
        data = changed;
        guard.base = base;
      }
      let r;
      try {
        r = await withLaterWorkYes((yes) => api(`${this.base()}/edit/${enc(this.stage)}`, { body: { data, ...guard, ...yes } }));
      } catch (e) {
        if (e instanceof ApiError && e.status === 409 && e.body && e.body.conflict) {
          const reload = await dialog('内容已在其他页面修改', el('p', { id: 'conflict-text' }, e.message), [
            { label: '刷新', value: true, primary: true },
            { label: '取消', value: false },
          ]);
          if (reload) {
            this.editing = false;
            await this.refreshChain();
            await this.showStage(this.stage);
          }
          return;
        }
        // a value the program refused is shown at its field when the form has it
        const input = e.status === 400 && e.body && e.body.field && view.node.querySelector(`[data-field="${CSS.escape(e.body.field)}"]`);
        if (input && input.matches('input, textarea, select')) return showFieldError(input, e.message);
        throw e;
      }
      if (!r) return;
      this.editing = false;
      toast(`已保存修改，${stageLabel(this.stage)}已确认`, 'ok');
      await this.refreshChain();
      await this.refreshAssets();
      await this.showStage(this.stage);
    };
    const bar = el(
      'div',
      { class: 'row edit-bar' },
      el('button', { class: 'primary', id: 'save-inline', onclick: (e) => busy(e.target, save) }, '保存并确认'),
      el('button', { id: 'cancel-inline', onclick: () => ((this.editing = false), this.redrawOutput()) }, '取消'),
    );
    return [head, note, view.node, bar];
  }

  // The joined film of the project in a player with its download, once it is on disk; the
  // document's shot count and length are those of the film it plays.
  finalFilm(doc, markdown) {
    const url = `${this.base()}/download_concat_video`;
    const box = el('div', { class: 'final-film', id: 'final-film' }, el('span', { class: 'muted' }, '正在查找完整视频…'));
    fetch(url, { method: 'HEAD', headers: { 'X-Access-Token': TOKEN } })
      .catch(() => null)
      .then(async (r) => {
        if (r && r.ok) {
          const { download } = await import('./exports.js');
          const status = await api(`${this.base()}/videos_status`).catch(() => null);
          const film = status && status.film;
          let figures = null;
          if (film) {
            const secs = film.duration_sec != null ? `${film.duration_sec}秒` : '未知';
            figures = el('p', { id: 'film-figures' }, `完整视频：${film.video_count} 个镜头 | 总时长：${secs} | 合成时间：${film.made_at || ''}`);
            const earlier = (film.shots || []).filter((x) => x.earlier).map((x) => x.owner_display || x.owner_ref);
            if (earlier.length) figures.appendChild(el('span', { class: 'muted' }, `（${earlier.join('、')} 使用之前的片段）`));
            const changed = (film.changed || []).map((c) => `${c.owner_display || c.owner_ref}：${c.upstream_changed ? upstreamText(c.upstream_changed) : '片段已重新生成'}`);
            if (changed.length) figures = [figures, el('p', { class: 'warn upstream-changed', id: 'film-changed' }, `合成后有镜头已修改，重新合成后才包含新内容——${changed.join('；')}`)];
            if (doc && typeof markdown === 'string' && film.duration_sec != null) {
              const fixed = markdown.replace(/^> 总镜头数：\d+ \| 总时长：[^|\n]*?秒/m, `> 总镜头数：${film.video_count} | 总时长：${film.duration_sec}秒`);
              if (fixed !== markdown) setChildren(doc, deliveryView(fixed, this.pid));
            }
          }
          setChildren(
            box,
            figures,
            el('video', { src: withToken(url), controls: true, preload: 'metadata', id: 'final-player' }),
            el('div', { class: 'row' }, el('button', { class: 'primary', id: 'download-film', onclick: () => download(url, `${(this.project.meta && this.project.meta.title) || this.pid}.mp4`) }, '下载完整视频')),
          );
        } else {
          setChildren(box, el('span', { class: 'muted' }, '完整视频尚未合成。'), el('button', { class: 'small', onclick: (e) => busy(e.target, () => this.openExports()) }, '去合成'));
        }
      });
    return box;
  }

  renderReview(d) {
    const rv = d.review;
    if (!rv) return el('p', { class: 'muted' }, '暂无审核意见');
    const r = rv.review || {};
    const notes = reviewNotes(rv);
    const group = (kind, label) => {
      const items = notes.filter((n) => n.kind === kind);
      return items.length ? el('div', {}, el('strong', {}, label), el('ul', { class: 'review' }, items.map((n) => el('li', {}, n.text)))) : null;
    };
    return [
      el('h4', {}, '审核'),
      rv.edited_at ? el('p', { class: 'warn', id: 'review-outdated' }, `此审核针对修改前的草稿：内容已于 ${rv.edited_at} 修改并确认，下列问题可能已经解决。`) : null,
      el('p', { class: r.pass === false ? 'bad' : 'ok' }, r.pass === false ? '审核未通过' : '审核通过'),
      group('bad', '问题'),
      group('warn', '建议'),
    ];
  }

  async runWithInstruction() {
    const text = await promptDialog('按意见修改', '修改意见（将随本次生成一并交给模型）', '', true);
    if (text === null) return;
    this.startRun('run', text.trim());
  }

  async startRun(kind, instruction = '') {
    if (this.run) return;
    const s = this.stage;
    // A result the automatic mode confirms at once takes away the later work built on it; a
    // regeneration replaces the stage's own finished images.
    let later = null;
    if (this.stages.feeds(s) || this.stages.isGeneration(s)) {
      try {
        later = (await api(`${this.base()}/stage/${enc(s)}/later_work?action=${enc(kind)}`)).later_work;
      } catch (e) {
        toast(e.message, 'error', 8000);
        return;
      }
    }
    const answer = await askLaterWork(later);
    if (!answer || this.run || this.stage !== s) return;
    const params = [];
    if (instruction) params.push(`instruction=${enc(instruction)}`);
    for (const [k, v] of Object.entries(laterFields(answer, later))) params.push(`${k}=${enc(v)}`);
    const q = params.length ? `?${params.join('&')}` : '';
    const path = kind === 'run' ? `${this.base()}/run/${enc(s)}${q}` : `${this.base()}/stage/${enc(s)}/${kind}${q}`;
    this.run = new StageRun(this, s, path);
    this.renderStage();
    this.run.start();
  }

  // Drops the draft waiting for confirmation: the confirmed result is shown again.
  async discardDraft() {
    const ok = await confirmDialog('放弃草稿', `放弃${stageLabel(this.stage)}的新草稿，恢复显示已确认的内容？其他阶段不受影响。`, '放弃草稿', true);
    if (!ok) return;
    await api(`${this.base()}/stage/${enc(this.stage)}/discard_draft`, { body: {} });
    toast('已放弃草稿，恢复为已确认内容', 'ok');
    await this.refreshChain();
    await this.showStage(this.stage);
  }

  // A run started elsewhere (or a dropped stream): follow the stage log until it is no longer running.
  followLogs() {
    if (this.logFollow && this.followed && this.followed.stage === this.stage) return;
    if (this.logFollow) this.logFollow.abort();
    const stage = this.stage;
    this.logEl.classList.remove('hidden');
    const ctl = new AbortController();
    this.logFollow = ctl;
    // the lines so far, drawn again when the panel is
    this.followed = { stage, lines: [] };
    this.setStatus('此阶段正在生成…', 'run');
    stream(`${this.base()}/stage/${enc(stage)}/log_stream`, {
      signal: ctl.signal,
      onEvent: (ev) => {
        if (!ev.message || this.stage !== stage || this.logFollow !== ctl) return;
        const line = ev.time ? `${ev.time} ${ev.message}` : ev.message;
        this.followed.lines.push(line);
        this.appendLog(line);
      },
    })
      .catch(() => {})
      .finally(() => {
        if (this.logFollow !== ctl) return;
        this.logFollow = null;
        this.followed = null;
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
    this.logPanel.classList.remove('hidden');
    this.logEl.appendChild(document.createTextNode(`${userText(line)}\n`));
    this.logEl.scrollTop = this.logEl.scrollHeight;
  }

  // The page's own short word on the run, beside the log's lines.
  setStatus(text, cls = '') {
    if (!this.statusEl) return;
    this.statusEl.className = `run-status ${cls}`;
    this.statusEl.textContent = userText(text);
  }

  setProgress(value, max) {
    if (!this.progressEl) return;
    this.progressEl.classList.remove('hidden');
    this.progressEl.firstChild.style.width = `${Math.max(0, Math.min(100, (100 * value) / (max || 1)))}%`;
  }

  async stop() {
    const r = await api(`${this.base()}/stop/${enc(this.stage)}`, { body: {} });
    for (const m of r.messages || []) this.appendLog(m);
    // The stage is stopped: its header, tab and cards show what the program holds now, also
    // while the run's stream is still ending.
    if (this.run) this.run.stopped = true;
    await this.refreshChain();
    await this.refreshAssets();
    const status = (this.project.stage_status || {})[this.stage] || 'pending';
    if (this.data) this.data.status = status;
    const badge = $('#stage-status', this.host);
    if (badge) setChildren(badge, statusBadge(this.shownStatus(status)));
    toast('已请求停止', 'ok');
  }

  async confirm() {
    const r = await withLaterWorkYes((yes) => api(`${this.base()}/confirm/${enc(this.stage)}`, { body: yes }));
    if (!r) return;
    toast(`${stageLabel(this.stage)}已确认`, 'ok');
    await this.refreshChain();
    await this.refreshAssets();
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
      const r = await withLaterWorkYes((yes) => api(`${this.base()}/edit/${enc(this.stage)}`, { body: { data, ...yes } }));
      return r ? null : { field: input, message: '未保存：后续工作保持不变' };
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
    await this.refreshAssets();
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
    if (this.status) view.setStatus(...this.status);
  }

  say(text, cls = '') {
    this.status = [text, cls];
    if (this.view.stage === this.stage) this.view.setStatus(text, cls);
  }

  log(line) {
    this.lines.push(line);
    if (this.view.stage === this.stage) this.view.appendLog(line);
  }

  // A run's stop is told once, whichever of its messages comes first.
  logStop(message) {
    if (!this.lines.some((l) => String(l).startsWith('⏹'))) this.log(`⏹ ${message || '生成已停止'}`);
  }

  async start() {
    const view = this.view;
    let ended = false;
    let outcome = null;
    view.pollHealth(this.stage);
    this.say('正在生成…', 'run');
    try {
      await stream(this.path, {
        onEvent: (ev) => {
          if (ev.type === 'status') String(ev.message || '').startsWith('⏹') ? this.logStop(String(ev.message).replace(/^⏹\s*/, '')) : this.log(ev.message);
          else if (ev.type === 'progress') {
            const d = ev.data || {};
            if (typeof d.value === 'number' && typeof d.max === 'number') {
              this.progress = [d.value, d.max];
              this.say(`正在生成…（${d.value}/${d.max}）`, 'run');
              if (view.stage === this.stage) view.setProgress(d.value, d.max);
            }
          } else if (ev.type === 'result') {
            outcome = ev.data || {};
            if (outcome.stopped) this.logStop();
            else this.log(outcome.ok === false ? `✘ ${outcome.error || outcome.message || '生成未完成'}` : '✔ 生成完成');
            if (outcome.stopped) this.say('已停止');
            else if (outcome.ok === false) this.say('生成未完成，详情见运行日志', 'bad');
            else this.say(outcome.auto_confirmed ? '生成完成，已自动确认' : '生成完成，请查看内容后确认', 'ok');
          } else if (ev.type === 'stopped') {
            this.logStop(ev.message);
            this.say('已停止');
          } else if (ev.type === 'error') {
            this.log(`✘ ${ev.message}`);
            this.say('生成出错，详情见运行日志', 'bad');
            toast(ev.message, 'error', 8000);
          } else if (ev.type === 'done') ended = true;
        },
      });
    } catch (e) {
      toast(e.message, 'error', 8000);
    }
    view.run = null;
    if (!ended) {
      this.log('连接中断，正在重新读取阶段状态…');
      this.say('与程序的连接中断，正在重新读取…', 'bad');
    }
    await busy(null, async () => {
      await view.refreshChain();
      if (view.stage === this.stage) await view.showStage(this.stage);
      if (view.stage === this.stage) this.attach(view);
    });
    if (outcome && outcome.auto_confirmed) toast('已自动确认', 'ok');
  }
}
