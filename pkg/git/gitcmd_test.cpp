// The git runner's context, the repository check, the output helpers, the
// main branch and the library's opening, against real repositories.
#include "pkg/git/gitcmd.h"

#include <git2.h>

#include "pkg/git/testing/test_repo.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::git {
namespace {

namespace wc = wendrel::concurrency;

using GitCmdTest = testing::TempRepos;

TEST_F(GitCmdTest, RepositoryCheck) {
  const std::string repo = NewRepo("r");
  const std::string plain = base_ + "/plain";
  std::filesystem::create_directories(plain);
  // A linked worktree holds a ".git" file that points back to the repository, not a ".git" folder,
  // so the last case fails if the check insists on a folder.
  Git(repo, {"worktree", "add", "-q", "-b", "wt", base_ + "/linked"});
  struct Case {
    std::string folder;
    bool want;
  } cases[] = {{"", false},
               {".", false},
               {"-x", false},
               {"--git-dir", false},
               {plain, false},
               {repo, true},
               {base_ + "/linked", true}};
  // EXPECT lets the remaining rows run after a mismatch, and the streamed folder tells which row
  // it was.
  for (const Case& c : cases) EXPECT_EQ(IsGitRepo(c.folder), c.want) << c.folder;
}

TEST_F(GitCmdTest, RefusedFoldersStartNoProcess) {
  // A folder beginning with "-" would be read as an option by git; the
  // output helpers give an empty text without running anything. A folder
  // named "-x" exists here, so a run would succeed.
  std::filesystem::create_directories(base_ + "/-x");
  // The working folder belongs to the whole process. It has to be base_ for the relative "-x" to
  // name the folder made above, and it is put back at the end for the tests that follow. The
  // checks between are EXPECTs, which do not return early and skip that step.
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(base_);
  // "--version" prints text in any folder, repository or not, so an empty answer shows that git
  // was not run.
  EXPECT_EQ(GitOutputDone(nullptr, "-x", {"--version"}), "");
  EXPECT_EQ(GitOutputRawDone(nullptr, ".", {"--version"}), "");
  EXPECT_FALSE(IsGitRepo("-x"));
  std::filesystem::current_path(was);
}

TEST_F(GitCmdTest, OutputHelpers) {
  const std::string repo = NewRepo("r");
  Write(repo + "/b.txt", "b\n");
  EXPECT_EQ(GitOutputDone(nullptr, repo, {"branch", "--show-current"}), "main");
  EXPECT_EQ(GitOutputRawDone(nullptr, repo, {"status", "-z", "--porcelain"}), std::string("?? b.txt\0", 9));
  // For an unknown name rev-parse echoes it to standard output before failing, so this also shows
  // that output of a failed run is dropped.
  EXPECT_EQ(GitOutputDone(nullptr, repo, {"rev-parse", "no-such-ref"}), "");  // failure: empty
}

TEST_F(GitCmdTest, DefaultBranch) {
  const std::string origin = NewRepo("origin", "release/2024");
  const std::string clone = base_ + "/clone";
  Git(base_, {"clone", "-q", origin, clone});
  EXPECT_EQ(GitDefaultBranchDone(nullptr, clone), "2024");

  // This repository has no origin to ask, and its checked-out trunk plays no part: the answer is
  // "main" until init.defaultBranch names another.
  const std::string odd = NewRepo("odd", "trunk");
  EXPECT_EQ(GitDefaultBranchDone(nullptr, odd), "main");
  Git(odd, {"config", "init.defaultBranch", "dev"});
  EXPECT_EQ(GitDefaultBranchDone(nullptr, odd), "dev");
}

TEST_F(GitCmdTest, StopSignalEndsTheContextAndReleaseForgetsIt) {
  wc::testing::FakeClock clock;
  auto [stop, stop_cancel] = wc::WithCancel(nullptr);
  auto [ctx, release] = GitCtxWithTimeout(kGitTimeout, stop, clock);
  EXPECT_FALSE(ctx->Done().IsSet());
  stop_cancel();
  EXPECT_TRUE(ctx->Done().IsSet());
  release();

  auto [stop2, stop2_cancel] = wc::WithCancel(nullptr);
  auto [ctx2, release2] = GitCtxWithTimeout(kGitTimeout, stop2, clock);
  // Moving the fake clock by exactly the limit is enough, so the deadline counts as passed at the
  // limit itself.
  clock.Advance(kGitTimeout);
  ASSERT_TRUE(ctx2->Err().has_value());
  EXPECT_TRUE(ctx2->Err()->Is(wc::kDeadlineExceeded));
  release2();
  stop2_cancel();
}

TEST_F(GitCmdTest, LibraryOpensExactlyTheFolderAndReadsParents) {
  const std::string repo = NewRepo("r");
  Write(repo + "/b.txt", "b\n");
  Git(repo, {"add", "b.txt"});
  Git(repo, {"commit", "-q", "-m", "second"});
  Git(repo, {"worktree", "add", "-q", "-b", "wt", base_ + "/linked"});
  std::filesystem::create_directories(repo + "/sub");

  EXPECT_FALSE(Repository::Open(repo + "/sub").has_value());  // no search upward
  zarvo::base::Result<Repository> linked = Repository::Open(base_ + "/linked");
  ASSERT_TRUE(linked.has_value()) << linked.error().Text();
  EXPECT_TRUE(git_repository_is_worktree(linked->get()));

  zarvo::base::Result<Repository> r = Repository::Open(repo);
  ASSERT_TRUE(r.has_value());
  git_oid head{};
  ASSERT_EQ(git_reference_name_to_id(&head, r->get(), "HEAD"), 0);
  git_commit* commit = nullptr;
  ASSERT_EQ(git_commit_lookup(&commit, r->get(), &head), 0);
  // The hashes come back as strings of their own, so the commit can be freed before they are
  // compared.
  const std::vector<std::string> parents = ParentHashes(commit);
  git_commit_free(commit);
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_EQ(parents[0], GitOutputDone(nullptr, repo, {"rev-parse", "HEAD~1"}));
  EXPECT_EQ(HashText(head.id), GitOutputDone(nullptr, repo, {"rev-parse", "HEAD"}));
}

}  // namespace
}  // namespace quillnest::git
