// The assets of the open project's stages: the board of a stage's assets and what the pipeline
// snapshot counts and marks of them.
import { el } from './dom.js';

export class AssetStages {
  constructor(view) {
    this.view = view;
    this.board = null; // the asset board of the stage shown
  }

  // The board of a stage that has assets, below its panel.
  mount(stageEl, s, retired) {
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

  // The assets of a stage as the pipeline snapshot counts them; null without assets.
  counts(stage) {
    const stats = (this.view.snapshot && this.view.snapshot.stats) || {};
    const kinds = this.view.stages.kinds(stage);
    const sum = (k) => kinds.reduce((n, kind) => n + ((stats[kind] || {})[k] || 0), 0);
    const total = sum('total');
    if (!total) return null;
    return { total, confirmed: sum('confirmed'), generated: sum('generated'), generating: sum('generating'), failed: sum('failed') };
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
