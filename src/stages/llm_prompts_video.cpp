// Video prompt prompts: the full H3 variant and the one for the small local model.
#include "core/config.h"
#include "core/errors.h"
#include "stages/llm_prompts.h"
#include "stages/llm_prompts_detail.h"

namespace orvane {

using namespace prompts;

namespace {

// ---------------------------------------------------------------- local variant

const char* kLocalShared = R"(4. shot_mode：固定填 "cut"
5. continuation_mode：固定填 "anchor"（独立镜头，不依赖前序镜头尾帧，避免级联失败）
6. dialogue_in_video：和分镜的dialogue完全一致，每条必须包含 speaker、line、start_sec、end_sec 四个字段，格式示例：[{"speaker": "角色名", "line": "纯台词内容", "start_sec": 1.0, "end_sec": 3.0}]；无对白的镜头填空数组 []
)";

// Item 7 of the six-segment form, split where the style words go.
const char* kRef2vaVideoHead = R"(7. ★★★ video_prompt：必须按 MiniMax H3 官方 Ref2VA 6段式自然语言字符串格式输出 ★★★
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
The target video is in a )";

// Continues the sentence that kRef2vaVideoHead breaks off, so it must start with the space before
// "style": with art "ink wash" the model reads "in a ink wash style, 8k uhd". It ends inside the
// open quote of item 12, which the caller fills and closes. These raw literals have no delimiter,
// so a closing parenthesis directly followed by a double quote would end the text early.
const char* kRef2vaVideoTail = R"( style, 8k uhd, highly detailed, cinematic film grain. [Shot 1] <Shot type and camera movement in English>. 角色中文名 (<Subject 1>) does <action description in English>. The camera holds a static shot.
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
12. image_prompt：简单写")";

// Takes the place of both Ref2VA pieces and keeps the numbers 7 to 12, because items 1 to 6 are
// written before the branch. Like the other form it stops inside the quote of item 12, waiting for
// the style words.
const char* kNaturalItems = R"(7. video_prompt：画面+运镜+对白的自然语言描述（integrated_multimodal_description 内容）：
   - 开头写画风和景别，如 "A cinematic medium shot frames 角色中文名 as he does 动作描述. The camera holds a static shot."
   - 台词嵌入格式："(S1) says: <d>[Chinese] 纯台词内容</d>"
   - 无对白的镜头自然写出状态，如 "His lips stay closed and he does not speak."
   - 不要写 [Style]/[Shot]/[Light]/[Duration] 等分段标记
   - 文本中必须保留角色中文名和台词原文
8. overall_soundscape：环境音和动作物理声；无对白的镜头只写环境音，不写任何对白指令
9. non_diegetic_music：背景音乐；没有音乐时填 "N/A"
10. picture_refs：图像编号定义，格式 "<Picture 1>=第一个场景名场景图 | <Picture 2>=第一个角色名立绘 | <Picture 3>=第二个角色名立绘"；<Picture 1> 永远是场景图，<Picture 2> 起按角色顺序对应角色立绘；无角色的镜头只写 "<Picture 1>=场景名场景图"
11. speaker_ids：说话人编号，格式 "(S1)=角色名 | (S2)=角色名"；无对白的镜头填空字符串 ""
12. image_prompt：简单写")";

// Breaks off inside the value of h3_engine. The caller must add the engine, the closing quote,
// duration_sec and the start of image_prompt before one of the example tails can follow.
const char* kLocalOutputHead = R"(

输出JSON格式（只输出JSON，顶层是一个包含 shots 数组的对象）：
{
  "shots": [
    {
      "shot_id": "S1-1",
      "shot_mode": "cut",
      "continuation_mode": "anchor",
      "h3_engine": ")";

// The leading quote and comma close the image_prompt value the caller left open. In a raw literal
// each \n stays a backslash and an n, which is what a JSON string needs; real line breaks there
// would show the model invalid JSON.
const char* kRef2vaExampleVideoHead = R"(",
      "video_prompt": "subject_definitions:\n<Subject 1> is 角色名, the character from <Picture 2>, short black hair, grey coat, slim build.\n<Picture 1> is the 场景名 scene reference image, providing environment and lighting.\n<Audio 1> is the voice timbre reference for <Subject 1>, providing vocal characteristics for dialogue.\n\nsummary:\n[reference generation + audio reference] The target video shows 角色名 doing 动作, using <Audio 1> as voice timbre reference.\n\nretention_analysis:\n<Subject 1> (appears in [Shot 1]): fully_preserved - identity, appearance retained.\n<Picture 1>: fully_preserved - scene environment retained.\n<Audio 1>: reference - voice timbre only, not copying original words.\n\ndetailed_description:\nThe target video is in a )";

// Follows the style words inside the example's video_prompt and closes that string after the last
// segment. The spoken line appears twice and has to agree: "At 1.0-3.0 seconds" in the text
// matches start_sec 1.0 and end_sec 3.0 in dialogue_in_video.
const char* kRef2vaExampleVideoTail = R"( style, 8k uhd, highly detailed, cinematic film grain. [Shot 1] Medium shot, static camera. 角色名 (<Subject 1>) stands by the window and turns slowly. The camera holds a static shot. At 1.0-3.0 seconds, <Subject 1> (S1) frowns slightly and says: <d>[Chinese] 纯台词内容</d>\n\noverall_soundscape:\nHeavy footsteps on wooden floor, distant traffic hum, ambient room tone\n\nnon_diegetic_music:\nN/A",
      "dialogue_in_video": [{"speaker": "角色名", "line": "纯台词内容", "start_sec": 1.0, "end_sec": 3.0}],
      "overall_soundscape": "Heavy footsteps on wooden floor, distant traffic hum, ambient room tone",
      "non_diegetic_music": "N/A",
      "picture_refs": "<Picture 1>=场景图 | <Picture 2>=角色立绘",
      "speaker_ids": "(S1)=角色名"
    }
  ]
}
)";

// Starts with a comma because it is joined directly to the style words, and closes the
// image_prompt string itself. The caller therefore adds no quote on this branch.
const char* kNaturalExampleTail = R"(, simple action description",
      "video_prompt": "<Natural language description in English with 角色中文名 preserved>. (S1) says: <d>[Chinese] 纯台词内容</d>",
      "dialogue_in_video": [{"speaker": "角色名", "line": "纯台词内容", "start_sec": 1.0, "end_sec": 3.0}],
      "overall_soundscape": "Light rain on the window, distant traffic hum, ambient room tone",
      "non_diegetic_music": "N/A",
      "picture_refs": "<Picture 1>=场景图 | <Picture 2>=角色立绘",
      "speaker_ids": "(S1)=角色名"
    }
  ]
}
)";

}  // namespace

// Builds the user text in a fixed order: storyboard, numbered characters, items 1 to 3, the shared
// items 4 to 6, then items 7 to 12 and a sample answer in the form the engine wants. The scenes
// and the frame rate have no influence on the result.
PromptPair local_video_prompts_prompt(const Json& meta, const Json& storyboard,
                                      const Json& characters, const Json& /*scenes*/,
                                      const Json& /*fps*/, const std::string& engine,
                                      const Json& tmpl) {
  // A meta that is not a record is refused, since the art style is read from it. Characters are
  // treated more loosely below.
  if (!meta.is_object()) throw TypeError("meta must be a record");
  const std::string art = get_art_style_prompt(jstr(meta, "art_style"));
  Json char_info = Json::array();
  // Without a character record the list stays empty and the prompt is still built, showing an
  // empty array.
  if (characters.is_object()) {
    // Raised before use, so numbering starts at 1 and agrees with the <Subject k> rule in the
    // text. The third character gets idx 3 and is <Subject 3>, but <Picture 4>, because <Picture
    // 1> is the scene.
    int64_t idx = 0;
    for (const Json& c : member_or(characters, "characters", Json::array()))
      char_info.push_back(
          {{"idx", ++idx}, {"name", member_or(c, "name", "")}, {"tag", member_or(c, "tag", "")}});
  }
  // Only this exact text selects the six-segment form. Another engine name takes the
  // natural-language form, and its name is still written into the prompt as given.
  const bool ref2va = engine == "h3_ref2va";

  std::string u = "请为每个分镜镜头生成视频提示词，必须严格按照要求填写所有字段。\n\n分镜表：\n" +
                  _dump(storyboard);
  u += "\n\n角色列表：\n" + _dump(char_info);
  u += "\n（角色编号：<Subject 1>对应第一个角色，<Subject 2>对应第二个，以此类推）\n\n"
       "★★★ 必填字段要求（缺一个都会失败）：\n"
       "1. shot_id：和分镜完全一致\n"
       "2. duration_sec：和分镜完全一致\n"
       "3. h3_engine：\"" + engine + "\"\n";
  u += kLocalShared;
  if (ref2va) {
    // The style words are needed four times on this branch: in the opening sentence of item 7, in
    // item 12, and in the sample's image_prompt and video_prompt. Instruction and sample thus show
    // the model the same style.
    u += kRef2vaVideoHead + art + kRef2vaVideoTail;
    u += art + ", 动作描述, no text, no watermark, no subtitles\"";
    // The pieces only form valid JSON in this order. kLocalOutputHead leaves the engine string
    // open, the text here closes it and opens image_prompt, and kRef2vaExampleVideoHead closes
    // that in turn.
    u += kLocalOutputHead + engine + "\",\n      \"duration_sec\": 6,\n      \"image_prompt\": \"" +
         art + ", simple action description, no text, no watermark, no subtitles";
    u += kRef2vaExampleVideoHead + art + kRef2vaExampleVideoTail;
  } else {
    u += kNaturalItems;
    // Here the quote opened at the end of kNaturalItems is closed at once; this form does not ask
    // for the "no text, no watermark" words that the other branch adds.
    u += art + ", 动作描述\"";
    // Ends right after the style words with image_prompt still open, as kNaturalExampleTail
    // expects.
    u += kLocalOutputHead + engine + "\",\n      \"duration_sec\": 6,\n      \"image_prompt\": \"" + art;
    u += kNaturalExampleTail;
  }
  return {_inject_template(u, tmpl),
          with_stage_line(LOCAL_BASE_SYS, "本阶段：为每个分镜镜头生成符合要求的视频提示词，必须包含所有必填字段。")};
}

}  // namespace orvane
