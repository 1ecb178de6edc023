// Downstream reset: the stages built on a stage that changed go back to pending, planned first.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "stages/stage_resets.h"

namespace orvane::stages {

namespace {

// Works out what a changed stage makes stale, then either clears that work or keeps it and marks
// it. plan() only reads: it walks the stages built on the changed one and gathers a LaterWork,
// which text(), digest() and to_json() turn into the question for the user. From there apply()
// deletes files and assets and sets the stages back to pending, while keep() leaves them and
// writes marks into the project's meta and the finished assets. Both act on the plan they are
// handed, so it should be made shortly before, from the same stage.
constexpr size_t kMaxAlerts = 100;

// The kinds a continuation keeps. Storyboard clips are not among them, so a continuation that
// resets a clip stage still deletes its clips.
bool is_protected_kind(const std::string& kind) {
  return kind == "character_image" || kind == "scene_image";
}

// Queued and generating count as abnormal because apply() reaches a stage only if no run was
// active on it when planned, so such a state is left over from work that ended.
bool is_abnormal_state(const Json& state) {
  return state == "failed" || state == "queued" || state == "generating";
}

// Removes a regular file; anything else, or a failure, is passed over.
void remove_file(const std::filesystem::path& p) {
  // The error_code overloads do not throw, so a missing or locked file cannot stop a reset halfway
  // through its stages.
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) std::filesystem::remove(p, ec);
}

bool is_done(const Json& asset) {
  const Json& state = jget(asset, "state");
  return state == "generated" || state == "confirmed";
}

// The media file's time of last change, none when the record names no file there.
std::optional<std::filesystem::file_time_type> media_time(const Json& asset) {
  const Json& p = jget(asset, "media_path");
  if (!p.is_string() || p.get<std::string>().empty()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path file(p.get<std::string>());
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const auto t = std::filesystem::last_write_time(file, ec);
  // On failure last_write_time returns the smallest time there is. Unchecked, an unreadable input
  // would look older than every clip and pass as unchanged.
  if (ec) return std::nullopt;
  return t;
}

// Whether a clip still stands on its inputs (`inputs`: every asset a clip may depend on, by id).
// A finished clip: every input still done, with media older than the clip's own. A clip not
// made yet: every input still there; it is made from what they are when its turn comes.
bool stands_on_inputs(const Json& clip, const std::map<std::string, Json>& inputs,
                      const std::set<std::string>& remade) {
  // A missing list means the clip has no inputs. A value of any other type cannot be checked, so
  // the clip counts as stale.
  const Json& deps = jget(clip, "depends_on");
  if (!deps.is_null() && !deps.is_array()) return false;
  const Json none = Json::array();
  for (const auto& d : deps.is_array() ? deps : none) {
    if (!d.is_string() || !inputs.count(d.get<std::string>())) return false;
    // Assets named in `remade` fail a finished clip whatever their file times say, because they
    // may be about to be made again and still have the old media on disk. A clip not made yet is
    // unaffected, as it will use the new input.
    if (is_done(clip) && remade.count(d.get<std::string>())) return false;
  }
  if (!is_done(clip)) return true;
  // A clip recorded as finished whose file is gone has no time to compare and counts as stale.
  const auto own = media_time(clip);
  if (!own) return false;
  for (const auto& d : deps.is_array() ? deps : none) {
    const Json& input = inputs.at(d.get<std::string>());
    if (!is_done(input)) return false;
    const auto t = media_time(input);
    // Equal times pass: an input written at 10:00 and a clip written at 10:00 still match, while
    // an input written at 10:01 makes the clip stale.
    if (!t || *t > *own) return false;
  }
  return true;
}

// The count of a kind's assets as the question names them.
std::string asset_count_text(const std::string& kind, size_t n) {
  const std::string count = std::to_string(n);
  if (kind == "character_image") return count + " 张人物图";
  if (kind == "scene_image") return count + " 张场景图";
  if (kind == "storyboard_video") return count + " 个视频片段";
  return count + " 个" + kind;
}

bool has_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The files a stage owns in the project folder: draft, review, output (and the overview's split
// records).
std::vector<std::filesystem::path> owned_files(const std::filesystem::path& dir, const std::string& stage) {
  // plan() looks for these files to tell whether a stage holds a record, and apply() deletes the
  // same list. A new file kind added here is therefore both reported and removed.
  std::vector<std::filesystem::path> out = {draft_file_path(dir, stage), review_file_path(dir, stage),
                                            stage_file_path(dir, stage)};
  if (stage == "prompt_overview")
    for (const char* split : {"characters", "scenes", "storyboard", "video_prompts"})
      out.push_back(stage_file_path(dir, split));
  return out;
}

}  // namespace

StageResets::StageResets(ProjectStore& store, AssetPort& assets, StageState& state, Clock& clock)
    : store_(store), assets_(assets), state_(state), clock_(clock) {}

// Clears one kind of a stage's assets in one of two ways. A continuation keeps character and scene
// images and only sends the abnormal ones back to prompt_ready; in every other case the whole kind
// is deleted. Standard exceptions from listing or updating are logged, not passed on, so the
// caller's reset goes on.
void StageResets::reset_assets(const std::string& pid, const std::string& stage, const std::string& kind,
                               bool continuation) {
  if (continuation && is_protected_kind(kind)) {
    try {
      log_line("[stages] 续传模式：保留 " + stage + " 的 " + kind + " 资产");
      const Json assets = assets_.list_by_kind(pid, kind);
      int64_t reset = 0;
      for (const auto& a : assets) {
        const Json before = jget(a, "state");
        if (!is_abnormal_state(before)) continue;
        const std::string aid = py::str(jget(a, "asset_id"));
        // The old task id and error are cleared with the state, so the asset does not stay tied to
        // a task that has ended or show a failure while it waits to be made again.
        assets_.set_state(pid, aid, "prompt_ready",
                            Json{{"task_id", nullptr}, {"error", nullptr}});
        log_line("[stages] ★续传重置 aid=" + aid + " owner=" + py::str(jget(a, "owner_display")) +
                 " state=" + py::str(before) + "→prompt_ready");
        ++reset;
      }
      if (reset > 0) {
        log_line("[stages] 续传模式 " + stage + ": 重置 " + std::to_string(reset) + " 个异常态 " + kind +
                 " 资产为 prompt_ready");
        Json alert = Json::object();
        alert["type"] = "continuation_reset";
        alert["asset_id"] = nullptr;
        alert["message"] = "续传模式重置了 " + std::to_string(reset) + " 个异常态" + kind + "资产，将自动重新生成";
        alert["severity"] = "info";
        alert["timestamp"] = local_time("%Y-%m-%d %H:%M:%S", clock_.now());
        try {
          store_.update_meta(pid, [&](Json& meta) {
            Json& alerts = meta["alerts"];
            if (alerts.is_null()) alerts = Json::array();
            if (!alerts.is_array()) throw TypeError("alerts is not a list");
            alerts.push_back(alert);
            // Drops the oldest alerts first, as new ones are appended at the end: with 100 stored,
            // the push makes 101 and the first one is erased.
            if (alerts.size() > kMaxAlerts)
              alerts.erase(alerts.begin(), alerts.begin() + static_cast<std::ptrdiff_t>(alerts.size() - kMaxAlerts));
          });
        } catch (...) {
        }
      }
    } catch (const std::exception& e) {
      log_line("[stages] 续传状态重置失败 " + stage + ": " + e.what());
    }
    // Returns even after a failure above, so that protected images cannot fall through to the
    // deletion below.
    return;
  }
  try {
    const Json assets = assets_.list_by_kind(pid, kind);
    for (const auto& a : assets) {
      try {
        // Each removal has its own try, so one asset that cannot be removed does not keep the rest
        // from going.
        assets_.remove(pid, py::str(jget(a, "asset_id")));
      } catch (...) {
      }
    }
    if (!assets.empty())
      log_line(std::string("[stages] ") + (continuation ? "续传" : "全量") + "删除 " + stage + " 的 " +
               std::to_string(assets.size()) + " 个 " + kind + " 资产");
  } catch (const std::exception& e) {
    log_line("[stages] 清除 " + stage + " 资产失败: " + e.what());
  }
}

// Finds the clips that no longer stand on their inputs, directly or through another clip. Images
// and clips share one map by id because a clip may depend on either. Listing errors are passed on
// to plan(), which records them.
std::vector<std::string> StageResets::stale_clips(const std::string& pid, const std::set<std::string>& remade) {
  std::map<std::string, Json> inputs;
  for (const char* k : {"character_image", "scene_image", "storyboard_video"})
    for (const auto& a : assets_.list_by_kind(pid, k))
      if (jget(a, "asset_id").is_string()) inputs[a["asset_id"].get<std::string>()] = a;
  std::vector<Json> clips;
  for (const auto& [id, a] : inputs)
    if (jget(a, "kind") == "storyboard_video") clips.push_back(a);
  // A clip that goes takes the clips continuing from it along.
  std::set<std::string> gone;
  // Repeats until a pass removes nothing, since a clip may be visited before the one it depends
  // on. Say c1 continues from c2 and c2 uses a remade image: pass one keeps c1 and drops c2, pass
  // two finds c2 missing from `inputs` and drops c1, pass three changes nothing and ends the loop.
  for (bool more = true; more;) {
    more = false;
    for (const auto& c : clips) {
      const std::string id = c["asset_id"].get<std::string>();
      if (gone.count(id) || stands_on_inputs(c, inputs, remade)) continue;
      gone.insert(id);
      // Erasing the id is what makes its dependents fail in stands_on_inputs(). `clips` holds
      // copies, so the loop over it is not disturbed.
      inputs.erase(id);
      more = true;
    }
  }
  // In the order of the asset list.
  std::vector<std::string> out;
  for (const auto& a : assets_.list_by_kind(pid, "storyboard_video"))
    if (jget(a, "asset_id").is_string() && gone.count(a["asset_id"].get<std::string>()))
      out.push_back(a["asset_id"].get<std::string>());
  return out;
}

// Builds the plan without changing anything. An unknown stage gives an empty plan. A
// `continuation` value that is passed in overrides the one stored in meta.
LaterWork StageResets::plan(const std::string& pid, const std::string& stage, const std::set<std::string>& remade,
                            std::optional<bool> continuation) {
  LaterWork w;
  if (std::find(STAGE_ORDER.begin(), STAGE_ORDER.end(), stage) == STAGE_ORDER.end()) return w;
  // A meta that cannot be read stops here: continuation mode must not read as off.
  const Json meta = store_.get_meta(pid);
  w.continuation = continuation.value_or(truthy(jget(meta, "continuation")));
  w.from_generation = is_generation_stage(stage);
  const std::filesystem::path dir = store_.project_dir(pid);
  const Json& statuses = jget(meta, "stage_status");
  // The stages whose work changes: the given one, then each reset stage.
  std::set<std::string> changed = {stage};
  // A stage is judged by what `changed` holds when its turn comes, so stages_built_on() has to
  // give earlier stages before those built on them. A stage that is skipped stays out of `changed`
  // and does not pull in the stages that depend on it alone.
  for (const auto& ds : stages_built_on(stage)) {
    const auto inputs = stage_inputs(ds);
    if (std::none_of(inputs.begin(), inputs.end(), [&](const std::string& i) { return changed.count(i) > 0; }))
      continue;
    // A stage under way keeps what its run is making; the run owns its status.
    if (state_.stage_run_active(pid, ds)) {
      // A spared stage still counts as changed: its output is in flux, so stages built on it are
      // planned for reset although it is not.
      w.spared.push_back(ds);
      changed.insert(ds);
      continue;
    }
    std::vector<std::string> gone;
    const auto kind = generation_kind(ds);
    try {
      if (kind && w.from_generation) {
        // Images made again change only the clips made from them; a stage whose every asset
        // still stands on its inputs keeps its status and records.
        if (*kind == "storyboard_video") gone = stale_clips(pid, remade);
        // Image stages also stop here, since no stale list is made for them: a change in one
        // generation stage does not reset another stage's images.
        if (gone.empty()) continue;
      } else if (kind && !(w.continuation && is_protected_kind(*kind))) {
        for (const auto& a : assets_.list_by_kind(pid, *kind)) gone.push_back(py::str(jget(a, "asset_id")));
      }
    } catch (const std::exception& e) {
      // A stage whose assets cannot be listed is still planned for reset. The error is carried
      // along for apply() to log.
      w.unlisted.emplace_back(ds, e.what());
      gone.clear();
    }
    w.stages.push_back(ds);
    changed.insert(ds);
    const auto files = owned_files(dir, ds);
    const bool record = std::any_of(files.begin(), files.end(), has_file);
    const Json& status = jget(statuses, ds);
    std::vector<std::string> made;
    if (!gone.empty()) {
      // Narrows `gone` to finished assets whose media file exists, the part a user would miss.
      // With five clips planned and two of them rendered, `assets` gets five ids and `made` two.
      try {
        const std::set<std::string> ids(gone.begin(), gone.end());
        for (const auto& a : assets_.list_by_kind(pid, *kind))
          if (ids.count(py::str(jget(a, "asset_id"))) && is_done(a) && media_time(a)) made.push_back(py::str(a["asset_id"]));
      } catch (const std::exception&) {
      }
    }
    // A stage of media holds work only in what it made: records waiting to be made, and the
    // images a continuation keeps, are not named.
    const bool work = !kind || !made.empty();
    if (record && work) w.records.push_back(ds);
    if (status == "confirmed" && work) w.confirmed.push_back(ds);
    // Wider than `records` and `confirmed`: a media stage with a saved file but nothing rendered
    // is held without counting as work. keep() marks the stages in this list.
    if (record || (status.is_string() && status != "pending")) w.held.push_back(ds);
    if (!made.empty()) w.made.emplace_back(*kind, std::move(made));
    if (!gone.empty()) w.assets.emplace_back(*kind, std::move(gone));
  }
  return w;
}

// Carries out a plan: for each stage its files go, then its assets, then its status and logs.
// Returns the number of stages reset; spared ones are logged and not counted.
int64_t StageResets::apply(const std::string& pid, const std::string& stage, const LaterWork& w) {
  if (std::find(STAGE_ORDER.begin(), STAGE_ORDER.end(), stage) == STAGE_ORDER.end()) return 0;
  // With nothing to reset, a generation stage leaves meta untouched. A text stage that has later
  // stages goes on even if all of them were spared, so that current_stage still moves back to it.
  if (w.stages.empty() && (w.from_generation || stages_built_on(stage).empty())) return 0;
  if (w.continuation)
    log_line("[stages] 续传模式：reset_downstream_stages(" + stage + ") 保留人物/场景资产，只删分镜资产");
  const std::filesystem::path dir = store_.project_dir(pid);
  for (const auto& ds : w.spared) log_line("[stages] 跳过运行中的下游阶段 " + ds);
  int64_t count = 0;
  for (const auto& ds : w.stages) {
    for (const auto& f : owned_files(dir, ds)) remove_file(f);
    if (const auto kind = generation_kind(ds)) {
      for (const auto& [st, error] : w.unlisted)
        if (st == ds && w.from_generation) log_line("[stages] 清除 " + ds + " 资产失败: " + error);
      // Removes only the planned ids, because reset_assets() would delete the whole kind,
      // including clips that still stand on their inputs. After a text change the whole kind is
      // meant to go, so that call lists it afresh and logs its own listing failure.
      if (w.from_generation) {
        size_t removed = 0;
        for (const auto& [k, ids] : w.assets) {
          if (k != *kind) continue;
          for (const auto& id : ids) {
            try {
              assets_.remove(pid, id);
            } catch (...) {
            }
          }
          removed += ids.size();
        }
        if (removed > 0)
          log_line("[stages] 删除 " + ds + " 的 " + std::to_string(removed) + " 个输入已变的 " + *kind + " 资产");
      } else {
        reset_assets(pid, ds, *kind, w.continuation);
      }
    }
    store_.set_stage_status(pid, ds, "pending");
    state_.clear_stage_logs(pid, ds);
    ++count;
  }
  store_.update_meta(pid, [&](Json& m) {
    m["current_stage"] = stage;
    // A mark says that kept work is older than its source. The work of the reset stages is gone,
    // so their marks go too; spared stages keep theirs.
    if (auto it = m.find(UPSTREAM_CHANGED_KEY); it != m.end() && it->is_object())
      for (const auto& ds : w.stages) it->erase(ds);
  });
  Json names = Json::array();
  for (const auto& ds : STAGE_ORDER)
    if (std::find(w.stages.begin(), w.stages.end(), ds) != w.stages.end() ||
        std::find(w.spared.begin(), w.spared.end(), ds) != w.spared.end())
      names.push_back(ds);
  log_line("[stages] 回退 " + std::to_string(count) + " 个下游阶段: " + py::repr(names));
  return count;
}

int64_t StageResets::reset_downstream_stages(const std::string& pid, const std::string& stage) {
  return apply(pid, stage, plan(pid, stage));
}

// The other answer to a plan: nothing is deleted, and held stages and finished assets are marked
// with `origin`. Returns the number of held stages that are not retired, including those marked
// before.
int64_t StageResets::keep(const std::string& pid, const std::string& origin, const LaterWork& w) {
  std::vector<std::string> marked;
  store_.update_meta(pid, [&](Json& m) {
    Json& marks = m[UPSTREAM_CHANGED_KEY];
    if (!marks.is_object()) marks = Json::object();
    for (const auto& ds : w.held) {
      if (is_retired_stage(ds)) continue;
      // The first origin stays. If a stage was marked for one change and kept through a second,
      // the mark still names the first.
      if (!marks.contains(ds)) marks[ds] = origin;
      marked.push_back(ds);
    }
  });
  // Each finished asset kept is marked itself, so that one made again, or made after this,
  // carries no mark: images made again mark the clips made from the old ones; a changed text
  // stage marks every finished asset of the stages it holds.
  auto mark = [&](const Json& a) {
    if (!is_done(a) || !truthy(jget(a, "media_path"))) return;
    Json extra = jget(a, "extra").is_object() ? a["extra"] : Json::object();
    if (extra.contains(UPSTREAM_CHANGED_KEY)) return;
    extra[UPSTREAM_CHANGED_KEY] = origin;
    // Passes the asset's own state back, so only `extra` is altered, and sends that whole with its
    // former keys.
    assets_.set_state(pid, py::str(jget(a, "asset_id")), py::str(jget(a, "state")), Json{{"extra", extra}});
  };
  // An empty id set stands for every asset of the kind. plan() adds no kind with an empty id list,
  // so a generation change cannot be mistaken for that case.
  std::vector<std::pair<std::string, std::set<std::string>>> picked;
  if (w.from_generation) {
    for (const auto& [kind, ids] : w.assets)
      if (kind == "storyboard_video") picked.emplace_back(kind, std::set<std::string>(ids.begin(), ids.end()));
  } else {
    for (const auto& ds : w.stages)
      if (const StageInfo* row = find_stage(ds); row && row->generation)
        for (auto k : row->kinds) picked.emplace_back(std::string(k), std::set<std::string>{});
  }
  for (const auto& [kind, ids] : picked) {
    try {
      for (const auto& a : assets_.list_by_kind(pid, kind))
        if (ids.empty() || ids.count(py::str(jget(a, "asset_id")))) mark(a);
    } catch (const std::exception& e) {
      log_line("[stages] 标记上游已修改失败 " + kind + ": " + e.what());
    }
  }
  log_line("[stages] 保留后续: " + std::to_string(marked.size()) + " 个阶段标记为上游已修改（" + stage_label(origin) +
           "）: " + py::repr(Json(marked)));
  return static_cast<int64_t>(marked.size());
}

void StageResets::clear_mark(const std::string& pid, const std::string& stage) {
  // Reads first so that an unmarked stage costs no meta write. The update looks the mark up again,
  // as meta may have changed in between. Marks on single assets are left alone.
  const Json meta = store_.get_meta(pid);
  const Json& marks = jget(meta, UPSTREAM_CHANGED_KEY);
  const bool stage_marked = marks.is_object() && marks.contains(stage);
  if (stage_marked)
    store_.update_meta(pid, [&](Json& m) {
      if (auto it = m.find(UPSTREAM_CHANGED_KEY); it != m.end() && it->is_object()) it->erase(stage);
    });
}

// Marks a stage and the work after it without resetting either. `origin` may be a different stage
// from the one the plan starts at.
void StageResets::mark_kept(const std::string& pid, const std::string& stage, const std::string& origin) {
  LaterWork w = plan(pid, stage);
  // The stage itself, when it holds something, is kept as the later ones are.
  const Json meta = store_.get_meta(pid);
  const auto files = owned_files(store_.project_dir(pid), stage);
  const Json& status = jget(jget(meta, "stage_status"), stage);
  if (std::any_of(files.begin(), files.end(), has_file) || (status.is_string() && status != "pending"))
    w.held.insert(w.held.begin(), stage);
  keep(pid, origin, w);
}

// --- what a reset takes ------------------------------------------------------------------

bool LaterWork::holds_work() const {
  auto live = [](const std::vector<std::string>& stages) {
    return std::any_of(stages.begin(), stages.end(), [](const std::string& s) { return !is_retired_stage(s); });
  };
  return live(records) || live(confirmed) || !made.empty() || !own.empty();
}

// Whether keep() would have something to mark, which is a looser test than holds_work(): a media
// stage with a saved file but no finished media passes here and fails there.
bool LaterWork::marks_work() const {
  if (std::any_of(held.begin(), held.end(), [](const std::string& s) { return !is_retired_stage(s); })) return true;
  return from_generation && std::any_of(assets.begin(), assets.end(), [](const auto& kind_ids) {
           return kind_ids.first == "storyboard_video" && !kind_ids.second.empty();
         });
}

// Builds the question in up to two parts, assets made again and then work cleared. Two character
// images A and B in `own` give 将重新生成：2 张人物图（A、B）, and an asset without a name is shown by its id.
// Empty when no work is held.
std::string LaterWork::text() const {
  if (!holds_work()) return "";
  std::vector<std::string> parts;
  if (!own.empty()) {
    std::vector<std::string> kinds;
    for (const auto& [kind, list] : own) {
      std::vector<std::string> names;
      for (const auto& [id, name] : list) names.push_back(name.empty() ? id : name);
      kinds.push_back(asset_count_text(kind, list.size()) + "（" + utf8::join(names, "、") + "）");
    }
    parts.push_back("将重新生成：" + utf8::join(kinds, "、"));
  }
  std::vector<std::string> items;
  for (const auto& ds : stages) {
    if (is_retired_stage(ds)) continue;
    const StageInfo* row = find_stage(ds);
    bool counted = false;
    if (row)
      for (const auto& [kind, ids] : made)
        if (std::find(row->kinds.begin(), row->kinds.end(), kind) != row->kinds.end()) {
          items.push_back(asset_count_text(kind, ids.size()));
          counted = true;
        }
    // A stage of media is named by what it made; its records waiting to be made are no work.
    if (counted || (row && row->generation && !row->kinds.empty())) continue;
    if (std::find(records.begin(), records.end(), ds) != records.end() ||
        std::find(confirmed.begin(), confirmed.end(), ds) != confirmed.end())
      items.push_back(stage_label(ds));
  }
  if (!items.empty()) parts.push_back("将清空：" + utf8::join(items, "、"));
  return utf8::join(parts, "；");
}

// A fingerprint for telling whether two plans match. Asset ids are sorted first, so listing order
// does not matter, and names in `own` are left out, so a rename does not alter it.
std::string LaterWork::digest() const {
  // FNV-1a over every list of the plan, each item closed by a separator.
  uint64_t h = 1469598103934665603ULL;
  auto add = [&](const std::string& text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    // The separator keeps item borders apart: without it, "ab" then "c" would feed the same bytes
    // as "a" then "bc".
    h ^= 0x1f;
    h *= 1099511628211ULL;
  };
  auto add_list = [&](const char* name, const std::vector<std::string>& v) {
    add(name);
    for (const auto& s : v) add(s);
  };
  add_list("stages", stages);
  add_list("spared", spared);
  add_list("records", records);
  add_list("confirmed", confirmed);
  add_list("held", held);
  for (const auto& [kind, ids] : assets) {
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    add_list(kind.c_str(), sorted);
  }
  add("own");
  for (const auto& [kind, list] : own) {
    add(kind);
    for (const auto& [id, name] : list) add(id);
  }
  static const char* const hex = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, so leading zeros stay and the length is always 16: a
  // value of 0xab ends in "ab" after fourteen zeros.
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = hex[h & 0xf];
  return out;
}

Json LaterWork::to_json() const {
  auto list = [](const std::vector<std::string>& v) {
    Json out = Json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
  };
  Json counts = Json::object();
  // Adds up rather than assigns, since two stages may each bring an entry of the same kind:
  // entries of 2 and 3 clips are reported as 5.
  for (const auto& [kind, ids] : assets) counts[kind] = (counts.contains(kind) ? counts[kind].get<int64_t>() : 0) + static_cast<int64_t>(ids.size());
  Json out = Json::object();
  out["stages"] = list(stages);
  out["records"] = list(records);
  out["confirmed"] = list(confirmed);
  out["assets"] = std::move(counts);
  Json made_counts = Json::object();
  for (const auto& [kind, ids] : made) made_counts[kind] = (made_counts.contains(kind) ? made_counts[kind].get<int64_t>() : 0) + static_cast<int64_t>(ids.size());
  out["made"] = std::move(made_counts);
  Json own_counts = Json::object(), own_names = Json::array();
  for (const auto& [kind, list] : own) {
    own_counts[kind] = static_cast<int64_t>(list.size());
    for (const auto& [id, name] : list) own_names.push_back(name.empty() ? id : name);
  }
  out["own"] = std::move(own_counts);
  out["own_names"] = std::move(own_names);
  out["holds_work"] = holds_work();
  out["marks_work"] = marks_work();
  out["text"] = text();
  out["digest"] = digest();
  return out;
}

}  // namespace orvane::stages
