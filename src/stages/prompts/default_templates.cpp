/*
 * Builds one constant table that gives every stage its default rules and, for some stages, a
 * sample answer, and hands out pointers into it. The long texts are plain literals that exist
 * before any code runs; the table copies them into Json during static initialisation, so it must
 * not be read from another file's static initialiser. The samples follow one story, and the same
 * shot, line and times recur from storyboard to video prompts, so a change in one sample usually
 * has to be carried into the others.
 */
#include "stages/prompts/default_templates.h"

#include "core/config.h"

namespace orvane::stages {

namespace {

// Both keys are always present: a stage without a sample gets an empty example string, not a
// missing field, so readers can fetch either key without checking that it exists.
Json entry(std::string requirements, std::string example = "") {
  return Json{{"requirements", std::move(requirements)}, {"example", std::move(example)}};
}

// A function and not a literal like the other rules, because rule 5 takes its number from
// VIDEO_FPS; the prompt text then follows the constant when it changes.
std::string setup_requirements() {
  return "1. 根据用户想法推断题材和风格基调\n"
         "2. 剧名简短有力，能体现核心矛盾\n"
         "3. 故事梗概30-60字，一句话讲清主角+目标+冲突\n"
         "4. 目标时长和集数严格按用户指定\n"
         "5. fps固定为" +
         std::to_string(VIDEO_FPS);
}

// The raw string starts right after the opening bracket, so the text has no blank first line.
// Quotes and brackets may appear inside, but a closing bracket followed directly by a double quote
// would end the literal early.
const char* kSetupExample = R"(title: 迟半拍
genre: 悬疑
style: 冷峻
synopsis: 年轻白领林夏发现镜中倒影总比自己慢半拍，追查之下竟发现倒影想取代她。)";

// Rule 9 ties the number of events to the length: an act of 100 seconds divided by 15 to 10
// seconds per beat needs about 7 to 10 events. The first act of the example has 100 seconds and 8
// events, which also meets the minimum in rule 4.
const char* kOutlineRequirements = R"(1. ★按集数切分幕次：每集对应一幕，集数=幕数（如3集=3幕）
2. ★每幕标注 target_sec（目标时长），所有幕 target_sec 之和≈目标总时长
3. ★每幕 summary 至少100字，说清本集主要情节走向、角色弧光和核心冲突
4. ★每幕 key_events 至少6-8个，每个事件要具体（一句描述，不是一个词）
5. 每幕可包含2-3个场景，在 scene_list 中列出
6. 情节起承转合清晰，符合题材风格
7. 人物清单覆盖所有主要角色，标注角色定位与一句话特征
8. 场景清单覆盖所有主要地点
9. ★内容密度自检：每集时长÷15~10 = 所需有效剧情节拍数，确保 key_events 数量足够支撑时长)";

// Only the first act is written out. The second is a skeleton that shows the list going on with
// the same fields; at 100 seconds each, the two acts stand for a target of 200 seconds.
const char* kOutlineExample = R"(acts: [
  {
    act: 1,
    title: '慢半拍的倒影',
    target_sec: 100,
    summary: '加班到深夜的林夏回到独居的老公寓，洗漱时发现镜中的自己总比她慢半拍。她起初以为是太累产生的错觉，反复试探后确认倒影确实在延迟，甚至会在她转身后多停留一瞬。第二天她向同事提起此事却被当成玩笑，只有楼下的老邻居神色异样地劝她搬走。夜里镜中倒影第一次先于她露出微笑，林夏在恐惧与好奇之间决定查清这面镜子的来历。',
    key_events: [
      '林夏深夜加班回家，疲惫地走进浴室洗脸',
      '她抬头时发现镜中倒影比自己慢了半拍才抬头',
      '林夏反复挥手、眨眼试探，确认倒影每次都会延迟',
      '她转身离开时余光瞥见倒影仍在镜中多停留了一瞬',
      '第二天在公司向同事小周提起此事，被当成加班太累的玩笑',
      '回家时楼下的老邻居王阿姨神色异样地劝她尽快搬走',
      '当晚镜中倒影第一次先于她露出诡异的微笑',
      '林夏翻出租房合同，决定查清这面旧镜子的来历'
    ]
  },
  {
    act: 2,
    title: '……',
    target_sec: 100,
    summary: '（本幕详细摘要，至少100字）',
    key_events: [
      '事件1', '事件2', '事件3', '事件4',
      '事件5', '事件6', '事件7', '事件8'
    ]
  }
])";

// Rules 2 and 10 use the same 5 to 10 seconds per beat, so they must change together: a scene of
// 60 seconds needs 6 to 12 beats.
const char* kScriptRequirements = R"(1. 每个场景含 location(地点)、time(时间)、characters(出场角色列表)、estimated_sec(预估时长秒数)
2. ★每个场景必须拆为至少5-8个beat，每个beat约对应5-10秒画面
3. 每个 beat 含：action(动作/场景描述，不少于30字)、dialogue(对白数组)、narration(旁白，可空)
4. 对白格式：每条含speaker(角色名)和line(台词内容)
5. ★对白要丰富：大部分 beat 应有2-3轮对话，不要每个 beat 只有一句台词
6. 对白必须自然口语化，符合人物性格，不要书面语
7. action是画面描述，要详细描述角色动作、表情、环境变化、镜头可见的信息，不要心理活动
8. narration用于补充无法通过动作和对白表达的信息（如时间流逝、心理转折）
9. 保持人物语气前后一致，情节与大纲一致
10. ★内容密度自检：场景预估时长÷5~10 = 所需beat数，确保剧情不空洞)";

// Shows the form of beat_id, which the rules do not spell out: the scene_id, a hyphen and a
// running number, so S1-3 is the third beat of S1.
const char* kScriptExample = R"(scene_id: S1
location: 林夏的公寓浴室
time: 清晨6:30
characters: ['林夏']
estimated_sec: 100
beats: [
  {
    beat_id: 'S1-1',
    action: '闹钟刺耳地响起，林夏闭着眼摸索着按掉，揉着太阳穴坐起身。窗帘缝里透进灰白的晨光，她趿着拖鞋走进狭小的浴室。',
    dialogue: [{speaker: '林夏', line: '又只睡了四个小时……'}],
    narration: '连续加班的第七天。'
  },
  {
    beat_id: 'S1-2',
    action: '林夏拧开水龙头，弯腰捧水洗脸，水珠顺着下巴滴落。她抬起头看向镜子，镜中的自己却还低着头，慢了半拍才抬起来。',
    dialogue: [{speaker: '林夏', line: '嗯？'}],
    narration: '那一瞬间，她以为自己看错了。'
  },
  {
    beat_id: 'S1-3',
    action: '林夏僵在原地，缓缓抬起右手在镜前挥了挥。镜中的手停顿片刻才跟着挥动，她的瞳孔骤然收缩，呼吸变得急促。',
    dialogue: [{speaker: '林夏', line: '一定是太累了。'}, {speaker: '林夏', line: '再试一次……'}],
    narration: '延迟清清楚楚，足足半拍。'
  },
  {
    beat_id: 'S1-4',
    action: '她猛地眨眼、歪头、后退一步，镜中的倒影每个动作都迟一拍才完成。林夏的手指紧紧抠住洗手台边缘，指节发白。',
    dialogue: [{speaker: '林夏', line: '你……到底是谁？'}],
    narration: '镜子里没有回答，只有滴水声。'
  },
  {
    beat_id: 'S1-5',
    action: '林夏转身冲出浴室，余光里镜中的倒影仍站在原处，没有跟着转身，嘴角慢慢向上扬起。浴室灯闪了一下，归于平静。',
    dialogue: [{speaker: '林夏', line: '别自己吓自己，去上班。'}],
    narration: '她没有看见，镜中人在她身后笑了。'
  }
])";

// The three views are one picture described by one string, not three pictures. Code that expects a
// list here would not match what the model is told to write.
const char* kCharactersRequirements = R"(1. 覆盖剧本中所有有台词或重要出场的角色
2. appearance(外观)：详细描述发型、发色、肤色、体型、服装、配饰等
3. personality(性格)：用2-3句话描述性格特征和说话风格
4. three_view_prompt：单个字符串，描述一张白底角色设定图
   ★三视图是一张图片，同一人物的正面、侧面、背面三个角度并排展示（photorealistic reference photo）
   ★不是三张分别的图片，而是一张白底图片中的三个角度
   ★提示词必须包含：白色背景、正面/侧面/背面三角度、全身、特征一致
   ★V6.2.4画风安全铁律：禁止使用character sheet/turnaround/reference sheet等3D触发词！
   ★必须使用：photorealistic character reference photo, real person turnaround, live-action casting photo
   ★必须追加：NOT 3D render, NOT CGI, NOT cartoon, NOT anime, NOT pixar
   ★用中文+英文关键词混合，适合文生图
5. 场景图提示词含环境/光照/时间/氛围)";

const char* kCharactersExample = R"(three_view_prompt 示例:
白底真人三视角参考照，一位二十五岁左右的年轻中国女性，黑色齐肩直发，皮肤白皙，身穿米白色针织开衫配浅灰色长裙，眼神清澈略带疲惫，身材纤瘦，身高约一米六五。关键词：photorealistic character reference photo, real person turnaround, live-action casting photo, front view, side view, back view, horizontal side-by-side layout, white background, full body, same real person, consistent design, east Asian facial features, NOT 3D render, NOT CGI, NOT cartoon, NOT anime, NOT pixar, knit cardigan

image_prompt 示例: 清晨老公寓的狭小浴室，灰白晨光从磨砂窗斜射进来，洗手台上方的旧镜子蒙着一层水汽，热水留下的蒸汽在空中缓缓飘散，氛围安静而压抑，冷青色调)";

// Times in dialogue count from the start of the shot, not of the film: in a shot of 5 seconds a
// line may run from 2.0 to 4.0, but not to 6.0. The sum of all shots may miss the target by 10
// percent, so 90 to 110 seconds pass for 100.
const char* kStoryboardRequirements = R"(1. 把每个场景拆为若干镜头(shot)
2. 所有镜头duration_sec之和约等于目标总时长（误差≤±10%）
3. 每个镜头含：shot_type(景别)、duration_sec、characters_in_shot、character_views、action、dialogue(含时序)、camera、storyboard_image_prompt
4. 对白时序：start_sec和end_sec是相对该镜头起始的秒数，必须在[0, duration_sec]范围内
5. 对白speaker必须在characters_in_shot内
6. 剧本中每条对白都要分配到某个镜头，不可遗漏
7. storyboard_image_prompt必须是完整详细的画面描述，含：①人数声明(画面中有N个人物)②场景环境③每人姓名+服装+朝向+动作+表情④构图(景别+站位+镜头角度)⑤光影色调⑥以no text...结尾。★三视图是同一角色设定不是多人，画面人数必须等于characters_in_shot数量
8. ★character_views：为characters_in_shot中每个角色标注视角(front正面/side侧面/back背面)，格式[{name,view}]，必须与characters_in_shot一一对应，无明确朝向默认front)";

// The second shot is shortened to the fields that change with two people: two names, two views in
// the same order, and a prompt that opens by stating two figures.
const char* kStoryboardExample = R"(shots: [
  {
    shot_id: 'S1-1',
    scene_id: 'S1',
    shot_type: '中景',
    duration_sec: 5,
    characters_in_shot: ['林夏'],
    character_views: [{name: '林夏', view: 'front'}],
    action: '林夏弯腰洗脸后抬头看向镜子，神情疲惫',
    dialogue: [{speaker: '林夏', line: '又只睡了四个小时……', start_sec: 2.0, end_sec: 4.0}],
    camera: '固定机位，缓慢推近',
    storyboard_image_prompt: '画面中有1个人物。清晨狭小的公寓浴室，旧镜子蒙着水汽。林夏，黑色齐肩直发，身穿米白色针织开衫，正面朝向镜头，双手撑着洗手台抬头，神情疲惫。中景，人物居中，平视角度。灰白晨光，冷青色调。no text, no words, no letters, no watermark, no subtitles'
  },
  {
    shot_id: 'S2-1',
    characters_in_shot: ['林夏', '小周'],
    character_views: [{name: '林夏', view: 'front'}, {name: '小周', view: 'side'}],
    storyboard_image_prompt: '画面中有2个人物。……'
  }
])";

// Lengths stay in seconds and are copied, not worked out again. Spoken lines are asked for twice,
// inside the video_prompt text and as dialogue_in_video records, and both must agree with the
// storyboard.
const char* kVideoPromptsRequirements = R"(1. duration_sec：从分镜表直接复制每个镜头的时长（秒），不得修改。视频模型按秒生成，无需计算帧数
2. image_prompt：该镜头首帧图的生成提示词（构图/角色姿态/光影/场景）
3. video_prompt：图生视频提示词，含镜头运动、角色动作、镜头总时长
4. ★对白时序写入video_prompt：若有对白，必须写出「在第X.X-Y.Y秒，角色A说：台词」
5. dialogue_in_video与分镜表对白完全一致)";

const char* kVideoPromptsExample = R"(shots: [
  {
    shot_id: 'S1-1',
    duration_sec: 5,
    image_prompt: '清晨狭小的公寓浴室，林夏双手撑着洗手台抬头看向镜子，中景，灰白晨光，冷青色调',
    video_prompt: '镜头缓慢推近，林夏抬起头，疲惫地揉了揉眼睛，在第2.0-4.0秒，林夏说：又只睡了四个小时……，镜头总时长5秒',
    dialogue_in_video: [{speaker: '林夏', line: '又只睡了四个小时……', start_sec: 2.0, end_sec: 4.0}]
  }
])";

// Condenses the character, scene, storyboard and video rules for a single answer that holds all
// four, so a rule changed in one of those texts may need the same change here.
const char* kPromptOverviewRequirements = R"(1. 一次性生成全部提示词：人物三视图、场景图、分镜图、图生视频
2. 人物三视图：每个角色一个字符串，描述白底三角度设定图
3. 场景图：含环境/光照/时间/氛围
   ★★★ 场景图必须为空场景，image_prompt 严禁描述任何人物 ★★★
   只描述环境本身（建筑/家具/光影/氛围/道具），不出现任何人物/角色/路人
   image_prompt 必须以 'no people, empty scene, unoccupied, no text, no words' 结尾
4. 分镜：镜头时长总和≈目标时长，对白时序在镜头范围内
5. 视频提示词：duration_sec与分镜表一致（单位:秒），含对白时序
6. 所有提示词之间人物/场景/对白必须一致)";

const char* kPromptOverviewExample = R"(characters: [{name: '林夏', role: '主角', three_view_prompt: '白底真人三视角参考照，年轻中国女性，黑色齐肩直发……'}]
scenes: [{scene_id: 'S1', name: '公寓浴室', image_prompt: '清晨狭小的公寓浴室，旧镜子蒙着水汽，灰白晨光，no people, empty scene, unoccupied, no text, no words'}]
storyboard: {shots: [{shot_id: 'S1-1', duration_sec: 5, storyboard_image_prompt: '画面中有1个人物。林夏站在洗手台前抬头……'}]}
video_prompts: {shots: [{shot_id: 'S1-1', duration_sec: 5, video_prompt: '镜头缓慢推近，林夏抬起头……'}]})";

}  // namespace

// Each row is a pair that starts with a string, which is what makes Json read the braces as an
// object and not as an array.
const Json DEFAULT_TEMPLATES = {
    {"setup", entry(setup_requirements(), kSetupExample)},
    {"outline", entry(kOutlineRequirements, kOutlineExample)},
    {"script", entry(kScriptRequirements, kScriptExample)},
    {"characters", entry(kCharactersRequirements, kCharactersExample)},
    {"storyboard", entry(kStoryboardRequirements, kStoryboardExample)},
    {"video_prompts", entry(kVideoPromptsRequirements, kVideoPromptsExample)},
    {"document", entry("按标准短剧制作文档格式输出，包含项目设定、剧本、人物设定、分镜表、视频提示词等全部内容。")},
    {"prompt_overview", entry(kPromptOverviewRequirements, kPromptOverviewExample)},
    {"character_gen", entry("批量生成所有人物三视图，每个角色一张白底三角度设定图。")},
    {"scene_gen", entry("批量生成所有场景图，按场景提示词生成。")},
    {"storyboard_gen", entry("批量生成所有分镜图，调用角色三视图和场景图作为参考。")},
    {"video_gen", entry("批量生成所有分镜视频，以已确认分镜图为首帧。")},
    {"final_delivery", entry("按分镜顺序排列所有已确认视频，导出交付文档。")},
};

// Returns the address of the value inside the table, without a copy; it stays valid while the
// program runs, and the caller must not free it. Test for nullptr before use.
const Json* get_default_template(const std::string& stage) {
  auto it = DEFAULT_TEMPLATES.find(stage);
  return it == DEFAULT_TEMPLATES.end() ? nullptr : &*it;
}

}  // namespace orvane::stages
