#include "controllers/post/cache.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "helper/helper_main.h"

namespace controllers::post {
namespace {

struct nameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

struct entry {
  SharedPost post;
  CacheClock::time_point since;  // the table held the post then, or later
};

// Entries are immutable and shared with readers, so no text is copied while
// the lock is held.
using cache = std::unordered_map<std::string, entry, nameHash, std::equal_to<>>;

// Names forgotten are counted per stripe of their hash, not per name, so that
// the counts take fixed room; two names on one stripe only cost a fill now and then.
constexpr std::size_t kForgetStripes = 4096;

std::mutex postMapLock;
cache postMap;
// The rest is guarded by postMapLock too.
std::shared_ptr<const SharedCacheOptions> shared;  // none: the process-only cache
bool listening = false;
std::uint64_t generation = 0;
std::array<std::uint64_t, kForgetStripes> forgotten{};

std::size_t stripeOf(std::string_view name) { return nameHash{}(name) % kForgetStripes; }

// Under the lock: whether what an operation that began with `ticket` read or
// wrote may still be cached.
bool goodLocked(std::string_view name, const CacheTicket& ticket) {
  if (!shared) return true;
  return listening && ticket.generation == generation &&
         ticket.forgotten == forgotten[stripeOf(name)];
}

SharedPost cachedLocked(std::string_view name) {
  auto found = postMap.find(name);
  return found == postMap.end() ? nullptr : found->second.post;
}

// Counted under postMapLock, which every read and write takes anyway.
CacheCounts counts;

void emptyLocked(cache& dropped) {
  if (!postMap.empty()) ++counts.emptied;
  dropped.swap(postMap);
  ++generation;
}

}  // namespace

void ShareCache(std::optional<SharedCacheOptions> options) {
  cache dropped;  // released after the lock
  std::lock_guard guard(postMapLock);
  emptyLocked(dropped);
  shared = options ? std::make_shared<const SharedCacheOptions>(std::move(*options)) : nullptr;
  listening = false;
}

void SetCacheListening(bool hearing) {
  cache dropped;
  std::lock_guard guard(postMapLock);
  if (!shared || listening == hearing) return;
  // What was cached before may have missed names told while nobody listened,
  // and what is under way began before the change.
  emptyLocked(dropped);
  listening = hearing;
}

void ForgetPost(std::string_view name) {
  SharedPost dropped;
  std::lock_guard guard(postMapLock);
  ++forgotten[stripeOf(name)];
  if (auto found = postMap.find(name); found != postMap.end()) {
    dropped = std::move(found->second.post);
    postMap.erase(found);
  }
}

void AnnounceWrite(std::string_view name) {
  std::shared_ptr<const SharedCacheOptions> options;
  {
    std::lock_guard guard(postMapLock);
    options = shared;
  }
  if (options && options->announce) options->announce(name);
}

void DoubtWrite(std::string_view name) {
  {
    std::lock_guard guard(postMapLock);
    if (!shared) return;
  }
  ForgetPost(name);
  AnnounceWrite(name);
}

CacheTicket TakeCacheTicket(std::string_view name) {
  std::lock_guard guard(postMapLock);
  CacheTicket ticket{generation, forgotten[stripeOf(name)], {}};
  if (shared) ticket.start = shared->now();
  return ticket;
}

namespace {

Recollection recallLocked(std::string_view name) {
  Recollection recalled;
  if (!shared) {
    recalled.fresh = cachedLocked(name);
    return recalled;
  }
  if (!listening) return recalled;
  auto found = postMap.find(name);
  if (found == postMap.end()) return recalled;
  auto now = shared->now();
  if (now - found->second.since < shared->bound) {
    recalled.fresh = found->second.post;
  } else {
    recalled.expired = found->second.post;
    recalled.ticket = CacheTicket{generation, forgotten[stripeOf(name)], now};
  }
  return recalled;
}

}  // namespace

Recollection Recall(std::string_view name) {
  std::lock_guard guard(postMapLock);
  Recollection recalled = recallLocked(name);
  ++(recalled.fresh ? counts.hits : counts.misses);
  return recalled;
}

SharedPost Renew(const Recollection& recalled, SharedPost loaded) {
  if (!recalled.expired || !loaded) return loaded;
  SharedPost dropped;
  std::lock_guard guard(postMapLock);
  const std::string& name = recalled.expired->Name;
  auto found = postMap.find(name);
  // Another write or renewal has replaced or dropped the entry meanwhile.
  if (found == postMap.end() || found->second.post != recalled.expired) return loaded;
  if (loaded->Name != name || loaded->Content != recalled.expired->Content) {
    dropped = std::move(found->second.post);
    postMap.erase(found);
    return loaded;
  }
  if (!goodLocked(name, recalled.ticket)) return loaded;
  found->second.since = recalled.ticket.start;
  return found->second.post;
}

SharedPost ShareCached(SharedPost post) {
  SharedPost cached;
  {
    std::lock_guard guard(postMapLock);
    cached = cachedLocked(post->Name);
  }
  if (cached && cached != post && cached->Content == post->Content) return cached;
  return post;
}

SharedPost Remember(SharedPost post, const CacheTicket& ticket) {
  post = ShareCached(std::move(post));
  cache dropped;  // released after the lock
  SharedPost replaced;
  std::lock_guard guard(postMapLock);
  if (!goodLocked(post->Name, ticket)) {
    // The entry, if any, holds what came before this write.
    if (auto found = postMap.find(post->Name); found != postMap.end()) {
      replaced = std::move(found->second.post);
      postMap.erase(found);
    }
    return post;
  }
  std::int32_t limit = helper::GetCacheMapLimit();
  if (static_cast<std::int64_t>(postMap.size()) > limit) {
    dropped.swap(postMap);
    ++counts.emptied;
  }
  postMap.insert_or_assign(post->Name, entry{post, ticket.start});
  return post;
}

CacheCounts CountCache() {
  std::lock_guard guard(postMapLock);
  CacheCounts now = counts;
  now.entries = postMap.size();
  for (const auto& [name, held] : postMap) now.bytes += name.size() + held.post->Content.size();
  now.shared = shared != nullptr;
  now.listening = listening;
  return now;
}

}  // namespace controllers::post
