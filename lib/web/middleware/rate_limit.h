#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/address.h"
#include "ratelimit/limiter.h"
#include "web/context.h"

namespace web {

struct RateLimitOptions {
  // IPv6 clients are counted by their network of this prefix length; 128 counts
  // each address on its own. IPv4 clients always count one address each.
  unsigned ipv6Prefix = 128;
  // Told of each request answered 429; it must not block.
  std::function<void()> refused;
};

// The text a client `address` is counted under: the address written canonically
// (net::CanonicalAddress), and for IPv6 with a prefix below 128 its network, as
// "2001:db8:1:2::/64". Text that is not an address comes back as it is.
std::string RateLimitKey(std::string_view address, unsigned ipv6Prefix);
// The same key for an address already parsed, held in place.
net::ShortText RateLimitKeyOf(const boost::asio::ip::address& address, unsigned ipv6Prefix);

// Request-chain middleware that counts each request under the client key of its
// client address. Every answer that passes carries "X-RateLimit-Limit",
// "X-RateLimit-Remaining" and "X-RateLimit-Reset"; a request over the limit is
// answered 429 "Limit exceeded", with "Retry-After" giving the seconds until its
// window ends, and the chain stops. A request the store has no
// room to count is answered 503 without those headers, and the chain stops too.
// A counting error is thrown as base::Error, with no headers set.
web::Handler MakeRateLimiter(std::shared_ptr<const ratelimit::Limiter> limiter,
                             RateLimitOptions options = {});

}  // namespace web
