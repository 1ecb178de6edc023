/*
 * Holds one constant array of stage rows and answers each question about stages by scanning it, so
 * a stage is added or changed in its row alone. Lookups by name go through find_stage, and a name
 * the table does not hold gets a neutral answer: false, nothing, an empty list or the name itself.
 * Four namespace-level views are computed from the rows once at start-up. stages_built_on walks
 * one of them, STAGE_ORDER, to follow a change down the chain.
 */
#include "core/stage_table.h"

#include <map>

#include <algorithm>

namespace orvane {

namespace {

// The rows hold spans over these arrays, not copies, so the arrays need static storage for as long
// as the table is read.
constexpr std::string_view kFromSetup[] = {"setup"};
constexpr std::string_view kFromOutline[] = {"outline"};
constexpr std::string_view kFromScript[] = {"script"};
constexpr std::string_view kFromOverview[] = {"prompt_overview"};
// Two inputs: a change of either image stage reaches the video stage.
constexpr std::string_view kFromImages[] = {"character_gen", "scene_gen"};
constexpr std::string_view kFromClips[] = {"video_gen"};

// The first entry of each list is the stage's own kind, which the code takes with front(); later
// entries are its extra kinds, so the order matters.
constexpr std::string_view kCharacterKinds[] = {"character_image"};
constexpr std::string_view kSceneKinds[] = {"scene_image"};
constexpr std::string_view kStoryboardKinds[] = {"storyboard_keyframe", "storyboard_image"};
constexpr std::string_view kVideoKinds[] = {"storyboard_video", "storyboard_segment"};

// Constant data, so other tables built at start-up may read it in any order.
constexpr StageInfo kStages[] = {
    {.name = "setup", .order = 0, .label = "立项"},
    {.name = "outline", .order = 1, .file = "outline.json", .inputs = kFromSetup, .label = "大纲"},
    {.name = "script", .order = 2, .file = "script.json", .inputs = kFromOutline, .label = "剧本"},
    {.name = "prompt_overview",
     .order = 3,
     .file = "prompt_overview.json",
     .inputs = kFromScript,
     .label = "提示词总纲"},
    {.name = "character_gen",
     .order = 4,
     .file = "character_gen.json",
     .inputs = kFromOverview,
     .kinds = kCharacterKinds,
     .task_type = "character_three_view",
     .generation = true,
     .label = "人物形象"},
    {.name = "scene_gen",
     .order = 5,
     .file = "scene_gen.json",
     .inputs = kFromOverview,
     .kinds = kSceneKinds,
     .task_type = "scene_image",
     .generation = true,
     .label = "场景图"},
    {.name = "storyboard_gen",
     .order = 6,
     .file = "storyboard_gen.json",
     .inputs = kFromOverview,
     .kinds = kStoryboardKinds,
     .task_type = "storyboard_image",
     .retired = true,
     .label = "分镜图"},
    {.name = "video_gen",
     .order = 7,
     .file = "video_gen.json",
     .inputs = kFromImages,
     .kinds = kVideoKinds,
     .task_type = "storyboard_video",
     .generation = true,
     .label = "视频片段"},
    {.name = "final_delivery",
     .order = 8,
     .file = "final_delivery.md",
     .inputs = kFromClips,
     .text = true,
     .label = "成片交付"},
    {.name = "characters", .file = "characters.json"},
    {.name = "scenes", .file = "scenes.json"},
    {.name = "storyboard", .file = "storyboard.json"},
    {.name = "video_prompts", .file = "video_prompts.json"},
    {.name = "document", .file = "document.md", .text = true},
    {.name = "h3_enhancer"},
};


std::string text(std::string_view v) { return std::string(v); }

// Rows with order above 0 are kept, which drops "setup" (0) and the off-chain rows (-1). Sorting
// goes by the order field, so a row's position in the array does not matter. The retired
// storyboard_gen stays in, at order 6.
std::vector<std::string> chain_order() {
  std::vector<const StageInfo*> rows;
  for (const StageInfo& s : kStages)
    if (s.order > 0) rows.push_back(&s);
  std::sort(rows.begin(), rows.end(), [](const StageInfo* a, const StageInfo* b) { return a->order < b->order; });
  std::vector<std::string> out;
  for (const StageInfo* s : rows) out.push_back(text(s->name));
  return out;
}

// "setup" and "h3_enhancer" name no file and so get no entry here, though stage_file_name still
// answers for them.
Json stage_files() {
  Json out = Json::object();
  for (const StageInfo& s : kStages)
    if (!s.file.empty()) out[text(s.name)] = text(s.file);
  return out;
}

// The generation flag is tested as well as the kinds: storyboard_gen has kinds but is not flagged,
// so it gets no entry.
Json generation_kinds() {
  Json out = Json::object();
  for (const StageInfo& s : kStages)
    if (s.generation && !s.kinds.empty()) out[text(s.name)] = text(s.kinds.front());
  return out;
}

Json generation_extra_kinds() {
  Json out = Json::object();
  for (const StageInfo& s : kStages) {
    // At least two kinds are required, so subspan(1) below is never empty. As the table stands
    // only video_gen passes, giving {"video_gen": ["storyboard_segment"]}.
    if (!s.generation || s.kinds.size() < 2) continue;
    Json extra = Json::array();
    for (auto k : s.kinds.subspan(1)) extra.push_back(text(k));
    out[text(s.name)] = std::move(extra);
  }
  return out;
}

}  // namespace

// These four are filled during dynamic initialization, unlike kStages. A start-up initializer in
// another source file cannot rely on them being ready, nor on stages_built_on, which reads
// STAGE_ORDER.
const std::vector<std::string> STAGE_ORDER = chain_order();
const Json STAGE_FILES = stage_files();
const Json GEN_STAGE_KIND = generation_kinds();
const Json GEN_STAGE_EXTRA_KINDS = generation_extra_kinds();

std::span<const StageInfo> stage_table() { return kStages; }

// The pointer leads into the constant table, so it stays valid for the whole run and the caller
// does not free it. Names match exactly, case included.
const StageInfo* find_stage(std::string_view stage) {
  for (const StageInfo& s : kStages)
    if (s.name == stage) return &s;
  return nullptr;
}

// The generation flag plays no part here, so "storyboard_image" still leads to the retired
// storyboard_gen. A kind listed in two rows would go to the earlier one.
std::optional<std::string> stage_of_kind(std::string_view kind) {
  for (const StageInfo& s : kStages)
    if (std::find(s.kinds.begin(), s.kinds.end(), kind) != s.kinds.end()) return text(s.name);
  return std::nullopt;
}

std::optional<std::string> generation_kind(std::string_view stage) {
  const StageInfo* s = find_stage(stage);
  if (!s || !s->generation || s->kinds.empty()) return std::nullopt;
  return text(s->kinds.front());
}

// "character_gen" gives "character_three_view", while "script", whose row has no type, gives
// "script". An unknown name also comes back unchanged.
std::string stage_task_type(const std::string& stage) {
  const StageInfo* s = find_stage(stage);
  return s && !s->task_type.empty() ? text(s->task_type) : stage;
}

bool is_generation_stage(std::string_view stage) {
  const StageInfo* s = find_stage(stage);
  return s && s->generation;
}

std::vector<std::string> stage_inputs(std::string_view stage) {
  std::vector<std::string> out;
  if (const StageInfo* s = find_stage(stage))
    for (auto i : s->inputs) out.push_back(text(i));
  return out;
}

// Collects followers in one forward pass: a stage joins when one of its inputs is already in
// changed, and then counts as changed itself. One pass is enough because each row's inputs have a
// lower order than the row. For "scene_gen", video_gen joins through its input and final_delivery
// through video_gen.
std::vector<std::string> stages_built_on(std::string_view stage) {
  std::vector<std::string> out;
  std::vector<std::string> changed = {text(stage)};
  for (const auto& name : STAGE_ORDER) {
    // No null check is needed, as the names in STAGE_ORDER come from the table itself.
    const StageInfo* s = find_stage(name);
    const bool fed = std::any_of(s->inputs.begin(), s->inputs.end(), [&](std::string_view i) {
      return std::find(changed.begin(), changed.end(), i) != changed.end();
    });
    if (!fed || name == stage) continue;
    out.push_back(name);
    changed.push_back(name);
  }
  return out;
}

std::string stage_label(std::string_view stage) {
  const StageInfo* s = find_stage(stage);
  return s && !s->label.empty() ? text(s->label) : text(stage);
}

// Order 0 counts, so "setup" is a chain stage here although STAGE_ORDER leaves it out.
bool is_chain_stage(std::string_view stage) {
  const StageInfo* s = find_stage(stage);
  return s && s->order >= 0;
}

// An unlisted status is shown as it came, and an empty one gets the label for unknown.
std::string stage_status_label(std::string_view status) {
  static const std::map<std::string_view, std::string_view> kLabels = {
      {"pending", "待生成"},   {"generating", "生成中"}, {"self_checking", "自检中"},
      {"awaiting_confirm", "待确认"}, {"confirmed", "已确认"}, {"done", "已完成"},
      {"failed", "失败"}, {"stopping", "停止中"}};
  auto it = kLabels.find(status);
  return it != kLabels.end() ? text(it->second) : status.empty() ? std::string("未知") : text(status);
}

// Kept apart from the stage statuses because the two sets of words differ: "done" has a label
// there but passes through unchanged here.
std::string asset_state_label(std::string_view state) {
  static const std::map<std::string_view, std::string_view> kLabels = {
      {"prompt_ready", "待生成"}, {"queued", "排队中"}, {"generating", "生成中"},
      {"generated", "已生成"},    {"confirmed", "已确认"}, {"failed", "失败"}};
  auto it = kLabels.find(state);
  return it != kLabels.end() ? text(it->second) : state.empty() ? std::string("未知") : text(state);
}

bool is_retired_stage(std::string_view stage) {
  const StageInfo* s = find_stage(stage);
  return s && s->retired;
}

// Fallbacks are already applied in the output: "setup" gets the file "setup.json", an off-chain
// row gets its name as label, and a missing workflow type becomes null.
Json stage_table_json() {
  Json rows = Json::array();
  for (const StageInfo& s : kStages) {
    Json kinds = Json::array();
    for (auto k : s.kinds) kinds.push_back(text(k));
    Json inputs = Json::array();
    for (auto i : s.inputs) inputs.push_back(text(i));
    rows.push_back({{"name", text(s.name)},
                    {"order", s.order},
                    {"file", stage_file_name(text(s.name))},
                    {"inputs", std::move(inputs)},
                    {"kinds", std::move(kinds)},
                    {"task_type", s.task_type.empty() ? Json(nullptr) : Json(text(s.task_type))},
                    {"generation", s.generation},
                    {"text", s.text},
                    {"retired", s.retired},
                    {"label", stage_label(s.name)}});
  }
  return Json{{"stages", std::move(rows)}};
}

std::string stage_file_name(const std::string& stage) {
  const StageInfo* s = find_stage(stage);
  if (s && !s->file.empty()) return text(s->file);
  return stage + ".json";
}

bool is_text_stage(const std::string& stage) {
  const StageInfo* s = find_stage(stage);
  return s && s->text;
}

}  // namespace orvane
