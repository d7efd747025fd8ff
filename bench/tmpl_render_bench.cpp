// Rendering throughput of a post page: plain text, text full of markup, and a script value.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "tmpl/template_set.h"

namespace {

constexpr const char* kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>{{.title}}</title></head>"
    "<body><h1>{{.title}}</h1><div class=\"post\">{{.post_content}}</div>"
    "<a href=\"{{.domain_base}}/\">home</a><script>var name = {{.title}};</script></body></html>";

// Keeps the output in one reused buffer, as a response body would be.
class BufferSink : public tmpl::Sink {
 public:
  void Write(std::string_view bytes) override { out.append(bytes); }
  std::string out;
};

// Builds the set on the first call and shares it afterwards, so parsing the page stays out of the
// timed loop. A page that doesn't parse ends the process.
const tmpl::Set& pageSet() {
  static const tmpl::Set set = [] {
    auto s = tmpl::Set::FromTexts({{"page.html", kPage}});
    if (!s) std::abort();
    return std::move(*s);
  }();
  return set;
}

std::string makeText(std::size_t size, bool markup) {
  const std::string plain = "The quick brown fox jumps over the lazy dog. ";
  const std::string hostile = "<b>a & b</b> \"quoted\" 'single' ";
  const std::string& unit = markup ? hostile : plain;
  std::string text;
  while (text.size() < size) text += unit;
  // Whole units overshoot, so the text is cut to the exact size: for 1024 bytes, 23 plain units of
  // 45 make 1035, and the last 11 go. The cut may fall inside a tag.
  text.resize(size);
  return text;
}

void renderPage(benchmark::State& state, bool markup) {
  const tmpl::Set& set = pageSet();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  tmpl::Data data{{"title", "A post"},
                  {"domain_base", "http://127.0.0.1:8080"},
                  {"post_content", makeText(size, markup)}};
  BufferSink sink;
  // Room for six output bytes per content byte, as escaping lengthens markup, and 1024 for the
  // page around it. Output within that bound never makes the buffer grow while timed.
  sink.out.reserve(size * 6 + 1024);
  for (auto _ : state) {
    sink.out.clear();
    set.Execute("page.html", data, sink);
    benchmark::DoNotOptimize(sink.out.data());
  }
  // Counts content bytes, not the longer escaped output, so the plain and markup rates compare for
  // equal input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_RenderPlainText(benchmark::State& state) { renderPage(state, false); }
void BM_RenderMarkupText(benchmark::State& state) { renderPage(state, true); }

BENCHMARK(BM_RenderPlainText)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_RenderMarkupText)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
