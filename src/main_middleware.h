#pragma once

#include <expected>
#include <string>

#include "web/router.h"

// Puts the engine-wide middleware in front of every route: the access log on
// standard output in the format of LOG_FORMAT, then the exception recovery on
// standard error. Returns the client-address rule of TRUSTED_PROXIES; fails
// when that or LOG_FORMAT does not parse.
std::expected<web::http::ClientAddressRule, std::string> UseEngineMiddleware(web::Router& router);
