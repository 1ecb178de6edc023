// Outline, script and characters validators through the table; the narrator test, subject
// definitions and the speaker lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "stages/llm/llm_call.h"
#include "stages/validation/stage_validation.h"

namespace orvane::stages {
namespace {

// Returns a pointer into the table itself, or null for a name it does not hold. The loop has to
// bind by reference, since the address of a copied entry would dangle after the return.
const Validator* validator_for(const std::string& stage) {
  for (const auto& [name, v] : VALIDATORS)
    if (name == stage) return &v;
  return nullptr;
}

TEST(Validators, TableHoldsTheTextStagesInOrder) {
  std::vector<std::string> names;
  for (const auto& [name, v] : VALIDATORS) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"outline", "script", "prompt_overview", "characters", "storyboard",
                                             "video_prompts"}));
  EXPECT_EQ(validator_for("setup"), nullptr);
}

TEST(Validators, EarlyStagesFixtureTable) {
  const Json cases = read_json_file(ORVANE_TEST_DATA "/stages/validation_early.json");
  // The environment needs a caller even though these cases run without a model, so it gets one
  // built on null.
  const LlmCaller no_model(nullptr);
  for (const Json& c : cases) {
    SCOPED_TRACE(c["validator"].get<std::string>() + ": " + c["case"].get<std::string>());
    const Validator* v = validator_for(c["validator"]);
    ASSERT_NE(v, nullptr);
    Json data = c["data"];
    // Kept to prove that data is unchanged afterwards; cases that raise leave the loop before that
    // comparison.
    const Json before = data;
    const ValidatorEnv env{no_model};
    if (c.contains("raises")) {
      try {
        (*v)(data, c["up"], env);
        ADD_FAILURE() << "no error";
      } catch (const Exception& e) {
        EXPECT_EQ(e.kind(), c["raises"].get<std::string>());
      }
      continue;
    }
    EXPECT_EQ(Json((*v)(data, c["up"], env)), c["issues"]);
    EXPECT_EQ(data, before) << "these validators only read";
  }
}

// Surrounding spaces are ignored, the ideographic one included. A narrator word counts as the
// whole name or inside closed brackets at the end, half or full width; in front of a name, after
// other text or in an unclosed bracket it does not. Null, false and empty text are simply no
// narrator, while a number raises.
TEST(Narrator, NamesAndSuffixForms) {
  const std::vector<std::pair<Json, bool>> table = {
      {"旁白", true},         {" 旁白\u3000", true},  {"说书人", true},    {"画外音", true},
      {"旁白者", true},       {"叙述者", true},        {"说书人(旁白)", true}, {"张三（旁白）", true},
      {"(旁白)", true},       {"旁白张三", false},     {"老旁白", false},     {"张三(旁白", false},
      {"", false},            {nullptr, false},        {false, false},        {"张三", false},
  };
  for (const auto& [speaker, want] : table) EXPECT_EQ(is_narrator(speaker), want) << speaker.dump();
  EXPECT_THROW(is_narrator(7), TypeError);
}

TEST(SubjectDefs, NamesNumbersAndOrder) {
  auto parse = [](const char* text) { return parse_subject_defs(Json(text)); };
  EXPECT_EQ(parse("<Subject 1> is 张三, a young swordsman"), (SubjectMap{{1, "张三"}}));
  // The name ends at the full-width bracket, so the remark in it is left out.
  EXPECT_EQ(parse("<Subject 2> is 李四（少年）"), (SubjectMap{{2, "李四"}}));
  // Ideographic spaces and a line break are accepted as the gaps, and the next case reads
  // full-width digits as the number 12.
  EXPECT_EQ(parse("<Subject\u30003>\u3000is\n王五"), (SubjectMap{{3, "王五"}}));
  EXPECT_EQ(parse("<Subject １２> is 赵六"), (SubjectMap{{12, "赵六"}}));
  // Not definitions: no space before "is", lower-case word, Latin or quoted name.
  EXPECT_TRUE(parse("<Subject 1>is 张三").empty());
  EXPECT_TRUE(parse("<subject 1> is 张三").empty());
  EXPECT_TRUE(parse("<Subject 1> is Zhang San").empty());
  EXPECT_TRUE(parse("<Subject 1> is \"张三\"").empty());
  // A number defined again keeps its place and takes the later name.
  EXPECT_EQ(parse("<Subject 2> is 甲. <Subject 1> is 乙. <Subject 2> is 丙"),
            (SubjectMap{{2, "丙"}, {1, "乙"}}));
  EXPECT_TRUE(parse_subject_defs(nullptr).empty());
  EXPECT_TRUE(parse_subject_defs("").empty());
  // Null and empty text mean no subjects, but a list raises even when its entry would parse.
  EXPECT_THROW(parse_subject_defs(Json::array({"<Subject 1> is 张三"})), TypeError);
}

TEST(SpeakerForLine, ExactLineFirstThenPrefixes) {
  const Json div = parse_json(R"([
    {"speaker": "张三", "line": "好久不见，你最近过得还好吗？我一直在找你"},
    {"speaker": "李四", "line": "好"},
    {"speaker": "王五", "line": ""},
    {"line": "没有说话人的台词"},
    {"speaker": null, "line": "说话人为空"}
  ])");
  auto who = [&](const Json& line) { return find_speaker_for_line(div, line); };
  // "好" is said by 李四 exactly, though it also begins 张三's line.
  EXPECT_EQ(who("好"), "李四");
  EXPECT_EQ(who("好 久不见，你最近过得还好吗？我一直在找你"), "张三");
  // The entry's whole line followed by more text; a short line inside a longer one.
  EXPECT_EQ(who("好久不见，你最近过得还好吗？我一直在找你。走吧"), "张三");
  // This text begins neither the entry nor the other way round; it is found because it lies inside
  // 张三's line.
  EXPECT_EQ(who("你最近过得"), "张三");
  // A missing speaker gives empty text, while a speaker that is null gives null, the same result
  // as finding no line.
  EXPECT_EQ(who("没有说话人的台词"), "");
  EXPECT_EQ(who("说话人为空"), nullptr);
  EXPECT_EQ(who("完全不同的一句"), nullptr);
  // A blank line has to be turned away before comparing, or it could match 王五's empty line.
  EXPECT_EQ(who("   "), nullptr);
  EXPECT_EQ(who(nullptr), nullptr);
  EXPECT_EQ(find_speaker_for_line(nullptr, "好"), nullptr);
  // The ideographic space is not removed.
  EXPECT_EQ(find_speaker_for_line(parse_json(R"([{"speaker": "甲", "line": "一二三"}])"), "一\u3000二三"),
            nullptr);
  // The list and its entries are checked separately: text in place of the list is a TypeError,
  // text in place of an entry an AttributeError.
  EXPECT_THROW(find_speaker_for_line(Json("好"), "好"), TypeError);
  EXPECT_THROW(find_speaker_for_line(Json::array({"好"}), "好"), AttributeError);
}

}  // namespace
}  // namespace orvane::stages
