#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

// The base of the links to posts and of the pages' "domain_base": DOMAIN_BASE,
// or "http://localhost:8080" (then also written into the environment).
std::string GetDomainBase();

// The size limit of the post cache: CACHE_MAP_LIMIT as a signed 32-bit decimal
// integer, or 25 when it is absent (then also written into the environment) or
// does not parse.
std::int32_t GetCacheMapLimit();

// How much of the posts' history is kept.
struct HistorySettings {
  int versions = 20;  // at most this many replaced texts per name; 0 keeps none
  int days = 30;      // none older than this many days; 0 sets no age limit
};

// HISTORY_VERSIONS (a decimal integer from 0 to 1000) and HISTORY_DAYS (from 0
// to 36500), each its default when unset or empty. Fails with a message naming
// the setting whose value is not valid.
std::expected<HistorySettings, std::string> GetHistorySettings();

// MYSQL_IDLE_CONNECTIONS (a decimal integer from 0 to 32): how many idle MySQL
// connections to each server the store keeps open between its operations; 0,
// also when unset or empty, keeps none. Fails with a message naming the
// setting when the value is not valid.
std::expected<int, std::string> GetMysqlIdleConnections();

// How the service writes its log lines.
enum class LogFormat {
  kText,  // the access-log line and the error lines as they have always been
  kJson,  // one JSON object per line
};

// LOG_FORMAT: "text" (also when unset or empty) or "json". Fails with a
// message naming the setting for any other value.
std::expected<LogFormat, std::string> GetLogFormat();

}  // namespace helper
