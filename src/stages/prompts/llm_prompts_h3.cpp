// H3 prompt enhancer: rewrites one shot's video prompt into the six-section reference form.
#include "base/errors.h"
#include "base/pyfmt.h"
#include "stages/prompts/llm_prompts.h"
#include "stages/prompts/llm_prompts_detail.h"

namespace orvane::stages {

using namespace prompts;

namespace {

// Texts go in as they are, without quotes; other values take the form py::str gives them.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

// Fills the subject_definitions object for the h3_ref2va engine. It holds neither the opening nor
// the closing brace: the builder writes the first and kOutputRest the second, and the same goes
// for kPlainSubjectRule, which makes the two exchangeable.
const char* kRefSubjectRule = R"(    为本镜头的每个引用逐一定义，每个标签一行，写明含义、所指角色与主要特征，四类标签：
    <Subject N>：可复用的可见内容（人物、环境、抽象内容），按参考图顺序编号
    <Picture N>：帧锚点图像（首帧、尾帧或关键帧）
    <Video N>：视频结构来源（编辑源、续写起点、整体时序）
    <Audio N>：音频来源（被复用或被参考的音频信号）
    格式示例：
    "<Subject 1>": "主角A 角色名A, appearance: 外貌描述A, role: 角色身份",
    "<Subject 2>": "配角A 角色名B, appearance: 外貌描述B, role: 角色身份",
    "<Picture 1>": "本镜头首帧锚点, source: 分镜首帧图, content: 场景描述",
    "<Picture 2>": "角色立绘参考图, source: 角色A立绘, content: 角色A外貌",
    "<Picture 3>": "角色立绘参考图, source: 角色B立绘, content: 角色B外貌")";

// For the other engines, which get no picture anchors. It also tells the model to give an empty
// object for a shot without characters, so the field is present in either case.
const char* kPlainSubjectRule = R"(    非 ref2va 引擎，用 <Subject N> 标签定义镜头角色（无 <Picture N> 帧锚点）：
    "<Subject 1>": "角色名A, appearance: 外貌描述A",
    "<Subject 2>": "角色名B, appearance: 外貌描述B"
    若镜头无角色，输出空对象 {})";

// Starts by closing the subject_definitions object and ends by closing the outer one, so it must
// directly follow one of the two subject rules. It refers to eight relations "below", which are
// defined in kWritingRules, so that text has to come after it.
const char* kOutputRest = R"(
  },
  "summary": "[任务类型前缀] 一句话概述（50字以内，用 <Subject N>/<Picture N> 标签）",
  "retention_analysis": ["每个引用标签一行，写明它的保留关系（只能从下方八种关系中选择）"],
  "detailed_description": "主描述，以英文为主，对白保留原语言，350-500 个英文单词",
  "overall_soundscape": "环境音与物理声，中文，50-100字",
  "non_diegetic_music": "只有观众能听到的背景音乐，中文，30-60字；没有音乐时写 N/A"
}
)";

// Goes out for both kinds of engine, with the parts on reference tags marked as ref2va mode. The
// eight relations are four visual plus four audio ones, with weak_reference counted in each group;
// adding one means changing the number here and in kOutputRest. A plain closing bracket directly
// followed by a straight quote would end the raw literal, so inside the text such spots need the
// full-width bracket.
const char* kWritingRules = R"(
═══════════ summary 写法 ═══════════
任务类型前缀必填，从以下六种中选择（多种类型用 + 连接，同一种不重复）：
- keyframe completion：图像是目标视频的首帧、关键帧或尾帧锚点
- reference generation：图像、视频或音频只引导生成，不作为帧
- video editing：直接修改源视频，summary 必须以 "The target video is an edited version of <Video 1>." 开头
- video continuation：在源视频之后续写、延展新内容
- audio reuse：完整或部分复用同一段音频信号
- audio reference：只参考音频的风格、音色或节奏，不复制任何信号
格式："[任务类型] 一句话概述核心动作和情绪（用 <Subject N>/<Picture N> 标签）"
示例："[keyframe completion] <Subject 1> 走向货架，<Subject 2> 从右侧走入，紧张对峙"

═══════════ retention_analysis 写法 ═══════════
每个引用标签一行，写明它与目标视频的保留关系。
视觉标签（<Subject N>、<Picture N>、<Video N>）四种关系：
- fully_preserved：参考内容的定义性作用完整保留
- partially_preserved：使用了参考，但部分特征改变或只保留其中一部分
- attribute_transfer：参考特征迁移到另一个可辨认的目标主体上
- weak_reference：只在风格、类别、构图或氛围上大致相似
音频标签（<Audio N>）四种关系：
- fully_copy：完整源音频直接作为最终音轨
- partially_copy：复制部分时间段或选定音轨层，或复制后增删声音
- reference：不复制信号，只参考音色、节奏、音乐风格、对白内容或声音质感
- weak_reference：只在类别或氛围上大致相似
行格式示例：
<Subject 1> (appears in [Shot 1]): fully_preserved - 角色外貌完全保留
<Picture 1> ([Shot 1] first frame): fully_preserved - 首帧构图完全保留
<Picture 2> (character reference): fully_preserved - 角色 A 立绘外貌完全保留
<Video 1> (cut and pacing structure): weak_reference - 仅参考剪辑节奏
<Audio 1>: fully_copy - 完整复用作为最终音轨

═══════════ detailed_description 写法（★官方核心规范，必须严格遵循）═══════════
1. 风格开场：在 [Shot 1] 之前用一到两句英文交代画风、质感与色调，示例："The target video is in a cinematic, literary style with soft lighting and a slightly desaturated color palette."
2. 镜头时间戳：[Shot 1] 不带时间戳；之后每个镜头写作 "[Shot N] At MM:SS.mmm, ..."，时间戳严格递增且不超出目标时长；单镜头视频只有 [Shot 1]。
3. 运镜：用自然英文写出类型 + 幅度 + 速度。类型：Zoom In/Out、Push In/Pull Out、Pan Left/Right、Truck Left/Right、Tilt Up/Down、Pedestal Up/Down、Arc Shot、Tracking Shot、Static Shot、Shake Slightly/Strongly、POV、Roll Clockwise/Counterclockwise；幅度 small/medium/large；速度 slow/medium/fast（medium 可省略）。示例："The camera pushes in with small amplitude at slow speed toward her hands."
4. ★★★ 对白格式（官方标准，与之前 [zh]台词[/zh] 完全不同）★★★
   - 说话人用稳定的声音编号 (S1)、(S2)、(S3)，同一说话人在所有镜头中编号不变；多人同时说话写 (S1,S2)
   - 台词包在 <d>[Language] 台词</d> 中，Language 写完整英文语言名（Chinese、English、Japanese、Korean ...）
   - 中文示例：(S1) <d>[Chinese] 你终于来了。 </d>（结束标签前留一个空格）
   - 跨越切镜的那部分台词用 <scenetrans> 包裹；被视频结尾截断的台词加 <cutoff>
   - 旁白和画外音使用同样的格式，并在前面注明这是画外音
   - 禁止旧写法 "X.X-Y.Y秒嘴唇开合" 和 "在第X.X-Y.Y秒，角色名说：[zh]台词[/zh]"；时序只由 [Shot N] At MM:SS.mmm 时间戳承载
   - 不需要写 says: 关键词
5. 引用标签织入（ref2va 模式）：<Subject N> 写在该主体第一次清晰可见的位置（特征、画面位置、外貌）；<Picture N> 写在它锚定画面的位置（构图、首帧或尾帧）；<Video N> 写在它提供结构的位置（剪辑、节奏）；<Audio N> 写在复用或参考其声音的位置。
6. 正文覆盖：主体动作的起始与结束；光线（主光方向、强度与色温，辅光方向与强度）；随时间变化的环境细节；微动作（表情、发丝、衣摆）；整体遵循六章节结构。

═══════════ 完整 detailed_description 示例（h3_ref2va，含对白）═══════════
The target video is in a cinematic, literary style with soft lighting and a slightly desaturated color palette. [Shot 1] The camera performs a slow Zoom In with small amplitude on <Picture 1>, a dim convenience store at night. <Subject 1>, a young woman in a grey coat, stands by the shelves on the left third of the frame, her fingers tightening around a can. <Subject 2>, a tall man in a black suit, steps in from the right and stops across from her, cold key light from the ceiling carving his face. (S1) <d>[Chinese] 你终于来了。 </d> She raises her eyes slowly, her voice trembling as the fluorescent lamp flickers above. (S2) <d>[Chinese] 我一直在等你。 </d> He lowers his gaze to the can in her hand while the refrigerator hums behind them.

═══════════ 质量要求 ═══════════
- subject_definitions 每个标签一行，写明含义、所指角色与主要特征
- summary 带任务类型前缀，并使用 <Subject N>/<Picture N> 标签
- retention_analysis 每行只能使用上述八种关系
- detailed_description 写完整的动作过程（不是静止画面），台词使用 (SN)<d>[Language] ...</d> 格式
- overall_soundscape 写具体可感知的声音（如"雨滴敲击玻璃声"，不要只写"环境音"）
- non_diegetic_music 写情绪、节奏与乐器，没有音乐时写 N/A
★只输出 JSON，不要任何解释或前后缀。
)";

// Accepts a bare list of characters or a record that holds it under "characters". A record without
// that member counts as having no characters, and is not taken for a character itself. The result
// refers into the argument or to the static empty list, which has to be static because a local one
// would be gone on return.
const Json& character_list(const Json& characters) {
  static const Json empty = Json::array();
  if (characters.is_object()) {
    const Json& v = jget(characters, "characters");
    return v.is_null() ? empty : v;
  }
  return truthy(characters) ? characters : empty;
}

// The timing section is an optional aid, so bad input leads to an empty text and not to a failed
// prompt: what is thrown while the lines are built is caught at the end. A line such as start 0.5,
// end 2, speaker A comes out as "- [0.5-2s] A：" followed by the spoken text.
std::string dialogue_hint_of(const Json& dialogue_in_video) {
  if (!truthy(dialogue_in_video)) return "";
  try {
    if (!dialogue_in_video.is_array()) {
      // Texts and records walk as characters and keys, which are never records.
      if (dialogue_in_video.is_string() || dialogue_in_video.is_object()) return "";
      throw TypeError("not iterable");
    }
    std::vector<std::string> lines;
    for (const Json& d : dialogue_in_video) {
      // Skipping a stray entry keeps the good lines. Letting member_or throw on it would reach the
      // catch below and drop the whole section.
      if (!d.is_object()) continue;
      // Absent or null members get defaults, so an entry with nothing but a line is written as "-
      // [0-0s] ?：" and the text.
      lines.push_back("- [" + text_of(member_or(d, "start_sec", 0)) + "-" +
                      text_of(member_or(d, "end_sec", 0)) + "s] " +
                      text_of(member_or(d, "speaker", "?")) + "：" +
                      text_of(member_or(d, "line", "")));
    }
    if (lines.empty()) return "";
    std::string out =
        "\n═══════════ 对白时序信息（来自 dialogue_in_video，必须严格按此生成 "
        "(S1)<d>[Chinese]...</d>）═══════════\n";
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

// Puts the original prompt, the looks, picture numbers and dialogue times before the parameters,
// the JSON shape and the writing rules. The engine name decides both the mode line and the subject
// rule, so the two cannot disagree.
PromptPair h3_prompt_enhancer_prompt(const std::string& video_prompt, const Json& characters,
                                     const Json& duration_sec, const std::string& engine,
                                     const Json& dialogue_in_video, const Json& picture_refs,
                                     const Json& tmpl) {
  Json char_info = Json::object();
  // The looks are collected by name first, so a name that occurs twice gives one line, with the
  // later appearance. An entry that is no record stops the builder here, in contrast to the
  // dialogue lines, where it is passed over.
  for (const Json& c : character_list(characters)) {
    if (!c.is_object()) throw AttributeError("character entry is not a record");
    const Json& name = jget(c, "name");
    if (!truthy(name)) continue;
    // Storing the appearance as text, empty if absent, is what lets the loop below read each value
    // as a string without a check.
    char_info[text_of(name)] = text_of(member_or(c, "appearance", ""));
  }
  std::string char_info_text;
  // The brackets around the "- " part matter: they turn it into a std::string first, since two
  // plain literals cannot be added. The line break goes before each line but the first.
  for (auto it = char_info.begin(); it != char_info.end(); ++it)
    char_info_text += (char_info_text.empty() ? "" : "\n") + ("- " + it.key() + "：") +
                      it.value().get<std::string>();
  // A shot without named characters still gets a line, so the heading does not stand over an empty
  // section.
  if (char_info_text.empty()) char_info_text = "（无角色）";
  // An exact comparison: an engine name spelled in another way gets the plain subject rule.
  const bool is_ref2va = engine == "h3_ref2va";

  std::string u = "请将以下原始视频提示词增强为 MiniMax H3 官方 Full-Reference Mode 六章节标准格式。\n\n"
                  "═══════════ 原始 video_prompt ═══════════\n" + video_prompt;
  u += "\n\n═══════════ 角色外貌参考 ═══════════\n" + char_info_text;
  if (truthy(picture_refs))
    u += "\n═══════════ Picture 编号映射 ═══════════\n" + text_of(picture_refs);
  u += dialogue_hint_of(dialogue_in_video);
  u += "\n\n═══════════ 参数 ═══════════\n- 时长：" + text_of(duration_sec) + " 秒\n- H3 引擎：" +
       engine + "\n- ref2va 模式：" +
       (is_ref2va ? "是（必须用 <Subject N>/<Picture N> 标签）" : "否（仅用 <Subject N> 标签）");
  // Opens two braces that this text leaves open; the subject rule and kOutputRest appended next
  // complete the shape.
  u += "\n\n═══════════ 输出 JSON 结构（官方六章节，顺序不可变）═══════════\n{\n"
       "  \"subject_definitions\": {\n";
  u += is_ref2va ? kRefSubjectRule : kPlainSubjectRule;
  u += kOutputRest;
  u += kWritingRules;

  std::string sys(BASE_SYS);
  sys += "\n本任务：H3 视频提示词增强。你是 MiniMax H3 官方 Full-Reference Mode 提示词精炼引擎，"
         "\n将原始 video_prompt 增强为 H3 官方六章节标准格式（与官方文档完全一致）。"
         "\n依据: MiniMax 官方发布的 H3 Full-Reference Mode（全参考模式）提示词写作指南。"
         "\n只输出 JSON，不要任何解释、前后缀或 markdown 代码块标记。";
  return {inject_template(u, tmpl), sys};
}

}  // namespace orvane::stages
