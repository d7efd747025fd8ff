#include "ratelimit/limiter.h"

#include <array>
#include <cstring>
#include <utility>

namespace ratelimit {

Limiter::Limiter(std::shared_ptr<Store> store, Rate rate) : store_(std::move(store)), rate_(rate) {}

std::expected<Outcome, std::string> Limiter::Count(std::string_view client) const {
  const std::string_view prefix = store_->Prefix();
  const std::size_t size = prefix.size() + 1 + client.size();
  // Client addresses are short: compose the key on the stack so a request whose
  // key already has a counter allocates nothing.
  std::array<char, 128> buffer;
  if (size <= buffer.size()) {
    std::memcpy(buffer.data(), prefix.data(), prefix.size());
    buffer[prefix.size()] = ':';
    if (!client.empty())
      std::memcpy(buffer.data() + prefix.size() + 1, client.data(), client.size());
    return store_->Increment(std::string_view(buffer.data(), size), rate_);
  }
  std::string key;
  key.reserve(size);
  key.append(prefix).append(1, ':').append(client);
  return store_->Increment(key, rate_);
}

}  // namespace ratelimit
