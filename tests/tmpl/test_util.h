/*
 * Collects rendered output in memory and counts the writes, so tests can check both the text and
 * how it was delivered. Render builds on this sink and lets exceptions from Execute pass to the
 * test.
 */
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tmpl/template_set.h"

namespace testsupport {

class StringSink : public tmpl::Sink {
 public:
  void Write(std::string_view bytes) override {
    text.append(bytes);
    ++writes;
  }
  std::string text;
  int writes = 0;
};

// Builds a set of one template named "t.html".
inline std::expected<tmpl::Set, std::string> OneTemplate(std::string text) {
  return tmpl::Set::FromTexts({{"t.html", std::move(text)}});
}

inline std::string Render(const tmpl::Set& set, std::string_view name, const tmpl::Data& data) {
  StringSink sink;
  set.Execute(name, data, sink);
  return sink.text;
}

}  // namespace testsupport
