// The readable view of a text stage's output: setup as a form, outline as acts and scene cards,
// script as scenes with beats and lines, the prompt overview as character, scene and shot cards,
// the final delivery as rendered Markdown. In editing mode the text fields become inputs; the
// edited copy is read back with collect().
import { api, withToken } from './api.js';
import { el } from './dom.js';
import { FIELD_LABELS, ORIENTATION_LABELS, fieldLabel, withFieldLabels } from './labels.js';

export const VIEW_STAGES = new Set(['setup', 'outline', 'script', 'prompt_overview', 'final_delivery']);

function get(obj, path) {
  return path.reduce((o, k) => (o == null ? undefined : o[k]), obj);
}

function set(obj, path, value) {
  let o = obj;
  for (let i = 0; i < path.length - 1; i++) {
    if (o[path[i]] == null || typeof o[path[i]] !== 'object') o[path[i]] = typeof path[i + 1] === 'number' ? [] : {};
    o = o[path[i]];
  }
  o[path[path.length - 1]] = value;
}

// The ranges the program takes for typed numbers, read once from the program (its routes
// refuse the same); a failed read is tried again on the next call.
let rulesLoading = null;
export function loadNumberRules() {
  if (!rulesLoading)
    rulesLoading = api('/api/number_rules')
      .then((r) => r.rules || {})
      .catch((e) => {
        rulesLoading = null;
        throw e;
      });
  return rulesLoading;
}

// The reason a typed number is refused under the rules, or null; a cleared field is refused too.
export function numberProblem(rules, key, text, name) {
  const rule = rules[key];
  const raw = String(text ?? '').trim();
  if (!rule) return null;
  const label = name || rule.name;
  if (raw === '') return `请填写${label}`;
  const n = Number(raw);
  if (!Number.isFinite(n)) return `${label}必须是数字`;
  if (rule.positive && !(n > 0)) return `${label}必须大于 0 秒（当前为 ${raw}）`;
  if (rule.int && !Number.isInteger(n)) return rule.max != null ? `${label}必须是 ${rule.min}–${rule.max} 之间的整数（当前为 ${raw}）` : `${label}必须是不小于 ${rule.min} 的整数（当前为 ${raw}）`;
  if (rule.min != null && n < rule.min) return rule.max != null ? `${label}必须是 ${rule.min}–${rule.max} 之间的整数（当前为 ${raw}）` : `${label}必须是不小于 ${rule.min} 的整数（当前为 ${raw}）`;
  if (rule.max != null && n > rule.max) return `${label}必须是 ${rule.min}–${rule.max} 之间的整数（当前为 ${raw}）`;
  return null;
}

const asText = (v) => (v == null ? '' : Array.isArray(v) ? v.join('、') : String(v));

// Builds the view of one stage's value. `ctx.editing` turns fields into inputs; `ctx.assets`
// are the pipeline's assets by kind; `ctx.notes` the review's notes to place beside their part.
export function stageView(stage, value, ctx = {}) {
  const v = new View(value, ctx);
  const body = v.build(stage);
  return { node: body, collect: () => v.collect(), problem: () => v.problem() };
}

class View {
  constructor(value, ctx) {
    this.value = value;
    this.ctx = ctx;
    this.inputs = [];
    this.anchors = []; // [key, node] a review note may name
  }

  collect() {
    const copy = structuredClone(this.value);
    for (const { path, input, kind, shownAs } of this.inputs) {
      // a field the user did not touch keeps its stored value
      if (input.value === shownAs) continue;
      let v = input.value;
      // A field left empty that had no value keeps having none.
      if (v.trim() === '' && get(this.value, path) == null) continue;
      if (kind === 'number') v = v.trim() === '' ? null : Number(v);
      else if (kind === 'list') v = v.split(input.tagName === 'TEXTAREA' ? /\n/ : /[、,，\n]/).map((s) => s.trim()).filter(Boolean);
      set(copy, path, v);
    }
    return copy;
  }

  // The first typed number out of range: { input, message }, or null.
  async problem() {
    const rules = await loadNumberRules();
    for (const { path, input, kind } of this.inputs) {
      if (kind !== 'number') continue;
      const message = numberProblem(rules, path[path.length - 1], input.value);
      if (message) return { input, message };
    }
    return null;
  }

  // One field: its label and its text, or an input while editing.
  field(path, { label, multi = false, kind = 'text', options = null, cls = '' } = {}) {
    const key = path[path.length - 1];
    const name = label || fieldLabel(key);
    const raw = get(this.value, path);
    let shown;
    if (this.ctx.editing) {
      if (options) {
        shown = el('select', { 'aria-label': name }, Object.entries(options).map(([k, t]) => el('option', { value: k, selected: k === raw }, t)));
      } else if (multi) {
        // a list in a text box: one item per line, so an item may hold commas
        shown = el('textarea', { rows: 3, 'aria-label': name });
        shown.value = kind === 'list' && Array.isArray(raw) ? raw.join('\n') : asText(raw);
      } else {
        shown = el('input', { type: kind === 'number' ? 'number' : 'text', 'aria-label': name });
        shown.value = asText(raw);
      }
      shown.dataset.field = path.join('.');
      this.inputs.push({ path, input: shown, kind, shownAs: shown.value });
    } else {
      const text = options ? options[raw] || asText(raw) : asText(raw);
      shown = el('span', { class: `fv ${multi ? 'multi' : 'clip'}`, title: text, dataset: { field: path.join('.') } }, text || '—');
    }
    return el('div', { class: `fld ${cls}` }, el('span', { class: 'fl' }, name), shown);
  }

  anchor(key, node) {
    if (key) this.anchors.push([String(key), node]);
    return node;
  }

  card(key, cls, ...children) {
    return this.anchor(key, el('div', { class: `vcard ${cls}`, dataset: { key: key || '' } }, ...children));
  }

  // Review notes go beside the card whose key they name (the longest key wins: "S2-2" over "S2").
  placeNotes(root) {
    for (const n of this.ctx.notes || []) {
      let best = null;
      for (const [k, node] of this.anchors) if (n.text.includes(k) && (!best || k.length > best[0].length)) best = [k, node];
      const target = best ? best[1] : null;
      if (target) target.appendChild(el('div', { class: `review-note ${n.kind}` }, el('strong', {}, n.label), n.text));
    }
    return root;
  }

  build(stage) {
    const v = this.value;
    let node;
    if (stage === 'setup') node = this.setup();
    else if (stage === 'outline') node = this.outline(v);
    else if (stage === 'script') node = this.script(v);
    else if (stage === 'prompt_overview') node = this.overview(v);
    else node = el('pre', {}, typeof v === 'string' ? v : JSON.stringify(v, null, 2));
    return this.placeNotes(el('div', { class: `stage-view view-${stage}` }, node));
  }

  setup() {
    return el(
      'div',
      { class: 'form-grid' },
      this.field(['title'], { cls: 'span2' }),
      this.field(['genre']),
      this.field(['style']),
      this.field(['target_total_sec'], { kind: 'number' }),
      this.field(['episode_count'], { kind: 'number' }),
      this.field(['resolution_settings', 'orientation'], { label: FIELD_LABELS.orientation, options: ORIENTATION_LABELS }),
      this.field(['fps'], { kind: 'number' }),
      this.field(['synopsis'], { multi: true, cls: 'span2' }),
      this.field(['notes'], { multi: true, cls: 'span2' }),
    );
  }

  outline(v) {
    const acts = v.acts || [];
    const chars = v.character_list || [];
    const scenes = v.scene_list || [];
    return [
      this.field(['premise'], { multi: true }),
      this.field(['themes'], { kind: 'list' }),
      el('h5', {}, '分幕'),
      acts.map((a, i) =>
        this.card(
          a.title,
          'act',
          el('div', { class: 'vcard-title' }, `第 ${a.act ?? i + 1} 幕`, this.ctx.editing ? null : `：${a.title || ''}`),
          this.ctx.editing ? this.field(['acts', i, 'title']) : null,
          this.field(['acts', i, 'summary'], { multi: true }),
          this.field(['acts', i, 'target_sec'], { kind: 'number' }),
          this.field(['acts', i, 'key_events'], { kind: 'list', multi: true }),
        ),
      ),
      el('h5', {}, '人物'),
      el('div', { class: 'card-row' }, chars.map((c, i) => this.card(c.name, 'person', el('div', { class: 'vcard-title' }, c.name, c.role ? el('span', { class: 'badge' }, c.role) : null), this.field(['character_list', i, 'one_line'], { label: '简介', multi: true })))),
      el('h5', {}, '场景'),
      el('div', { class: 'card-row' }, scenes.map((s, i) => this.card(s.scene_id, 'scene', el('div', { class: 'vcard-title' }, `${s.scene_id || ''} ${s.name || ''}`), this.field(['scene_list', i, 'one_line'], { label: '简介', multi: true })))),
    ];
  }

  script(v) {
    return (v.scenes || []).map((s, si) =>
      this.card(
        s.scene_id,
        'scene-block',
        el('div', { class: 'vcard-title' }, `场景 ${s.scene_id || si + 1}：${s.location || ''}`, s.time ? `（${s.time}）` : '', s.estimated_sec ? el('span', { class: 'muted' }, ` 约 ${s.estimated_sec} 秒`) : null),
        (s.characters || []).length ? el('div', { class: 'muted' }, `出场人物：${s.characters.join('、')}`) : null,
        (s.beats || []).map((b, bi) =>
          this.card(
            b.beat_id,
            'beat',
            el('div', { class: 'beat-id' }, b.beat_id || `${bi + 1}`),
            this.field(['scenes', si, 'beats', bi, 'action'], { multi: true }),
            (b.dialogue || []).map((d, di) =>
              el('div', { class: 'line' }, el('span', { class: 'speaker' }, d.speaker || ''), this.ctx.editing ? this.field(['scenes', si, 'beats', bi, 'dialogue', di, 'line'], { label: '台词' }) : el('span', { class: 'said', dataset: { field: `scenes.${si}.beats.${bi}.dialogue.${di}.line` } }, d.line || '')),
            ),
            b.narration || this.ctx.editing ? this.field(['scenes', si, 'beats', bi, 'narration'], { multi: true }) : null,
          ),
        ),
      ),
    );
  }

  overview(v) {
    const assets = this.ctx.assets || {};
    const byOwner = (kind, pred) => (assets[kind] || []).filter(pred);
    const chars = v.characters || [];
    const scenes = v.scenes || [];
    const shots = (v.storyboard && v.storyboard.shots) || [];
    const prompts = new Map(((v.video_prompts && v.video_prompts.shots) || []).map((s, i) => [s.shot_id, i]));
    return [
      el('h5', {}, `人物（${chars.length}）`),
      el(
        'div',
        { class: 'card-row' },
        chars.map((c, i) => {
          const media = byOwner('character_image', (a) => (a.extra || {}).tag === c.tag || (a.owner_display || '').startsWith(c.name || '\u0000'));
          return this.card(
            c.name,
            'person',
            el('div', { class: 'vcard-title' }, el('span', { class: 'clip', title: c.name }, c.name), c.role ? el('span', { class: 'badge' }, c.role) : null),
            mediaRow(media, '人物三视图'),
            this.field(['characters', i, 'appearance'], { multi: true }),
            this.field(['characters', i, 'personality'], { multi: true }),
            this.field(['characters', i, 'three_view_prompt'], { multi: true, cls: 'prompt' }),
          );
        }),
      ),
      el('h5', {}, `场景（${scenes.length}）`),
      el(
        'div',
        { class: 'card-row' },
        scenes.map((s, i) => {
          const media = byOwner('scene_image', (a) => (a.extra || {}).scene_id === s.scene_id);
          return this.card(
            s.scene_id,
            'scene',
            el('div', { class: 'vcard-title' }, `${s.scene_id || ''} ${s.name || ''}`, s.time_of_day ? el('span', { class: 'badge' }, s.time_of_day) : null),
            mediaRow(media, '场景图'),
            this.field(['scenes', i, 'description'], { multi: true }),
            this.field(['scenes', i, 'mood']),
            this.field(['scenes', i, 'image_prompt'], { multi: true, cls: 'prompt' }),
          );
        }),
      ),
      el('h5', {}, `分镜（${shots.length}）`),
      el(
        'div',
        { class: 'shot-list' },
        shots.map((s, i) => {
          const shotMedia = (kind) => byOwner(kind, (a) => (a.extra || {}).shot_id === s.shot_id);
          const pi = prompts.get(s.shot_id);
          return this.card(
            s.shot_id,
            'shot',
            el(
              'div',
              { class: 'shot-head' },
              el('strong', { class: 'shot-id' }, s.shot_id || ''),
              el('span', { class: 'shot-duration' }, s.duration_sec != null ? `${s.duration_sec} 秒` : ''),
              s.shot_type ? el('span', { class: 'badge' }, s.shot_type) : null,
              s.camera ? el('span', { class: 'badge' }, s.camera) : null,
            ),
            el('div', { class: 'shot-body' },
              el(
                'div',
                { class: 'shot-text' },
                this.ctx.editing ? [this.field(['storyboard', 'shots', i, 'duration_sec'], { kind: 'number' }), this.field(['storyboard', 'shots', i, 'shot_type']), this.field(['storyboard', 'shots', i, 'camera'])] : null,
                this.field(['storyboard', 'shots', i, 'action'], { multi: true }),
                (s.dialogue || []).map((d) => el('div', { class: 'line' }, el('span', { class: 'speaker' }, d.speaker || ''), el('span', { class: 'said' }, d.line || ''))),
                s.narration ? this.field(['storyboard', 'shots', i, 'narration'], { multi: true }) : null,
                pi != null ? this.field(['video_prompts', 'shots', pi, 'video_prompt'], { multi: true, cls: 'prompt' }) : null,
              ),
              mediaRow([...shotMedia('storyboard_keyframe'), ...shotMedia('storyboard_video')], '画面与视频'),
            ),
          );
        }),
      ),
    ];
  }
}

// The images and clips made for a part, from the program's own addresses only.
export function mediaRow(assets, label) {
  const shown = assets.filter((a) => a.media_url && a.media_url.startsWith('/'));
  if (!shown.length) return null;
  return el(
    'div',
    { class: 'media-row', 'aria-label': label },
    shown.map((a) => {
      const src = withToken(a.media_url);
      return a.media_type === 'video' || /\.(mp4|webm|mov)(\?|$)/i.test(a.media_url)
        ? el('video', { src, controls: true, preload: 'metadata', muted: true, title: a.owner_display || '' })
        : el('img', { src, alt: a.owner_display || '', title: a.owner_display || '', loading: 'lazy' });
    }),
  );
}

// The review's notes as {kind, label, text}: open issues, suggestions and what was mended.
export function reviewNotes(rv) {
  if (!rv) return [];
  const r = rv.review || {};
  const text = (i) => withFieldLabels(typeof i === 'string' ? i : i && (i.description || i.issue || i.text) ? i.description || i.issue || i.text : JSON.stringify(i));
  return [
    ...[...(rv.rule_issues || []), ...(r.issues || [])].map((i) => ({ kind: 'bad', label: '问题：', text: text(i) })),
    ...(r.suggestions || []).map((i) => ({ kind: 'warn', label: '建议：', text: text(i) })),
    ...(rv.fixed_issues || []).map((i) => ({ kind: 'ok', label: '已自动修复：', text: text(i) })),
  ];
}
