// Typed numbers out of range are refused over HTTP with a Chinese reason and change nothing:
// a new project's length and episodes, the setup stage's lengths and frame rate, the acts'
// and shots' lengths, and the stage parameters outside their schema's range.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "production/project_routes_fixture.h"

namespace orvane::production::routes_test {
namespace {

using testing_support::has;

Json reply_of(const webtest::RawReply& r) { return parse_json(r.body); }

TEST_F(ProjectRoutesTest, ANewProjectWithALengthOrEpisodesOutOfRangeIsRefused) {
  serve();
  struct Case {
    std::string body, reason;
  };
  const std::vector<Case> refused = {
      {R"({"idea": "雨夜", "target_sec": -5})", "目标总时长必须大于 0 秒（当前为 -5）"},
      {R"({"idea": "雨夜", "target_sec": 0})", "目标总时长必须大于 0 秒（当前为 0）"},
      {R"({"idea": "雨夜", "target_sec": "0"})", "目标总时长必须大于 0 秒（当前为 0）"},
      {R"({"idea": "雨夜", "episodes": 0})", "集数必须是不小于 1 的整数（当前为 0）"},
      {R"({"idea": "雨夜", "episodes": -5})", "集数必须是不小于 1 的整数（当前为 -5）"},
      {R"({"idea": "雨夜", "episodes": 1.5})", "集数必须是不小于 1 的整数（当前为 1.5）"},
  };
  for (const auto& c : refused) {
    auto r = web.post_t("/api/project", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(reply_of(r), (Json{{"error", c.reason}, {"ok", false}})) << c.body;
  }
  EXPECT_TRUE(sfs::is_empty(store.dir()));

  auto r = web.post_t("/api/project", R"({"idea": "雨夜", "target_sec": 5, "episodes": 2})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json meta = store.get_meta(reply_of(r)["project_id"]);
  EXPECT_EQ(meta["target_total_sec"], 5);
  EXPECT_EQ(meta["episode_count"], 2);
}

TEST_F(ProjectRoutesTest, AnEditWithANumberOutOfRangeIsRefusedAndConfirmsNothing) {
  serve();
  const Json setup = {{"title", "雨夜"}, {"target_total_sec", 60}, {"episode_count", 1}, {"fps", 24}};
  const Json shots = Json::array({{{"shot_id", "S1"}, {"duration_sec", 5}}, {{"shot_id", "S2"}, {"duration_sec", 5}}});
  struct Case {
    std::string stage;
    Json data;
    std::string reason;
  };
  auto with = [](Json base, const std::string& key, Json v) {
    base[key] = std::move(v);
    return base;
  };
  Json zero_shot = shots;
  zero_shot[1]["duration_sec"] = 0;
  const std::vector<Case> refused = {
      {"setup", with(setup, "target_total_sec", -5), "目标总时长必须大于 0 秒（当前为 -5）"},
      {"setup", with(setup, "target_total_sec", 0), "目标总时长必须大于 0 秒（当前为 0）"},
      {"setup", with(setup, "episode_count", 0), "集数必须是不小于 1 的整数（当前为 0）"},
      {"setup", with(setup, "fps", 0), "帧率必须是 8–30 之间的整数（当前为 0）"},
      {"setup", with(setup, "fps", -5), "帧率必须是 8–30 之间的整数（当前为 -5）"},
      {"setup", with(setup, "fps", 60), "帧率必须是 8–30 之间的整数（当前为 60）"},
      {"outline", {{"acts", Json::array({{{"act", 1}, {"target_sec", 30}}, {{"act", 2}, {"target_sec", -5}}})}},
       "第 2 幕的目标时长必须大于 0 秒（当前为 -5）"},
      {"prompt_overview", {{"storyboard", {{"shots", zero_shot}}}, {"video_prompts", {{"shots", shots}}}},
       "镜头 S2 的时长必须大于 0 秒（当前为 0）"},
      {"prompt_overview", {{"storyboard", {{"shots", shots}}}, {"video_prompts", {{"shots", zero_shot}}}},
       "镜头 S2 的时长必须大于 0 秒（当前为 0）"},
  };
  for (const auto& c : refused) {
    const std::string pid = project({{"current_stage", c.stage}, {"fps", 24}});
    auto r = web.post_t("/api/project/" + pid + "/edit/" + c.stage, Json{{"data", c.data}}.dump());
    EXPECT_EQ(r.status, 400) << c.data.dump();
    EXPECT_EQ(reply_of(r), (Json{{"error", c.reason}, {"ok", false}})) << c.data.dump();
    EXPECT_EQ(store.stage_status(pid, c.stage), "pending") << c.data.dump();
    EXPECT_TRUE(store.load_stage(pid, c.stage).is_null()) << c.data.dump();
    EXPECT_EQ(store.get_meta(pid)["fps"], 24);
  }

  // the edges of the ranges pass
  for (const Json& fps : {Json(8), Json(30)}) {
    const std::string pid = project({{"current_stage", "setup"}});
    auto r = web.post_t("/api/project/" + pid + "/edit/setup", Json{{"data", with(setup, "fps", fps)}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(store.get_meta(pid)["fps"], fps);
    EXPECT_EQ(store.stage_status(pid, "setup"), "confirmed");
  }
}

TEST_F(ProjectRoutesTest, AStageParameterOutsideItsSchemaRangeIsRefused) {
  serve();
  const std::string pid = project();
  const std::string url = "/api/project/" + pid + "/stage/video_gen/params";
  ASSERT_EQ(web.post_t(url, R"({"params": {"h3_steps": 20, "h3_duration_sec": 0}})").status, 200);
  struct Case {
    std::string params, reason;
  };
  const std::vector<Case> refused = {
      {R"({"h3_duration_sec": -5})", "参数“时长(秒)·0=按分镜自动”超出范围：应为 0.0–15.0（当前为 -5）"},
      {R"({"h3_duration_sec": 16})", "参数“时长(秒)·0=按分镜自动”超出范围：应为 0.0–15.0（当前为 16）"},
      {R"({"h3_steps": 0})", "参数“采样步数”超出范围：应为 10–50（当前为 0）"},
  };
  for (const auto& c : refused) {
    auto r = web.post_t(url, R"({"params": )" + c.params + "}");
    EXPECT_EQ(r.status, 400) << c.params;
    EXPECT_EQ(reply_of(r), (Json{{"error", c.reason}, {"ok", false}})) << c.params;
  }
  const Json stored = store.get_meta(pid)["workflow_params"]["video_gen"]["params"];
  EXPECT_EQ(stored["h3_steps"], 20);
  EXPECT_EQ(stored["h3_duration_sec"], 0);
}

}  // namespace
}  // namespace orvane::production::routes_test
