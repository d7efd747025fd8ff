#include "migrate/sqlite_target.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

namespace migrate {
namespace {

constexpr const char* kTable = "schema_migrations";

struct Finalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

bool isBusy(int code) { return (code & 0xff) == SQLITE_BUSY; }

// Waits a little longer after each failed try, up to a few milliseconds, so
// that a long transaction of another connection does not make us spin.
class Backoff {
 public:
  void Wait() {
    std::this_thread::sleep_for(delay_);
    delay_ = std::min(delay_ * 2, std::chrono::microseconds(5000));
  }

 private:
  std::chrono::microseconds delay_{50};
};

// Steps until the statement is done or yields its first row; a locked file
// means trying again.
int stepRetrying(sqlite3_stmt* statement) {
  Backoff backoff;
  for (;;) {
    const int code = sqlite3_step(statement);
    if (!isBusy(code)) return code;
    sqlite3_reset(statement);
    backoff.Wait();
  }
}

}  // namespace

std::string SqliteErrorText(sqlite3* db, int code) {
  std::string text = sqlite3_errstr(code);
  if (db != nullptr) {
    const char* message = sqlite3_errmsg(db);
    if (message != nullptr && text != message) {
      text += ": ";
      text += message;
    }
  }
  text += " (" + std::to_string(code) + ")";
  return text;
}

struct SqliteTarget::Statements {
  Statement begin, commit, rollback, remove, insert, select;
};

SqliteTarget::SqliteTarget() : statements_(std::make_unique<Statements>()) {}

SqliteTarget::SqliteTarget(SqliteTarget&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}

SqliteTarget& SqliteTarget::operator=(SqliteTarget&& other) noexcept {
  if (this != &other) {
    statements_.reset();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

SqliteTarget::~SqliteTarget() {
  statements_.reset();  // statements go before their connection
  sqlite3_close_v2(db_);
}

std::string SqliteTarget::errorText(int code) const { return SqliteErrorText(db_, code); }

std::expected<SqliteTarget, std::string> SqliteTarget::Open(const std::string& path) {
  SqliteTarget target;
  const int opened =
      sqlite3_open_v2(path.c_str(), &target.db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE, nullptr);
  if (opened != SQLITE_OK) return std::unexpected(target.errorText(opened));
  sqlite3_extended_result_codes(target.db_, 1);

  if (auto probe = target.execute("select 1"); !probe) return std::unexpected(probe.error());
  const std::string create =
      std::string("CREATE TABLE IF NOT EXISTS ") + kTable + " (version uint64,dirty bool);" +
      "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON " + kTable + " (version);";
  if (auto created = target.execute(create); !created) return std::unexpected(created.error());

  const std::pair<Statement*, std::string> texts[] = {
      {&target.statements_->begin, "begin"},
      {&target.statements_->commit, "commit"},
      {&target.statements_->rollback, "rollback"},
      {&target.statements_->remove, std::string("DELETE FROM ") + kTable},
      {&target.statements_->insert,
       std::string("INSERT INTO ") + kTable + " (version, dirty) VALUES (?, ?)"},
      {&target.statements_->select,
       std::string("SELECT version, dirty FROM ") + kTable + " LIMIT 1"},
  };
  for (const auto& [slot, text] : texts) {
    sqlite3_stmt* statement = nullptr;
    Backoff backoff;
    int code;
    while (
        isBusy(code = sqlite3_prepare_v2(target.db_, text.c_str(),
                                         static_cast<int>(text.size() + 1), &statement, nullptr))) {
      backoff.Wait();
    }
    if (code != SQLITE_OK) return std::unexpected(target.errorText(code));
    slot->reset(statement);
  }
  return target;
}

std::expected<void, std::string> SqliteTarget::execute(std::string_view sql) {
  if (sql.size() >= static_cast<size_t>(INT_MAX)) {
    return std::unexpected(SqliteErrorText(nullptr, SQLITE_TOOBIG));
  }
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    Backoff backoff;
    int code;
    while (
        isBusy(code = sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &raw, &tail))) {
      backoff.Wait();
    }
    if (code != SQLITE_OK) return std::unexpected(errorText(code));
    Statement statement(raw);
    next = tail;
    if (!statement) continue;  // blanks or a comment
    code = stepRetrying(statement.get());
    if (code != SQLITE_DONE && code != SQLITE_ROW) return std::unexpected(errorText(code));
  }
  return {};
}

void SqliteTarget::rollback() {
  // A failed statement may already have ended the transaction.
  if (sqlite3_get_autocommit(db_)) return;
  sqlite3_stmt* statement = statements_->rollback.get();
  stepRetrying(statement);
  sqlite3_reset(statement);
}

std::expected<void, std::string> SqliteTarget::commitOrRollback() {
  sqlite3_stmt* statement = statements_->commit.get();
  // No retry here: while another connection reads, waiting for it could wait
  // on a connection that waits for us.
  const int code = sqlite3_step(statement);
  if (code == SQLITE_DONE) {
    sqlite3_reset(statement);
    return {};
  }
  std::string error = errorText(code);
  sqlite3_reset(statement);
  rollback();
  return std::unexpected(std::move(error));
}

std::expected<std::optional<RecordedVersion>, std::string> SqliteTarget::ReadVersion() {
  sqlite3_stmt* statement = statements_->select.get();
  const int code = stepRetrying(statement);
  std::optional<RecordedVersion> recorded;
  if (code == SQLITE_ROW) {
    const bool wholeVersion = sqlite3_column_type(statement, 0) == SQLITE_INTEGER;
    const bool flag =
        sqlite3_column_type(statement, 1) == SQLITE_INTEGER &&
        (sqlite3_column_int64(statement, 1) == 0 || sqlite3_column_int64(statement, 1) == 1);
    if (wholeVersion && flag) {
      recorded = RecordedVersion{sqlite3_column_int64(statement, 0),
                                 sqlite3_column_int64(statement, 1) == 1};
    }
  } else if (code != SQLITE_DONE) {
    std::string error = errorText(code);
    sqlite3_reset(statement);
    return std::unexpected(std::move(error));
  }
  sqlite3_reset(statement);
  return recorded;
}

std::expected<void, std::string> SqliteTarget::run(sqlite3_stmt* statement) {
  const int code = stepRetrying(statement);
  if (code == SQLITE_DONE || code == SQLITE_ROW) {
    sqlite3_reset(statement);
    return {};
  }
  std::string error = errorText(code);
  sqlite3_reset(statement);
  return std::unexpected(std::move(error));
}

std::expected<void, std::string> SqliteTarget::WriteVersion(int64_t version, bool dirty) {
  sqlite3_stmt* insert = statements_->insert.get();
  sqlite3_bind_int64(insert, 1, version);
  sqlite3_bind_int(insert, 2, dirty ? 1 : 0);
  auto written = run(statements_->begin.get());
  if (written) written = run(statements_->remove.get());
  if (written) written = run(insert);
  if (!written) {
    rollback();
    return written;
  }
  return commitOrRollback();
}

std::expected<void, std::string> SqliteTarget::ExecuteInTransaction(std::string_view sql) {
  auto done = run(statements_->begin.get());
  if (done) done = execute(sql);
  if (!done) {
    rollback();
    return done;
  }
  return commitOrRollback();
}

}  // namespace migrate
