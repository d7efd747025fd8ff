#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace web::http {

// The header fields the server itself looks at. A field's id is found once,
// without regard to case, when it is stored, so that a lookup by id compares
// no text.
enum class Field : std::uint8_t {
  kOther,
  kConnection,
  kContentLength,
  kContentType,
  kExpect,
  kHost,
  kIfMatch,
  kIfModifiedSince,
  kIfNoneMatch,
  kIfRange,
  kIfUnmodifiedSince,
  kRange,
  kTransferEncoding,
  kXForwardedFor,
  kXForwardedPrefix,
  kXRealIp,
};

// The id of a header name, compared without regard to case; kOther for names
// the server does not look at.
Field FieldOf(std::string_view name);

// A header field that owns its text, for building requests to send.
struct HeaderField {
  std::string name;
  std::string value;
};

// A header field of a request as views into the bytes that hold the head.
struct HeaderView {
  HeaderView(std::string_view name_, std::string_view value_, Field id_)
      : name(name_), value(value_), id(id_) {}
  HeaderView(std::string_view name_, std::string_view value_)
      : HeaderView(name_, value_, FieldOf(name_)) {}

  std::string_view name;  // as the client sent it
  std::string_view value;
  Field id;
};

// The header fields of a request in the order they came. The table refers to
// text held elsewhere (the head's bytes), and its own storage comes from the
// memory resource it was made with.
class HeaderTable {
 public:
  using Fields = std::pmr::vector<HeaderView>;

  explicit HeaderTable(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : fields_(memory) {}
  HeaderTable(const HeaderTable&) = default;
  HeaderTable& operator=(const HeaderTable&) = default;

  // Views of fields held by the caller, which must outlive the table's use.
  HeaderTable& operator=(std::initializer_list<HeaderView> fields);
  HeaderTable& operator=(const std::vector<HeaderField>& fields);
  HeaderTable& operator=(std::vector<HeaderField>&&) = delete;

  void Add(std::string_view name, std::string_view value, Field id) {
    fields_.emplace_back(name, value, id);
  }
  // Room for `count` fields before the storage grows.
  void Reserve(std::size_t count) { fields_.reserve(count); }
  // Forgets the fields and gives their storage back.
  void Clear() { fields_ = Fields(fields_.get_allocator()); }

  // The first value of a field; empty when absent.
  std::string_view Find(Field id) const;
  bool Has(Field id) const;
  // The same by name, compared without regard to case.
  std::string_view Find(std::string_view name) const;
  bool Has(std::string_view name) const;

  Fields::const_iterator begin() const { return fields_.begin(); }
  Fields::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  Fields& MutableFields() { return fields_; }

 private:
  Fields fields_;
};

// What the server knows of a request before any handler runs. The texts are
// views: into the head's bytes while the exchange serves the request, or into
// what the caller holds.
struct Request {
  Request() = default;
  // The header table's storage comes from `memory`.
  explicit Request(std::pmr::memory_resource& memory) : headers(&memory) {}

  std::string_view method;
  std::string_view target;  // as sent
  std::string_view path;    // percent-decoded path of the target
  std::string_view query;   // raw query, without "?"
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderTable headers;
  std::string_view remoteAddress;  // the peer as "host:port", IPv6 hosts in brackets

  // First value of a header, compared without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const { return headers.Find(name); }
  std::string_view Header(Field id) const { return headers.Find(id); }
  // Forgets the request and gives the header table's storage back.
  void Clear();
};

}  // namespace web::http
