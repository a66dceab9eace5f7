// Tests of the file-change records of the project's file calls.
#include "pkg/actor/agent/tools/file_changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "pkg/actor/agent/testing/tool_fixture.h"
#include "pkg/textdiff/textdiff.h"
#include "pkg/textdiff/unified_diff.h"
#include "wendrel/concurrency/testing/fake_clock.h"

#ifndef QN_WEB_TESTDATA
#error "QN_WEB_TESTDATA names the folder of the page's test fixtures"
#endif

namespace quillnest::agent::tools {
namespace {

namespace zs = zarvo::schema;

PendingToolCall FileCall(std::string callable, std::string input) {
  PendingToolCall c;
  c.CallableID = std::move(callable);
  c.Input = std::move(input);
  return c;
}

zs::Any JSONReply(std::string text) { return zs::Any(zs::Bytes(std::move(text))); }

// `n` numbered lines, each ending in a line feed, `tag` before each number.
std::string Lines(int n, std::string_view tag) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("{}{}\n", tag, i);
  return out;
}

// The input of a write of `content`, whose only escapes are line feeds.
std::string WriteInput(std::string_view path, std::string_view content) {
  std::string text;
  for (char c : content) text += c == '\n' ? std::string("\\n") : std::string(1, c);
  return fmt::format(R"({{"Path":"{}","Content":"{}"}})", path, text);
}

// The diff recorded for `new_lines` lines written over `old_lines` others:
// one hunk that removes every old line and adds every new one.
std::string Replaced(int old_lines, std::string_view old_tag, int new_lines, std::string_view new_tag) {
  std::string out = fmt::format("@@ -1,{} +1,{} @@", old_lines, new_lines);
  for (int i = 1; i <= old_lines; ++i) out += fmt::format("\n-{}{}", old_tag, i);
  for (int i = 1; i <= new_lines; ++i) out += fmt::format("\n+{}{}", new_tag, i);
  return out;
}

TEST(FileChangesTest, RecordsPerCall) {
  struct Case {
    std::string name;
    PendingToolCall call;
    zs::Any reply;
    std::optional<std::string> before;
    std::vector<domain::TurnFileChange> want;
  };
  const std::string edit_reply =
      R"({"Additions":1,"Deletions":1,"Hunks":[{"Old_start":2,"Old_lines":1,"New_start":2,"New_lines":1,"Lines":["-a","+b"]}]})";
  const Case cases[] = {
      {"new file",
       FileCall("project.write", R"({"path":"a.txt","Content":"x\ny\nz\n"})"),
       {},
       std::nullopt,
       {{"a.txt", 3, 0, "@@ -0,0 +1,3 @@\n+x\n+y\n+z"}}},
      {"line endings only",
       FileCall("project.write", R"({"Path":"a.txt","Content":"x\r\ny\r\n"})"),
       {},
       std::string("x\ny\n"),
       {}},
      {"same content", FileCall("project.write", R"({"Path":"a.txt","Content":"x\n"})"), {}, std::string("x\n"), {}},
      {"changed line",
       FileCall("project.write", R"({"Path":"a.txt","Content":"x\nq\n"})"),
       {},
       std::string("x\ny\n"),
       {{"a.txt", 1, 1, "@@ -2,1 +2,1 @@\n-y\n+q"}}},
      {"edit with hunks",
       FileCall("project.edit", R"({"Path":"b.c"})"),
       JSONReply(edit_reply),
       std::nullopt,
       {{"b.c", 1, 1, "@@ -2,1 +2,1 @@\n-a\n+b"}}},
      {"edit without change",
       FileCall("project.edit", R"({"Path":"b.c"})"),
       JSONReply(R"({"Additions":0})"),
       std::nullopt,
       {}},
      {"removed file",
       FileCall("project.rm", R"({"Path":"d/f.txt"})"),
       JSONReply(R"({"Removed":["f.txt"]})"),
       std::string("1\r\n2\n"),
       {{"d/f.txt", 0, 2, "@@ -1,2 +0,0 @@\n-1\n-2"}}},
      {"removed folder",
       FileCall("project.rm", R"({"Path":"d"})"),
       JSONReply(R"({"Removed":["a","b/c"]})"),
       std::string("ignored"),
       {{"d/a", 0, 0, ""}, {"d/b/c", 0, 0, ""}}},
      {"rm other reply",
       FileCall("project.rm", R"({"Path":"d"})"),
       zs::Any(std::string("done")),
       std::nullopt,
       {{"d", 0, 0, ""}}},
      // Past the diff's work budget (more than 2,000 lines in all, every one
      // changed) the write is still recorded, as the whole file replaced.
      {"large write over a small file",
       FileCall("project.write", WriteInput("big.txt", Lines(1998, "new "))),
       {},
       Lines(3, "old "),
       {{"big.txt", 1998, 3, Replaced(3, "old ", 1998, "new ")}}},
      {"large write over a large file",
       FileCall("project.write", WriteInput("big.txt", Lines(1001, "new "))),
       {},
       Lines(1000, "old "),
       {{"big.txt", 1001, 1000, Replaced(1000, "old ", 1001, "new ")}}},
      {"other callable", FileCall("project.read", R"({"Path":"d"})"), {}, std::nullopt, {}},
      {"no path", FileCall("project.write", R"({"Content":"x"})"), {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::vector<domain::TurnFileChange> got = FileChangesFromResult(c.reply, c.before, c.call);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Path, c.want[i].Path) << c.name;
      EXPECT_EQ(got[i].Additions, c.want[i].Additions) << c.name;
      EXPECT_EQ(got[i].Deletions, c.want[i].Deletions) << c.name;
      EXPECT_EQ(got[i].DiffContent, c.want[i].DiffContent) << c.name;
    }
  }
}

TEST(FileChangesTest, HelpersReadInputsLoosely) {
  EXPECT_EQ(NormalizeLineEndings("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(FilePathFromInput(R"({"PATH":"x"})"), "x");
  EXPECT_EQ(FilePathFromInput(R"({"Path":7})"), "");
  EXPECT_EQ(FilePathFromInput("not json"), "");
  EXPECT_EQ(HunksToUnifiedDiff({}), "");
  EXPECT_TRUE(NeedsPreRead(FileCall("project.rm", R"({"Path":"x"})")));
  EXPECT_FALSE(NeedsPreRead(FileCall("project.edit", R"({"Path":"x"})")));
  EXPECT_FALSE(NeedsPreRead(FileCall("project.write", R"({"Content":"x"})")));
}

TEST(FileChangesTest, ReadsTheOldContentFromTheProject) {
  auto actors = std::make_shared<testing::FakeActors>([](const testing::SeenCall& c) -> zarvo::base::Result<zs::Any> {
    if (c.payload == R"({"Path":"gone.txt"})") return zarvo::base::Fail(zarvo::base::Error("[warning] file not found"));
    return zs::Any(zs::Bytes(R"({"Content":"old\n"})"));
  });
  auto project = std::make_shared<testing::NamedRef>("project");
  wendrel::concurrency::testing::FakeClock clock;
  EXPECT_EQ(ReadFileContent(nullptr, actors, project, "a.txt", clock), std::optional<std::string>("old\n"));
  EXPECT_EQ(ReadFileContent(nullptr, actors, project, "gone.txt", clock), std::nullopt);
  EXPECT_EQ(ReadFileContent(nullptr, actors, project, "", clock), std::nullopt);
  ASSERT_EQ(actors->Calls().size(), 2u);
  EXPECT_EQ(actors->Calls()[0].call_id, "project.read");
  EXPECT_EQ(actors->Calls()[0].payload, R"({"Path":"a.txt"})");
}

// The page reads the diffs the program writes with one reader of its own.
// Its fixtures (diffs.json beside the page's unit tests) are made here: each
// case a diff written by the program's writers, the hunks of a file change
// or the git pane's diff of uncommitted files, and the files, sides and
// counts the page must read from it, known here from the texts compared
// rather than from the diff's text. A writer that changes what it writes
// fails this test until the fixtures are made again, which
// QN_WRITE_PAGE_FIXTURES=1 does.
namespace bj = boost::json;

bj::object FileRead(std::string_view path, const std::vector<std::string_view>& before,
                    const std::vector<std::string_view>& after, int additions, int deletions) {
  auto join = [](const std::vector<std::string_view>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines[i];
    }
    return out;
  };
  return bj::object{{"path", path},
                    {"before", join(before)},
                    {"after", join(after)},
                    {"additions", additions},
                    {"deletions", deletions}};
}

// A file change's diff: hunks alone. Each side of a hunk is the lines its
// header names; hunks apart are shown with an empty line between them.
bj::object HunksCase(std::string_view name, std::string_view old_text, std::string_view new_text) {
  const textdiff::Hunks diff = textdiff::BuildHunks(old_text, new_text);
  EXPECT_FALSE(diff.hunks.empty()) << name;
  const std::vector<std::string_view> a = textdiff::SplitDiffLines(old_text);
  const std::vector<std::string_view> b = textdiff::SplitDiffLines(new_text);
  std::vector<std::string_view> before, after;
  for (std::size_t i = 0; i < diff.hunks.size(); ++i) {
    const domain::FileSystemEditHunk& h = diff.hunks[i];
    if (i > 0) {
      before.push_back("");
      after.push_back("");
    }
    for (int k = 0; k < h.OldLines; ++k) before.push_back(a[static_cast<std::size_t>(h.OldStart - 1 + k)]);
    for (int k = 0; k < h.NewLines; ++k) after.push_back(b[static_cast<std::size_t>(h.NewStart - 1 + k)]);
  }
  return bj::object{{"name", name},
                    {"diff", HunksToUnifiedDiff(diff.hunks)},
                    {"files", bj::array{FileRead("", before, after, diff.added, diff.removed)}}};
}

struct GitFile {
  std::string path, old_text, new_text;
};

// The git pane's diff of uncommitted files, as the git service writes it.
// The texts are short enough for one hunk to show each file whole.
bj::object GitCase(std::string_view name, const std::vector<GitFile>& files) {
  std::string diff;
  bj::array read;
  for (const GitFile& f : files) {
    std::vector<std::string> lines = textdiff::UnifiedDiff(f.old_text, f.new_text, f.path, f.path);
    lines.insert(lines.begin(), fmt::format("diff --git a/{} b/{}", f.path, f.path));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("@@"); }), 1)
        << name << ": " << f.path;
    for (const std::string& l : lines) diff += (diff.empty() ? "" : "\n") + l;
    const std::vector<std::string_view> a = textdiff::SplitDiffLines(f.old_text);
    const std::vector<std::string_view> b = textdiff::SplitDiffLines(f.new_text);
    int added = 0, removed = 0;
    for (const textdiff::LineDiffOp& op : textdiff::LcsDiff(a, b)) {
      if (op.kind == textdiff::LineOpKind::kAdd) ++added;
      if (op.kind == textdiff::LineOpKind::kDel) ++removed;
    }
    read.push_back(FileRead(f.path, a, b, added, removed));
  }
  return bj::object{{"name", name}, {"diff", diff}, {"files", read}};
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileChangesTest, PageDiffFixturesAreWhatTheWritersWrite) {
  const bj::array cases = {
      HunksCase("lines that look like file headers", "-- note\n", "++i;\n"),
      HunksCase("header lookalikes between kept lines",
                "keep 1\n--- a/x\nkeep 2\n+++ b/x\nkeep 3\n@@ -1 +1 @@\nkeep 4\n",
                "keep 1\n---- b\nkeep 2\n++ c\nkeep 3\n\\ No newline at end of file\nkeep 4\n"),
      HunksCase("empty lines and a lone space", "a\n\n \nb\n", "a\n \n\nb\n"),
      HunksCase("a new file", "", "first\n--\n"),
      HunksCase("an emptied file", "--\n++\n", ""),
      HunksCase("a git file header as a line", "x\n", "diff --git a/y b/y\nx\n"),
      HunksCase("carriage returns kept", "a\r\nb\r\n", "a\r\nc\r\n"),
      GitCase("one file", {{"notes.txt", "a\n-- note\nb\n", "a\n++i;\nb\n"}}),
      GitCase("two files, the first emptied of header lookalikes",
              {{"x.txt", "--- a/y.txt\n+++ b/y.txt\n", ""}, {"y.txt", "", "@@ -1 +1 @@\n"}}),
  };
  const std::string path = std::string(QN_WEB_TESTDATA) + "/diffs.json";
  if (std::getenv("QN_WRITE_PAGE_FIXTURES") != nullptr) {
    std::ofstream out(path, std::ios::binary);
    out << "[\n";
    for (std::size_t i = 0; i < cases.size(); ++i) out << (i > 0 ? ",\n" : "") << bj::serialize(cases[i]);
    out << "\n]\n";
    ASSERT_TRUE(out) << path;
  }
  boost::system::error_code ec;
  const bj::value stored = bj::parse(ReadWhole(path), ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
  ASSERT_TRUE(stored.is_array()) << path;
  ASSERT_EQ(stored.as_array().size(), cases.size()) << "write the fixtures again: QN_WRITE_PAGE_FIXTURES=1";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(stored.as_array()[i], cases[i]) << "write the fixtures again: QN_WRITE_PAGE_FIXTURES=1\n"
                                              << bj::serialize(cases[i]);
  }
  // The conversation's diff of a removed "-- note" and an added "++i;",
  // kept as it came from outside, is what the file change writer writes.
  EXPECT_EQ(ReadWhole(std::string(QN_WEB_TESTDATA) + "/conversation_diff_dash_lines.txt"),
            std::string(cases[0].as_object().at("diff").as_string()));
}

}  // namespace
}  // namespace quillnest::agent::tools
