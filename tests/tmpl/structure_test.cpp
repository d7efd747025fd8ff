// Pages rendered with hostile values, read back by an HTML5 parser: the same elements and
// attributes as with a harmless value, and text values unchanged.

#include <gtest/gtest.h>
#include <gumbo.h>

#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

namespace tmpl {
namespace {

using testsupport::Render;

// Ties the parse tree to a unique_ptr. The tree must be destroyed with the same options it was
// parsed with, here the defaults in both places.
struct GumboDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};
using Parsed = std::unique_ptr<GumboOutput, GumboDeleter>;

Parsed parse(const std::string& html) {
  return Parsed(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
}

std::string tagName(const GumboElement& el) {
  // The parser has no normalized name for a tag it does not know, so the name is cut out of the
  // source text. An injected <XSS> therefore shows up in the shape under its own name.
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return std::string(piece.data, piece.length);
}

// One line per element and comment, with its depth and its attribute names.
void shape(const GumboNode* node, int depth, std::string& out) {
  // The content of a comment is left out, but its presence and depth are kept, so a value that
  // opens or closes a comment changes the shape.
  if (node->type == GUMBO_NODE_COMMENT) {
    out += std::string(depth, ' ') + "<!-- -->\n";
    return;
  }
  // Text nodes add nothing, which is why pages with different values can have equal shapes.
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& el = node->v.element;
  out += std::string(depth, ' ') + tagName(el);
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    // Only the name goes in: attribute values are expected to differ between the harmless and the
    // hostile page.
    out += std::string(" ") + static_cast<const GumboAttribute*>(el.attributes.data[i])->name;
  }
  out += "\n";
  for (unsigned i = 0; i < el.children.length; ++i) {
    shape(static_cast<const GumboNode*>(el.children.data[i]), depth + 1, out);
  }
}

// Searches depth first and returns the first element with this id, or null if there is none. The
// node belongs to the parse tree and is valid only as long as the tree.
const GumboNode* findById(const GumboNode* node, std::string_view id) {
  if (node->type != GUMBO_NODE_ELEMENT) return nullptr;
  const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, "id");
  if (attr && attr->value == id) return node;
  for (unsigned i = 0; i < node->v.element.children.length; ++i) {
    auto found = findById(static_cast<const GumboNode*>(node->v.element.children.data[i]), id);
    if (found) return found;
  }
  return nullptr;
}

// Joins the direct text children only; text inside nested elements is not included. The parser has
// already decoded character references, so the result can be compared with the raw value. The node
// must be an element, as its type is not checked.
std::string textOf(const GumboNode* el) {
  std::string text;
  for (unsigned i = 0; i < el->v.element.children.length; ++i) {
    auto child = static_cast<const GumboNode*>(el->v.element.children.data[i]);
    if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) {
      text += child->v.text.text;
    }
  }
  return text;
}

enum class ReadBack { kNone, kText, kTitle };

// A page body with actions at the places under test. kText asks that the text of the element with
// id "t" equal the value; the shape is compared for every fixture whatever is set here.
struct Fixture {
  const char* body;
  ReadBack readBack;
  const char* attr = nullptr;  // read back this attribute of the element with id "t"
};

// The bodies put the value into text, quoted and unquoted attributes, links, scripts, event
// handlers and styles, since each place has its own characters that could end it. The last one
// calls the same template inside a table row and inside a paragraph.
const Fixture kFixtures[] = {
    {"<p id=t>{{.v}}</p>", ReadBack::kText},
    {"<textarea id=t>x{{.v}}</textarea>", ReadBack::kText},
    {"<p id=t title=\"{{.v}}\">x</p>", ReadBack::kNone, "title"},
    {"<p id=t title='{{.v}}'>x</p>", ReadBack::kNone, "title"},
    {"<p id=t title={{.v}} lang=en>x</p>", ReadBack::kNone, "title"},
    {"<p id=t data-x = {{.v}}>x</p>", ReadBack::kNone, "data-x"},
    {"<a href=\"{{.v}}\">x</a><a href='/p/{{.v}}'>y</a>", ReadBack::kNone},
    {"<a href=\"/s?q={{.v}}&amp;r={{.v}}#{{.v}}\">x</a>", ReadBack::kNone},
    {"<a href={{.v}} class=c>x</a><img src=/i/{{.v}}.png alt={{.v}}>", ReadBack::kNone},
    {"<script>var x = {{.v}};</script><p>after</p>", ReadBack::kNone},
    {"<script>var x = \"{{.v}}\", y = '{{.v}}';</script><p>after</p>", ReadBack::kNone},
    {"<button onclick=\"f({{.v}}, '{{.v}}')\">x</button>", ReadBack::kNone},
    {"<button onclick='f(\"{{.v}}\")' onmouseover={{.v}}>x</button>", ReadBack::kNone},
    {"<style>p { color: {{.v}}; font-family: \"{{.v}}\" }</style><p>after</p>", ReadBack::kNone},
    {"<p style=\"color: {{.v}}; content: '{{.v}}'\">x</p><p style={{.v}}>y</p>", ReadBack::kNone},
    {"<!-- note --><p id=t>{{.v}}</p><!-- {{if .v}}x{{end}} -->", ReadBack::kText},
    {"{{define \"cell\"}}<td title=\"{{.}}\">{{.}}</td>{{end}}"
     "<table><tr>{{template \"cell\" .v}}</tr></table><p id=t>{{template \"cell\" .v}}</p>",
     ReadBack::kNone},
};

// Values that try to leave one of those places, by closing a tag, a quote or a comment, mixed with
// plain ones such as the empty string and accented letters that must come through unchanged.
const char* const kHostile[] = {
    "</script><script>alert(1)</script>",
    "\" onmouseover=alert(1) x=\"",
    "' onmouseover=alert(1) x='",
    "javascript:alert(1)",
    " JAVASCRIPT:alert(1)",
    "</style><script>alert(1)</script>",
    "-->",
    "<!--",
    "]]><![CDATA[",
    "\xe2\x80\xa8\xe2\x80\xa9",
    "<b>bold</b>",
    "&amp;&lt;&#34;",
    " onload=x",
    "a=b c>d",
    "`x` ${y}",
    "",
    "</textarea><script>alert(1)</script>",
    "</title><script>alert(1)</script>",
    "\\\" \\' \\",
    "'';!--\"<XSS>=&{()}",
    "<img src=x onerror=alert(1)>",
    "\t\n\f tabs and newlines",
    "caf\xc3\xa9 \xe2\x82\xac",
    "/*",
    "*/",
    "//",
    "</p></body></html><p>",
};

std::string page(const char* body) {
  // No blanks may stand between <html>, <head> and <title>: the test finds the title as the first
  // child of the first child of the root.
  return std::string("<!DOCTYPE html><html><head><title>{{.v}}</title></head><body>") + body +
         "</body></html>";
}

TEST(StructureTest, HostileValuesChangeNoElementOrAttribute) {
  for (const Fixture& f : kFixtures) {
    auto set = Set::FromTexts({{"p.html", page(f.body)}});
    ASSERT_TRUE(set) << f.body << ": " << set.error();
    Parsed harmless = parse(Render(*set, "p.html", {{"v", "harmless"}}));
    std::string want;
    // The harmless page gives the expected shape once per fixture, so nobody has to write it out
    // by hand.
    shape(harmless->root, 0, want);
    for (const char* value : kHostile) {
      std::string html = Render(*set, "p.html", {{"v", value}});
      Parsed got = parse(html);
      std::string shapeGot;
      shape(got->root, 0, shapeGot);
      EXPECT_EQ(shapeGot, want) << f.body << "\nvalue: " << value << "\npage: " << html;

      // The title in the head is always a text place.
      const GumboNode* head = static_cast<const GumboNode*>(got->root->v.element.children.data[0]);
      const GumboNode* title = static_cast<const GumboNode*>(head->v.element.children.data[0]);
      EXPECT_EQ(textOf(title), value) << html;

      const GumboNode* t = findById(got->root, "t");
      if (f.readBack == ReadBack::kText) {
        ASSERT_NE(t, nullptr) << html;
        // The textarea fixture has a literal x in front of its action, so the value "-->" must be
        // read back there as "x-->". In the other text fixtures the value stands alone.
        std::string prefix =
            std::string_view(f.body).find(">x{{") != std::string_view::npos ? "x" : "";
        EXPECT_EQ(textOf(t), prefix + value) << html;
      }
      if (f.attr != nullptr && *value != '\0') {  // an empty unquoted value is replaced
        ASSERT_NE(t, nullptr) << html;
        const GumboAttribute* a = gumbo_get_attribute(&t->v.element.attributes, f.attr);
        ASSERT_NE(a, nullptr) << html;
        // The parser has removed the escaping, so equality here shows that the value was neither
        // cut short nor changed on the way.
        EXPECT_EQ(std::string(a->value), value) << html;
      }
    }
  }
}

}  // namespace
}  // namespace tmpl
