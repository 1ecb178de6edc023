// The first-run setup wizard's JSON API: the route group "setup_wizard" under
// "/api/setup_wizard". It finds or takes the ComfyUI root and the optional launcher, checks
// them, stores them in the settings, runs the environment checks, marks the first run done
// (or skips or resets it) and takes a ComfyUI bundle as a folder or an archive.
// The group keeps no state between requests: everything lives in the settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/comfyui_discovery.h"
#include "core/settings.h"
#include "setup/bundle_import.h"
#include "setup/environment_checker.h"
#include "web/router.h"

namespace orvane::setup {

inline constexpr const char* SETUP_WIZARD_PREFIX = "/api/setup_wizard";

struct SetupWizardOptions {
  CandidateTables tables;  // where detection looks
  // The folder of the engine answering on the configured port, which detection takes too.
  RunningEngineFolderFn running_engine_folder;
  UnpackLimits limits;
  // Called after the stored root and launcher changed (save, complete, skip, reset), so the
  // running program takes them at once.
  std::function<void()> apply_settings;
};

class SetupWizard {
 public:
  SetupWizard(Settings& settings, const EnvironmentChecker& checker, SetupWizardOptions options);

  // The group with its routes in their fixed order: status, detect, validate, save,
  // check_environment, check_full_environment, complete, skip, reset, use_bundle_dir,
  // use_bundle_file.
  web::RouteGroup routes();
  // Mounts the group and logs that it is registered.
  void register_to_app(web::Router& router);

  // The ComfyUI root at base_dir, in its folder "ComfyUI", or in a subfolder (or its
  // "ComfyUI"); nothing when none, or when the folder cannot be listed.
  std::optional<std::string> find_comfyui_root(const std::string& base_dir);
  // "绘世启动器.exe" in base_dir or in one of its direct subfolders.
  std::optional<std::string> find_huishi_launcher(const std::string& base_dir) const;

  web::Reply status(web::Request& req);
  web::Reply detect(web::Request& req);
  web::Reply validate(web::Request& req);
  web::Reply save(web::Request& req);
  web::Reply check_environment(web::Request& req);
  web::Reply check_full_environment(web::Request& req);
  web::Reply complete(web::Request& req);
  web::Reply skip(web::Request& req);
  web::Reply reset(web::Request& req);
  web::Reply use_bundle_dir(web::Request& req);
  web::Reply use_bundle_file(web::Request& req);

  const SetupWizardOptions& options() const { return options_; }

 private:
  void apply_settings();

  Settings& settings_;
  const EnvironmentChecker& checker_;
  SetupWizardOptions options_;
  Discovery discovery_;
};

// The request body as a map: JSON null or an empty body counts as {}; a body that is not
// JSON is refused with 400, and one that is no map with TypeError.
Json wizard_body(web::Request& req);
// A text field of the body, stripped; "" when absent; TypeError when it is no text.
std::string wizard_text(const Json& body, const char* key);

namespace wizard_detail {
// a + "/" + b unless a is empty or ends in "/".
std::string join(const std::string& a, const std::string& b);
// Whether the path (as text) names anything on disk.
bool exists(const std::string& p);
}  // namespace wizard_detail

}  // namespace orvane::setup
