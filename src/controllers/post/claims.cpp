#include "controllers/post/claims.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "controllers/post/edit_key.h"
#include "controllers/post/post.h"
#include "controllers/post/transaction.h"
#include "models/database/database.h"
#include "sqldb/retry.h"

namespace controllers::post {
namespace {

constexpr std::string_view kTableMissing =
    "the table quillary.t_edit_keys is missing: run db/mysql/schema.sql to add it and restart; "
    "until then no name can be claimed";
constexpr std::string_view kNeedsKey = "this name is protected: changes need its edit key";
constexpr std::string_view kWrongKey = "the edit key is wrong";
constexpr std::string_view kClaimed = "this name is claimed already: changes need its edit key";
constexpr std::string_view kUnclaimed = "this name is not claimed: there is no key to change";
constexpr std::string_view kUnclaimedDelete =
    "an unclaimed post cannot be deleted: overwrite it instead, or claim it first";
constexpr std::string_view kClaimNeedsVersion =
    "this name holds a text: claim it with If-Match and that text's ETag";

// The opening of a change: the transaction starts once the node has every
// write the cluster acknowledged, holds the savepoint that its commit checks
// (see transaction.h), and reads the post's row and the name's keys locked,
// in the order every write of the name locks them.
std::string openingStatements(const sqldb::Pool& pool) {
  const std::string start =
      pool.ReadsCanLag() ? pool.Causal(transaction::kStart) : std::string(transaction::kStart);
  return std::string(transaction::kAutocommitOff) + "; " +
         std::string(transaction::kReadCommitted) + "; " + start + "; " +
         std::string(transaction::kSavepoint) + "; " +
         std::string(transaction::kSelectTagForUpdate) + "; " + std::string(kSelectKeysForUpdate);
}
constexpr std::size_t kTagAt = 4;
constexpr std::size_t kKeysAt = 5;

constexpr std::string_view kInsertKey =
    "INSERT INTO quillary.t_edit_keys (name, key_hash, created_at) "
    "VALUES (?, UNHEX(?), UTC_TIMESTAMP(3))";
constexpr std::string_view kDropKeys = "DELETE FROM quillary.t_edit_keys WHERE name = ?";
constexpr std::string_view kDropPost = "DELETE FROM quillary.t_posts WHERE name = ?";
constexpr std::string_view kDropVersions = "DELETE FROM quillary.t_post_versions WHERE name = ?";

// The name as the opening read it, locked.
struct lockedName {
  std::optional<std::string> storedTag;
  std::string storedBytes;
  std::vector<std::string> keys;
};

// What a change commits: its statements, with "?" for `values` in order.
struct changeStatements {
  std::vector<std::string> statements;
  std::vector<std::string> values;

  void add(std::string_view statement, std::initializer_list<std::string_view> with) {
    statements.emplace_back(statement);
    values.insert(values.end(), with.begin(), with.end());
  }
};

using decision = std::expected<changeStatements, StoreError>;

StoreError refusal(StoreError::Kind kind, std::string_view message) {
  return {kind, std::string(message)};
}

// The name's keys admit the presented one: refused when the name is
// unclaimed (with `unclaimed`) or the key is not one of them.
std::optional<StoreError> checkKey(const lockedName& locked, std::string_view presented,
                                   std::string_view unclaimed) {
  if (locked.keys.empty()) return refusal(StoreError::Kind::Forbidden, unclaimed);
  if (!KeyMatches(locked.keys, presented)) return KeyRefusal(!presented.empty());
  return std::nullopt;
}

// Runs a change in a transaction of its own: `decide` sees the name locked
// and gives what to commit, or a refusal, which commits nothing. Made again
// whole when it lost to a concurrent write.
std::expected<void, StoreError> inNameTransaction(
    Claims& claims, std::string_view name,
    const std::function<decision(const lockedName&)>& decide) {
  if (!claims.On()) return std::unexpected(Claims::Missing());
  auto pool = models::database::GetMysqlConn();
  if (!pool) return std::unexpected(StoreError{StoreError::Kind::Unavailable, pool.error()});
  // One connection carries the whole transaction (see sql.cpp).
  pool->SetMaxOpenConns(1);
  pool->SetConnMaxLifetime(std::chrono::seconds(0));
  std::optional<StoreError> refused;
  bool tableMissing = false;
  auto once = [&]() -> std::expected<void, sqldb::Failure> {
    auto read = pool->ExecuteBatch(openingStatements(*pool), {name, name});
    if (!read) {
      tableMissing = read.error().error.ServerCode() == sqldb::kNoSuchTable;
      return std::unexpected(sqldb::Failure{std::move(read.error().error), sqldb::Stage::Execute});
    }
    lockedName locked;
    if (const auto& rows = read->at(kTagAt); !rows.empty() && rows.front().size() == 2) {
      locked.storedTag = "\"" + rows.front()[0] + "\"";
      locked.storedBytes = rows.front()[1];
    }
    for (const auto& row : read->at(kKeysAt)) {
      if (!row.empty()) locked.keys.push_back(row.front());
    }
    decision decided = decide(locked);
    if (!decided) {
      refused = std::move(decided.error());
      (void)pool->Execute("ROLLBACK");
      return {};
    }
    std::string sql;
    for (const std::string& statement : decided->statements) sql += statement + "; ";
    sql += std::string(transaction::kReleaseSavepoint) + "; COMMIT";
    std::vector<std::string_view> values(decided->values.begin(), decided->values.end());
    auto committed = pool->ExecuteBatch(sql, values);
    if (!committed) {
      // Only the COMMIT itself, or a connection lost on the way, may have committed.
      sqldb::BatchFailure& failed = committed.error();
      const std::size_t commitAt = decided->statements.size() + 1;
      bool mayHaveCommitted =
          failed.statement >= commitAt || failed.error.Node() == sqldb::NodeFault::Lost;
      return std::unexpected(sqldb::Failure{std::move(failed.error), mayHaveCommitted
                                                                         ? sqldb::Stage::Commit
                                                                         : sqldb::Stage::Execute});
    }
    return {};
  };
  auto done = sqldb::Retry<bool>(*pool, [&]() -> std::expected<bool, sqldb::Failure> {
    refused.reset();
    auto ran = once();
    if (!ran) {
      if (ran.error().error.Node() == sqldb::NodeFault::None) (void)pool->Execute("ROLLBACK");
      return std::unexpected(std::move(ran.error()));
    }
    return true;
  });
  if (done || done.error().error.Node() == sqldb::NodeFault::None) {
    (void)pool->Execute(transaction::kAutocommitOn);
  }
  pool->Close();
  if (tableMissing) {
    claims.NoteTableMissing();
    return std::unexpected(Claims::Missing());
  }
  if (refused) return std::unexpected(std::move(*refused));
  if (!done) {
    bool again = sqldb::Classify(done.error()) == sqldb::Next::Again;
    bool lost = done.error().error.ConnectionLost();
    return std::unexpected(
        StoreError{again ? StoreError::Kind::WriteConflict : StoreError::Kind::Unavailable,
                   std::string(std::move(done.error().error)), lost});
  }
  return {};
}

}  // namespace

void Claims::NoteTableMissing() {
  if (!tableMissing_.exchange(true)) {
    base::WriteAll(STDERR_FILENO, std::string(kTableMissing) + "\n");
  }
}

StoreError Claims::Missing() { return refusal(StoreError::Kind::NoClaims, kTableMissing); }

StoreError KeyRefusal(bool wrongKey) {
  StoreError error = refusal(StoreError::Kind::Forbidden, wrongKey ? kWrongKey : kNeedsKey);
  error.wrongKey = wrongKey;
  return error;
}

std::expected<std::string, StoreError> ChangeKeys(Claims& claims, std::string_view name,
                                                  std::string_view presented, KeyChange change,
                                                  const WriteCondition* condition) {
  const std::string key = change == KeyChange::Release ? std::string() : NewEditKey();
  const std::string hash = key.empty() ? std::string() : HashEditKey(key);
  auto changed = inNameTransaction(claims, name, [&](const lockedName& locked) -> decision {
    changeStatements statements;
    if (change == KeyChange::Claim) {
      if (!locked.keys.empty()) {
        return std::unexpected(refusal(StoreError::Kind::Forbidden, kClaimed));
      }
      // A name that holds a text is claimed only by who names its version;
      // a version named for a name that holds none fails as it would in a write.
      if (condition ? !condition->Accepts(locked.storedTag) : locked.storedTag.has_value()) {
        StoreError changedSince =
            refusal(StoreError::Kind::VersionChanged,
                    condition ? transaction::kVersionChanged : kClaimNeedsVersion);
        changedSince.storedVersion = locked.storedTag.value_or("");
        return std::unexpected(std::move(changedSince));
      }
    } else if (auto refused = checkKey(locked, presented, kUnclaimed)) {
      return std::unexpected(std::move(*refused));
    }
    if (change == KeyChange::Rotate || change == KeyChange::Release) {
      statements.add(kDropKeys, {name});
    }
    if (!hash.empty()) statements.add(kInsertKey, {name, hash});
    return statements;
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  return key;
}

std::expected<void, StoreError> DeleteClaimedPost(Claims& claims, History& history,
                                                  std::string_view name, std::string_view presented,
                                                  bool dropHistory) {
  return inNameTransaction(claims, name, [&](const lockedName& locked) -> decision {
    if (auto refused = checkKey(locked, presented, kUnclaimedDelete)) {
      return std::unexpected(std::move(*refused));
    }
    changeStatements statements;
    if (dropHistory) {
      if (history.KeepsVersions()) statements.add(kDropVersions, {name});
    } else if (locked.storedTag && history.KeepsVersions()) {
      // The deleted text stays restorable, as the newest version.
      statements.add(history.Statements().keep,
                     {name, name, *locked.storedTag, locked.storedBytes});
    }
    statements.add(kDropPost, {name});
    statements.add(kDropKeys, {name});
    return statements;
  });
}

}  // namespace controllers::post
