// The production mode (step or automatic) and the video-model tier of a project, inside the
// generation settings dialog.
import { api } from './api.js';
import { busy, el, setChildren, toast } from './dom.js';

const enc = encodeURIComponent;
const TIERS = [
  ['standard', '标准画质档(INT8)'],
  ['nvfp4', '50系极速档(NVFP4)'],
  ['int8full', '高保真档(全参数INT8)'],
  ['fullblood', '满血版(BF16)'],
];

function field(label, input) {
  return el('label', { class: 'field' }, el('span', {}, label), input);
}

export async function mount(host, pid) {
  const base = `/api/project/${enc(pid)}`;
  const p = await api(base);
  const meta = p.meta || {};
  const mode = el('select', { id: 'production-mode' }, el('option', { value: 'step' }, '逐步确认'), el('option', { value: 'auto' }, '自动生产'));
  mode.value = meta.production_mode === 'auto' ? 'auto' : 'step';  // a project without a mode runs step by step
  const modeNote = el('span', { class: 'muted' }, meta.pending_production_mode ? `（待切换为 ${meta.pending_production_mode === 'step' ? '逐步确认' : '自动生产'}）` : '');
  const saveMode = async () => {
    const r = await api(`${base}/mode`, { body: { mode: mode.value } });
    modeNote.textContent = r.deferred ? '（当前阶段结束后切换）' : '';
    toast(r.deferred ? '生产模式将在当前阶段结束后切换' : '生产模式已切换', 'ok');
  };

  const tierHost = el('div', { id: 'video-tier' });
  const drawTier = async () => {
    let t;
    try {
      t = await api(`${base}/h3_variant`);
    } catch (e) {
      setChildren(tierHost, el('p', { class: 'muted' }, `视频模型档位：${e.message}`));
      return;
    }
    const avail = t.available || {};
    const sel = el('select', { id: 'tier-select' }, TIERS.map(([v, l]) => el('option', { value: v, disabled: !avail[v] }, `${l}${avail[v] ? '' : '（未检测到模型）'}`)));
    sel.value = t.variant || 'standard';
    const save = async () => {
      const r = await api(`${base}/h3_variant`, { body: { variant: sel.value } });
      toast(`视频模型档位：${r.variant}`, 'ok');
    };
    setChildren(
      tierHost,
      el('div', { class: 'row' }, field(`视频模型档位${t.selected ? '' : '（尚未选择，已推荐）'}`, sel), el('button', { class: 'small', onclick: (e) => busy(e.target, save) }, '保存档位')),
    );
  };

  setChildren(
    host,
    el('h4', {}, '生产'),
    el('div', { class: 'row' }, field('生产模式', mode), el('button', { class: 'small', onclick: (e) => busy(e.target, saveMode) }, '切换模式'), modeNote),
    tierHost,
  );
  await drawTier();
}
