// The log lines' format, LOG_FORMAT: the text lines, or one JSON object per
// line carrying the request's id, so that a machine can read the log and tie
// a request's error lines to its access-log line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "helper/helper_main.h"
#include "web/context.h"
#include "web/middleware/access_log.h"
#include "web/middleware/recovery.h"

namespace helper {

// Start-up chooses the format once, before the first request.
void SetLogFormat(LogFormat format);
LogFormat GetLogFormatInUse();

// The access log in the format in use, on standard output.
web::Handler AccessLogOnStdout();

// {"time":"2027-01-04T14:28:21.123Z","method":"GET","path":"/a?b=c",
// "status":200,"bytes":12,"duration":0.000123,"client":"…","request_id":"…",
// "user_agent":"…"} and, for a request with error entries, "errors":[…].
void AppendJsonAccessEntry(std::string& out, const web::AccessEntry& entry);

// The exception recovery in the format in use, on standard error.
web::Handler RecoveryOnStderr();

// A request's error line, its newline included. In text `textLine` as it
// stands; in JSON {"time":…,"level":"error","request_id":…,"message":…},
// with "held_back" when `heldBack` is not 0.
std::string ErrorLine(web::Context& c, std::string_view textLine, std::string_view message,
                      std::uint64_t heldBack = 0);

}  // namespace helper
