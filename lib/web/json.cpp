/*
 * Streams JSON to a sink through a buffer of kPieceSize bytes. The public calls pass their text
 * through put(), which hands the buffer on whenever it fills; a partly filled one waits for
 * Flush(). Commas come from a single flag, first_, which separate() reads and the begin, end and
 * key calls set, so no stack of open containers is kept. Nothing checks the nesting: callers must
 * pair begin with end and follow each key with one value.
 */
#include "web/json.h"

#include <algorithm>
#include <cstring>

#include "web/ascii.h"

namespace web {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not valid.
std::size_t validSequence(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte unchecked, so `text` must not be empty.
  unsigned char c = byte(0);
  std::size_t length;
  std::uint32_t codePoint;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 could only start overlong two-byte forms; leaving them out here is why the
  // overlong test below covers just lengths 3 and 4.
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
    codePoint = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    codePoint = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    codePoint = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3f);
  }
  // For example, e0 80 80 decodes to 0, which is below 0x800 and so is refused.
  bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
  bool surrogate = codePoint >= 0xd800 && codePoint <= 0xdfff;
  if (overlong || surrogate || codePoint > 0x10ffff) return 0;
  return length;
}

}  // namespace

JsonWriter::JsonWriter(JsonSink& sink) : sink_(sink), piece_(new char[kPieceSize]) {}

void JsonWriter::put(char c) {
  // There is always room for one byte, because both put() overloads flush as soon as the buffer is
  // full.
  piece_[used_++] = c;
  if (used_ == kPieceSize) Flush();
}

void JsonWriter::put(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t take = std::min(bytes.size(), kPieceSize - used_);
    std::memcpy(piece_.get() + used_, bytes.data(), take);
    used_ += take;
    bytes.remove_prefix(take);
    if (used_ == kPieceSize) Flush();
  }
}

void JsonWriter::Flush() {
  if (used_ == 0) return;
  sink_.Write(std::string_view(piece_.get(), used_));
  used_ = 0;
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
      std::size_t length = validSequence(text.substr(i));
      if (length == 0) {
        put("\\ufffd");
        ++i;
      } else if (length == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
        put(static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
        i += 3;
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
            '\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 15]};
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

void JsonWriter::BeginObject() {
  separate();
  put('{');
  first_ = true;
}

void JsonWriter::Key(std::string_view key) {
  String(key);
  put(':');
  // The value after the colon must not get a comma; writing it clears the flag again, so the next
  // key does.
  first_ = true;
}

void JsonWriter::EndObject() {
  // The closed container counts as an element of the one around it, so whatever follows there
  // needs a comma.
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
  first_ = false;
}

}  // namespace web
