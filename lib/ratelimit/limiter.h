#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ratelimit/store.h"

namespace ratelimit {

// Counts requests per client against one rate, in one store.
class Limiter {
 public:
  Limiter(std::shared_ptr<Store> store, Rate rate);

  // Counts one request of the client named `client` under the key
  // prefix + ":" + client.
  std::expected<Outcome, std::string> Count(std::string_view client) const;

 private:
  std::shared_ptr<Store> store_;
  Rate rate_;
};

}  // namespace ratelimit
