// Typed numbers that are no number or out of range are refused over HTTP with a Chinese reason
// that names the field, and change nothing: a new project's length and episodes (and its
// texts), the setup stage's lengths and frame rate, the acts' and shots' lengths (the shots in
// the overview, the storyboard and the video prompts), and the stage parameters outside their
// schema's range; an empty project title is refused too.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "production/project_routes_fixture.h"

namespace orvane::production::routes_test {
namespace {

using testing_support::has;

// Replies are compared as parsed values, not as text, so spacing in the body makes no difference.
Json reply_of(const webtest::RawReply& r) { return parse_json(r.body); }

// The refused bodies go first and share one store, which must still be empty after the last of
// them. The accepted bodies have to stay below that check, since each of them creates a project.
TEST_F(ProjectRoutesTest, ANewProjectWithALengthOrEpisodesOutOfRangeIsRefused) {
  serve();
  // `field` is the key as the client sent it, not the name it is stored under: a bad length is
  // reported as `target_sec`, while an accepted one is kept as `target_total_sec`.
  struct Case {
    std::string body, field, reason;
  };
  // Text holding a number is judged as that number, so "0" gets the same range reason as 0. Null
  // and "" both count as not filled in, while lists, objects and booleans are named by kind
  // instead of printed. A fraction depends on its form for the episodes: 1.5 as a number gets the
  // range reason, 2.0 as text gets the whole-number reason.
  const std::vector<Case> refused = {
      {R"({"idea": "雨夜", "target_sec": -5})", "target_sec", "目标总时长必须大于 0 秒（当前为 -5）"},
      {R"({"idea": "雨夜", "target_sec": 0})", "target_sec", "目标总时长必须大于 0 秒（当前为 0）"},
      {R"({"idea": "雨夜", "target_sec": "0"})", "target_sec", "目标总时长必须大于 0 秒（当前为 0）"},
      {R"({"idea": "雨夜", "target_sec": "abc"})", "target_sec", "目标总时长必须是数字（当前为 abc）"},
      {R"({"idea": "雨夜", "target_sec": "12.5"})", "target_sec", "目标总时长必须是整数（当前为 12.5）"},
      {R"({"idea": "雨夜", "target_sec": null})", "target_sec", "请填写目标总时长"},
      {R"({"idea": "雨夜", "target_sec": ""})", "target_sec", "请填写目标总时长"},
      {R"({"idea": "雨夜", "target_sec": []})", "target_sec", "目标总时长必须是数字（当前为列表）"},
      {R"({"idea": "雨夜", "target_sec": true})", "target_sec", "目标总时长必须是数字（当前为真假值）"},
      {R"({"idea": "雨夜", "episodes": 0})", "episodes", "集数必须是不小于 1 的整数（当前为 0）"},
      {R"({"idea": "雨夜", "episodes": -5})", "episodes", "集数必须是不小于 1 的整数（当前为 -5）"},
      {R"({"idea": "雨夜", "episodes": 1.5})", "episodes", "集数必须是不小于 1 的整数（当前为 1.5）"},
      {R"({"idea": "雨夜", "episodes": "两集"})", "episodes", "集数必须是数字（当前为 两集）"},
      {R"({"idea": "雨夜", "episodes": "2.0"})", "episodes", "集数必须是整数（当前为 2.0）"},
      {R"({"idea": "雨夜", "episodes": {}})", "episodes", "集数必须是数字（当前为对象）"},
      {R"({"idea": "  "})", "idea", "请填写故事想法"},
      {R"({"idea": ["雨夜"]})", "idea", "故事想法必须是文本（当前为列表）"},
      {R"({"idea": "雨夜", "title": 7})", "title", "标题必须是文本（当前为 7）"},
      {R"({"idea": "雨夜", "video_orientation": null})", "video_orientation", "画面方向必须是文本（当前为空值）"},
  };
  for (const auto& c : refused) {
    auto r = web.post_t("/api/project", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // The whole reply is compared, so a missing key, an extra key or a wrong field name fails as
    // well as a wrong reason.
    EXPECT_EQ(reply_of(r), (Json{{"error", c.reason}, {"field", c.field}, {"ok", false}})) << c.body;
  }
  // One check covers the whole loop, because a project left behind by any of the bodies would
  // still be here.
  EXPECT_TRUE(sfs::is_empty(store.dir()));

  // The same values as numbers and as text must end up alike. The checks below compare with the
  // numbers 5 and 2, so text stored unconverted would fail them.
  for (const char* body : {R"({"idea": "雨夜", "target_sec": 5, "episodes": 2})",
                           R"({"idea": "雨夜", "target_sec": "5", "episodes": "2"})"}) {
    auto r = web.post_t("/api/project", body);
    // An assertion that ends the test, because the next line needs the `project_id` that only a
    // successful reply carries.
    ASSERT_EQ(r.status, 200) << r.body;
    const Json meta = store.get_meta(reply_of(r)["project_id"]);
    EXPECT_EQ(meta["target_total_sec"], 5) << body;
    EXPECT_EQ(meta["episode_count"], 2) << body;
  }
}

// Each case breaks one value in otherwise good data and edits a fresh project, so the reported
// field can have only one cause and no case sees what another left behind.
TEST_F(ProjectRoutesTest, AnEditWithANumberOutOfRangeIsRefusedAndConfirmsNothing) {
  serve();
  // Valid as it stands: the end of this test gets it accepted with only the frame rate changed to
  // 8 or 30.
  const Json setup = {{"title", "雨夜"}, {"target_total_sec", 60}, {"episode_count", 1}, {"fps", 24}};
  const Json shots = Json::array({{{"shot_id", "S1"}, {"duration_sec", 5}}, {{"shot_id", "S2"}, {"duration_sec", 5}}});
  struct Case {
    std::string stage;
    Json data;
    std::string field, reason;
  };
  // Takes `base` by value, so the shared `setup` stays valid from case to case.
  auto with = [](Json base, const std::string& key, Json v) {
    base[key] = std::move(v);
    return base;
  };
  // The first act keeps a valid length, so the check has to go past it. The field path counts from
  // zero while the reason speaks of the second act: `acts.1.target_sec` goes with 第 2 幕.
  auto acts = [](Json second) {
    return Json{{"acts", Json::array({{{"act", 1}, {"target_sec", 30}}, {{"act", 2}, {"target_sec", std::move(second)}}})}};
  };
  // Works on a copy and breaks only the second shot. The path names it by index (`shots.1`), the
  // reason by its `shot_id` (S2).
  auto second_shot = [&shots](Json duration) {
    Json s = shots;
    s[1]["duration_sec"] = std::move(duration);
    return s;
  };
  // An overview holds the shots twice. Breaking one copy while the other stays valid shows that
  // both are checked, and the start of the field path tells which one failed.
  auto overview = [](Json board, Json prompts) {
    return Json{{"storyboard", {{"shots", std::move(board)}}}, {"video_prompts", {{"shots", std::move(prompts)}}}};
  };
  // Where a list is expected but text arrives, as with `acts`, the field is the list itself with
  // no index, since there is no entry to point at.
  const std::vector<Case> refused = {
      {"setup", with(setup, "target_total_sec", -5), "target_total_sec", "目标总时长必须大于 0 秒（当前为 -5）"},
      {"setup", with(setup, "target_total_sec", 0), "target_total_sec", "目标总时长必须大于 0 秒（当前为 0）"},
      {"setup", with(setup, "target_total_sec", nullptr), "target_total_sec", "请填写目标总时长"},
      {"setup", with(setup, "target_total_sec", Json::array()), "target_total_sec", "目标总时长必须是数字（当前为列表）"},
      {"setup", with(setup, "episode_count", 0), "episode_count", "集数必须是不小于 1 的整数（当前为 0）"},
      {"setup", with(setup, "episode_count", ""), "episode_count", "请填写集数"},
      {"setup", with(setup, "fps", 0), "fps", "帧率必须是 8–30 之间的整数（当前为 0）"},
      {"setup", with(setup, "fps", -5), "fps", "帧率必须是 8–30 之间的整数（当前为 -5）"},
      {"setup", with(setup, "fps", 60), "fps", "帧率必须是 8–30 之间的整数（当前为 60）"},
      {"setup", with(setup, "fps", nullptr), "fps", "请填写帧率"},
      {"setup", with(setup, "fps", ""), "fps", "请填写帧率"},
      {"setup", with(setup, "fps", "快"), "fps", "帧率必须是数字（当前为 快）"},
      {"setup", with(setup, "fps", Json::array({24})), "fps", "帧率必须是数字（当前为列表）"},
      {"outline", acts(-5), "acts.1.target_sec", "第 2 幕的目标时长必须大于 0 秒（当前为 -5）"},
      {"outline", acts(nullptr), "acts.1.target_sec", "请填写第 2 幕的目标时长"},
      {"outline", acts(""), "acts.1.target_sec", "请填写第 2 幕的目标时长"},
      {"outline", acts(Json::array()), "acts.1.target_sec", "第 2 幕的目标时长必须是数字（当前为列表）"},
      {"outline", acts("半分钟"), "acts.1.target_sec", "第 2 幕的目标时长必须是数字（当前为 半分钟）"},
      {"outline", {{"acts", "第一幕"}}, "acts", "分幕必须是列表（当前为 第一幕）"},
      {"prompt_overview", overview(second_shot(0), shots), "storyboard.shots.1.duration_sec",
       "镜头 S2 的时长必须大于 0 秒（当前为 0）"},
      {"prompt_overview", overview(shots, second_shot(0)), "video_prompts.shots.1.duration_sec",
       "镜头 S2 的时长必须大于 0 秒（当前为 0）"},
      {"prompt_overview", overview(second_shot(nullptr), shots), "storyboard.shots.1.duration_sec",
       "请填写镜头 S2 的时长"},
      {"prompt_overview", overview(shots, second_shot("五秒")), "video_prompts.shots.1.duration_sec",
       "镜头 S2 的时长必须是数字（当前为 五秒）"},
  };
  for (const auto& c : refused) {
    // The frame rate is stored beforehand so that the last check of the loop has a value to lose:
    // an edit carrying 60 must leave 24 in place.
    const std::string pid = project({{"current_stage", c.stage}, {"fps", 24}});
    auto r = web.post_t("/api/project/" + pid + "/edit/" + c.stage, Json{{"data", c.data}}.dump());
    EXPECT_EQ(r.status, 400) << c.data.dump();
    EXPECT_EQ(reply_of(r), (Json{{"error", c.reason}, {"field", c.field}, {"ok", false}})) << c.data.dump();
    EXPECT_EQ(store.stage_status(pid, c.stage), "pending") << c.data.dump();
    // Nothing was saved for this stage before the edit, so anything other than null here would be
    // the refused data.
    EXPECT_TRUE(store.load_stage(pid, c.stage).is_null()) << c.data.dump();
    EXPECT_EQ(store.get_meta(pid)["fps"], 24);
  }

  // the edges of the ranges pass
  for (const Json& fps : {Json(8), Json(30)}) {
    const std::string pid = project({{"current_stage", "setup"}});
    auto r = web.post_t("/api/project/" + pid + "/edit/setup", Json{{"data", with(setup, "fps", fps)}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // An accepted setup edit does two things in one request: it carries the frame rate into the
    // project's meta and confirms the stage.
    EXPECT_EQ(store.get_meta(pid)["fps"], fps);
    EXPECT_EQ(store.stage_status(pid, "setup"), "confirmed");
  }
}

// The storyboard and video-prompt records are no stages: an edit through them is refused
// (their shots are edited through the prompt overview, checked above) and reaches neither copy
// nor the overview.
TEST_F(ProjectRoutesTest, AShotEditThroughARecordRowIsRefused) {
  serve();
  const Json shots = Json::array({{{"shot_id", "S1"}, {"duration_sec", 5}}, {{"shot_id", "S2"}, {"duration_sec", 4}}});
  const Json board = {{"shots", shots}};
  const Json overview = {{"storyboard", board}, {"video_prompts", board}};
  for (const std::string stage : {"storyboard", "video_prompts"}) {
    // One length is out of range and the other is valid, yet both get the same 404. The refusal is
    // about the stage, not the number.
    for (const Json& duration : {Json(-5), Json(6)}) {
      SCOPED_TRACE(stage + " " + duration.dump());
      const std::string pid = project({{"current_stage", "character_gen"}});
      // Both records and the overview start with the same shots, so a write to any of the three
      // shows up in the comparisons below.
      for (const char* s : {"storyboard", "video_prompts"}) store.save_stage(pid, s, board);
      store.save_stage(pid, "prompt_overview", overview);
      // A copy is edited, because `board` is still needed unchanged as the expected content.
      Json edited = board;
      edited["shots"][1]["duration_sec"] = duration;
      auto r = web.post_t("/api/project/" + pid + "/edit/" + stage, Json{{"data", edited}}.dump());
      EXPECT_EQ(r.status, 404);
      // Unlike a refused number, this reply has no `field`: no value in the data is at fault.
      EXPECT_EQ(reply_of(r), (Json{{"error", "未知阶段: " + stage}, {"ok", false}}));
      EXPECT_EQ(store.load_stage(pid, "storyboard"), board);
      EXPECT_EQ(store.load_stage(pid, "video_prompts"), board);
      EXPECT_EQ(store.load_stage(pid, "prompt_overview"), overview);
    }
  }
}

// An empty or blank title is refused at the route and names nothing.
TEST_F(ProjectRoutesTest, ARenameToNothingIsRefused) {
  serve();
  const std::string pid = project();
  struct Case {
    std::string body, reason;
  };
  // A missing title counts as empty, but an explicit null is a wrong type. The numeric fields
  // differ here, as they report null as not filled in.
  for (const Case& c : std::vector<Case>{{R"({"title": ""})", "项目标题不能为空"},
                                         {R"({"title": "   "})", "项目标题不能为空"},
                                         {"{}", "项目标题不能为空"},
                                         {R"({"title": null})", "项目标题必须是文本（当前为空值）"},
                                         {R"({"title": ["雨夜"]})", "项目标题必须是文本（当前为列表）"}}) {
    auto r = web.post_t("/api/project/" + pid + "/rename", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(reply_of(r), (Json{{"error", c.reason}, {"field", "title"}, {"ok", false}})) << c.body;
    // All cases share one project, so its title has to survive each refusal.
    EXPECT_EQ(store.get_meta(pid)["title"], "雨夜") << c.body;
  }
}

TEST_F(ProjectRoutesTest, AStageParameterOutsideItsSchemaRangeIsRefused) {
  serve();
  const std::string pid = project();
  const std::string url = "/api/project/" + pid + "/stage/video_gen/params";
  // Good values are stored first so that the refusals have something to overwrite. Zero is allowed
  // for the duration but lies below the minimum of 10 for the steps.
  ASSERT_EQ(web.post_t(url, R"({"params": {"h3_steps": 20, "h3_duration_sec": 0}})").status, 200);
  struct Case {
    std::string params, field, reason;
  };
  // Type and range are separate checks: 20.5 lies within 10–50 and is still refused, because the
  // steps must be whole, while "16" as text is held to the range just like 16.
  const std::vector<Case> refused = {
      {R"({"h3_duration_sec": -5})", "h3_duration_sec", "参数“时长(秒)·0=按分镜自动”超出范围：应为 0.0–15.0（当前为 -5）"},
      {R"({"h3_duration_sec": 16})", "h3_duration_sec", "参数“时长(秒)·0=按分镜自动”超出范围：应为 0.0–15.0（当前为 16）"},
      {R"({"h3_duration_sec": "16"})", "h3_duration_sec", "参数“时长(秒)·0=按分镜自动”超出范围：应为 0.0–15.0（当前为 16）"},
      {R"({"h3_steps": 0})", "h3_steps", "参数“采样步数”超出范围：应为 10–50（当前为 0）"},
      {R"({"h3_steps": "0"})", "h3_steps", "参数“采样步数”超出范围：应为 10–50（当前为 0）"},
      {R"({"h3_steps": "999"})", "h3_steps", "参数“采样步数”超出范围：应为 10–50（当前为 999）"},
      {R"({"h3_steps": 20.5})", "h3_steps", "“采样步数”必须是整数（当前为 20.5）"},
      {R"({"h3_steps": "二十"})", "h3_steps", "“采样步数”必须是数字（当前为 二十）"},
      {R"({"h3_steps": null})", "h3_steps", "请填写“采样步数”"},
      {R"({"h3_steps": [20]})", "h3_steps", "“采样步数”必须是数字（当前为列表）"},
      {R"({"h3_steps": false})", "h3_steps", "“采样步数”必须是数字（当前为真假值）"},
  };
  for (const auto& c : refused) {
    // The case text is spliced in as raw JSON, giving for example {"params": {"h3_steps": 0}}, so
    // each value reaches the route with exactly the type written in the table.
    auto r = web.post_t(url, R"({"params": )" + c.params + "}");
    EXPECT_EQ(r.status, 400) << c.params;
    EXPECT_EQ(reply_of(r), (Json{{"error", c.reason}, {"field", c.field}, {"ok", false}})) << c.params;
  }
  // Read once after all refusals: both values must still be those of the first request.
  const Json stored = store.get_meta(pid)["workflow_params"]["video_gen"]["params"];
  EXPECT_EQ(stored["h3_steps"], 20);
  EXPECT_EQ(stored["h3_duration_sec"], 0);
}

}  // namespace
}  // namespace orvane::production::routes_test
