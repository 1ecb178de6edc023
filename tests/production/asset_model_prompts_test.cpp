// Clip prompt texts: golden input/output pairs for the tag normalisation, the no-dialogue
// clean-up and the six-segment assembly, and the per-shot choice of the prompt's source.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "log_capture.h"
#include "production/assets/asset_model.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::LogCapture;

// Pins the clip prompt texts, and most of the log lines that go with them, as exact strings. The
// first tests run the two text cleaners over TextCase rows, whose first field labels a failing
// row. The assembly tests call convert_legacy_to_six_segment directly. The last group goes through
// clip_prompt_for_shot, which keeps a finished prompt, merges segment fields, converts the
// storyboard or falls back to video_prompt, and then applies the cleaner that suits the shot's
// dialogue. A LogCapture has to exist before the call whose lines it checks.
struct TextCase {
  const char* what;
  std::string in;
  std::string out;
};

// The old zh pair, the d tag with zh inside and the canonical tag all end up as one form with a
// single space after [Chinese]. White space between Chinese characters inside the zh forms is
// dropped, line breaks and U+3000 included. In the "tag word" row the first [zh] is prose, so
// pairing must start at the second one; otherwise the words "tag here" would be swallowed into the
// spoken line.
TEST(ClipPromptText, DialogueTagsBecomeCanonical) {
  const TextCase cases[] = {
      {"empty", "", ""},
      {"old pair, spaces removed", "说：[zh] 你 好 啊 [/zh]。", "说：<d>[Chinese] 你好啊</d>。"},
      {"old pair over a line break and U+3000", "[zh]你\n好\u3000呀[/zh]", "<d>[Chinese] 你好呀</d>"},
      {"[zh] tags", "Use the [zh] tags for lines.", "Use the Chinese dialogue tags for lines."},
      {"[ZH] tag, case ignored", "see [ZH] Tag", "see Chinese dialogue tags"},
      {"lone [zh]", "Speak in [zh] only", "Speak in Chinese dialogue only"},
      {"tag word does not open a pair", "[zh]tag here [zh]台词[/zh]",
       "Chinese dialogue tags here <d>[Chinese] 台词</d>"},
      {"<d>[zh]", "<d> [zh]  早上 好 </d>", "<d>[Chinese] 早上好</d>"},
      {"canonical tag respaced", "<d>[Chinese]  你好 </d> and <d>[Chinese]再见</d>",
       "<d>[Chinese] 你好</d> and <d>[Chinese] 再见</d>"},
      {"curly quotes", "\u2018it\u2019s\u2019 \u201Cok\u201D", "'it's' \"ok\""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_dialogue_speaker_for_audio(c.in), c.out) << c.what;
}

// Output is one line: runs of white space become one space and the ends are trimmed. Spoken tags
// go unless the text mentions a voice-over, and even then the lip timing is removed. The English
// voice-over row keeps its [zh] as it is, so this cleaner does not make tags canonical. Removing a
// silence phrase up to 。 leaves that mark in place, while the English sentence loses its full stop
// too.
TEST(ClipPromptText, NoDialogueCleanUp) {
  const TextCase cases[] = {
      {"empty", "", ""},
      {"tag and lip timing removed, one line",
       "summary: A walks.\n\ndetailed_description: <d>[Chinese] 你好</d> At 1.0-2.5 seconds, <Subject 1>'s lips move "
       "naturally. Wind blows.",
       "summary: A walks. detailed_description: Wind blows."},
      {"voice-over keeps the tag", "画外音：<d>[Chinese] 我回来了</d> At 0-2 seconds, S1's lips move naturally.",
       "画外音：<d>[Chinese] 我回来了</d>"},
      {"voice-over in English keeps the tag", "Off-screen  voiceover <d>[zh] hi</d>.",
       "Off-screen voiceover <d>[zh] hi</d>."},
      {"narration word without a <d> tag removes the old pair", "旁白 says [zh]hi[/zh]", "旁白 says"},
      {"old pair removed", "A [zh]你好[/zh] B", "A B"},
      {"silence phrase stops at 。", "本镜头无对白，风声呼啸。人物转身离开。", "。人物转身离开。"},
      {"silence phrase stops at a bracket", "No mouth movements at all [Shot 1] rain", "[Shot 1] rain"},
      {"silence phrase in English", "No dialogue in this shot. The man walks.\n[Shot 1] rain",
       "The man walks. [Shot 1] rain"},
      {"closed lips sentence kept", "His lips stay closed and he does not speak.",
       "His lips stay closed and he does not speak."},
      {"instruction with parenthesis",
       "The character ONLY speaks the exact dialogue specified in the <d> tags (no dialogue here). Rain falls.",
       "Rain falls."},
      {"instruction with dash",
       "The character ONLY speaks the exact dialogue specified in the [zh] tags\u2014no dialogue in this shot. Next.",
       "Next."},
      {"speaking with other characters silent", "She speaking softly, other characters remain silent. Done.", "Done."},
      {"speaks ... no dialogue", "Nobody speaks, there is no dialogue here. [Shot 1] The end.", "[Shot 1] The end."},
      {"speaking ONLY sentence", "Her lips move naturally while speaking ONLY her line. Rain.", "Rain."},
      {"U+3000 is white space", "Wind.\u3000\u3000Rain.\u3000", "Wind. Rain."},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_no_dialogue_contradictions(c.in), c.out) << c.what;
}

// Both assembly tests expect this text at the end of detailed_description. It is a plain char
// array, so it is wrapped in std::string before being joined to a literal with +.
const char kSubtitles[] =
    "画面全程无字幕、无文字、无水印（no subtitles, no text overlay, no on-screen text, no watermark）";

// Picture 1 is the scene image, so the first character gets Picture 2 although it is Subject 1.
// The speaker label S1 comes from the character's place in characters_in_shot.
TEST(ClipPromptText, LegacyAssemblyWithCharacterAndScene) {
  // The spaces around the action and the spoken line are there to be trimmed. The logged action
  // length is 7, the code points of the trimmed text, not the 9 of the raw value.
  const Json sb = {{"action", " 林小雨推门而入 "},
                   {"dialogue", Json::array({Json{{"speaker", "林小雨"}, {"line", " 你好 "}}})},
                   {"characters_in_shot", Json::array({"林小雨"})},
                   {"scene_id", "S1"},
                   {"shot_type", "近景"},
                   {"camera", "缓慢推进"},
                   {"overall_soundscape", "分镜的声音"}};
  const Json chars = Json::array({Json{{"name", "林小雨"}, {"appearance", "黑色长发"}}});
  const Json scenes = Json::array({Json{{"scene_id", "S1"}, {"name", "咖啡馆"}}});
  // Both the storyboard and this object carry a soundscape. The expected text has 雨声, so this
  // object's value wins over the storyboard's.
  const Json vp = {{"overall_soundscape", "雨声"}};
  LogCapture logs;
  const std::string got = convert_legacy_to_six_segment(sb, chars, scenes, vp);
  const std::string want =
      "subject_definitions: <Subject 1> is 林小雨, the character from <Picture 2>, 黑色长发\n"
      "<Picture 1> is 咖啡馆 reference image, providing environment and lighting.\n\n"
      "summary: [reference generation] The target video shows 林小雨推门而入\n\n"
      "retention_analysis: <Subject 1> (appears in [Shot 1]): fully_preserved - identity, appearance retained.\n\n"
      "detailed_description: The target video is in a cinematic style, 8k uhd, highly detailed. [Shot 1] A 近景 "
      "frames the scene. The camera 缓慢推进. 林小雨推门而入 (S1) says: <d>[Chinese] 你好</d> " +
      std::string(kSubtitles) +
      "\n\n"
      "overall_soundscape: 雨声\n\n"
      "non_diegetic_music: N/A";
  EXPECT_EQ(got, want);
  // The length is computed from the expected text in code points, because a byte count would be
  // larger with Chinese text. The one-element vector also requires the marker to match a single
  // log line.
  EXPECT_EQ(logs.with("★旧格式转6段式"),
            std::vector<std::string>{"[asset_model] ★旧格式转6段式: action长度=7 对白句数=1 角色数=1 场景=S1 结果长度=" +
                                     std::to_string(utf8::length(want))});
}

TEST(ClipPromptText, LegacyAssemblyDefaults) {
  // Null lists of characters and scenes must be accepted. With nothing to describe, the segments
  // still appear in full, filled with N/A or a stock phrase, and the missing dialogue gives the
  // closed-lips sentence.
  const std::string empty_shot = convert_legacy_to_six_segment(Json::object(), nullptr, nullptr, Json::object());
  EXPECT_EQ(empty_shot,
            "subject_definitions: N/A\n\n"
            "summary: [reference generation] The target video shows a cinematic scene.\n\n"
            "retention_analysis: N/A\n\n"
            "detailed_description: The target video is in a cinematic style, 8k uhd, highly detailed. [Shot 1] A 中景 "
            "frames the scene. The camera holds a static shot. His lips stay closed and he does not speak. " +
                std::string(kSubtitles) +
                "\n\n"
                "overall_soundscape: ambient environmental sound, natural ambient noise\n\n"
                "non_diegetic_music: N/A");

  // Empty camera: no camera sentence. Speakers: unknown -> S1, second character -> S2.
  // Lines that are empty are skipped but counted. A name without a record has no appearance.
  const Json sb = {{"camera", ""},
                   {"characters_in_shot", Json::array({"甲", "乙"})},
                   {"dialogue", Json::array({Json{{"speaker", "路人"}, {"line", "喂"}}, Json{{"speaker", "乙"}, {"line", "嗯"}},
                                             Json{{"speaker", "甲"}, {"line", "  "}}, "not a record"})}};
  // Action and scene id are absent from the storyboard, so they are taken from here. S9 has no
  // record in the empty scene list: it is still logged, but gives no Picture 1 line, and the
  // characters keep their numbers from Picture 2 on.
  const Json vp = {{"action", "两人对视"}, {"scene_id", "S9"}, {"non_diegetic_music", "钢琴"}};
  LogCapture logs;
  const std::string got = convert_legacy_to_six_segment(sb, Json::array({Json{{"name", "甲"}, {"appearance", "高个"}}}),
                                                        Json::array(), vp);
  // 乙 has no record, so its definition ends in a comma and a space with nothing after it. In the
  // second fragment the action follows "frames the scene." directly, which leaves no room for a
  // camera sentence. The count of 4 checked below includes the entry that is not an object.
  testing_support::expect_in_order(
      got, {"subject_definitions: <Subject 1> is 甲, the character from <Picture 2>, 高个\n<Subject 2> is 乙, the "
            "character from <Picture 3>, \n\nsummary: [reference generation] The target video shows 两人对视\n\n",
            "frames the scene. 两人对视 (S1) says: <d>[Chinese] 喂</d> (S2) says: <d>[Chinese] 嗯</d> 画面全程",
            "non_diegetic_music: 钢琴"});
  // An empty camera differs from a missing one: the missing key in the test above gives "holds a
  // static shot", while an empty string drops the sentence.
  EXPECT_FALSE(testing_support::has(got, "The camera"));
  EXPECT_FALSE(testing_support::has(got, "<Picture 1>"));
  EXPECT_TRUE(logs.has("对白句数=4 角色数=2 场景=S9"));
}

// --- the per-shot choice of source ---------------------------------------------

const Json kRealLine = Json::array({Json{{"speaker", "甲"}, {"line", "走"}, {"start_sec", 0}, {"end_sec", 1.5}}});

// A video_prompt that already holds the segments wins over the separate summary field. Because the
// shot has a real line, its line breaks survive and just the tag spacing is put right.
TEST(ClipPromptStep, SixSegmentPromptIsKept) {
  const std::string six = "subject_definitions: X\n\nsummary: <d>[Chinese]  走 </d>";
  const Json shot = {{"shot_id", "S1"}, {"video_prompt", six}, {"summary", "ignored"}, {"dialogue_in_video", kRealLine}};
  LogCapture logs;
  EXPECT_EQ(clip_prompt_for_shot(shot, Json::object(), nullptr, nullptr),
            "subject_definitions: X\n\nsummary: <d>[Chinese] 走</d>");
  // The logged length is that of the prompt as it came in, two characters more than the returned
  // text, which lost one space on each side of 走. Comparing all lines also shows that the merge
  // block is not logged on this path.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[asset_model] ★6段式合并 shot_id=S1 来源=video_prompt字段(已含6段式) 长度=" +
                                                    std::to_string(utf8::length(six)) + "字符"});
}

// A video_prompt with just "summary:" does not count as a six-segment prompt, so the separate
// fields replace it. A field of blanks is treated as missing, though its key is still listed among
// the shot's fields.
TEST(ClipPromptStep, SegmentFieldsAreMerged) {
  const Json shot = {{"shot_id", "S2"},
                     {"video_prompt", "summary: old"},
                     {"summary", "雨夜\n街道"},
                     {"retention_analysis", "   "},
                     {"detailed_description", "人物奔跑"},
                     {"dialogue_in_video", kRealLine}};
  LogCapture logs;
  // The logged length 42 is 9 + 5 for the summary, 2 for the blank line and 22 + 4 for the
  // description, with labels counted and the line break in the summary as one character.
  EXPECT_EQ(clip_prompt_for_shot(shot, Json::object(), nullptr, nullptr),
            "summary: 雨夜\n街道\n\ndetailed_description: 人物奔跑");
  // The two previews treat line breaks differently. A field preview shows a space, while the
  // prompt preview shows an arrow with a space on each side, so a blank line gives two arrows with
  // two spaces between them.
  const std::vector<std::string> want = {
      "[asset_model] ┌── 6段式字段合并 shot_id=S2 ──",
      "[asset_model] │ 来源: 独立字段合并 (video_prompt为空或不含6段式段名)",
      "[asset_model] │ shot现有字段: ['shot_id', 'video_prompt', 'summary', 'retention_analysis', "
      "'detailed_description', 'dialogue_in_video']",
      "[asset_model] │ ❌ subject_definitions: 缺失",
      "[asset_model] │ ✅ summary: 长度=5字符 预览=雨夜 街道",
      "[asset_model] │ ❌ retention_analysis: 缺失",
      "[asset_model] │ ✅ detailed_description: 长度=4字符 预览=人物奔跑",
      "[asset_model] │ ❌ overall_soundscape: 缺失",
      "[asset_model] │ ❌ non_diegetic_music: 缺失",
      "[asset_model] │ 合并完成: 找到段=2/6 缺失=['subject_definitions', 'retention_analysis', 'overall_soundscape', "
      "'non_diegetic_music'] prompt长度=42字符",
      "[asset_model] │ prompt预览: summary: 雨夜 ↵ 街道 ↵  ↵ detailed_description: 人物奔跑",
      "[asset_model] └── 6段式字段合并结束 ──"};
  EXPECT_EQ(logs.lines(), want);
}

// Previews hold 50 code points: 镜头 plus 48 letters, where counting bytes would cut earlier. The
// prompt length is 9 + 60 for the summary, 2 for the blank line and 20 + 62 for the music, which
// makes 153.
TEST(ClipPromptStep, PreviewsCountCodePoints) {
  const std::string long_text(60, 'x');
  const std::string cjk = "镜头" + std::string(60, 'y');
  const Json shot = {{"shot_id", "S3"}, {"summary", long_text}, {"non_diegetic_music", cjk}, {"dialogue_in_video", kRealLine}};
  LogCapture logs;
  clip_prompt_for_shot(shot, Json::object(), nullptr, nullptr);
  EXPECT_TRUE(logs.has("✅ summary: 长度=60字符 预览=" + std::string(50, 'x')));
  EXPECT_TRUE(logs.has("✅ non_diegetic_music: 长度=62字符 预览=镜头" + std::string(48, 'y')));
  EXPECT_TRUE(logs.has("缺失=['subject_definitions', 'retention_analysis', 'detailed_description', "
                       "'overall_soundscape'] prompt长度=153字符"));
}

TEST(ClipPromptStep, LegacyConversionWhenNoSegment) {
  const Json sb = {{"action", "推门"}};
  const Json shot = {{"shot_id", "S4"}, {"video_prompt", "a plain prompt"}};
  LogCapture logs;
  const std::string got = clip_prompt_for_shot(shot, sb, nullptr, nullptr);
  // No real dialogue: the assembled prompt is cleaned to one line.
  EXPECT_EQ(got, clean_no_dialogue_contradictions(convert_legacy_to_six_segment(sb, nullptr, nullptr, shot)));
  // The converter's own line must fall between the start notice and the completion line, inside
  // the block that the closing banner ends.
  testing_support::expect_in_order(logs.text(), {"│ ⚠️ video_prompt为空且6段式独立字段全部缺失!\n",
                                                 "│ 现有字段=['shot_id', 'video_prompt']\n",
                                                 "│ ★启动旧格式转6段式: storyboard有action/dialogue\n",
                                                 "★旧格式转6段式: action长度=2", "│ ★转换完成: 长度=",
                                                 "└── 6段式字段合并结束 ──"});
}

// With no segments and no storyboard action or dialogue, video_prompt is all that is left. It
// still goes through the no-dialogue cleaner, which is why the two spaces become one.
TEST(ClipPromptStep, NothingToConvertKeepsVideoPrompt) {
  LogCapture logs;
  EXPECT_EQ(clip_prompt_for_shot(Json{{"shot_id", "S5"}, {"video_prompt", "静止画面。  风声"}}, Json::object(), nullptr,
                                 nullptr),
            "静止画面。 风声");
  EXPECT_TRUE(logs.has("│ ★★storyboard也无action/dialogue，无法转换!"));
  // A shot type alone does not start a conversion, and a missing video_prompt then gives an empty
  // string.
  EXPECT_EQ(clip_prompt_for_shot(Json{{"shot_id", "S6"}}, Json{{"shot_type", "近景"}}, nullptr, nullptr), "");
}

// An entry is real when it is an object with a non-empty speaker and an end later than its start;
// its text is not needed, as the rows without a line show. One real entry is enough for the whole
// shot.
TEST(ClipPromptStep, RealDialogueDecidesTheCleanUp) {
  // The tag is already canonical, so a kept prompt comes back unchanged and can be compared with
  // this same string.
  const std::string six = "subject_definitions: X\n\nsummary: <d>[Chinese] 走</d>";
  struct Case {
    const char* what;
    Json lines;
    bool kept;
  };
  const Case cases[] = {
      {"real line", kRealLine, true},
      {"end equals start", Json::array({Json{{"speaker", "甲"}, {"start_sec", 2}, {"end_sec", 2}}}), false},
      {"empty speaker", Json::array({Json{{"speaker", ""}, {"start_sec", 0}, {"end_sec", 2}}}), false},
      {"missing start counts as 0", Json::array({Json{{"speaker", "甲"}, {"end_sec", 0.5}}}), true},
      {"not a list", "甲: 走", false},
      {"second entry real", Json::array({"x", Json{{"speaker", "乙"}, {"start_sec", 1}, {"end_sec", 3}}}), true},
  };
  for (const auto& c : cases) {
    const Json shot = {{"shot_id", "S7"}, {"video_prompt", six}, {"dialogue_in_video", c.lines}};
    // Without real dialogue the tag is removed, the blank line becomes one space and the space
    // after "summary:" is trimmed.
    EXPECT_EQ(clip_prompt_for_shot(shot, Json::object(), nullptr, nullptr),
              c.kept ? six : std::string("subject_definitions: X summary:"))
        << c.what;
  }
}

}  // namespace
}  // namespace orvane::production
