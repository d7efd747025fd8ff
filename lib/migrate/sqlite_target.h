#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace migrate {

// The row of the version table.
struct RecordedVersion {
  int64_t version = 0;
  bool dirty = false;

  bool operator==(const RecordedVersion&) const = default;
};

// An SQLite database file with the version table "schema_migrations".
//
// A statement that finds the file locked by another connection waits for it
// up to kBusyTimeout, then fails with "database is locked". Writes go through
// a transaction opened by Begin, which takes the file's write lock at once, so
// that two connections never wait on each other's read lock.
class SqliteTarget {
 public:
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // Opens (creating when missing) the file and ensures the version table.
  static std::expected<SqliteTarget, std::string> Open(const std::string& path);

  SqliteTarget(SqliteTarget&&) noexcept;
  SqliteTarget& operator=(SqliteTarget&&) noexcept;
  ~SqliteTarget();

  // The recorded row; nothing when the table holds no row that reads as one.
  std::expected<std::optional<RecordedVersion>, std::string> ReadVersion();

  // Opens a write transaction, holding the write lock until Commit or Rollback.
  std::expected<void, std::string> Begin();
  // Replaces the table's row by (version, dirty); on failure the old row stays.
  std::expected<void, std::string> ReplaceVersion(int64_t version, bool dirty);
  // Runs every statement of `sql`; on failure none of them has an effect and
  // the transaction goes on, unless `sql` itself ended it.
  std::expected<void, std::string> Execute(std::string_view sql);
  // Commits; on failure the transaction is rolled back.
  std::expected<void, std::string> Commit();
  void Rollback();
  // Whether a transaction is open; the statements of a file may have ended it.
  bool InTransaction() const;

 private:
  struct Statements;
  SqliteTarget();

  std::expected<void, std::string> executeAll(std::string_view sql);
  std::expected<void, std::string> run(sqlite3_stmt* statement);
  // Runs `change` between a savepoint and its release, rolled back to the
  // savepoint when it fails.
  template <typename Change>
  std::expected<void, std::string> undoable(Change change);
  std::string errorText(int code) const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> statements_;
};

// SQLite's text for a failure: the code's text, the connection's message where
// it says more, and the code in parentheses.
std::string SqliteErrorText(sqlite3* db, int code);

}  // namespace migrate
