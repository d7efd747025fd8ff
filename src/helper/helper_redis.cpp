/*
 * Keeps the post caches of several instances in step by sending the names of written posts through
 * a Redis channel. LinkPostCache reads the endpoint and builds a link that gives the cache an
 * announcing function and starts a subscriber. A local write goes out as origin and name; a
 * message from another origin makes the cache forget that name. The subscriber's state also
 * decides whether the cache may be used at all.
 */
#include "helper/helper_redis.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/ascii.h"
#include "base/environment.h"
#include "controllers/post/cache.h"
#include "helper/helper_metrics.h"
#include "redis/publisher.h"
#include "redis/subscriber.h"

namespace helper {
namespace {

// A word that tells this instance's messages from the others', drawn at start.
std::string drawOrigin() {
  std::uint8_t bytes[8] = {};
  std::size_t filled = 0;
  // getrandom may fill only part of the buffer or fail when a signal interrupts it, so the loop
  // asks again for the bytes still lacking.
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  std::string origin;
  // Two digits a byte, high half first: 0xa7 becomes "a7", and eight bytes make a word of 16
  // characters with no blank, as the message format needs.
  for (std::uint8_t byte : bytes) {
    origin.push_back(base::kLowerHexDigits[byte >> 4]);
    origin.push_back(base::kLowerHexDigits[byte & 0xf]);
  }
  return origin;
}

class redisCacheLink final : public CacheLink {
 public:
  redisCacheLink(const redis::Endpoint& endpoint, controllers::post::PostMap& cache)
      : cache_(cache),
        origin_(drawOrigin()),
        publisher_(
            std::make_shared<redis::Publisher>(endpoint, std::string(kWrittenPostsChannel))) {
    // A write that is telling its name while the link goes keeps the publisher.
    cache_.ShareWithOthers(controllers::post::SharedCacheOptions{
        .bound = kCacheStalenessBound,
        .announce =
            [publisher = publisher_, origin = origin_](std::string_view name) {
              publisher->Publish(FormatWrittenName({.origin = origin, .name = name}));
            },
    });
    // Made last, in the body, because its handlers use the cache and listening_, which must be set
    // up before the first call arrives.
    subscriber_ = std::make_unique<redis::Subscriber>(
        endpoint, std::string(kWrittenPostsChannel),
        redis::Subscriber::Handlers{
            .message = [this](std::string_view message) { hear(message); },
            .state = [this](bool listening) { turn(listening); },
        },
        redis::Subscriber::Options{});
  }

  // The subscriber goes first, since its handlers reach into the cache and this object; only then
  // does the cache stop sharing.
  ~redisCacheLink() override {
    subscriber_.reset();
    cache_.ShareWithOthers(std::nullopt);
  }

  // The handlers hold this object's address, so it must not be copied.
  redisCacheLink(const redisCacheLink&) = delete;
  redisCacheLink& operator=(const redisCacheLink&) = delete;

 private:
  // The instance's own writes are in its cache already, each put there in its
  // name's turn after the table took it, so hearing them back changes nothing.
  void hear(std::string_view message) const {
    // A message that does not parse is ignored. The parsed name points into the message and is
    // good only during this call.
    auto written = ParseWrittenName(message);
    if (written && written->origin != origin_) {
      cache_.Forget(written->name);
      CountCacheInvalidation();
    }
  }

  // Called on the subscriber's thread only.
  void turn(bool listening) {
    cache_.SetListening(listening);
    // The cache is told every time, but a line is written only on a change; as listening_ starts
    // false, a first failure to connect writes none.
    if (listening == listening_) return;
    listening_ = listening;
    std::fputs(listening ? "post cache: hearing other instances' writes through Redis; "
                           "the cache starts empty\n"
                         : "post cache: not hearing other instances' writes through Redis; "
                           "reads go to MySQL\n",
               stderr);
  }

  controllers::post::PostMap& cache_;
  const std::string origin_;
  std::shared_ptr<redis::Publisher> publisher_;
  std::unique_ptr<redis::Subscriber> subscriber_;
  bool listening_ = false;
};

}  // namespace

std::expected<std::optional<redis::Endpoint>, std::string> GetRedisEndpoint() {
  auto url = base::LookupSecret("REDIS_URL");
  if (!url) return std::unexpected(url.error());
  if (url->empty()) return std::nullopt;
  auto endpoint = redis::ParseUrl(*url);
  if (!endpoint) return std::unexpected("REDIS_URL: " + endpoint.error());
  return std::optional(std::move(*endpoint));
}

std::string FormatWrittenName(const WrittenName& written) {
  std::string message;
  message.reserve(written.origin.size() + 1 + written.name.size());
  message.append(written.origin).push_back(' ');
  message.append(written.name);
  return message;
}

// Splits at the first blank only, so "3f a b" gives origin "3f" and name "a b". Both are views
// into the message, which must outlive them.
std::optional<WrittenName> ParseWrittenName(std::string_view message) {
  auto blank = message.find(' ');
  // For "3f " the blank is at 2 and the size is 3, so no name follows and the message is refused.
  if (blank == std::string_view::npos || blank + 1 == message.size()) return std::nullopt;
  return WrittenName{.origin = message.substr(0, blank), .name = message.substr(blank + 1)};
}

std::expected<std::unique_ptr<CacheLink>, std::string> LinkPostCache(
    controllers::post::PostMap& cache) {
  auto endpoint = GetRedisEndpoint();
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  const std::optional<redis::Endpoint>& named = *endpoint;
  // A null link is a success that means no sharing; callers tell it from a failure by the
  // expected, not by the pointer.
  if (!named) return nullptr;
  return std::make_unique<redisCacheLink>(*named, cache);
}

}  // namespace helper
