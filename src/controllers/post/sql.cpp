#include "controllers/post/sql.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/fd.h"
#include "controllers/post/history.h"
#include "models/database/database.h"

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
constexpr std::string_view kSelect =
    "SELECT p.name, p.content FROM quillary.t_posts p WHERE p.name = ? LIMIT 1;";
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

// A write that lost to a concurrent one (a deadlock, or a cluster refusing it
// at certification) is made again, whole, at most this many more times.
constexpr int kConflictRetries = 3;

// Whether the server rolled the write's transaction back for a concurrent
// one: it said so (a deadlock, or a cluster's refusal at certification), or
// the savepoint made at the transaction's start is gone.
bool lostToAnother(const sqldb::Error& error) {
  return error.ServerCode() == sqldb::kDeadlock || error.ServerCode() == sqldb::kNoSuchSavepoint;
}

// A database failure as the store reports it: a write the server rolled back
// for a concurrent one is a write conflict, anything else leaves the store
// unavailable.
StoreError fromDatabase(sqldb::Error error) {
  StoreError::Kind kind =
      lostToAnother(error) ? StoreError::Kind::WriteConflict : StoreError::Kind::Unavailable;
  bool lost = error.ConnectionLost();
  return {kind, std::string(std::move(error)), lost};
}

std::unexpected<StoreError> failure(sqldb::Error error) {
  return std::unexpected(fromDatabase(std::move(error)));
}

std::unexpected<StoreError> failure(StoreError::Kind kind, std::string_view message) {
  return std::unexpected(StoreError{kind, std::string(message)});
}

// Whether a failed attempt may be made again on another node: the failure
// was the node's, and the pool still has a node that did not fail.
bool movesOn(const sqldb::Error& error, const sqldb::Pool& pool) {
  return error.Node() != sqldb::NodeFault::None && pool.CanMoveOn();
}

// Two writers that keep colliding part after a pause of a few milliseconds,
// longer at each round and different for each.
void pauseAfterConflict(int round) {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int> ms(1, 10 * round);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
}

// Prepares and runs one statement that returns no rows. The statement is
// released before this returns, so its connection goes back to the pool.
std::expected<void, sqldb::Error> execute(sqldb::Pool& pool, std::string_view sql,
                                          const std::vector<std::string_view>& params = {}) {
  auto statement = pool.Prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  return statement->Exec(params);
}

// The post of that name as the table holds it, read so that it reflects every
// write acknowledged before; none when there is no row. A failure to read the
// first row counts as no row unless another node may do better.
std::expected<std::optional<Post>, sqldb::Error> select(sqldb::Pool& pool, std::string_view name) {
  auto statement = pool.PrepareCausal(kSelect);
  if (!statement) return std::unexpected(statement.error());
  auto rows = statement->Query({name});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    if (auto failed = rows->Err(); !failed && movesOn(failed.error(), pool)) {
      return std::unexpected(failed.error());
    }
    return std::nullopt;
  }
  Post post;
  if (auto scanned = rows->Scan(post.Name, post.Content); !scanned) {
    return std::unexpected(scanned.error());
  }
  return post;
}

// A failed attempt at a write, and whether the write may have landed all the
// same (the connection was lost once the statement that commits it was sent).
struct Failed {
  sqldb::Error error;
  bool inDoubt = false;
};

std::expected<void, Failed> replaceOnce(sqldb::Pool& pool, const Post& post) {
  auto statement = pool.Prepare(kReplace);
  if (!statement) return std::unexpected(Failed{statement.error()});
  auto written = statement->Exec({post.Name, post.Content});
  if (!written) {
    bool inDoubt = written.error().Node() == sqldb::NodeFault::Lost;
    return std::unexpected(Failed{written.error(), inDoubt});
  }
  return {};
}

// One run of a write's transaction: reads the stored text with a row lock,
// asks the condition (when there is one), keeps the replaced text in the
// history when it differs, and replaces it. The condition's refusal is the
// only StoreError; a failure of the database is the other alternative.
std::expected<void, std::variant<StoreError, Failed>> replaceInTransactionOnce(
    sqldb::Pool& pool, const Post& post, const WriteCondition* condition) {
  using Outcome = std::variant<StoreError, Failed>;
  auto databaseFailure = [](sqldb::Error error, bool inDoubt = false) {
    return std::unexpected(Outcome(Failed{std::move(error), inDoubt}));
  };
  bool keeps = KeepsVersions();
  std::vector<std::string_view> opening = {kAutocommitOff, "START TRANSACTION", kSavepoint};
  if (keeps) opening.insert(opening.begin() + 1, kReadCommitted);
  for (std::string_view statement : opening) {
    if (auto done = pool.Execute(statement); !done) return databaseFailure(done.error());
  }
  std::optional<std::string> stored;  // the stored text, when the condition needs it
  std::optional<std::string> storedTag;
  std::string storedBytes;
  {
    auto statement = pool.PrepareCausal(condition ? kSelectForUpdate : kSelectTagForUpdate);
    if (!statement) return databaseFailure(statement.error());
    auto rows = statement->Query({post.Name});
    if (!rows) return databaseFailure(rows.error());
    if (rows->Next()) {
      std::string hex;
      auto scanned = condition ? rows->Scan(stored.emplace()) : rows->Scan(hex, storedBytes);
      if (!scanned) return databaseFailure(scanned.error());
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
      if (auto failed = rows->Err(); !failed) return databaseFailure(failed.error());
    }
  }
  if (condition && !(*condition)(stored)) {
    return std::unexpected(
        Outcome(StoreError{StoreError::Kind::VersionChanged, std::string(kChanged)}));
  }
  bool replacesAnother =
      storedTag && (stored ? *stored != post.Content : *storedTag != ETag(post.Content));
  if (replacesAnother && keeps) {
    if (auto kept = KeepReplaced(pool, post.Name, *storedTag, storedBytes); !kept) {
      return databaseFailure(kept.error());
    }
  }
  std::string_view write = keeps && !storedTag ? kInsert : kReplace;
  if (auto written = execute(pool, write, {post.Name, post.Content}); !written) {
    return databaseFailure(written.error());
  }
  if (auto whole = pool.Execute(kReleaseSavepoint); !whole) return databaseFailure(whole.error());
  if (auto committed = pool.Execute("COMMIT"); !committed) {
    return databaseFailure(committed.error(), committed.error().Node() == sqldb::NodeFault::Lost);
  }
  return {};
}

// Settles a write whose outcome is unknown by reading the stored text on
// another node: true when it holds the written text, which is then the
// write's own. An error when that read fails too.
std::expected<bool, sqldb::Error> landed(sqldb::Pool& pool, const Post& post) {
  auto stored = select(pool, post.Name);
  if (!stored) return std::unexpected(stored.error());
  const std::optional<Post>& row = *stored;
  return row.has_value() && row->Content == post.Content;
}

// A write in a transaction of its own, made again whole when it lost to a
// concurrent one; with a condition, only when the condition accepts the stored text.
std::expected<void, StoreError> replaceInTransaction(const Post& post,
                                                     const WriteCondition* condition) {
  auto pool = models::database::GetMysqlConn();
  if (!pool) return failure(pool.error());
  // One connection carries the whole transaction: each statement below is
  // released before the next is prepared, so the next takes the same one.
  // Closing the pool on an early way out drops the connection, and the server
  // rolls the transaction back. No lifetime may retire the connection between
  // two statements: the rest would run outside the transaction, on a new one.
  // A connection that failed is dropped, and the next attempt takes a new one.
  pool->SetMaxOpenConns(1);
  pool->SetConnMaxLifetime(std::chrono::seconds(0));
  int conflicts = 0;
  bool inDoubt = false;
  for (;;) {
    Failed attempt;
    if (inDoubt) {
      auto settled = landed(*pool, post);
      if (settled && *settled) break;
      if (settled) {
        inDoubt = false;
        continue;
      }
      attempt = {settled.error(), true};
    } else if (auto written = replaceInTransactionOnce(*pool, post, condition); written) {
      break;
    } else if (auto* refused = std::get_if<StoreError>(&written.error())) {
      return std::unexpected(std::move(*refused));
    } else {
      attempt = std::move(std::get<Failed>(written.error()));
      if (attempt.error.Node() == sqldb::NodeFault::None) {
        // On a connection that works on, whatever the attempt left open is
        // undone (a duplicate key rolls back only its statement), and each
        // statement commits on its own again, as the reads after it expect.
        (void)pool->Execute("ROLLBACK");
        (void)pool->Execute(kAutocommitOn);
      }
    }
    if (lostToAnother(attempt.error) || attempt.error.ServerCode() == sqldb::kDuplicateKey) {
      if (conflicts < kConflictRetries) {
        pauseAfterConflict(++conflicts);
        continue;
      }
      // Two writers that both found no row hold the same gap lock (or, keeping
      // versions, both insert it); the server lets one of them write and
      // refuses the other, every round.
      // For a conditional one the post has changed since the version it expected.
      if (condition) return failure(StoreError::Kind::VersionChanged, kChanged);
      return failure(std::move(attempt.error));
    }
    if (!movesOn(attempt.error, *pool)) return failure(std::move(attempt.error));
    inDoubt = attempt.inDoubt;
  }
  pool->Close();
  return {};
}

}  // namespace

std::expected<void, StoreError> ReplacePost(const Post& post) {
  // A write that keeps the text it replaces needs the stored text and a transaction.
  if (KeepsVersions()) return replaceInTransaction(post, nullptr);
  auto pool = models::database::GetMysqlConn();
  if (!pool) return failure(pool.error());
  int conflicts = 0;
  bool inDoubt = false;
  for (;;) {
    Failed attempt;
    if (inDoubt) {
      auto settled = landed(*pool, post);
      if (settled && *settled) break;
      if (settled) {
        inDoubt = false;
        continue;
      }
      attempt = {settled.error(), true};
    } else if (auto written = replaceOnce(*pool, post); written) {
      break;
    } else {
      attempt = std::move(written.error());
    }
    if (attempt.error.ServerCode() == sqldb::kDeadlock && conflicts < kConflictRetries) {
      pauseAfterConflict(++conflicts);
      continue;
    }
    if (!movesOn(attempt.error, *pool)) return failure(std::move(attempt.error));
    inDoubt = attempt.inDoubt;
  }
  pool->Close();
  return {};
}

std::expected<void, StoreError> ReplacePostIf(const Post& post, const WriteCondition& condition) {
  return replaceInTransaction(post, &condition);
}

std::expected<SharedPost, StoreError> LoadPost(std::string_view name) {
  auto pool = models::database::GetMysqlConn();
  if (!pool) {
    base::WriteAll(STDERR_FILENO, std::string(kOpenFailedPrefix) + pool.error() + "\n");
    return failure(pool.error());
  }
  for (;;) {
    auto found = select(*pool, name);
    if (found) {
      std::optional<Post>& row = *found;
      if (!row.has_value()) return failure(StoreError::Kind::NotFound, kNotFound);
      return std::make_shared<const Post>(std::move(*row));
    }
    if (!movesOn(found.error(), *pool)) return failure(found.error());
  }
}

}  // namespace controllers::post
