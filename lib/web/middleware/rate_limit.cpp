#include "web/middleware/rate_limit.h"

#include <array>
#include <boost/asio/ip/address_v6.hpp>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/error.h"
#include "web/http/client_address.h"
#include "web/net/error.h"

namespace web {

namespace {

void setNumberHeader(web::Context& context, std::string_view name, std::int64_t value) {
  std::array<char, 24> digits;
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ec;  // 24 characters hold every 64-bit value
  context.SetHeader(name, std::string_view(digits.data(), end - digits.data()));
}

}  // namespace

std::string RateLimitKey(std::string_view address, unsigned ipv6Prefix) {
  std::string canonical = web::net::CanonicalAddress(address);
  // Only IPv6 has a colon in its canonical form; a zone means it did not parse.
  if (ipv6Prefix >= 128 || canonical.find(':') == std::string::npos ||
      canonical.find('%') != std::string::npos) {
    return canonical;
  }
  boost::system::error_code error;
  boost::asio::ip::address_v6 parsed = boost::asio::ip::make_address_v6(canonical, error);
  if (error) return canonical;
  boost::asio::ip::address_v6::bytes_type bytes = parsed.to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t kept = i * 8 >= ipv6Prefix ? 0 : ipv6Prefix - i * 8;
    if (kept < 8) bytes[i] &= static_cast<unsigned char>(0xff00u >> kept);
  }
  return web::net::StandardAddress(boost::asio::ip::address_v6(bytes)) + "/" +
         std::to_string(ipv6Prefix);
}

web::Handler MakeRateLimiter(std::shared_ptr<const ratelimit::Limiter> limiter,
                             RateLimitOptions options) {
  return [limiter = std::move(limiter), options = std::move(options)](web::Context& context) {
    // Keyed by the address, not by how a forwarding header happened to spell it.
    auto outcome = limiter->Count(RateLimitKey(context.ClientAddress(), options.ipv6Prefix));
    if (!outcome) throw base::Error(outcome.error());
    if (outcome->full) {
      context.Text(503, "Rate limiter full: try again later");
      context.Abort();
      return;
    }
    setNumberHeader(context, "X-RateLimit-Limit", outcome->limit);
    setNumberHeader(context, "X-RateLimit-Remaining", outcome->remaining);
    setNumberHeader(context, "X-RateLimit-Reset", outcome->reset);
    if (outcome->reached) {
      setNumberHeader(context, "Retry-After", outcome->retryAfter);
      if (options.refused) options.refused();
      context.Text(429, "Limit exceeded");
      context.Abort();
      return;
    }
    context.Next();
  };
}

}  // namespace web
