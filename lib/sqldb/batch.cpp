// The pool's commands over the text protocol: one statement, or a batch of
// them in one round trip.
#include "sqldb/pool.h"
#include "sqldb/pool_state.h"

namespace sqldb {

// Once a connection is acquired, success and failure both run down to the single release at the
// end.
std::expected<void, Error> Pool::Execute(std::string_view sql) {
  if (!state_) return std::unexpected(std::string(detail::kClosed));
  auto acquired = state_->acquire();
  if (!acquired) return std::unexpected(acquired.error());
  std::shared_ptr<detail::Conn> conn = std::move(*acquired);
  std::expected<void, Error> done;
  MYSQL* db = conn->db.get();
  if (mysql_real_query(db, sql.data(), sql.size()) != 0) {
    // Built before the release, while the number and text in db still belong to this statement.
    done = std::unexpected(detail::CommandError(*state_, *conn, mysql_errno(db), mysql_error(db)));
  } else if (MYSQL_RES* result = mysql_store_result(db)) {
    mysql_free_result(result);  // a statement of this kind has none; any is dropped
  }
  state_->release(conn);
  return done;
}

std::expected<Batch, BatchFailure> Pool::ExecuteBatch(std::string_view sql,
                                                      const std::vector<std::string_view>& params) {
  if (!state_) return std::unexpected(BatchFailure{std::string(detail::kClosed)});
  auto acquired = state_->acquire();
  if (!acquired) return std::unexpected(BatchFailure{acquired.error()});
  std::shared_ptr<detail::Conn> conn = std::move(*acquired);
  MYSQL* db = conn->db.get();
  std::size_t statement = 0;
  auto failed = [&]() -> std::unexpected<BatchFailure> {
    Error error = detail::CommandError(*state_, *conn, mysql_errno(db), mysql_error(db));
    state_->release(conn);
    return std::unexpected(BatchFailure{std::move(error), statement});
  };

  std::string text;
  std::size_t length = sql.size();
  // Room for each parameter's worst case: 8 bytes for _binary', two for every byte, the escaper's
  // terminator and the closing quote. The parameter a'b reserves 16 bytes and ends as
  // _binary'a\'b', which is 13.
  for (std::string_view param : params) length += 2 * param.size() + 10;
  text.reserve(length);
  std::size_t next = 0;
  // Each ? byte counts as a placeholder, even one inside a string literal.
  for (char c : sql) {
    if (c != '?') {
      text.push_back(c);
      continue;
    }
    if (next == params.size()) {
      state_->release(conn);
      return std::unexpected(BatchFailure{std::string("sql: more \"?\" than arguments")});
    }
    std::string_view param = params[next++];
    text += "_binary'";
    std::size_t at = text.size();
    // mysql_real_escape_string ends its output with a zero byte, hence the extra one; the resize
    // after it cuts back to the bytes written.
    text.resize(at + 2 * param.size() + 1);
    unsigned long written = mysql_real_escape_string(db, text.data() + at, param.data(),
                                                     static_cast<unsigned long>(param.size()));
    text.resize(at + written);
    text.push_back('\'');
  }
  if (next != params.size()) {
    state_->release(conn);
    return std::unexpected(BatchFailure{std::string("sql: fewer \"?\" than arguments")});
  }

  Batch rows;
  if (mysql_real_query(db, text.data(), text.size()) != 0) return failed();
  for (;;) {
    BatchRows& answered = rows.emplace_back();
    // Null means either a statement without rows or a failed transfer; mysql_field_count tells
    // them apart.
    if (MYSQL_RES* result = mysql_store_result(db)) {
      unsigned columns = mysql_num_fields(result);
      while (MYSQL_ROW row = mysql_fetch_row(result)) {
        unsigned long* lengths = mysql_fetch_lengths(result);
        std::vector<std::string>& got = answered.emplace_back();
        for (unsigned i = 0; i < columns; ++i) {
          got.emplace_back(row[i] ? std::string(row[i], lengths[i]) : std::string());
        }
      }
      mysql_free_result(result);
    } else if (mysql_field_count(db) != 0) {
      return failed();  // the rows did not come whole
    }
    ++statement;
    // 0 means another result follows, -1 that none is left, more than 0 that the next statement
    // failed. The count has already moved on, so if the second of three fails, statement is 1.
    // Stopping while results are pending would leave the connection out of step for its next
    // command.
    int more = mysql_next_result(db);
    if (more > 0) return failed();
    if (more < 0) break;
  }
  state_->release(conn);
  return rows;
}

}  // namespace sqldb
