// The video-model tier of a project: which tiers have their model files (on the local disk
// or in the cloud engine's loader list), the project's choice and its proposal.
#include <chrono>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "core/settings.h"
#include "engine/cloud_tunnel.h"
#include "engine/comfyui_client.h"
#include "production/assets/asset_run.h"
#include "production/routes/production_routes_detail.h"
#include "web/error_reply.h"
#include "web/route_util.h"

namespace orvane::production {

namespace {

// Finds which model tiers have their files and reads or stores a project's choice of tier. Both
// detections start from an entry per configured tier with nothing found, sort file names into
// tiers with classify_h3_file and record hits through take. The engine_mode setting decides on
// each request whether the names come from the local model folder or from the cloud engine's
// loader list. Reading may propose a tier but saves nothing; setting runs the detection again and
// stores the tier with its file names when it was found. The constant, 150 GiB, is the memory sum
// for the fullblood tier.
constexpr uint64_t kFullbloodBytes = 161061273600ull;

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Gives each configured tier its keys before the search, so a reply lists the tiers that were not
// found too, and a detection that stops early can return this as its answer.
H3Detection empty_detection(const std::vector<std::string>& tiers) {
  H3Detection d{Json::object(), Json::object()};
  for (const auto& t : tiers) {
    d.available[t] = false;
    d.model_files[t] = Json{{"ref2va", nullptr}, {"fl2va", nullptr}};
  }
  return d;
}

// The first file of a tier and family wins and later ones are ignored, so the order in which names
// arrive decides which file is used. One file of either family makes the tier available.
void take(H3Detection& d, const std::string& tier, const std::string& family, const std::string& name) {
  Json& slot = d.model_files[tier][family];
  if (!slot.is_null()) return;
  slot = name;
  d.available[tier] = true;
}

Logger& cloud_log(const ProductionRouteServices& s) {
  return s.cloud_logger ? *s.cloud_logger : get_logger("app.cloud");
}

// Any tier not named here gets the last label, so a new tier needs its own line.
std::string label_of(const std::string& tier) {
  if (tier == "standard") return "标准画质档(INT8)";
  if (tier == "nvfp4") return "50系极速档(NVFP4)";
  if (tier == "int8full") return "高保真档(全参数INT8)";
  return "满血版(BF16)";
}

// A missing setting, or any value other than "cloud", means local.
bool cloud_mode(const ProductionRouteServices& s) {
  const Json mode = s.settings.get("engine_mode");
  return !mode.is_null() && py::str(mode) == "cloud";
}

// Depth-first: a folder's files (in name order) before its sub-folders (in name order, links not entered).
void walk(const fs::path& root, const fs::path& dir, std::vector<fs::path>& files) {
  std::vector<fs::path> here, subs;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Linked folders are skipped, so a link that points back up the tree cannot make the walk
    // endless. Links to regular files still count as files.
    if (e.is_symlink() && e.is_directory()) continue;
    if (e.is_directory()) subs.push_back(e.path());
    else if (e.is_regular_file()) here.push_back(e.path());
  }
  // A directory iterator gives no fixed order. Sorting makes the choice in take the same on each
  // run, and a file in the top folder wins over one in a sub-folder.
  std::sort(here.begin(), here.end());
  std::sort(subs.begin(), subs.end());
  files.insert(files.end(), here.begin(), here.end());
  for (const auto& sub : subs) walk(root, sub, files);
}

}  // namespace

// Expects a lower-case name. The tests run from the special to the general: "h3_ref2va_nvfp4" is
// nvfp4, "h3_ref2va_pruned_int8" is standard, "h3_ref2va_int8" is int8full and "h3_ref2va_bf16" is
// fullblood. A name without a family marker has no tier.
std::optional<std::string> classify_h3_file(const std::string& n, const std::vector<std::string>& quant_tokens) {
  if (!has(n, "ref2va") && !has(n, "fl2va")) return std::nullopt;
  // A mixed file fits none of the three quantised tiers; with "mixed" among the default tokens it
  // ends with no tier.
  const bool mixed = has(n, "mixed");
  if (has(n, "nvfp4") && !mixed) return "nvfp4";
  if (has(n, "pruned") && has(n, "int8") && !mixed) return "standard";
  if (has(n, "int8") && !has(n, "pruned") && !mixed) return "int8full";
  // What is left counts as fullblood just when no quantisation token occurs in it, so
  // "h3_ref2va_q4" gives nothing. A token missing from the list would let such a file pass as
  // fullblood.
  for (const auto& t : quant_tokens)
    if (n.find(t) != std::string::npos) return std::nullopt;
  return "fullblood";
}

H3Detection detect_h3_models(const ProductionRouteServices& s) {
  H3Detection d = empty_detection(s.h3_variants);
  std::string root;
  try {
    root = path_str(s.client.comfyui_root());
  } catch (const std::exception&) {
    // A root that cannot be read is treated like one that is not set: no tier is available, and
    // the request still gets its answer.
    return d;
  }
  if (root.empty()) return d;
  const fs::path dir = path_from(root) / "models" / "diffusion_models";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return d;
  std::vector<fs::path> files;
  walk(dir, dir, files);
  for (const auto& f : files) {
    const std::string lower = utf8::lower(path_str(f.filename()));
    // The folder may hold other models, so a file needs the extension and one of the two name
    // parts before its tier is looked at.
    if (!utf8::ends_with(lower, ".safetensors") || (!has(lower, "minimax") && !has(lower, "h3"))) continue;
    auto tier = classify_h3_file(lower, s.h3_quant_tokens);
    if (!tier) continue;
    // The stored name is relative to the model folder and uses forward slashes, so a file in a
    // sub-folder reads as "sub/name.safetensors".
    std::string rel = path_str(f.lexically_relative(dir));
    rel = utf8::replace(rel, "\\", "/");
    // A name that carries both markers is filed under fl2va.
    take(d, *tier, has(lower, "fl2va") ? "fl2va" : "ref2va", rel);
  }
  return d;
}

H3Detection detect_h3_models_cloud(const ProductionRouteServices& s) {
  H3Detection d = empty_detection(s.h3_variants);
  const double start = s.clock.steady();
  auto elapsed = [&] { return std::to_string(whole_ms(s.clock.steady() - start).count()); };
  Logger& log = cloud_log(s);
  try {
    Json st = s.tunnel.status();
    // Without a connected tunnel the engine is not asked; the detection is still empty here and is
    // returned as the answer.
    if (jget(st, "connected") != Json(true)) {
      const Json& host = jget(st, "host");
      log.info("[h3_cloud] 云端模型检测跳过：隧道未连接 (state=" + py::str(jget(st, "state")) +
               ", host=" + (truthy(host) ? py::str(host) : std::string("<无>")) + ")");
      return d;
    }
    Json names;
    try {
      Json info = s.client.object_info("UNETLoader");
      const Json& entry = jget(jget(jget(jget(info, "UNETLoader"), "input"), "required"), "unet_name");
      // The loader describes its input as an array whose first element is the list of file names.
      // Any other shape becomes an empty list, so the loop below finds nothing instead of failing.
      names = entry.is_array() && !entry.empty() ? entry[0] : Json::array();
      if (!names.is_array()) names = Json::array();
    } catch (const std::exception& e) {
      log.info("[h3_cloud] 云端 UNETLoader 查询失败 (耗时" + elapsed() + "ms): " + web::short_failure(e));
      return d;
    }
    std::string listed;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string name = names[i].is_string() ? names[i].get<std::string>() : py::str(names[i]);
      // The log shows the first 8 names, and "..." follows when there are more; the detection
      // itself goes through the whole list.
      if (i < 8) listed += (i ? ", " : "") + name;
      const size_t slash = name.find_last_of('/');
      // The tier is judged by the last path part, so a folder name cannot decide it, while take
      // records the full name as the loader listed it.
      const std::string part = utf8::lower(slash == std::string::npos ? name : name.substr(slash + 1));
      auto tier = classify_h3_file(part, s.h3_quant_tokens);
      if (!tier) continue;
      take(d, *tier, has(part, "fl2va") ? "fl2va" : "ref2va", name);
    }
    if (names.size() > 8) listed += "...";
    std::string hits;
    for (size_t i = 0; i < s.h3_variants.size(); ++i) {
      const std::string& t = s.h3_variants[i];
      const Json& fam = d.model_files[t];
      const Json& shown = fam["ref2va"].is_null() ? fam["fl2va"] : fam["ref2va"];
      hits += (i ? ", " : "") + t + "=" + (d.available[t] == Json(true) ? "有(" + py::str(shown) + ")" : "无");
    }
    log.info("[h3_cloud] 云端模型检测完成 (耗时" + elapsed() + "ms): UNETLoader共" + std::to_string(names.size()) +
             "个文件 [" + listed + "] → 档位命中: " + hits);
  } catch (const std::exception& e) {
    log.info("[h3_cloud] 云端模型检测异常 (耗时" + elapsed() + "ms): " + web::short_failure(e));
    // A fresh empty detection is returned, as d may be half filled when the failure comes.
    return empty_detection(s.h3_variants);
  }
  return d;
}

namespace production_detail {

namespace {

using web::failure_reply;
using web::json_reply;

bool known_tier(const ProductionRouteServices& s, const Json& v) {
  if (!v.is_string()) return false;
  return std::find(s.h3_variants.begin(), s.h3_variants.end(), v.get<std::string>()) != s.h3_variants.end();
}

web::Reply get_h3_variant(const ProductionRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  try {
    const Json meta = s.store.get_meta(pid);
    // The key's presence counts as a choice, apart from its value; a stored value that is no known
    // tier is shown as standard.
    const bool selected = meta.is_object() && meta.contains("h3_variant");
    const Json& stored = jget(meta, "h3_variant");
    std::string tier = known_tier(s, stored) ? stored.get<std::string>() : "standard";
    // Stays null when the card is unknown or the query fails, so the client can tell that from a
    // plain false.
    Json blackwell = nullptr;
    try {
      if (auto b = s.asset_run.is_blackwell_gpu()) blackwell = *b;
    } catch (const std::exception&) {
    }
    H3Detection d;
    if (cloud_mode(s)) {
      d = detect_h3_models_cloud(s);
      cloud_log(s).info("[h3_cloud] GET h3_variant(pid=" + pid + "): 模式=云端, available=" + py::str(d.available));
    } else {
      d = detect_h3_models(s);
    }
    // A proposal for the reply, not written to the project: it needs no earlier choice, a card
    // known to be of the 50 series and an nvfp4 file that was found.
    if (!selected && blackwell == Json(true) && d.available["nvfp4"] == Json(true)) tier = "nvfp4";
    Json resource_ok = nullptr;
    try {
      Json st = s.client.get_system_stats(5);
      if (jget(st, "ok") == Json(true)) {
        auto num = [&](const char* k) {
          const Json& v = jget(st, k);
          return v.is_number() ? v.get<double>() : 0.0;
        };
        // Video and main memory are added: 24 GiB with 128 GiB makes 152 and passes, 24 with 64
        // makes 88 and does not. A figure that is missing counts as 0. The result stays null when
        // the system figures could not be had.
        resource_ok = num("vram_total") + num("ram_total") >= static_cast<double>(kFullbloodBytes);
      }
    } catch (const std::exception&) {
    }
    return json_reply(Json{{"ok", true},
                           {"variant", tier},
                           {"selected", selected},
                           {"is_blackwell", blackwell},
                           {"available", d.available},
                           {"model_files", d.model_files},
                           {"fullblood_resource_ok", resource_ok}});
  } catch (const std::exception& e) {
    return failure_reply(e.what(), 500);
  }
}

web::Reply set_h3_variant(const ProductionRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  Json body = web::lenient_falsy_body(req);
  web::require_map(body);
  const Json variant = body.contains("variant") ? body["variant"] : Json("standard");
  // Tested before the detection, so that an unknown tier is refused without a disk walk or a call
  // to the engine.
  if (!known_tier(s, variant)) return failure_reply("variant 必须是 standard / nvfp4 / int8full / fullblood", 400);
  const std::string tier = variant.get<std::string>();
  try {
    const bool cloud = cloud_mode(s);
    H3Detection d = cloud ? detect_h3_models_cloud(s) : detect_h3_models(s);
    // Detection runs anew for each request, so a tier is accepted on the files present now and not
    // on what an earlier reading showed.
    if (d.available[tier] != Json(true)) {
      if (cloud) {
        cloud_log(s).info("[h3_cloud] POST h3_variant(pid=" + pid + ") 拒绝: variant=" + tier +
                          ", 云端available=" + py::str(d.available));
        if (tier == "fullblood") return failure_reply("云端未检测到满血版BF16模型文件，请确认镜像已包含该模型", 400);
        return failure_reply("云端未检测到" + label_of(tier) + "所需的模型文件，请确认云端镜像已包含或更换档位", 400);
      }
      if (tier == "fullblood")
        return failure_reply(
            "满血版(BF16)需要对应的BF16模型文件，并需要显存加内存合计约144GB级别的机器；本机未检测到满血版模型，"
            "请使用云端满血版工作站",
            400);
      return failure_reply("本机未检测到" + label_of(tier) + "所需的模型文件，请先下载对应模型", 400);
    }
    const Json files = d.model_files[tier];
    // The tier and its file names are written in one update, so the record does not pair one tier
    // with another's files.
    s.store.update_meta(pid, [&](Json& meta) {
      if (!meta.is_object()) throw TypeError("项目记录不是映射");
      meta["h3_variant"] = tier;
      meta["h3_model_files"] = files;
    });
    return json_reply(Json{{"ok", true}, {"variant", tier}, {"model_files", files}});
  } catch (const std::exception& e) {
    return failure_reply(e.what(), 500);
  }
}

}  // namespace

void add_h3_routes(web::RouteGroup& g, const ProductionRouteServices& s) {
  g.get("/api/project/<pid>/h3_variant", "get_h3_variant", checked(s, get_h3_variant));
  g.post("/api/project/<pid>/h3_variant", "set_h3_variant", checked(s, set_h3_variant));
}

}  // namespace production_detail
}  // namespace orvane::production
