#pragma once

#include <string_view>

namespace web::http {

// Whether the value of an If-Match or If-None-Match header names `etag` (a
// quoted entity tag): "*" names any, otherwise a comma-separated list of
// entity tags. If-Match compares strongly (a weak tag "W/..." never matches);
// If-None-Match compares weakly (the "W/" is ignored on both sides).
bool EntityTagListMatches(std::string_view header, std::string_view etag, bool weak);

}  // namespace web::http
