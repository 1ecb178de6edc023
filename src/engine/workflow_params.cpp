/*
 * Builds parameter schemas and their defaults from one embedded JSON text, and reads and writes
 * the values a project has chosen for a stage. The tables depend on each other: the text is parsed
 * once, the engine table is assembled from it, and the defaults and stage tables draw on that.
 * Lookups try the engine first and fall back to the stage, in the same key order for schemas and
 * defaults. WorkflowParams asks the registry for the engine behind a stored reg_key and lays the
 * stored values over that engine's defaults; set and clear finish with the same read.
 */
#include "engine/workflow_params.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/errors.h"
#include "base/fs.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "engine/workflow_registry.h"

namespace orvane::engine {

namespace {

// The six base schemas and the four resolution selects of the character and scene images,
// each entry's fields in the order the page receives them.
const char* const kTableText = R"JSON(
{"schemas": {
"KREA2_PARAM_SCHEMA": [
  {"key": "width", "label": "宽度", "type": "int", "min": 256, "max": 2048, "default": 1280, "step": 64, "group": "分辨率", "hint": "默认横屏 1280x720"},
  {"key": "height", "label": "高度", "type": "int", "min": 256, "max": 2048, "default": 720, "step": 64, "group": "分辨率", "hint": "默认横屏 1280x720"},
  {"key": "cfg", "label": "CFG", "type": "float", "min": 0.0, "max": 20.0, "default": 1.0, "step": 0.1, "group": "采样器", "hint": "Krea2 Turbo官方推荐0.0-1.0（蒸馏模型）"},
  {"key": "steps", "label": "步数", "type": "int", "min": 4, "max": 50, "default": 8, "step": 1, "group": "采样器", "hint": "Krea2建议4-12步"},
  {"key": "sampler_name", "label": "采样器", "type": "select", "options": ["euler", "euler_ancestral", "dpmpp_2m", "dpmpp_2m_sde", "dpmpp_sde", "ddim", "uni_pc"], "default": "euler", "group": "采样器"},
  {"key": "scheduler", "label": "调度器", "type": "select", "options": ["normal", "karras", "exponential", "sgm_uniform", "simple"], "default": "simple", "group": "采样器"},
  {"key": "denoise", "label": "去噪强度", "type": "float", "min": 0.0, "max": 1.0, "default": 1.0, "step": 0.05, "group": "采样器", "hint": "1.0=完全重生成"},
  {"key": "seed", "label": "种子", "type": "int", "min": -1, "max": 4294967295, "default": -1, "step": 1, "group": "其他", "hint": "-1=随机,固定种子可复现"}
],
"FLUX2_PARAM_SCHEMA": [
  {"key": "width", "label": "宽度", "type": "int", "min": 256, "max": 2048, "default": 1280, "step": 64, "group": "分辨率", "hint": "默认横屏 1280x720"},
  {"key": "height", "label": "高度", "type": "int", "min": 256, "max": 2048, "default": 720, "step": 64, "group": "分辨率", "hint": "默认横屏 1280x720"},
  {"key": "cfg", "label": "CFG", "type": "float", "min": 1.0, "max": 20.0, "default": 3.5, "step": 0.5, "group": "采样器", "hint": "提示词权重,越高越遵循提示词"},
  {"key": "steps", "label": "步数", "type": "int", "min": 4, "max": 50, "default": 20, "step": 1, "group": "采样器", "hint": "采样步数,越多越精细但越慢"},
  {"key": "sampler_name", "label": "采样器", "type": "select", "options": ["euler", "euler_ancestral", "dpmpp_2m", "dpmpp_2m_sde", "dpmpp_sde", "ddim", "uni_pc"], "default": "euler", "group": "采样器"},
  {"key": "scheduler", "label": "调度器", "type": "select", "options": ["normal", "karras", "exponential", "sgm_uniform", "simple"], "default": "normal", "group": "采样器"},
  {"key": "denoise", "label": "去噪强度", "type": "float", "min": 0.0, "max": 1.0, "default": 1.0, "step": 0.05, "group": "采样器", "hint": "1.0=完全重生成,<1.0=图生图"},
  {"key": "seed", "label": "种子", "type": "int", "min": -1, "max": 4294967295, "default": -1, "step": 1, "group": "其他", "hint": "-1=随机,固定种子可复现"}
],
"QWEN_MULTIREF_PARAM_SCHEMA": [
  {"key": "width", "label": "宽度", "type": "int", "min": 256, "max": 2048, "default": 1328, "step": 8, "group": "分辨率", "hint": "Qwen多图默认 1328x768"},
  {"key": "height", "label": "高度", "type": "int", "min": 256, "max": 2048, "default": 768, "step": 8, "group": "分辨率", "hint": "Qwen多图默认 1328x768"},
  {"key": "cfg", "label": "CFG", "type": "float", "min": 1.0, "max": 20.0, "default": 1.3, "step": 0.1, "group": "采样器", "hint": "Qwen lightning建议cfg=1.3(1.0输出空间窄抽卡差异小,1.3提升构图服从度与多样性)"},
  {"key": "steps", "label": "步数", "type": "int", "min": 4, "max": 50, "default": 4, "step": 1, "group": "采样器", "hint": "Qwen lightning建议4步"},
  {"key": "sampler_name", "label": "采样器", "type": "select", "options": ["euler", "euler_ancestral", "dpmpp_2m", "dpmpp_2m_sde", "dpmpp_sde", "ddim", "uni_pc"], "default": "euler", "group": "采样器"},
  {"key": "scheduler", "label": "调度器", "type": "select", "options": ["normal", "karras", "exponential", "sgm_uniform", "simple"], "default": "simple", "group": "采样器"},
  {"key": "denoise", "label": "去噪强度", "type": "float", "min": 0.0, "max": 1.0, "default": 1.0, "step": 0.05, "group": "采样器", "hint": "1.0=完全重生成"},
  {"key": "seed", "label": "种子", "type": "int", "min": -1, "max": 4294967295, "default": -1, "step": 1, "group": "其他", "hint": "-1=随机,固定种子可复现"}
],
"VIDEO_PARAM_SCHEMA": [
  {"key": "width", "label": "分辨率", "type": "select", "options": [848, 1280, 1536, 1920, 480, 720, 864, 1080], "option_labels": ["848x480 (横屏480P·默认·降内存)", "1280x720 (横屏720P)", "1536x864 (横屏864P)", "1920x1080 (横屏1080P·高显存)", "480x848 (竖屏480P·降内存)", "720x1280 (竖屏720P)", "864x1536 (竖屏864P)", "1080x1920 (竖屏1080P·高显存)"], "default": 848, "group": "分辨率", "hint": "LTX2.3仅支持预设分辨率(16倍数)，横屏/竖屏均可选择", "pair_with": "height", "pair_map": {"848": 480, "1280": 720, "1536": 864, "1920": 1080, "480": 848, "720": 1280, "864": 1536, "1080": 1920}},
  {"key": "height", "label": "高度(自动联动)", "type": "select", "options": [480, 720, 864, 1080, 848, 1280, 1536, 1920], "default": 480, "group": "分辨率", "hint": "由分辨率选择自动联动，无需手动设置"},
  {"key": "cfg", "label": "CFG", "type": "float", "min": 1.0, "max": 20.0, "default": 3.5, "step": 0.5, "group": "采样器", "hint": "提示词权重"},
  {"key": "steps", "label": "步数", "type": "int", "min": 5, "max": 50, "default": 20, "step": 1, "group": "采样器", "hint": "采样步数"},
  {"key": "sampler_name", "label": "采样器", "type": "select", "options": ["euler", "euler_ancestral", "dpmpp_2m", "dpmpp_2m_sde", "dpmpp_sde", "ddim", "uni_pc"], "default": "euler", "group": "采样器"},
  {"key": "scheduler", "label": "调度器", "type": "select", "options": ["normal", "karras", "exponential", "sgm_uniform", "simple"], "default": "normal", "group": "采样器"},
  {"key": "denoise", "label": "去噪强度", "type": "float", "min": 0.0, "max": 1.0, "default": 1.0, "step": 0.05, "group": "采样器", "hint": "1.0=完全重生成"},
  {"key": "seed", "label": "种子", "type": "int", "min": -1, "max": 4294967295, "default": -1, "step": 1, "group": "其他", "hint": "-1=随机,固定种子可复现"}
],
"LTX_SEALED_PARAM_SCHEMA": [
  {"key": "duration_sec", "label": "时长(秒)·0=按分镜自动", "type": "int", "min": 0, "max": 60, "default": 0, "step": 1, "group": "视频", "hint": "0=按分镜规划时长自动(每个镜头不同)，>0=手动统一覆盖所有镜头"},
  {"key": "resolution", "label": "分辨率", "type": "select", "options": [720, 960, 1160, 1451], "option_labels": ["960×540 (720·最低)", "1280×720 (960·默认)", "1536×864 (1160)", "1920×1080 (1451·高显存)"], "default": 960, "group": "视频", "hint": "选择预设值，工作流内部自动换算到最接近的分辨率"},
  {"key": "fps", "label": "帧率(FPS)", "type": "int", "min": 15, "max": 30, "default": 30, "step": 1, "group": "采样器", "hint": "输出视频帧率，默认30fps"},
  {"key": "cfg", "label": "CFG权重", "type": "float", "min": 1.0, "max": 10.0, "default": 1.0, "step": 0.1, "group": "采样器", "hint": "提示词权重，LTX2.3建议1.0"},
  {"key": "steps", "label": "采样步数", "type": "int", "min": 4, "max": 50, "default": 8, "step": 1, "group": "采样器", "hint": "采样步数，LTX2.3蒸馏模型建议6-10步"},
  {"key": "sampler_name", "label": "采样器", "type": "select", "options": ["euler", "euler_ancestral", "dpmpp_2m", "dpmpp_2m_sde", "dpmpp_sde", "ddim", "uni_pc"], "default": "euler_ancestral", "group": "采样器"},
  {"key": "scheduler", "label": "调度器", "type": "select", "options": ["normal", "karras", "exponential", "sgm_uniform", "simple", "linear_quadratic", "beta"], "default": "linear_quadratic", "group": "采样器", "hint": "LTX2.3建议linear_quadratic"},
  {"key": "denoise", "label": "去噪强度", "type": "float", "min": 0.0, "max": 1.0, "default": 1.0, "step": 0.05, "group": "采样器", "hint": "1.0=完全重生成"},
  {"key": "lora_strength", "label": "LoRA强度", "type": "float", "min": 0.0, "max": 2.0, "default": 0.7, "step": 0.05, "group": "模型", "hint": "LTX2.3运动LoRA强度，默认0.7"},
  {"key": "first_frame_strength", "label": "首帧动作权重", "type": "float", "min": 0.0, "max": 2.0, "default": 1.0, "step": 0.05, "group": "首尾帧动作", "hint": "首帧（起始关键帧）对生成视频的动作控制强度，1.0=标准，>1.0=更遵循首帧动作，<1.0=更自由"},
  {"key": "last_frame_strength", "label": "尾帧动作权重", "type": "float", "min": 0.0, "max": 2.0, "default": 1.0, "step": 0.05, "group": "首尾帧动作", "hint": "尾帧（结束关键帧）对生成视频的动作控制强度，1.0=标准，>1.0=更遵循尾帧动作，<1.0=更自由"},
  {"key": "seed", "label": "种子", "type": "int", "min": -1, "max": 4294967295, "default": -1, "step": 1, "group": "其他", "hint": "-1=随机,固定种子可复现"}
],
"H3_PARAM_SCHEMA": [
  {"key": "h3_duration_sec", "label": "时长(秒)·0=按分镜自动", "type": "float", "min": 0.0, "max": 15.0, "default": 0, "step": 0.1, "group": "视频", "hint": "0=按分镜规划时长自动；0.2-15秒手动覆盖。H3 length≡5(mod17)，自动换算到最近可用值"},
  {"key": "h3_steps", "label": "采样步数", "type": "int", "min": 10, "max": 50, "default": 20, "step": 1, "group": "采样器", "hint": "H3建议20步（ComfyUI官方默认，res_multistep采样器+simple调度器）"},
  {"key": "h3_seed", "label": "种子", "type": "int", "min": -1, "max": 4294967295, "default": -1, "step": 1, "group": "其他", "hint": "-1=随机,固定种子可复现"}
]
},
"resolution_selects": {
"three_view_width": {"key": "width", "label": "三视图分辨率", "type": "select", "options": [1536, 1920, 2304, 2688, 2880], "option_labels": ["1536×512 (3:1·快速·省显存·每视角512×512)", "1920×640 (3:1·标准·每视角640×640)", "2304×768 (3:1·高清推荐·每视角768×768)", "2688×896 (3:1·超清·每视角896×896)", "2880×960 (3:1·最高·高显存·每视角960×960)"], "default": 2304, "group": "分辨率", "hint": "★三视图专用3:1横版比例，每个裁切块=width/3×height，越接近正方形后续视频参考越清晰不脸崩", "pair_with": "height", "pair_map": {"1536": 512, "1920": 640, "2304": 768, "2688": 896, "2880": 960}},
"three_view_height": {"key": "height", "label": "高度(自动联动)", "type": "select", "options": [512, 640, 768, 896, 960], "default": 768, "group": "分辨率", "hint": "由分辨率选择自动联动，无需手动设置"},
"scene_width": {"key": "width", "label": "场景图分辨率", "type": "select", "options": [1280, 1536, 1920], "option_labels": ["1280×720 (16:9·标准·720P)", "1536×864 (16:9·高清推荐)", "1920×1080 (16:9·全高清·1080P)"], "default": 1536, "group": "分辨率", "hint": "场景图为分镜图/视频生成提供背景参考，高分辨率减少模糊脸崩", "pair_with": "height", "pair_map": {"1280": 720, "1536": 864, "1920": 1080}},
"scene_height": {"key": "height", "label": "高度(自动联动)", "type": "select", "options": [720, 864, 1080], "default": 864, "group": "分辨率", "hint": "由分辨率选择自动联动，无需手动设置"}
}}
)JSON";

const Json& table() {
  // A function-local static is parsed at the first call, once even when threads race, and lives
  // until the program ends. The other tables can therefore hold or return references into it.
  static const Json t = Json::parse(kTableText);
  return t;
}

// at() throws for a name that is not in the text, so a misspelt schema name fails when the table
// is built instead of giving an empty form.
const Json& base_schema(const char* name) { return table().at("schemas").at(name); }

// Two resolution selects, then entries 3 to 8 of the base schema.
Json with_resolution(const char* width, const char* height, const char* base) {
  const Json& selects = table().at("resolution_selects");
  // The order matters: the width select carries the pair_map that sets the height, so the page
  // gets it before the height it drives.
  Json out = Json::array({selects.at(width), selects.at(height)});
  const Json& b = base_schema(base);
  // Starting at 2 drops the base schema's own width and height, which must therefore stay its
  // first two entries. With KREA2 that leaves cfg to seed, six entries, and eight in all with the
  // two selects; a new entry placed ahead of them would be dropped and a second height let
  // through.
  for (size_t i = 2; i < b.size(); ++i) out.push_back(b[i]);
  return out;
}

// Keys holding a colon are the combined "<stage>:<engine>" forms that choose() tries first; the
// rest are bare engine ids. A key added here appears in the defaults table too, because
// defaults_map() walks this one.
const Json& engine_map() {
  static const Json m = [] {
    Json m = Json::object();
    m["krea2"] = base_schema("KREA2_PARAM_SCHEMA");
    m["qwen_multiref"] = base_schema("QWEN_MULTIREF_PARAM_SCHEMA");
    m["flux2"] = base_schema("FLUX2_PARAM_SCHEMA");
    m["ltx"] = base_schema("VIDEO_PARAM_SCHEMA");
    m["ltx_sealed"] = base_schema("LTX_SEALED_PARAM_SCHEMA");
    m["wan22"] = base_schema("VIDEO_PARAM_SCHEMA");
    // The four H3 variants share one schema, whose keys carry the h3_ prefix, so their values do
    // not collide with the plain steps and seed of other engines when both are stored for one
    // stage.
    for (const char* h3 : {"h3_t2va", "h3_i2v", "h3_fl2v", "h3_ref2va"}) m[h3] = base_schema("H3_PARAM_SCHEMA");
    m["character_gen:krea2"] = with_resolution("three_view_width", "three_view_height", "KREA2_PARAM_SCHEMA");
    m["character_gen:flux2"] = with_resolution("three_view_width", "three_view_height", "FLUX2_PARAM_SCHEMA");
    m["scene_gen:krea2"] = with_resolution("scene_width", "scene_height", "KREA2_PARAM_SCHEMA");
    m["scene_gen:flux2"] = with_resolution("scene_width", "scene_height", "FLUX2_PARAM_SCHEMA");
    return m;
  }();
  return m;
}

// Reduces a schema to what a fresh form would hold. The scene selects, for example, give width
// 1536 and height 864, followed by the base schema's cfg, steps and so on. An entry without a
// default makes at() throw.
Json defaults_of(const Json& schema) {
  Json d = Json::object();
  for (const auto& e : schema) d[e.at("key").get<std::string>()] = e.at("default");
  return d;
}

const Json& defaults_map() {
  static const Json m = [] {
    Json d = Json::object();
    // Deriving the defaults from the finished schemas keeps the two tables on the same keys, so
    // get_param_schema and get_default_params settle on the same entry for the same arguments.
    for (const auto& [k, schema] : engine_map().items()) d[k] = defaults_of(schema);
    return d;
  }();
  return m;
}

const Json& stage_map() {
  // These are the schemas used when no engine is known. Character and scene images take the krea2
  // forms with their own resolution selects, not the bare krea2 schema. The key order here is also
  // the order in which get_all_params visits the stages.
  static const Json m = Json{{"character_gen", engine_map().at("character_gen:krea2")},
                             {"scene_gen", engine_map().at("scene_gen:krea2")},
                             {"storyboard_gen", base_schema("FLUX2_PARAM_SCHEMA")},
                             {"video_gen", base_schema("H3_PARAM_SCHEMA")}};
  return m;
}

const Json& kind_to_stage() {
  static const Json m = [] {
    Json out = Json::object();
    // Turns the stage table round, from a stage with its kinds to a kind with its stage. Were a
    // kind listed under two stages, the later one would win, since the assignment replaces the
    // earlier value.
    for (const StageInfo& s : stage_table())
      for (auto kind : s.kinds) out[std::string(kind)] = std::string(s.name);
    return out;
  }();
  return m;
}

// The schema (or defaults) for the stage and engine: combined key, engine, stage, FLUX2.
const Json& choose(const Json& by_engine, const std::string& stage, const std::string& engine) {
  // The combined key has to be tried before the bare engine. For scene_gen with krea2 it finds
  // "scene_gen:krea2" and its 1536x864 default, while storyboard_gen with krea2 has no combined
  // key and gets plain "krea2" with 1280x720.
  if (!engine.empty()) {
    auto combined = by_engine.find(stage + ":" + engine);
    if (combined != by_engine.end()) return *combined;
    auto alone = by_engine.find(engine);
    if (alone != by_engine.end()) return *alone;
  }
  // A shared null tells the caller that no engine entry matched; the fall back to the stage and
  // then to FLUX2 is done by the callers through stage_schema(). It is static because a reference
  // to it is returned.
  static const Json none;
  return none;
}

const Json& stage_schema(const std::string& stage) {
  auto it = stage_map().find(stage);
  return it != stage_map().end() ? *it : base_schema("FLUX2_PARAM_SCHEMA");
}

// Gives choose() a text whatever the registry holds under "engine". Null becomes "", which skips
// the engine lookup, and another kind of value becomes its str() text, which normally matches no
// key and so leads to the stage schema.
std::string engine_text(const Json& engine) {
  if (engine.is_null()) return "";
  return engine.is_string() ? engine.get<std::string>() : py::str(engine);
}

// The result can refer into meta, so meta must outlive it; get_params keeps its meta in a local
// for that reason. A workflow_params or stage entry of the wrong kind reads as an empty record, so
// damaged settings show up as defaults and not as an error.
const Json& stage_entry(const Json& meta, const std::string& stage) {
  static const Json empty = Json::object();
  const Json& wp = jget(meta, "workflow_params");
  const Json& entry = wp.is_object() ? jget(wp, stage) : wp;
  return entry.is_object() ? entry : empty;
}

}  // namespace

// constinit makes the compiler reject a start-up initialiser for these objects. They hold only the
// function that makes the table, so it does not matter which unit's globals are set up first.
constinit const JsonTable ENGINE_SCHEMA_MAP(engine_map);
constinit const JsonTable STAGE_SCHEMA_MAP(stage_map);
constinit const JsonTable ENGINE_DEFAULT_PARAMS(defaults_map);
constinit const JsonTable STAGE_KIND_TO_STAGE(kind_to_stage);

Json get_param_schema(const std::string& stage, const std::string& engine) {
  const Json& chosen = choose(engine_map(), stage, engine);
  return chosen.is_null() ? stage_schema(stage) : chosen;
}

Json get_default_params(const std::string& stage, const std::string& engine) {
  const Json& chosen = choose(defaults_map(), stage, engine);
  // An unmatched engine has no ready-made entry, so the defaults are worked out from the same
  // stage schema that get_param_schema would return.
  return chosen.is_null() ? defaults_of(stage_schema(stage)) : chosen;
}

int64_t h3_length_of_frames(double frames) {
  // This must come before the arithmetic: NaN passes through clamp unchanged, and converting it to
  // an integer is undefined.
  if (std::isnan(frames) || std::isinf(frames)) throw ValueError("cannot convert float " + py::float_repr(frames) + " to integer");
  // nearbyint follows the current rounding mode, by default ties to even: 8.5 frames give 0.5 and
  // k = 0, while 25.5 frames give 1.5 and k = 2.
  const double k = std::nearbyint(frames / 17);
  // 120 frames give k = 7 and a length of 124. Both bounds lie on the grid (345 = 5 + 17 * 20), so
  // clamping never leaves it: 360 frames give k = 21, then 362, then 345. Clamping while still a
  // double also keeps a huge count from overflowing the integer.
  return static_cast<int64_t>(std::clamp(k * 17 + 5, 5.0, 345.0));
}

int64_t duration_to_length(double sec) {
  // Zero, negative values and minus infinity end here with the shortest length. NaN compares false
  // and goes on to the check in h3_length_of_frames, which throws.
  if (sec <= 0.2) return 5;
  return h3_length_of_frames(sec * 24);
}

int64_t duration_to_length(const Json& sec) {
  // A JSON boolean is not a number to is_number(), so it has to be handled first or it would be
  // refused. True counts as one second: 24 frames, k = 1, length 22.
  if (sec.is_boolean()) return duration_to_length(sec.get<bool>() ? 1.0 : 0.0);
  if (!sec.is_number())
    throw TypeError("'<=' not supported between instances of '" + std::string(sec.is_string() ? "str" : sec.type_name()) +
                    "' and 'float'");
  return duration_to_length(sec.get<double>());
}

// Both are kept as references, so the store and the registry must outlive this object.
WorkflowParams::WorkflowParams(ProjectStore& store, WorkflowRegistry& registry) : store_(store), registry_(registry) {}

Json WorkflowParams::get_params(const std::string& pid, const std::string& stage) {
  const Json meta = store_.get_meta(pid);
  // entry points into the local meta, which is why meta is held by name for the whole function.
  const Json& entry = stage_entry(meta, stage);
  const Json reg_key = jget(entry, "reg_key");
  const Json workflow_file = jget(entry, "workflow_file");
  Json engine = nullptr;
  // Only a stored variant can name an engine. Without one, with an unknown one, or when the
  // registry throws, engine stays null and the stage's own defaults apply, so a registry failure
  // does not stop the settings from being read.
  if (reg_key.is_string() && !reg_key.get_ref<const std::string&>().empty()) {
    try {
      Json task = registry_.get_task(reg_key.get<std::string>());
      if (task.is_object() && !task.empty()) engine = jget(task, "engine");
    } catch (const std::exception&) {
      engine = nullptr;
    }
  }
  Json params = get_default_params(stage, engine_text(engine));
  const Json& stored = jget(entry, "params");
  if (stored.is_object())
    for (const auto& [k, v] : stored.items()) params[k] = v;
  Json out = Json::object();
  out["reg_key"] = reg_key;
  out["workflow_file"] = workflow_file;
  out["params"] = std::move(params);
  out["engine"] = std::move(engine);
  return out;
}

Json WorkflowParams::set_params(const std::string& pid, const std::string& stage, const Json& reg_key,
                                const Json& workflow_file, const Json& params) {
  // A chosen file becomes a path later: only a plain file name is taken.
  if (!workflow_file.is_null()) {
    // The empty string is let through because it is the request to clear the choice; it is turned
    // into null further down.
    const bool ok = workflow_file.is_string() &&
                    (workflow_file.get_ref<const std::string&>().empty() ||
                     is_plain_name(workflow_file.get_ref<const std::string&>()));
    if (!ok) throw ValueError("工作流文件名无效: " + py::str(workflow_file));
  }
  // Arguments are checked before update_meta is called, so a refused call has not touched the
  // project.
  if (!params.is_null() && !params.is_object()) throw TypeError("params 必须是对象");
  // Clearing stores an explicit null and keeps the key. A null argument is different: it skips the
  // assignment below and leaves the old value.
  auto choice = [](const Json& v) { return truthy(v) ? v : Json(nullptr); };
  store_.update_meta(pid, [&](Json& meta) {
    if (!meta.contains("workflow_params")) meta["workflow_params"] = Json::object();
    Json& wp = meta["workflow_params"];
    // A workflow_params or stage entry of another kind is refused, not replaced, so whatever it
    // holds is kept.
    if (!wp.is_object()) throw TypeError("workflow_params 不是对象");
    if (!wp.contains(stage)) wp[stage] = Json::object();
    Json& entry = wp[stage];
    if (!entry.is_object()) throw TypeError("workflow_params." + stage + " 不是对象");
    if (!reg_key.is_null()) entry["reg_key"] = choice(reg_key);
    if (!workflow_file.is_null()) entry["workflow_file"] = choice(workflow_file);
    if (!params.is_null()) {
      // Here a params value that is not an object is replaced by an empty one, unlike the two
      // levels above, which throw.
      if (!entry.contains("params") || !entry["params"].is_object()) entry["params"] = Json::object();
      // The merge goes one level deep and cannot remove a key: sending {steps: 12} changes steps
      // and keeps a stored cfg. Going back to the defaults takes clear_params.
      for (const auto& [k, v] : params.items()) entry["params"][k] = v;
    }
  });
  return get_params(pid, stage);
}

Json WorkflowParams::clear_params(const std::string& pid, const std::string& stage) {
  const Json meta = store_.get_meta(pid);
  const Json& wp = jget(meta, "workflow_params");
  // This first look avoids a write when there is nothing to remove.
  if (wp.is_object() && wp.contains(stage)) {
    store_.update_meta(pid, [&](Json& m) {
      // The meta is looked at again because it may have changed since the read above; if the stage
      // is already gone, erase does nothing.
      auto it = m.find("workflow_params");
      if (it != m.end() && it->is_object()) it->erase(stage);
    });
  }
  return get_params(pid, stage);
}

Json WorkflowParams::get_all_params(const std::string& pid) {
  Json out = Json::object();
  // Each stage reads the project's meta anew, so a change made between two rounds can show in the
  // later stages only.
  for (const auto& [stage, schema] : stage_map().items()) out[stage] = get_params(pid, stage);
  return out;
}

}  // namespace orvane::engine
