// The history of a post: the texts that its writes replaced, kept in the
// table quillary.t_post_versions.
//
// A write that replaces a text with a different one keeps the replaced text
// as a version in the write's own transaction (see sql.cpp), so a write that
// fails keeps nothing and every version belongs to a write that happened.
// Versions leave by count and by age: in the writing transaction for the name
// written, and by a periodic clean-up for names no longer written. Reads never
// show a version that the rules no longer keep, whether or not it is deleted yet.
//
// Without the table the store writes as it did before there was a history,
// says so once on standard error, and the reads fail with NoHistory.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/post/operation_counts.h"
#include "controllers/post/shared_reads.h"
#include "controllers/post/store_error.h"
#include "sqldb/pool.h"
#include "web/content/json.h"
#include "web/http/buffer_budget.h"

namespace controllers::post {

// How much history is kept: at most `versions` per name (0 keeps none and
// never touches the table), none older than `days` (0: no age limit).
struct HistoryRules {
  int versions = 20;
  int days = 30;
};

// One kept version, as the history lists it.
struct PostVersion {
  std::uint64_t Version = 0;
  std::string ETag;
  std::uint64_t Bytes = 0;
  std::string ReplacedAt;  // RFC 3339, UTC
};

void WriteJson(web::JsonWriter& w, const PostVersion& version);

// A kept version's text and its entity tag.
struct VersionText {
  std::string Content;
  std::string ETag;
};

// An editing session (a tab of the page, say) whose saves follow one another
// makes one version, not one per save: a write from `session` that replaces
// the very text that session wrote less than five minutes before keeps
// nothing, since the text before the session's first save is kept already; a
// text that another session or a write without one wrote is always kept. So a
// burst of autosaves never pushes another writer's text out of the history.
// Sessions are names of 1 to 64 letters, digits, "-" and "_"; an empty one is
// a write of its own. Without the table quillary.t_post_sessions every write
// counts as its own session until the process restarts, and standard error
// says so once.
bool IsSessionName(std::string_view session);

// A write's part in the history, made inside its transaction, which holds the
// row of the name (see sql.cpp): the statements, each with "?" for the values
// named, and what their answers decide.
struct HistoryStatements {
  std::string
      lastWriter;  // name: the session that wrote the stored text, its version, whether recently
  std::string versions;  // name: the name's versions, newest first, each with whether past the age
  std::string keep;      // name, name, tag, bytes: keeps the stored text as the newest version
  std::string noteWriter;  // name, session, tag: notes the session that writes version tag
};

// A table of the history that a write found missing: the write goes on
// without it, and standard error hears of it once.
enum class HistoryTable { Versions, Sessions };

// Whether, by the rows of HistoryStatements::lastWriter, `session` wrote the
// stored text, version `tag`, within the window.
bool WrittenByRecently(const std::vector<std::vector<std::string>>& lastWriter,
                       std::string_view session, std::string_view tag);

// The statement that removes those versions of a name (its one value), by
// their keys, which locks no gap beside them; empty for none. A locking scan
// of the name's range would also lock the gap where the next name keeps its
// versions, and writers of different names would wait on each other.
std::string RemoveVersionsStatement(const std::vector<std::uint64_t>& versions);

// The history under its rules, set once when the store is built: its reads,
// what the writes' transactions need of it, and its clean-up.
class History {
 public:
  // Each read is counted in `counts`; long texts take room from `longTexts`.
  History(HistoryRules rules, OperationCounts& counts, web::http::BufferBudget& longTexts);

  const HistoryRules& Rules() const { return rules_; }

  // Whether writes keep the texts they replace: the rules keep some, and the
  // table was not found missing.
  bool KeepsVersions() const;

  // The name's kept versions, newest first (see PostStore).
  std::expected<std::vector<PostVersion>, StoreError> ListVersions(std::string_view name);
  // A kept version (see PostStore).
  std::expected<std::shared_ptr<const VersionText>, StoreError> RetrieveVersion(
      std::string_view name, std::uint64_t version);

  // Runs the clean-up of versions past their age on a thread of its own: soon
  // after the start and then every few minutes, in small batches.
  void StartCleanUp();

  const HistoryStatements& Statements() const { return writing_; }
  // The session a write notes: none once the sessions' table was found missing.
  std::string_view SessionToNote(std::string_view session) const;
  // By the rows of HistoryStatements::versions, those that leave the history
  // once one more is kept.
  std::vector<std::uint64_t> VersionsLeaving(
      const std::vector<std::vector<std::string>>& versions) const;
  // A write found a table missing (see HistoryTable).
  void NoteTableMissing(HistoryTable table);
  // A write kept a version: the table is there.
  void NoteVersionsKept();

 private:
  // The statements that depend on the rules.
  struct statements {
    std::string select;   // the kept versions of a name, newest first
    std::string content;  // one kept version's text and tag
    std::string old;      // one batch of versions past the age, over all names
    std::string anyOld;   // whether any version past the age is left
  };

  static statements readingStatements(const HistoryRules& rules);
  template <typename T>
  std::expected<T, StoreError> read(
      const std::function<std::expected<T, sqldb::Error>(sqldb::Pool&)>& once);
  StoreError fromDatabase(const sqldb::Error& error);
  void noteMissing();
  void cleanUp();

  const HistoryRules rules_;
  OperationCounts& counts_;
  const statements reading_;
  const HistoryStatements writing_;
  SharedReads<VersionText> versionReads_;
  // Set when a statement found the table missing; cleared when one finds it.
  std::atomic<bool> tableMissing_{false};
  // Set once the sessions' table was found missing; the process then stops asking.
  std::atomic<bool> sessionsMissing_{false};
  // Whether the clean-up's last round failed; touched by the clean-up's thread only.
  bool cleanUpFailed_ = false;
};

}  // namespace controllers::post
