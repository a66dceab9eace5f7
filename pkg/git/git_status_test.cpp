/*
 * Checks the porcelain parser and the short text on literal input, then the whole summary on real
 * repositories set up through the fixture's helpers. The repository tests pass no stop signal and
 * use the real clock, so only the time limit of each git command bounds them.
 */
#include "pkg/git/git_status.h"

#include <filesystem>

#include "pkg/git/testing/test_repo.h"

namespace quillnest::git {
namespace {

namespace wc = wendrel::concurrency;
using testing::TempRepos;

TEST(PorcelainZTest, Parses) {
  using R = PorcelainRecord;
  struct Case {
    std::string name;
    std::string raw;
    std::vector<R> want;
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal converted to std::string would end at
  // the first one.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"entries", " M a.txt\0?? dir/\0"s, {{" ", "M", "a.txt", ""}, {"?", "?", "dir/", ""}}},
      {"rename takes the next field", "R  new\0old\0 M x\0"s, {{"R", " ", "new", "old"}, {" ", "M", "x", ""}}},
      {"rename without its source", "R  new\0"s, {{"R", " ", "new", ""}}},
      {"rename in the work tree takes the next field",
       " R new\0old\0 M x\0"s,
       {{" ", "R", "new", "old"}, {" ", "M", "x", ""}}},
      {"copy in either column takes the next field",
       "C  c\0a\0 C d\0b\0"s,
       {{"C", " ", "c", "a"}, {" ", "C", "d", "b"}}},
      {"short fields skipped", "ab\0?? f\0\0\0"s, {{"?", "?", "f", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseGitPorcelainZ(c.raw), c.want) << c.name;
  EXPECT_EQ(GitShortStatus({{"R", " ", "new", "old"}, {"?", "?", "u", ""}}), "R  old -> new\n?? u");
}

class GitStatusTest : public TempRepos {};

TEST_F(GitStatusTest, CleanDetachedAndPlainFolders) {
  const std::string repo = NewRepo("r");
  domain::ProjectGitStatusResp clean = GitStatus(nullptr, repo, wc::RealClock()).value();
  EXPECT_TRUE(clean.IsGit);
  EXPECT_EQ(clean.Status, "(clean)");
  EXPECT_TRUE(clean.Files.empty());
  EXPECT_EQ(clean.Branch, "main");
  EXPECT_EQ(clean.MainBranch, "main");
  EXPECT_EQ(clean.UserName, "Test");
  // The abbreviated hash before the subject differs between runs, so only the end of the line is
  // compared.
  EXPECT_TRUE(clean.Log.ends_with(" first")) << clean.Log;

  Git(repo, {"checkout", "-q", "--detach"});
  // For a detached checkout, rev-parse --abbrev-ref prints the word HEAD instead of a branch name.
  EXPECT_EQ(GitStatus(nullptr, repo, wc::RealClock()).value().Branch, "HEAD");

  // Git searches parent folders for a repository, so this case holds only while none encloses the
  // base folder.
  const std::string plain = base_ + "/plain";
  std::filesystem::create_directories(plain);
  domain::ProjectGitStatusResp none = GitStatus(nullptr, plain, wc::RealClock()).value();
  EXPECT_FALSE(none.IsGit);
  EXPECT_EQ(none.Branch + none.MainBranch + none.Status + none.Log + none.UserName, "");
  EXPECT_TRUE(none.Files.empty());
}

TEST_F(GitStatusTest, ManyFilesCutTheTextButListEveryFile) {
  const std::string repo = NewRepo("r");
  // Even the shortest line, "A  file-number-0.txt", takes 20 bytes, so 300 of them exceed 6000 and
  // are sure to pass the limit of 2000.
  for (int i = 0; i < 300; ++i) Write(repo + "/file-number-" + std::to_string(i) + ".txt", "x");
  Write(repo + "/with blank é.txt", "x");
  Git(repo, {"add", "."});
  domain::ProjectGitStatusResp st = GitStatus(nullptr, repo, wc::RealClock()).value();
  ASSERT_EQ(st.Files.size(), 301u);
  EXPECT_EQ(st.Status.size(), kStatusTextLimit + kStatusTruncated.size());
  EXPECT_TRUE(st.Status.ends_with("\n... (truncated)"));
  // Without -z, git would put this name in quotes and by default escape the é as octal bytes. The
  // scan makes the check independent of the order in which git lists files.
  bool unquoted = false;
  for (const auto& f : st.Files) unquoted |= f.Path == "with blank é.txt" && f.Staging == "A";
  EXPECT_TRUE(unquoted);
}

TEST_F(GitStatusTest, ARenameInTheWorkTreeIsOneFile) {
  const std::string repo = NewRepo("r");
  std::filesystem::rename(repo + "/a.txt", repo + "/moved.txt");
  // Intent-to-add makes the new name known to the index without its content, which lets git pair
  // it with the missing a.txt. Without this step the move would show as two entries, a deletion
  // and an untracked file.
  Git(repo, {"add", "-N", "moved.txt"});
  domain::ProjectGitStatusResp st = GitStatus(nullptr, repo, wc::RealClock()).value();
  // An assertion that stops the test, because the lines below index the first element.
  ASSERT_EQ(st.Files.size(), 1u) << st.Status;
  EXPECT_EQ(st.Files[0].Path, "moved.txt");
  EXPECT_EQ(st.Files[0].Staging, " ");
  EXPECT_EQ(st.Files[0].Worktree, "R");
  // Git's NUL-separated form gives the new name first; the short text turns the order round to old
  // -> new.
  EXPECT_EQ(st.Status, " R a.txt -> moved.txt");
}

}  // namespace
}  // namespace quillnest::git
