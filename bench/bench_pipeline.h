// The parts of a pipeline over one project "P" in a temporary folder, for the benchmarks: the
// store, the asset library, the orchestrator and an engine client at `engine_port`; start()
// builds the pipeline once the index is laid out.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/fs.h"
#include "bench_util.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "production/pipeline_fake.h"
#include "stages/llm/translator.h"
#include "stages/stage_state.h"

namespace orvane::bench {

// `clips` clips waiting to be made, each on one of 50 finished scene images.
inline Json clips_index(int clips) {
  using namespace production;
  // Both lists are present even though no manual asset is added, so the index has its full shape
  // from the start.
  Json index{{"assets", Json::array()}, {"pipeline_assets", Json::array()}};
  std::vector<std::string> scenes;
  // Scenes come first because each clip needs a scene's id as its dependency. They are confirmed
  // and carry a media path, but no file is written there.
  for (int i = 0; i < 50; ++i) {
    Json s = make_asset(KIND_SCENE_IMAGE, "SC" + std::to_string(i), "雨夜的老街 " + std::to_string(i), "scene_prompts");
    s["state"] = STATE_CONFIRMED;
    s["media_path"] = "/m/sc" + std::to_string(i) + ".png";
    // The id is copied out before the record is moved into the index.
    scenes.push_back(s["asset_id"].get<std::string>());
    index["pipeline_assets"].push_back(std::move(s));
  }
  for (int i = 0; i < clips; ++i) {
    // Ten shots to a group, both parts counted from 1: i = 0 gives S1-1, i = 9 gives S1-10 and i =
    // 23 gives S3-4.
    const std::string shot = "S" + std::to_string(i / 10 + 1) + "-" + std::to_string(i % 10 + 1);
    // Scenes are shared in turn, so clip 53 depends on the same image as clip 3. The index ends
    // with 50 + clips records, and the clips keep the state make_asset gives them.
    index["pipeline_assets"].push_back(make_asset(KIND_STORYBOARD_VIDEO, shot, "镜头缓缓推进，人物回头 " + shot,
                                                  "video_prompts", shot, "", Json::array({scenes[i % 50]}),
                                                  Json{{"continuation_mode", "anchor"}}));
  }
  return index;
}

// Owns everything a pipeline is wired to, and the folder beneath it. Construction makes the parts,
// the caller may then lay out an index through library(), and start() joins the parts into a
// pipeline.
class BenchPipeline {
 public:
  // engine: the orchestrator's engine side (none: its asset tasks cannot run); library_engine:
  // the asset library's (none: it downloads nothing).
  BenchPipeline(const std::string& prefix, int engine_port,
                std::optional<production::OrchestratorEngine> engine = std::nullopt,
                production::AssetLibraryEngine* library_engine = nullptr)
      : root_(std::filesystem::temp_directory_path() / (prefix + random_hex(6))),
        store_(root_ / "projects"),
        library_(root_ / "projects", root_ / "assets", library_engine),
        resolver_(store_, root_ / "projects", root_ / "assets"),
        wf_store_(root_ / "wf", root_),
        registry_(root_ / "registry.json", wf_store_, root_),
        selector_(registry_),
        params_(store_, registry_),
        orchestrator_(LlmFn{}, engine),
        client_("http://127.0.0.1:" + std::to_string(engine_port), "ws://127.0.0.1:" + std::to_string(engine_port) + "/ws") {
    // Gives project "P" its meta record, so that it exists in the store before a benchmark writes
    // its index.
    store_.save_meta("P", Json{{"project_id", "P"}});
  }
  // The pipeline works on the other members, so it is taken down first, while they and their files
  // still exist. Removal errors are swallowed, as a destructor must not throw.
  ~BenchPipeline() {
    pipeline_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // The parts are built on one another inside this object, so it is not copied; deleting the
  // copies also leaves it without implicit moves.
  BenchPipeline(const BenchPipeline&) = delete;
  BenchPipeline& operator=(const BenchPipeline&) = delete;

  // Takes over the script. A second call builds the new set before the old one is destroyed, so
  // both exist for a moment over the same parts.
  void start(production::testing_pipeline::PipelineScript script) {
    pipeline_ = std::make_unique<production::testing_pipeline::PipelineSet>(
        production::PipelineBase{store_, library_, resolver_, orchestrator_, client_, registry_, selector_, params_,
                                 wf_store_, stage_, translator_, side_},
        std::move(script), system_clock());
  }

  // Valid only after start(); until then the pointer is null.
  production::testing_pipeline::PipelineSet& pipeline() { return *pipeline_; }
  production::AssetLibrary& library() { return library_; }
  production::Orchestrator& orchestrator() { return orchestrator_; }
  ProjectStore& store() { return store_; }
  stages::StageState& stage_state() { return stage_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  // The order of these members matters: each is built from ones above it, such as the registry
  // from wf_store_, the selector from the registry and the parameters from store_ and registry_.
  // Move one only if what it uses stays above it.
  std::filesystem::path root_;
  ProjectStore store_;
  production::AssetLibrary library_;
  production::ElementResolver resolver_;
  engine::WorkflowStore wf_store_;
  engine::WorkflowRegistry registry_;
  engine::WorkflowSelector selector_;
  engine::WorkflowParams params_;
  production::Orchestrator orchestrator_;
  engine::ComfyUIClient client_;
  // Initialised here from client_, so it has to stay below it.
  production::testing_pipeline::ScriptedNeighbours side_{client_};
  stages::StageState stage_;
  stages::Translator translator_{LlmFn{}};
  std::unique_ptr<production::testing_pipeline::PipelineSet> pipeline_;
};

}  // namespace orvane::bench
