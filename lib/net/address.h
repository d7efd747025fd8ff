#pragma once

// The forms that the server writes peer and client addresses in.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// A plain IPv4 or IPv6 address; zones ("%eth0") are not part of one.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text);

// IPv4 carried in IPv4-in-IPv6 form counts as the IPv4 address it carries.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// The address written in `text` in standard form: dotted decimal for IPv4, also
// when written in IPv4-in-IPv6 form, and compressed lower-case hexadecimal groups
// for IPv6, so that every spelling of one address comes out the same. Text that
// is not an IP address comes back as it is.
std::string CanonicalAddress(std::string_view text);

// The standard form of `address`, as CanonicalAddress writes it.
std::string StandardAddress(const boost::asio::ip::address& address);

// Text of a bounded length held in place, so that writing an address for each
// request takes nothing from the heap.
class ShortText {
 public:
  static constexpr std::size_t kCapacity = 63;

  std::string_view View() const { return {text_.data(), size_}; }
  // Appends what fits of `piece`.
  void Append(std::string_view piece);
  void Append(char c) { Append(std::string_view(&c, 1)); }

 private:
  std::array<char, kCapacity> text_;
  std::uint8_t size_ = 0;
};

// The standard form of `address`, as StandardAddress writes it, held in place.
ShortText StandardText(const boost::asio::ip::address& address);

// A connection's peer as its requests need it, learnt once for the connection:
// its address, IPv4 for an IPv4-in-IPv6 peer, and, once a rule has asked,
// whether it lies in that rule's trusted networks.
class PeerAddress {
 public:
  PeerAddress() = default;
  explicit PeerAddress(const boost::asio::ip::address& address);
  // From "host:port" or "[host]:port", blanks around it aside; no address
  // when the text has neither form or its host is not an IP address (a zone,
  // which names a local interface and not the peer, is dropped).
  static PeerAddress FromRemote(std::string_view remote);

  const std::optional<boost::asio::ip::address>& Address() const { return address_; }

  // Whether the peer is trusted by the rule numbered `rule` (never 0), as
  // `decide` tells the first time each rule asks.
  template <class Decide>
  bool TrustedBy(std::uint64_t rule, Decide decide) {
    if (trustRule_ != rule) {
      trusted_ = decide();
      trustRule_ = rule;
    }
    return trusted_;
  }

 private:
  std::optional<boost::asio::ip::address> address_;
  std::uint64_t trustRule_ = 0;
  bool trusted_ = false;
};

}  // namespace net
