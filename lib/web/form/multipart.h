#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http/body_reader.h"

namespace web::form {

// A header value of the form `token *( ";" name "=" value )`, where a value is a
// token or a quoted string with backslash escapes. The token and the parameter
// names are lower-cased.
struct HeaderValue {
  std::string token;
  std::vector<std::pair<std::string, std::string>> params;

  // The first parameter called `name` (lower case), if given.
  std::optional<std::string_view> Param(std::string_view name) const;
};

// Fails when the text does not have that form.
std::optional<HeaderValue> ParseHeaderValue(std::string_view text);

// What a part's Content-Disposition says about it.
struct ContentDisposition {
  std::string type;      // lower case, e.g. "form-data"
  std::string name;      // the name parameter
  std::string fileName;  // "filename*" (decoded) or else "filename"; empty when neither
};

std::optional<ContentDisposition> ParseContentDisposition(std::string_view text);

// The headers of one part: names lower-cased, folded lines joined with a blank.
struct PartHeaders {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t size = 0;  // bytes of the header block in the body, its closing empty line included

  // The first value of the header `name` (lower case); empty when absent.
  std::string_view Get(std::string_view name) const;
};

// Reads a multipart body part by part straight from the stream. It holds one
// buffer of fixed size, so a part of any length passes through in pieces; the
// preamble and the epilogue are skipped. Errors are texts; a failing stream
// throws whatever its Read throws.
class MultipartReader {
 public:
  MultipartReader(http::BodyReader& body, std::string_view boundary);

  // Moves to the next part, skipping what is left of the current one, and reads
  // its headers, which may use at most `headerLimit` bytes. Gives false after
  // the closing delimiter.
  std::expected<bool, std::string> NextPart(PartHeaders& headers, std::size_t headerLimit);

  // The next piece of the current part's body; empty at its end. The view holds
  // until the next call.
  std::expected<std::string_view, std::string> ReadChunk();

 private:
  enum class State { kPreamble, kBody, kHeaders, kDone };
  enum class Delimiter { kNone, kPart, kClose };

  bool readMore();
  std::string_view buffered() const;
  std::expected<Delimiter, std::string> matchDelimiter();
  std::expected<void, std::string> readHeaders(PartHeaders& headers, std::size_t headerLimit);

  http::BodyReader& body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  State state_ = State::kPreamble;
};

}  // namespace web::form
