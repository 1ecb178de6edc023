/*
 * Rewrites model file names inside an API-format workflow so that its loaders name files the
 * engine can use. NunchakuChoice::adapt works from the GPU family and the loader's offered list,
 * both read through callbacks and kept in a NunchakuCache; adapt_h3_variant_model takes its target
 * files from the payload and checks each against the engine's list in cloud mode or the local disk
 * otherwise. Both edit the workflow in place and read offered names through offered_files. They
 * differ on failure: adapt throws ModelMissingError when a card is known not to run FP4 and the
 * INT4 file is known to be absent, while the H3 path keeps the current file and logs why.
 */
#include "engine/model_choice.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"

namespace orvane::engine {

// The keys double as the list of accepted variants: adapt_h3_variant_model does nothing for a
// variant that has no label here.
const Json H3_VARIANT_LABELS = Json::parse(
    R"({"nvfp4": "50系极速NVFP4", "int8full": "高保真全参数INT8", "fullblood": "满血BF16"})");

namespace {

Json strings_json(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Cuts after the last slash of either kind, so "a\b/c.safetensors" gives "c.safetensors"; a name
// without a folder comes back whole.
std::string file_part(const std::string& name) {
  const auto cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Returns a reference into obj, or to one static empty object, so lookups can be chained through
// missing levels. The result is valid only as long as obj lives.
const Json& member_or_empty(const Json& obj, const char* key) {
  static const Json empty = Json::object();
  if (obj.is_object() && obj.contains(key)) return obj[key];
  return empty;
}

}  // namespace

// Reads the first "RTX" followed by four digits, with or without spaces between: "GeForce rtx
// 5090" yields "5090" and true, "RTX 3060" yields false. A name without that pattern, such as "RTX
// A6000", stays undecided instead of counting as an older card.
std::optional<bool> blackwell_from_gpu_name(const std::string& gpu_name) {
  static const Regex pattern(R"(RTX\s*(\d{4}))");
  const std::string upper = utf8::upper(gpu_name);
  if (upper.empty()) return std::nullopt;
  auto m = pattern.search(upper);
  if (!m) return std::nullopt;
  return utf8::starts_with(m->group(1), "50");
}

std::string nunchaku_int4_name(const std::string& model_name) {
  return utf8::replace(utf8::replace(model_name, "fp4", "int4"), "FP4", "INT4");
}

// Tells two failures apart. An empty list means the reply has no such class or input, which
// callers read as "nothing offered"; none means the input exists but its choices are not a plain
// list. For adapt the first can end in an error, the second in a switch without a check.
std::optional<std::vector<std::string>> offered_files(const Json& reply, const std::string& cls,
                                                      const std::string& input) {
  const Json& req = member_or_empty(member_or_empty(member_or_empty(reply, cls.c_str()), "input"), "required");
  if (!req.is_object() || !req.contains(input)) return std::vector<std::string>{};  // [[]]: an empty list
  const Json& input_def = req[input];
  if (!input_def.is_array() || input_def.empty() || !input_def[0].is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : input_def[0]) out.push_back(v.is_string() ? v.get<std::string>() : py::str(v));
  return out;
}

namespace {

// The default cache, living as long as its owner. Each call locks by itself, so gpu_known()
// followed by gpu() is two steps; that works because known_ never goes back to false.
class MemoryCache : public NunchakuCache {
 public:
  bool gpu_known() override {
    std::lock_guard<std::mutex> lock(mu_);
    return known_;
  }
  std::optional<bool> gpu() override {
    std::lock_guard<std::mutex> lock(mu_);
    return gpu_;
  }
  void keep_gpu(bool answer) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the same lock as known_, so a reader that sees known_ true also finds an answer.
    gpu_ = answer;
    known_ = true;
  }
  std::optional<std::vector<std::string>> models() override {
    std::lock_guard<std::mutex> lock(mu_);
    return models_;
  }
  void keep_models(const std::vector<std::string>& models) override {
    std::lock_guard<std::mutex> lock(mu_);
    models_ = models;
  }

 private:
  std::mutex mu_;
  bool known_ = false;
  std::optional<bool> gpu_;
  std::optional<std::vector<std::string>> models_;
};

}  // namespace

// A cache passed in may be shared with other holders of the pointer; with none, this object gets a
// MemoryCache of its own.
NunchakuChoice::NunchakuChoice(std::function<std::string()> gpu_name, std::function<Json()> loader_info,
                               std::shared_ptr<NunchakuCache> cache)
    : gpu_name_(std::move(gpu_name)),
      loader_info_(std::move(loader_info)),
      cache_(cache ? std::move(cache) : std::make_shared<MemoryCache>()) {}

// None means undecided: no callback, a callback that threw, or a name without a recognised card.
// No lock is held during the callback, so concurrent first calls may each ask the engine.
std::optional<bool> NunchakuChoice::is_blackwell_gpu() {
  if (cache_->gpu_known()) return cache_->gpu();
  std::optional<bool> result;
  try {
    result = blackwell_from_gpu_name(gpu_name_ ? gpu_name_() : std::string());
  } catch (const std::exception&) {
    result.reset();
  }
  // An offline engine or an unknown card is asked again next time.
  if (result) cache_->keep_gpu(*result);
  return result;
}

// None means the list could not be read, and the next call tries again. An empty list is an answer
// too and is kept like any other.
std::optional<std::vector<std::string>> NunchakuChoice::get_nunchaku_models() {
  if (auto kept = cache_->models()) return kept;
  try {
    if (!loader_info_) return std::nullopt;
    auto files = offered_files(loader_info_(), "NunchakuQwenImageDiTLoader", "model_name");
    if (files) cache_->keep_models(*files);
    return files;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json& NunchakuChoice::adapt(Json& api_wf, const StatusFn& on_status) {
  // The ids are collected first, so a workflow without this loader never triggers a GPU query.
  std::vector<std::string> targets;
  if (api_wf.is_object())
    for (const auto& [id, node] : api_wf.items())
      if (jstr(node, "class_type") == "NunchakuQwenImageDiTLoader") targets.push_back(id);
  if (targets.empty()) return api_wf;
  const std::optional<bool> blackwell = is_blackwell_gpu();
  for (const auto& id : targets) {
    Json& node = api_wf[id];
    if (!node.contains("inputs") || !node["inputs"].is_object()) node["inputs"] = Json::object();
    Json& inputs = node["inputs"];
    const Json& cur_v = jget(inputs, "model_name");
    // A copy, not a reference: the old name is still needed for the log after model_name is
    // overwritten.
    const std::string current = cur_v.is_null() ? "" : (cur_v.is_string() ? cur_v.get<std::string>() : py::str(cur_v));
    if (current.empty() || !utf8::contains(utf8::lower(current), "fp4")) continue;
    // Comparing the optional with true is false for an undecided card, so only a confirmed
    // 50-series card leaves here; the undecided case goes on to the last test of the loop.
    if (blackwell == true) continue;
    const std::string int4 = nunchaku_int4_name(current);
    const auto offered = get_nunchaku_models();
    const bool int4_offered = offered && std::find(offered->begin(), offered->end(), int4) != offered->end();
    if (blackwell == false) {
      // With an unreadable list the switch is made unchecked, as the FP4 file is ruled out on this
      // card anyway. Only a list that was read and lacks the INT4 name leads to the error.
      if (!offered || int4_offered) {
        inputs["model_name"] = int4;
        if (on_status) on_status("🔧 检测到非50系显卡，已切换INT4量化模型");
        log_line("[comfyui_client] GPU非50系，模型切换: " + current + " -> " + int4);
        continue;
      }
      const std::string message = std::string("您的显卡不支持FP4量化模型（仅RTX 50系支持）。\n") +
                                  "生成分镜图需要INT4版本模型（约12GB）。\n" +
                                  "请从软件官网/网盘下载《INT4补充模型包》，\n" +
                                  "解压到 ComfyUI 根目录（模型会自动放入正确位置），\n" + "然后重启软件即可生成。\n" +
                                  "需要的文件: " + file_part(int4);
      // The list has a value here, since the branch above took the case without one. Loaders
      // handled earlier in the loop keep their new names when this throws.
      throw ModelMissingError(message, "缺少INT4模型（30系显卡需要）",
                              "GPU检测为非50系，工作流模型 " + current + " 不可用。INT4版本 " + int4 +
                                  " 不在ComfyUI可用模型列表中: " + py::repr(strings_json(*offered)));
    }
    // Undetermined card: switch only when that surely names a file the engine offers.
    if (offered && std::find(offered->begin(), offered->end(), current) == offered->end() && int4_offered) {
      // Reached only when the list was read, lacks the current file and has the INT4 one. If both
      // are offered, the workflow's own choice stands.
      inputs["model_name"] = int4;
      if (on_status) on_status("🔧 已切换为可用的INT4量化模型");
      log_line("[comfyui_client] GPU检测失败但fp4不可用，切换: " + current + " -> " + int4);
    }
  }
  return api_wf;
}

namespace {

// A model path from a payload: relative, no "..", no drive, no empty text.
bool safe_model_path(const std::string& target) {
  // Joining a path that starts at the root would discard the ComfyUI folder in front of it, so
  // such a target is refused.
  if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
  if (target.find(':') != std::string::npos || target.find('\0') != std::string::npos) return false;
  // Backslashes become slashes first, so "a\..\b" is caught like "a/../b". Whole parts are
  // compared, so "a..b" passes.
  for (const auto& part : utf8::split(utf8::replace(target, "\\", "/"), "/"))
    if (part == "..") return false;
  return true;
}

long long ms_since(double t0) { return whole_ms(io_clock().steady() - t0).count(); }

}  // namespace

// Settles where files are checked, then visits the UNETLoader nodes one by one. Each node is
// decided alone, so one may switch while another keeps its file.
Json& adapt_h3_variant_model(Json& api_wf, const Json& payload, const StatusFn& on_status,
                             const H3Environment& env) {
  const double t0 = io_clock().steady();
  const Json& variant_v = jget(payload, "_h3_variant");
  const std::string variant = variant_v.is_string() ? variant_v.get<std::string>() : "";
  const Json& files_v = jget(payload, "_h3_model_files");
  const Json files = files_v.is_object() ? files_v : Json::object();
  const Json& label_v = jget(H3_VARIANT_LABELS, variant);
  const std::string label = label_v.is_string() ? label_v.get<std::string>() : "";
  // All three are needed: a known variant, at least one target file and a workflow object.
  // Otherwise the workflow is returned untouched.
  if (label.empty() || files.empty() || !api_wf.is_object()) return api_wf;

  bool cloud = false;
  try {
    cloud = env.cloud_mode && env.cloud_mode();
  } catch (const std::exception&) {
    cloud = false;
  }
  // Stays none when the cloud query fails; cloud_model_present then answers false for each target,
  // and the nodes keep their current files.
  std::optional<std::vector<std::string>> cloud_list;
  std::filesystem::path root_dir;
  if (cloud) {
    try {
      if (!env.unet_info) throw RuntimeError("object_info 不可用");
      auto list = offered_files(env.unet_info(), "UNETLoader", "unet_name");
      // Choices in an unexpected shape count as an empty list here, so nothing matches and nothing
      // is switched.
      cloud_list = list ? *list : std::vector<std::string>{};
      log_line("[h3_switch] 云端模式: UNETLoader清单查询成功 (耗时" + std::to_string(ms_since(t0)) + "ms, 共" +
               std::to_string(cloud_list->size()) + "个文件)");
    } catch (const std::exception& e) {
      log_line("[h3_switch] 云端模式: UNETLoader清单查询失败 (耗时" + std::to_string(ms_since(t0)) +
               "ms): " + error_kind(e) + ": " + e.what() + "，安全回退保持默认");
      cloud_list.reset();
    }
  } else {
    std::string root;
    try {
      root = env.comfyui_root ? env.comfyui_root() : std::string();
    } catch (const std::exception&) {
      root.clear();
    }
    // Without a root folder no local file can be checked, so the function stops before touching a
    // node.
    if (root.empty()) {
      log_line("[h3_switch] H3档位(" + variant + "): COMFYUI_ROOT未配置，保持默认int8");
      return api_wf;
    }
    root_dir = path_from(root);
  }
  log_line("[h3_switch] H3档位切换开始: variant=" + variant + "(" + label + "), 模式=" +
           (cloud ? "云端(清单校验)" : "本地(磁盘校验)") + ", model_files=" + py::repr(files));

  for (auto& [id, node] : api_wf.items()) {
    if (jstr(node, "class_type") != "UNETLoader") continue;
    if (!node.contains("inputs") || !node["inputs"].is_object()) node["inputs"] = Json::object();
    Json& inputs = node["inputs"];
    const Json& cur_v = jget(inputs, "unet_name");
    const std::string current = cur_v.is_null() ? "" : (cur_v.is_string() ? cur_v.get<std::string>() : py::str(cur_v));
    const std::string lower = utf8::lower(current);
    std::string family;
    // The family comes from the file name already in the node and selects the entry of
    // _h3_model_files. A name with neither marker belongs to some other model and is skipped.
    if (utf8::contains(lower, "fl2va")) family = "fl2va";
    else if (utf8::contains(lower, "ref2va")) family = "ref2va";
    else continue;
    const Json& target_v = jget(files, family);
    const std::string target = target_v.is_string() ? target_v.get<std::string>() : "";
    if (target.empty()) {
      log_line("[h3_switch] 节点" + id + ": 档位" + variant + "无" + family + "目标文件，保持 " + current);
      continue;
    }
    bool present = false;
    // A target refused by the path check is never looked up; it is handled like a missing file.
    if (safe_model_path(target)) {
      present = cloud ? cloud_model_present(cloud_list, target) : local_model_present(root_dir, target);
    }
    if (present && target != current) {
      inputs["unet_name"] = target;
      log_line("[h3_switch] 节点" + id + "(" + family + "): " + current + " -> " + target + " 切换成功");
      if (on_status) on_status("🔧 H3档位(" + label + "): 已切换 " + target);
    } else if (present) {
      log_line("[h3_switch] 节点" + id + "(" + family + "): 已是目标模型 " + target + "，无需切换");
    } else {
      log_line("[h3_switch] 节点" + id + "(" + family + "): 目标模型 " + target + " " +
               (cloud ? "云端清单未命中" : "本地磁盘不存在") + "，安全回退保持 " + current);
    }
  }
  log_line("[h3_switch] H3档位切换完成 (总耗时" + std::to_string(ms_since(t0)) + "ms)");
  return api_wf;
}

// The engine's list must name the file exactly ("\\" read as "/"): a same-named file in
// another folder is a different model.
bool cloud_model_present(const std::optional<std::vector<std::string>>& available, const std::string& target) {
  if (!available) return false;
  // Both sides are normalised, so "h3\a.safetensors" matches "h3/a.safetensors", but plain
  // "a.safetensors" does not.
  const std::string want = utf8::replace(target, "\\", "/");
  return std::any_of(available->begin(), available->end(),
                     [&](const std::string& e) { return utf8::replace(e, "\\", "/") == want; });
}

bool local_model_present(const std::filesystem::path& comfyui_root, const std::string& target) {
  std::error_code ec;
  // The error_code overload makes a failed lookup count as absent instead of throwing. A folder of
  // that name does not count either.
  return std::filesystem::is_regular_file(comfyui_root / "models" / "diffusion_models" / path_from(target), ec);
}

}  // namespace orvane::engine
