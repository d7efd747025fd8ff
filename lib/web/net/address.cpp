#include "web/net/address.h"

#include <array>
#include <charconv>

#include "base/ascii.h"

namespace web::net {

namespace ip = boost::asio::ip;

namespace {

// The compressed hexadecimal form: lower case, no leading zeros, the longest run
// of two or more zero groups (the first of equal runs) written as "::".
std::string formatV6(const ip::address_v6& address) {
  ip::address_v6::bytes_type bytes = address.to_bytes();
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  std::size_t bestStart = 8, bestLength = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  if (bestLength < 2) bestStart = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::array<char, 8> hex{};
    auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), groups[i], 16);
    out.append(hex.data(), end);
  }
  return out;
}

// The dotted decimal form, built by hand: the C library's formatter goes
// through a format string, and this runs for every request.
std::string formatV4(const ip::address_v4& address) {
  std::string out;
  for (unsigned char byte : address.to_bytes()) {
    if (!out.empty()) out += '.';
    base::AppendZeroPadded(out, byte, 1);
  }
  return out;
}

std::string standardForm(const ip::address& address) {
  if (address.is_v4()) return formatV4(address.to_v4());
  return formatV6(address.to_v6());
}

}  // namespace

// A plain IPv4 or IPv6 address; zones ("%eth0") are not part of one.
std::optional<ip::address> ParseAddress(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  ip::address address = ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

// IPv4 carried in IPv4-in-IPv6 form counts as the IPv4 address it carries.
ip::address Unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string CanonicalAddress(std::string_view text) {
  std::optional<ip::address> address = ParseAddress(text);
  return address ? StandardAddress(*address) : std::string(text);
}

std::string StandardAddress(const ip::address& address) { return standardForm(Unmapped(address)); }

}  // namespace web::net
