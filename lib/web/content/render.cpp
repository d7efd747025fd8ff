/*
 * Streams a template's output into the answer through a sink that forwards each piece to
 * Context::Write.
 */
#include "web/content/render.h"

#include "base/error.h"
#include "net/error.h"

namespace web {
namespace {

class TemplateSink : public tmpl::Sink {
 public:
  explicit TemplateSink(Context& context) : context_(context) {}
  void Write(std::string_view bytes) override { context_.Write(bytes); }

 private:
  Context& context_;
};

}  // namespace

void HTML(Context& c, int status, std::string_view name, const tmpl::Data& data) {
  // Status and content type come before Execute, because the first byte written fixes the head
  // that goes out.
  c.SetStatus(status);
  if (c.ResponseHeader("Content-Type").empty()) {
    c.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  const tmpl::Set* templates = c.Templates();
  if (!templates) throw base::Error("no template set is loaded");
  TemplateSink sink(c);
  templates->Execute(name, data, sink);
}

}  // namespace web
