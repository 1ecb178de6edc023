// File replies beyond those declared in web/router.h: the conditional request check the router
// applies to every file reply. Private to the web folder.
#pragma once

#include "web/router.h"

namespace orvane::web::detail {

// Turns a file reply into 304 when the request's validators say the client holds this version.
void apply_conditional(const Request& req, Reply& reply);

}  // namespace orvane::web::detail
