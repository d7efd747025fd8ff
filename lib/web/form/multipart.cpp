/*
 * Parses part headers and splits a multipart body into parts through one buffer. The unread bytes
 * lie between begin_ and end_: ReadChunk hands out views of them, and readMore slides them to the
 * front before it reads on, which is why a view ends with the next call. The preamble is handled
 * like a body whose pieces are thrown away. Each delimiter line moves the state on to the headers
 * of a part, and readHeaders moves it to the body; the closing delimiter ends the walk.
 */
#include "web/form/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/percent.h"
#include "web/http/url.h"

namespace web::form {
namespace {

// An extended parameter value: charset "'" language "'" percent-encoded text.
std::string decodeExtendedValue(std::string_view value) {
  // The text after the second quote is decoded, so UTF-8'en'a%20b gives "a b". The charset is not
  // looked at: the decoded bytes are passed on as they are. A value with fewer than two quotes is
  // returned unchanged.
  std::size_t first = value.find('\'');
  std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::string(value);
  std::string_view encoded = value.substr(second + 1);
  std::optional<std::string> decoded = base::PercentDecode(encoded);
  return decoded ? std::move(*decoded) : std::string(encoded);
}

constexpr std::size_t kBufferSize = std::size_t{64} * 1024;
constexpr std::string_view kEndsEarly = "multipart body ends before its closing delimiter";

}  // namespace

// The view points into params, so it holds only while this value lives and is not changed.
std::optional<std::string_view> HeaderValue::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<HeaderValue> ParseHeaderValue(std::string_view text) {
  HeaderValue out;
  std::size_t semicolon = text.find(';');
  out.token = base::ToLower(base::TrimBlanks(text.substr(0, semicolon)));
  if (out.token.empty()) return std::nullopt;
  std::size_t pos = semicolon == std::string_view::npos ? text.size() : semicolon;
  auto skipBlanks = [&] {
    while (pos < text.size() && base::IsBlank(text[pos])) ++pos;
  };
  while (pos < text.size()) {
    // Each round must begin at a semicolon, so text left over after a value, as in "a; b=c d",
    // fails here.
    if (text[pos] != ';') return std::nullopt;
    ++pos;
    skipBlanks();
    if (pos == text.size()) break;  // a trailing ";"
    std::size_t nameStart = pos;
    while (pos < text.size() && text[pos] != '=' && text[pos] != ';' && !base::IsBlank(text[pos]))
      ++pos;
    std::string name = base::ToLower(text.substr(nameStart, pos - nameStart));
    skipBlanks();
    if (name.empty() || pos == text.size() || text[pos] != '=') return std::nullopt;
    ++pos;
    skipBlanks();
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < text.size()) {
        char c = text[pos++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash gives way to the character after it, so \" puts a quote into the value
        // instead of closing it.
        if (c == '\\' && pos < text.size()) c = text[pos++];
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      std::size_t valueStart = pos;
      while (pos < text.size() && text[pos] != ';' && !base::IsBlank(text[pos])) ++pos;
      value.assign(text.substr(valueStart, pos - valueStart));
      // An unquoted value must not be empty, while a quoted one may be: a="" passes and a= fails.
      if (value.empty()) return std::nullopt;
    }
    skipBlanks();
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::optional<ContentDisposition> ParseContentDisposition(std::string_view text) {
  std::optional<HeaderValue> value = ParseHeaderValue(text);
  if (!value) return std::nullopt;
  // The values are moved out, not copied: a name may be as long as the headers may be.
  auto take = [&](std::string_view name) -> std::string {
    // The first parameter of the name wins. Its value is moved out, so each name can be taken only
    // once.
    for (auto& [key, param] : value->params) {
      if (key == name) return std::move(param);
    }
    return {};
  };
  ContentDisposition out;
  out.type = std::move(value->token);
  out.name = take("name");
  // The extended form wins wherever it stands in the header; when it is absent or empty, the plain
  // one is used.
  out.fileName = decodeExtendedValue(take("filename*"));
  if (out.fileName.empty()) out.fileName = take("filename");
  return out;
}

std::string_view PartHeaders::Get(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

MultipartReader::MultipartReader(http::BodyReader& body, std::string_view boundary)
    : body_(body), delimiter_("\r\n--") {
  delimiter_.append(boundary);
  // matchDelimiter needs the delimiter and two more bytes in the buffer at once, so the buffer
  // grows with a long boundary.
  buffer_.resize(std::max(kBufferSize, 4 * delimiter_.size()));
  // The first delimiter may open the body without a line break in front.
  buffer_[0] = '\r';
  buffer_[1] = '\n';
  end_ = 2;
}

std::string_view MultipartReader::buffered() const {
  return {buffer_.data() + begin_, end_ - begin_};
}

// False means that the body has ended or that the buffer is full. The unread bytes may have moved
// even then, so callers must call buffered() again afterwards.
bool MultipartReader::readMore() {
  if (ended_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) return false;
  std::size_t n = body_.Read(buffer_.data() + end_, buffer_.size() - end_);
  if (n == 0) {
    ended_ = true;
    return false;
  }
  end_ += n;
  return true;
}

// Called with a delimiter at the front of the buffer. It is one only when the
// rest of its line is "--" (the close) or blanks and CRLF; otherwise the bytes
// belong to the part.
std::expected<MultipartReader::Delimiter, std::string> MultipartReader::matchDelimiter() {
  const std::size_t size = delimiter_.size();
  // Two bytes past the delimiter are needed to tell the closing "--" from a part that merely
  // contains the same text.
  while (end_ - begin_ < size + 2 && readMore()) {
  }
  std::string_view view = buffered();
  if (view.size() < size + 2) return std::unexpected(std::string(kEndsEarly));
  char next = view[size];
  if (next == '-') {
    if (view[size + 1] != '-') return Delimiter::kNone;
    begin_ = end_;  // the epilogue is never looked at
    return Delimiter::kClose;
  }
  if (next != '\r' && !base::IsBlank(next)) return Delimiter::kNone;
  // From here on the delimiter is consumed and can't be given back as part data, so a bad rest of
  // the line is an error and not kNone.
  begin_ += size;
  for (;;) {
    view = buffered();
    std::size_t blanks = 0;
    while (blanks < view.size() && base::IsBlank(view[blanks])) ++blanks;
    // Blanks are dropped as they are seen, so a run longer than the buffer still passes.
    begin_ += blanks;
    if (blanks < view.size()) break;
    if (!readMore()) return std::unexpected(std::string(kEndsEarly));
  }
  while (end_ - begin_ < 2 && readMore()) {
  }
  view = buffered();
  if (view.size() < 2 || view[0] != '\r' || view[1] != '\n') {
    return std::unexpected("malformed multipart delimiter line");
  }
  begin_ += 2;
  return Delimiter::kPart;
}

std::expected<std::string_view, std::string> MultipartReader::ReadChunk() {
  // After the end of a part this gives an empty piece without reading, until NextPart has read the
  // next headers.
  if (state_ != State::kBody && state_ != State::kPreamble) return std::string_view{};
  for (;;) {
    std::string_view view = buffered();
    std::size_t pos = view.find(delimiter_);
    if (pos == std::string_view::npos) {
      // Hold back what could be the start of a delimiter cut by the buffer's end.
      std::size_t keep = std::min(view.size(), delimiter_.size() - 1);
      if (view.size() > keep) {
        // For the boundary "x" the delimiter has 5 bytes, so of 100 buffered bytes without one, 96
        // are handed out and 4 stay. The bytes handed out remain in place until readMore moves the
        // buffer.
        begin_ += view.size() - keep;
        return view.substr(0, view.size() - keep);
      }
      // Fewer bytes than a delimiter are left here, so the buffer has room and false can only mean
      // that the body has ended.
      if (!readMore()) return std::unexpected(std::string(kEndsEarly));
      continue;
    }
    if (pos > 0) {
      // The delimiter stays unread, and the next call finds it at the front.
      begin_ += pos;
      return view.substr(0, pos);
    }
    std::expected<Delimiter, std::string> delimiter = matchDelimiter();
    if (!delimiter) return std::unexpected(std::move(delimiter.error()));
    if (*delimiter == Delimiter::kNone) {
      // matchDelimiter may have moved the buffer, so the view is taken anew. Passing on just the
      // CR lets the next search start behind it and not stop at the same bytes again.
      view = buffered();
      begin_ += 1;
      return view.substr(0, 1);
    }
    state_ = *delimiter == Delimiter::kPart ? State::kHeaders : State::kDone;
    return std::string_view{};
  }
}

std::expected<void, std::string> MultipartReader::readHeaders(PartHeaders& headers,
                                                              std::size_t headerLimit) {
  headers.fields.clear();
  // Collects one header line, which may arrive over several reads.
  std::string line;
  std::size_t used = 0;
  for (;;) {
    std::string_view view = buffered();
    std::size_t pos = view.find("\r\n");
    std::size_t take = pos == std::string_view::npos ? view.size() : pos + 2;
    // A final CR may be the first half of the line's end.
    if (pos == std::string_view::npos && !view.empty() && view.back() == '\r') --take;
    // Line breaks count too: "A: b" with its CRLF and the closing empty line uses 8 bytes. The
    // check comes before the append, so the line can't outgrow the limit.
    used += take;
    if (used > headerLimit) return std::unexpected("multipart part headers are too large");
    if (pos == std::string_view::npos) {
      line.append(view.substr(0, take));
      begin_ += take;
      if (!readMore()) return std::unexpected("multipart body ends inside part headers");
      continue;
    }
    line.append(view.substr(0, pos));
    begin_ += take;
    if (line.empty()) break;
    if (base::IsBlank(line.front())) {
      if (headers.fields.empty()) return std::unexpected("malformed multipart part header");
      std::string& value = headers.fields.back().second;
      std::string_view more = base::TrimBlanks(line);
      // A folded line is joined with one blank however far it was indented, and none is added
      // beside an empty text.
      if (!value.empty() && !more.empty()) value.push_back(' ');
      value.append(more);
    } else {
      std::size_t colon = line.find(':');
      std::string_view name = colon == std::string::npos
                                  ? std::string_view{}
                                  : base::TrimBlanks(std::string_view(line).substr(0, colon));
      if (name.empty()) return std::unexpected("malformed multipart part header");
      std::string lowerName = base::ToLower(name);
      // The line becomes the value in place, so that a long header is held once.
      std::string_view value = base::TrimBlanks(std::string_view(line).substr(colon + 1));
      // The value is a view into the line, so its offset is taken before the line changes. In
      // "Name: x " it is 6: the line is cut to 7 bytes, then loses its first 6, which leaves "x".
      const std::size_t valueStart = static_cast<std::size_t>(value.data() - line.data());
      line.resize(valueStart + value.size());
      line.erase(0, valueStart);
      headers.fields.emplace_back(std::move(lowerName), std::move(line));
    }
    // The line may have been moved from, and clearing it makes it a known empty string again.
    line.clear();
  }
  headers.size = used;
  state_ = State::kBody;
  return {};
}

std::expected<bool, std::string> MultipartReader::NextPart(PartHeaders& headers,
                                                           std::size_t headerLimit) {
  // ReadChunk leaves both states when it meets a delimiter, which ends the loop. If the caller has
  // already read the part to its end, nothing is skipped.
  while (state_ == State::kPreamble || state_ == State::kBody) {
    std::expected<std::string_view, std::string> chunk = ReadChunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
  }
  if (state_ == State::kDone) return false;
  std::expected<void, std::string> read = readHeaders(headers, headerLimit);
  if (!read) return std::unexpected(std::move(read.error()));
  return true;
}

}  // namespace web::form
