#include "sqldb/connect_cause.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using std::chrono::seconds;

const std::string kInProgress = "Can't connect to server on '127.0.0.1' (115)";

TEST(ConnectCauseTest, NamesWhatEndedTheConnect) {
  struct Case {
    std::string message;
    seconds waited;
    std::string expected;
  };
  const Case cases[] = {
      // Nothing listens on port 1: one more connect is refused at once.
      {kInProgress, seconds(0), "Can't connect to server on '127.0.0.1' (111: Connection refused)"},
      // The whole time-out went by: no second connect, which would wait as long.
      {kInProgress, seconds(10),
       "Can't connect to server on '127.0.0.1' (110: Connection timed out)"},
      // Any other failure is left as the client library wrote it.
      {"Unknown server host 'db1' (-2)", seconds(0), "Unknown server host 'db1' (-2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sqldb::WithConnectCause(c.message, "127.0.0.1", 1, c.waited, seconds(10)),
              c.expected);
  }
}

}  // namespace
