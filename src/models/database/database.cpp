/*
 * Builds a MySQL pool from the environment at each call, with limits set here and an idle count
 * shared by the whole process.
 */
#include "models/database/database.h"

#include <atomic>
#include <chrono>

#include "base/environment.h"

namespace models::database {
namespace {

std::atomic<int> keptIdleConnections{0};

}  // namespace

// Reaches only pools opened afterwards, since GetMysqlConn loads the count once per call.
void KeepIdleConnections(int count) { keptIdleConnections.store(count); }

std::expected<sqldb::Pool, sqldb::Error> GetMysqlConn() {
  auto setting = [](const char* name) { return base::LookupEnv(name).value_or(""); };
  auto password = base::LookupSecret("MYSQL_PASSWORD");
  // LookupSecret can fail, unlike the plain settings, where an unset one simply becomes empty.
  if (!password) return std::unexpected(sqldb::Error(password.error()));
  // "%s:%s@tcp(%s)/%s" of user, password, address and database.
  std::string dsn = setting("MYSQL_USER") + ":" + *password + "@tcp(" + setting("MYSQL_URL") +
                    ")/" + setting("MYSQL_DATABASE");
  auto pool = sqldb::Pool::Open("mysql", dsn);
  if (!pool) return std::unexpected(pool.error());
  pool->SetConnMaxLifetime(std::chrono::seconds(300));
  pool->SetMaxOpenConns(10);
  pool->SetMaxIdleConns(10);
  // Kept connections live no longer than a pool's connections may.
  pool->KeepIdleConns(keptIdleConnections.load(), std::chrono::seconds(300));
  return pool;
}

}  // namespace models::database
