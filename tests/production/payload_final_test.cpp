// The final pass of a clip prompt: the tidy-up around shielded dialogue tags, the dialogue
// list and its validity, the empty-prompt fallback, the section markers, the translator's
// clean-ups, the dialogue repairs, the diagnostic dump, the write-back and the six-section
// check, with the check records of the "pipeline.redteam" logger.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/log_handler.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "log_capture.h"
#include "payload_fixture.h"
#include "stages/attempt/prompt_compiler.h"

namespace orvane::production {
namespace {

using testing_payload::kPid;
using testing_payload::RepairBy;
using testing_support::has;
using testing_support::LogCapture;

// Each row shows one rule of the tidy-up, and together they pin its order. Tabs and runs of
// horizontal space shrink to one space before bar pairs go, so "a | | b" keeps three spaces: the
// pair turns into one space between the two already there. The end trim comes later still, which
// is why the lone bar left from "|||" vanishes too. Line feeds are outside the trim set, so in
// "end.\n" the full stop is not at the end and stays.
TEST(TidyFinalPrompt, Cases) {
  const struct {
    const char* what;
    // A shielded tag is protected from the ellipsis rule alone. Bars and space runs inside it are
    // still cleaned, so "<d>[zh]| |</d>" comes out as "<d>[zh] </d>". The shield needs the exact
    // mark zh or Chinese after <d>, with white space allowed between, and no '<' before the
    // closing tag.
    std::string in, out;
  } cases[] = {
      {"ellipsis outside a tag", "wait... go", "wait. go"},
      {"ellipsis inside [zh] and [Chinese] tags", "<d>[zh]嗯...好</d> and... <d>[Chinese]啊...</d>",
       "<d>[zh]嗯...好</d> and. <d>[Chinese]啊...</d>"},
      {"white space after <d>", "<d> [zh]嗯...</d>", "<d> [zh]嗯...</d>"},
      {"[English] is not shielded", "<d>[English]Well...</d>", "<d>[English]Well.</d>"},
      {"a '<' in the line", "<d>[zh]a<b>...</d>", "<d>[zh]a<b>.</d>"},
      {"the mark not right after <d>", "<d>x[zh]...</d>", "<d>x[zh].</d>"},
      {"[ZH] is not shielded", "<d>[ZH]嗯...</d>", "<d>[ZH]嗯.</d>"},
      {"bar pair with a space", "a | | b", "a   b"},
      {"bar pair with a line break", "a |\n| b", "a   b"},
      {"three bars", "|||", ""},
      {"three bars after a word", "a |||", "a"},
      {"full stop and line feed kept", "end.\n", "end.\n"},
      {"trim set", " ,.; hello ;|, ", "hello"},
      {"other ends kept", "\n。hello。\n", "\n。hello。\n"},
      {"tabs are spaces by then", "\thello\t", "hello"},
      {"horizontal runs, line feeds kept", "a\t\u3000 b\r\nc\u00a0d", "a b \nc d"},
      {"bars inside a tag", "<d>[zh]| |</d>", "<d>[zh] </d>"},
      {"spaces inside a tag", "<d>[zh]a  \t b</d>", "<d>[zh]a b</d>"},
      {"a line break inside a tag", "<d>[zh]嗯...\n好...</d>", "<d>[zh]嗯...\n好...</d>"},
  };
  for (const auto& c : cases) {
    // A fresh list per row, since the function fills it with the tags it shields.
    std::vector<std::string> ph;
    EXPECT_EQ(tidy_final_prompt(c.in, ph), c.out) << c.what;
  }
}

TEST(TidyFinalPrompt, TwoTagsComeBackInTheirPlaces) {
  // The entry already in the list must not survive the call. If it did, the numbers in the
  // placeholders would no longer match the positions of the saved tags.
  std::vector<std::string> ph{"left over"};
  const std::string in = "<d>[zh]一...</d> x... <d>[Chinese]二...</d>";
  EXPECT_EQ(tidy_final_prompt(in, ph), "<d>[zh]一...</d> x. <d>[Chinese]二...</d>");
  // Tags are saved in text order, so a tag's index in the list is the number in its placeholder.
  EXPECT_EQ(ph, (std::vector<std::string>{"<d>[zh]一...</d>", "<d>[Chinese]二...</d>"}));
  // The placeholders the callback hands out.
  const Regex tag(R"(<d>\s*\[(?:zh|Chinese)\][^<]*</d>)");
  std::vector<std::string> saved;
  const std::string out = tag.sub([&](const Match& m) { return protect_d_tags(m, saved); }, in);
  // The explicit length is needed because the placeholders begin and end with a NUL byte, and a
  // plain C string would stop at the first one. The count is 9 bytes for each placeholder plus 6
  // for " x... ", which gives 24.
  EXPECT_EQ(out, std::string("\0DLGTAG0\0 x... \0DLGTAG1\0", 24));
  // A two-digit number makes the placeholder 10 bytes: two NULs, six letters and two digits.
  EXPECT_EQ(dialogue_placeholder(10), std::string("\0DLGTAG10\0", 10));
}

// A translator whose clean-ups fail on demand.
class Failing : public stages::H3Translator {
 public:
  // Each flag makes one clean-up throw. With the flags off, the first two append a mark of their
  // own, so the resulting text shows which of them ran and in what order, while the voice rewrite
  // behaves as in the base class.
  bool audio = false, names = false, voice = false;
  std::string clean_audio_refs(std::string_view p) const override {
    if (audio) throw ValueError("audio broke");
    return std::string(p) + " [a]";
  }
  std::string normalize_name_spaces(std::string_view p) const override {
    if (names) throw ValueError("names broke");
    return std::string(p) + " [n]";
  }
  std::string rewrite_voice_desc(std::string_view p) const override {
    if (voice) throw ValueError("voice broke");
    return stages::H3Translator::rewrite_voice_desc(p);
  }
};

// Runs the final pass on hand-made build contexts instead of stored assets, either the first half
// alone through one() or the whole pass through pass(). Expected "pipeline.redteam" records are
// written with rt(), whose text must match the format set up in the constructor.
class FinalPass : public testing_payload::PayloadFixture {
 protected:
  // The expected check records are at INFO level, so the logger is lowered to let them through.
  // The handler puts level and logger name in front of the message, which lets a test check those
  // as well as the text.
  FinalPass() {
    get_logger("pipeline.redteam").set_level(LogLevel::INFO);
    set_log_handler("pipeline.redteam", [](LogLevel level, const std::string& logger, std::string_view m) {
      return std::string(log_level_name(level)) + ":" + logger + ":" + std::string(m);
    });
  }
  // Puts the handler and level back so that the INFO records and their format do not carry over to
  // tests that run later.
  ~FinalPass() override {
    set_log_handler("pipeline.redteam", nullptr);
    get_logger("pipeline.redteam").set_level(LogLevel::WARNING);
  }
  // The same extra goes into the asset record and into asset_extra, so both views of it agree. The
  // owner_ref "7-1" and the id "V1" are the shot and asset names that the expected log lines
  // contain.
  BuildContext context(const std::string& prompt, Json extra, const Json& engine = "h3_i2v") {
    BuildContext ctx;
    ctx.pid = kPid;
    ctx.asset = Json{{"asset_id", "V1"}, {"kind", KIND_STORYBOARD_VIDEO}, {"owner_ref", "7-1"}, {"extra", extra}};
    ctx.asset_id = "V1";
    ctx.asset_extra = extra;
    ctx.payload = Json{{"positive_prompt", prompt}, {"storyboard_engine", engine}};
    return ctx;
  }
  // Returns the state the first half hands on, so a test can look at the text before the dialogue
  // repairs and the write-back.
  FinalPromptState one(BuildContext& ctx, PayloadBuilder* b = nullptr) {
    return (b ? *b : *builder).final_prompt_pass_one(ctx);
  }
  // The whole pass; the payload's prompt afterwards.
  std::string pass(BuildContext& ctx, PayloadBuilder* b = nullptr) {
    (b ? *b : *builder).final_prompt_pass(ctx);
    // Reads the prompt back from the payload, not from a return value, so each use also checks the
    // write-back.
    return ctx.payload["positive_prompt"].get<std::string>();
  }
  // A builder with that speaker-mark repair (none: the stage's own) and translator.
  std::unique_ptr<PayloadBuilder> with(const SpeakerMarkRepair* repair, const stages::BaseTranslator* t = nullptr) {
    // The options hold plain pointers to the repair and the translator. Both must outlive the
    // returned builder, and a test may change them between passes without building a new one.
    PayloadOptions o;
    if (t) o.translator_for = [t](std::string_view) -> const stages::BaseTranslator& { return *t; };
    o.speaker_marks = repair;
    return std::make_unique<PayloadBuilder>(store, library, resolver, *params, *selector, translator, pipeline, o);
  }
  static std::string bar(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\u2550";
    return out;
  }
  static std::string rt(const std::string& m) { return "INFO:pipeline.redteam:[redteam] " + m; }
  const Json said = Json::array({{{"speaker", "Ana"}, {"line", "你好"}}});
};

// --- first half ---------------------------------------------------------------------------

TEST_F(FinalPass, DialogueList) {
  // The brace depth in the rows matters. Three opening braces around a line give a list of maps,
  // while {{"a", 1}} gives a map, which is why that row expects the type name dict in its record.
  const struct {
    const char* what;
    Json extra;
    bool valid;
    // Counts the raw entries, whether usable or not: a text, a map without a line and a number
    // give 3 although none of them makes the dialogue valid.
    size_t count;
    std::vector<std::string> records;  // in order, before the check record
  } cases[] = {
      {"the asset's list", {{"dialogue_in_video", {{{"speaker", "A"}, {"line", "hi"}}}}}, true, 1, {}},
      {"from the elements", {{"elements", {{"dialogue_in_video", {{{"line", "hi"}}}}}}}, true, 1,
       {"dialogue_in_video 类型异常: NoneType, shot=7-1 -> 降级到 elements 兜底"}},
      {"neither", Json::object(), false, 0, {"dialogue_in_video 类型异常: NoneType, shot=7-1 -> 降级到 elements 兜底"}},
      {"both of the wrong type", {{"dialogue_in_video", "x"}, {"elements", {{"dialogue_in_video", {{"a", 1}}}}}}, false, 0,
       {"dialogue_in_video 类型异常: str, shot=7-1 -> 降级到 elements 兜底",
        "elements.dialogue_in_video 也非 list: dict -> 降级为空列表"}},
      {"a blank line", {{"dialogue_in_video", {{{"line", " \u3000 "}}}}}, false, 1, {}},
      {"texts and lineless maps", {{"dialogue_in_video", {"hi", {{"speaker", "A"}}, 3}}}, false, 3, {}},
      {"a valid line stops the test", {{"dialogue_in_video", {{{"line", "hi"}}, {{"line", 5}}}}}, true, 2, {}},
  };
  for (const auto& c : cases) {
    BuildContext ctx = context("x", c.extra);
    LogCapture log;
    const FinalPromptState st = one(ctx);
    // Valid means that some map has a line with more than white space, and the full-width space
    // U+3000 counts as white space. The search ends at the first such line, so the number 5 after
    // "hi" is not reached here.
    EXPECT_EQ(st.has_valid_dialogue, c.valid) << c.what;
    EXPECT_EQ(st.dialogue_list.size(), c.count) << c.what;
    std::vector<std::string> want;
    for (const auto& r : c.records) want.push_back(rt(r));
    want.push_back(rt("对白终检: shot=7-1 has_valid_dialogue=" + std::string(c.valid ? "True" : "False") +
                      " dialogue_count=" + std::to_string(c.count)));
    // Comparing the total of the three record forms rules out extra records. The loop below then
    // checks the wording of each expected one.
    EXPECT_EQ(log.with("[redteam] dialogue_in_video").size() + log.with("[redteam] elements.").size() +
                  log.with("[redteam] 对白终检").size(),
              want.size())
        << c.what;
    for (const auto& w : want) EXPECT_TRUE(log.has(w)) << c.what << " " << w;
  }
}

// Wrong types the first half does not absorb: elements present but not a map, a line that is a
// number or null and is reached before a valid one, and an engine that is not text. A missing
// elements key is accepted, as the "neither" row above shows.
TEST_F(FinalPass, DialogueListFailures) {
  for (const Json& extra : {Json{{"elements", "x"}}, Json{{"elements", nullptr}},
                            Json{{"dialogue_in_video", {{{"line", 5}}}}},
                            Json{{"dialogue_in_video", {{{"line", nullptr}}}}}, Json{{"h3_engine", 3}}}) {
    BuildContext ctx = context("x", extra);
    EXPECT_ANY_THROW(one(ctx)) << extra;
  }
}

TEST_F(FinalPass, EmptyPromptFallback) {
  for (const char* prompt : {"", " \n\t\n "}) {
    BuildContext ctx = context(prompt, Json::object());
    LogCapture log;
    const FinalPromptState st = one(ctx);
    // The state's text has lost its full stop to the tidy-up, while the payload keeps the sentence
    // as it was put in.
    EXPECT_EQ(st.final_prompt, "A static shot of the scene with natural ambient sound") << prompt;
    EXPECT_EQ(ctx.payload["positive_prompt"], "A static shot of the scene with natural ambient sound.");
    EXPECT_TRUE(log.has(rt("检测到空 positive_prompt, shot=7-1 -> 使用 fallback prompt")));
    // The 54 characters are the fallback sentence with its full stop, so the length is taken after
    // the fallback is chosen and before tidying.
    EXPECT_TRUE(log.has(rt("引擎路径: shot=7-1 engine=h3_i2v prompt_len=54")));
  }
  BuildContext ctx = context("x", Json::object());
  // A missing key is handled like an empty prompt and does not throw.
  ctx.payload.erase("positive_prompt");
  EXPECT_EQ(one(ctx).final_prompt, "A static shot of the scene with natural ambient sound");
}

// The shot marker is kept for h3_ref2va and removed for the other engines, while section markers
// go for both, in upper or lower case and with the white space after them. A non-empty h3_engine
// in the extra wins over the payload's engine and is lower-cased; an empty one does not count.
// "[Shot  1]" with two spaces is no marker yet when markers are removed, and becomes "[Shot 1]"
// when spaces are collapsed afterwards.
TEST_F(FinalPass, MarkersByEngine) {
  const struct {
    Json engine;
    Json h3_engine;
    std::string in, out, engine_shown;
  } cases[] = {
      {"h3_i2v", nullptr, "[Shot 1] [style] Ana walks", "Ana walks", "h3_i2v"},
      {"ltx", nullptr, "[Shot 12]\n[DURATION]\n5s [Light] dim", "5s dim", "ltx"},
      {"h3_ref2va", nullptr, "[Shot 1] [Style] Ana walks", "[Shot 1] Ana walks", "h3_ref2va"},
      {"ltx", "H3_REF2VA", "[Shot 1] [Sound] rain", "[Shot 1] rain", "h3_ref2va"},
      {"ltx", "", "[Shot 1] x", "x", "ltx"},
      {nullptr, nullptr, "[Detail] x", "x", ""},
      {"h3_i2v", nullptr, "[ Style ] x [Shot  1] y [Shot 1-A] z", "[ Style ] x [Shot 1] y [Shot 1-A] z", "h3_i2v"},
  };
  for (const auto& c : cases) {
    // A null h3_engine in the row leaves the key out altogether, which differs from the row that
    // stores an empty text.
    BuildContext ctx = context(c.in, c.h3_engine.is_null() ? Json::object() : Json{{"h3_engine", c.h3_engine}}, c.engine);
    LogCapture log;
    auto b = with(nullptr, &stages::get_translator("base"));
    const FinalPromptState st = one(ctx, b.get());
    EXPECT_EQ(st.final_prompt, c.out) << c.in;
    EXPECT_EQ(st.engine, c.engine_shown) << c.in;
    // The length is that of the incoming prompt in characters: the first row logs 26 although 9
    // remain.
    EXPECT_TRUE(log.has(rt("引擎路径: shot=7-1 engine=" + c.engine_shown +
                           " prompt_len=" + std::to_string(utf8::length(c.in)))))
        << c.in;
  }
}

// The audio clean-up runs before the name clean-up, each under its own guard. When one throws, its
// input text goes on unchanged to the next step and the reason is logged.
TEST_F(FinalPass, TranslatorCleanUpsAreGuardedEachAlone) {
  Failing t;
  auto b = with(nullptr, &t);
  {
    BuildContext ctx = context("a", Json::object());
    EXPECT_EQ(one(ctx, b.get()).final_prompt, "a [a] [n]");
  }
  // The builder refers to this same translator, so flipping a flag takes effect without a new
  // builder.
  t.audio = true;
  {
    BuildContext ctx = context("a", Json::object());
    LogCapture log;
    EXPECT_EQ(one(ctx, b.get()).final_prompt, "a [n]");
    EXPECT_TRUE(log.has("[pipeline] 音色声明清理跳过: audio broke"));
  }
  t.audio = false;
  t.names = true;
  {
    BuildContext ctx = context("a", Json::object());
    LogCapture log;
    EXPECT_EQ(one(ctx, b.get()).final_prompt, "a [a]");
    EXPECT_TRUE(log.has("[pipeline] 名字空格规范化跳过: names broke"));
  }
  // The engine's own translator: audio declarations go, split names are joined.
  BuildContext ctx = context("<Audio 1> is the voice timbre reference of Ana\n林 晓 walks", Json::object());
  // The declaration goes but its line feed stays, since the end trim does not take line feeds.
  EXPECT_EQ(one(ctx).final_prompt, "\n林晓 walks");
}

// --- second half ----------------------------------------------------------------------------

TEST_F(FinalPass, NoDialogueBranch) {
  // The list has one entry, but its line is blank, so the pass takes the branch without dialogue.
  // There the [zh] mark is left alone; with valid dialogue it would become [Chinese], as the next
  // test shows.
  BuildContext ctx = context("<d>[zh]嗯...</d> rain", Json{{"dialogue_in_video", {{{"line", " "}}}}});
  LogCapture log;
  EXPECT_EQ(pass(ctx), "<d>[zh]嗯...</d> rain");
  const std::vector<std::string> want = {
      "[pipeline] ═══════ V6.3.4 无对白镜头（信任官方示例，保留自然描述）═══════",
      "[pipeline] 镜头ID: 7-1 | 资产ID: V1",
      "[pipeline] 保留自然描述，不清理语音词汇，不追加 Dialogue: none.",
      "[pipeline] " + bar(48),
      "[h3_diag] ═══ 送H3前 positive_prompt 诊断 [7-1/V1] ═══",
      "[h3_diag] 引擎: h3_i2v | 长度: 20 字符 | 换行符: 0 个",
      "[h3_diag] <d>[zh]嗯...</d> rain",
      "[h3_diag] " + bar(52),
  };
  testing_support::expect_in_order(log.text(), want);
  // Tags are counted in the dialogue branch alone, even though this prompt contains one.
  EXPECT_FALSE(log.has("对白标签数"));
  EXPECT_TRUE(log.has("V6.3终极对白终检完成: has_dialogue=False, final_len=20"));
}

// Rewriting the old mark and counting tags follow different rules. The rewrite takes lower-case
// [zh] alone and drops the white space before it. The count ignores case, so [ZH] and [chinese]
// count, and a tag may span lines, but a '<' inside the line makes it count as none.
TEST_F(FinalPass, OldMarksAndTagCount) {
  const struct {
    std::string in, out;
    int tags;
  } cases[] = {
      {"<d> [zh]你好</d>", "<d>[Chinese]你好</d>", 1},
      {"<d>[ZH]你好</d>", "<d>[ZH]你好</d>", 1},
      {"<d>[Chinese]你<b>好</d>", "<d>[Chinese]你<b>好</d>", 0},
      {"<d>[zh]一\n二</d> <d>[chinese]三</d>", "<d>[Chinese]一\n二</d> <d>[chinese]三</d>", 2},
  };
  // A repair that reports no change, so that differences in the text come from the mark rewrite.
  const RepairBy none([](Json&) -> int64_t { return 0; });
  auto b = with(&none, &stages::get_translator("base"));
  for (const auto& c : cases) {
    BuildContext ctx = context(c.in, Json{{"dialogue_in_video", said}});
    LogCapture log;
    EXPECT_EQ(pass(ctx, b.get()), c.out) << c.in;
    EXPECT_TRUE(log.has("[pipeline] 对白标签数: " + std::to_string(c.tags))) << c.in;
  }
}

TEST_F(FinalPass, DialogueLines) {
  const std::string long_line(100, 'w');
  // The plain text is not listed but keeps its number, so the listing starts at 2 while the
  // sentence count is still 5. Lines are cut to 40 characters and the three dots follow even a
  // short line. A missing speaker shows as "?", a null one as "None".
  BuildContext ctx = context("x", Json{{"dialogue_in_video", {"plain text", {{"speaker", "A"}, {"line", long_line}},
                                                              {{"speaker", "A"}}, {{"line", "嗯"}}, {{"speaker", nullptr}, {"line", "y"}}}}});
  LogCapture log;
  pass(ctx);
  testing_support::expect_in_order(log.text(), {
      "[pipeline] ═══════ V6.3.2 终极对白终检（有对白镜头）═══════",
      "[pipeline] 镜头ID: 7-1 | 资产ID: V1",
      "[pipeline] 对白句数: 5",
      "[pipeline]   对白2: [A] " + long_line.substr(0, 40) + "...\n",
      "[pipeline]   对白3: [A] ...\n",
      "[pipeline]   对白4: [?] 嗯...\n",
      "[pipeline]   对白5: [None] y...\n",
      "[pipeline] 对白标签数: 0",
  });
  EXPECT_FALSE(log.has("对白1:"));
  EXPECT_TRUE(log.has("V6.3终极对白终检完成: has_dialogue=True, final_len=1"));

  // The first line is valid, which ends the check in the first half. The number is met later, when
  // the second half lists the lines, and there it throws.
  BuildContext bad = context("x", Json{{"dialogue_in_video", {{{"line", "ok"}}, {{"line", 5}}}}});
  EXPECT_THROW(pass(bad), TypeError);
}

TEST_F(FinalPass, SpeakerRepairAndVoiceRewrite) {
  const std::string voice = "A raspy voice, 张三 (<Subject 1>) (S1) says: <d>[Chinese]你好</d>";
  // The leading space shows that this rewrite runs after the tidy-up, whose end trim would have
  // removed it.
  const std::string rewritten = " 张三 (<Subject 1>) speaks in a raspy voice, (S1) says: <d>[Chinese]你好</d>";
  const std::string rewrite_line =
      "[pipeline] ★无主语声音句已改写绑定说话人: 官方格式=角色名 (<Subject N>) speaks in 声音描述, (Sx) says:";
  // A repair that raises: skip line, the voice rewrite still runs.
  Json seen;
  // Keeps a copy of its input before throwing, so the test can see what the repair was given
  // although the call fails.
  RepairBy s([&](Json& data) -> int64_t {
    seen = data;
    throw RuntimeError("repair broke");
  });
  {
    BuildContext ctx = context(voice, Json{{"dialogue_in_video", said}});
    LogCapture log;
    EXPECT_EQ(pass(ctx, with(&s).get()), rewritten);
    EXPECT_TRUE(log.has("[pipeline] 对白标记兜底修复跳过: repair broke"));
    EXPECT_TRUE(log.has(rewrite_line));
    // The repair works on a stage-shaped document, so the single prompt is wrapped as one shot
    // with its dialogue list and an empty speaker_ids.
    EXPECT_EQ(seen, (Json{{"shots", {{{"shot_id", "7-1"}, {"video_prompt", voice}, {"dialogue_in_video", said},
                                      {"speaker_ids", ""}}}}}));
  }
  // A repair that changes the text, one that leaves it.
  s.fn = [](Json& data) -> int64_t {
    Json& shot = data["shots"][0];
    shot["video_prompt"] = shot["video_prompt"].get<std::string>() + " fixed";
    return 1;
  };
  {
    BuildContext ctx = context("x", Json{{"dialogue_in_video", said}});
    LogCapture log;
    EXPECT_EQ(pass(ctx, with(&s).get()), "x fixed");
    EXPECT_TRUE(log.has("[pipeline] ★ 对白说话人标记兜底修复已应用（官方配对/避让规则）"));
    // "x fixed" has no voice sentence, so the rewrite changes nothing and logs nothing.
    EXPECT_FALSE(log.has(rewrite_line));
  }
  s.fn = [](Json&) -> int64_t { return 0; };
  {
    BuildContext ctx = context("x", Json{{"dialogue_in_video", said}});
    LogCapture log;
    EXPECT_EQ(pass(ctx, with(&s).get()), "x");
    EXPECT_FALSE(log.has("兜底修复"));
  }
  // A voice rewrite that raises keeps the text.
  Failing t;
  t.voice = true;
  {
    BuildContext ctx = context(voice, Json{{"dialogue_in_video", said}});
    LogCapture log;
    // The two marks come from the clean-ups of the first half, which succeed here; the failed
    // voice rewrite adds and removes nothing.
    EXPECT_EQ(pass(ctx, with(&s, &t).get()), voice + " [a] [n]");
    EXPECT_TRUE(log.has("[pipeline] 声音句改写兜底跳过: voice broke"));
  }
  // Without dialogue neither runs.
  {
    BuildContext ctx = context(voice, Json::object());
    LogCapture log;
    EXPECT_EQ(pass(ctx, with(&s).get()), voice);
    EXPECT_FALSE(log.has(rewrite_line));
  }
}

TEST_F(FinalPass, WithoutARepairGivenTheStagesOwnRuns) {
  // The prompt defines 张三 as Subject 1 but marks the line with S2. The repair has to bring the
  // speaker mark in line with the subject number, giving S1.
  const std::string prompt = "<Subject 1> is 张三。 (S2) says: <d>[Chinese]站住</d>";
  const Json lines = Json::array({{{"speaker", "张三"}, {"line", "站住"}}});
  BuildContext ctx = context(prompt, Json{{"dialogue_in_video", lines}});
  LogCapture log;
  const std::string out = pass(ctx, with(nullptr).get());
  EXPECT_TRUE(log.has("[pipeline] ★ 对白说话人标记兜底修复已应用（官方配对/避让规则）")) << out;
  EXPECT_TRUE(has(out, "(S1) says")) << out;
  EXPECT_FALSE(has(out, "(S2)")) << out;
}

// The dump shows line feeds as a visible backslash and n, and the limit of 2000 applies to that
// form. In the second row 1999 letters and one line feed are 2000 characters of prompt but 2001 of
// preview, so one is left over. The stored prompt keeps its real line feed.
TEST_F(FinalPass, DiagnosticPreview) {
  const struct {
    std::string prompt;
    const char* lines;      // the engine line's tail
    const char* remainder;  // "" : no remainder line
  } cases[] = {
      {std::string(2000, 'a'), "长度: 2000 字符 | 换行符: 0 个", ""},
      {std::string(1999, 'a') + "\n", "长度: 2000 字符 | 换行符: 1 个", "[h3_diag] ...(剩余 1 字符)"},
  };
  for (const auto& c : cases) {
    BuildContext ctx = context(c.prompt, Json::object());
    LogCapture log;
    EXPECT_EQ(pass(ctx), c.prompt);
    EXPECT_TRUE(log.has("[h3_diag] 引擎: h3_i2v | " + std::string(c.lines)));
    const std::string preview = utf8::replace(c.prompt, "\n", "\\n");
    EXPECT_TRUE(log.has("[h3_diag] " + utf8::head(preview, 2000)));
    EXPECT_FALSE(log.has("[h3_diag] " + preview + "\\n"));
    EXPECT_EQ(log.has("[h3_diag] ...(剩余 "), *c.remainder != 0);
    if (*c.remainder) {
      EXPECT_TRUE(log.has(c.remainder));
    }
  }
}

TEST_F(FinalPass, SixSections) {
  // All six sections are there, but "Summary:" has a capital and the check is case-sensitive, so
  // five are found.
  const std::string five =
      "subject_definitions: a\nSummary: b\nretention_analysis: c\ndetailed_description: d\noverall_soundscape: e\n"
      "non_diegetic_music: f";
  {
    BuildContext ctx = context(five, Json::object(), "h3_ref2va");
    LogCapture log;
    pass(ctx);
    EXPECT_TRUE(log.has(rt("6段名缺失: shot=7-1 missing=['summary:']")));
  }
  {
    // Names are found anywhere in the text, even on one line and out of order. The missing ones
    // are listed in the fixed section order.
    BuildContext ctx = context("non_diegetic_music: x summary: y", Json::object(), "h3_ref2va");
    LogCapture log;
    pass(ctx);
    EXPECT_TRUE(log.has(rt("6段名缺失: shot=7-1 missing=['subject_definitions:', 'retention_analysis:', "
                           "'detailed_description:', 'overall_soundscape:']")));
  }
  {
    BuildContext ctx = context(utf8::replace(five, "Summary:", "summary:"), Json::object(), "h3_ref2va");
    LogCapture log;
    pass(ctx);
    EXPECT_TRUE(log.has(rt("6段名完整: shot=7-1")));
  }
  // For other engines the section check is skipped without a record, while the diagnostic dump
  // still runs.
  for (const char* e : {"h3_i2v", "ltx"}) {
    BuildContext ctx = context(five, Json::object(), e);
    LogCapture log;
    pass(ctx);
    EXPECT_FALSE(log.has("6段名")) << e;
    EXPECT_TRUE(log.has("[h3_diag] 引擎: " + std::string(e))) << e;
  }
}

// The shot name is read from the asset record without a default, so a record lacking owner_ref
// ends the pass with a KeyError.
TEST_F(FinalPass, ShotLineNeedsTheRecordKeys) {
  BuildContext ctx = context("x", Json::object());
  ctx.asset.erase("owner_ref");
  EXPECT_THROW(pass(ctx), KeyError);
}

}  // namespace
}  // namespace orvane::production
