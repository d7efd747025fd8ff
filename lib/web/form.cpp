/*
 * Turns a request body into a form's fields and file parts. ReadForm picks the decoder by media
 * type and lets a FormReader write straight into the Form as parts arrive; a failure on the way
 * returns false or throws NetError, and ReadForm then replaces the half-filled form with an empty
 * one. File parts stay in memory up to a limit, and a part that would pass it moves to one
 * temporary file shared by the whole form.
 */
#include "web/form.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "web/ascii.h"
#include "web/error.h"
#include "web/multipart.h"
#include "web/url.h"

namespace web {
namespace {

// Append needs a successful Open first. Copying is deleted because two owners would close the same
// descriptor.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Creates the file readable by its owner only and unlinks it at once, so it
  // vanishes with the descriptor however the request ends.
  bool Open() {
    // Each part that leaves memory calls this, and all of them share the one file.
    if (fd_ >= 0) return true;
    std::string path = tempDirectory() + "/quillary-form-XXXXXX";
    // mkostemp replaces the X's in `path` itself, so the unlink below gets the real name.
    // O_CLOEXEC keeps the descriptor out of programs started with exec.
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) return false;
    ::unlink(path.c_str());
    return true;
  }

  bool Append(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes written counts as failure too, otherwise the loop could spin without progress.
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  std::uint64_t Size() const { return size_; }

 private:
  // Read once: the environment may be written by other threads later on.
  static const std::string& tempDirectory() {
    static const std::string directory = [] {
      const char* value = std::getenv("TMPDIR");
      return std::string(value != nullptr && *value != '\0' ? value : "/tmp");
    }();
    return directory;
  }

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Drops the parameters and the blanks around the type: " Multipart/Form-Data ; boundary=x" gives
// "multipart/form-data".
std::string lowerMediaType(std::string_view contentType) {
  std::string type(contentType.substr(0, contentType.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  std::size_t start = type.find_first_not_of(" \t");
  type.erase(0, start == std::string::npos ? type.size() : start);
  return ToLower(type);
}

}  // namespace

// A file part is held in memory, or else as a range of the form's temporary file.
struct Form::FileParts {
  struct Part {
    std::string name;
    std::string fileName;
    std::string data;
    bool onDisk = false;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  std::vector<Part> parts;
  TempFile file;
};

class FormReader {
 public:
  FormReader(Form& form, const FormLimits& limits) : form_(form), limits_(limits) {}

  bool ReadUrlEncoded(BodyReader& body) {
    std::string text;
    std::size_t chunk = 64 * 1024;
    for (;;) {
      // One byte past the limit is enough to know the body is too long.
      std::size_t old = text.size();
      std::size_t want = std::min(chunk, limits_.urlEncodedBody + 1 - old);
      text.resize(old + want);
      std::size_t n = body.Read(text.data() + old, want);
      text.resize(old + n);
      // `want` is at least 1, since `text` is within the limit here, so a zero read means the end
      // of the body.
      if (n == 0) break;
      if (text.size() > limits_.urlEncodedBody) return false;
      // The read size follows the text, never shrinking: with full reads it goes 64, 64, 128, 256
      // KiB and so on up to 1 MiB.
      chunk = std::clamp<std::size_t>(text.size(), chunk, 1024 * 1024);
    }
    std::string_view rest = text;
    for (;;) {
      std::size_t amp = rest.find('&');
      std::string_view piece = rest.substr(0, amp);
      // A bad piece is dropped alone and the rest still count: "a=1&b=2;c=3&d" keeps a=1, drops
      // the middle piece and passes d on with an empty value.
      if (!piece.empty() && piece.find(';') == std::string_view::npos) {
        std::size_t equals = piece.find('=');
        std::optional<std::string> name = DecodeFormComponent(piece.substr(0, equals));
        std::optional<std::string> value = DecodeFormComponent(
            equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1));
        if (name && value) form_.fields_.emplace_back(std::move(*name), std::move(*value));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return true;
  }

  bool ReadMultipart(BodyReader& body, std::string_view boundary) {
    MultipartReader reader(body, boundary);
    // Field values and the file parts held in memory share this budget.
    const std::size_t budget = limits_.multipartMemory + limits_.multipartFieldSlack;
    PartHeaders headers;
    for (;;) {
      std::expected<bool, std::string> next = reader.NextPart(headers, budget - used_);
      if (!next) return false;
      if (!*next) return true;
      std::optional<ContentDisposition> disposition =
          ParseContentDisposition(headers.Get("content-disposition"));
      if (!disposition || disposition->type != "form-data" || disposition->name.empty()) continue;
      bool read = disposition->fileName.empty()
                      ? readField(reader, std::move(disposition->name), budget)
                      : readFile(reader, std::move(*disposition), budget);
      if (!read) return false;
    }
  }

 private:
  // An empty chunk ends the part. `used_` never exceeds `budget`, so comparing with the difference
  // cannot wrap around.
  bool readField(MultipartReader& reader, std::string name, std::size_t budget) {
    std::string value;
    for (;;) {
      std::expected<std::string_view, std::string> chunk = reader.ReadChunk();
      if (!chunk) return false;
      if (chunk->empty()) break;
      if (chunk->size() > budget - used_) return false;
      used_ += chunk->size();
      value.append(*chunk);
    }
    form_.fields_.emplace_back(std::move(name), std::move(value));
    return true;
  }

  // With a memory limit of 10 and chunks of 6 and 6, the first stays in memory; the second exceeds
  // the 4 left, so both go to the file and the part ends with size 12.
  bool readFile(MultipartReader& reader, ContentDisposition disposition, std::size_t budget) {
    if (!form_.files_) form_.files_ = std::make_unique<Form::FileParts>();
    Form::FileParts& files = *form_.files_;
    Form::FileParts::Part part;
    part.name = std::move(disposition.name);
    part.fileName = std::move(disposition.fileName);
    for (;;) {
      std::expected<std::string_view, std::string> chunk = reader.ReadChunk();
      if (!chunk) return false;
      if (chunk->empty()) break;
      if (!part.onDisk && chunk->size() > limits_.multipartMemory - fileMemory_) {
        // Over the memory limit for files: this part moves to the temporary file.
        if (!files.file.Open()) return false;
        // Parts are read one at a time, so nothing else is appended until this one ends and its
        // bytes form a single range.
        part.offset = files.file.Size();
        if (!files.file.Append(part.data)) return false;
        // The moved bytes are given back to both counters, so later parts may use that memory
        // again.
        used_ -= part.data.size();
        fileMemory_ -= part.data.size();
        // Swapping with an empty string frees the buffer, which clear() would normally keep.
        std::string().swap(part.data);
        part.onDisk = true;
      }
      if (part.onDisk) {
        if (!files.file.Append(*chunk)) return false;
      } else {
        if (chunk->size() > budget - used_) return false;
        used_ += chunk->size();
        fileMemory_ += chunk->size();
        part.data.append(*chunk);
      }
      part.size += chunk->size();
    }
    files.parts.push_back(std::move(part));
    return true;
  }

  Form& form_;
  const FormLimits& limits_;
  std::size_t used_ = 0;        // field values and file parts in memory
  std::size_t fileMemory_ = 0;  // file parts in memory
};

// These are defined here, where FileParts is complete, because deleting it through the form's
// pointer needs the full type.
Form::Form() = default;
Form::~Form() = default;
Form::Form(Form&&) noexcept = default;
Form& Form::operator=(Form&&) noexcept = default;

// The first field of that name wins. A missing field and an empty one look the same, and the view
// points into the form.
std::string_view Form::Value(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (key == name) return value;
  }
  return {};
}

Form ReadForm(std::string_view method, std::string_view contentType, BodyReader& body,
              const FormLimits& limits) {
  Form form;
  std::string mediaType =
      lowerMediaType(contentType.empty() ? "application/octet-stream" : contentType);
  bool read = true;
  try {
    FormReader reader(form, limits);
    if (method == "POST" && mediaType == "application/x-www-form-urlencoded") {
      read = reader.ReadUrlEncoded(body);
    } else if (mediaType == "multipart/form-data") {
      // The parameters were cut from `mediaType`, so the boundary comes from the full header
      // value. A missing or empty one fails the read.
      std::optional<HeaderValue> parsed = ParseHeaderValue(contentType);
      std::optional<std::string_view> boundary;
      if (parsed) boundary = parsed->Param("boundary");
      read = boundary && !boundary->empty() && reader.ReadMultipart(body, *boundary);
    }
  } catch (const NetError&) {
    read = false;
  }
  // A body that could not be read whole gives no fields, and holds no files either.
  if (!read) form = Form();
  return form;
}

}  // namespace web
