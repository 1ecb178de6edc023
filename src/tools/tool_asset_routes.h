// The material library's routes under /api/tool_assets: list, upload, file, delete, copies from a
// project, the project's copyable assets, and import and download by URL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "tools/tool_asset_files.h"
#include "web/router.h"

namespace orvane::production {
class AssetLibrary;
}

namespace orvane {
class ProjectStore;
}

namespace orvane::tools {

class ToolAssetLibrary;

struct ToolAssetRouteOptions {
  FetchLimits fetch = url_fetch_limits();  // import and download by URL
  // The engine's address: the download relays its outputs only; empty: no download.
  std::function<std::string()> engine_base;
  // The most an upload may hold, in bytes, asked at each upload; empty: 4 GiB.
  std::function<uint64_t()> upload_limit;
  // The image module of the checks of uploaded and imported files; empty: the one beside the
  // program. Without it a file is judged by its head alone.
  std::filesystem::path image_module;
};

// Handlers hold references to both libraries and the store, whose projects are the only ones
// copied from: they must outlive the router.
web::RouteGroup tool_asset_routes(ToolAssetLibrary& library, production::AssetLibrary& project_library,
                                  const ProjectStore& store, ToolAssetRouteOptions options = {});

}  // namespace orvane::tools
