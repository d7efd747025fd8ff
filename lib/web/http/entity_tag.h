#pragma once

#include <string_view>
#include <vector>

namespace web::http {

// Whether the value of an If-Match or If-None-Match header is "*", which names
// any entity tag.
bool NamesAnyEntityTag(std::string_view header);

// The entity tags that the value of an If-Match or If-None-Match header lists,
// comma-separated, each without its blanks; with `weak`, also without a "W/"
// before it. Empty items are left out; "*" is not read as a list.
std::vector<std::string_view> ListedEntityTags(std::string_view header, bool weak);

// Whether the value of an If-Match or If-None-Match header names `etag` (a
// quoted entity tag): "*" names any, otherwise a comma-separated list of
// entity tags. If-Match compares strongly (a weak tag "W/..." never matches);
// If-None-Match compares weakly (the "W/" is ignored on both sides).
bool EntityTagListMatches(std::string_view header, std::string_view etag, bool weak);

}  // namespace web::http
