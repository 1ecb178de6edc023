// Access-token gate: runs before every request. Only the application's own window, which got the
// per-start token, may use the server; until first-run setup is completed pages go to the wizard.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "web/router.h"

namespace orvane::web {

struct GateConfig {
  std::string token;                         // the expected access token
  std::vector<std::string> whitelist_prefixes = {"/static/"};  // no token needed
  std::function<bool()> first_run_completed; // may throw: the request then passes
  std::string address_file;                  // where this start's address is kept; empty: unknown
};

extern const std::vector<std::string> SETUP_WIZARD_FREE_PREFIXES;

// Nothing: the request goes on; a reply: the redirect to the wizard; HttpError 403: refused.
std::optional<Reply> check_access_token(const Request& req, const GateConfig& gate);

// The refusal page, status 403; it names the file that holds this start's address.
Reply forbidden(const GateConfig& gate);

}  // namespace orvane::web
