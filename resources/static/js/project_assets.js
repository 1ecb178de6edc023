// The assets of the open project's stages: the board of a stage's assets and what the pipeline
// snapshot counts and marks of them.
import { api } from './api.js';
import { el } from './dom.js';
import { cardCounts } from './card_counts.js';

export class AssetStages {
  constructor(view) {
    this.view = view;
    this.board = null; // the asset board of the stage shown
  }

  // The board of a stage that has assets, below its panel. A redraw of the stage shown keeps
  // its board: the cards stay, and a clip playing in one goes on.
  mount(stageEl, s, retired) {
    if (this.board && this.board.stage === s && this.board.retired === retired) {
      stageEl.appendChild(this.board.host);
      if (this.view.snapshot) this.board.draw(this.view.snapshot);
      return;
    }
    this.close();
    if (!this.view.stages.kinds(s).length) return;
    const host = el('div', { class: 'panel', id: 'asset-board' });
    stageEl.appendChild(host);
    import('./assets_board.js').then(({ AssetBoard }) => {
      if (this.view.stage !== s || !host.isConnected) return;
      const overviewConfirmed = () => ['confirmed', 'done'].includes((this.view.project.stage_status || {}).prompt_overview);
      const board = { kinds: this.view.stages.kinds(s), retired, live: false, onChange: () => this.view.poke(), overviewConfirmed };
      this.board = new AssetBoard(host, this.view.pid, s, board);
      if (this.view.snapshot) this.board.draw(this.view.snapshot);
    });
  }

  close() {
    if (this.board) this.board.close();
    this.board = null;
  }

  // The assets of a stage as its board's cards show them; null without assets.
  counts(stage) {
    const c = cardCounts(this.view.snapshot, stage, this.view.stages.kinds(stage), stage === 'video_gen' ? this.missing : 0);
    return c.total ? c : null;
  }

  // Every new snapshot: the shots without a clip record are read again when the clip records
  // change (the chain counts them as missing).
  noteSnapshot(snap) {
    if (!this.view.stages.kinds('video_gen').includes('storyboard_video')) return;
    const ids = ((snap.assets_grouped || {}).storyboard_video || []).map((a) => a.asset_id).join(',');
    if (ids === this.clipIds) return;
    this.clipIds = ids;
    api(`${this.view.base()}/videos_status`)
      .then((r) => {
        if (ids !== this.clipIds || this.view.closed) return;
        const n = ((r && r.missing) || []).length;
        if (n === (this.missing || 0)) return;
        this.missing = n;
        this.view.chain.draw();
        this.view.output.redraw();
      })
      .catch(() => {});
  }

  // The made images or clips of a stage that wait for their confirmation, once none is made any
  // more (the stage's 确认 confirms them).
  waiting(stage) {
    const grouped = (this.view.snapshot && this.view.snapshot.assets_grouped) || {};
    const assets = this.view.stages.kinds(stage).flatMap((k) => grouped[k] || []);
    if (assets.some((a) => a.state === 'queued' || a.state === 'generating')) return [];
    return assets.filter((a) => a.state === 'generated' && !(a.extra || {}).is_view_crop);
  }

  // What the marks of the assets are, to redraw the chain when one comes or goes.
  marks(snap) {
    const out = [];
    for (const list of Object.values((snap && snap.assets_grouped) || {}))
      for (const a of list || []) if ((a.extra || {}).upstream_changed) out.push(a.asset_id);
    return out.join(',');
  }

  // Whether the project holds an imported outline document (its text asset).
  importedOutline() {
    const list = ((this.view.snapshot && this.view.snapshot.assets_grouped) || {}).prompt_overview || [];
    return list.some((a) => a.stage_source === 'manual');
  }
}
