// Claimed names: an edit key that only its holders change a name with, and
// the delete of a claimed post.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

e2e::Response writePost(const std::string& name, const std::string& content,
                        e2e::Headers headers = {}) {
  // The content type is taken from the built form, because it carries the boundary that the body's
  // parts are separated by.
  auto form = e2e::MultipartBody({{"name", name}, {"content", content}});
  headers.emplace_back("Content-Type", form.contentType);
  return e2e::Request("POST", "/api/post", headers, form.body);
}

e2e::Response call(const std::string& method, const std::string& path, const std::string& name,
                   e2e::Headers headers = {}, const std::string& extra = {}) {
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Only the name is encoded here; extra is appended as it is, so it must start with & and be
  // encoded already.
  return e2e::Request(method, path, headers, "name=" + e2e::FormEncode(name) + extra);
}

// A DELETE names what it deletes in the query.
e2e::Response deleteCall(const std::string& path, const std::string& name,
                         e2e::Headers headers = {}, const std::string& extra = {}) {
  return e2e::Request("DELETE", path + "?name=" + e2e::FormEncode(name) + extra, headers);
}

e2e::Headers bearer(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

// The value of a string field of a flat JSON answer; empty when it has none.
std::string field(const std::string& json, const std::string& key) {
  // The pattern has no blank after the colon, so only compact JSON matches. In {"key":"ab"} it is
  // found at 1 and is 7 characters long, the value starts at 8, the next quote is at 10, and "ab"
  // is returned. A value with an escaped quote would be cut short there.
  std::string opening = "\"" + key + "\":\"";
  std::size_t at = json.find(opening);
  if (at == std::string::npos) return {};
  at += opening.size();
  return json.substr(at, json.find('"', at) - at);
}

std::string sqlValue(const std::string& statement) {
  // Sql's output ends in a newline, so a count arrives as "1\n" and is compared as "1". Counts
  // stay text throughout these tests.
  std::string out = e2e::Sql(statement);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string stored(const std::string& name) {
  // The name goes into the statement unescaped, so tests pass plain names without quotes. A
  // missing row and an empty text both come back as the empty string.
  return sqlValue("SELECT content FROM quillary.t_posts WHERE name = '" + name + "'");
}
std::string versions(const std::string& name) {
  return sqlValue("SELECT COUNT(*) FROM quillary.t_post_versions WHERE name = '" + name + "'");
}
std::string keys(const std::string& name) {
  return sqlValue("SELECT COUNT(*) FROM quillary.t_edit_keys WHERE name = '" + name + "'");
}

// Claims a name that holds no text, or holds `version`; the key, or empty.
std::string claim(const std::string& name, const std::string& version = {}) {
  e2e::Headers headers;
  if (!version.empty()) headers.emplace_back("If-Match", version);
  auto claimed = call("POST", "/api/claim", name, headers);
  // This check does not stop the test, and a refused claim may yield an empty key. Callers that
  // depend on the key therefore assert its length of 64 first, or fail at their next keyed
  // request.
  EXPECT_EQ(claimed.status, 200) << claimed.body;
  return field(claimed.body, "key");
}

// Well formed, with 64 hex digits, so that it gets past the format check and is refused as a wrong
// key with 403, not as a malformed one with 400.
const std::string kOtherKey(64, 'a');

class ClaimTest : public ::testing::Test {
 protected:
  ClaimTest() {
    // Runs before each test body, and so before the service of that test starts: it finds no
    // posts, history or claims left by an earlier test.
    for (const char* table : {"t_posts", "t_post_versions", "t_post_sessions", "t_edit_keys"}) {
      e2e::Sql(std::string("DELETE FROM quillary.") + table);
    }
  }
};

TEST_F(ClaimTest, OnlyAKeyHolderChangesAClaimedName) {
  // With the history the writes are transactions; without, one statement each.
  for (const char* kept : {"20", "0"}) {
    SCOPED_TRACE(std::string("HISTORY_VERSIONS=") + kept);
    // The first round leaves "p" claimed, and the keyless write that opens the second round would
    // be refused if that key were still there.
    e2e::Sql("DELETE FROM quillary.t_edit_keys");
    e2e::Service service({.env = {{"HISTORY_VERSIONS", kept}}});
    auto first = writePost("p", "one");
    ASSERT_EQ(first.status, 200);
    const std::string version = *first.Header("ETag");

    // A name that holds a text is claimed only by who names its version.
    auto unnamed = call("POST", "/api/claim", "p");
    EXPECT_EQ(unnamed.status, 412);
    // The refusal carries the current version, which is what a client needs to repeat the claim
    // with If-Match.
    EXPECT_EQ(unnamed.Header("ETag"), version);
    EXPECT_EQ(call("POST", "/api/claim", "p", {{"If-Match", "\"0123\""}}).status, 412);
    const std::string key = claim("p", version);
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(keys("p"), "1");
    auto again = call("POST", "/api/claim", "p", {{"If-Match", version}});
    // Naming the right version does not help once the name has a key: the answer is 403, not a
    // second key.
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(field(again.body, "error"),
              "this name is claimed already: changes need its edit key");

    // Taken as a baseline instead of a fixed number, since history rows of the first round may
    // still be there in the second.
    const std::string versionsBefore = versions("p");
    struct refused {
      std::string label;
      e2e::Headers headers;
      std::string error;
    };
    // A scheme other than Bearer counts as no key at all. The conditional cases fix the order of
    // the checks: an If-Match that holds does not rescue a wrong key, and If-None-Match: * on an
    // existing post answers 403 for the missing key, not 412 for the condition.
    const std::vector<refused> refusals = {
        {"no key", {}, "this name is protected: changes need its edit key"},
        {"another scheme",
         {{"Authorization", "Basic dXNlcjpwdw=="}},
         "this name is protected: changes need its edit key"},
        {"wrong key", bearer(kOtherKey), "the edit key is wrong"},
        {"wrong key, conditional",
         {{"Authorization", "Bearer " + kOtherKey}, {"If-Match", version}},
         "the edit key is wrong"},
        {"no key, conditional",
         {{"If-None-Match", "*"}},
         "this name is protected: changes need its edit key"},
    };
    for (const refused& test : refusals) {
      SCOPED_TRACE(test.label);
      auto written = writePost("p", "overwritten", test.headers);
      EXPECT_EQ(written.status, 403);
      EXPECT_EQ(field(written.body, "error"), test.error);
      // The status alone would not show that nothing was written, so the text and the number of
      // versions are compared too.
      EXPECT_EQ(stored("p"), "one");
      EXPECT_EQ(versions("p"), versionsBefore);
      // Reads are not affected.
      EXPECT_EQ(e2e::Get("/raw/p").body, "one");
    }

    auto keyed = writePost("p", "two", bearer(key));
    EXPECT_EQ(keyed.status, 200) << keyed.body;
    EXPECT_EQ(stored("p"), "two");
    // The key's digits in either case.
    std::string upper = key;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The version comes from the keyed write just before, so the key and the condition both hold
    // here.
    EXPECT_EQ(writePost("p", "three",
                        {{"Authorization", "Bearer " + upper}, {"If-Match", *keyed.Header("ETag")}})
                  .status,
              200);
    EXPECT_EQ(stored("p"), "three");
    // A name nobody claimed is written as ever, a key or not.
    EXPECT_EQ(writePost("q", "free").status, 200);
    EXPECT_EQ(writePost("q", "free too", bearer(kOtherKey)).status, 200);

    // The key is shown once, to its holder, and never written to the logs.
    EXPECT_EQ(service.Stdout().find(key), std::string::npos);
    EXPECT_EQ(service.Stderr().find(key), std::string::npos);
    // Looks for the key itself in the hash column: finding no row shows that it is not stored
    // there in plain form.
    EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM quillary.t_edit_keys WHERE key_hash = '" + key + "'"),
              "0");
  }
}

TEST_F(ClaimTest, KeysRotateMultiplyAndRelease) {
  e2e::Service service;
  // A version named for a name that holds no text fails, as in a write.
  EXPECT_EQ(call("POST", "/api/claim", "n", {{"If-Match", "\"0123\""}}).status, 412);
  // An unclaimed name that holds no text is claimed by anyone.
  const std::string first = claim("n");
  ASSERT_EQ(first.size(), 64u);
  // The claim protects the name even before it holds a text.
  EXPECT_EQ(writePost("n", "x").status, 403);

  auto added = call("POST", "/api/claim/keys", "n", bearer(first));
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string second = field(added.body, "key");
  EXPECT_NE(second, first);
  EXPECT_EQ(writePost("n", "by first", bearer(first)).status, 200);
  EXPECT_EQ(writePost("n", "by second", bearer(second)).status, 200);
  // Adding a key takes a valid key of the name, so neither a wrong one nor none will do.
  EXPECT_EQ(call("POST", "/api/claim/keys", "n", bearer(kOtherKey)).status, 403);
  EXPECT_EQ(call("POST", "/api/claim/keys", "n").status, 403);

  // Rotating drops every key of the name for one new one.
  auto rotated = call("POST", "/api/claim/rotate", "n", bearer(second));
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string third = field(rotated.body, "key");
  // Two keys were held before the rotation, the first and the added one.
  EXPECT_EQ(keys("n"), "1");
  // With the wrong key tried above and the release tried below, "n" sees four wrong keys, fewer
  // than the ten after which a name's keys are answered with 429.
  EXPECT_EQ(writePost("n", "old", bearer(first)).status, 403);
  EXPECT_EQ(writePost("n", "old", bearer(second)).status, 403);
  EXPECT_EQ(writePost("n", "by third", bearer(third)).status, 200);

  EXPECT_EQ(deleteCall("/api/claim", "n", bearer(first)).status, 403);
  auto released = deleteCall("/api/claim", "n", bearer(third));
  EXPECT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(keys("n"), "0");
  EXPECT_EQ(writePost("n", "anyone").status, 200);
  auto unclaimed = deleteCall("/api/claim", "n", bearer(third));
  EXPECT_EQ(unclaimed.status, 403);
  // After the release even the former key gets this message and not the one for a wrong key,
  // because there is nothing left to compare it with.
  EXPECT_EQ(field(unclaimed.body, "error"), "this name is not claimed: there is no key to change");
  EXPECT_EQ(stored("n"), "anyone");
}

TEST_F(ClaimTest, DeleteFreesTheNameWithOrWithoutItsHistory) {
  e2e::Service service;
  for (const std::string history : {"keep", "drop"}) {
    SCOPED_TRACE(history);
    const std::string name = "d-" + history;
    ASSERT_EQ(writePost(name, "before").status, 200);
    auto current = writePost(name, "current");
    ASSERT_EQ(current.status, 200);
    // Only replaced texts are counted: "before" moved to the history when "current" overwrote it.
    EXPECT_EQ(versions(name), "1");

    auto unclaimed = deleteCall("/api/post", name, {}, "&history=" + history);
    EXPECT_EQ(unclaimed.status, 403);
    EXPECT_EQ(field(unclaimed.body, "error"),
              "an unclaimed post cannot be deleted: overwrite it instead, or claim it first");
    EXPECT_EQ(stored(name), "current");

    const std::string key = claim(name, *current.Header("ETag"));
    // Being claimed is not enough to delete: both the missing and the wrong key must leave the row
    // untouched.
    EXPECT_EQ(deleteCall("/api/post", name, {}, "&history=" + history).status, 403);
    EXPECT_EQ(deleteCall("/api/post", name, bearer(kOtherKey), "&history=" + history).status, 403);
    EXPECT_EQ(stored(name), "current");

    // The cache holds the post from its write: the delete drops it there too.
    EXPECT_EQ(e2e::Get("/raw/" + name).body, "current");
    auto deleted = deleteCall("/api/post", name, bearer(key), "&history=" + history);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(stored(name), "");
    EXPECT_EQ(keys(name), "0");
    EXPECT_EQ(e2e::Get("/raw/" + name).status, 404);
    // Kept, the deleted text is the newest version, to restore from.
    EXPECT_EQ(versions(name), history == "keep" ? "2" : "0");

    // Sent without a key, so it succeeds only if the delete ended the claim along with the post.
    EXPECT_EQ(writePost(name, "free again").status, 200);
  }
}

TEST_F(ClaimTest, WrongKeysAreCountedAndABurstIsSlowed) {
  e2e::Service service;
  const std::string key = claim("w");
  auto remaining = [](const e2e::Response& r) {
    // A missing header reads as -1, which keeps stoi from throwing.
    return std::stoi(r.Header("X-RateLimit-Remaining").value_or("-1"));
  };
  auto before = writePost("w", "x", bearer(kOtherKey));
  ASSERT_EQ(before.status, 403);
  // A wrong key costs the client two requests of its window.
  auto next = writePost("w", "x", bearer(kOtherKey));
  // Both answers are refusals of the same kind, so the difference between them is the price of the
  // second request alone.
  EXPECT_EQ(remaining(before) - remaining(next), 2);
  // Two wrong keys were sent above and the loop adds eight, for i from 2 to 9, which makes ten
  // refused with 403 before the eleventh try is slowed.
  for (int wrong = 2; wrong < 10; ++wrong)
    ASSERT_EQ(writePost("w", "x", bearer(kOtherKey)).status, 403);

  // The name's window is full: keys for it wait, right or wrong.
  for (const std::string& presented : {kOtherKey, key}) {
    auto slowed = writePost("w", "x", bearer(presented));
    EXPECT_EQ(slowed.status, 429);
    EXPECT_EQ(field(slowed.body, "error"),
              "too many wrong edit keys for this name: try again later");
    // The default of 0 makes a missing Retry-After fail the lower bound.
    int wait = std::stoi(slowed.Header("Retry-After").value_or("0"));
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 60);
  }
  // The limit belongs to the name and not to one path, so rotating is slowed like writing.
  EXPECT_EQ(call("POST", "/api/claim/rotate", "w", bearer(key)).status, 429);
  // Other names and reads go on.
  EXPECT_EQ(writePost("other", "x").status, 200);
  // The name was claimed but never written, so 404 is the ordinary answer to this read.
  EXPECT_EQ(e2e::Get("/raw/w").status, 404);
  EXPECT_EQ(keys("w"), "1");
}

TEST_F(ClaimTest, MalformedKeysAndRequestsAreRefusedClearly) {
  e2e::Service service;
  // A valid key, from which the cases below are made: each departs from a good request in one
  // respect, so the expected error can have only one cause.
  const std::string key = claim("m");
  const std::string malformed =
      "the Authorization header must be Bearer, a blank and the edit key's 64 hex digits";
  struct request {
    std::string label;
    std::string method;
    std::string path;
    e2e::Headers headers;
    std::string body;
    int status;
    std::string error;
  };
  // The lengths sit right beside the limits: 63 and 65 digits around the 64 of a key, and a name
  // of 257 characters against the limit of 256. The history case carries the valid key, so that
  // the refusal is about the history value and not about the key.
  const std::vector<request> cases = {
      {"scheme alone",
       "POST",
       "/api/claim/keys",
       {{"Authorization", "Bearer"}},
       "name=m",
       400,
       malformed},
      {"short key", "POST", "/api/claim/keys", bearer(key.substr(1)), "name=m", 400, malformed},
      {"long key", "POST", "/api/claim/keys", bearer(key + "0"), "name=m", 400, malformed},
      {"not hex", "POST", "/api/claim/keys", bearer(std::string(64, 'g')), "name=m", 400,
       malformed},
      {"two blanks",
       "POST",
       "/api/claim/keys",
       {{"Authorization", "Bearer  " + key}},
       "name=m",
       400,
       malformed},
      {"on a write", "POST", "/api/post", bearer("xyz"), "name=m&content=x", 400, malformed},
      {"no name",
       "POST",
       "/api/claim",
       {},
       "",
       400,
       "the name of the post must contain at least 1 character"},
      {"long name",
       "POST",
       "/api/claim",
       {},
       "name=" + std::string(257, 'n'),
       400,
       "the name of the post must not exceed 256 characters"},
      {"history", "DELETE", "/api/post?name=m&history=some", bearer(key), "", 400,
       "history must be keep or drop"},
  };
  for (const request& test : cases) {
    SCOPED_TRACE(test.label);
    auto answered = e2e::Request(
        test.method, test.path,
        [&] {
          // The case is const, so its headers are copied before the content type is added.
          e2e::Headers headers = test.headers;
          headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
          return headers;
        }(),
        test.body);
    EXPECT_EQ(answered.status, test.status) << answered.body;
    EXPECT_EQ(field(answered.body, "error"), test.error);
  }
  // No refused request added a key or stored the text that one of them carried.
  EXPECT_EQ(keys("m"), "1");
  EXPECT_EQ(stored("m"), "");
}

TEST_F(ClaimTest, WithoutTheKeysTableNothingIsClaimed) {
  // The table is set aside for the test and put back after it, however it ends.
  struct setAside {
    setAside() { e2e::Sql("RENAME TABLE quillary.t_edit_keys TO quillary.t_edit_keys_aside"); }
    // A destructor, so that a failed ASSERT, which returns from the test early, still puts the
    // table back for the tests that follow.
    ~setAside() { e2e::Sql("RENAME TABLE quillary.t_edit_keys_aside TO quillary.t_edit_keys"); }
  } aside;
  // Declared after the table is set aside, so it starts without it; being destroyed in reverse
  // order, it is also gone before the table returns.
  e2e::Service service;
  EXPECT_EQ(writePost("t", "one").status, 200);
  // No claim can be looked up, so the key is ignored and the write goes through.
  EXPECT_EQ(writePost("t", "two", bearer(kOtherKey)).status, 200);
  auto claimed = call("POST", "/api/claim", "new");
  EXPECT_EQ(claimed.status, 503);
  EXPECT_NE(field(claimed.body, "error").find("quillary.t_edit_keys is missing"),
            std::string::npos);
  EXPECT_EQ(stored("t"), "two");
  const std::string err = service.Stderr();
  const auto first = err.find("t_edit_keys is missing");
  EXPECT_NE(first, std::string::npos);
  // The search resumes one character past the first match, so this demands a single mention,
  // although two writes and a claim all ran without the table.
  EXPECT_EQ(err.find("t_edit_keys is missing", first + 1), std::string::npos);
}

}  // namespace
