// The process's one store (its own source, so that code using only ProjectStore does not
// need the configuration).
#include "core/config.h"
#include "core/project_store.h"

namespace orvane {

ProjectStore& store() {
  static ProjectStore instance(config().PROJECTS_DIR);
  return instance;
}

}  // namespace orvane
