#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/post/claims.h"
#include "controllers/post/history.h"
#include "controllers/post/shared_reads.h"
#include "controllers/post/store_error.h"
#include "controllers/post/write_order.h"
#include "web/content/json.h"
#include "web/http/buffer_budget.h"

namespace controllers::post {

class PostCache;
class OperationCounts;

// The longest text a post may hold, in bytes.
inline constexpr std::size_t kMaxContentBytes = 16777200;

// A post: a name of 1 to 256 bytes and a text of at most 16777200 bytes, kept byte for byte.
struct Post {
  std::string Name;
  std::string Content;
};

void WriteJson(web::JsonWriter& w, const Post& post);

// A post as the store hands it out: immutable and shared, so the cache, the
// answers that are being written from it and their readers hold one copy.
using SharedPost = std::shared_ptr<const Post>;

// Whether a name keeps to the store's rules; the error is InvalidName.
std::expected<void, StoreError> CheckName(std::string_view name);

// The version of a text: a strong entity tag, quotes included, made of the
// first 128 bits of the SHA-256 of its bytes. Every place that shows or
// compares a version uses this one function.
std::string ETag(std::string_view content);

// The condition of a conditional write, on the version (ETag) of the stored
// text: the write goes ahead when the stored text has one of `versions` (or
// any version at all, with `anyVersion`), or, with `unless`, only when it has
// none of them. "Must not exist" is anyVersion with unless.
struct WriteCondition {
  std::vector<std::string> versions;
  bool anyVersion = false;
  bool unless = false;

  // `storedVersion` is none when there is no post.
  bool Accepts(std::optional<std::string_view> storedVersion) const {
    bool named = storedVersion &&
                 (anyVersion || std::ranges::find(versions, *storedVersion) != versions.end());
    return named != unless;
  }
};

// The posts in the MySQL table quillary.t_posts, with the cache in front of it
// and the history of the texts that writes replaced (see history.h). Built
// once by the service; its calls may come from any number of requests at once.
class PostStore {
 public:
  // `cache` and `counts` must outlive the store.
  PostStore(PostCache& cache, OperationCounts& counts, HistoryRules history);

  // Writes a post into the table, replacing any post of that name, and then into
  // the cache. When the cache holds the same text for the name already, that
  // copy is the one kept and returned. `session`, when not empty, names the
  // editing session the write comes from (see history.h: its saves that follow
  // one another keep one version). A claimed name is written only with one of
  // its keys, `keyHash` (the hash of the key presented), and the write fails
  // with Forbidden otherwise (see claims.h).
  std::expected<SharedPost, StoreError> Create(std::string name, std::string content,
                                               std::string_view session = {},
                                               std::string_view keyHash = {});

  // Like Create, but only when `condition` accepts the stored text; fails with
  // VersionChanged otherwise, naming the stored version it found. The stored
  // text is read with a row lock and replaced in the same transaction, so two
  // writers cannot both pass on the same version.
  std::expected<SharedPost, StoreError> CreateIf(std::string name, std::string content,
                                                 const WriteCondition& condition,
                                                 std::string_view session = {},
                                                 std::string_view keyHash = {});

  // Claims the name or changes its keys (see claims.h), with the key whose
  // hash is `keyHash` (empty for none); the new key when the change gives one.
  std::expected<std::string, StoreError> ChangeKeys(std::string_view name, std::string_view keyHash,
                                                    KeyChange change,
                                                    const WriteCondition* condition = nullptr);

  // Deletes a claimed post with one of its keys, and drops it from the caches
  // of every instance; the name is free again (see claims.h).
  std::expected<void, StoreError> Delete(std::string_view name, std::string_view keyHash,
                                         bool dropHistory);

  // Reads a post from the cache, or else from the table.
  std::expected<SharedPost, StoreError> Retrieve(std::string_view name);

  // The name's kept versions, newest first; none for a name without any.
  std::expected<std::vector<PostVersion>, StoreError> ListVersions(std::string_view name);

  // A kept version's text and its entity tag; NotFound when it is not kept.
  // Requests for one version share one copy of its text (see shared_reads.h).
  std::expected<std::shared_ptr<const VersionText>, StoreError> RetrieveVersion(
      std::string_view name, std::uint64_t version);

  // Runs the clean-up of versions past their age on a thread of its own: soon
  // after the start and then every few minutes, in small batches. The store
  // must then live as long as the process.
  void StartHistoryCleanUp();

 private:
  std::expected<SharedPost, StoreError> write(std::string name, std::string content,
                                              const WriteCondition* condition,
                                              std::string_view session, std::string_view keyHash);

  PostCache& cache_;
  OperationCounts& counts_;
  web::http::BufferBudget longTexts_{kLongTextBudget};
  History history_;
  Claims claims_;
  WriteOrder writeOrder_;
  SharedReads<Post> reads_{longTexts_};
};

// The listed posts. Nothing adds to it.
extern const std::vector<std::shared_ptr<Post>> postList;

}  // namespace controllers::post
