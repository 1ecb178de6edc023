// The program killed with SIGKILL while it generates assets and while it exports, restarted each
// time: what it stored parses, nothing stays queued or generating, the automatic production
// resumes, and the joined final video is frame for frame the one of a project never killed.
// E2E_KILLS sets the count, E2E_SEED the moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const std::vector<std::string> kAllStages = {"setup",     "outline",        "script",  "prompt_overview", "character_gen",
                                             "scene_gen", "storyboard_gen", "video_gen"};

class KillProduction : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!stack.start(why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (HasFailure()) std::cout << "--- program console ---\n" << stack.console() << "\n";
  }

  std::string create_auto_project(const std::string& idea) {
    const Reply r = stack.post("/api/project", Json{{"idea", idea}, {"target_sec", 36}, {"episodes", 1}});
    const std::string pid = jstr(r.body, "project_id");
    EXPECT_FALSE(pid.empty()) << r.text;
    EXPECT_EQ(jget(stack.post("/api/project/" + pid + "/mode", Json{{"mode", "auto"}}).body, "ok"), true);
    return pid;
  }

  Json stage_status(const std::string& pid) { return jget(stack.get("/api/project/" + pid).body, "stage_status"); }
  bool produced(const std::string& pid) { return jget(stage_status(pid), "video_gen") == "confirmed"; }

  // Setup is run by hand; the program runs the rest of the chain on its own.
  void start_production(const std::string& pid) {
    const Stream s = stack.stream("/api/project/" + pid + "/run/setup", 60s);
    ASSERT_FALSE(s.first("result").is_null()) << dump_stream(s.first("error"));
  }

  bool wait_produced(const std::string& pid, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(250ms))
      if (produced(pid)) return true;
    return false;
  }

  // The pipeline assets of every kind.
  Json all_assets(const std::string& pid) {
    Json out = Json::array();
    const Json grouped = stack.get("/api/project/" + pid + "/assets/pipeline").body;
    if (grouped.is_object())
      for (const auto& [kind, list] : grouped.items())
        if (list.is_array())
          for (const auto& a : list) out.push_back(a);
    return out;
  }

  int in_flight(const std::string& pid) {
    int n = 0;
    for (const auto& a : all_assets(pid))
      if (const std::string st = jstr(a, "state"); st == "queued" || st == "generating") ++n;
    return n;
  }

  // Asset count per kind.
  std::map<std::string, size_t> kinds(const std::string& pid) {
    std::map<std::string, size_t> out;
    for (const auto& a : all_assets(pid)) ++out[jstr(a, "kind")];
    return out;
  }

  // "state×count ..." of the project's assets.
  std::string asset_states(const std::string& pid) {
    std::map<std::string, int> count;
    for (const auto& a : all_assets(pid)) ++count[jstr(a, "state")];
    std::string out;
    for (const auto& [state, n] : count) out += " " + state + "×" + std::to_string(n);
    return out.empty() ? " none" : out;
  }

  // Every JSON file the program stored (projects, assets, settings) parses. Looked at while the
  // program is down, before a restart could repair anything.
  void expect_stored_files_parse(const std::string& when) {
    size_t seen = 0;
    for (const char* top : {"projects", "assets"}) {
      const fs::path root = stack.dir() / top;
      if (!fs::exists(root)) continue;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.path().extension() != ".json") continue;
        ++seen;
        EXPECT_NO_THROW(parse_json(testing_support::slurp(e.path()))) << when << ": " << e.path();
      }
    }
    EXPECT_NO_THROW(parse_json(testing_support::slurp(stack.dir() / "settings.json"))) << when;
    EXPECT_GT(seen, 0u) << when;
  }

  // After a restart and the page's recovery request, no asset is left queued or generating
  // without a live task of this program run behind it.
  void expect_no_stranded_assets(const std::string& pid, const std::string& when) {
    std::vector<std::string> stranded;
    for (int i = 0; i < 100; ++i) {
      std::set<std::string> live;
      for (const auto& t : stack.get("/api/tasks").body)
        if (const std::string st = jstr(t, "status"); st == "queued" || st == "running" || st == "pending")
          live.insert(jstr(t, "task_id"));
      stranded.clear();
      for (const auto& a : all_assets(pid)) {
        const std::string st = jstr(a, "state");
        if ((st == "queued" || st == "generating") && !live.count(jstr(a, "task_id")))
          stranded.push_back(jstr(a, "asset_id") + " " + st);
      }
      if (stranded.empty()) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << when << ": assets left without a task: " << ::testing::PrintToString(stranded);
  }

  void restart(const std::string& when) {
    std::string why;
    ASSERT_TRUE(stack.restart_program(why)) << when << ": " << why;
  }

  // The joined final video of a project: exported, downloaded, and its decoded frames' hashes.
  std::string final_video_frames(const std::string& pid, const std::string& name) {
    const Stream s = stack.stream("/api/project/" + pid + "/export_concat_video", 120s);
    EXPECT_FALSE(s.first("result").is_null()) << dump_stream(s.first("error"));
    const Reply video = stack.get("/api/project/" + pid + "/download_concat_video", 60s);
    EXPECT_EQ(video.status, 200);
    const fs::path out = stack.dir() / name;
    atomic_write(out, video.text);
    return frame_hashes(out);
  }

  // One line per video frame: its timestamp and the MD5 of its pixels.
  static std::string frame_hashes(const fs::path& file) {
    const auto r = platform::run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v", "-f", "framemd5", "-"},
                                 60000ms, false);
    std::string out;
    for (size_t at = 0, end; at < r.output.size(); at = end + 1) {
      end = r.output.find('\n', at);
      if (end == std::string::npos) end = r.output.size();
      const std::string line = r.output.substr(at, end - at);
      if (!line.empty() && line[0] != '#') out += line + "\n";
    }
    return out;
  }

  Stack stack;
};

TEST_F(KillProduction, KilledDuringGenerationAndExportsTheFinalVideoIsTheSame) {
  const int kills = env_int("E2E_KILLS", 4);
  // A quarter of the kills are kept for the exports; those the production did not last for too.
  int export_kills = std::max(1, kills / 4);
  std::mt19937 rng(env_int("E2E_SEED", 48));

  // The same story produced once without kills.
  const std::string reference = create_auto_project("海边小镇的邮递员给灯塔守护人送一封迟到三十年的信");
  ASSERT_FALSE(reference.empty());
  start_production(reference);
  ASSERT_TRUE(wait_produced(reference, 300s)) << dump_stream(stage_status(reference));
  const std::string expected = final_video_frames(reference, "reference.mp4");
  ASSERT_FALSE(expected.empty());

  const std::string pid = create_auto_project("海边小镇的邮递员给灯塔守护人送一封迟到三十年的信");
  ASSERT_FALSE(pid.empty());
  start_production(pid);
  // Every other kill waits for an asset in flight first, so that the kills do not all fall
  // into the preparations of a stage.
  std::uniform_int_distribution<int> moment(200, 5000), in_flight_moment(0, 1500);
  int generation_kills = 0;
  for (int k = 0; k < kills - export_kills && !produced(pid); ++k) {
    if (k % 2 == 0) {
      for (int i = 0; i < 400 && in_flight(pid) == 0 && !produced(pid); ++i) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(in_flight_moment(rng)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
    }
    const std::string when = "kill " + std::to_string(k) + " in " + jstr(jget(stack.get("/api/project/" + pid).body, "meta"), "current_stage") +
                             ", assets" + asset_states(pid);
    stack.kill_program();
    std::cout << "[kill] " << when << "\n";
    ++generation_kills;
    expect_stored_files_parse(when);
    restart(when);
    if (HasFatalFailure()) return;
    // The page asks for the recovery of interrupted automatic runs once it is open again.
    const Reply recovered = stack.post("/api/recover_auto_pipeline", Json::object());
    EXPECT_EQ(jget(recovered.body, "ok"), true) << when << ": " << recovered.text;
    expect_no_stranded_assets(pid, when);
    EXPECT_EQ(stack.console().find("损坏"), std::string::npos) << when;
  }
  ASSERT_TRUE(wait_produced(pid, 300s)) << dump_stream(stage_status(pid));
  const Json status = stage_status(pid);
  for (const auto& stage : kAllStages) EXPECT_EQ(jstr(status, stage), "confirmed") << stage;
  // the restarted stages made no second set of assets
  EXPECT_EQ(kinds(pid), kinds(reference));
  for (const auto& a : all_assets(pid)) {
    const std::string st = jstr(a, "state");
    EXPECT_TRUE(st == "generated" || st == "confirmed") << dump_stream(a);
  }

  export_kills = std::max(export_kills, kills - generation_kills);
  // Kills in the middle of the exports: the clip archive and the join run side by side.
  std::uniform_int_distribution<int> export_moment(0, 400);
  for (int k = 0; k < export_kills; ++k) {
    const std::string when = "export kill " + std::to_string(k);
    std::thread join_run([&] { stack.stream("/api/project/" + pid + "/export_concat_video", 60s); });
    std::thread zip_run([&] { stack.get("/api/project/" + pid + "/export_all_videos_zip", 60s); });
    std::this_thread::sleep_for(std::chrono::milliseconds(export_moment(rng)));
    stack.kill_program();
    join_run.join();
    zip_run.join();
    expect_stored_files_parse(when);
    restart(when);
    if (HasFatalFailure()) return;
    // a joined video left from before the kill is either whole or not offered
    const Reply left = stack.get("/api/project/" + pid + "/download_concat_video", 60s);
    if (left.status == 200) {
      const fs::path file = stack.dir() / "left.mp4";
      atomic_write(file, left.text);
      EXPECT_EQ(frame_hashes(file), expected) << when;
    }
  }
  EXPECT_EQ(final_video_frames(pid, "final.mp4"), expected);
  const Reply zip = stack.get("/api/project/" + pid + "/export_all_videos_zip", 60s);
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.text.substr(0, 2), "PK");
  std::cout << "[kill] " << generation_kills << " kills during the production, " << export_kills
            << " during the exports; final video " << std::count(expected.begin(), expected.end(), '\n')
            << " frames, same as the reference\n";
}

}  // namespace
}  // namespace orvane::e2e
