/*
 * Checks one matching function in its two modes, chosen by the last argument: false compares
 * strongly, true weakly.
 */
#include "web/http/entity_tag.h"

#include <gtest/gtest.h>

namespace {

TEST(EntityTagTest, ListsMatchStronglyOrWeakly) {
  struct Case {
    std::string header;
    std::string etag;
    bool strong;  // If-Match
    bool weak;    // If-None-Match
  };
  // A W/ prefix on either side defeats the strong comparison but not the weak one. The quotes
  // belong to the tag, so a bare a1 matches nothing, and a list without tags matches nothing
  // either.
  const std::vector<Case> cases = {
      {R"("a1")", R"("a1")", true, true},
      {R"(  "a1"  )", R"("a1")", true, true},
      {R"("b2", "a1")", R"("a1")", true, true},
      {R"("b2","a1")", R"("a1")", true, true},
      {"*", R"("a1")", true, true},
      {" * ", R"("a1")", true, true},
      {R"(W/"a1")", R"("a1")", false, true},
      {R"("a1")", R"(W/"a1")", false, true},
      {R"("a")", R"("a1")", false, false},
      {R"(a1)", R"("a1")", false, false},
      {"", R"("a1")", false, false},
      {",", R"("a1")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " against " + c.etag);
    EXPECT_EQ(web::http::EntityTagListMatches(c.header, c.etag, false), c.strong);
    EXPECT_EQ(web::http::EntityTagListMatches(c.header, c.etag, true), c.weak);
  }
}

}  // namespace
