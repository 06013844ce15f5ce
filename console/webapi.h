// The operators' side of the console: login, enrolment PINs, arming, and
// the stored records, as a JSON API under /api/ and the page that uses it.
#pragma once

#include <httplib.h>

#include "console/operators.h"

namespace wardix {

struct Settings;

// Every /api/ path but the login needs a session cookie; every request that
// changes something also needs the session's CSRF token in X-CSRF-Token.
void RegisterOperatorRoutes(httplib::Server& http, const Settings* settings, LoginLimiter* limiter);

}  // namespace wardix
