#include "controllers/post/cache.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "helper/helper_main.h"

namespace controllers::post {
namespace {

struct nameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

// Entries are immutable and shared with readers, so no text is copied while
// the lock is held.
using cache = std::unordered_map<std::string, SharedPost, nameHash, std::equal_to<>>;

std::mutex postMapLock;
cache postMap;

}  // namespace

SharedPost Recall(std::string_view name) {
  std::lock_guard guard(postMapLock);
  auto found = postMap.find(name);
  return found == postMap.end() ? nullptr : found->second;
}

SharedPost ShareCached(SharedPost post) {
  SharedPost cached = Recall(post->Name);
  if (cached && cached != post && cached->Content == post->Content) return cached;
  return post;
}

SharedPost Remember(SharedPost post) {
  post = ShareCached(std::move(post));
  cache dropped;  // released after the lock
  std::lock_guard guard(postMapLock);
  std::int32_t limit = helper::GetCacheMapLimit();
  if (static_cast<std::int64_t>(postMap.size()) > limit) dropped.swap(postMap);
  postMap.insert_or_assign(post->Name, post);
  return post;
}

}  // namespace controllers::post
