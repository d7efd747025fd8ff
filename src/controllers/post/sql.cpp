#include "controllers/post/sql.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "models/database/database.h"

namespace controllers::post {
namespace {

constexpr std::string_view kNotFound = "could not find the requested post";
constexpr std::string_view kChanged = "the post has been changed since that version";
// Fixed output: the misspelling stays as it is.
constexpr std::string_view kOpenFailedPrefix = "Erorr ";

constexpr std::string_view kReplace = "REPLACE INTO quillary.t_posts (name, content) VALUES (?, ?)";

// A database failure as the store reports it: a write the server rolled back
// for a concurrent one is a write conflict, anything else leaves the store
// unavailable.
StoreError fromDatabase(sqldb::Error error) {
  StoreError::Kind kind = error.ServerCode() == sqldb::kDeadlock ? StoreError::Kind::WriteConflict
                                                                 : StoreError::Kind::Unavailable;
  return {kind, std::string(std::move(error))};
}

std::unexpected<StoreError> failure(sqldb::Error error) {
  return std::unexpected(fromDatabase(std::move(error)));
}

std::unexpected<StoreError> failure(StoreError::Kind kind, std::string_view message) {
  return std::unexpected(StoreError{kind, std::string(message)});
}

// Prepares and runs one statement that returns no rows. The statement is
// released before this returns, so its connection goes back to the pool.
std::expected<void, sqldb::Error> execute(sqldb::Pool& pool, std::string_view sql,
                                          const std::vector<std::string_view>& params = {}) {
  auto statement = pool.Prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  return statement->Exec(params);
}

}  // namespace

std::expected<void, StoreError> ReplacePost(const Post& post) {
  auto pool = models::database::GetMysqlConn();
  if (!pool) return failure(pool.error());
  auto statement = pool->Prepare(kReplace);
  if (!statement) return failure(statement.error());
  auto written = statement->Exec({post.Name, post.Content});
  pool->Close();
  if (!written) return failure(written.error());
  return {};
}

std::expected<void, StoreError> ReplacePostIf(const Post& post, const WriteCondition& condition) {
  auto pool = models::database::GetMysqlConn();
  if (!pool) return failure(pool.error());
  // One connection carries the whole transaction: each statement below is
  // released before the next is prepared, so the next takes the same one.
  // Closing the pool on an early way out drops the connection, and the server
  // rolls the transaction back. No lifetime may retire the connection between
  // two statements: the rest would run outside the transaction, on a new one.
  pool->SetMaxOpenConns(1);
  pool->SetConnMaxLifetime(std::chrono::seconds(0));
  if (auto begun = execute(*pool, "START TRANSACTION"); !begun) return failure(begun.error());
  {
    auto statement = pool->Prepare(
        "SELECT p.content FROM quillary.t_posts p WHERE p.name = ? LIMIT 1 FOR UPDATE");
    if (!statement) return failure(statement.error());
    auto rows = statement->Query({post.Name});
    if (!rows) return failure(rows.error());
    std::optional<std::string> stored;
    if (rows->Next()) {
      if (auto scanned = rows->Scan(stored.emplace()); !scanned) return failure(scanned.error());
    } else if (auto failed = rows->Err(); !failed) {
      return failure(failed.error());
    }
    if (!condition(stored)) return failure(StoreError::Kind::VersionChanged, kChanged);
  }
  if (auto written = execute(*pool, kReplace, {post.Name, post.Content}); !written) {
    // Two writers that both found no row hold the same gap lock; the server
    // lets one of them write and refuses the other as a deadlock. For that
    // one the post has changed since the version it expected.
    if (written.error().ServerCode() == sqldb::kDeadlock) {
      return failure(StoreError::Kind::VersionChanged, kChanged);
    }
    return failure(written.error());
  }
  auto committed = execute(*pool, "COMMIT");
  pool->Close();
  if (!committed) return failure(committed.error());
  return {};
}

std::expected<SharedPost, StoreError> LoadPost(std::string_view name) {
  auto pool = models::database::GetMysqlConn();
  if (!pool) {
    base::WriteAll(STDERR_FILENO, std::string(kOpenFailedPrefix) + pool.error() + "\n");
    return failure(pool.error());
  }
  auto statement =
      pool->Prepare("SELECT p.name, p.content FROM quillary.t_posts p WHERE p.name = ? LIMIT 1;");
  if (!statement) return failure(statement.error());
  // Declared after the pool, the rows are closed before it on every way out.
  auto rows = statement->Query({name});
  if (!rows) return failure(rows.error());
  // Also when reading the first row failed: the reason is not looked at.
  if (!rows->Next()) return failure(StoreError::Kind::NotFound, kNotFound);
  Post post;
  if (auto scanned = rows->Scan(post.Name, post.Content); !scanned) {
    return failure(scanned.error());
  }
  return std::make_shared<const Post>(std::move(post));
}

}  // namespace controllers::post
