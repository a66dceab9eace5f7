/*
 * Exercises the listing and line-reading calls against real files in temporary folders and pins
 * their exact output. Listings are compared as whole strings, so order, trailing slashes and
 * messages are part of what is checked. Line reads are checked with fixed tables and also against
 * a plain in-memory split of the same text, which serves as the reference for windows near either
 * end of large files. Where a LineCounts is passed, it is shared by successive reads of one path
 * whose file is rewritten in between, so a total kept for earlier contents would surface as a
 * wrong count.
 */
#include "pkg/fileops/listing.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::fileops {
namespace {

using persist::testing::TempDir;
using persist::testing::WriteFile;

TEST(SkipSetTest, ExcludeAndNoIgnore) {
  // The names are trimmed to "tmp" and "out" and the blank between the commas is dropped, which
  // gives two more than the defaults. That sum holds only while neither name is itself a default.
  SkipSet s = BuildSkipSet(" tmp , , out ", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), DefaultSkipSet().size() + 2);
  EXPECT_TRUE(Skipped(s, "tmp"));
  EXPECT_TRUE(Skipped(s, "out"));
  EXPECT_TRUE(Skipped(s, "node_modules"));
  EXPECT_FALSE(Skipped(s, ""));
  // Names are matched with case, so a differently cased folder is still walked.
  EXPECT_FALSE(Skipped(s, "Node_Modules"));
  // With no_ignore the caller's own exclude names go as well as the defaults: the set is nullopt,
  // not empty.
  EXPECT_FALSE(BuildSkipSet("tmp", true));
  EXPECT_FALSE(Skipped(BuildSkipSet("tmp", true), "node_modules"));
}

TEST(BinaryFileTest, OnlyTheFirst512BytesCount) {
  TempDir tmp;
  std::string at511(600, 'a');
  // Index 511 is the 512th byte, the last one tested; index 512 below is the first one past the
  // test.
  at511[511] = '\0';
  std::string at512(600, 'a');
  at512[512] = '\0';
  WriteFile(tmp / "a", at511);
  WriteFile(tmp / "b", at512);
  WriteFile(tmp / "e", "");
  EXPECT_TRUE(IsBinaryFile(tmp / "a"));
  EXPECT_FALSE(IsBinaryFile(tmp / "b"));
  EXPECT_FALSE(IsBinaryFile(tmp / "e"));
  EXPECT_FALSE(IsBinaryFile(tmp / "missing"));
}

// The walks' typed read must classify every kind as the stat-based read
// does, links to folders included, or a glob would descend into a link.
TEST(ReadDirTest, TypesMatchTheStatBasedRead) {
  TempDir tmp;
  WriteFile(tmp / "file.txt", "x");
  WriteFile(tmp / "dir/inner.txt", "x");
  std::filesystem::create_directory_symlink(tmp / "dir", tmp / "dir_link");
  std::filesystem::create_symlink(tmp / "file.txt", tmp / "file_link");
  // A link without a target must still be listed and still report its info, which works only if
  // the link itself is examined and not what it points to.
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  zarvo::base::Result<std::vector<Entry>> stat_read = ReadDirSorted(tmp.path());
  zarvo::base::Result<std::vector<Entry>> typed = ReadDirTypes(tmp.path());
  ASSERT_TRUE(stat_read && typed);
  // Five, because inner.txt lies one level down. Both sizes are asserted before the loop, which
  // indexes the two vectors in step.
  ASSERT_EQ(typed->size(), 5u);
  ASSERT_EQ(stat_read->size(), typed->size());
  for (std::size_t i = 0; i < typed->size(); ++i) {
    const Entry& a = (*stat_read)[i];
    const Entry& b = (*typed)[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.is_dir, b.is_dir) << b.name;
    EXPECT_EQ(a.is_link, b.is_link) << b.name;
    EXPECT_TRUE(a.info) << a.name;
  }
  // In byte order the names are dangling, dir, dir_link, file.txt, file_link ('.' sorts before
  // '_'), so index 1 is the real folder and index 2 the link to it.
  EXPECT_EQ((*typed)[1].name, "dir");
  EXPECT_TRUE((*typed)[1].is_dir);
  EXPECT_TRUE((*typed)[2].is_link);
  EXPECT_FALSE((*typed)[2].is_dir);
}

// Folds success and failure into one string, so a test can compare either with a literal; a
// failure shows as "error: " and the unprefixed text.
std::string List(const std::string& dir, int depth, bool all = false, bool no_ignore = false) {
  ListOptions o;
  o.depth = depth;
  o.all = all;
  o.no_ignore = no_ignore;
  o.skip = BuildSkipSet("", no_ignore);
  zarvo::base::Result<std::string> r = ListDir(dir, o);
  return r ? *r : "error: " + r.error().Text();
}

TEST(ListDirTest, DepthHiddenIgnoreAndLinks) {
  TempDir tmp;
  WriteFile(tmp / "a.txt", "x");
  WriteFile(tmp / "b/c.txt", "x");
  WriteFile(tmp / ".env", "x");
  WriteFile(tmp / "dist", "x");  // the skip set names files too
  WriteFile(tmp / "build/x.txt", "x");
  std::filesystem::create_directory_symlink(tmp / "b", tmp / "ln");
  EXPECT_EQ(List(tmp.path(), 0), "a.txt\nb/\nln");
  EXPECT_EQ(List(tmp.path(), 0, true), ".env\na.txt\nb/\nln");
  // The walk goes level by level: the names of the top folder come first, then what lies in b. The
  // link ln has no slash and is not entered, or ln/c.txt would appear too.
  EXPECT_EQ(List(tmp.path(), 1), "a.txt\nb/\nln\nb/c.txt");
  // no_ignore brings back build and dist but not .env, as hidden names depend on `all` alone.
  EXPECT_EQ(List(tmp.path(), -1, false, true), "a.txt\nb/\nbuild/\ndist\nln\nb/c.txt\nbuild/x.txt");
  // A missing folder is an empty listing with a depth but an error in the flat form; callers see
  // this difference.
  EXPECT_EQ(List(tmp / "missing", 1), "(empty directory)");
  EXPECT_TRUE(List(tmp / "missing", 0).starts_with("error: open"));
  WriteFile(tmp / "e/.keep", "");
  EXPECT_EQ(List(tmp / "e", 0), "(empty directory)");
}

TEST(ListDirTest, GitignoreLayers) {
  TempDir tmp;
  WriteFile(tmp / ".gitignore", "*.log\n");
  WriteFile(tmp / "a.log", "x");
  WriteFile(tmp / "sub/b.log", "x");
  WriteFile(tmp / "sub/.gitignore", "*.tmp\n");
  WriteFile(tmp / "sub/c.tmp", "x");
  WriteFile(tmp / "sub/d.txt", "x");
  WriteFile(tmp / "e.tmp", "x");
  // The root's "*.log" reaches down to sub/b.log, while "*.tmp" from sub hides sub/c.tmp but
  // leaves e.tmp above it. The .gitignore files themselves are hidden as dot names.
  EXPECT_EQ(List(tmp.path(), -1), "e.tmp\nsub/\nsub/d.txt");
  // A listing that starts at the subfolder reads no enclosing .gitignore.
  EXPECT_EQ(List(tmp / "sub", 0), "b.log\nd.txt");
  EXPECT_EQ(List(tmp / "sub", 1), "b.log\nd.txt");
}

TEST(ListDirTest, CapsTheTreeAt5000) {
  TempDir tmp;
  for (int i = 0; i < 6000; ++i) WriteFile(tmp / fmt::format("f{:04}", i), "");
  const std::string out = List(tmp.path(), -1);
  const std::string tail = "\n\n[truncated: showing first 5000 entries]";
  ASSERT_TRUE(out.ends_with(tail));
  // 5000 entries are joined by 4999 line feeds, and the truncation line brings two more.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4999 + 2);
}

TEST(ListDirTest, CancelledWalkFails) {
  TempDir tmp;
  WriteFile(tmp / "a", "");
  ListOptions o;
  o.depth = -1;
  o.cancelled = [] { return true; };
  zarvo::base::Result<std::string> r = ListDir(tmp.path(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "walk cancelled");
}

// One window with what it must answer; the line total is not a field because the table reads a
// single file of three lines.
struct ReadCase {
  ReadWindow w;
  std::int64_t start, num;
  bool truncated;
  const char* content;
};

TEST(ReadLinesTest, Windows) {
  TempDir tmp;
  WriteFile(tmp / "f", "one\r\ntwo\nthree\n");
  const ReadCase cases[] = {
      {{}, 1, 3, false, "one\ntwo\nthree\n"},           {{.tail = 2}, 2, 2, false, "two\nthree\n"},
      {{.offset = 2, .limit = 1}, 2, 1, true, "two\n"}, {{.offset = 9}, 4, 0, false, ""},
      {{.tail = 50}, 1, 3, false, "one\ntwo\nthree\n"}, {{.offset = 5, .tail = 1}, 3, 1, false, "three\n"},
  };
  for (const ReadCase& c : cases) {
    zarvo::base::Result<ReadResult> r = ReadLines(tmp / "f", c.w, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->total_lines, 3);
    EXPECT_EQ(r->start_line, c.start);
    EXPECT_EQ(r->num_lines, c.num);
    EXPECT_EQ(r->truncated, c.truncated);
    EXPECT_EQ(r->content, c.content);
  }
  WriteFile(tmp / "e", "");
  zarvo::base::Result<ReadResult> e = ReadLines(tmp / "e", {}, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->total_lines, 0);
  // The start is 1 here by the same rule: one past a total of 0.
  EXPECT_EQ(e->start_line, 1);
  EXPECT_FALSE(e->truncated);
  WriteFile(tmp / "n", "a\rb\nlast");  // a lone CR stays, a final line without LF counts
  zarvo::base::Result<ReadResult> n = ReadLines(tmp / "n", {}, nullptr);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->content, "a\rb\nlast\n");
}

TEST(ReadLinesTest, LimitsAndFilterKeepTheWindow) {
  TempDir tmp;
  std::string text;
  for (int i = 1; i <= 12000; ++i) text += fmt::format("line {}\n", i);
  WriteFile(tmp / "f", text);
  // The limit is cut to kMaxLineLimit without an error, so 2000 of the 12000 lines are left over
  // and the result is truncated.
  zarvo::base::Result<ReadResult> big = ReadLines(tmp / "f", {.limit = 50000}, nullptr);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->num_lines, 10000);
  EXPECT_TRUE(big->truncated);
  zarvo::base::Result<ReadResult> dflt = ReadLines(tmp / "f", {}, nullptr);
  EXPECT_EQ(dflt->num_lines, 2000);
  zarvo::base::Result<ReadResult> filtered =
      ReadLines(tmp / "f", {.limit = 20}, [](std::string_view l) { return l.ends_with("5"); });
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->content, "line 5\nline 15\n");
  EXPECT_EQ(filtered->num_lines, 2);
  EXPECT_TRUE(filtered->truncated);
  EXPECT_EQ(filtered->total_lines, 12000);
}

// The read as a whole-file split would answer it: CR LF made LF, split at
// LF, an empty last piece no line.
ReadResult SplitRead(std::string text, const ReadWindow& w) {
  // After an erase the search resumes at the LF, so one CR goes per line end: "a\r\r\n" becomes
  // "a\r\n", not "a\n".
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', from)) {
    lines.push_back(text.substr(from, lf - from));
    from = lf + 1;
  }
  if (from < text.size()) lines.push_back(text.substr(from));
  ReadResult r;
  r.total_lines = static_cast<std::int64_t>(lines.size());
  std::int64_t start = w.tail > 0 ? std::max<std::int64_t>(1, r.total_lines - w.tail + 1) : std::max(1, w.offset);
  // One past the total leaves the copy loop below with nothing to do and makes num_lines 0.
  if (start > r.total_lines) start = r.total_lines + 1;
  const std::int64_t limit = w.limit > 0 ? std::min(w.limit, kMaxLineLimit) : kDefaultLineLimit;
  // The limit holds for a tail too: tail 3000 with limit 100 on 60000 lines gives 57001 to 57100,
  // which is truncated although it was asked for from the end.
  const std::int64_t end = std::min(r.total_lines, start - 1 + limit);
  r.start_line = start;
  for (std::int64_t n = start; n <= end; ++n) r.content += lines[static_cast<std::size_t>(n - 1)] + "\n";
  r.num_lines = std::max<std::int64_t>(0, end - start + 1);
  r.truncated = end < r.total_lines;
  return r;
}

// Windows at both ends of files large enough to keep their count and to
// be read back across several chunks, with and without a final line feed.
TEST(ReadLinesTest, WindowsNearEitherEndMatchAWholeFileSplit) {
  TempDir tmp;
  std::string body;
  // About 1.37 MB, above kLineCountFrom (1048576 bytes), so the files built on it have their
  // totals kept; the two short texts are counted on each read.
  for (int i = 1; i <= 60000; ++i) body += fmt::format("line {} of the file\n", i);
  const struct {
    std::string name, text;
  } files[] = {
      {"final line feed", body},
      {"no final line feed", body + "the last line"},
      {"crlf", "a\r\nb\r\n" + body + "c\r\nd\r\n"},
      {"blank last lines", body + "\n\n\n"},
      {"a lone cr at the end", body + "x\r"},
      {"small, no final line feed", "one\ntwo\nthree"},
      {"one line feed", "\n"},
  };
  // Offsets just above 60000 fall differently per file: 60004 is the last line of the CR LF text,
  // which has four extra lines, but lies past the end of the others. Windows without a limit get
  // the default of 2000 lines.
  const ReadWindow windows[] = {
      {.tail = 1},       {.tail = 2},
      {.tail = 2000},    {.limit = 100, .tail = 3000},
      {.tail = 70000},   {.offset = 59990},
      {.offset = 60001}, {.offset = 60004, .limit = 1},
      {.offset = 1},     {.offset = 30000, .limit = 5},
      {.offset = 90000},
  };
  // Shared by all the files, which are written to the same path in turn, so the stamp has to
  // reject the previous file's total.
  LineCounts counts;
  for (const auto& file : files) {
    WriteFile(tmp / "f", file.text);
    for (int round = 0; round < 2; ++round) {  // counted, then from the kept count
      for (const ReadWindow& w : windows) {
        const std::string what =
            fmt::format("{} offset {} limit {} tail {} round {}", file.name, w.offset, w.limit, w.tail, round);
        zarvo::base::Result<ReadResult> r = ReadLines(tmp / "f", w, nullptr, &counts);
        ASSERT_TRUE(r) << what;
        const ReadResult want = SplitRead(file.text, w);
        EXPECT_EQ(r->total_lines, want.total_lines) << what;
        EXPECT_EQ(r->start_line, want.start_line) << what;
        EXPECT_EQ(r->num_lines, want.num_lines) << what;
        EXPECT_EQ(r->truncated, want.truncated) << what;
        EXPECT_EQ(r->content, want.content) << what;
      }
    }
  }
}

// Both forms have three lines, and the content ends in LF even where the file does not. Taking the
// end of the file for a line would shift the tail by one.
TEST(ReadLinesTest, TheLastLinesWithAndWithoutAFinalLineFeed) {
  TempDir tmp;
  WriteFile(tmp / "with", "a\nb\nc\n");
  WriteFile(tmp / "without", "a\nb\nc");
  for (const char* name : {"with", "without"}) {
    zarvo::base::Result<ReadResult> r = ReadLines(tmp / name, {.tail = 2}, nullptr);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->total_lines, 3) << name;
    EXPECT_EQ(r->start_line, 2) << name;
    EXPECT_EQ(r->content, "b\nc\n") << name;
    EXPECT_FALSE(r->truncated) << name;
  }
}

// A kept total is used only for the version of the file it was counted
// at: a file grown, or rewritten at the same size, is counted again.
TEST(ReadLinesTest, AKeptLineTotalFollowsTheFile) {
  TempDir tmp;
  const std::string line(99, 'x');
  std::string text;
  for (int i = 0; i < 20000; ++i) text += line + "\n";  // 2 MB, counts kept
  WriteFile(tmp / "f", text);
  LineCounts counts;
  EXPECT_EQ(ReadLines(tmp / "f", {.tail = 1}, nullptr, &counts)->total_lines, 20000);
  WriteFile(tmp / "f", text + "one more\n");
  zarvo::base::Result<ReadResult> grown = ReadLines(tmp / "f", {.tail = 1}, nullptr, &counts);
  EXPECT_EQ(grown->total_lines, 20001);
  EXPECT_EQ(grown->content, "one more\n");
  // Same size, twice the lines: only the change times tell.
  std::string halves;
  for (int i = 0; i < 40000; ++i) halves += std::string(49, 'y') + "\n";
  halves += "one more\n";
  // 40000 lines of 50 bytes equal 20000 of 100, and both texts then gain the same 9 bytes. Unless
  // the sizes agree, the size alone would reveal the rewrite and the times would go untested.
  ASSERT_EQ(halves.size(), text.size() + 9);
  WriteFile(tmp / "f", halves);
  // Reusing the kept total would answer 20001 here.
  EXPECT_EQ(ReadLines(tmp / "f", {.tail = 1}, nullptr, &counts)->total_lines, 40001);
}

TEST(CountFileLinesTest, StopsAtAVeryLongLine) {
  TempDir tmp;
  WriteFile(tmp / "f", "a\nb\n" + std::string(70000, 'x') + "\nc\n");
  // The 70000-byte line exceeds the scanner's 65536, so neither it nor the "c" after it is
  // counted.
  EXPECT_EQ(CountFileLines(tmp / "f"), 2);
  WriteFile(tmp / "g", "a\nb");
  EXPECT_EQ(CountFileLines(tmp / "g"), 2);
  EXPECT_EQ(CountFileLines(tmp / "missing"), 0);
}

}  // namespace
}  // namespace quillnest::fileops
