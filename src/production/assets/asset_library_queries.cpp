// Reading the library: the listings of pipeline assets (plain, by kind, grouped and its stream
// text), the lookups of confirmed records and the statistics.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_library_detail.h"
#include "production/assets/asset_model.h"

namespace orvane::production {

using namespace asset_detail;

namespace {

// Newest first by created_at; among equal stamps the one stored first.
std::optional<Json> newest(std::vector<Json> candidates) {
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Json& a, const Json& b) { return created_text(a) > created_text(b); });
  return candidates.front();
}

}  // namespace

// --- listing ------------------------------------------------------------------------------

std::optional<Json> AssetLibrary::get_asset(const std::string& pid, const std::string& asset_id) {
  return index_.find_record(pid, asset_id);
}

Json AssetLibrary::list_pipeline_assets(const std::string& pid) {
  return take_list(index_.load(pid), "pipeline_assets");
}

Json AssetLibrary::list_assets_by_kind(const std::string& pid, const std::string& kind) {
  Json out;
  index_.read(pid, [&](const Json& index) { out = records_of_kind(member_list(index, "pipeline_assets"), kind); });
  return out;
}

Json AssetLibrary::records_of_kind(const Json& records, const std::string& kind) {
  Json out = Json::array();
  for (const Json& r : records)
    if (require(r, "kind") == kind) out.push_back(r);
  return out;
}

std::string AssetLibrary::compute_stack_id(const Json& asset) {
  const std::string kind = jstr(asset, "kind");
  if (kind == KIND_CHARACTER_IMAGE) {
    const Json& owner = jget(asset, "owner_ref");
    return "char_" + (truthy(owner) ? py::str(owner) : jstr(asset, "asset_id"));
  }
  if (kind == KIND_STORYBOARD_IMAGE || kind == KIND_STORYBOARD_KEYFRAME || kind == KIND_STORYBOARD_VIDEO ||
      kind == KIND_STORYBOARD_SEGMENT) {
    const Json& shot = jget(jget(asset, "extra"), "shot_id");
    std::string id = truthy(shot) ? py::str(shot) : std::string();
    if (id.empty()) {
      const Json& owner = jget(asset, "owner_ref");
      const std::string text = truthy(owner) ? py::str(owner) : std::string();
      id = text.substr(0, text.find('/'));
    }
    return "shot_" + (id.empty() ? std::string("other") : id);
  }
  return "single_" + jstr(asset, "asset_id");
}

std::string AssetLibrary::compute_category(const Json& asset) {
  const std::string kind = jstr(asset, "kind");
  if (kind == KIND_CHARACTER_IMAGE) return "character";
  if (kind == KIND_SCENE_IMAGE) return "scene";
  if (kind == KIND_STORYBOARD_IMAGE || kind == KIND_STORYBOARD_KEYFRAME) return "storyboard_image_group";
  if (kind == KIND_STORYBOARD_VIDEO || kind == KIND_STORYBOARD_SEGMENT) return "storyboard_video_group";
  return kind;
}

namespace {

// A record of the grouped listing: the stored one and what the listing sets on it.
struct Listed {
  std::string created;
  const Json* record;
  std::string stack_id, category;
};

// Per kind in order of first sight (ALL_KINDS first), each sorted by created_at text (stable).
std::vector<std::pair<std::string, std::vector<Listed>>> group_records(const Json& records) {
  std::vector<std::pair<std::string, std::vector<Listed>>> groups;
  std::unordered_map<std::string, size_t> slot;
  auto group = [&](const std::string& kind) -> auto& {
    auto [it, fresh] = slot.emplace(kind, groups.size());
    if (fresh) groups.emplace_back(kind, std::vector<Listed>{});
    return groups[it->second].second;
  };
  for (std::string_view k : ALL_KINDS) group(std::string(k));
  for (const Json& r : records) {
    Listed l{created_text(r), &r, AssetLibrary::compute_stack_id(r), AssetLibrary::compute_category(r)};
    const Json& kind = require(r, "kind");
    group(kind.is_string() ? kind.get<std::string>() : py::str(kind)).push_back(std::move(l));
  }
  for (auto& [kind, list] : groups)
    std::stable_sort(list.begin(), list.end(), [](const Listed& a, const Listed& b) { return a.created < b.created; });
  return groups;
}

void append_stream(std::string& out, const Json& value) { out += dump_stream(value); }

// The record as dump_stream writes it with stack_id and category set (in place when present,
// else after its members).
void append_listed(std::string& out, const Listed& l) {
  const Json& r = *l.record;
  if (!r.is_object()) {
    // Setting a member makes a null an object; anything else raises as the copy would.
    Json copy = r;
    copy["stack_id"] = l.stack_id;
    copy["category"] = l.category;
    append_stream(out, copy);
    return;
  }
  out += '{';
  bool first = true;
  auto member = [&](const std::string& key, const Json& value) {
    if (!first) out += ", ";
    first = false;
    append_stream(out, Json(key));
    out += ": ";
    append_stream(out, value);
  };
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (it.key() == "stack_id") member(it.key(), Json(l.stack_id));
    else if (it.key() == "category") member(it.key(), Json(l.category));
    else member(it.key(), it.value());
  }
  if (!r.contains("stack_id")) member("stack_id", Json(l.stack_id));
  if (!r.contains("category")) member("category", Json(l.category));
  out += '}';
}

}  // namespace

Json AssetLibrary::list_pipeline_assets_grouped(const std::string& pid) {
  Json grouped = Json::object();
  index_.read(pid, [&](const Json& index) {
    for (auto& [kind, list] : group_records(member_list(index, "pipeline_assets"))) {
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(list.size());
      for (Listed& l : list) {
        Json copy = *l.record;
        copy["stack_id"] = std::move(l.stack_id);
        copy["category"] = std::move(l.category);
        out.push_back(std::move(copy));
      }
      grouped[kind] = std::move(out);
    }
  });
  return grouped;
}

std::string AssetLibrary::grouped_stream_text(const std::string& pid, Json& stats) {
  std::string out;
  index_.read(pid, [&](const Json& index) {
    const Json& records = member_list(index, "pipeline_assets");
    const auto groups = group_records(records);
    out += '{';
    for (size_t g = 0; g < groups.size(); ++g) {
      if (g) out += ", ";
      append_stream(out, Json(groups[g].first));
      out += ": [";
      for (size_t i = 0; i < groups[g].second.size(); ++i) {
        if (i) out += ", ";
        append_listed(out, groups[g].second[i]);
      }
      out += ']';
    }
    out += '}';
    stats = stats_of(records);
  });
  return out;
}

// --- lookups ------------------------------------------------------------------------------

std::optional<Json> AssetLibrary::confirmed_asset_for(const std::string& pid, const std::string& kind,
                                                      const std::string& owner_ref, const std::string& view) {
  auto first = [&](const std::string& owner, bool check_view) -> std::optional<Json> {
    std::optional<Json> hit;
    index_.read(pid, [&](const Json& index) {
      for (const Json& r : member_list(index, "pipeline_assets")) {
        if (!field_is(r, "kind", kind) || !field_is(r, "owner_ref", owner) || !field_is(r, "state", STATE_CONFIRMED))
          continue;
        if (check_view && !view.empty() && !field_is(r, "view", view)) continue;
        hit = r;
        return;
      }
    });
    return hit;
  };
  if (auto hit = first(owner_ref, true)) return hit;
  if (kind != KIND_SCENE_IMAGE) return std::nullopt;
  for (const char* field : {"name", "scene_id"}) {
    const std::optional<std::string> other = scene_field(pid, owner_ref, field);
    if (other && !other->empty() && *other != owner_ref)
      if (auto hit = first(*other, false)) return hit;
  }
  return std::nullopt;
}

std::optional<std::string> AssetLibrary::scene_field(const std::string& pid, const std::string& key,
                                                     const std::string& field) const {
  const fs::path p = stage_file_path(index_.project_dir(pid), "scenes");
  try {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    const Json data = read_json_file(p);
    if (!data.is_object()) return std::nullopt;
    const Json& scenes = jget(data, "scenes");
    if (!truthy(scenes)) return std::nullopt;
    if (!scenes.is_array()) return std::nullopt;
    for (const Json& s : scenes) {
      if (!s.is_object()) return std::nullopt;
      const std::string name = utf8::strip(text_or_empty(jget(s, "name"), "name"));
      const std::string sid = utf8::strip(text_or_empty(jget(s, "scene_id"), "scene_id"));
      if (sid != key && name != key) continue;
      const std::string& value = field == "name" ? name : sid;
      if (value.empty()) return std::nullopt;
      return value;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<Json> AssetLibrary::find_asset_by_tag(const std::string& pid, const std::string& tag,
                                                    const std::string& kind,
                                                    const std::optional<std::vector<std::string>>& valid_owners) {
  if (tag.empty()) return std::nullopt;
  std::vector<Json> candidates;
  index_.read(pid, [&](const Json& index) {
    for (const Json& r : member_list(index, "pipeline_assets")) {
      if (!field_is(jget(r, "extra"), "tag", tag)) continue;
      if (!field_is(r, "state", STATE_CONFIRMED)) continue;
      if (!kind.empty() && !field_is(r, "kind", kind)) continue;
      if (valid_owners) {
        const Json& owner = jget(r, "owner_ref");
        if (!owner.is_string() ||
            std::find(valid_owners->begin(), valid_owners->end(), owner.get<std::string>()) == valid_owners->end())
          continue;
      }
      candidates.push_back(r);
    }
  });
  return newest(std::move(candidates));
}

std::optional<Json> AssetLibrary::get_custom_text_asset(const std::string& pid, const std::string& kind) {
  std::vector<Json> candidates;
  index_.read(pid, [&](const Json& index) {
    for (const Json& r : member_list(index, "pipeline_assets"))
      if (field_is(r, "kind", kind) && field_is(r, "stage_source", "manual") && field_is(r, "state", STATE_CONFIRMED) &&
          field_is(r, "media_type", "text"))
        candidates.push_back(r);
  });
  return newest(std::move(candidates));
}

// --- statistics ---------------------------------------------------------------------------

Json AssetLibrary::asset_stats(const std::string& pid) {
  Json stats = Json::object();
  index_.read(pid, [&](const Json& index) { stats = stats_of(member_list(index, "pipeline_assets")); });
  return stats;
}

Json AssetLibrary::stats_of(const Json& list) {
  struct Counts {
    int64_t total = 0, confirmed = 0, generated = 0, generating = 0, failed = 0, ready = 0;
  };
  std::map<std::string_view, Counts> by_kind;
  for (std::string_view kind : ALL_KINDS) by_kind[kind];
  for (const Json& r : list) {
    const Json& k = require(r, "kind");
    if (!k.is_string()) continue;
    auto it = by_kind.find(k.get_ref<const std::string&>());
    if (it == by_kind.end()) continue;
    Counts& n = it->second;
    ++n.total;
    const Json& st = jget(r, "state");
    auto is = [&](const char* s) { return st.is_string() && st.get_ref<const std::string&>() == s; };
    n.confirmed += is(STATE_CONFIRMED);
    n.generated += is(STATE_GENERATED);
    n.generating += is(STATE_QUEUED) || is(STATE_GENERATING);
    n.failed += is(STATE_FAILED);
    n.ready += is(STATE_PROMPT_READY);
  }
  Json stats = Json::object();
  for (std::string_view kind : ALL_KINDS) {
    const auto& [total, confirmed, generated, generating, failed, ready] = by_kind[kind];
    Json c = Json::object();
    c["total"] = total;
    c["confirmed"] = confirmed;
    c["generated"] = generated;
    c["generating"] = generating;
    c["failed"] = failed;
    c["prompt_ready"] = ready;
    stats[std::string(kind)] = std::move(c);
  }
  return stats;
}

}  // namespace orvane::production
