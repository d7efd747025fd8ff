#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Where written JSON goes, piece by piece.
class JsonSink {
 public:
  virtual void Write(std::string_view bytes) = 0;

 protected:
  ~JsonSink() = default;
};

// Writes compact JSON to a sink: no blanks, no line breaks, no trailing
// newline. Strings are escaped so that the output is safe inside HTML: "<", ">"
// and "&" become \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped, and
// bytes that are not valid UTF-8 become \ufffd. The output is handed on in
// pieces of at most kPieceSize bytes, so a long value is never held whole.
class JsonWriter {
 public:
  static constexpr std::size_t kPieceSize = std::size_t{16} * 1024;

  explicit JsonWriter(JsonSink& sink);

  void String(std::string_view text);
  void Null();
  void Integer(std::uint64_t value);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  // Hands the bytes still held to the sink.
  void Flush();

 private:
  void separate();
  void put(char c);
  void put(std::string_view bytes);

  JsonSink& sink_;
  // Starts in place and grows with what is written, up to kPieceSize: a short
  // answer takes nothing from the heap.
  boost::container::small_vector<char, 256> piece_;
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

// Writes `value` as JSON to `sink`.
template <class T>
void WriteJsonTo(JsonSink& sink, const T& value) {
  JsonWriter w(sink);
  WriteJson(w, value);
  w.Flush();
}

// The length in bytes of `value` written as JSON, found without holding the text.
template <class T>
std::uint64_t JsonLength(const T& value) {
  struct Counter final : JsonSink {
    void Write(std::string_view bytes) override { length += bytes.size(); }
    std::uint64_t length = 0;
  } counter;
  WriteJsonTo(counter, value);
  return counter.length;
}

template <class T>
std::string ToJson(const T& value) {
  struct Collector final : JsonSink {
    void Write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
  } collector;
  WriteJsonTo(collector, value);
  return std::move(collector.text);
}

}  // namespace web
