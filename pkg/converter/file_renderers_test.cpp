/*
 * Checks the text each file tool's reply is turned into, down to the last newline. Most cases sit
 * in tables of a case name, a reply written as JSON and the text expected, which go to
 * ExpectRendered together. Fields left out of the JSON matter as much as those given, since
 * several cases rest on an absent list or mode. The last test calls the converters directly with a
 * value of another type and compares the error text.
 */
#include "pkg/converter/file_renderers.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/converter/converter.h"
#include "pkg/converter/renderers.h"
#include "pkg/converter/testing/replies.h"

namespace quillnest::converter {
namespace {

namespace zs = zarvo::schema;
using testing::ExpectRendered;
using testing::Reply;

// Numbers run from 1 to n inclusive, so Paths(2, "f") gives f1 and f2; n of zero or less gives an
// empty list.
std::vector<std::string> Paths(int n, std::string_view prefix) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

using Glob = domain::FileSystemGlobResp;
using Grep = domain::FileSystemGrepResp;
using Read = domain::FileSystemReadResp;
using Rm = domain::FileSystemRmResp;

// Builds the inside of a JSON array: f1 and f2 become "f1","f2". The comma depends on whether
// anything has been written yet. Items are not escaped, so they must hold no quote or backslash.
std::string Quoted(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "\"" : ",\"") + s + "\"";
  return out;
}

// The counts come from the listed paths, not from NumFiles: three paths with NumFiles 9 still read
// "3 files". The word stays plural for one file.
TEST(FileRenderersTest, Glob) {
  ExpectRendered({
      {"truncated", Reply<Glob>(R"({"Files":["a.go","b/c.go","d.go"],"NumFiles":9,"Truncated":true})"),
       "a.go\nb/c.go\nd.go\n[truncated: showing 3 of more total, refine pattern]\n(3 files)"},
      {"with note", Reply<Glob>(R"({"Files":["x"],"Note":"n"})"), "x\n(1 files)\n\nn"},
      {"none with note", Reply<Glob>(R"({"Files":[],"Note":"no such folder"})"), "(no matches)\n\nno such folder"},
      {"none", Reply<Glob>("{}"), "(no matches)"},
  });
}

TEST(FileRenderersTest, Grep) {
  const std::string long_line(600, 'x');
  // In UTF-8 this is 505 bytes, and a cut at 500 bytes would split the first accented letter.
  // Cutting by code points keeps 499 + 1 and reports 2 more.
  const std::string wide_line = std::string(499, 'a') + "\u00e9\u00e9\u00e9";  // 502 code points
  ExpectRendered({
      {"content by file",
       Reply<Grep>(R"({"Matches":[{"File":"a.go","Line":3,"Content":"one"},{"File":"b.go","Line":1,"Content":"two"},
                    {"File":"a.go","Line":7,"Content":"three"}],"NumMatches":3,"Output_mode":"content"})"),
       "a.go:3:one\na.go:7:three\n\nb.go:1:two\n(3 matches in 2 files)"},
      {"content truncated",
       Reply<Grep>(R"({"Matches":[{"File":"a","Line":1,"Content":"x"}],"NumMatches":40,"Truncated":true,
                    "Output_mode":"content","Note":"note"})"),
       "a:1:x\n[truncated: showing 1 of 40 total matches, refine search]\n(40 matches in 1 files)\n\nnote"},
      {"long line",
       Reply<Grep>(R"({"Matches":[{"File":"f","Line":2,"Content":")" + long_line +
                   R"("}],"NumMatches":1,"Output_mode":"content"})"),
       "f:2:" + std::string(500, 'x') + "... (+100 more chars)\n(1 matches in 1 files)"},
      {"cut by code points",
       Reply<Grep>(R"({"Matches":[{"File":"f","Line":2,"Content":")" + wide_line +
                   R"("}],"NumMatches":1,"Output_mode":"content"})"),
       "f:2:" + std::string(499, 'a') + "\u00e9... (+2 more chars)\n(1 matches in 1 files)"},
      {"unknown mode is content",
       Reply<Grep>(R"({"Matches":[{"File":"f","Line":1,"Content":"x"}],"NumMatches":1,"Output_mode":"lines"})"),
       "f:1:x\n(1 matches in 1 files)"},
      {"content none", Reply<Grep>(R"({"Output_mode":"content","Note":"n"})"), "(no matches)\n\nn"},
      {"files sorted", Reply<Grep>(R"({"Files":["b","a","C"],"NumMatches":10,"Truncated":true})"),
       "C\na\nb\n[truncated: showing 3 of 10 total, refine search]\n(3 files)"},
      {"files mode", Reply<Grep>(R"({"Files":["a"],"Output_mode":"files"})"), "a\n(1 files)"},
      {"files none", Reply<Grep>("{}"), "(no matches)"},
      {"count sorted", Reply<Grep>(R"({"Counts":[{"File":"b.go","Count":2},{"File":"a.go","Count":5}],"NumMatches":9,
                    "Truncated":true,"Output_mode":"count"})"),
       "a.go: 5 matches\nb.go: 2 matches\n[truncated: showing counts for 2 of 9 total matches, refine search]\n"
       "(7 total matches in 2 files)"},
      {"count none", Reply<Grep>(R"({"Output_mode":"count"})"), "(no matches)"},
  });
}

// One final newline ends a line rather than starting another, so "a\n\n" gives two numbered lines.
// A StartLine of -3 is numbered from 1. The offset to go on from is StartLine + NumLines, 1 + 2000
// = 2001, even though the content here holds a single line.
TEST(FileRenderersTest, Read) {
  ExpectRendered({
      {"numbered from start", Reply<Read>(R"({"Content":"a\nb\n","TotalLines":2,"StartLine":10,"NumLines":2})"),
       "   10\u2502a\n   11\u2502b\n"},
      {"start not above zero", Reply<Read>(R"({"Content":"a","TotalLines":1,"StartLine":-3,"NumLines":1})"),
       "    1\u2502a\n"},
      {"keeps inner empty lines", Reply<Read>(R"({"Content":"a\n\n","TotalLines":2,"StartLine":1,"NumLines":2})"),
       "    1\u2502a\n    2\u2502\n"},
      {"truncated", Reply<Read>(R"({"Content":"x\n","TotalLines":5000,"StartLine":1,"NumLines":2000,"Note":"n"})"),
       "    1\u2502x\n[truncated: showing 2000 of 5000 total lines, use offset=2001 to continue]\n\n\nn"},
      {"empty even with note", Reply<Read>(R"({"Content":"","Note":"file is empty"})"), "(empty file)"},
      {"wide numbers", Reply<Read>(R"({"Content":"z","TotalLines":1,"StartLine":123456,"NumLines":1})"),
       "123456\u2502z\n"},
  });
}

TEST(FileRenderersTest, Rm) {
  // One entry more than kMaxRmPreviewEntries, the smallest list that makes the preview leave
  // something out.
  const std::vector<std::string> many = Paths(21, "f");
  std::string preview21 = "21 files would be removed:\n";
  // Entries f1 to f20 are listed; f21 is counted in the heading but not shown.
  for (std::size_t i = 0; i < 20; ++i) preview21 += "  " + many[i] + "\n";
  preview21 += "... (showing 20 of 21 entries)\nRun with --confirm to proceed.";
  ExpectRendered({
      {"removed several", Reply<Rm>(R"({"Removed":["dir/a.txt","dir/b.txt","dir/c.txt"],"Count":3})"),
       "removed 'dir/a.txt' (3 files)"},
      {"removed one", Reply<Rm>(R"({"Removed":["a.txt"],"Count":1})"), "removed 'a.txt'"},
      {"windows path as sent", Reply<Rm>(R"({"Removed":["dir\\a.txt"],"Count":1})"), R"(removed 'dir\a.txt')"},
      {"empty folder", Reply<Rm>(R"({"Removed":[],"Count":0})"), "(no files removed)"},
      {"preview one", Reply<Rm>(R"({"Removed":["a.txt"],"Count":1,"Preview":true})"),
       "1 files would be removed:\n  a.txt\nRun with --confirm to proceed."},
      {"preview many", Reply<Rm>(R"({"Removed":[)" + Quoted(many) + R"(],"Count":21,"Preview":true})"), preview21},
      {"preview none", Reply<Rm>(R"({"Removed":[],"Preview":true})"), "(no files to remove)"},
  });
}

TEST(FileRenderersTest, WrongTypeIsAnError) {
  // A remove reply is a wrong type for the first three converters; the remove converter accepts
  // it, so that one gets an integer instead.
  const zs::Any other(domain::FileSystemRmResp{});
  struct Want {
    zarvo::base::Result<std::string> got;
    std::string error;
  };
  const std::vector<Want> wants = {
      {GlobConverter(other), "globConverter: expected FileSystemGlobResp, got gen.FileSystemRmResp"},
      {GrepConverter(other), "grepConverter: expected FileSystemGrepResp, got gen.FileSystemRmResp"},
      {ReadConverter(other), "readConverter: expected FileSystemReadResp, got gen.FileSystemRmResp"},
      {RmConverter(zs::Any(1)), "rmConverter: expected FileSystemRmResp, got int32"},
  };
  for (const Want& w : wants) {
    // Stops the test if a converter succeeded, because the next line reads an error that would not
    // be there.
    ASSERT_FALSE(w.got);
    EXPECT_EQ(w.got.error().Text(), w.error);
  }
}

}  // namespace
}  // namespace quillnest::converter
