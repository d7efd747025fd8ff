// Reading of MySQL connection strings of the form
//   [user[:password]@][net[(address)]]/database[?name=value&...]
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
  std::string net;       // "tcp" unless the string names another network
  std::string address;   // host:port, with a default port always present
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
