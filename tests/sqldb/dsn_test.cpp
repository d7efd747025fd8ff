/*
 * Feeds ParseDsn strings of the form user:password@tcp(address)/database?options and checks the
 * fields it returns or the error it gives. The table puts its strings together from four settings,
 * so it also shows how the string is split when a setting itself contains a separator. The tests
 * below it cover an exact message, option defaults and addresses that list several nodes.
 */
#include "sqldb/dsn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The connection string as the service builds it from its four settings.
std::string buildDsn(const std::string& user, const std::string& password, const std::string& url,
                     const std::string& database) {
  // Nothing is escaped, so a separator inside a setting reaches the parser as it is: user "us:er"
  // with password "pw" starts the string as "us:er:pw@", which is read as user "us" and password
  // "er:pw".
  return user + ":" + password + "@tcp(" + url + ")/" + database;
}

// A non-empty wantErrorPrefix marks a case that must be refused; the four wanted fields are then
// not looked at.
struct DsnCase {
  const char* label;
  std::string user, password, url, database;
  // Expected result: either the four parsed fields or an error prefix.
  std::string wantUser, wantPassword, wantAddress, wantDatabase;
  std::string wantErrorPrefix;
};

class DsnTable : public testing::TestWithParam<DsnCase> {};

TEST_P(DsnTable, ParsesOrRejects) {
  const DsnCase& c = GetParam();
  auto cfg = sqldb::ParseDsn(buildDsn(c.user, c.password, c.url, c.database));
  if (!c.wantErrorPrefix.empty()) {
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().rfind(c.wantErrorPrefix, 0), 0u) << cfg.error();
    // An error must not repeat the password. An empty one is left out because find reports an
    // empty string as found at 0.
    if (!c.password.empty()) {
      EXPECT_EQ(cfg.error().find(c.password), std::string::npos);
    }
    return;
  }
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  EXPECT_EQ(cfg->user, c.wantUser);
  EXPECT_EQ(cfg->password, c.wantPassword);
  EXPECT_EQ(cfg->net, "tcp");
  EXPECT_EQ(cfg->address, c.wantAddress);
  EXPECT_EQ(cfg->database, c.wantDatabase);
}

const std::string kEscape = "invalid DSN: did you forget to escape a param value?";

// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. A missing port becomes 3306, and a bare IPv6 address gains brackets that keep its
// colons apart from the port's.
INSTANTIATE_TEST_SUITE_P(
    ConnectionString, DsnTable,
    testing::Values(
        DsnCase{"plain", "quillary", "pw", "127.0.0.1:33061", "", "quillary", "pw",
                "127.0.0.1:33061", "", ""},
        DsnCase{"all_empty", "", "", "", "", "", "", "127.0.0.1:3306", "", ""},
        DsnCase{"host_without_port", "u", "p", "db.internal", "quillary", "u", "p",
                "db.internal:3306", "quillary", ""},
        DsnCase{"bare_ipv6", "u", "p", "::1", "", "u", "p", "[::1]:3306", "", ""},
        DsnCase{"bracketed_ipv6_with_port", "u", "p", "[fe80::1]:3307", "", "u", "p",
                "[fe80::1]:3307", "", ""},
        DsnCase{"bracketed_ipv6_without_port", "u", "p", "[::1]", "", "u", "p", "[::1]:3306", "",
                ""},
        DsnCase{"password_with_separators", "u", "p:a@s/s(w)", "h:1", "d", "u", "p:a@s/s(w)", "h:1",
                "d", ""},
        DsnCase{"user_cut_at_first_colon", "us:er", "pw", "h:1", "", "us", "er:pw", "h:1", "", ""},
        DsnCase{"non_ascii_bytes_kept", "\xc3\xa9l\xff", "p\x01w", "h:1", "d\xe2\x82\xac",
                "\xc3\xa9l\xff", "p\x01w", "h:1", "d\xe2\x82\xac", ""},
        DsnCase{"option_list_is_not_the_name", "u", "p", "h:1", "quillary?collation=utf8mb4_bin",
                "u", "p", "h:1", "quillary", ""},
        DsnCase{"slash_in_database", "u", "s3cret", "h:1", "a/b", "", "", "", "", kEscape},
        DsnCase{"at_sign_in_url", "u", "s3cret", "x@h:1", "", "", "", "", "",
                "default addr for network '"},
        DsnCase{"unknown_option", "u", "s3cret", "h:1", "d?parseTime=true", "", "", "", "",
                "invalid DSN: unknown option 'parseTime'"},
        DsnCase{"option_value_not_a_name", "u", "s3cret", "h:1", "d?collation=x%3B+DROP", "", "",
                "", "", "invalid DSN: invalid value for option 'collation'"},
        DsnCase{"broken_escape", "u", "s3cret", "h:1", "d?charset=%G1", "", "", "", "",
                "invalid DSN: invalid value for option 'charset'"}),
    [](const testing::TestParamInfo<DsnCase>& test) { return std::string(test.param.label); });

// The string is "u:pw@tcp(x@h:1)/". The split falls on the last @, so "h:1)" is taken for the
// network and no address is left.
TEST(ParseDsn, DefaultAddressMessageNamesTheMisreadNetwork) {
  auto cfg = sqldb::ParseDsn(buildDsn("u", "pw", "x@h:1", ""));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error(), "default addr for network 'h:1)' unknown");
}

TEST(ParseDsn, OptionsSetCharsetAndCollation) {
  auto cfg = sqldb::ParseDsn("u:p@tcp(h:1)/d?charset=latin1&collation=latin1_bin");
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  EXPECT_EQ(cfg->charset, "latin1");
  EXPECT_EQ(cfg->collation, "latin1_bin");

  auto plain = sqldb::ParseDsn("u:p@tcp(h:1)/d");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->charset, "utf8mb4");
  EXPECT_EQ(plain->collation, "utf8mb4_general_ci");
}

TEST(ParseDsn, AListNamesEveryNodeInOrderEachWithTheRulesOfOne) {
  struct Case {
    std::string url;
    std::vector<std::string> nodes;  // empty: an empty element is refused
  };
  const Case cases[] = {
      {"db1:3306", {"db1:3306"}},
      {"", {"127.0.0.1:3306"}},
      {"db1:3306,db2,[fd00::3]:3306", {"db1:3306", "db2:3306", "[fd00::3]:3306"}},
      {"::1,10.0.0.2:3307", {"[::1]:3306", "10.0.0.2:3307"}},
      {"db1,,db2", {}},
      {"db1,", {}},
      {",db1", {}},
  };
  for (const Case& c : cases) {
    auto cfg = sqldb::ParseDsn(buildDsn("u", "s3cret", c.url, "d"));
    if (c.nodes.empty()) {
      ASSERT_FALSE(cfg.has_value()) << c.url;
      EXPECT_EQ(cfg.error(), "invalid DSN: empty address in the list of nodes");
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << c.url << ": " << cfg.error();
    EXPECT_EQ(cfg->nodes, c.nodes) << c.url;
    EXPECT_EQ(cfg->address, c.nodes.front()) << c.url;
  }
}

// The slash is required even when no database follows it: the all_empty case parses ":@tcp()/",
// while this string is refused.
TEST(ParseDsn, NoSlashIsRejected) {
  auto cfg = sqldb::ParseDsn("u:p@tcp(h:1)");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().rfind("invalid DSN: ", 0), 0u);
}

}  // namespace
