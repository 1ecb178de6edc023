// The main road through the web API of the real program: a project from its idea through the
// text stages (each with an answer that fails once), then the generation stages, the exports
// and the joined final video. The model answers come from the stand-in's script file.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const std::vector<std::string> kTextStages = {"setup", "outline", "script", "prompt_overview"};

bool has(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!stack.start(why)) GTEST_SKIP() << why;
    std::cout << "[timing] program start to first served request: " << stack.startup_time().count()
              << " ms, program CPU " << cpu_time(stack.program_pid()).self_ms << " ms\n";
  }
  void TearDown() override {
    if (HasFailure()) std::cout << "--- program console ---\n" << stack.console() << "\n";
  }

  std::string create_project() {
    const Reply r = stack.post("/api/project", Json{{"idea", "海边小镇的邮递员给灯塔守护人送一封迟到三十年的信"},
                                                    {"target_sec", 36},
                                                    {"episodes", 1},
                                                    {"genre", "温情"},
                                                    {"style", "温暖写实"}});
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(jget(r.body, "ok"), true) << r.text;
    return jstr(r.body, "project_id");
  }

  Json stage_status(const std::string& pid) {
    const Reply r = stack.get("/api/project/" + pid);
    return jget(r.body, "stage_status");
  }

  // The program's own time for one piece of the road: its CPU time (request handling, parsing,
  // validation, payload building, bookkeeping, tail frames), apart from the wall time, which
  // holds the stand-in's scripted work, and from the FFmpeg runs it waits for.
  struct OwnTime {
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    CpuTime program, engine;
  };
  OwnTime own_start() { return {std::chrono::steady_clock::now(), cpu_time(stack.program_pid()), cpu_time(stack.engine_pid())}; }
  // Prints the figures; the program's CPU milliseconds are returned.
  double own_report(const OwnTime& from, const std::string& what) {
    const CpuTime p = cpu_time(stack.program_pid()), e = cpu_time(stack.engine_pid());
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from.t0);
    const double own = p.self_ms - from.program.self_ms;
    std::cout << "[timing] " << what << ": wall " << wall.count() << " ms; program CPU " << own << " ms, its FFmpeg "
              << p.children_ms - from.program.children_ms << " ms; stand-in CPU " << e.self_ms - from.engine.self_ms
              << " ms (+ FFmpeg " << e.children_ms - from.engine.children_ms << " ms)\n";
    return own;
  }

  // Runs a stage through its event stream; the stream must end with one done after a result.
  Stream run(const std::string& pid, const std::string& stage) {
    const OwnTime t = own_start();
    Stream s = stack.stream("/api/project/" + pid + "/run/" + stage);
    last_own_ms = own_report(t, "run " + stage);
    EXPECT_EQ(s.status, 200);
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.last_type(), "done") << joined(s.statuses());
    EXPECT_EQ(std::count_if(s.events.begin(), s.events.end(), [](const Json& e) { return jstr(e, "type") == "done"; }), 1);
    return s;
  }

  Json run_ok(const std::string& pid, const std::string& stage) {
    const Stream s = run(pid, stage);
    const Json result = s.first("result");
    EXPECT_FALSE(result.is_null()) << stage << ": " << dump_stream(s.first("error")) << "\n" << joined(s.statuses());
    EXPECT_EQ(jget(jget(result, "data"), "ok"), true) << dump_stream(result);
    last_statuses = s.statuses();
    return jget(result, "data");
  }

  // Step mode through the mode route; false when the route is not there.
  bool step_mode(const std::string& pid) {
    const Reply r = stack.post("/api/project/" + pid + "/mode", Json{{"mode", "step"}});
    if (r.status == 404 && jget(r.body, "ok").is_null()) return false;
    EXPECT_EQ(jget(r.body, "ok"), true) << r.text;
    return true;
  }

  // In step mode the draft waits and is confirmed through the route; in automatic mode the run
  // has confirmed it.
  void settle(const std::string& pid, const std::string& stage, const Json& result, bool step) {
    if (!step) {
      EXPECT_EQ(jget(result, "auto_confirmed"), true) << stage;
      EXPECT_EQ(jget(stage_status(pid), stage), "confirmed") << stage;
      return;
    }
    EXPECT_EQ(jget(stage_status(pid), stage), "awaiting_confirm") << stage;
    confirm(pid, stage);
  }

  void confirm(const std::string& pid, const std::string& stage) {
    const OwnTime t = own_start();
    const Reply r = stack.post("/api/project/" + pid + "/confirm/" + stage, Json::object());
    own_report(t, "confirm " + stage);
    EXPECT_EQ(r.status, 200) << stage << ": " << r.text;
    EXPECT_EQ(jget(r.body, "ok"), true) << stage << ": " << r.text;
    EXPECT_EQ(jget(stage_status(pid), stage), "confirmed") << stage;
  }

  // Every stored record of the project parses.
  void expect_files_parse(const std::string& pid) {
    const fs::path dir = stack.projects_dir() / pid;
    ASSERT_TRUE(fs::is_directory(dir));
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".json") continue;
      EXPECT_NO_THROW(parse_json(testing_support::slurp(e.path()))) << e.path();
    }
  }

  // The text stages in step mode, each checked for its scripted repair.
  void text_stages(const std::string& pid, bool step) {
    const Json setup = run_ok(pid, "setup");
    EXPECT_EQ(jstr(jget(setup, "data"), "title"), "灯塔来信");
    EXPECT_TRUE(has(last_statuses, "🧪 生成中（第2次）...")) << joined(last_statuses);
    settle(pid, "setup", setup, step);

    const Json outline = run_ok(pid, "outline");
    EXPECT_EQ(jget(outline, "rule_issues"), Json::array());
    EXPECT_EQ(jget(jget(outline, "data"), "scene_list").size(), 2u);
    EXPECT_TRUE(has(last_statuses, "✅ 自检发现 3 个问题，已全部修复")) << joined(last_statuses);
    settle(pid, "outline", outline, step);

    const Json script = run_ok(pid, "script");
    EXPECT_EQ(jget(script, "rule_issues"), Json::array()) << dump_stream(script);
    EXPECT_EQ(jget(jget(script, "review"), "pass"), true);
    size_t beats = 0;
    for (const auto& sc : jget(jget(script, "data"), "scenes")) beats += jget(sc, "beats").size();
    EXPECT_EQ(beats, 6u);
    EXPECT_TRUE(has(last_statuses, "✅ 自检发现 1 个问题，已全部修复")) << joined(last_statuses);
    EXPECT_TRUE(has(last_statuses, "✅ 复核发现 1 个问题，已全部修复")) << joined(last_statuses);
    settle(pid, "script", script, step);

    const Json overview = run_ok(pid, "prompt_overview");
    EXPECT_EQ(jget(overview, "rule_issues"), Json::array()) << dump_stream(jget(overview, "rule_issues"));
    const Json& data = jget(overview, "data");
    EXPECT_EQ(jget(data, "characters").size(), 2u);
    EXPECT_EQ(jget(data, "scenes").size(), 2u);
    EXPECT_EQ(jget(jget(data, "storyboard"), "shots").size(), 6u);
    EXPECT_EQ(jget(jget(data, "video_prompts"), "shots").size(), 6u);
    EXPECT_TRUE(has(last_statuses, "✅ 自检发现 1 个问题，已全部修复")) << joined(last_statuses);
    settle(pid, "prompt_overview", overview, step);
    expect_files_parse(pid);
  }

  fs::path media_of(const Json& asset) const { return stack.media_of(asset); }

  // The pipeline assets of a kind, from the page's pipeline snapshot.
  Json assets_of(const std::string& pid, const std::string& kind) {
    const Reply r = stack.get("/api/project/" + pid + "/pipeline");
    const Json& grouped = jget(r.body, "assets_grouped");
    const Json& list = jget(grouped, kind);
    return list.is_array() ? list : Json::array();
  }

  // A generation stage through the run route: every asset of its kind ends generated (or
  // confirmed) with its media file downloaded into the project's assets. An unwired stage run
  // skips the rest of the road.
  void generation_stage(const std::string& pid, const std::string& stage, const std::string& kind,
                        const std::string& extension) {
    const Stream s = run(pid, stage);
    const std::string error = jstr(s.first("error"), "message");
    if (error.find("未接入") != std::string::npos)
      GTEST_SKIP() << "the generation stage run is not wired in this build: " << error;
    ASSERT_FALSE(s.first("result").is_null()) << error << "\n" << joined(s.statuses());
    const Json assets = assets_of(pid, kind);
    ASSERT_FALSE(assets.empty()) << kind;
    std::cout << "[timing] " << stage << ": program CPU per asset " << last_own_ms / static_cast<double>(assets.size())
              << " ms (" << assets.size() << " assets)\n";
    for (const auto& a : assets) {
      const std::string state = jstr(a, "state");
      EXPECT_TRUE(state == "generated" || state == "confirmed") << dump_stream(a);
      const fs::path media = media_of(a);
      EXPECT_TRUE(fs::is_regular_file(media)) << dump_stream(a);
      EXPECT_EQ(media.extension(), extension) << media;
      EXPECT_GT(fs::exists(media) ? fs::file_size(media) : 0, 0u) << media;
    }
  }

  void generation_stages(const std::string& pid) {
    generation_stage(pid, "character_gen", "character_image", ".png");
    if (IsSkipped() || HasFatalFailure()) return;
    confirm(pid, "character_gen");
    generation_stage(pid, "scene_gen", "scene_image", ".png");
    if (IsSkipped() || HasFatalFailure()) return;
    confirm(pid, "scene_gen");
    // the retired storyboard-image stage is confirmed together with the scene images
    EXPECT_EQ(jget(stage_status(pid), "storyboard_gen"), "confirmed");
    generation_stage(pid, "video_gen", "storyboard_video", ".mp4");
    if (IsSkipped() || HasFatalFailure()) return;
    const Json clips = assets_of(pid, "storyboard_video");
    EXPECT_EQ(clips.size(), 6u);
    for (const auto& c : clips) {
      // every clip's last frame is taken for the chain
      const Json& tail = jget(jget(c, "extra"), "tail_frame");
      if (tail.is_string()) {
        EXPECT_TRUE(fs::exists(stack.dir() / tail.get<std::string>()) || fs::exists(tail.get<std::string>()));
      }
    }
    confirm(pid, "video_gen");
    expect_files_parse(pid);
  }

  // Seconds of a media file and the number of its video streams, by ffprobe.
  std::pair<double, int> probe(const fs::path& file) {
    const auto r = platform::run({"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of",
                                  "json", file.string()},
                                 30000ms, false);
    const Json j = parse_json(r.output);
    int video = 0;
    for (const auto& st : jget(j, "streams"))
      if (jstr(st, "codec_type") == "video") ++video;
    return {std::stod(jstr(jget(j, "format"), "duration", "0")), video};
  }

  void exports(const std::string& pid) {
    OwnTime t = own_start();
    const Reply doc = stack.get("/api/project/" + pid + "/export");
    own_report(t, "export document");
    if (doc.status == 404 && jget(doc.body, "ok").is_null())
      GTEST_SKIP() << "the export routes are not in this build (GET /api/project/<pid>/export: 404)";
    EXPECT_EQ(doc.status, 200);
    EXPECT_NE(doc.text.find("灯塔来信"), std::string::npos) << doc.text.substr(0, 300);

    t = own_start();
    const Reply zip = stack.get("/api/project/" + pid + "/export_all_videos_zip");
    own_report(t, "export clip zip");
    EXPECT_EQ(zip.status, 200);
    EXPECT_EQ(zip.text.substr(0, 2), "PK");

    t = own_start();
    const Stream joined_video = stack.stream("/api/project/" + pid + "/export_concat_video");
    own_report(t, "export joined video");
    ASSERT_FALSE(joined_video.first("result").is_null()) << joined(joined_video.statuses());
    EXPECT_EQ(joined_video.last_type(), "done");

    const Reply video = stack.get("/api/project/" + pid + "/download_concat_video", 60s);
    ASSERT_EQ(video.status, 200);
    const fs::path out = stack.dir() / "final.mp4";
    atomic_write(out, video.text);
    if (stack.get("/api/project/" + pid + "/pipeline").status == 404)
      GTEST_SKIP() << "the pipeline snapshot route is not in this build (GET /api/project/<pid>/pipeline: 404)";
    double clips_total = 0;
    for (const auto& c : assets_of(pid, "storyboard_video")) clips_total += probe(media_of(c)).first;
    const auto [duration, video_streams] = probe(out);
    EXPECT_EQ(video_streams, 1);
    EXPECT_NEAR(duration, clips_total, 0.25);
  }

  Stack stack;
  std::vector<std::string> last_statuses;
  double last_own_ms = 0;
};

// The text stages, each repaired once, in step mode where the mode route is there, else in the
// mode a new project starts in.
TEST_F(MainRoad, TextStagesEachRepairedOnce) {
  const std::string pid = create_project();
  ASSERT_FALSE(pid.empty());
  if (!step_mode(pid)) stack.step_mode(pid);
  text_stages(pid, true);
  const Json status = stage_status(pid);
  for (const auto& stage : kTextStages) EXPECT_EQ(jget(status, stage), "confirmed") << stage;
  // The stage record as the page reads it.
  const Reply overview = stack.get("/api/project/" + pid + "/stage/prompt_overview");
  EXPECT_EQ(overview.status, 200);
  EXPECT_EQ(jget(jget(jget(overview.body, "confirmed"), "storyboard"), "shots").size(), 6u) << overview.text.substr(0, 400);
}

TEST_F(MainRoad, StepModeFromIdeaToJoinedFinalVideo) {
  const std::string pid = create_project();
  ASSERT_FALSE(pid.empty());
  if (!step_mode(pid))
    GTEST_SKIP() << "the production mode route is not in this build (POST /api/project/<pid>/mode: 404)";
  text_stages(pid, true);
  if (HasFatalFailure()) return;
  generation_stages(pid);
  if (IsSkipped() || HasFatalFailure()) return;
  exports(pid);
}

// The overview saved from its in-place editor with every shot set to 10 s: saving confirms it
// and derives its assets as the confirm button does, both shot copies hold the new length, and
// the clips, the joined film and the delivery's total follow it.
TEST_F(MainRoad, InPlaceOverviewEditDerivesAssetsAndItsDurationsReachTheFilm) {
  const std::string pid = create_project();
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(step_mode(pid));
  for (const char* stage : {"setup", "outline", "script"}) {
    run_ok(pid, stage);
    confirm(pid, stage);
  }
  Json overview = jget(run_ok(pid, "prompt_overview"), "data");
  ASSERT_EQ(jget(jget(overview, "storyboard"), "shots").size(), 6u);
  for (Json& shot : overview["storyboard"]["shots"]) shot["duration_sec"] = 10;
  const Reply saved = stack.post("/api/project/" + pid + "/edit/prompt_overview", Json{{"data", overview}});
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(jget(stage_status(pid), "prompt_overview"), "confirmed");
  for (const char* kind : {"character_image", "scene_image", "storyboard_video"})
    EXPECT_FALSE(assets_of(pid, kind).empty()) << kind << " not derived by the save";
  for (const char* stage : {"storyboard", "video_prompts"}) {
    const Json rec = parse_json(testing_support::slurp(stack.projects_dir() / pid / (std::string(stage) + ".json")));
    for (const Json& shot : jget(rec, "shots")) EXPECT_EQ(jget(shot, "duration_sec"), 10) << stage << " " << dump_stream(shot);
  }
  for (const Json& clip : assets_of(pid, "storyboard_video"))
    EXPECT_EQ(jget(jget(clip, "extra"), "duration_sec"), 10) << dump_stream(clip);
  if (HasFailure()) return;

  generation_stages(pid);
  if (IsSkipped() || HasFatalFailure()) return;
  const Json clips = assets_of(pid, "storyboard_video");
  ASSERT_EQ(clips.size(), 6u);
  double clips_total = 0;
  for (const Json& clip : clips) {
    const double seconds = probe(media_of(clip)).first;
    clips_total += seconds;
    EXPECT_NEAR(seconds, 10.0, 0.25) << jstr(clip, "owner_ref");
  }

  const Stream joined_video = stack.stream("/api/project/" + pid + "/export_concat_video");
  ASSERT_FALSE(joined_video.first("result").is_null()) << joined(joined_video.statuses());
  const Reply video = stack.get("/api/project/" + pid + "/download_concat_video", 60s);
  ASSERT_EQ(video.status, 200);
  const fs::path film = stack.dir() / "final.mp4";
  atomic_write(film, video.text);
  // the engine's frame count rounds each clip up a little
  EXPECT_NEAR(probe(film).first, clips_total, 0.25);
  EXPECT_NEAR(probe(film).first, 60.0, 1.0);

  const Json delivery = run_ok(pid, "final_delivery");
  const std::string document = jstr(delivery, "data");
  EXPECT_NE(document.find("总时长：60秒"), std::string::npos) << document.substr(0, 600);
}

// Automatic mode: setup run once, every later stage started and confirmed by the program.
TEST_F(MainRoad, AutomaticModeFromIdeaToJoinedFinalVideo) {
  const std::string pid = create_project();
  ASSERT_FALSE(pid.empty());
  const Reply mode = stack.post("/api/project/" + pid + "/mode", Json{{"mode", "auto"}});
  if (mode.status != 404) {
    EXPECT_EQ(jget(mode.body, "ok"), true) << mode.text;
  }
  ASSERT_EQ(jstr(jget(stack.get("/api/project/" + pid).body, "meta"), "production_mode"), "auto");
  const Json setup = run_ok(pid, "setup");
  EXPECT_EQ(jget(setup, "auto_confirmed"), true);
  std::this_thread::sleep_for(300ms);
  if (stack.console().find("on_stage_confirmed 未接入") != std::string::npos)
    GTEST_SKIP() << "the pipeline's stage-confirmed trigger is not wired in this build (on_stage_confirmed 未接入)";
  Json status;
  for (int i = 0; i < 600; ++i) {
    status = stage_status(pid);
    if (jget(status, "video_gen") == "confirmed") break;
    std::this_thread::sleep_for(500ms);
  }
  for (const char* stage : {"setup", "outline", "script", "prompt_overview", "character_gen", "scene_gen",
                            "storyboard_gen", "video_gen"})
    EXPECT_EQ(jget(status, stage), "confirmed") << stage << ": " << dump_stream(status);
  if (HasFailure()) return;
  exports(pid);
}


// The main roads with the stand-in's folder and the temporary folder outside the program's: no
// reply and no event names either of them or the program's folder (the set-up and cloud replies
// show the user's own folders); the names replies give files are taken back.
class MachinePaths : public MainRoad {
 protected:
  void SetUp() override {
    Stack::Options o;
    o.engine_root = engine_dir.path / "ComfyUI";
    o.temp_dir = temp_dir.path;
    stack.set_options(o);
    std::vector<std::string> needles;
    for (const fs::path& f : {o.engine_root, o.temp_dir, stack.dir()}) {
      needles.push_back(f.string());
      needles.push_back(url_quote(f.string(), "/"));
      needles.push_back(url_quote(f.string()));
    }
    stack.on_reply = [this, needles](const std::string& path, const std::string& text) {
      if (path.rfind("/api/setup_wizard", 0) == 0 || path.rfind("/api/cloud/", 0) == 0) return;
      for (const std::string& n : needles)
        if (const size_t at = text.find(n); at != std::string::npos) {
          std::lock_guard<std::mutex> l(found_lock);
          found.push_back(path + ": " + text.substr(at > 80 ? at - 80 : 0, 200));
          return;
        }
    };
    MainRoad::SetUp();
  }
  // the stand-in ends before its folder goes
  void TearDown() override {
    MainRoad::TearDown();
    stack.stop();
  }
  std::string found_text() {
    std::lock_guard<std::mutex> l(found_lock);
    std::string out;
    for (const auto& f : found) out += f + "\n";
    return out;
  }
  // An engine output image's own view address.
  std::string view_url_of_output() {
    const fs::path output = stack.engine_root() / "output";
    for (const auto& e : fs::recursive_directory_iterator(output)) {
      if (!e.is_regular_file() || e.path().extension() != ".png") continue;
      std::string sub = e.path().parent_path().lexically_relative(output).generic_string();
      if (sub == ".") sub.clear();
      return "http://127.0.0.1:" + std::to_string(stack.engine_port()) + "/view?filename=" +
             url_quote(e.path().filename().string()) + "&type=output&subfolder=" + url_quote(sub);
    }
    return {};
  }

  testing_support::TempFolder engine_dir{"orvane_engine_outside"};
  testing_support::TempFolder temp_dir{"orvane_temp_outside"};
  std::mutex found_lock;
  std::vector<std::string> found;
};

TEST_F(MachinePaths, NoReplyNamesAFolderOfThisMachine) {
  const std::string pid = create_project();
  ASSERT_FALSE(pid.empty());
  stack.step_mode(pid);
  text_stages(pid, true);
  if (HasFatalFailure()) return;
  generation_stages(pid);
  if (IsSkipped() || HasFatalFailure()) return;
  // the pages' reads of the project
  const Reply stages = stack.get("/api/stages");
  for (const auto& s : jget(stages.body, "stages")) {
    const std::string name = s.is_string() ? s.get<std::string>() : jstr(s, "name");
    if (!name.empty()) stack.get("/api/project/" + pid + "/stage/" + name);
  }
  for (const char* view : {"", "/pipeline", "/assets", "/videos_status"}) stack.get("/api/project/" + pid + view);
  stack.get("/api/projects");
  stack.get("/api/tasks");
  // the engine page's reads
  for (const char* read : {"/api/comfyui_status", "/api/comfyui_system_stats", "/api/comfyui_queue", "/api/registry",
                           "/api/workflow_selfcheck", "/api/workflow_sync/status", "/api/stages"})
    stack.get(read);
  exports(pid);
  if (IsSkipped() || HasFatalFailure()) return;

  // the toolbox and the canvas on an engine output
  const std::string view = view_url_of_output();
  ASSERT_FALSE(view.empty()) << "no engine output under " << stack.engine_root();
  const Reply resolved = stack.post("/api/canvas/resolve_comfyui_url", Json{{"url", view}});
  EXPECT_EQ(resolved.status, 200) << resolved.text;
  const std::string local = jstr(resolved.body, "local_path");
  EXPECT_FALSE(local.empty()) << resolved.text;
  // the name the reply gives is one the preview, the canvas and the toolbox take back
  EXPECT_EQ(stack.get("/api/canvas/preview?path=" + url_quote(local)).status, 200) << local;
  const Reply kept = stack.post("/api/canvas/save_asset", Json{{"src_path", local}});
  EXPECT_EQ(kept.status, 200) << kept.text;
  stack.get("/api/canvas/assets");
  const Reply saved = stack.post(
      "/api/canvas/save",
      Json{{"pid", pid}, {"name", "成片草图"}, {"data", {{"items", Json::array({{{"id", "n1"}, {"type", "image"}, {"src", {{"kind", "path"}, {"path", local}}}}})}}}});
  EXPECT_EQ(saved.status, 200) << saved.text;
  stack.get("/api/canvas/load?pid=" + pid + "&name=" + url_quote("成片草图"));
  const Reply imported = stack.post("/api/tool_assets/import_from_url", Json{{"url", view}, {"filename", "成片.png"}});
  EXPECT_EQ(imported.status, 200) << imported.text;
  stack.get("/api/tool_assets/list");
  stack.get("/api/tool_assets/project_assets/" + pid);
  // a toolbox run on that file, its events read whole
  const Reply run = stack.post("/api/tools/upscale/run_stream",
                               Json{{"params", Json::object()},
                                    {"files", Json::array({{{"path", local}, {"filename", "x.png"}, {"type", "image"}}})}},
                               120s);
  EXPECT_NE(run.text.find("\"type\": \"result\""), std::string::npos) << run.text.substr(0, 600);
  EXPECT_EQ(found_text(), "");
}

}  // namespace
}  // namespace orvane::e2e
