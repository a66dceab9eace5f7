/*
 * Checks the unified diff text in three ways: against hunks written out by hand, against the hunk
 * heads of the diff tool, and by letting patch and git apply turn the old text into the new one.
 * The tool test works in a scratch directory through the small shell and file helpers, so it needs
 * diff, patch and git on the path. The last tests cover texts too long for the exact comparison
 * and call GreedyDiff directly to pin how far it looks ahead.
 */
#include "pkg/textdiff/unified_diff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillnest::textdiff {
namespace {

using Lines = std::vector<std::string>;

// "1\n2\n...\n<n>\n".
std::string Numbered(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

// Changes the first match only, and `from` must occur, since a failed find makes replace throw.
// Callers put line feeds around a number so that "\n5\n" matches a whole line and not the end of
// "15".
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(UnifiedDiffTest, Cases) {
  struct Case {
    std::string name, old_text, new_text;
    Lines body;  // after the two header lines
  };
  const std::string ten = Numbered(10);
  const std::vector<Case> cases = {
      {"identical", "a\nb\n", "a\nb\n", {}},
      {"final line break does not count", "a\nb", "a\nb\n", {}},
      {"both empty", "", "", {}},
      {"all added", "", "x\ny\nz\n", {"@@ -0,0 +1,3 @@", "+x", "+y", "+z"}},
      {"all removed", "x\ny\nz\n", "", {"@@ -1,3 +0,0 @@", "-x", "-y", "-z"}},
      {"first line", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n", {"@@ -1,4 +1,4 @@", "-a", "+A", " b", " c", " d"}},
      {"middle line",
       ten,
       Replace(ten, "\n5\n", "\nfive\n"),
       {"@@ -2,7 +2,7 @@", " 2", " 3", " 4", "-5", "+five", " 6", " 7", " 8"}},
      {"three replaced lines", "a\nb\nc\n", "x\ny\nz\n", {"@@ -1,3 +1,3 @@", "-a", "-b", "-c", "+x", "+y", "+z"}},
      {"carriage return differs", "a\r\nb\n", "a\nb\n", {"@@ -1,2 +1,2 @@", "-a\r", "+a", " b"}},
      {"six apart: two hunks",
       Numbered(20),
       Replace(Replace(Numbered(20), "\n5\n", "\nX\n"), "\n12\n", "\nY\n"),
       {"@@ -2,7 +2,7 @@", " 2", " 3", " 4", "-5", "+X", " 6", " 7", " 8", "@@ -9,7 +9,7 @@", " 9", " 10", " 11", "-12",
        "+Y", " 13", " 14", " 15"}},
      {"five apart: one hunk",
       Numbered(20),
       Replace(Replace(Numbered(20), "\n5\n", "\nX\n"), "\n11\n", "\nY\n"),
       {"@@ -2,13 +2,13 @@", " 2", " 3", " 4", "-5", "+X", " 6", " 7", " 8", " 9", " 10", "-11", "+Y", " 12", " 13",
        " 14"}},
  };
  for (const Case& c : cases) {
    Lines want{"--- a/old.txt", "+++ b/new.txt"};
    want.insert(want.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(UnifiedDiff(c.old_text, c.new_text, "old.txt", "new.txt"), want) << c.name;
  }
}

// What `command` prints on its standard output.
std::string Output(const std::string& command) {
  // Gives an empty string when the shell cannot be started. The exit status is dropped, as diff
  // returns 1 whenever the files differ.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

void Write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps the bytes as given. The stream is a temporary, so the file is closed at the
  // end of this statement, before a tool reads it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The hunk heads are the ones diff -u writes, an empty side included, and
// patch and git apply both turn the old text into the new one with them.
TEST(UnifiedDiffTest, HunkHeadsMatchDiffAndApplyWithPatchAndGit) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name, old_text, new_text;
  };
  const std::vector<Case> cases = {
      {"added to an empty file", "", "x\ny\nz\n"},
      {"all removed", "x\ny\n", ""},
      {"added at the start", "a\nb\nc\nd\ne\n", "x\na\nb\nc\nd\ne\n"},
      {"added at the end", Numbered(8), Numbered(9)},
      {"removed in the middle", Numbered(12), Replace(Numbered(12), "\n6\n", "\n")},
      {"two hunks", Numbered(20), Replace(Replace(Numbered(20), "\n3\n", "\nX\n"), "\n15\n", "\n")},
  };
  const fs::path dir = fs::path(::testing::TempDir()) / "unified_diff_tools";
  for (const Case& c : cases) {
    // Clears what the previous case, or a run that stopped early, left behind.
    fs::remove_all(dir);
    Write(dir / "old" / "f", c.old_text);
    Write(dir / "new" / "f", c.new_text);
    const Lines ours = UnifiedDiff(c.old_text, c.new_text, "f", "f");
    // Only the heads are compared, because the file lines of diff -u carry paths and times of
    // their own.
    Lines heads, want;
    for (const std::string& l : ours) {
      if (l.starts_with("@@")) heads.push_back(l);
    }
    const std::string text = Output("cd '" + dir.string() + "' && diff -u old/f new/f");
    for (std::string_view l : SplitDiffLines(text)) {
      if (l.starts_with("@@")) want.emplace_back(l);
    }
    // The texts of each case differ, so no head at all means that diff itself did not run
    // properly.
    ASSERT_FALSE(want.empty()) << c.name;
    EXPECT_EQ(heads, want) << c.name;

    // The diff's lines carry no line break, and both tools need one after each.
    std::string patch;
    for (const std::string& l : ours) patch += l + "\n";
    Write(dir / "ours.patch", patch);
    // -p1 strips the "a/" and "b/" of the header lines, which git apply does by default.
    for (const std::string tool : {"patch -s -p1 --no-backup-if-mismatch", "git apply"}) {
      const fs::path work = dir / "work";
      // Each tool starts from a fresh copy of the old text, since the one before has already
      // changed it.
      fs::remove_all(work);
      Write(work / "f", c.old_text);
      const int rc = std::system(("cd '" + work.string() + "' && " + tool + " < ../ours.patch").c_str());
      EXPECT_EQ(rc, 0) << c.name << ": " << tool;
      EXPECT_EQ(Read(work / "f"), c.new_text) << c.name << ": " << tool;
    }
  }
  fs::remove_all(dir);
}

TEST(UnifiedDiffTest, NoMissingNewlineMarker) {
  // Neither text ends in a line feed, the case in which git would add a line starting with a
  // backslash.
  for (const std::string& line : UnifiedDiff("a\nb", "a\nc", "f", "f")) {
    EXPECT_FALSE(line.starts_with("\\")) << line;
  }
}

TEST(UnifiedDiffTest, LongTextsTakeTheGreedyPass) {
  // Line 100 moves ten lines down in a 5001-line text: beyond the greedy
  // look-ahead, so it is deleted at its place and added at the new one.
  std::vector<std::string> old_lines;
  for (int i = 1; i <= 5001; ++i) old_lines.push_back(std::to_string(i));
  std::vector<std::string> new_lines = old_lines;
  // After the erase, index 99 holds "101" and index 108 holds "110", so inserting at 109 puts
  // "100" right after "110". At the mismatch the pass looks at indexes 100 to 108 and just misses
  // it.
  new_lines.erase(new_lines.begin() + 99);
  new_lines.insert(new_lines.begin() + 109, "100");
  std::string old_text, new_text;
  for (const auto& l : old_lines) old_text += l + "\n";
  for (const auto& l : new_lines) new_text += l + "\n";
  const Lines want{"--- a/f", "+++ b/f", "@@ -97,7 +97,6 @@",   " 97",  " 98",  " 99",  "-100", " 101",
                   " 102",    " 103",    "@@ -108,6 +107,7 @@", " 108", " 109", " 110", "+100", " 111",
                   " 112",    " 113"};
  EXPECT_EQ(UnifiedDiff(old_text, new_text, "f", "f"), want);
}

TEST(UnifiedDiffTest, GreedyFindsAnOldLineUpToNineAhead) {
  // "a" is two ahead in the new text, so "x" and "y" become additions and no old line is deleted.
  const std::vector<std::string_view> a{"a", "b"};
  const std::vector<std::string_view> b{"x", "y", "a", "b"};
  const std::vector<LineDiffOp> want{{LineOpKind::kAdd, 0, 0, "x"},
                                     {LineOpKind::kAdd, 0, 1, "y"},
                                     {LineOpKind::kEq, 0, 2, "a"},
                                     {LineOpKind::kEq, 1, 3, "b"}};
  EXPECT_EQ(GreedyDiff(a, b), want);
  // Ten ahead is too far: deleted, then added again at the end.
  std::vector<std::string_view> far(10, "n");
  // "a" lands at index 10, while the search from index 0 ends at 9.
  far.push_back("a");
  std::vector<LineDiffOp> got = GreedyDiff({"a"}, far);
  // One deletion and eleven additions: the ten "n" lines and the "a" that was not found.
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got.front(), (LineDiffOp{LineOpKind::kDel, 0, 0, "a"}));
  EXPECT_EQ(got.back(), (LineDiffOp{LineOpKind::kAdd, 0, 10, "a"}));
}

}  // namespace
}  // namespace quillnest::textdiff
