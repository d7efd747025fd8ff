// The order of the writes of one name.
#pragma once

#include <mutex>
#include <string_view>

namespace controllers::post {

// Waits for the name's turn to write and holds it until the lock returned is
// released. A write holds its turn across the table and the cache, so the
// writes of one name reach both in the same order. Names share a turn only
// when their hashes fall on the same one of a fixed set of locks.
[[nodiscard]] std::unique_lock<std::mutex> AwaitWriteTurn(std::string_view name);

}  // namespace controllers::post
