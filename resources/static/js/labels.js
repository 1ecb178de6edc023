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
