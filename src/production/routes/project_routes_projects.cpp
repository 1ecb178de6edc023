// The five project routes (list, create, rename, delete and open with the asset health) and
// the stage table.
#include <filesystem>
#include <string>

#include "base/errors.h"
#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "production/assets/asset_library.h"
#include "production/pipeline/asset_resets.h"
#include "stages/stage_state.h"
#include "production/routes/project_routes_detail.h"
#include "stages/validation/stage_numbers.h"
#include "web/error_reply.h"
#include "web/route_util.h"

namespace orvane::production::project_detail {

namespace {

// The failure form of create, rename and delete: a worded message alone, else "<reason>：<message>".
web::Reply kind_failure(const std::exception& e) { return web::json_reply(failure(web::kind_text(e)), 500); }

// The default stands in only for an absent key. A key sent as null is returned as null, which is
// why callers still check the type.
Json get_or(const Json& body, const char* key, Json def) {
  return body.contains(key) ? body[key] : std::move(def);
}

// {total, confirmed, incomplete, is_consistent} of a stage's assets; none without assets.
std::optional<Json> asset_health(const ProjectRouteServices& s, const std::string& pid,
                                 const std::string& stage, const std::string& kind,
                                 const Json& stage_status) {
  Json assets;
  try {
    assets = s.library.list_assets_by_kind(pid, kind);
  } catch (const std::exception&) {
    // A listing that fails only leaves this stage out of the health figures; the project still
    // opens.
    return std::nullopt;
  }
  if (!assets.is_array() || assets.empty()) return std::nullopt;
  int64_t confirmed = 0;
  for (const auto& a : assets) {
    // Thrown outside the try above, so one record without a state fails the whole get_project
    // request, not just this stage's figures.
    if (!a.is_object() || !a.contains("state")) throw KeyError(py::repr_str("state"));
    if (a["state"] == "confirmed") ++confirmed;
  }
  const int64_t total = static_cast<int64_t>(assets.size());
  const int64_t incomplete = total - confirmed;
  const bool stage_confirmed = jget(stage_status, stage) == "confirmed";
  Json h = Json::object();
  h["total"] = total;
  h["confirmed"] = confirmed;
  h["incomplete"] = incomplete;
  // False only when the stage is confirmed while some asset is not. With 5 assets of which 3 are
  // confirmed, incomplete is 2: a pending stage is consistent, a confirmed one is not.
  h["is_consistent"] = incomplete == 0 || !stage_confirmed;
  return h;
}

// The texts of a new project: each one given must be a text, and the idea must say something.
std::optional<stages::FieldProblem> text_fields_problem(const Json& body) {
  static const std::pair<const char*, const char*> kTexts[] = {
      {"idea", "故事想法"}, {"title", "标题"}, {"genre", "类型"}, {"style", "风格"},
      {"art_style", "画风"}, {"video_orientation", "画面方向"}};
  // The first problem in table order is the one reported. An absent key is skipped, as
  // create_project fills in its default, but a null is refused because it is not a string.
  for (const auto& [key, label] : kTexts) {
    if (!body.contains(key)) continue;
    const Json& v = body[key];
    if (!v.is_string())
      return stages::FieldProblem{key, std::string(label) + "必须是文本（" + web::currently(v) + "）"};
  }
  // Needs "idea" to be present, which create_project checks before calling; the loop above has
  // already proved that it is a string. An idea of blanks alone is refused.
  if (utf8::strip(body["idea"].get<std::string>()).empty()) return stages::FieldProblem{"idea", "请填写故事想法"};
  return std::nullopt;
}

}  // namespace

web::Reply list_projects(const ProjectRouteServices& s, web::Request&) {
  Json list = s.store.list_projects();
  // A project past its last stage says whether its film is joined.
  if (list.is_array())
    for (Json& p : list) {
      // Projects not yet at "done", and entries without a text id, stay as the store gave them and
      // carry no "film" key.
      if (!p.is_object() || jget(p, "current_stage") != "done" || !jget(p, "project_id").is_string()) continue;
      std::error_code ec;
      // Says only that the file exists, not that it matches the current clips; an error while
      // looking counts as no film.
      p["film"] = std::filesystem::is_regular_file(path_from(concat_video_path(s, p["project_id"].get<std::string>())), ec);
    }
  return web::json_reply(list);
}

web::Reply create_project(const ProjectRouteServices& s, web::Request& req) {
  // Read outside the try, so an exception from reading the body is not turned into a kind_failure
  // reply here.
  const Json body = strict_body(req);
  try {
    require_map_body(body);
    if (!body.contains("idea")) return web::json_reply(stages::field_problem_reply({"idea", "请填写故事想法"}), 400);
    // The defaults 300 and 1 are repeated in the create call below. Keep both places the same, or
    // the values checked are not the values stored.
    if (auto why = stages::project_numbers_problem(get_or(body, "target_sec", 300), get_or(body, "episodes", 1)))
      return web::json_reply(stages::field_problem_reply(*why), 400);
    if (auto why = text_fields_problem(body)) return web::json_reply(stages::field_problem_reply(*why), 400);
    // Reached only after all checks, so a refused request creates no project. The texts are passed
    // as sent: the trimming in text_fields_problem serves the test alone.
    const std::string pid = s.store.create_project(
        body["idea"], get_or(body, "target_sec", 300), get_or(body, "episodes", 1), get_or(body, "genre", ""),
        get_or(body, "style", ""), get_or(body, "title", ""), get_or(body, "art_style", "realistic"),
        get_or(body, "video_orientation", "landscape"));
    Json out = Json::object();
    out["ok"] = true;
    out["project_id"] = pid;
    out["next_stage"] = "setup";
    return web::json_reply(out);
  } catch (const std::exception& e) {
    return kind_failure(e);
  }
}

web::Reply rename_project(const ProjectRouteServices& s, web::Request& req) {
  const Json body = strict_body(req);
  const std::string& pid = req.param("pid");
  try {
    require_map_body(body);
    // An absent title becomes empty text and so gets the same refusal as a blank one.
    const Json title = get_or(body, "title", "");
    if (!title.is_string()) {
      const stages::FieldProblem refused{"title", "项目标题必须是文本（" + web::currently(title) + "）"};
      return web::json_reply(stages::field_problem_reply(refused), 400);
    }
    if (utf8::strip(title.get<std::string>()).empty())
      return web::json_reply(stages::field_problem_reply({"title", "项目标题不能为空"}), 400);
    std::error_code ec;
    // Checked after the title, so a bad title gets 400 even when the project does not exist.
    if (!std::filesystem::is_directory(s.store.project_dir(pid), ec))
      return web::json_reply(failure("项目不存在"), 404);
    // Stores the title as sent, outer blanks included; the strip above only tests for emptiness.
    s.store.rename_project(pid, title.get<std::string>());
    return web::json_reply(Json{{"ok", true}});
  } catch (const std::exception& e) {
    return kind_failure(e);
  }
}

web::Reply delete_project(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  try {
    // Its work ends before its folder goes: its stage runs, its tasks and its prompts on the
    // engine; other projects' work goes on.
    std::error_code ec;
    // Without a folder there is no work to end, yet delete_project below is still called.
    if (std::filesystem::is_directory(s.store.project_dir(pid), ec)) {
      for (const StageInfo& row : stage_table())
        if (s.stages.state.stage_run_active(pid, std::string(row.name))) s.stages.state.request_stop(pid, std::string(row.name));
      // Comes after the stop requests, so the active stage runs have already been told to stop
      // when the project's remaining work is ended.
      s.pipeline.end_project_work(pid, "项目已删除，任务已取消");
    }
    s.store.delete_project(pid);
    return web::json_reply(Json{{"ok", true}});
  } catch (const std::exception& e) {
    return kind_failure(e);
  }
}

web::Reply get_project(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  try {
    Json meta = s.store.get_meta(pid);
    // Thrown inside the try, so a record that is not an object is answered like any other failure
    // to open the project, with 404.
    if (!meta.is_object()) throw AttributeError("'" + std::string(py::type_name(meta)) + "' object has no attribute 'get'");
    const Json& status = jget(meta, "stage_status");
    // A copy, so the changes below do not reach "meta": the reply carries the stored statuses
    // inside "meta" and the shown ones in the top-level "stage_status".
    Json stage_status = truthy(status) ? status : Json::object();
    // The statuses as the stage view reads them: a stage whose assets are being made is at work.
    for (const StageInfo& row : stage_table()) {
      if (!row.generation || !stage_status.is_object()) continue;
      const std::string stage(row.name);
      const Json& stored = jget(stage_status, stage);
      // A status that is absent or not text is read as "pending".
      const std::string shown = shown_stage_status(s, pid, stage, stored.is_string() ? stored.get<std::string>() : "pending");
      // Written only when the shown status differs. A stage without a stored status that still
      // shows "pending" gets no entry, so the table does not fill up with untouched stages.
      if (stored.is_string() ? shown != stored.get<std::string>() : shown != "pending") stage_status[stage] = shown;
    }
    Json health = Json::object();
    for (const StageInfo& row : stage_table()) {
      if (!row.generation) continue;
      const std::string stage(row.name);
      // Judged against the shown statuses, so this must follow the loop above: a confirmed stage
      // shown as at work again is not called inconsistent. The dereference relies on every
      // generation stage having a kind.
      if (auto h = asset_health(s, pid, stage, *generation_kind(stage), stage_status)) health[stage] = std::move(*h);
    }
    Json out = Json::object();
    // Moved only now, because "status" above refers into this object.
    out["meta"] = std::move(meta);
    out["stage_status"] = std::move(stage_status);
    out["stages"] = STAGES;
    out["asset_health"] = std::move(health);
    // The shots changed since the film was joined, for the delivery's mark.
    const Json film = film_record(s, pid);
    // Without a film record the list is empty, so the page gets an array in that case too.
    out["film_changed"] = film.is_object() ? film["changed"] : Json::array();
    // The key is present only when there is a note, so its presence alone tells the page to show
    // one.
    if (auto note = s.store.recovery_note(pid)) out["recovery_note"] = *note;
    // Other open pages of the project see a record change by these.
    out["versions"] = record_versions(s, pid);
    return web::json_reply(out);
  } catch (const std::exception& e) {
    return web::json_reply(failure(e.what()), 404);
  }
}

web::Reply get_stage_table(const ProjectRouteServices&, web::Request&) { return web::json_reply(stage_table_json()); }

web::Reply get_number_rules(const ProjectRouteServices&, web::Request&) {
  return web::json_reply(Json{{"rules", stages::number_rules_json()}});
}

}  // namespace orvane::production::project_detail
