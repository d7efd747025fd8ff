#pragma once

// The answers a handler renders: JSON values and HTML templates, written into
// the context's answer as they are produced.

#include <string_view>

#include "tmpl/template_set.h"
#include "web/content/json.h"
#include "web/context.h"

namespace web {

// Passes rendered JSON on to the answer.
class ContextJsonSink final : public JsonSink {
 public:
  explicit ContextJsonSink(Context& context) : context_(context) {}
  void Write(std::string_view bytes) override { context_.Write(bytes); }

 private:
  Context& context_;
};

// Answers with `value` as JSON. It goes out with its length, streamed in
// bounded pieces, so a value is never held whole as text. Sets the content
// type unless one is set already.
template <class T>
void JSON(Context& c, int status, const T& value) {
  c.StartSized(status, "application/json; charset=utf-8", JsonLength(value));
  ContextJsonSink body(c);
  WriteJsonTo(body, value);
}

// Answers with the named template of the context's template set, streaming
// its output; sets the content type unless one is set already. Throws when no
// set is loaded, the name is not in the set or the template fails.
void HTML(Context& c, int status, std::string_view name, const tmpl::Data& data);

}  // namespace web
