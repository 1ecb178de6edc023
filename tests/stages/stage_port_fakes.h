// Stand-ins for the stage runner's ports, each call going to a function the test sets. A
// function left empty answers as a neighbour that is not there: the calls that need an answer
// raise ImportError "<name> 未接入"; the load checks answer false, the wait reason "", and the
// memory clean-up does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "stages/ports/stage_ports.h"

namespace orvane::stages::testing {

// Implements four port interfaces on one object, so a test can pass the same instance wherever any
// of them is taken. Apart from add_text, an override reads its std::function member at the moment
// of the call, so a member can still be set or replaced once the object is in use. The class keeps
// no record of calls; state shared between them lives in what the functions capture. An exception
// thrown by a function passes straight through to the caller, which is how a test plays a failing
// port.
class FakePorts : public AssetPort, public PipelinePort, public EnginePort, public ExportPort {
 public:
  // Asset library.
  std::function<Json(const std::string& pid, const std::string& kind)> list_assets_by_kind;
  std::function<Json(const std::string& pid)> list_pipeline_assets;
  std::function<void(const std::string& pid, const std::string& asset_id, const std::string& state,
                     const Json& fields)>
      set_asset_state;
  std::function<Json(const std::string& pid, const std::string& asset_id, const std::string& prompt)>
      update_asset_prompt;
  // Reports failure only by throwing, as it has no result. To fail for one asset and work for the
  // rest, a test copies the function out, then sets a new one that calls the copy; calling the
  // member itself from inside its replacement would recurse.
  std::function<void(const std::string& pid, const std::string& asset_id)> delete_asset;
  std::function<void(const std::string& pid, const Json& items)> register_assets;
  std::function<Json(const std::string& pid, const std::string& kind)> get_custom_text_asset;
  std::function<Json(const std::string& pid, const std::string& stage)> derive_assets_from_stage;
  // Pipeline.
  std::function<void(const std::string& stage)> cleanup;
  std::function<int64_t(const std::string& pid, const std::string& kind)> batch;
  std::function<void(const std::string& pid, const std::string& asset_id)> confirm;
  std::function<Json(const std::string& pid, const std::string& stage)> stage_confirmed;
  std::function<bool(const std::string& pid, const std::string& asset_id)> is_asset_in_flight;
  std::function<std::string(const std::string& pid, const Json& asset)> asset_wait_reason;
  // Engine.
  std::function<Json()> get_status;
  std::function<bool()> is_running;
  std::function<Json(double timeout)> queue;
  std::function<bool()> is_busy;
  // Exports.
  std::function<std::string(const std::string& pid)> build_document;
  std::function<std::string(const std::string& pid)> build_final_delivery;

  Json list_by_kind(const std::string& pid, const std::string& kind) override {
    return need(list_assets_by_kind, "list_assets_by_kind")(pid, kind);
  }
  Json list_pipeline(const std::string& pid) override {
    return need(list_pipeline_assets, "list_pipeline_assets")(pid);
  }
  void set_state(const std::string& pid, const std::string& asset_id, const std::string& state,
                 const Json& fields) override {
    need(set_asset_state, "set_asset_state")(pid, asset_id, state, fields);
  }
  Json update_prompt(const std::string& pid, const std::string& asset_id, const std::string& prompt) override {
    return need(update_asset_prompt, "update_asset_prompt")(pid, asset_id, prompt);
  }
  bool remove(const std::string& pid, const std::string& asset_id) override {
    need(delete_asset, "delete_asset")(pid, asset_id);
    // Reached only when delete_asset did not throw, so the answer is never false, even if the
    // function found nothing to delete.
    return true;
  }
  void register_pipeline_assets(const std::string& pid, const Json& items) override {
    need(register_assets, "register_pipeline_assets")(pid, items);
  }
  Json custom_text(const std::string& pid, const std::string& kind) override {
    return need(get_custom_text_asset, "get_custom_text_asset")(pid, kind);
  }
  // Has no member to set, so it raises on a fully wired object too; a test that needs it must
  // override it in a subclass.
  Json add_text(const std::string&, const std::string&, const std::string&, const std::string&,
                const std::string&, const std::string&) override {
    throw ImportError("add_text_asset 未接入");
  }
  Json derive_from_stage(const std::string& pid, const std::string& stage) override {
    return need(derive_assets_from_stage, "derive_assets_from_stage")(pid, stage);
  }

  void cleanup_between_stages(const std::string& stage) override {
    // The check is needed because calling an empty std::function throws std::bad_function_call.
    if (cleanup) cleanup(stage);
  }
  int64_t batch_generate(const std::string& pid, const std::string& kind) override {
    return need(batch, "batch_generate")(pid, kind);
  }
  void confirm_asset(const std::string& pid, const std::string& asset_id) override {
    need(confirm, "confirm_asset")(pid, asset_id);
  }
  Json on_stage_confirmed(const std::string& pid, const std::string& stage) override {
    return need(stage_confirmed, "on_stage_confirmed")(pid, stage);
  }
  bool in_flight(const std::string& pid, const std::string& asset_id) override {
    // The && stops at an empty member, so the function is called only when set.
    return is_asset_in_flight && is_asset_in_flight(pid, asset_id);
  }
  std::string wait_reason(const std::string& pid, const Json& asset) override {
    return asset_wait_reason ? asset_wait_reason(pid, asset) : std::string();
  }

  Json status() override { return need(get_status, "get_status")(); }
  // Raises when is_running is empty, unlike busy, which then answers false.
  bool probe() override { return need(is_running, "is_running")(); }
  // The timeout is only handed on: nothing here cuts the call short, so a slow queue has to be
  // acted out by the function.
  Json read_queue(double timeout) override { return need(queue, "read_queue")(timeout); }
  bool busy() override { return is_busy && is_busy(); }

  std::string document(const std::string& pid) override { return need(build_document, "build_document")(pid); }
  std::string final_delivery(const std::string& pid) override {
    return need(build_final_delivery, "build_final_delivery")(pid);
  }

 private:
  // Returns the reference it was given, so the member is called in place without a copy. The name
  // is only text for the message and may differ from both member and method: an empty batch gives
  // "batch_generate 未接入". Tests compare such messages, so renaming one can break them.
  template <class Fn>
  static const Fn& need(const Fn& fn, const char* name) {
    if (!fn) throw ImportError(std::string(name) + " 未接入");
    return fn;
  }
};

}  // namespace orvane::stages::testing
