/*
 * Serves posts by name and decides under one lock whether the result of a table read or write may
 * enter the map. A caller recalls a name or takes a ticket first, goes to the table without the
 * lock, then settles what came back. Settling compares the ticket's counts with the present ones,
 * so a change made in between keeps a stale text out. Methods ending in Locked need the lock held
 * already; the mutex isn't recursive, so the others must not be called under it.
 */
#include "controllers/post/cache.h"

#include <utility>

namespace controllers::post {

PostMap::PostMap(std::function<std::int32_t()> limit) : limit_(std::move(limit)) {}

// Without sharing, every ticket is good. The written count is left out on purpose: a write raises
// it before checking its own ticket, so only fills compare it, in renew.
bool PostMap::goodLocked(const PostKey& key, const CacheTicket& ticket) const {
  if (!shared_) return true;
  return listening_ && ticket.generation == generation_ &&
         ticket.forgotten == forgotten_[stripeOf(key)];
}

// Names whose hashes are 1 and 4097 share stripe 1, and so spoil each other's tickets. Unshared,
// start keeps its default value, as recallLocked reads no ages then.
CacheTicket PostMap::ticketLocked(const PostKey& key) const {
  std::size_t stripe = stripeOf(key);
  CacheTicket ticket{generation_, forgotten_[stripe], written_[stripe], {}};
  if (shared_) ticket.start = shared_->now();
  return ticket;
}

// Caches the post as of `since`, first emptying the cache into `dropped` when
// it holds more entries than the cache limit.
void PostMap::putLocked(const PostKey& key, const SharedPost& post, CacheClock::time_point since,
                        entries& dropped) {
  // The size is tested before the insertion: with a limit of 2 a third entry still goes in, and
  // the next put drops all three and leaves one. The generation stays, since emptying for room
  // makes no text doubtful.
  if (static_cast<std::int64_t>(postMap_.size()) > limit_()) {
    dropped.swap(postMap_);
    ++counts_.emptied;
  }
  if (auto found = postMap_.find(key); found != postMap_.end()) {
    found->second = entry{post, since};
  } else {
    postMap_.emplace(storedName{std::string(key.Name()), key.Hash()}, entry{post, since});
  }
}

// The map passed in must be empty, as the swap puts its content into the cache. The generation
// rises even when nothing was cached, because reads and writes under way must still lose their
// tickets.
void PostMap::emptyLocked(entries& dropped) {
  if (!postMap_.empty()) ++counts_.emptied;
  dropped.swap(postMap_);
  ++generation_;
}

std::shared_ptr<const SharedCacheOptions> PostMap::announcerLocked() const {
  return shared_ && shared_->announce ? shared_ : nullptr;
}

void PostMap::ShareWithOthers(std::optional<SharedCacheOptions> options) {
  entries dropped;  // released after the lock
  std::lock_guard guard(lock_);
  emptyLocked(dropped);
  shared_ = options ? std::make_shared<const SharedCacheOptions>(std::move(*options)) : nullptr;
  listening_ = false;
}

void PostMap::SetListening(bool hearing) {
  // Declared before the guard and so destroyed after it: freeing many texts doesn't hold up other
  // threads.
  entries dropped;
  std::lock_guard guard(lock_);
  // Without sharing the call leaves no trace, so listening has to be set after ShareWithOthers,
  // not before.
  if (!shared_ || listening_ == hearing) return;
  // What was cached before may have missed names told while nobody listened,
  // and what is under way began before the change.
  emptyLocked(dropped);
  listening_ = hearing;
  if (!hearing) ++counts_.bypasses;
}

SharedPost PostMap::forgetLocked(const PostKey& key) {
  // Counted even when no entry is found: a read under way may be about to fill one with the old
  // text.
  ++forgotten_[stripeOf(key)];
  SharedPost dropped;
  if (auto found = postMap_.find(key); found != postMap_.end()) {
    dropped = std::move(found->second.post);
    postMap_.erase(found);
  }
  return dropped;
}

void PostMap::Forget(std::string_view name) {
  PostKey key(name);
  SharedPost dropped;  // released after the lock
  std::lock_guard guard(lock_);
  dropped = forgetLocked(key);
}

CacheTicket PostMap::TakeTicket(const PostKey& key) {
  std::lock_guard guard(lock_);
  return ticketLocked(key);
}

Recollection PostMap::recallLocked(const PostKey& key) {
  Recollection recalled;
  auto found = postMap_.find(key);
  if (!shared_) {
    if (found != postMap_.end()) recalled.fresh = found->second.post;
    return recalled;
  }
  if (!listening_) return recalled;
  recalled.ticket = ticketLocked(key);
  if (found == postMap_.end()) {
    recalled.read = Recollection::Read::Fills;
    return recalled;
  }
  entry& held = found->second;
  auto age = recalled.ticket.start - held.since;
  // With a bound of 3000 ms and 1000 ms ahead, an entry aged 1500 ms is just served, one aged 2500
  // ms is served and renewed, and one aged 3500 ms is only kept as expired, for the renewal to
  // compare with.
  if (age < shared_->bound) {
    recalled.fresh = held.post;
    if (age < shared_->bound - shared_->ahead) return recalled;
  } else {
    recalled.expired = held.post;
  }
  if (!held.renewing) {
    // Stays set until SettleRead ends this read or the entry is replaced or dropped; until then
    // other readers get Plain.
    held.renewing = true;
    recalled.read = Recollection::Read::Renews;
  }
  return recalled;
}

Recollection PostMap::Recall(const PostKey& key) {
  std::lock_guard guard(lock_);
  Recollection recalled = recallLocked(key);
  // A read that renews ahead of time counts as a hit, though it goes to the table too.
  ++(recalled.fresh ? counts_.hits : counts_.misses);
  return recalled;
}

std::expected<SharedPost, StoreError> PostMap::SettleRead(
    const PostKey& key, const Recollection& recalled,
    std::expected<SharedPost, StoreError> loaded) {
  if (loaded) return renew(key, recalled, std::move(*loaded));
  bool gone = loaded.error().kind == StoreError::Kind::NotFound;
  unrenewed(key, recalled, gone);
  // A renewal ahead of time that failed still has its entry to serve.
  if (recalled.fresh && !gone) return recalled.fresh;
  return loaded;
}

SharedPost PostMap::renew(const PostKey& key, const Recollection& recalled, SharedPost loaded) {
  if (!loaded || recalled.read == Recollection::Read::Plain) return loaded;
  SharedPost dropped;
  entries emptied;  // released after the lock
  std::lock_guard guard(lock_);
  auto found = postMap_.find(key);

  if (recalled.read == Recollection::Read::Fills) {
    if (!shared_ || !goodLocked(key, recalled.ticket) ||
        recalled.ticket.written != written_[stripeOf(key)]) {
      // A read that took its ticket at written count 5 is refused once a write on the stripe has
      // made it 6: it may have seen the replaced text.
      return loaded;
    }
    if (found != postMap_.end()) {
      const SharedPost& held = found->second.post;
      return held->Content == loaded->Content ? held : loaded;
    }
    putLocked(key, loaded, recalled.ticket.start, emptied);
    return loaded;
  }

  // A renewal carries exactly one of the two. The pointer identifies the entry it set out to
  // renew.
  const SharedPost& renewed = recalled.fresh ? recalled.fresh : recalled.expired;
  // Another write or renewal has replaced or dropped the entry meanwhile.
  if (found == postMap_.end() || found->second.post != renewed) return loaded;
  // Cleared before the ticket is checked, so that a renewal spoiled by another name on the stripe
  // leaves the entry open to the next reader.
  found->second.renewing = false;
  if (loaded->Content != renewed->Content) {
    dropped = std::move(found->second.post);
    postMap_.erase(found);
    return loaded;
  }
  if (!goodLocked(key, recalled.ticket)) return loaded;
  // Age counts from before the read began, so the time the read took uses up part of the bound.
  found->second.since = recalled.ticket.start;
  return found->second.post;
}

// A renewal's read of the table failed: another read may renew the entry. When
// the table no longer holds the post, the entry is dropped.
void PostMap::unrenewed(const PostKey& key, const Recollection& recalled, bool gone) {
  if (recalled.read != Recollection::Read::Renews) return;
  const SharedPost& renewed = recalled.fresh ? recalled.fresh : recalled.expired;
  SharedPost dropped;
  std::lock_guard guard(lock_);
  auto found = postMap_.find(key);
  // An entry put in meanwhile may be under renewal by another read, whose mark must stay.
  if (found == postMap_.end() || found->second.post != renewed) return;
  if (gone) {
    dropped = std::move(found->second.post);
    postMap_.erase(found);
  } else {
    found->second.renewing = false;
  }
}

SharedPost PostMap::SharedCopy(const PostKey& key, SharedPost post) {
  SharedPost cached;
  {
    std::lock_guard guard(lock_);
    if (auto found = postMap_.find(key); found != postMap_.end()) cached = found->second.post;
  }
  // Compared outside the lock: texts may be long.
  if (cached && cached != post && cached->Content == post->Content) return cached;
  return post;
}

SharedPost PostMap::SettleWrite(const PostKey& key, const CacheTicket& ticket, SharedPost post,
                                WriteOutcome outcome) {
  if (outcome == WriteOutcome::Failed) return post;
  std::shared_ptr<const SharedCacheOptions> announcer;
  if (outcome == WriteOutcome::Doubtful) {
    SharedPost dropped;
    {
      std::lock_guard guard(lock_);
      if (!shared_) return post;
      dropped = forgetLocked(key);
      announcer = announcerLocked();
    }
    // Called without the lock, so a slow callback doesn't stall readers; the pointer held keeps
    // the options alive if ShareWithOthers replaces them now.
    if (announcer) announcer->announce(key.Name());
    return post;
  }

  // Takes the lock itself, so it has to come before the guard below.
  post = SharedCopy(key, std::move(post));
  {
    entries dropped;  // released after the lock
    SharedPost replaced;
    std::lock_guard guard(lock_);
    announcer = announcerLocked();
    ++written_[stripeOf(key)];
    if (goodLocked(key, ticket)) {
      putLocked(key, post, ticket.start, dropped);
    } else if (auto found = postMap_.find(key); found != postMap_.end()) {
      // The entry holds what came before this write.
      replaced = std::move(found->second.post);
      postMap_.erase(found);
    }
  }
  // Told even when the ticket was no longer good or this instance isn't listening: the table has
  // changed for the others either way.
  if (announcer) announcer->announce(key.Name());
  return post;
}

void PostMap::SettleRemoval(const PostKey& key) {
  std::shared_ptr<const SharedCacheOptions> announcer;
  SharedPost dropped;  // released after the lock
  {
    std::lock_guard guard(lock_);
    dropped = forgetLocked(key);
    announcer = announcerLocked();
  }
  if (announcer) announcer->announce(key.Name());
}

CacheCounts PostMap::Count() const {
  std::lock_guard guard(lock_);
  CacheCounts now = counts_;
  now.entries = postMap_.size();
  // Walks the whole map under the lock, so its cost to readers and writers grows with the number
  // of entries.
  for (const auto& [stored, held] : postMap_) {
    now.bytes += stored.name.size() + held.post->Content.size();
  }
  now.shared = shared_ != nullptr;
  now.listening = listening_;
  return now;
}

}  // namespace controllers::post
