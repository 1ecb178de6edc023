// Pieces the project and stage route handlers share.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "production/project_routes.h"
#include "web/router.h"

namespace orvane::production::project_detail {

// 400 {ok false, error} for a project id that is not a plain folder name, or (with_stage)
// a stage that is not a plain stage name; nothing when both are sound.
std::optional<web::Reply> refuse_names(const web::Request& req, bool with_stage);

// The body read strictly: not JSON (an empty body included) answers 400 before anything else.
Json strict_body(const web::Request& req);

// "'<type>' object has no attribute 'get'" for a body that is JSON but not a map.
void require_map_body(const Json& body);

// The live assets of a stage: its kind's, then each extra kind's; empty without a kind.
Json live_assets(const ProjectRouteServices& s, const std::string& pid, const std::string& stage);

// The asset kind of a generation stage; none for the others.
std::optional<std::string> stage_kind(const std::string& stage);

// Whether a stored status is one of a stage at work.
bool is_running_status(const std::string& status);

// {ok false, error}
Json failure(const std::string& error);

web::Reply list_projects(const ProjectRouteServices& s, web::Request& req);
web::Reply create_project(const ProjectRouteServices& s, web::Request& req);
web::Reply rename_project(const ProjectRouteServices& s, web::Request& req);
web::Reply delete_project(const ProjectRouteServices& s, web::Request& req);
web::Reply get_project(const ProjectRouteServices& s, web::Request& req);

web::Reply run_stage(const ProjectRouteServices& s, web::Request& req);

web::Reply get_stage_data(const ProjectRouteServices& s, web::Request& req);
web::Reply confirm_stage(const ProjectRouteServices& s, web::Request& req);
web::Reply edit_stage(const ProjectRouteServices& s, web::Request& req);

web::Reply stage_logs(const ProjectRouteServices& s, web::Request& req);
web::Reply stage_health(const ProjectRouteServices& s, web::Request& req);
web::Reply stage_log_stream(const ProjectRouteServices& s, web::Request& req);

}  // namespace orvane::production::project_detail
