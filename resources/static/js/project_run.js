// A stage's run as the panel follows it: the start (asked about later work first), the stop,
// the run's stream, or the stage log of a run started elsewhere, with its status, progress and
// health alert.
import { api, stream } from './api.js';
import { $, busy, el, promptDialog, setChildren, toast } from './dom.js';
import { userText } from './labels.js';
import { askLaterWork, laterFields } from './later_work.js';
import { statusBadge } from './project_chain.js';
import { runLabel } from './project_stage.js';

const enc = encodeURIComponent;
// the longest 修改意见: it travels in the run's address, which holds about 7,000 characters
const INSTRUCTION_MAX = 5000;

export class RunLog {
  constructor(view) {
    this.view = view;
  }

  // The run's status line, progress bar, health alert and log, new for each drawing of the panel.
  panel() {
    this.logEl = el('div', { class: 'log hidden', id: 'run-log' });
    this.logPanel = el('details', { class: 'log-panel hidden', open: true }, el('summary', {}, '运行日志'), this.logEl);
    this.statusEl = el('div', { class: 'run-status hidden', id: 'run-status', 'aria-live': 'polite' });
    this.progressEl = el('div', { class: 'progress hidden' }, el('div'));
    this.alertEl = el('div', { class: 'bad hidden', id: 'stage-alert' });
    return [this.statusEl, this.progressEl, this.alertEl, this.logPanel];
  }

  // The run of the stage shown, on the panel drawn again: the stream's, else the followed log's.
  reattach(s) {
    if (this.view.run) this.view.run.attach(this.view);
    else if (this.logFollow && this.followed && this.followed.stage === s) {
      for (const line of this.followed.lines) this.appendLog(line);
      this.setStatus('此阶段正在生成…', 'run');
    }
  }

  async runWithInstruction() {
    const check = (t) => (t.trim().length > INSTRUCTION_MAX ? `修改意见最多 ${INSTRUCTION_MAX} 字（现在 ${t.trim().length} 字），请精简后再试` : null);
    const text = await promptDialog('按意见修改', '修改意见（将随本次生成一并交给模型）', '', true, check);
    if (text === null) return;
    this.startRun('run', text.trim());
  }

  async startRun(kind, instruction = '') {
    if (this.view.run) return;
    const s = this.view.stage;
    // A result the automatic mode confirms at once takes away the later work built on it; a
    // regeneration replaces the stage's own finished images.
    let later = null;
    if (this.view.stages.feeds(s) || this.view.stages.isGeneration(s)) {
      try {
        later = (await api(`${this.view.base()}/stage/${enc(s)}/later_work?action=${enc(kind)}`)).later_work;
      } catch (e) {
        toast(e.message, 'error', 8000);
        return;
      }
    }
    const answer = await askLaterWork(later);
    if (!answer || this.view.run || this.view.stage !== s) return;
    const params = [];
    if (instruction) params.push(`instruction=${enc(instruction)}`);
    for (const [k, v] of Object.entries(laterFields(answer, later))) params.push(`${k}=${enc(v)}`);
    const q = params.length ? `?${params.join('&')}` : '';
    const path = kind === 'run' ? `${this.view.base()}/run/${enc(s)}${q}` : `${this.view.base()}/stage/${enc(s)}/${kind}${q}`;
    this.view.run = new StageRun(this.view, s, path);
    this.view.pane.render();
    this.view.run.start();
  }

  // A run started elsewhere (or a dropped stream): follow the stage log until it is no longer running.
  followLogs() {
    if (this.logFollow && this.followed && this.followed.stage === this.view.stage) return;
    if (this.logFollow) this.logFollow.abort();
    const stage = this.view.stage;
    this.logEl.classList.remove('hidden');
    const ctl = new AbortController();
    this.logFollow = ctl;
    // the lines so far, drawn again when the panel is
    this.followed = { stage, lines: [] };
    this.setStatus('此阶段正在生成…', 'run');
    stream(`${this.view.base()}/stage/${enc(stage)}/log_stream`, {
      signal: ctl.signal,
      onEvent: (ev) => {
        if (!ev.message || this.view.stage !== stage || this.logFollow !== ctl) return;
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
        if (this.view.stage === stage && !this.view.run) busy(null, async () => {
          await this.view.refreshChain();
          await this.view.showStage(stage);
        });
      });
    this.pollHealth(stage);
  }

  async pollHealth(stage) {
    while (this.view.stage === stage && (this.logFollow || this.view.run)) {
      try {
        const h = await api(`${this.view.base()}/stage/${enc(stage)}/health`);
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
    const r = await api(`${this.view.base()}/stop/${enc(this.view.stage)}`, { body: {} });
    for (const m of r.messages || []) this.appendLog(m);
    // The stage is stopped: its header, tab and cards show what the program holds now, also
    // while the run's stream is still ending.
    if (this.view.run) this.view.run.stopped = true;
    await this.view.refreshChain();
    await this.view.refreshAssets();
    const status = (this.view.project.stage_status || {})[this.view.stage] || 'pending';
    if (this.view.data) this.view.data.status = status;
    const badge = $('#stage-status', this.view.host);
    if (badge) setChildren(badge, statusBadge(this.view.shownStatus(status)));
    toast('已请求停止', 'ok');
  }
}

// A failed run's message as the page says it: a model answer that is no JSON says so, and the
// advice names the run button by the label it has once the stage is back to pending.
export function runErrorText(text) {
  const label = runLabel('pending');
  return String(text || '')
    .replace(/参数值无效（未找到 JSON 边界）。?(建议点击「(?:重新生成|开始生成)」再试一次。?)?/, `模型的回答不是有效的 JSON，可点“${label}”再试`)
    .replace(/建议点击「(?:重新生成|开始生成)」/g, `建议点击“${label}”`);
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
    for (const l of this.lines) view.runs.appendLog(l);
    if (this.progress) view.runs.setProgress(this.progress[0], this.progress[1]);
    if (this.status) view.runs.setStatus(...this.status);
  }

  say(text, cls = '') {
    this.status = [text, cls];
    if (this.view.stage === this.stage) this.view.runs.setStatus(text, cls);
  }

  log(line) {
    this.lines.push(line);
    if (this.view.stage === this.stage) this.view.runs.appendLog(line);
  }

  // A run's stop is told once, whichever of its messages comes first.
  logStop(message) {
    if (!this.lines.some((l) => String(l).startsWith('⏹'))) this.log(`⏹ ${message || '生成已停止'}`);
  }

  async start() {
    const view = this.view;
    let ended = false;
    let outcome = null;
    view.runs.pollHealth(this.stage);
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
              if (view.stage === this.stage) view.runs.setProgress(d.value, d.max);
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
            const message = runErrorText(ev.message);
            this.log(`✘ ${message}`);
            this.say('生成出错，详情见运行日志', 'bad');
            toast(message, 'error', 8000);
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
