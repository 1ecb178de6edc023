// The outline upload on the real web server over loopback, with a real project store and asset
// library in a temporary folder, TMPDIR pointed at a folder of the test, a stand-in for the stage
// runner's reset and a scripted model behind the tag parser's fallback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "stages/llm/llm_call.h"
#include "stages/outline_import/outline_import_routes.h"
#include "web_fixture.h"

namespace orvane::stages::upload_test {

namespace fs = std::filesystem;

// TMPDIR set to a folder while the object lives.
class TmpdirScope {
 public:
  // The environment belongs to the whole process, and changing it while other threads read it is
  // not safe. Create the object before server threads start, and end nested scopes in reverse
  // order.
  explicit TmpdirScope(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    // An unset variable leaves old_ empty, which the destructor tells apart from one set to empty
    // text: the first is unset again, the second restored.
    if (const char* v = std::getenv("TMPDIR")) old_ = v;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirScope() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  const fs::path& dir() const { return dir_; }
  // Files of the folder whose names begin with the prefix.
  std::vector<std::string> files(const std::string& prefix = "") const {
    std::vector<std::string> out;
    // rfind() with position 0 can match at the start only, so this is a prefix test, and the empty
    // default prefix lets every name through. The order of the result is unspecified.
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

// The stage runner's reset of the stages after `stage`: their draft, review and stage files, the
// assets they generated (character and scene images kept while the project continues), their
// statuses back to pending, and current_stage.
inline int64_t reset_downstream(ProjectStore& store, production::AssetLibrary& lib, const std::string& pid,
                                const std::string& stage) {
  auto at = std::find(STAGE_ORDER.begin(), STAGE_ORDER.end(), stage);
  // Read once before the loop, so that one answer governs the whole reset.
  const bool continuing = jbool(store.get_meta(pid), "continuation");
  int64_t n = 0;
  // Starts one past the given stage. An unknown stage, like the last one, gives an empty loop and
  // the count 0, yet current_stage is still written below.
  for (auto it = at == STAGE_ORDER.end() ? at : at + 1; it != STAGE_ORDER.end(); ++it, ++n) {
    const fs::path dir = store.project_dir(pid);
    std::error_code ec;
    // The error code keeps remove() from throwing. A draft, review or stage file that is not there
    // is normal, since a stage may not have been run yet.
    fs::remove(dir / ("." + *it + "_draft.json"), ec);
    fs::remove(dir / ("." + *it + "_review.json"), ec);
    fs::remove(store.stage_path(pid, *it), ec);
    // A stage without a generation kind of its own loses its files and its status but no assets.
    if (const auto own = generation_kind(*it)) {
      const std::string& kind = *own;
      const bool keep = continuing && (kind == production::KIND_CHARACTER_IMAGE || kind == production::KIND_SCENE_IMAGE);
      if (!keep)
        for (const Json& a : lib.list_assets_by_kind(pid, kind)) lib.delete_asset(pid, a["asset_id"]);
    }
    store.set_stage_status(pid, *it, "pending");
  }
  store.update_meta(pid, [&](Json& m) { m["current_stage"] = stage; });
  return n;
}

// The upload's neighbours as functions a test sets or wraps; one left empty raises as a
// neighbour that is not there ("资产库未接入", "阶段运行器未接入").
struct UploadNeighbours : AssetPort, DownstreamReset {
  std::function<Json(const std::string& pid)> list_pipeline_assets;
  std::function<bool(const std::string& pid, const std::string& asset_id)> delete_asset;
  std::function<Json(const std::string& pid, const std::string& kind, const std::string& owner_ref,
                     const std::string& tag, const std::string& text, const std::string& notes)>
      add_text_asset;
  std::function<int64_t(const std::string& pid, const std::string& stage)> reset;

  Json list_pipeline(const std::string& pid) override { return library(list_pipeline_assets)(pid); }
  bool remove(const std::string& pid, const std::string& asset_id) override {
    return library(delete_asset)(pid, asset_id);
  }
  Json add_text(const std::string& pid, const std::string& kind, const std::string& owner_ref, const std::string& tag,
                const std::string& text, const std::string& notes) override {
    return library(add_text_asset)(pid, kind, owner_ref, tag, text, notes);
  }
  int64_t reset_downstream_stages(const std::string& pid, const std::string& stage) override {
    // Reset has its own message because it stands for a different neighbour; the asset functions
    // go through library() and share the other one.
    if (!reset) throw ImportError("阶段运行器未接入");
    return reset(pid, stage);
  }
  // Not reached by the upload.
  Json list_by_kind(const std::string&, const std::string&) override { return unused(); }
  void set_state(const std::string&, const std::string&, const std::string&, const Json&) override { unused(); }
  Json update_prompt(const std::string&, const std::string&, const std::string&) override { return unused(); }
  void register_pipeline_assets(const std::string&, const Json&) override { unused(); }
  Json custom_text(const std::string&, const std::string&) override { return unused(); }
  Json derive_from_stage(const std::string&, const std::string&) override { return unused(); }

 private:
  template <class Fn>
  static const Fn& library(const Fn& fn) {
    // Without this check, calling an empty std::function would throw std::bad_function_call
    // instead of the ImportError that stands for an absent neighbour.
    if (!fn) throw ImportError("资产库未接入");
    return fn;
  }
  // Declared to return Json although it always throws, so overrides that return a value can write
  // "return unused()" and void ones can call it as a statement.
  static Json unused() { throw ImportError("资产库未接入"); }
};

struct Part {
  std::string name;
  std::string filename;  // a file part when set
  std::string data;
  // This flag, not the filename, decides the form of the part. A file part with an empty filename
  // can therefore be sent, which the request checks need.
  bool file = false;
};

// Names, filenames and data go in unescaped, so a quote or line break in a name, or the boundary
// inside the data, would produce a malformed body.
inline std::string multipart(const std::vector<Part>& parts, const std::string& boundary) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    // The empty line ends the part's headers. The line break after the data belongs to the next
    // delimiter, so the receiver sees the data without it.
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

struct Reply {
  int status = 0;
  Json body;
};

// Holds one real server with its own project. Callbacks reach store, library and the model state
// through the object, from the server's side as well as the test's, so the model state is locked
// and the call counter atomic.
class UploadServer {
 public:
  // The asset library and reset as given to the upload; tests wrap them to inject failures.
  UploadNeighbours services;
  std::atomic<int> model_calls{0};

  // Passing false lets a test wrap the services or prepare the project before calling start()
  // itself.
  explicit UploadServer(bool start_now = true)
      : tmp_(web_.dir.path / "tmp"),
        store(web_.dir.path / "projects"),
        library(web_.dir.path / "projects", web_.dir.path / "assets"),
        llm_([this](const LlmRequest& r) {
          // Runs as part of an upload request, not on the test's thread. The key and the reply
          // share one lock with model_key() and set_model_reply().
          ++model_calls;
          std::lock_guard<std::mutex> l(model_mutex_);
          model_key_ = r.model_key;
          return model_reply_;
        }) {
    services.list_pipeline_assets = [this](const std::string& pid) { return library.list_pipeline_assets(pid); };
    services.delete_asset = [this](const std::string& pid, const std::string& id) { return library.delete_asset(pid, id); };
    services.add_text_asset = [this](const std::string& pid, const std::string& kind, const std::string& owner,
                                     const std::string& tag, const std::string& text, const std::string& notes) {
      return library.add_text_asset(pid, kind, owner, tag, text, notes);
    };
    services.reset = [this](const std::string& pid, const std::string& stage) {
      return reset_downstream(store, library, pid, stage);
    };
    pid = store.create_project("雨夜重逢", 60, 1);
    if (start_now) start();
  }
  // Members are destroyed in reverse order, so import_, llm_ and the store would go before web_.
  // Ending the server first keeps a request from using them after that.
  ~UploadServer() { web_.server.reset(); }

  void start() {
    // The import takes the address of llm_ and the route callback uses *import_, so both have to
    // stay in place while the server runs.
    import_ = std::make_unique<OutlineImport>(store, OutlineImportServices{services, services}, TagModelFallback{&llm_});
    web_.start([this](web::AppOptions& o) {
      o.attach_outline_import = [this](web::Router& r) { r.mount(outline_import_routes(*import_)); };
    });
  }

  // The model key of the last model call.
  std::string model_key() {
    std::lock_guard<std::mutex> l(model_mutex_);
    return model_key_;
  }

  void set_model_reply(std::string text) {
    std::lock_guard<std::mutex> l(model_mutex_);
    model_reply_ = std::move(text);
  }

  Reply post(const std::vector<Part>& parts, const std::string& for_pid = "") {
    const std::string boundary = "----orvaneTestBoundary7MA4YWxk";
    // The id goes into the path as written, so a test can pass a percent-encoded one. An empty
    // for_pid means the fixture's own project.
    webtest::RawReply r = web_.post_t("/api/project/" + (for_pid.empty() ? pid : for_pid) + "/upload_prompt_doc",
                                      multipart(parts, boundary),
                                      {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    Reply out;
    out.status = r.status;
    try {
      out.body = parse_json(r.body);
    } catch (const std::exception&) {
      out.body = r.body;  // a page, not JSON
    }
    return out;
  }
  Reply upload(const std::string& filename, const std::string& data, const std::optional<std::string>& mode = std::nullopt,
               const std::string& for_pid = "") {
    std::vector<Part> parts = {{"file", filename, data, true}};
    // Without a mode the field is left out altogether, so the server's handling of a missing mode
    // is what gets tested.
    if (mode) parts.push_back({"mode", "", *mode, false});
    return post(parts, for_pid);
  }

  fs::path project_dir() const { return store.project_dir(pid); }
  const fs::path& folder() const { return web_.dir.path; }
  const TmpdirScope& tmp() const { return tmp_; }
  int port() const { return web_.port; }
  // Manual text outlines of the project, in index order.
  Json text_outlines() {
    Json out = Json::array();
    for (const Json& a : library.list_pipeline_assets(pid))
      if (a["kind"] == "prompt_overview" && a["stage_source"] == "manual" && a["media_type"] == "text") out.push_back(a);
    return out;
  }

 private:
  // Declared ahead of tmp_, store and library because their initializers take paths from web_.dir,
  // and members are built in order of declaration, not in the order of the initializer list.
  webtest::WebApp web_;
  TmpdirScope tmp_;

 public:
  ProjectStore store;
  production::AssetLibrary library;
  std::string pid;

 private:
  std::mutex model_mutex_;
  // Not JSON by default, so a test that reaches the model without setting a reply gets no usable
  // outline from it.
  std::string model_reply_ = "不是 JSON";
  std::string model_key_;
  LlmCaller llm_;
  std::unique_ptr<OutlineImport> import_;
};

// A complete outline that passes validation and the five checks: two characters, two scenes,
// `shots` storyboard shots of 8 seconds with their video prompts (declared cinematic).
inline Json outline(int shots = 3) {
  Json o = parse_json(R"({
    "characters": [
      {"name": "林远", "tag": "<Subject 1>", "three_view_prompt": "full body three views of Lin Yuan, young man, black coat"},
      {"name": "苏晴", "tag": "<Subject 2>", "three_view_prompt": "full body three views of Su Qing, young woman, red umbrella"}],
    "scenes": [
      {"scene_id": "S1", "name": "雨夜街头", "location": "老城街头", "time": "夜", "characters": ["林远", "苏晴"],
       "duration_sec": 16, "beats": ["重逢"], "image_prompt": "rainy old street at night, neon reflections"},
      {"scene_id": "S2", "name": "咖啡馆", "location": "街角咖啡馆", "time": "夜", "characters": ["林远"],
       "duration_sec": 8, "beats": ["独白"], "image_prompt": "small cafe interior, warm light"}],
    "storyboard": {"premise": "雨夜里，林远与多年未见的苏晴重逢。", "themes": ["重逢"], "acts": [], "shots": []},
    "video_prompts": {"shots": []},
    "continuity_rules": {"character_consistency": "strict", "scene_lighting_lock": true, "prop_tracking": [],
                         "axis_rule": "180_degree", "color_grading": "default"}})");
  for (int i = 1; i <= shots; ++i) {
    // The last shot moves to S2 when there is more than one. With the default 3 shots, S1 has two
    // of 8 seconds and S2 one, matching the 16 and 8 seconds of the scenes above. Other counts
    // leave those totals as they are.
    const std::string scene = i == shots && shots > 1 ? "S2" : "S1";
    const std::string id = scene + "-" + std::to_string(i);
    // The cast follows the scene's own character list. The fifth-check tests rely on 苏晴 being
    // absent from the last shot.
    Json cast = scene == "S1" ? Json::array({"林远", "苏晴"}) : Json::array({"林远"});
    o["storyboard"]["shots"].push_back({{"shot_id", id},
                                        {"scene_id", scene},
                                        {"duration_sec", 8},
                                        {"characters_in_shot", cast},
                                        {"action", "林远在雨中停下脚步，第" + std::to_string(i) + "镜"}});
    // Written with the same shot_id and at the same index as the storyboard shot, so a test can
    // edit both sides of one shot by index.
    o["video_prompts"]["shots"].push_back(
        {{"shot_id", id},
         {"video_prompt", "detailed_description: Cinematic film still of a rainy street at night, shot " +
                              std::to_string(i) + ". Lin Yuan stops walking."}});
  }
  return o;
}

}  // namespace orvane::stages::upload_test
