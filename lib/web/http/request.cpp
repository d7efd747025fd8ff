/*
 * Stores and looks up request header fields by a small id instead of by text. FieldOf maps a name
 * to its id, and a lookup by name first tries that mapping, comparing text only among fields
 * marked kOther. This works only if each stored field carries the id that FieldOf gives for its
 * name. The table and the request hold views, so the bytes behind them must stay in place while
 * they are used.
 */
#include "web/http/request.h"

#include <array>
#include <utility>

#include "base/ascii.h"

namespace web::http {
namespace {

struct KnownField {
  std::string_view name;
  Field id;
};

constexpr std::array<KnownField, 15> kKnownFields{{
    {"Connection", Field::kConnection},
    {"Content-Length", Field::kContentLength},
    {"Content-Type", Field::kContentType},
    {"Expect", Field::kExpect},
    {"Host", Field::kHost},
    {"If-Match", Field::kIfMatch},
    {"If-Modified-Since", Field::kIfModifiedSince},
    {"If-None-Match", Field::kIfNoneMatch},
    {"If-Range", Field::kIfRange},
    {"If-Unmodified-Since", Field::kIfUnmodifiedSince},
    {"Range", Field::kRange},
    {"Transfer-Encoding", Field::kTransferEncoding},
    {"X-Forwarded-For", Field::kXForwardedFor},
    {"X-Forwarded-Prefix", Field::kXForwardedPrefix},
    {"X-Real-IP", Field::kXRealIp},
}};

}  // namespace

Field FieldOf(std::string_view name) {
  // The length tells most names apart before any byte is compared.
  for (const KnownField& known : kKnownFields) {
    if (known.name.size() == name.size() && base::EqualsIgnoreCase(known.name, name)) {
      return known.id;
    }
  }
  return Field::kOther;
}

HeaderTable& HeaderTable::operator=(std::initializer_list<HeaderView> fields) {
  fields_.assign(fields.begin(), fields.end());
  return *this;
}

HeaderTable& HeaderTable::operator=(const std::vector<HeaderField>& fields) {
  fields_.clear();
  // The two-argument HeaderView constructor finds the id; the strings themselves stay in `fields`.
  for (const HeaderField& field : fields) fields_.emplace_back(field.name, field.value);
  return *this;
}

std::string_view HeaderTable::Find(Field id) const {
  for (const HeaderView& field : fields_) {
    if (field.id == id) return field.value;
  }
  return {};
}

bool HeaderTable::Has(Field id) const {
  for (const HeaderView& field : fields_) {
    if (field.id == id) return true;
  }
  return false;
}

std::string_view HeaderTable::Find(std::string_view name) const {
  // A known name goes on by id alone, so a field added with a wrong id would not be found.
  if (Field id = FieldOf(name); id != Field::kOther) return Find(id);
  for (const HeaderView& field : fields_) {
    if (field.id == Field::kOther && base::EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return {};
}

bool HeaderTable::Has(std::string_view name) const {
  if (Field id = FieldOf(name); id != Field::kOther) return Has(id);
  for (const HeaderView& field : fields_) {
    if (field.id == Field::kOther && base::EqualsIgnoreCase(field.name, name)) return true;
  }
  return false;
}

// Empties every view, so that none still points into the bytes of the previous head, and sets the
// version back to its default.
void Request::Clear() {
  method = {};
  target = {};
  path = {};
  query = {};
  version = 11;
  headers.Clear();
  remoteAddress = {};
}

}  // namespace web::http
