#pragma once

#include <expected>
#include <string>

#include "web/router.h"

// Puts the engine-wide middleware in front of every route: the access log on
// standard output, then the exception recovery on standard error, and sets the
// client-address rule from TRUSTED_PROXIES. Fails when TRUSTED_PROXIES does not parse.
std::expected<void, std::string> UseEngineMiddleware(web::Router& router);
