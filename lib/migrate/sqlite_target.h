#pragma once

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
};

// An SQLite database file with the version table "schema_migrations".
//
// A statement that finds the file locked by another connection is tried again
// until it goes through; a commit that finds it locked fails, so that two
// writers never wait on each other.
class SqliteTarget {
 public:
  // Opens (creating when missing) the file and ensures the version table.
  static std::expected<SqliteTarget, std::string> Open(const std::string& path);

  SqliteTarget(SqliteTarget&&) noexcept;
  SqliteTarget& operator=(SqliteTarget&&) noexcept;
  ~SqliteTarget();

  // The recorded row; nothing when the table holds no row that reads as one.
  std::expected<std::optional<RecordedVersion>, std::string> ReadVersion();

  // Replaces the table's row by (version, dirty) in one transaction.
  std::expected<void, std::string> WriteVersion(int64_t version, bool dirty);

  // Runs every statement of `sql` in one transaction.
  std::expected<void, std::string> ExecuteInTransaction(std::string_view sql);

 private:
  struct Statements;
  SqliteTarget();

  std::expected<void, std::string> execute(std::string_view sql);
  std::expected<void, std::string> run(sqlite3_stmt* statement);
  std::string errorText(int code) const;
  std::expected<void, std::string> commitOrRollback();
  void rollback();

  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> statements_;
};

// SQLite's text for a failure: the code's text, the connection's message where
// it says more, and the code in parentheses.
std::string SqliteErrorText(sqlite3* db, int code);

}  // namespace migrate
