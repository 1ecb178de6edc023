// The pages' Chinese names for the program's codes: stages, stage and asset states, asset
// kinds and task types. One table per code family; which stages there are, their order and
// kinds come from the program's stage table (stages.js).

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
  stopping: ['停止中', 'warn'],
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
  storyboard_image: '分镜图',
  storyboard_keyframe: '分镜关键帧',
  storyboard_video: '分镜视频',
  storyboard_segment: '分镜视频片段',
  outline: '大纲',
  script: '剧本',
  prompt_overview: '提示词总纲',
};

export const RUNNING_STATES = new Set(['generating', 'self_checking']);

export function stageLabel(stage) {
  return STAGE_LABELS[stage] || stage || '';
}

// "上游已修改（人物形象：林岚）" of a mark: the earlier stage, and the image's owner when an
// image of it was replaced ("character_gen:林岚").
// One mark may name several changed inputs ("character_gen:林岚|character_gen:老陈|scene_gen:S1"):
// each stage once, with its owners.
export function upstreamText(origin) {
  const byStage = new Map();
  for (const part of String(origin).split('|').filter(Boolean)) {
    const [stage, ...owner] = part.split(':');
    if (!byStage.has(stage)) byStage.set(stage, []);
    if (owner.length && !byStage.get(stage).includes(owner.join(':'))) byStage.get(stage).push(owner.join(':'));
  }
  const named = [...byStage].map(([stage, owners]) => `${stageLabel(stage)}${owners.length ? `：${owners.join('、')}` : ''}`);
  return `上游已修改（${named.join('；')}）`;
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
  if (c.missing) parts.push(`缺少 ${c.missing}`);
  return parts.join('，');
}

// The engine queue's task types and states.
export const TASK_TYPE_LABELS = {
  character_three_view: '人物三视图',
  character_image: '人物三视图',
  scene_image: '场景图',
  storyboard_image: '分镜图',
  storyboard_keyframe: '分镜关键帧',
  storyboard_video: '分镜视频',
  storyboard_video_segment: '分镜视频片段',
  storyboard_segment: '分镜视频片段',
};

export const TASK_STATUS_LABELS = {
  queued: ['排队中', ''],
  running: ['生成中', 'run'],
  done: ['已完成', 'ok'],
  failed: ['失败', 'bad'],
  cancelled: ['已取消', 'warn'],
};

// The model families a workflow runs on, by the names the user knows them by.
export const ENGINE_LABELS = {
  krea2: 'Krea2',
  flux2: 'Flux2',
  h3_ref2va: 'H3 参考生视频',
  h3_i2v: 'H3 首帧生视频',
  h3_fl2v: 'H3 首尾帧生视频',
};

export function engineLabel(engine) {
  return ENGINE_LABELS[engine] || engine || '';
}

// The cloud tunnel's states.
export const TUNNEL_STATES = {
  idle: '未连接',
  connecting: '正在连接',
  connected: '已连接',
  failed: '连接失败',
  retrying: '正在重连',
  stopped: '已断开',
};

export function taskTypeLabel(type) {
  return TASK_TYPE_LABELS[type] || KIND_LABELS[type] || STAGE_LABELS[type] || type || '';
}

// What a task makes, as the user reads it: "<kind>·<owner>" with the kind in Chinese.
export function taskTitle(t) {
  const title = String(t.title || '');
  const cut = title.indexOf('·');
  if (cut > 0) return `${taskTypeLabel(title.slice(0, cut))}·${title.slice(cut + 1)}`;
  if (title && title !== t.type && title !== t.task_type) return title;
  return taskTypeLabel(t.type || t.task_type) || '生成任务';
}

// The program's error table: failure kinds by their Chinese reasons. The HTTP client's own
// kinds read as the failures they are.
export const ERROR_REASONS = {
  FileNotFoundError: '文件不存在',
  PermissionError: '没有权限访问文件',
  IsADirectoryError: '路径是目录而不是文件',
  NotADirectoryError: '路径不是目录',
  FileExistsError: '文件已存在',
  OSError: '系统文件操作失败',
  ValueError: '参数值无效',
  TypeError: '参数类型错误',
  KeyError: '缺少必要字段',
  IndexError: '索引超出范围',
  AttributeError: '属性不存在',
  ImportError: '模块导入失败',
  ModuleNotFoundError: '缺少依赖模块',
  MemoryError: '内存不足',
  TimeoutError: '请求超时',
  ConnectionError: '网络连接失败',
  ConnectionRefusedError: '连接被拒绝（服务未启动）',
  ConnectionAbortedError: '连接被中断',
  ConnectionResetError: '连接被重置',
  HTTPError: 'HTTP请求失败',
  RequestException: '网络请求失败',
  JSONDecodeError: '数据格式错误（JSON解析失败）',
  UnicodeDecodeError: '文件编码错误',
  SyntaxError: '语法错误',
  RuntimeError: '运行时错误',
  NotImplementedError: '功能暂未实现',
  AssertionError: '断言检查失败',
  ZeroDivisionError: '除数为零',
  OverflowError: '数值溢出',
  RecursionError: '递归深度超限',
  RequestConnectionError: '网络连接失败',
  Timeout: '请求超时',
  LookupError: '缺少必要字段',
  InternalServerError: '服务器内部错误',
  HTTPException: 'HTTP请求失败',
  ComfyUIError: 'ComfyUI 执行失败',
  EngineRefusal: 'ComfyUI 执行失败',
  EngineOutOfMemory: '显存不足',
};

// Record keys that program texts name beside the field names of the stage views.
const TEXT_KEYS = {
  ...FIELD_LABELS,
  characters_in_shot: '出场角色',
  elements_in_shot: '涉及元素',
  continuity_rules: '连贯性规则',
  character_res: '人物分辨率',
  scene_res: '场景分辨率',
  video_res: '视频分辨率',
  video_prompts: '视频提示词',
  storyboard: '分镜表',
  shot_id: '镜头编号',
  scene_id: '场景编号',
};
const TEXT_KEY_RE = new RegExp(`(^|[^A-Za-z0-9_./-])(${Object.keys(TEXT_KEYS).sort((a, b) => b.length - a.length).join('|')})(?![A-Za-z0-9_./-])`, 'g');

const TYPE_WORDS = { NoneType: '空值', str: '文本', int: '整数', float: '小数', bool: '真假值', list: '列表', tuple: '列表', dict: '记录' };
const typeWord = (t) => TYPE_WORDS[t] || t;
const EXPECTED = { get: '记录', items: '记录', keys: '记录', strip: '文本', lower: '文本', split: '文本', startswith: '文本', replace: '文本', append: '列表' };
const JSON_COMPLAINTS = {
  'Expecting value': '缺少内容',
  "Expecting ',' delimiter": '缺少逗号',
  "Expecting ':' delimiter": '缺少冒号',
  'Expecting property name enclosed in double quotes': '键名须用双引号',
  'Unterminated string starting at': '引号没有闭合',
  'Extra data': '有多余内容',
  'Invalid control character at': '含有控制字符',
};
const JSON_RE = new RegExp(`(${Object.keys(JSON_COMPLAINTS).join('|')})(?:: line (\\d+) column (\\d+) \\(char \\d+\\))?`, 'g');

// The programmer's phrases a message may carry, in the user's words (the program's replies
// are put into the same words by its error table).
const PHRASES = [
  [/'(\w+)' object has no attribute '(\w+)'/g, (all, t, m) => `数据类型不对：应为${EXPECTED[m] || '另一种类型'}，实际是${typeWord(t)}`],
  [/'(\w+)' is not a number/g, (all, t) => `应为数字，实际是${typeWord(t)}`],
  [/invalid literal for int\(\) with base \d+: '(.*?)'/g, (all, v) => `「${v}」不是整数`],
  [JSON_RE, (all, what, line, col) => (line ? `第${line}行第${col}列处${JSON_COMPLAINTS[what]}` : JSON_COMPLAINTS[what])],
  [/而不是 (\w+)/g, (all, t) => `而不是${typeWord(t)}`],
  [/\bNoneType\b/g, () => '空值'],
  // the program's texts name the stage's rollback by another word than the page's button
  [/「回退阶段」功能/g, () => '“回滚”'],
  [/「回退阶段」/g, () => '“回滚”'],
  [/\[('[^'\n]*'(?:, '[^'\n]*')*)\]/g, (all, inner) => [...inner.matchAll(/'([^'\n]*)'/g)].map((m) => m[1]).join('、')],
];

const STAGE_KEY_RE = new RegExp(
  `(^|[^A-Za-z0-9_./-])(${Object.keys(STAGE_LABELS).filter((k) => k !== 'done').join('|')})(?![A-Za-z0-9_./-])`,
  'g',
);

// A failure as a card shows it: a message that says itself in Chinese stands without the kind
// it was raised as ("RuntimeError: ComfyUI 未运行…" → "ComfyUI 未运行…"); the rest as userText.
export function failureText(text) {
  if (text == null) return '';
  let out = String(text);
  for (let m; (m = out.match(/^[A-Z][A-Za-z]*\s*:\s*/)) && /[\u4e00-\u9fff]/.test(out.slice(m[0].length));) {
    out = out.slice(m[0].length);
  }
  return userText(out);
}

// A text from the program as the user reads it: failure kinds become the error table's
// reasons ("RequestConnectionError: x" → "网络连接失败：x"), the programmer's phrases, stage keys
// and record keys their names.
export function userText(text) {
  if (text == null) return '';
  let out = String(text);
  for (const [re, fn] of PHRASES) out = out.replace(re, fn);
  return out
    .replace(/\b([A-Z][A-Za-z]*(?:Error|Exception)|Timeout)\b(\s*:\s*)?/g, (all, kind, sep) => {
      const reason = ERROR_REASONS[kind];
      if (!reason || (kind === 'Timeout' && !sep)) return all;
      return sep ? `${reason}：` : reason;
    })
    .replace(STAGE_KEY_RE, (all, before, key) => before + STAGE_LABELS[key])
    .replace(TEXT_KEY_RE, (all, before, key) => before + TEXT_KEYS[key]);
}
