/*
 * Reads and checks both settings before touching the router, so a failure leaves it without
 * middleware; the rule goes back to the caller.
 */
#include "main_middleware.h"

#include <unistd.h>

#include "base/environment.h"
#include "helper/helper_log.h"
#include "helper/helper_main.h"

std::expected<web::http::ClientAddressRule, std::string> UseEngineMiddleware(web::Router& router) {
  auto rule = web::http::ClientAddressRule::Parse(base::LookupEnv("TRUSTED_PROXIES").value_or(""));
  if (!rule) return std::unexpected("TRUSTED_PROXIES: " + rule.error());
  auto format = helper::GetLogFormat();
  if (!format) return std::unexpected(format.error());
  helper::SetLogFormat(*format);
  // Added before the recovery, which keeps the log the outer of the two.
  router.Use(helper::AccessLogOnStdout());
  router.Use(helper::RecoveryOnStderr());
  return rule;
}
