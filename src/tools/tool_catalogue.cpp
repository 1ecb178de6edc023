// The tool table, the workflow file of each workflow tool and the run-time file choices.
#include <system_error>

#include "engine/workflow_registry.h"
#include "engine/workflow_store.h"
#include "tools/tool_inject_detail.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {

namespace {

Json meta(const char* name, const char* icon, const char* description, const char* input_type,
          const char* input_accept, const char* input_label) {
  return Json{{"name", name},
              {"icon", icon},
              {"description", description},
              {"input_type", input_type},
              {"input_accept", input_accept},
              {"input_label", input_label}};
}

constexpr const char* kImageExts = ".png,.jpg,.jpeg,.webp";

Json build_meta() {
  Json m = Json::object();
  m["upscale"] = meta("放大超清", "\U0001F4D0", "图片/视频AI放大超清，支持ESRGAN 4x放大+细节增强", "file",
                      ".png,.jpg,.jpeg,.webp,.mp4,.avi,.mov,.mkv", "上传图片或视频");
  m["text_to_image"] = meta("Krea2文生图", "\U0001F3A8",
                            "Krea2 Turbo 文生图，支持横屏1920×1080/竖屏1080×1920高清输出，8步快速生成", "none", "", "");
  m["multi_ref_image"] = meta("多图参考生图", "\U0001F5BC",
                              "Flux2多图参考生图，上传1-5张参考图，结合提示词生成新图片", "image", kImageExts,
                              "上传1-5张参考图片");
  m["flux2_image"] = meta("Flux2单图生图", "\U0001F3A8",
                          "Flux2单图生图，上传一张图片+提示词，AI按提示重新生成相似构图的新图片", "image", kImageExts,
                          "上传源图片");
  m["flux2_multi_character"] =
      meta("Flux2多角色分镜图", "\U0001F3AD",
           "上传5-7张角色/场景参考图+提示词，生成多角色同框分镜图（Flux2引擎，自动选择5/6/7图工作流）", "multi",
           kImageExts, "上传5-7张参考图（人物三视图+场景图，按顺序）");
  m["h3_i2v"] = meta("H3首帧图生视频", "\U0001F3AC",
                     "H3_i2v 首帧图生视频（替代LTX2.3图生视频），上传一张图片作为首帧，生成高质量视频", "image",
                     kImageExts, "上传首帧图片");
  m["h3_fl2v"] = meta("H3首尾帧生视频", "\U0001F39E",
                      "H3_fl2v 首尾帧生视频（替代LTX2.3首尾帧），上传首帧+尾帧，生成自然过渡视频", "multi",
                      kImageExts, "上传首帧和尾帧图片（按顺序）");
  m["h3_ref2va"] = meta("H3参考图生视频", "\U0001F3AF",
                        "H3_ref2va 参考图生视频（替代LTX2.3-MSR），最多支持9张参考图（角色三视图+场景分镜），角色一致性最佳",
                        "multi", kImageExts, "上传1-9张参考图（角色三视图+场景分镜）");
  m["h3_t2va"] = meta("H3文生视频", "\u2728", "H3_t2va 文生视频（新能力），输入提示词直接生成视频，无需参考图", "none",
                      "", "");
  m["character_sheet"] = meta("三视图角色表", "\U0001F464",
                              "CharacterSheet LoRA 生成角色三视图（正/侧/背），用于H3参考图生视频的角色一致性保障", "none",
                              "", "");
  m["storyboard_grid"] = meta("九宫格分镜图", "\U0001F3B4",
                              "Regional Prompter 3x3 九宫格分镜图，每格独立提示词，最多9个分镜一图呈现", "image",
                              kImageExts, "可选：上传角色三视图作为参考");
  m["h3_unified"] = meta("H3联动生视频", "\U0001F680",
                         "组合工具：三视图角色表→九宫格分镜→H3参考图生视频，一气呵成生成角色一致性的分镜视频", "none",
                         "", "");
  m["llm_outline"] = meta("LLM大纲", "\U0001F4DD",
                          "调用本地LLM生成短剧大纲。需连线上游项目立项文本，输出文本自动注入下游。", "none", "", "");
  m["llm_script"] = meta("LLM剧本", "\U0001F4D6", "调用本地LLM生成剧本。需连线上游大纲文本，输出文本自动注入下游。",
                         "none", "", "");
  m["llm_prompt_overview"] =
      meta("LLM提示词总纲", "\U0001F5C2",
           "调用本地LLM生成提示词总纲（角色/场景/分镜）。需连线上游剧本文本，输出可注入下游生图节点。", "none", "", "");
  m["llm_extract"] =
      meta("LLM提取", "\U0001F50D",
           "调用本地LLM从提示词总纲中提取角色/场景描述。需连线上游总纲文本，输出注入下游生图节点。", "none", "", "");
  m["batch_storyboard"] =
      meta("分镜批量生成", "\U0001F3AC",
           "端到端分镜生成：接收上游剧本/总纲文本，LLM自动拆分分镜，循环生成场景图+H3视频，自动合并为完整视频。"
           "无论多少角色场景都能按剧情生成。",
           "none", "", "");
  m["video_concat"] = meta("视频合并", "\U0001F39E",
                           "接收多个上游视频（多条连线汇聚），按顺序用ffmpeg合并为一个完整视频。支持规格不一致时自动重编码。",
                           "none", "", "");
  m["out_final"] = meta("导出完整作品", "\U0001F3C6",
                        "接收上游视频（通常来自「分镜批量生成」或「视频合并」），复制到作品导出目录，完成最终交付。",
                        "none", "", "");
  return m;
}

Json build_workflows() {
  Json w = Json::object();
  w["upscale"] = "【软件专用】放大超清.json";
  w["text_to_image"] = KREA2_WORKFLOW_DEFAULT;
  w["multi_ref_image"] = FLUX2_MULTI_CHARACTER_5;
  w["flux2_image"] = "【软件专用】Flux2单图生图.json";
  w["flux2_multi_character"] = nullptr;
  w["h3_i2v"] = "【软件专用】H3_i2v_首帧图生视频.json";
  w["h3_fl2v"] = "【软件专用】H3_fl2v_首尾帧生视频.json";
  w["h3_ref2va"] = "【软件专用】H3_ref2va_参考生视频.json";
  w["h3_t2va"] = "【软件专用】H3_t2va_文生视频.json";
  w["character_sheet"] = "【软件专用】三视图角色表.json";
  w["storyboard_grid"] = "【软件专用】九宫格分镜图.json";
  w["h3_unified"] = "【软件专用】H3联动生视频.json";
  return w;
}

}  // namespace

const Json TOOL_META = build_meta();
const Json TOOL_WORKFLOWS = build_workflows();
const std::set<std::string> LLM_TOOLS = {"llm_outline", "llm_script", "llm_prompt_overview", "llm_extract"};
const std::set<std::string> SPECIAL_TOOLS = {"video_concat", "out_final", "batch_storyboard"};
const std::filesystem::path KREA2_LORA_REL_PATH =
    std::filesystem::path("models") / "loras" / "Krea2" / engine::KREA2_LORA_FILE_NAME;

Json get_tool_list() {
  Json list = Json::array();
  for (const auto& [id, record] : TOOL_META.items()) {
    Json item = Json::object();
    item["id"] = id;
    for (const auto& [k, v] : record.items()) item[k] = v;
    list.push_back(std::move(item));
  }
  return list;
}

std::optional<std::string> get_workflow_filename(std::string_view tool_id) {
  auto it = TOOL_WORKFLOWS.find(std::string(tool_id));
  if (it == TOOL_WORKFLOWS.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_llm_tool(std::string_view tool_id) { return LLM_TOOLS.count(std::string(tool_id)) > 0; }

bool is_special_tool(std::string_view tool_id) { return SPECIAL_TOOLS.count(std::string(tool_id)) > 0; }

ToolCatalogue::ToolCatalogue(std::filesystem::path comfyui_root, const engine::WorkflowStore& store)
    : comfyui_root_(std::move(comfyui_root)), store_(store) {}

std::optional<std::string> ToolCatalogue::get_dynamic_workflow_filename(std::string_view tool_id,
                                                                        const Json& params) const {
  if (tool_id == "text_to_image") return get_krea2_workflow_filename();
  if (tool_id != "flux2_multi_character") return std::nullopt;
  int64_t count = 6;
  if (auto n = detail::saturated_int(jget(params, "ref_count"))) count = *n;
  if (count >= 7) return FLUX2_MULTI_CHARACTER_7;
  if (count == 5) return FLUX2_MULTI_CHARACTER_5;
  return FLUX2_MULTI_CHARACTER_6;
}

std::string ToolCatalogue::get_krea2_workflow_filename() const {
  if (!krea2_lora_available()) return KREA2_WORKFLOW_DEFAULT;
  try {
    return store_.workflow_file_exists(KREA2_WORKFLOW_UNLIMITED) ? KREA2_WORKFLOW_UNLIMITED
                                                                  : KREA2_WORKFLOW_DEFAULT;
  } catch (...) {
    return KREA2_WORKFLOW_DEFAULT;
  }
}

bool ToolCatalogue::krea2_lora_available() const {
  try {
    if (comfyui_root_.empty()) return false;
    std::error_code ec;
    const bool present = std::filesystem::exists(comfyui_root_ / KREA2_LORA_REL_PATH, ec);
    return !ec && present;
  } catch (...) {
    return false;
  }
}

}  // namespace orvane::tools
