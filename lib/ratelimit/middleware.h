#pragma once

#include <memory>

#include "ratelimit/limiter.h"
#include "web/context.h"

namespace ratelimit {

// Request-chain middleware that counts each request under its client address,
// written canonically (web::CanonicalAddress).
// Every answer that passes carries "X-RateLimit-Limit", "X-RateLimit-Remaining"
// and "X-RateLimit-Reset"; a request over the limit is answered 429 "Limit exceeded"
// and the chain stops. A counting error is thrown as base::Error, with no headers set.
web::Handler MakeMiddleware(std::shared_ptr<const Limiter> limiter);

}  // namespace ratelimit
