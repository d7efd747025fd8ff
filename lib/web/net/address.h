#pragma once

// The forms that the server writes peer and client addresses in.

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace web::net {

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

}  // namespace web::net
