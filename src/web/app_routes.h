// Routes of the web application itself: the three pages, the version, the update check, a
// project's issue log and the exit choice.
#pragma once

#include <string>

#include "web/router.h"

namespace orvane::web {

class WebApp;

Reply index(WebApp& app, Request& req);
Reply setup_wizard_page(WebApp& app, Request& req);
Reply canvas_page(WebApp& app, Request& req);
Reply api_app_version(WebApp& app, Request& req);
Reply api_check_update(WebApp& app, Request& req);
Reply project_issues(WebApp& app, Request& req);
Reply clear_project_issues(WebApp& app, Request& req);
Reply set_exit_choice(WebApp& app, Request& req);

// Body of the exit thread: waits, stops the engine for "stop", ends the process.
void delayed_exit(WebApp& app, const std::string& choice);

// Route registration, in the load's order.
void register_version_routes(WebApp& app);  // check_update, app_version
void register_page_routes(WebApp& app);     // "/", "/setup_wizard", "/canvas"
void register_issue_routes(WebApp& app);    // a project's issue log
void register_exit_route(WebApp& app);      // set_exit_choice

}  // namespace orvane::web
