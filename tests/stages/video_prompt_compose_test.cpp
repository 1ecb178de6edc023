// Six-section and three-field prompt composition; the build step's shot tallies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "stages/attempt/video_prompt_text.h"
#include "validation_support.h"

namespace orvane::stages {
namespace {

using testing_support::LogCapture;
using testing_support::RootLogEntries;
using testing_support::stage_fixture;

TEST(ComposeSix, FixtureTable) {
  RootLogEntries entries;
  const Json fixture = stage_fixture("compose.json");
  for (const Json& c : fixture["six"]) {
    SCOPED_TRACE(c["case"].get<std::string>());
    // A new capture for each case keeps its log lines apart from those of earlier cases.
    // RootLogEntries sits outside the loop because the expected lines include info entries, which
    // need the lowered level.
    LogCapture log;
    EXPECT_EQ(compose_h3_six_sections(c["enh"]), c["text"].get<std::string>());
    EXPECT_EQ(Json(log.with("stages.redteam")), c["log"]);
  }
}

TEST(ComposeSix, OnlyARecordIsComposed) {
  RootLogEntries entries;
  LogCapture log;
  // The raw string makes a JSON string value and is not parsed, so text that looks like a record
  // is refused too. The log names the refused types as `str` and `list`.
  EXPECT_EQ(compose_h3_six_sections(Json(R"({"detailed_description": "X"})")), "");
  EXPECT_EQ(compose_h3_six_sections(Json::array({Json{{"detailed_description", "X"}}})), "");
  EXPECT_EQ(log.with("stages.redteam"),
            (std::vector<std::string>{
                "INFO:stages.redteam:[redteam] _compose_h3_six_sections 输入非 dict: str -> 返回空字符串",
                "INFO:stages.redteam:[redteam] _compose_h3_six_sections 输入非 dict: list -> 返回空字符串"}));
}

TEST(ComposeSix, DiagnosticsStayBelowTheThreshold) {
  // RootLogEntries is deliberately absent here. Its destructor puts the root level back to
  // WARNING, so earlier tests do not disturb this one.
  LogCapture log;
  EXPECT_EQ(compose_h3_six_sections(Json::object()), "");
  EXPECT_TRUE(log.lines().empty()) << "information entries are dropped by default";
}

TEST(ComposeThree, FixtureTable) {
  const Json fixture = stage_fixture("compose.json");
  for (const Json& c : fixture["three"]) {
    SCOPED_TRACE(c["case"].get<std::string>());
    // The fixture names the expected error as a string, so it is compared with `kind()` and not
    // with a C++ type. Such a case ends here without a text comparison.
    if (c.contains("raises")) {
      try {
        compose_h3_three_fields(c["shot"]);
        ADD_FAILURE() << "no error";
      } catch (const Exception& e) {
        EXPECT_EQ(e.kind(), c["raises"].get<std::string>());
      }
      continue;
    }
    EXPECT_EQ(compose_h3_three_fields(c["shot"]), c["text"].get<std::string>());
  }
}

TEST(Tallies, EnhancedAndTotalLength) {
  EXPECT_EQ(n_enhanced(Json::array()), 0);
  EXPECT_EQ(total_dur(Json::array()), 0);
  EXPECT_TRUE(total_dur(Json::array()).is_number_integer());

  // The shot without a length counts as zero: 5 + 6.5 + 0 + 8 = 19.5. One fractional length makes
  // the sum fractional, while whole lengths alone keep it an integer.
  const Json shots = Json::array({Json{{"duration_sec", 5}}, Json{{"duration_sec", 6.5}}, Json::object(),
                                  Json{{"duration_sec", 8}}});
  EXPECT_EQ(total_dur(shots), 19.5);
  EXPECT_EQ(scaled_duration_status(total_dur(shots), 300),
            "✅ [2/3] 时长自动修正：缩放后总时长 19.5s（目标 300s）");
  // The number type shows in the message: 300.0 keeps its decimal and the integer 300 has none.
  EXPECT_EQ(scaled_duration_status(Json(300.0), Json(300)), "✅ [2/3] 时长自动修正：缩放后总时长 300.0s（目标 300s）");
  EXPECT_TRUE(total_dur(Json::array({Json{{"duration_sec", 5}}, Json{{"duration_sec", 8}}})).is_number_integer());

  // Only the two true values count. False, null, zero and a missing field do not, which gives 2 of
  // 6.
  const Json enhanced = Json::array({Json{{"enhanced", true}}, Json{{"shot_id", "S2"}}, Json{{"enhanced", true}},
                                     Json{{"enhanced", false}}, Json{{"enhanced", nullptr}}, Json{{"enhanced", 0}}});
  EXPECT_EQ(n_enhanced(enhanced), 2);
  EXPECT_EQ(h3_enhanced_status(n_enhanced(enhanced), enhanced.size()), "✅ H3增强完成：2/6 镜头已增强");

  // A length given as text is not converted, and a shot that is no record raises a different
  // error.
  EXPECT_THROW(total_dur(Json::array({Json{{"duration_sec", "5"}}})), TypeError);
  EXPECT_THROW(n_enhanced(Json::array({"S1"})), AttributeError);
}

}  // namespace
}  // namespace orvane::stages
