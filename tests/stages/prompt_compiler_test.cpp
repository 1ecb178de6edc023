/*
 * Checks the text steps a translator applies to a prompt: cleaning audio marks, joining names
 * split by spaces, and moving a voice description behind its speaker. A table of input and
 * expected text drives one parameterized test, which sends each row through a single step. The
 * plain tests after it cover which translator an engine name selects, how compile_prompt chains
 * the steps, and how empty and very long text is taken. The order matters, because the voice step
 * refuses a name that still has a space in it.
 */
#include "stages/attempt/prompt_compiler.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::stages {
namespace {

enum class Step { Audio, Names, Voice };

// One row of the table. The label becomes part of the test's name, so it has to be unique in the
// table and may hold ASCII letters, digits and underscores only; GoogleTest rejects other names.
struct FinishCase {
  const char* label;
  Step step;
  std::string input;
  std::string expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the label for a
// failed row, in place of a dump of the struct's bytes.
void PrintTo(const FinishCase& c, std::ostream* os) { *os << c.label; }

std::string run_step(Step step, const std::string& s) {
  const BaseTranslator& t = get_translator("h3_i2v");
  switch (step) {
    case Step::Audio: return t.clean_audio_refs(s);
    case Step::Names: return t.normalize_name_spaces(s);
    case Step::Voice: return t.rewrite_voice_desc(s);
  }
  return {};
}

std::string letters(size_t n) { return std::string(n, 'x'); }

class PromptFinishing : public ::testing::TestWithParam<FinishCase> {};

TEST_P(PromptFinishing, GivesExpectedText) {
  const auto& c = GetParam();
  EXPECT_EQ(run_step(c.step, c.input), c.expected);
}

// "A raspy voice " takes 14 of the characters, so 161 - 14 = 147 letters follow. This is the
// longest fragment the voice step still moves; the row fragment_of_161 expects the same 147
// letters after the lowered article.
const std::string kLongFrag = "A raspy voice " + letters(161 - 14);   // 161 characters
// One character more, 148 letters, and the row fragment_of_162 expects its text back unchanged: a
// fragment over the limit is left where it is, not cut.
const std::string kTooLongFrag = "A raspy voice " + letters(162 - 14);  // 162 characters

// Rows that expect their input back mark where a step must stop: a voice sentence stays put
// without a speaker mark such as (S1), without a voice word, or with a name of 16 characters where
// 15 still pass. In hard_gravel_voice the fragment ahead of 张三 moves behind the subject mark after
// "speaks in", its leading A lowered, and (S2) follows it. The lambda at the end names each test
// by its label instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Table, PromptFinishing,
    ::testing::Values(
        // Audio references.
        FinishCase{"no_audio_keeps_task_type", Step::Audio,
                   "Summary: [reference generation + audio reference] 张三", 
                   "Summary: [reference generation + audio reference] 张三"},
        FinishCase{"audio_anywhere_fixes_task_type", Step::Audio,
                   "[reference generation + audio reference] 张三\nvoice <Audio 1>",
                   "[reference generation] 张三\nvoice"},
        FinishCase{"task_type_inner_spaces", Step::Audio,
                   "[ reference generation+ audio reference ] <Audio 1>", "[reference generation]"},
        FinishCase{"timbre_line_becomes_empty", Step::Audio,
                   "<Subject 1> is 张三\n  <Audio 1> is the voice timbre reference for 张三\n"
                   "<Subject 2> is 李四",
                   "<Subject 1> is 张三\n\n<Subject 2> is 李四"},
        FinishCase{"timbre_last_line_gets_line_feed", Step::Audio,
                   "<Subject 1> is 张三\n\t<Audio 1> is the voice timbre reference for 张三",
                   "<Subject 1> is 张三\n\n"},
        FinishCase{"retention_line_becomes_empty", Step::Audio,
                   "<Subject 1>: keep face\n<Audio 1> : reference - voice timbre only, keep pitch\n"
                   "<Picture 1>: scene",
                   "<Subject 1>: keep face\n\n<Picture 1>: scene"},
        FinishCase{"using_phrase_takes_comma", Step::Audio,
                   "Close-up on 张三, using <Audio 1> as voice timbre reference.",
                   "Close-up on 张三."},
        FinishCase{"using_phrase_takes_line_feeds", Step::Audio,
                   "Close-up on 张三,\n using <Audio 12> as voice timbre reference; then",
                   "Close-up on 张三; then"},
        FinishCase{"bare_mark_and_space", Step::Audio, "张三 <Audio 2>", "张三"},
        FinishCase{"bare_marks_with_commas", Step::Audio, "张三, <Audio 1>,<Audio 2> 走来",
                   "张三 走来"},
        FinishCase{"not_a_mark", Step::Audio, "<Audio> and <Audio x>", "<Audio> and <Audio x>"},
        // Name spaces.
        FinishCase{"split_name_before_subject", Step::Names, "张 三 (<Subject 2>)",
                   "张三 (<Subject 2>)"},
        FinishCase{"ascii_brackets", Step::Names, "( 张三 )", "(张三)"},
        FinishCase{"full_width_brackets", Step::Names, "（ 张三 ）", "（张三）"},
        FinishCase{"latin_in_brackets", Step::Names, "( John )", "( John )"},
        FinishCase{"latin_digit_and_line_feed_stay", Step::Names,
                   "John Smith 张三 abc 三 1 四\n五", "John Smith 张三 abc 三 1 四\n五"},
        FinishCase{"tabs_and_wide_space_between_ideographs", Step::Names,
                   "李\t 四\u3000五", "李四五"},
        FinishCase{"dialogue_keeps_space", Step::Names, "<d>[Chinese]你 好</d>",
                   "<d>[Chinese]你 好</d>"},
        FinishCase{"old_dialogue_tag_keeps_space", Step::Names, "<d> [zh]你 好</d>",
                   "<d> [zh]你 好</d>"},
        FinishCase{"dialogue_around_names", Step::Names,
                   "张 三 (S1) says: <d>[Chinese]我 们 走</d> 李 四 (S2) says: <d>[Chinese]好 的</d>",
                   "张三 (S1) says: <d>[Chinese]我 们 走</d> 李四 (S2) says: <d>[Chinese]好 的</d>"},
        FinishCase{"dialogue_with_angle_not_protected", Step::Names,
                   "<d>[Chinese]你 好<br>再 见</d>", "<d>[Chinese]你好<br>再见</d>"},
        FinishCase{"twelve_dialogue_tags_restore_by_index", Step::Names,
                   "<d>[zh]零 0</d><d>[zh]一 1</d><d>[zh]二 2</d><d>[zh]三 3</d><d>[zh]四 4</d>"
                   "<d>[zh]五 5</d><d>[zh]六 6</d><d>[zh]七 7</d><d>[zh]八 8</d><d>[zh]九 9</d>"
                   "<d>[zh]十 10</d><d>[zh]十 一 11</d>张 三",
                   "<d>[zh]零 0</d><d>[zh]一 1</d><d>[zh]二 2</d><d>[zh]三 3</d><d>[zh]四 4</d>"
                   "<d>[zh]五 5</d><d>[zh]六 6</d><d>[zh]七 7</d><d>[zh]八 8</d><d>[zh]九 9</d>"
                   "<d>[zh]十 10</d><d>[zh]十 一 11</d>张三"},
        // Voice descriptions.
        FinishCase{"hard_gravel_voice", Step::Voice,
                   "He slams the table. A hard gravel voice, each word hammered flat, "
                   "张三 (<Subject 1>) (S2) says:",
                   "He slams the table. 张三 (<Subject 1>) speaks in a hard gravel voice, each word "
                   "hammered flat, (S2) says:"},
        FinishCase{"with_trembling_whisper", Step::Voice,
                   "He turns. With a trembling whisper, 张三 (<Subject 1>) (S1) says:",
                   "He turns. 张三 (<Subject 1>) speaks in a trembling whisper, (S1) says:"},
        FinishCase{"an_icy_tone_plain_subject", Step::Voice,
                   "He turns. An icy tone, 张三 (Subject 1) (S1) says:",
                   "He turns. 张三 (Subject 1) speaks in an icy tone, (S1) says:"},
        FinishCase{"in_a_low_murmur", Step::Voice,
                   "She sits! in A low MURMUR, 李四 ( <Subject 2> )(S3) says: <d>[Chinese]走</d>",
                   "She sits! 李四 ( <Subject 2> ) speaks in a low MURMUR, (S3) says: "
                   "<d>[Chinese]走</d>"},
        FinishCase{"start_of_text", Step::Voice, "A raspy voice, 张三 (<Subject 1>) (S1) says:",
                   " 张三 (<Subject 1>) speaks in a raspy voice, (S1) says:"},
        FinishCase{"start_of_line", Step::Voice,
                   "He turns\nAccented cadence, 张三 (<Subject 1>) (S1) says:",
                   "He turns\n 张三 (<Subject 1>) speaks in Accented cadence, (S1) says:"},
        FinishCase{"after_blank_lines", Step::Voice,
                   "He turns\n\n\n\t\nA raspy voice, 张三 (<Subject 1>) (S1) says:",
                   "He turns\n 张三 (<Subject 1>) speaks in a raspy voice, (S1) says:"},
        FinishCase{"failed_start_then_later_sentence", Step::Voice,
                   "Go.\n\n x. A raspy voice, 张三 (<Subject 1>) (S1) says:",
                   "Go.\n\n x. 张三 (<Subject 1>) speaks in a raspy voice, (S1) says:"},
        FinishCase{"no_voice_signal", Step::Voice,
                   "He turns. Slowly raising his hand, 张三 (<Subject 1>) (S1) says:",
                   "He turns. Slowly raising his hand, 张三 (<Subject 1>) (S1) says:"},
        FinishCase{"signal_inside_a_word_is_not_one", Step::Voice,
                   "He turns. Pitching forward, 张三 (<Subject 1>) (S1) says:",
                   "He turns. Pitching forward, 张三 (<Subject 1>) (S1) says:"},
        FinishCase{"fragment_of_161", Step::Voice,
                   "Go. " + kLongFrag + ", 张三 (<Subject 1>) (S1) says:",
                   "Go. 张三 (<Subject 1>) speaks in a raspy voice " + letters(147) + ", (S1) says:"},
        FinishCase{"fragment_of_162", Step::Voice,
                   "Go. " + kTooLongFrag + ", 张三 (<Subject 1>) (S1) says:",
                   "Go. " + kTooLongFrag + ", 张三 (<Subject 1>) (S1) says:"},
        FinishCase{"name_of_15", Step::Voice,
                   "Go. A raspy voice, 一二三四五六七八九十一二三四五 (<Subject 1>) (S1) says:",
                   "Go. 一二三四五六七八九十一二三四五 (<Subject 1>) speaks in a raspy voice, (S1) "
                   "says:"},
        FinishCase{"name_of_16", Step::Voice,
                   "Go. A raspy voice, 一二三四五六七八九十一二三四五六 (<Subject 1>) (S1) says:",
                   "Go. A raspy voice, 一二三四五六七八九十一二三四五六 (<Subject 1>) (S1) says:"},
        FinishCase{"name_with_space", Step::Voice,
                   "Go. A raspy voice, 张 三 (<Subject 1>) (S1) says:",
                   "Go. A raspy voice, 张 三 (<Subject 1>) (S1) says:"},
        FinishCase{"no_speaker_mark", Step::Voice,
                   "Go. A raspy voice, 张三 (<Subject 1>) says:",
                   "Go. A raspy voice, 张三 (<Subject 1>) says:"},
        FinishCase{"voiceover_narration", Step::Voice,
                   "Night falls. A calm voice says in an off-screen voiceover: <d>[Chinese]夜深了</d>",
                   "Night falls. A calm voice says in an off-screen voiceover: <d>[Chinese]夜深了</d>"},
        FinishCase{"two_speakers", Step::Voice,
                   "A. A husky tone, 张三 (<Subject 1>) (S1) says: <d>[Chinese]走</d>. Shouting, "
                   "李四 (<Subject 2>) (S2) says: <d>[Chinese]不</d>",
                   "A. 张三 (<Subject 1>) speaks in a husky tone, (S1) says: <d>[Chinese]走</d>. "
                   "李四 (<Subject 2>) speaks in Shouting, (S2) says: <d>[Chinese]不</d>"}),
    [](const ::testing::TestParamInfo<FinishCase>& info) { return std::string(info.param.label); });

// The row timbre_last_line_gets_line_feed shows that a step can add a line feed of its own; an
// empty prompt must not gain one, from a single step or from the whole chain.
TEST(PromptCompiler, EmptyPromptComesBackEmpty) {
  const BaseTranslator& t = get_translator("");
  EXPECT_EQ(t.clean_audio_refs(""), "");
  EXPECT_EQ(t.normalize_name_spaces(""), "");
  EXPECT_EQ(t.rewrite_voice_desc(""), "");
  EXPECT_EQ(t.compile_prompt("", true), "");
}

// Addresses are compared, not names: get_translator has to return the very object the
// TRANSLATORS() table holds, so one translator serves each engine name of a family.
TEST(PromptCompiler, EngineNamePicksFamily) {
  const BaseTranslator* h3 = TRANSLATORS().at("h3");
  const BaseTranslator* base = TRANSLATORS().at("base");
  // If both keys led to one object, the two loops below would pass whatever name was looked up,
  // hence the fatal check.
  ASSERT_NE(h3, base);
  // The entry " H3_i2v " passes only if outer spaces and letter case are ignored; the bare h3
  // shows that no suffix is needed.
  for (const char* e : {"h3_ref2va", " H3_i2v ", "h3", "h3_t2va", "h3_fl2v"})
    EXPECT_EQ(&get_translator(e), h3) << e;
  // xh3 holds the family name but does not begin with it, so it goes to base, as do unknown, empty
  // and blank names.
  for (const char* e : {"ltx", "krea2", "flux2", "wan", "", "  ", "xh3"})
    EXPECT_EQ(&get_translator(e), base) << e;

  EXPECT_EQ(h3->name(), "h3");
  EXPECT_TRUE(h3->supports_dialogue());
  EXPECT_EQ(h3->max_duration(), 15);
  EXPECT_EQ(h3->resolutions(), (std::vector<std::string>{"768p竖", "768p横"}));
  EXPECT_EQ(h3->max_images(), 9);
  EXPECT_EQ(base->name(), "base");
  EXPECT_FALSE(base->supports_dialogue());
  EXPECT_TRUE(base->resolutions().empty());
}

// One text with work for each step. The name in the voice sentence is split by a space, and the
// voice step leaves such a name alone (row name_with_space), so the text can only be finished if
// names are joined first. The dialogue has spaces between ideographs too, and those must stay.
const std::string kShot =
    "<Subject 1> is 张三\n<Audio 1> is the voice timbre reference for 张 三\n"
    "He slams the table. A hard gravel voice, 张 三 (<Subject 1>) (S1) says: "
    "<d>[Chinese]你 来 了</d>, using <Audio 1> as voice timbre reference.";

TEST(PromptCompiler, CompileRunsTheStepsInOrder) {
  const BaseTranslator& t = get_translator("ltx");
  std::string two = t.normalize_name_spaces(t.clean_audio_refs(kShot));
  EXPECT_EQ(t.compile_prompt(kShot), two);
  // Guards the comparison above: the voice sentence is still in its old place, with the name
  // already joined, so the third step has something to do.
  EXPECT_NE(two.find("A hard gravel voice, 张三 (<Subject 1>) (S1) says:"), std::string::npos);

  std::string three = t.compile_prompt(kShot, true);
  EXPECT_EQ(three, t.rewrite_voice_desc(two));
  // The whole result, traced: the timbre line leaves an empty line, the using phrase goes with its
  // comma and the full stop stays, 张 三 becomes 张三, and the spaces inside the dialogue survive.
  EXPECT_EQ(three,
            "<Subject 1> is 张三\n\nHe slams the table. 张三 (<Subject 1>) speaks in a hard gravel "
            "voice, (S1) says: <d>[Chinese]你 来 了</d>.");
}

// compile_prompt has to reach its steps through virtual calls, so that a subclass can replace one
// step and keep the rest of the chain.
TEST(PromptCompiler, SubclassStepChangesCompile) {
  struct Marking : BaseTranslator {
    // The brackets make the override visible in the result. The input 张 三 becomes [张 三] here, and
    // the name step, working on that output, gives [张三].
    std::string clean_audio_refs(std::string_view p) const override {
      return "[" + std::string(p) + "]";
    }
  };
  EXPECT_EQ(Marking().compile_prompt("张 三"), "[张三]");
}

TEST(PromptCompiler, LongPromptKeepsEveryDialogue) {
  // Many shots in one text: every dialogue tag comes back in place, every name joined.
  std::string in, want;
  // The counter runs to 399, so there are numbers that share leading digits, such as 1, 10 and
  // 100. Each stands both before the name and inside the tag, so a tag restored to the wrong shot
  // shows up.
  for (int i = 0; i < 400; ++i) {
    in += "镜头" + std::to_string(i) + "：张 三 (<Subject 1>) (S1) says: <d>[Chinese]第 " +
          std::to_string(i) + " 句</d>\n";
    want += "镜头" + std::to_string(i) + "：张三 (<Subject 1>) (S1) says: <d>[Chinese]第 " +
            std::to_string(i) + " 句</d>\n";
  }
  EXPECT_EQ(get_translator("h3").normalize_name_spaces(in), want);
}

}  // namespace
}  // namespace orvane::stages
