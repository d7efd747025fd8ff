/*
 * Counts each request against a limiter and either lets the chain go on or answers it here.
 * RateLimitKeyOf turns the client's address into the counting key, and the handler maps the
 * limiter's outcome to headers, a refusal or a call to Next.
 */
#include "web/middleware/rate_limit.h"

#include <array>
#include <boost/asio/ip/address_v6.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/error.h"
#include "net/error.h"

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
  std::optional<boost::asio::ip::address> parsed = net::ParseAddress(address);
  if (!parsed) return std::string(address);
  return std::string(RateLimitKeyOf(*parsed, ipv6Prefix).View());
}

net::ShortText RateLimitKeyOf(const boost::asio::ip::address& address, unsigned ipv6Prefix) {
  // Unmapping comes before the prefix test: otherwise IPv4 clients in IPv4-in-IPv6 form would be
  // masked as IPv6, and a /64 would put them all under one key.
  boost::asio::ip::address plain = net::Unmapped(address);
  if (ipv6Prefix >= 128 || !plain.is_v6()) return net::StandardText(plain);
  boost::asio::ip::address_v6::bytes_type bytes = plain.to_v6().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The prefix bits left from byte i on. For a /60, byte 6 has 12 and stays whole, byte 7 has 4
    // and is masked with 0xf0, and byte 8 has 0 and is cleared. Comparing first keeps the unsigned
    // subtraction from wrapping.
    const std::size_t kept = i * 8 >= ipv6Prefix ? 0 : ipv6Prefix - i * 8;
    if (kept < 8) bytes[i] &= static_cast<unsigned char>(0xff00u >> kept);
  }
  net::ShortText key = net::StandardText(boost::asio::ip::address_v6(bytes));
  // Prefixes of 128 and more have returned above, so three digits at most are written.
  std::array<char, 4> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), ipv6Prefix);
  key.Append('/');
  key.Append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  return key;
}

web::Handler MakeRateLimiter(std::shared_ptr<const ratelimit::Limiter> limiter,
                             RateLimitOptions options) {
  return [limiter = std::move(limiter), options = std::move(options)](web::Context& context) {
    // Keyed by the address, not by how a forwarding header happened to spell it.
    const std::optional<boost::asio::ip::address>& client = context.ClientIp();
    // The temporary key lives until the whole statement ends, so its view is valid throughout
    // Count. A client without a parsed address is counted under its address text.
    auto outcome = client ? limiter->Count(RateLimitKeyOf(*client, options.ipv6Prefix).View())
                          : limiter->Count(context.ClientAddress());
    if (!outcome) throw base::Error(outcome.error());
    if (outcome->full) {
      context.Text(503, "Rate limiter full: try again later");
      context.Abort();
      return;
    }
    // Set before the limit is tested, so that the 429 carries them too, and before Next, while the
    // answer has yet to be written.
    setNumberHeader(context, "X-RateLimit-Limit", outcome->limit);
    setNumberHeader(context, "X-RateLimit-Remaining", outcome->remaining);
    setNumberHeader(context, "X-RateLimit-Reset", outcome->reset);
    if (outcome->reached) {
      setNumberHeader(context, "Retry-After", outcome->retryAfter);
      // The callback is optional, and calling an empty std::function would throw.
      if (options.refused) options.refused();
      context.Text(429, "Limit exceeded");
      context.Abort();
      return;
    }
    context.Next();
  };
}

}  // namespace web
