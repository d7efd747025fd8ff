#include "controllers/post/post.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "helper/helper_main.h"
#include "models/database/database.h"
#include "web/ascii.h"
#include "web/blocking_pool.h"
#include "web/fd.h"

namespace controllers::post {
namespace {

constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxContentBytes = 16777200;
// The server's error for a transaction it rolled back to break a deadlock.
constexpr std::string_view kDeadlock = "Error 1213:";

struct nameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

// Posts written through this process, by exact name. Entries are immutable and
// shared with readers, so no text is copied while the lock is held.
using cache = std::unordered_map<std::string, SharedPost, nameHash, std::equal_to<>>;

std::mutex postMapLock;
cache postMap;

// A write holds its name's lock across the table and the cache, so the writes
// of one name reach both in the same order. Names share a lock only when
// their hashes fall on the same stripe.
constexpr std::size_t kWriteLockStripes = 256;
std::array<std::mutex, kWriteLockStripes> writeLocks;

std::mutex& writeLockFor(std::string_view name) {
  return writeLocks[nameHash{}(name) % kWriteLockStripes];
}

// Prepares and runs one statement that returns no rows. The statement is
// released before this returns, so its connection goes back to the pool.
std::expected<void, std::string> execute(sqldb::Pool& pool, std::string_view sql,
                                         const std::vector<std::string_view>& params = {}) {
  auto statement = pool.Prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  return statement->Exec(params);
}

SharedPost recall(std::string_view name) {
  std::lock_guard guard(postMapLock);
  auto found = postMap.find(name);
  return found == postMap.end() ? nullptr : found->second;
}

// The cached entry of the post's name when it holds the same text, so that
// writers and readers of one text share one copy; else the post itself.
SharedPost shareCached(SharedPost post) {
  SharedPost cached = recall(post->Name);
  if (cached && cached != post && cached->Content == post->Content) return cached;
  return post;
}

std::expected<SharedPost, std::string> makePost(std::string name, std::string content) {
  if (auto valid = CheckName(name); !valid) return std::unexpected(valid.error());
  if (content.size() > kMaxContentBytes) {
    return std::unexpected("provided content is too long, please do not exceed ");
  }
  // A writer that waits for its name's turn holds the cached copy, not its own.
  return shareCached(std::make_shared<const Post>(Post{std::move(name), std::move(content)}));
}

// Stores the post and returns the entry kept for it (see shareCached); first
// empties the cache when it holds more entries than the limit.
SharedPost remember(SharedPost post) {
  post = shareCached(std::move(post));
  cache dropped;  // released after the lock
  std::lock_guard guard(postMapLock);
  std::int32_t limit = helper::GetCacheMapLimit();
  if (static_cast<std::int64_t>(postMap.size()) > limit) dropped.swap(postMap);
  postMap.insert_or_assign(post->Name, post);
  return post;
}

}  // namespace

const std::vector<std::shared_ptr<Post>> postList;

std::expected<void, std::string> CheckName(std::string_view name) {
  if (name.empty())
    return std::unexpected("the name of the post must contain at least 1 character");
  if (name.size() > kMaxNameBytes) {
    return std::unexpected("the name of the post must not exceed 256 characters");
  }
  return {};
}

std::string ETag(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  std::string tag = "\"";
  for (unsigned int i = 0; i < 16; ++i) {
    tag.push_back(web::kLowerHexDigits[digest[i] >> 4]);
    tag.push_back(web::kLowerHexDigits[digest[i] & 0xf]);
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

namespace {

// The steps below wait on MySQL, and the writes hold their name's lock across
// that wait, so they run on a blocking thread (see blocking), never on an event loop.

// The REPLACE of a post and its cache entry, as one step for its name.
std::expected<SharedPost, std::string> write(const SharedPost& post) {
  std::lock_guard writing(writeLockFor(post->Name));
  auto pool = models::database::GetMysqlConn();
  if (!pool) return std::unexpected(pool.error());
  auto statement = pool->Prepare("REPLACE INTO quillary.t_posts (name, content) VALUES (?, ?)");
  if (!statement) return std::unexpected(statement.error());
  auto written = statement->Exec({post->Name, post->Content});
  pool->Close();
  if (!written) return std::unexpected(written.error());

  // Only a post that the table holds is cached, so a failed write leaves no trace.
  return remember(post);
}

// The REPLACE of a post when `condition` holds for the stored text, in one
// transaction, and its cache entry, as one step for its name.
std::expected<SharedPost, std::string> writeIf(const SharedPost& post,
                                               const WriteCondition& condition) {
  std::lock_guard writing(writeLockFor(post->Name));
  auto pool = models::database::GetMysqlConn();
  if (!pool) return std::unexpected(pool.error());
  // One connection carries the whole transaction: each statement below is
  // released before the next is prepared, so the next takes the same one.
  // Closing the pool on an early way out drops the connection, and the server
  // rolls the transaction back.
  pool->SetMaxOpenConns(1);
  if (auto begun = execute(*pool, "START TRANSACTION"); !begun) {
    return std::unexpected(begun.error());
  }
  {
    auto statement = pool->Prepare(
        "SELECT p.content FROM quillary.t_posts p WHERE p.name = ? LIMIT 1 FOR UPDATE");
    if (!statement) return std::unexpected(statement.error());
    auto rows = statement->Query({post->Name});
    if (!rows) return std::unexpected(rows.error());
    std::optional<std::string> stored;
    if (rows->Next()) {
      if (auto scanned = rows->Scan(stored.emplace()); !scanned) {
        return std::unexpected(scanned.error());
      }
    } else if (auto failed = rows->Err(); !failed) {
      return std::unexpected(failed.error());
    }
    if (!condition(stored)) return std::unexpected(std::string(kChanged));
  }
  if (auto written = execute(*pool, "REPLACE INTO quillary.t_posts (name, content) VALUES (?, ?)",
                             {post->Name, post->Content});
      !written) {
    // Two writers that both found no row hold the same gap lock; the server
    // lets one of them write and refuses the other as a deadlock. For that
    // one the post has changed since the version it expected.
    if (written.error().starts_with(kDeadlock)) return std::unexpected(std::string(kChanged));
    return std::unexpected(written.error());
  }
  auto committed = execute(*pool, "COMMIT");
  pool->Close();
  if (!committed) return std::unexpected(committed.error());

  return remember(post);
}

// The SELECT of one post.
std::expected<SharedPost, std::string> load(std::string_view name) {
  auto pool = models::database::GetMysqlConn();
  if (!pool) {
    web::WriteAll(STDERR_FILENO, "Erorr " + pool.error() + "\n");
    return std::unexpected(pool.error());
  }
  auto statement =
      pool->Prepare("SELECT p.name, p.content FROM quillary.t_posts p WHERE p.name = ? LIMIT 1;");
  if (!statement) return std::unexpected(statement.error());
  // Declared after the pool, the rows are closed before it on every way out.
  auto rows = statement->Query({name});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) return std::unexpected("could not find the requested post");
  Post post;
  if (auto scanned = rows->Scan(post.Name, post.Content); !scanned) {
    return std::unexpected(scanned.error());
  }
  return std::make_shared<const Post>(std::move(post));
}

std::expected<SharedPost, std::string> blocking(
    const std::function<std::expected<SharedPost, std::string>()>& work) {
  std::expected<SharedPost, std::string> result;
  web::RunBlocking([&] { result = work(); });
  return result;
}

}  // namespace

std::expected<SharedPost, std::string> Create(std::string name, std::string content) {
  auto made = makePost(std::move(name), std::move(content));
  if (!made) return std::unexpected(made.error());
  SharedPost post = std::move(*made);

  return blocking([&] { return write(post); });
}

std::expected<SharedPost, std::string> CreateIf(std::string name, std::string content,
                                                const WriteCondition& condition) {
  auto made = makePost(std::move(name), std::move(content));
  if (!made) return std::unexpected(made.error());
  SharedPost post = std::move(*made);

  return blocking([&] { return writeIf(post, condition); });
}

std::expected<SharedPost, std::string> Retrieve(std::string_view name) {
  if (auto valid = CheckName(name); !valid) return std::unexpected(valid.error());
  if (auto cached = recall(name)) return cached;

  return blocking([&] { return load(name); });
}

}  // namespace controllers::post
