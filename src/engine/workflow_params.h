// Per-stage generation parameters: the form schema of each stage and engine, their
// defaults, and the per-project choices under the meta key "workflow_params"
// (stage -> {reg_key, workflow_file, params}); the H3 length of a duration.
// The schemas are constant tables, made when first read; only copies leave this unit.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/json_table.h"

namespace orvane {
class ProjectStore;
}

namespace orvane::engine {

class WorkflowRegistry;

// Engine ids and "<stage>:<engine>" -> schema (fourteen keys, table order).
extern const JsonTable ENGINE_SCHEMA_MAP;
// character_gen, scene_gen, storyboard_gen, video_gen -> schema.
extern const JsonTable STAGE_SCHEMA_MAP;
// Each key of ENGINE_SCHEMA_MAP -> {param key: default}.
extern const JsonTable ENGINE_DEFAULT_PARAMS;
// Asset kind -> generation stage.
extern const JsonTable STAGE_KIND_TO_STAGE;

// The schema for the stage, decided by the engine when one is given (combined key first,
// then the engine alone), else by the stage; FLUX2 for an unknown stage.
Json get_param_schema(const std::string& stage, const std::string& engine = "");
Json get_default_params(const std::string& stage, const std::string& engine = "");

// A frame count to the H3 engine's length grid 5 + 17k: the nearest k (ties to even), the
// result within 5..345. ValueError for NaN and infinity.
int64_t h3_length_of_frames(double frames);
// Seconds to the H3 frame length at 24 fps: 5 up to 0.2 s, else the grid's value of sec*24.
// ValueError for NaN and an infinite sec*24; TypeError for a value that is no number.
int64_t duration_to_length(double sec);
int64_t duration_to_length(const Json& sec);

class WorkflowParams {
 public:
  // get_task: the registry, asked for the engine of a chosen variant.
  WorkflowParams(ProjectStore& store, WorkflowRegistry& registry);

  // {reg_key, workflow_file, params (defaults overlaid with the stored values), engine}
  Json get_params(const std::string& pid, const std::string& stage);
  // Each argument null leaves its stored value; an empty reg_key / workflow_file clears
  // it; params are merged. A workflow_file that is not a plain file name is refused
  // (ValueError) and an unknown project is not created (FileNotFoundError).
  Json set_params(const std::string& pid, const std::string& stage, const Json& reg_key = nullptr,
                  const Json& workflow_file = nullptr, const Json& params = nullptr);
  // Removes the stage entry (writes nothing when there is none).
  Json clear_params(const std::string& pid, const std::string& stage);
  // The four stages of STAGE_SCHEMA_MAP, in order.
  Json get_all_params(const std::string& pid);

 private:
  ProjectStore& store_;
  WorkflowRegistry& registry_;
};

}  // namespace orvane::engine
