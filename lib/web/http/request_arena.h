#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>

namespace web::http {

// The memory of one request's own pieces: the header table, path parameters,
// a decoded path, the fields of a small form. Small pieces are cut from a
// block that is kept and given out again for the next request, so a usual
// request allocates nothing; Release takes them all back in one step. A large
// piece comes from the heap and goes back to it when its owner lets it go, so
// a large form is not held twice while it grows.
class RequestArena final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t kBlock = 4096;
  static constexpr std::size_t kLargePiece = 1024;

  RequestArena() : small_(block_.data(), block_.size(), std::pmr::new_delete_resource()) {}
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;

  // Memory for pieces of any size that nobody gives back one by one, such as
  // copies of text: all of it is taken back by Release.
  std::pmr::memory_resource& Lasting() { return small_; }

  // Takes back every small piece and all of Lasting(). Whatever still refers
  // to one must be gone.
  void Release() { small_.release(); }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (bytes >= kLargePiece) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    return small_.allocate(bytes, alignment);
  }
  void do_deallocate(void* piece, std::size_t bytes, std::size_t alignment) override {
    if (bytes >= kLargePiece) std::pmr::new_delete_resource()->deallocate(piece, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  alignas(std::max_align_t) std::array<std::byte, kBlock> block_;
  std::pmr::monotonic_buffer_resource small_;
};

}  // namespace web::http
