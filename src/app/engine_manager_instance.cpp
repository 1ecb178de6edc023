// The process's one engine manager, for the configured engine and the user's settings. Its probe
// thread lives as long as the process, so the manager is never destroyed.
#include "core/config.h"
#include "core/settings.h"
#include "engine/engine_manager.h"

namespace orvane::engine {

EngineManager& manager() {
  static EngineManager* instance = new EngineManager(engine_manager_options(config()), settings::instance());
  return *instance;
}

}  // namespace orvane::engine
