// The worktree git operations against real repositories: the runner's
// failures and limit, worktree listing, adding and removal, branches,
// ancestry, changes, and the safe removal and link checks.
#include "pkg/git/gitops.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <regex>
#include <set>
#include <utility>

#include "pkg/git/testing/test_repo.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::git {
namespace {

namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;

using GitOpsTest = testing::TempRepos;

// Tells whether a process has ended, from the state letter in its /proc stat line. No stat file
// means it is gone. A zombie, state "Z", counts as gone too, since it was killed and only waits to
// be reaped.
bool ProcessGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself hold spaces or ")", so the last ")" is the
  // only sure mark. In "123 (sleep) Z 1" it is at index 10 and the state letter at 12.
  const std::size_t close = line.rfind(')');
  // The size check keeps the index in range. An empty or cut line gives false, which a polling
  // caller simply tries again.
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(GitOpsTest, RunnerFailureNamesTheArgumentsAndFirstLine) {
  const std::string repo = NewRepo("r");
  GitRunResult ok = GitRunWithTimeout(kGitTimeout, nullptr, repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(ok.status.has_value());
  EXPECT_EQ(ok.output, "main\n");
  // "nope" is neither a branch nor a file here, so git itself fails. The expected text is built
  // from the captured output, which keeps the test free of git's exact wording.
  GitRunResult bad = GitRunWithTimeout(kGitTimeout, nullptr, repo, {"checkout", "nope"});
  ASSERT_FALSE(bad.status.has_value());
  EXPECT_EQ(bad.status.error().Text(), "git checkout nope: " + FirstLine(bad.output));
  // Without this check, an empty output would let the comparison above pass with nothing after the
  // colon.
  EXPECT_NE(FirstLine(bad.output), "");
}

TEST_F(GitOpsTest, HungPushIsKilledWithItsChildrenAtTheLimit) {
  const std::string repo = NewRepo("r");
  const std::string pids = base_ + "/ssh.pids";
  const std::string ssh = base_ + "/hung-ssh";
  // The shell writes its own pid, and exec then turns that same process into the sleep. The
  // recorded pid is therefore the one that hangs and must die.
  Write(ssh, "#!/bin/sh\necho $$ >> " + pids + "\nexec sleep 60\n");
  ASSERT_EQ(::chmod(ssh.c_str(), 0755), 0);
  // The user's own ssh command: one the repository names never runs.
  Git(repo, {"config", "--global", "core.sshCommand", ssh});
  // For an ssh command whose name it does not know, git first makes a trial run to learn which
  // options it takes. Naming the variant skips that run, which would hang in this script before
  // the real one.
  Git(repo, {"config", "ssh.variant", "ssh"});

  // The limit is measured on this clock, so two minutes pass in one Advance call instead of in
  // real time.
  wc::testing::FakeClock clock;
  wc::Signal done;
  GitRunResult result;
  // The call blocks until git ends, so it runs beside the test. The result is written before the
  // signal is set and read only after the signal is seen, which keeps the two sides from touching
  // it at once.
  wc::Go([&] {
    result = GitRunWithTimeout(kGitTimeout, nullptr, repo, {"push", "ssh://127.0.0.1/x", "main"}, clock);
    done.Notify();
  });
  // git is hung once its ssh child has started.
  ASSERT_TRUE(wc::testing::Eventually([&] { return fs::exists(pids) && fs::file_size(pids) > 0; }));
  std::ifstream in(pids);
  int ssh_pid = 0;
  in >> ssh_pid;
  // A pid left at 0 has no /proc entry, so ProcessGone would report it gone and the last check
  // would prove nothing.
  ASSERT_GT(ssh_pid, 0);
  // Time moves only once the child is known to run, so the kill has a grandchild of this process
  // to reach.
  clock.Advance(kGitTimeout);
  ASSERT_TRUE(wc::testing::Eventually([&] { return done.IsSet(); }));
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ(result.status.error().Text(),
            "git push ssh://127.0.0.1/x main: timed out after 2m0s (subprocess killed; likely hung on a credential "
            "prompt, lock file, or unreachable remote)");
  // The kill reached git's own child, not only git.
  EXPECT_TRUE(wc::testing::Eventually([&] { return ProcessGone(ssh_pid); }));
}

TEST_F(GitOpsTest, CancelIsAnOrdinaryFailure) {
  const std::string repo = NewRepo("r");
  auto [cancel, cancel_fn] = wc::WithCancel(nullptr);
  // Cancelled before the run starts, so the outcome does not depend on how fast git is. "git
  // status" would succeed in this repository, which leaves the cancel as the cause of the failure.
  cancel_fn();
  GitRunResult r = GitRunWithTimeout(kGitTimeout, cancel, repo, {"status"});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().Text().starts_with("git status: ")) << r.status.error().Text();
  // A cancel must not be reported in the words kept for the time limit.
  EXPECT_EQ(r.status.error().Text().find("timed out"), std::string::npos);
}

TEST(GitOpsText, Durations) {
  using namespace std::chrono;
  // The cases fix the written form: zero units after a larger one stay ("1h0m0s"), a part of a
  // second becomes a decimal fraction ("1.5s"), and nothing at all is "0s".
  struct Case {
    wc::Duration d;
    std::string want;
  } cases[] = {{seconds(120), "2m0s"},       {seconds(5), "5s"}, {hours(1), "1h0m0s"},
               {milliseconds(1500), "1.5s"}, {seconds(0), "0s"}, {seconds(61), "1m1s"}};
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
  // The blank line at the start is passed over and the space before "one" is trimmed, so a message
  // that begins with empty output still yields useful text.
  EXPECT_EQ(FirstLine("  \n one\ntwo\n"), "one");
  EXPECT_EQ(FirstLine("only"), "only");
}

TEST(GitOpsText, WorktreePorcelain) {
  using namespace std::string_literals;
  // In the input each field ends with a NUL and an empty field ends the entry, hence the double
  // NUL. The "s" suffix on the literals matters: without it the string would stop at its first
  // NUL.
  struct Case {
    std::string out;
    // Entries read path, head, branch. The branch loses its "refs/heads/" prefix but keeps later
    // slashes, and a detached or bare worktree has an empty one. A field before the first
    // "worktree" is dropped, and "locked" and "prunable" are passed over even when the reason
    // holds a line break.
    std::vector<WorktreeEntry> want;
  } cases[] = {
      {"worktree /r\0HEAD aaa\0branch refs/heads/main\0\0worktree /w\0HEAD bbb\0detached\0\0"s,
       {{"/r", "aaa", "main"}, {"/w", "bbb", ""}}},
      // A path is kept whole: a line break or a carriage return is part of it.
      {"worktree /r\r\0HEAD aaa\0branch refs/heads/feature/x\0\0worktree /a\nworktree /b\0\0"s,
       {{"/r\r", "aaa", "feature/x"}, {"/a\nworktree /b", "", ""}}},
      {"HEAD orphan\0worktree /b\0bare\0\0"s, {{"/b", "", ""}}},
      {"worktree /r\0HEAD a\0branch refs/heads/m\0locked reason\nmore\0prunable gone\0\0"s, {{"/r", "a", "m"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWorktreePorcelain(c.out), c.want) << c.out;
}

TEST_F(GitOpsTest, DefaultBranchAndBranchDeletion) {
  const std::string main_repo = NewRepo("m");
  EXPECT_EQ(DefaultBranch(main_repo).value(), "main");
  const std::string master = NewRepo("ms", "master");
  EXPECT_EQ(DefaultBranch(master).value(), "master");
  const std::string trunk = NewRepo("t", "trunk");
  // The repository has a branch, but neither of the two names that are tried, so the answer is an
  // error and not a guess from what is checked out.
  ASSERT_FALSE(DefaultBranch(trunk).has_value());
  EXPECT_EQ(DefaultBranch(trunk).error().Text(), "no default branch found (tried main, master); specify BaseBranch");

  Git(main_repo, {"branch", "side"});
  // Git refuses to delete a branch that is checked out. Moving to "side" takes that protection
  // away from "main", so its survival shows that the function spares it by itself.
  Git(main_repo, {"checkout", "-q", "side"});
  DeleteWorktreeBranchRef(main_repo, "main");  // the default branch stays
  // Git marks the current branch with "* " and indents others by two spaces, so the output also
  // shows that "main" is not checked out.
  EXPECT_EQ(Git(main_repo, {"branch", "--list", "main"}), "  main\n");
  // "side" has to be left first, or git would refuse to delete it.
  Git(main_repo, {"checkout", "-q", "main"});
  DeleteWorktreeBranchRef(main_repo, "side");
  EXPECT_EQ(Git(main_repo, {"branch", "--list", "side"}), "");
  DeleteWorktreeBranchRef(main_repo, "");  // nothing to do, never fails
  ASSERT_FALSE(GitBranchDelete(main_repo, "missing").has_value());
  EXPECT_TRUE(GitBranchDelete(main_repo, "missing").error().Text().starts_with("git branch -D missing failed: "));
}

TEST_F(GitOpsTest, Ancestry) {
  const std::string repo = NewRepo("r");
  const std::string first = GitRevParseHead(repo).value();
  Write(repo + "/b.txt", "b\n");
  Git(repo, {"add", "b.txt"});
  Git(repo, {"commit", "-q", "-m", "second"});
  const std::string second = GitRevParseHead(repo).value();
  EXPECT_EQ(GitIsAncestor(repo, first, second).value(), true);
  EXPECT_EQ(GitIsAncestor(repo, second, first).value(), false);
  // Forty hex digits have the form of a commit name but name no commit here. That must come back
  // as an error, apart from the plain "false" of the line above.
  zarvo::base::Result<bool> missing = GitIsAncestor(repo, std::string(40, 'e'), second);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("git merge-base --is-ancestor failed: "));
  // A text that begins with a dash could be read by git as an option, so it must fail and never
  // yield an answer.
  EXPECT_FALSE(GitIsAncestor(repo, "--help", second).has_value());
}

TEST_F(GitOpsTest, WorktreeAddListShowAndChanges) {
  const std::string repo = NewRepo("r");
  const std::string wt = base_ + "/wts/one";
  ASSERT_TRUE(GitWorktreeAdd(repo, "one", wt, "").has_value());
  zarvo::base::Result<std::vector<WorktreeEntry>> list = GitWorktreeList(repo);
  ASSERT_TRUE(list.has_value());
  // Git lists the main worktree first and the linked ones after it, so index 0 is the repository
  // and index 1 the new folder.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Path, repo);
  EXPECT_EQ((*list)[1].Path, wt);
  EXPECT_EQ((*list)[1].Branch, "one");
  // With an empty last argument, the new branch starts at the repository's current commit.
  EXPECT_EQ((*list)[1].HEAD, GitRevParseHead(repo).value());
  EXPECT_EQ(GitBranchShowCurrent(wt).value(), "one");
  // No upstream is tracked.
  EXPECT_EQ(GitOutputDone(nullptr, wt, {"config", "--get-regexp", "^branch\\.one\\."}), "");

  EXPECT_EQ(GitWorktreeHasUncommitted(wt).value(), false);
  // A file git does not track yet counts as uncommitted work.
  Write(wt + "/untracked.txt", "u\n");
  EXPECT_EQ(GitWorktreeHasUncommitted(wt).value(), true);
  Write(wt + "/.gitignore", "ignored.txt\n");
  Write(wt + "/ignored.txt", "i\n");
  Git(wt, {"mv", "a.txt", "renamed.txt"});
  // The staged rename appears once, under its new name, and comes before the untracked files,
  // which follow in byte order. The ignored file is absent.
  EXPECT_EQ(GitDirtyFiles(wt, 10).value(), (std::vector<std::string>{"renamed.txt", ".gitignore", "untracked.txt"}));
  // The second argument caps the list: three files are dirty here and one is returned.
  EXPECT_EQ(GitDirtyFiles(wt, 1).value().size(), 1u);
  // Names come as they are, never quoted.
  Write(wt + "/a b \"q\" \xc3\xa9.txt", "x\n");
  // " -> " is also what git's line format prints between the two names of a rename, so cutting
  // names at that text would break this one.
  Write(wt + "/x -> y.txt", "x\n");
  EXPECT_EQ(
      GitDirtyFiles(wt, 10).value(),
      (std::vector<std::string>{"renamed.txt", ".gitignore", "a b \"q\" \xc3\xa9.txt", "untracked.txt", "x -> y.txt"}));

  // The branch "one" exists already, so a second worktree cannot create it.
  ASSERT_FALSE(GitWorktreeAdd(repo, "one", base_ + "/wts/two", "").has_value());
  // A starting point that looks like an option is refused, and neither failed attempt may leave
  // the folder behind.
  zarvo::base::Status opt = GitWorktreeAdd(repo, "two", base_ + "/wts/two", "--orphan");
  ASSERT_FALSE(opt.has_value());
  EXPECT_FALSE(fs::exists(base_ + "/wts/two"));

  zarvo::base::Result<std::string> failed = GitRevParseHead(base_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("git rev-parse HEAD failed: fatal: not a git repository"))
      << failed.error().Text();
}

TEST_F(GitOpsTest, WorktreeRemoval) {
  const std::string repo = NewRepo("r");
  const std::string outside = base_ + "/outside";
  Write(outside + "/keep.txt", "k\n");
  const std::string wt = base_ + "/wts/one";
  ASSERT_TRUE(GitWorktreeAdd(repo, "one", wt, "").has_value());
  // The link leads out of the worktree, so a removal that followed links would delete the kept
  // file.
  fs::create_directory_symlink(outside, wt + "/link");
  ASSERT_TRUE(GitWorktreeRemove(repo, wt).has_value());
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));  // the link went, not what it named
  EXPECT_EQ(GitWorktreeList(repo).value().size(), 1u);
  EXPECT_EQ(Git(repo, {"branch", "--list", "one"}), "  one\n");  // the branch stays

  // A folder already gone: success, and git forgets it.
  const std::string gone = base_ + "/wts/gone";
  ASSERT_TRUE(GitWorktreeAdd(repo, "gone", gone, "").has_value());
  // The folder is deleted without git's knowledge. Git goes on listing such a worktree until its
  // record is pruned, so the count below shows that the removal clears the record too.
  fs::remove_all(gone);
  ASSERT_TRUE(GitWorktreeRemove(repo, gone).has_value());
  EXPECT_EQ(GitWorktreeList(repo).value().size(), 1u);

  // A folder that is no worktree of this repository is left alone, unless
  // it lies inside the system's own worktree folder.
  zarvo::base::Status refused = GitWorktreeRemove(repo, outside);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "refusing to remove \"" + outside + "\": not a worktree of this repository");
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  // The repository is itself an entry of the worktree list, so being listed is not enough: its
  // root is refused on its own ground, with another message.
  zarvo::base::Status root = GitWorktreeRemove(repo, repo);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().Text(), "remove worktree dir: refusing to remove repo root or its ancestor \"" + repo + "\"");
  EXPECT_TRUE(fs::exists(repo + "/a.txt"));
  Write(base_ + "/wts/leftover/x", "x\n");
  // The folder was never registered with git. Only the third argument, the folder it lies in,
  // allows its removal.
  ASSERT_TRUE(GitWorktreeRemove(repo, base_ + "/wts/leftover", base_ + "/wts").has_value());
  EXPECT_FALSE(fs::exists(base_ + "/wts/leftover"));
}

// Worktrees whose paths hold a line break or end in a carriage return are
// listed as they are, so that a folder whose path is only a prefix of theirs
// never passes for one of them.
TEST_F(GitOpsTest, WorktreePathsWithLineBreaksStayWhole) {
  const std::string repo = NewRepo("r");
  const std::string keep = base_ + "/keep";
  Write(keep + "/mine.txt", "m\n");
  // Trimming the carriage return from this path would turn it into the path of "keep".
  const std::string cr = keep + "\r";
  // Split into lines, this path yields a second line that reads exactly like a worktree entry for
  // "keep", and the folder with the user's file could then be removed.
  const std::string nl = keep + "\nworktree " + keep;
  ASSERT_TRUE(GitWorktreeAdd(repo, "cr", cr, "").has_value());
  ASSERT_TRUE(GitWorktreeAdd(repo, "nl", nl, "").has_value());
  zarvo::base::Result<std::vector<WorktreeEntry>> list = GitWorktreeList(repo);
  ASSERT_TRUE(list.has_value());
  // A set, so the check does not rest on the order of the linked worktrees. The loop starts at 1
  // to leave out the main one.
  std::set<std::pair<std::string, std::string>> linked;
  for (std::size_t i = 1; i < list->size(); ++i) linked.emplace((*list)[i].Path, (*list)[i].Branch);
  EXPECT_EQ(linked, (std::set<std::pair<std::string, std::string>>{{cr, "cr"}, {nl, "nl"}}));

  zarvo::base::Status refused = GitWorktreeRemove(repo, keep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "refusing to remove \"" + keep + "\": not a worktree of this repository");
  EXPECT_TRUE(fs::exists(keep + "/mine.txt"));
  ASSERT_TRUE(GitWorktreeRemove(repo, cr).has_value());
  ASSERT_TRUE(GitWorktreeRemove(repo, nl).has_value());
  EXPECT_FALSE(fs::exists(cr));
  EXPECT_FALSE(fs::exists(nl));
  EXPECT_TRUE(fs::exists(keep + "/mine.txt"));
  EXPECT_EQ(GitWorktreeList(repo).value().size(), 1u);
}

TEST_F(GitOpsTest, SafeRemovalRefusals) {
  const std::string repo = NewRepo("r");
  // Paths are normalized before they are judged: "/a/.." becomes "/", and the repository's
  // trailing slash is gone from the message. The last case is the folder that holds the
  // repository, whose removal would take the repository with it.
  struct Case {
    std::string folder;
    std::string want;
  } cases[] = {
      {"rel/dir", "refusing to remove relative path \"rel/dir\""},
      {"/", "refusing to remove filesystem root \"/\""},
      {"/a/..", "refusing to remove filesystem root \"/\""},
      {repo + "/", "refusing to remove repo root or its ancestor \"" + repo + "\""},
      {base_, "refusing to remove repo root or its ancestor \"" + base_ + "\""},
  };
  for (const Case& c : cases) {
    zarvo::base::Status st = SafeRemoveWorktreeDir(repo, c.folder);
    ASSERT_FALSE(st.has_value()) << c.folder;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  EXPECT_TRUE(fs::exists(repo + "/a.txt"));
  // A sibling whose name begins with the root's name is not its ancestor.
  Write(repo + "-x/f", "f\n");
  EXPECT_TRUE(SafeRemoveWorktreeDir(repo, repo + "-x").has_value());
  EXPECT_FALSE(fs::exists(repo + "-x"));
}

TEST_F(GitOpsTest, LinkWalk) {
  const std::string dir = base_ + "/walk";
  Write(dir + "/a/b/file", "f\n");
  EXPECT_TRUE(DetectSymlinkInWalk(dir).has_value());
  // Both links are in place at once to fix the order of the walk. "b" sorts before "c-link", and
  // its contents are visited before the walk moves on, so z-link is met first. A walk level by
  // level would report c-link.
  fs::create_symlink("file", dir + "/a/b/z-link");
  fs::create_symlink("../..", dir + "/a/c-link");
  zarvo::base::Status st = DetectSymlinkInWalk(dir);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "symlink found: " + dir + "/a/b/z-link");  // name order, depth first
  // A folder that does not exist holds no link, so it passes.
  EXPECT_TRUE(DetectSymlinkInWalk(base_ + "/missing").has_value());
}

TEST(GitOpsText, ShortID) {
  const std::regex hex("^[0-9a-f]{8}$");
  // One draw could pass by luck: an ID that loses its leading zeros is too short only in some
  // draws.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(ShortID(), hex));
}

}  // namespace
}  // namespace quillnest::git
