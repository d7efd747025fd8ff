// The cache postMap: the posts written (and, when shared, read) through this
// process, by exact name.
//
// Alone, the process is the only writer its cache knows of, and only its writes
// fill the cache. When it shares the database with other instances
// (ShareCache), each instance tells the others the names it writes and drops
// the names it hears of; the cache then serves an entry only while it hears
// every such name and while the entry is younger than the staleness bound, and
// reads of the table fill it too, so that every instance caches what is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "controllers/post/post.h"

namespace controllers::post {

using CacheClock = std::chrono::steady_clock;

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

// Switches between the process-only cache (no options) and the shared one.
// Either way the cache is emptied; the shared one serves nothing until
// SetCacheListening(true).
void ShareCache(std::optional<SharedCacheOptions> options);

// Whether the instance hears every name that other instances write. While it
// does not, reads pass the cache by and writes do not fill it; when it does
// again, the cache starts empty.
void SetCacheListening(bool hearing);

// Drops the name's entry: another instance wrote it. A write or a renewal of
// the name that began before this call keeps its text out of the cache.
void ForgetPost(std::string_view name);

// Tells the other instances that the name was written (see SharedCacheOptions).
void AnnounceWrite(std::string_view name);

// A write of the name failed in a way that may have reached the table all the
// same. In the shared cache the entry is dropped and the name told like any
// other written; the process-only cache keeps the entry as it was.
void DoubtWrite(std::string_view name);

// Taken before a write or a read reaches the table, so that what it brings back
// is cached only when nothing that came meanwhile makes it doubtful.
struct CacheTicket {
  std::uint64_t generation = 0;  // the cache's, bumped when it is emptied or stops listening
  std::uint64_t forgotten = 0;   // the count of names forgotten on the name's stripe
  std::uint64_t written = 0;     // the count of this process's writes settled on that stripe
  CacheClock::time_point start;
};

CacheTicket TakeCacheTicket(std::string_view name);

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

// In the shared cache, an entry found older than bound - ahead, or older than
// the bound, is renewed by the first read that finds it so (Read::Renews) until
// Renew or Unrenewed ends that read; a read that finds no entry may fill the
// cache (Read::Fills).
Recollection Recall(std::string_view name);

// After a read of the table that began with `recalled.ticket`:
// - a renewal: when the entry is still there and holds what the table holds, it
//   counts as read at the ticket's start and its copy is returned; when the
//   table holds something else, the entry is dropped;
// - a fill: the post is cached as of the ticket's start, as Remember does for a
//   write, unless an invalidation of its name, a change of listening or a write
//   of the name by this process came after the ticket, or the cache meanwhile
//   holds an entry (whose copy is returned when it holds the same text).
// The loaded post is returned in every other case.
SharedPost Renew(const Recollection& recalled, SharedPost loaded);

// A renewal's read of the table failed: another read may renew the entry. When
// the table no longer holds the post, the entry is dropped.
void Unrenewed(const Recollection& recalled, bool gone);

// The cached entry of the post's name when it holds the same text, so that
// writers and readers of one text share one copy; else the post itself.
SharedPost ShareCached(SharedPost post);

// Caches the post of a write that began with `ticket` and returns the entry
// kept for it (see ShareCached). First empties the cache when it holds more
// entries than the cache limit. Caches nothing, and returns the post, when the
// ticket is no longer good (see TakeCacheTicket).
SharedPost Remember(SharedPost post, const CacheTicket& ticket);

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
CacheCounts CountCache();

}  // namespace controllers::post
