#include "web/form/form.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "net/error.h"
#include "web/form/multipart.h"

namespace web::form {
namespace {

// A field's two lengths. A name under 8 bytes with a value under 16 takes one
// byte, 1nnnvvvv; any other pair a zero byte and then both lengths in groups of
// 7 bits, lowest first, each but the last with its high bit set.
constexpr std::size_t kShortNameLimit = 8;
constexpr std::size_t kShortValueLimit = 16;

void appendGroups(std::pmr::string& out, std::size_t n) {
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
  out.push_back(static_cast<char>(n));
}

std::size_t readGroups(std::string_view in, std::size_t& pos) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(in[pos++]);
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return n;
  }
}

// Read on the stack of the fiber that serves the request.
constexpr std::size_t kReadSize = std::size_t{16} * 1024;

std::string lowerMediaType(std::string_view contentType) {
  return base::ToLower(base::TrimBlanks(contentType.substr(0, contentType.find(';'))));
}

}  // namespace

class FormReader {
 public:
  FormReader(Form& form, const FormLimits& limits, const std::optional<FileAsField>& fileField)
      : form_(form), limits_(limits), fileField_(fileField ? &*fileField : nullptr) {}

  // Decodes the body as it arrives, straight into the form's bytes, so that
  // the raw body is never held whole.
  bool ReadUrlEncoded(http::BodyReader& body) {
    char chunk[kReadSize];
    std::size_t total = 0;
    for (;;) {
      // One byte past the limit is enough to know the body is too long.
      std::size_t want = std::min(sizeof chunk, limits_.urlEncodedBody + 1 - total);
      std::size_t n = body.Read(chunk, want);
      if (n == 0) break;
      total += n;
      if (total > limits_.urlEncodedBody) return false;
      for (char c : std::string_view(chunk, n)) decodeUrlEncoded(c);
    }
    endPiece();
    return true;
  }

  bool ReadMultipart(http::BodyReader& body, std::string_view boundary) {
    MultipartReader reader(body, boundary);
    // Every named form-data part counts against this budget: it is charged its
    // header block, which holds its name and file name, and its value, or the
    // bytes of a file part while file parts stay within their memory limit.
    const std::size_t budget = limits_.multipartMemory + limits_.multipartFieldSlack;
    PartHeaders headers;
    for (;;) {
      std::expected<bool, std::string> next = reader.NextPart(headers, budget - used_);
      if (!next) return false;
      if (!*next) return true;
      std::optional<ContentDisposition> disposition =
          ParseContentDisposition(headers.Get("content-disposition"));
      const std::size_t headerSize = headers.size;
      headers.fields.clear();  // what the form needs of them is in `disposition`
      if (!disposition || disposition->type != "form-data" || disposition->name.empty()) continue;
      used_ += headerSize;
      const bool standsIn = fileField_ && disposition->name == fileField_->name;
      bool read = false;
      if (disposition->fileName.empty()) {
        // The field wins over a file part of its name, wherever that came.
        if (standsIn) {
          fieldSeen_ = true;
          form_.file_.reset();
        }
        read = readField(reader, std::move(disposition->name), budget);
      } else {
        std::string* keep = nullptr;
        if (standsIn && !fieldSeen_ && !form_.file_) {
          keep = &form_.file_.emplace(std::move(disposition->name), std::string()).second;
        }
        read = readFile(reader, budget, keep, standsIn ? fileField_->maxBytes : 0);
      }
      if (!read) return false;
    }
  }

 private:
  // The piece of a URL-encoded body (the text between two "&") being decoded;
  // its decoded bytes are the form's bytes from `start` on.
  struct Piece {
    std::size_t start = 0;
    std::size_t nameEnd = std::string::npos;  // set at the first "="
    bool empty = true;
    bool skipped = false;  // it holds a ";" or a malformed escape
    int escapeDigits = 0;  // hexadecimal digits still due after a "%"
    int escaped = 0;
  };

  void decodeUrlEncoded(char c) {
    std::pmr::string& bytes = form_.bytes_;
    if (c == '&') {
      endPiece();
      return;
    }
    piece_.empty = false;
    if (piece_.skipped) return;
    if (piece_.escapeDigits > 0) {
      int digit = base::HexDigitValue(c);
      if (digit < 0) {
        piece_.skipped = true;
        return;
      }
      piece_.escaped = piece_.escaped * 16 + digit;
      if (--piece_.escapeDigits == 0) bytes.push_back(static_cast<char>(piece_.escaped));
      return;
    }
    switch (c) {
      case '%':
        piece_.escapeDigits = 2;
        piece_.escaped = 0;
        break;
      case ';':
        piece_.skipped = true;
        break;
      case '+':
        bytes.push_back(' ');
        break;
      case '=':
        if (piece_.nameEnd == std::string::npos) {
          piece_.nameEnd = bytes.size();
          break;
        }
        [[fallthrough]];
      default:
        bytes.push_back(c);
    }
  }

  // Keeps the piece as a field, or drops its bytes when it is empty or skipped.
  void endPiece() {
    std::pmr::string& bytes = form_.bytes_;
    if (piece_.skipped || piece_.escapeDigits > 0) {
      bytes.resize(piece_.start);
    } else if (!piece_.empty) {
      std::size_t nameEnd = std::min(piece_.nameEnd, bytes.size());
      form_.addField(nameEnd - piece_.start, bytes.size() - nameEnd);
    }
    piece_ = Piece{.start = bytes.size()};
  }

  bool readField(MultipartReader& reader, std::string name, std::size_t budget) {
    std::pmr::string& bytes = form_.bytes_;
    const std::size_t nameSize = name.size();
    bytes.append(name);
    std::string().swap(name);  // held once, in the form
    const std::size_t valueStart = bytes.size();
    for (;;) {
      std::expected<std::string_view, std::string> chunk = reader.ReadChunk();
      if (!chunk) return false;
      if (chunk->empty()) break;
      if (chunk->size() > budget - used_) return false;
      used_ += chunk->size();
      bytes.append(*chunk);
    }
    form_.addField(nameSize, bytes.size() - valueStart);
    return true;
  }

  // A file part gives no field: its bytes are read and dropped as they come,
  // but for the first `keepLimit` of the part that stands in for a field, which
  // go to `keep`. They count against the budget as a field's would while the
  // file parts seen so far stay within the memory limit for files; a part that
  // would pass that limit stops counting, all of it, and leaves the limit to
  // later parts.
  bool readFile(MultipartReader& reader, std::size_t budget, std::string* keep,
                std::size_t keepLimit) {
    std::size_t charged = 0;
    bool counted = true;
    for (;;) {
      std::expected<std::string_view, std::string> chunk = reader.ReadChunk();
      if (!chunk) return false;
      if (chunk->empty()) return true;
      if (keep && keep->size() < keepLimit) {
        keep->append(chunk->substr(0, keepLimit - keep->size()));
      }
      if (!counted) continue;
      if (chunk->size() > limits_.multipartMemory - fileMemory_) {
        used_ -= charged;
        fileMemory_ -= charged;
        counted = false;
        continue;
      }
      if (chunk->size() > budget - used_) return false;
      used_ += chunk->size();
      fileMemory_ += chunk->size();
      charged += chunk->size();
    }
  }

  Form& form_;
  const FormLimits& limits_;
  const FileAsField* fileField_;  // none: every file part is dropped
  bool fieldSeen_ = false;        // the body gave the field that a file part may stand in for
  Piece piece_;
  std::size_t used_ = 0;        // charged to parts: header blocks, values, counted file bytes
  std::size_t fileMemory_ = 0;  // counted file bytes
};

void Form::addField(std::size_t nameSize, std::size_t valueSize) {
  if (nameSize < kShortNameLimit && valueSize < kShortValueLimit) {
    lengths_.push_back(static_cast<char>(0x80 | (nameSize << 4) | valueSize));
    return;
  }
  lengths_.push_back('\0');
  appendGroups(lengths_, nameSize);
  appendGroups(lengths_, valueSize);
}

template <typename Visit>
void Form::visitFields(Visit visit) const {
  std::size_t offset = 0;
  for (std::size_t pos = 0; pos < lengths_.size();) {
    auto tag = static_cast<unsigned char>(lengths_[pos++]);
    std::size_t nameSize = 0;
    std::size_t valueSize = 0;
    if (tag & 0x80) {
      nameSize = (tag >> 4) & 7;
      valueSize = tag & 15;
    } else {
      nameSize = readGroups(lengths_, pos);
      valueSize = readGroups(lengths_, pos);
    }
    std::string_view name(bytes_.data() + offset, nameSize);
    std::string_view value(bytes_.data() + offset + nameSize, valueSize);
    if (!visit(name, value)) return;
    offset += nameSize + valueSize;
  }
}

std::string_view Form::Value(std::string_view name) const {
  std::optional<std::string_view> found;
  visitFields([&](std::string_view key, std::string_view value) {
    if (key != name) return true;
    found = value;
    return false;
  });
  if (found) return *found;
  if (file_ && file_->first == name) return file_->second;
  return {};
}

std::vector<std::pair<std::string, std::string>> Form::Fields() const {
  std::vector<std::pair<std::string, std::string>> fields;
  visitFields([&](std::string_view name, std::string_view value) {
    fields.emplace_back(name, value);
    return true;
  });
  return fields;
}

Form ReadForm(std::string_view method, std::string_view contentType, http::BodyReader& body,
              const FormLimits& limits, const std::optional<FileAsField>& fileField,
              std::pmr::memory_resource* memory) {
  Form form(memory);
  std::string mediaType =
      lowerMediaType(contentType.empty() ? "application/octet-stream" : contentType);
  bool read = true;
  try {
    FormReader reader(form, limits, fileField);
    if (method == "POST" && mediaType == "application/x-www-form-urlencoded") {
      read = reader.ReadUrlEncoded(body);
    } else if (mediaType == "multipart/form-data") {
      std::optional<HeaderValue> parsed = ParseHeaderValue(contentType);
      std::optional<std::string_view> boundary;
      if (parsed) boundary = parsed->Param("boundary");
      read = boundary && !boundary->empty() && reader.ReadMultipart(body, *boundary);
    }
  } catch (const net::NetError&) {
    read = false;
  }
  // A body that could not be read whole gives no fields.
  if (!read) form = Form(memory);
  return form;
}

}  // namespace web::form
