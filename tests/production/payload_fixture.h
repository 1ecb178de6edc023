// A temporary project for payload builds: the real store, asset library, element resolver,
// workflow registry (a registry file of the test's own), selector and workflow parameters;
// the pipeline's operations as small stand-ins that keep the pipeline's rules (log line
// form, character-reference reasons, one alert per asset and type). PNG media through OpenCV.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "core/project_store.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"
#include "production/payload/payload_builder.h"
#include "stages/llm/translator.h"
#include "test_util.h"

namespace orvane::production::testing_payload {

inline constexpr char kPid[] = "P1";

// Video variants with and without characters, as the shipped registry names their engines.
inline Json default_registry() {
  return Json{{"tasks",
               {{"storyboard_video_short", {{"workflow", "short.json"}, {"engine", "h3_ref2va"}}},
                {"storyboard_video_short_legacy", {{"workflow", "legacy.json"}, {"engine", "h3_i2v"}}}}}};
}

// What every returned payload keeps, by kind.
inline void expect_payload_invariants(const Json& payload, const std::string& kind) {
  SCOPED_TRACE(kind + " payload " + payload.dump());
  ASSERT_TRUE(payload.is_object());
  auto it = payload.begin();
  ASSERT_GE(payload.size(), 3u);
  EXPECT_EQ(it.key(), "positive_prompt");
  EXPECT_EQ((++it).key(), "_pid");
  EXPECT_EQ((++it).key(), "_asset_id");
  const char* video_keys[] = {"h3_length", "h3_steps", "h3_seed", "length", "duration_sec", "reference_images",
                              "image_path", "_picture_refs_map", "_timeline_parent", "_timeline_segment_id"};
  if (kind == KIND_CHARACTER_IMAGE || kind == KIND_SCENE_IMAGE) {
    EXPECT_EQ(payload.value("storyboard_engine", ""), "krea2");
    EXPECT_TRUE(payload.contains("width"));
    EXPECT_TRUE(payload.contains("height"));
    EXPECT_TRUE(payload.contains("negative_prompt"));
    EXPECT_FALSE(payload.contains("_ref_name_map"));
    for (const char* k : video_keys) EXPECT_FALSE(payload.contains(k)) << k;
  } else if (kind == KIND_STORYBOARD_VIDEO) {
    EXPECT_TRUE(payload.contains("storyboard_engine"));
    EXPECT_TRUE(payload.contains("duration_sec"));
    if (is_h3_engine(payload["storyboard_engine"])) {
      EXPECT_FALSE(payload.contains("length"));
      EXPECT_TRUE(payload.contains("h3_length"));
    } else {
      for (const char* k : {"h3_length", "h3_steps", "h3_seed"}) EXPECT_FALSE(payload.contains(k)) << k;
      EXPECT_TRUE(payload.contains("length"));
      EXPECT_EQ(payload["storyboard_engine"], "ltx");
    }
    // Reference images (1 to 9) or a first frame, never neither.
    const Json& refs = payload.contains("reference_images") ? payload["reference_images"] : Json();
    if (refs.is_array() && !refs.empty()) {
      EXPECT_LE(refs.size(), 9u);
      EXPECT_TRUE(payload.contains("_picture_refs_map"));
      EXPECT_FALSE(payload.contains("image_path"));
    } else {
      EXPECT_TRUE(payload.contains("image_path"));
      EXPECT_FALSE(payload.contains("_picture_refs_map"));
    }
    EXPECT_FALSE(payload.contains("_ref_name_map"));
  } else {
    EXPECT_FALSE(payload.contains("_ref_name_map"));
    for (const char* k : video_keys) EXPECT_FALSE(payload.contains(k)) << k;
  }
}

// The pipeline's operations as the builder calls them, kept to the pipeline's rules; each
// call is counted.
class FixturePipeline : public PayloadPipeline {
 public:
  FixturePipeline(ProjectStore& store, AssetLibrary& library) : store(store), library(library) {}

  void vlog(const std::string& pid, const std::string& aid, const std::string& msg) const noexcept override {
    ++vlogs;
    std::ostringstream tid;
    tid << std::this_thread::get_id();
    log_line("[video_gen] [pid=" + pid + "] [tid=" + tid.str() + "] [asset=" + (aid.empty() ? "-" : aid) + "] " + msg);
  }
  std::pair<bool, std::string> check_video_character_refs(const std::string& pid, const Json& names) override {
    ++ref_checks;
    return character_refs(pid, names);
  }
  void add_project_alert(const std::string& pid, const std::string& type, const std::optional<std::string>& asset_id,
                         const std::string& message, const std::string& severity) override {
    ++alerts;
    const std::string aid = asset_id.value_or("");
    store.update_meta(pid, [&](Json& meta) {
      Json kept = Json::array();
      if (meta.contains("alerts") && meta["alerts"].is_array())
        for (const Json& a : meta["alerts"])
          if (!(a.value("asset_id", "") == aid && a.value("type", "") == type)) kept.push_back(a);
      kept.push_back(Json{{"type", type}, {"asset_id", aid}, {"message", message}, {"severity", severity},
                          {"timestamp", local_time("%Y-%m-%d %H:%M:%S")}});
      meta["alerts"] = kept;
    });
  }

  // The pipeline's rule: missing names, then unconfirmed ones with their state.
  std::pair<bool, std::string> character_refs(const std::string& pid, const Json& names) {
    if (!names.is_array() || names.empty()) return {false, ""};
    std::vector<std::string> missing, unconfirmed;
    for (const Json& n : names) {
      const std::string name = n.get<std::string>();
      if (library.confirmed_asset_for(pid, KIND_CHARACTER_IMAGE, name)) continue;
      std::string state;
      for (const Json& a : library.list_pipeline_assets(pid))
        if (a["kind"] == KIND_CHARACTER_IMAGE && a["owner_ref"] == name && a["state"] != STATE_CONFIRMED) {
          state = a["state"].get<std::string>();
          break;
        }
      if (state.empty())
        missing.push_back(name);
      else
        unconfirmed.push_back(name + "(state=" + state + ")");
    }
    if (missing.empty() && unconfirmed.empty()) return {false, ""};
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
      return out;
    };
    std::string reason;
    if (!missing.empty()) reason = "角色立绘未派生: " + join(missing);
    if (!unconfirmed.empty()) reason += (reason.empty() ? "" : "；") + std::string("角色立绘未确认: ") + join(unconfirmed);
    return {true, reason + "。视频生成已阻断，请先处理角色资产。"};
  }

  ProjectStore& store;
  AssetLibrary& library;
  mutable std::atomic<int> vlogs{0};
  std::atomic<int> ref_checks{0};
  std::atomic<int> alerts{0};
};

// A speaker-mark repair a test gives the builder.
struct RepairBy : SpeakerMarkRepair {
  explicit RepairBy(std::function<int64_t(Json&)> fn) : fn(std::move(fn)) {}
  int64_t fix_dialogue_speaker_marks(Json& data) const override { return fn(data); }
  std::function<int64_t(Json&)> fn;
};

class PayloadFixture : public ::testing::Test {
 protected:
  PayloadFixture()
      : store(tmp.path / "projects"),
        library(tmp.path / "projects", tmp.path / "assets"),
        resolver(store, tmp.path / "projects", tmp.path / "assets"),
        wf_store(tmp.path / "wf", tmp.path) {
    testing_support::spit(tmp.path / "registry.json", default_registry().dump());
    registry = std::make_unique<engine::WorkflowRegistry>(tmp.path / "registry.json", wf_store, tmp.path);
    selector = std::make_unique<engine::WorkflowSelector>(*registry);
    params = std::make_unique<engine::WorkflowParams>(store, *registry);
    store.save_meta(kPid, Json{{"project_id", kPid}, {"title", "t"}, {"art_style", "realistic"}});
    builder = std::make_unique<PayloadBuilder>(store, library, resolver, *params, *selector, translator, pipeline);
  }

  // Merges fields into the project meta.
  void meta(const Json& fields) {
    store.update_meta(kPid, [&](Json& m) {
      for (const auto& [k, v] : fields.items()) m[k] = v;
    });
  }
  void stage(const std::string& name, const Json& data) { store.save_stage(kPid, name, data); }
  // Stored workflow parameters of a stage (merged over the defaults by get_params).
  void stage_params(const std::string& stage_name, const Json& values, const Json& reg_key = nullptr) {
    params->set_params(kPid, stage_name, reg_key, nullptr, values);
  }

  // A w x h PNG under the project's asset folder (or `dir` when given).
  std::string png(const std::string& name, int w = 30, int h = 20, const fs::path& dir = {}) {
    const fs::path file = (dir.empty() ? tmp.path / "assets" / kPid / "media" : dir) / name;
    fs::create_directories(file.parent_path());
    cv::imwrite(file.string(), cv::Mat(h, w, CV_8UC3, cv::Scalar(40, 80, 120)));
    return file.string();
  }

  // A pipeline asset stored in the index; media_path set when `media` is given.
  Json add(const std::string& kind, const std::string& owner_ref, const std::string& prompt, Json extra = nullptr,
           const std::string& state = STATE_PROMPT_READY, const std::string& media = "",
           const std::string& owner_display = "") {
    Json a = make_asset(kind, owner_ref, prompt, "test", owner_display, "", nullptr, std::move(extra));
    a["asset_id"] = asset_id_for(kind, owner_ref + "#" + std::to_string(serial++));
    a["state"] = state;
    if (!media.empty()) a["media_path"] = media;
    library.index().update(kPid, [&](Json& index) {
      index["pipeline_assets"].push_back(a);
      return true;
    });
    return a;
  }
  // A confirmed character sheet with a 180 x 60 image (three 60 x 60 views).
  Json character(const std::string& name) {
    return add(KIND_CHARACTER_IMAGE, name, "sheet", nullptr, STATE_CONFIRMED, png("sheet_" + name + ".png", 180, 60));
  }
  Json scene_image(const std::string& scene_id) {
    return add(KIND_SCENE_IMAGE, scene_id, "scene", nullptr, STATE_CONFIRMED, png("scene_" + scene_id + ".png"));
  }

  Json stored(const Json& asset) { return library.get_asset(kPid, asset["asset_id"].get<std::string>()).value(); }
  // Every payload a test builds is checked against the invariants of its kind.
  Json build(const Json& asset) {
    Json payload = builder->build_payload(kPid, asset);
    expect_payload_invariants(payload, asset.is_object() ? asset.value("kind", "") : "");
    return payload;
  }
  // The stored record built (what the pipeline hands the builder).
  Json build_stored(const Json& asset) { return build(stored(asset)); }

  testing_support::TempFolder tmp;
  ProjectStore store;
  AssetLibrary library;
  FixturePipeline pipeline{store, library};
  ElementResolver resolver;
  engine::WorkflowStore wf_store;
  std::unique_ptr<engine::WorkflowRegistry> registry;
  std::unique_ptr<engine::WorkflowSelector> selector;
  std::unique_ptr<engine::WorkflowParams> params;
  // No local model and no language model: every prompt keeps its text.
  stages::Translator translator{LlmFn{}};
  std::unique_ptr<PayloadBuilder> builder;
  int serial = 0;
};

}  // namespace orvane::production::testing_payload
