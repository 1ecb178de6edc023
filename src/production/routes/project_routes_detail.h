// Pieces the project and stage route handlers share.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/callbacks.h"
#include "base/json.h"
#include "production/routes/project_routes.h"
#include "web/router.h"
#include "web/sse.h"

namespace orvane::production::project_detail {

// 400 {ok false, error} for a project id that is not a plain folder name, or (with_stage)
// a stage that is not a plain stage name; 404 "未知阶段: <stage>" for a plain name that is no
// stage of the chain (with any_row: no row of the stage table, as the templates take the
// record rows too); nothing when both are sound.
std::optional<web::Reply> refuse_names(const web::Request& req, bool with_stage, bool any_row = false);

// The body read strictly: not JSON (an empty body included) answers 400 before anything else.
Json strict_body(const web::Request& req);

// "'<type>' object has no attribute 'get'" for a body that is JSON but not a map.
void require_map_body(const Json& body);

// The live assets of a stage: its kind's, then each extra kind's; empty without a kind.
Json live_assets(const ProjectRouteServices& s, const std::string& pid, const std::string& stage);

// The asset kind of a generation stage; none for the others.
std::optional<std::string> stage_kind(const std::string& stage);

// Why a run or regeneration of a retired stage is refused; none for a stage that runs.
std::optional<std::string> retired_stage_refusal(const std::string& stage);
// Why a rollback of a retired stage is refused (it has nothing of its own to undo).
std::optional<std::string> retired_rollback_refusal(const std::string& stage);

// Whether a stored status is one of a stage at work.
bool is_running_status(const std::string& status);

// Whether an asset of the stage is queued or being made with a live task (its result still
// being taken in counts).
bool assets_at_work(const ProjectRouteServices& s, const std::string& pid, const std::string& stage);

// The status a stage reads as on the page, from its stored one: a generation stage with an
// asset at work reads "generating" whatever it stored; one stored pending whose every asset is
// made or failed reads "awaiting_confirm".
std::string shown_stage_status(const ProjectRouteServices& s, const std::string& pid, const std::string& stage,
                               const std::string& stored);

// The user stopped the stage by hand: the automatic road and the start-up recovery leave it
// until the user starts it again.
bool hand_stopped(const ProjectRouteServices& s, const std::string& pid, const std::string& stage);
void set_hand_stopped(const ProjectRouteServices& s, const std::string& pid, const std::string& stage, bool on);

// {ok false, error}
Json failure(const std::string& error);

// The advice after a failed run of a generation stage: go on with what is not made (the stage
// is pending, its button reads 开始生成), never a redo of the finished assets.
inline constexpr const char* GENERATION_RETRY_ADVICE = "建议点击「开始生成」继续生成未完成的部分（已完成的保留）。";

// The busy refusal of a stage at work: "该阶段正在生成中，..." ("自检" for self_checking).
std::string busy_text(const std::string& status);

// Whether the project's later work is under way: a later stage's run (every run holds its
// stage's claim), a live task of a later stage, or the automatic road between its runs. A
// run, regeneration or rollback of the stage then would reset or undo work that is running.
// A status left "generating" by an ended process does not count.
bool later_work_under_way(const ProjectRouteServices& s, const std::string& pid, const std::string& stage);

// The user's answer to the question before later work goes: "later": "reset" (清空后续并重新
// 生成; "reset_later": true says the same) or "keep" (保留后续), with "later_digest", the digest
// of the later work the page showed; from a JSON body, a form, or the query. No answer (the
// page's 取消 sends nothing): none.
struct LaterAnswer {
  std::optional<LaterWorkAnswer> said;
  std::string digest;
};
LaterAnswer later_answer(const web::Request& req, const Json& body = nullptr);

// The check before an action on the stage that may reset later work the user has
// (StageCommits::later_work): refused (409) while that later work is under way; refused
// asking (409 {ok false, error "将清空：…", reset_later_required, later_work}) without the
// user's answer, or with an answer to another question (the later work changed since); refused
// (409) when the later work cannot be worked out. `later`: what the action does with the later
// work: reset (also where there is none), keep_and_mark, or cancel beside a refusal.
struct LaterGate {
  std::optional<web::Reply> refused;
  LaterWorkAnswer later = LaterWorkAnswer::reset;
};
LaterGate gate_later_work(const ProjectRouteServices& s, const std::string& pid, const std::string& stage,
                          const std::string& action, const LaterAnswer& answer, const Json& data = nullptr);

// The finished assets a regeneration of all kept aside and whose new ones never arrived (its
// run ended with the program), put back with their media and view crops; the number.
int64_t restore_kept_media(const ProjectRouteServices& s, const std::string& pid, const std::string& stage);

// Whether the stage's run was cancelled; false when the flag cannot be read.
bool run_cancelled(const ProjectRouteServices& s, const std::string& pid, const std::string& stage);

// Whether another project has work under way: a claimed run, a queued or running task, or
// other work on the engine that is not the project's.
bool other_project_busy(const ProjectRouteServices& s, const std::string& pid);

// This program's prompts of a project's stage: the engine prompts of its tasks and those kept
// with its queued and generating assets.
std::set<std::string> stage_prompts(const ProjectRouteServices& s, const std::string& pid, const std::string& stage);

// What the engine holds of the stage's prompts, after the running ones were interrupted (each
// only while it runs) and the pending ones deleted from its queue; nothing else on the engine
// is touched. `answered`: /queue answered; `idle`: nothing at all ran or waited on the engine.
struct StagePromptsOnEngine {
  bool answered = false;
  bool idle = false;
  std::vector<std::string> running, pending;
};
StagePromptsOnEngine aim_stage_stop(const ProjectRouteServices& s, const std::string& pid, const std::string& stage,
                                    const std::string& tag);

// The engine stop of a stage at work (rollback, recover, regeneration): the aimed stop above,
// then the stage's own tasks cancelled with `reason`.
void stop_engine_work(const ProjectRouteServices& s, const std::string& pid, const std::string& stage,
                      const std::string& tag, const std::string& reason);

// The stage's extra asset kinds (empty for most).
std::vector<std::string> extra_kinds(const std::string& stage);

// Whether the stage runner would start the stage: its prerequisites confirmed and, for a
// generation stage, its dependency stages and their assets confirmed. Nothing is reset
// before this holds; false when the checks cannot be read.
bool run_checks_pass(const ProjectRouteServices& s, const std::string& pid, const std::string& stage);

// A run's stream lines: each status text and progress record pushed as it comes, and the end:
// "stopped" when the run says it was stopped, else its result.
StatusFn status_lines(const web::PushFn& push);
ProgressFn progress_lines(const web::PushFn& push);
void push_stopped(const web::PushFn& push);
void push_run_end(const web::PushFn& push, Json result);

web::Reply list_projects(const ProjectRouteServices& s, web::Request& req);
web::Reply create_project(const ProjectRouteServices& s, web::Request& req);
web::Reply rename_project(const ProjectRouteServices& s, web::Request& req);
web::Reply delete_project(const ProjectRouteServices& s, web::Request& req);
web::Reply get_project(const ProjectRouteServices& s, web::Request& req);
// The stage table the pages read: order, kinds, workflow types, generation and text stages.
web::Reply get_stage_table(const ProjectRouteServices& s, web::Request& req);
// The ranges of the typed numbers the pages check before they send (the routes refuse the same).
web::Reply get_number_rules(const ProjectRouteServices& s, web::Request& req);

web::Reply run_stage(const ProjectRouteServices& s, web::Request& req);

web::Reply get_stage_data(const ProjectRouteServices& s, web::Request& req);
web::Reply get_later_work(const ProjectRouteServices& s, web::Request& req);
web::Reply confirm_stage(const ProjectRouteServices& s, web::Request& req);
web::Reply edit_stage(const ProjectRouteServices& s, web::Request& req);
web::Reply discard_draft(const ProjectRouteServices& s, web::Request& req);

web::Reply stage_logs(const ProjectRouteServices& s, web::Request& req);
web::Reply stage_health(const ProjectRouteServices& s, web::Request& req);
web::Reply stage_log_stream(const ProjectRouteServices& s, web::Request& req);

web::Reply get_resolution_settings(const ProjectRouteServices& s, web::Request& req);
web::Reply update_resolution_settings(const ProjectRouteServices& s, web::Request& req);
web::Reply get_stage_params(const ProjectRouteServices& s, web::Request& req);
web::Reply set_stage_params(const ProjectRouteServices& s, web::Request& req);
web::Reply llm_models(const ProjectRouteServices& s, web::Request& req);
web::Reply set_llm_model(const ProjectRouteServices& s, web::Request& req);
web::Reply get_storyboard_engine(const ProjectRouteServices& s, web::Request& req);
web::Reply set_storyboard_engine(const ProjectRouteServices& s, web::Request& req);

// After a join: the delivery's mark (made from an earlier version) goes when the film holds
// only unmarked clips that changed nothing since.
void clear_film_mark(const ProjectRouteServices& s, const std::string& pid);

web::Reply stop_stage(const ProjectRouteServices& s, web::Request& req);
web::Reply rollback_stage(const ProjectRouteServices& s, web::Request& req);
web::Reply recover_stage(const ProjectRouteServices& s, web::Request& req);
web::Reply regen_unconfirmed(const ProjectRouteServices& s, web::Request& req);
web::Reply regen_all(const ProjectRouteServices& s, web::Request& req);

web::Reply default_templates_all(const ProjectRouteServices& s, web::Request& req);
web::Reply get_template(const ProjectRouteServices& s, web::Request& req);
web::Reply set_template(const ProjectRouteServices& s, web::Request& req);
web::Reply delete_template(const ProjectRouteServices& s, web::Request& req);

// The version of a stage's record as a save checks it: the setup values of the meta for
// setup, the stage file's time and size otherwise ("none" without one); every stage's.
std::string record_version(const ProjectRouteServices& s, const std::string& pid, const std::string& stage);
Json record_versions(const ProjectRouteServices& s, const std::string& pid);

web::Reply export_document(const ProjectRouteServices& s, web::Request& req);
web::Reply export_project_zip(const ProjectRouteServices& s, web::Request& req);
web::Reply videos_status(const ProjectRouteServices& s, web::Request& req);
web::Reply export_concat_video(const ProjectRouteServices& s, web::Request& req);
web::Reply download_concat_video(const ProjectRouteServices& s, web::Request& req);
web::Reply export_all_videos_zip(const ProjectRouteServices& s, web::Request& req);

// The join worker of export_concat_video (one join per project at a time). Every shot goes
// into the film: where one has no confirmed clip, the shots are named (a "missing" record) and
// nothing is joined unless `missing` answers how: "confirm" (the made new clips confirmed) or
// "earlier" (an earlier clip kept of the shot); a shot still without a clip is named again.
void join_final_video(const ProjectRouteServices& s, const std::string& pid, const std::string& output,
                      const web::PushFn& push, const std::string& missing = "");
// The record of the joined film beside the project ({video_count, duration_sec, shots,
// made_at}); null when there is none or its film is gone.
Json film_record(const ProjectRouteServices& s, const std::string& pid);

}  // namespace orvane::production::project_detail
