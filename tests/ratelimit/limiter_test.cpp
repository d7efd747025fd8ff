/*
 * Checks which key Limiter hands to its store for a client, and that clients sharing a store are
 * counted apart. One test puts a recording store under the limiter and reads the keys back; the
 * other counts through a MemoryStore and looks at the outcomes.
 */
#include "ratelimit/limiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ratelimit {
namespace {

using std::chrono::seconds;

// Remembers the keys it is asked to count.
class KeyRecorder : public Store {
 public:
  std::expected<Outcome, std::string> Increment(std::string_view key, const Rate& rate) override {
    // The key arrives as a view, so it is copied to outlast the call.
    keys.emplace_back(key);
    return Outcome{.limit = rate.limit};
  }
  std::string_view Prefix() const override { return "limiter"; }
  std::vector<std::string> keys;
};

TEST(LimiterTest, KeyIsPrefixColonAndTheAddressAsGiven) {
  auto store = std::make_shared<KeyRecorder>();
  Limiter limiter(store, {.period = seconds(300), .limit = 150});
  const std::string longClient(300, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"203.0.113.7", "limiter:203.0.113.7"},
      {"2001:db8::1", "limiter:2001:db8::1"},
      {"", "limiter:"},
      {" 10.0.0.1", "limiter: 10.0.0.1"},  // the limiter applies no rule of its own
      {longClient, "limiter:" + longClient},
  };
  for (const auto& [client, key] : cases) {
    ASSERT_TRUE(limiter.Count(client).has_value());
    EXPECT_EQ(store->keys.back(), key);
  }
}

TEST(LimiterTest, ClientsOverOneStoreAreIndependent) {
  auto store = std::make_shared<MemoryStore>();
  Limiter limiter(store, {.period = seconds(300), .limit = 150});
  // Requests 1 to 150 pass and the 151st is refused, while each other client still starts at 150 -
  // 1 = 149.
  for (int i = 0; i < 150; ++i) ASSERT_FALSE(limiter.Count("2001:db8::1")->reached);
  EXPECT_TRUE(limiter.Count("2001:db8::1")->reached);
  EXPECT_EQ(limiter.Count("2001:db8::2")->remaining, 149);
  EXPECT_EQ(limiter.Count("198.51.100.1")->remaining, 149);
  EXPECT_EQ(limiter.Count("")->remaining, 149);
  EXPECT_EQ(limiter.Count("")->remaining, 148);
  // The empty client is one of the four, its two requests sharing one counter.
  EXPECT_EQ(store->Size(), 4u);
}

}  // namespace
}  // namespace ratelimit
