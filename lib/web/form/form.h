#pragma once

#include <cstddef>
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

// The form fields of one request. File parts are no fields: their bytes are
// read and dropped.
class Form {
 public:
  // The first value given for `name`, in the order of the body; empty when absent.
  // It walks the fields in order, which is quick next to reading the body.
  std::string_view Value(std::string_view name) const;

  // A copy of the fields in body order (repeated names included).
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
  std::string bytes_;
  std::string lengths_;
};

// Gathers the form fields of a request from its method, its Content-Type header
// and its body. A body that cannot be read, is too long or is malformed yields
// an empty form; reading never fails otherwise.
Form ReadForm(std::string_view method, std::string_view contentType, http::BodyReader& body,
              const FormLimits& limits = {});

}  // namespace web::form
