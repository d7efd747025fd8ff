/*
 * Maps a name by its hash to one of 256 process-wide mutexes, so turns order only the writes made
 * within this process.
 */
#include "controllers/post/write_order.h"

#include <array>
#include <cstddef>
#include <functional>

namespace controllers::post {
namespace {

constexpr std::size_t kWriteLockStripes = 256;
std::array<std::mutex, kWriteLockStripes> writeLocks;

}  // namespace

std::unique_lock<std::mutex> AwaitWriteTurn(std::string_view name) {
  return std::unique_lock(writeLocks[std::hash<std::string_view>{}(name) % kWriteLockStripes]);
}

}  // namespace controllers::post
