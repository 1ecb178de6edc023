// Character and scene prompts: the full variant and the one for the small local model.
#include "core/config.h"
#include "stages/prompts/art_styles.h"
#include "stages/prompts/llm_prompts.h"
#include "stages/prompts/llm_prompts_detail.h"

namespace orvane::stages {

using namespace prompts;


namespace {

// Both builders get the style through here, so a meta that is no record stops them with a
// TypeError before any prompt text is put together.
std::string style_key(const Json& meta) { return jstr(require_record(meta, "meta"), "art_style"); }

// The literal opens with a line break, which sets it off from the script dumped just before it.
// Its English keyword list for a single person comes back in the right sample of art_style_block
// and in the JSON sample of kFullClosing. The model sees all of them in one prompt, so a changed
// keyword has to be carried through to each place, or the samples will contradict the rules.
const char* kFullRequirements = R"(

要求：
1. 人物：覆盖剧本中所有出现台词或重要出场的角色，★包括群众/群像角色
   - 剧本中的群众/群像角色（如巡逻的士兵、路人、村民）同样是人物，也要生成三视图提示词（群像设定图），标注 is_crowd: true，并在 crowd_count 中写明人数（如3个士兵则 crowd_count: 3）
   - 每个人物都要有 appearance（外观）和 personality（性格）
   - 所有人类角色默认是中国人长相（黑色或深棕色头发、东亚面孔），除非剧本明确设定为外国人；three_view_prompt 中必须体现这一点
2. three_view_prompt（三视图提示词）：是一个字符串，不是对象
   - 描述的是一张白底图片：同一人物的正面、侧面、背面三个视角并排展示（真人写实参考照），不是三张分别的图片
   ★★★ 单人三视角铁律（违反会导致出现6人/7人错误）★★★
   提示词必须完整包含以下四组约束：
   ① single person, one person only, same person three times, identical face identical clothes
   ② exactly 3 panels, front view side view back view, three equal columns triptych layout
   ③ side by side left to right, white background, full body standing
   ④ NOT multiple people, NOT group photo, NOT 4 views, NOT 6 views, NOT different persons, NO extra figures
   - 禁止使用 multiple angles，用 exactly 3 panels front side back 代替
   - 画面为白色背景、同一人物的三个全身视角，发型、服装、体型、配饰前后一致
3. ★三视图画风安全规则（V6.2.4）：
   - 禁止使用 character sheet、reference sheet
   - 必须使用安全的写实关键词：photorealistic character reference photo, real person turnaround, live-action casting photo
   - 必须追加反风格负面词：NOT 3D render, NOT CGI, NOT cartoon, NOT anime, NOT illustration, NOT pixar, NOT chibi, NOT stylized
   - 采用中文描述 + 英文关键词混合的写法，示例：
     白底真人三视角参考照，一位二十五岁左右的年轻中国女性，黑色齐肩直发，皮肤白皙，身穿米白色针织开衫配浅蓝色牛仔长裤，脚穿白色帆布鞋，身材纤瘦，神情温和略带疲惫。关键词：photorealistic character reference photo, real person turnaround, live-action casting photo, single person, one person only, same person three times, identical face identical clothes, exactly 3 panels, front view side view back view, three equal columns triptych layout, side by side left to right, white background, full body standing, consistent design, east asian facial features, NOT multiple people, NOT group photo, NOT 4 views, NOT 6 views, NOT different persons, NO extra figures, NOT 3D render, NOT CGI, NOT cartoon, NOT anime, NOT illustration, NOT pixar, NOT chibi, NOT stylized, no text, no words, no watermark
   - 群像角色的设定图为多个同类角色并排站立
4. 人物 tag（标签）：下游环节调用参考资产时使用的文字标识
   ★标签命名规则：主角A/主角B、配角A/配角B、群像A/群像B... 按出场顺序分配
5. 场景：覆盖剧本中所有出现的地点
   - 每个场景包含 description（描述）、image_prompt（环境、光照、时间、氛围）、time_of_day（时间段）、mood（氛围）
   ★★★ 场景图必须为空场景，image_prompt 严禁描述任何人物 ★★★
   - 原因：场景图是分镜图的背景参考，图中出现人物会与人物三视图冲突
   - 错误示例：咖啡馆里坐满了客人 / 街道上行人来来往往 / 一个人站在窗前
   - 正确示例：空无一人的咖啡馆内部，木质桌椅整齐摆放 / 空荡的街道，路灯在地面投下昏黄的光晕
   - 每个 image_prompt 必须包含 no text, no words, no letters, no watermark, no subtitles，并以 no people, empty scene, unoccupied 结尾
6. 场景 tag（标签）：场景A/场景B/场景C... 按出场顺序分配
)";

// Expects a non-empty k. The text quotes k five times, in the heading, in rules 1 and 2 and in
// both right samples, and an empty one would leave the model with a demand to include nothing. The
// key serves only for display: it finds the Chinese name and stands beside it in brackets.
std::string art_style_block(const std::string& key, const std::string& k) {
  const std::string cn = jstr(ART_STYLE_CN_NAMES, key);
  std::string b = "\n★★★ 画风统一硬性约束（V1.0.7 A6，必须严格遵守，违反将导致全片画风混乱）★★★\n";
  b += "本项目选定的画风：" + cn + "（" + key + "）\n";
  b += "画风英文关键词（必须完整出现在每个图像提示词中）：" + k + "\n";
  b += "\n约束要求：\n";
  // Rules 1 and 2 ask for different positions, the closing keyword list for a person and the start
  // of the text for a scene. The right samples below follow the same positions, so a moved keyword
  // has to move in both.
  b += "1. 每个人物的 three_view_prompt 必须包含完整的画风关键词「" + k +
       "」，建议放在结尾的“关键词：...”部分\n";
  b += "2. 每个场景的 image_prompt 必须包含完整的画风关键词「" + k +
       "」，建议放在开头或紧跟环境描述之后\n";
  b += "3. 画风关键词必须完整出现，不能拆分、不能改写、不能省略任何一个词\n";
  b += "4. 输出前逐一检查每个 three_view_prompt 和 image_prompt 是否包含画风关键词，缺失的必须补上\n";
  // The wrong samples show the same person and the same bedroom as the right ones but carry no
  // style keywords, so that the contrast points the model to the missing part.
  b += "错误示例（禁止）：\n";
  b += "- three_view_prompt: \"白底真人三视角参考照，一位年轻中国女性，黑色长发，身穿灰色风衣。关键词："
       "photorealistic character reference photo, real person turnaround, live-action casting photo, "
       "single person, exactly 3 panels front side back, white background\"（缺少画风关键词）\n";
  b += "- image_prompt: \"深夜空荡的公寓卧室内部，墙壁斑驳... no people, empty scene, unoccupied\""
       "（缺少画风关键词）\n";
  b += "正确示例：\n";
  // The adjacent literals are joined into one text when compiled, so k is appended once, after the
  // last NOT term and before the closing quote. The comma and blank at the end of the last literal
  // keep k apart from that term.
  b += "- three_view_prompt: \"白底真人三视角参考照，一位年轻中国女性，黑色长发，身穿灰色风衣。关键词："
       "photorealistic character reference photo, real person turnaround, live-action casting photo, "
       "single person, one person only, same person three times, identical face identical clothes, "
       "exactly 3 panels, front view side view back view, three equal columns triptych layout, "
       "side by side left to right, white background, full body standing, east asian facial features, "
       "NOT multiple people, NOT group photo, NOT 4 views, NOT 6 views, NOT different persons, "
       "NO extra figures, NOT 3D render, NOT CGI, NOT cartoon, NOT anime, NOT illustration, NOT pixar, "
       "NOT chibi, NOT stylized, " +
       k + "\"\n";
  // Here k comes first and the literal after it supplies the comma. The sample still ends in "no
  // people, empty scene, unoccupied", as requirement 5 of kFullRequirements demands of a scene
  // image.
  b += "- image_prompt: \"" + k +
       ", 深夜空荡的公寓卧室内部，墙壁斑驳... no people, empty scene, unoccupied\"\n";
  b += "★★★ 画风一致性是全片质量基石，违反此约束将导致人物/场景/分镜图风格不一致 ★★★\n";
  return b;
}

// Closes the user text with the tag and appearance rules and the JSON shape. The five
// continuity_rules values appear twice, as a list and in the sample, and must agree. The crowd
// sample leaves out "single person" and "NOT multiple people" because a row of three soldiers
// would contradict them. Its crowd_count of 3 matches the three soldiers named in its
// three_view_prompt.
const char* kFullClosing = R"(
★标签是下游环节（分镜图生成）精确调用参考资产的关键标识，必须为每个角色和场景分配唯一标签。

★★★ V1.0.8 B2 人物特征最高权重约束 ★★★
appearance 是后续所有图像和视频中人物一致性的依据，必须做到：
1. 细节完整：发型（长度、颜色、样式）、上装与下装（颜色、材质、款式）、体型、肤色、外观年龄、配饰、特殊标记（疤痕、痣、胎记等）
2. 用视觉化、可复现的描述，不要用“气质出众”“很有魅力”这类抽象词
3. three_view_prompt 必须与 appearance 保持一致，不得互相矛盾
4. 主角 appearance 至少 50 字，配角至少 30 字

★★★ V1.0.8 B8 全自动模式输出 V2.0 continuity_rules ★★★
输出的顶层必须包含 continuity_rules 对象，含以下五个字段：
- character_consistency: "strict"
- scene_lighting_lock: true
- prop_tracking: 需要跨镜头追踪的重要道具名称列表，没有则为 []
- axis_rule: "180_degree"
- color_grading: "default"

★以下 JSON 格式仅为结构参考，角色必须严格基于剧本内容生成，不要生造剧本中不存在的角色。
输出如下 JSON：
{
  "continuity_rules": {
    "character_consistency": "strict",
    "scene_lighting_lock": true,
    "prop_tracking": ["重要道具名"],
    "axis_rule": "180_degree",
    "color_grading": "default"
  },
  "characters": [
    {
      "name": "角色名",
      "tag": "主角A",
      "role": "主角",
      "is_crowd": false,
      "appearance": "完整的外观描述（至少50字）",
      "personality": "性格特征",
      "three_view_prompt": "白底真人三视角参考照，[中文外观描述]。关键词：photorealistic character reference photo, real person turnaround, live-action casting photo, single person, one person only, same person three times, identical face identical clothes, exactly 3 panels, front view side view back view, three equal columns triptych layout, side by side left to right, white background, full body standing, consistent design, east asian facial features, NOT multiple people, NOT group photo, NOT 4 views, NOT 6 views, NOT different persons, NO extra figures, NOT 3D render, NOT CGI, NOT cartoon, NOT anime, NOT illustration, NOT pixar, NOT chibi, NOT stylized, no text, no words, no watermark"
    },
    {
      "name": "巡逻士兵",
      "tag": "群像A",
      "role": "群众",
      "is_crowd": true,
      "crowd_count": 3,
      "appearance": "群像的统一外观描述",
      "personality": "群像的整体特征",
      "three_view_prompt": "白底真人群像参考照，三名身穿统一制服的士兵并排站立，[中文外观描述]。关键词：photorealistic group character reference photo, multiple real people turnaround, live-action casting photo, group, white background, consistent design, east asian facial features, NOT 3D render, NOT CGI, NOT cartoon, NOT anime, NOT illustration, NOT pixar, NOT chibi, NOT stylized, no text, no words, no watermark"
    }
  ],
  "scenes": [
    {
      "scene_id": "S1",
      "tag": "场景A",
      "name": "场景名",
      "description": "场景描述",
      "image_prompt": "空无一人的[环境描述]，[光照]，[时间]，[氛围]，no text, no words, no letters, no watermark, no subtitles, no people, empty scene, unoccupied",
      "time_of_day": "白天/夜晚/黄昏",
      "mood": "氛围"
    }
  ]
}
)";

}  // namespace

// Builds the full variant in a fixed order: task line, project settings, script, requirements,
// style block if there is one, closing with the JSON shape, then the user's template. The outline
// is accepted but not read, which keeps the parameter list the same as that of
// local_characters_scenes_prompt; the script is the only source for the story.
PromptPair characters_scenes_prompt(const Json& meta, const Json& /*outline*/, const Json& script,
                                    const Json& tmpl) {
  const std::string key = style_key(meta);
  const std::string k = get_art_style_prompt(key);
  std::string u = "请基于剧本，生成人物设定（含三视图提示词）与场景设定。\n";
  u += "\n项目设定：\n" + dump(meta);
  u += "\n\n剧本：\n" + dump(script);
  u += kFullRequirements;
  // With no keywords for the style the whole block is left out. It goes before kFullClosing so
  // that the JSON shape stays the last of the built-in instructions.
  if (!k.empty()) u += art_style_block(key, k);
  u += kFullClosing;
  // The template is attached to the user text only. It lands behind the JSON sample, while the
  // system text stays the base prompt plus the line for this stage.
  return {inject_template(u, tmpl),
          with_stage_line(BASE_SYS,
                          "本阶段：从剧本抽取全部人物与场景（含群众/群像角色），"
                          "生成人物三视图提示词与场景图提示词，并为每个元素分配标签。")};
}

// A shorter request for the small model. It caps the lists at 3-8 speaking characters and 3-6
// places, fixes is_crowd to false and names the same JSON fields as the full variant except
// crowd_count. The image wording is not interchangeable between the two: this template contains
// "character sheet" and forbids "turnaround", while the full variant does the reverse.
PromptPair local_characters_scenes_prompt(const Json& meta, const Json& /*outline*/,
                                          const Json& script, const Json& tmpl) {
  // The project settings are used for the style keywords alone. Unlike the full variant, meta
  // itself is not dumped into the text, which keeps the prompt short.
  const std::string k = get_art_style_prompt(style_key(meta));
  std::string u = "请根据剧本内容，提取并生成人物和场景信息。\n";
  u += "\n剧本内容：\n" + dump(script);
  // The literal stops in the middle of a quoted template: its last character is the opening quote
  // of the image_prompt pattern. The style keywords follow directly, and the next literal supplies
  // the rest of the pattern and the closing quote, so the three pieces must stay in this order
  // with nothing between them.
  u += R"(

要求：
1. 人物：列出剧本中有台词的主要角色（3-8个即可，不用列路人甲）
   - name：纯中文角色名，禁止空格/括号/特殊字符
   - role：主角/配角/反派
   - appearance：发型、服装、年龄、体型，主角≥50字，配角≥30字
   - personality：一句话描述性格
   - three_view_prompt：必须以硬性约束开头，按此模板："HARD CONSTRAINT: EXACTLY 3 PANELS ONLY - LEFT=FRONT MIDDLE=SIDE RIGHT=BACK - NO EXTRA VIEWS. 角色三视图设定图，白色背景，同一人物正面、侧面(90 degree full profile)、背面三个角度全身并排展示。[外观描述]。photorealistic, 8k uhd, character sheet, three views, front side back, full body, consistent design. no text, no words, no letters, no watermark, no subtitles"
     ❌绝对禁止用：turnaround / multiple angles / quarter view / close-up
   - tag：按顺序写"主角A"、"主角B"、"配角A"
   - is_crowd：固定为 false
2. 场景：列出剧本中出现的主要地点（3-6个即可）
   - scene_id：S1, S2, S3...
   - name：纯中文场景名，禁止空格/括号/特殊字符
   - description：简单描述（30字左右）
   - image_prompt：按此模板：")";
  u += k;
  // Begins with the comma that separates the style keywords from the scene description. The
  // "{...}" further down stands for the continuity_rules defaults spelled out in point 3, so the
  // model has to take the values from there.
  u += R"(, [场景描述], photorealistic, cinematic, 8k uhd. no people, empty scene, unoccupied, no text, no words, no letters, no watermark, no subtitles"
   - tag：按顺序写"场景A"、"场景B"
   - time_of_day：白天/夜晚/黎明/黄昏
   - mood：氛围词，如紧张、温馨、压抑
3. continuity_rules：直接输出默认值即可：{"character_consistency": "strict", "scene_lighting_lock": true, "prop_tracking": [], "axis_rule": "180_degree", "color_grading": "default"}

输出JSON格式（只输出JSON）：
{
  "continuity_rules": {...},
  "characters": [
    {"name": "", "tag": "", "role": "", "is_crowd": false, "appearance": "", "personality": "", "three_view_prompt": ""}
  ],
  "scenes": [
    {"scene_id": "S1", "tag": "", "name": "", "description": "", "image_prompt": "", "time_of_day": "", "mood": ""}
  ]
}
)";
  // LOCAL_BASE_SYS forbids additional fields, so whatever a later stage needs from this answer has
  // to be listed in the JSON shape above.
  return {inject_template(u, tmpl),
          with_stage_line(LOCAL_BASE_SYS, "本阶段：从剧本中提取人物和场景信息，生成简单的外观描述。")};
}

}  // namespace orvane::stages
