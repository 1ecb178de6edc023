// Whether a ComfyUI installation holds what the program needs: the root with "main.py", the
// custom-node packages, the program's workflow files and the model files, checked against six
// fixed tables. The check only asks whether paths exist; it changes nothing and keeps no state.
//
// Names below the root match ignoring ASCII case (as on the Windows file systems the bundles
// come from); each folder is listed at most once per check, and a result's `path` names the
// entry found. A link counts only when what it points to exists.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "core/settings.h"

namespace orvane::setup {

// The vendor pack that defined the H3 nodes before ComfyUI v0.30.0 defined them itself; a
// root whose ComfyUI has comfy_extras/nodes_minimax_h3.py needs no such pack, and its H3
// workflows are the ones built on ComfyUI's own nodes.
extern const char* const H3_VENDOR_PACK;
// Rows {name, description, critical}.
extern const Json REQUIRED_CORE_NODES;
extern const Json REQUIRED_IMPORTANT_NODES;
// Rows {name, description}.
extern const Json OPTIONAL_NODES;
extern const Json REQUIRED_WORKFLOWS;
// Rows {category, filename, description, critical}; a filename may hold one "/".
extern const Json REQUIRED_MODELS;
// Rows {category, filename, description}.
extern const Json OPTIONAL_MODELS;

class EnvironmentChecker {
 public:
  // read_root: the stored root (null when none is configured); when it throws, the check
  // uses fallback_root.
  EnvironmentChecker(std::function<Json()> read_root, std::string fallback_root);
  // Reads "comfyui_root" from the settings.
  EnvironmentChecker(Settings& settings, std::string fallback_root);

  // The result record {ok, comfyui_root, comfyui_root_valid, nodes, workflows, models,
  // summary}. An empty or absent root reads the stored one.
  Json check_environment(const std::optional<std::string>& comfyui_root = std::nullopt) const;

  const std::string& fallback_root() const { return fallback_root_; }

 private:
  std::function<Json()> read_root_;
  std::string fallback_root_;
};

// The result as Chinese text, one line per required item; ends with a line feed.
std::string format_report(const Json& result);

}  // namespace orvane::setup
