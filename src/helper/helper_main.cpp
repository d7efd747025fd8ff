#include "helper/helper_main.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/fd.h"

namespace helper {
namespace {

constexpr const char* kDefaultDomainBase = "http://localhost:8080";
constexpr std::int32_t kDefaultCacheMapLimit = 25;
// More than any password or URL; a file beyond it is not a secret file.
constexpr std::size_t kMaxSecretBytes = std::size_t{64} << 10;

// Every read and write of the process environment goes through this lock.
std::mutex& environmentLock() {
  static std::mutex lock;
  return lock;
}

// Looks the variable up and writes `fallback` when it is absent, as one step.
std::string lookupOrSet(const char* name, const char* fallback) {
  std::lock_guard guard(environmentLock());
  if (const char* value = std::getenv(name)) return value;
  ::setenv(name, fallback, 1);
  return fallback;
}

// The setting as a decimal integer from 0 to `most`; `fallback` when unset or empty.
std::expected<int, std::string> countSetting(const char* name, int fallback, int most) {
  std::optional<std::string> text = LookupEnv(name);
  if (!text || text->empty()) return fallback;
  int value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < 0 || value > most) {
    return std::unexpected(std::string(name) + ": \"" + *text +
                           "\" is not a whole number from 0 to " + std::to_string(most));
  }
  return value;
}

}  // namespace

std::expected<HistorySettings, std::string> GetHistorySettings() {
  HistorySettings settings;
  auto versions = countSetting("HISTORY_VERSIONS", settings.versions, 1000);
  if (!versions) return std::unexpected(versions.error());
  auto days = countSetting("HISTORY_DAYS", settings.days, 36500);
  if (!days) return std::unexpected(days.error());
  return HistorySettings{*versions, *days};
}

std::expected<LogFormat, std::string> GetLogFormat() {
  std::string value = LookupEnv("LOG_FORMAT").value_or("");
  if (value.empty() || value == "text") return LogFormat::kText;
  if (value == "json") return LogFormat::kJson;
  return std::unexpected("LOG_FORMAT: \"" + value + "\" is neither \"text\" nor \"json\"");
}

std::expected<std::string, std::string> LookupSecret(const std::string& name) {
  std::string value = LookupEnv(name.c_str()).value_or("");
  if (!value.empty()) return value;
  const std::string fileSetting = name + "_FILE";
  std::string path = LookupEnv(fileSetting.c_str()).value_or("");
  if (path.empty()) return value;
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string contents;
  std::expected<bool, std::error_code> read =
      file.Get() < 0 ? std::unexpected(std::error_code(errno, std::system_category()))
                     : base::ReadAll(file.Get(), contents, kMaxSecretBytes);
  if (!read)
    return std::unexpected(fileSetting + ": cannot read " + path + ": " + read.error().message());
  if (!*read) return std::unexpected(fileSetting + ": " + path + " is longer than 64 KiB");
  if (contents.ends_with('\n')) contents.pop_back();
  if (contents.ends_with('\r')) contents.pop_back();
  return contents;
}

std::optional<std::string> LookupEnv(const char* name) {
  std::lock_guard guard(environmentLock());
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string GetDomainBase() { return lookupOrSet("DOMAIN_BASE", kDefaultDomainBase); }

std::int32_t GetCacheMapLimit() {
  std::string text = lookupOrSet("CACHE_MAP_LIMIT", "25");
  std::string_view digits = text;
  // from_chars takes a leading "-" but not a "+".
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+')) {
    return kDefaultCacheMapLimit;
  }
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultCacheMapLimit;
  return value;
}

}  // namespace helper
