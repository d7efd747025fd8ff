#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

// The base of the links to posts and of the pages' "domain_base": DOMAIN_BASE,
// or "http://localhost:8080" (then also written into the environment).
std::string GetDomainBase();

// The size limit of the post cache: CACHE_MAP_LIMIT as a signed 32-bit decimal
// integer, or 25 when it is absent (then also written into the environment) or
// does not parse.
std::int32_t GetCacheMapLimit();

// Reads an environment variable under the process-wide environment lock.
std::optional<std::string> LookupEnv(const char* name);

}  // namespace helper
