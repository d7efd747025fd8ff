/*
 * Reads settings from the process environment, and secrets from there or from a file. The getenv
 * and setenv calls here run under one mutex, and values leave it as copies. LookupSecret takes
 * that mutex through LookupEnv, once per variable, and reads the file with it released.
 */
#include "base/environment.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/fd.h"

namespace base {
namespace {

// More than any password or URL; a file beyond it is not a secret file.
constexpr std::size_t kMaxSecretBytes = std::size_t{64} << 10;

std::mutex& environmentLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::optional<std::string> LookupEnv(const char* name) {
  std::lock_guard guard(environmentLock());
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // Copied while the lock is held, since a later setenv may invalidate the pointer from getenv.
  return std::string(value);
}

std::string LookupEnvOrSet(const char* name, const char* fallback) {
  std::lock_guard guard(environmentLock());
  if (const char* value = std::getenv(name)) return value;
  ::setenv(name, fallback, 1);
  return fallback;
}

std::expected<std::string, std::string> LookupSecret(const std::string& name) {
  std::string value = LookupEnv(name.c_str()).value_or("");
  if (!value.empty()) return value;
  const std::string fileSetting = name + "_FILE";
  std::string path = LookupEnv(fileSetting.c_str()).value_or("");
  // With neither variable set, this returns an empty string as a success, not an error.
  if (path.empty()) return value;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string contents;
  std::expected<bool, std::error_code> read =
      file.Get() < 0 ? std::unexpected(std::error_code(errno, std::system_category()))
                     : ReadAll(file.Get(), contents, kMaxSecretBytes);
  if (!read)
    return std::unexpected(fileSetting + ": cannot read " + path + ": " + read.error().message());
  if (!*read) return std::unexpected(fileSetting + ": " + path + " is longer than 64 KiB");
  // The line feed must go first: "pw\r\n" becomes "pw", while "pw\n\n" keeps one line feed.
  if (contents.ends_with('\n')) contents.pop_back();
  if (contents.ends_with('\r')) contents.pop_back();
  return contents;
}

}  // namespace base
