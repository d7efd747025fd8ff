#include "web/http/request.h"

#include "base/ascii.h"

namespace web::http {

void Request::Clear() {
  method.clear();
  target.clear();
  path.clear();
  query.clear();
  version = 11;
  headers.clear();
  remoteAddress.clear();
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& field : headers) {
    if (base::EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return {};
}

}  // namespace web::http
