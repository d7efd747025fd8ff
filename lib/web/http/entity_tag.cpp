/*
 * Splits entity tag headers at commas and compares the items with one tag as exact text, quotes
 * included. The listed tags are views into the header's text, which must outlive them.
 */
#include "web/http/entity_tag.h"

#include <algorithm>

#include "base/ascii.h"

namespace web::http {
namespace {

constexpr std::string_view kWeakPrefix = "W/";

std::string_view withoutWeakPrefix(std::string_view tag) {
  return tag.starts_with(kWeakPrefix) ? tag.substr(kWeakPrefix.size()) : tag;
}

}  // namespace

bool NamesAnyEntityTag(std::string_view header) { return base::TrimBlanks(header) == "*"; }

std::vector<std::string_view> ListedEntityTags(std::string_view header, bool weak) {
  std::vector<std::string_view> tags;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view tag = base::TrimBlanks(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Done before the check for empty items, so a lone W/ is dropped as well, while W/"a" is
    // listed as "a".
    if (weak) tag = withoutWeakPrefix(tag);
    if (!tag.empty()) tags.push_back(tag);
  }
  return tags;
}

bool EntityTagListMatches(std::string_view header, std::string_view etag, bool weak) {
  if (NamesAnyEntityTag(header)) return true;
  std::string_view want = weak ? withoutWeakPrefix(etag) : etag;
  std::vector<std::string_view> tags = ListedEntityTags(header, weak);
  return std::ranges::find(tags, want) != tags.end();
}

}  // namespace web::http
