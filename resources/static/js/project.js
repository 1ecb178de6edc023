// One open project: its header, the stage chain with statuses, and the selected stage's panel
// (run with live stream, stop, view, edit, confirm, rollback, recover, regenerate, logs, template).
// The page's views of it are each a class of its own, composed here.
import { api, connection, liveStream, signature } from './api.js';
import { $, el, setChildren } from './dom.js';
import { RUNNING_STATES as RUNNING } from './labels.js';
import { loadStages } from './stages.js';
import { AssetStages } from './project_assets.js';
import { ChainView, statusBadge } from './project_chain.js';
import { ProjectDialogs } from './project_dialogs.js';
import { StageOutput } from './project_output.js';
import { RunLog } from './project_run.js';
import { StagePane } from './project_stage.js';

// How often the open project is read again (stage statuses have no stream of their own).
const POLL_MS = 800;

const enc = encodeURIComponent;

export async function openProject(host, pid, hooks = {}) {
  const view = new ProjectView(host, pid, hooks);
  await view.load();
  view.watch();
  return view;
}

// What of a project read decides what the page shows of it.
function projectKey(p) {
  const m = (p && p.meta) || {};
  return signature([p && p.stage_status, m.current_stage, m.title, p && p.asset_health, m.upstream_changed, p && p.film_changed, p && p.versions]);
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
    this.chain = new ChainView(this);
    this.pane = new StagePane(this);
    this.output = new StageOutput(this);
    this.runs = new RunLog(this);
    this.assets = new AssetStages(this);
    this.dialogs = new ProjectDialogs(this);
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
    this.assets.close();
    if (this.wakePoll) this.wakePoll();
  }

  takeSnapshot(snap) {
    if (!snap || !snap.assets_grouped || this.closed) return;
    const sign = (x) => signature([x.stats, this.assets.marks(x)]);
    const before = this.snapshot && sign(this.snapshot);
    this.snapshot = snap;
    this.assets.noteSnapshot(snap);
    if (this.assets.board) this.assets.board.draw(snap);
    this.pane.syncControls();
    // the header's badge reads what the assets are now
    const head = this.pane.stageEl && this.pane.stageEl.querySelector('#stage-status');
    if (head && this.data && this.stages.isGeneration(this.stage)) setChildren(head, this.chain.badgeFor(this.stage, this.shownStatus(this.data.status)));
    if ((this.stage === 'prompt_overview' || this.stages.isGeneration(this.stage)) && !this.output.editing && before !== sign(snap)) this.output.redraw();
    if (before !== sign(snap)) {
      this.chain.draw();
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
    this.chain.draw();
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
    const stale = this.data && this.data.version && version && version !== this.data.version && !this.output.editing;
    if (!this.run && (status !== oldStatus || stale)) await this.showStage(this.stage);
  }

  render() {
    this.pane.stageEl = el('div', { class: 'stage-panel' });
    setChildren(this.host, this.chain.header(), this.pane.stageEl);
    this.chain.showNote(this.project.recovery_note);
    this.chain.draw();
  }

  async refreshChain() {
    await this.refresh();
    return this.project;
  }

  // Reads the assets again now: a confirmation may have taken later work away.
  async refreshAssets() {
    if (this.snapshot) this.takeSnapshot(await api(`${this.base()}/pipeline`));
  }

  async showStage(stage) {
    if (stage !== this.stage) {
      this.output.editing = false;
      this.output.showRaw = false;
    }
    this.stage = stage;
    this.chain.markActive(stage);
    const data = await api(`${this.base()}/stage/${enc(stage)}`);
    // a stage chosen meanwhile is the one shown: a late answer for another is dropped
    if (stage !== this.stage) return;
    this.data = data;
    if (data.recovery_note) this.chain.showNote(data.recovery_note);
    this.pane.render();
    if (RUNNING.has(data.status) && !this.run) this.runs.followLogs();
  }

  shownStatus(status) {
    return this.run && !this.run.stopped && !RUNNING.has(status) ? 'generating' : status;
  }
}
