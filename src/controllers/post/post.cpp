#include "controllers/post/post.h"

#include <openssl/evp.h>

#include "base/ascii.h"
#include "controllers/post/cache.h"
#include "controllers/post/operation_counts.h"
#include "controllers/post/post_key.h"
#include "controllers/post/sql.h"
#include "net/blocking_pool.h"

namespace controllers::post {
namespace {

constexpr std::size_t kMaxNameBytes = 256;

constexpr std::string_view kEmptyName = "the name of the post must contain at least 1 character";
constexpr std::string_view kLongName = "the name of the post must not exceed 256 characters";
// Fixed output: the sentence ends after "exceed ", with its blank and no number.
constexpr std::string_view kLongContent = "provided content is too long, please do not exceed ";

// How a write of the table ended, as the cache needs to know it.
WriteOutcome outcomeOf(const std::expected<void, StoreError>& written) {
  if (written) return WriteOutcome::Written;
  // The table may have taken it before the answer was lost.
  if (written.error().kind == StoreError::Kind::Unavailable) return WriteOutcome::Doubtful;
  return WriteOutcome::Failed;
}

}  // namespace

const std::vector<std::shared_ptr<Post>> postList;

std::expected<void, StoreError> CheckName(std::string_view name) {
  if (name.empty()) {
    return std::unexpected(StoreError{StoreError::Kind::InvalidName, std::string(kEmptyName)});
  }
  if (name.size() > kMaxNameBytes) {
    return std::unexpected(StoreError{StoreError::Kind::InvalidName, std::string(kLongName)});
  }
  return {};
}

std::string ETag(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  std::string tag = "\"";
  for (unsigned int i = 0; i < 16; ++i) {
    tag.push_back(base::kLowerHexDigits[digest[i] >> 4]);
    tag.push_back(base::kLowerHexDigits[digest[i] & 0xf]);
  }
  tag.push_back('"');
  return tag;
}

void WriteJson(web::JsonWriter& w, const Post& post) {
  w.BeginObject();
  w.Key("name");
  w.String(post.Name);
  w.Key("content");
  w.String(post.Content);
  w.EndObject();
}

PostStore::PostStore(PostCache& cache, OperationCounts& counts, HistoryRules history)
    : cache_(cache), counts_(counts), history_(history, counts, longTexts_) {}

// A write: the post replaces its name's row in the table and then its cache
// entry, as one step in the name's turn. Only a post that the table holds is
// cached, so a failed write leaves no trace, and the other instances hear of
// every post written. The table is waited on, and the turn held across that
// wait, on a blocking thread, never on an event loop.
std::expected<SharedPost, StoreError> PostStore::write(std::string name, std::string content,
                                                       const WriteCondition* condition,
                                                       std::string_view session,
                                                       std::string_view keyHash) {
  if (auto valid = CheckName(name); !valid) return std::unexpected(std::move(valid.error()));
  if (content.size() > kMaxContentBytes) {
    return std::unexpected(StoreError{StoreError::Kind::ContentTooLong, std::string(kLongContent)});
  }
  auto made = std::make_shared<const Post>(Post{std::move(name), std::move(content)});
  PostKey key(made->Name);
  // A writer that waits for its name's turn holds the cached copy, not its own.
  SharedPost post = cache_.SharedCopy(key, std::move(made));
  key = key.Over(post->Name);

  std::expected<SharedPost, StoreError> result;
  net::RunBlocking([&] {
    auto turn = writeOrder_.AwaitTurn(key);
    CacheTicket ticket = cache_.TakeTicket(key);
    auto written =
        condition
            ? counts_.Counted(OperationCounts::Operation::ConditionalWrite,
                              ReplacePostIf(history_, claims_, *post, keyHash, *condition, session))
            : counts_.Counted(OperationCounts::Operation::Write,
                              ReplacePost(history_, claims_, *post, keyHash, session));
    SharedPost kept = cache_.SettleWrite(key, ticket, post, outcomeOf(written));
    if (written) {
      result = std::move(kept);
    } else {
      result = std::unexpected(std::move(written.error()));
    }
  });
  return result;
}

std::expected<SharedPost, StoreError> PostStore::Create(std::string name, std::string content,
                                                        std::string_view session,
                                                        std::string_view keyHash) {
  return write(std::move(name), std::move(content), nullptr, session, keyHash);
}

std::expected<SharedPost, StoreError> PostStore::CreateIf(std::string name, std::string content,
                                                          const WriteCondition& condition,
                                                          std::string_view session,
                                                          std::string_view keyHash) {
  return write(std::move(name), std::move(content), &condition, session, keyHash);
}

std::expected<std::string, StoreError> PostStore::ChangeKeys(std::string_view name,
                                                             std::string_view keyHash,
                                                             KeyChange change,
                                                             const WriteCondition* condition) {
  if (auto valid = CheckName(name); !valid) return std::unexpected(std::move(valid.error()));
  std::expected<std::string, StoreError> result;
  net::RunBlocking(
      [&] { result = controllers::post::ChangeKeys(claims_, name, keyHash, change, condition); });
  return result;
}

// A delete runs in the name's write turn, as a write does, so that no write of
// the name settles the cache around it; whenever it may have reached the table,
// every instance drops the name.
std::expected<void, StoreError> PostStore::Delete(std::string_view name, std::string_view keyHash,
                                                  bool dropHistory) {
  if (auto valid = CheckName(name); !valid) return std::unexpected(std::move(valid.error()));
  const PostKey key(name);
  std::expected<void, StoreError> result;
  net::RunBlocking([&] {
    auto turn = writeOrder_.AwaitTurn(key);
    result = DeleteClaimedPost(claims_, history_, name, keyHash, dropHistory);
    if (result || result.error().kind == StoreError::Kind::Unavailable) cache_.SettleRemoval(key);
  });
  return result;
}

std::expected<SharedPost, StoreError> PostStore::Retrieve(std::string_view name) {
  if (auto valid = CheckName(name); !valid) return std::unexpected(std::move(valid.error()));
  const PostKey key(name);
  Recollection recalled = cache_.Recall(key);
  if (!recalled.ReadsTable()) return recalled.fresh;
  // A read that may fill the cache leaves its text's memory to the cache.
  bool answersOnly = recalled.read == Recollection::Read::Plain;
  auto loaded = reads_.Read(std::string(name), answersOnly, [&](TextRoom& room) {
    return counts_.Counted(OperationCounts::Operation::Read, LoadPost(name, room));
  });
  return cache_.SettleRead(key, recalled, std::move(loaded));
}

std::expected<std::vector<PostVersion>, StoreError> PostStore::ListVersions(std::string_view name) {
  if (auto valid = CheckName(name); !valid) return std::unexpected(std::move(valid.error()));
  return history_.ListVersions(name);
}

std::expected<std::shared_ptr<const VersionText>, StoreError> PostStore::RetrieveVersion(
    std::string_view name, std::uint64_t version) {
  if (auto valid = CheckName(name); !valid) return std::unexpected(std::move(valid.error()));
  return history_.RetrieveVersion(name, version);
}

void PostStore::StartHistoryCleanUp() { history_.StartCleanUp(); }

}  // namespace controllers::post
