// The lines on standard error about reads the store could not answer (a page
// or a kept version while the database is away): time-stamped, and one per
// message every 10 seconds however many requests fail alike, with how many
// were held back, so that an outage does not flood the log.
#pragma once

#include <string_view>

#include "web/context.h"

namespace helper {

// Writes "<time> Error <message> (request <id>)" for request `c` (a JSON
// object with LOG_FORMAT=json), or counts it when the same message was written
// less than 10 s ago; the next one written says how many it held back.
void ReportReadFailure(web::Context& c, std::string_view message);

}  // namespace helper
