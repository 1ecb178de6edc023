// Finished work stays until the user replaces it, over HTTP against the stand-in: a new draft of
// an early stage changes nothing after it until it is confirmed, and its confirmation asks
// before it takes the later work away, or keeps it marked, or drops the draft; an edit of the
// title in the automatic mode touches no stage and no asset; sheets made again leave the scene
// stage as it is; a clip run gives every shot its clip; an append of the next episode asks
// first, and every shot gets its clip after it; a confirmed image stage asks before its own
// images are made again.
#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "e2e/e2e_stack.h"
#include "production/assets/asset_index_store.h"

namespace orvane::e2e {
namespace {

const std::vector<std::string> kTextStages = {"setup", "outline", "script", "prompt_overview"};
const std::vector<std::string> kLater = {"script",         "prompt_overview", "character_gen", "scene_gen",
                                         "storyboard_gen", "video_gen",       "final_delivery"};
const char* const kRedo = "换一个更温暖的结尾";
const fs::path kSamples = fs::path(ORVANE_RESOURCES) / "static" / "samples";

// The answer to the question a refusal asked: "reset" or "keep", bound to what it showed.
Json answer_to(const Reply& refused, const char* answer) {
  return Json{{"later", answer}, {"later_digest", jget(jget(refused.body, "later_work"), "digest")}};
}

// The outline the stand-in answers to the redo request: the script's own, with another premise.
Json redone_outline_rule() {
  const Json script = read_json_file(fixture("engine_script.json"));
  Json outline;
  for (const auto& r : script["llm_rules"])
    if (jget(r, "contains").dump().find(kOutlineCall) != std::string::npos && !r.contains("times")) outline = r["answer"];
  outline["premise"] = "三十年前的信终于送达，灯塔守护人第一次走下了灯塔。";
  return Json::array({{{"contains", {kOutlineCall, kRedo}}, {"answer", outline}}});
}

class LaterWork : public StackTest {
 protected:
  bool begin(const StackOptions& o = StackOptions()) {
    if (!start_stack(o)) return false;
    const Reply r = stack->post("/api/project", Json{{"idea", "海边小镇的邮递员给灯塔守护人送一封迟到三十年的信"},
                                                     {"target_sec", 36},
                                                     {"episodes", 1}});
    pid = jstr(r.body, "project_id");
    EXPECT_FALSE(pid.empty()) << r.text;
    stack->step_mode(pid);
    return !pid.empty();
  }
  std::string at(const std::string& tail) const { return "/api/project/" + pid + tail; }
  Json run_ok(const std::string& path) {
    const Stream s = stack->stream(at(path));
    EXPECT_EQ(s.last_type(), "done") << path;
    const Json result = jget(s.first("result"), "data");
    EXPECT_EQ(jget(result, "ok"), true) << path << ": " << lines_of(s);
    return result;
  }
  void confirm(const std::string& stage) {
    const Reply r = stack->post(at("/confirm/" + stage), Json::object());
    ASSERT_EQ(jget(r.body, "ok"), true) << stage << ": " << r.text;
  }
  // Every stage run and confirmed, in step mode (`from`: the first text stage to run).
  void finished_project(const std::string& from = "setup") {
    bool on = false;
    for (const auto& stage : kTextStages) {
      on = on || stage == from;
      if (!on) continue;
      run_ok("/run/" + stage);
      if (HasFailure()) return;
      confirm(stage);
      if (HasFailure()) return;
    }
    for (const char* stage : {"character_gen", "scene_gen", "video_gen", "final_delivery"}) {
      run_ok(std::string("/run/") + stage);
      if (HasFailure()) return;
      confirm(stage);
      if (HasFailure()) return;
    }
    ASSERT_EQ(jget(project()["meta"], "current_stage"), "done");
  }
  Json project() { return stack->get(at("")).body; }
  Json statuses() { return jget(project(), "stage_status"); }
  Json assets_of(const std::string& kind) {
    const Reply r = stack->get(at("/pipeline"));
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    const Json& list = jget(jget(r.body, "assets_grouped"), kind);
    return list.is_array() ? list : Json::array();
  }
  // Asset id -> state and media file, of every kind a stage makes.
  std::map<std::string, std::string> assets() {
    std::map<std::string, std::string> out;
    for (const char* kind : {"character_image", "scene_image", "storyboard_video"})
      for (const auto& a : assets_of(kind)) out[jstr(a, "asset_id")] = jstr(a, "state") + " " + jstr(a, "media_path");
    return out;
  }
  size_t count_of(const std::string& kind) { return assets_of(kind).size(); }
  // The character sheets (no view crops) by their character.
  Json sheets_by_owner() {
    Json out = Json::object();
    for (const auto& a : assets_of("character_image"))
      if (!truthy(jget(jget(a, "extra"), "is_view_crop"))) out[jstr(a, "owner_ref")] = a;
    return out;
  }
  // A kept folder of a regeneration anywhere in the project.
  bool has_kept_folder() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(stack->dir(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().rfind(".kept_", 0) == 0) return true;
    return false;
  }
  // The stand-in's own word: its history, and the prompts it runs or holds.
  Json engine_history() {
    httplib::Client c("127.0.0.1", stack->engine_port());
    const auto r = c.Get("/history");
    return r && r->status == 200 ? parse_json(r->body) : Json::object();
  }
  std::vector<std::string> engine_prompts() {
    httplib::Client c("127.0.0.1", stack->engine_port());
    std::vector<std::string> out;
    const auto r = c.Get("/queue");
    if (!r || r->status != 200) return out;
    const Json q = parse_json(r->body);
    for (const char* key : {"queue_running", "queue_pending"})
      for (const auto& item : jget(q, key))
        if (item.is_array() && item.size() > 1) out.push_back(item[1].is_string() ? item[1].get<std::string>() : item[1].dump());
    return out;
  }
  // The project folder's files (meta and the named stages' own files and backups left out) with their text;
  // the asset index by its records as they are on disk (its file with the journal beside it, which
  // the program folds into the file in its own time).
  std::map<std::string, std::string> files(const std::set<std::string>& skip = {}) {
    std::map<std::string, std::string> out;
    if (fs::exists(stack->projects_dir() / pid / "assets_index.json"))
      out["assets_index.json"] = dump_stored(production::AssetIndexStore(stack->projects_dir()).load(pid));
    for (const auto& e : fs::directory_iterator(stack->projects_dir() / pid)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || name.rfind("meta.json", 0) == 0 || name.rfind("assets_index.json", 0) == 0) continue;
      bool own = false;
      for (const auto& st : skip)
        own = own || name == "." + st + "_draft.json" || name == "." + st + "_review.json" || name == st + ".json.bak";
      if (!own) out[name] = testing_support::slurp(e.path());
    }
    return out;
  }
  bool has_file(const std::string& name) { return fs::exists(stack->projects_dir() / pid / name); }
  Reply upload(const std::string& sample, const std::string& mode, const Json& answer = Json::object()) {
    httplib::MultipartFormDataItems items = {
        {"file", testing_support::slurp(kSamples / sample), sample, "text/plain"}, {"mode", mode, "", ""}};
    for (const auto& [k, v] : answer.items()) items.push_back({k, v.get<std::string>(), "", ""});
    return stack->post_form(at("/upload_prompt_doc"), items);
  }
  // Every media file of the project's assets with its last change.
  std::map<std::string, fs::file_time_type> media_times() {
    std::map<std::string, fs::file_time_type> out;
    for (const char* kind : {"character_image", "scene_image", "storyboard_video"})
      for (const auto& a : assets_of(kind)) {
        const std::string p = stack->media_of(a).string();
        std::error_code ec;
        if (!p.empty()) out[p] = fs::last_write_time(p, ec);
      }
    return out;
  }
  // The shots of the video prompts, and the shots with a made clip.
  std::pair<std::set<std::string>, std::set<std::string>> shots_and_clips() {
    std::set<std::string> shots, made;
    const Json prompts = parse_json(testing_support::slurp(stack->projects_dir() / pid / "video_prompts.json"));
    for (const auto& s : jget(prompts, "shots")) shots.insert(jstr(s, "shot_id"));
    for (const auto& c : assets_of("storyboard_video"))
      if (jstr(c, "state") == "generated" || jstr(c, "state") == "confirmed") made.insert(jstr(c, "owner_ref"));
    return {shots, made};
  }

  std::string pid;
};

// 重新生成 on 大纲 of a finished project in step mode: the draft waits and nothing after it
// changes; 确认 without the user's yes is refused naming what would go, and changes nothing;
// with the yes, every later stage goes back to pending with its records and media.
TEST_F(LaterWork, AnOutlineRedraftChangesNothingUntilItsConfirmationIsAnswered) {
  StackOptions o;
  o.first_rules = redone_outline_rule();
  if (!begin(o)) GTEST_SKIP() << skip_reason;
  finished_project();
  ASSERT_FALSE(HasFailure());
  const Json before_status = statuses();
  const auto before_assets = assets();
  const auto before_files = files({"outline"});
  const size_t sheets = count_of("character_image"), scenes = count_of("scene_image"), clips = count_of("storyboard_video");
  ASSERT_GT(sheets * scenes * clips, 0u);

  const Json redraft = run_ok("/run/outline?instruction=" + url_quote(kRedo, ""));
  ASSERT_FALSE(HasFailure());
  EXPECT_FALSE(redraft.contains("auto_confirmed"));
  EXPECT_EQ(jget(statuses(), "outline"), "awaiting_confirm");
  Json waiting = before_status;
  waiting["outline"] = "awaiting_confirm";
  EXPECT_EQ(statuses(), waiting);
  EXPECT_EQ(assets(), before_assets);
  EXPECT_EQ(files({"outline"}), before_files);

  // What the question names, from the route the page reads and from the refusal alike.
  const std::string want = "将清空：剧本、提示词总纲、" + std::to_string(sheets) + " 张人物图、" + std::to_string(scenes) +
                           " 张场景图、" + std::to_string(clips) + " 个视频片段、成片交付";
  const Reply asked = stack->get(at("/stage/outline/later_work?action=confirm"));
  EXPECT_EQ(jget(jget(asked.body, "later_work"), "text"), want) << asked.text;
  const Reply refused = stack->post(at("/confirm/outline"), Json::object());
  EXPECT_EQ(refused.status, 409) << refused.text;
  EXPECT_EQ(jget(refused.body, "reset_later_required"), true);
  EXPECT_EQ(jget(jget(refused.body, "later_work"), "text"), want);
  EXPECT_NE(jstr(refused.body, "error").find(want), std::string::npos) << refused.text;
  EXPECT_EQ(statuses(), waiting);
  EXPECT_EQ(assets(), before_assets);
  EXPECT_EQ(files({"outline"}), before_files);

  const Reply yes = stack->post(at("/confirm/outline"), answer_to(refused, "reset"));
  ASSERT_EQ(yes.status, 200) << yes.text;
  EXPECT_EQ(jget(yes.body, "next_stage"), "script");
  const Json after = statuses();
  EXPECT_EQ(jget(after, "outline"), "confirmed");
  for (const auto& st : kLater) EXPECT_EQ(jget(after, st), "pending") << st;
  EXPECT_TRUE(assets().empty());
  for (const char* f : {"script.json", "prompt_overview.json", "characters.json", "video_gen.json", "final_delivery.md",
                        ".script_draft.json"})
    EXPECT_FALSE(has_file(f)) << f;
  const Json outline = parse_json(testing_support::slurp(stack->projects_dir() / pid / "outline.json"));
  EXPECT_EQ(jget(outline, "premise"), jget(redraft["data"], "premise"));
}

// A finished project in the automatic mode: only the title changed in 立项 and saved touches no
// stage and no asset, and no run starts; the same form saved again changes nothing at all.
TEST_F(LaterWork, ATitleEditInTheAutomaticModeTouchesNoStageAndNoAsset) {
  if (!begin()) GTEST_SKIP() << skip_reason;
  finished_project();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(stack->post(at("/mode"), Json{{"mode", "auto"}}).status, 200);
  const Json before_status = statuses();
  const auto before_assets = assets();
  const auto before_files = files({"setup"});
  Json form = jget(stack->get(at("/stage/setup")).body, "confirmed");
  const Json meta = project()["meta"];
  for (const char* k : {"title", "genre", "style", "synopsis", "target_total_sec", "episode_count", "fps", "notes"})
    form[k] = jget(meta, k);

  struct Case {
    const char* name;
    Json title;
    Json target_total_sec;  // as the form sends it: null for a field left empty
    int status;             // a cleared number is refused at its field, nothing stored
  };
  const std::string title = "灯塔来信（修订）";
  const std::vector<Case> cases = {{"title changed", title, jget(meta, "target_total_sec"), 200},
                                   {"saved as shown", title, jget(meta, "target_total_sec"), 200},
                                   {"a number field left empty", "再改的标题", nullptr, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form["title"] = c.title;
    form["target_total_sec"] = c.target_total_sec;
    const Reply saved = stack->post(at("/edit/setup"), Json{{"data", form}});
    ASSERT_EQ(saved.status, c.status) << saved.text;
    if (c.status == 200) EXPECT_EQ(jget(saved.body, "next_stage"), "done");
    else EXPECT_EQ(jget(saved.body, "field"), "target_total_sec");
    // the automatic road would have started by now
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(statuses(), before_status);
    EXPECT_EQ(assets(), before_assets);
    EXPECT_EQ(files({"setup"}), before_files);
    const Json now = project()["meta"];
    EXPECT_EQ(jget(now, "title"), title);
    EXPECT_EQ(jget(now, "target_total_sec"), jget(meta, "target_total_sec"));
  }
  EXPECT_EQ(stack->console().find("auto run 开始执行"), std::string::npos) << stack->console();
}

// Sheets made again in step mode: the scene stage keeps its status and images through the run
// and the confirmation; the confirmation asks for the clips made from the old sheets, and the
// next clip run gives every shot its clip again.
TEST_F(LaterWork, SheetsMadeAgainLeaveTheSceneStageAndTheClipRunFillsEveryShot) {
  if (!begin()) GTEST_SKIP() << skip_reason;
  finished_project();
  ASSERT_FALSE(HasFailure());
  const Json scenes = assets_of("scene_image");
  const size_t clips = count_of("storyboard_video");

  // The finished sheets made again: asked first, then answered.
  const Reply asked = stack->get(at("/stage/character_gen/regen_all"));
  ASSERT_EQ(asked.status, 409) << asked.text;
  run_ok("/stage/character_gen/regen_all?later=reset&later_digest=" + jstr(jget(asked.body, "later_work"), "digest"));
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(jget(statuses(), "scene_gen"), "confirmed");
  EXPECT_EQ(jget(statuses(), "video_gen"), "confirmed");
  EXPECT_EQ(count_of("storyboard_video"), clips);

  const Reply refused = stack->post(at("/confirm/character_gen"), Json::object());
  EXPECT_EQ(refused.status, 409) << refused.text;
  EXPECT_EQ(count_of("storyboard_video"), clips);
  const Reply yes = stack->post(at("/confirm/character_gen"), answer_to(refused, "reset"));
  ASSERT_EQ(yes.status, 200) << yes.text;
  EXPECT_EQ(jget(yes.body, "next_stage"), "video_gen");
  const Json after = statuses();
  EXPECT_EQ(jget(after, "scene_gen"), "confirmed");
  EXPECT_EQ(jget(after, "storyboard_gen"), "confirmed");
  EXPECT_EQ(jget(after, "video_gen"), "pending");
  EXPECT_EQ(jget(after, "final_delivery"), "pending");
  EXPECT_EQ(assets_of("scene_image"), scenes);
  EXPECT_LT(count_of("storyboard_video"), clips);

  run_ok("/run/video_gen");
  ASSERT_FALSE(HasFailure());
  std::set<std::string> shots;
  const Json prompts = parse_json(testing_support::slurp(stack->projects_dir() / pid / "video_prompts.json"));
  for (const auto& s : jget(prompts, "shots")) shots.insert(jstr(s, "shot_id"));
  std::set<std::string> made;
  for (const auto& c : assets_of("storyboard_video")) {
    made.insert(jstr(c, "owner_ref"));
    EXPECT_EQ(jstr(c, "state"), "generated") << dump_stream(c);
  }
  EXPECT_EQ(made, shots);
}

// A clip set with shots missing (clips deleted): the clip run derives a clip for every shot
// without one before it runs, and ends with every shot made.
TEST_F(LaterWork, AClipRunGivesEveryShotItsClip) {
  if (!begin()) GTEST_SKIP() << skip_reason;
  for (const auto& stage : kTextStages) {
    run_ok("/run/" + stage);
    confirm(stage);
  }
  for (const char* stage : {"character_gen", "scene_gen"}) {
    run_ok(std::string("/run/") + stage);
    confirm(stage);
  }
  run_ok("/run/video_gen");
  ASSERT_FALSE(HasFailure());
  const Json clips = assets_of("storyboard_video");
  ASSERT_GT(clips.size(), 2u);
  std::set<std::string> shots;
  for (const auto& c : clips) shots.insert(jstr(c, "owner_ref"));
  for (size_t i = 1; i < clips.size(); ++i) {
    auto cli = httplib::Client(stack->origin());
    const auto r = cli.Delete(at("/assets/" + jstr(clips[i], "asset_id")), httplib::Headers{{"X-Access-Token", stack->token()}});
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }
  ASSERT_EQ(count_of("storyboard_video"), 1u);

  run_ok("/run/video_gen");
  ASSERT_FALSE(HasFailure());
  std::set<std::string> made;
  for (const auto& c : assets_of("storyboard_video")) {
    made.insert(jstr(c, "owner_ref"));
    EXPECT_EQ(jstr(c, "state"), "generated") << dump_stream(c);
  }
  EXPECT_EQ(made, shots);
}


// 保留后续 after a redraft of 大纲: the new outline is confirmed, every later stage keeps its
// status, records and media, each marked as made from the earlier outline, and the automatic
// road runs none of them. A yes to another question (a stale digest) is refused and asks again.
TEST_F(LaterWork, KeepingTheLaterWorkConfirmsTheRedraftAndMarksEveryLaterStage) {
  StackOptions o;
  o.first_rules = redone_outline_rule();
  if (!begin(o)) GTEST_SKIP() << skip_reason;
  finished_project();
  ASSERT_FALSE(HasFailure());
  const Json before_status = statuses();
  const auto before_assets = assets();
  const auto before_media = media_times();
  const auto before_files = files({"outline"});
  const std::string before_outline = testing_support::slurp(stack->projects_dir() / pid / "outline.json");
  const Json redraft = run_ok("/run/outline?instruction=" + url_quote(kRedo, ""));
  ASSERT_FALSE(HasFailure());

  const Reply refused = stack->post(at("/confirm/outline"), Json::object());
  ASSERT_EQ(refused.status, 409) << refused.text;
  ASSERT_TRUE(jget(refused.body, "later_work").contains("digest")) << refused.text;
  const Reply stale = stack->post(at("/confirm/outline"), Json{{"later", "keep"}, {"later_digest", "0000000000000000"}});
  EXPECT_EQ(stale.status, 409) << stale.text;
  EXPECT_EQ(jget(stale.body, "reset_later_required"), true);
  EXPECT_NE(jstr(stale.body, "error").find("后续工作已变化"), std::string::npos) << stale.text;
  EXPECT_EQ(jget(statuses(), "outline"), "awaiting_confirm");

  const Reply kept = stack->post(at("/confirm/outline"), answer_to(refused, "keep"));
  ASSERT_EQ(kept.status, 200) << kept.text;
  EXPECT_EQ(statuses(), before_status);
  EXPECT_EQ(assets(), before_assets);
  EXPECT_EQ(media_times(), before_media);
  const auto after_files = files({"outline"});
  for (const auto& [name, text] : before_files) {
    // the asset index takes each kept asset's own mark (below)
    if (name == "outline.json" || name.rfind("assets_index.json", 0) == 0) continue;
    EXPECT_TRUE(after_files.count(name) && after_files.at(name) == text) << name;
  }
  EXPECT_EQ(after_files.size(), before_files.size());
  for (const char* kind : {"character_image", "scene_image", "storyboard_video"})
    for (const auto& a : assets_of(kind))
      EXPECT_EQ(jget(jget(a, "extra"), "upstream_changed"), "outline") << jstr(a, "asset_id");
  const Json outline = parse_json(testing_support::slurp(stack->projects_dir() / pid / "outline.json"));
  EXPECT_EQ(jget(outline, "premise"), jget(redraft["data"], "premise"));
  EXPECT_NE(dump_stream(outline), dump_stream(parse_json(before_outline)));
  const Json marks = jget(project()["meta"], "upstream_changed");
  for (const char* st : {"script", "prompt_overview", "character_gen", "scene_gen", "video_gen", "final_delivery"})
    EXPECT_EQ(jget(marks, st), "outline") << st << " " << dump_stream(marks);
  EXPECT_FALSE(marks.contains("outline")) << dump_stream(marks);

  // The automatic road runs no marked stage by itself.
  ASSERT_EQ(stack->post(at("/mode"), Json{{"mode", "auto"}}).status, 200);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(statuses(), before_status);
  EXPECT_EQ(assets(), before_assets);
  EXPECT_EQ(stack->console().find("auto run 开始执行"), std::string::npos);
}

// 放弃草稿 after a redraft: the confirmed outline is shown again and nothing else changes.
TEST_F(LaterWork, ADroppedDraftShowsTheConfirmedResultAndChangesNothingElse) {
  StackOptions o;
  o.first_rules = redone_outline_rule();
  if (!begin(o)) GTEST_SKIP() << skip_reason;
  finished_project();
  ASSERT_FALSE(HasFailure());
  const Json before_status = statuses();
  const auto before_assets = assets();
  const auto before_files = files({"outline"});
  const Json confirmed = jget(stack->get(at("/stage/outline")).body, "confirmed");
  run_ok("/run/outline?instruction=" + url_quote(kRedo, ""));
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(jget(statuses(), "outline"), "awaiting_confirm");

  const Reply dropped = stack->post(at("/stage/outline/discard_draft"), Json::object());
  ASSERT_EQ(dropped.status, 200) << dropped.text;
  EXPECT_EQ(statuses(), before_status);
  EXPECT_EQ(assets(), before_assets);
  EXPECT_EQ(files(), before_files);
  EXPECT_FALSE(has_file(".outline_draft.json"));
  const Json view = stack->get(at("/stage/outline")).body;
  EXPECT_EQ(jget(view, "status"), "confirmed");
  EXPECT_EQ(jget(view, "confirmed"), confirmed);
  EXPECT_TRUE(jget(view, "draft").is_null());
  EXPECT_EQ(project()["meta"]["current_stage"], "done");

  // Nothing left to drop: refused, nothing changed.
  const Reply again = stack->post(at("/stage/outline/discard_draft"), Json::object());
  EXPECT_EQ(again.status, 400) << again.text;
  EXPECT_EQ(statuses(), before_status);
}

// The next episode appended to a finished project made from the tag sample: refused without
// the user's answer, naming the clips that would go, with nothing changed; with it, the reply
// says what went, and the road on gives every shot of the new episode its clip.
TEST_F(LaterWork, AnAppendAsksFirstAndEveryShotGetsItsClipAfterIt) {
  if (!begin()) GTEST_SKIP() << skip_reason;
  const Reply first = upload("outline_sample_tags.txt", "replace");
  ASSERT_EQ(first.status, 200) << first.text;
  finished_project("prompt_overview");
  ASSERT_FALSE(HasFailure());
  const Json before_status = statuses();
  const auto before_assets = assets();
  const auto before_files = files();
  const size_t clips = count_of("storyboard_video");
  ASSERT_GT(clips, 0u);

  const Reply refused = upload("outline_sample_json.txt", "append");
  ASSERT_EQ(refused.status, 409) << refused.text;
  EXPECT_EQ(jget(refused.body, "reset_later_required"), true);
  const Json later = jget(refused.body, "later_work");
  EXPECT_EQ(jget(jget(later, "assets"), "storyboard_video"), clips) << refused.text;
  EXPECT_NE(jstr(later, "text").find(std::to_string(clips) + " 个视频片段"), std::string::npos) << refused.text;
  EXPECT_NE(jstr(later, "text").find("提示词总纲"), std::string::npos) << refused.text;
  EXPECT_EQ(statuses(), before_status);
  EXPECT_EQ(assets(), before_assets);
  EXPECT_EQ(files(), before_files);

  const Reply appended = upload("outline_sample_json.txt", "append", answer_to(refused, "reset"));
  ASSERT_EQ(appended.status, 200) << appended.text;
  EXPECT_EQ(jstr(appended.body, "message").find("已有资产生成状态保留"), std::string::npos) << appended.text;
  EXPECT_NE(jstr(appended.body, "message").find("已清空"), std::string::npos) << appended.text;
  EXPECT_EQ(count_of("storyboard_video"), 0u);
  EXPECT_EQ(jget(statuses(), "prompt_overview"), "pending");

  finished_project("prompt_overview");
  ASSERT_FALSE(HasFailure()) << stack->console().substr(stack->console().size() > 6000 ? stack->console().size() - 6000 : 0);
  const auto [shots, made] = shots_and_clips();
  EXPECT_FALSE(shots.empty());
  EXPECT_EQ(made, shots);
}

// 重新生成 of a confirmed image stage asks first, naming its images, and without the answer
// changes nothing; 开始生成 on it makes nothing again; with the answer every image is new.
TEST_F(LaterWork, AConfirmedImageStageAsksBeforeItsOwnImagesAreMadeAgain) {
  if (!begin()) GTEST_SKIP() << skip_reason;
  finished_project();
  ASSERT_FALSE(HasFailure());
  const Json scenes = assets_of("scene_image");
  ASSERT_GT(scenes.size(), 0u);
  const Json before_status = statuses();
  const auto before_assets = assets();
  const auto before_media = media_times();

  const Stream run = stack->stream(at("/run/scene_gen"));
  EXPECT_EQ(run.last_type(), "done") << lines_of(run);
  EXPECT_EQ(assets(), before_assets) << lines_of(run);
  EXPECT_EQ(media_times(), before_media);

  const Reply refused = stack->get(at("/stage/scene_gen/regen_all"));
  ASSERT_EQ(refused.status, 409) << refused.text;
  const Json later = jget(refused.body, "later_work");
  EXPECT_EQ(jget(jget(later, "own"), "scene_image"), scenes.size()) << refused.text;
  for (const auto& a : scenes) EXPECT_NE(jstr(later, "text").find(jstr(a, "owner_display")), std::string::npos) << refused.text;
  EXPECT_EQ(assets(), before_assets);
  EXPECT_EQ(media_times(), before_media);
  EXPECT_EQ(jget(statuses(), "scene_gen"), "confirmed");

  const std::string digest = jstr(later, "digest");
  const Stream redo = stack->stream(at("/stage/scene_gen/regen_all?later=reset&later_digest=" + digest));
  EXPECT_EQ(redo.last_type(), "done") << lines_of(redo);
  for (const auto& a : assets_of("scene_image")) {
    EXPECT_EQ(jstr(a, "state"), "generated") << dump_stream(a);
    const auto was = before_media.find(stack->media_of(a).string());
    std::error_code ec;
    EXPECT_TRUE(was == before_media.end() || fs::last_write_time(stack->media_of(a), ec) != was->second)
        << dump_stream(a);
  }
}


// 重新生成 of confirmed sheets stopped in the middle, while the first new sheet is still on the
// engine (its queue held: it never runs): every old sheet comes back with its media, its view
// crops and its confirmation, and the clips made from them stand confirmed on media that is there.
TEST_F(LaterWork, AStopInTheMiddleOfARegenerationKeepsEveryOldImage) {
  if (!begin()) GTEST_SKIP() << skip_reason;
  finished_project();
  ASSERT_FALSE(HasFailure());
  std::string why;
  ASSERT_TRUE(stack->restart_engine_with({{"hold_queue", true}}, why)) << why;
  const Json before_status = statuses();
  const auto before_assets = assets();
  std::map<std::string, std::string> before_bytes;
  for (const auto& [path, t] : media_times()) before_bytes[path] = testing_support::slurp(path);
  ASSERT_FALSE(before_bytes.empty());

  const Reply refused = stack->get(at("/stage/character_gen/regen_all"));
  ASSERT_EQ(refused.status, 409) << refused.text;
  const std::string digest = jstr(jget(refused.body, "later_work"), "digest");
  auto redo = std::async(std::launch::async, [&] {
    return stack->stream(at("/stage/character_gen/regen_all?later=reset&later_digest=" + digest));
  });
  // a sheet is generating and its prompt has reached the engine (the state is set before the
  // prompt goes out)
  const auto end = std::chrono::steady_clock::now() + 60s;
  bool on_engine = false;
  while (!on_engine && std::chrono::steady_clock::now() < end) {
    for (const auto& a : assets_of("character_image")) on_engine = on_engine || jstr(a, "state") == "generating";
    on_engine = on_engine && !engine_prompts().empty();
    if (!on_engine) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(on_engine) << dump_stream(assets_of("character_image"));
  const Reply stop = stack->post(at("/stop/character_gen"), Json::object());
  ASSERT_EQ(stop.status, 200) << stop.text;
  const Stream ended = redo.get();
  EXPECT_EQ(ended.last_type(), "done") << lines_of(ended);

  EXPECT_EQ(assets(), before_assets);
  EXPECT_EQ(statuses(), before_status);
  for (const auto& [path, bytes] : before_bytes) {
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_TRUE(testing_support::slurp(path) == bytes) << path;
  }
}

// 重新生成 of confirmed sheets stopped while the first new sheet's output downloads (its /view
// held): that sheet comes home as a new image, unconfirmed, its old one kept aside until the
// user's word, the other, whose new prompt the engine refuses, comes back with its file, crops
// and confirmation byte for byte, and 开始生成 afterwards sends no prompt.
TEST_F(LaterWork, AStopWhileANewSheetDownloadsKeepsItAndPutsTheOtherBack) {
  if (!begin()) GTEST_SKIP() << skip_reason;
  finished_project();
  ASSERT_FALSE(HasFailure());
  const Json sheets = sheets_by_owner();
  ASSERT_TRUE(sheets.contains("林岚") && sheets.contains("老陈")) << sheets.dump();
  const std::string fresh = jstr(sheets["林岚"], "asset_id"), old = jstr(sheets["老陈"], "asset_id");
  const std::string fresh_before = testing_support::slurp(stack->media_of(sheets["林岚"]));
  std::map<std::string, std::string> old_records, old_bytes;  // 老陈's sheet and crops
  std::set<std::string> fresh_crops;
  for (const auto& a : assets_of("character_image")) {
    const std::string parent = jstr(jget(a, "extra"), "parent_asset_id");
    if (parent == fresh) fresh_crops.insert(jstr(a, "asset_id"));
    if (jstr(a, "asset_id") != old && parent != old) continue;
    old_records[jstr(a, "asset_id")] = jstr(a, "state") + " " + jstr(a, "media_path");
    old_bytes[jstr(a, "asset_id")] = testing_support::slurp(stack->media_of(a));
  }
  ASSERT_EQ(old_records.size(), 4u);
  ASSERT_EQ(fresh_crops.size(), 3u);
  std::string why;
  ASSERT_TRUE(stack->restart_engine_with(
      {{"http_faults", Json::array({{{"method", "POST"}, {"path", "/prompt"}, {"status", 500},
                                     {"body", "Internal Server Error"}, {"body_contains", "花白短发"}, {"times", -1}},
                                    {{"method", "GET"}, {"path", "/view"}, {"status", 0}, {"delay_ms", 20000},
                                     {"times", 1}}})}},
      why))
      << why;

  const Reply refused = stack->get(at("/stage/character_gen/regen_all"));
  ASSERT_EQ(refused.status, 409) << refused.text;
  const std::string digest = jstr(jget(refused.body, "later_work"), "digest");
  const size_t seen = stack->console().size();
  auto redo = std::async(std::launch::async, [&] {
    return stack->stream(at("/stage/character_gen/regen_all?later=reset&later_digest=" + digest));
  });
  // The new sheet's prompt has finished and its report took up the download.
  const std::string taken = "[asset=" + fresh + "] done: ";
  auto taken_up = [&] { return stack->console().find(taken, seen) != std::string::npos; };
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!taken_up() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(taken_up());
  const Reply stop = stack->post(at("/stop/character_gen"), Json::object());
  ASSERT_EQ(stop.status, 200) << stop.text;
  EXPECT_EQ(redo.get().last_type(), "done");

  Json now;
  const auto home = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < home) {
    now = sheets_by_owner()["林岚"];
    if (jstr(now, "state") == "generated" && !jget(now, "task_id").is_string()) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(jstr(now, "state"), "generated") << now.dump();
  // The replaced confirmed sheet stays kept until the user's word on the new one.
  EXPECT_TRUE(has_kept_folder());
  const std::string fresh_bytes = testing_support::slurp(stack->media_of(now));
  EXPECT_FALSE(fresh_bytes.empty());
  EXPECT_TRUE(fresh_bytes != fresh_before);
  bool from_engine = false;
  for (const auto& e : fs::directory_iterator(stack->engine_root() / "output"))
    from_engine = from_engine || (e.is_regular_file() && testing_support::slurp(e.path()) == fresh_bytes);
  EXPECT_TRUE(from_engine) << "the stored sheet is the finished prompt's output";
  std::map<std::string, std::string> records_after;
  for (const auto& a : assets_of("character_image")) {
    const std::string id = jstr(a, "asset_id");
    EXPECT_FALSE(fresh_crops.count(id)) << "an old crop of the replaced sheet: " << dump_stream(a);
    if (!old_records.count(id)) continue;
    records_after[id] = jstr(a, "state") + " " + jstr(a, "media_path");
    EXPECT_TRUE(testing_support::slurp(stack->media_of(a)) == old_bytes[id]) << id;
  }
  EXPECT_EQ(records_after, old_records);
  EXPECT_NE(jget(statuses(), "character_gen"), "confirmed");

  const size_t prompts = engine_history().size();
  const Stream run = stack->stream(at("/run/character_gen"));
  EXPECT_EQ(run.last_type(), "done") << lines_of(run);
  EXPECT_EQ(engine_history().size(), prompts) << lines_of(run);
  EXPECT_EQ(jstr(sheets_by_owner()["林岚"], "state"), "generated");
}

}  // namespace
}  // namespace orvane::e2e
