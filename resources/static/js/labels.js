// The pages' Chinese names for the program's codes: stages, stage and asset states, asset
// kinds and the asset kinds each generation stage makes. One table per code family.

export const STAGE_LABELS = {
  setup: '立项',
  outline: '大纲',
  script: '剧本',
  prompt_overview: '提示词总纲',
  character_gen: '人物形象',
  scene_gen: '场景图',
  storyboard_gen: '分镜图',
  video_gen: '视频片段',
  final_delivery: '成片交付',
  done: '全部完成',
};

// [label, badge class]
export const STATUS_LABELS = {
  pending: ['待生成', ''],
  generating: ['生成中', 'run'],
  self_checking: ['自检中', 'run'],
  awaiting_confirm: ['待确认', 'warn'],
  confirmed: ['已确认', 'ok'],
  done: ['已完成', 'ok'],
  failed: ['失败', 'bad'],
};

export const ASSET_STATES = {
  prompt_ready: ['待生成', ''],
  queued: ['排队中', 'run'],
  generating: ['生成中', 'run'],
  generated: ['已生成', 'warn'],
  confirmed: ['已确认', 'ok'],
  failed: ['失败', 'bad'],
};

export const KIND_LABELS = {
  character_image: '人物三视图',
  scene_image: '场景图',
  storyboard_keyframe: '分镜关键帧',
  storyboard_video: '分镜视频',
  storyboard_segment: '分镜视频片段',
};

// The asset kinds of each stage that has an asset board; the first is the stage's own kind.
export const STAGE_KINDS = {
  character_gen: ['character_image'],
  scene_gen: ['scene_image'],
  storyboard_gen: ['storyboard_keyframe'],
  video_gen: ['storyboard_video', 'storyboard_segment'],
};

// Stages whose output is their assets (no text to edit).
export const GEN_STAGES = { character_gen: 'character_image', scene_gen: 'scene_image', video_gen: 'storyboard_video' };

// Stages that are no longer run: they are confirmed together with the stage before them.
export const RETIRED_STAGES = new Set(['storyboard_gen']);

export const RUNNING_STATES = new Set(['generating', 'self_checking']);

export function stageLabel(stage) {
  return STAGE_LABELS[stage] || stage || '';
}

export function statusLabel(status) {
  return (STATUS_LABELS[status] || [status || '未知', ''])[0];
}

export function kindLabel(kind) {
  return KIND_LABELS[kind] || kind || '';
}

// The three views of a character sheet.
export const VIEW_LABELS = { front: '正面', side: '侧面', back: '背面' };

export const ORIENTATION_LABELS = { landscape: '横屏', portrait: '竖屏' };

// The fields of the text stages' outputs, as the stage views name them.
export const FIELD_LABELS = {
  title: '标题',
  genre: '类型',
  style: '风格',
  synopsis: '梗概',
  target_total_sec: '目标时长（秒）',
  target_sec: '时长（秒）',
  episode_count: '集数',
  orientation: '画面方向',
  fps: '帧率',
  notes: '备注',
  premise: '故事前提',
  themes: '主题',
  summary: '概要',
  key_events: '关键事件',
  action: '画面动作',
  narration: '旁白',
  appearance: '外貌',
  personality: '性格',
  three_view_prompt: '三视图提示词',
  description: '描述',
  mood: '氛围',
  image_prompt: '画面提示词',
  duration_sec: '时长（秒）',
  shot_type: '景别',
  camera: '运镜',
  video_prompt: '视频提示词',
  speaker: '说话人',
  line: '台词',
  dialogue: '对白',
  acts: '分幕',
  character_list: '人物清单',
  scene_list: '场景清单',
  scenes: '场景',
  beats: '节拍',
  characters: '人物',
  shots: '分镜',
};

// A message naming fields by their codes, with the codes put into Chinese.
export function withFieldLabels(text) {
  return String(text).replace(/\b[a-z]+(?:_[a-z0-9]+)*\b/g, (w) => FIELD_LABELS[w] || w);
}

export function fieldLabel(key) {
  return FIELD_LABELS[key] || key;
}

export function viewLabel(view) {
  return VIEW_LABELS[view] || view || '';
}

// Asset counts as the user reads them: a confirmed asset is generated too.
export function countText(c) {
  const made = (c.generated || 0) + (c.confirmed || 0);
  const parts = [`共 ${c.total}`, `已生成 ${made}`, `其中已确认 ${c.confirmed || 0}`];
  if (c.generating) parts.push(`进行中 ${c.generating}`);
  if (c.failed) parts.push(`失败 ${c.failed}`);
  return parts.join('，');
}
