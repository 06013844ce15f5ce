// The operators' side of the console: login, enrolment PINs, arming, and
// the stored records, as a JSON API under /api/ and the page that uses it.
#pragma once

#include "console/http_server.h"
#include "console/operators.h"

namespace wardix {

struct Settings;

// Every /api/ path but the login needs a session cookie; every request that
// changes something also needs the session's CSRF token in X-CSRF-Token.
void RegisterOperatorRoutes(HttpRouter& http, const Settings* settings);

}  // namespace wardix
