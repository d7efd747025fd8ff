// The cache postMap: the posts written (and, when shared, read) through this
// process, by exact name.
//
// Alone, the process is the only writer its cache knows of, and only its writes
// fill the cache. When it shares the database with other instances
// (ShareWithOthers), each instance tells the others the names it writes and
// drops the names it hears of; the cache then serves an entry only while it
// hears every such name and while the entry is younger than the staleness
// bound, and reads of the table fill it too, so that every instance caches what
// is read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "controllers/post/post.h"
#include "controllers/post/post_key.h"

namespace controllers::post {

using CacheClock = std::chrono::steady_clock;

// Taken before a write or a read reaches the table, so that what it brings back
// is cached only when nothing that came meanwhile makes it doubtful.
struct CacheTicket {
  std::uint64_t generation = 0;  // the cache's, bumped when it is emptied or stops listening
  std::uint64_t forgotten = 0;   // the count of names forgotten on the name's stripe
  std::uint64_t written = 0;     // the count of this process's writes settled on that stripe
  CacheClock::time_point start;
};

// What the cache holds for a name: the entry to serve, or none; an entry too
// old to serve; and what the read of the table that follows, if any, may do
// with its result and the ticket.
struct Recollection {
  enum class Read {
    Plain,   // nothing: the cache is not filled, or another read renews the entry
    Fills,   // put its post in the cache (the shared cache held nothing)
    Renews,  // renew the entry, fresh or expired: no other read does meanwhile
  };
  SharedPost fresh;
  SharedPost expired;
  Read read = Read::Plain;
  CacheTicket ticket;

  // Whether the table is read: the entry is not fresh, or this read renews it ahead of time.
  bool ReadsTable() const { return !fresh || read == Read::Renews; }
};

// How a write of the table ended.
enum class WriteOutcome {
  Written,   // the table holds the post
  Doubtful,  // it failed in a way that may have reached the table all the same
  Failed,    // it failed, and the table holds what it held before
};

// What the store asks of its cache. A read recalls the name and, when it read
// the table, settles what the table gave; a write takes the cache's copy of its
// text, takes a ticket in its name's turn before it reaches the table, and
// settles how it ended, still in that turn.
class PostCache {
 public:
  virtual ~PostCache() = default;

  // In the shared cache, an entry found older than bound - ahead, or older than
  // the bound, is renewed by the first read that finds it so (Read::Renews)
  // until SettleRead ends that read; a read that finds no entry may fill the
  // cache (Read::Fills).
  virtual Recollection Recall(const PostKey& key) = 0;

  // After a read of the table that began with `recalled`, what to answer:
  // - a renewal: when the entry is still there and holds what the table holds, it
  //   counts as read at the ticket's start and its copy is returned; when the
  //   table holds something else, or no longer holds the post, the entry is
  //   dropped; when the read failed otherwise, another read may renew the
  //   entry, and a fresh one is still served;
  // - a fill: the post is cached as of the ticket's start, as a write is,
  //   unless an invalidation of its name, a change of listening or a write of
  //   the name by this process came after the ticket, or the cache meanwhile
  //   holds an entry (whose copy is returned when it holds the same text).
  // What the table gave is returned in every other case.
  virtual std::expected<SharedPost, StoreError> SettleRead(
      const PostKey& key, const Recollection& recalled,
      std::expected<SharedPost, StoreError> loaded) = 0;

  // The cached entry of the post's name when it holds the same text, so that
  // writers and readers of one text share one copy; else the post itself.
  virtual SharedPost SharedCopy(const PostKey& key, SharedPost post) = 0;

  // Taken in the name's write turn, before the write reaches the table.
  virtual CacheTicket TakeTicket(const PostKey& key) = 0;

  // A write that began with `ticket` ended. Written: the post is cached as of
  // the ticket's start (the cache emptied first when it holds more entries than
  // its limit), unless the ticket is no longer good, and the other instances
  // are told the name; the copy kept (see SharedCopy) is returned. Doubtful: in
  // the shared cache the entry is dropped and the name told all the same; the
  // process-only cache keeps the entry as it was. Failed: nothing changes.
  virtual SharedPost SettleWrite(const PostKey& key, const CacheTicket& ticket, SharedPost post,
                                 WriteOutcome outcome) = 0;

  // The name's post may have left the table (a delete ran, in the name's write
  // turn): its entry is dropped, no read begun before fills it again, and the
  // other instances are told the name.
  virtual void SettleRemoval(const PostKey& key) = 0;
};

// How the cache works beside other instances.
struct SharedCacheOptions {
  // No entry is served older than this; an older one is read again from the table.
  std::chrono::milliseconds bound{3000};
  // An entry older than bound - ahead is still served, and its first reader
  // reads it again from the table meanwhile, so that a post read often is
  // renewed by one read before it expires rather than by all that come then.
  std::chrono::milliseconds ahead{1000};
  // Told the name of every post written, after the table holds it. It is called
  // while the name's writes wait, so the names of one post are told in the order
  // of its writes; it must not block.
  std::function<void(std::string_view name)> announce;
  CacheClock::time_point (*now)() = &CacheClock::now;
};

// What the cache holds and has done, for the figures operators watch.
struct CacheCounts {
  std::uint64_t hits = 0;      // reads served from the cache
  std::uint64_t misses = 0;    // reads that went to the table
  std::uint64_t emptied = 0;   // times every entry was dropped at once
  std::uint64_t bypasses = 0;  // times the shared cache stopped hearing the others
  std::size_t entries = 0;
  std::size_t bytes = 0;  // of the names and texts held
  bool shared = false;
  bool listening = false;
};

// The process's cache: the process-only one until ShareWithOthers.
class PostMap final : public PostCache {
 public:
  // `limit` is asked at every insertion: the cache is emptied first when it
  // holds more entries than that.
  explicit PostMap(std::function<std::int32_t()> limit);

  Recollection Recall(const PostKey& key) override;
  std::expected<SharedPost, StoreError> SettleRead(
      const PostKey& key, const Recollection& recalled,
      std::expected<SharedPost, StoreError> loaded) override;
  SharedPost SharedCopy(const PostKey& key, SharedPost post) override;
  CacheTicket TakeTicket(const PostKey& key) override;
  SharedPost SettleWrite(const PostKey& key, const CacheTicket& ticket, SharedPost post,
                         WriteOutcome outcome) override;
  void SettleRemoval(const PostKey& key) override;

  // Switches between the process-only cache (no options) and the shared one.
  // Either way the cache is emptied; the shared one serves nothing until
  // SetListening(true).
  void ShareWithOthers(std::optional<SharedCacheOptions> options);

  // Whether the instance hears every name that other instances write. While it
  // does not, reads pass the cache by and writes do not fill it; when it does
  // again, the cache starts empty.
  void SetListening(bool hearing);

  // Drops the name's entry: another instance wrote it. A write or a renewal of
  // the name that began before this call keeps its text out of the cache.
  void Forget(std::string_view name);

  CacheCounts Count() const;

 private:
  // Names forgotten are counted per stripe of their hash, not per name, so that
  // the counts take fixed room; two names on one stripe only cost a fill now and then.
  static constexpr std::size_t kStripes = 4096;

  // A name as the map keeps it, with its hash, so that nothing is hashed twice.
  struct storedName {
    std::string name;
    std::size_t hash;
  };
  struct nameHash {
    using is_transparent = void;
    std::size_t operator()(const storedName& stored) const { return stored.hash; }
    std::size_t operator()(const PostKey& key) const { return key.Hash(); }
  };
  struct sameName {
    using is_transparent = void;
    bool operator()(const storedName& a, const storedName& b) const { return a.name == b.name; }
    bool operator()(const storedName& a, const PostKey& b) const { return a.name == b.Name(); }
    bool operator()(const PostKey& a, const storedName& b) const { return a.Name() == b.name; }
  };
  struct entry {
    SharedPost post;
    CacheClock::time_point since;  // the table held the post then, or later
    bool renewing = false;         // a read of the table is renewing it
  };
  // Entries are immutable and shared with readers, so no text is copied while
  // the lock is held.
  using entries = std::unordered_map<storedName, entry, nameHash, sameName>;

  static std::size_t stripeOf(const PostKey& key) { return key.Hash() % kStripes; }

  // Each of these runs under the lock.
  bool goodLocked(const PostKey& key, const CacheTicket& ticket) const;
  CacheTicket ticketLocked(const PostKey& key) const;
  void putLocked(const PostKey& key, const SharedPost& post, CacheClock::time_point since,
                 entries& dropped);
  void emptyLocked(entries& dropped);
  // Drops the name's entry, returned to be released after the lock, and keeps
  // what is under way for the name out of the cache.
  SharedPost forgetLocked(const PostKey& key);
  Recollection recallLocked(const PostKey& key);
  SharedPost renew(const PostKey& key, const Recollection& recalled, SharedPost loaded);
  void unrenewed(const PostKey& key, const Recollection& recalled, bool gone);
  std::shared_ptr<const SharedCacheOptions> announcerLocked() const;

  const std::function<std::int32_t()> limit_;
  mutable std::mutex lock_;
  // The rest is guarded by lock_.
  entries postMap_;
  std::shared_ptr<const SharedCacheOptions> shared_;  // none: the process-only cache
  bool listening_ = false;
  std::uint64_t generation_ = 0;
  std::array<std::uint64_t, kStripes> forgotten_{};
  // This process's writes per stripe: a read that began before one of its name
  // may have read the text that the write replaced.
  std::array<std::uint64_t, kStripes> written_{};
  CacheCounts counts_;
};

}  // namespace controllers::post
