// A post's name with its hash, worked out once for each read or write of the
// store, so that every table of names it passes (the write turns, the
// cache's stripes and its map) uses that one hash.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace controllers::post {

class PostKey {
 public:
  // The name must outlive the key.
  explicit PostKey(std::string_view name)
      : name_(name), hash_(std::hash<std::string_view>{}(name)) {}

  // The same key over another copy of the same name, which must outlive it.
  PostKey Over(std::string_view sameName) const { return PostKey(sameName, hash_); }

  std::string_view Name() const { return name_; }
  std::size_t Hash() const { return hash_; }

 private:
  PostKey(std::string_view name, std::size_t hash) : name_(name), hash_(hash) {}

  std::string_view name_;
  std::size_t hash_;
};

}  // namespace controllers::post
