// A project's generation settings: resolutions, language model, storyboard engine, and the
// workflow variant and parameters of each generation stage.
import { api } from './api.js';
import { busy, dialog, el, setChildren, showFieldError, toast } from './dom.js';
import { stageLabel } from './labels.js';
import { loadStages } from './stages.js';

const enc = encodeURIComponent;

function field(label, input) {
  return el('label', { class: 'field' }, el('span', {}, label), input);
}

function select(options, value) {
  const s = el('select', {}, options.map(([v, l]) => el('option', { value: v }, l)));
  s.value = value ?? '';
  return s;
}

// One input per schema entry; the schema gives type, default, choices, range and label.
function paramInput(name, def, value) {
  const v = value ?? def.default;
  if (Array.isArray(def.choices) || Array.isArray(def.options)) {
    const choices = def.choices || def.options;
    return select(choices.map((c) => (typeof c === 'object' ? [String(c.value), c.label || String(c.value)] : [String(c), String(c)])), String(v ?? ''));
  }
  if (def.type === 'bool' || def.type === 'boolean' || typeof v === 'boolean') return el('input', { type: 'checkbox', checked: !!v, dataset: { kind: 'bool' } });
  if (def.type === 'int' || def.type === 'float' || def.type === 'number' || typeof v === 'number') {
    return el('input', { type: 'number', value: v ?? '', step: def.step ?? (def.type === 'int' ? 1 : 'any'), min: def.min, max: def.max, dataset: { kind: def.type === 'int' ? 'int' : 'number' } });
  }
  return el('input', { type: 'text', value: v ?? '' });
}

function readInput(input) {
  if (input.dataset.kind === 'bool') return input.checked;
  if (input.dataset.kind === 'int') return parseInt(input.value, 10);
  if (input.dataset.kind === 'number') return Number(input.value);
  return input.value;
}

// The reason a number field's value is refused (its schema's range), or null.
function rangeProblem(input, def, name) {
  const kind = input.dataset.kind;
  if (kind !== 'int' && kind !== 'number') return null;
  const label = def.label || name;
  const raw = input.value.trim();
  if (raw === '') return `请填写“${label}”`;
  const n = Number(raw);
  if (!Number.isFinite(n)) return `“${label}”必须是数字`;
  if (kind === 'int' && !Number.isInteger(n)) return `“${label}”必须是整数（当前为 ${raw}）`;
  const lo = typeof def.min === 'number' ? def.min : null;
  const hi = typeof def.max === 'number' ? def.max : null;
  if ((lo != null && n < lo) || (hi != null && n > hi)) {
    const range = lo != null && hi != null ? `${lo}–${hi}` : lo != null ? `不小于 ${lo}` : `不大于 ${hi}`;
    return `参数“${label}”超出范围：应为 ${range}（当前为 ${raw}）`;
  }
  return null;
}

async function stageParams(pid, stage, host) {
  const r = await api(`/api/project/${enc(pid)}/stage/${enc(stage)}/params`);
  const cur = r.current || {};
  const variant = select([['', '自动选择'], ...(r.variants || []).map((v) => [v.reg_key, v.label || v.reg_key])], cur.reg_key || '');
  const file = select([['', '默认工作流'], ...(r.available_workflows || []).map((w) => [typeof w === 'string' ? w : w.name, typeof w === 'string' ? w : w.name])], cur.workflow_file || '');
  const inputs = {};
  const schema = r.schema || {};
  const entries = Array.isArray(schema) ? schema.map((s) => [s.key ?? s.name, s]) : Object.entries(schema);
  const rows = entries.map(([name, def]) => {
    inputs[name] = paramInput(name, def || {}, (cur.params || {})[name]);
    return field(def?.label || name, inputs[name]);
  });
  const save = async () => {
    for (const [name, def] of entries) {
      const message = rangeProblem(inputs[name], def || {}, name);
      if (message) return showFieldError(inputs[name], message);
    }
    const params = {};
    for (const [k, i] of Object.entries(inputs)) params[k] = readInput(i);
    try {
      await api(`/api/project/${enc(pid)}/stage/${enc(stage)}/params`, {
        body: { reg_key: variant.value || null, workflow_file: file.value || null, params },
      });
    } catch (e) {
      // a value the program refused: shown at its field
      if (e.status === 400 && e.body && inputs[e.body.field]) return showFieldError(inputs[e.body.field], e.message);
      throw e;
    }
    toast('参数已保存', 'ok');
  };
  setChildren(
    host,
    el('div', { class: 'row' }, field('工作流方案', variant), field('工作流文件', file)),
    el('div', { class: 'param-grid' }, rows),
    el('button', { class: 'primary small', onclick: (e) => busy(e.target, save) }, '保存参数'),
  );
}

export async function openSettings(pid) {
  const base = `/api/project/${enc(pid)}`;
  const [res, models, engine, stages] = await Promise.all([
    api(`${base}/resolution_settings`),
    api('/api/llm_models'),
    api(`${base}/storyboard_engine`),
    loadStages(),
  ]);
  const s = res.settings || {};
  const charRes = el('input', { type: 'text', value: s.character_res || '1280x720' });
  const sceneRes = el('input', { type: 'text', value: s.scene_res || '1280x720' });
  const videoRes = el('input', { type: 'text', value: s.video_res || '736x416' });
  const model = select((models.models || []).map((m) => [m.key, m.label]), models.default);
  const meta = await api(base).catch(() => null);
  if (meta && meta.meta && meta.meta.llm_model) model.value = meta.meta.llm_model;
  const sbEngine = select(
    [
      ['qwen', 'Qwen（RTX 50 系显卡）'],
      ['flux2', 'Flux2（其他显卡）'],
    ],
    engine.engine,
  );
  const paramsHost = el('div', { id: 'stage-params' }, el('span', { class: 'muted' }, '选择阶段以编辑其工作流参数'));
  const paramStages = stages.workflowStages().map((s) => [s, stageLabel(s)]);
  const stageSel = select([['', '请选择阶段'], ...paramStages], '');
  stageSel.addEventListener('change', () => stageSel.value && busy(null, () => stageParams(pid, stageSel.value, paramsHost)));

  const saveBasics = async () => {
    await api(`${base}/resolution_settings`, { body: { character_res: charRes.value.trim(), scene_res: sceneRes.value.trim(), video_res: videoRes.value.trim() } });
    await api(`${base}/llm_model`, { body: { model_key: model.value } });
    await api(`${base}/storyboard_engine`, { body: { engine: sbEngine.value } });
    toast('生成设置已保存', 'ok');
  };

  const extras = el('div', { id: 'production-settings' });
  import('./production_settings.js')
    .then((m) => m.mount(extras, pid))
    .catch(() => setChildren(extras, el('p', { class: 'muted' }, '生产模式与视频模型档位设置暂不可用')));

  await dialog(
    '生成设置',
    el(
      'div',
      { class: 'settings' },
      el('h4', {}, '分辨率（宽x高）'),
      el('div', { class: 'row' }, field('人物图', charRes), field('场景图', sceneRes), field('视频', videoRes)),
      el('h4', {}, `${res.settings?.orientation === 'portrait' ? '竖屏' : '横屏'}项目 · 模型`),
      el('div', { class: 'row' }, field('语言模型', model), field('分镜图引擎', sbEngine)),
      el('button', { class: 'primary small', onclick: (e) => busy(e.target, saveBasics) }, '保存以上设置'),
      extras,
      el('h4', {}, '工作流参数'),
      field('阶段', stageSel),
      paramsHost,
    ),
    [{ label: '关闭', value: true }],
  );
}
