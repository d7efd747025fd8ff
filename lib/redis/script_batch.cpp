/*
 * Joins the script calls that the fibers of one loop make in the same turn into a single EVALSHA.
 * Call puts a Joined from its own stack into the loop's Turn; the first caller lets the other
 * fibers run, takes the list and passes it to run, while the later ones sleep until run has stored
 * their outcome and wakes them. A Turn belongs to one loop, so it needs no lock.
 */
#include "redis/script_batch.h"

#include <openssl/evp.h>

#include <array>
#include <functional>
#include <optional>

#include "base/ascii.h"
#include "net/event_loop.h"

namespace redis {

// Lives on the calling fiber's stack, with views of the caller's data; both stay valid while that
// fiber is suspended inside Call.
struct ScriptBatch::Joined {
  std::string_view key;
  std::span<const std::string_view> arguments;
  std::optional<std::expected<Reply, Error>> outcome;
  std::function<void()> done;  // set while its fiber waits for the joined call
};

// The calls of this turn of one loop that wait for the first of them to make the joined call.
struct ScriptBatch::Turn {
  std::vector<Joined*> calls;
};

std::string ScriptDigest(std::string_view script) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  EVP_Digest(script.data(), script.size(), digest.data(), &length, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += base::kLowerHexDigits[digest[i] >> 4];
    hex += base::kLowerHexDigits[digest[i] & 15];
  }
  return hex;
}

// The digest is taken from the member, since the parameter has been moved from by then; script_
// must stay declared before digest_.
ScriptBatch::ScriptBatch(std::shared_ptr<const LoopClients> clients, std::string script,
                         std::size_t argumentsPerCall)
    : clients_(std::move(clients)),
      script_(std::move(script)),
      digest_(ScriptDigest(script_)),
      argumentsPerCall_(argumentsPerCall),
      key_(net::EventLoop::NewLocalKey()) {}

std::expected<Reply, Error> ScriptBatch::Call(std::string_view key,
                                              std::span<const std::string_view> arguments) const {
  Client* client = clients_->ForCurrentLoop();
  // ARGV is divided among the calls by position, so one call with another number of arguments
  // would shift those of the calls after it.
  if (!client || arguments.size() != argumentsPerCall_) {
    return std::unexpected(Error{Error::Kind::kStopped, "a script call outside a loop's fiber"});
  }
  net::EventLoop& loop = *net::EventLoop::Current();
  std::shared_ptr<void>& local = loop.Local(key_);
  if (!local) local = std::make_shared<Turn>();
  Turn& turn = *static_cast<Turn*>(local.get());

  Joined mine{.key = key, .arguments = arguments};
  turn.calls.push_back(&mine);
  if (turn.calls.size() > 1) {
    loop.Await([&mine](std::function<void()> done) { mine.done = std::move(done); });
  } else {
    // The first of the turn: the loop's other fibers run and join before it goes on.
    loop.Await([&loop](std::function<void()> done) { loop.BeforeWaiting(std::move(done)); });
    std::vector<Joined*> calls;
    // Taken out before run, which waits for Redis: a call that joins meanwhile finds an empty list
    // and becomes the first of a new batch.
    calls.swap(turn.calls);
    run(*client, calls);
  }
  if (!mine.outcome) return std::unexpected(Error{Error::Kind::kStopped, "woken unsettled"});
  return std::move(*mine.outcome);
}

void ScriptBatch::run(Client& client, std::vector<Joined*>& calls) const {
  const std::string keys = std::to_string(calls.size());
  std::vector<std::string_view> command{"EVALSHA", digest_, keys};
  // Two calls of three arguments give 3 + 2 * 4 = 11 words: EVALSHA, the digest, "2", both keys,
  // the first call's three arguments, then the second's.
  command.reserve(3 + calls.size() * (1 + argumentsPerCall_));
  for (const Joined* call : calls) command.push_back(call->key);
  for (const Joined* call : calls) {
    command.insert(command.end(), call->arguments.begin(), call->arguments.end());
  }
  auto reply = client.Call(command);
  if (reply && reply->IsError() && reply->text.starts_with("NOSCRIPT")) {
    // Redis forgot its scripts (a restart, SCRIPT FLUSH): the text teaches it again.
    command[0] = "EVAL";
    command[1] = script_;
    // NOSCRIPT means that nothing ran, so this second call repeats no effect.
    reply = client.Call(command);
  }
  std::optional<Error> failed;
  if (!reply) {
    failed = reply.error();
  } else if (reply->IsError()) {
    failed = Error{Error::Kind::kUnavailable, reply->text};
  } else if (reply->type != Reply::Type::kArray || reply->elements.size() != calls.size()) {
    failed = Error{Error::Kind::kProtocol, "a joined script call gave an answer of another shape"};
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Joined& call = *calls[i];
    if (failed) {
      call.outcome = std::unexpected(*failed);
    } else {
      call.outcome = std::move(reply->elements[i]);
    }
    if (call.done) {
      // Moved out first: once woken, the fiber may return from Call, and `call` ends with its
      // stack frame.
      std::function<void()> done = std::move(call.done);
      done();
    }
  }
}

}  // namespace redis
