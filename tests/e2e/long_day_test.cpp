// A long day of one automatic project over HTTP against the stand-in: the program killed and
// the engine restarted at random moments, titles edited and clips redone between them, the
// page's recovery asked at each opening and no recovery button pressed. At the end every shot
// has one confirmed clip, no confirmed asset went without a yes, and the engine made each
// asset version once. E2E_SEED sets the moments, E2E_DAY_EVENTS their number.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const std::vector<std::string> kAllStages = {"setup",     "outline",        "script",    "prompt_overview", "character_gen",
                                             "scene_gen", "storyboard_gen", "video_gen", "final_delivery"};
const std::vector<std::string> kKinds = {"character_image", "scene_image", "storyboard_video"};

class LongDay : public StackTest {
 protected:
  std::string at(const std::string& tail) const { return "/api/project/" + pid + tail; }
  Json project() { return stack->get(at("")).body; }
  Json assets_of(const std::string& kind) {
    const Reply r = stack->get(at("/pipeline"));
    const Json& list = jget(jget(r.body, "assets_grouped"), kind);
    return list.is_array() ? list : Json::array();
  }
  // The assets the engine makes (view crops are cut here).
  std::vector<Json> made_assets() {
    std::vector<Json> out;
    for (const auto& kind : kKinds)
      for (const auto& a : assets_of(kind))
        if (!truthy(jget(a, "view"))) out.push_back(a);
    return out;
  }
  bool finished() {
    const Json p = project();
    if (jstr(jget(p, "meta"), "current_stage") != "done") return false;
    for (const auto& a : made_assets())
      if (jstr(a, "state") != "confirmed") return false;
    return true;
  }
  // Files the engine wrote of one extension.
  size_t outputs(const std::string& ext) {
    size_t n = 0;
    const fs::path dir = stack->dir() / "engine_root" / "output";
    if (!fs::exists(dir)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().extension() == ext) ++n;
    return n;
  }
  void expect_stored_files_parse(const std::string& when) {
    for (const char* top : {"projects", "assets"}) {
      const fs::path root = stack->dir() / top;
      if (!fs::exists(root)) continue;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.path().extension() != ".json") continue;
        EXPECT_NO_THROW(parse_json(testing_support::slurp(e.path()))) << when << ": " << e.path();
      }
    }
  }
  // Confirmed assets and their media, as they stand now.
  void note_confirmed() {
    for (const auto& a : made_assets())
      if (jstr(a, "state") == "confirmed") confirmed_ever[jstr(a, "asset_id")] = jstr(a, "owner_display");
  }

  std::string pid;
  std::map<std::string, std::string> confirmed_ever;
};

TEST_F(LongDay, KillsRestartsAndEditsLeaveEveryShotWithOneClip) {
  StackOptions o;
  o.engine_settings = {{"nodes", {{"SaveImage", {{"delay_ms", 500}}}, {"SaveVideo", {{"delay_ms", 700}}}}}};
  if (!start_stack(o)) GTEST_SKIP() << skip_reason;
  const Reply created = stack->post("/api/project", Json{{"idea", "海边小镇的邮递员给灯塔守护人送一封迟到三十年的信"},
                                                         {"target_sec", 36},
                                                         {"episodes", 1}});
  pid = jstr(created.body, "project_id");
  ASSERT_FALSE(pid.empty()) << created.text;
  ASSERT_EQ(jget(stack->post(at("/mode"), Json{{"mode", "auto"}}).body, "ok"), true);
  const Stream setup = stack->stream(at("/run/setup"), 60s);
  ASSERT_FALSE(setup.first("result").is_null()) << lines_of(setup);

  const int events = env_int("E2E_DAY_EVENTS", 12);
  std::mt19937 rng(env_int("E2E_SEED", 83));
  std::uniform_int_distribution<int> moment(500, 4000), kind(0, 3), down(0, 1500);
  int kills = 0, engine_restarts = 0, edits = 0, redos = 0;
  std::string title;
  std::string why;
  for (int k = 0; k < events; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
    note_confirmed();
    const int what = kind(rng);
    const std::string when = "event " + std::to_string(k) + " (" + std::to_string(what) + ") in " +
                             jstr(jget(project(), "meta"), "current_stage");
    std::cout << "[day] " << when << "\n";
    if (what == 0) {
      stack->kill_program();
      ++kills;
      expect_stored_files_parse(when);
      ASSERT_TRUE(stack->restart_program(why)) << when << ": " << why;
      // The page asks for the recovery as it opens; it always answers.
      const Reply r = stack->post("/api/recover_auto_pipeline", Json::object());
      EXPECT_EQ(r.status, 200) << when << ": " << r.text;
    } else if (what == 1) {
      ASSERT_TRUE(stack->restart_engine(why, std::chrono::milliseconds(down(rng)))) << when << ": " << why;
      ++engine_restarts;
    } else if (what == 2) {
      // A title edited from the setup form, read first as the page does.
      const Json read = stack->get(at("/stage/setup")).body;
      const std::string next = "灯塔来信 第" + std::to_string(k) + "版";
      const Reply r = stack->post(at("/edit/setup"), Json{{"data", {{"title", next}}},
                                                          {"version", jget(read, "version")},
                                                          {"base", {{"title", jget(jget(project(), "meta"), "title")}}}});
      EXPECT_TRUE(r.status == 200 || r.status == 409) << when << ": " << r.text;
      if (r.status == 200) title = next, ++edits;
    } else {
      // A confirmed clip redone (the first one made is waited for).
      std::vector<Json> done;
      for (int i = 0; i < 600 && done.empty(); ++i) {
        for (const auto& a : assets_of("storyboard_video"))
          if (jstr(a, "state") == "confirmed") done.push_back(a);
        if (done.empty()) std::this_thread::sleep_for(200ms);
      }
      if (done.empty()) continue;
      const Json& pick = done[std::uniform_int_distribution<size_t>(0, done.size() - 1)(rng)];
      const Reply r = stack->post(at("/asset/" + jstr(pick, "asset_id") + "/redo"), Json::object());
      EXPECT_EQ(jget(r.body, "ok"), true) << when << ": " << r.text;
      ++redos;
    }
  }
  // The day ends with the production finished by itself.
  bool ended = false;
  for (int i = 0; i < 1500 && !ended; ++i) {
    std::this_thread::sleep_for(200ms);
    ended = finished();
  }
  std::cout << "[day] " << kills << " kills, " << engine_restarts << " engine restarts, " << edits << " edits, " << redos
            << " clip redos\n";
  ASSERT_TRUE(ended) << dump_stream(jget(project(), "stage_status")) << "\n" << dump_stream(made_assets());

  const Json p = project();
  for (const auto& stage : kAllStages) EXPECT_EQ(jstr(jget(p, "stage_status"), stage), "confirmed") << stage;
  if (!title.empty()) {
    EXPECT_EQ(jstr(jget(p, "meta"), "title"), title);
  }
  // Every shot one clip, confirmed, with its file.
  std::map<std::string, int> per_shot;
  for (const auto& a : assets_of("storyboard_video")) {
    ++per_shot[jstr(a, "owner_ref")];
    EXPECT_EQ(jstr(a, "state"), "confirmed") << dump_stream(a);
    const fs::path media = stack->media_of(a);
    EXPECT_TRUE(fs::is_regular_file(media)) << dump_stream(a);
  }
  const Json board = jget(jget(jget(stack->get(at("/stage/prompt_overview")).body, "confirmed"), "storyboard"), "shots");
  ASSERT_TRUE(board.is_array());
  EXPECT_EQ(per_shot.size(), board.size());
  for (const auto& [shot, n] : per_shot) EXPECT_EQ(n, 1) << shot;
  // Nothing confirmed went without a yes: each asset confirmed at some moment is confirmed now.
  note_confirmed();
  std::set<std::string> now;
  for (const auto& a : made_assets())
    if (jstr(a, "state") == "confirmed") now.insert(jstr(a, "asset_id"));
  for (const auto& [id, display] : confirmed_ever) EXPECT_TRUE(now.count(id)) << id << " " << display;
  // Each asset version made once: one engine output per version (a version is the asset and
  // each of its redos); an engine restart may at most cut off one prompt after its file.
  size_t images = 0, clips = 0;
  for (const auto& a : made_assets()) {
    const Json& h = jget(a, "history");
    size_t versions = 1;
    if (h.is_array())
      for (const auto& e : h)
        if (truthy(jget(e, "media_path"))) ++versions;
    (jstr(a, "kind") == "storyboard_video" ? clips : images) += versions;
  }
  const size_t png = outputs(".png"), mp4 = outputs(".mp4");
  EXPECT_GE(png, images);
  EXPECT_LE(png, images + engine_restarts);
  EXPECT_GE(mp4, clips);
  EXPECT_LE(mp4, clips + engine_restarts);
  EXPECT_EQ(stack->console().find("损坏"), std::string::npos);
}

}  // namespace
}  // namespace orvane::e2e
