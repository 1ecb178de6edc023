// The stage table: every stage the program knows, its place in the chain, its file in the
// project folder, the stages it is built on, the asset kinds it makes and the workflow type its
// runs select. Every other table of stages is read from this one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvane {

struct StageInfo {
  std::string_view name{};
  // 0 "setup", 1.. the stages after it in chain order; -1 a stage off the chain.
  int order = -1;
  // Its file in the project folder; empty: the name + ".json", and no entry of STAGE_FILES.
  std::string_view file{};
  // The stages it is built on: each must be confirmed before it runs, and a change of one
  // takes away its basis. In checking order.
  std::span<const std::string_view> inputs{};
  // The asset kinds that belong to it (its tasks, board and resets), its own kind first.
  std::span<const std::string_view> kinds{};
  // The workflow type its runs select; empty for a stage without a workflow.
  std::string_view task_type{};
  // Its output is its assets of its own kind (no text to edit).
  bool generation = false;
  // Its file holds plain text, not JSON: a document put together from the other stages,
  // without the engine.
  bool text = false;
  // No longer run: it is confirmed together with the stage before it.
  bool retired = false;
  // Its name as the user reads it.
  std::string_view label{};
};

// Every stage, chain first.
std::span<const StageInfo> stage_table();
// The row of a stage, or nullptr for a name the table does not hold.
const StageInfo* find_stage(std::string_view stage);
// The stage whose runs make assets of the kind, or nothing.
std::optional<std::string> stage_of_kind(std::string_view kind);
// A generation stage's own asset kind; nothing for every other stage.
std::optional<std::string> generation_kind(std::string_view stage);
// The workflow type of a stage's runs; a stage without one is its own type.
std::string stage_task_type(const std::string& stage);
bool is_generation_stage(std::string_view stage);
// The stages a stage is built on, in checking order (none for a name the table does not hold).
std::vector<std::string> stage_inputs(std::string_view stage);
// Every chain stage built on the stage, directly or through others, in chain order.
std::vector<std::string> stages_built_on(std::string_view stage);
// Its label, or the name itself.
std::string stage_label(std::string_view stage);
// A stage's status and an asset's state as the page names them ("confirmed" → "已确认").
std::string stage_status_label(std::string_view status);
std::string asset_state_label(std::string_view state);
bool is_retired_stage(std::string_view stage);
// A stage of the chain: "setup" and the stages after it (not a record row of the table).
bool is_chain_stage(std::string_view stage);
// The table as the pages read it: {"stages": [{name, order, file, inputs, kinds, task_type,
// generation, text, retired, label}]} in table order; file is the stage's file name.
Json stage_table_json();

// Views of the table kept under their old names.
// The stages after "setup", in chain order.
extern const std::vector<std::string> STAGE_ORDER;
// stage name -> file name in the project folder (the rows with a file, table order).
extern const Json STAGE_FILES;
// generation stage -> asset kind it produces.
extern const Json GEN_STAGE_KIND;
// generation stage -> further asset kinds that belong to it.
extern const Json GEN_STAGE_EXTRA_KINDS;

// File name of a stage: its STAGE_FILES entry, else the name + ".json".
std::string stage_file_name(const std::string& stage);
// "document" and "final_delivery" are text files; every other stage file is JSON.
bool is_text_stage(const std::string& stage);

}  // namespace orvane
