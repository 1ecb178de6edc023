// The storyboard auto-fix (lengths and dialogue times, shot cap, total length, missing beats,
// dialogue from the script, splitting, default fields) and the storyboard validator.
#include <cmath>
#include <map>
#include <optional>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/parse/text_rules.h"
#include "stages/validation/stage_validation.h"
#include "stages/validation/stage_validation_detail.h"

namespace orvane::stages {

namespace vd = validation_detail;
using vd::Num;

namespace {

// Repairs a storyboard in place and then reports what is still wrong with it. auto_fix_storyboard
// runs its passes in an order that matters: surplus shots go before missing beats are added,
// script dialogue arrives before splitting because lines decide how a shot is split, and default
// fields come last so that added and split shots get them too. The passes return numbers of
// changes that are added up, and edits of existing shots carry the twins along.
// validate_storyboard starts with that repair, so it can change data and call the model before it
// collects issues.
constexpr int64_t kShortest = 5;
// Upper bound used when a total is scaled down; the first pass applies no upper bound, and longer
// shots are left to the splitting.
constexpr int64_t kCeiling = 8;

// Takes the name after ")=" up to a blank, a comma or a closing bracket: "(S1)=Lin, (S2)=Mei"
// gives Lin and Mei.
const Regex& speaker_ids_name_re() {
  static const Regex r(textrules::with_spaces(R"(\)=\s*([^\s,)]+))"));
  return r;
}

Logger& root_log() { return get_logger(""); }

// The script's beats in order (scene by scene).
std::vector<const Json*> script_beats(const Json& up) {
  // The pointers lead into up, so up must stay unchanged for as long as the list is in use.
  std::vector<const Json*> beats;
  const Json& script = vd::get(up, "script");
  if (!truthy(script)) return beats;
  for (const Json& sc : vd::list_at(script, "scenes"))
    for (const Json& b : vd::list_at(sc, "beats")) beats.push_back(&vd::rec(b));
  return beats;
}

vd::IdSet shot_id_set(const Json& shots) {
  vd::IdSet ids;
  for (const Json& s : shots) ids.insert(vd::get(s, "shot_id", vd::kEmptyText));
  return ids;
}

// Whether a shot shows one of the beats.
bool covers_a_beat(const Json& shot, const vd::IdSet& beat_ids) {
  // Works from the shot's side, while vd::covers works from the beat's: the shot "S1-B2-A" shows
  // the beat "S1-B2". The whole id is tried first, so a beat whose own id ends in "-A" matches as
  // well.
  const Json& sid = vd::get(shot, "shot_id", vd::kEmptyText);
  if (beat_ids.contains(sid)) return true;
  if (!sid.is_string()) return false;
  const std::string& s = sid.get_ref<const std::string&>();
  for (const char* suffix : {"-A", "-B", "-C"})
    if (s.size() > 2 && utf8::ends_with(s, suffix) && beat_ids.contains(Json(s.substr(0, s.size() - 2))))
      return true;
  return false;
}

// Pass 1: every shot at least 5 s, dialogue lines within their shot.
int64_t fix_lengths_and_times(Json& shots, Twins* tw) {
  // Counts each raised length and each moved line as one fix. A shot without duration_sec reads as
  // 0 and is set to 5.
  int64_t fixed = 0;
  for (Json& shot : shots) {
    Num dur = vd::num_at(shot, "duration_sec", 0);
    if (dur < Num::integer(kShortest)) {
      vd::put(tw, shot, "duration_sec", kShortest);
      // The lines below are held within the raised length, not the old one.
      dur = Num::integer(kShortest);
      ++fixed;
    }
    Json* dialogue = vd::find(shot, "dialogue");
    if (!dialogue) continue;
    vd::iterable(*dialogue);
    bool changed = false;
    for (Json& d : *dialogue) {
      const Num s0 = vd::num_at(d, "start_sec", 0), e0 = vd::num_at(d, "end_sec", 0);
      auto [s, e] = vd::hold(s0, e0, dur);
      // A line that already fits is not written, so a second run over the result counts nothing
      // for it.
      if (s == s0 && e == e0) continue;
      vd::put(tw, d, "start_sec", s.json());
      vd::put(tw, d, "end_sec", e.json());
      changed = true;
      ++fixed;
    }
    if (changed) vd::touched(tw, shot, "dialogue");
  }
  return fixed;
}

// Pass 2: at most T // 5 shots; only shots that show no beat go, from the end.
int64_t cap_shots(Json& shots, Num target, const vd::IdSet& beat_ids, Twins* tw) {
  // 62 s and 62.5 s both allow 12 shots. The caller makes sure that the target is above 0.
  const Num cap = target.whole ? Num::integer(target.i / kShortest)
                               : Num::real(std::floor(target.d / kShortest));
  const size_t before = shots.size();
  const double limit = cap.value();
  // Going from the end, an erase shifts only elements already visited, so the remaining indexes
  // stay valid. The loop stops once the limit is met; if the remaining shots all show beats, the
  // list stays longer than the cap.
  for (size_t i = shots.size(); i-- > 0 && static_cast<double>(shots.size()) > limit;) {
    if (covers_a_beat(shots[i], beat_ids)) continue;
    // Has to come before the erase, while the shot still exists.
    vd::drop(tw, shots[i]);
    shots.erase(shots.begin() + static_cast<long>(i));
  }
  const size_t removed = before - shots.size();
  if (removed > 0)
    log_line("[stages] 自动修复: 镜头数 " + std::to_string(before) + "→" + std::to_string(shots.size()) +
             "（目标" + target.str() + "s最多" + cap.str() + "个）");
  return static_cast<int64_t>(removed);
}

Num total_length(const Json& shots) {
  Num total = Num::integer(0);
  for (const Json& s : shots) total = total + vd::num_at(s, "duration_sec", 0);
  return total;
}

// Pass 3: a total far over the target is scaled down, each shot to 5-8 s but not below the
// end of its last line.
int64_t scale_to_target(Json& shots, Num target, Twins* tw) {
  const Num total = total_length(shots);
  // Up to 10% over is tolerated: for a target of 60, a total of 65 stays and 70 is scaled. A total
  // that is too short is not stretched.
  if (!(total.value() > target.value() * 1.1)) return 0;
  int64_t fixed = 0;
  const double scale = target.value() / total.value();
  for (Json& shot : shots) {
    const Num old = vd::num_at(shot, "duration_sec", kShortest);
    Json* dialogue = vd::find(shot, "dialogue");
    if (dialogue) vd::iterable(*dialogue);
    // The latest end among the lines; any lets the first line's value replace the starting 0 even
    // if it is lower.
    Num dlg_end = Num::integer(0);
    bool any = false;
    if (dialogue)
      for (const Json& d : *dialogue) {
        if (!d.is_object()) continue;
        const Num e = vd::num_at(d, "end_sec", 0);
        if (!any || e > dlg_end) dlg_end = e;
        any = true;
      }
    // With a total of 80 and a target of 60 the scale is 0.75, so a shot of 8 s comes to 6 s.
    const Num scaled = py_max(Num::integer(kShortest),
                              py_min(Num::integer(kCeiling), Num::integer(py::round_int(old.value() * scale))));
    // The last line can hold the length up: if it ends at 7.2, the 6 s become 7.2 s. An end beyond
    // 8 counts as 8, so speech cannot push a shot over the ceiling.
    const Num now = py_max(scaled, py_min(Num::integer(kCeiling), dlg_end));
    if (now == old) continue;
    vd::put(tw, shot, "duration_sec", now.json());
    ++fixed;
    if (old > Num::integer(0) && now < old && dialogue) {
      // Lines shrink with their shot. From 8 s to 7.2 s the ratio is 0.9, and an end at 7.2
      // becomes 6.5 after rounding to one decimal.
      const double ratio = now.value() / old.value();
      for (Json& d : *dialogue) {
        const Num s = vd::num_at(d, "start_sec", 0), e = vd::num_at(d, "end_sec", 0);
        vd::put(tw, d, "start_sec", py::round(s.value() * ratio, 1));
        vd::put(tw, d, "end_sec", py::round(e.value() * ratio, 1));
      }
      vd::touched(tw, shot, "dialogue");
    }
  }
  log_line("[stages] 自动修复: 总时长 " + total.str() + "s→" + total_length(shots).str() + "s（目标" +
           target.str() + "s）");
  return fixed;
}

// Pass 4: a placeholder shot for every beat that no shot shows.
int64_t add_missing_beats(Json& data, Json*& shots, Json& local, const std::vector<const Json*>& beats) {
  // The list keeps script order and repeated ids; the map keeps the last beat of an id, and the
  // placeholder takes its scene_id.
  std::vector<std::pair<Json, const Json*>> ids;  // beat id, the beat remembered for it
  std::map<Json, const Json*, vd::IdLess> last;
  for (const Json* b : beats) {
    const Json& bid = vd::get(*b, "beat_id");
    if (!truthy(bid)) continue;
    ids.emplace_back(bid, b);
    last[bid] = b;
  }
  const vd::IdSet present = shot_id_set(*shots);
  Json added = Json::array();
  for (const auto& [bid, b] : ids) {
    (void)b;
    if (vd::covers(present, bid)) continue;
    Json placeholder = Json::object();
    placeholder["shot_id"] = bid;
    placeholder["duration_sec"] = kShortest;
    // Left empty for sync_dialogue, which then finds fewer lines than the beat has and copies them
    // in.
    placeholder["dialogue"] = Json::array();
    placeholder["scene_id"] = vd::get(*last[bid], "scene_id", vd::kEmptyText);
    // Placeholders go to the end of the list, not to the beat's place in the story.
    shots->push_back(std::move(placeholder));
    added.push_back(bid);
  }
  if (added.empty()) return 0;
  log_line("[stages] V1.0.24 自动补全: 缺失 " + std::to_string(added.size()) + " 个shot已添加: " +
           py::repr(added));
  // Only when data had no shots. The list moves into data and the caller's pointer is turned to
  // it, since later passes would otherwise work on the emptied local.
  if (shots == &local) {
    data["shots"] = std::move(local);
    shots = &data["shots"];
  }
  return static_cast<int64_t>(added.size());
}

// Pass 5: a shot with fewer lines than its beat takes the beat's lines.
int64_t sync_dialogue(Json& shots, const std::vector<const Json*>& beats, Twins* tw) {
  // Holds pointers into the script. For a repeated beat id, the last beat that has lines counts.
  std::map<Json, const Json*, vd::IdLess> beat_lines;
  for (const Json* b : beats) {
    const Json& bid = vd::get(*b, "beat_id");
    const Json& dl = vd::get(*b, "dialogue");
    if (truthy(bid) && truthy(dl)) beat_lines[bid] = &vd::iterable(dl);
  }
  if (beat_lines.empty()) return 0;
  int64_t synced = 0;
  for (Json& shot : shots) {
    // Needs the exact beat id, so a part with a "-A" suffix from an earlier split does not get the
    // whole beat's lines again.
    auto it = beat_lines.find(vd::get(shot, "shot_id", vd::kEmptyText));
    if (it == beat_lines.end()) continue;
    // Only the number of lines is compared; a shot with as many lines as the beat keeps its own
    // wording and times.
    if (vd::list_at(shot, "dialogue").size() >= it->second->size()) continue;
    vd::put(tw, shot, "dialogue", *it->second);
    ++synced;
  }
  if (synced > 0) log_line("[stages] V1.0.24 自动补全: " + std::to_string(synced) + " 个shot的对白已从剧本同步");
  return synced;
}

// Names for characters_in_shot: the speakers, then the names of speaker_ids.
Json derived_names(const Json& shot) {
  // Names keep the order in which they are first met, and a repeat is skipped.
  Json names = Json::array();
  auto add = [&](const Json& name) {
    for (const Json& n : names)
      if (n == name) return;
    names.push_back(name);
  };
  for (const char* key : {"dialogue", "dialogue_in_video"})
    for (const Json& d : vd::list_or_empty(shot, key)) {
      if (!d.is_object()) continue;
      const Json& sp = vd::get(d, "speaker", vd::kEmptyText);
      if (truthy(sp)) add(sp);
    }
  const Json& sids = vd::get(shot, "speaker_ids", vd::kEmptyText);
  if (sids.is_string() && !sids.get_ref<const std::string&>().empty())
    for (const Match& m : speaker_ids_name_re().finditer(sids.get_ref<const std::string&>())) {
      const std::string name = utf8::strip(m.group(1));
      if (!name.empty()) add(Json(name));
    }
  return names;
}

// Pass 7: default fields of every shot.
int64_t fill_defaults(Json& data, const Json& up, Twins* tw) {
  const Json& chars = vd::get(up, "characters");
  // Used for the log message alone; no default depends on it.
  size_t n_chars = 0;
  if (chars.is_object()) {
    const Json& list = vd::get(chars, "characters", vd::kEmptyList);
    if (list.is_array()) n_chars = list.size();
  }
  root_log().info("[_auto_fix_storyboard] 构建角色映射，共" + std::to_string(n_chars) + "个角色");

  static const char* const kFields[] = {"shot_mode", "continuation_mode", "shot_type", "camera",
                                        "characters_in_shot", "narration", "scene_id"};
  Json stats = Json::object();
  for (const char* f : kFields) stats[f] = 0;
  Json details = Json::array();
  int64_t filled = 0;

  // Looked up again in data because the splitting pass may have put in a new list.
  Json* shots = vd::find(data, "shots");
  if (shots) vd::iterable(*shots);
  for (size_t i = 0; shots && i < shots->size(); ++i) {
    Json& shot = (*shots)[i];
    if (!shot.is_object()) continue;
    const Json* sid = vd::find(shot, "shot_id");
    const std::string label = sid ? py::str(*sid) : "idx_" + std::to_string(i);
    // Every default goes through here, so the twin, the count per field and the log details stay
    // in step.
    auto fill = [&](const char* field, const Json& value, const std::string& shown) {
      vd::put(tw, shot, field, value);
      stats[field] = stats[field].get<int64_t>() + 1;
      details.push_back(label + ":" + field + "=" + shown);
      ++filled;
    };
    // A shot that already has a video prompt gets no default shot_type or camera.
    const bool has_prompt = truthy(vd::get(shot, "video_prompt"));
    if (!vd::find(shot, "shot_mode")) fill("shot_mode", "cut", "cut");
    // Split parts already have their mode, so a "-B" part keeps continue_tail.
    if (!vd::find(shot, "continuation_mode")) fill("continuation_mode", "anchor", "anchor");
    if (!vd::find(shot, "shot_type") && !has_prompt) fill("shot_type", "中景", "中景");
    if (!vd::find(shot, "camera") && !has_prompt) fill("camera", "固定镜头", "固定镜头");
    // Only an absent key is filled. An existing empty list stays, and a list derived without any
    // names is still written and counted.
    if (!vd::find(shot, "characters_in_shot")) {
      Json names = derived_names(shot);
      fill("characters_in_shot", names, py::repr(names));
    }
    if (!vd::find(shot, "narration")) fill("narration", "", "''");
    const Json& shot_id = vd::get(shot, "shot_id", vd::kEmptyText);
    // Unlike the fields above, an empty scene_id counts as missing too. The part before the first
    // hyphen is used, so "S03-B2" gives "S03".
    if (!truthy(vd::get(shot, "scene_id")) && utf8::contains(vd::text(shot_id), "-")) {
      const std::string& s = shot_id.get_ref<const std::string&>();
      const std::string scene = s.substr(0, s.find('-'));
      fill("scene_id", scene, scene);
    }
  }
  if (filled > 0) {
    root_log().info("[_auto_fix_storyboard] V6.3.3 默认字段补全完成，共补" + std::to_string(filled) +
                    "处: " + py::repr(stats));
    root_log().debug("[_auto_fix_storyboard] 补全明细: " + py::repr(details));
    log_line("[stages] V6.3.3 默认字段补全: " + std::to_string(filled) + " 处缺失字段已自动填充，明细: " +
             py::repr(stats));
  }
  return filled;
}

}  // namespace

namespace validation_detail {

// One suffixed shot is enough: "S1-B2-A" alone covers the beat "S1-B2", whether or not a "-B" part
// exists.
bool covers(const IdSet& shot_ids, const Json& beat_id) {
  if (shot_ids.contains(beat_id)) return true;
  if (!beat_id.is_string()) return false;
  const std::string& b = beat_id.get_ref<const std::string&>();
  for (const char* suffix : {"-A", "-B", "-C"})
    if (shot_ids.contains(Json(b + suffix))) return true;
  return false;
}

}  // namespace validation_detail

int64_t auto_fix_storyboard(Json& data, const Json& up, const LlmCaller& llm, Twins* twins) {
  vd::rec(data);
  // Stands in when data has no shots, so the passes need no null test. It reaches data only if
  // add_missing_beats puts a shot in it.
  Json local = Json::array();
  Json* shots = vd::find(data, "shots");
  if (!shots) shots = &local;
  vd::iterable(*shots);
  int64_t fixed = 0;
  root_log().info("[_auto_fix_storyboard] 开始自动修复，共" + std::to_string(shots->size()) + "个镜头");

  // Comes first because the later passes measure the total and the line ends on corrected values.
  fixed += fix_lengths_and_times(*shots, twins);

  const Json& meta = vd::get(up, "meta");
  const Num target = truthy(meta) ? vd::num_at(meta, "target_total_sec", 0) : Num::integer(0);
  const std::vector<const Json*> beats = script_beats(up);
  // Without meta or a positive target, neither the number of shots nor the total length is
  // touched.
  if (target > Num::integer(0) && !shots->empty()) {
    vd::IdSet beat_ids;
    for (const Json* b : beats) {
      const Json& bid = vd::get(*b, "beat_id");
      if (truthy(bid)) beat_ids.insert(bid);
    }
    fixed += cap_shots(*shots, target, beat_ids, twins);
    fixed += scale_to_target(*shots, target, twins);
  }

  // Comes after the cap and the scaling, so placeholders are not removed again and their 5 s may
  // take the total past the target.
  fixed += add_missing_beats(data, shots, local, beats);
  fixed += sync_dialogue(*shots, beats, twins);
  // By now the script's lines are in place, so a shot that just received dialogue is cut before
  // its first line and not sent to the model.
  fixed += vd::split_long_shots(data, *shots, up, llm, twins);
  fixed += fill_defaults(data, up, twins);

  if (fixed > 0) {
    root_log().info("[_auto_fix_storyboard] 自动修复完成，共" + std::to_string(fixed) + "处修复");
    log_line("[stages] 自动修复分镜: " + std::to_string(fixed) + " 处");
  } else {
    root_log().info("[_auto_fix_storyboard] 数据完整，无需修复");
  }
  return fixed;
}

Issues validate_storyboard(Json& data, const Json& up, const LlmCaller& llm, Twins* twins) {
  // The number of repairs is not used; the issues below describe the storyboard as it is after
  // them.
  auto_fix_storyboard(data, up, llm, twins);
  const Json& shots_v = vd::get(data, "shots", vd::kEmptyList);
  if (!truthy(shots_v)) return {"shots 为空"};
  const Json& shots = vd::iterable(shots_v);
  Issues issues;

  const Json* meta = vd::find(up, "meta");
  // meta is required here, while the repair above does without it.
  if (!meta) throw KeyError("'meta'");
  const Num target = vd::num_at(*meta, "target_total_sec", 300);

  const Num total = total_length(shots);
  // Applies in both directions: for a target of 60, totals of 67 and 53 are reported and 66 is
  // not. A target of 0 skips the check and so avoids dividing by it.
  if (target > Num::integer(0) && std::fabs((total - target).value()) / target.value() > 0.1)
    issues.push_back("镜头总时长 " + total.str() + "s 偏离目标 " + target.str() + "s 超过±10%");

  Json short_ids = Json::array();
  for (const Json& s : shots)
    if (vd::num_at(s, "duration_sec", 0) < Num::integer(kShortest))
      short_ids.push_back(vd::get(s, "shot_id", Json("?")));
  if (!short_ids.empty())
    issues.push_back("以下镜头时长不足5秒: " + py::repr(short_ids) + "（已自动修复为5秒，请检查总时长）");

  // Gives the value that all shots with a non-empty value share, or nullopt. Shots without one are
  // ignored, and below three shots sameness is not reported.
  auto one_value = [&](const char* key) -> std::optional<std::string> {
    vd::IdSet values;
    for (const Json& s : shots) {
      const Json& v = vd::get(s, key);
      if (truthy(v)) values.insert(v);
    }
    if (shots.size() < 3 || values.size() != 1) return std::nullopt;
    return py::str(values.sorted()[0]);
  };
  if (auto t = one_value("shot_type"))
    issues.push_back("所有镜头景别都是「" + *t + "」，缺乏变化，应根据剧情交替使用特写/近景/中景/全景/远景");
  if (auto c = one_value("camera"))
    issues.push_back("所有镜头运动都是「" + *c + "」，缺乏变化，应根据叙事需要交替使用不同镜头运动");

  const Json& script_v = vd::get(up, "script");
  // An empty script becomes null, so no scenes, beats or lines are expected from the storyboard.
  const Json& script = truthy(script_v) ? script_v : vd::kNull;
  vd::IdSet script_scenes, sb_scenes, beat_ids, shot_ids;
  size_t script_lines = 0;
  if (!script.is_null())
    for (const Json& sc : vd::list_at(script, "scenes")) {
      const Json& scid = vd::get(sc, "scene_id");
      if (truthy(scid)) script_scenes.insert(scid);
      for (const Json& b : vd::list_at(sc, "beats")) {
        const Json& bid = vd::get(b, "beat_id");
        if (truthy(bid)) beat_ids.insert(bid);
        script_lines += vd::list_at(b, "dialogue").size();
      }
    }
  for (const Json& s : shots) {
    const Json& scid = vd::get(s, "scene_id");
    if (truthy(scid)) sb_scenes.insert(scid);
    const Json& sid = vd::get(s, "shot_id");
    if (truthy(sid)) shot_ids.insert(sid);
  }

  vd::IdSet missing_scenes;
  script_scenes.each([&](const Json& id) {
    if (!sb_scenes.contains(id)) missing_scenes.insert(id);
  });
  if (!missing_scenes.empty())
    issues.push_back("分镜缺少场景: " + py::repr(missing_scenes.sorted()) + "（剧本有" +
                     std::to_string(script_scenes.size()) + "个场景，分镜只覆盖了" +
                     std::to_string(sb_scenes.size()) + "个）");

  vd::IdSet missing_beats;
  beat_ids.each([&](const Json& id) {
    // Uses the suffix rule, so a beat whose shot was split is not reported as missing.
    if (!vd::covers(shot_ids, id)) missing_beats.insert(id);
  });
  if (!missing_beats.empty())
    issues.push_back("分镜缺少 beat: " + py::repr(missing_beats.sorted()) + "（共缺" +
                     std::to_string(missing_beats.size()) + "个shot，剧本有" + std::to_string(beat_ids.size()) +
                     "个beat，分镜只有" + std::to_string(shot_ids.size()) + "个shot）");

  size_t sb_lines = 0;
  for (const Json& s : shots) {
    vd::IdSet names;
    for (const Json& c : vd::list_at(s, "characters_in_shot")) {
      names.insert(c);
      const std::string& full = vd::text(c);
      // Both forms are accepted as speaker: "Lin (young)" in the shot also admits "Lin". Without a
      // bracket, find gives npos and the whole name is taken.
      const std::string base = utf8::strip(full.substr(0, full.find('(')));
      if (!base.empty()) names.insert(Json(base));
    }
    const std::string sid = py::str(vd::get(s, "shot_id"));
    for (const Json& d : vd::list_at(s, "dialogue")) {
      ++sb_lines;
      const Num st = vd::num_at(d, "start_sec", 0), en = vd::num_at(d, "end_sec", 0);
      const Num dur = vd::num_at(s, "duration_sec", 0);
      // The 0.01 leaves room for fractional times that miss the shot's end by a rounding error.
      if (st < Num::integer(0) || en.value() > dur.value() + 0.01 || st > en)
        issues.push_back(sid + " 对白时序 " + st.str() + "-" + en.str() + " 越界(时长" + dur.str() + "s)");
      const Json& sp = vd::get(d, "speaker", vd::kEmptyText);
      // A narrator need not be among the shot's characters, and a line without a speaker passes.
      if (truthy(sp) && !is_narrator(sp) && !names.contains(sp))
        issues.push_back(sid + " 对白speaker '" + py::str(sp) + "' 不在镜头角色内");
    }
  }
  // Up to a tenth of the lines may be absent: for 20 script lines, 18 pass and 17 are reported.
  if (script_lines > 0 && static_cast<double>(sb_lines) < static_cast<double>(script_lines) * 0.9)
    issues.push_back("分镜对白数 " + std::to_string(sb_lines) + " 少于剧本 " + std::to_string(script_lines) +
                     "，可能有遗漏");
  return issues;
}

}  // namespace orvane::stages
