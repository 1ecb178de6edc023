// Video prompt prompts: the full H3 variant and the one for the small local model.
#include "core/config.h"
#include "base/errors.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/shot_id.h"
#include "stages/prompts/llm_prompts.h"
#include "stages/prompts/llm_prompts_detail.h"

namespace orvane::stages {

using namespace prompts;

namespace {

// ---------------------------------------------------------------- local variant

const char* kLocalShared = R"P(4. shot_mode：固定填 "cut"
5. continuation_mode：固定填 "anchor"（独立镜头，不依赖前序镜头尾帧，避免级联失败）
6. dialogue_in_video：和分镜的dialogue完全一致，每条必须包含 speaker、line、start_sec、end_sec 四个字段，格式示例：[{"speaker": "角色名", "line": "纯台词内容", "start_sec": 1.0, "end_sec": 3.0}]；无对白的镜头填空数组 []
)P";

// Item 7 of the six-segment form, split where the style words go.
const char* kRef2vaVideoHead = R"P(7. ★★★ video_prompt：必须按 MiniMax H3 官方 Ref2VA 6段式自然语言字符串格式输出 ★★★
   video_prompt 是一个字符串，按以下固定顺序包含6段；每段以小写下划线段名加冒号单独成行开头，段与段之间空一行（JSON 字符串里写作 "\n\n"）：

subject_definitions:
<Subject 1> is 角色中文名, the character from <Picture 2>, 描述外貌/服装/身材.
<Picture 1> is the 场景名 scene reference image, providing environment and lighting.
<Audio 1> is the voice timbre reference for <Subject 1>, providing vocal characteristics for dialogue.
（每个角色一行，<Subject k> 对应 <Picture k+1>；场景写 <Picture 1> 这一行；有对白时才写 <Audio 1> 这一行；无角色的镜头只定义 <Picture 1>）

summary:
[reference generation + audio reference] The target video shows 角色中文名 doing 动作, using <Audio 1> as voice timbre reference.
（无对白的镜头任务类型写 [reference generation]，并且不写 using <Audio 1> 那一句）

retention_analysis:
<Subject 1> (appears in [Shot 1]): fully_preserved - identity, appearance retained.
<Picture 1>: fully_preserved - scene environment retained.
<Audio 1>: reference - voice timbre only, not copying original words.
（每个引用一行；有对白时才写 <Audio 1> 这一行）

detailed_description:
The target video is in a )P";

// Continues the sentence that the head leaves open at "in a ", so the art style text must be
// placed between the two with nothing else. It then carries items 8 to 12 and stops just after the
// opening quote of the image_prompt description; the caller has to add the style words and the
// closing quote. The "\n\n" sequences are raw text, so the model sees the backslash form it must
// write inside a JSON string.
const char* kRef2vaVideoTail = R"P( style, 8k uhd, highly detailed, cinematic film grain. [Shot 1] <Shot type and camera movement in English>. 角色中文名 (<Subject N>) does <action description in English>. The camera holds a static shot.
At 1.0-3.0 seconds, <Subject 1> (S1) <facial expression and action in English> says: <d>[Chinese] 纯台词内容</d>
（画风开场句写在 [Shot 1] 之前；运镜写一句：static 固定镜头，或 slow push-in with small amplitude 小幅慢推；有台词时写 "At X.X-Y.Y seconds, <Subject N> (S1) <facial expression and action in English> says: <d>[Chinese] 纯台词内容</d>"；无对白的镜头自然写出状态，如 "His lips stay closed and he does not speak."；后续时间段写 "[Shot 2] At 00:03.500, ..."，[Shot 1] 不带时间戳，[Shot 2] 起每段都带 At MM:SS.mmm 时间戳）

overall_soundscape:
Heavy footsteps on wooden floor, distant traffic hum, ambient room tone
（英文写环境音和动作物理声；无对白的镜头只写环境音）

non_diegetic_music:
Soft acoustic-guitar pattern at moderate tempo, joined by sparse upright-bass notes
（英文写情绪、节奏、乐器；没有音乐时写 N/A）

   语言规则：画面、运镜、光线、动作用英文；角色中文名保持中文；本项目画风关键词若是中文（如 水墨丹青）保持中文。
   ★★★ 关键铁律 ★★★
   - 段名只能用小写下划线形式：subject_definitions / summary / retention_analysis / detailed_description / overall_soundscape / non_diegetic_music
   - detailed_description 必须以 "The target video is in a ... style" 开头
   - [Shot 1] 不带时间戳；N≥2 的 [Shot N] 必须带时间戳，如 "[Shot 2] At 00:03.500"
   - 对白格式："(S1) says: <d>[Chinese] 台词</d>"，[Chinese] 后空一格紧接台词
   - 画风开场句必须写在 [Shot 1] 之前
   - video_prompt 是一个完整字符串，六段全部包含，段与段之间用 "\n\n" 分隔
   - video_prompt 文本中必须能看到角色中文名和纯台词内容
8. overall_soundscape：与 video_prompt 中 overall_soundscape 段内容相同（单独字段，供生产流水线使用）
9. non_diegetic_music：与 video_prompt 中 non_diegetic_music 段内容相同；没有音乐时填 "N/A"
10. picture_refs：图像编号定义，格式 "<Picture 1>=场景名场景图 | <Picture 2>=第一个角色名立绘 | <Picture 3>=第二个角色名立绘"；<Picture 1> 永远是场景图，<Picture 2> 起按角色顺序对应角色立绘；无角色的镜头只写 "<Picture 1>=场景名场景图"
11. speaker_ids：说话人编号，格式 "(S1)=角色名 | (S2)=角色名"；无对白的镜头填空字符串 ""
12. image_prompt：简单写")P";

// Items 7 to 12 for engines other than h3_ref2va, where video_prompt is plain prose instead of six
// named segments. The numbering follows on from items 1 to 3 in the caller and 4 to 6 in
// kLocalShared, so adding an item there means renumbering here and in the six-segment text. Like
// that text, it ends inside an open quote that the caller completes with the style words.
const char* kNaturalItems = R"P(7. video_prompt：画面+运镜+对白的自然语言描述（integrated_multimodal_description 内容）：
   - 开头写画风和景别，如 "A cinematic medium shot frames 角色中文名 as he does 动作描述. The camera holds a static shot."
   - 台词嵌入格式："(S1) says: <d>[Chinese] 纯台词内容</d>"
   - 无对白的镜头自然写出状态，如 "His lips stay closed and he does not speak."
   - 不要写 [Style]/[Shot]/[Light]/[Duration] 等分段标记
   - 文本中必须保留角色中文名和台词原文
8. overall_soundscape：环境音和动作物理声；无对白的镜头只写环境音，不写任何对白指令
9. non_diegetic_music：背景音乐；没有音乐时填 "N/A"
10. picture_refs：图像编号定义，格式 "<Picture 1>=第一个场景名场景图 | <Picture 2>=第一个角色名立绘 | <Picture 3>=第二个角色名立绘"；<Picture 1> 永远是场景图，<Picture 2> 起按角色顺序对应角色立绘；无角色的镜头只写 "<Picture 1>=场景名场景图"
11. speaker_ids：说话人编号，格式 "(S1)=角色名 | (S2)=角色名"；无对白的镜头填空字符串 ""
12. image_prompt：简单写")P";

// Start of the sample answer, shared by both local forms. It stops inside the h3_engine string, so
// the caller must follow with the engine name, the closing quote, duration_sec and the start of
// image_prompt. The matching tail for the chosen form then finishes the object.
const char* kLocalOutputHead = R"P(

输出JSON格式（只输出JSON，顶层是一个包含 shots 数组的对象）：
{
  "shots": [
    {
      "shot_id": "S1-1",
      "shot_mode": "cut",
      "continuation_mode": "anchor",
      "h3_engine": ")P";

// Begins by closing the image_prompt string that the caller left open, then opens video_prompt and
// runs up to the place for the style words. In this raw string each \n stays a backslash and an n,
// which keeps the sample valid JSON; real line breaks inside the value would not be.
const char* kRef2vaExampleVideoHead = R"P(",
      "video_prompt": "subject_definitions:\n<Subject 1> is 角色名, the character from <Picture 2>, short black hair, grey coat, slim build.\n<Picture 1> is the 场景名 scene reference image, providing environment and lighting.\n<Audio 1> is the voice timbre reference for <Subject 1>, providing vocal characteristics for dialogue.\n\nsummary:\n[reference generation + audio reference] The target video shows 角色名 doing 动作, using <Audio 1> as voice timbre reference.\n\nretention_analysis:\n<Subject 1> (appears in [Shot 1]): fully_preserved - identity, appearance retained.\n<Picture 1>: fully_preserved - scene environment retained.\n<Audio 1>: reference - voice timbre only, not copying original words.\n\ndetailed_description:\nThe target video is in a )P";

// Picks up straight after the style words, ends the video_prompt string and closes the shot, the
// list and the outer object. The spoken line appears twice and must agree: "At 1.0-3.0 seconds" in
// the text matches start_sec 1.0 and end_sec 3.0 in dialogue_in_video, which is the correspondence
// the model is asked to keep.
const char* kRef2vaExampleVideoTail = R"P( style, 8k uhd, highly detailed, cinematic film grain. [Shot 1] Medium shot, static camera. 角色名 (<Subject 1>) stands by the window and turns slowly. The camera holds a static shot. At 1.0-3.0 seconds, <Subject 1> (S1) frowns slightly and says: <d>[Chinese] 纯台词内容</d>\n\noverall_soundscape:\nHeavy footsteps on wooden floor, distant traffic hum, ambient room tone\n\nnon_diegetic_music:\nN/A",
      "dialogue_in_video": [{"speaker": "角色名", "line": "纯台词内容", "start_sec": 1.0, "end_sec": 3.0}],
      "overall_soundscape": "Heavy footsteps on wooden floor, distant traffic hum, ambient room tone",
      "non_diegetic_music": "N/A",
      "picture_refs": "<Picture 1>=场景图 | <Picture 2>=角色立绘",
      "speaker_ids": "(S1)=角色名"
    }
  ]
}
)P";

// Counterpart of the two six-segment example parts for the prose form. It has to follow the style
// words directly, because its first characters are the rest of the image_prompt value and the
// quote that closes it. No style words are needed inside its video_prompt, so one piece is enough
// where the other form takes two.
const char* kNaturalExampleTail = R"P(, simple action description",
      "video_prompt": "<Natural language description in English with 角色中文名 preserved>. (S1) says: <d>[Chinese] 纯台词内容</d>",
      "dialogue_in_video": [{"speaker": "角色名", "line": "纯台词内容", "start_sec": 1.0, "end_sec": 3.0}],
      "overall_soundscape": "Light rain on the window, distant traffic hum, ambient room tone",
      "non_diegetic_music": "N/A",
      "picture_refs": "<Picture 1>=场景图 | <Picture 2>=角色立绘",
      "speaker_ids": "(S1)=角色名"
    }
  ]
}
)P";

// ---------------------------------------------------------------- full variant

const char* kDefaultStyleKw =
    "photorealistic, realistic photography, natural lighting, 8k quality, highly detailed";

// Ends with the heading of the number mapping, so the JSON map from character names to <Subject N>
// has to come right after it. The N in these tags is literal text for the model; this block does
// not pass through fill.
const char* kRef2vaSyntax = R"P(
★★★ h3_ref2va 引擎专属语法（本镜头使用参考图生视频）★★★
你必须使用以下引用语法：
- <Picture 1> = 分镜首帧图（必填）
- <Picture 2> ~ <Picture N> = 角色立绘图（按 characters 顺序，每个角色一张）
- <Subject 1> ~ <Subject N> = 角色身份标签（编号与角色顺序一致，独立不可重排）

角色编号映射：
)P";

// Closes the reference block after the mapping. The custom raw string delimiter P is needed here:
// the text contains a closing bracket directly followed by a quote, as in "(S1)", which would end
// a plain raw literal. The two fields demanded here are the ones that video_prompts_prompt adds to
// the field list through {REF_FIELDS}, so both places have to change together.
const char* kRef2vaRules = R"P(
引用规则：提示词中图像必须用 <Picture N> 指代，角色必须用 <Subject N> 指代，例如："<Picture 1> 中，<Subject 1> 走向货架，<Subject 2> 从右侧走入"。
并且必须输出以下两个字段：
- subject_definitions："<Subject 1> 主角A 角色名A | <Subject 2> 配角A 角色名B"（标签 + 角色标签 + 角色名，用 " | " 连接）
- picture_refs："<Picture 1>=分镜首帧 | <Picture 2>=角色名A立绘 | <Picture 3>=角色名B立绘"（<Picture 1> 是分镜首帧图，<Picture 2> 起按角色顺序对应角色立绘）

★★★ @项目资产引用语法（可选，精确指定参考图，阶段一新增）★★★
- 提示词中可以写 "@角色名"（以该角色的立绘为参考）或 "@场景名"（以该场景图为参考），生产流水线会把它们解析成 <Picture N> 和 <Subject N> 标签
- 多个 @引用按出现顺序对应 <Picture N>（场景+角色混合编号）
- 仅 @角色名 计入 <Subject N> 编号（场景不计入 Subject）
- 不写 @引用时，流水线根据 characters_in_shot 和 scene_id 自动选择参考图
- @ 后的名字必须与人物文件和场景文件中的名字完全一致

★★★ 时序指令规范（精确动作+台词，必填）★★★
- 每个 [Shot N] 段都要用精确的时间戳描述动作和台词
- 动作写作 "At X.X-Y.Y seconds, <Subject N> performs action Z (emotion E)"，也可以用自然的中文描述
- 台词写在 <d>[Chinese] 台词</d> 标签中，如 "(S1) <d>[Chinese] 你还好吗？</d>"，也可以在标签前写时间戳和情绪
- 动作和台词可以合写在同一个带时间戳的句子中
- 时间戳必须与 dialogue_in_video 的 start_sec/end_sec 一致
- @引用模式下，角色写作 <Subject N> 标签，说话人写作 "(S1)"、"(S2)"
标签之外的文字（包括用中文写的表情、语气描述）视频模型都不会读出来，只有 <d>[Chinese] ...</d> 标签里的内容会被说出；这套写法取代旧的 "[zh]...[/zh]" 标签。
)P";

// Sections A to J and the output example; {KW} {CN} {COUNT} {ENGINE} {REF_FIELDS} are filled in.
const char* kVideoRules = R"P(

═══════════ H3 官方三字段 video_prompt 结构（V2.2.4 核心升级，废除8段式）═══════════
每个镜头的视频提示词严格使用以下三个字段；旧的八段式 "[Style]/[Shot]/[Sound]/[Music]/[Light]/[Environment]/[Detail]/[Duration]" 已废除，不得再使用。

字段 1: integrated_multimodal_description（画面+运镜+对白嵌入，长度500-1000字）
- 画面：构图、人物姿态、光线、环境、微动作
- 运镜：类型（Zoom In/Out、Push In、Pull Out、Pan、Tilt、Tracking、Static ...）+ 幅度（small/medium/large）+ 速度（slow/medium/fast）
- 有对白的镜头写作 "(SN) 描述 says: <d>[Chinese] 台词</d>"：says: 必须写（它会触发视频模型说话），标签必须是 "<d>[Chinese]...</d>"，不是 "[zh]"
- ★画风硬性规则：必须以本项目选定画风关键词「{KW}」开头
  本项目选定画风：{CN}
  非写实项目禁止出现 "photorealistic" 等写实词
- 开头示例：
  · "The target video is in a cinematic {KW} style, cold blue-teal color grading, the camera performs a slow Zoom In..."
  · "The target video is in a {KW} style, soft ambient light, the camera pushes in gently..."
  · "The target video is in a {KW} style, saturated colors, a medium-speed tracking shot follows..."

字段 2: overall_soundscape（环境音+动作声，必填非空，长度30-80字）
- 只写环境音和物理动作声；有对白的镜头，对白写在描述的标签里，这里只保留环境声
- 示例："雨点密集地敲打便利店的玻璃门，冰柜低沉嗡鸣，远处偶尔传来汽车驶过积水的声音"
- 示例："木地板上沉重的脚步声，椅子被拖动的摩擦声，窗外隐约的风声"

字段 3: non_diegetic_music（背景音乐，必填非空，长度30-60字）
- 情绪 + 节奏 + 乐器，三者缺一不可；确实没有音乐时写 "N/A"
- 示例："低沉压抑的大提琴长音，缓慢节奏，夹杂稀疏的钢琴单音，营造紧张不安的氛围"

★★★ V6.2.4 对白锁（使用 H3 官方三字段格式，最高优先级，必须严格遵守）★★★
(1) 描述中的每一句台词都必须包在 "<d>[Chinese] 台词</d>" 中，写法为说话人标记 "(S1)" + 自然描述 + "says:" + 标签；禁止 "<d>[zh] 台词</d>"、"[zh]台词[/zh]"，禁止省略 "says:"；不说话的角色要明确标出，如 "(S2) remains silent with closed lips, no speaking" 或 "其他角色嘴唇闭合不说话"
(2) 标签之外可以用中文描述表情、语气和动作；标签之内只能是台词本身
(3) 禁止没有台词的模糊说话（"角色说了些什么"、"角色低声回应"）：要么是带 "says:" 的标签台词，要么明确写 "lips remain closed, no speaking"
(4) 对白为空的镜头，描述中不得出现以下任何词（它们会让视频模型开口说话）：说道/喊道/怒道/冷声道/缓缓道/低声道/轻声道/厉声道/颤声道/沉声道/开口/怒吼/低吼/咆哮/嘶吼/呐喊/低语/诉说/质问/宣告/回应/询问/追问/说话/讲话/出声/发声/念出/唱出/嘴唇/口型/张嘴/闭嘴
    改用非说话动词（凝视、看向、转身、皱眉、沉思），或写 "His lips stay closed and he does not speak"
    错误示例："他低声道了一句，随即转身离开"
    正确示例："He glances at the door, frowns, then turns and walks away. His lips stay closed and he does not speak."
(5) 台词开始前留0.3-0.5秒口型准备，台词结束后留0.3-0.5秒闭口，不得贴着镜头边界
(6) 标签内不得换行，台词紧跟在 "[Chinese]" 后的一个空格之后："<d>[Chinese] 台词内容</d>"

═══════════ 对白时序写入规则（有对白时必嵌，最高优先级）═══════════
唯一正确的两种写法：
- "(SN) 语气/情绪描述 says: <d>[Chinese] 台词内容</d>"
- "At X.X-Y.Y seconds, <Subject N> (SN) speaks with [emotion] and says: <d>[Chinese] 台词内容</d>"
单人示例："(S1) 声音颤抖，带着哭腔 says: <d>[Chinese] 你为什么不告诉我？</d>"
双人示例："At 1.5-3.0 seconds, <Subject 1> (S1) speaks with anger and says: <d>[Chinese] 你给我站住！</d> At 3.6-5.0 seconds, <Subject 2> (S2) speaks with cold indifference and says: <d>[Chinese] 我没空陪你闹。</d>"
规则：
1. 说话人用 "(S1)"、"(S2)" 标记，按出场顺序编号
2. 必须有 "says:"
3. 标签内的台词不得换行
4. 标签之外都是描述
5. 秒数必须与 dialogue_in_video 一致
6. 使用 h3_ref2va 时，角色优先写作 <Subject N> 标签
7. 不说话的角色必须明确静默："closed lips, no speaking" 或 "嘴唇闭合不说话"
8. 禁止模糊说话（"mumbles something"、"responds vaguely"）
完整示例一（单人对白）：
"The target video is in a cinematic {KW} style. [Shot 1] Medium close-up, the camera pushes in slowly with small amplitude. <Picture 1> 中，<Subject 1> stands by the counter, fingers tightening around a receipt, gaze locked directly at <Subject 2> off-screen. At 1.5-3.2 seconds, <Subject 1> (S1) speaks with trembling anger and says: <d>[Chinese] 你到底想怎么样？</d> <Subject 2> remains silent with closed lips, no speaking."
完整示例二（双人对白）：
"The target video is in a cinematic {KW} style. [Shot 1] Medium shot, static camera. <Picture 1> 中，<Subject 1> sits on the right side of the table, <Subject 2> sits across from her. At 1.2-2.8 seconds, <Subject 1> (S1) leans forward, eyes fixed unblinkingly on <Subject 2>, and says: <d>[Chinese] 那天晚上你在哪里？</d> At 3.4-5.0 seconds, <Subject 2> (S2) eyes darting glancing up quickly then away, and says: <d>[Chinese] 我在家。</d>"
完整示例三（无对白）：
"The target video is in a cinematic {KW} style. [Shot 1] Wide shot, a slow tracking shot follows him along the rainy street. Neon reflections ripple in the puddles as he walks, his hand gripping the collar of his coat. He stops at the corner and looks up at the dark window. His lips stay closed and he does not speak."
注意：无对白镜头避免一切关于嘴唇、说话或沉默的词。

★★★ V6.2.2 镜头空间连续性提示词规则 ★★★
(1) anchor 镜头（h3_ref2va）开头写明每个角色的准确位置、朝向和姿态；反应镜头切回时写同样的位置
(2) continue_tail 镜头（h3_i2v）以 "Continuing from the previous shot: 角色保持上一镜结尾姿态..." 开头，从尾帧开始，不改变位置和姿态；不使用 <Picture N> 场景参考（首帧就是尾帧），通过 <Subject N> 标签保持外观；它的 image_prompt 不需要写场景构图
(3) 两人及以上、且不是特写的镜头，在景别词之后写 "Exactly N characters in frame:" 并列出每个角色的位置，N 等于 characters_in_shot 的人数。三人示例："Medium shot. Exactly 3 characters in frame: <Subject 1> stands right of center, <Subject 2> in the left third of frame, <Subject 3> behind <Subject 1>, upper body visible."
(4) 中景和近景多人镜头的站位：两人时，不说话的人在对侧三分之一处或过肩，至少占画面15%；三人及以上时，两个不说话的人不能在同一侧边缘（三角站位或前后景分层）；禁止 "far left edge"、"far right edge"、"extreme edge"、"barely visible"、"out of focus at the edge"、"最左边缘"、"最右边缘"、"边缘虚焦"；安全写法 "in the left/right third of frame"、"over <Subject N>'s shoulder"、"behind <Subject N>, upper body visible"、"partially visible in the doorway"
(5) 景别与人数：close-up 1人；close shot 1-2人；medium-close 和 medium 所有在场角色入画（不说话的人至少占15%）；wide 和 extreme wide 所有角色完整入画
(6) 禁止模糊方位（"beside"、"near"、"around"、"旁边"、"附近"、"周围"），只用精确方位（"behind"、"in front of"、"to the left of"、"to the right of"、"across from"、"在XX身后"、"在XX对面"），并与连续性规则 axis_rule 一致
(7) 每个多人描述末尾追加："no extra people, no duplicate characters, no background clones, no additional figures, no repeated faces, only the N named characters appear in frame"
(8) 说话角色写四个要素：位置与姿态、表情与动作、看向目标角色的视线、与视线一致的身体朝向；说话人的视线从以下写法中选择："gaze locked directly at <Subject N>"、"eyes fixed unblinkingly on <Subject N>"、"eyes darting away refusing to meet gaze (刻意回避场景)"；按情绪选用九种标准视线：
    1. 怒：gaze locked eyes burning
    2. 质问：gaze fixed cold piercing stare
    3. 心虚辩解：eyes darting glancing up quickly then away
    4. 悲伤：tear-filled eyes gazing pleadingly
    5. 不屑：eyes narrowed contempt gaze cutting sideways
    6. 关心：soft gentle eyes focused
    7. 震惊：wide eyes locked in disbelief
    8. 坚定：steady unwavering gaze
    9. 刻意回避：eyes darting everywhere gazing at floor/desk deliberately avoiding
    正反打中，说话人看向画外的听者，听者看向画外的说话人，绝不看镜头；禁止 "facing camera"、"looking forward"、"facing forward"、"faces viewer"、"looking ahead"；听者要有反应视线
(9) 每个对白描述末尾追加："intense eye contact between the speaking character and the listening character, gaze direction clearly and unambiguously indicates who is speaking to whom, no character looks directly into the camera lens, eyes consistently directed toward the dialogue partner, body orientation of each character matches their gaze direction perfectly, no face-body orientation mismatch"
(10) 道具接触状态跨镜头延续；只有 shot_type 为特写的镜头可以只出现一个人；动作从稳定姿态开始，不得从剧烈动作的中途续接

═══════════ 字段要求 ═══════════
- duration_sec：从分镜表直接复制，不得修改
- h3_engine：从分镜表直接复制（cut→h3_i2v/h3_ref2va/h3_t2va），不得修改
- image_prompt：首帧图提示词（构图、人物姿态、光线、场景），★必须包含画风关键词 {KW}，结尾加 no text, no words, no letters, no watermark
- integrated_multimodal_description：画面+运镜+对白嵌入，500-1000字
- dialogue_in_video：与分镜表的对白完全一致（speaker/line/start_sec/end_sec），无对白为空数组
- overall_soundscape：环境音+动作声，必填非空，30-80字
- non_diegetic_music：背景音乐，必填非空，30-60字，无音乐写 N/A
{REF_FIELDS}

★视频提示词质量要求（核心）：
- 描述一个有开始有结束的完整动作
- 运镜写明方向和速度
- 与前后镜头衔接：开头承接上一镜的结尾，结尾为下一镜的开头做准备
- 全片保持统一的视觉风格，动作前后一致
- 运镜服务叙事：推镜表现情绪，拉镜交代环境，摇镜展示空间，固定镜头表现凝视
- image_prompt 的景别必须与分镜表的 shot_type 一致
- 视频模型能理解中文，中英文混写没有问题

★★★ V6.2.4 输出前自检（发现问题必须自行修正后再输出）★★★
1. 多人且非特写的镜头是否写了 "Exactly N characters in frame:"？
2. 是否没有禁用的边缘词？两个不说话的人是否没有挤在同一侧边缘？
3. 景别与入画人数是否匹配？
4. 方位词是否精确？
5. 多人描述末尾是否追加了人数锁定句？
6. 对白锁：每句台词是否都是 "(SN) ... says: <d>[Chinese] 台词</d>"？无对白镜头是否没有出现禁用词表中的词？
7. continue_tail 镜头是否以 "Continuing from the previous shot:" 开头？
8. 每个说话人是否写全了四个要素？
9. 视线是否锁定对话对象，没有看镜头？
10. 对白描述末尾是否追加了眼神交流句？
11. 是否以「{KW}」画风关键词开头？非写实项目是否没有出现 photorealistic/real photo？
12. 三个字段是否齐全？是否没有残留的八段式标签？
★发现任何一项不通过，必须自行修正后再输出★

★重要：只输出视频提示词表，不要输出 characters/scenes/storyboard 等其他内容。
★为每个分镜生成一条记录，shot_id 与分镜表一致。
★必须覆盖所有 {COUNT} 个shot，输出的shots数量必须等于 {COUNT}。

★★★ V2.2 镜头模式说明（统一 cut 切镜，废除 long_take 长镜头）★★★
- 所有镜头都是 "cut"，h3_engine 沿用分镜表中的值
- 不输出 keyframes 或 segments 列表
- 长动作已在分镜表中拆分
- 10秒铁律：每个 duration_sec 最多10秒（8秒最佳，10秒可以容忍），不再按镜头类型设上限
- 超过10秒的镜头拆成子镜头，后缀 -A/-B/-C，每个5-10秒（8秒最佳），可自由组合（7+5、6+6、8+5+5、10+5），前一个的结尾姿态等于后一个的开头姿态

★★★ V6.3 新增：时间轴分段（timeline）字段（必填）★★★
每个镜头都要输出 timeline：2-4个连续的子段。
拆分规则：
(1) 动作状态变化处拆分
(2) 景别变化处拆分
(3) 台词的开始和结束处拆分（说话前、说话中、说话后）
(4) 每段2-4秒，不得短于1.5秒，也不得长于4秒
(5) 子段之间不得出现位置或动作跳变
(6) 2-4个子段；5秒及以下的镜头可以输出空列表
子段格式（键的顺序固定）：
- segment_id："S{n}-{m}-A"，即镜头 shot_id 加段字母，第一段 A，之后依次 B、C
- start_sec / end_sec：保留一位小数，连续无间隙，第一段从 0.0 开始，最后一段结束于镜头的 duration_sec
- sub_prompt：英文；只写 "[Shot N]" 段的正文（如 "[Shot 1-A]"）、"[Detail]" 段和 "[Duration]" 段；不写 "[Style]"、"[Sound]"、"[Music]"、"[Light]"、"[Environment]" 段（它们继承自镜头）；台词使用上面的标签写法；无对白的子段不得出现说话相关的词
- action：该段的核心动作，简短中文
- camera：该段的运镜，简短中文
- has_dialogue：该段是否有台词（true/false）
- continuation_mode：第一段为 "anchor"；之后的段姿态延续时为 "continue_tail"，切到另一个角色、构图或反应镜头时为 "anchor"；快速动作（出拳、转身、奔跑）之后绝不用 "continue_tail"
示例（8秒镜头拆成3段）：
"timeline": [
  {"segment_id": "S2-1-A", "start_sec": 0.0, "end_sec": 2.5, "sub_prompt": "[Shot 1-A] Medium shot, <Subject 1> pushes the door open and steps in. [Detail] Rain drips from her coat. [Duration] 2.5s", "action": "推门进屋", "camera": "固定镜头", "has_dialogue": false, "continuation_mode": "anchor"},
  {"segment_id": "S2-1-B", "start_sec": 2.5, "end_sec": 5.5, "sub_prompt": "[Shot 1-B] The camera pushes in slowly as she stops and looks at <Subject 2>. [Detail] Her fingers tighten on the umbrella. [Duration] 3.0s", "action": "停步凝视", "camera": "缓慢推进", "has_dialogue": false, "continuation_mode": "continue_tail"},
  {"segment_id": "S2-1-C", "start_sec": 5.5, "end_sec": 8.0, "sub_prompt": "[Shot 1-C] Close shot, <Subject 1> (S1) says: <d>[Chinese] 我回来了。</d> [Detail] Her voice is soft and tired. [Duration] 2.5s", "action": "轻声开口", "camera": "固定镜头", "has_dialogue": true, "continuation_mode": "continue_tail"}
]
★timeline 为必填字段；短镜头（≤5秒）若无需拆分，输出空数组 "timeline": []
★timeline 各子段 start_sec/end_sec 必须连续无间隙，覆盖整个镜头时长。
★子段 sum(end_sec - start_sec) 必须等于父镜头 duration_sec。

输出如下 JSON（顶层只有 shots 数组）：
{
  "shots": [
    {
      "shot_id": "S1-1",
      "shot_mode": "cut",
      "continuation_mode": "anchor",
      "h3_engine": "{ENGINE}",
      "duration_sec": 8,
      "timeline": [
        {"segment_id": "S1-1-A", "start_sec": 0.0, "end_sec": 3.0, "sub_prompt": "[Shot 1-A] Wide shot, <Subject 1> walks slowly along the rainy street. [Detail] Neon reflections ripple in the puddles. [Duration] 3.0s", "action": "雨中缓行", "camera": "跟拍", "has_dialogue": false, "continuation_mode": "anchor"},
        {"segment_id": "S1-1-B", "start_sec": 3.0, "end_sec": 5.5, "sub_prompt": "[Shot 1-B] He stops at the corner and looks up at the dark window. [Detail] Rain runs down his collar. [Duration] 2.5s", "action": "驻足抬头", "camera": "固定镜头", "has_dialogue": false, "continuation_mode": "continue_tail"},
        {"segment_id": "S1-1-C", "start_sec": 5.5, "end_sec": 8.0, "sub_prompt": "[Shot 1-C] The camera pushes in slowly on his face. [Detail] His jaw tightens. [Duration] 2.5s", "action": "凝视窗口", "camera": "缓慢推进", "has_dialogue": false, "continuation_mode": "continue_tail"}
      ],
      "image_prompt": "wide shot, a man in a dark coat walking alone on a rainy neon street at night, reflections in puddles, {KW}, no text, no words, no letters, no watermark, no subtitles",
      "integrated_multimodal_description": "The target video is in a {KW} style, 8k uhd, highly detailed. [Shot 1] Wide shot, a slow tracking shot follows <Subject 1> along the rainy street at night, neon reflections rippling in the puddles, cold blue light on his wet coat. He stops at the corner, looks up at the dark window, and the camera pushes in slowly on his face as his jaw tightens. His lips stay closed and he does not speak.",
      "dialogue_in_video": [],
      "overall_soundscape": "密集的雨声打在伞面和地面积水上，远处车辆驶过溅起水花，霓虹灯管轻微的电流嗡鸣",
      "non_diegetic_music": "低沉缓慢的大提琴长音，夹杂稀疏的钢琴单音，孤独压抑"
    },
    {
      "shot_id": "S2-1",
      "shot_mode": "cut",
      "continuation_mode": "anchor",
      "h3_engine": "{ENGINE}",
      "duration_sec": 7,
      "timeline": [
        {"segment_id": "S2-1-A", "start_sec": 0.0, "end_sec": 1.5, "sub_prompt": "[Shot 1-A] Medium shot. Exactly 2 characters in frame: <Subject 1> sits on the right side of the table, <Subject 2> sits across from her. [Detail] A cup of tea steams between them. [Duration] 1.5s", "action": "隔桌对坐", "camera": "固定镜头", "has_dialogue": false, "continuation_mode": "anchor"},
        {"segment_id": "S2-1-B", "start_sec": 1.5, "end_sec": 4.0, "sub_prompt": "[Shot 1-B] <Subject 1> (S1) leans forward, gaze locked directly at <Subject 2>, and says: <d>[Chinese] 那天晚上你在哪里？</d> [Detail] <Subject 2> remains silent with closed lips, no speaking. [Duration] 2.5s", "action": "质问对方", "camera": "固定镜头", "has_dialogue": true, "continuation_mode": "continue_tail"},
        {"segment_id": "S2-1-C", "start_sec": 4.0, "end_sec": 7.0, "sub_prompt": "[Shot 1-C] The camera pushes in slowly on <Subject 2>, eyes darting glancing up quickly then away. [Detail] His fingers tap the cup. [Duration] 3.0s", "action": "躲闪目光", "camera": "缓慢推进", "has_dialogue": false, "continuation_mode": "continue_tail"}
      ],
      "image_prompt": "medium shot, a young woman and a man sitting across a wooden table, warm lamp light, tense atmosphere, {KW}, no text, no words, no letters, no watermark, no subtitles",
      "integrated_multimodal_description": "The target video is in a {KW} style, 8k uhd, highly detailed. [Shot 1] Medium shot, static camera. Exactly 2 characters in frame: <Subject 1> sits on the right side of the table, <Subject 2> sits across from her, a cup of tea steaming between them under warm lamp light. At 1.5-3.5 seconds, <Subject 1> (S1) leans forward, gaze fixed cold piercing stare at <Subject 2>, and says: <d>[Chinese] 那天晚上你在哪里？</d> <Subject 2> remains silent with closed lips, no speaking, eyes darting glancing up quickly then away. no extra people, no duplicate characters, no background clones, no additional figures, no repeated faces, only the 2 named characters appear in frame. intense eye contact between the speaking character and the listening character, gaze direction clearly and unambiguously indicates who is speaking to whom, no character looks directly into the camera lens, eyes consistently directed toward the dialogue partner, body orientation of each character matches their gaze direction perfectly, no face-body orientation mismatch",
      "dialogue_in_video": [{"speaker": "林晚", "line": "那天晚上你在哪里？", "start_sec": 1.5, "end_sec": 3.5}],
      "overall_soundscape": "台灯电流的轻微嗡鸣，茶杯放在木桌上的轻响，窗外隐约的雨声",
      "non_diegetic_music": "低音弦乐持续铺底，节奏缓慢压抑，偶有一声钢琴重音"
    },
    {
      "shot_id": "S2-2",
      "shot_mode": "cut",
      "continuation_mode": "anchor",
      "h3_engine": "{ENGINE}",
      "duration_sec": 5,
      "timeline": [],
      "image_prompt": "close-up, a man's hand tightening around a teacup, warm lamp light, {KW}, no text, no words, no letters, no watermark, no subtitles",
      "integrated_multimodal_description": "The target video is in a {KW} style, 8k uhd, highly detailed. [Shot 1] Close-up, the camera pushes in slowly with small amplitude on <Subject 2>'s hand as his fingers tighten around the teacup, the tea trembling slightly under warm lamp light. His lips stay closed and he does not speak.",
      "dialogue_in_video": [],
      "overall_soundscape": "茶杯与桌面轻微碰撞的声音，台灯的嗡鸣，窗外的雨声渐弱",
      "non_diegetic_music": "单一的钢琴低音缓慢重复，紧张而克制"
    }
  ]
}
)P";

// JSON indented by one space per level (the storyboard and the subject map).
std::string dump_indent1(const Json& v) {
  DumpOptions o;
  o.indent = 1;
  return dumps(v, o);
}

// Replaces the markers pair by pair, each pass working on the output of the last. In
// video_prompts_prompt {KW} comes first, so the style words are scanned again for the later
// markers, while text inserted by the final pair is not. Braces without a pair survive, which the
// rules rely on: "S{n}-{m}-A" and the JSON sample must reach the model unchanged.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) text = utf8::replace(text, key, value);
  return text;
}

}  // namespace

// Reduces the storyboard to what the video stage needs, numbers the characters, and wraps both in
// the full rule text. Style and engine are settled first, because the slim shots, the rules and
// the sample answer repeat them. The shot loop then yields two parallel lists, ids and slim
// records, and the character loops yield the subject numbers and the appearance notes. The
// reference syntax is added for h3_ref2va alone. The scenes argument is accepted but not read.
PromptPair video_prompts_prompt(const Json& meta, const Json& storyboard, const Json& characters,
                                const Json& /*scenes*/, const Json& fps, const std::string& engine,
                                const Json& tmpl) {
  // These checks reject input of the wrong type before any member is read. Empty records still
  // pass: without a shots member the shot count is 0 and the id list is empty.
  if (!meta.is_object()) throw TypeError("meta must be a record");
  if (!storyboard.is_object() || !characters.is_object())
    throw TypeError("storyboard and characters must be records");
  const std::string style = jstr(meta, "art_style");
  const std::string art_style_en = get_art_style_prompt(style);
  // The Chinese display name is looked up with the same style id as the English keywords. The two
  // lookups are independent, so each has its own fallback: the keywords on the next line, the
  // display name where the rules are filled.
  const std::string art_style_cn = jstr(ART_STYLE_CN_NAMES, style);
  // The rules order the model to start each description with these keywords, so they must not be
  // blank; a style without keywords falls back to the photographic set.
  const std::string style_kw = art_style_en.empty() ? kDefaultStyleKw : art_style_en;
  // Accepts four engine names and turns anything else, including empty text, into h3_i2v. From
  // here on eng is used instead of the argument, so the header, the slim shots and the sample
  // answer name the same engine.
  const std::string eng = (engine == "h3_i2v" || engine == "h3_fl2v" || engine == "h3_ref2va" ||
                           engine == "h3_t2va")
                              ? engine
                              : "h3_i2v";
  // A null fps means the configured default; any other value is printed as given.
  const std::string fps_text = fps.is_null() ? std::to_string(VIDEO_FPS) : num_text(fps);

  const Json& shots = member_or(storyboard, "shots", Json::array());
  Json all_shot_ids = Json::array(), slim_shots = Json::array();
  // Walks by index because a continue_tail shot also needs the record just before it.
  for (size_t i = 0; i < shots.size(); ++i) {
    const Json& sh = shots[i];
    // An id is added for each shot even when it is missing, as empty text, so the list stays as
    // long as the announced count. Repeated ids are kept too.
    all_shot_ids.push_back(member_or(sh, "shot_id", ""));
    const Json mode = member_or(sh, "continuation_mode", "anchor");
    // Anything other than the exact text "continue_tail" is handled like an independent shot,
    // although the original mode value is still passed on in the slim record.
    const bool tail = mode == "continue_tail";
    // The model sees just the storyboard members copied here, so a new one that the rules refer to
    // must be added to this record. shot_mode is always written as "cut", whatever the storyboard
    // holds. A tail shot is forced to h3_i2v because it starts from the last frame of the clip
    // before it: with h3_ref2va chosen, an anchor S1-3-A keeps h3_ref2va and its continue_tail
    // S1-3-B gets h3_i2v.
    Json slim = {{"shot_id", member_or(sh, "shot_id", "")},
                 {"scene_id", member_or(sh, "scene_id", "")},
                 {"duration_sec", member_or(sh, "duration_sec", DEFAULT_CLIP_SECONDS)},
                 {"continuation_mode", mode},
                 {"characters_in_shot", member_or(sh, "characters_in_shot", Json::array())},
                 {"action", member_or(sh, "action", "")},
                 {"dialogue", member_or(sh, "dialogue", Json::array())},
                 {"shot_mode", "cut"},
                 {"h3_engine", tail ? "h3_i2v" : eng}};
    // A tail shot also carries the action and id of its predecessor, so the model can begin from
    // the pose that shot ends in. The predecessor is the previous entry in list order, not one
    // worked out from the id suffix, so the order of the storyboard matters. The index test is
    // needed because i is unsigned: at 0, i - 1 would wrap to a huge index. A tail in first
    // position simply has no such members.
    if (tail && i > 0) {
      slim["prev_shot_action"] = member_or(shots[i - 1], "action", "");
      slim["prev_shot_id"] = member_or(shots[i - 1], "shot_id", "");
    }
    slim_shots.push_back(std::move(slim));
  }
  // Two views of the same character list: names to <Subject N> tags, used in the reference block
  // for h3_ref2va, and names to appearance text, shown for all engines.
  Json char_subject_map = Json::object(), appearance = Json::object();
  const Json& chars = member_or(characters, "characters", Json::array());
  // The number is the position in the list plus one, and skipped entries still use up their
  // number. If the second of three characters has an empty name, the third is still <Subject 3>,
  // in line with the rule that the numbering follows the character order and must not be
  // rearranged. When two characters share a name, the later number replaces the earlier one.
  for (size_t k = 0; k < chars.size(); ++k) {
    const Json& name = jget(chars[k], "name");
    // Empty, null and non-text names get no tag, since there is no name for the model to match
    // against.
    if (truthy(name) && name.is_string())
      char_subject_map[name.get<std::string>()] = "<Subject " + std::to_string(k + 1) + ">";
  }
  for (const Json& c : chars) {
    // This loop is stricter than the one above: an entry that is not a record, or has no name
    // member at all, stops the whole prompt. The test also protects the next line, because reading
    // a missing key from a const JSON object with square brackets is undefined behaviour. A name
    // that is present but null or empty passes.
    if (!c.is_object() || !c.contains("name")) throw KeyError("name");
    const Json& name = c["name"];
    // Object keys must be text, so a number or null as name is converted with py::str first. A
    // repeated name overwrites the earlier appearance, just as it does in the subject map.
    appearance[name.is_string() ? name.get<std::string>() : py::str(name)] =
        member_or(c, "appearance", "");
  }
  // Taken from the same list as the ids and slim records, so the number the model must match
  // always equals the number of shots it is shown.
  const std::string count = std::to_string(shots.size());
  // One flag controls both the reference block and the two extra entries in the field list. They
  // belong together, as the block demands the output fields that the list describes.
  const bool ref2va = eng == "h3_ref2va";

  std::string u = "请为每个分镜生成「首帧图提示词」与「H3 官方三字段视频提示词 + timeline 时间轴分段」。\n\n"
                  "项目设定（fps=" + fps_text + ", H3引擎=" + eng + "）：\n";
  u += dump(meta);
  // The double braces build an object with the single member "shots", so the input has the same
  // outer shape as the answer the model is asked to give.
  u += "\n\n分镜表（精简版，含action/dialogue/shot_mode/h3_engine/keyframes）：\n" +
       dump_indent1(Json{{"shots", slim_shots}});
  u += "\n\n人物外观参考：\n" + dump_stream(appearance) + "\n";
  // The order is fixed by the text: the syntax part ends with the mapping heading, the map
  // follows, and the rules then refer back to those numbers. Other engines go straight from the
  // appearance notes to the coverage demand.
  if (ref2va) u += kRef2vaSyntax + dump_indent1(char_subject_map) + "\n" + kRef2vaRules;
  // The count and the exact ids are given together, so the model can check both the length of its
  // answer and which shots it must contain. The rules repeat the count through {COUNT}.
  u += "\n★★★ 覆盖要求（核心约束）★★★\n分镜表共有 " + count +
       " 个shot，必须为每一个shot都生成视频提示词，不得遗漏。\n必须覆盖的shot_id列表：\n" +
       dump_stream(all_shot_ids);
  // Only the rules pass through fill. The project settings, actions and dialogue are already in u,
  // and a marker-like text in them is left alone. For an engine other than h3_ref2va, {REF_FIELDS}
  // becomes empty and leaves just a blank line in the field list. {ENGINE} puts the resolved
  // engine into the sample shots, all of which are anchors, so the h3_i2v override for tails does
  // not arise there.
  u += fill(kVideoRules,
            {{"{KW}", style_kw},
             {"{CN}", art_style_cn.empty() ? "写实摄影(realistic)" : art_style_cn},
             {"{COUNT}", count},
             {"{ENGINE}", eng},
             {"{REF_FIELDS}", ref2va ? "- subject_definitions：h3_ref2va 必填，<Subject N> 角色编号定义\n"
                                       "- picture_refs：h3_ref2va 必填，<Picture N> 图像编号定义"
                                     : ""}});
  return {inject_template(u, tmpl),
          with_stage_line(BASE_SYS, "本阶段：为每个分镜生成 H3 视频生成提示词（H3官方三字段格式 + V6.3 timeline 时间轴分段）。时长与对白时序必须严格对应。部分镜头可能无对白（纯动作/氛围），dialogue_in_video 为空数组。只输出视频提示词JSON，不要重复人物/场景/分镜表。")};
}

// Assembles the prompt from fixed text pieces that are cut in the middle of sentences and JSON
// strings, with the style words and engine name placed in the gaps. Unlike the full variant it
// passes the storyboard on whole, adds no previous-shot members and writes the engine name exactly
// as received. Any engine other than h3_ref2va gets the prose form. Neither scenes nor fps is
// read.
PromptPair local_video_prompts_prompt(const Json& meta, const Json& storyboard,
                                      const Json& characters, const Json& /*scenes*/,
                                      const Json& /*fps*/, const std::string& engine,
                                      const Json& tmpl) {
  if (!meta.is_object()) throw TypeError("meta must be a record");
  const std::string art = get_art_style_prompt(jstr(meta, "art_style"));
  Json char_info = Json::array();
  // Characters are optional here: a value that is not a record leaves the list empty, where the
  // full variant throws TypeError.
  if (characters.is_object()) {
    // Raised before use, so the first character gets idx 1 and matches <Subject 1> in the note
    // below the list. Characters without a name are listed too, with empty text, and keep their
    // place in the numbering.
    int64_t idx = 0;
    for (const Json& c : member_or(characters, "characters", Json::array()))
      char_info.push_back(
          {{"idx", ++idx}, {"name", member_or(c, "name", "")}, {"tag", member_or(c, "tag", "")}});
  }
  const bool ref2va = engine == "h3_ref2va";

  std::string u = "请为每个分镜镜头生成视频提示词，必须严格按照要求填写所有字段。\n\n分镜表：\n" +
                  dump(storyboard);
  u += "\n\n角色列表：\n" + dump(char_info);
  // Items 1 to 3 are written here because the third contains the engine name; the fixed items 4 to
  // 6 follow from kLocalShared, and the branch below supplies 7 to 12.
  u += "\n（角色编号：<Subject 1>对应第一个角色，<Subject 2>对应第二个，以此类推）\n\n"
       "★★★ 必填字段要求（缺一个都会失败）：\n"
       "1. shot_id：和分镜完全一致\n"
       "2. duration_sec：和分镜完全一致\n"
       "3. h3_engine：\"" + engine + "\"\n";
  u += kLocalShared;
  // Both branches emit the same sequence: the item texts, the end of the image_prompt item, the
  // start of the sample, and its tail. Each piece opens or closes a quote for its neighbour, so
  // moving or dropping one breaks the sample JSON.
  if (ref2va) {
    // The style words fill the gap in "The target video is in a ... style", the sentence that the
    // rules require at the start of detailed_description.
    u += kRef2vaVideoHead + art + kRef2vaVideoTail;
    // Completes item 12, whose opening quote is the last character of the text before it.
    u += art + ", 动作描述, no text, no watermark, no subtitles\"";
    // Finishes the h3_engine string, adds duration_sec and leaves image_prompt open after its last
    // words. The closing quote is the first character of the example part appended next.
    u += kLocalOutputHead + engine + "\",\n      \"duration_sec\": 6,\n      \"image_prompt\": \"" +
         art + ", simple action description, no text, no watermark, no subtitles";
    // The style words go in once more, so the sample video_prompt shows the same opening sentence
    // that the rules ask for.
    u += kRef2vaExampleVideoHead + art + kRef2vaExampleVideoTail;
  } else {
    // The prose form has no fixed place for the style words inside item 7, so they are inserted
    // just twice, both times for image_prompt.
    u += kNaturalItems;
    u += art + ", 动作描述\"";
    // Stops directly after the style words, still inside the image_prompt string. Here the
    // remaining words and the closing quote come from the tail constant, whereas the branch above
    // writes those words itself.
    u += kLocalOutputHead + engine + "\",\n      \"duration_sec\": 6,\n      \"image_prompt\": \"" + art;
    u += kNaturalExampleTail;
  }
  return {inject_template(u, tmpl),
          with_stage_line(LOCAL_BASE_SYS, "本阶段：为每个分镜镜头生成符合要求的视频提示词，必须包含所有必填字段。")};
}

}  // namespace orvane::stages
