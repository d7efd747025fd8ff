// The cache postMap: the posts written through this process, by exact name.
#pragma once

#include <string_view>

#include "controllers/post/post.h"

namespace controllers::post {

// The cached post of that name, or none.
SharedPost Recall(std::string_view name);

// The cached entry of the post's name when it holds the same text, so that
// writers and readers of one text share one copy; else the post itself.
SharedPost ShareCached(SharedPost post);

// Caches the post and returns the entry kept for it (see ShareCached). First
// empties the cache when it holds more entries than the cache limit.
SharedPost Remember(SharedPost post);

}  // namespace controllers::post
