/*
 * Checks the git calls by running them on real repositories and comparing their answers with what
 * git's own command line prints for the same state. Most tests build a repository with the
 * fixture, change it with plain git commands, make the call under test and then look at its return
 * value, the files or git's output. Order matters inside a test, since later steps build on the
 * commits, branches or stashes that earlier ones left. Failure texts are compared whole where they
 * are fixed and by prefix where git words the rest. One test feeds blame output straight to the
 * parser, and one replaces the real clock to reach the time limit.
 */
#include "pkg/git/repo_ops.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/git/gitcmd.h"
#include "pkg/git/testing/test_repo.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::git {
namespace {

namespace fs = std::filesystem;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

// Shares small helpers among the tests; the repositories, their base folder and the plain git
// runner come from TempRepos. The clock is the real one, so the time limit is not expected to pass
// in tests that use it.
class RepoOpsTest : public testing::TempRepos {
 protected:
  std::string Trim(const std::string& s) { return std::string(zb::TrimSpace(s)); }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The full hash, without the newline that rev-parse prints, so it can be compared directly or
  // cut to 7 letters.
  std::string Head(const std::string& dir) { return Trim(Git(dir, {"rev-parse", "HEAD"})); }
  wc::Clock& clock_ = wc::RealClock();
  // Takes a Result or a Status alike. Success gives "ok", so a call that wrongly succeeds shows up
  // as a plain text mismatch instead of reading an error that is not there.
  template <class T>
  static std::string ErrText(const T& r) {
    return r ? "ok" : r.error().Text();
  }
};

TEST_F(RepoOpsTest, LogLimitsAndParents) {
  const std::string repo = NewRepo("r");
  // With the commit NewRepo makes, 51 more give 52: enough for the default of 50 to cut the list
  // at limits 0 and -1, while 100 returns them all.
  for (int i = 0; i < 51; ++i) Git(repo, {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
  for (std::int32_t limit : {0, -1}) EXPECT_EQ(GitLog(repo, limit)->size(), 50u) << limit;
  EXPECT_EQ(GitLog(repo, 3)->size(), 3u);
  auto all = GitLog(repo, 100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 52u);
  // Newest first puts the oldest commit at the back. Its message keeps the final newline, its time
  // is the author time in Unix seconds as text, and with no parents the field is left out of the
  // JSON altogether.
  const domain::ProjectGitCommitInfo& root = all->back();
  EXPECT_EQ(root.Message, "first\n");
  EXPECT_EQ(root.Short, root.Hash.substr(0, 7));
  EXPECT_EQ(root.Author, "Test");
  EXPECT_EQ(root.Email, "test@example.invalid");
  EXPECT_EQ(root.When, Trim(Git(repo, {"log", "-1", "--format=%at", root.Hash})));
  EXPECT_EQ(zarvo::transport::MarshalJSON(root)->find("Parents"), std::string::npos);

  Git(repo, {"checkout", "-q", "-b", "side"});
  Git(repo, {"commit", "-q", "--allow-empty", "-m", "side"});
  const std::string side = Head(repo);
  Git(repo, {"checkout", "-q", "main"});
  const std::string main_head = Head(repo);
  // The side branch is directly ahead of main, so without --no-ff git would only move main forward
  // and make no merge commit. Parents keep git's order: the branch merged into, then the one
  // merged.
  Git(repo, {"merge", "-q", "--no-ff", "-m", "merge", "side"});
  EXPECT_EQ(GitLog(repo, 1)->front().Parents, (std::vector<std::string>{main_head, side}));
  EXPECT_FALSE(GitLog(base_, 1));  // not a repository
}

TEST_F(RepoOpsTest, UncommittedDiffComparesTheIndexWithTheFile) {
  const std::string repo = NewRepo("r");
  Write(repo + "/new.txt", "x\ny\n");
  Write(repo + "/same.txt", "s\n");
  Git(repo, {"add", "same.txt"});
  Git(repo, {"commit", "-q", "-m", "same"});
  Write(repo + "/a.txt", "b\n");
  Git(repo, {"add", "a.txt"});
  using L = std::vector<std::string>;
  // The untracked file has no index blob, so the old side is empty and every line is an addition:
  // two lines give "-0,0 +1,2".
  EXPECT_EQ(*GitDiff(nullptr, repo, "new.txt", "", clock_),
            (L{"diff --git a/new.txt b/new.txt", "--- a/new.txt", "+++ b/new.txt", "@@ -0,0 +1,2 @@", "+x", "+y"}));
  // The staged file differs from HEAD but equals its index blob, which leaves headers without a
  // hunk. A committed, unchanged file such as same.txt is not a changed path and gives nothing at
  // all.
  EXPECT_EQ(*GitDiff(nullptr, repo, "a.txt", "", clock_),
            (L{"diff --git a/a.txt b/a.txt", "--- a/a.txt", "+++ b/a.txt"}));
  EXPECT_EQ(*GitDiff(nullptr, repo, "same.txt", "", clock_), L{});
  // Git complains of a bad revision, not of an unknown option, which shows that the dash did not
  // turn the value into an option.
  EXPECT_EQ(GitDiff(nullptr, repo, "", "-x", clock_).error().Text(), "git diff failed: fatal: bad revision '-x'\n");
  // The same staged file does show its change once a revision is named, because the comparison is
  // then with HEAD instead of the index.
  auto against = GitDiff(nullptr, repo, "a.txt", "HEAD", clock_);
  ASSERT_TRUE(against);
  EXPECT_EQ(against->back(), "+b");
}

TEST_F(RepoOpsTest, UncommittedDiffReadsALinkNotItsTarget) {
  const std::string repo = NewRepo("r");
  Write(base_ + "/outside.txt", "secret\n");
  ASSERT_EQ(::symlink("../outside.txt", (repo + "/link").c_str()), 0);
  Git(repo, {"add", "link"});
  Git(repo, {"commit", "-q", "-m", "link"});
  // The committed link is replaced by one with another target; symlink fails on an existing name,
  // hence the removal. The diff must show the two target texts, and the content of outside.txt
  // must not appear in it.
  fs::remove(repo + "/link");
  ASSERT_EQ(::symlink("a.txt", (repo + "/link").c_str()), 0);
  EXPECT_EQ(*GitDiff(nullptr, repo, "link", "", clock_),
            (std::vector<std::string>{"diff --git a/link b/link", "--- a/link", "+++ b/link", "@@ -1,1 +1,1 @@",
                                      "-../outside.txt", "+a.txt"}));
}

TEST_F(RepoOpsTest, BlameGivesEveryFinalLine) {
  const std::string repo = NewRepo("r");
  // Keeps the first line as NewRepo committed it and adds a second, so the two lines must be
  // blamed on different commits: HEAD~1 for "a" and HEAD for "b".
  Write(repo + "/a.txt", "a\nb\n");
  Git(repo, {"commit", "-q", "-am", "second"});
  auto lines = GitBlame(nullptr, repo, "a.txt", clock_);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  const std::string first = Trim(Git(repo, {"rev-parse", "HEAD~1"}));
  EXPECT_EQ((*lines)[0].Hash, first.substr(0, 7));
  EXPECT_EQ((*lines)[0].Line, 1);
  EXPECT_EQ((*lines)[0].Content, "a");
  EXPECT_EQ((*lines)[0].Email, "test@example.invalid");
  EXPECT_EQ((*lines)[1].Hash, Head(repo).substr(0, 7));
  EXPECT_EQ((*lines)[1].Line, 2);
  EXPECT_EQ((*lines)[1].Author, "Test");
  EXPECT_EQ((*lines)[1].When, Trim(Git(repo, {"log", "-1", "--format=%at"})));
  EXPECT_EQ(ErrText(GitBlame(nullptr, repo, "nope", clock_)), "project.git_blame: exit status 128");
}

// In a porcelain header the third field is the final line number, the one varied here. 2147483647
// still fits 32 bits; one more, a far longer number or trailing letters read as 0. The entry and
// its content are kept in each case.
TEST(BlamePorcelainTest, ALineNumberPastTheRangeReadsAsNone) {
  const std::string hash(40, 'a');
  struct Case {
    std::string number;
    std::int32_t want;
  } cases[] = {{"7", 7}, {"2147483647", 2147483647}, {"2147483648", 0}, {"99999999999999999999", 0}, {"1x", 0}};
  for (const Case& c : cases) {
    const auto lines = ParseBlamePorcelain(hash + " 1 " + c.number + " 1\nauthor A\n\tcontent\n");
    ASSERT_EQ(lines.size(), 1u) << c.number;
    EXPECT_EQ(lines[0].Line, c.want) << c.number;
    EXPECT_EQ(lines[0].Content, "content") << c.number;
  }
}

TEST_F(RepoOpsTest, AddCommitAndReset) {
  EXPECT_TRUE(GitAdd(nullptr, base_ + "/missing", {}, clock_));  // runs nothing
  const std::string repo = NewRepo("r");
  Write(repo + "/a.txt", "changed\n");
  ASSERT_TRUE(GitAdd(nullptr, repo, {"a.txt"}, clock_));
  auto made = GitCommitIndex(repo, "");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->Hash, Head(repo));
  EXPECT_EQ(made->Short, made->Hash.substr(0, 7));
  // The empty message is committed as it is, so nothing stands before the bar. The worktree commit
  // below fills in its default text for the same input.
  EXPECT_EQ(Git(repo, {"log", "-1", "--format=%B|%an"}), "|Test\n");

  // The worktree gets a branch of its own, since git refuses to check out main in a second place.
  Git(repo, {"worktree", "add", "-q", "-b", "wt", base_ + "/wt"});
  Write(base_ + "/wt/w.txt", "w\n");
  ASSERT_TRUE(GitAdd(nullptr, base_ + "/wt", {"w.txt"}, clock_));
  auto wt = GitCommitInWorktree(nullptr, base_ + "/wt", "", clock_);
  ASSERT_TRUE(wt) << wt.error().Text();
  EXPECT_EQ(wt->Hash, Head(base_ + "/wt"));
  EXPECT_EQ(wt->Short.size(), 7u);
  EXPECT_EQ(Git(base_ + "/wt", {"log", "-1", "--format=%s"}), "worktree commit\n");

  for (const char* f : {"x", "z"}) Write(repo + "/" + f, f);
  Git(repo, {"add", "x", "z"});
  // Paths are reset one at a time and the first failure ends the call: "x" is already unstaged,
  // "../outside" fails as it lies beyond the repository, and "z" is not reached and stays in the
  // index. A failed reset can therefore be partly done.
  EXPECT_EQ(ErrText(GitReset(nullptr, repo, {"x", "../outside", "z"}, clock_)),
            "project.git_reset: reset \"../outside\" failed: exit status 128");
  EXPECT_EQ(Git(repo, {"diff", "--cached", "--name-only"}), "z\n");
}

TEST_F(RepoOpsTest, PushPullAndBranches) {
  const std::string repo = NewRepo("r");
  const std::string bare = base_ + "/origin.git";
  Git(base_, {"init", "-q", "--bare", "-b", "main", bare});
  Git(repo, {"remote", "add", "origin", bare});
  Git(repo, {"branch", "private"});
  ASSERT_TRUE(GitPush(nullptr, repo, "", clock_));
  // Only the current branch went out.
  EXPECT_EQ(Git(bare, {"branch", "--format=%(refname:short)"}), "main\n");
  EXPECT_EQ(ErrText(GitPush(nullptr, repo, "origin", clock_)), "project.git_push: already up-to-date");

  Git(base_, {"clone", "-q", bare, base_ + "/clone"});
  const std::string clone = base_ + "/clone";
  Git(clone, {"config", "user.name", "Test"});
  Git(clone, {"config", "user.email", "test@example.invalid"});
  Git(clone, {"branch", "feature"});
  // Cloning also creates origin/HEAD, which must not be listed as a branch. The expected list is
  // sorted because the order of the result is not part of the check.
  auto branches = GitBranches(clone);
  ASSERT_TRUE(branches);
  std::vector<std::string> seen;
  for (const auto& b : *branches) {
    seen.push_back(fmt::format("{}|{}|{}|{}", b.Name, b.Current, b.IsRemote, b.Remote));
    EXPECT_EQ(b.Hash, Head(clone).substr(0, 7));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"feature|false|false|", "main|true|false|", "origin/main|false|true|origin"}));

  // The same pull with nothing new is run twice; only the worktree flag decides whether that
  // counts as a failure.
  EXPECT_EQ(ErrText(GitPull(nullptr, clone, "", false, clock_)), "project.git_pull: already up-to-date");
  EXPECT_TRUE(GitPull(nullptr, clone, "", true, clock_));
  Write(repo + "/b.txt", "b");
  Git(repo, {"add", "b.txt"});
  Git(repo, {"commit", "-q", "-m", "b"});
  ASSERT_TRUE(GitPush(nullptr, repo, "origin", clock_));
  ASSERT_TRUE(GitPull(nullptr, clone, "origin", false, clock_));
  EXPECT_TRUE(fs::exists(clone + "/b.txt"));
  // A name that looks like an option stays a remote name.
  const std::string err = ErrText(GitPull(nullptr, clone, "--upload-pack=touch pwned", true, clock_));
  // Had the name been read as an option, git would have run the touch command and left "pwned" in
  // the clone, or answered with an "unknown option" text. The checks rule out both.
  EXPECT_TRUE(err.starts_with("project.git_pull: ")) << err;
  EXPECT_FALSE(fs::exists(clone + "/pwned"));
  EXPECT_EQ(err.find("unknown"), std::string::npos) << err;
}

TEST_F(RepoOpsTest, HungPushTimesOut) {
  const std::string repo = NewRepo("r");
  const std::string ssh = base_ + "/hung-ssh";
  const std::string started = base_ + "/started";
  // The script leaves its mark before it hangs, so the test can tell that git has reached the
  // connection. With exec the sleep takes the shell's place instead of becoming its child.
  Write(ssh, "#!/bin/sh\ntouch " + started + "\nexec sleep 60\n");
  ASSERT_EQ(::chmod(ssh.c_str(), 0755), 0);
  // The user's own ssh command: one the repository names never runs.
  Git(repo, {"config", "--global", "core.sshCommand", ssh});
  // Naming the variant keeps git from probing an ssh command it does not recognise, which would
  // run the script once before the real connection.
  Git(repo, {"config", "ssh.variant", "ssh"});
  Git(repo, {"remote", "add", "origin", "ssh://127.0.0.1/x"});
  wc::testing::FakeClock clock;
  wc::Signal done;
  zb::Status result;
  // The push blocks until it is stopped, so it runs apart from the test. The result is read only
  // after the signal is set, which comes after its assignment.
  wc::Go([&] {
    result = GitPush(nullptr, repo, "", clock);
    done.Notify();
  });
  ASSERT_TRUE(wc::testing::Eventually([&] { return fs::exists(started); }));
  // Time moves only after the script has started; the limit then passes at once for a running
  // push, without a wait of two minutes.
  clock.Advance(kGitTimeout);
  ASSERT_TRUE(wc::testing::Eventually([&] { return done.IsSet(); }));
  EXPECT_EQ(ErrText(result), "project.git_push: timed out after 2m0s");
}

TEST_F(RepoOpsTest, CheckoutRefusesUnstagedChangesOutsideAWorktree) {
  const std::string repo = NewRepo("r");
  ASSERT_TRUE(GitCheckout(nullptr, repo, "feature", true, false, clock_));
  EXPECT_EQ(Trim(Git(repo, {"branch", "--show-current"})), "feature");
  ASSERT_TRUE(GitCheckout(nullptr, repo, "main", false, false, clock_));
  Write(repo + "/a.txt", "dirty\n");
  EXPECT_EQ(ErrText(GitCheckout(nullptr, repo, "feature", false, false, clock_)),
            "project.git_checkout: worktree contains unstaged changes");
  // With the worktree flag the check for unstaged changes is skipped and git decides. It allows
  // the switch because both branches hold the same a.txt, so the edit is simply carried over.
  EXPECT_TRUE(GitCheckout(nullptr, repo, "feature", false, true, clock_));
  const std::string err = ErrText(GitCheckout(nullptr, repo, "-q", false, true, clock_));
  EXPECT_TRUE(err.starts_with("project.git_checkout: git switch --end-of-options -q: ")) << err;
}

TEST_F(RepoOpsTest, Stashes) {
  EXPECT_TRUE(GitStashList(nullptr, base_, clock_).empty());
  const std::string repo = NewRepo("r");
  // Each round edits the file first, as git makes no stash of an unchanged tree. The newest stash
  // is number 0, so s2, s1 and s0 stand at 0, 1 and 2.
  for (int i = 0; i < 3; ++i) {
    Write(repo + "/a.txt", "v" + std::to_string(i) + "\n");
    ASSERT_TRUE(GitStashSave(nullptr, repo, "s" + std::to_string(i), clock_));
  }
  auto list = GitStashList(nullptr, repo, clock_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].Index, 2);
  EXPECT_EQ(list[2].Message, "On main: s0");
  EXPECT_EQ(list[0].Hash, Trim(Git(repo, {"rev-parse", "stash@{0}"})).substr(0, 7));
  // Popping 2 brings back s0 and its "v0", leaving s2 and s1. Dropping 0 then removes s2, and only
  // s1 remains.
  ASSERT_TRUE(GitStashPop(nullptr, repo, 2, clock_));
  EXPECT_EQ(ReadText(repo + "/a.txt"), "v0\n");
  ASSERT_TRUE(GitStashDrop(nullptr, repo, 0, clock_));
  ASSERT_EQ(GitStashList(nullptr, repo, clock_).size(), 1u);
  EXPECT_EQ(GitStashList(nullptr, repo, clock_)[0].Message, "On main: s1");
}

TEST_F(RepoOpsTest, AStashSubjectKeepsItsBars) {
  const std::string repo = NewRepo("r");
  Write(repo + "/a.txt", "changed\n");
  // Bars inside the message must not shift the other fields: index, hash and time are checked
  // along with the full subject.
  ASSERT_TRUE(GitStashSave(nullptr, repo, "a|b|c", clock_));
  auto list = GitStashList(nullptr, repo, clock_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Index, 0);
  EXPECT_EQ(list[0].Message, "On main: a|b|c");
  EXPECT_EQ(list[0].Hash, Trim(Git(repo, {"rev-parse", "stash@{0}"})).substr(0, 7));
  EXPECT_EQ(list[0].When, Trim(Git(repo, {"log", "-1", "--format=%at", "stash@{0}"})));
}

TEST_F(RepoOpsTest, RemotesAndConfiguration) {
  const std::string repo = NewRepo("r");
  ASSERT_TRUE(GitRemoteAdd(nullptr, repo, "up", "https://example.invalid/x.git", clock_));
  EXPECT_TRUE(ErrText(GitRemoteAdd(nullptr, repo, "up", "https://example.invalid/y.git", clock_))
                  .starts_with("project.git_remote_add: "));
  auto remotes = GitRemoteList(repo);
  ASSERT_TRUE(remotes);
  ASSERT_EQ(remotes->size(), 1u);
  EXPECT_EQ((*remotes)[0].Urls, std::vector<std::string>{"https://example.invalid/x.git"});
  // A name that looks like an option is still a name.
  ASSERT_TRUE(GitRemoteAdd(nullptr, repo, "-x", "https://example.invalid/z.git", clock_));
  ASSERT_EQ(GitRemoteList(repo)->size(), 2u);
  EXPECT_EQ((*GitRemoteList(repo))[1].Name, "-x");
  ASSERT_TRUE(GitRemoteRemove(nullptr, repo, "-x", clock_));
  ASSERT_TRUE(GitRemoteRemove(nullptr, repo, "up", clock_));
  EXPECT_TRUE(ErrText(GitRemoteRemove(nullptr, repo, "up", clock_)).starts_with("project.git_remote_remove: "));

  EXPECT_EQ(GitConfigGet(nullptr, repo, "user.nothing", clock_), "");
  ASSERT_TRUE(GitConfigSet(repo, "user.name", "Other", false, ConfigSetter::kOther));
  EXPECT_EQ(GitConfigGet(nullptr, repo, "user.name", clock_), "Other");
  const std::string config = repo + "/.git/config";
  // A snapshot of the repository's settings. The refused calls that follow must leave it
  // unchanged, which is compared after the last of them.
  const std::string before = Git(repo, {"config", "--local", "--list"});
  // Each key breaks the "section.name" form in its own way: no dot, no name, no section, a space,
  // a subsection, and a name starting with a digit.
  for (const char* key : {"user", "user.", ".name", "user.na me", "remote.origin.url", "user.1name"}) {
    EXPECT_EQ(
        ErrText(GitConfigSet(repo, key, "v", false, ConfigSetter::kOther)),
        fmt::format("project.git_config_set: invalid config key {}: expected section.key format", zb::Quote(key)));
  }
  EXPECT_EQ(ErrText(GitConfigSet(repo, "user.email", "v", true, ConfigSetter::kOther)),
            "project.git_config_set: global config not supported");
  for (const char* key : {"core.hooksPath", "core.fsmonitor", "core.sshCommand", "credential.helper", "alias.x"}) {
    EXPECT_EQ(ErrText(GitConfigSet(repo, key, "/bin/evil", false, ConfigSetter::kAgent)),
              fmt::format("project.git_config_set: config key {} is not allowed for agents", zb::Quote(key)));
  }
  // A key that names a program is the administrator's alone.
  for (const char* key : {"core.hooksPath", "core.FSMonitor", "core.sshCommand", "credential.helper", "alias.x",
                          "include.path", "gpg.program", "sequence.editor", "diff.external", "core.askPass"}) {
    // "core.FSMonitor" differs from git's usual spelling to check that letter case does not get a
    // key past the refusal.
    EXPECT_EQ(ErrText(GitConfigSet(repo, key, "/bin/evil", false, ConfigSetter::kOther)),
              fmt::format("project.git_config_set: config key {} names a program; only an administrator may set it",
                          zb::Quote(key)));
  }
  EXPECT_EQ(Git(repo, {"config", "--local", "--list"}), before);
  // Each kind of setter has a key it may write; hooksPath, refused twice above, goes through for
  // the administrator.
  EXPECT_TRUE(GitConfigSet(repo, "init.defaultBranch", "trunk", false, ConfigSetter::kAgent));
  EXPECT_TRUE(GitConfigSet(repo, "color.ui", "auto", false, ConfigSetter::kOther));
  EXPECT_TRUE(GitConfigSet(repo, "core.hooksPath", "hooks", false, ConfigSetter::kAdministrator));
}

}  // namespace
}  // namespace quillnest::git
