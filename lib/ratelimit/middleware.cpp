/*
 * Turns a limiter's outcome into response headers and a decision: the handler counts first, then
 * sets the headers, then either ends the chain or passes the request on.
 */
#include "ratelimit/middleware.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "web/client_address.h"

namespace ratelimit {

namespace {

void setNumberHeader(web::Context& context, std::string_view name, std::int64_t value) {
  std::array<char, 24> digits;
  // to_chars writes no terminating null, so the text's length comes from `end`.
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ec;  // 24 characters hold every 64-bit value
  context.SetHeader(name, std::string_view(digits.data(), end - digits.data()));
}

}  // namespace

web::Handler MakeMiddleware(std::shared_ptr<const Limiter> limiter) {
  return [limiter = std::move(limiter)](web::Context& context) {
    // Keyed by the address, not by how a forwarding header happened to spell it.
    auto outcome = limiter->Count(web::CanonicalAddress(context.ClientAddress()));
    if (!outcome) throw base::Error(outcome.error());
    // Set before the limit is tested, so a 429 answer carries the headers too.
    setNumberHeader(context, "X-RateLimit-Limit", outcome->limit);
    setNumberHeader(context, "X-RateLimit-Remaining", outcome->remaining);
    setNumberHeader(context, "X-RateLimit-Reset", outcome->reset);
    if (outcome->reached) {
      context.Text(429, "Limit exceeded");
      context.Abort();
      // Without this return a refused request would still reach Next.
      return;
    }
    context.Next();
  };
}

}  // namespace ratelimit
