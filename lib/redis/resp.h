#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis/url.h"

struct redisReader;

namespace redis {

// One answer of the server.
struct Reply {
  enum class Type { kString, kArray, kInteger, kNil, kStatus, kError };
  Type type = Type::kNil;
  std::string text;  // of a string, a status or an error
  std::int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsError() const { return type == Type::kError; }
  // A status or a string equal to `word`, as "OK" or "PONG".
  bool Is(std::string_view word) const {
    return (type == Type::kStatus || type == Type::kString) && text == word;
  }
};

// Appends a command to `out` as the server reads it: an array of bulk strings.
void AppendCommand(std::string& out, std::span<const std::string_view> arguments);
inline void AppendCommand(std::string& out, std::initializer_list<std::string_view> arguments) {
  AppendCommand(out, std::span<const std::string_view>(arguments.begin(), arguments.size()));
}

// The commands that log in and choose the database, as the endpoint says:
// AUTH when it has a password, SELECT when its database is not 0. Returns how
// many answers they bring.
int AppendLogin(std::string& out, const Endpoint& endpoint);

// No answer that Quillary asks for is longer or has more elements than this:
// one that does breaks the protocol. (A published name, a script's counts and
// the replies to SUBSCRIBE, PING and AUTH are a few hundred bytes at most.)
inline constexpr std::size_t kLongestAnswer = std::size_t{64} * 1024;
inline constexpr int kMostElements = 64;

// Splits the bytes a server sends into answers. Nothing is sized by what the
// server says: an array of more than kMostElements elements, or an answer
// that runs past kLongestAnswer bytes before it ends, is a protocol error.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  void Feed(std::string_view bytes);
  // The next whole answer, nothing while it has not all come, or an error when
  // the bytes break the protocol or the limits (the reader is of no further
  // use then).
  std::expected<std::optional<Reply>, std::string> Next();

 private:
  redisReader* reader_;
};

}  // namespace redis
