#include "controllers/post/post.h"

#include <openssl/evp.h>

#include "base/ascii.h"
#include "controllers/post/cache.h"
#include "controllers/post/shared_reads.h"
#include "controllers/post/sql.h"
#include "controllers/post/write_order.h"
#include "helper/helper_metrics.h"
#include "net/blocking_pool.h"

namespace controllers::post {
namespace {

constexpr std::size_t kMaxNameBytes = 256;

constexpr std::string_view kEmptyName = "the name of the post must contain at least 1 character";
constexpr std::string_view kLongName = "the name of the post must not exceed 256 characters";
// Fixed output: the sentence ends after "exceed ", with its blank and no number.
constexpr std::string_view kLongContent = "provided content is too long, please do not exceed ";

std::expected<SharedPost, StoreError> makePost(std::string name, std::string content) {
  if (auto valid = CheckName(name); !valid) return std::unexpected(std::move(valid.error()));
  if (content.size() > kMaxContentBytes) {
    return std::unexpected(StoreError{StoreError::Kind::ContentTooLong, std::string(kLongContent)});
  }
  // A writer that waits for its name's turn holds the cached copy, not its own.
  return ShareCached(std::make_shared<const Post>(Post{std::move(name), std::move(content)}));
}

// Counts an operation of the table once it has ended, by how it ended.
template <typename T>
const std::expected<T, StoreError>& counted(helper::MysqlOperation operation,
                                            const std::expected<T, StoreError>& result) {
  using Result = helper::MysqlResult;
  Result outcome = Result::kOk;
  if (!result) {
    switch (result.error().kind) {
      case StoreError::Kind::NotFound:
        outcome = Result::kNotFound;
        break;
      case StoreError::Kind::VersionChanged:
        outcome = Result::kVersionChanged;
        break;
      case StoreError::Kind::WriteConflict:
        outcome = Result::kConflict;
        break;
      default:
        outcome = result.error().connectionLost ? Result::kTimeout : Result::kError;
    }
  }
  helper::CountMysqlOperation(operation, outcome);
  return result;
}

// The steps below wait on MySQL, and the writes hold their name's turn across
// that wait, so they run on a blocking thread (see blocking), never on an event loop.

// What a write brings about once the table has answered, still in the name's
// turn: only a post that the table holds is cached, so a failed write leaves no
// trace, and the other instances hear of every post written.
std::expected<SharedPost, StoreError> settle(const SharedPost& post, const CacheTicket& ticket,
                                             std::expected<void, StoreError> written) {
  if (!written) {
    if (written.error().kind == StoreError::Kind::Unavailable) DoubtWrite(post->Name);
    return std::unexpected(std::move(written.error()));
  }
  AnnounceWrite(post->Name);
  return Remember(post, ticket);
}

// The REPLACE of a post and its cache entry, as one step for its name.
std::expected<SharedPost, StoreError> write(const SharedPost& post, std::string_view session) {
  auto turn = AwaitWriteTurn(post->Name);
  CacheTicket ticket = TakeCacheTicket(post->Name);
  return settle(post, ticket, counted(helper::MysqlOperation::kWrite, ReplacePost(*post, session)));
}

// The conditional REPLACE of a post and its cache entry, as one step for its name.
std::expected<SharedPost, StoreError> writeIf(const SharedPost& post,
                                              const WriteCondition& condition,
                                              std::string_view session) {
  auto turn = AwaitWriteTurn(post->Name);
  CacheTicket ticket = TakeCacheTicket(post->Name);
  return settle(
      post, ticket,
      counted(helper::MysqlOperation::kConditionalWrite, ReplacePostIf(*post, condition, session)));
}

std::expected<SharedPost, StoreError> blocking(
    const std::function<std::expected<SharedPost, StoreError>()>& work) {
  std::expected<SharedPost, StoreError> result;
  net::RunBlocking([&] { result = work(); });
  return result;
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

std::expected<SharedPost, StoreError> Create(std::string name, std::string content,
                                             std::string_view session) {
  auto made = makePost(std::move(name), std::move(content));
  if (!made) return std::unexpected(std::move(made.error()));
  SharedPost post = std::move(*made);

  return blocking([&] { return write(post, session); });
}

std::expected<SharedPost, StoreError> CreateIf(std::string name, std::string content,
                                               const WriteCondition& condition,
                                               std::string_view session) {
  auto made = makePost(std::move(name), std::move(content));
  if (!made) return std::unexpected(std::move(made.error()));
  SharedPost post = std::move(*made);

  return blocking([&] { return writeIf(post, condition, session); });
}

std::expected<SharedPost, StoreError> Retrieve(std::string_view name) {
  if (auto valid = CheckName(name); !valid) return std::unexpected(std::move(valid.error()));
  Recollection recalled = Recall(name);
  if (!recalled.ReadsTable()) return recalled.fresh;

  static SharedReads<Post> reads;
  // A read that may fill the cache leaves its text's memory to the cache.
  bool answersOnly = recalled.read == Recollection::Read::Plain;
  auto loaded = reads.Read(std::string(name), answersOnly, [&](TextRoom& room) {
    return counted(helper::MysqlOperation::kRead, LoadPost(name, room));
  });
  if (!loaded) {
    bool gone = loaded.error().kind == StoreError::Kind::NotFound;
    Unrenewed(recalled, gone);
    // A renewal ahead of time that failed still has its entry to serve.
    if (recalled.fresh && !gone) return recalled.fresh;
    return loaded;
  }
  return Renew(recalled, std::move(*loaded));
}

}  // namespace controllers::post
