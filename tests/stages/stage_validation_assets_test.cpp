// Asset consistency of video prompts and its warning lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "stages/validation/stage_validation.h"
#include "validation_support.h"

namespace orvane::stages {
namespace {

using testing_support::LogCapture;
using testing_support::stage_fixture;

const std::string kPrefix = "[stages][资产一致性警告] ";

TEST(AssetCheck, ReferencesHairAndPropsInEitherUpstreamForm) {
  const Json fx = stage_fixture("assets.json");
  // The stage outputs hold their lists under their own key; the overview hands the lists.
  const Json as_lists = {{"characters", fx["up"]["characters"]["characters"]},
                         {"scenes", fx["up"]["scenes"]["scenes"]}};
  for (const Json& up : {fx["up"], as_lists}) {
    // A new capture for each form keeps the second pass from seeing the lines of the first.
    LogCapture log;
    const AssetFindings found = check_asset_consistency(fx["data"], up);
    EXPECT_EQ(Json(found.issues), fx["issues"]);
    EXPECT_EQ(Json(found.warns), fx["warns"]);
    // Only the warnings are expected in the log; the issues are handed back to the caller without
    // a line of their own.
    std::vector<std::string> want;
    for (const Json& w : fx["warns"]) want.push_back(kPrefix + w.get<std::string>());
    EXPECT_EQ(log.lines(), want) << "warnings only, after the last shot";
  }
}

TEST(AssetCheck, NothingKnownMeansNothingChecked) {
  const Json fx = stage_fixture("assets.json");
  LogCapture log;
  // Three ways of knowing nothing: no keys at all, a null beside an empty list, and a record that
  // lacks the list under its own key.
  for (const Json& up : {Json::object(), Json{{"characters", nullptr}, {"scenes", Json::array()}},
                         Json{{"characters", {{"list", Json::array()}}}}}) {
    const AssetFindings found = check_asset_consistency(fx["data"], up);
    EXPECT_TRUE(found.issues.empty());
    EXPECT_TRUE(found.warns.empty());
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(AssetCheck, HairConflictOnlyInTheDetailAndByExactName) {
  // 张三 has white hair only, written with capitals, so black hair in a prompt contradicts it. 李四
  // has both colours, so neither can conflict.
  const Json up = {{"characters", Json::array({{{"name", "张三"}, {"three_view_prompt", "White Hair, 白袍"}},
                                                {{"name", "李四"}, {"three_view_prompt", "白发与黑发相间"}}})}};
  auto warns = [&](const std::string& prompt) {
    return check_asset_consistency(Json{{"shots", Json::array({{{"shot_id", "H"}, {"video_prompt", prompt}}})}}, up).warns;
  };
  LogCapture log;
  // The black hair stands before detailed_description, outside the part that is searched once that
  // word is present.
  EXPECT_TRUE(warns("<Subject 1> is 张三. 乌黑的发 detailed_description: 张三 stands still").empty());
  EXPECT_TRUE(warns("<Subject 1> is 张三. 张三 has 乌黑的眼睛 and a calm face").empty()) << "no 发 or 鬓 near it";
  EXPECT_EQ(warns("<Subject 1> is 张三. 张三 with 乌黑长发").size(), 1u) << "no detail word: the whole prompt";
  EXPECT_TRUE(warns("<Subject 1> is 张三的哥哥. detailed_description: 黑发").empty()) << "the exact name only";
  EXPECT_TRUE(warns("<Subject 2> is 李四. detailed_description: 黑发").empty()) << "both colours in the three-view";
}

TEST(AssetWarnLine, SubstitutesWhenTheConsoleCannotShowTheMarkers) {
  std::vector<std::string> written;
  int refusals = 1;
  // Returning false means the console could not show the line. With refusals at 1 the first
  // attempt fails and the second is recorded, so written holds just the substituted text.
  const ConsoleWrite console = [&](std::string_view line) {
    if (refusals-- > 0) return false;
    written.emplace_back(line);
    return true;
  };
  // The markers get plain replacements, for example ↔ becomes <-> and ✎ becomes Fix:, while the
  // final → is left as it is.
  log_asset_warn("\u26a0\ufe0f[S1] ►「a ball」◄ ↔ ✎修改 🔴 →", console);
  EXPECT_EQ(written, (std::vector<std::string>{kPrefix + "[警][S1] 『「a ball」』 <-> Fix:修改 [拦] →"}));

  // Refusing the substituted line as well leaves no further attempt, and the failure reaches the
  // caller as an error.
  refusals = 2;
  try {
    log_asset_warn("⚠️ x", console);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.kind(), "UnicodeEncodeError");
  }
  // An exception from the console is not taken for a refusal: it passes through with its own type.
  EXPECT_THROW(log_asset_warn("x", [](std::string_view) -> bool { throw OSError("closed"); }), OSError);

  LogCapture log;
  // Without a console argument the line goes to the log with its markers unchanged.
  log_asset_warn("⚠️[S2] 道具裸词");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{kPrefix + "⚠️[S2] 道具裸词"}));
}

}  // namespace
}  // namespace orvane::stages
