/*
 * Checks page reading and sanitising against fixed results written by hand, without outside tools.
 * The visible-text cases run the whole chain an agent's text takes: ReadPage, then
 * SanitizeUserContent, then TrimSpace. The later tests call ReadPage, the sanitiser or the
 * trimming alone, so a failure there points to one stage.
 */
#include "pkg/actor/websearch/fetch/extract.h"

#include <gtest/gtest.h>

namespace quillnest::websearch::fetch {
namespace {

// What an agent reads of a page: the extracted text, sanitised and trimmed.
std::string Visible(std::string_view html) {
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void; a
  // failed read gives an empty string instead.
  auto page = ReadPage(html);
  EXPECT_TRUE(page) << page.error().Text();
  return page ? std::string(TrimSpace(SanitizeUserContent(page->text))) : std::string();
}

TEST(ReadPageTest, VisibleText) {
  struct Case {
    const char* name;
    const char* html;
    const char* want;
  };
  // `want` is the text after escaping. In the `<pre>` cases the parser first turns "&lt;b" into
  // "<b", so the sanitiser meets real tags in what was plain text on the page.
  const Case cases[] = {
      {"a lone br yields nothing", "<br>", ""},
      {"each child of a block is a line", "<p>one <b>two</b> three</p>", "one\ntwo\nthree"},
      {"inline runs join", "<span>a</span><span>b</span>", "ab"},
      {"removed elements go with their content",
       "<header>H</header><nav>N</nav><p>body</p><aside>A</aside><footer>F</footer><style>p{}</style>", "body"},
      {"an ampersand is escaped", "<p>fish &amp; chips</p>", "fish &amp; chips"},
      {"a less-than sign before a blank is escaped", "<p>a < b</p>", "a &lt; b"},
      {"quotes are escaped", "<p>\"q\" 'a'</p>", "&#34;q&#34; &#39;a&#39;"},
      {"noscript markup arrives as allowed markup",
       "<body><script>run()</script><noscript><p>Enable scripts</p></noscript></body>", "<p>Enable scripts</p>"},
      {"a code sample loses what the policy refuses",
       "<pre>&lt;iframe src=x&gt;&lt;/iframe&gt;&lt;b onclick=x&gt;bold&lt;/b&gt;</pre>", "<b>bold</b>"},
      {"a link keeps a safe address only",
       "<pre>&lt;a href=\"javascript:alert(1)\"&gt;x&lt;/a&gt; &lt;a href=\"https://e.org\"&gt;y&lt;/a&gt;</pre>",
       "x <a href=\"https://e.org\" rel=\"nofollow\">y</a>"},
      {"white space around the text goes", "<div>\n  <p>\u00a0 spaced \u3000</p>\n</div>", "spaced"},
  };
  for (const Case& c : cases) EXPECT_EQ(Visible(c.html), c.want) << c.name;
}

TEST(ReadPageTest, Metadata) {
  // The empty description is passed over, the second matches in spite of its capitals, and "later"
  // loses because one was already found. The site name keeps its blanks; only the title and text
  // are trimmed.
  auto page = ReadPage(
      "<html lang=\"de\"><head><meta name=\"description\" content=\"\"><meta PROPERTY=\"OG:DESCRIPTION\" "
      "content=\"Fish &amp; chips\"><meta property=\"og:site_name\" content=\" Site \"><meta name=\"description\" "
      "content=\"later\"></head><body><header><title>  The title </title></header><p>x</p></body></html>");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title, "The title");  // read before the header goes
  EXPECT_EQ(page->description, "Fish & chips");
  EXPECT_EQ(page->site_name, " Site ");
  EXPECT_EQ(page->lang, "de");
  EXPECT_EQ(page->text, "x");
}

TEST(ReadPageTest, TheFirstTitleWithTextWins) {
  // The first title trims to nothing and so does not count as found; the search goes on into the
  // svg.
  auto page = ReadPage("<title> </title><body><svg><title>Drawing</title></svg></body>");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title, "Drawing");
}

TEST(SanitizeTest, DropsSkippedContentAndUnknownTags) {
  // The inner script raises the depth to 2, so the first end tag does not end the skipping and "z"
  // goes too.
  EXPECT_EQ(SanitizeUserContent("<script>x<script>y</script>z</script>after"), "after");
  EXPECT_EQ(SanitizeUserContent("<custom a=1>kept</custom><!-- gone -->"), "kept");
  EXPECT_EQ(SanitizeUserContent("<img src=\"https://e.org/i.png\" onerror=\"x\" alt=a>"),
            "<img src=\"https://e.org/i.png\" alt=\"a\">");
  // "&lt;" is decoded before it is escaped, so it does not become "&amp;lt;".
  EXPECT_EQ(SanitizeUserContent("5 > 3 &lt;"), "5 &gt; 3 &lt;");
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n\u00a0\u2003x y\u3000\u0085"), "x y");
  // In UTF-8 this is C3 A9, and A9 also ends U+2029 (E2 80 A9); the trimming must look back to the
  // lead byte.
  EXPECT_EQ(TrimSpace("\u00e9"), "\u00e9");  // a letter whose last byte looks like a space's
  EXPECT_EQ(TrimSpace(""), "");
}

}  // namespace
}  // namespace quillnest::websearch::fetch
