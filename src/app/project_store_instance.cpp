// The process's one store (its own source, so that code using only ProjectStore does not
// need the configuration). Project templates fall back to the prompt library's defaults.
#include "core/config.h"
#include "core/project_store.h"
#include "stages/default_templates.h"

namespace orvane {

ProjectStore& store() {
  static ProjectStore instance(config().PROJECTS_DIR, &get_default_template);
  return instance;
}

}  // namespace orvane
