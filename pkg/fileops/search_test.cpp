/*
 * Checks the glob language, the grep pattern rewriting, the per-file search and the parallel tree
 * search against tables of inputs and expected results, plus the naming of watch events. The file
 * tests build their data in a temporary folder, so no test relies on files left by another. The
 * tree test has no fixed list for most of its cases: it searches the same tree one file at a time
 * with WalkDir and GrepFile and demands that GrepTree give the same files, hits and cut. Several
 * inputs would hang or run for days in a naive implementation, so finishing is part of what they
 * check.
 */
#include "pkg/fileops/search.h"

#include <sys/stat.h>

#include "pkg/fileops/dir_watcher.h"
#include "pkg/persist/testing/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

namespace quillnest::fileops {
namespace {

TEST(GlobLanguageTest, SplitPatterns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitPatterns("{a,b}.txt"), (V{"a.txt", "b.txt"}));
  // Every choice of the first group is paired with every choice of the second, and the leftmost
  // group varies slowest.
  EXPECT_EQ(SplitPatterns("{a,b}{c,d}"), (V{"ac", "ad", "bc", "bd"}));
  // The blank piece between the two commas is dropped, not kept as an empty pattern.
  EXPECT_EQ(SplitPatterns(" *.txt , ,*.md "), (V{"*.txt", "*.md"}));
  EXPECT_EQ(SplitPatterns("*.txt,!tmp/**"), (V{"*.txt", "!tmp/**"}));
  // A brace that is never closed is plain text, not an error.
  EXPECT_EQ(SplitPatterns("x{a"), (V{"x{a"}));
  EXPECT_EQ(SplitPatterns(""), V{});
}

// Twenty groups would stand for a million patterns, and ten thousand nested
// braces once took as many nested calls: both are refused, while the most a
// pattern may stand for is still expanded.
TEST(GlobLanguageTest, SplitPatternsStopsAtTheLimits) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Ten groups of two give 2^10 = 1024 patterns, exactly kMaxBraceExpansions, so the limit itself
  // must still be accepted.
  auto most = SplitPatterns(repeat("{a,b}", 10));
  ASSERT_TRUE(most.has_value()) << most.error().Text();
  EXPECT_EQ(most->size(), kMaxBraceExpansions);
  // The inputs strain different limits: 2^20 patterns, then 10000 nested pairs against 8192 steps,
  // then nine groups that stand for only 512 patterns but for several megabytes of text, far above
  // kMaxBraceBytes.
  for (const std::string& hostile : {repeat("{a,b}", 20), repeat("{", 10000) + repeat("}", 10000),
                                     repeat("{" + std::string(4096, 'x') + ",y}", 9)}) {
    auto got = SplitPatterns(hostile);
    ASSERT_FALSE(got.has_value()) << hostile.substr(0, 40);
    EXPECT_NE(got.error().Text().find("stands for too many patterns"), std::string::npos) << got.error().Text();
    // The last input is 36900 characters long, so an error that quoted its pattern in full would
    // fail here.
    EXPECT_LT(got.error().Text().size(), 400u);
  }
}

TEST(GlobLanguageTest, SplitPatternPath) {
  struct Case {
    const char* in;
    const char* folder;
    const char* rest;
  } cases[] = {
      {"pkg/**/*.go", "pkg", "**/*.go"}, {"docs/*.md", "docs", "*.md"}, {"*.md", "", "*.md"},
      {"a/*/b.txt", "", "a/*/b.txt"},    {"(src)", "src", ""},          {"/x", "", "/x"},
  };
  for (const Case& c : cases) {
    PatternPath p = SplitPatternPath(c.in);
    EXPECT_EQ(p.folder, c.folder) << c.in;
    EXPECT_EQ(p.rest, c.rest) << c.in;
  }
}

TEST(GlobLanguageTest, RegexAndParentRefs) {
  for (const char* p : {"alpha|beta", "a+", "^x", "x$", "a\\d", "(a)", "x{2,5}", "x{2,}"}) {
    EXPECT_TRUE(IsRegexPattern(p)) << p;
  }
  // An exact count such as "x{3}" has no comma and does not make a regular expression, and neither
  // does a brace list of names.
  for (const char* p : {"*.txt", "x{3}", "{a,b}.txt", "main"}) EXPECT_FALSE(IsRegexPattern(p)) << p;
  EXPECT_TRUE(PatternContainsParentRef("../x"));
  // A backslash separates segments as "/" does; ".." counts only as a whole segment, so "a..b"
  // below is an ordinary name.
  EXPECT_TRUE(PatternContainsParentRef("a\\..\\b"));
  EXPECT_FALSE(PatternContainsParentRef("a..b/c"));
}

TEST(GrepPatternTest, MatchAnyAndPreprocess) {
  // Without "/" or "**" the glob is held against the base name, so the depth of the file does not
  // matter.
  EXPECT_TRUE(MatchAnyPattern("src/a/b.txt", "b.txt", {"*.txt"}));
  EXPECT_TRUE(MatchAnyPattern("src/a/b.txt", "b.txt", {"src/**/*.txt"}));
  // Here "**" stands for no folder at all.
  EXPECT_TRUE(MatchAnyPattern("src/b.txt", "b.txt", {"src/**/*.txt"}));
  EXPECT_FALSE(MatchAnyPattern("lib/b.txt", "b.txt", {"src/**/*.txt"}));
  EXPECT_TRUE(MatchAnyPattern("x", "x", {"*"}));
  EXPECT_TRUE(MatchGlobPattern("**", "a/b"));
  EXPECT_FALSE(MatchGlobPattern("", "a"));
  struct Case {
    const char* pattern;
    bool word, multiline;
    const char* text;
    bool match;
  } cases[] = {
      {"[[:digit:]]+", false, false, "ab12", true},
      {"^[[:^space:]]+$", false, false, "abc", true},
      {"^[[:^space:]]+$", false, false, "a c", false},
      {"[[:punct:]]", false, false, "a]", true},
      {"[[:punct:]]", false, false, "a b", false},
      {"^[[:upper:]]$", false, false, "Q", true},
      {"foo", true, false, "foobar", false},
      {"foo", true, false, "a foo b", true},
      {"a.b", false, true, "a\nb", true},
      {"a.b", false, false, "a\nb", false},
  };
  for (const Case& c : cases) {
    // PartialMatch is unanchored, so the rows that speak about the whole text carry their own "^"
    // and "$".
    re2::RE2 re(PreprocessPattern(c.pattern, c.word, c.multiline));
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error();
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, re), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(GrepPatternTest, DoubleStarsMatchWithoutTryingEverySplit) {
  // The paths ending in "y" differ from the glob only in the last element, which makes a
  // backtracking matcher try every way to share out the folders before it can say no.
  std::string deep, stars, runs;
  for (int i = 0; i < 32; ++i) deep += "d/";
  // Tried split by split, twelve "**" against 32 elements take days.
  for (int i = 0; i < 12; ++i) {
    stars += "**/d/";
    runs += "**/";
  }
  struct Case {
    std::string glob, path;
    bool want;
  } cases[] = {
      {runs + "x", deep + "y", false},
      {stars + "x", deep + "y", false},
      {stars + "x", deep + "x", true},
      {stars + "**/x", deep + "x", true},
      {"a/**/b/**/c", "a/b/c", true},
      {"a/**/b/**/c", "a/x/b/y/z/c", true},
      {"a/**/b/**/c", "a/x/c", false},
      {"**/b/**", "a/b/c", true},
      {"**/b", "b", true},
      {"**/b", "a/b/c", false},
      {"a/**", "a", true},
      {"*/**/*.ts", "src/x/y.ts", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchGlobPattern(c.glob, c.path), c.want) << c.glob << " / " << c.path;
}

TEST(GrepFileTest, TheWholeTextPrefilterKeepsLineAnchors) {
  persist::testing::TempDir tmp;
  persist::testing::WriteFile(tmp / "f", "x\nfoo bar\nbaz\n");
  struct Case {
    const char* pattern;
    std::int64_t hits;
  } cases[] = {{"^foo", 1}, {"bar$", 1}, {"^baz$", 1}, {"zebra", 0}, {"\\bbar", 1}};
  for (const Case& c : cases) {
    const re2::RE2 re(c.pattern);
    // "foo" begins the second line, so without "(?m)" the pattern "^foo" would fail on the whole
    // text and the prefilter would wrongly rule the file out.
    const re2::RE2 prefilter(std::string("(?m)") + c.pattern);
    for (const char* mode : {"files", "count", "content"}) {
      GrepFileResult with = GrepFile(tmp / "f", re, 10, {.mode = mode, .prefilter = &prefilter});
      GrepFileResult without = GrepFile(tmp / "f", re, 10, {.mode = mode});
      EXPECT_EQ(with.hits, c.hits) << c.pattern << " " << mode;
      EXPECT_EQ(without.hits, c.hits) << c.pattern << " " << mode;
      // A file ruled out by the prefilter, as with "zebra", still counts as searched, with no
      // hits.
      EXPECT_TRUE(with.searched);
    }
  }
}

TEST(GrepFileTest, OnlyRegularFilesAreOpened) {
  persist::testing::TempDir tmp;
  // A named pipe without a writer: opening it to read would wait for ever.
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);
  const re2::RE2 re("x");
  EXPECT_FALSE(GrepFile(tmp / "pipe", re, 10, {.mode = "files"}).searched);
  // A pattern with "|" searches the files' content.
  EXPECT_TRUE(GlobPattern(tmp.path(), "x|y", 0, {}).paths.empty());
}

// The workers' search of a tree gives, in every mode and under every head
// limit, what searching the files one by one in walk order gives, on every
// run: results in walk order, the head limit spent file by file.
TEST(GrepTreeTest, ManyFilesComeBackInWalkOrder) {
  persist::testing::TempDir tmp;
  std::string filler;
  while (filler.size() < 200 * 1024) filler += "nothing to see on this line\n";
  int files = 0;
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 50; ++f, ++files) {
      std::string text;
      if (files % 7 == 0) text += filler;  // slow files, so workers finish out of order
      for (int k = 0; k < files % 4; ++k) text += fmt::format("line {}\ntok {} {}\n", k, files, k);
      if (files % 11 == 0) text += std::string(1, '\0');  // binary: passed over
      // Zero-padded numbers make name order equal to creation order, which the expected names at
      // the end rely on.
      persist::testing::WriteFile(tmp / fmt::format("t/d{:02}/f{:02}.txt", d, f), text);
    }
  }
  const std::string root = tmp / "t";
  WalkOptions o;
  o.skip = BuildSkipSet("", false);

  // One file after the other, each with the budget left, stopping once it is
  // spent.
  auto one_by_one = [&](const re2::RE2& re, std::int64_t head, const GrepOptions& g) {
    GrepTreeResult out;
    WalkDir(root, 0, -1, o,
            [&](const std::string& abs, const std::string& rel, bool is_dir) {
              if (is_dir) return true;
              // In count mode with head 7, files 1, 2, 3 and 5 give 1 + 2 + 3 + 1 = 7 hits, so
              // file 6 finds a budget of 0 and ends the walk. In content mode with head 10, file 7
              // has a budget of 1 left for its three hits and is cut inside the file.
              const std::int64_t budget = head - out.total;
              if (budget < 1) return false;
              GrepFileResult r = GrepFile(abs, re, budget, g);
              out.total += r.hits;
              if (out.total >= head) out.truncated = true;
              if (r.searched && (r.hits > 0 || g.mode == "count")) out.files.push_back({rel, std::move(r)});
              return true;
            },
            root, {});
    return out;
  };

  const re2::RE2 line_re("tok");
  const re2::RE2 multi_re("(?s:tok.)");
  struct Case {
    const char* mode;
    bool multiline;
    int context;
    std::int64_t head;
  } cases[] = {{"files", false, 0, 1000},  {"files", false, 0, 5},      {"count", false, 0, 250},
               {"count", false, 0, 7},     {"content", false, 1, 1000}, {"content", false, 1, 10},
               {"content", false, 0, 250}, {"content", true, 0, 9},     {"count", true, 0, 8},
               {"files", true, 0, 6}};
  for (const Case& c : cases) {
    const GrepOptions g{.mode = c.mode, .multiline = c.multiline, .context = c.context};
    const re2::RE2& re = c.multiline ? multi_re : line_re;
    const GrepTreeResult want = one_by_one(re, c.head, g);
    // Worker timing differs between runs, so one matching run would prove little.
    for (int run = 0; run < 3; ++run) {
      // Depth 0 means no bound here, the same as the -1 given to WalkDir above.
      const GrepTreeResult got = GrepTree(root, {"*"}, 0, o, re, c.head, g);
      const std::string what = fmt::format("{} multiline={} head={} run={}", c.mode, c.multiline, c.head, run);
      EXPECT_EQ(got.total, want.total) << what;
      EXPECT_EQ(got.truncated, want.truncated) << what;
      // This must stop the test on a mismatch, because the loop below indexes both lists by the
      // same position.
      ASSERT_EQ(got.files.size(), want.files.size()) << what;
      for (std::size_t i = 0; i < want.files.size(); ++i) {
        const GrepFileResult& a = got.files[i].result;
        const GrepFileResult& b = want.files[i].result;
        ASSERT_EQ(got.files[i].file, want.files[i].file) << what;
        EXPECT_EQ(a.hits, b.hits) << what << " " << want.files[i].file;
        ASSERT_EQ(a.matches.size(), b.matches.size()) << what << " " << want.files[i].file;
        for (std::size_t k = 0; k < b.matches.size(); ++k) {
          EXPECT_EQ(a.matches[k].line, b.matches[k].line) << what;
          EXPECT_EQ(a.matches[k].content, b.matches[k].content) << what;
        }
      }
    }
  }
  // Files mode without a cut reaches the whole tree: every text file with a
  // hit, in name order.
  const GrepTreeResult all = GrepTree(root, {"*"}, 0, o, line_re, 1000, {.mode = "files"});
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    // Multiples of 4 were written without a "tok" line, and multiples of 11 hold a zero byte and
    // count as binary.
    if (i % 4 != 0 && i % 11 != 0) names.push_back(fmt::format("d{:02}/f{:02}.txt", i / 50, i % 50));
  }
  std::vector<std::string> got_names;
  for (const GrepTreeFile& f : all.files) got_names.push_back(f.file);
  EXPECT_EQ(got_names, names);
  // The rule above leaves 409 of the 600 files; this guards against a comparison of two nearly
  // empty lists.
  EXPECT_GT(got_names.size(), 300u);
}

TEST(WatchEventKindTest, BitsToKind) {
  // With several bits set one kind is reported: remove and rename each win over create, create
  // over write, and write over attrib. An attribute change alone gives the empty string.
  EXPECT_EQ(WatchEventKind({.create = true, .remove = true}), "remove");
  EXPECT_EQ(WatchEventKind({.create = true, .rename = true}), "rename");
  EXPECT_EQ(WatchEventKind({.create = true, .write = true}), "create");
  EXPECT_EQ(WatchEventKind({.write = true, .attrib = true}), "write");
  EXPECT_EQ(WatchEventKind({.attrib = true}), "");
}

}  // namespace
}  // namespace quillnest::fileops
