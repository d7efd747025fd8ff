#pragma once

#include <expected>
#include <memory>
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

// Writes a post into the table, replacing any post of that name, and then into the cache.
std::expected<Post, std::string> Create(std::string name, std::string content);

// Reads a post from the cache, or else from the table.
std::expected<Post, std::string> Retrieve(std::string_view name);

// The listed posts. Nothing adds to it.
extern const std::vector<std::shared_ptr<Post>> postList;

}  // namespace controllers::post
