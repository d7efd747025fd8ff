// Template text from the fuzzer: loading must fail cleanly or give a set that executes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tmpl/template_set.h"

namespace {

class CountingSink : public tmpl::Sink {
 public:
  void Write(std::string_view bytes) override { size += bytes.size(); }
  std::size_t size = 0;
};

std::size_t countActions(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at + 2))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto set = tmpl::Set::FromTexts({{"f.html", text}});
  // Calls may fan out without recursion; with few actions the work stays small.
  if (!set || countActions(text) > 48) return 0;
  const tmpl::Data values{{"a", "</script>\"'<>&"}, {"b", "javascript:alert(1)"}, {"c", ""}};
  CountingSink sink;
  try {
    set->Execute("f.html", values, sink);
  } catch (const base::Error&) {
  }
  return 0;
}
