#include "controllers/post/history.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "controllers/post/text_room.h"
#include "models/database/database.h"
#include "net/blocking_pool.h"
#include "sqldb/retry.h"

namespace controllers::post {
namespace {

constexpr std::string_view kMissing =
    "the table quillary.t_post_versions is missing: run db/mysql/schema.sql to add it";
constexpr std::string_view kNotKept = "could not find the requested version";

// The clean-up's first round comes soon after the start, the next ones this
// far apart; each deletes batches of kBatchRows rows until none past the age
// is left, with a pause between two, so that it never holds the table for long.
constexpr std::chrono::seconds kFirstCleanUp{1};
constexpr std::chrono::minutes kCleanUpEvery{5};
constexpr int kBatchRows = 500;
constexpr std::chrono::milliseconds kBatchPause{200};

// The replaced text is copied on the server. A one-row VALUES, not INSERT ...
// SELECT: that form would hold the table's counter lock while it copies, and
// the writers of all names would keep their versions one at a time.
constexpr std::string_view kInsert =
    "INSERT INTO quillary.t_post_versions (name, content, etag, bytes, replaced_at) "
    "VALUES (?, (SELECT p.content FROM quillary.t_posts p WHERE p.name = ?), ?, ?, "
    "UTC_TIMESTAMP())";
constexpr std::string_view kVersionContent =
    "SELECT v.content FROM quillary.t_post_versions v WHERE v.name = ? AND v.version = ?";
constexpr std::string_view kProbe = "SELECT 1 FROM quillary.t_post_versions LIMIT 0";

// The session that wrote each name's text last, its version, and whether
// that was within the window of five minutes.
constexpr std::string_view kLastWriter =
    "SELECT s.session, s.etag, s.written_at >= UTC_TIMESTAMP() - INTERVAL 300 SECOND "
    "FROM quillary.t_post_sessions s WHERE s.name = ? LIMIT 1";
constexpr std::string_view kNoteWriter =
    "REPLACE INTO quillary.t_post_sessions (name, session, etag, written_at) "
    "VALUES (?, ?, ?, UTC_TIMESTAMP())";
constexpr std::string_view kSessionsMissing =
    "the table quillary.t_post_sessions is missing: run db/mysql/schema.sql to add it and "
    "restart; until then every write keeps the text it replaces";

// Only numbers of the rules are put into the statements' texts; every value
// travels as a parameter.
std::string ageCondition(const HistoryRules& rules) {
  return rules.days > 0
             ? "replaced_at >= UTC_TIMESTAMP() - INTERVAL " + std::to_string(rules.days) + " DAY"
             : "TRUE";
}

std::string pastAgeCondition(const HistoryRules& rules) {
  return "NOT (" + ageCondition(rules) + ")";
}

HistoryStatements writingStatements(const HistoryRules& rules) {
  return {
      .lastWriter = std::string(kLastWriter),
      .versions = "SELECT k.version, " + pastAgeCondition(rules) +
                  " FROM quillary.t_post_versions k WHERE k.name = ? ORDER BY k.version DESC",
      .keep = std::string(kInsert),
      .noteWriter = std::string(kNoteWriter),
  };
}

std::expected<void, sqldb::Error> execute(sqldb::Pool& pool, std::string_view sql,
                                          const std::vector<std::string_view>& params = {}) {
  auto statement = pool.Prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  return statement->Exec(params);
}

// The first row of a query, its columns read into `columns`; false when there is none.
template <typename... S>
std::expected<bool, sqldb::Error> firstRow(sqldb::Pool& pool, std::string_view sql,
                                           const std::vector<std::string_view>& params, bool causal,
                                           S&... columns) {
  auto statement = causal ? pool.PrepareCausal(sql) : pool.Prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto rows = statement->Query(params);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    if (auto failed = rows->Err(); !failed) return std::unexpected(failed.error());
    return false;
  }
  if (auto scanned = rows->Scan(columns...); !scanned) return std::unexpected(scanned.error());
  return true;
}

std::uint64_t number(std::string_view digits) {
  std::uint64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

}  // namespace

History::statements History::readingStatements(const HistoryRules& rules) {
  std::string age = ageCondition(rules);
  std::string pastAge = pastAgeCondition(rules);
  std::string count = std::to_string(rules.versions);
  statements s;
  s.select =
      "SELECT v.version, v.etag, v.bytes, DATE_FORMAT(v.replaced_at, '%Y-%m-%dT%H:%i:%sZ') "
      "FROM quillary.t_post_versions v WHERE v.name = ? AND " +
      age + " ORDER BY v.version DESC LIMIT " + count;
  s.content =
      "SELECT " + LengthAndShortText("v.content") +
      ", v.etag FROM quillary.t_post_versions v WHERE v.name = ? AND v.version = ? AND " + age +
      " AND (SELECT COUNT(*) FROM quillary.t_post_versions n WHERE n.name = v.name AND n.version > "
      "v.version) < " +
      count;
  s.old = "DELETE FROM quillary.t_post_versions WHERE " + pastAge + " ORDER BY replaced_at LIMIT " +
          std::to_string(kBatchRows);
  s.anyOld = "SELECT 1 FROM quillary.t_post_versions WHERE " + pastAge + " LIMIT 1";
  return s;
}

History::History(HistoryRules rules, OperationCounts& counts, web::http::BufferBudget& longTexts)
    : rules_(rules),
      counts_(counts),
      reading_(readingStatements(rules)),
      writing_(writingStatements(rules)),
      versionReads_(longTexts) {}

bool History::KeepsVersions() const { return rules_.versions > 0 && !tableMissing_.load(); }

// The table is missing: writes go on without keeping versions, and standard
// error hears of it once, when it is first found missing.
void History::noteMissing() {
  if (!tableMissing_.exchange(true)) {
    base::WriteAll(STDERR_FILENO, std::string(kMissing) + "; writes keep no versions\n");
  }
}

void History::NoteVersionsKept() { tableMissing_.store(false); }

void History::NoteTableMissing(HistoryTable table) {
  if (table == HistoryTable::Versions) {
    noteMissing();
  } else if (!sessionsMissing_.exchange(true)) {
    base::WriteAll(STDERR_FILENO, std::string(kSessionsMissing) + "\n");
  }
}

std::string_view History::SessionToNote(std::string_view session) const {
  return sessionsMissing_.load() ? std::string_view() : session;
}

StoreError History::fromDatabase(const sqldb::Error& error) {
  if (error.ServerCode() == sqldb::kNoSuchTable) {
    noteMissing();
    return {StoreError::Kind::NoHistory, std::string(kMissing)};
  }
  return {StoreError::Kind::Unavailable, std::string(error), error.ConnectionLost()};
}

// A read of the history on a pool of its own, made again on the next node
// when its node failed.
template <typename T>
std::expected<T, StoreError> History::read(
    const std::function<std::expected<T, sqldb::Error>(sqldb::Pool&)>& once) {
  std::expected<T, StoreError> result =
      std::unexpected(StoreError{StoreError::Kind::Unavailable, std::string()});
  net::RunBlocking([&] {
    auto pool = models::database::GetMysqlConn();
    if (!pool) {
      result = std::unexpected(fromDatabase(pool.error()));
      return;
    }
    // A read commits nothing.
    auto read = sqldb::Retry<T>(*pool, [&] { return sqldb::At(sqldb::Stage::Fetch, once(*pool)); });
    if (read) {
      NoteVersionsKept();
      result = std::move(*read);
    } else {
      result = std::unexpected(fromDatabase(read.error().error));
    }
    pool->Close();
  });
  return counts_.Counted(OperationCounts::Operation::HistoryRead, result);
}

// One round of the clean-up. With an age limit it deletes what is past it;
// without one it only looks whether the table is there.
void History::cleanUp() {
  if (rules_.versions == 0) return;
  auto pool = models::database::GetMysqlConn();
  if (!pool) return;
  pool->SetMaxOpenConns(1);
  std::optional<sqldb::Error> failed;
  if (rules_.days == 0) {
    if (auto probed = execute(*pool, kProbe); !probed) failed = probed.error();
  } else {
    for (bool first = true;; first = false) {
      if (!first) std::this_thread::sleep_for(kBatchPause);
      if (auto deleted = execute(*pool, reading_.old); !deleted) {
        failed = deleted.error();
        break;
      }
      std::string one;
      auto more = firstRow(*pool, reading_.anyOld, {}, false, one);
      if (!more) {
        failed = more.error();
        break;
      }
      if (!*more) break;
    }
  }
  pool->Close();
  if (!failed) {
    NoteVersionsKept();
    cleanUpFailed_ = false;
    return;
  }
  if (failed->ServerCode() == sqldb::kNoSuchTable) {
    noteMissing();
  } else if (!cleanUpFailed_) {
    // Said once until a round succeeds, not every few minutes while the database is down.
    base::WriteAll(STDERR_FILENO, "history clean-up failed: " + *failed + "\n");
  }
  cleanUpFailed_ = true;
}

void WriteJson(web::JsonWriter& w, const PostVersion& version) {
  w.BeginObject();
  w.Key("version");
  w.Integer(version.Version);
  w.Key("etag");
  w.String(version.ETag);
  w.Key("bytes");
  w.Integer(version.Bytes);
  w.Key("replaced_at");
  w.String(version.ReplacedAt);
  w.EndObject();
}

std::expected<std::vector<PostVersion>, StoreError> History::ListVersions(std::string_view name) {
  if (rules_.versions == 0) return std::vector<PostVersion>{};
  return read<std::vector<PostVersion>>(
      [&](sqldb::Pool& pool) -> std::expected<std::vector<PostVersion>, sqldb::Error> {
        auto statement = pool.PrepareCausal(reading_.select);
        if (!statement) return std::unexpected(statement.error());
        auto rows = statement->Query({name});
        if (!rows) return std::unexpected(rows.error());
        std::vector<PostVersion> versions;
        std::string version;
        std::string bytes;
        while (rows->Next()) {
          PostVersion& kept = versions.emplace_back();
          if (auto scanned = rows->Scan(version, kept.ETag, bytes, kept.ReplacedAt); !scanned) {
            return std::unexpected(scanned.error());
          }
          kept.Version = number(version);
          kept.Bytes = number(bytes);
        }
        if (auto failed = rows->Err(); !failed) return std::unexpected(failed.error());
        return versions;
      });
}

std::expected<std::shared_ptr<const VersionText>, StoreError> History::RetrieveVersion(
    std::string_view name, std::uint64_t version) {
  auto notKept = [] {
    return std::unexpected(StoreError{StoreError::Kind::NotFound, std::string(kNotKept)});
  };
  if (rules_.versions == 0) return notKept();
  std::string digits = std::to_string(version);
  // The number holds no zero byte, so the key's last one ends the name.
  std::string key = std::string(name) + '\0' + digits;
  return versionReads_.Read(key, true, [&](TextRoom& room) -> SharedReads<VersionText>::Result {
    auto found = read<std::optional<VersionText>>(
        [&](sqldb::Pool& pool) -> std::expected<std::optional<VersionText>, sqldb::Error> {
          VersionText text;
          std::string length;
          auto row = firstRow(pool, reading_.content, {name, digits}, true, length, text.Content,
                              text.ETag);
          if (!row) return std::unexpected(row.error());
          if (!*row) return std::nullopt;
          std::size_t bytes = number(length);
          if (bytes <= kShortText) return text;
          if (!room.Take(bytes)) return std::nullopt;
          // A kept version never changes; it may only have been dropped meanwhile.
          row = firstRow(pool, kVersionContent, {name, digits}, true, text.Content);
          if (!row) return std::unexpected(row.error());
          if (!*row) return std::nullopt;
          return text;
        });
    if (!found) return std::unexpected(std::move(found.error()));
    if (room.Wanted() != 0) return nullptr;
    std::optional<VersionText>& text = *found;
    if (!text.has_value()) return notKept();
    return std::make_shared<const VersionText>(std::move(*text));
  });
}

void History::StartCleanUp() {
  std::thread([this] {
    std::this_thread::sleep_for(kFirstCleanUp);
    for (;;) {
      cleanUp();
      std::this_thread::sleep_for(kCleanUpEvery);
    }
  }).detach();
}

std::vector<std::uint64_t> History::VersionsLeaving(
    const std::vector<std::vector<std::string>>& versions) const {
  std::vector<std::uint64_t> leaving;
  int count = 1;  // the version being kept
  for (const std::vector<std::string>& row : versions) {
    if (row.size() != 2) continue;
    if (row[1] == "1" || ++count > rules_.versions) leaving.push_back(number(row[0]));
  }
  return leaving;
}

bool IsSessionName(std::string_view session) {
  return !session.empty() && session.size() <= 64 &&
         std::all_of(session.begin(), session.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

bool WrittenByRecently(const std::vector<std::vector<std::string>>& lastWriter,
                       std::string_view session, std::string_view tag) {
  if (lastWriter.empty() || lastWriter.front().size() != 3) return false;
  const std::vector<std::string>& row = lastWriter.front();
  return row[0] == session && row[1] == tag && row[2] == "1";
}

std::string RemoveVersionsStatement(const std::vector<std::uint64_t>& versions) {
  if (versions.empty()) return {};
  // Only numbers that the table gave are put into the text.
  std::string remove = "DELETE FROM quillary.t_post_versions WHERE name = ? AND version IN (";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) remove += ", ";
    remove += std::to_string(versions[i]);
  }
  return remove + ")";
}

}  // namespace controllers::post
