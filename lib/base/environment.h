// The process environment, read and written under one process-wide lock, so
// that threads that look a setting up never race one that writes a default.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace base {

// The variable's value; none when it is unset.
std::optional<std::string> LookupEnv(const char* name);

// The variable's value, or `fallback` when it is unset, which is then written
// into the environment under that name: one step under the lock.
std::string LookupEnvOrSet(const char* name, const char* fallback);

// A setting that may hold a secret: NAME when it is set and not empty, or else
// the contents of the file that NAME_FILE names with one trailing line break
// left off (a secret mounted into a container, or a credential of systemd's
// LoadCredential= under $CREDENTIALS_DIRECTORY); empty when neither is set.
// Fails with a message naming NAME_FILE and the file when it cannot be read.
std::expected<std::string, std::string> LookupSecret(const std::string& name);

}  // namespace base
