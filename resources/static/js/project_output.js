// What the stage panel shows of a stage's output: the text or JSON, the stage's readable view
// with its fields edited in place, and the review.
import { ApiError, api } from './api.js';
import { busy, dialog, el, setChildren, showFieldError, toast } from './dom.js';
import { RUNNING_STATES as RUNNING, countText, stageLabel } from './labels.js';
import { deliveryView } from './delivery_view.js';
import { VIEW_STAGES, reviewNotes, stageView } from './stage_views.js';
import { withLaterWorkYes } from './later_work.js';
import { finalFilm } from './project_delivery.js';

const enc = encodeURIComponent;

// What the stage panel shows: the confirmed output of a confirmed stage, else the draft
// waiting for confirmation, else whatever output there is.
export function shownContent(d) {
  const confirmedStage = d.status === 'confirmed' || d.status === 'done';
  if (confirmedStage && d.confirmed != null) return { value: d.confirmed, title: '已确认内容' };
  if (d.draft != null) {
    const title = confirmedStage ? '已确认内容' : d.status === 'awaiting_confirm' ? '草稿（待确认）' : '上次生成的草稿（未确认）';
    return { value: d.draft, title };
  }
  if (d.confirmed != null) return { value: d.confirmed, title: '已确认内容' };
  return { value: null, title: null };
}

export class StageOutput {
  constructor(view) {
    this.view = view;
    this.outputEl = null; // the panel's box of the output, drawn by the stage pane
    this.editing = false; // the readable view's fields open for editing
    this.showRaw = false; // the raw text shown in place of the readable view
  }

  // What an empty stage says: a run under way, a retired stage, an imported outline waiting to
  // become the overview, or the way to start.
  emptyText(d) {
    if (RUNNING.has(d.status) || this.view.run) return '正在生成，完成后内容将显示在这里。';
    if (this.view.stages.isRetired(this.view.stage)) return '此阶段已停用，没有需要生成的内容。';
    if (this.view.stage === 'prompt_overview' && this.view.assets.importedOutline()) return '已导入提示词大纲文档。点击“开始生成”，将直接由导入的文档生成提示词总纲（不再由模型重新编写）。';
    // assets made outside a run of the stage (one by one, or in a batch)
    const c = this.view.stages.isGeneration(this.view.stage) ? this.view.assets.counts(this.view.stage) : null;
    if (c && c.generated + c.confirmed + c.generating > 0) return `${countText(c)}（见下方资产）`;
    return '此阶段还没有内容。点击“开始生成”。';
  }

  redraw() {
    if (this.outputEl && this.outputEl.isConnected && this.view.data) setChildren(this.outputEl, this.render(this.view.data));
  }

  render(d) {
    const { value: shown, title } = shownContent(d);
    if (shown == null) return el('p', { class: 'muted', id: 'stage-empty' }, this.emptyText(d));
    if (VIEW_STAGES.has(this.view.stage) && (typeof shown === 'object' || this.view.stage === 'final_delivery'))
      return this.renderView(d, this.view.stage === 'setup' ? this.setupValue(d, shown) : shown, title);
    const parts = [el('h4', {}, title)];
    if (this.view.stages.isGeneration(this.view.stage) && shown && Array.isArray(shown.assets)) {
      const c = this.view.assets.counts(this.view.stage);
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
    const m = (this.view.project && this.view.project.meta) || {};
    if (!(d.status === 'confirmed' || d.status === 'done')) return shown;
    const v = { ...shown };
    for (const k of ['title', 'genre', 'style', 'synopsis', 'target_total_sec', 'episode_count', 'fps', 'notes']) if (m[k] !== undefined) v[k] = m[k];
    if (m.video_orientation) v.resolution_settings = { ...(shown.resolution_settings || {}), orientation: m.video_orientation };
    return v;
  }

  // The stage's readable view; the raw text one click away, the text fields editable in place.
  renderView(d, shown, title) {
    const isDoc = typeof shown === 'string';
    const running = RUNNING.has(d.status) || !!this.view.run;
    const raw = !!this.showRaw;
    const head = el(
      'div',
      { class: 'row view-head' },
      el('h4', { class: 'grow' }, title),
      this.editing
        ? null
        : el('button', { class: 'small', id: 'toggle-raw', onclick: () => ((this.showRaw = !raw), this.redraw()) }, raw ? '返回阅读视图' : isDoc ? '查看原文' : '查看 JSON'),
      this.editing || isDoc || raw ? null : el('button', { class: 'small primary', id: 'edit-inline', disabled: running, onclick: () => ((this.editing = true), this.redraw()) }, '在此编辑'),
    );
    if (raw) return [head, el('pre', { class: isDoc ? '' : 'json', id: 'raw-output' }, isDoc ? shown : JSON.stringify(shown, null, 2))];
    if (isDoc) {
      const doc = el('div', {}, deliveryView(shown, this.view.pid));
      return [head, finalFilm(this.view, doc, shown), doc];
    }
    const readView = stageView(this.view.stage, shown, {
      editing: !!this.editing,
      assets: (this.view.snapshot && this.view.snapshot.assets_grouped) || {},
      notes: reviewNotes(d.review),
    });
    if (!this.editing) return [head, readView.node];
    const note = el('p', { class: 'warn', id: 'inline-note' }, '保存后，修改的内容将作为此阶段的确认结果，此阶段即被确认。');
    const bar = el(
      'div',
      { class: 'row edit-bar' },
      el('button', { class: 'primary', id: 'save-inline', onclick: (e) => busy(e.target, () => this.saveInline(d, shown, readView)) }, '保存并确认'),
      el('button', { id: 'cancel-inline', onclick: () => ((this.editing = false), this.redraw()) }, '取消'),
    );
    return [head, note, readView.node, bar];
  }

  // Saves the fields edited in place as the stage's confirmed output; a conflict with another
  // page's save offers a fresh read, a refused value is shown at its field.
  async saveInline(d, shown, readView) {
    const bad = await readView.problem();
    if (bad) return showFieldError(bad.input, bad.message);
    let data = readView.collect();
    // The version the form was read at; the confirmed setup form sends only what the user
    // changed, each with the value it was read with, so that another page's save is not
    // undone (a draft of it is confirmed whole, as before).
    const confirmedSetup = this.view.stage === 'setup' && (d.status === 'confirmed' || d.status === 'done');
    const guard = this.view.stage === 'setup' && !confirmedSetup ? {} : { version: d.version };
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
      r = await withLaterWorkYes((yes) => api(`${this.view.base()}/edit/${enc(this.view.stage)}`, { body: { data, ...guard, ...yes } }));
    } catch (e) {
      if (e instanceof ApiError && e.status === 409 && e.body && e.body.conflict) {
        const reload = await dialog('内容已在其他页面修改', el('p', { id: 'conflict-text' }, e.message), [
          { label: '刷新', value: true, primary: true },
          { label: '取消', value: false },
        ]);
        if (reload) {
          this.editing = false;
          await this.view.refreshChain();
          await this.view.showStage(this.view.stage);
        }
        return;
      }
      // a value the program refused is shown at its field when the form has it
      const input = e.status === 400 && e.body && e.body.field && readView.node.querySelector(`[data-field="${CSS.escape(e.body.field)}"]`);
      if (input && input.matches('input, textarea, select')) return showFieldError(input, e.message);
      throw e;
    }
    if (!r) return;
    this.editing = false;
    toast(`已保存修改，${stageLabel(this.view.stage)}已确认`, 'ok');
    await this.view.refreshChain();
    await this.view.refreshAssets();
    await this.view.showStage(this.view.stage);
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
}
