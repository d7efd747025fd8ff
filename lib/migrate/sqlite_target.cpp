/*
 * Keeps the version row and runs migration SQL over a single SQLite connection. Open creates the
 * table and compiles the fixed statements, which the other methods reuse through run; SQL from
 * outside goes through executeAll, which compiles each statement just before running it. Callers
 * put their changes between Begin and Commit or Rollback, and within that ReplaceVersion and
 * Execute each get a savepoint from undoable, so that one can fail without losing the rest. As the
 * SQL may itself end the transaction, its state is asked of SQLite and not kept in a member.
 */
#include "migrate/sqlite_target.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <utility>

namespace migrate {
namespace {

constexpr const char* kTable = "schema_migrations";

struct Finalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

}  // namespace

// Call this before anything else uses the connection, whose message describes its latest failure.
// A missing table reads "SQL logic error: no such table: t (1)". Without a connection the result
// is the code's own text and number.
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
  Statement begin, commit, rollback, remove, insert, select, savepoint, release, rollbackTo;
};

SqliteTarget::SqliteTarget() : statements_(std::make_unique<Statements>()) {}

// The source is left with neither connection nor statements, so it may be destroyed or assigned to
// but not used.
SqliteTarget::SqliteTarget(SqliteTarget&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}

SqliteTarget& SqliteTarget::operator=(SqliteTarget&& other) noexcept {
  if (this != &other) {
    // The old statements are finalized first, since sqlite3_close_v2 keeps a connection alive
    // while it still has statements.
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
  // A failed open usually still yields a handle; it supplies the message here and is closed by the
  // destructor of `target`.
  if (opened != SQLITE_OK) return std::unexpected(target.errorText(opened));
  sqlite3_extended_result_codes(target.db_, 1);
  // Set before the first statement runs, so that creating the table also waits for a lock.
  sqlite3_busy_timeout(target.db_, static_cast<int>(kBusyTimeout.count()));

  if (auto probe = target.executeAll("select 1"); !probe) return std::unexpected(probe.error());
  const std::string create =
      std::string("CREATE TABLE IF NOT EXISTS ") + kTable + " (version uint64,dirty bool);" +
      "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON " + kTable + " (version);";
  if (auto created = target.executeAll(create); !created) return std::unexpected(created.error());

  const std::pair<Statement*, std::string> texts[] = {
      // Immediate: the write lock is taken before anything is read, so the
      // busy time-out applies, and no reader waits to become a writer.
      {&target.statements_->begin, "begin immediate"},
      {&target.statements_->commit, "commit"},
      {&target.statements_->rollback, "rollback"},
      {&target.statements_->remove, std::string("DELETE FROM ") + kTable},
      {&target.statements_->insert,
       std::string("INSERT INTO ") + kTable + " (version, dirty) VALUES (?, ?)"},
      {&target.statements_->select,
       std::string("SELECT version, dirty FROM ") + kTable + " LIMIT 1"},
      {&target.statements_->savepoint, "savepoint migration_step"},
      {&target.statements_->release, "release migration_step"},
      {&target.statements_->rollbackTo, "rollback to migration_step"},
  };
  // Preparing looks up the table's name, so this has to follow its creation. If one fails, those
  // already stored are finalized with `target`.
  for (const auto& [slot, text] : texts) {
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v2(target.db_, text.c_str(), static_cast<int>(text.size() + 1),
                                        &statement, nullptr);
    if (code != SQLITE_OK) return std::unexpected(target.errorText(code));
    slot->reset(statement);
  }
  return target;
}

std::expected<void, std::string> SqliteTarget::executeAll(std::string_view sql) {
  // SQLite takes the length as an int, so the casts below rely on this bound.
  if (sql.size() >= static_cast<size_t>(INT_MAX)) {
    return std::unexpected(SqliteErrorText(nullptr, SQLITE_TOOBIG));
  }
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int code = sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &raw, &tail);
    if (code != SQLITE_OK) return std::unexpected(errorText(code));
    Statement statement(raw);
    // The tail points just past the statement compiled, so "CREATE TABLE a(x); -- done" takes two
    // turns: the first runs the CREATE, the second finds a comment and gets a null statement.
    // Later statements are compiled after earlier ones ran and can therefore use the tables those
    // created.
    next = tail;
    if (!statement) continue;  // blanks or a comment
    // A single step completes a statement that returns no rows. One that returns rows stops at its
    // first, which is dropped.
    code = sqlite3_step(statement.get());
    if (code != SQLITE_DONE && code != SQLITE_ROW) return std::unexpected(errorText(code));
  }
  return {};
}

std::expected<std::optional<RecordedVersion>, std::string> SqliteTarget::ReadVersion() {
  sqlite3_stmt* statement = statements_->select.get();
  const int code = sqlite3_step(statement);
  std::optional<RecordedVersion> recorded;
  if (code == SQLITE_ROW) {
    const bool wholeVersion = sqlite3_column_type(statement, 0) == SQLITE_INTEGER;
    const bool flag =
        sqlite3_column_type(statement, 1) == SQLITE_INTEGER &&
        (sqlite3_column_int64(statement, 1) == 0 || sqlite3_column_int64(statement, 1) == 1);
    // A row with a version that is no integer, or a flag other than 0 or 1, is reported like an
    // empty table: (7, 1) reads as version 7, dirty, but (7, 2) as nothing.
    if (wholeVersion && flag) {
      recorded = RecordedVersion{sqlite3_column_int64(statement, 0),
                                 sqlite3_column_int64(statement, 1) == 1};
    }
  } else if (code != SQLITE_DONE) {
    std::string error = errorText(code);
    sqlite3_reset(statement);
    return std::unexpected(std::move(error));
  }
  // Left standing on its row, the statement would keep its read lock on the file.
  sqlite3_reset(statement);
  return recorded;
}

std::expected<void, std::string> SqliteTarget::run(sqlite3_stmt* statement) {
  const int code = sqlite3_step(statement);
  if (code == SQLITE_DONE || code == SQLITE_ROW) {
    sqlite3_reset(statement);
    return {};
  }
  // The text is copied before the reset, which may change the connection's message.
  std::string error = errorText(code);
  sqlite3_reset(statement);
  return std::unexpected(std::move(error));
}

// Expects an open transaction. The error returned is that of `change` or of the release, never one
// from the undoing, whose results are ignored.
template <typename Change>
std::expected<void, std::string> SqliteTarget::undoable(Change change) {
  if (auto saved = run(statements_->savepoint.get()); !saved) return saved;
  auto changed = change();
  if (!InTransaction()) {
    // The statements ended the transaction themselves (a COMMIT or ROLLBACK of
    // their own, or an error that rolls back everything).
    if (changed) return std::unexpected("the statements ended the transaction they ran in");
    return changed;
  }
  // This also fails when the SQL committed and then began another transaction, because the
  // savepoint went with the first one.
  if (changed) changed = run(statements_->release.get());
  if (!changed) {
    run(statements_->rollbackTo.get());
    // Rolling back to a savepoint leaves it in place, so it still has to be released.
    run(statements_->release.get());
  }
  return changed;
}

std::expected<void, std::string> SqliteTarget::Begin() { return run(statements_->begin.get()); }

std::expected<void, std::string> SqliteTarget::ReplaceVersion(int64_t version, bool dirty) {
  return undoable([&]() -> std::expected<void, std::string> {
    sqlite3_stmt* insert = statements_->insert.get();
    sqlite3_bind_int64(insert, 1, version);
    sqlite3_bind_int(insert, 2, dirty ? 1 : 0);
    // The delete comes first because the unique index would refuse the same version again, as when
    // 5 goes from dirty to clean. It clears the whole table, leaving the single row that
    // ReadVersion expects. If the insert fails, the savepoint brings the old row back.
    if (auto removed = run(statements_->remove.get()); !removed) return removed;
    return run(insert);
  });
}

// A BEGIN within `sql` fails, as SQLite does not nest transactions, and the statements before it
// are undone.
std::expected<void, std::string> SqliteTarget::Execute(std::string_view sql) {
  return undoable([&] { return executeAll(sql); });
}

std::expected<void, std::string> SqliteTarget::Commit() {
  auto committed = run(statements_->commit.get());
  // A commit that fails, for instance on a lock, can leave the transaction open and the write lock
  // held. The caller gets the commit's error.
  if (!committed) Rollback();
  return committed;
}

void SqliteTarget::Rollback() {
  // A failed statement may already have ended the transaction.
  if (InTransaction()) run(statements_->rollback.get());
}

// SQLite turns autocommit off while a transaction is open and back on however it ends, including
// by an error that rolls everything back.
bool SqliteTarget::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace migrate
