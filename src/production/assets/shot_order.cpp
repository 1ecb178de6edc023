#include "production/assets/shot_order.h"

#include <algorithm>
#include <unordered_map>

#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "core/shot_id.h"

namespace orvane::production {

namespace {

const Regex& digit_runs() {
  static const Regex re(R"(\d+)");
  return re;
}

std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_texts(const std::string& a, const std::string& b) {
  // UTF-8 byte order is code-point order.
  return a.compare(b) <=> 0;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

}  // namespace

std::strong_ordering ShotSortKey::operator<=>(const ShotSortKey& o) const {
  if (auto c = group <=> o.group; c != 0) return c;
  if (auto c = compare_numbers(scene, o.scene); c != 0) return c;
  if (auto c = compare_numbers(shot, o.shot); c != 0) return c;
  if (auto c = compare_texts(suffix, o.suffix); c != 0) return c;
  const size_t n = std::min(tail.size(), o.tail.size());
  for (size_t i = 0; i < n; ++i) {
    auto c = (i % 2 == 0) ? compare_texts(tail[i], o.tail[i]) : compare_numbers(tail[i], o.tail[i]);
    if (c != 0) return c;
  }
  return tail.size() <=> o.tail.size();
}

ShotSortKey shot_sort_key(const Json& shot_id) {
  ShotSortKey key;
  if (!truthy(shot_id)) return key;  // group 2
  const std::string id = text_of(shot_id);
  const std::string trimmed = utf8::strip(id);
  if (auto m = shot_id_grammar().fullmatch(trimmed)) {
    key.group = 0;
    key.scene = digit_run_number(m->group(1));
    key.shot = digit_run_number(m->group(2));
    key.suffix = m->group(3);
    return key;
  }
  key.group = 1;
  key.scene = key.shot = "0";
  size_t at = 0;
  for (const Match& m : digit_runs().finditer(id)) {
    const auto b = static_cast<size_t>(m.byte_start());
    key.tail.push_back(utf8::lower(std::string_view(id).substr(at, b - at)));
    key.tail.push_back(digit_run_number(m.group()));
    at = static_cast<size_t>(m.byte_end());
  }
  key.tail.push_back(utf8::lower(std::string_view(id).substr(at)));
  return key;
}

void sort_by_shot(std::vector<Json>& records, const char* field) {
  std::vector<std::pair<ShotSortKey, size_t>> keys;
  keys.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const Json& v = jget(records[i], field);
    keys.emplace_back(shot_sort_key(v.is_null() ? Json("") : v), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> out;
  out.reserve(records.size());
  for (auto& [k, i] : keys) out.push_back(std::move(records[i]));
  records = std::move(out);
}

std::vector<const Json*> latest_per_shot(const std::vector<const Json*>& clips) {
  auto part = [](const Json& rec, const char* key) {
    const Json& v = jget(rec, key);
    return v.is_null() ? std::string() : text_of(v);
  };
  // (updated_at, created_at) compared as a pair: an empty updated_at loses against any
  // present one, which "updated|created" compared as one text does not give ("|" > "2").
  using Stamp = std::pair<std::string, std::string>;
  std::vector<std::pair<Stamp, const Json*>> kept;  // in first-seen order
  std::unordered_map<std::string, size_t> slot_of;
  for (const Json* rec : clips) {
    if (!rec->is_object()) continue;
    const std::string shot = part(*rec, "owner_ref");
    Stamp stamp{part(*rec, "updated_at"), part(*rec, "created_at")};
    auto [it, fresh] = slot_of.emplace(shot, kept.size());
    if (fresh) {
      kept.emplace_back(std::move(stamp), rec);
    } else if (stamp > kept[it->second].first) {
      kept[it->second] = {std::move(stamp), rec};
    }
  }
  std::vector<const Json*> out;
  out.reserve(kept.size());
  for (const auto& [stamp, rec] : kept) out.push_back(rec);
  return out;
}

Json latest_video_asset_per_shot(const Json& clips) {
  std::vector<const Json*> all;
  if (clips.is_array())
    for (const Json& rec : clips) all.push_back(&rec);
  Json out = Json::array();
  for (const Json* rec : latest_per_shot(all)) out.push_back(*rec);
  return out;
}

}  // namespace orvane::production
