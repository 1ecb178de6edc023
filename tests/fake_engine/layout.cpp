// The stand-in's root laid out as a ComfyUI folder: the main.py marker, a package folder under
// custom_nodes/ for each package whose classes the catalogue serves, an empty placeholder under
// models/<kind>/ for each model file it offers, and the saved-workflow folder.
#include <fstream>
#include <mutex>
#include <set>

#include "base/json.h"
#include "fake_engine/fake_engine.h"
#include "fake_engine/internal.h"

namespace orvane::fake {

namespace {

const char* const kMarker = "# ComfyUI stand-in (fake_engine): a look-alike folder without ComfyUI in it.\n";

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void touch(const std::filesystem::path& p, const std::string& text = "") {
  std::error_code ec;
  if (std::filesystem::exists(p, ec)) return;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

bool FakeEngine::lay_out_comfyui_folder() {
  namespace fs = std::filesystem;
  const fs::path root = impl_->root;
  const fs::path main_py = root / "main.py";
  std::error_code ec;
  // a real ComfyUI (a main.py of its own) is never touched
  if (fs::exists(main_py, ec) && read_all(main_py) != kMarker) return false;
  std::set<std::string> packages;
  const H3Nodes h3 = impl_->h3_nodes.load();
  for (LlamaPack pack : {LlamaPack::Current, LlamaPack::November2025})
    for (auto& [cls, info] : detail::catalogue(pack, h3).items()) {
      const std::string mod = info.value("python_module", "");
      const std::string prefix = "custom_nodes.";
      if (mod.rfind(prefix, 0) == 0 && mod.find('.', prefix.size()) == std::string::npos)
        packages.insert(mod.substr(prefix.size()));
    }
  std::map<std::string, std::vector<std::string>> models;
  {
    std::lock_guard lk(impl_->mu);
    models = impl_->model_files;
  }
  for (auto& p : packages) touch(root / "custom_nodes" / p / "__init__.py");
  // ComfyUI's own H3 nodes live in its comfy_extras
  if (h3 == H3Nodes::ComfyUI) touch(root / "comfy_extras" / "nodes_minimax_h3.py");
  for (auto& [kind, files] : models)
    for (auto& f : files) touch(root / "models" / kind / fs::path(f));
  fs::create_directories(root / "user" / "default" / "workflows");
  touch(main_py, kMarker);
  return true;
}

}  // namespace orvane::fake
