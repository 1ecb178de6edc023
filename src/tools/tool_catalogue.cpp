// The catalogue read from the records: the tool list, the workflow file of each workflow tool
// and the run-time file choices.
#include <system_error>

#include "engine/workflow_registry.h"
#include "engine/workflow_store.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {

namespace {

// Answers questions about tools by finding their record, and builds the tables and the list handed
// out from the same records. An id without a record gives nullopt or false, not an error.
// ToolCatalogue adds the answers that depend on params or on files present at run time:
// choose_workflow receives the catalogue itself, so a record's rule can call back into it.
Json display_of(const ToolRecord& r) {
  return Json{{"name", r.name},
              {"icon", r.icon},
              {"description", r.description},
              {"input_type", r.input_type},
              {"input_accept", r.input_accept},
              {"input_label", r.input_label}};
}

const Json& meta_table() {
  // Built on the first call and shared from then on, so the reference stays valid and later calls
  // cost no rebuild.
  static const Json table = [] {
    Json m = Json::object();
    for (const ToolRecord& r : tool_records()) m[std::string(r.id)] = display_of(r);
    return m;
  }();
  return table;
}

const Json& workflow_table() {
  static const Json table = [] {
    Json w = Json::object();
    for (const ToolRecord& r : tool_records()) {
      if (r.kind != ToolKind::Workflow) continue;
      // A workflow tool without a file keeps its key with a null value, while other kinds have no
      // key.
      w[std::string(r.id)] = r.workflow.empty() ? Json() : Json(r.workflow);
    }
    return w;
  }();
  return table;
}

}  // namespace

// constinit rules out work at start-up here: the constant holds the function, and the table is
// built when that is first called.
constinit const JsonTable TOOL_META(meta_table);
constinit const JsonTable TOOL_WORKFLOWS(workflow_table);
const std::filesystem::path KREA2_LORA_REL_PATH =
    std::filesystem::path("models") / "loras" / "Krea2" / engine::KREA2_LORA_FILE_NAME;

Json get_tool_list() {
  Json list = Json::array();
  for (const ToolRecord& r : tool_records()) {
    Json item = Json::object();
    item["id"] = r.id;
    // Kept in a named variable because items() refers to the Json it walks, which must outlive the
    // loop.
    const Json display = display_of(r);
    for (const auto& [k, v] : display.items()) item[k] = v;
    list.push_back(std::move(item));
  }
  return list;
}

std::optional<std::string> get_workflow_filename(std::string_view tool_id) {
  const ToolRecord* r = find_tool(tool_id);
  if (!r || r->kind != ToolKind::Workflow || r->workflow.empty()) return std::nullopt;
  return std::string(r->workflow);
}

std::optional<std::string> workflow_group(std::string_view tool_id, const Json& params) {
  const ToolRecord* r = find_tool(tool_id);
  return r && r->workflow_group ? r->workflow_group(params) : std::nullopt;
}

bool is_llm_tool(std::string_view tool_id) {
  const ToolRecord* r = find_tool(tool_id);
  return r && r->kind == ToolKind::Llm;
}

bool is_special_tool(std::string_view tool_id) {
  const ToolRecord* r = find_tool(tool_id);
  return r && r->kind == ToolKind::Special;
}

ToolCatalogue::ToolCatalogue(std::filesystem::path comfyui_root, const engine::WorkflowStore& store)
    : comfyui_root_(std::move(comfyui_root)), store_(store) {}

std::optional<std::string> ToolCatalogue::get_dynamic_workflow_filename(std::string_view tool_id,
                                                                        const Json& params) const {
  const ToolRecord* r = find_tool(tool_id);
  return r && r->choose_workflow ? r->choose_workflow(*this, params) : std::nullopt;
}

std::string ToolCatalogue::get_krea2_workflow_filename() const {
  if (!krea2_lora_available()) return KREA2_WORKFLOW_DEFAULT;
  try {
    // Both files are needed: with the LoRA present but this workflow file absent, the default is
    // still chosen.
    return store_.workflow_file_exists(KREA2_WORKFLOW_UNLIMITED) ? KREA2_WORKFLOW_UNLIMITED
                                                                  : KREA2_WORKFLOW_DEFAULT;
  } catch (...) {
    return KREA2_WORKFLOW_DEFAULT;
  }
}

bool ToolCatalogue::krea2_lora_available() const {
  try {
    // An empty root would leave a relative path, looked up in the current directory.
    if (comfyui_root_.empty()) return false;
    std::error_code ec;
    const bool present = std::filesystem::exists(comfyui_root_ / KREA2_LORA_REL_PATH, ec);
    // A path that cannot be examined counts as absent.
    return !ec && present;
  } catch (...) {
    return false;
  }
}

}  // namespace orvane::tools
