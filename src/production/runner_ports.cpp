/*
 * Forwards the calls that the stages make through their abstract ports to the asset library, the
 * pipeline and the document exports. The adapters keep no data of their own, only references and
 * one pointer to objects built elsewhere, so each call acts directly on the shared object. Most
 * methods hand over their arguments unchanged; the differences lie in turning an absent record
 * into JSON null and in choosing which pipeline part answers. Errors are not caught here and reach
 * the calling stage as they were thrown.
 */
#include "production/runner_ports.h"

#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/exports/exports.h"
#include "production/pipeline/pipeline.h"

namespace orvane::production {

namespace {

// The ports speak plain Json, so an absent optional becomes JSON null, and a caller tests for null
// to learn that there was no record.
Json record_or_null(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

}  // namespace

Json LibraryAssetPort::list_by_kind(const std::string& pid, const std::string& kind) {
  return library_.list_assets_by_kind(pid, kind);
}

Json LibraryAssetPort::list_pipeline(const std::string& pid) { return library_.list_pipeline_assets(pid); }

void LibraryAssetPort::set_state(const std::string& pid, const std::string& asset_id, const std::string& state,
                                 const Json& fields) {
  library_.set_asset_state(pid, asset_id, state, fields);
}

Json LibraryAssetPort::update_prompt(const std::string& pid, const std::string& asset_id, const std::string& prompt) {
  return record_or_null(library_.update_asset_prompt(pid, asset_id, prompt));
}

bool LibraryAssetPort::remove(const std::string& pid, const std::string& asset_id) {
  return library_.delete_asset(pid, asset_id);
}

void LibraryAssetPort::register_pipeline_assets(const std::string& pid, const Json& items) {
  library_.register_pipeline_assets(pid, items);
}

Json LibraryAssetPort::custom_text(const std::string& pid, const std::string& kind) {
  return record_or_null(library_.get_custom_text_asset(pid, kind));
}

Json LibraryAssetPort::add_text(const std::string& pid, const std::string& kind, const std::string& owner_ref,
                                const std::string& tag, const std::string& text, const std::string& notes) {
  return library_.add_text_asset(pid, kind, owner_ref, tag, text, notes);
}

// Derivation works from the project store and the resolver, not from library_. The derived records
// are only returned; entering them in the library is a separate call to register_pipeline_assets.
Json LibraryAssetPort::derive_from_stage(const std::string& pid, const std::string& stage) {
  return derive_assets_from_stage(pid, stage, store_, resolver_);
}

void PipelineStagePort::cleanup_between_stages(const std::string& stage) { queue_.cleanup_between_stages(stage); }

int64_t PipelineStagePort::batch_generate(const std::string& pid, const std::string& kind) {
  return queue_.batch_generate(pid, kind);
}

void PipelineStagePort::confirm_asset(const std::string& pid, const std::string& asset_id) {
  queue_.confirm_asset(pid, asset_id);
}

// The follow-up to a confirmed stage goes to the automatic road, while confirming a single asset
// goes to the queue.
Json PipelineStagePort::on_stage_confirmed(const std::string& pid, const std::string& stage) {
  return road_.on_stage_confirmed(pid, stage);
}

bool PipelineStagePort::in_flight(const std::string& pid, const std::string& asset_id) {
  return reports_.is_asset_in_flight(pid, asset_id);
}

std::string PipelineStagePort::wait_reason(const std::string& pid, const Json& asset) {
  return queue_.wait_reason(pid, asset);
}

std::string DocumentExportPort::document(const std::string& pid) { return documents_.build_document(pid); }

std::string DocumentExportPort::final_delivery(const std::string& pid) { return documents_.build_final_delivery(pid); }

}  // namespace orvane::production
