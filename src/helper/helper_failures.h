// The lines on standard error about reads the store could not answer (a page
// or a kept version while the database is away): time-stamped, and one per
// message every 10 seconds however many requests fail alike, with how many
// were held back, so that an outage does not flood the log.
#pragma once

#include <string_view>

namespace helper {

// Writes "<time> Error <message>", or counts it when the same message was
// written less than 10 s ago; the next one written says how many it held back.
void ReportReadFailure(std::string_view message);

}  // namespace helper
