// The asset board of a generation stage: live pipeline snapshot, per-asset actions (generate,
// stop, confirm, redo, edit prompt, replace, delete, import from a /view URL) and batch generation.
import { api, liveStream, signature, withToken } from './api.js';
import { busy, confirmDialog, dialog, el, promptDialog, setChildren, toast } from './dom.js';
import { ASSET_STATES, countText, failureText, kindLabel, upstreamText } from './labels.js';
import { cardCounts } from './card_counts.js';

const enc = encodeURIComponent;
const REPLACE_ROUTE = { character_image: 'replace_three_view', scene_image: 'replace_scene' };

export class AssetBoard {
  // kinds: the stage's asset kinds (stage table); retired: a stage no longer run.
  // live: false when the caller feeds the pipeline snapshots through draw().
  constructor(host, pid, stage, { kinds = [], retired = false, onChange, live = true, overviewConfirmed = () => false } = {}) {
    this.overviewConfirmed = overviewConfirmed;
    this.host = host;
    this.pid = pid;
    this.stage = stage;
    this.kinds = kinds;
    this.retired = retired;
    this.onChange = onChange;
    this.base = `/api/project/${enc(pid)}`;
    this.grid = el('div', { class: 'asset-grid', id: 'asset-grid' });
    this.noteEl = el('p', { class: 'recovery-note hidden', id: 'asset-recovery-note' });
    // the shots whose clip record was deleted, with the way to add it again
    this.missingEl = el('div', { class: 'missing-clips hidden', id: 'missing-clips' });
    this.waitingEl = el('p', { class: 'warn hidden', id: 'asset-waiting-note' });
    this.statsEl = el('span', { class: 'muted', id: 'asset-stats' });
    setChildren(
      host,
      el(
        'div',
        { class: 'row' },
        el('h4', { class: 'grow' }, '资产'),
        this.statsEl,
        el('button', { class: 'small', onclick: (e) => busy(e.target, () => this.sync()) }, '同步资产'),
        el('button', { class: 'small', onclick: (e) => busy(e.target, () => this.importUrl()) }, '从链接导入'),
        retired ? null : el('button', { class: 'small primary', id: 'batch-generate', onclick: (e) => busy(e.target, () => this.batch()) }, '批量生成'),
      ),
      this.noteEl,
      this.missingEl,
      this.waitingEl,
      this.grid,
    );
    if (live) {
      this.live = liveStream(`${this.base}/pipeline/stream`, {
        onOpen: () => this.reload(),
        onEvent: (snap) => this.draw(snap),
      });
    }
  }

  close() {
    if (this.live) this.live.stop();
  }

  async reload() {
    try {
      this.draw(await api(`${this.base}/pipeline`));
    } catch (e) {
      setChildren(this.grid, el('p', { class: 'bad' }, e.message));
    }
  }

  draw(snap) {
    if (!snap || !snap.assets_grouped) return;
    // an index recovered or emptied from damage
    this.noteEl.textContent = snap.recovery_note || '';
    this.noteEl.classList.toggle('hidden', !snap.recovery_note);
    const assets = this.kinds.flatMap((k) => snap.assets_grouped[k] || []);
    this.lastSnap = snap;
    this.statsEl.textContent = countText(cardCounts(snap, this.stage, this.kinds, this.missingShots || 0));
    if (!assets.length && this.retired) {
      // no keyframes are made any more: clips come straight from the scene and character images
      setChildren(this.grid, el('p', { class: 'muted', id: 'storyboard-empty-note' }, '分镜图阶段不再单独生成图片：分镜视频直接由场景图和人物图生成，因此这里没有资产。'));
    } else if (!assets.length) {
      const hint = this.overviewConfirmed() ? '提示词总纲已确认：点击“开始生成”或“同步资产”即可派生资产。' : '确认提示词总纲后会自动派生资产，或点击“同步资产”。';
      setChildren(this.grid, el('p', { class: 'muted', id: 'asset-empty' }, `暂无资产。${hint}`));
    } else {
      const cards = this.cards(assets, (snap.kept || {})[this.stage] || []);
      const now = [...this.grid.children];
      if (cards.length !== now.length || cards.some((c, i) => c !== now[i])) this.grid.replaceChildren(...cards);
    }
    this.checkMissing(assets);
    this.drawWaiting(assets);
    const key = signature(snap.stats || {});
    if (this.onChange && this.lastStats !== undefined && key !== this.lastStats) this.onChange(snap);
    this.lastStats = key;
  }

  // The shots of a stage of clips that have no clip record, read again when its records change.
  async checkMissing(assets) {
    if (!this.kinds.includes('storyboard_video')) return;
    const ids = assets.map((a) => a.asset_id).join(',');
    if (ids === this.clipIds) return;
    this.clipIds = ids;
    const r = await api(`${this.base}/videos_status`).catch(() => null);
    if (!r || ids !== this.clipIds) return;
    const names = (r.missing || []).map((m) => m.owner_display || m.owner_ref);
    if (names.length !== (this.missingShots || 0)) {
      this.missingShots = names.length;
      if (this.lastSnap) this.statsEl.textContent = countText(cardCounts(this.lastSnap, this.stage, this.kinds, this.missingShots));
    }
    this.missingEl.classList.toggle('hidden', !names.length);
    setChildren(
      this.missingEl,
      names.length
        ? [
            el('span', { class: 'warn' }, `${names.length} 个镜头没有视频片段记录（已删除）：${names.join('、')}。补回后为“待生成”，可再生成并确认。`),
            el('button', { class: 'small', id: 'restore-clips', onclick: (e) => busy(e.target, () => this.sync()) }, '补回片段记录'),
          ]
        : [],
    );
  }

  // The cards in order; an old image kept while its new one is made stands on its card (its
  // crops after it) until the new one arrives.
  cards(assets, kept) {
    const old = new Map();
    const crops = new Map();
    for (const k of kept) {
      const parent = (k.extra || {}).is_view_crop ? (k.extra || {}).parent_asset_id : null;
      if (parent) crops.set(parent, [...(crops.get(parent) || []), k]);
      else old.set(k.asset_id, k);
    }
    const live = new Set(assets.map((a) => a.asset_id));
    const out = [];
    const made = new Map();
    // a card whose records are unchanged is kept, so a snapshot does not stop a playing clip
    const card = (key, records, make) => {
      const sig = signature(records);
      const had = this.shown && this.shown.get(key);
      const node = had && had.sig === sig ? had.node : make();
      made.set(key, { sig, node });
      out.push(node);
    };
    for (const a of assets) {
      const k = old.get(a.asset_id);
      if (k) card(`kept:${a.asset_id}`, [k, a], () => keptCard(k, this.actions(a)));
      else card(`live:${a.asset_id}`, [a], () => assetCard(a, this.actions(a)));
      for (const c of crops.get(a.asset_id) || []) if (!live.has(c.asset_id)) card(`crop:${c.asset_id}`, [c], () => keptCard(c));
    }
    this.shown = made;
    return out;
  }

  // Which new images or clips wait for their confirmation once nothing of the board is made any more
  // (the stage's 确认 confirms them all).
  drawWaiting(assets) {
    const making = assets.some((a) => a.state === 'queued' || a.state === 'generating');
    const waiting = making ? [] : assets.filter((a) => a.state === 'generated' && !(a.extra || {}).is_view_crop);
    const [made, each] = this.kinds.includes('storyboard_video') ? ['片段', '逐个'] : ['图', '逐张'];
    this.waitingEl.textContent = waiting.length
      ? `待确认的新${made}：${waiting.map((a) => a.owner_display || a.asset_id).join('、')}（点击本阶段的“确认”一并确认，或在卡片上${each}确认）`
      : '';
    this.waitingEl.classList.toggle('hidden', !waiting.length);
  }

  actions(a) {
    const id = a.asset_id;
    const s = a.state;
    const b = (label, fn, cls = 'small') => el('button', { class: cls, onclick: (e) => busy(e.target, fn) }, label);
    const list = [];
    if (s === 'prompt_ready' || s === 'failed') list.push(b('生成', () => this.post(`asset/${enc(id)}/generate`, {}, '已加入队列')));
    if (s === 'queued' || s === 'generating') list.push(b('停止', () => this.post(`asset/${enc(id)}/stop`, {}, '已停止'), 'small danger'));
    if (s === 'generated') list.push(b('确认', () => this.post(`asset/${enc(id)}/confirm`, {}, '已确认'), 'small primary'));
    if (s === 'generated' || s === 'confirmed' || s === 'failed') list.push(b('重做', () => this.redo(a)));
    list.push(b('编辑提示词', () => this.editPrompt(a)));
    if (REPLACE_ROUTE[a.kind]) list.push(b('上传替换', () => this.replace(a)));
    list.push(b('删除', () => this.remove(a), 'small danger'));
    return list;
  }

  async post(path, body, ok) {
    const r = await api(`${this.base}/${path}`, { body });
    if (r.snapshot) this.draw(r.snapshot);
    if (ok) toast(ok, 'ok');
    return r;
  }

  async batch() {
    let queued = 0;
    for (const kind of this.kinds.slice(0, 1)) {
      const r = await this.post('assets/batch_generate', { kind });
      queued += r.queued || 0;
    }
    toast(`已加入队列 ${queued} 个资产`, 'ok');
  }

  async sync() {
    const r = await this.post('sync_assets', {});
    const added = r.added || [];
    toast(added.length ? `已同步，新增 ${added.length} 个资产：${added.join('、')}` : '已同步，没有缺少的资产', 'ok');
  }

  async redo(a) {
    const instruction = await promptDialog('重做资产', '修改意见（可留空）', '', true);
    if (instruction === null) return;
    await this.post(`asset/${enc(a.asset_id)}/redo`, { keep_seed: false, instruction: instruction.trim() }, '已重新排队');
  }

  // The generation prompt of one pipeline asset; the dialog stays open until it is saved.
  async editPrompt(a) {
    const input = el('textarea', { rows: 10, class: 'wide', id: 'asset-prompt' });
    input.value = a.prompt || '';
    const save = async () => {
      if (!input.value.trim()) return { field: input, message: '提示词不能为空' };
      const r = await api(`${this.base}/asset/${enc(a.asset_id)}/prompt`, { body: { prompt: input.value } });
      if (r.snapshot) this.draw(r.snapshot);
      return null;
    };
    const ok = await dialog(
      '编辑提示词',
      el('label', { class: 'field' }, el('span', {}, `${a.owner_display || a.asset_id} 的提示词（下次生成时使用）`), input),
      [
        { label: '取消', value: false },
        { label: '保存', value: true, primary: true, check: save },
      ],
      { className: 'dialog-wide' },
    );
    if (ok) toast('提示词已保存', 'ok');
  }

  replace(a) {
    const input = el('input', { type: 'file', accept: 'image/*' });
    input.addEventListener('change', () =>
      busy(null, async () => {
        if (!input.files[0]) return;
        const form = new FormData();
        form.append('file', input.files[0]);
        const r = await api(`${this.base}/assets/${enc(a.asset_id)}/${REPLACE_ROUTE[a.kind]}`, { body: form });
        if (r.snapshot) this.draw(r.snapshot);
        toast(r.message || '已替换', 'ok');
      }),
    );
    input.click();
  }

  async remove(a) {
    if (!(await confirmDialog('删除资产', `确定删除“${a.owner_display || a.asset_id}”？`, '删除', true))) return;
    await api(`${this.base}/assets/${enc(a.asset_id)}`, { method: 'DELETE' });
    toast('已删除', 'ok');
    await this.reload();
  }

  async importUrl() {
    const url = el('input', { type: 'text', class: 'wide', placeholder: 'ComfyUI 的 /view?filename=… 链接' });
    const owner = el('input', { type: 'text', class: 'wide', placeholder: '所属人物或场景（可留空）' });
    const kind = el('select', {}, this.kinds.map((k) => el('option', { value: k }, kindLabel(k))));
    const ok = await dialog(
      '从链接导入',
      el(
        'div',
        {},
        el('label', { class: 'field' }, el('span', {}, '链接'), url),
        el('label', { class: 'field' }, el('span', {}, '归属'), owner),
        el('label', { class: 'field' }, el('span', {}, '类型'), kind),
      ),
      [
        { label: '取消', value: false },
        { label: '导入', value: true, primary: true },
      ],
    );
    if (!ok) return;
    await api(`${this.base}/assets/import_from_url`, { body: { url: url.value.trim(), owner_ref: owner.value.trim(), kind: kind.value } });
    toast('已导入', 'ok');
    await this.reload();
  }
}

// A made asset shows no error: one left by an earlier try is not its own.
const MADE = new Set(['generated', 'confirmed']);
// The card of an old image kept while its new one is made: its image, state and confirmation.
function keptCard(k, actions = []) {
  const card = assetCard(k, actions);
  card.classList.add('kept');
  card.querySelector('.body').append(el('div', { class: 'muted kept-note' }, '新图生成中，原图保留'));
  return card;
}

// A card for one asset of a generation stage; media only from the program's own addresses.
// An asset made from an earlier version of its inputs shows its "上游已修改（…）" mark.
export function assetCard(a, actions = []) {
  const own = (a.extra || {}).upstream_changed;
  const mark = a.media_url && own ? upstreamText(own) : null;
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
      a.error && !MADE.has(a.state) ? el('div', { class: 'bad' }, failureText(a.error)) : null,
      (a.extra || {}).redo_failed && MADE.has(a.state) ? el('div', { class: 'warn redo-failed' }, failureText(a.extra.redo_failed)) : null,
      url && (a.extra || {}).prompt_changed ? el('div', { class: 'warn prompt-changed' }, '提示词已修改：当前画面按修改前的提示词生成，点“重做”按新提示词重新生成') : null,
      mark ? el('div', { class: 'warn upstream-changed' }, mark) : null,
      actions.length ? el('div', { class: 'actions' }, actions) : null,
    ),
  );
}
