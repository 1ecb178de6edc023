// The stages' ports over the production neighbours: the asset library (with the derivation
// of a stage's assets), the pipeline and the document exports.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "stages/ports/stage_ports.h"

namespace orvane {
// Forward declarations are enough because the ports hold only references and pointers. Code that
// includes this header is spared the headers of the library and the pipeline; the source file
// includes them for the calls.
class ProjectStore;
}

namespace orvane::production {

class AssetLibrary;
class AssetQueue;
class AutoRoad;
class DocumentExporter;
class ElementResolver;
class TaskReports;

// Gives the stages their view of the asset library. Derivation is the one call that bypasses the
// library, which is why the store and the resolver are held as well.
class LibraryAssetPort : public stages::AssetPort {
 public:
  // resolver null: derived clips get no elements.
  LibraryAssetPort(AssetLibrary& library, const ProjectStore& store, const ElementResolver* resolver)
      : library_(library), store_(store), resolver_(resolver) {}

  Json list_by_kind(const std::string& pid, const std::string& kind) override;
  Json list_pipeline(const std::string& pid) override;
  void set_state(const std::string& pid, const std::string& asset_id, const std::string& state,
                 const Json& fields) override;
  Json update_prompt(const std::string& pid, const std::string& asset_id, const std::string& prompt) override;
  bool remove(const std::string& pid, const std::string& asset_id) override;
  void register_pipeline_assets(const std::string& pid, const Json& items) override;
  Json custom_text(const std::string& pid, const std::string& kind) override;
  Json add_text(const std::string& pid, const std::string& kind, const std::string& owner_ref,
                const std::string& tag, const std::string& text, const std::string& notes) override;
  Json derive_from_stage(const std::string& pid, const std::string& stage) override;

 private:
  // Not owned: the library and the store must outlive the port.
  AssetLibrary& library_;
  const ProjectStore& store_;
  // A pointer rather than a reference because null is a valid value; it is passed on to the
  // derivation unchecked.
  const ElementResolver* resolver_;
};

// The pipeline's parts may be built after the port: they are first reached when a stage runs.
class PipelineStagePort : public stages::PipelinePort {
 public:
  // Binds the references and calls nothing on them, so the order in which the parts are built does
  // not matter as long as they are ready before the first stage call.
  PipelineStagePort(AssetQueue& queue, TaskReports& reports, AutoRoad& road)
      : queue_(queue), reports_(reports), road_(road) {}

  void cleanup_between_stages(const std::string& stage) override;
  int64_t batch_generate(const std::string& pid, const std::string& kind) override;
  void confirm_asset(const std::string& pid, const std::string& asset_id) override;
  Json on_stage_confirmed(const std::string& pid, const std::string& stage) override;
  bool in_flight(const std::string& pid, const std::string& asset_id) override;
  std::string wait_reason(const std::string& pid, const Json& asset) override;

 private:
  // The three parts share the work: the queue generates, confirms, cleans up and explains waits,
  // the reports tell whether an asset is in flight, and the road takes over after a stage is
  // confirmed.
  AssetQueue& queue_;
  TaskReports& reports_;
  AutoRoad& road_;
};

// Hands the project id to the exporter and returns the string it builds. The exporter is held as
// const and not owned, so it must outlive the port.
class DocumentExportPort : public stages::ExportPort {
 public:
  explicit DocumentExportPort(const DocumentExporter& documents) : documents_(documents) {}

  std::string document(const std::string& pid) override;
  std::string final_delivery(const std::string& pid) override;

 private:
  const DocumentExporter& documents_;
};

}  // namespace orvane::production
