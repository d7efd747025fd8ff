// The MySQL server that the pool's tests run against: MYSQL_URL, MYSQL_USER
// and MYSQL_PASSWORD name it (eval "$(scripts/mariadb.sh env DATADIR PORT)").
#pragma once

#include <cstdlib>
#include <string>

namespace sqldb_test {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string dsnFor(const std::string& user, const std::string& password,
                          const std::string& url, const std::string& database) {
  return user + ":" + password + "@tcp(" + url + ")/" + database;
}

}  // namespace sqldb_test
