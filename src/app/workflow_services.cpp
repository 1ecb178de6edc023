#include "app/workflow_services.h"

#include "base/fs.h"
#include "core/config.h"
#include "core/project_store.h"
#include "engine/workflow_health_check.h"
#include "engine/workflow_params.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "engine/workflow_store.h"
#include "engine/workflow_syncer.h"

namespace orvane {

WorkflowStore& workflow_store() {
  static WorkflowStore instance(config().WORKFLOW_DIR, config().APP_DIR);
  return instance;
}

// The Krea2 file choice of the tool workflows is not wired yet: the bound name is kept.
WorkflowRegistry& registry() {
  static WorkflowRegistry instance(config().APP_DIR / "workflow_registry.json", workflow_store(),
                                   path_from(config().COMFYUI_ROOT));
  return instance;
}

WorkflowSelector& selector() {
  static WorkflowSelector instance(registry());
  return instance;
}

WorkflowParams& workflow_params() {
  static WorkflowParams instance(store(), registry());
  return instance;
}

// Made without a client: checks not handed the offered
// classes report the engine as offline.
WorkflowHealthCheck& health_check() {
  static WorkflowHealthCheck instance({config().WORKFLOW_DIR, config().APP_DIR / "data" / "node_snapshot.json"},
                                      registry());
  return instance;
}

WorkflowSyncer& workflow_syncer() {
  static WorkflowSyncer instance(config().APP_DIR, config().COMFYUI_ROOT,
                                 [] { health_check().forget_workflow_nodes(); });
  return instance;
}

}  // namespace orvane
