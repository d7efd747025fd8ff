/*
 * Reads the service's settings from the environment, with two ways of handling a bad value. The
 * history, MySQL and log format settings return an error that names the variable, while the cache
 * limit quietly becomes its default. Numbers count as valid only when from_chars consumes the
 * whole text.
 */
#include "helper/helper_main.h"

#include <charconv>

#include "base/environment.h"
#include "sqldb/connection_slots.h"

namespace helper {
namespace {

constexpr const char* kDefaultDomainBase = "http://localhost:8080";
// Must stay equal to the "25" that GetCacheMapLimit writes into the environment when the variable
// is absent.
constexpr std::int32_t kDefaultCacheMapLimit = 25;

// The setting as a decimal integer from 0 to `most`; `fallback` when unset or empty.
std::expected<int, std::string> countSetting(const char* name, int fallback, int most) {
  std::optional<std::string> text = base::LookupEnv(name);
  if (!text || text->empty()) return fallback;
  int value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The target is signed, so from_chars accepts "-1" and the test for negative values has to
  // reject it; "12x" fails because `end` stops at the x.
  if (ec != std::errc() || end != text->data() + text->size() || value < 0 || value > most) {
    return std::unexpected(std::string(name) + ": \"" + *text +
                           "\" is not a whole number from 0 to " + std::to_string(most));
  }
  return value;
}

}  // namespace

std::expected<HistorySettings, std::string> GetHistorySettings() {
  // A default-constructed object supplies the fallbacks, so the defaults are stated only in the
  // struct.
  HistorySettings settings;
  auto versions = countSetting("HISTORY_VERSIONS", settings.versions, 1000);
  if (!versions) return std::unexpected(versions.error());
  auto days = countSetting("HISTORY_DAYS", settings.days, 36500);
  if (!days) return std::unexpected(days.error());
  return HistorySettings{*versions, *days};
}

std::expected<int, std::string> GetMysqlIdleConnections() {
  return countSetting("MYSQL_IDLE_CONNECTIONS", 0, sqldb::kMaxKeptConnections);
}

std::expected<LogFormat, std::string> GetLogFormat() {
  std::string value = base::LookupEnv("LOG_FORMAT").value_or("");
  // The comparison is exact, so "JSON" or "Text" is an error.
  if (value.empty() || value == "text") return LogFormat::kText;
  if (value == "json") return LogFormat::kJson;
  return std::unexpected("LOG_FORMAT: \"" + value + "\" is neither \"text\" nor \"json\"");
}

std::string GetDomainBase() { return base::LookupEnvOrSet("DOMAIN_BASE", kDefaultDomainBase); }

std::int32_t GetCacheMapLimit() {
  std::string text = base::LookupEnvOrSet("CACHE_MAP_LIMIT", "25");
  std::string_view digits = text;
  // from_chars takes a leading "-" but not a "+".
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Only one plus sign is allowed. "++5" still starts with "+" here, and "+-5" has become "-5",
  // which would parse as a negative number without the look back at `text`.
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+')) {
    return kDefaultCacheMapLimit;
  }
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number outside 32 bits, such as "3000000000", also gives the default; a negative one such as
  // "-1" is returned as it stands.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultCacheMapLimit;
  return value;
}

}  // namespace helper
