// A ComfyUI-like tree made from the environment tables: "main.py", every node package with
// its "__init__.py", the workflow files and the model files, all empty.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "setup/environment_checker.h"

namespace orvane::setup::testing {

inline void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).flush();
}

inline void make_comfyui_tree(const std::filesystem::path& root, bool with_optional = true) {
  touch(root / "main.py");
  for (const Json* table : {&REQUIRED_CORE_NODES, &REQUIRED_IMPORTANT_NODES, &OPTIONAL_NODES}) {
    if (table == &OPTIONAL_NODES && !with_optional) continue;
    for (const Json& row : *table) touch(root / "custom_nodes" / row["name"].get<std::string>() / "__init__.py");
  }
  for (const Json& row : REQUIRED_WORKFLOWS)
    touch(root / "user" / "default" / "workflows" / row["name"].get<std::string>());
  for (const Json* table : {&REQUIRED_MODELS, &OPTIONAL_MODELS}) {
    if (table == &OPTIONAL_MODELS && !with_optional) continue;
    for (const Json& row : *table)
      touch(root / "models" / row["category"].get<std::string>() / row["filename"].get<std::string>());
  }
}

}  // namespace orvane::setup::testing
