// The stage view with the live asset states merged into its summary, and confirm and edit.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "production/assets/asset_library.h"
#include "production/routes/project_routes_detail.h"
#include "stages/stage_commits.h"
#include "stages/stage_runner.h"
#include "stages/validation/stage_numbers.h"
#include "web/error_reply.h"

namespace orvane::production {

namespace {

using namespace project_detail;

// The seven keys of an asset entry after asset_id, in order.
const char* const kEntryKeys[] = {"owner_display", "state", "media_url", "media_type", "kind", "extra", "error"};

// Counts both made states as done, so confirming an asset does not lower the "generated" figure.
bool is_done(const Json& state) { return state == "generated" || state == "confirmed"; }

// Reads the state strictly: an entry without one raises KeyError instead of being counted as
// unfinished. In the merge, that error travels up to the catch in stage_view.
const Json& entry_state(const Json& entry) {
  if (!entry.is_object() || !entry.contains("state")) throw KeyError(py::repr_str("state"));
  return entry["state"];
}

// An entry of a live asset: owner_display and state default to "", the rest to null.
Json live_entry(const Json& a) {
  Json e = Json::object();
  e["asset_id"] = jget(a, "asset_id");
  for (const char* key : kEntryKeys) {
    // The keys are wrapped in string_view so that their characters are compared; a bare == on
    // const char* would compare addresses.
    const bool text = std::string_view(key) == "owner_display" || std::string_view(key) == "state";
    e[key] = a.contains(key) ? a[key] : (text ? Json("") : Json(nullptr));
  }
  return e;
}

// The draft's entries refreshed from the live assets, then the live assets it lacks.
void merge_live_states(Json& draft, const Json& live) {
  // Holds pointers into live instead of copies, so live must stay unchanged until the merge is
  // over. emplace keeps the first asset if an id occurs twice.
  std::unordered_map<std::string, const Json*> by_id;
  for (const auto& a : live) by_id.emplace(jstr(a, "asset_id"), &a);
  Json merged = Json::array();
  std::unordered_map<std::string, bool> in_draft;
  // Walking the draft first keeps its order, and assets it does not know follow at the end. A
  // draft of A and B with live B and C gives A, B, C and a total of 3.
  for (const auto& entry : draft["assets"]) {
    const Json& id = jget(entry, "asset_id");
    const std::string key = id.is_string() ? id.get<std::string>() : py::str(id);
    in_draft[key] = true;
    // An entry whose id is not a text is never matched with a live asset; it is kept exactly as
    // the draft has it, as is an entry whose asset no longer exists.
    auto it = id.is_string() ? by_id.find(key) : by_id.end();
    if (it == by_id.end()) {
      merged.push_back(entry);
      continue;
    }
    const Json& a = *it->second;
    Json e = Json::object();
    e["asset_id"] = id;
    // The live value wins whenever the key is present, even when it is null, so a cleared error
    // really disappears. The draft's value fills in only for a key the live asset lacks.
    for (const char* k : kEntryKeys) e[k] = a.contains(k) ? a[k] : jget(entry, k);
    merged.push_back(std::move(e));
  }
  for (const auto& a : live)
    if (!in_draft.count(jstr(a, "asset_id"))) merged.push_back(live_entry(a));
  draft["assets"] = std::move(merged);
  draft["total"] = draft["assets"].size();
  int64_t generated = 0, failed = 0;
  // Counts are taken anew from the merged list, including entries that came from the draft alone.
  // With A queued, B generated and C failed, generated and failed are both 1.
  for (const auto& e : draft["assets"]) {
    const Json& state = entry_state(e);
    if (is_done(state)) ++generated;
    if (state == "failed") ++failed;
  }
  draft["generated"] = generated;
  draft["failed"] = failed;
}

// Builds a summary with the same keys as a merged draft from live assets alone, for a stage that
// has no stored draft yet.
Json built_summary(const std::string& kind, const Json& live) {
  int64_t generated = 0, failed = 0;
  Json assets = Json::array();
  for (const auto& a : live) {
    Json e = Json::object();
    e["asset_id"] = jget(a, "asset_id");
    for (const char* k : kEntryKeys) e[k] = jget(a, k);
    if (is_done(e["state"])) ++generated;
    if (e["state"] == "failed") ++failed;
    assets.push_back(std::move(e));
  }
  Json out = Json::object();
  out["kind"] = kind;
  out["total"] = live.size();
  out["generated"] = generated;
  out["failed"] = failed;
  out["assets"] = std::move(assets);
  return out;
}

Json next_stage_of(const ProjectRouteServices& s, const std::string& pid) {
  return jget(s.store.get_meta(pid), "current_stage");
}

web::Reply commit_failure(const char* tag, const std::string& pid, const std::string& stage,
                          const std::string& text, const std::string& trace, int status = 500) {
  // The trace goes to the log for each status, while the reply carries it only for 500 and above.
  log_line(std::string(tag) + pid + "/" + stage + " 错误: " + text + "\n" + trace);
  Json out = failure(text);
  // a refusal of what the stage holds (nothing to confirm, work not finished) is no failure
  if (status >= 500) out["traceback"] = trace;
  return web::json_reply(out, status);
}

// To be called after the commit, because current_stage is read from the meta at this moment and
// would otherwise still name the old stage.
web::Reply committed(const ProjectRouteServices& s, const std::string& pid) {
  Json out = Json::object();
  out["ok"] = true;
  out["next_stage"] = next_stage_of(s, pid);
  return web::json_reply(out);
}

}  // namespace

namespace {

// A 64-bit hash used only to notice changes. Each byte is mixed in by xor and then multiplied; the
// unsigned overflow wraps by definition, so equal texts give equal results.
std::string fnv_hex(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  // unsigned char matters for the UTF-8 bytes of Chinese text: a signed char above 0x7f would be
  // sign-extended and flip the upper bits of h.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* digits = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, four bits at a time, so the result always has 16 digits: a value of 0x2a
  // ends in "2a" after fourteen zeros.
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = digits[h & 0xf];
  return out;
}

// The setup values a save of the setup form writes, as the meta holds them.
Json setup_values(const ProjectRouteServices& s, const std::string& pid) {
  const Json meta = s.store.get_meta(pid);
  Json v = Json::object();
  // Limiting the record to SETUP_KEYS means that a write to other meta keys neither changes the
  // setup version nor counts as a conflict.
  for (const auto& k : stages::SETUP_KEYS) v[k] = jget(meta, k);
  return v;
}

// "此项目已在其他页面修改（标题、备注），请刷新后再保存" as a refusal the page can offer a reload for.
web::Reply changed_elsewhere(const std::vector<std::string>& what) {
  std::string names;
  for (size_t i = 0; i < what.size(); ++i) names += (i ? "、" : "") + what[i];
  Json out = failure("此项目已在其他页面修改（" + names + "），请刷新后再保存");
  // "conflict" distinguishes this 409 from the busy replies that share the status; "fields"
  // repeats the names as a list for the page.
  out["conflict"] = true;
  out["fields"] = what;
  return web::json_reply(out, 409);
}

std::string setup_label(const std::string& key) {
  static const std::unordered_map<std::string, std::string> labels = {
      {"title", "标题"}, {"genre", "类型"}, {"style", "风格"}, {"synopsis", "梗概"},
      {"target_total_sec", "目标时长"}, {"episode_count", "集数"}, {"fps", "帧率"}, {"notes", "备注"}};
  // A key without a label is shown as it is, so a new setup key still gives a readable message.
  auto it = labels.find(key);
  return it == labels.end() ? key : it->second;
}

}  // namespace

namespace project_detail {

// Gives a short mark of what is stored, to be compared only for equality. "m" plus a hash stands
// for the setup values, "f" plus time and size for a stage file, and "none" for a file that cannot
// be read.
std::string record_version(const ProjectRouteServices& s, const std::string& pid, const std::string& stage) {
  if (stage == "setup") return "m" + fnv_hex(dump_stream(setup_values(s, pid)));
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file = s.store.stage_path(pid, stage);
  // The error_code overloads keep a missing file from throwing. If the file vanishes between the
  // two calls, the second check still yields "none".
  const auto size = fs::file_size(file, ec);
  if (ec) return "none";
  const auto at = fs::last_write_time(file, ec);
  if (ec) return "none";
  // Every write replaces the file: its time and size change with it.
  return "f" + std::to_string(at.time_since_epoch().count()) + "-" + std::to_string(size);
}

Json record_versions(const ProjectRouteServices& s, const std::string& pid) {
  Json out = Json::object();
  for (const StageInfo& row : stage_table()) {
    const std::string stage(row.name);
    // Caught per stage, so one unreadable record becomes "none" and the other versions are still
    // returned.
    try {
      out[stage] = record_version(s, pid, stage);
    } catch (const std::exception&) {
      out[stage] = "none";
    }
  }
  return out;
}

}  // namespace project_detail

// Gathers everything the page shows for a stage: the confirmed record, the draft with its review,
// the status and the version. A stored draft is refreshed from the live assets; a generation stage
// without one may get a summary built from them. The version is what edit_stage later compares, so
// both must take it from record_version.
Json stage_view(const ProjectRouteServices& s, const std::string& pid, const std::string& stage) {
  Json reply = Json::object();
  reply["stage"] = stage;
  reply["confirmed"] = nullptr;
  reply["draft"] = nullptr;
  reply["review"] = nullptr;
  reply["status"] = s.store.stage_status(pid, stage);
  reply["confirmed"] = s.store.load_stage(pid, stage);

  const auto kind = stage_kind(stage);
  Json draft = s.stages.drafts.load_draft(pid, stage);
  if (!draft.is_null()) {
    // A draft without assets skips the merge and is shown as stored. The kind test keeps text and
    // other non-generation stages out of it.
    if (kind && draft.is_object() && truthy(jget(draft, "assets"))) {
      try {
        // Reading the live assets is an extra here: an exception is logged and the view is still
        // returned.
        const Json live = live_assets(s, pid, stage);
        merge_live_states(draft, live);
      } catch (const std::exception& e) {
        log_line(std::string("[get_stage_data] 实时同步资产状态失败（忽略，使用draft快照）: ") + e.what());
      }
    }
    reply["draft"] = std::move(draft);
    reply["review"] = s.stages.drafts.load_review(pid, stage);
  } else if (kind) {
    Json live = Json::array();
    try {
      live = live_assets(s, pid, stage);
    } catch (const std::exception&) {
      // A failed read counts as no assets, which leaves draft and review null.
      live = Json::array();
    }
    const std::string status = reply["status"].get<std::string>();
    // Asks for the shown status, not the stored one, so that assets in the making count as running
    // even if the stored status says otherwise.
    const bool running = is_running_status(shown_stage_status(s, pid, stage, status));
    bool finished = false;
    for (const auto& a : live) {
      const Json& st = jget(a, "state");
      if (is_done(st) || st == "failed") finished = true;
    }
    // Assets that merely exist are not enough. If all are waiting and nothing runs, draft stays
    // null; a single failed or generated one is enough to show the summary.
    if (!live.empty() && (running || finished)) {
      reply["draft"] = built_summary(*kind, live);
      // There is no stored review without a draft, so the default record takes its place beside
      // the summary.
      reply["review"] = stages::default_review_record();
    }
  }
  // The page reads one status: a stage whose assets are being made is at work, whatever it stored.
  reply["status"] = shown_stage_status(s, pid, stage, reply["status"].get<std::string>());

  // What a save sends back, so that a save over a record changed elsewhere is refused.
  reply["version"] = project_detail::record_version(s, pid, stage);
  if (stage == "setup") {
    try {
      const Json settings = s.store.get_resolution_settings(pid);
      // The type check matters because confirmed and draft may still be null here. The settings
      // are also placed at the top level, where they are present in either case.
      if (reply["confirmed"].is_object()) reply["confirmed"]["resolution_settings"] = settings;
      if (reply["draft"].is_object()) reply["draft"]["resolution_settings"] = settings;
      reply["resolution_settings"] = settings;
    } catch (const std::exception& e) {
      log_line(std::string("[get_stage_data] 注入 resolution_settings 失败（忽略）: ") + e.what());
    }
  }
  return reply;
}

namespace project_detail {

web::Reply get_stage_data(const ProjectRouteServices& s, web::Request& req) {
  Json view = stage_view(s, req.param("pid"), req.param("stage"));
  // a damaged record found on the way (kept aside, or restored from its backup) is told
  if (auto note = s.store.recovery_note(req.param("pid")); note && view.is_object()) view["recovery_note"] = *note;
  return web::json_reply(view);
}

// Lists what later work the given action would affect, without doing it. Only ValueError is
// answered here with 400; other exceptions leave the handler.
web::Reply get_later_work(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& stage = req.param("stage");
  const std::string action = req.query_or("action", "confirm");
  try {
    Json out = Json::object();
    out["ok"] = true;
    out["later_work"] = s.stages.commits.later_work(pid, stage, action);
    return web::json_reply(out);
  } catch (const ValueError& e) {
    return web::json_reply(failure(e.what()), 400);
  }
}

web::Reply confirm_stage(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& stage = req.param("stage");
  // The body is read only for the user's answer.
  LaterGate gate = gate_later_work(s, pid, stage, "confirm", later_answer(req, req.json_or_null()));
  // The gate returns either a finished refusal, moved out as the reply, or the decision on later
  // work that is handed to the commit below.
  if (gate.refused) return std::move(*gate.refused);
  try {
    s.stages.commits.confirm_stage(pid, stage, gate.later);
    return committed(s, pid);
  } catch (const std::exception& e) {
    auto [text, trace] = web::cn_error(e, "确认阶段失败");
    // A ValueError means the stage cannot be confirmed as it stands and gives 400 without a
    // traceback; everything else is a 500 with one.
    return commit_failure("[confirm_stage] ", pid, stage, text, trace, dynamic_cast<const ValueError*>(&e) ? 400 : 500);
  }
}

// Saves a user's edit after a chain of checks: body shape, data type, numbers, version, then later
// work. Nothing is committed until all have passed, so the order decides only which refusal the
// user sees first.
web::Reply edit_stage(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& stage = req.param("stage");
  const Json body = strict_body(req);
  Json data;
  try {
    require_map_body(body);
    data = jget(body, "data");
  } catch (const std::exception& e) {
    auto [text, trace] = web::cn_error(e, "保存修改失败");
    return commit_failure("[edit_stage] ", pid, stage, text, trace);
  }
  // A text stage takes a text, every other stage a map; anything else is refused unstored.
  const bool text_stage = is_text_stage(stage);
  // Missing data arrives as null, which is neither a text nor a map, so it is refused here too.
  if (text_stage ? !data.is_string() : !data.is_object()) {
    try {
      // Thrown and caught on the spot so that web::cn_error words this message in the same way as
      // real failures.
      throw ValueError(std::string("data 必须是") + (text_stage ? "文本" : "映射") + "，而不是 " +
                       py::type_name(data));
    } catch (const std::exception& e) {
      Json out = failure(web::cn_error(e, "保存修改失败").first);
      return web::json_reply(out, 400);
    }
  }
  if (auto why = stages::stage_numbers_problem(stage, data))
    return web::json_reply(stages::field_problem_reply(*why), 400);
  // Read at another version: what the user changed must not have changed elsewhere since. A
  // setup save carries only the fields the user changed, each with the value it was read with.
  if (const Json& version = jget(body, "version"); version.is_string() && version.get<std::string>() != record_version(s, pid, stage)) {
    // Other stages are saved as a whole, so any difference in version is a conflict.
    if (stage != "setup") return changed_elsewhere({stage_label(stage)});
    const Json now = setup_values(s, pid);
    const Json& base = jget(body, "base");
    std::vector<std::string> changed;
    // Only the submitted fields are compared. If notes changed elsewhere from "x" to "y", saving a
    // title whose base still matches passes, while saving notes with base "x" is refused under the
    // label 备注.
    for (const auto& [key, value] : data.items()) {
      if (!now.contains(key)) continue;
      // A field sent without its base value counts as changed, because nothing shows what the user
      // had seen.
      if (!base.is_object() || !base.contains(key) || base[key] != now[key]) changed.push_back(setup_label(key));
    }
    if (!changed.empty()) return changed_elsewhere(changed);
  }
  // Comes after the version check, so nobody is asked about later work for a save that would be
  // refused anyway. The new data is passed along for the gate to judge.
  LaterGate gate = gate_later_work(s, pid, stage, "edit", later_answer(req, body), data);
  if (gate.refused) return std::move(*gate.refused);
  try {
    s.stages.commits.edit_stage(pid, stage, data, gate.later);
    return committed(s, pid);
  } catch (const std::exception& e) {
    auto [text, trace] = web::cn_error(e, "保存修改失败");
    return commit_failure("[edit_stage] ", pid, stage, text, trace);
  }
}

web::Reply discard_draft(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& stage = req.param("stage");
  // Both tests are needed: a run may be alive under a stored status that is not a running one, and
  // a running status may outlast its run. Either way the draft stays.
  if (s.stages.state.stage_run_active(pid, stage) || is_running_status(s.store.stage_status(pid, stage)))
    return web::json_reply(failure(busy_text(s.store.stage_status(pid, stage))), 409);
  try {
    s.stages.commits.discard_draft(pid, stage);
  } catch (const ValueError& e) {
    // A ValueError is a plain refusal: 400 with its own text, neither logged nor reworded, unlike
    // the failures below.
    return web::json_reply(failure(e.what()), 400);
  } catch (const std::exception& e) {
    auto [text, trace] = web::cn_error(e, "放弃草稿失败");
    return commit_failure("[discard_draft] ", pid, stage, text, trace);
  }
  Json out = Json::object();
  out["ok"] = true;
  // Status and next stage are read again after the discard, so the page gets the state that now
  // holds.
  out["status"] = s.store.stage_status(pid, stage);
  out["next_stage"] = next_stage_of(s, pid);
  return web::json_reply(out);
}

}  // namespace project_detail

}  // namespace orvane::production
