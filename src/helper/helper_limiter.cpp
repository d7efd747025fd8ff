#include "helper/helper_limiter.h"

#include <chrono>
#include <memory>

#include "ratelimit/limiter.h"
#include "ratelimit/middleware.h"
#include "ratelimit/store.h"

namespace helper {

void BindRateLimiter(web::RouteGroup& api) {
  const ratelimit::Rate rate{.period = std::chrono::seconds(300), .limit = 150};
  // Lives as long as the group's chains, that is until the process ends.
  auto store = std::make_shared<ratelimit::MemoryStore>(ratelimit::MemoryStoreOptions{
      .prefix = "limiter", .cleanUpInterval = std::chrono::seconds(30)});
  store->StartCleanUp();
  auto limiter = std::make_shared<const ratelimit::Limiter>(store, rate);
  api.Use(ratelimit::MakeMiddleware(limiter));
}

}  // namespace helper
