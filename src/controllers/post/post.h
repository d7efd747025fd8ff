#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/content/json.h"

namespace controllers::post {

// The longest text a post may hold, in bytes.
inline constexpr std::size_t kMaxContentBytes = 16777200;

// A post: a name of 1 to 256 bytes and a text of at most 16777200 bytes, kept byte for byte.
struct Post {
  std::string Name;
  std::string Content;
};

void WriteJson(web::JsonWriter& w, const Post& post);

// A post as the store hands it out: immutable and shared, so the cache, the
// answers that are being written from it and their readers hold one copy.
using SharedPost = std::shared_ptr<const Post>;

// A failure of the store: what kind it is, for callers to act on, and its
// complete message, which is what clients and logs are shown.
struct StoreError {
  enum class Kind {
    InvalidName,     // empty, or longer than 256 bytes
    ContentTooLong,  // more than 16777200 bytes
    NotFound,        // the table holds no post of that name
    VersionChanged,  // a conditional write's condition refused the stored text
    WriteConflict,   // the database rolled a write back for a concurrent one
    Unavailable,     // any other failure of the database or of reaching it
    NoHistory,       // the table of replaced texts is missing
  };

  Kind kind;
  std::string message;
  // Unavailable because the server stopped answering in time, or the connection broke.
  bool connectionLost = false;
};

// Whether a name keeps to the store's rules; the error is InvalidName.
std::expected<void, StoreError> CheckName(std::string_view name);

// The version of a text: a strong entity tag, quotes included, made of the
// first 128 bits of the SHA-256 of its bytes. Every place that shows or
// compares a version uses this one function.
std::string ETag(std::string_view content);

// Writes a post into the table, replacing any post of that name, and then into
// the cache. When the cache holds the same text for the name already, that
// copy is the one kept and returned. `session`, when not empty, names the
// editing session the write comes from (see history.h: its saves that follow
// one another keep one version).
std::expected<SharedPost, StoreError> Create(std::string name, std::string content,
                                             std::string_view session = {});

// Decides on the version (ETag) of the text stored under the name (none when
// there is no post) whether a conditional write goes ahead.
using WriteCondition = std::function<bool(std::optional<std::string_view> storedVersion)>;

// Like Create, but only when `condition` accepts the stored text; fails with
// VersionChanged otherwise. The stored text is read with a row lock and replaced in
// the same transaction, so two writers cannot both pass on the same version.
std::expected<SharedPost, StoreError> CreateIf(std::string name, std::string content,
                                               const WriteCondition& condition,
                                               std::string_view session = {});

// Reads a post from the cache, or else from the table.
std::expected<SharedPost, StoreError> Retrieve(std::string_view name);

// The listed posts. Nothing adds to it.
extern const std::vector<std::shared_ptr<Post>> postList;

}  // namespace controllers::post
