// The route group of the project and stage routes, and the checks every route shares.
#include "production/routes/project_routes.h"

#include <algorithm>
#include <set>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/auto_road.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "production/routes/project_routes_detail.h"
#include "stages/stage_runner.h"
#include "web/route_util.h"

namespace orvane::production {

namespace project_detail {

// The common error body, {"ok": false, "error": text}. It carries no status: the caller picks one
// and may add flags first, as gate_later_work does with later_work_unknown.
Json failure(const std::string& error) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = error;
  return out;
}

// No value means that the request may go on. A parameter the route does not have is skipped, so
// the same check serves routes with and without a project id.
std::optional<web::Reply> refuse_names(const web::Request& req, bool with_stage, bool any_row) {
  auto pid = req.params.find("pid");
  if (pid != req.params.end() && !is_valid_project_id(pid->second))
    return web::json_reply(failure("无效的项目ID"), 400);
  if (with_stage) {
    auto stage = req.params.find("stage");
    if (stage != req.params.end() && !is_valid_stage_name(stage->second))
      return web::json_reply(failure("非法阶段名: " + stage->second), 400);
    // Reached only by a well-formed name, so a malformed stage gives 400 and an unknown one 404.
    // With any_row a stage that is in the table but not in the chain passes as well.
    if (stage != req.params.end() && !(any_row ? is_known_stage(stage->second) : is_chain_stage(stage->second)))
      return web::json_reply(failure("未知阶段: " + stage->second), 404);
  }
  return std::nullopt;
}

// Turns a parse failure into a refusal with a readable text. web::refuse must not return, since
// this path has no value to give back.
Json strict_body(const web::Request& req) {
  try {
    return req.json();
  } catch (const std::exception&) {
    web::refuse("", "请求内容不是有效的 JSON");
  }
}

void require_map_body(const Json& body) { web::require_record(body); }

std::optional<std::string> stage_kind(const std::string& stage) { return generation_kind(stage); }

// No value means that the stage is still in use; otherwise the text is the reason to give the
// client. The rollback variant below differs only in its wording.
std::optional<std::string> retired_stage_refusal(const std::string& stage) {
  if (!is_retired_stage(stage)) return std::nullopt;
  return "分镜图阶段已停用，无需生成：分镜视频直接由场景图和人物图生成，此阶段随场景图一同确认";
}

std::optional<std::string> retired_rollback_refusal(const std::string& stage) {
  if (!is_retired_stage(stage)) return std::nullopt;
  return "分镜图阶段已停用，无需回退：此阶段随场景图一同确认";
}

// Lists the assets of the stage's main kind first, then those of its extra kinds. A stage that
// generates nothing gives an empty array. Library errors are not caught here, so callers that must
// go on without the assets catch them themselves.
Json live_assets(const ProjectRouteServices& s, const std::string& pid, const std::string& stage) {
  Json out = Json::array();
  const auto kind = stage_kind(stage);
  if (!kind) return out;
  for (auto& a : s.library.list_assets_by_kind(pid, *kind)) out.push_back(std::move(a));
  for (const auto& k : extra_kinds(stage))
    for (auto& a : s.library.list_assets_by_kind(pid, k)) out.push_back(std::move(a));
  return out;
}

// Only "self_checking" has wording of its own; any other status passed in reads as generating.
std::string busy_text(const std::string& status) {
  return std::string("该阶段正在") + (status == "self_checking" ? "自检" : "生成") +
         "中，请等待完成或刷新页面查看进度";
}

// The kinds after the first, which live_assets gets through stage_kind: a row with kinds {a, b, c}
// gives {b, c}. The empty test is needed because subspan(1) of an empty list would start past its
// end.
std::vector<std::string> extra_kinds(const std::string& stage) {
  std::vector<std::string> out;
  if (const StageInfo* row = find_stage(stage); row && row->generation && !row->kinds.empty())
    for (auto k : row->kinds.subspan(1)) out.emplace_back(k);
  return out;
}

// The returned function keeps a reference to push, not a copy, so it must not be called after the
// caller's push is gone. progress_lines below has the same limit.
StatusFn status_lines(const web::PushFn& push) {
  return [&push](const std::string& text) { push(Json{{"type", "status"}, {"message", text}}); };
}

ProgressFn progress_lines(const web::PushFn& push) {
  return [&push](const Json& record) { push(Json{{"type", "progress"}, {"data", record}}); };
}

void push_stopped(const web::PushFn& push) { push(Json{{"type", "stopped"}, {"message", "生成已停止"}}); }

// A stopped run returns normally with a truthy "stopped" in its result. It is reported as a
// stopped event and its data is left out; anything else, an empty result included, goes out as a
// result event.
void push_run_end(const web::PushFn& push, Json result) {
  if (truthy(result) && truthy(jget(result, "stopped"))) {
    push_stopped(push);
    return;
  }
  Json event = Json::object();
  event["type"] = "result";
  event["data"] = std::move(result);
  push(event);
}

// An exception from either check counts as not passing, so a caller cannot start a run on
// prerequisites that could not be read.
bool run_checks_pass(const ProjectRouteServices& s, const std::string& pid, const std::string& stage) {
  try {
    return s.stages.upstream.validate_stage_prerequisites(pid, stage) && !s.stages.generation.generation_dependency_failure(pid, stage);
  } catch (const std::exception&) {
    return false;
  }
}

// Collects the client's decision about later work from wherever the request carries it. With no
// recognised answer, said stays empty, and gate_later_work then treats the question as not yet
// asked.
LaterAnswer later_answer(const web::Request& req, const Json& body) {
  LaterAnswer out;
  // The first source that has the field wins: JSON body, then form, then query. A body value that
  // is not a string is passed over, but an empty string counts as found and hides the other two.
  auto field = [&](const char* key) -> std::string {
    if (body.is_object() && jget(body, key).is_string()) return body[key].get<std::string>();
    if (auto v = req.form_value(key)) return *v;
    return req.query_or(key, "");
  };
  const std::string said = field("later");
  const std::string yes = req.query_or("reset_later", "");
  // "keep" is tested first, so it wins over a reset_later flag sent along with it. The flag has to
  // be true in the JSON body, "1" or "true" in the query, or "1" in the form.
  if (said == "keep") out.said = LaterWorkAnswer::keep_and_mark;
  else if (said == "reset" || (body.is_object() && jget(body, "reset_later") == true) || yes == "1" || yes == "true" ||
           req.form_value("reset_later").value_or("") == "1")
    out.said = LaterWorkAnswer::reset;
  out.digest = field("later_digest");
  return out;
}

// Decides whether an action that touches finished later work may go ahead. The caller proceeds
// only when refused is empty, and then follows gate.later. Without an answer that fits the present
// state, the client gets a 409 describing the work at stake and is expected to repeat the request
// with its decision and the digest.
LaterGate gate_later_work(const ProjectRouteServices& s, const std::string& pid, const std::string& stage,
                          const std::string& action, const LaterAnswer& answer, const Json& data) {
  LaterGate gate;
  // Each refusal below leaves the action undone.
  auto refuse = [&gate](const Json& out) -> LaterGate {
    // Sets the reply and the cancel answer together, so a caller looking at either one stops. The
    // gate is then moved out, so each use has to return the result at once and not touch gate
    // again.
    gate.refused = web::json_reply(out, 409);
    gate.later = LaterWorkAnswer::cancel;
    return std::move(gate);
  };
  Json later;
  try {
    // If the later work cannot be determined, the action is refused: going on could reset work the
    // client was never told about.
    later = s.stages.commits.later_work(pid, stage, action, data);
  } catch (const std::exception& e) {
    log_line("[later_work] " + pid + "/" + stage + " " + action + " 无法判断后续工作: " + e.what());
    Json out = failure(std::string("无法判断此操作会影响哪些后续工作（") + e.what() + "），未做任何改动，请稍后重试");
    out["later_work_unknown"] = true;
    return refuse(out);
  }
  // With nothing to lose no question is asked, and any answer in the request is ignored.
  if (jget(later, "holds_work") != true) return gate;
  // The board's batch or a later run makes what the reset would take: asked again once it ends.
  if (later_work_under_way(s, pid, stage)) {
    Json out = failure("后续阶段正在生成中，此操作会影响正在进行的工作（" + jstr(later, "text") + "），请等待完成或停止后再试");
    out["later_work_under_way"] = true;
    return refuse(out);
  }
  const bool asked = answer.said.has_value();
  // An answer holds only for the list it was given for. If the client confirmed digest "a" and
  // another asset has since been finished, making the digest "b", the answer is dropped and the
  // question is put again with the new list.
  const bool same = asked && answer.digest == jstr(later, "digest");
  if (same) {
    gate.later = *answer.said;
    return gate;
  }
  const std::string text = jstr(later, "text");
  // No later stages or assets are listed, so what is at stake is the stage's own finished content.
  // The text then speaks of making it again instead of clearing later work.
  const bool own_only = jget(later, "stages").empty() && jget(later, "assets").empty();
  Json out = failure(asked      ? "后续工作已变化，请重新确认：" + text + "。"
                     : own_only ? text + "。此操作会重新生成以上已完成的内容，请确认后再继续。"
                                : text + "。此操作会清空以上已完成的后续工作，请确认后再继续。");
  out["reset_later_required"] = true;
  // The client gets the whole record, including the digest it has to send back as later_digest. It
  // is moved, so everything read from later has to be read above this line.
  out["later_work"] = std::move(later);
  return refuse(out);
}

// An unreadable state counts as not cancelled, so a failed read does not end a run.
bool run_cancelled(const ProjectRouteServices& s, const std::string& pid, const std::string& stage) {
  try {
    return s.stages.state.is_cancelled(pid, stage);
  } catch (...) {
    return false;
  }
}

// Three sources are asked in turn, since each can know of work the others do not: the active stage
// runs, the queued or running tasks, and other_work.
bool other_project_busy(const ProjectRouteServices& s, const std::string& pid) {
  for (const auto& [p, stage] : s.stages.state.active_stage_runs())
    if (p != pid) return true;
  for (const auto& t : s.tasks.snapshot_tasks()) {
    const std::string status = t->status();
    // A task whose payload has no `_pid` compares as "" and therefore counts as another project's
    // work.
    if ((status == "queued" || status == "running") && jstr(t->payload(), "_pid") != pid) return true;
  }
  return s.other_work.other_than(pid);
}

namespace {

// The stage a task works for: its payload's `_stage`, else the stage of its asset's kind;
// "" when neither says.
std::string task_stage(const ProjectRouteServices& s, const std::string& pid, const Json& payload) {
  const std::string named = jstr(payload, "_stage");
  // A stage named in the payload saves the library lookup and wins over the kind of the asset.
  if (!named.empty()) return named;
  const std::string aid = jstr(payload, "_asset_id");
  if (aid.empty()) return "";
  try {
    // A failed lookup is swallowed and ends in "", so one unreadable asset leaves its task without
    // a stage instead of breaking the caller's loop over all tasks.
    if (const std::optional<Json> asset = s.library.get_asset(pid, aid))
      return stage_of_kind(jstr(*asset, "kind")).value_or("");
  } catch (const std::exception&) {
  }
  return "";
}

}  // namespace

// Gathers the engine prompt ids that belong to this stage of this project, which is what lets
// aim_stage_stop leave other work alone. Tasks and assets can name the same prompt; the set keeps
// it once.
std::set<std::string> stage_prompts(const ProjectRouteServices& s, const std::string& pid, const std::string& stage) {
  std::set<std::string> out;
  for (const auto& t : s.tasks.snapshot_tasks()) {
    std::string prompt = t->engine_prompt();
    // The stage is compared last because task_stage may have to read the library; tasks without a
    // prompt or of another project are dropped before that.
    if (prompt.empty() || jstr(t->payload(), "_pid") != pid || task_stage(s, pid, t->payload()) != stage) continue;
    out.insert(std::move(prompt));
  }
  // The prompts kept with the stage's assets at work (a task of an earlier run included).
  try {
    for (const Json& a : live_assets(s, pid, stage)) {
      const std::string state = jstr(a, "state");
      if (state != STATE_QUEUED && state != STATE_GENERATING) continue;
      const std::string prompt = jstr(jget(a, "extra"), "prompt_id");
      if (!prompt.empty()) out.insert(prompt);
    }
  } catch (const std::exception& e) {
    // The ids already found through the tasks are still returned, so a stop reaches at least
    // those.
    log_line("[stop] " + pid + "/" + stage + " 读取资产的 ComfyUI 任务编号失败: " + e.what());
  }
  return out;
}

// Matches the stage's prompts against the engine's queue and acts only on those found in both.
// With ours {a, b}, a running and b and c pending, a is interrupted, b is deleted from the queue
// and c stays.
StagePromptsOnEngine aim_stage_stop(const ProjectRouteServices& s, const std::string& pid, const std::string& stage,
                                    const std::string& tag) {
  StagePromptsOnEngine out;
  const std::set<std::string> ours = stage_prompts(s, pid, stage);
  const Json q = s.client.get_queue_status();
  // Without an online engine nothing is attempted and both lists stay empty; answered lets the
  // caller tell that from an engine that holds none of the stage's prompts.
  out.answered = jget(q, "online") == true;
  if (!out.answered) return out;
  // Describes the whole engine, not this stage, and as it was before the interrupts and deletions
  // below.
  out.idle = jget(q, "running_count") == 0 && jget(q, "pending_count") == 0;
  for (const char* key : {"running_tasks", "pending_tasks"})
    for (const Json& t : jget(q, key)) {
      const std::string id = jstr(t, "prompt_id");
      if (!ours.count(id)) continue;
      (std::string(key) == "running_tasks" ? out.running : out.pending).push_back(id);
    }
  // A running prompt is interrupted and a waiting one deleted, each by its own call. A failure is
  // only logged and the id stays in the list, so the lists tell what was aimed at, not what has
  // ended.
  for (const std::string& id : out.running) {
    const auto [ok, text] = s.client.interrupt_prompt(id);
    log_line(tag + pid + "/" + stage + ": 中断本阶段运行中的 ComfyUI 任务 " + id + " → " + (ok ? "True" : "False") +
             ", " + text);
  }
  for (const std::string& id : out.pending) {
    const auto [ok, text] = s.client.delete_queued(id);
    log_line(tag + pid + "/" + stage + ": 从 ComfyUI 队列删除本阶段的任务 " + id + " → " + (ok ? "True" : "False") +
             ", " + text);
  }
  return out;
}

void stop_engine_work(const ProjectRouteServices& s, const std::string& pid, const std::string& stage,
                      const std::string& tag, const std::string& reason) {
  // The stage's own tasks end; on the engine only its own prompts are interrupted or deleted,
  // and every other stage's, project's and client's work stays.
  // Cancelled first: an interrupted run then ends as cancelled, not as a failure to retry.
  const Json r = s.tasks.cancel_tasks(pid, stage, reason);
  const StagePromptsOnEngine on_engine = aim_stage_stop(s, pid, stage, tag);
  // The two counts are the prompts a stop was sent for; whether each one succeeded is in the lines
  // logged by aim_stage_stop.
  log_line(tag + pid + "/" + stage + ": 定向取消任务 " + py::str(r) + "，ComfyUI 中本阶段任务: 运行 " +
           std::to_string(on_engine.running.size()) + " 个，排队 " + std::to_string(on_engine.pending.size()) + " 个");
}

// Tells whether work after the given stage is going on in this project: an auto run, a claimed
// stage run, or a live task on one of those stages. The stage's own run does not count, so a
// caller concerned with it has to ask separately.
bool later_work_under_way(const ProjectRouteServices& s, const std::string& pid, const std::string& stage) {
  // An auto run counts whatever the stage is, even for one missing from STAGE_ORDER.
  if (s.auto_runs.is_auto_running(pid)) return true;
  // With an order of A, B, C, stage B leaves {C} and stage C leaves nothing. "setup" takes the
  // whole order as later, and a stage not in the order has no later work.
  auto at = std::find(STAGE_ORDER.begin(), STAGE_ORDER.end(), stage);
  if (stage == "setup") at = STAGE_ORDER.begin();
  else if (at == STAGE_ORDER.end()) return false;
  else ++at;
  const std::vector<std::string> later(at, STAGE_ORDER.end());
  for (const auto& st : later)
    if (s.stages.state.stage_run_active(pid, st)) return true;
  // The board's own work (a batch, a single asset) holds no run claim: its tasks count.
  for (const TaskPtr& t : s.tasks.snapshot_tasks()) {
    // Finished tasks may still be in the snapshot, so alive is tested first. A task whose stage
    // cannot be told gets "" from task_stage and blocks nothing.
    if (!t->alive() || jstr(t->payload(), "_pid") != pid) continue;
    if (std::find(later.begin(), later.end(), task_stage(s, pid, t->payload())) != later.end()) return true;
  }
  return false;
}

bool is_running_status(const std::string& status) {
  return std::find(stages::RUNNING_STATUSES.begin(), stages::RUNNING_STATUSES.end(), status) !=
         stages::RUNNING_STATUSES.end();
}

// Needs both a working state and a living task. An asset left at "generating" by a task that no
// longer exists does not count, so it cannot hold the stage as busy.
bool assets_at_work(const ProjectRouteServices& s, const std::string& pid, const std::string& stage) {
  for (const auto& a : live_assets(s, pid, stage)) {
    const Json& state = jget(a, "state");
    if (state != "queued" && state != "generating") continue;
    const std::string task_id = jstr(a, "task_id");
    if (!task_id.empty() && s.tasks.task_alive(task_id)) return true;
  }
  return false;
}

// Works out the status to show from the stored one and the stage's assets, without writing
// anything back. Assets at work win over the stored status, and finished assets can turn "pending"
// into "awaiting_confirm".
std::string shown_stage_status(const ProjectRouteServices& s, const std::string& pid, const std::string& stage,
                               const std::string& stored) {
  // A run in progress or being stopped is shown as stored, whatever the assets say, and a stage
  // that generates nothing has no assets to ask.
  if (is_running_status(stored) || stored == "stopping" || !stage_kind(stage)) return stored;
  Json live;
  try {
    live = live_assets(s, pid, stage);
    if (assets_at_work(s, pid, stage)) return "generating";
  } catch (const std::exception&) {
    return stored;
  }
  // Only "pending" may change from here on. A stage with no assets stays pending, as the loop
  // below would otherwise find nothing left to make in an empty list.
  if (stored != "pending" || live.empty()) return stored;
  // Waiting for its confirmation only when nothing is left to make: an asset still to be made
  // keeps the stage pending (its 开始生成 makes it).
  for (const auto& a : live) {
    const Json& st = jget(a, "state");
    // A failed asset counts as dealt with: {generated, failed} gives "awaiting_confirm", while
    // {generated, queued} with no living task keeps "pending".
    if (st != "generated" && st != "confirmed" && st != "failed") return stored;
  }
  return "awaiting_confirm";
}

// Reads the mark that set_hand_stopped keeps in the project's meta. A missing key, a missing stage
// or an unreadable meta all mean not stopped by hand.
bool hand_stopped(const ProjectRouteServices& s, const std::string& pid, const std::string& stage) {
  try {
    return truthy(jget(jget(s.store.get_meta(pid), HAND_STOPPED_KEY), stage));
  } catch (const std::exception&) {
    return false;
  }
}

void set_hand_stopped(const ProjectRouteServices& s, const std::string& pid, const std::string& stage, bool on) {
  // Clearing a mark that is not there skips the write to the meta.
  if (!on && !hand_stopped(s, pid, stage)) return;
  s.store.update_meta(pid, [&](Json& m) {
    Json& marks = m[HAND_STOPPED_KEY];
    // The lookup above creates the key as null when it is missing; it has to become an object
    // before a stage can be set or erased in it.
    if (!marks.is_object()) marks = Json::object();
    if (on) marks[stage] = true;
    else marks.erase(stage);
    // The key goes with its last mark, so a project without marks carries no empty record. marks
    // refers into m and must not be used after this erase.
    if (marks.empty()) m.erase(HAND_STOPPED_KEY);
  });
}

}  // namespace project_detail

namespace {

using namespace project_detail;

using RouteFn = web::Reply (*)(const ProjectRouteServices&, web::Request&);

// The handler behind the name checks, the one check of its stage: a stage of the chain (any_row:
// any row of the table), else 404 before the handler reads or writes anything.
web::Handler checked(const ProjectRouteServices& s, RouteFn fn, bool with_stage, bool any_row = false) {
  // The services are captured by reference, so they have to outlive the router that holds these
  // handlers. The handler is a plain function pointer and is copied.
  return [&s, fn, with_stage, any_row](web::Request& req) {
    if (auto refused = refuse_names(req, with_stage, any_row)) return std::move(*refused);
    return fn(s, req);
  };
}

}  // namespace

// The flag after each handler turns on the stage check and has to be true for a path with <stage>;
// otherwise the name would reach the handler unchecked. any_row is left off here, so these routes
// accept only stages of the chain.
web::RouteGroup project_routes(const ProjectRouteServices& s) {
  web::RouteGroup g("projects");
  g.get("/api/projects", "list_projects", checked(s, list_projects, false));
  g.post("/api/project", "create_project", checked(s, create_project, false));
  g.post("/api/project/<pid>/rename", "rename_project", checked(s, rename_project, false));
  g.del("/api/project/<pid>", "delete_project", checked(s, delete_project, false));
  g.get("/api/project/<pid>", "get_project", checked(s, get_project, false));
  g.get("/api/stages", "stage_table", checked(s, get_stage_table, false));
  g.get("/api/number_rules", "number_rules", checked(s, get_number_rules, false));

  g.get("/api/project/<pid>/run/<stage>", "run_stage", checked(s, run_stage, true));
  g.get("/api/project/<pid>/stage/<stage>", "get_stage_data", checked(s, get_stage_data, true));
  g.get("/api/project/<pid>/stage/<stage>/later_work", "later_work", checked(s, get_later_work, true));
  g.post("/api/project/<pid>/confirm/<stage>", "confirm_stage", checked(s, confirm_stage, true));
  g.post("/api/project/<pid>/edit/<stage>", "edit_stage", checked(s, edit_stage, true));
  g.post("/api/project/<pid>/stage/<stage>/discard_draft", "discard_draft", checked(s, discard_draft, true));
  g.get("/api/project/<pid>/stage/<stage>/logs", "stage_logs", checked(s, stage_logs, true));
  g.get("/api/project/<pid>/stage/<stage>/health", "stage_health", checked(s, stage_health, true));
  g.get("/api/project/<pid>/stage/<stage>/log_stream", "stage_log_stream", checked(s, stage_log_stream, true));

  g.get("/api/project/<pid>/resolution_settings", "get_resolution_settings", checked(s, get_resolution_settings, false));
  g.post("/api/project/<pid>/resolution_settings", "update_resolution_settings",
         checked(s, update_resolution_settings, false));
  g.get("/api/project/<pid>/stage/<stage>/params", "get_stage_params", checked(s, get_stage_params, true));
  g.post("/api/project/<pid>/stage/<stage>/params", "set_stage_params", checked(s, set_stage_params, true));
  g.get("/api/llm_models", "llm_models", checked(s, llm_models, false));
  g.post("/api/project/<pid>/llm_model", "set_llm_model", checked(s, set_llm_model, false));
  g.get("/api/project/<pid>/storyboard_engine", "get_storyboard_engine", checked(s, get_storyboard_engine, false));
  g.post("/api/project/<pid>/storyboard_engine", "set_storyboard_engine", checked(s, set_storyboard_engine, false));

  g.post("/api/project/<pid>/stop/<stage>", "stop_stage", checked(s, stop_stage, true));
  g.post("/api/project/<pid>/stage/<stage>/rollback", "rollback_stage", checked(s, rollback_stage, true));
  g.post("/api/project/<pid>/stage/<stage>/recover", "recover_stage", checked(s, recover_stage, true));
  g.get("/api/project/<pid>/stage/<stage>/regen_unconfirmed", "regen_unconfirmed", checked(s, regen_unconfirmed, true));
  g.get("/api/project/<pid>/stage/<stage>/regen_all", "regen_all", checked(s, regen_all, true));
  return g;
}

// The second true is any_row, which admits table rows outside the chain; reading, setting and
// deleting a template need the same flag, or a template could be set and then not be reached.
web::RouteGroup project_template_routes(const ProjectRouteServices& s) {
  web::RouteGroup g("templates");
  g.get("/api/templates/defaults", "default_templates_all", checked(s, default_templates_all, false));
  // the prompts of the record rows (characters, storyboard, ...) have templates of their own
  g.get("/api/project/<pid>/template/<stage>", "get_template", checked(s, get_template, true, true));
  g.post("/api/project/<pid>/template/<stage>", "set_template", checked(s, set_template, true, true));
  g.del("/api/project/<pid>/template/<stage>", "delete_template", checked(s, delete_template, true, true));
  return g;
}

// These paths have no <stage>, so the project id is the only name checked before the handler runs.
web::RouteGroup project_export_routes(const ProjectRouteServices& s) {
  web::RouteGroup g("exports");
  g.get("/api/project/<pid>/export", "export_document", checked(s, export_document, false));
  g.get("/api/project/<pid>/export_zip", "export_project_zip", checked(s, export_project_zip, false));
  g.get("/api/project/<pid>/videos_status", "videos_status", checked(s, videos_status, false));
  g.get("/api/project/<pid>/export_concat_video", "export_concat_video", checked(s, export_concat_video, false));
  g.get("/api/project/<pid>/download_concat_video", "download_concat_video", checked(s, download_concat_video, false));
  g.get("/api/project/<pid>/export_all_videos_zip", "export_all_videos_zip", checked(s, export_all_videos_zip, false));
  return g;
}

// The check to make before a prompt outline is imported. No value means that the import may go on,
// with later telling it what to do with existing work. Setup's own run is asked about separately,
// because later_work_under_way does not look for a run of the stage it is given.
std::optional<web::Reply> upload_later_gate(const ProjectRouteServices& s, web::Request& req, const std::string& pid,
                                            const std::string& mode, LaterWorkAnswer& later) {
  using namespace project_detail;
  // Set before any return, so the caller finds a defined value on each path. It stays at reset for
  // modes other than "append", which go on without a question.
  later = LaterWorkAnswer::reset;
  // The upload writes the setup, outline and script: no stage of the project may be at work.
  if (s.stages.state.stage_run_active(pid, "setup") || later_work_under_way(s, pid, "setup"))
    return web::json_reply(failure("项目有阶段正在生成中，请等待完成或停止后再导入提示词大纲"), 409);
  if (mode != "append") return std::nullopt;
  // No JSON body is passed on here. The gate judges the append as an action on prompt_overview, so
  // the question covers the work that follows that stage.
  LaterGate gate = gate_later_work(s, pid, "prompt_overview", "append", later_answer(req));
  // On a refusal this is cancel, in step with the reply returned below; otherwise it is the
  // client's answer, or the gate's default when no work is at stake.
  later = gate.later;
  return std::move(gate.refused);
}

// Mounts the three groups on one router. Their handlers keep referring to services, so the caller
// must keep it alive as long as requests are served.
void register_project_routes(web::Router& router, const ProjectRouteServices& services) {
  router.mount(project_routes(services));
  router.mount(project_template_routes(services));
  router.mount(project_export_routes(services));
}


}  // namespace orvane::production
