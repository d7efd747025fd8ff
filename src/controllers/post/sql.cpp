#include "controllers/post/sql.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "controllers/post/claims.h"
#include "controllers/post/edit_key.h"
#include "controllers/post/text_room.h"
#include "controllers/post/transaction.h"
#include "models/database/database.h"
#include "sqldb/retry.h"

namespace controllers::post {
namespace {

constexpr std::string_view kNotFound = "could not find the requested post";
// Fixed output: the misspelling stays as it is.
constexpr std::string_view kOpenFailedPrefix = "Erorr ";

constexpr std::string_view kReplace = "REPLACE INTO quillary.t_posts (name, content) VALUES (?, ?)";
// The write of one statement while names may be claimed: it replaces the
// post only when the name has no key or the presented one (its hash), and the
// count of rows it touched tells which.
constexpr std::string_view kReplaceUnlessClaimed =
    "REPLACE INTO quillary.t_posts (name, content) SELECT ?, ? FROM DUAL "
    "WHERE NOT EXISTS (SELECT 1 FROM quillary.t_edit_keys k WHERE k.name = ?) "
    "OR EXISTS (SELECT 1 FROM quillary.t_edit_keys k WHERE k.name = ? AND k.key_hash = UNHEX(?)); "
    "SELECT ROW_COUNT()";
// A write that keeps versions and found no post inserts it: should another
// writer have stored one meanwhile, the insert fails rather than replace
// that text without keeping it, and the write is made again.
constexpr std::string_view kInsert = "INSERT INTO quillary.t_posts (name, content) VALUES (?, ?)";
// The text comes with the row only when it is short (see text_room.h).
const std::string& selectStatement() {
  static const std::string sql = "SELECT p.name, " + LengthAndShortText("p.content") +
                                 " FROM quillary.t_posts p WHERE p.name = ? LIMIT 1";
  return sql;
}
constexpr std::string_view kSelectContent =
    "SELECT p.content FROM quillary.t_posts p WHERE p.name = ? LIMIT 1";

// A write's transaction takes two round trips to the server: the first opens
// it, reads the stored version with a row lock and what the history needs;
// the second writes and commits. (A write without a condition or a history
// is one statement, one round trip.) Each round trip is a batch of statements
// over the text protocol, every value a parameter that the client library
// escapes; transaction.h has the statements that open and close it.
//
// A text up to this size goes in the batch that writes it. A longer one is
// written by a prepared statement, in its bytes as they are: escaping it and
// parsing it back would cost both sides more than the two round trips saved
// (and the batch must fit the server's packet limit).
constexpr std::size_t kBatchedTextBytes = 64 << 10;

using sqldb::Failure;
using sqldb::Stage;
using transaction::kAutocommitOff;
using transaction::kAutocommitOn;
using transaction::kReadCommitted;
using transaction::kReleaseSavepoint;
using transaction::kSavepoint;
using transaction::kSelectTagForUpdate;
using transaction::kStart;
using transaction::kVersionChanged;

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
  TextRoom room(nullptr);
  auto stored = select(pool, post.Name, room);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::optional<Post>& row = *stored;
  if (row.has_value() && row->Content == post.Content) return true;
  return std::nullopt;
}

// A table that a write goes on without when it is missing.
enum class optionalTable { Versions, Sessions, Keys };

void noteMissing(History& history, Claims& claims, optionalTable table) {
  switch (table) {
    case optionalTable::Versions:
      return history.NoteTableMissing(HistoryTable::Versions);
    case optionalTable::Sessions:
      return history.NoteTableMissing(HistoryTable::Sessions);
    case optionalTable::Keys:
      return claims.NoteTableMissing();
  }
}

// The statements of one round trip and their values, and which of them are
// on a table the write may go on without.
struct batch {
  std::string sql;
  std::vector<std::string_view> params;
  std::vector<std::optional<optionalTable>> tables;

  // Adds a statement; its place in the batch.
  std::size_t add(std::string_view statement, std::initializer_list<std::string_view> values = {},
                  std::optional<optionalTable> table = std::nullopt) {
    if (!sql.empty()) sql += "; ";
    sql += statement;
    params.insert(params.end(), values);
    tables.push_back(table);
    return tables.size() - 1;
  }
  bool empty() const { return tables.empty(); }
};

// Runs a round trip. Its failure is at the commit's stage when it came at the
// statement `commitAt` or when the connection was lost on the way there,
// since the commit may then have run. A table of the history found missing is
// told in `missing`.
std::expected<sqldb::Batch, Failure> send(sqldb::Pool& pool, const batch& statements,
                                          std::optional<std::size_t> commitAt,
                                          std::optional<optionalTable>& missing) {
  auto answered = pool.ExecuteBatch(statements.sql, statements.params);
  if (answered) return std::move(*answered);
  sqldb::BatchFailure& failed = answered.error();
  if (failed.error.ServerCode() == sqldb::kNoSuchTable &&
      failed.statement < statements.tables.size()) {
    missing = statements.tables[failed.statement];
  }
  bool mayHaveCommitted =
      commitAt && (failed.statement >= *commitAt || failed.error.Node() == sqldb::NodeFault::Lost);
  return std::unexpected(
      Failure{std::move(failed.error), mayHaveCommitted ? Stage::Commit : Stage::Execute});
}

// Whether the name's keys, the rows of kSelectKeysForUpdate, refuse the
// presented key (its hash): the name is claimed, and it is none of its keys.
bool keysRefuse(const sqldb::BatchRows& rows, std::string_view presented) {
  std::vector<std::string> keys;
  for (const auto& row : rows) {
    if (!row.empty()) keys.push_back(row.front());
  }
  return !keys.empty() && !KeyMatches(keys, presented);
}

// How one run of a write's transaction ended.
enum class runOutcome { Written, Refused, Forbidden };

// One run of a write's transaction: reads the stored version with a row lock,
// checks the presented key (its hash) against the name's keys, locked, when
// claims are on, asks the condition (when there is one), keeps the replaced text in the
// history when it differs and is not the session's own recent save, and
// replaces it. The stored version found, if any, is told in `found`; a history
// table found missing, in `missing`. With
// `causal`, the transaction starts once the node has every write that the
// cluster acknowledged before; without, the stored version and keys read may
// be older than that, and a write made over them fails at the commit, but a
// refusal needs no commit: only a causal one stands (see replaceInTransaction).
std::expected<runOutcome, Failure> replaceInTransactionOnce(
    sqldb::Pool& pool, History& history, Claims& claims, const Post& post,
    std::string_view presented, const WriteCondition* condition, std::string_view session,
    bool causal, std::string& found, std::optional<optionalTable>& missing) {
  const bool keeps = history.KeepsVersions();
  const std::string_view noted = keeps ? history.SessionToNote(session) : std::string_view();
  const HistoryStatements& statements = history.Statements();

  batch opening;
  // A node does not wait for a read inside a transaction: the start waits.
  const std::string start = causal ? pool.Causal(kStart) : std::string(kStart);
  for (std::string_view statement :
       {kAutocommitOff, kReadCommitted, std::string_view(start), kSavepoint}) {
    opening.add(statement);
  }
  const std::size_t tagAt = opening.add(kSelectTagForUpdate, {post.Name});
  const bool checksKeys = claims.On();
  const std::size_t keysAt =
      checksKeys ? opening.add(kSelectKeysForUpdate, {post.Name}, optionalTable::Keys) : 0;
  std::optional<std::size_t> writerAt;
  std::optional<std::size_t> versionsAt;
  if (!noted.empty()) {
    writerAt = opening.add(statements.lastWriter, {post.Name}, optionalTable::Sessions);
  }
  if (keeps) versionsAt = opening.add(statements.versions, {post.Name}, optionalTable::Versions);
  auto read = send(pool, opening, std::nullopt, missing);
  if (!read) return std::unexpected(std::move(read.error()));
  const sqldb::Batch& answers = *read;

  std::optional<std::string> storedTag;
  std::string storedBytes;
  if (const auto& rows = answers.at(tagAt); !rows.empty() && rows.front().size() == 2) {
    storedTag = "\"" + rows.front()[0] + "\"";
    storedBytes = rows.front()[1];
    found = *storedTag;
  }
  if (checksKeys && keysRefuse(answers.at(keysAt), presented)) return runOutcome::Forbidden;
  if (condition && !condition->Accepts(storedTag)) return runOutcome::Refused;
  const std::string writtenTag = keeps ? ETag(post.Content) : std::string();
  // A session's own text of moments ago is one of its saves in a row.
  const bool keepsStored =
      keeps && storedTag && *storedTag != writtenTag &&
      !(writerAt && WrittenByRecently(answers.at(*writerAt), noted, *storedTag));

  batch writing;  // up to the text's write, and on to the commit when the text fits a batch
  batch closing;  // after a text written by a prepared statement
  std::string leave;
  if (keepsStored) {
    writing.add(statements.keep, {post.Name, post.Name, *storedTag, storedBytes},
                optionalTable::Versions);
    leave = RemoveVersionsStatement(history.VersionsLeaving(answers.at(*versionsAt)));
    if (!leave.empty()) writing.add(leave, {post.Name}, optionalTable::Versions);
  }
  const std::string_view write = keeps && !storedTag ? kInsert : kReplace;
  const bool batched = post.Content.size() <= kBatchedTextBytes;
  if (batched) writing.add(write, {post.Name, post.Content});
  batch& rest = batched ? writing : closing;
  if (!noted.empty()) {
    rest.add(statements.noteWriter, {post.Name, noted, writtenTag}, optionalTable::Sessions);
  }
  rest.add(kReleaseSavepoint);
  const std::size_t commitAt = rest.add("COMMIT");
  if (!batched) {
    if (!writing.empty()) {
      if (auto kept = send(pool, writing, std::nullopt, missing); !kept) {
        return std::unexpected(std::move(kept.error()));
      }
    }
    if (auto written = execute(pool, write, {post.Name, post.Content}); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (auto committed = send(pool, rest, commitAt, missing); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  if (keepsStored) history.NoteVersionsKept();
  return runOutcome::Written;
}

// A write in a transaction of its own, made again whole when it lost to a
// concurrent one; with a condition, only when the condition accepts the stored text.
std::expected<void, StoreError> replaceInTransaction(History& history, Claims& claims,
                                                     const Post& post, std::string_view presented,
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
  // The stored version that the last attempt to find one found.
  std::string found;
  auto written = sqldb::Retry<runOutcome>(
      *pool,
      [&]() -> std::expected<runOutcome, Failure> {
        for (bool causal = !pool->ReadsCanLag();;) {
          std::optional<optionalTable> missing;
          auto once = replaceInTransactionOnce(*pool, history, claims, post, presented, condition,
                                               session, causal, found, missing);
          if (!once && once.error().error.Node() == sqldb::NodeFault::None) {
            // On a connection that works on, whatever the attempt left open is
            // undone (a duplicate key rolls back only its statement), and each
            // statement commits on its own again, as the reads after it expect.
            (void)pool->Execute("ROLLBACK");
            (void)pool->Execute(kAutocommitOn);
          }
          // The write goes on as without that table.
          if (!once && missing) {
            noteMissing(history, claims, *missing);
            continue;
          }
          // A refusal is checked on the latest version and keys.
          if (once && *once != runOutcome::Written && !causal) {
            (void)pool->Execute("ROLLBACK");
            causal = true;
            continue;
          }
          return once;
        }
      },
      [&]() -> std::expected<std::optional<runOutcome>, Failure> {
        auto settled = landed(*pool, post);
        if (!settled) return std::unexpected(std::move(settled.error()));
        if (!*settled) return std::nullopt;
        return runOutcome::Written;
      });
  pool->Close();
  if (written && *written == runOutcome::Written) return {};
  if (written && *written == runOutcome::Forbidden) {
    return std::unexpected(KeyRefusal(!presented.empty()));
  }
  // Refused by the condition, or, for a conditional write, lost to concurrent
  // writers every round: the post has changed since the version it expected.
  if (written || (condition && sqldb::Classify(written.error()) == sqldb::Next::Again)) {
    return std::unexpected(
        StoreError{StoreError::Kind::VersionChanged, std::string(kVersionChanged), false, found});
  }
  return failure(std::move(written.error()));
}

}  // namespace

std::expected<void, StoreError> ReplacePost(History& history, Claims& claims, const Post& post,
                                            std::string_view presented, std::string_view session) {
  // A write that keeps the text it replaces needs the stored text and a transaction.
  if (history.KeepsVersions()) {
    return replaceInTransaction(history, claims, post, presented, nullptr, session);
  }
  auto pool = models::database::GetMysqlConn();
  if (!pool) return failure(Failure{pool.error()});
  // While names may be claimed, the one statement checks the key, but a long
  // text (a prepared statement of its own) and a list of nodes (where the
  // check must wait for what the cluster acknowledged) take the transaction.
  if (claims.On() && (post.Content.size() > kBatchedTextBytes || pool->ReadsCanLag())) {
    pool->Close();
    return replaceInTransaction(history, claims, post, presented, nullptr, session);
  }
  // The statement commits as it runs.
  auto written = sqldb::Retry<bool>(
      *pool,
      [&]() -> std::expected<bool, Failure> {
        if (post.Content.size() > kBatchedTextBytes) {
          auto replaced = execute(*pool, kReplace, {post.Name, post.Content}, Stage::Commit);
          if (!replaced) return std::unexpected(std::move(replaced.error()));
          return true;
        }
        if (!claims.On()) {
          auto replaced = pool->ExecuteBatch(kReplace, {post.Name, post.Content});
          if (!replaced) return std::unexpected(Failure{replaced.error().error, Stage::Commit});
          return true;
        }
        auto replaced = pool->ExecuteBatch(
            kReplaceUnlessClaimed, {post.Name, post.Content, post.Name, post.Name, presented});
        if (!replaced) {
          sqldb::Error& error = replaced.error().error;
          if (error.ServerCode() != sqldb::kNoSuchTable) {
            return std::unexpected(Failure{std::move(error), Stage::Commit});
          }
          claims.NoteTableMissing();
          replaced = pool->ExecuteBatch(kReplace, {post.Name, post.Content});
          if (!replaced) return std::unexpected(Failure{replaced.error().error, Stage::Commit});
          return true;
        }
        // No row touched: the name is claimed, and the key is not one of its keys.
        const sqldb::BatchRows& count = replaced->at(1);
        return count.empty() || count.front().empty() || count.front().front() != "0";
      },
      [&]() -> std::expected<std::optional<bool>, Failure> { return landed(*pool, post); });
  pool->Close();
  if (!written) return failure(std::move(written.error()));
  if (!*written) return std::unexpected(KeyRefusal(!presented.empty()));
  return {};
}

std::expected<void, StoreError> ReplacePostIf(History& history, Claims& claims, const Post& post,
                                              std::string_view presented,
                                              const WriteCondition& condition,
                                              std::string_view session) {
  return replaceInTransaction(history, claims, post, presented, &condition, session);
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
