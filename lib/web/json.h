#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// Writes compact JSON into a string: no blanks, no line breaks, no trailing
// newline. Strings are escaped so that the output is safe inside HTML: "<", ">"
// and "&" become \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped, and
// bytes that are not valid UTF-8 become \ufffd.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void String(std::string_view text);
  void Null();
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

 private:
  void separate();

  std::string& out_;
  bool first_ = true;  // no element written yet in the innermost object or array
};

// Encoders for the standard shapes. A record type offers
// `void WriteJson(web::JsonWriter&, const T&)` beside it, found by argument-dependent lookup.
inline void WriteJson(JsonWriter& w, std::string_view text) { w.String(text); }
inline void WriteJson(JsonWriter& w, const std::string& text) { w.String(text); }
inline void WriteJson(JsonWriter& w, const char* text) { w.String(text); }
inline void WriteJson(JsonWriter& w, std::nullptr_t) { w.Null(); }

template <class T>
void WriteJson(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& item : list) WriteJson(w, item);
  w.EndArray();
}

// A map's keys come out in ascending byte order, which std::map already keeps.
template <class T, class Less>
void WriteJson(JsonWriter& w, const std::map<std::string, T, Less>& map) {
  w.BeginObject();
  for (const auto& [key, value] : map) {
    w.Key(key);
    WriteJson(w, value);
  }
  w.EndObject();
}

template <class T>
void WriteJson(JsonWriter& w, const std::shared_ptr<T>& ptr) {
  if (ptr)
    WriteJson(w, *ptr);
  else
    w.Null();
}

template <class T>
void WriteJson(JsonWriter& w, const std::optional<T>& value) {
  if (value)
    WriteJson(w, *value);
  else
    w.Null();
}

template <class T>
std::string ToJson(const T& value) {
  std::string out;
  JsonWriter w(out);
  WriteJson(w, value);
  return out;
}

}  // namespace web
