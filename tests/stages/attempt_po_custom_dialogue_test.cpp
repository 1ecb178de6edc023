// The per-shot dialogue pass of the document path, one prompt text at a time.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "stages/attempt/attempt_po_custom.h"

namespace orvane::stages::attempt {
namespace {

// One complete entry with speaker, text and both times; the cases reuse it wherever a shot must
// have a valid line.
const Json LINE = Json::array({{{"speaker", "林夏"}, {"line", "你终于来了"}, {"start_sec", 0.0}, {"end_sec", 2.0}}});

Json shot(const std::string& vp, Json dlg = Json::array()) {
  return {{"shot_id", "S01"}, {"video_prompt", vp}, {"dialogue_in_video", std::move(dlg)}};
}

// The shot is taken by value, so the pass rewrites a private copy and a case table can be run
// again; what comes back is the prompt text as the pass stored it.
std::string run(Json s, DialogueCounters* out = nullptr) {
  DialogueCounters c;
  document_dialogue_pass(s, c, nullptr);
  if (out) *out = c;
  return s["video_prompt"].get<std::string>();
}

struct Case {
  const char* name;
  std::string in;
  Json dlg;
  std::string want;
};

TEST(DocumentDialoguePass, NormalisesTagsAndCleansShotsWithoutLines) {
  // Eleven tags, numbered 句0 to 句10, take the count into two digits, where putting back number 1
  // must not disturb number 10.
  const std::string big = [] {
    std::string s;
    for (int i = 0; i < 11; ++i) s += "<d>[Chinese] 句" + std::to_string(i) + "</d> ";
    return s;
  }();
  const Case cases[] = {
      // With a line, an old tag whose line holds spaces (U+3000 too) is written new; the stored
      // text is the reconciled one.
      {"old tag inner spaces", "[Shot 1] [zh] 你终于\u3000来 [/zh]", LINE,
       "[Shot 1] <d>[Chinese] 你终于来了</d>"},
      // Without a valid line the clean-up removes every tag and lip sentence.
      {"zh inside d removed", "A calm street. <d> [zh] 你好 </d> End.", Json::array(), "A calm street. End."},
      {"zh tags words", "Use [zh] tags here. No dialogue at all.", Json::array(), "Use Chinese dialogue tags here."},
      {"lone zh", "Mention [zh] marker.", Json::array(), "Mention Chinese dialogue marker."},
      {"capital ZH stays", "Mention [ZH] marker.", Json::array(), "Mention [ZH] marker."},
      {"voiceover keep with tag", "画外音 speaks. <d>[Chinese] 往事如烟</d> Her lips remain closed now.",
       Json::array(), "画外音 speaks. <d>[Chinese] 往事如烟</d> Her"},
      {"voiceover without tag", "旁白 over the rain. S1's lips move naturally while speaking ONLY.",
       Json::array(), "旁白 over the rain."},
      {"silence before style line", "[Shot 1] 雨夜。本镜头无对白。\n[Style] 冷蓝色调", Json::array(),
       "[Shot 1] 雨夜。 [Style] 冷蓝色调"},
      {"timed lip sentence", "At 0.0-2.0 seconds, <Subject 1>'s lips move naturally and softly.\n[Style] warm",
       Json::array(), "[Style] warm"},
      // A sentence right after a removed one (behind its full stop and blank) goes too.
      {"lip sentences in a row",
       "[Shot 1] A's lips move naturally while speaking ONLY. B's lips move naturally, speaking ONLY the line. Rain falls.",
       Json::array(), "[Shot 1]Rain falls."},
      {"speaking sentences in a row",
       "He speaks no dialogue here. She speaks no dialogue either. End.", Json::array(), "End."},
      {"no valid line (no speaker)", "<d>[Chinese] 你好</d> rain",
       Json::array({{{"line", "你好"}, {"start_sec", 0}, {"end_sec", 2}}}), "rain"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(shot(c.in, c.dlg)), c.want) << c.name;

  // Eleven protected tags come back each in its own place; the text is untouched with a line.
  Json s = shot(big + "[zh]尾句[/zh]", LINE);
  DialogueCounters counters;
  // LINE has one entry and none of the twelve tags matches it, so the entry goes to the first tag:
  // 句0 becomes 你终于来了, and the tags beyond the number of lines keep their text.
  document_dialogue_pass(s, counters, nullptr);
  const std::string out = s["video_prompt"].get<std::string>();
  EXPECT_NE(out.find("<d>[Chinese] 你终于来了</d> <d>[Chinese] 句1</d>"), std::string::npos);
  EXPECT_NE(out.find("<d>[Chinese] 尾句</d>"), std::string::npos);
  // The loop starts at 1 because 句0 gave way to the line. The closing </d> belongs to the search
  // text, so 句10 cannot pass for 句1.
  for (int i = 1; i < 11; ++i)
    EXPECT_NE(out.find("<d>[Chinese] 句" + std::to_string(i) + "</d>"), std::string::npos) << i;
  // No NUL character may be left in the stored prompt once the protected tags are back.
  EXPECT_EQ(out.find('\0'), std::string::npos);
}

TEST(DocumentDialoguePass, ReconcilesTagsWithLines) {
  const Json two = Json::array({{{"speaker", "林夏"}, {"line", "雨停了我们走吧"}, {"start_sec", 0}, {"end_sec", 2}},
                                {{"speaker", "周默"}, {"line", "再等一会儿就好"}, {"start_sec", 2}, {"end_sec", 4}}});
  // The line has 14 characters and the tag in its case holds the first 12, so a shared beginning
  // is enough to pair them and the tag is then filled up to the whole line.
  const Json long_line = Json::array(
      {{{"speaker", "林夏"}, {"line", "一二三四五六七八九十甲乙丙丁"}, {"start_sec", 0}, {"end_sec", 3}}});
  struct R {
    const char* name;
    std::string in;
    Json dlg;
    std::string want;
    int64_t reconciled;
  };
  // Pairing goes by content first and by order for the rest. In "tag 1 matches entry 2" the first
  // tag is a beginning of the second line and claims it, which leaves the first line for the
  // unrelated second tag; both texts change, so the count is 2. When the text already agrees
  // nothing is stored, and even an old [zh] tag keeps its form.
  const R cases[] = {
      {"exact tags: nothing stored", "[zh]你终于来了[/zh] rain", LINE, "[zh]你终于来了[/zh] rain", 0},
      {"inner white space", "A <d>[zh] 你终于\u3000来了 </d> B", LINE, "A <d>[Chinese] 你终于来了</d> B", 1},
      {"12-char prefix", "<d>[Chinese] 一二三四五六七八九十甲乙</d>", long_line,
       "<d>[Chinese] 一二三四五六七八九十甲乙丙丁</d>", 1},
      {"empty tag filled", "X <d>[Chinese] </d> Y", LINE, "X <d>[Chinese] 你终于来了</d> Y", 1},
      {"tag 1 matches entry 2", "<d>[Chinese] 再等一会儿</d> / <d>[Chinese] 无关的话</d>", two,
       "<d>[Chinese] 再等一会儿就好</d> / <d>[Chinese] 雨停了我们走吧</d>", 2},
      {"two equal tags in order", "<d>[Chinese] 嗯</d> and <d>[Chinese] 嗯</d>", two,
       "<d>[Chinese] 雨停了我们走吧</d> and <d>[Chinese] 再等一会儿就好</d>", 2},
  };
  for (const R& c : cases) {
    DialogueCounters counters;
    EXPECT_EQ(run(shot(c.in, c.dlg), &counters), c.want) << c.name;
    EXPECT_EQ(counters.reconciled, c.reconciled) << c.name;
    // Each of these prompts already has a tag, so a line is only ever corrected in place and never
    // injected.
    EXPECT_EQ(counters.injected, 0) << c.name;
  }

  // The counters are given as reconciled, then injected. With both at zero the report is empty; a
  // part whose counter is zero is left out together with the separator.
  EXPECT_EQ(dialogue_pass_report({0, 0}), "");
  EXPECT_EQ(dialogue_pass_report({3, 2}),
            "✅ H3台词对账完成：对账修正3处对白标签内容与dialogue_in_video.line不一致；"
            "为2个镜头注入H3官方<d>[Chinese]台词标签（原video_prompt缺标签）");
  EXPECT_EQ(dialogue_pass_report({3, 0}), "✅ H3台词对账完成：对账修正3处对白标签内容与dialogue_in_video.line不一致");
  EXPECT_EQ(dialogue_pass_report({0, 2}),
            "✅ H3台词对账完成：为2个镜头注入H3官方<d>[Chinese]台词标签（原video_prompt缺标签）");
}

TEST(DocumentDialoguePass, InjectsVoiceoverAndLipSync) {
  // Four kinds of entry in one shot: a narrator, a timed speaker, a speaker without an end time,
  // whose sentence gets no time range, and a blank line, which is dropped.
  const Json dlg = Json::array({{{"speaker", "旁白"}, {"line", "那一年，雨下了很久"}, {"start_sec", 0}, {"end_sec", 2}},
                                {{"speaker", "林夏"}, {"line", "你 来了"}, {"start_sec", 2}, {"end_sec", 4.25}},
                                {{"speaker", "周默"}, {"line", "嗯"}, {"start_sec", 4}},
                                {{"speaker", "周默"}, {"line", "  "}, {"start_sec", 5}, {"end_sec", 6}}});
  // The labels S1 and S3 are already in use, so the narrator gets S4, one above the highest and
  // not the free S2.
  const std::string in =
      "<Subject 2> is 周默 and <Subject 1> is 林夏. (S1) (S3)\n[Shot 1] Rain at night.\n\n"
      "[Duration] 6 seconds. No cuts.";
  DialogueCounters counters;
  const std::string out = run(shot(in, dlg), &counters);
  // The counter goes up by one for the shot, not for each of the three lines written into it.
  EXPECT_EQ(counters.injected, 1);
  // 4.25 is exact in binary, so printing it with one decimal rounds the tie to the even digit and
  // gives 4.2.
  const std::string cn =
      "At 0.0-2.0 seconds, 旁白 (S4) says in an off-screen voiceover: <d>[Chinese] 那一年，雨下了很久</d> "
      "While the voiceover plays, 周默 (<Subject 2>) keeps still and 周默's lips remain completely closed. "
      "At 2.0-4.2 seconds, 林夏's lips move naturally. <d>[Chinese] 你 来了</d> "
      "周默's lips move naturally. <d>[Chinese] 嗯</d>";
  // The block goes to the end of the shot section and the blank line before [Duration] shrinks to
  // one line break. The [Duration] section gets the lip sentences too, after its first sentence,
  // but without the tags and without the voiceover.
  EXPECT_EQ(out, "<Subject 2> is 周默 and <Subject 1> is 林夏. (S1) (S3)\n[Shot 1] Rain at night.\n" + cn +
                     "\n[Duration] 6 seconds. At 2.0-4.2 seconds, 林夏's lips move naturally. "
                     "周默's lips move naturally. No cuts.");

  // Only narrators, no subject, trailing blank lines, no section after the shot.
  const Json nar = Json::array({{{"speaker", "张三（旁白）"}, {"line", "很久以前"}, {"start_sec", 0}, {"end_sec", 2}}});
  // A speaker that merely contains 旁白 counts as a narrator. The prompt uses no label yet, so
  // numbering starts at S1, and with no subject declared the closed-lips sentence speaks of any
  // visible characters.
  EXPECT_EQ(run(shot("[Shot 1] 山谷\n\n\n", nar)),
            "[Shot 1] 山谷\nAt 0.0-2.0 seconds, 张三（旁白） (S1) says in an off-screen voiceover: <d>[Chinese] 很久以前</d> "
            "While the voiceover plays, any visible characters' lips remain completely closed.");

  // Lines all empty: shot unchanged, not counted.
  const Json empty = Json::array({{{"speaker", "林夏"}, {"line", ""}, {"start_sec", 0}, {"end_sec", 2}}});
  DialogueCounters none;
  EXPECT_EQ(run(shot("[Shot 1] 山谷", empty), &none), "[Shot 1] 山谷");
  EXPECT_EQ(none.injected, 0);
}

}  // namespace
}  // namespace orvane::stages::attempt
