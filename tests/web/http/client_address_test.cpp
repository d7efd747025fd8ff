/*
 * Checks how a request's client address is worked out from the connection's peer, the forwarding
 * headers and a list of trusted networks. The main table sends each row through Parse, which turns
 * the list into a rule, and then through ClientAddress, which applies that rule to a request built
 * from the row. The other tests take the steps apart: errors in the list, standard spelling of
 * addresses, reading the peer, and trust lookups. FindClient is tried with one peer object shared
 * between several rules, because that object carries state from call to call.
 */
#include "web/http/client_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/context.h"

namespace web {
namespace {

struct Case {
  const char* name;
  std::string peer;
  // Comma-separated networks or single addresses, handed to Parse as they stand; an empty list is
  // valid and trusts nobody.
  std::string trusted;
  // Kept as an ordered list so that a row can repeat a header name, which the row with two
  // X-Forwarded-For lines needs.
  std::vector<http::HeaderField> headers;
  // Compared as exact text, so spelling counts: a peer comes back in standard form, while a header
  // element keeps its own capitals, as in 2001:DB8::7.
  std::string expected;
};

TEST(ClientAddressRule, DerivesTheClientAddress) {
  const std::string xff = "X-Forwarded-For";
  const std::string xri = "X-Real-IP";
  const Case cases[] = {
      // The peer alone, in standard form.
      {"ipv4 peer", "127.0.0.1:5555", "", {}, "127.0.0.1"},
      {"blanks around the peer", " \t127.0.0.1:5555 ", "", {}, "127.0.0.1"},
      {"ipv4-mapped peer", "[::ffff:127.0.0.1]:5555", "", {}, "127.0.0.1"},
      {"ipv6 loopback", "[::1]:80", "", {}, "::1"},
      {"ipv6 compressed", "[2001:0DB8:0000:0000:0000:0000:0000:0001]:443", "", {}, "2001:db8::1"},
      {"longest zero run", "[2001:db8:0:0:1:0:0:0]:1", "", {}, "2001:db8:0:0:1::"},
      {"first of equal runs", "[2001:db8:0:0:1:0:0:1]:1", "", {}, "2001:db8::1:0:0:1"},
      {"single zero group kept", "[2001:db8:0:1:1:1:1:1]:1", "", {}, "2001:db8:0:1:1:1:1:1"},
      {"ipv4-compatible is hex", "[::1.2.3.4]:1", "", {}, "::102:304"},
      {"unspecified", "[::]:1", "", {}, "::"},
      {"zone dropped", "[fe80::1%eth0]:1", "", {}, "fe80::1"},
      // Peers that do not parse give empty text.
      {"empty", "", "", {}, ""},
      {"no port", "127.0.0.1", "", {}, ""},
      {"bracketed without port", "[::1]", "", {}, ""},
      {"unbracketed ipv6", "::1:80", "", {}, ""},
      {"host name", "localhost:80", "", {}, ""},
      {"bad octet", "256.0.0.1:80", "", {}, ""},
      {"leading zero", "01.2.3.4:80", "", {}, ""},
      // No trusted proxies: forwarding headers never count.
      {"untrusted forwarder",
       "10.0.0.1:1",
       "",
       {{xff, "203.0.113.7"}, {xri, "198.51.100.1"}},
       "10.0.0.1"},
      {"peer outside the trusted networks",
       "192.0.2.1:1",
       "10.0.0.0/8",
       {{xff, "203.0.113.7"}},
       "192.0.2.1"},
      // A trusted peer: the last element that is not a trusted proxy, else the first.
      {"client before a proxy",
       "10.0.0.1:1",
       "10.0.0.0/8",
       {{xff, "203.0.113.7, 10.0.0.2"}},
       "203.0.113.7"},
      {"all trusted gives the first",
       "10.0.0.1:1",
       "10.0.0.0/8",
       {{xff, "10.0.0.3, 10.0.0.2"}},
       "10.0.0.3"},
      {"junk falls to X-Real-IP",
       "10.0.0.1:1",
       "10.0.0.0/8",
       {{xff, "junk, 10.0.0.2"}, {xri, "198.51.100.9"}},
       "198.51.100.9"},
      {"junk falls to the peer", "10.0.0.1:1", "10.0.0.0/8", {{xff, "junk, 10.0.0.2"}}, "10.0.0.1"},
      {"junk before the client is not reached",
       "10.0.0.1:1",
       "10.0.0.0/8",
       {{xff, "junk, 203.0.113.7, 10.0.0.2"}},
       "203.0.113.7"},
      {"element text as trimmed",
       "10.0.0.1:1",
       "10.0.0.0/8",
       {{xff, " 2001:DB8::7 ,\t10.0.0.2 "}},
       "2001:DB8::7"},
      {"only X-Real-IP", "10.0.0.1:1", "10.0.0.0/8", {{xri, "198.51.100.9"}}, "198.51.100.9"},
      {"empty X-Forwarded-For skipped",
       "10.0.0.1:1",
       "10.0.0.0/8",
       {{xff, ""}, {xri, "192.0.2.5"}},
       "192.0.2.5"},
      {"first header line only",
       "10.0.0.1:1",
       "10.0.0.0/8",
       {{xff, "192.0.2.1"}, {xff, "192.0.2.2"}},
       "192.0.2.1"},
      {"header names without regard to case",
       "10.0.0.1:1",
       "10.0.0.0/8",
       {{"x-forwarded-for", "192.0.2.1"}},
       "192.0.2.1"},
      {"zone is not an address", "10.0.0.1:1", "10.0.0.0/8", {{xff, "fe80::1%eth0"}}, "10.0.0.1"},
      {"empty element gives up", "10.0.0.1:1", "10.0.0.0/8", {{xff, "192.0.2.1,"}}, "10.0.0.1"},
      // Which peers a network contains.
      {"ipv4 network holds mapped peers",
       "[::ffff:10.0.0.1]:1",
       "10.0.0.0/8",
       {{xff, "203.0.113.7"}},
       "203.0.113.7"},
      {"ipv6 network holds no ipv4 peers",
       "[::ffff:10.0.0.1]:1",
       "::/0",
       {{xff, "203.0.113.7"}},
       "10.0.0.1"},
      {"mapped element is trusted as ipv4",
       "10.0.0.1:1",
       "10.0.0.0/8",
       {{xff, "192.0.2.1, ::ffff:10.0.0.2"}},
       "192.0.2.1"},
      {"ipv6 network", "[2001:db8::5]:1", "2001:db8::/32", {{xff, "203.0.113.7"}}, "203.0.113.7"},
      {"outside ipv6 network",
       "[2001:db9::5]:1",
       "2001:db8::/32",
       {{xff, "203.0.113.7"}},
       "2001:db9::5"},
      {"odd prefix length", "10.0.0.129:1", "10.0.0.128/25", {{xff, "203.0.113.7"}}, "203.0.113.7"},
      {"outside odd prefix length",
       "10.0.0.127:1",
       "10.0.0.128/25",
       {{xff, "203.0.113.7"}},
       "10.0.0.127"},
      {"single address",
       "10.0.0.1:1",
       "192.0.2.9, 10.0.0.1",
       {{xff, "203.0.113.7"}},
       "203.0.113.7"},
      {"single address is /32", "10.0.0.2:1", "10.0.0.1", {{xff, "203.0.113.7"}}, "10.0.0.2"},
      {"single ipv6 address", "[::1]:1", "::1", {{xff, "203.0.113.7"}}, "203.0.113.7"},
      {"host bits in the network",
       "10.9.9.9:1",
       "10.1.2.3/8",
       {{xff, "203.0.113.7"}},
       "203.0.113.7"},
      {"everything trusted",
       "10.0.0.1:1",
       "0.0.0.0/0, ::/0",
       {{xff, "192.0.2.1, ::1"}},
       "192.0.2.1"},
  };
  for (const Case& c : cases) {
    auto rule = http::ClientAddressRule::Parse(c.trusted);
    // Must stop the test, since the rule is dereferenced below. The streamed error is evaluated
    // only when the assertion fails, so error() is not called on a successful result.
    ASSERT_TRUE(rule.has_value()) << c.name << ": " << rule.error();
    http::Request request;
    request.remoteAddress = c.peer;
    request.headers = c.headers;
    // Does not stop on a mismatch, so the remaining rows still run, and the name tells which one
    // failed.
    EXPECT_EQ(rule->ClientAddress(request), c.expected) << c.name;
  }
}

TEST(ClientAddressRule, ParseFailsNamingTheEntry) {
  struct Bad {
    std::string list;
    // The entry as the error must quote it, without surrounding blanks; it is empty for the gap
    // between two commas.
    std::string entry;
  };
  const Bad cases[] = {
      {"junk", "junk"},
      {"10.0.0.0/8, junk ", "junk"},
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"::1/129", "::1/129"},
      {"10.0.0.0/", "10.0.0.0/"},
      {"10.0.0.0/x", "10.0.0.0/x"},
      {"10.0.0.0/-1", "10.0.0.0/-1"},
      {"10.0.0.0/8/8", "10.0.0.0/8/8"},
      {"10.0.0/8", "10.0.0/8"},
      {"/8", "/8"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"10.0.0.0/8,,::1", ""},
  };
  for (const Bad& c : cases) {
    auto rule = http::ClientAddressRule::Parse(c.list);
    ASSERT_FALSE(rule.has_value()) << c.list;
    // The quotes are part of the search. Without them the row with an empty entry would pass on
    // any message, because finding an empty string succeeds at position 0.
    EXPECT_NE(rule.error().find("\"" + c.entry + "\""), std::string::npos)
        << c.list << " -> " << rule.error();
  }
}

// Text that parses as an address is rewritten in standard form, and anything else comes back
// unchanged. An IPv4-mapped address becomes plain IPv4 even when written in hex: in
// ::FFFF:cb00:7109, cb, 00, 71 and 09 are 203, 0, 113 and 9.
TEST(CanonicalAddress, WritesEverySpellingOfAnAddressAlike) {
  const std::pair<std::string, std::string> cases[] = {
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000::0001", "2001:db8::1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"::FFFF:cb00:7109", "203.0.113.9"},
      {"203.0.113.9", "203.0.113.9"},
      // Not addresses: as they are.
      {"", ""},
      {"junk", "junk"},
      {"fe80::1%eth0", "fe80::1%eth0"},
  };
  for (const auto& [text, canonical] : cases)
    EXPECT_EQ(net::CanonicalAddress(text), canonical) << text;
}

TEST(CanonicalAddress, ReadsNoFurtherThanAZeroAndRefusesOverlongText) {
  using namespace std::string_literals;
  // The s suffix keeps all 16 characters, including the zero. A plain literal would be measured
  // only up to the zero, and the case would then test nothing.
  EXPECT_EQ(net::CanonicalAddress("203.0.113.9\0junk"s), "203.0.113.9");
  // The last group has 61 digits yet the value of 1, so a lenient reader would shorten this to
  // 2001:db8::1; it must come back untouched instead.
  const std::string overlong = "2001:db8::" + std::string(60, '0') + "1";
  EXPECT_EQ(net::CanonicalAddress(overlong), overlong);
}

// A port is required, and IPv6 needs brackets. A zone is dropped here, whereas CanonicalAddress
// treats text with a zone as no address at all.
TEST(PeerAddress, ReadsTheHostOfTheRemote) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.1:80", "192.0.2.1"},
      {"[2001:DB8::1]:80", "2001:db8::1"},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1"},
      {"[fe80::1%eth0]:80", "fe80::1"},
      {" 192.0.2.1:80\t", "192.0.2.1"},
      // No address.
      {"192.0.2.1", ""},
      {"[::1]", ""},
      {"[::1]:80:80", ""},
      {"host:80", ""},
      {"", ""},
  };
  for (const auto& [remote, host] : cases) {
    net::PeerAddress peer = net::PeerAddress::FromRemote(remote);
    // Address() is dereferenced only when it holds something; a missing address becomes empty
    // text, so both outcomes fit in one table.
    EXPECT_EQ(peer.Address() ? net::StandardAddress(*peer.Address()) : "", host) << remote;
  }
}

// A connection's peer remembers whether it is trusted, but only for the rule
// that asked: another rule gets its own answer.
TEST(ClientAddressRule, APeerKeepsEachRulesAnswerApart) {
  auto proxies = http::ClientAddressRule::Parse("10.0.0.0/8");
  auto others = http::ClientAddressRule::Parse("192.0.2.0/24");
  ASSERT_TRUE(proxies && others);
  http::Request request;
  request.headers = {{"X-Forwarded-For", "203.0.113.7"}};
  // One peer serves every rule below, so an answer remembered for one rule is present when the
  // next one asks.
  net::PeerAddress peer = net::PeerAddress::FromRemote("10.0.0.1:1");
  std::string text;
  std::optional<boost::asio::ip::address> address;
  // The second round asks again after other rules have used the same peer. If the peer kept one
  // answer for all, proxies could get the refusal meant for others and return 10.0.0.1.
  for (int round = 0; round < 2; ++round) {
    proxies->FindClient(request, peer, text, address);
    EXPECT_EQ(text, "203.0.113.7");
    EXPECT_EQ(address, boost::asio::ip::make_address("203.0.113.7"));
    others->FindClient(request, peer, text, address);
    EXPECT_EQ(text, "10.0.0.1");
    EXPECT_EQ(address, boost::asio::ip::make_address("10.0.0.1"));
    // A default-constructed rule trusts nothing, so the header is ignored. It is a temporary, gone
    // before the second round begins.
    http::ClientAddressRule{}.FindClient(request, peer, text, address);
    EXPECT_EQ(text, "10.0.0.1");
  }
  net::PeerAddress none = net::PeerAddress::FromRemote("junk");
  proxies->FindClient(request, none, text, address);
  EXPECT_EQ(text, "");
  EXPECT_FALSE(address);
}

// A list of nothing but blanks is valid, unlike an empty entry between commas, and even loopback
// addresses get no trust by default.
TEST(ClientAddressRule, EmptyListTrustsNothing) {
  for (const char* list : {"", "  ", " \t "}) {
    auto rule = http::ClientAddressRule::Parse(list);
    ASSERT_TRUE(rule.has_value()) << '"' << list << '"';
    EXPECT_FALSE(rule->IsTrusted(boost::asio::ip::make_address("127.0.0.1")));
    EXPECT_FALSE(rule->IsTrusted(boost::asio::ip::make_address("::1")));
  }
  auto rule = http::ClientAddressRule::Parse(" 10.0.0.0/8 , 2001:db8::/32 ");
  ASSERT_TRUE(rule.has_value());
  EXPECT_TRUE(rule->IsTrusted(boost::asio::ip::make_address("10.255.0.1")));
  EXPECT_TRUE(rule->IsTrusted(boost::asio::ip::make_address("::ffff:10.1.1.1")));
  // Only the first 32 bits, 2001:db8, are compared, so the ffff group after them does not matter.
  EXPECT_TRUE(rule->IsTrusted(boost::asio::ip::make_address("2001:db8:ffff::1")));
  EXPECT_FALSE(rule->IsTrusted(boost::asio::ip::make_address("11.0.0.1")));
}

}  // namespace
}  // namespace web
