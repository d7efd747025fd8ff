#include "controllers/post/post.h"

#include <unistd.h>

#include <array>
#include <mutex>
#include <unordered_map>

#include "helper/helper_main.h"
#include "models/database/database.h"
#include "web/access_log.h"
#include "web/blocking_pool.h"

namespace controllers::post {
namespace {

constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxContentBytes = 16777200;

struct nameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

// Posts written through this process, by exact name. Entries are immutable and
// shared with readers, so no text is copied while the lock is held.
using cache =
    std::unordered_map<std::string, std::shared_ptr<const Post>, nameHash, std::equal_to<>>;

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

std::expected<void, std::string> checkName(std::string_view name) {
  if (name.empty())
    return std::unexpected("the name of the post must contain at least 1 character");
  if (name.size() > kMaxNameBytes) {
    return std::unexpected("the name of the post must not exceed 256 characters");
  }
  return {};
}

// Stores the post; first empties the cache when it holds more entries than the limit.
void remember(std::shared_ptr<const Post> post) {
  cache dropped;  // released after the lock
  std::lock_guard guard(postMapLock);
  std::int32_t limit = helper::GetCacheMapLimit();
  if (static_cast<std::int64_t>(postMap.size()) > limit) dropped.swap(postMap);
  postMap.insert_or_assign(post->Name, std::move(post));
}

std::shared_ptr<const Post> recall(std::string_view name) {
  std::lock_guard guard(postMapLock);
  auto found = postMap.find(name);
  return found == postMap.end() ? nullptr : found->second;
}

}  // namespace

const std::vector<std::shared_ptr<Post>> postList;

void WriteJson(web::JsonWriter& w, const Post& post) {
  w.BeginObject();
  w.Key("name");
  w.String(post.Name);
  w.Key("content");
  w.String(post.Content);
  w.EndObject();
}

// The REPLACE of one post; it waits on MySQL.
std::expected<void, std::string> store(const Post& post) {
  auto pool = models::database::GetMysqlConn();
  if (!pool) return std::unexpected(pool.error());
  auto statement = pool->Prepare("REPLACE INTO quillary.t_posts (name, content) VALUES (?, ?)");
  if (!statement) return std::unexpected(statement.error());
  auto written = statement->Exec({post.Name, post.Content});
  pool->Close();
  return written;
}

// The SELECT of one post; it waits on MySQL.
std::expected<Post, std::string> load(std::string_view name) {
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
  return post;
}

std::expected<Post, std::string> Create(std::string name, std::string content) {
  if (auto valid = checkName(name); !valid) return std::unexpected(valid.error());
  if (content.size() > kMaxContentBytes) {
    return std::unexpected("provided content is too long, please do not exceed ");
  }
  auto post = std::make_shared<const Post>(Post{std::move(name), std::move(content)});

  // The name's lock is taken where the write waits, on a blocking thread, so a
  // second write of the name never holds up an event loop.
  std::expected<void, std::string> written;
  web::RunBlocking([&] {
    std::lock_guard writing(writeLockFor(post->Name));
    written = store(*post);
    // Only a post that the table holds is cached, so a failed write leaves no trace.
    if (written) remember(post);
  });
  if (!written) return std::unexpected(written.error());
  return *post;
}

std::expected<Post, std::string> Retrieve(std::string_view name) {
  if (auto valid = checkName(name); !valid) return std::unexpected(valid.error());
  if (auto cached = recall(name)) return *cached;

  std::expected<Post, std::string> loaded;
  web::RunBlocking([&] { loaded = load(name); });
  return loaded;
}

}  // namespace controllers::post
