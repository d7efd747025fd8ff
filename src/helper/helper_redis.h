// The post cache beside other instances: the names written travel through Redis.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "redis/url.h"

namespace controllers::post {
class PostMap;
}  // namespace controllers::post

namespace helper {

// The Redis channel on which every instance tells the names of the posts it writes.
inline constexpr std::string_view kWrittenPostsChannel = "quillary:posts";

// No cached post is served older than this while REDIS_URL is set.
inline constexpr std::chrono::milliseconds kCacheStalenessBound{3000};

// REDIS_URL as redis::ParseUrl reads it; none when it is unset or empty. Fails
// with a message naming the setting, never quoting its password.
std::expected<std::optional<redis::Endpoint>, std::string> GetRedisEndpoint();

// A message on the channel: the writing instance, a blank, then the name byte
// for byte. The instance is a word without blanks, so the name may hold any byte.
struct WrittenName {
  std::string_view origin;
  std::string_view name;
};
std::string FormatWrittenName(const WrittenName& written);
// None when the message holds no blank or names nothing.
std::optional<WrittenName> ParseWrittenName(std::string_view message);

// The connections that keep the post cache coherent; see LinkPostCache.
class CacheLink {
 public:
  virtual ~CacheLink() = default;
};

// When REDIS_URL is set: shares `cache` with the other instances for as long
// as the link returned lives, which the cache must outlive. Each post written
// is told on the channel; each name another instance tells is dropped from the
// cache; while the subscription is not confirmed, or its pings are not
// answered, the cache is passed by (see PostMap::SetListening), and each
// change of that writes one line to standard error. When REDIS_URL is unset,
// changes nothing and returns no link. Fails when REDIS_URL does not parse.
std::expected<std::unique_ptr<CacheLink>, std::string> LinkPostCache(
    controllers::post::PostMap& cache);

}  // namespace helper
