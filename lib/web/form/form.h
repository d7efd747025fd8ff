#pragma once

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http/body_reader.h"

namespace web::form {

struct FormLimits {
  std::size_t urlEncodedBody = 10485760;       // longest URL-encoded body that is read
  std::size_t multipartMemory = 33554432;      // file parts counted with the fields, in all
  std::size_t multipartFieldSlack = 10485760;  // fields may use this much beyond the memory limit
};

// A file part that stands in for a field its form lacks: when the body gives
// no field called `name`, the first file part of that name is the field's value.
// At most `maxBytes` of its bytes are kept and the rest are read and dropped, so
// a caller that allows n bytes asks for n + 1 to tell a part that is too long.
struct FileAsField {
  std::string name;
  std::size_t maxBytes = 0;
};

// The form fields of one request. File parts are no fields: their bytes are
// read and dropped, but for the one file part that may stand in for a field.
class Form {
 public:
  // The fields' bytes come from `memory`.
  explicit Form(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : bytes_(memory), lengths_(memory) {}

  // The first value given for `name`, in the order of the body; else the bytes
  // of the file part that stands in for it; empty when both are absent. It
  // walks the fields in order, which is quick next to reading the body.
  std::string_view Value(std::string_view name) const;

  // A copy of the fields in body order (repeated names included), without the
  // file part.
  std::vector<std::pair<std::string, std::string>> Fields() const;

 private:
  friend class FormReader;

  // Calls visit(name, value) for each field in body order until it returns false.
  template <typename Visit>
  void visitFields(Visit visit) const;

  // Appends the lengths of a field whose name and value were just appended to bytes_.
  void addField(std::size_t nameSize, std::size_t valueSize);

  // The fields' names and values back to back, in body order, and beside them
  // each field's two lengths, packed so that a body of many tiny fields costs
  // no more than the body itself.
  std::pmr::string bytes_;
  std::pmr::string lengths_;

  // The kept file part and the field it stands in for; none when the body has
  // that field or no such file part.
  std::optional<std::pair<std::string, std::string>> file_;
};

// Gathers the form fields of a request from its method, its Content-Type header
// and its body. A body that cannot be read, is too long or is malformed yields
// an empty form; reading never fails otherwise. Without `fileField` every file
// part is dropped. The fields' bytes come from `memory`.
Form ReadForm(std::string_view method, std::string_view contentType, http::BodyReader& body,
              const FormLimits& limits = {},
              const std::optional<FileAsField>& fileField = std::nullopt,
              std::pmr::memory_resource* memory = std::pmr::get_default_resource());

}  // namespace web::form
