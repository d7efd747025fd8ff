// One MySQL connection: connecting with the settings every connection has,
// and the errors of its commands. Inside the library only.
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "sqldb/connection_slots.h"
#include "sqldb/dsn.h"
#include "sqldb/error.h"

namespace sqldb::detail {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

struct Conn {
  Slot slot;
  std::size_t node = 0;  // its index in the pool's list
  MysqlPtr db;           // closed before its slot is given back
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  bool broken = false;
  // False once the client library reported an error on it: it may be out of
  // step with the server, so no later pool gets it.
  bool keepable = true;

  void close() {
    db.reset();
    slot.reset();
  }
};

// Sets the client library up once in the process.
void InitClientLibrary();

// Connects to one server, `address` being "host:port" or "[v6]:port". With
// `listed`, the server is a node of a list: connecting gives up sooner and a
// silent peer is noticed sooner. `nativeOnly` logs in with
// mysql_native_password, after the method the server asked for failed.
std::expected<MysqlPtr, Error> Connect(const Config& cfg, const std::string& address, bool listed,
                                       bool nativeOnly = false);

// Makes a connection that an earlier pool used as a new one again: no
// transaction, no statement, session settings as at log-in. False when the
// connection does not answer: it is of no further use.
bool ResetSession(const Config& cfg, MYSQL* db);

// Whether the client library's error number says the connection is gone.
bool IsConnectionLost(unsigned code);

}  // namespace sqldb::detail
