// The toolbox's tools: one record per tool (display, kind, workflow file or its run-time choice,
// form, inputs and output, injector, file prefix, the rounding note), the catalogue, the
// parameter forms with their defaults, the language-model tools and storyboard splitting, and
// the injection of a run's parameters and uploaded files into a tool's API-format workflow.
// Apart from drawing seeds and two existence tests on disk, everything here is a function of
// its arguments and of constant tables; the Json tables are made from the records when first read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_table.h"
#include "core/llm.h"
#include "engine/workflow_registry.h"

namespace orvane::engine {
class WorkflowStore;
}

namespace orvane::tools {

class ToolCatalogue;

// ---------------------------------------------------------------- records

// One entry of a tool's form. `type`: "int", "float", "select", "textarea" or "text"; an int
// or float entry has its default in `value` and its bounds, the others their default in `text`.
// An empty hint or option list is not served.
struct FormField {
  std::string_view key = {}, label = {}, type = {};
  std::string_view text = {};
  double value = 0, min = 0, max = 0, step = 0;
  std::string_view group = {}, hint = {};
  std::span<const std::string_view> options = {}, option_labels = {};
};

// One input of a tool. `kind`: "text", "image", "video" or "media" (an image or a video);
// `param` the form key a text fills; `many` an input that takes several items, in order;
// `required` one a run cannot go without.
struct ToolInput {
  std::string_view key = {};
  std::string_view label = {};
  std::string_view kind = {};
  std::string_view param = {};
  bool many = false;
  bool required = false;
};

// A run made by the engine (Workflow), by the language model (Llm), or by the program's own
// steps (Special: the join, the export, the batch storyboard).
enum class ToolKind { Workflow, Llm, Special };

// The workflow file a run of the tool takes under its parameters; none for the fixed file.
using WorkflowChoice = std::optional<std::string> (*)(const ToolCatalogue& catalogue, const Json& params);
// The group of the workflow file a run converts; none for the whole file.
using WorkflowGroup = std::optional<std::string> (*)(const Json& params);
// Writes a run into the tool's API-format workflow in place.
using Injector = void (*)(Json& api_workflow, std::string_view tool_id, const Json& params, const Json& uploaded_files);

// A form value that changes what the tool makes: `param` equal to `value` makes `kind`.
struct OutputSwitch {
  std::string_view param = {}, value = {}, kind = {};
};

struct ToolRecord {
  std::string_view id = {};
  // what the catalogue shows
  std::string_view name = {}, icon = {}, description = {}, input_type = {}, input_accept = {}, input_label = {};
  ToolKind kind = ToolKind::Workflow;
  std::string_view workflow = {};  // the file of a workflow tool; empty where it is chosen at run time
  WorkflowChoice choose_workflow = nullptr;
  WorkflowGroup workflow_group = nullptr;
  std::span<const FormField> form = {};
  std::span<const std::string_view> required = {};  // form keys a run cannot go without
  std::span<const ToolInput> inputs = {};
  std::string_view output = {};  // "text", "image" or "video"
  OutputSwitch output_switch = {};
  Injector inject = nullptr;
  std::string_view file_prefix = {};  // of the SaveVideo nodes
  // The form gets the note on the lengths and sizes the engine rounds; its form is served
  // with the engine length of each frame count.
  bool rounding_note = false;
};

// The nineteen records in catalogue order.
std::span<const ToolRecord> tool_records();
// The record of an id; null outside the catalogue.
const ToolRecord* find_tool(std::string_view tool_id);

// ---------------------------------------------------------------- catalogue

// Tool id -> display record {name, icon, description, input_type, input_accept, input_label},
// nineteen entries in catalogue order.
extern const JsonTable TOOL_META;
// Workflow tool id -> workflow file name, null where the file is chosen at run time.
extern const JsonTable TOOL_WORKFLOWS;

using engine::KREA2_WORKFLOW_DEFAULT;
inline constexpr const char* KREA2_WORKFLOW_UNLIMITED = "【软件专用】Krea2_横竖版生图_无限制.json";
inline constexpr const char* FLUX2_MULTI_CHARACTER_5 = "【软件专用】Flux2_5图多角色分镜图.json";
inline constexpr const char* FLUX2_MULTI_CHARACTER_6 = "【软件专用】Flux2_6图多角色分镜图.json";
inline constexpr const char* FLUX2_MULTI_CHARACTER_7 = "【软件专用】Flux2_7图多角色分镜图.json";
// The Krea2 bypass LoRA (models/loras/Krea2/<KREA2_LORA_FILE_NAME>), relative to the ComfyUI root.
extern const std::filesystem::path KREA2_LORA_REL_PATH;

// One map per tool in catalogue order: id, then the display record's six fields.
Json get_tool_list();
// The TOOL_WORKFLOWS entry; none for flux2_multi_character and for ids without an entry.
std::optional<std::string> get_workflow_filename(std::string_view tool_id);
// The group of the tool's workflow file a run converts (upscale's by its mode); none for the
// whole file.
std::optional<std::string> workflow_group(std::string_view tool_id, const Json& params);
bool is_llm_tool(std::string_view tool_id);
bool is_special_tool(std::string_view tool_id);

// The run-time workflow choices, over the ComfyUI root (fixed for the process; empty when
// there is none) and the workflow store's folders. Nothing is cached: each call looks at disk.
class ToolCatalogue {
 public:
  ToolCatalogue(std::filesystem::path comfyui_root, const engine::WorkflowStore& store);

  // text_to_image: the Krea2 choice; flux2_multi_character: by params' ref_count (6 when it
  // is missing or does not convert); none for every other id.
  std::optional<std::string> get_dynamic_workflow_filename(std::string_view tool_id,
                                                           const Json& params = nullptr) const;
  // The unrestricted file when its LoRA is installed and the store has it; else the default.
  std::string get_krea2_workflow_filename() const;
  // Whether anything exists at the LoRA path under the root; false on any failure.
  bool krea2_lora_available() const;

 private:
  std::filesystem::path comfyui_root_;
  const engine::WorkflowStore& store_;
};

// ---------------------------------------------------------------- parameter forms

// Tool id -> the ordered list of its form's entries.
extern const JsonTable TOOL_SCHEMA_MAP;

// The table's own list (read only); an empty list for an id outside the catalogue.
const Json& get_tool_schema(std::string_view tool_id);
// key -> default, in form order; a new map on every call (empty for an unknown id).
Json get_default_params(std::string_view tool_id);
// The form keys a run of the tool cannot go without (the prompt it generates from), in form
// order; empty for a tool whose texts all have a fallback.
std::vector<std::string> required_param_keys(std::string_view tool_id);
// The refusal ("请填写…") for the first required key whose value is empty or blank in the
// effective parameters; nothing when all are filled.
std::optional<std::string> missing_required_param(std::string_view tool_id, const Json& params);

// ---------------------------------------------------------------- inputs and output

// The tool's inputs in order; empty for an id outside the catalogue.
std::span<const ToolInput> tool_inputs(std::string_view tool_id);
// What a run of the tool makes ("text", "image" or "video") under its parameters.
std::string tool_output_kind(std::string_view tool_id, const Json& params = nullptr);
// The inputs and output as served to the page: {inputs: [{key, label, kind, required, many,
// param?}], output: {kind, param?, kinds?}}, where a `param` of the output names the form
// key whose value (a key of `kinds`) changes the kind.
Json tool_ports(std::string_view tool_id);
// The refusal ("未运行：缺少输入“首帧”：…") for the first required image or media input that
// the run's files do not hold (images filled in order, the first of them the first frame);
// nothing when all are there. Video-only inputs come through the parameters, not the files.
std::optional<std::string> missing_input(std::string_view tool_id, const Json& files);

// ---------------------------------------------------------------- language-model tools

// The arguments of one language-model call, in this order.
struct LlmRunArgs {
  std::string custom_prompt;
  std::string system_prompt;
  int64_t max_tokens = 0;
  double temperature = 0.0;
  Json model_key;  // as the page gave it, null when none

  // The model-call request of these arguments (a model key that is not text in printed form).
  LlmRequest request() const;
};

extern const Json LLM_DEFAULT_CUSTOM_PROMPTS;
extern const Json LLM_DEFAULT_SYSTEM_PROMPTS;
extern const std::string STORYBOARD_SPLIT_SYSTEM_PROMPT;

// ValueError "非 LLM 工具: <id>" for an id that is not a language-model tool; a prompt value that is present,
// not empty and not text fails with TypeError.
LlmRunArgs build_llm_prompts(std::string_view tool_id, const Json& params = nullptr);
// The split request of a batch_storyboard run: always 4096 tokens, 0.7, no model key.
LlmRunArgs build_storyboard_split_prompt(const Json& params = nullptr);

struct StoryboardSplit {
  Json title;        // null when no attempt read the reply
  Json storyboards;  // the reply's value, unexamined, or []
};
// Never fails.
StoryboardSplit parse_storyboards(std::string_view llm_text);

// ---------------------------------------------------------------- injection

// Prompt-encoder class -> its prompt input.
extern const std::vector<std::pair<std::string, std::string>> PROMPT_ENCODER_FIELDS;
// The prompt input of an encoder class; null for a class outside the table.
const std::string* prompt_encoder_field(std::string_view class_type);

// Writes a run into the tool's API-format workflow in place and returns that same object;
// an id without an injector leaves it unchanged. `uploaded_files`: [{path, type}], null for
// none. Errors of the injectors pass through; writes made before them stay.
Json& inject_params(Json& api_workflow, std::string_view tool_id, const Json& params,
                    const Json& uploaded_files = nullptr);

// The seed to write: a whole number as given, a negative one replaced by a random draw in
// 0..4294967295 from one shared, locked generator. ValueError / TypeError for a value that
// does not convert or lies above 2^64 - 1.
Json resolve_seed(const Json& seed_val);
// (positive encoder id, negative encoder id), traced back from the samplers.
std::pair<std::optional<std::string>, std::optional<std::string>> find_prompt_encoders(const Json& api_workflow);

// The injectors (in place).
void inject_upscale(Json& api_workflow, const Json& params, const Json& uploaded_files);
void inject_krea2_image(Json& api_workflow, const Json& params, const Json& uploaded_files);
void inject_multi_ref_image(Json& api_workflow, const Json& params, const Json& uploaded_files);
void inject_flux2_image(Json& api_workflow, const Json& params, const Json& uploaded_files);
void inject_flux2_multi_character(Json& api_workflow, const Json& params, const Json& uploaded_files);
void inject_h3_generic(Json& api_workflow, std::string_view tool_id, const Json& params,
                       const Json& uploaded_files);

// The engine length of each frame count (index) a tool's duration and frame rate fields can
// give, for a tool with the rounding note (empty without both fields); null for any other.
Json h3_length_table(std::string_view tool_id);

// The file-name prefix a tool's SaveVideo nodes get ("H3_tool" for a tool without one).
std::string h3_tool_filename_prefix(std::string_view tool_id);

}  // namespace orvane::tools
