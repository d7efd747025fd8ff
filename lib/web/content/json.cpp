/*
 * Turns writer calls into JSON text, gathered in piece_ and passed to the sink each time
 * kPieceSize bytes have collected. A single flag, first_, decides the commas: separate() runs
 * before each value or key and clears it, while opening an object or array sets it. Callers must
 * pair Begin and End calls, put Key before each member's value, and finish with Flush, since the
 * last partial piece stays in the buffer until then.
 */
#include "web/content/json.h"

#include <algorithm>
#include <string>

#include "base/ascii.h"
#include "base/utf8.h"

namespace web {

JsonWriter::JsonWriter(JsonSink& sink) : sink_(sink) {}

void JsonWriter::put(char c) {
  piece_.push_back(c);
  if (piece_.size() == kPieceSize) Flush();
}

void JsonWriter::put(std::string_view bytes) {
  while (!bytes.empty()) {
    // piece_ is below kPieceSize here, as a full piece is flushed at once, so take is at least 1
    // and the loop advances.
    std::size_t take = std::min(bytes.size(), kPieceSize - piece_.size());
    piece_.insert(piece_.end(), bytes.data(), bytes.data() + take);
    bytes.remove_prefix(take);
    if (piece_.size() == kPieceSize) Flush();
  }
}

void JsonWriter::Flush() {
  if (piece_.empty()) return;
  sink_.Write(std::string_view(piece_.data(), piece_.size()));
  piece_.clear();
}

void JsonWriter::separate() {
  if (!first_) put(',');
  first_ = false;
}

void JsonWriter::String(std::string_view text) {
  separate();
  put('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run of bytes that need no escaping in one step.
    std::size_t run = i;
    while (run < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++run;
    }
    put(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;

    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::uint32_t codePoint = 0;
      std::size_t length = base::DecodeUtf8(text.substr(i), codePoint);
      if (length == 0) {
        // Only one byte is skipped, so decoding resumes at the very next byte and no valid text
        // after a bad one is lost.
        put("\\ufffd");
        ++i;
      } else if (codePoint == 0x2028 || codePoint == 0x2029) {
        put(codePoint == 0x2028 ? "\\u2028" : "\\u2029");
        i += length;
      } else {
        put(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        put("\\\"");
        break;
      case '\\':
        put("\\\\");
        break;
      case '\n':
        put("\\n");
        break;
      case '\r':
        put("\\r");
        break;
      case '\t':
        put("\\t");
        break;
      case '<':
        put("\\u003c");
        break;
      case '>':
        put("\\u003e");
        break;
      case '&':
        put("\\u0026");
        break;
      default:
        const char escape[] = {
            '\\', 'u', '0', '0', base::kLowerHexDigits[c >> 4], base::kLowerHexDigits[c & 15]};
        put(std::string_view(escape, sizeof escape));
    }
    ++i;
  }
  put('"');
}

void JsonWriter::Null() {
  separate();
  put("null");
}

void JsonWriter::Integer(std::uint64_t value) {
  separate();
  put(std::to_string(value));
}

void JsonWriter::BeginObject() {
  separate();
  put('{');
  first_ = true;
}

void JsonWriter::Key(std::string_view key) {
  String(key);
  put(':');
  // Keeps the value's own separate() from putting a comma after the colon.
  first_ = true;
}

void JsonWriter::EndObject() {
  put('}');
  first_ = false;
}

void JsonWriter::BeginArray() {
  separate();
  put('[');
  first_ = true;
}

void JsonWriter::EndArray() {
  put(']');
  // The closed array counts as an element of its parent, so the next sibling gets a comma.
  first_ = false;
}

}  // namespace web
