/*
 * Parse sorts the trusted networks into an IPv4 and an IPv6 list, and FindClient uses them to
 * decide whose word counts about where a request came from. It starts from the connection's peer:
 * the forwarding headers are read only when TrustsPeer says yes, and otherwise the peer's own
 * address is the answer. The peer remembers that yes or no under the rule's id, so the lists need
 * not be walked again for it. ClientAddress takes the same path with a peer built afresh from the
 * request.
 */
#include "web/http/client_address.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>

#include "base/ascii.h"
#include "net/address.h"
#include "web/http/request.h"

namespace web::http {
namespace {

namespace ip = boost::asio::ip;

// Parses "address" or "address/prefix" into `v4` or `v6`.
bool parseNetwork(std::string_view entry, std::vector<ip::network_v4>& v4,
                  std::vector<ip::network_v6>& v6) {
  std::size_t slash = entry.find('/');
  std::optional<ip::address> address = net::ParseAddress(entry.substr(0, slash));
  if (!address) return false;
  if (slash == std::string_view::npos) {
    // A single address stands for itself; an IPv4-in-IPv6 one for the IPv4 peer it names.
    ip::address single = net::Unmapped(*address);
    if (single.is_v4()) {
      v4.emplace_back(single.to_v4(), 32);
    } else {
      v6.emplace_back(single.to_v6(), 128);
    }
    return true;
  }
  std::string_view digits = entry.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  // from_chars stops at the first character that is no digit, so "8x" is caught by comparing the
  // end, and "0008" by its length.
  if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return false;
  }
  if (address->is_v4()) {
    if (prefix > 32) return false;
    v4.push_back(ip::network_v4(address->to_v4(), static_cast<unsigned short>(prefix)).canonical());
  } else {
    if (prefix > 128) return false;
    v6.push_back(ip::network_v6(address->to_v6(), static_cast<unsigned short>(prefix)).canonical());
  }
  return true;
}

bool inNetwork(const ip::address_v4& address, const ip::network_v4& network) {
  std::uint32_t mask = network.netmask().to_uint();
  return (address.to_uint() & mask) == network.address().to_uint();
}

bool inNetwork(const ip::address_v6& address, const ip::network_v6& network) {
  ip::address_v6::bytes_type a = address.to_bytes();
  ip::address_v6::bytes_type n = network.address().to_bytes();
  unsigned bits = network.prefix_length();
  // For a prefix of 10 the first byte is masked with 0xff, the second with 0xc0, and the loop
  // ends. A prefix of 0 compares nothing and matches; the limit of 128 keeps i below 16.
  for (std::size_t i = 0; bits > 0; ++i) {
    unsigned take = bits < 8 ? bits : 8;
    auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((a[i] & mask) != (n[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

std::expected<ClientAddressRule, std::string> ClientAddressRule::Parse(
    std::string_view trustedProxies) {
  ClientAddressRule rule;
  if (base::TrimSpace(trustedProxies).empty()) return rule;
  static std::atomic<std::uint64_t> lastId{0};
  // fetch_add returns the old count, so the first rule gets 1 and 0 stays free for rules that
  // trust nothing. Only uniqueness matters, so relaxed order is enough.
  rule.id_ = lastId.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string_view rest = trustedProxies;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view entry = base::TrimSpace(rest.substr(0, comma));
    if (!parseNetwork(entry, rule.v4_, rule.v6_)) {
      return std::unexpected("invalid trusted proxy \"" + std::string(entry) +
                             "\": not an IP address or a network in CIDR form");
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return rule;
}

bool ClientAddressRule::IsTrusted(const ip::address& address) const {
  ip::address plain = net::Unmapped(address);
  if (plain.is_v4()) {
    for (const ip::network_v4& network : v4_) {
      if (inNetwork(plain.to_v4(), network)) return true;
    }
    return false;
  }
  for (const ip::network_v6& network : v6_) {
    if (inNetwork(plain.to_v6(), network)) return true;
  }
  return false;
}

bool ClientAddressRule::TrustsPeer(net::PeerAddress& peer) const {
  const std::optional<ip::address>& from = peer.Address();
  if (id_ == 0 || !from) return false;
  const ip::address address = *from;
  return peer.TrustedBy(id_, [&] { return IsTrusted(address); });
}

std::string ClientAddressRule::ClientAddress(const Request& request) const {
  net::PeerAddress peer = net::PeerAddress::FromRemote(request.remoteAddress);
  std::string text;
  std::optional<ip::address> address;
  FindClient(request, peer, text, address);
  return text;
}

void ClientAddressRule::FindClient(const Request& request, net::PeerAddress& peer,
                                   std::string& text, std::optional<ip::address>& address) const {
  text.clear();
  address.reset();
  if (!peer.Address()) return;
  const ip::address& from = *peer.Address();
  if (TrustsPeer(peer)) {
    for (Field name : {Field::kXForwardedFor, Field::kXRealIp}) {
      std::string_view value = request.Header(name);
      if (value.empty()) continue;
      // From the last element back: the first one that is not a trusted proxy
      // is the client, and the first element is taken when all of them are.
      std::string_view rest = value;
      while (true) {
        std::size_t comma = rest.rfind(',');
        std::string_view element =
            base::TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        std::optional<ip::address> parsed = net::ParseAddress(element);
        // Leaves this header for the next one; after the last, the peer's own address is used.
        if (!parsed) break;
        if (comma == std::string_view::npos || !IsTrusted(*parsed)) {
          text.assign(element);
          address = *parsed;
          return;
        }
        rest = rest.substr(0, comma);
      }
    }
  }
  text.assign(net::StandardText(from).View());
  address = from;
}

}  // namespace web::http
