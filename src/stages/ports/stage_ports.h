// What the stages reach outside themselves: the project asset library, the production
// pipeline, the engine and the exports. Each is an interface the stages call; the layers
// above implement them. The stage runner's downstream reset is offered to the outline upload
// the same way. Asset records cross as Json with the asset record's field names.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace orvane::stages {

class AssetPort {
 public:
  virtual ~AssetPort() = default;
  virtual Json list_by_kind(const std::string& pid, const std::string& kind) = 0;
  // The project's pipeline asset records, freshly read.
  virtual Json list_pipeline(const std::string& pid) = 0;
  // Sets state and updated_at and each field of `fields` (null clears).
  virtual void set_state(const std::string& pid, const std::string& asset_id, const std::string& state,
                         const Json& fields) = 0;
  // The asset, or null when no pipeline asset has that id.
  virtual Json update_prompt(const std::string& pid, const std::string& asset_id, const std::string& prompt) = 0;
  // False when there was no such asset.
  virtual bool remove(const std::string& pid, const std::string& asset_id) = 0;
  virtual void register_pipeline_assets(const std::string& pid, const Json& items) = 0;
  // The newest confirmed hand-added text asset of the kind, or null.
  virtual Json custom_text(const std::string& pid, const std::string& kind) = 0;
  // A confirmed manual text asset; returns its record.
  virtual Json add_text(const std::string& pid, const std::string& kind, const std::string& owner_ref,
                        const std::string& tag, const std::string& text, const std::string& notes) = 0;
  // The asset items a stage's output asks for.
  virtual Json derive_from_stage(const std::string& pid, const std::string& stage) = 0;
};

class PipelinePort {
 public:
  virtual ~PipelinePort() = default;
  // The memory clean-up before a generation stage.
  virtual void cleanup_between_stages(const std::string& stage) = 0;
  // Queues the kind's assets that may run; the number queued.
  virtual int64_t batch_generate(const std::string& pid, const std::string& kind) = 0;
  virtual void confirm_asset(const std::string& pid, const std::string& asset_id) = 0;
  // What the confirmation of a stage sets going.
  virtual Json on_stage_confirmed(const std::string& pid, const std::string& stage) = 0;
  // A done or failed report of the asset's task is being handled or its retry pends.
  virtual bool in_flight(const std::string& pid, const std::string& asset_id) = 0;
  // Why the asset cannot be queued ("" when nothing holds it).
  virtual std::string wait_reason(const std::string& pid, const Json& asset) = 0;
};

class EnginePort {
 public:
  virtual ~EnginePort() = default;
  // The engine manager's status record (`running` is read).
  virtual Json status() = 0;
  // The engine client's probe.
  virtual bool probe() = 0;
  // The engine's /queue reply read as JSON within `timeout` seconds (any status code;
  // raises when there is no JSON reply).
  virtual Json read_queue(double timeout) = 0;
  // A queued or running task of the orchestrator.
  virtual bool busy() = 0;
};

class ExportPort {
 public:
  virtual ~ExportPort() = default;
  // The production document and the final delivery, as Markdown.
  virtual std::string document(const std::string& pid) = 0;
  virtual std::string final_delivery(const std::string& pid) = 0;
};

// The stage runner's downstream reset, as the outline upload reaches it.
class DownstreamReset {
 public:
  virtual ~DownstreamReset() = default;
  // Every stage after `stage` back to pending, its files and assets removed; the count.
  virtual int64_t reset_downstream_stages(const std::string& pid, const std::string& stage) = 0;
  // The user kept the work from `stage` on: the stage and every later one built on it that
  // holds something are marked as made before `origin` changed.
  virtual void mark_kept(const std::string& pid, const std::string& stage, const std::string& origin) {
    (void)pid, (void)stage, (void)origin;
  }
};

}  // namespace orvane::stages
