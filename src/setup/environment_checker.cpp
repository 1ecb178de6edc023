/*
 * Checks a ComfyUI folder on disk against fixed tables of node packages, workflows and models, and
 * renders the outcome as text. check_environment settles the root, returns early when it is not
 * usable, then walks the tables with one Probe, so folder listings are shared between lookups.
 * Each row becomes an entry with its existence and path; required rows also feed the counts and
 * missing lists, while optional rows are only listed. Whether the install has its own H3 nodes
 * decides how the vendor pack row is reported and which workflow names are looked for.
 * format_report works from the resulting JSON alone.
 */
#include "setup/environment_checker.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/pyfmt.h"
#include "engine/h3_form.h"

namespace orvane::setup {

namespace {

// `critical` decides which missing list an absent package goes to, and whether its absence turns
// the overall `ok` false.
Json node(const char* name, const char* description, bool critical) {
  return Json{{"name", name}, {"description", description}, {"critical", critical}};
}
// Leaves out `critical`. The workflow table uses this form too, although its rows are required:
// there an absent row fails the check without any flag.
Json optional_node(const char* name, const char* description) {
  return Json{{"name", name}, {"description", description}};
}
// `category` is a folder directly below "models"; `filename` may itself hold subfolders separated
// by '/'.
Json model(const char* category, const char* filename, const char* description, bool critical) {
  return Json{{"category", category}, {"filename", filename}, {"description", description}, {"critical", critical}};
}
Json optional_model(const char* category, const char* filename, const char* description) {
  return Json{{"category", category}, {"filename", filename}, {"description", description}};
}

// An empty first part gives just the second, so no leading slash turns a relative name into an
// absolute path. Both "/a" and "/a/" joined with "b" give "/a/b".
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// Changes only A to Z. The bytes of multi-byte UTF-8 characters lie outside that range, so the
// Chinese workflow names pass through intact.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Drops empty parts: "a//b/" gives "a" and "b". After the last part `start` becomes size + 1,
// which ends the loop even when the text ends in a slash.
std::vector<std::string> split_slash(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// lstat does not follow a link, so a link whose target is gone still counts as an entry here.
bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
// stat follows links, so a dangling link counts as absent; an empty path is refused before the
// call.
bool exists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// Finds names below a base folder, ignoring ASCII case; each folder is listed once.
class Probe {
 public:
  // The entry that base/parts leads to, when what it names exists (links followed).
  std::optional<std::string> find(const std::string& base, const std::vector<std::string>& parts) {
    std::string cur = base;
    for (const auto& part : parts) {
      std::string exact = join(cur, part);
      // The exact spelling is tried first: it needs no listing, and it wins when a folder holds
      // several names that differ only in case. A dangling link may pass here; the check after the
      // loop catches it.
      if (lexists(exact)) {
        cur = std::move(exact);
        continue;
      }
      const std::string want = ascii_lower(part);
      const std::vector<std::string>& names = listing(cur);
      // The names are sorted, so among several that differ only in case the first in byte order is
      // taken. A wanted "comfyui-rmbg" matches a folder named "ComfyUI-RMBG".
      auto it = std::find_if(names.begin(), names.end(),
                             [&](const std::string& n) { return ascii_lower(n) == want; });
      if (it == names.end()) return std::nullopt;
      // Goes on with the spelling found on disk, so the returned path can be opened on a
      // case-sensitive file system.
      cur = join(cur, *it);
    }
    // Follows links at the end of the walk, so an entry that exists only as a broken link is
    // reported as not found. With no parts this tests the base itself.
    if (!exists(cur)) return std::nullopt;
    return cur;
  }

 private:
  // The returned reference stays valid while more folders are added, because an unordered_map does
  // not move its elements when it grows.
  const std::vector<std::string>& listing(const std::string& dir) {
    auto found = listings_.find(dir);
    if (found != listings_.end()) return found->second;
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms do not throw for a folder that is absent or unreadable: the loop ends
    // and the names gathered so far, possibly none, become the listing.
    for (std::filesystem::directory_iterator it(path_from(dir), ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(path_str(it->path().filename()));
    }
    // Directory order is unspecified; sorting makes the choice between case variants repeatable.
    std::sort(names.begin(), names.end());
    // An empty listing is kept as well, so a missing folder is not read again. An entry added on
    // disk later is not seen by the case-insensitive search of this Probe.
    return listings_.emplace(dir, std::move(names)).first->second;
  }

  // Keyed by the folder path exactly as find built it.
  std::unordered_map<std::string, std::vector<std::string>> listings_;
};

// A value that is not a string reads as empty, so the callers need no type check.
std::string text_of(const Json& row, const char* key) {
  const Json& v = jget(row, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

// Every row here is critical, so one absent package makes the whole check fail. Entries are
// reported in table order, these before the important ones. These tables are built during static
// initialisation, so initialisers in other source files must not rely on them being filled.
const Json REQUIRED_CORE_NODES = Json::array({
    node("ComfyUI-Reelix-Literals", "字面量节点（Int/Float/String）- 动作迁移工作流必需", true),
    node("ComfyUI-Reelix-ResolutionSelector", "分辨率选择器 - 历史LTX多参考图工作流使用（项目自有节点包）", true),
    node("ComfyUI-llama-cpp_vllm", "LLM 加载器 - 文本生成必需", true),
    node("ComfyUI-SCAIL-Pose", "姿态检测 - 动作迁移工作流必需", true),
});

// Serves both as the row's name below and as the key check_environment compares with, so that row
// is recognised by its text and can be moved within the table.
const char* const H3_VENDOR_PACK = "TE-Speed-MiniMaxH3";

// Only the first two rows are critical. An absent package from the others counts as a failed check
// but leaves the overall `ok` alone. Case differences from the folder on disk do not matter, since
// the lookup ignores them.
const Json REQUIRED_IMPORTANT_NODES = Json::array({
    node(H3_VENDOR_PACK, "MiniMax H3 视频生成节点（i2v/fl2v/t2va/ref2va）", true),
    node("ComfyUI-GGUF", "GGUF 模型加载器", true),
    node("ComfyUI-Frame-Interpolation", "帧插值节点", false),
    node("ComfyUI-WanVideoWrapper", "Wan 视频生成封装节点", false),
    node("ComfyUI-WanMoeKSampler", "Wan MoE 采样器", false),
    node("ComfyUI-WanAnimatePreprocess", "Wan Animate 预处理节点", false),
    node("ComfyUI-SDPose-OOD", "SDPose 姿态估计节点", false),
    node("ComfyUI-GLM4", "GLM4 语言模型节点", false),
    node("ComfyUI-nunchaku", "Nunchaku 量化推理节点", false),
    node("ComfyUI-NodeAligner", "节点对齐工具", false),
    node("ComfyUI-DD-Nodes", "DD 工具节点", false),
    node("ComfyUI-Animation_Nodes_and_Workflows", "动画节点与工作流", false),
    node("ComfyUI-Easy-Use", "Easy-Use 便捷节点", false),
    node("ComfyUI_Comfyroll_CustomNodes", "Comfyroll 自定义节点", false),
    node("ComfyUI_tinyterraNodes", "tinyterra 节点", false),
    node("ComfyMath", "数学运算节点", false),
    node("comfy_mtb", "MTB 工具节点", false),
    node("comfyui-HunyuanVideoWrapper", "混元视频封装节点", false),
    node("comfyui-Inspire-Pack", "Inspire 扩展包", false),
    node("comfyui-KJNodes", "KJ 工具节点", false),
    node("comfyui-VideoHelperSuite", "视频辅助套件（VHS）", false),
    node("comfyui-WD14-Tagger", "WD14 图像反推标签", false),
    node("comfyui-advanced-controlnet", "高级 ControlNet", false),
    node("comfyui-animatediff-evolved", "AnimateDiff 动画生成", false),
    node("comfyui-crystools", "资源监控工具", false),
    node("comfyui-custom-scripts", "自定义脚本（pysssss）", false),
    node("comfyui-frame-interpolation_cudafull", "CUDA 帧插值", false),
    node("comfyui-inpaint-cropandstitch", "局部重绘裁剪拼接", false),
    node("comfyui-layerdiffuse", "分层扩散（透明图层）", false),
    node("comfyui-manager", "节点管理器", false),
    node("comfyui-mmaudio", "MMAudio 音频生成", false),
    node("comfyui-rmbg", "背景移除", false),
    node("comfyui_UltimateSDUpscale", "Ultimate SD 放大", false),
    node("comfyui_controlnet_aux", "ControlNet 预处理器", false),
    node("comfyui_essentials", "Essentials 基础工具", false),
    node("comfyui_ipadapter_plus", "IPAdapter Plus 风格参考", false),
    node("comfyui_segment_anything", "Segment Anything 分割", false),
    node("comfyui_ttp_toolset", "TTP 工具集（分块放大）", false),
    node("derfuu_comfyui_moddednodes", "Derfuu 数值处理节点", false),
    node("reelix_text_node", "Reelix 文本节点", false),
    node("efficiency-nodes-comfyui", "Efficiency 高效节点", false),
    node("mikey_nodes", "Mikey 工具节点", false),
    node("pr-was-node-suite-comfyui-47064894", "WAS 节点套件", false),
    node("reservedvram", "显存预留", false),
    node("rgthree-comfy", "rgthree 工作流增强", false),
    node("sd-dynamic-thresholding", "动态阈值（CFG 修正）", false),
    node("seedvr2_videoupscaler", "SeedVR2 视频放大", false),
    node("was-node-suite-comfyui", "WAS 节点套件", false),
});

// These rows are shown with their existence but enter neither the counts nor the missing lists.
const Json OPTIONAL_NODES = Json::array({
    optional_node("ComfyUI-Chinese-Translation", "中文翻译（UI汉化）"),
    optional_node("AIGODLIKE-ComfyUI-Translation", "AIGODLIKE 翻译"),
    optional_node("ComfyUI-LTXVideo", "历史 LTX-2 视频生成节点（已切H3，可选保留）"),
    optional_node("ComfyUI-Licon-MSR", "历史 Licon MSR 多参考图节点（已切H3，可选保留）"),
});

// The names pass through h3_form_workflow before the lookup, so the file looked for, and the name
// reported, may differ from the one written here. Each absent workflow makes the overall `ok`
// false.
const Json REQUIRED_WORKFLOWS = Json::array({
    optional_node("【软件专用】Flux2单图生图.json", "Flux2 单图生图"),
    optional_node("【软件专用】H3_i2v_首帧图生视频.json", "H3 首帧图生视频（标准版回退，20步）"),
    optional_node("【软件专用】H3_fl2v_首尾帧生视频.json", "H3 首尾帧生视频（标准版回退，20步）"),
    optional_node("【软件专用】H3_ref2va_参考生视频.json", "H3 参考生视频（标准版回退，20步）"),
    optional_node("【软件专用】H3_t2va_文生视频.json", "H3 文生视频（标准版回退，20步）"),
    optional_node("【软件专用】H3联动生视频.json", "H3 联动生视频（标准版回退，20步）"),
    optional_node("【软件专用】三视图角色表.json", "三视图角色表"),
    optional_node("【软件专用】九宫格分镜图.json", "九宫格分镜图"),
    optional_node("【软件专用】Qwen多图参考分镜图.json", "Qwen 多图参考分镜图"),
    optional_node("【软件专用】Krea2_横竖版生图.json", "Krea2 横竖版生图"),
    optional_node("【软件专用】放大超清.json", "放大超清"),
});

// All rows are critical, so with this table the models' `missing_normal` list stays empty.
const Json REQUIRED_MODELS = Json::array({
    model("LLM", "Qwen3-VL-8B-Instruct-abliterated-v2.0.Q8_0.gguf", "Qwen3-VL-8B LLM 主模型（文本生成）", true),
    model("LLM", "Qwen3-VL-8B-Instruct-abliterated-v2.0.mmproj-Q8_0.gguf", "Qwen3-VL-8B mmproj 模型（视觉）", true),
    model("diffusion_models", "minimax_h3_fl2va_pruned_int8_convrot.safetensors",
          "MiniMax H3 fl2va 主模型（i2v/fl2v/t2va 用）", true),
    model("diffusion_models", "minimax_h3_ref2va_pruned_int8_convrot.safetensors",
          "MiniMax H3 ref2va 主模型（ref2va/联动 用）", true),
    model("text_encoders", "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors",
          "Qwen3-VL-32B MiniMax H3 文本编码器（nvfp4_awq 量化，实际在 text_encoders 目录）", true),
    model("vae", "minimax_h3_video_vae_fp16.safetensors", "MiniMax H3 视频 VAE（fp16）", true),
    model("vae", "minimax_h3_audio_vae_fp32.safetensors", "MiniMax H3 音频 VAE（fp32）", true),
});

// Several filenames include a subfolder, such as "Krea2/Krea2-HD-vae.safetensors" under "vae"; the
// lookup splits them at the slash.
const Json OPTIONAL_MODELS = Json::array({
    optional_model("LLM", "Qwen3-VL-8B-Instruct-abliterated-v2.0.Q4_K_M.gguf", "Qwen3-VL-8B Q4 量化版（速度优先）"),
    optional_model("diffusion_models", "Krea2/krea2_turbo_int8_convrot.safetensors",
                   "Krea2 Turbo 主模型（int8 量化，~12.5GB）"),
    optional_model("text_encoders", "Krea2/qwen3VLInstruct4bHeretic_int8Convrot.safetensors",
                   "Krea2 文本编码器（Qwen3-VL-4B Heretic int8，可用标准 qwen3vl_4b_fp8_scaled 替代）"),
    optional_model("vae", "Krea2/Krea2-HD-vae.safetensors", "Krea2 VAE（可用标准 qwen_image_vae 替代）"),
    optional_model("checkpoints", "flux-2-klein-9b-fp8.safetensors", "Flux-2 Klein 模型"),
    optional_model("checkpoints", "ltx-2.3-22b-distilled-1.1.safetensors", "历史 LTX-2.3 22B 主模型（已切H3，可选保留）"),
    optional_model("checkpoints", "LTX23_audio_vae_bf16.safetensors",
                   "历史 LTX2.3 音频 VAE（checkpoints 目录，已切H3，可选保留）"),
    optional_model("diffusion_models", "ltx-2.3-22b-distilled-1.1_transformer_only_fp8_scaled.safetensors",
                   "历史 LTX-2.3 Transformer FP8（已切H3，可选保留）"),
    optional_model("clip", "gemma_3_12B_it_fp8_e4m3fn.safetensors", "Gemma 3 12B 文本编码器（历史 LTX 用，已切H3，可选保留）"),
    optional_model("clip", "ltx-2.3_text_projection_bf16.safetensors", "历史 LTX-2.3 文本投影（已切H3，可选保留）"),
    optional_model("clip_vision", "clip_vision_h.safetensors", "CLIP Vision 模型（历史 LTX 用，已切H3，可选保留）"),
    optional_model("vae", "LTX2.3/LTX23_video_vae_bf16.safetensors", "历史 LTX2.3 视频 VAE（vae 目录，已切H3，可选保留）"),
    optional_model("vae", "LTX2.3/LTX23_audio_vae_bf16.safetensors", "历史 LTX2.3 音频 VAE（vae 目录，已切H3，可选保留）"),
    optional_model("loras", "ltx-2.3-22b-ic-lora-refocus.safetensors", "历史 LTX-2.3 IC LoRA（已切H3，可选保留）"),
    optional_model("loras", "LTX-2.3-Licon-MSR-V1.safetensors", "历史 LTX-2.3 Licon MSR LoRA（已切H3，可选保留）"),
});

// The reader is stored and called during a check, not here, so a changed setting takes effect at
// the next check that is given no root.
EnvironmentChecker::EnvironmentChecker(std::function<Json()> read_root, std::string fallback_root)
    : read_root_(std::move(read_root)), fallback_root_(std::move(fallback_root)) {}

// The lambda holds `settings` by reference, so the settings object must outlive the checker.
EnvironmentChecker::EnvironmentChecker(Settings& settings, std::string fallback_root)
    : EnvironmentChecker([&settings] { return settings.get("comfyui_root"); }, std::move(fallback_root)) {}

// A non-empty argument wins over the reader; an empty string is treated like no argument. The
// report describes the disk at the time of the call, since the Probe and its listings are local to
// it.
Json EnvironmentChecker::check_environment(const std::optional<std::string>& comfyui_root) const {
  Json root_value;
  if (comfyui_root && !comfyui_root->empty()) {
    root_value = *comfyui_root;
  } else {
    try {
      // Without a reader the root is null, which the validity test below turns into an invalid
      // root.
      root_value = read_root_ ? read_root_() : Json();
    } catch (const std::exception&) {
      // The fallback is used only when reading throws. A setting that reads as null or empty is
      // not replaced by it.
      root_value = fallback_root_;
    }
  }

  Json result = Json::object();
  result["ok"] = true;
  // Reports the value as it was read, even when it is no string and so cannot be used as a path.
  result["comfyui_root"] = root_value;
  result["comfyui_root_valid"] = false;
  // The sections are filled with empty lists before any test, so the early return for a bad root
  // gives the same keys as a full run.
  result["nodes"] = {{"required", Json::array()}, {"optional", Json::array()},
                     {"missing_critical", Json::array()}, {"missing_normal", Json::array()}};
  result["workflows"] = {{"required", Json::array()}, {"missing", Json::array()}};
  result["models"] = {{"required", Json::array()}, {"optional", Json::array()},
                      {"missing_critical", Json::array()}, {"missing_normal", Json::array()}};
  result["summary"] = {{"total_checks", 0}, {"passed", 0}, {"failed", 0},
                       {"missing_critical_count", 0}, {"missing_normal_count", 0}};
  // Taken once all top-level keys exist; later code changes values under those keys and adds no
  // new ones to `result`.
  Json& summary = result["summary"];
  int64_t total = 0, passed = 0, failed = 0;

  const std::string root = root_value.is_string() ? root_value.get<std::string>() : std::string();
  Probe probe;
  // A folder counts as a ComfyUI root only when it holds "main.py". Otherwise the reply shows one
  // check, failed, and the missing lists stay empty because nothing below was looked at.
  if (root.empty() || !exists(root) || !probe.find(root, {"main.py"})) {
    result["ok"] = false;
    summary["failed"] = 1;
    summary["total_checks"] = 1;
    return result;
  }
  result["comfyui_root_valid"] = true;
  // The valid root is itself the first passed check.
  total = passed = 1;

  // Called once for each required row, which keeps the total equal to passed plus failed.
  auto count = [&](bool ok) {
    ++total;
    ok ? ++passed : ++failed;
  };

  // The package folder, when it holds "__init__.py".
  auto find_package = [&](const std::string& name) -> std::optional<std::string> {
    // A folder without "__init__.py" is not an importable Python package, so an empty or
    // half-copied folder counts as missing.
    auto folder = probe.find(root, {"custom_nodes", name});
    if (folder && probe.find(*folder, {"__init__.py"})) return folder;
    return std::nullopt;
  };
  auto node_entry = [&](const Json& row, bool with_critical) {
    const std::string name = text_of(row, "name");
    auto found = find_package(name);
    Json r = Json::object();
    r["name"] = name;
    r["description"] = text_of(row, "description");
    // Optional entries carry no `critical` key at all, rather than a false one.
    if (with_critical) r["critical"] = jbool(row, "critical");
    r["exists"] = found.has_value();
    // A found package shows its real spelling on disk; a missing one shows where it is expected,
    // using the table's spelling.
    r["path"] = found ? *found : join(join(root, "custom_nodes"), name);
    return r;
  };

  // ComfyUI defines the H3 nodes itself since v0.30.0 and then ignores the vendor pack's
  // classes of the same names: that engine needs no pack and is sent the workflows built on
  // its own nodes.
  const auto comfy_h3 = probe.find(root, {"comfy_extras", "nodes_minimax_h3.py"});
  Json& nodes = result["nodes"];
  for (const Json* table : {&REQUIRED_CORE_NODES, &REQUIRED_IMPORTANT_NODES}) {
    for (const Json& row : *table) {
      Json r = node_entry(row, true);
      // This row stands for "the H3 nodes are available" and can be met in two ways: by the
      // engine's own file or by the vendor pack. It is counted once either way.
      if (text_of(row, "name") == H3_VENDOR_PACK) {
        if (comfy_h3) {
          // The entry now describes the engine's own file. It is marked present whether or not the
          // pack folder exists, so this row cannot be missing on such an engine.
          r["name"] = "comfy_extras/nodes_minimax_h3.py";
          r["description"] = "MiniMax H3 视频生成节点（ComfyUI v0.30.0 起自带，无需 TE-Speed-MiniMaxH3 节点包）";
          r["exists"] = true;
          r["path"] = *comfy_h3;
        } else {
          // Only the description changes; existence and path stay those of the pack folder found
          // by node_entry.
          r["description"] = "MiniMax H3 视频生成节点（i2v/fl2v/t2va/ref2va）；ComfyUI v0.30.0 起自带，更早的版本需此节点包";
        }
      }
      const bool ok = r["exists"].get<bool>();
      count(ok);
      if (!ok) {
        if (r["critical"].get<bool>()) {
          nodes["missing_critical"].push_back(r["name"]);
          result["ok"] = false;
        } else {
          // Leaves `ok` as it is, so a result can be OK overall and still have failed checks.
          nodes["missing_normal"].push_back(r["name"]);
        }
      }
      // Moved only after the name has been copied into a missing list; `r` must not be read past
      // this point.
      nodes["required"].push_back(std::move(r));
    }
  }
  for (const Json& row : OPTIONAL_NODES) nodes["optional"].push_back(node_entry(row, false));

  Json& workflows = result["workflows"];
  // Used only for the path shown for a missing workflow; the lookup walks the same folders from
  // the root so that each step can ignore case.
  const std::string wf_dir = join(join(join(root, "user"), "default"), "workflows");
  for (const Json& row : REQUIRED_WORKFLOWS) {
    // The form must agree with the node check above: with the engine's own H3 nodes the ComfyUI
    // variant is required, otherwise the vendor one.
    const std::string name =
        engine::h3_form_workflow(text_of(row, "name"), comfy_h3 ? engine::H3Form::ComfyUI : engine::H3Form::Vendor);
    auto found = probe.find(root, {"user", "default", "workflows", name});
    Json r = Json::object();
    r["name"] = name;
    r["description"] = text_of(row, "description");
    r["exists"] = found.has_value();
    r["path"] = found ? *found : join(wf_dir, name);
    count(found.has_value());
    if (!found) {
      workflows["missing"].push_back(name);
      // Workflows have no `critical` flag, so each absent one fails the whole check.
      result["ok"] = false;
    }
    workflows["required"].push_back(std::move(r));
  }

  Json& models = result["models"];
  const std::string models_dir = join(root, "models");
  auto model_entry = [&](const Json& row, bool with_critical) {
    const std::string category = text_of(row, "category");
    const std::string filename = text_of(row, "filename");
    // The Probe matches one folder level at a time, so the filename is split first. "vae" with
    // "Krea2/Krea2-HD-vae.safetensors" becomes "models", "vae", "Krea2",
    // "Krea2-HD-vae.safetensors".
    std::vector<std::string> parts{"models", category};
    for (auto& p : split_slash(filename)) parts.push_back(std::move(p));
    auto found = probe.find(root, parts);
    Json r = Json::object();
    r["category"] = category;
    r["filename"] = filename;
    r["description"] = text_of(row, "description");
    if (with_critical) r["critical"] = jbool(row, "critical");
    r["exists"] = found.has_value();
    r["path"] = found ? *found : join(join(models_dir, category), filename);
    return r;
  };
  for (const Json& row : REQUIRED_MODELS) {
    Json r = model_entry(row, true);
    const bool ok = r["exists"].get<bool>();
    count(ok);
    if (!ok) {
      // The category is kept in front because a filename alone does not say which model folder it
      // belongs in.
      std::string entry = r["category"].get<std::string>() + "/" + r["filename"].get<std::string>();
      if (r["critical"].get<bool>()) {
        models["missing_critical"].push_back(std::move(entry));
        result["ok"] = false;
      } else {
        models["missing_normal"].push_back(std::move(entry));
      }
    }
    models["required"].push_back(std::move(r));
  }
  for (const Json& row : OPTIONAL_MODELS) models["optional"].push_back(model_entry(row, false));

  // Optional rows are not in these figures. With the present tables a valid root gives 1 + 4 + 48
  // + 11 + 7 = 71 checks: the root, core nodes, important nodes, workflows and models.
  summary["total_checks"] = total;
  summary["passed"] = passed;
  summary["failed"] = failed;
  // Missing workflows are added to the critical count, in line with their effect on `ok`: 1 node,
  // 2 workflows and 1 model give 4.
  summary["missing_critical_count"] =
      nodes["missing_critical"].size() + workflows["missing"].size() + models["missing_critical"].size();
  summary["missing_normal_count"] = nodes["missing_normal"].size() + models["missing_normal"].size();
  return result;
}

// Lists the required entries and the missing ones; the optional sections of the result are not
// printed. Absent lists and summary figures are replaced by defaults, so a partly filled result
// can still be laid out.
std::string format_report(const Json& result) {
  const Json empty_list = Json::array();
  // Returns a reference into the result or to `empty_list`, without copying; `empty_list` is a
  // local of the whole function so that this reference stays valid wherever it is used.
  auto list_of = [&](const Json& section, const char* key) -> const Json& {
    const Json& v = jget(section, key);
    return v.is_array() ? v : empty_list;
  };
  // A null figure prints as "0".
  auto num = [](const Json& v) { return v.is_null() ? std::string("0") : py::str(v); };
  // `by_class` is false for workflows, whose entries have no `critical` key; an absent one then
  // reads "MISSING" although it fails the check.
  auto status = [](const Json& item, bool by_class) {
    if (jbool(item, "exists")) return "OK";
    return by_class && jbool(item, "critical") ? "MISSING-CRITICAL" : "MISSING";
  };

  const Json& summary = jget(result, "summary");
  const Json& nodes = jget(result, "nodes");
  const Json& workflows = jget(result, "workflows");
  const Json& models = jget(result, "models");
  const std::string rule(70, '=');

  std::vector<std::string> lines;
  lines.push_back(rule);
  lines.push_back("环境完整性检测报告");
  lines.push_back(rule);
  lines.push_back("");
  lines.push_back("ComfyUI 根目录: " + py::str(jget(result, "comfyui_root")));
  lines.push_back(std::string("  有效性: ") + (jbool(result, "comfyui_root_valid") ? "OK" : "FAIL"));
  lines.push_back("");
  // With one non-critical package absent this reads 70/71 while the overall state below is still
  // OK, because that line follows `ok` and not the counts.
  lines.push_back("检测汇总: " + num(jget(summary, "passed")) + "/" + num(jget(summary, "total_checks")) + " 通过");
  lines.push_back("  关键缺失: " + num(jget(summary, "missing_critical_count")));
  lines.push_back("  非关键缺失: " + num(jget(summary, "missing_normal_count")));
  lines.push_back(std::string("  整体状态: ") + (jbool(result, "ok") ? "OK - 环境完整" : "FAIL - 有缺失"));
  lines.push_back("");

  lines.push_back("【节点包检测】");
  const Json& req_nodes = list_of(nodes, "required");
  lines.push_back("  必需节点包: " + std::to_string(req_nodes.size()) + " 个");
  for (const Json& n : req_nodes) {
    lines.push_back(std::string("    [") + status(n, true) + "] " + jstr(n, "name") + " - " + jstr(n, "description"));
  }
  // The heading appears only when something is missing; the names are put on one line as a
  // Python-style list.
  if (!list_of(nodes, "missing_critical").empty())
    lines.push_back("  关键缺失节点包: " + py::repr(list_of(nodes, "missing_critical")));
  if (!list_of(nodes, "missing_normal").empty())
    lines.push_back("  非关键缺失节点包: " + py::repr(list_of(nodes, "missing_normal")));
  lines.push_back("");

  lines.push_back("【工作流检测】");
  const Json& req_wf = list_of(workflows, "required");
  lines.push_back("  必需工作流: " + std::to_string(req_wf.size()) + " 个");
  for (const Json& w : req_wf) {
    lines.push_back(std::string("    [") + status(w, false) + "] " + jstr(w, "name") + " - " + jstr(w, "description"));
  }
  if (!list_of(workflows, "missing").empty())
    lines.push_back("  缺失工作流: " + py::repr(list_of(workflows, "missing")));
  lines.push_back("");

  lines.push_back("【模型检测】");
  const Json& req_models = list_of(models, "required");
  lines.push_back("  必需模型: " + std::to_string(req_models.size()) + " 个");
  for (const Json& m : req_models) {
    lines.push_back(std::string("    [") + status(m, true) + "] " + jstr(m, "category") + "/" + jstr(m, "filename") +
                    " - " + jstr(m, "description"));
  }
  // Unlike nodes and workflows, missing models get a line each, as "category/filename".
  if (!list_of(models, "missing_critical").empty()) {
    lines.push_back("  关键缺失模型:");
    for (const Json& e : list_of(models, "missing_critical")) lines.push_back("    - " + py::str(e));
  }
  if (!list_of(models, "missing_normal").empty()) {
    lines.push_back("  非关键缺失模型:");
    for (const Json& e : list_of(models, "missing_normal")) lines.push_back("    - " + py::str(e));
  }
  lines.push_back("");

  std::string out;
  // Line breaks go between lines only, so the report ends with the empty last entry and not with
  // an extra break after it.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace orvane::setup
