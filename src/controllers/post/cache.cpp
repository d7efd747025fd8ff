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
  bool renewing = false;         // a read of the table is renewing it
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
// This process's writes per stripe: a read that began before one of its name
// may have read the text that the write replaced.
std::array<std::uint64_t, kForgetStripes> written{};

std::size_t stripeOf(std::string_view name) { return nameHash{}(name) % kForgetStripes; }

// Under the lock: whether what an operation that began with `ticket` read or
// wrote may still be cached.
bool goodLocked(std::string_view name, const CacheTicket& ticket) {
  if (!shared) return true;
  return listening && ticket.generation == generation &&
         ticket.forgotten == forgotten[stripeOf(name)];
}

CacheTicket ticketLocked(std::string_view name) {
  std::size_t stripe = stripeOf(name);
  CacheTicket ticket{generation, forgotten[stripe], written[stripe], {}};
  if (shared) ticket.start = shared->now();
  return ticket;
}

// Counted under postMapLock, which every read and write takes anyway.
CacheCounts counts;

// Under the lock: caches the post as of `since`, first emptying the cache
// into `dropped` when it holds more entries than the cache limit.
void putLocked(const SharedPost& post, CacheClock::time_point since, cache& dropped) {
  std::int32_t limit = helper::GetCacheMapLimit();
  if (static_cast<std::int64_t>(postMap.size()) > limit) {
    dropped.swap(postMap);
    ++counts.emptied;
  }
  postMap.insert_or_assign(post->Name, entry{post, since});
}

SharedPost cachedLocked(std::string_view name) {
  auto found = postMap.find(name);
  return found == postMap.end() ? nullptr : found->second.post;
}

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
  if (!hearing) ++counts.bypasses;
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
  return ticketLocked(name);
}

namespace {

Recollection recallLocked(std::string_view name) {
  Recollection recalled;
  if (!shared) {
    recalled.fresh = cachedLocked(name);
    return recalled;
  }
  if (!listening) return recalled;
  recalled.ticket = ticketLocked(name);
  auto found = postMap.find(name);
  if (found == postMap.end()) {
    recalled.read = Recollection::Read::Fills;
    return recalled;
  }
  entry& held = found->second;
  auto age = recalled.ticket.start - held.since;
  if (age < shared->bound) {
    recalled.fresh = held.post;
    if (age < shared->bound - shared->ahead) return recalled;
  } else {
    recalled.expired = held.post;
  }
  if (!held.renewing) {
    held.renewing = true;
    recalled.read = Recollection::Read::Renews;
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
  if (!loaded || recalled.read == Recollection::Read::Plain) return loaded;
  SharedPost dropped;
  cache emptied;  // released after the lock
  std::lock_guard guard(postMapLock);
  const std::string& name = loaded->Name;
  auto found = postMap.find(name);

  if (recalled.read == Recollection::Read::Fills) {
    if (!shared || !goodLocked(name, recalled.ticket) ||
        recalled.ticket.written != written[stripeOf(name)]) {
      return loaded;
    }
    if (found != postMap.end()) {
      const SharedPost& held = found->second.post;
      return held->Content == loaded->Content ? held : loaded;
    }
    putLocked(loaded, recalled.ticket.start, emptied);
    return loaded;
  }

  const SharedPost& renewed = recalled.fresh ? recalled.fresh : recalled.expired;
  // Another write or renewal has replaced or dropped the entry meanwhile.
  if (found == postMap.end() || found->second.post != renewed) return loaded;
  found->second.renewing = false;
  if (loaded->Content != renewed->Content) {
    dropped = std::move(found->second.post);
    postMap.erase(found);
    return loaded;
  }
  if (!goodLocked(name, recalled.ticket)) return loaded;
  found->second.since = recalled.ticket.start;
  return found->second.post;
}

void Unrenewed(const Recollection& recalled, bool gone) {
  if (recalled.read != Recollection::Read::Renews) return;
  const SharedPost& renewed = recalled.fresh ? recalled.fresh : recalled.expired;
  SharedPost dropped;
  std::lock_guard guard(postMapLock);
  auto found = postMap.find(renewed->Name);
  if (found == postMap.end() || found->second.post != renewed) return;
  if (gone) {
    dropped = std::move(found->second.post);
    postMap.erase(found);
  } else {
    found->second.renewing = false;
  }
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
  ++written[stripeOf(post->Name)];
  if (!goodLocked(post->Name, ticket)) {
    // The entry, if any, holds what came before this write.
    if (auto found = postMap.find(post->Name); found != postMap.end()) {
      replaced = std::move(found->second.post);
      postMap.erase(found);
    }
    return post;
  }
  putLocked(post, ticket.start, dropped);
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
