// The workflow routes: the registry with its file check, a change of one binding, the workflow
// and model listings; the variants of a generation stage with the hand-made choice; the GPU
// family and the two nunchaku model files; the self-check, the preview of a task's workflow in
// the API form, and the status and run of the workflow synchronisation.
#pragma once

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/live_value.h"
#include "web/router.h"

namespace orvane::engine {
class ComfyUIClient;
class EngineManager;
class WorkflowConverter;
class WorkflowRegistry;
class WorkflowSelector;
class WorkflowSyncer;
}  // namespace orvane::engine

namespace orvane::production {
class AssetRunner;
}

namespace orvane::setup {

inline constexpr const char* NUNCHAKU_FP4_FILENAME =
    "svdq-fp4_r128-qwen-image-edit-2509-lightningv2.0-4steps.safetensors";
inline constexpr const char* NUNCHAKU_INT4_FILENAME =
    "svdq-int4_r128-qwen-image-edit-2509-lightningv2.0-4steps.safetensors";

struct WorkflowRouteServices {
  engine::WorkflowRegistry& registry;
  engine::WorkflowSelector& selector;
  engine::WorkflowConverter& converter;
  engine::WorkflowSyncer& syncer;
  engine::EngineManager& manager;
  engine::ComfyUIClient& client;        // the engine's statistics
  production::AssetRunner& asset_run;   // the GPU family, cached once definite
  LiveValue<std::filesystem::path> comfyui_root;  // COMFYUI_ROOT; empty: none
};

class WorkflowRoutes {
 public:
  explicit WorkflowRoutes(WorkflowRouteServices services);

  web::Reply get_registry(web::Request& req);             // GET  /api/registry
  web::Reply update_registry(web::Request& req);          // POST /api/registry/<task_type>
  web::Reply list_registry_workflows(web::Request& req);  // GET  /api/registry/workflows
  web::Reply list_registry_models(web::Request& req);     // GET  /api/registry/models/<subdir>
  web::Reply validate_registry(web::Request& req);        // GET  /api/registry/validate

  web::Reply workflow_variants(web::Request& req);        // GET  /api/workflow_variants/<stage>
  web::Reply set_workflow_override(web::Request& req);    // POST /api/workflow_override/<stage>
  web::Reply nunchaku_model_status(web::Request& req);    // GET  /api/nunchaku_model_status

  web::Reply workflow_selfcheck(web::Request& req);       // GET  /api/workflow_selfcheck
  web::Reply workflow_preview(web::Request& req);         // GET  /api/workflow_preview/<task_type>
  web::Reply workflow_sync_status(web::Request& req);     // GET  /api/workflow_sync/status
  web::Reply workflow_sync_run(web::Request& req);        // POST /api/workflow_sync/run

  // A new ComfyUI root (empty: none).
  void set_comfyui_root(std::filesystem::path root) { s_.comfyui_root.set(std::move(root)); }

  // The nunchaku model folder ("" when no ComfyUI folder is known).
  std::filesystem::path nunchaku_model_dir() const;

  // The twelve routes; the group keeps a reference to this object.
  web::RouteGroup group();

 private:
  WorkflowRouteServices s_;
};

}  // namespace orvane::setup
