// The errors of the connection pool, its statements and their rows.
#pragma once

#include <string>
#include <utility>

namespace sqldb {

// An error's complete message, usable wherever its text is wanted, and the
// number the MySQL server gave it, so that callers tell server errors apart by
// that number rather than by their wording.
class Error : public std::string {
 public:
  Error() = default;
  // Implicit, so that a message alone is an error that no server raised.
  Error(std::string message, unsigned serverCode = 0)
      : std::string(std::move(message)), serverCode_(serverCode) {}

  // The server's error number (1213 for "Error 1213: Deadlock found ..."), or 0
  // when the error comes from the client or this library: a failed connect, a
  // broken connection, a wrong number of arguments, a closed pool.
  unsigned ServerCode() const { return serverCode_; }

 private:
  unsigned serverCode_ = 0;
};

// Server error numbers that callers act on.
inline constexpr unsigned kDeadlock = 1213;  // the server rolled the transaction back

}  // namespace sqldb
