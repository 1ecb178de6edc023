// The panel of the stage shown: its actions, its output and review, its run and its assets,
// and the actions on the stage (confirm, drop a draft, roll back, recover, logs, template).
import { api } from './api.js';
import { busy, confirmDialog, dialog, el, setChildren, toast } from './dom.js';
import { RUNNING_STATES as RUNNING, stageLabel, userText } from './labels.js';
import { withLaterWorkYes } from './later_work.js';
import { editStage } from './project_editor.js';
import { shownContent } from './project_output.js';

const enc = encodeURIComponent;

// The label of a stage's run button in a status.
export function runLabel(status) {
  return status === 'pending' ? '开始生成' : '重新生成';
}

const STATE_WORDS = { generating: '生成中', queued: '排队中', failed: '失败', prompt_ready: '待生成' };

// The refusal of a confirmation while assets are not finished, in the page's words: "还有 5 个片段
// 未完成（1 个生成中，4 个排队中）：等它们完成，或点“停止”"; null for any other text.
export function unfinishedText(text, stage) {
  const m = /还有 (\d+) 个资产未完成 \(\{([^}]*)\}\)/.exec(String(text || ''));
  if (!m) return null;
  const parts = [...m[2].matchAll(/'(\w+)': (\d+)/g)].map(([, st, n]) => `${n} 个${STATE_WORDS[st] || st}`);
  const what = stage === 'video_gen' ? '片段' : '资产';
  const working = /'(generating|queued)'/.test(m[2]);
  const advice = working ? '等它们完成，或点“停止”' : '在卡片上点“生成”或“重做”补齐，或点“回滚”';
  return `还有 ${m[1]} 个${what}未完成（${parts.join('，')}）：${advice}`;
}

export class StagePane {
  constructor(view) {
    this.view = view;
    this.stageEl = null; // the pane, placed by the project's layout
  }

  render() {
    const d = this.view.data;
    const s = this.view.stage;
    const gen = this.view.stages.isGeneration(s);
    const running = RUNNING.has(d.status) || !!this.view.run;
    const shown = shownContent(d).value;
    const retired = this.view.stages.isRetired(s);
    const actions = [
      // a generation stage's 重新生成 makes every asset again (asked); 开始生成 makes what is not made
      retired ? null : el('button', { class: 'primary', id: 'run-stage', disabled: running, title: gen && d.status === 'pending' ? this.toMakeText() : null, onclick: () => this.view.runs.startRun(gen && d.status !== 'pending' ? 'regen_all' : 'run') }, runLabel(d.status)),
      retired ? null : el('button', { id: 'run-instruction', disabled: running, onclick: () => this.view.runs.runWithInstruction() }, '按意见修改'),
      gen ? el('button', { disabled: running, onclick: () => this.view.runs.startRun('regen_unconfirmed') }, '重做未完成') : null,
      el('button', { id: 'stop-stage', class: 'danger', disabled: !running, onclick: (e) => busy(e.target, () => this.view.runs.stop()) }, '停止'),
      (this.confirmBtn = el('button', { id: 'confirm-stage', disabled: !this.canConfirm(), onclick: (e) => busy(e.target, () => this.confirm()).finally(() => this.syncControls()) }, '确认')),
      !gen && d.draft != null && d.confirmed != null && d.status === 'awaiting_confirm'
        ? el('button', { id: 'discard-draft', disabled: running, onclick: (e) => busy(e.target, () => this.discardDraft()) }, '放弃草稿')
        : null,
      el('button', { id: 'edit-stage', disabled: running || shown == null || gen, onclick: (e) => busy(e.target, () => editStage(this.view)) }, shown != null && typeof shown === 'object' ? '编辑 JSON' : '编辑原文'),
      retired ? null : el('button', { disabled: running || d.status === 'pending', onclick: (e) => busy(e.target, () => this.rollback()) }, '回滚'),
      el('button', { disabled: !(RUNNING.has(d.status) || d.status === 'failed') || !!this.view.run, onclick: (e) => busy(e.target, () => this.recover()) }, '恢复'),
      el('button', { onclick: (e) => busy(e.target, () => this.showLogs()) }, '日志'),
      el('button', { onclick: (e) => busy(e.target, () => this.editTemplate()) }, '模板'),
    ];
    setChildren(
      this.stageEl,
      el(
        'div',
        { class: 'panel run-box' },
        el('div', { class: 'section-title' }, el('h3', {}, stageLabel(s)), el('span', { id: 'stage-status' }, this.view.chain.badgeFor(s, this.view.shownStatus(d.status)))),
        el('div', { class: 'row' }, actions),
        this.view.chain.upstreamMark(s) ? el('p', { class: 'warn upstream-changed', id: 'upstream-note' }, `${this.view.chain.upstreamMark(s)}：${this.view.chain.upstreamNote(s)}`) : null,
        this.handStopped() ? el('p', { class: 'warn', id: 'hand-stopped-note' }, `此阶段已由您停止，自动生产和程序重启后都不会自动继续；点“${runLabel(d.status)}”继续。`) : null,
        retired ? el('p', { class: 'muted', id: 'retired-note' }, `${stageLabel(s)}阶段已停用，无需生成：分镜视频直接由场景图和人物图生成，此阶段随场景图一同确认。`) : null,
        this.view.runs.panel(),
      ),
      el(
        'div',
        { class: 'stage-grid' },
        (this.view.output.outputEl = el('div', { class: 'panel output', id: 'stage-output' }, this.view.output.render(d))),
        el('div', { class: 'panel', id: 'stage-review' }, this.view.output.renderReview(d)),
      ),
    );
    this.view.assets.mount(this.stageEl, s, retired);
    this.view.runs.reattach(s);
  }

  // 确认 is offered where something waits for it: a draft, or made images or clips the page
  // names as waiting (also on a stage confirmed before); never while the stage is at work.
  canConfirm() {
    const d = this.view.data;
    if (!d || RUNNING.has(d.status) || d.status === 'stopping' || this.view.run) return false;
    if (d.status === 'awaiting_confirm') return true;
    return this.view.stages.isGeneration(this.view.stage) && this.view.assets.waiting(this.view.stage).length > 0;
  }

  // What 开始生成 of a generation stage makes: its assets not made yet.
  toMakeText() {
    const grouped = (this.view.snapshot && this.view.snapshot.assets_grouped) || {};
    const open = this.view.stages.kinds(this.view.stage).flatMap((k) => grouped[k] || []).filter((a) => a.state === 'prompt_ready' || a.state === 'failed');
    return open.length ? `生成 ${open.length} 个未完成的资产（已完成的保留）` : '生成此阶段的资产';
  }

  // The user stopped the stage by hand and nothing runs it now.
  handStopped() {
    const marks = (this.view.project.meta || {}).hand_stopped || {};
    // (said where the stage waits to be started again: made work waiting reads as such)
    return !!marks[this.view.stage] && this.view.data.status === 'pending' && !this.view.run;
  }

  // The controls that follow the assets between two drawings of the panel.
  syncControls() {
    if (this.confirmBtn && this.confirmBtn.isConnected) this.confirmBtn.disabled = !this.canConfirm();
    // the note of the marks the assets carry now
    const note = this.stageEl && this.stageEl.querySelector('#upstream-note');
    const mark = this.view.chain.upstreamMark(this.view.stage);
    if (note && mark) note.textContent = `${mark}：${this.view.chain.upstreamNote(this.view.stage)}`;
  }

  // Drops the draft waiting for confirmation: the confirmed result is shown again.
  async discardDraft() {
    const ok = await confirmDialog('放弃草稿', `放弃${stageLabel(this.view.stage)}的新草稿，恢复显示已确认的内容？其他阶段不受影响。`, '放弃草稿', true);
    if (!ok) return;
    await api(`${this.view.base()}/stage/${enc(this.view.stage)}/discard_draft`, { body: {} });
    toast('已放弃草稿，恢复为已确认内容', 'ok');
    await this.view.refreshChain();
    await this.view.showStage(this.view.stage);
  }

  async confirm() {
    let r;
    try {
      r = await withLaterWorkYes((yes) => api(`${this.view.base()}/confirm/${enc(this.view.stage)}`, { body: yes }));
    } catch (e) {
      const own = unfinishedText(e.message, this.view.stage);
      if (!own) throw e;
      toast(own, 'error', 9000);
      await this.view.refreshChain();
      await this.view.showStage(this.view.stage);
      return;
    }
    if (!r) return;
    toast(`${stageLabel(this.view.stage)}已确认`, 'ok');
    await this.view.refreshChain();
    await this.view.refreshAssets();
    const next = r.next_stage && this.view.order.includes(r.next_stage) ? r.next_stage : this.view.stage;
    await this.view.showStage(next);
  }

  async rollback() {
    const text = '回滚后此阶段回到“待确认”，可以重新确认或编辑。已有的内容、资产和其后各阶段的状态都保持不变；正在生成的任务会被停止，中断的资产恢复为待生成。继续？';
    if (!(await confirmDialog('回滚阶段', text, '回滚'))) return;
    const r = await api(`${this.view.base()}/stage/${enc(this.view.stage)}/rollback`, { body: {} });
    const n = r.reset_count || 0;
    toast(n ? `已回滚到待确认，${n} 个中断的资产已恢复为待生成` : '已回滚到待确认', 'ok');
    await this.view.refreshChain();
    await this.view.showStage(this.view.stage);
  }

  async recover() {
    const r = await api(`${this.view.base()}/stage/${enc(this.view.stage)}/recover`, { body: {} });
    toast(r.message || '已恢复', 'ok');
    await this.view.refreshChain();
    await this.view.showStage(this.view.stage);
  }

  async showLogs() {
    const r = await api(`${this.view.base()}/stage/${enc(this.view.stage)}/logs`);
    const lines = (r.logs || []).map((l) => `${l.time} ${userText(l.message)}`).join('\n');
    await dialog(`${stageLabel(this.view.stage)} · 日志（${r.count ?? 0} 条）`, el('div', { class: 'log' }, lines || '暂无日志'));
  }

  async editTemplate() {
    const r = await api(`${this.view.base()}/template/${enc(this.view.stage)}`);
    const t = r.template || {};
    const req = el('textarea', { rows: 8, class: 'wide' });
    req.value = t.requirements || '';
    const ex = el('textarea', { rows: 8, class: 'wide' });
    ex.value = t.example || '';
    const choice = await dialog(
      `${stageLabel(this.view.stage)} · 生成模板${r.is_default ? '（默认）' : '（自定义）'}`,
      el('div', {}, el('label', { class: 'field' }, el('span', {}, '要求'), req), el('label', { class: 'field' }, el('span', {}, '示例'), ex)),
      [
        { label: '取消', value: null },
        { label: '恢复默认', value: 'reset', danger: true },
        { label: '保存', value: 'save', primary: true },
      ],
    );
    if (choice === 'save') {
      await api(`${this.view.base()}/template/${enc(this.view.stage)}`, { body: { requirements: req.value, example: ex.value } });
      toast('模板已保存', 'ok');
    } else if (choice === 'reset') {
      await api(`${this.view.base()}/template/${enc(this.view.stage)}`, { method: 'DELETE' });
      toast('已恢复默认模板', 'ok');
    }
  }
}
