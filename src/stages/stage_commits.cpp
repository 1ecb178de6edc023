// Confirm and edit: a stage's output becomes its official result and the project moves on.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/stage_table.h"
#include "stages/stage_commits.h"
#include "stages/stage_resets.h"
#include "stages/validation/stage_validation.h"

namespace orvane::stages {

// Both edit_changes and commit walk this list, so a setup field whose key is not in it is neither
// compared nor written to the project meta.
const std::vector<std::string> SETUP_KEYS = {"title", "genre", "style", "synopsis",
                                             "target_total_sec", "episode_count", "fps", "notes"};

namespace {

const Json& require_record(const Json& data, const std::string& stage) {
  // An array, string or null is refused here, before commit reads any field or saves anything.
  if (!data.is_object())
    throw TypeError(stage + " 数据必须是映射，而不是 " + std::string(data.type_name()));
  return data;
}

// data.get(key, default)
Json get_or(const Json& data, const char* key, Json def) {
  // The default stands in only for a missing key; a key present with null comes back as null. The
  // contains test has to come first, because data is const and cannot grow the missing key.
  return data.contains(key) ? data[key] : std::move(def);
}

// For fields an asset must have: a missing one throws KeyError, where optional ones are read
// through jget instead.
const Json& field(const Json& asset, const char* key) {
  if (!asset.is_object() || !asset.contains(key)) throw KeyError(py::repr_str(key));
  return asset[key];
}

// Both states count as finished, so an asset need not be confirmed itself before its stage can be.
bool is_done_state(const Json& state) { return state == "generated" || state == "confirmed"; }

// One record feeds two stages, each saved under its own key. A record without one of the lists
// saves that stage as an empty list, replacing what it held.
void save_characters_and_scenes(ProjectStore& store, const std::string& pid, const Json& data) {
  store.save_stage(pid, "characters", Json{{"characters", get_or(data, "characters", Json::array())}});
  store.save_stage(pid, "scenes", Json{{"scenes", get_or(data, "scenes", Json::array())}});
}

// The shot list of a record ({shots: [...]}), or none.
Json* shots_of(Json& record) {
  if (!record.is_object()) return nullptr;
  auto it = record.find("shots");
  // The pointer leads into the record itself, so changes made through it change the record. It
  // holds only while the record's shots stay in place.
  return it != record.end() && it->is_array() ? &*it : nullptr;
}

// Takes the first shot with the id. Null means there is no earlier version to compare with, which
// equalize_shots reads as a new shot.
const Json* shot_with_id(const Json& record, const Json& id) {
  const Json& shots = jget(record, "shots");
  if (!shots.is_array()) return nullptr;
  for (const Json& s : shots)
    if (s.is_object() && jget(s, "shot_id") == id) return &s;
  return nullptr;
}

// The storyboard and video-prompt copies of each shot made equal in the fields both hold. A field
// changed in one copy since `before` (the stored records, null when none) is taken into the other;
// otherwise the storyboard's value holds.
void equalize_shots(Json& storyboard, Json& prompts, const Json& board_before, const Json& prompts_before) {
  Json* board_shots = shots_of(storyboard);
  Json* prompt_shots = shots_of(prompts);
  // With either list missing there is nothing to pair, and both records stay as they are.
  if (!board_shots || !prompt_shots) return;
  for (Json& b : *board_shots) {
    if (!b.is_object() || !b.contains("shot_id")) continue;
    const Json id = b["shot_id"];
    // Shots are paired by shot_id, not position, so reordering one list does no harm. A storyboard
    // shot with no partner is skipped, not added to the other list.
    Json* p = nullptr;
    for (Json& s : *prompt_shots)
      if (s.is_object() && jget(s, "shot_id") == id) p = &s;
    if (!p) continue;
    const Json* b_was = shot_with_id(board_before, id);
    const Json* p_was = shot_with_id(prompts_before, id);
    for (auto it = b.begin(); it != b.end(); ++it) {
      const std::string& key = it.key();
      // Only fields present in both copies are compared; a field held by one alone is never added
      // to the other.
      if (key == "shot_id" || !p->contains(key) || (*p)[key] == it.value()) continue;
      // Say a field was stored as 5 in both copies. If the prompts now hold 7 and the storyboard
      // 5, only the prompt copy changed and 7 goes to the storyboard. If they hold 7 and 6, both
      // changed and the storyboard's 6 wins. A shot with no stored storyboard copy counts as
      // changed there, so its value wins too.
      const bool board_changed = !b_was || jget(*b_was, key.c_str()) != it.value();
      const bool prompt_changed = p_was && jget(*p_was, key.c_str()) != (*p)[key];
      if (prompt_changed && !board_changed) it.value() = (*p)[key];
      else (*p)[key] = it.value();
    }
  }
}

// Gives the equalizing in edit_stage an object to work on even when the other stage has no record
// yet.
Json record_or_empty(const Json& v) { return v.is_object() ? v : Json::object(); }

// A sheet prompt carrying a new appearance: the old appearance's text replaced where the prompt
// holds it, else the new one added at its end.
std::string with_appearance(const std::string& prompt, const std::string& was, const std::string& now) {
  // An empty old text is ruled out first, since it has no place in the prompt that could be
  // replaced.
  if (!was.empty() && utf8::contains(prompt, was)) return utf8::replace(prompt, was, now);
  const std::string trimmed = utf8::strip(prompt);
  // Keeps the joined text readable: "tall man" plus "red coat" becomes "tall man。red coat", while
  // "tall man." takes the new text directly. An empty prompt becomes the new text alone.
  bool closed = false;
  for (const char* mark : {"。", ".", "，", ",", "；", ";"}) closed = closed || utf8::ends_with(trimmed, mark);
  return trimmed + (closed || trimmed.empty() ? "" : "。") + now;
}

// A character whose appearance the edit changed, with its sheet prompt left as it was, gets the
// new appearance in that prompt, so sheets made from it show the edit.
void follow_appearance(Json& edited, const Json& before) {
  // Works on the characters inside `edited`, so the new prompts are saved with the rest of the
  // edit.
  Json* now = edited.is_object() && edited.contains("characters") ? &edited["characters"] : nullptr;
  const Json& was = jget(before, "characters");
  if (!now || !now->is_array() || !was.is_array()) return;
  for (size_t i = 0; i < now->size(); ++i) {
    Json& c = (*now)[i];
    if (!c.is_object() || !jget(c, "appearance").is_string()) continue;
    // The same position is tried first, so characters sharing a name are still matched with their
    // own earlier entry; the search by name then covers lists that were reordered. A new or
    // renamed character finds no match and is left alone.
    const Json* old = i < was.size() && jget(was[i], "name") == jget(c, "name") ? &was[i] : nullptr;
    for (size_t j = 0; !old && j < was.size(); ++j)
      if (jget(was[j], "name") == jget(c, "name")) old = &was[j];
    if (!old || !old->is_object()) continue;
    // Both texts are stripped before comparing, so a change of outer whitespace does not count as
    // a new appearance.
    const std::string appearance = utf8::strip(jget(c, "appearance").get<std::string>());
    const Json& old_appearance = jget(*old, "appearance");
    const std::string before_text = old_appearance.is_string() ? utf8::strip(old_appearance.get<std::string>()) : "";
    // A cleared appearance leaves the prompt alone, since there is no new text to put into it.
    if (appearance.empty() || appearance == before_text) continue;
    // A prompt that differs from the earlier one was edited too, and that wording is kept over
    // anything derived here.
    if (!c.contains("three_view_prompt") || c["three_view_prompt"] != jget(*old, "three_view_prompt")) continue;
    Json& prompt = c["three_view_prompt"];
    // A plain text prompt gets the appearance replaced or appended. An empty or null prompt is
    // left as it is.
    if (prompt.is_string() && truthy(prompt)) {
      prompt = with_appearance(prompt.get<std::string>(), before_text, appearance);
    } else if (prompt.is_object() && !before_text.empty()) {
      // In a prompt made of several texts, only those that hold the old appearance are changed.
      // Nothing is appended, as no single entry is the obvious place for it.
      for (auto it = prompt.begin(); it != prompt.end(); ++it)
        if (it->is_string() && utf8::contains(it->get<std::string>(), before_text))
          *it = utf8::replace(it->get<std::string>(), before_text, appearance);
    }
  }
}

}  // namespace

void ModelStoryboardRepair::repair(Json& data, const Json& up, const LlmCaller& llm) { auto_fix_storyboard(data, up, llm); }

StageCommits::StageCommits(ProjectStore& store, const LlmCaller& llm, AssetPort& assets, PipelinePort& pipeline,
                           DraftFiles& drafts, StageResets& resets, StoryboardRepair& repair)
    : store_(store),
      llm_(llm),
      assets_(assets),
      pipeline_(pipeline),
      drafts_(drafts),
      resets_(resets),
      repair_(repair) {}

// Stands in for the draft when a generation stage has assets but no stored draft. Confirmed assets
// count as generated, and unfinished ones only in the total: states generated, confirmed, failed
// and pending give total 4, generated 2, failed 1.
Json StageCommits::rebuilt_summary(const std::string& kind, const Json& assets) const {
  int64_t generated = 0, failed = 0;
  Json list = Json::array();
  for (const auto& a : assets) {
    Json rec = Json::object();
    rec["asset_id"] = field(a, "asset_id");
    rec["owner_display"] = field(a, "owner_display");
    rec["state"] = field(a, "state");
    rec["media_url"] = jget(a, "media_url");
    rec["error"] = jget(a, "error");
    if (is_done_state(rec["state"])) ++generated;
    if (rec["state"] == "failed") ++failed;
    list.push_back(std::move(rec));
  }
  Json out = Json::object();
  out["kind"] = kind;
  out["total"] = assets.size();
  out["generated"] = generated;
  out["failed"] = failed;
  out["assets"] = std::move(list);
  return out;
}

void StageCommits::confirm_stage(const std::string& pid, const std::string& stage, LaterWorkAnswer later) {
  // The user's own answer, not one left by a run of the stage.
  answer_later_in_run(pid, stage, later);
  confirm_in_run(pid, stage, {});
}

// The answer waits in later_in_run_ under project and stage until confirm_in_run takes it. A new
// answer for the same pair replaces the old one.
void StageCommits::answer_later_in_run(const std::string& pid, const std::string& stage, LaterWorkAnswer later) {
  std::lock_guard<std::mutex> l(later_lock_);
  switch (later) {
    // Reset is what take_later_in_run returns when nothing is stored, so it is kept as the absence
    // of an entry. Erasing also clears an earlier answer.
    case LaterWorkAnswer::reset:
      later_in_run_.erase({pid, stage});
      break;
    case LaterWorkAnswer::keep_and_mark:
    case LaterWorkAnswer::cancel:
      later_in_run_[{pid, stage}] = later;
      break;
  }
}

// An answer serves one confirmation only: it is removed as it is read, under the same lock, so the
// next confirmation falls back to reset unless answered again.
LaterWorkAnswer StageCommits::take_later_in_run(const std::string& pid, const std::string& stage) {
  std::lock_guard<std::mutex> l(later_lock_);
  const auto it = later_in_run_.find({pid, stage});
  if (it == later_in_run_.end()) return LaterWorkAnswer::reset;
  const LaterWorkAnswer later = it->second;
  later_in_run_.erase(it);
  return later;
}

int64_t StageCommits::confirm_in_run(const std::string& pid, const std::string& stage, const CancelFn& cancel) {
  // Taken before anything below can throw, so a failed confirmation does not leave its answer
  // behind for the next one.
  const LaterWorkAnswer later = take_later_in_run(pid, stage);
  Json draft = drafts_.load_draft(pid, stage);
  // Noted before a summary may be built in the draft's place, because only a stored draft has its
  // review marked as confirmed.
  const bool from_draft = !draft.is_null();
  if (const auto kind = generation_kind(stage); draft.is_null() && kind) {
    const Json assets = assets_.list_by_kind(pid, *kind);
    if (assets.is_array() && !assets.empty()) draft = rebuilt_summary(*kind, assets);
  }
  if (draft.is_null()) throw ValueError("无草稿可确认: " + stage);
  // A generation stage's clips are judged by their images, whatever its summary says.
  const bool changed = is_generation_stage(stage) || draft_is_new(pid, stage, draft);
  // The count returned is the number of held later stages that were reset; it is 0 when nothing
  // changed or the later work was kept.
  const int64_t held = commit(pid, stage, std::move(draft), changed, cancel, later);
  // Marked only after commit succeeds; a refused commit throws first and leaves the draft
  // unconfirmed.
  if (from_draft) mark_review(pid, stage, &DraftFiles::mark_review_confirmed);
  tell_pipeline(pid, stage);
  return held;
}

bool StageCommits::draft_is_new(const std::string& pid, const std::string& stage, const Json& draft) {
  // The mark is asked before the contents are compared, because commit may repair an overview's
  // storyboard before saving it. The saved record can then differ from the very draft it came
  // from.
  if (truthy(jget(drafts_.load_review(pid, stage), "confirmed_at"))) return false;
  return store_.load_stage(pid, stage) != draft;
}

// Setup is compared with the project meta, where commit writes it; other stages are compared with
// their saved record as a whole.
bool StageCommits::edit_changes(const std::string& pid, const std::string& stage, const Json& data) {
  if (stage == "setup") {
    // Counted as a change so that edit_stage goes on to commit, which refuses it with a TypeError.
    if (!data.is_object()) return true;
    const Json meta = store_.get_meta(pid);
    for (const auto& key : SETUP_KEYS) {
      const Json& v = jget(data, key.c_str());
      // Commit lets a null keep the project's value, so a null is no change.
      if (v.is_null()) continue;
      if (!meta.is_object() || !meta.contains(key) || meta[key] != v) return true;
    }
    return false;
  }
  return store_.load_stage(pid, stage) != data;
}

// Tells what an action would touch before it is taken. An action that changes nothing gets an
// empty answer; the others get the plan for their stage, and an unknown action throws.
Json StageCommits::later_work(const std::string& pid, const std::string& stage, const std::string& action,
                              const Json& data) {
  // Whether the reset answer makes the cleared work again by itself: a run of the stage, or
  // the automatic mode going on; else the next stage waits for its 开始生成.
  const bool runs = action == "run" || action == "regen_unconfirmed" || action == "regen_all";
  const bool regenerates = runs || production_mode_of(store_.get_meta(pid)) == "auto";
  auto answer = [&](const LaterWork& w) {
    Json out = w.to_json();
    out["regenerates"] = regenerates;
    return out;
  };
  const bool generation = is_generation_stage(stage);
  // The ids of assets the run will make again, passed on to the plan. Confirm and edit leave it
  // empty.
  std::set<std::string> remade;
  if (action == "confirm") {
    // Mirrors confirm_in_run: a generation stage counts as changed whatever its draft says, so
    // this test is for the others.
    if (!generation) {
      const Json draft = drafts_.load_draft(pid, stage);
      if (draft.is_null() || !draft_is_new(pid, stage, draft)) return answer(LaterWork{});
    }
  } else if (action == "edit") {
    if (!generation && !edit_changes(pid, stage, data)) return answer(LaterWork{});
  } else if (action == "append") {
    // The next episode: the overview goes with what is built on it; the images stay.
    LaterWork w = resets_.plan(pid, "prompt_overview", {}, true);
    const Json meta = store_.get_meta(pid);
    const Json& status = jget(jget(meta, "stage_status"), "prompt_overview");
    const bool record = !store_.load_stage(pid, "prompt_overview").is_null() ||
                        !drafts_.load_draft(pid, "prompt_overview").is_null();
    // The overview goes to the front of each list it belongs to, ahead of the stages built on it.
    w.stages.insert(w.stages.begin(), "prompt_overview");
    if (record) w.records.insert(w.records.begin(), "prompt_overview");
    if (status == "confirmed") w.confirmed.insert(w.confirmed.begin(), "prompt_overview");
    // A stage can be held without a record: any status text other than "pending" is enough.
    if (record || (status.is_string() && status != "pending")) w.held.insert(w.held.begin(), "prompt_overview");
    return answer(w);
  } else if (action == "run" || action == "regen_unconfirmed" || action == "regen_all") {
    const Json meta = store_.get_meta(pid);
    // What the run makes again: every asset of the stage's kind (重新生成), or those not made
    // yet (开始生成, 重做未完成). The finished ones a regeneration replaces are named.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> own;
    if (const auto kind = generation_kind(stage)) {
      const bool all = action == "regen_all";
      std::vector<std::string> kinds = {*kind};
      // The kinds after the first join the one already listed, so this action looks at assets of
      // further kinds that run and regen_all leave out.
      if (action == "regen_unconfirmed")
        if (const StageInfo* row = find_stage(stage))
          for (auto k : row->kinds.subspan(1)) kinds.emplace_back(k);
      for (const auto& k : kinds) {
        std::vector<std::pair<std::string, std::string>> finished;
        for (const auto& a : assets_.list_by_kind(pid, k)) {
          const Json& st = jget(a, "state");
          const bool done = st == "generated" || st == "confirmed";
          // With one generated and one failed asset, regen_all adds both ids, while the other two
          // actions add only the failed one.
          if (all || !done) remade.insert(py::str(jget(a, "asset_id")));
          const Json& extra = jget(a, "extra");
          // A crop is still counted as made again, but it is not named among the finished assets
          // being replaced.
          const bool crop = truthy(jget(extra, "is_view_crop")) || truthy(jget(a, "view"));
          if (all && done && !crop) finished.emplace_back(py::str(jget(a, "asset_id")), py::str(jget(a, "owner_display")));
        }
        if (!finished.empty()) own.emplace_back(k, std::move(finished));
      }
    }
    // A draft waits for its confirmation; only the automatic mode confirms it at once.
    LaterWork w = production_mode_of(meta) == "auto" ? resets_.plan(pid, stage, remade) : LaterWork{};
    // Set in both modes: without the automatic mode the plan is empty, yet the finished assets
    // about to be replaced are still listed.
    w.own = std::move(own);
    return answer(w);
  } else {
    throw ValueError("未知操作: " + action);
  }
  return answer(resets_.plan(pid, stage, remade));
}

void StageCommits::edit_stage(const std::string& pid, const std::string& stage, const Json& data,
                              LaterWorkAnswer later) {
  // Checked before the name is used to read or save anything.
  require_plain_stage_name(stage);
  const bool changed = is_generation_stage(stage) || edit_changes(pid, stage, data);
  // An unchanged save of a stage not yet confirmed goes on: commit then confirms it without
  // touching the later work.
  if (!changed && store_.stage_status(pid, stage) == "confirmed") {
    log_line("[stages] " + pid + "/" + stage + " 保存的内容与已确认内容相同，未做改动");
    return;
  }
  // A working copy, because the steps below carry edits between its parts.
  Json edited = data;
  // An edited shot reaches both copies of it: the overview's storyboard and video prompts, and
  // the storyboard and video-prompt records with the overview that holds them.
  if (stage == "prompt_overview" && edited.is_object()) {
    const Json before = store_.load_stage(pid, "prompt_overview");
    // The appearance follows from what the page showed: the waiting draft of a stage not
    // confirmed yet, else the confirmed output.
    Json shown = before;
    if (store_.stage_status(pid, stage) != "confirmed" || !before.is_object())
      if (Json draft = drafts_.load_draft(pid, stage); draft.is_object()) shown = std::move(draft);
    follow_appearance(edited, shown);
    if (edited.contains("storyboard") && edited.contains("video_prompts"))
      equalize_shots(edited["storyboard"], edited["video_prompts"], jget(before, "storyboard"), jget(before, "video_prompts"));
  }
  const bool board = stage == "storyboard", prompts = stage == "video_prompts";
  if ((board || prompts) && edited.is_object()) {
    // The counterpart record is saved here, since commit saves only the stage that was edited.
    const std::string other_stage = board ? "video_prompts" : "storyboard";
    Json other = record_or_empty(store_.load_stage(pid, other_stage));
    const Json before = store_.load_stage(pid, stage);
    // The counterpart is passed as its own earlier state, so with unique shot ids it reads as
    // unchanged. A field changed in the edit therefore reaches it, whichever of the two stages was
    // edited.
    if (board) equalize_shots(edited, other, before, other);
    else equalize_shots(other, edited, other, before);
    store_.save_stage(pid, other_stage, other);
    Json overview = store_.load_stage(pid, "prompt_overview");
    // Both parts are replaced together, so the overview holds the same shots as the two records.
    // Without an overview record none is created.
    if (overview.is_object()) {
      overview[stage] = edited;
      overview[other_stage] = other;
      store_.save_stage(pid, "prompt_overview", overview);
    }
  }
  commit(pid, stage, std::move(edited), changed, {}, later);
  if (changed) mark_review(pid, stage, &DraftFiles::mark_review_edited);
  // Saved and confirmed is confirmed: the pipeline hears of it as of any confirmation.
  tell_pipeline(pid, stage);
}

void StageCommits::mark_review(const std::string& pid, const std::string& stage,
                               void (DraftFiles::*mark)(const std::string&, const std::string&)) {
  // The stage is already committed at this point, so a failed mark is logged and does not turn the
  // confirmation into an error.
  try {
    (drafts_.*mark)(pid, stage);
  } catch (const std::exception& e) {
    log_line(std::string("[stages] review mark warning: ") + e.what());
  }
}

void StageCommits::tell_pipeline(const std::string& pid, const std::string& stage) {
  // As with the review mark, a failure here is only logged; the stage stays confirmed.
  try {
    pipeline_.on_stage_confirmed(pid, stage);
  } catch (const std::exception& e) {
    log_line(std::string("[stages] pipeline trigger warning: ") + e.what());
  }
}

void StageCommits::commit_generation_stage(const std::string& pid, const std::string& stage,
                                          const Json& data) {
  const std::string kind = generation_kind(stage).value_or("");
  const Json assets = assets_.list_by_kind(pid, kind);
  // Incomplete assets counted per state, in the order each state first occurs.
  std::vector<std::pair<Json, int64_t>> counts;
  int64_t incomplete = 0;
  for (const auto& a : assets) {
    const Json& state = jget(a, "state");
    if (is_done_state(state)) continue;
    ++incomplete;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == state; });
    if (it == counts.end()) counts.emplace_back(state, 1);
    else ++it->second;
  }
  if (incomplete > 0) {
    std::string per_state = "{";
    for (size_t i = 0; i < counts.size(); ++i)
      per_state += (i ? ", " : "") + py::repr(counts[i].first) + ": " + std::to_string(counts[i].second);
    per_state += "}";
    throw ValueError("无法确认" + stage + "阶段：还有 " + std::to_string(incomplete) + " 个资产未完成 (" +
                     per_state + ")。请先完成或删除这些资产，或使用「回退阶段」功能。");
  }
  // Without this test a stage with no assets would pass, since none of them is incomplete. Both
  // refusals come before the first confirm_asset, so a refused stage has no asset newly confirmed.
  if (assets.empty())
    throw ValueError("无法确认" + stage + "阶段：未找到任何 " + kind +
                     " 资产。可能是上游阶段数据异常（如提示词总纲缺少必要字段导致资产生成失败）。"
                     "请回退到 prompt_overview 阶段重新确认，或检查 characters/scenes 数据。");
  for (const auto& a : assets) {
    // By now the assets are generated or confirmed, and those already confirmed need no second
    // call.
    if (jget(a, "state") != "generated") continue;
    pipeline_.confirm_asset(pid, py::str(field(a, "asset_id")));
  }
  store_.save_stage(pid, stage, data);
}

// Saves the output by kind of stage, then deals with later work if the output changed, and sets
// the status last. A throw on the way leaves the status unset by this call.
int64_t StageCommits::commit(const std::string& pid, const std::string& stage, Json data, bool changed,
                             const CancelFn& cancel, LaterWorkAnswer later) {
  require_plain_stage_name(stage);
  if (stage == "setup") {
    require_record(data, stage);
    // Afterwards each setup key exists in the meta. A null title leaves a stored "A" in place, but
    // becomes null in a project that has no title yet.
    store_.update_meta(pid, [&](Json& meta) {
      for (const auto& key : SETUP_KEYS) {
        // A value given as null (a field left empty) keeps the value the project has.
        if (data.contains(key) && (!data[key].is_null() || !meta.contains(key))) meta[key] = data[key];
        else if (!meta.contains(key)) meta[key] = nullptr;
      }
    });
  } else if (stage == "prompt_overview") {
    require_record(data, stage);
    const Json characters = get_or(data, "characters", Json::array());
    save_characters_and_scenes(store_, pid, data);
    // Repaired in place inside `data`, so the saved overview holds the same storyboard.
    Json absent = Json::object();
    // A missing storyboard is bound to a local empty object, so the storyboard record is saved as
    // {} while `data` does not gain the key.
    Json& storyboard = data.contains("storyboard") ? data["storyboard"] : absent;
    // The repair is an aid, not a condition: if it throws, the storyboard is saved in whatever
    // state it has then.
    try {
      if (truthy(storyboard) && truthy(jget(storyboard, "shots"))) {
        // the shot split asks the project's model
        const LlmCaller llm = llm_.with({project_model_key(store_, pid), cancel});
        // The list is wrapped twice because the repair is given upstream records by stage name,
        // and the characters record itself keeps its list under "characters".
        const Json up = Json{{"characters", Json{{"characters", characters}}}};
        repair_.repair(storyboard, up, llm);
        log_line("[_commit] V6.3.4修复: storyboard 保存前已调用 _auto_fix_storyboard 填充 "
                 "scene_id/characters_in_shot");
      }
    } catch (const std::exception& e) {
      log_line(std::string("[_commit] _auto_fix_storyboard 异常（不影响保存）: ") + e.what());
    }
    store_.save_stage(pid, "storyboard", storyboard);
    store_.save_stage(pid, "video_prompts", get_or(data, "video_prompts", Json::object()));
    store_.save_stage(pid, "prompt_overview", data);
  } else if (is_generation_stage(stage)) {
    commit_generation_stage(pid, stage, data);
  } else if (stage == "characters") {
    require_record(data, stage);
    save_characters_and_scenes(store_, pid, data);
  } else {
    store_.save_stage(pid, stage, data);
  }
  // The later work built on the old output goes before the stage reads as confirmed, so the
  // project goes on from here.
  int64_t held = 0;
  if (changed) {
    // Planned after the new output is saved, and skipped for an unchanged one, so confirming the
    // same content again clears nothing.
    const LaterWork work = resets_.plan(pid, stage);
    switch (later) {
      case LaterWorkAnswer::keep_and_mark:
        resets_.keep(pid, stage, work);
        break;
      case LaterWorkAnswer::reset:
      // An answer of cancel that gets as far as commit is handled like reset.
      case LaterWorkAnswer::cancel:
        held = static_cast<int64_t>(work.held.size());
        resets_.apply(pid, stage, work);
        break;
    }
    // A new result of a text stage is the stage made again.
    if (!is_generation_stage(stage)) resets_.clear_mark(pid, stage);
  }
  store_.set_stage_status(pid, stage, "confirmed");
  return held;
}

void StageCommits::discard_draft(const std::string& pid, const std::string& stage) {
  require_plain_stage_name(stage);
  if (is_generation_stage(stage)) throw ValueError("生成阶段没有可放弃的草稿: " + stage);
  if (drafts_.load_draft(pid, stage).is_null()) throw ValueError("无草稿可放弃: " + stage);
  // Without a saved output the stage would be left with neither draft nor result, so the draft has
  // to stay.
  if (store_.load_stage(pid, stage).is_null()) throw ValueError("没有已确认的内容可恢复，无法放弃草稿: " + stage);
  const std::filesystem::path dir = store_.project_dir(pid);
  // The review file goes with its draft, so its marks cannot be read against a later draft. A
  // failed removal throws before the status is touched.
  for (const auto& file : {draft_file_path(dir, stage), review_file_path(dir, stage)}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) std::filesystem::remove(file, ec);
    if (ec) throw OSError("删除草稿失败: " + ec.message());
  }
  // Only the status is restored. The saved output did not change, so no later work is reset and
  // the pipeline is not told.
  if (store_.stage_status(pid, stage) != "confirmed") store_.set_stage_status(pid, stage, "confirmed");
  log_line("[stages] " + pid + "/" + stage + " 已放弃草稿，恢复为已确认内容");
}

}  // namespace orvane::stages
