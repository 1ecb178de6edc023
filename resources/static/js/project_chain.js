// The open project's header and its chain of stages: each stage a tab with its status, its
// asset count and the mark of an upstream change, and the note of a damaged record.
import { busy, el, setChildren } from './dom.js';
import { STATUS_LABELS, countText, stageLabel, upstreamText } from './labels.js';

export function statusBadge(status) {
  const [label, cls] = STATUS_LABELS[status] || [status || '未知', ''];
  return el('span', { class: `badge ${cls}` }, label);
}

export class ChainView {
  constructor(view) {
    this.view = view;
  }

  // The header: the title, the project's actions, its idea and the chain.
  header() {
    const m = this.view.project.meta || {};
    this.chainEl = el('div', { class: 'chain', role: 'tablist', 'aria-label': '阶段' });
    const dialogs = this.view.dialogs;
    return el(
      'div',
      { class: 'panel' },
      el(
        'div',
        { class: 'row' },
        el('h2', { class: 'grow', id: 'project-title', title: m.title || this.view.pid }, m.title || this.view.pid),
        el('button', { class: 'small', onclick: (e) => busy(e.target, () => dialogs.rename()) }, '重命名'),
        el('button', { class: 'small', onclick: (e) => busy(e.target, () => dialogs.openSettings()) }, '生成设置'),
        el('button', { class: 'small', id: 'open-import', onclick: (e) => busy(e.target, () => dialogs.openImport()) }, '导入大纲'),
        el('button', { class: 'small', onclick: (e) => busy(e.target, () => dialogs.openExports()) }, '导出'),
        el('button', { class: 'small danger', onclick: (e) => busy(e.target, () => dialogs.remove()) }, '删除项目'),
      ),
      el('p', { class: 'muted idea', title: m.idea || '' }, m.idea || ''),
      // a damaged record of the project: what was done and where the damaged copy lies
      (this.noteEl = el('p', { class: 'recovery-note hidden', id: 'project-recovery-note' })),
      this.chainEl,
    );
  }

  // The tab of the stage shown is the active one.
  markActive(stage) {
    for (const b of this.chainEl.querySelectorAll('button')) b.classList.toggle('active', b.dataset.stage === stage);
  }

  // "上游已修改（大纲）" on a stage kept when an earlier stage changed; null without the mark. A
  // generation stage is marked while one of its assets is; the delivery while its film holds a
  // shot changed since.
  upstreamMark(stage) {
    if (this.view.stages.isGeneration(stage)) {
      // every changed input its marked assets name, each once
      const grouped = (this.view.snapshot && this.view.snapshot.assets_grouped) || {};
      const marks = [];
      for (const kind of this.view.stages.kinds(stage))
        for (const a of grouped[kind] || []) if (a.media_url && (a.extra || {}).upstream_changed) marks.push(a.extra.upstream_changed);
      return marks.length ? upstreamText(marks.join('|')) : null;
    }
    const marks = (this.view.project && this.view.project.meta && this.view.project.meta.upstream_changed) || {};
    if (marks[stage]) return upstreamText(marks[stage]);
    const changed = stage === 'final_delivery' ? (this.view.project && this.view.project.film_changed) || [] : [];
    const first = changed.find((c) => c.upstream_changed) || changed[0];
    if (!first) return null;
    return upstreamText(first.upstream_changed || `video_gen:${first.owner_display || first.owner_ref}`);
  }

  // What a stage's mark means and what takes it away.
  upstreamNote(stage) {
    if (this.view.stages.isGeneration(stage)) return '标记的资产按上游的旧版本生成，重做后其标记消失。';
    const marks = (this.view.project.meta && this.view.project.meta.upstream_changed) || {};
    if (stage === 'final_delivery' && !marks[stage]) return '完整视频按修改前的片段合成，重新合成后标记消失。';
    return '此阶段的内容按上游的旧版本生成，重新生成后标记消失。';
  }

  draw() {
    if (!this.chainEl) return;
    const st = this.view.project.stage_status || {};
    const health = this.view.project.asset_health || {};
    setChildren(
      this.chainEl,
      this.view.order.map((s) => {
        const c = this.view.assets.counts(s);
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
            class: s === this.view.stage ? 'active' : '',
            role: 'tab',
            dataset: { stage: s, status: st[s] || 'pending' },
            onclick: () => busy(null, () => this.view.showStage(s)),
          },
          el('span', { class: 's-name' }, stageLabel(s)),
          this.badgeFor(s, st[s] || 'pending'),
          chip,
          this.upstreamMark(s) ? el('span', { class: 'chip warn upstream-changed' }, this.upstreamMark(s)) : null,
        );
      }),
    );
  }

  showNote(text) {
    if (!this.noteEl) return;
    this.noteEl.textContent = text || '';
    this.noteEl.classList.toggle('hidden', !text);
  }

  // The status as the program reads it (a stage whose assets are being made is at work; one
  // whose every asset is made waits for its confirmation). A confirmed stage whose assets are
  // not all confirmed (a redo not confirmed yet) says so.
  badgeFor(stage, status) {
    const h = (this.view.project.asset_health || {})[stage];
    if (status === 'confirmed' && h && h.incomplete > 0)
      return el('span', { class: 'badge warn stage-unconfirmed', title: `${h.incomplete} 个资产未确认` }, `已确认（${h.incomplete} 个未确认）`);
    return statusBadge(status);
  }
}
