#pragma once

#include <chrono>
#include <string>

namespace sqldb {

// The MySQL client connects without blocking and, when that fails, reports the
// errno of the connect call itself, 115 (EINPROGRESS), whatever ended the wait:
// "Can't connect to server on 'db1' (115)". Gives the message with the real
// cause in place of that number, "(111: Connection refused)": a connect that
// waited its whole `timeout` timed out; one that failed sooner was refused or
// found no way to the host, which one more connect to `host`:`port`, of at
// most a second, finds out. Any other message comes back as it was.
std::string WithConnectCause(std::string message, const std::string& host, unsigned port,
                             std::chrono::steady_clock::duration waited,
                             std::chrono::steady_clock::duration timeout);

}  // namespace sqldb
