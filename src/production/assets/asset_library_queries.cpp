// Reading the library: the listings of pipeline assets (plain, by kind, grouped and its stream
// text), the lookups of confirmed records and the statistics.
#include <algorithm>
#include <map>

#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_library_detail.h"
#include "production/assets/asset_model.h"
#include "production/assets/shot_order.h"

namespace orvane::production {

using namespace asset_detail;

namespace {

// Newest first by created_at; among equal stamps the one stored first.
std::optional<Json> newest(std::vector<Json> candidates) {
  if (candidates.empty()) return std::nullopt;
  // Comparing text gives time order for stamps in now_text's form, whose largest unit comes first:
  // 2024-02-01 08:00:00 is above 2024-01-31 09:00:00. A record without a stamp reads as empty text
  // and goes last.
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

// Returns the clips that are ready to be made and depend on the asset. The count put into latest
// is of all clips latest_per_shot chose, not just those returned, and a null pointer skips it.
Json AssetLibrary::latest_clips_waiting_on(const std::string& pid, const std::string& asset_id, size_t* latest) {
  Json out = Json::array();
  index_.read(pid, [&](const Json& index) {
    // Pointers into the index, used only within this callback; what is returned is copied.
    std::vector<const Json*> clips;
    for (const Json& r : member_list(index, "pipeline_assets"))
      if (require(r, "kind") == KIND_STORYBOARD_VIDEO) clips.push_back(&r);
    // The state is tested after this choice, so a clip that latest_per_shot leaves out is not
    // returned even if it waits on the asset.
    const std::vector<const Json*> newest = latest_per_shot(clips);
    if (latest) *latest = newest.size();
    // Wrapped once as Json, so the search compares like with like and an entry that is not text
    // simply does not match.
    const Json wanted(asset_id);
    for (const Json* clip : newest) {
      if (jstr(*clip, "state") != STATE_PROMPT_READY) continue;
      const Json& deps = jget(*clip, "depends_on");
      if (truthy(deps) && deps.is_array() && std::find(deps.begin(), deps.end(), wanted) != deps.end())
        out.push_back(*clip);
    }
  });
  return out;
}

// A record without a kind raises KeyError and ends the whole listing.
Json AssetLibrary::records_of_kind(const Json& records, const std::string& kind) {
  Json out = Json::array();
  for (const Json& r : records)
    if (require(r, "kind") == kind) out.push_back(r);
  return out;
}

namespace {

// The kinds that are stacked by shot.
bool is_storyboard(std::string_view kind) {
  return kind == KIND_STORYBOARD_IMAGE || kind == KIND_STORYBOARD_KEYFRAME || kind == KIND_STORYBOARD_VIDEO ||
         kind == KIND_STORYBOARD_SEGMENT;
}

// The stack id of a record whose kind reads `kind`.
std::string stack_id_of(const Json& asset, std::string_view kind) {
  // Images of one owner share a stack: owner_ref hero gives char_hero. Without an owner the
  // asset's own id is used, so the record stands alone.
  if (kind == KIND_CHARACTER_IMAGE) {
    const Json& owner = jget(asset, "owner_ref");
    return "char_" + (truthy(owner) ? py::str(owner) : jstr(asset, "asset_id"));
  }
  if (is_storyboard(kind)) {
    // The shot is looked for in extra.shot_id, then in the part of owner_ref before its first
    // slash, and is "other" when both are empty. An owner_ref of s3/k1 gives shot_s3.
    const Json& shot = jget(jget(asset, "extra"), "shot_id");
    std::string id = truthy(shot) ? py::str(shot) : std::string();
    if (id.empty()) {
      const Json& owner = jget(asset, "owner_ref");
      const std::string text = truthy(owner) ? py::str(owner) : std::string();
      // Without a slash, find returns npos and substr keeps the whole text.
      id = text.substr(0, text.find('/'));
    }
    return "shot_" + (id.empty() ? std::string("other") : id);
  }
  return "single_" + jstr(asset, "asset_id");
}

// The category of a kind: a name of its own, or the kind itself.
std::string_view category_of(std::string_view kind) {
  // The result is a view of a literal or of the argument itself, so the text passed in must
  // outlive it.
  if (kind == KIND_CHARACTER_IMAGE) return "character";
  if (kind == KIND_SCENE_IMAGE) return "scene";
  if (kind == KIND_STORYBOARD_IMAGE || kind == KIND_STORYBOARD_KEYFRAME) return "storyboard_image_group";
  if (kind == KIND_STORYBOARD_VIDEO || kind == KIND_STORYBOARD_SEGMENT) return "storyboard_video_group";
  return kind;
}

}  // namespace

std::string AssetLibrary::compute_stack_id(const Json& asset) { return stack_id_of(asset, jstr(asset, "kind")); }

std::string AssetLibrary::compute_category(const Json& asset) {
  // Copied within the same expression, because the view may point into what jstr returned.
  return std::string(category_of(jstr(asset, "kind")));
}

namespace {

// A record of the grouped listing: the stored one and what the listing sets on it.
struct Listed {
  // Points into the index, so a Listed must not outlive the read callback it was built in.
  const Json* record;
  std::string stack_id;
  // The category: a constant or the record's kind text, or its own when the kind is no text.
  std::string_view category_ref;
  std::string category_own;
  // A flag instead of a view of category_own: these objects are moved while being grouped and
  // sorted, and a short string keeps its characters inside the object, so such a view would dangle
  // after a move.
  bool owns_category = false;
  // created_at's text: the stored text itself, or its own when the stamp is not a text.
  const std::string* created_text_ref = nullptr;
  std::string created_own;
  std::string_view category() const { return owns_category ? std::string_view(category_own) : category_ref; }
  const std::string& created() const { return created_text_ref ? *created_text_ref : created_own; }
};

// Per kind in order of first sight (ALL_KINDS first), each sorted by created_at text (stable).
std::vector<std::pair<std::string, std::vector<Listed>>> group_records(const Json& records) {
  std::vector<std::pair<std::string, std::vector<Listed>>> groups;
  // Known kinds get their group up front, so one without records is still listed, as an empty
  // list.
  for (std::string_view k : ALL_KINDS) groups.emplace_back(std::string(k), std::vector<Listed>{});
  // An index instead of a pointer, since adding a group may move the others. Starting at 0 relies
  // on ALL_KINDS having at least one entry.
  size_t last = 0;  // records of one kind mostly follow each other
  auto group = [&](std::string_view kind) -> auto& {
    if (groups[last].first != kind) {
      last = 0;
      while (last < groups.size() && groups[last].first != kind) ++last;
      // For an unknown kind the search stops at groups.size(), which is the index of the group
      // added here.
      if (last == groups.size()) groups.emplace_back(std::string(kind), std::vector<Listed>{});
    }
    // Valid until another group is added; the loop below uses it at once.
    return groups[last].second;
  };
  for (const Json& r : records) {
    const Json& kind = require(r, "kind");
    Listed l{&r, {}, {}, {}, false, nullptr, {}};
    // The group's name of a kind that is no text is its str(); the stack id and the
    // category read a null kind as empty.
    std::string kind_own;
    // The views below may point into this string, which ends with the iteration. That is why the
    // category of such a record is copied into the Listed.
    if (!kind.is_string()) kind_own = py::str(kind);
    const std::string_view group_name = kind.is_string() ? std::string_view(kind.get_ref<const std::string&>()) : kind_own;
    // A null kind therefore gets "single_" plus its asset id as stack id, and an empty category.
    const std::string_view kind_text = kind.is_null() ? std::string_view() : group_name;
    l.stack_id = stack_id_of(r, kind_text);
    if (kind.is_string()) {
      l.category_ref = category_of(kind_text);
    } else {
      l.category_own = std::string(category_of(kind_text));
      l.owns_category = true;
    }
    const Json& stamp = jget(r, "created_at");
    if (stamp.is_string()) l.created_text_ref = &stamp.get_ref<const std::string&>();
    else l.created_own = created_text(r);
    group(group_name).push_back(std::move(l));
  }
  // Oldest first, the reverse of newest(). The strict comparison leaves equal stamps in stored
  // order.
  auto by_stamp = [](const Listed& a, const Listed& b) { return a.created() < b.created(); };
  // A list already in order is only checked, not sorted.
  for (auto& [kind, list] : groups)
    if (!std::is_sorted(list.begin(), list.end(), by_stamp)) std::stable_sort(list.begin(), list.end(), by_stamp);
  return groups;
}

// The record as `opts` writes it with stack_id and category set: in its order (in place when
// present, else after its members), or among its keys when the form sorts them.
void append_listed(std::string& out, const Listed& l, const DumpOptions& opts) {
  // Writes the two extra members directly into the text, which spares a copy of each record.
  const Json& r = *l.record;
  if (!r.is_object()) {
    // Setting a member makes a null an object; anything else raises as the copy would.
    Json copy = r;
    copy["stack_id"] = l.stack_id;
    copy["category"] = std::string(l.category());
    append_json(out, copy, opts);
    return;
  }
  out += '{';
  bool first = true;
  // For stack_id and category the value is not read, so null may be passed for them; a stored
  // value under either key is replaced where it stands.
  auto member = [&](std::string_view key, const Json* value) {
    if (!first) out += opts.item_sep;
    first = false;
    append_json_text(out, key, opts);
    out += opts.key_sep;
    if (key == "stack_id") append_json_text(out, l.stack_id, opts);
    else if (key == "category") append_json_text(out, l.category(), opts);
    else append_json(out, *value, opts);
  };
  const bool has_stack = r.contains("stack_id"), has_category = r.contains("category");
  // An empty record is kept out of this branch: with no member before stack_id, the separator
  // written ahead of it would follow the opening brace.
  if (!opts.sort_keys && !has_stack && !has_category && !r.empty()) {
    // The record as it is, the two members after its last.
    out.pop_back();
    append_json(out, r, opts);
    out.pop_back();
    first = false;
    member("stack_id", nullptr);
    member("category", nullptr);
  } else if (opts.sort_keys) {
    std::vector<std::pair<std::string_view, const Json*>> items;
    items.reserve(r.size() + 2);
    for (auto it = r.begin(); it != r.end(); ++it) items.emplace_back(it.key(), &it.value());
    if (!has_stack) items.emplace_back("stack_id", nullptr);
    if (!has_category) items.emplace_back("category", nullptr);
    // Keys are unique within a record, so a plain sort gives a definite order.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : items) member(key, value);
  } else {
    for (auto it = r.begin(); it != r.end(); ++it) member(it.key(), &it.value());
    if (!has_stack) member("stack_id", nullptr);
    if (!has_category) member("category", nullptr);
  }
  out += '}';
}

}  // namespace

// Builds whole copies of the records; append_grouped_text writes the same grouping as text without
// them.
Json AssetLibrary::list_pipeline_assets_grouped(const std::string& pid) {
  Json grouped = Json::object();
  index_.read(pid, [&](const Json& index) {
    for (auto& [kind, list] : group_records(member_list(index, "pipeline_assets"))) {
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(list.size());
      for (Listed& l : list) {
        Json copy = *l.record;
        copy["stack_id"] = std::move(l.stack_id);
        copy["category"] = std::string(l.category());
        out.push_back(std::move(copy));
      }
      grouped[kind] = std::move(out);
    }
  });
  return grouped;
}

// Appends to out and fills stats within one read, so the listing and the counts describe the same
// state of the index.
void AssetLibrary::append_grouped_text(std::string& out, const std::string& pid, Json& stats,
                                       const DumpOptions& opts) {
  index_.read(pid, [&](const Json& index) {
    const Json& records = member_list(index, "pipeline_assets");
    // Groups before the first character is written, so a record without a kind raises while out is
    // still unchanged.
    const auto groups = group_records(records);
    // The groups stay as they are and only their positions are sorted, for a form that wants
    // sorted keys.
    std::vector<size_t> order(groups.size());
    for (size_t g = 0; g < order.size(); ++g) order[g] = g;
    if (opts.sort_keys)
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return groups[a].first < groups[b].first; });
    out += '{';
    for (size_t g = 0; g < order.size(); ++g) {
      const auto& [kind, list] = groups[order[g]];
      if (g) out += opts.item_sep;
      append_json_text(out, kind, opts);
      out += opts.key_sep;
      out += '[';
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += opts.item_sep;
        append_listed(out, list[i], opts);
      }
      out += ']';
    }
    out += '}';
    stats = stats_of(records);
  });
}

// --- lookups ------------------------------------------------------------------------------

std::optional<Json> AssetLibrary::confirmed_asset_for(const std::string& pid, const std::string& kind,
                                                      const std::string& owner_ref, const std::string& view) {
  // Returns the first match in stored order, not the newest. Each call reads the index anew.
  auto first = [&](const std::string& owner, bool check_view) -> std::optional<Json> {
    std::optional<Json> hit;
    index_.read(pid, [&](const Json& index) {
      for (const Json& r : member_list(index, "pipeline_assets")) {
        if (!field_is(r, "kind", kind) || !field_is(r, "owner_ref", owner) || !field_is(r, "state", STATE_CONFIRMED))
          continue;
        // An empty view accepts a record of any view.
        if (check_view && !view.empty() && !field_is(r, "view", view)) continue;
        hit = r;
        // Leaves only the read callback; the hit is returned after it.
        return;
      }
    });
    return hit;
  };
  // The exact owner is tried first. Only scene images go on to the scene's other names.
  if (auto hit = first(owner_ref, true)) return hit;
  if (kind != KIND_SCENE_IMAGE) return std::nullopt;
  // A scene image may be filed under the scene's name or its scene_id. For owner_ref sc1 of a
  // scene named Harbor, Harbor is tried, and then scene_id is skipped as equal to sc1. The view is
  // not compared here.
  for (const char* field : {"name", "scene_id"}) {
    const std::optional<std::string> other = scene_field(pid, owner_ref, field);
    if (other && !other->empty() && *other != owner_ref)
      if (auto hit = first(*other, false)) return hit;
  }
  return std::nullopt;
}

// Finds the scene whose name or scene_id equals key and gives the field asked for: "name" gives
// the name, any other text the scene_id.
std::optional<std::string> AssetLibrary::scene_field(const std::string& pid, const std::string& key,
                                                     const std::string& field) const {
  const fs::path p = stage_file_path(index_.project_dir(pid), "scenes");
  // A file that cannot be read or parsed counts as having no such scene, so a lookup falls back to
  // finding nothing instead of failing.
  try {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    const Json data = read_json_file(p);
    if (!data.is_object()) return std::nullopt;
    const Json& scenes = jget(data, "scenes");
    if (!truthy(scenes)) return std::nullopt;
    if (!scenes.is_array()) return std::nullopt;
    for (const Json& s : scenes) {
      // An entry that is not an object ends the search, even if a later one would match.
      if (!s.is_object()) return std::nullopt;
      // Both fields are compared stripped, while key is taken as given.
      const std::string name = utf8::strip(text_or_empty(jget(s, "name"), "name"));
      const std::string sid = utf8::strip(text_or_empty(jget(s, "scene_id"), "scene_id"));
      if (sid != key && name != key) continue;
      const std::string& value = field == "name" ? name : sid;
      // The first matching scene decides: if its field is empty, later ones are not tried.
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
  // An empty tag finds nothing, even if a record stores an empty one.
  if (tag.empty()) return std::nullopt;
  std::vector<Json> candidates;
  index_.read(pid, [&](const Json& index) {
    for (const Json& r : member_list(index, "pipeline_assets")) {
      if (!field_is(jget(r, "extra"), "tag", tag)) continue;
      if (!field_is(r, "state", STATE_CONFIRMED)) continue;
      if (!kind.empty() && !field_is(r, "kind", kind)) continue;
      // No list means any owner will do, while an empty list lets no record through. An owner_ref
      // that is not text fails against any list.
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

// Only a confirmed text record whose stage_source is "manual" counts; of several, the newest by
// created_at is returned.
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
  // Indexing creates an entry of zeros for each known kind. The keys are views of the constants,
  // not of record text.
  for (std::string_view kind : ALL_KINDS) by_kind[kind];
  for (const Json& r : list) {
    const Json& k = require(r, "kind");
    if (!k.is_string()) continue;
    auto it = by_kind.find(k.get_ref<const std::string&>());
    // Kinds outside ALL_KINDS are left out of the counts, although the grouped listing shows them.
    if (it == by_kind.end()) continue;
    Counts& n = it->second;
    // Counts a record in any state, so total can exceed the sum of the other numbers.
    ++n.total;
    const Json& st = jget(r, "state");
    auto is = [&](const char* s) { return st.is_string() && st.get_ref<const std::string&>() == s; };
    n.confirmed += is(STATE_CONFIRMED);
    n.generated += is(STATE_GENERATED);
    // Queued and running records share one number: two queued and one generating give 3.
    n.generating += is(STATE_QUEUED) || is(STATE_GENERATING);
    n.failed += is(STATE_FAILED);
    n.ready += is(STATE_PROMPT_READY);
  }
  Json stats = Json::object();
  for (std::string_view kind : ALL_KINDS) {
    // Bound by position, so the names must follow the order of the members in Counts. All are
    // int64_t, and a changed order would compile and swap the numbers.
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
