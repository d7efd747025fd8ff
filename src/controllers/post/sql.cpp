#include "controllers/post/sql.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "controllers/post/history.h"
#include "controllers/post/text_room.h"
#include "models/database/database.h"
#include "sqldb/retry.h"

namespace controllers::post {
namespace {

constexpr std::string_view kNotFound = "could not find the requested post";
constexpr std::string_view kChanged = "the post has been changed since that version";
// Fixed output: the misspelling stays as it is.
constexpr std::string_view kOpenFailedPrefix = "Erorr ";

constexpr std::string_view kReplace = "REPLACE INTO quillary.t_posts (name, content) VALUES (?, ?)";
// A write that keeps versions and found no post inserts it: should another
// writer have stored one meanwhile, the insert fails rather than replace
// that text without keeping it, and the write is made again.
constexpr std::string_view kInsert = "INSERT INTO quillary.t_posts (name, content) VALUES (?, ?)";
// Such a write reads and locks committed rows only: a lock on the gap where
// a missing row would be is what made writers of new names deadlock.
constexpr std::string_view kReadCommitted = "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
// The text comes with the row only when it is short (see text_room.h).
const std::string& selectStatement() {
  static const std::string sql = "SELECT p.name, " + LengthAndShortText("p.content") +
                                 " FROM quillary.t_posts p WHERE p.name = ? LIMIT 1";
  return sql;
}
constexpr std::string_view kSelectContent =
    "SELECT p.content FROM quillary.t_posts p WHERE p.name = ? LIMIT 1";
// The version and size of the stored text, for a write that keeps the text it
// replaces but needs no condition: the server hashes the text (as ETag does),
// and the text itself never leaves it.
constexpr std::string_view kSelectTagForUpdate =
    "SELECT LEFT(SHA2(p.content, 256), 32), LENGTH(p.content) FROM quillary.t_posts p "
    "WHERE p.name = ? LIMIT 1 FOR UPDATE";
constexpr std::string_view kSelectForUpdate =
    "SELECT p.content FROM quillary.t_posts p WHERE p.name = ? LIMIT 1 FOR UPDATE";

// A cluster node that aborts a write's transaction for a concurrent write may
// say nothing of it to the next prepared statement, which then runs on its
// own. So the transaction runs with autocommit off, where such a statement
// only opens a new transaction, and it holds a savepoint: the savepoint is
// gone with the transaction it was made in, so releasing it before the
// commit fails when the statements since then ran anywhere else. Control
// statements go by the text protocol, on which the node reports the abort.
constexpr std::string_view kAutocommitOff = "SET autocommit = 0";
constexpr std::string_view kAutocommitOn = "SET autocommit = 1";
constexpr std::string_view kSavepoint = "SAVEPOINT write_attempt";
constexpr std::string_view kReleaseSavepoint = "RELEASE SAVEPOINT write_attempt";

using sqldb::Failure;
using sqldb::Stage;

// A database failure as the store reports it: a write that kept losing to
// concurrent ones is a write conflict, anything else leaves the store unavailable.
StoreError fromDatabase(Failure failed) {
  StoreError::Kind kind = sqldb::Classify(failed) == sqldb::Next::Again
                              ? StoreError::Kind::WriteConflict
                              : StoreError::Kind::Unavailable;
  bool lost = failed.error.ConnectionLost();
  return {kind, std::string(std::move(failed.error)), lost};
}

std::unexpected<StoreError> failure(Failure failed) {
  return std::unexpected(fromDatabase(std::move(failed)));
}

std::unexpected<StoreError> failure(StoreError::Kind kind, std::string_view message) {
  return std::unexpected(StoreError{kind, std::string(message)});
}

// Prepares and runs one statement that returns no rows, its errors tagged
// with `stage` once it is prepared. The statement is released before this
// returns, so its connection goes back to the pool.
std::expected<void, Failure> execute(sqldb::Pool& pool, std::string_view sql,
                                     const std::vector<std::string_view>& params,
                                     Stage stage = Stage::Execute) {
  auto statement = pool.Prepare(sql);
  if (!statement) return std::unexpected(Failure{statement.error(), Stage::Prepare});
  return sqldb::At(stage, statement->Exec(params));
}

// The first row of a read that sees every write acknowledged before it, its
// columns read into `columns`; false when there is none. A failure to read the
// row counts as none unless the node failed and another may do better.
template <typename... S>
std::expected<bool, Failure> causalRow(sqldb::Pool& pool, std::string_view sql,
                                       std::string_view name, S&... columns) {
  auto statement = pool.PrepareCausal(sql);
  if (!statement) return std::unexpected(Failure{statement.error(), Stage::Prepare});
  auto rows = statement->Query({name});
  if (!rows) return std::unexpected(Failure{rows.error(), Stage::Execute});
  if (!rows->Next()) {
    if (auto failed = rows->Err();
        !failed && failed.error().Node() != sqldb::NodeFault::None && pool.CanMoveOn()) {
      return std::unexpected(Failure{failed.error(), Stage::Fetch});
    }
    return false;
  }
  if (auto scanned = rows->Scan(columns...); !scanned) {
    return std::unexpected(Failure{scanned.error(), Stage::Fetch});
  }
  return true;
}

// The post of that name as the table holds it; none when there is no row, or
// when its text is long and found no room in `room`.
std::expected<std::optional<Post>, Failure> select(sqldb::Pool& pool, std::string_view name,
                                                   TextRoom& room) {
  Post post;
  std::string length;
  auto found = causalRow(pool, selectStatement(), name, post.Name, length, post.Content);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  std::size_t bytes = 0;
  std::from_chars(length.data(), length.data() + length.size(), bytes);
  if (bytes <= kShortText) return post;
  if (!room.Take(bytes)) return std::nullopt;
  found = causalRow(pool, kSelectContent, name, post.Content);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  // A write meanwhile may have made it longer.
  if (!room.Take(post.Content.size())) return std::nullopt;
  return post;
}

// Settles a write whose commit was in flight when its connection was lost, by
// reading the stored text on another node: written when it holds the text,
// which is then the write's own; none when it does not, and the write is made again.
std::expected<std::optional<bool>, Failure> landed(sqldb::Pool& pool, const Post& post) {
  TextRoom room(false);
  auto stored = select(pool, post.Name, room);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::optional<Post>& row = *stored;
  if (row.has_value() && row->Content == post.Content) return true;
  return std::nullopt;
}

// One run of a write's transaction: reads the stored text with a row lock,
// asks the condition (when there is one), keeps the replaced text in the
// history when it differs, and replaces it. True when written, false when the
// condition refused the stored text.
std::expected<bool, Failure> replaceInTransactionOnce(sqldb::Pool& pool, const Post& post,
                                                      const WriteCondition* condition,
                                                      std::string_view session) {
  bool keeps = KeepsVersions();
  std::vector<std::string_view> opening = {kAutocommitOff, "START TRANSACTION", kSavepoint};
  if (keeps) opening.insert(opening.begin() + 1, kReadCommitted);
  for (std::string_view statement : opening) {
    if (auto done = pool.Execute(statement); !done) {
      return std::unexpected(Failure{done.error(), Stage::Prepare});
    }
  }
  std::optional<std::string> stored;  // the stored text, when the condition needs it
  std::optional<std::string> storedTag;
  std::string storedBytes;
  {
    auto statement = pool.PrepareCausal(condition ? kSelectForUpdate : kSelectTagForUpdate);
    if (!statement) return std::unexpected(Failure{statement.error(), Stage::Prepare});
    auto rows = statement->Query({post.Name});
    if (!rows) return std::unexpected(Failure{rows.error(), Stage::Execute});
    if (rows->Next()) {
      std::string hex;
      auto scanned = condition ? rows->Scan(stored.emplace()) : rows->Scan(hex, storedBytes);
      if (!scanned) return std::unexpected(Failure{scanned.error(), Stage::Fetch});
      if (stored) {
        storedTag = ETag(*stored);
        storedBytes = std::to_string(stored->size());
      } else {
        storedTag = "\"" + hex + "\"";
      }
    }
    // Read to the end: an abort that comes while the row is sent takes the
    // end's place, and left unread it would go unnoticed with the statement.
    if (!rows->Next()) {
      if (auto failed = rows->Err(); !failed) {
        return std::unexpected(Failure{failed.error(), Stage::Fetch});
      }
    }
  }
  if (condition && !(*condition)(stored)) return false;
  const std::string writtenTag = keeps ? ETag(post.Content) : std::string();
  bool replacesAnother = storedTag && (stored ? *stored != post.Content : *storedTag != writtenTag);
  if (replacesAnother && keeps) {
    // A session's own text of moments ago is one of its saves in a row.
    auto own = WrittenByRecently(pool, post.Name, session, *storedTag);
    if (!own) return std::unexpected(Failure{own.error(), Stage::Execute});
    if (!*own) {
      if (auto kept = KeepReplaced(pool, post.Name, *storedTag, storedBytes); !kept) {
        return std::unexpected(Failure{kept.error(), Stage::Execute});
      }
    }
  }
  std::string_view write = keeps && !storedTag ? kInsert : kReplace;
  if (auto written = execute(pool, write, {post.Name, post.Content}); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (keeps) {
    if (auto noted = NoteWriter(pool, post.Name, session, writtenTag); !noted) {
      return std::unexpected(Failure{noted.error(), Stage::Execute});
    }
  }
  if (auto whole = pool.Execute(kReleaseSavepoint); !whole) {
    return std::unexpected(Failure{whole.error(), Stage::Execute});
  }
  if (auto committed = pool.Execute("COMMIT"); !committed) {
    return std::unexpected(Failure{committed.error(), Stage::Commit});
  }
  return true;
}

// A write in a transaction of its own, made again whole when it lost to a
// concurrent one; with a condition, only when the condition accepts the stored text.
std::expected<void, StoreError> replaceInTransaction(const Post& post,
                                                     const WriteCondition* condition,
                                                     std::string_view session) {
  auto pool = models::database::GetMysqlConn();
  if (!pool) return failure(Failure{pool.error()});
  // One connection carries the whole transaction: each statement below is
  // released before the next is prepared, so the next takes the same one.
  // Closing the pool on an early way out drops the connection, and the server
  // rolls the transaction back. No lifetime may retire the connection between
  // two statements: the rest would run outside the transaction, on a new one.
  // A connection that failed is dropped, and the next attempt takes a new one.
  pool->SetMaxOpenConns(1);
  pool->SetConnMaxLifetime(std::chrono::seconds(0));
  auto written = sqldb::Retry<bool>(
      *pool,
      [&]() -> std::expected<bool, Failure> {
        auto once = replaceInTransactionOnce(*pool, post, condition, session);
        if (!once && once.error().error.Node() == sqldb::NodeFault::None) {
          // On a connection that works on, whatever the attempt left open is
          // undone (a duplicate key rolls back only its statement), and each
          // statement commits on its own again, as the reads after it expect.
          (void)pool->Execute("ROLLBACK");
          (void)pool->Execute(kAutocommitOn);
        }
        return once;
      },
      [&] { return landed(*pool, post); });
  pool->Close();
  if (written && *written) return {};
  // Refused by the condition, or, for a conditional write, lost to concurrent
  // writers every round: the post has changed since the version it expected.
  if (written || (condition && sqldb::Classify(written.error()) == sqldb::Next::Again)) {
    return failure(StoreError::Kind::VersionChanged, kChanged);
  }
  return failure(std::move(written.error()));
}

}  // namespace

std::expected<void, StoreError> ReplacePost(const Post& post, std::string_view session) {
  // A write that keeps the text it replaces needs the stored text and a transaction.
  if (KeepsVersions()) return replaceInTransaction(post, nullptr, session);
  auto pool = models::database::GetMysqlConn();
  if (!pool) return failure(Failure{pool.error()});
  // The statement commits as it runs.
  auto written = sqldb::Retry<bool>(
      *pool,
      [&]() -> std::expected<bool, Failure> {
        auto replaced = execute(*pool, kReplace, {post.Name, post.Content}, Stage::Commit);
        if (!replaced) return std::unexpected(std::move(replaced.error()));
        return true;
      },
      [&] { return landed(*pool, post); });
  pool->Close();
  if (!written) return failure(std::move(written.error()));
  return {};
}

std::expected<void, StoreError> ReplacePostIf(const Post& post, const WriteCondition& condition,
                                              std::string_view session) {
  return replaceInTransaction(post, &condition, session);
}

std::expected<SharedPost, StoreError> LoadPost(std::string_view name, TextRoom& room) {
  auto pool = models::database::GetMysqlConn();
  if (!pool) {
    base::WriteAll(STDERR_FILENO, std::string(kOpenFailedPrefix) + pool.error() + "\n");
    return failure(Failure{pool.error()});
  }
  auto found = sqldb::Retry<std::optional<Post>>(*pool, [&] { return select(*pool, name, room); });
  pool->Close();
  if (!found) return failure(std::move(found.error()));
  if (room.Wanted() != 0) return SharedPost();
  std::optional<Post>& row = *found;
  if (!row.has_value()) return failure(StoreError::Kind::NotFound, kNotFound);
  return std::make_shared<const Post>(std::move(*row));
}

}  // namespace controllers::post
