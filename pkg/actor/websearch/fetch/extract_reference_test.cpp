// Our page reading beside two references run by node: npm parse5 read by
// the same extraction rules (does the parse follow the standard, with
// scripting enabled?) and npm sanitize-html given our allow-list (does our
// sanitiser do what a well-kept one does with the same policy?).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/websearch/fetch/extract.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::websearch::fetch {
namespace {

namespace fs = std::filesystem;
namespace zs = zarvo::schema;

// The shape in which a Page goes to the script. Its members match Page field by field, except that
// site_name travels under the JSON key "siteName".
struct PageOut {
  std::string title, description, siteName, lang, text;
};
ZARVO_RECORD(PageOut, "websearch", ZARVO_FIELD(title, "Title", R"(json:"title")"),
             ZARVO_FIELD(description, "Description", R"(json:"description")"),
             ZARVO_FIELD(siteName, "SiteName", R"(json:"siteName")"), ZARVO_FIELD(lang, "Lang", R"(json:"lang")"),
             ZARVO_FIELD(text, "Text", R"(json:"text")"));

// `ours` holds JSON that is already marshalled, so one list type serves both tests: an object with
// five keys when `kind` is "page", a plain string when it is "sanitize".
struct Case {
  std::string kind, input;
  zs::RawJSON ours;
};
ZARVO_RECORD(Case, "websearch", ZARVO_FIELD(kind, "Kind", R"(json:"kind")"),
             ZARVO_FIELD(input, "Input", R"(json:"input")"), ZARVO_FIELD(ours, "Ours", R"(json:"ours")"));

// One answer of the script. Answers carry no key back to their case, so they must come in the
// order of the cases, one for each; the tests pair them by index.
struct Compared {
  std::string want, got;
};
ZARVO_RECORD(Compared, "websearch", ZARVO_FIELD(want, "Want", R"(json:"want")"),
             ZARVO_FIELD(got, "Got", R"(json:"got")"));

// Our allow-list as the script is told it: `attributes` is keyed by element name, and an element
// without attributes still has an entry, with an empty list.
struct Policy {
  std::vector<std::string> elements;
  std::map<std::string, std::vector<std::string>> attributes;
  std::vector<std::string> skipContent;
};
ZARVO_RECORD(Policy, "websearch", ZARVO_FIELD(elements, "Elements", R"(json:"elements")"),
             ZARVO_FIELD(attributes, "Attributes", R"(json:"attributes")"),
             ZARVO_FIELD(skipContent, "SkipContent", R"(json:"skipContent")"));

// The first variable that is set wins. QN_NPM_DIR is taken as it stands, while the other two get a
// suffix: XDG_CACHE_HOME=/tmp/c gives /tmp/c/quillnest/npm.
std::string NpmDir() {
  if (const char* dir = std::getenv("QN_NPM_DIR")) return dir;
  if (const char* cache = std::getenv("XDG_CACHE_HOME")) return std::string(cache) + "/quillnest/npm";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/quillnest/npm";
}

// No expected results stand here, since the script supplies them; a new page needs only its
// markup. The inputs lean on the parser's repairs: paragraphs and list items left open, text
// astray inside a table, a block within an inline element, a title inside svg.
const char* const kPages[] = {
    "<br>",
    "<p>one <b>two</b> three</p>",
    "<span>a</span><span>b</span><div>c<div>d</div></div>",
    "<header><title>T</title></header><nav>N</nav><p>body</p><aside>A</aside><footer>F</footer>",
    "<html lang=\"fr\"><head><meta PROPERTY=\"OG:DESCRIPTION\" content=\"d &amp; e\"><meta name=\"site_name\" "
    "content=\" S \"></head><body><p>x</p></body></html>",
    "<body><script>run()</script><noscript><p>Enable scripts</p></noscript><p>after</p></body>",
    "<head><noscript><style>p{}</style></noscript></head><body>text</body>",
    "<title> </title><svg><title>Drawing</title></svg>",
    "<p>unclosed<p>second<div>block</div>tail",
    "<table><tr><td>a</td><td>b</td></tr>stray<tr><td>c</td></tr></table>",
    "<ul><li>one<li>two</ul><dl><dt>t<dd>d</dl>",
    "<p>a &lt; b &amp; c &#x263A; &nbsp;d</p>",
    "<b><p>block in inline</p></b>",
    "<!-- c --><!doctype html><pre>\n  keep  \n</pre><template><p>t</p></template>",
    "<p>\u00a0 spaced \u3000</p>",
};

// Inputs for the sanitiser alone, with tags and attributes inside and outside the policy. The
// links and images all carry an https address, so the rule that drops a link without a usable one
// is not exercised here.
const char* const kMarkup[] = {
    "plain & simple < text > \"quoted\" 'single'",
    "<p>para</p><b>bold</b><i>it</i><custom>kept text</custom>",
    "<script>x()</script><style>p{}</style><iframe>frame text</iframe><object>obj</object>after",
    "<a href=\"https://e.org/x?a=1&amp;b=2\" onclick=\"x\">link</a>",
    "<img src=\"https://e.org/i.png\" alt=\"pic\" onerror=\"x\">",
    "<table><tr><td colspan=\"2\">cell</td></tr></table>",
    "<ul><li>one</li><li>two</li></ul><ol start=\"3\"><li>three</li></ol>",
    "<h1 class=\"big\">Title</h1><blockquote cite=\"https://e.org\">quote</blockquote>",
    "<noscript><p>inner</p></noscript>visible<title>gone</title>",
    "<p>a</p><!-- a comment --><p>b</p>",
};

class ReferenceTest : public ::testing::Test {
 protected:
  // A missing tool skips the test instead of failing it. The skip returns at once, so `dir_` is
  // then still empty.
  void SetUp() override {
    const fs::path modules = fs::path(NpmDir()) / "node_modules";
    if (!fs::exists(modules / "parse5" / "package.json") || !fs::exists(modules / "sanitize-html" / "package.json") ||
        std::system("node --version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "node, parse5 or sanitize-html missing (scripts/setup.sh)";
    }
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("qn-websearch-reference-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // Runs after a skip as well, when `dir_` is empty and nothing is removed. The error code keeps a
  // failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes the policy and the cases to `dir_`, runs the script on them and reads its answers from
  // standard output. Failures here are recorded without stopping, so callers must check the number
  // of answers before they index them.
  std::vector<Compared> Run(const std::vector<Case>& cases) {
    Policy policy;
    for (const AllowedElement& e : UserContentElements()) {
      policy.elements.emplace_back(e.name);
      auto& attrs = policy.attributes[std::string(e.name)];
      for (std::string_view a : e.attributes) attrs.emplace_back(a);
    }
    for (std::string_view d : UserContentDropped()) policy.skipContent.emplace_back(d);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before node is started.
    std::ofstream(dir_ / "policy.json") << *zarvo::transport::MarshalJSON(policy);
    std::ofstream(dir_ / "cases.json") << *zarvo::transport::MarshalJSON(cases);
    // Tests run in their source folder.
    const std::string script = fs::absolute("testdata/reference.mjs").string();
    // Only the path of the cases is passed on; the policy lies beside it under a fixed name. The
    // quotes keep a path with blanks in one shell argument.
    const std::string cmd = "node '" + script + "' '" + NpmDir() + "' '" + (dir_ / "cases.json").string() + "'";
    FILE* out = ::popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    while (out != nullptr && std::fgets(buf, sizeof(buf), out) != nullptr) text += buf;
    // Closing the pipe waits for node and gives its exit status, so this must come after the
    // reading loop. A pipe that never opened counts as -1, and the output read so far goes into
    // the message.
    EXPECT_EQ(out != nullptr ? ::pclose(out) : -1, 0) << text;
    std::vector<Compared> compared;
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(text, compared)) << text;
    return compared;
  }

  fs::path dir_;
};

TEST_F(ReferenceTest, PagesReadAsTheStandardParsesThemWithScriptingEnabled) {
  std::vector<Case> cases;
  for (const char* html : kPages) {
    auto page = ReadPage(html);
    ASSERT_TRUE(page);
    PageOut ours{page->title, page->description, page->site_name, page->lang, page->text};
    // Marshalled twice over: here into the raw value of `ours`, then as part of the whole case
    // list in Run.
    cases.push_back(Case{"page", html, zs::RawJSON(*zarvo::transport::MarshalJSON(ours))});
  }
  const std::vector<Compared> compared = Run(cases);
  ASSERT_EQ(compared.size(), cases.size());
  // Both sides come from the script's answer, not from `ours` directly, so they have passed
  // through the same JSON on the way back.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(compared[i].got, compared[i].want) << cases[i].input;
}

TEST_F(ReferenceTest, TheSanitiserDoesWhatSanitizeHtmlDoesWithTheSamePolicy) {
  std::vector<Case> cases;
  for (const char* html : kMarkup) {
    cases.push_back(Case{"sanitize", html, zs::RawJSON(*zarvo::transport::MarshalJSON(SanitizeUserContent(html)))});
  }
  const std::vector<Compared> compared = Run(cases);
  ASSERT_EQ(compared.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(compared[i].got, compared[i].want) << cases[i].input;
}

}  // namespace
}  // namespace quillnest::websearch::fetch
