// The video-prompt validator, the prompt-overview validator and the pairing of the records
// an overview holds twice.
#include <map>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/validation/stage_validation.h"
#include "stages/validation/stage_validation_detail.h"

namespace orvane::stages {

namespace vd = validation_detail;

namespace {

// A namespace-lifetime record, so that `validate_video_prompts` can bind a const reference to it
// when the storyboard is absent or not truthy, with no copy and nothing left dangling.
const Json kEmptyRecord = Json::object();

}  // namespace

namespace validation_detail {

namespace {

bool is_num(const Json& v) { return v.is_number(); }

// Pairs the records of two equal lists, position by position.
void pair_lines(Json& a, Json& b, Twins& twins) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i].is_object() && b[i].is_object()) twins.pair(a[i], b[i]);
}

// Gives a writable pointer into the record itself, or null for a non-record, an absent key or a
// value that is not a list, so callers test one pointer instead of three conditions. The pointer
// holds only as long as the record keeps that member in place.
Json* list_under(Json& rec, const char* key) {
  if (!rec.is_object()) return nullptr;
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_array()) return nullptr;
  return &*it;
}

// Lists and records are kept out of the id map; a shot whose id is one of them is passed over
// rather than paired.
bool hashable_id(const Json& v) { return v.is_null() || v.is_string() || v.is_number() || v.is_boolean(); }

}  // namespace

// Deep equality in which numbers count by value, not by how they are stored: 3 equals 3.0, also
// inside nested lists and records. Outside numbers the types must match, so true does not equal 1
// and "1" does not equal 1.
bool same_value(const Json& a, const Json& b) {
  if (is_num(a) && is_num(b)) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    // One side signed, the other unsigned: the sign is tested before the cast, because -1 cast to
    // uint64_t would become 18446744073709551615 and match that unsigned value.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` is enough to prove that the key sets are
    // the same; the order of keys plays no part.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// All or nothing: the lists are compared in full before the first pair is made, so a difference in
// the last shot leaves no earlier shots paired. Two empty lists give false.
bool pair_shot_twins(Json& sb_shots, Json& vp_shots, Twins& twins) {
  if (!sb_shots.is_array() || !vp_shots.is_array()) return false;
  if (sb_shots.empty() || sb_shots.size() != vp_shots.size()) return false;
  for (size_t i = 0; i < sb_shots.size(); ++i)
    if (!sb_shots[i].is_object() || !same_value(sb_shots[i], vp_shots[i])) return false;
  for (size_t i = 0; i < sb_shots.size(); ++i) twins.pair(sb_shots[i], vp_shots[i]);
  return true;
}

// Works in two passes. Whole shots are paired if the two lists are equal throughout; then,
// whatever that gave, dialogue lines are paired shot by shot through `shot_id`, which still finds
// equal dialogue where the shots differ in other fields or in order.
void pair_overview_twins(Json& storyboard, Json& video_prompts, Twins& twins) {
  Json* sb_shots = list_under(storyboard, "shots");
  Json* vp_shots = list_under(video_prompts, "shots");
  if (!sb_shots || !vp_shots) return;
  pair_shot_twins(*sb_shots, *vp_shots, twins);

  std::map<Json, Json*, IdLess> by_id;  // the last shot with an id, as the check indexes them
  for (Json& s : *sb_shots) {
    if (!s.is_object()) continue;
    auto id = s.find("shot_id");
    if (id != s.end() && hashable_id(*id)) by_id[*id] = &s;
  }
  for (Json& v : *vp_shots) {
    if (!v.is_object()) continue;
    auto id = v.find("shot_id");
    // A video shot with no id is looked up as null, so it can meet only a storyboard shot whose
    // `shot_id` is present and null; storyboard shots without the key were never indexed.
    const Json& key = id == v.end() ? kNull : *id;
    if (!hashable_id(key)) continue;
    auto hit = by_id.find(key);
    if (hit == by_id.end()) continue;
    Json& sb = *hit->second;
    Json* dialogue = list_under(sb, "dialogue");
    Json* div = list_under(v, "dialogue_in_video");
    if (!dialogue || !div || dialogue->empty() || !same_value(*dialogue, *div)) continue;
    pair_lines(*dialogue, *div, twins);
    // The same lines under the shots' other key, where they stand there too.
    for (Json* other : {list_under(sb, "dialogue_in_video"), list_under(v, "dialogue")})
      if (other && other != dialogue && other != div && same_value(*other, *dialogue))
        pair_lines(*dialogue, *other, twins);
  }
}

}  // namespace validation_detail

// Works on `data` in place first and checks afterwards, so the issues describe what is left after
// the two fixers have run.
Issues validate_video_prompts(Json& data, const Json& up, Twins* twins) {
  auto_fix_video_prompts(data, up, twins);
  fix_dialogue_speaker_marks(data, twins);

  // References into `data` are taken only now, after the fixers, which receive it by mutable
  // reference, have finished with it.
  const Json& shots_v = vd::get(data, "shots", vd::kEmptyList);
  if (!truthy(shots_v)) return {"shots 为空"};
  const Json& shots = vd::iterable(shots_v);

  const Json& sb_v = vd::get(up, "storyboard");
  const Json& sb = truthy(sb_v) ? sb_v : kEmptyRecord;
  std::map<Json, const Json*, vd::IdLess> index;
  vd::IdSet index_ids;
  for (const Json& s : vd::list_at(sb, "shots")) {
    const Json* id = vd::find(s, "shot_id");
    // A storyboard shot without the key ends the whole check with an exception instead of an
    // issue; a null id is accepted here.
    if (!id) throw KeyError("'shot_id'");
    // A repeated id keeps the last shot, the same choice `pair_overview_twins` makes, so both
    // compare against the same one.
    index[*id] = &s;
    index_ids.insert(*id);
  }

  Issues issues;
  vd::IdSet covered;
  for (const Json& s : shots) {
    const Json& id = vd::get(s, "shot_id");
    if (truthy(id)) covered.insert(id);
  }
  vd::IdSet missing;
  // Storyboard ids minus covered ids: with shots 1, 2, 3 in the storyboard and prompts for 1 and
  // 3, the issue lists 2 and gives the counts 3 and 2.
  index_ids.each([&](const Json& id) {
    if (!covered.contains(id)) missing.insert(id);
  });
  if (!missing.empty())
    issues.push_back("视频提示词缺少 shot: " + py::repr(missing.sorted()) + "（分镜有" +
                     std::to_string(index_ids.size()) + "个shot，视频提示词只有" + std::to_string(covered.size()) +
                     "个）");

  for (const Json& s : shots) {
    const Json& id = vd::get(s, "shot_id");
    const std::string sid = py::str(id);
    auto hit = index.find(id);
    // A shot the storyboard does not know is held against an empty dialogue, so it is reported as
    // differing only if it carries lines of its own.
    const Json& dialogue = hit == index.end() ? vd::kEmptyList : vd::get(*hit->second, "dialogue", vd::kEmptyList);
    const Json& div = vd::get(s, "dialogue_in_video", vd::kEmptyList);
    if (!vd::same_value(dialogue, div)) issues.push_back(sid + " 对白与分镜不一致");

    const Json& vp = vd::get(s, "video_prompt", vd::kEmptyText);
    for (const Json& d : vd::iterable(div)) {
      const Json& sp = vd::get(d, "speaker");
      // A narrator need not be named in the prompt, but the narrator's line is still looked for
      // below.
      if (truthy(sp) && !is_narrator(sp) && !utf8::contains(vd::text(vp), vd::text(sp)))
        issues.push_back(sid + " video_prompt 未包含角色 " + vd::text(sp));
      const Json& line = vd::get(d, "line");
      if (truthy(line) && !utf8::contains(vd::text(vp), vd::text(line)))
        issues.push_back(sid + " video_prompt 未包含台词 '" + utf8::head(vd::text(line), 15) + "'");
    }
  }

  AssetFindings assets = check_asset_consistency(data, up);
  for (std::string& i : assets.issues) issues.push_back(std::move(i));
  return issues;
}

// Checks an overview as three parts: characters and scenes, then the storyboard, then the video
// prompts, with the issues in that order. The context is a copy of `up` overlaid with the
// overview's own members, so `up` stays unchanged while `data` may be altered.
Issues validate_prompt_overview(Json& data, const Json& up, const ValidatorEnv& env) {
  const Json& characters = vd::get(data, "characters", vd::kEmptyList);
  const Json& scenes = vd::get(data, "scenes", vd::kEmptyList);

  Json up_with_data = vd::rec(up);
  up_with_data["characters"] = characters;
  up_with_data["scenes"] = scenes;
  // The overview's own storyboard goes in (and back afterwards): the video-prompt check
  // reads the storyboard that the storyboard check repaired.
  Json* own_sb = vd::find(data, "storyboard");
  up_with_data["storyboard"] = own_sb ? std::move(*own_sb) : Json::object();
  // Returns the storyboard to `data` on each way out, including an exception from a validator. It
  // is declared after `up_with_data` and therefore destroyed before it, while `from` still refers
  // to a live member.
  struct PutBack {
    Json* into;
    Json& from;
    ~PutBack() {
      if (into) *into = std::move(from);
    }
  } put_back{own_sb, up_with_data["storyboard"]};

  // Stands in for absent video prompts, so the check still runs and reports on them without adding
  // a key to `data`.
  Json fresh_vp = Json::object();
  Json* own_vp = vd::find(data, "video_prompts");
  Json& vp = own_vp ? *own_vp : fresh_vp;

  Twins local;
  Twins& twins = env.twins ? *env.twins : local;
  // Must come before the validators: pairing depends on the two copies still being equal, and a
  // change made to one side alone would hide the match.
  vd::pair_overview_twins(put_back.from, vp, twins);

  const Json chars_data = {{"characters", characters}, {"scenes", scenes}};
  Issues issues = validate_characters(chars_data, up_with_data);
  for (std::string& i : validate_storyboard(put_back.from, up_with_data, env.llm, &twins)) issues.push_back(std::move(i));
  for (std::string& i : validate_video_prompts(vp, up_with_data, &twins)) issues.push_back(std::move(i));
  return issues;
}

}  // namespace orvane::stages
