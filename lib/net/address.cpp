#include "net/address.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/ascii.h"

namespace net {

namespace ip = boost::asio::ip;

namespace {

// The compressed hexadecimal form: lower case, no leading zeros, the longest run
// of two or more zero groups (the first of equal runs) written as "::".
void formatV6(const ip::address_v6& address, ShortText& out) {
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
  bool first = true;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out.Append("::");
      i += bestLength - 1;
      first = true;
      continue;
    }
    if (!first) out.Append(':');
    first = false;
    std::array<char, 8> hex{};
    auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), groups[i], 16);
    out.Append(std::string_view(hex.data(), static_cast<std::size_t>(end - hex.data())));
  }
}

// The dotted decimal form, built by hand: the C library's formatter goes
// through a format string, and this runs for every request.
void formatV4(const ip::address_v4& address, ShortText& out) {
  bool first = true;
  for (unsigned char byte : address.to_bytes()) {
    if (!first) out.Append('.');
    first = false;
    std::array<char, 4> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), byte);
    out.Append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  }
}

// The host of "host:port" or "[host]:port"; empty when the text has neither form.
std::string_view splitHost(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos || close + 1 >= hostPort.size() ||
        hostPort[close + 1] != ':') {
      return {};
    }
    std::string_view port = hostPort.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return {};
    return hostPort.substr(1, close - 1);
  }
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = hostPort.substr(0, colon);
  if (host.find_first_of("[]:") != std::string_view::npos) return {};
  return host;
}

}  // namespace

void ShortText::Append(std::string_view piece) {
  std::size_t take = std::min(piece.size(), kCapacity - size_);
  std::memcpy(text_.data() + size_, piece.data(), take);
  size_ = static_cast<std::uint8_t>(size_ + take);
}

// A plain IPv4 or IPv6 address; zones ("%eth0") are not part of one.
std::optional<ip::address> ParseAddress(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  // What the parser reads ends at a zero byte, as it would in a C string.
  text = text.substr(0, text.find('\0'));
  // The longest spelling of an IPv6 address has 45 characters.
  std::array<char, 64> terminated;
  if (text.size() >= terminated.size()) return std::nullopt;
  std::memcpy(terminated.data(), text.data(), text.size());
  terminated[text.size()] = '\0';
  boost::system::error_code error;
  ip::address address = ip::make_address(terminated.data(), error);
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

ShortText StandardText(const ip::address& address) {
  ShortText out;
  ip::address plain = Unmapped(address);
  if (plain.is_v4()) {
    formatV4(plain.to_v4(), out);
  } else {
    formatV6(plain.to_v6(), out);
  }
  return out;
}

std::string StandardAddress(const ip::address& address) {
  return std::string(StandardText(address).View());
}

PeerAddress::PeerAddress(const ip::address& address) : address_(Unmapped(address)) {}

PeerAddress PeerAddress::FromRemote(std::string_view remote) {
  std::string_view host = splitHost(base::TrimSpace(remote));
  host = host.substr(0, host.find('%'));
  std::optional<ip::address> address = ParseAddress(host);
  return address ? PeerAddress(*address) : PeerAddress();
}

}  // namespace net
