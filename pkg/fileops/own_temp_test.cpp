// Staged names with their writer, and the sweep of what a killed writer
// left: a write's temporary file, an import cut while it was extracted and
// one cut while it moved into place.
#include "pkg/fileops/own_temp.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

// A cut write's file and an import cut while extracting are removed; an
// import cut while it moved in is finished, never over the user's files;
// a live writer's and whatever only looks like them are kept.
TEST(OwnTempTest, TheSweepRemovesOrFinishesOnlyWhatGoneWritersLeft) {
  persist::testing::TempDir dir;
  const fs::path root = dir / "root";
  const std::string cut_write = "src/" + DeadName(kKindWrite);
  const std::string cut_extract = "T/" + DeadName(kKindImport, "1111111111111111");
  const std::string cut_move = "T/" + DeadName(kKindImported, "2222222222222222");
  const std::string live = "src/" + NewOwnTempName(kKindWrite);
  const std::string live_import = "T/" + NewOwnTempName(kKindImport);
  WriteFile(root / cut_write, "partial");
  WriteFile(root / live, "being written");
  WriteFile(root / live_import / "a.txt", "being extracted");
  WriteFile(root / cut_extract / "a.txt", "half");
  // The import had moved "done/" already; "docs/" exists in the folder and
  // is merged into; "docs/clash.txt" was made meanwhile by the user.
  WriteFile(root / "T/done/x.txt", "moved");
  WriteFile(root / "T/docs/mine.txt", "mine");
  WriteFile(root / "T/docs/clash.txt", "the user's");
  WriteFile(root / cut_move / "docs/new.txt", "new");
  WriteFile(root / cut_move / "docs/deep/d.txt", "deep");
  WriteFile(root / cut_move / "docs/clash.txt", "imported");
  WriteFile(root / cut_move / "top.txt", "top");
  const std::vector<std::string> kept = {".vadaduvaz-write-1-2-0123456789abcdef.keep", "vadaduvaz-import",
                                         ".git/" + DeadName(kKindWrite), "fenced/" + DeadName(kKindWrite)};
  for (const std::string& name : kept) WriteFile(root / name, "mine");
  fs::create_directories(dir / "outside");
  WriteFile(dir / "outside/o.txt", "outside");
  fs::create_directory_symlink(dir / "outside", root / DeadName(kKindImported, "3333333333333333"));

  EXPECT_EQ(SweepOwnLeftovers(root, {(root / "fenced").string()}), 3u);

  EXPECT_FALSE(fs::exists(root / cut_write));
  EXPECT_FALSE(fs::exists(root / cut_extract));
  EXPECT_FALSE(fs::exists(root / cut_move));
  EXPECT_FALSE(fs::exists(root / "T/a.txt"));
  EXPECT_EQ(ReadFile(root / live), "being written");
  EXPECT_EQ(ReadFile(root / live_import / "a.txt"), "being extracted");
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{{"T/done/x.txt", "moved"},
                                                                                   {"T/docs/mine.txt", "mine"},
                                                                                   {"T/docs/clash.txt", "the user's"},
                                                                                   {"T/docs/new.txt", "new"},
                                                                                   {"T/docs/deep/d.txt", "deep"},
                                                                                   {"T/top.txt", "top"}}) {
    EXPECT_EQ(ReadFile(root / path), body) << path;
  }
  for (const std::string& name : kept) EXPECT_EQ(ReadFile(root / name), "mine") << name;
  EXPECT_EQ(ReadFile(dir / "outside/o.txt"), "outside");
  EXPECT_TRUE(fs::is_symlink(root / DeadName(kKindImported, "3333333333333333")));
}

}  // namespace
}  // namespace quillnest::fileops
