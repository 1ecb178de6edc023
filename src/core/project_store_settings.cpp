// Production mode, resolution settings mirrored into workflow parameters, stage templates.
#include <optional>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "core/project_store.h"
#include "core/project_store_detail.h"
#include "base/pyfmt.h"
#include "base/utf8.h"

namespace orvane {

namespace {

// Ties one resolution setting to its places: key names it in resolution_settings, stage names the
// workflow_params entry whose params take the width and height, and label names it in the refusal
// text.
struct ResKey {
  const char* key;
  const char* stage;
  const char* label;
};
// The order is that of args and sizes in update_resolution_settings, which pairs the three by
// index; an entry moved here without its argument would store a size under another stage.
constexpr ResKey kResKeys[] = {
    {"character_res", "character_gen", "人物分辨率"},
    {"scene_res", "scene_gen", "场景分辨率"},
    {"video_res", "video_gen", "视频分辨率"},
};

using Size = std::pair<int64_t, int64_t>;

std::string tid() { return std::to_string(store_detail::thread_ident()); }

// "WxH" (case and spaces ignored), each side 256..2048; logs why a text gives no size.
std::optional<Size> parse_size(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& raw = value.get_ref<const std::string&>();
  if (raw.empty()) return std::nullopt;
  std::string quoted = py::repr_str(raw);
  // Spaces go from anywhere in the text, so "1280 X 720" becomes "1280x720" and splits into 1280
  // and 720. "1280" or "1280×720" gives one part and "1280x720x2" gives three, so these are
  // refused below.
  std::string norm = utf8::replace(utf8::lower(raw), " ", "");
  std::vector<std::string> parts = utf8::split(norm, "x");
  if (parts.size() != 2) {
    log_line("[resolution_sync]   解析失败 res_str=" + quoted + "（格式不符）");
    return std::nullopt;
  }
  int64_t w = 0, h = 0;
  try {
    w = py::to_int(std::string_view(parts[0]));
    h = py::to_int(std::string_view(parts[1]));
  } catch (const Exception& e) {
    log_line("[resolution_sync]   解析异常 res_str=" + quoted + " err=" + e.message());
    return std::nullopt;
  }
  // Both bounds are allowed: 256x2048 passes, 255x720 does not.
  if (w < 256 || w > 2048 || h < 256 || h > 2048) {
    log_line("[resolution_sync]   解析超范围 res_str=" + quoted + " → w=" + std::to_string(w) +
             " h=" + std::to_string(h));
    return std::nullopt;
  }
  return Size{w, h};
}

Json wp_snapshot(const Json& meta) {
  Json snap = Json::object();
  const Json& wp = jget(meta, "workflow_params");
  for (const auto& rk : kResKeys) {
    const Json& params = jget(jget(wp, rk.stage), "params");
    if (truthy(params)) snap[rk.stage] = params;
  }
  return snap;
}

}  // namespace

// Any text is returned as it stands, even one that is neither "auto" nor "step"; null, a number or
// a missing entry gives "step".
std::string production_mode_of(const Json& meta) {
  const Json& mode = jget(meta, "production_mode");
  return mode.is_string() ? mode.get<std::string>() : std::string("step");
}

void ProjectStore::set_production_mode(const std::string& pid, const std::string& mode) {
  if (mode != "auto" && mode != "step") throw ValueError("无效模式: " + mode);
  update_meta(pid, [&](Json& meta) {
    if (!meta.is_object()) throw TypeError("项目记录不是映射");
    meta["production_mode"] = mode;
    // An explicit choice cancels a waiting one; left in place, it would replace this mode at the
    // next apply_pending_production_mode.
    meta["pending_production_mode"] = nullptr;
  });
}

bool ProjectStore::apply_pending_production_mode(const std::string& pid) {
  bool applied = false;
  update_meta(pid, [&](Json& meta) {
    if (!meta.is_object()) return;
    // A copy, not a reference: writing production_mode below may add a key and so move the
    // record's values. Null or any other value leaves the record unchanged and the result false.
    const Json pending = jget(meta, "pending_production_mode");
    if (pending != Json("auto") && pending != Json("step")) return;
    meta["production_mode"] = pending;
    meta["pending_production_mode"] = nullptr;
    applied = true;
  });
  return applied;
}

Json ProjectStore::get_resolution_settings(const std::string& pid) {
  Json meta = get_meta(pid);
  const Json& stored = jget(meta, "resolution_settings");
  Json out = stored.is_object() ? stored : Json::object();
  if (!out.contains("orientation")) {
    const Json& orient = jget(meta, "video_orientation");
    // The orientation kept in the settings comes first, then the record's video_orientation, even
    // a null one, and "landscape" only when that key is absent. The value is added to the returned
    // copy, not stored.
    out["orientation"] = meta.is_object() && meta.contains("video_orientation") ? orient
                                                                                : Json("landscape");
  }
  return out;
}

Json ProjectStore::update_resolution_settings(const std::string& pid, const Json& character_res,
                                              const Json& scene_res, const Json& video_res) {
  const Json* args[] = {&character_res, &scene_res, &video_res};
  log_line("[resolution_sync] >>> 开始 pid=" + pid + " tid=" + tid() +
           " character_res=" + py::str(character_res) + " scene_res=" + py::str(scene_res) +
           " video_res=" + py::str(video_res));
  // Called for its ValueError alone, so that a bad id is refused before any size is parsed.
  project_dir(pid);

  std::optional<Size> sizes[3];
  std::vector<std::string> refused;
  for (int i = 0; i < 3; ++i) {
    // A null argument means leave as is: its size stays empty, it is not refused, and both loops
    // in the update pass over it.
    if (args[i]->is_null()) continue;
    sizes[i] = parse_size(*args[i]);
    if (sizes[i]) {
      log_line(std::string("[resolution_sync]   解析OK ") + kResKeys[i].key + "=" +
               py::repr(*args[i]) + " → " + std::to_string(sizes[i]->first) + "x" +
               std::to_string(sizes[i]->second));
    } else {
      refused.push_back(std::string(kResKeys[i].label) + "「" + py::str(*args[i]) + "」");
    }
  }
  // A value that gives no size is refused as a whole: nothing is stored.
  if (!refused.empty())
    throw ValueError("分辨率格式无效: " + utf8::join(refused, "，") +
                     "（应为 宽x高，宽和高均在 256 到 2048 之间，例如 1280x720）");

  update_meta(pid, [&](Json& meta) {
    log_line("[resolution_sync]   进入 update_meta 锁 tid=" + tid());
    if (!meta.is_object()) throw TypeError("项目记录不是映射");
    log_line("[resolution_sync]   写入前 wp 快照=" + py::str(wp_snapshot(meta)));
    Json& rs = store_detail::child_map(meta, "resolution_settings");
    // The text is kept as passed, while workflow_params gets numbers: "1280 X 720" stays so here
    // and becomes width 1280 and height 720 below.
    for (int i = 0; i < 3; ++i)
      if (!args[i]->is_null()) rs[kResKeys[i].key] = *args[i];
    // rs must not be used from here on: adding workflow_params to meta may move the map it refers
    // to.
    Json& wp = store_detail::child_map(meta, "workflow_params");
    for (int i = 0; i < 3; ++i) {
      if (!sizes[i]) continue;
      Json& rec = store_detail::child_map(wp, kResKeys[i].stage);
      Json& params = store_detail::child_map(rec, "params");
      std::string prev_w = py::str(jget(params, "width"));
      std::string prev_h = py::str(jget(params, "height"));
      params["width"] = sizes[i]->first;
      params["height"] = sizes[i]->second;
      log_line(std::string("[resolution_sync]   写入 ") + kResKeys[i].stage + ": (" + prev_w +
               "x" + prev_h + ") → (" + std::to_string(sizes[i]->first) + "x" +
               std::to_string(sizes[i]->second) + ") reg_key=" + py::str(jget(rec, "reg_key")));
    }
    log_line("[resolution_sync]   写入后 wp 快照=" + py::str(wp_snapshot(meta)));
    log_line("[resolution_sync]   退出 update_meta 锁 tid=" + tid());
  });

  Json result = get_resolution_settings(pid);
  log_line("[resolution_sync] <<< 完成 pid=" + pid + " tid=" + tid() +
           " result=" + py::str(result));
  return result;
}

std::optional<Json> ProjectStore::get_template(const std::string& pid, const std::string& stage) {
  Json meta = get_meta(pid);
  const Json& t = jget(jget(meta, "templates"), stage);
  if (t.is_null()) return std::nullopt;
  return t;
}

void ProjectStore::set_template(const std::string& pid, const std::string& stage,
                                const Json& tpl) {
  update_meta(pid, [&](Json& meta) { store_detail::child_map(meta, "templates")[stage] = tpl; });
}

void ProjectStore::delete_template(const std::string& pid, const std::string& stage) {
  update_meta(pid, [&](Json& meta) {
    if (!meta.is_object()) throw TypeError("项目记录不是映射");
    // Looked up with find rather than child_map, so deleting from a record without templates does
    // not add an empty map.
    auto it = meta.find("templates");
    if (it != meta.end() && it->is_object()) it->erase(stage);
  });
}

std::optional<Json> ProjectStore::get_effective_template(const std::string& pid,
                                                         const std::string& stage) {
  std::optional<Json> user = get_template(pid, stage);
  if (user && truthy(*user)) return user;
  // A lookup that throws counts as no default template. get_template stands outside the try, so
  // its errors, such as the one for a bad project id, still reach the caller.
  try {
    const Json* def = lookup_default_template(stage);
    if (def) return *def;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace orvane
