#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "web/net/address.h"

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

  std::string ClientAddress(const Request& request) const;

  bool IsTrusted(const boost::asio::ip::address& address) const;

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

}  // namespace web::http
