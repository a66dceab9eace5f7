/*
 * Exercises the XML reader through its public functions: a realistic multi-status answer, a table
 * of malformed inputs that must be refused, and a round trip through the escaper.
 */
#include "pkg/persist/internal/http/xml.h"

#include <gtest/gtest.h>

namespace quillnest::persist::internal::http {
namespace {

TEST(XmlTest, ReadsAMultiStatusAnswerWithPrefixesEntitiesAndCdata) {
  auto root = ParseXml(R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- listing -->
<D:multistatus xmlns:D="DAV:">
  <D:response><D:href>/dav/a%20b/</D:href>
    <D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat>
  </D:response>
  <d:response><d:href>/dav/x&amp;y.json</d:href><d:propstat><d:prop>
    <d:resourcetype/><d:displayname><![CDATA[x<&>y]]></d:displayname>
    <d:getetag attr='a>b'>&quot;&#65;&#x42;&lt;&gt;&apos;&quot;</d:getetag></d:prop></d:propstat></d:response>
</D:multistatus>)");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_EQ(root->name, "multistatus");
  auto responses = root->Children("response");
  ASSERT_EQ(responses.size(), 2u);
  // Percent escapes belong to the URL, not to XML, so the reader leaves "%20" alone.
  EXPECT_EQ(responses[0]->ChildText("href"), "/dav/a%20b/");
  const XmlElement* type = responses[0]->Child("propstat")->Child("prop")->Child("resourcetype");
  EXPECT_NE(type->Child("collection"), nullptr);
  const XmlElement* prop = responses[1]->Child("propstat")->Child("prop");
  EXPECT_EQ(responses[1]->ChildText("href"), "/dav/x&y.json");
  EXPECT_EQ(prop->Child("resourcetype")->Child("collection"), nullptr);
  EXPECT_EQ(prop->ChildText("displayname"), "x<&>y");
  // The character references give A (65) and B (0x42 = 66), and the '>' in the attribute before
  // them must not end the start tag.
  EXPECT_EQ(prop->ChildText("getetag"), "\"AB<>'\"");
}

TEST(XmlTest, RefusesMalformedInputWithoutCrashing) {
  const char* cases[] = {
      "",
      "just text",
      "<a>",
      "<a></b>",
      "<a><b></a>",
      "<a>&bogus;</a>",
      "<a>&#0;</a>",
      "<a>&#x110000;</a>",
      "<a>&#xD800;</a>",
      "<a>&amp</a>",
      "<a x=\"1></a>",
      "<a><![CDATA[x</a>",
      "<a/><b/>",
      "<a/>trailing",
      "<!-- open",
      "<a / >",
      "<>",
  };
  // Each case breaks one rule. In "<a>&amp</a>", for example, the text run stops at the next '<',
  // so no semicolon is found; in "<a/><b/>" the second element counts as text after the root.
  for (const char* text : cases) {
    EXPECT_FALSE(ParseXml(text).has_value()) << text;
  }
  std::string deep;
  // The 66th start tag is at depth 65, so the reader stops there, before it reaches the end of the
  // input.
  for (int i = 0; i < 100; ++i) deep += "<a>";
  EXPECT_FALSE(ParseXml(deep).has_value());
}

TEST(XmlTest, EscapeRoundTripsThroughTheReader) {
  // Holds all five escaped characters plus a non-ASCII letter, whose bytes must pass through
  // unchanged.
  const std::string tricky = "a&b<c>d\"e'f/é";
  auto root = ParseXml("<k>" + XmlEscape(tricky) + "</k>");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->text, tricky);
}

}  // namespace
}  // namespace quillnest::persist::internal::http
