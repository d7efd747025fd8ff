// Reading of MySQL connection strings of the form
//   [user[:password]@][net[(address[,address...])]]/database[?name=value&...]
// where a list of addresses names the nodes of one cluster, in the order of
// preference.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sqldb {

struct Config {
  std::string user;
  std::string password;
  std::string net;      // "tcp" unless the string names another network
  std::string address;  // host:port, with a default port always present; the first node
  // Every node named, each as `address`; one element when a single address is given.
  std::vector<std::string> nodes;
  std::string database;  // empty: connect without selecting one
  // Option list after "?", values unescaped, in the order given.
  std::vector<std::pair<std::string, std::string>> options;
  // Connection character set and collation; "charset" and "collation" in the
  // option list override them.
  std::string charset = "utf8mb4";
  std::string collation = "utf8mb4_general_ci";
};

// Parses a connection string. Errors never quote the credentials.
std::expected<Config, std::string> ParseDsn(std::string_view dsn);

}  // namespace sqldb
