#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/json.h"

namespace controllers::post {

// A post: a name of 1 to 256 bytes and a text of at most 16777200 bytes, kept byte for byte.
struct Post {
  std::string Name;
  std::string Content;
};

void WriteJson(web::JsonWriter& w, const Post& post);

// A post as the store hands it out: immutable and shared, so the cache, the
// answers that are being written from it and their readers hold one copy.
using SharedPost = std::shared_ptr<const Post>;

// The failures that callers tell apart from the others.
inline constexpr std::string_view kNotFound = "could not find the requested post";
inline constexpr std::string_view kChanged = "the post has been changed since that version";

// Whether a name keeps to the store's rules; the error is the store's message.
std::expected<void, std::string> CheckName(std::string_view name);

// The version of a text: a strong entity tag, quotes included, made of the
// first 128 bits of the SHA-256 of its bytes. Every place that shows or
// compares a version uses this one function.
std::string ETag(std::string_view content);

// Writes a post into the table, replacing any post of that name, and then into
// the cache. When the cache holds the same text for the name already, that
// copy is the one kept and returned.
std::expected<SharedPost, std::string> Create(std::string name, std::string content);

// Decides on the text stored under the name (none when there is no post)
// whether a conditional write goes ahead.
using WriteCondition = std::function<bool(std::optional<std::string_view> stored)>;

// Like Create, but only when `condition` accepts the stored text; fails with
// kChanged otherwise. The stored text is read with a row lock and replaced in
// the same transaction, so two writers cannot both pass on the same version.
std::expected<SharedPost, std::string> CreateIf(std::string name, std::string content,
                                                const WriteCondition& condition);

// Reads a post from the cache, or else from the table.
std::expected<SharedPost, std::string> Retrieve(std::string_view name);

// The listed posts. Nothing adds to it.
extern const std::vector<std::shared_ptr<Post>> postList;

}  // namespace controllers::post
