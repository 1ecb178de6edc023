// The registration of derived pipeline assets: each incoming record matched to a stored one or
// appended, and the dependencies on matched clips rewritten.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_library_detail.h"
#include "production/assets/asset_model.h"

namespace orvane::production {

using namespace asset_detail;

namespace {

std::string key_of(const Json& v) { return v.is_null() ? std::string("\x01") : v.dump(); }

std::string name_key(const Json& kind, const Json& owner) { return key_of(kind) + '\x1f' + key_of(owner); }

bool is_view_crop(const Json& r) {
  const Json& extra = jget(r, "extra");
  return truthy(jget(extra, "is_view_crop")) || truthy(jget(r, "view"));
}

std::string stripped_prompt(const Json& r) { return utf8::strip(text_or_empty(jget(r, "prompt"), "prompt")); }

// Positions in index order of the stored records under an owner.
using Buckets = std::unordered_map<std::string, std::vector<size_t>>;

const std::vector<size_t>& in_bucket(const Buckets& b, const Json& owner) {
  static const std::vector<size_t> none;
  auto it = b.find(key_of(owner));
  return it == b.end() ? none : it->second;
}

// The stored video of the incoming video's shot with the same stripped prompt.
std::optional<size_t> same_video(const Json& list, const Buckets& videos, const Json& item) {
  const Json& owner = require(item, "owner_ref");
  const std::string prompt = stripped_prompt(item);
  for (size_t j : in_bucket(videos, owner)) {
    const Json& r = list[j];
    if (stripped_prompt(r) == prompt) {
      log_line(std::string(kTag) + "★视频同内容复用 " + py::str(owner) + " (保留存量资产ID=" +
               py::str(jget(r, "asset_id")) + ")");
      return j;
    }
  }
  return std::nullopt;
}

// The stored image under the scene id the incoming one names, with its prompt or a display name
// holding its owner: the scene moved to a new owner.
std::optional<size_t> moved_scene(const Json& list, const Buckets& scenes, const Json& item) {
  const Json& sid = jget(jget(item, "extra"), "scene_id");
  const Json& owner = require(item, "owner_ref");
  const std::string prompt = stripped_prompt(item);
  for (size_t j : in_bucket(scenes, sid)) {
    const Json& r = list[j];
    bool same = stripped_prompt(r) == prompt;
    if (!same) {
      if (!owner.is_string()) throw TypeError("owner_ref 不是文本: " + py::repr(owner));
      same = utf8::contains(text_or_empty(jget(r, "owner_display"), "owner_display"), owner.get<std::string>());
    }
    if (!same) continue;
    log_line(std::string(kTag) + "★场景迁移复用 旧owner=" + py::str(sid) + " → 新owner=" + py::str(owner) +
             "（保留已生成图）");
    return j;
  }
  return std::nullopt;
}

// The derived fields taken over by a matched record.
void take_derived(Json& t, const Json& item) {
  // media made from the earlier prompt stays, marked as such
  const Json& was = jget(t, "prompt");
  const Json& now = jget(item, "prompt");
  const bool outdated = truthy(jget(t, "media_path")) && was != now &&
                        !(was.is_string() && now.is_string() && stripped_prompt(t) == stripped_prompt(item));
  t["prompt"] = require(item, "prompt");
  t["owner_display"] = require(item, "owner_display");
  t["depends_on"] = item.contains("depends_on") ? item["depends_on"] : Json::array();
  t["extra"] = merged_extra(jget(t, "extra"), jget(item, "extra"));
  if (outdated) t["extra"][kPromptChanged] = true;
}

// A matched record that failed, or is queued or generating without a live task, goes back to
// prompt_ready.
void reset_stranded(const AssetLibrary& library, Json& t) {
  const Json state = jget(t, "state");
  bool reset = false;
  if (state == STATE_FAILED) {
    reset = true;
  } else if (state == STATE_QUEUED || state == STATE_GENERATING) {
    const Json& tid = jget(t, "task_id");
    reset = !(truthy(tid) && library.is_task_alive(py::str(tid)));
  }
  if (reset) {
    log_line(std::string(kTag) + "★异常态重置 aid=" + py::str(jget(t, "asset_id")) + " owner=" +
             py::str(jget(t, "owner_display")) + " 旧state=" + py::str(state) + " → prompt_ready");
    t["state"] = STATE_PROMPT_READY;
    t["error"] = nullptr;
    t["task_id"] = nullptr;
  }
}

// Dependencies on the derived ids of matched records rewritten to the stored ids.
void rewrite_dependencies(Json& list, const std::map<std::string, Json>& video_ids) {
  int changed = 0;
  for (Json& r : list) {
    if (!r.is_object()) continue;
    auto it = r.find("depends_on");
    if (it == r.end() || !it->is_array() || it->empty()) continue;
    Json mapped = Json::array();
    for (const Json& d : *it) {
      auto m = video_ids.find(d.dump());
      mapped.push_back(m == video_ids.end() ? d : m->second);
    }
    if (mapped != *it) {
      *it = std::move(mapped);
      ++changed;
    }
  }
  if (changed > 0)
    log_line(std::string(kTag) + "★视频依赖ID守卫: 已改写" + std::to_string(changed) +
             "个资产的depends_on (指纹ID→实际ID, 映射" + std::to_string(video_ids.size()) + "条)");
}

}  // namespace

bool AssetLibrary::is_task_alive(const std::string& task_id) const {
  if (task_id.empty() || !engine_) return false;
  try {
    return engine_->task_alive(task_id);
  } catch (...) {
    return false;
  }
}

// Matching order of an incoming record: its id; else (kind, owner) for a main asset that is
// not a video; else for a video the stored video of the same shot with the same stripped
// prompt; else for a scene image with extra.scene_id the stored image under that scene id
// with the same prompt or a display name holding the new owner. Matched records take the
// derived fields and keep media and state (failed, or queued/generating without a live
// task, go back to prompt_ready); unmatched records are appended. Dependencies on video
// ids that were matched by content are rewritten to the stored ids.
void AssetLibrary::register_pipeline_assets(const std::string& pid, const Json& items) {
  if (!items.is_array()) throw TypeError("items 不是列表");
  index_.update(pid, [&](Json& idx) {
    Json& list = member_list(idx, "pipeline_assets");
    std::unordered_map<std::string, size_t> existing;
    std::unordered_map<std::string, size_t> by_name;
    for (size_t i = 0; i < list.size(); ++i) existing[require(list[i], "asset_id").dump()] = i;
    for (size_t i = 0; i < list.size(); ++i)
      if (!is_view_crop(list[i])) by_name.emplace(name_key(jget(list[i], "kind"), jget(list[i], "owner_ref")), i);
    // Videos and scene images by owner, positions in index order, for the content matches.
    Buckets videos, scenes;
    auto buckets_of = [&](const Json& r) -> Buckets* {
      const Json& kind = jget(r, "kind");
      if (kind == KIND_STORYBOARD_VIDEO) return &videos;
      if (kind == KIND_SCENE_IMAGE) return &scenes;
      return nullptr;
    };
    for (size_t i = 0; i < list.size(); ++i)
      if (Buckets* b = buckets_of(list[i])) (*b)[key_of(jget(list[i], "owner_ref"))].push_back(i);
    std::map<std::string, Json> video_ids;

    for (const Json& item : items) {
      const Json& iid = require(item, "asset_id");
      const Json& ikind = require(item, "kind");
      const bool crop = is_view_crop(item);
      const bool video = ikind == KIND_STORYBOARD_VIDEO;
      std::optional<size_t> target;
      if (auto it = existing.find(iid.dump()); it != existing.end()) target = it->second;
      if (!target && !crop && !video) {
        auto it = by_name.find(name_key(ikind, require(item, "owner_ref")));
        if (it != by_name.end()) target = it->second;
      }
      if (!target && video) target = same_video(list, videos, item);
      if (!target && ikind == KIND_SCENE_IMAGE && truthy(jget(jget(item, "extra"), "scene_id")))
        target = moved_scene(list, scenes, item);
      if (video) video_ids[iid.dump()] = target ? list[*target]["asset_id"] : iid;
      // An image taken over by a stored one of another id (a scene moved to a new owner): the
      // clips that name the derived id depend on the stored image.
      if (!video && !crop && target && list[*target]["asset_id"] != iid) video_ids[iid.dump()] = list[*target]["asset_id"];

      if (!target) {
        list.push_back(item);
        const size_t at = list.size() - 1;
        existing[iid.dump()] = at;
        if (!crop) by_name.emplace(name_key(ikind, jget(item, "owner_ref")), at);
        if (Buckets* b = buckets_of(item)) (*b)[key_of(jget(item, "owner_ref"))].push_back(at);
        continue;
      }

      Json& t = list[*target];
      take_derived(t, item);
      if (jget(t, "kind") == KIND_SCENE_IMAGE) {
        const Json& new_owner = require(item, "owner_ref");
        if (jget(t, "owner_ref") != new_owner) {
          auto it = by_name.find(name_key(Json(KIND_SCENE_IMAGE), jget(t, "owner_ref")));
          if (it != by_name.end() && it->second == *target) by_name.erase(it);
          std::vector<size_t>& from = scenes[key_of(jget(t, "owner_ref"))];
          from.erase(std::remove(from.begin(), from.end(), *target), from.end());
          std::vector<size_t>& to = scenes[key_of(new_owner)];
          to.insert(std::lower_bound(to.begin(), to.end(), *target), *target);
          t["owner_ref"] = new_owner;
        }
      }
      if (!is_view_crop(t)) by_name.emplace(name_key(jget(t, "kind"), jget(t, "owner_ref")), *target);

      reset_stranded(*this, t);
      t["updated_at"] = now_text();
    }

    if (!video_ids.empty()) rewrite_dependencies(list, video_ids);
    return true;
  });
}

}  // namespace orvane::production
