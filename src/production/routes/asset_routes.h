// The asset library routes of a project: the listing of manual assets, the detail of a
// pipeline asset with its dependencies, downloads and the media file route; upload, edit,
// delete, owner recognition and text assets; replacing a main three-view sheet or a scene
// image; importing a file from the engine's /view address.
//
// A project id that is no folder name is refused with 400 "无效路径" before anything is read.
// Files are served only from inside the library's asset folder (links followed); a file is
// shown inline only when it is an image, a video or an audio file, and every file reply says
// "X-Content-Type-Options: nosniff". A new main three-view sheet (a character image with an
// owner and no view) is decoded as an image before anything changes; its old view crops are
// then deleted and the views cut again from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "web/router.h"

namespace orvane {
class ProjectStore;
}
namespace orvane::engine {
class ComfyUIClient;
}

namespace orvane::production {

class AssetLibrary;
class AssetPipeline;
class AssetStop;
class PipelineChanges;

// A recognised owner is stored only from this confidence on (and with a non-empty owner).
inline constexpr double OWNER_CONFIDENCE_MIN = 0.7;

struct AssetRouteServices {
  AssetRouteServices(ProjectStore& store_, AssetLibrary& library_, PipelineChanges& changes_,
                     AssetPipeline& pipeline_, engine::ComfyUIClient& client_, AssetStop* stop_ = nullptr)
      : store(store_), library(library_), changes(changes_), pipeline(pipeline_), client(client_), stop(stop_) {}

  ProjectStore& store;      // the confirmed character and scene tables of recognition
  AssetLibrary& library;    // every index read and write; its asset folder is the one served
  PipelineChanges& changes;  // the change notices of live views
  // The confirmation that cuts a sheet's views, the project's snapshot {assets_grouped,
  // stats} and the removal of a main sheet's view crops.
  AssetPipeline& pipeline;
  engine::ComfyUIClient& client;  // its address is the one imports come from (only its /view)
  // The stop of a deleted asset's work; none: nothing runs to stop.
  AssetStop* stop;

  // The import's waits (connect and each wait for data) and the largest body it takes.
  double import_timeout = 120;
  uint64_t import_max_bytes = uint64_t{2} << 30;
  // The image module of the checks of uploaded and imported files; empty: the one beside the
  // program. Without it a file is judged by its head alone.
  std::filesystem::path image_module;
};

// The routes of this group; the handlers keep a reference to `services`.
web::RouteGroup asset_routes(const AssetRouteServices& services);
// Mounts asset_routes(services) on the router.
void register_asset_routes(web::Router& router, const AssetRouteServices& services);

}  // namespace orvane::production
