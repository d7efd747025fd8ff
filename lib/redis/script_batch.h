#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis/client.h"
#include "redis/error.h"
#include "redis/resp.h"

namespace redis {

// A script's SHA-1 digest in hexadecimal, as EVALSHA names it.
std::string ScriptDigest(std::string_view script);

// Runs one script for all the calls that the fibers of one event loop make of
// it in one turn of the loop, as one call: the script is given every call's
// key in KEYS and every call's arguments in ARGV, in the order of the calls
// (each call gives argumentsPerCall of them), and answers an array with one
// element per call, which goes back to that call. The first call of a turn
// waits until the loop's other fibers of that turn have run and joined it,
// then makes the joined call on the loop's Client, by the script's digest,
// and with the script's text when Redis does not know it. A failure, or an
// error answer, is every joined call's. Calls of different loops never mix.
class ScriptBatch {
 public:
  ScriptBatch(std::shared_ptr<const LoopClients> clients, std::string script,
              std::size_t argumentsPerCall);

  // Called on a fiber of an event loop (a Client there: see LoopClients).
  std::expected<Reply, Error> Call(std::string_view key,
                                   std::span<const std::string_view> arguments) const;

  std::string_view Script() const { return script_; }

 private:
  struct Joined;
  struct Turn;
  // Makes the joined call of `calls` and hands each its element.
  void run(Client& client, std::vector<Joined*>& calls) const;

  std::shared_ptr<const LoopClients> clients_;
  std::string script_;
  std::string digest_;
  std::size_t argumentsPerCall_;
  std::uint64_t key_;
};

}  // namespace redis
