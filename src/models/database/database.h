#pragma once

#include <expected>
#include <string>

#include "sqldb/pool.h"

namespace models::database {

// Opens a connection pool on the MySQL server, or the list of cluster nodes,
// that MYSQL_USER, MYSQL_PASSWORD, MYSQL_URL and MYSQL_DATABASE name, read
// anew at each call. Connects to nothing:
// the first statement prepared on the pool opens its first connection.
std::expected<sqldb::Pool, sqldb::Error> GetMysqlConn();

// How many idle connections per node the pools keep between operations, for
// up to their lifetime; 0 (the default) keeps none. Set once at start-up.
void KeepIdleConnections(int count);

}  // namespace models::database
