#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.h"

namespace web::http {

struct Request;

// Derives the client address of a request from its peer and, for peers in one of
// the trusted networks only, from "X-Forwarded-For" and then "X-Real-IP".
class ClientAddressRule {
 public:
  ClientAddressRule() = default;

  // Parses a comma-separated list of networks ("10.0.0.0/8, ::1"); a single address
  // stands for itself alone. Fails with a message naming the entry that does not parse.
  static std::expected<ClientAddressRule, std::string> Parse(std::string_view trustedProxies);

  // The client address of a request whose peer is its `remoteAddress`.
  std::string ClientAddress(const Request& request) const;

  // The client address of a request on a connection from `peer`, as
  // ClientAddress gives it, into `text`, and parsed into `address`; both empty
  // when the peer has no address. Whether the peer is trusted is asked once
  // per connection.
  void FindClient(const Request& request, net::PeerAddress& peer, std::string& text,
                  std::optional<boost::asio::ip::address>& address) const;

  bool IsTrusted(const boost::asio::ip::address& address) const;

  // Whether the connection from `peer` is a trusted proxy's; asked once per
  // connection, as for FindClient.
  bool TrustsPeer(net::PeerAddress& peer) const;

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
  // Names the parsed list for the peers that remember its answer; 0 for a
  // rule that trusts nothing.
  std::uint64_t id_ = 0;
};

}  // namespace web::http
