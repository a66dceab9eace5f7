// Staged names with their writer, and the sweep of what a killed writer
// left: a write's temporary file, an import cut while it was extracted and
// one cut while it moved into place; and an import's landing, whole or not
// at all.
#include "pkg/fileops/own_temp.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/fileops/replace_file.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::fileops {
namespace {

namespace fs = std::filesystem;
using persist::testing::ReadFile;
using persist::testing::WriteFile;

// A name of `kind` as a writer that is gone made it: this process's pid
// with a start time it does not have.
std::string DeadName(std::string_view kind, std::string_view nonce = "0123456789abcdef") {
  std::optional<OwnTempName> mine = ParseOwnTempName(NewOwnTempName(kind));
  EXPECT_TRUE(mine.has_value());
  mine->start += 1;
  mine->nonce = nonce;
  return FormatOwnTempName(*mine);
}

// Every path below `dir`, relative, sorted.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An import staged in `into` as `name`, extracted whole: its entries (a
// trailing "/" makes a folder) in its tree.
void Stage(const fs::path& into, const std::string& name, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    const fs::path at = into / name / std::string(kStagedTree) / e;
    if (e.ends_with('/')) {
      fs::create_directories(at);
    } else {
      WriteFile(at, "imported " + e);
    }
  }
}

TEST(OwnTempTest, ANameCarriesItsWriterAndOnlyTheProgramsNamesParse) {
  const std::optional<OwnTempName> mine = ParseOwnTempName(NewOwnTempName(kKindWrite));
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->kind, kKindWrite);
  EXPECT_EQ(mine->pid, ::getpid());
  EXPECT_TRUE(WriterAlive(*mine));
  EXPECT_EQ(ParseOwnTempName(WithKind(*mine, kKindImported))->nonce, mine->nonce);
  EXPECT_FALSE(WriterAlive(*ParseOwnTempName(DeadName(kKindWrite))));

  // A process that has ended is gone, whatever its start time was.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(WriterAlive(OwnTempName{std::string(kKindWrite), child, mine->start, mine->nonce}));

  for (const char* name : {".vadaduvaz", ".vadaduvaz-write-12-34", ".vadaduvaz-write-12-34-0123456789ABCDEF",
                           ".vadaduvaz-write-12-34-0123456789abcde", ".vadaduvaz-Write-12-34-0123456789abcdef",
                           ".vadaduvaz-write-0-34-0123456789abcdef", ".vadaduvaz-write-x-34-0123456789abcdef",
                           ".vadaduvaz-write-12-34-0123456789abcdef.keep", "vadaduvaz-write-12-34-0123456789abcdef",
                           ".a.0123456789abcdef.tmp"}) {
    EXPECT_FALSE(IsOwnTempName(name)) << name;
  }
  EXPECT_TRUE(IsOwnTempName(".vadaduvaz-write-12-34-0123456789abcdef"));
}

// A cut write's file and an import cut while extracting are removed; a
// live writer's and whatever only looks like them are kept.
TEST(OwnTempTest, TheSweepRemovesOnlyWhatGoneWritersLeft) {
  persist::testing::TempDir dir;
  const fs::path root = dir / "root";
  const std::string cut_write = "src/" + DeadName(kKindWrite);
  const std::string cut_extract = "T/" + DeadName(kKindImport, "1111111111111111");
  const std::string live = "src/" + NewOwnTempName(kKindWrite);
  const std::string live_import = "T/" + NewOwnTempName(kKindImport);
  WriteFile(root / cut_write, "partial");
  WriteFile(root / live, "being written");
  WriteFile(root / live_import / "a.txt", "being extracted");
  WriteFile(root / cut_extract / "a.txt", "half");
  WriteFile(root / "T/docs/mine.txt", "mine");
  const std::vector<std::string> kept = {".vadaduvaz-write-1-2-0123456789abcdef.keep", "vadaduvaz-import",
                                         ".git/" + DeadName(kKindWrite), "fenced/" + DeadName(kKindWrite)};
  for (const std::string& name : kept) WriteFile(root / name, "mine");
  fs::create_directories(dir / "outside");
  WriteFile(dir / "outside/o.txt", "outside");
  fs::create_directory_symlink(dir / "outside", root / DeadName(kKindImported, "3333333333333333"));

  EXPECT_EQ(SweepOwnLeftovers(root, {(root / "fenced").string()}), 2u);

  EXPECT_FALSE(fs::exists(root / cut_write));
  EXPECT_FALSE(fs::exists(root / cut_extract));
  EXPECT_FALSE(fs::exists(root / "T/a.txt"));
  EXPECT_EQ(ReadFile(root / live), "being written");
  EXPECT_EQ(ReadFile(root / live_import / "a.txt"), "being extracted");
  EXPECT_EQ(ReadFile(root / "T/docs/mine.txt"), "mine");
  for (const std::string& name : kept) EXPECT_EQ(ReadFile(root / name), "mine") << name;
  EXPECT_EQ(ReadFile(dir / "outside/o.txt"), "outside");
  EXPECT_TRUE(fs::is_symlink(root / DeadName(kKindImported, "3333333333333333")));
}

// A landing moves the whole tree in, merging into folders that are there;
// one that meets an entry made meanwhile takes back what it had moved, so
// the folder holds nothing of the import and the user's entry stays.
TEST(OwnTempTest, AnImportLandsWholeOrTakesBackWhatItMoved) {
  const std::vector<std::string> tree = {"a/", "a/x.txt", "b.txt", "docs/", "docs/new.txt", "z.txt"};
  struct Case {
    std::string name;
    std::string meanwhile;  // made in the folder before the landing
    std::vector<std::string> clashes;
    std::vector<std::string> after;
  } cases[] = {
      {"nothing in the way", "", {}, {"a", "a/x.txt", "b.txt", "docs", "docs/mine.txt", "docs/new.txt", "z.txt"}},
      {"a file made meanwhile", "b.txt", {"b.txt"}, {"b.txt", "docs", "docs/mine.txt"}},
      {"a file made meanwhile in a merged folder",
       "docs/new.txt",
       {"docs/new.txt"},
       {"docs", "docs/mine.txt", "docs/new.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    persist::testing::TempDir dir;
    const fs::path into = dir / "T";
    WriteFile(into / "docs/mine.txt", "mine");
    if (!c.meanwhile.empty()) WriteFile(into / c.meanwhile, "the user's");
    std::string name = NewOwnTempName(kKindImport);
    Stage(into, name, tree);
    const OwnedFd fd(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> clashes;
    EXPECT_TRUE(LandImport(fd.get(), into.string(), name, clashes));
    EXPECT_EQ(ParseOwnTempName(name)->kind, kKindImported);
    EXPECT_EQ(clashes, c.clashes);
    fs::remove_all(into / name);  // the caller's part
    EXPECT_EQ(Listing(into), c.after);
    EXPECT_EQ(ReadFile(into / "docs/mine.txt"), "mine");
    if (!c.meanwhile.empty()) {
      EXPECT_EQ(ReadFile(into / c.meanwhile), "the user's");
    }
  }
}

// A kill between two entries' moves leaves part of the import in place and
// the rest staged. Nobody was told it landed, so the next start takes back
// what was moved, by the record, leaving the folder as it was but for what
// someone else made there since; no staged copy stays, and the same import
// lands when tried again.
TEST(OwnTempTest, AnImportCutWhileItMovedInIsTakenBackAtTheNextStart) {
  persist::testing::TempDir dir;
  const fs::path root = dir / "root";
  const fs::path into = root / "T";
  WriteFile(into / "docs/mine.txt", "mine");
  const std::vector<std::string> tree = {"docs/", "docs/deep/", "docs/deep/d.txt", "docs/new.txt",
                                         "pkg/",  "pkg/a.txt",  "top.txt"};
  std::string name = DeadName(kKindImport, "2222222222222222");
  Stage(into, name, tree);
  const OwnedFd fd(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(RecordImport(fd.get(), into.string(), name));
  // The move got as far as "pkg/": "docs/" was merged into, "pkg/" went in
  // whole, "top.txt" was next.
  const fs::path staged = into / name / std::string(kStagedTree);
  for (const char* moved : {"docs/deep", "docs/new.txt", "pkg"}) fs::rename(staged / moved, into / moved);
  // Before the start, the user adds a file to a folder the import made and
  // puts a file of their own where one of the import's was.
  WriteFile(into / "pkg/user.txt", "the user's");
  fs::remove(into / "docs/new.txt");
  WriteFile(into / "docs/new.txt", "the user's");

  EXPECT_EQ(SweepOwnLeftovers(root.string(), {}), 1u);
  EXPECT_EQ(Listing(into), (std::vector<std::string>{"docs", "docs/mine.txt", "docs/new.txt", "pkg", "pkg/user.txt"}));
  EXPECT_EQ(ReadFile(into / "docs/new.txt"), "the user's");

  fs::remove(into / "docs/new.txt");
  fs::remove_all(into / "pkg");
  std::string again = NewOwnTempName(kKindImport);
  Stage(into, again, tree);
  std::vector<std::string> clashes;
  ASSERT_TRUE(LandImport(fd.get(), into.string(), again, clashes));
  EXPECT_TRUE(clashes.empty());
  fs::remove_all(into / again);
  EXPECT_EQ(Listing(into), (std::vector<std::string>{"docs", "docs/deep", "docs/deep/d.txt", "docs/mine.txt",
                                                     "docs/new.txt", "pkg", "pkg/a.txt", "top.txt"}));
}

}  // namespace
}  // namespace quillnest::fileops
