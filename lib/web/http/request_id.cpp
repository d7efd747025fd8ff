#include "web/http/request_id.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include "base/ascii.h"

namespace web::http {
namespace {

constexpr std::size_t kMaxRequestIdLength = 128;

}  // namespace

bool IsRequestId(std::string_view value) {
  if (value.empty() || value.size() > kMaxRequestIdLength) return false;
  return std::ranges::all_of(value, [](char c) {
    return base::IsLetter(c) || base::IsDigit(c) ||
           std::string_view("-_.:+/=@").find(c) != std::string_view::npos;
  });
}

void AppendRequestId(std::string& out) {
  // Seeded once per thread from the system's randomness; an id names a request
  // in the logs and guards nothing, so a fast generator is enough.
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (std::uint64_t part : std::array{random(), random()}) {
    for (int shift = 60; shift >= 0; shift -= 4)
      out += base::kLowerHexDigits[(part >> shift) & 0xf];
  }
}

}  // namespace web::http
