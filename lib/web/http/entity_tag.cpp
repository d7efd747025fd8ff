/*
 * Checks an entity tag against a header value by cutting the value at each comma and comparing the
 * trimmed pieces as views, copying nothing.
 */
#include "web/http/entity_tag.h"

#include "base/ascii.h"

namespace web::http {
namespace {

constexpr std::string_view kWeakPrefix = "W/";

std::string_view withoutWeakPrefix(std::string_view tag) {
  return tag.starts_with(kWeakPrefix) ? tag.substr(kWeakPrefix.size()) : tag;
}

}  // namespace

bool EntityTagListMatches(std::string_view header, std::string_view etag, bool weak) {
  if (base::TrimBlanks(header) == "*") return true;
  std::string_view want = weak ? withoutWeakPrefix(etag) : etag;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view tag = base::TrimBlanks(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (weak) tag = withoutWeakPrefix(tag);
    // A blank entry, as between two commas, is skipped even when `etag` is empty too.
    if (!tag.empty() && tag == want) return true;
  }
  return false;
}

}  // namespace web::http
