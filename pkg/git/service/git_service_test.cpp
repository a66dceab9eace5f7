// The workspace's git calls, driven through the running workspace on real
// repositories in a temporary folder.
#include "pkg/git/service/git_service.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/git/gitcmd.h"
#include "pkg/util/command.h"
#include "pkg/domain/gen/project_part2.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/text.h"

namespace quillnest::workspace {

// A call that answers no value.
struct GitDone {};
// ErrOf asks for this empty type whatever the call would answer, because it looks at success or
// the error text and at no value.
ZARVO_RECORD(GitDone, "test");

namespace {

namespace pg = quillnest::git;
namespace wc = wendrel::concurrency;

using git::service::GitCLIOut;
using git::service::GitCLIWithTimeout;
using git::service::GitMount;
using git::service::GitRun;
using git::service::kCallProjectWorktreeGet;
using git::service::kGitCallTimeout;
using git::service::ParseGitBranches;
using git::service::ParseGitNameStatusZ;
using git::service::ParseGitStashList;

// Written as 32 hex digits, the form wendrel::id::Parse takes. kIDA and kIDB just label mounts
// here, while kIDWorktrees is also given to an actor the worktree test spawns, so that the mount
// leads to it.
constexpr std::string_view kIDA = "11111111111111111111111111111111";
constexpr std::string_view kIDB = "22222222222222222222222222222222";
constexpr std::string_view kIDWorktrees = "33333333333333333333333333333333";

// A text with its NULs, from a literal.
template <std::size_t N>
std::string Z(const char (&s)[N]) {
  // N counts the literal's closing NUL, so N - 1 keeps the NULs inside and drops that last one:
  // "a\0b" has N = 4 and gives 3 bytes. Building the string from the pointer alone would stop at
  // the first NUL.
  return std::string(s, N - 1);
}

// Boots a workspace for each test and reaches git in two ways: Git runs the command directly to
// prepare or check a repository, while Call, ErrOf and StatusOf go through the workspace's
// handlers. Comparing the two is how most tests check an answer. Nothing is mounted by SetUp, so a
// test calls Mount or MountOne before it expects a project to be found.
class GitServiceTest : public WorkspaceTest {
 protected:
  // The environment is set before the workspace boots, so that git processes started by either way
  // inherit it. With HOME in the temporary folder and the system file switched off, the machine's
  // own git settings don't reach the tests, and a `--global` write stays inside that folder. With
  // prompts off, git fails where it would otherwise wait for a user name or password on the
  // terminal.
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    BootOptions o;
    // The workspace takes its time from clock_, so a test moves it with Advance and need not
    // sleep.
    o.clock = clock_;
    w_ = std::make_unique<BootedWorkspace>(dir_.path(), o);
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a
    // workspace that did not start.
    ASSERT_TRUE(w_->Started()) << w_->SpawnError();
  }

  // Output and errors come back together, and a failing command marks the test failed but still
  // returns its text. The trim also takes leading blanks: a porcelain line " M a.txt" would come
  // back as "M a.txt", so compare status text with that in mind.
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    auto cmd = pg::GitCmd(wc::Background(), dir, args);
    pg::RunOutput r = pg::RunCommand(*cmd, pg::Capture::kCombined);
    EXPECT_TRUE(r.status.has_value()) << "git " << args[0] << ": " << r.out;
    return std::string(zb::TrimSpace(r.out));
  }
  // Replaces the whole file. The stream is a temporary that closes at the end of its statement, so
  // the text is on disk before a following git command reads it.
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that can't be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A repository on `branch` with one commit of "a.txt".
  std::string NewRepo(const std::string& name, const std::string& branch = "main") {
    const std::string dir = dir_.path() + "/" + name;
    fs::create_directories(dir);
    // Naming the branch here keeps the tests independent of git's default branch name.
    Git(dir, {"init", "-q", "-b", branch});
    // HOME holds no identity, so git would have no configured author to commit with. The setting
    // is local to the repository; the log and blame tests expect this same name, and the log test
    // the address too.
    Git(dir, {"config", "user.name", "Test"});
    Git(dir, {"config", "user.email", "test@example.invalid"});
    Write(dir + "/a.txt", "a\n");
    Git(dir, {"add", "a.txt"});
    Git(dir, {"commit", "-q", "-m", "first"});
    return dir;
  }
  // Replaces the mounted list instead of adding to it: after Mount({}) even the empty project id
  // finds nothing. The order matters too, since an empty project id is served by the first mount.
  void Mount(std::vector<GitMount> mounts) {
    std::vector<domain::ProjectRef> refs;
    for (GitMount& m : mounts) {
      domain::ProjectRef r;
      r.Name = m.Name;
      r.Path = m.Path;
      r.ActorID = m.ActorID;
      refs.push_back(std::move(r));
    }
    ActorTestPeer::SetMounts(w_->actor(), std::move(refs));
  }
  // One repository mounted as "proj".
  std::string MountOne() {
    const std::string repo = NewRepo("proj");
    Mount({{"proj", repo, std::string(kIDA)}});
    return repo;
  }
  template <class T>
  zb::Result<T> Call(std::string_view id, const zs::Any& req, std::string_view role = {}) {
    return w_->Call<T>(id, req, role);
  }
  // Folds both outcomes into one string, "ok" or the error's text, so one comparison covers a call
  // that should succeed and one that should be refused.
  std::string ErrOf(std::string_view id, const zs::Any& req, std::string_view role = {}) {
    zb::Result<GitDone> r = Call<GitDone>(id, req, role);
    return r ? std::string("ok") : r.error().Text();
  }
  // The streamed r.error() is evaluated when the check fails, so a good answer's error is not
  // touched. After a failure the test continues with a default answer.
  domain::WorkspaceGitStatusResp StatusOf(std::string project = "", std::string worktree = "") {
    zb::Result<domain::WorkspaceGitStatusResp> r =
        Call<domain::WorkspaceGitStatusResp>("workspace.git_status", domain::WorkspaceGitStatusReq{project, worktree});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : domain::WorkspaceGitStatusResp{};
  }

  // Shared with the booted workspace. Members are destroyed in reverse order, so w_ goes before
  // the fixture lets go of the clock.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<BootedWorkspace> w_;
};

TEST_F(GitServiceTest, RoutingPicksTheMountByActorIDThenNameAndRefusesUnknownProjects) {
  // The two repositories differ in their branch name, so the Branch of a status answer tells which
  // folder was used.
  const std::string a = NewRepo("a", "alpha");
  const std::string b = NewRepo("b", "beta");
  // The second project's name is the first one's actor id: the id wins.
  Mount({{"MyProj", a, std::string(kIDA)}, {std::string(kIDA), b, std::string(kIDB)}});
  struct Case {
    std::string project, branch_or_error;
  };
  // An empty project means the first mount, and names match without regard to case. kIDA is both
  // the first mount's id and the second one's name: were names tried first, that row would answer
  // "beta".
  const std::vector<Case> cases{
      {"", "alpha"},
      {"myproj", "alpha"},
      {"MYPROJ", "alpha"},
      {std::string(kIDB), "beta"},
      {std::string(kIDA), "alpha"},
      {"other", "project \"other\" not found"},
  };
  for (const Case& c : cases) {
    zb::Result<domain::WorkspaceGitStatusResp> r =
        Call<domain::WorkspaceGitStatusResp>("workspace.git_status", domain::WorkspaceGitStatusReq{c.project, ""});
    EXPECT_EQ(r ? r->Branch : r.error().Text(), c.branch_or_error) << c.project;
  }
  // The name that matched nothing changes no other repository either.
  EXPECT_EQ(ErrOf("workspace.git_discard", domain::WorkspaceGitDiscardReq{"other", "", {}}),
            "project \"other\" not found");

  // With nothing mounted there is no first project to fall back on, so the empty id is an error as
  // well.
  Mount({});
  EXPECT_EQ(ErrOf("workspace.git_log", domain::WorkspaceGitLogReq{"", "", 0, "", false}), "project \"\" not found");
  // The mount itself is found by its name. The request names a worktree, which has to be asked of
  // the project's actor, and "not-an-id" can't address one.
  Mount({{"bad", a, "not-an-id"}});
  const std::string bad = ErrOf("workspace.git_status", domain::WorkspaceGitStatusReq{"bad", "w1"});
  EXPECT_TRUE(bad.starts_with("invalid project actor id: ")) << bad;
}

TEST_F(GitServiceTest, WorktreeIDsAreAskedOfTheProjectAndOnlyActiveOnesServe) {
  const std::string main_repo = NewRepo("main");
  const std::string linked = dir_.path() + "/linked";
  // The linked worktree is a second folder of the same repository on a branch of its own, so
  // "wt-branch" in an answer proves that the worktree's path was used and not the mount's.
  Git(main_repo, {"worktree", "add", "-q", "-b", "wt-branch", linked});
  // Plays the project actor. It gives the same path for both known ids and varies the status
  // alone, so a refusal of "old" comes from its status and not from a bad folder. The path is
  // captured by copy because the handler can outlive this test's local variables.
  auto setup = [linked](wa::testing::ScriptedActor& a) {
    a.on_start = [linked](const wa::ContextPtr& ctx) -> zb::Status {
      wt::MustRegister(
          ctx, kCallProjectWorktreeGet,
          [linked](const wa::PureContextPtr&,
                   domain::ProjectWorktreeGetReq req) -> zb::Result<domain::ProjectWorktree> {
            domain::ProjectWorktree wt;
            wt.ID = req.WorktreeID;
            wt.Path = linked;
            if (req.WorktreeID == "live") {
              wt.Status = "active";
            } else if (req.WorktreeID == "old") {
              wt.Status = "merged";
            } else {
              return zb::Fail(zb::Errorf("project.worktree.get: worktree {} not found", zb::Quote(req.WorktreeID)));
            }
            return wt;
          });
      return {};
    };
  };
  // The actor must carry the very id that the mount below names, since that id is how the project
  // is reached. Parse is dereferenced unchecked because the constant is a well-formed id.
  wa::Props props =
      wt::Scripted("project", std::make_shared<wt::Journal>(), setup).WithID(*wendrel::id::Parse(kIDWorktrees));
  Result<wa::RefPtr> ref = ActorTestPeer::Ctx(w_->actor())->Spawn(props, "worktree-project");
  ASSERT_TRUE(ref) << ref.error().Text();
  // The handler is registered in on_start, which may not have run when Spawn returns. Without this
  // wait the first status call could reach an actor that has no such call yet.
  ASSERT_TRUE(wt::Eventually([&] {
    wa::HandlerTablePtr table = w_->app()->HandlerTableFor(*ref);
    return table && table->Desc(kCallProjectWorktreeGet).has_value();
  }));
  Mount({{"proj", main_repo, std::string(kIDWorktrees)}});

  EXPECT_EQ(StatusOf("proj", "live").Branch, "wt-branch");
  EXPECT_EQ(ErrOf("workspace.git_status", domain::WorkspaceGitStatusReq{"proj", "old"}),
            "worktree \"old\" is merged, not active");
  // The project's own not-found text, wrapped (the runtime marks it as a
  // handler's error on the way).
  const std::string gone = ErrOf("workspace.git_status", domain::WorkspaceGitStatusReq{"proj", "gone"});
  EXPECT_TRUE(gone.starts_with("project.worktree_get: ")) << gone;
  EXPECT_TRUE(gone.ends_with("project.worktree.get: worktree \"gone\" not found")) << gone;
}

TEST_F(GitServiceTest, StatusIsCachedPerKeyForFiveSecondsAndFailuresAreNot) {
  const std::string repo = MountOne();
  // This answer is stored at time 0 and is the one the next checks measure their age against.
  EXPECT_TRUE(StatusOf("proj").IsClean);
  Write(repo + "/new.txt", "n\n");
  // Within 5 s the same key is served the stored answer.
  clock_->Advance(4s);
  // The entry is 4 s old, under the 5 s limit, so the new file does not show yet.
  EXPECT_TRUE(StatusOf("proj").IsClean);
  // The same folder by actor id is a key of its own.
  const domain::WorkspaceGitStatusResp by_id = StatusOf(std::string(kIDA));
  ASSERT_EQ(by_id.Files.size(), 1u);
  EXPECT_EQ(by_id.Files[0].Path, "new.txt");
  EXPECT_EQ(by_id.Files[0].Staging + by_id.Files[0].Worktree, "??");
  clock_->Advance(2s);
  // 4 s + 2 s makes the "proj" entry 6 s old, past the limit, so the status is computed again and
  // the new file shows.
  EXPECT_FALSE(StatusOf("proj").IsClean);

  // A folder without a repository is an answer, and is cached like one.
  const std::string plain = dir_.path() + "/plain";
  fs::create_directories(plain);
  Mount({{"plain", plain, std::string(kIDB)}});
  domain::WorkspaceGitStatusResp none = StatusOf("plain");
  EXPECT_FALSE(none.IsGit);
  EXPECT_FALSE(none.IsClean);
  Git(plain, {"init", "-q"});
  // The folder has become a repository, but the clock has not moved since the first answer, so the
  // stored one is served.
  EXPECT_FALSE(StatusOf("plain").IsGit);

  // A failure is not: the project mounted afterwards answers at once.
  EXPECT_EQ(ErrOf("workspace.git_status", domain::WorkspaceGitStatusReq{"late", ""}), "project \"late\" not found");
  Mount({{"late", repo, std::string(kIDA)}});
  // The clock stands still between the two calls, so a stored failure would still have been served
  // here.
  EXPECT_TRUE(StatusOf("late").IsGit);
}

TEST_F(GitServiceTest, RunnersKillAHungRemoteAtTheLimitAndReturnFatalTextOutsideARepository) {
  const std::string repo = NewRepo("r");
  const std::string ssh = dir_.path() + "/hung-ssh";
  const std::string started = dir_.path() + "/started";
  // The marker file tells the test that git has reached its remote command. The exec turns the
  // shell into the sleep, so the process git waits for is the one that hangs.
  Write(ssh, "#!/bin/sh\ntouch " + started + "\nexec sleep 60\n");
  ASSERT_EQ(::chmod(ssh.c_str(), 0755), 0);
  // The user's own ssh command: one the repository names never runs.
  Git(repo, {"config", "--global", "core.sshCommand", ssh});
  // With the variant named, git need not make a trial run of an ssh command whose name it doesn't
  // know, which would hang in the same script.
  Git(repo, {"config", "ssh.variant", "ssh"});
  Git(repo, {"remote", "add", "origin", "ssh://127.0.0.1/x"});
  FakeClock clock;
  wc::Signal done;
  GitRun run;
  // The call blocks until its limit, so it runs beside the test. `run` is written before Notify
  // and read after IsSet answers true, which keeps the two sides from touching it at once.
  wc::Go([&] {
    run = GitCLIWithTimeout(kGitCallTimeout, repo, {"push", "origin", "main"}, clock);
    done.Notify();
  });
  // Time moves on after the script has begun, so what runs out is a call hanging on its remote and
  // not one still starting up.
  ASSERT_TRUE(wt::Eventually([&] { return fs::exists(started); }));
  clock.Advance(kGitCallTimeout);
  ASSERT_TRUE(wt::Eventually([&] { return done.IsSet(); }));
  // The 2m0s in the text is kGitCallTimeout, which passes on the fake clock, so the test does not
  // wait for it.
  ASSERT_FALSE(run.status);
  EXPECT_EQ(
      run.status.error().Text(),
      "git push origin main: timed out after 2m0s (subprocess killed; likely hung on a credential prompt, lock file, "
      "or unreachable remote)");

  const std::string plain = dir_.path() + "/plain";
  fs::create_directories(plain);
  // GitCLIOut gives back git's text even when git fails, without an error beside it. Git also
  // searches the parent folders for a repository, so this relies on the temporary folder not being
  // one itself.
  EXPECT_TRUE(GitCLIOut(plain, {"rev-parse", "HEAD"}, clock).starts_with("fatal: not a git repository"));
}

TEST_F(GitServiceTest, ValuesBeginningWithADashReachGitAsNames) {
  const std::string repo = MountOne();
  const std::string pwned = dir_.path() + "/pwned";
  // Taken as an option, this value would have git run the touch command and create the marker
  // file. Taken as a remote's name, it just fails to resolve.
  const std::string hostile = "--upload-pack=touch " + pwned;
  struct Case {
    std::string call;
    zs::Any req;
    std::string prefix;
  };
  // The requests have different types, so each is held as an Any and one loop can send them all.
  const std::vector<Case> cases{
      {"workspace.git_push", domain::WorkspaceGitPushReq{"proj", "", "--receive-pack=touch " + pwned},
       "git push failed: "},
      {"workspace.git_pull", domain::WorkspaceGitPullReq{"proj", "", hostile}, "git pull failed: "},
      {"workspace.git_fetch", domain::WorkspaceGitFetchReq{"proj", "", hostile}, "git fetch failed: "},
      {"workspace.git_checkout", domain::WorkspaceGitCheckoutReq{"proj", "", "--orphan=x", false},
       "git checkout failed: "},
      {"workspace.git_merge", domain::WorkspaceGitMergeReq{"proj", "", "--abort", false, false}, "git merge failed: "},
      {"workspace.git_tag_delete", domain::WorkspaceGitTagDeleteReq{"proj", "", "-l"}, "git tag delete failed: "},
  };
  for (const Case& c : cases) {
    const std::string err = ErrOf(c.call, c.req);
    EXPECT_TRUE(err.starts_with(c.prefix)) << c.call << ": " << err;
  }
  EXPECT_FALSE(fs::exists(pwned));
  // Had "--orphan=x" been read as an option, the repository would now stand on a new branch x.
  EXPECT_EQ(Git(repo, {"branch", "--show-current"}), "main");
}

// A remote call that fails says what git said, not its exit status alone:
// the page tells the user from it that there is no such remote.
TEST_F(GitServiceTest, RemoteFailuresCarryGitsOwnWords) {
  MountOne();
  struct Case {
    std::string call;
    zs::Any req;
    std::string prefix;
  };
  // The repository has no remotes, and an empty remote name stands for origin, so each call fails
  // on a name git can't resolve.
  const std::vector<Case> cases{
      {"workspace.git_push", domain::WorkspaceGitPushReq{"proj", "", ""}, "git push failed: "},
      {"workspace.git_pull", domain::WorkspaceGitPullReq{"proj", "", ""}, "git pull failed: "},
      {"workspace.git_fetch", domain::WorkspaceGitFetchReq{"proj", "", ""}, "git fetch failed: "},
  };
  for (const Case& c : cases) {
    const std::string err = ErrOf(c.call, c.req);
    EXPECT_TRUE(err.starts_with(c.prefix)) << c.call << ": " << err;
    // Git prints this sentence on its error output, so finding it shows that the output is carried
    // into the answer's error.
    EXPECT_NE(err.find("does not appear to be a git repository"), std::string::npos) << c.call << ": " << err;
  }
}

TEST_F(GitServiceTest, AgentsAreRefusedChangesButMayRead) {
  MountOne();
  // Without the role both calls would go through: discard accepts an empty list, and main merged
  // into itself is up to date. The refusal can therefore come from the role alone.
  EXPECT_EQ(ErrOf("workspace.git_discard", domain::WorkspaceGitDiscardReq{"proj", "", {}}, "agent"),
            "workspace.git_discard: agents change repositories through the project's git calls");
  EXPECT_EQ(ErrOf("workspace.git_merge", domain::WorkspaceGitMergeReq{"proj", "", "main", false, false}, "agent"),
            "workspace.git_merge: agents change repositories through the project's git calls");
  zb::Result<domain::WorkspaceGitLogResp> log = Call<domain::WorkspaceGitLogResp>(
      "workspace.git_log", domain::WorkspaceGitLogReq{"proj", "", 0, "", false}, "agent");
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_EQ(log->Commits.size(), 1u);
}

TEST_F(GitServiceTest, LogCountsFiftyByDefaultKeepsBarsInSubjectsAndAllIgnoresBranch) {
  const std::string repo = MountOne();
  // With the first commit and the one below, this makes 1 + 51 + 1 = 53 commits, enough to show
  // that a limit of 0 is cut at 50.
  for (int i = 0; i < 51; ++i) Git(repo, {"commit", "-q", "--allow-empty", "-m", fmt::format("c{}", i)});
  Git(repo, {"commit", "-q", "--allow-empty", "-m", "fix a|b parsing"});
  auto log = [&](std::int32_t limit, std::string branch, bool all) {
    zb::Result<domain::WorkspaceGitLogResp> r = Call<domain::WorkspaceGitLogResp>(
        "workspace.git_log", domain::WorkspaceGitLogReq{"proj", "", limit, branch, all});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Commits : std::vector<domain::GitCommitInfo>{};
  };
  const std::vector<domain::GitCommitInfo> first = log(0, "", false);
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(first[0].Message, "fix a|b parsing");
  EXPECT_EQ(first[0].Author, "Test");
  EXPECT_EQ(first[0].Email, "test@example.invalid");
  EXPECT_EQ(first[0].Short, first[0].Hash.substr(0, 7));
  ASSERT_EQ(first[0].Parents.size(), 1u);
  // The history is a single line listed newest first, so each commit's parent is the entry after
  // it.
  EXPECT_EQ(first[0].Parents[0], first[1].Hash);
  EXPECT_EQ(log(3, "no-such-branch", true).size(), 3u);
  // An unknown branch gives an empty list and not an error: the lambda checks that the call itself
  // succeeded.
  EXPECT_TRUE(log(3, "no-such-branch", false).empty());
}

TEST_F(GitServiceTest, DiffsOfCommitsAndOfTheWorkingTree) {
  const std::string repo = MountOne();
  Write(repo + "/b.txt", "b\n");
  Write(repo + "/c.txt", "c\n");
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "second"});
  auto diff = [&](std::string file, std::string commit) {
    zb::Result<domain::WorkspaceGitDiffResp> r = Call<domain::WorkspaceGitDiffResp>(
        "workspace.git_diff", domain::WorkspaceGitDiffReq{"proj", "", file, commit, ""});
    EXPECT_TRUE(r) << r.error().Text();
    // A failed call returns a marker line instead of an empty list, because several checks below
    // expect an empty diff and would otherwise pass on a failure.
    return r ? r->Diff : std::vector<std::string>{"failed"};
  };
  // HEAD added two files, yet the diff is empty: naming a commit compares it with the working
  // tree, which matches it here, and does not show what the commit changed.
  EXPECT_TRUE(diff("", "HEAD").empty());

  Write(repo + "/a.txt", "a2\n");  // modified, unstaged
  fs::remove(repo + "/b.txt");     // deleted, unstaged
  Write(repo + "/c.txt", "c2\n");  // modified and staged only
  Git(repo, {"add", "c.txt"});
  // Without a commit the working tree is compared with the index. The answer's hunk header spells
  // out both counts, "-1,1 +1,1", where git itself would shorten them to "-1 +1".
  EXPECT_EQ(diff("a.txt", ""), (std::vector<std::string>{"diff --git a/a.txt b/a.txt", "--- a/a.txt", "+++ b/a.txt",
                                                         "@@ -1,1 +1,1 @@", "-a", "+a2"}));
  // A deleted file is reported by its header line alone, with no removed lines.
  EXPECT_EQ(diff("b.txt", ""), (std::vector<std::string>{"diff --git a/b.txt b/b.txt"}));
  // The change is staged and the working tree equals the index, so nothing is left to show.
  EXPECT_TRUE(diff("c.txt", "").empty());
  const std::vector<std::string> against_head = diff("a.txt", "HEAD");
  ASSERT_FALSE(against_head.empty());
  EXPECT_EQ(against_head[0], "diff --git a/a.txt b/a.txt");
}

TEST_F(GitServiceTest, ShowGivesMetadataAndFiles) {
  const std::string repo = MountOne();
  const std::string root = Git(repo, {"rev-parse", "HEAD"});
  Git(repo, {"mv", "a.txt", "renamed.txt"});
  Git(repo, {"commit", "-q", "-m", "move | rename"});
  auto show = [&](std::string ref) {
    return Call<domain::WorkspaceGitShowResp>("workspace.git_show", domain::WorkspaceGitShowReq{"proj", "", ref});
  };
  // An empty ref means HEAD.
  zb::Result<domain::WorkspaceGitShowResp> head = show("");
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->Commit.Message, "move | rename");
  EXPECT_EQ(head->Commit.Parents, std::vector<std::string>{root});
  // The move is one entry holding both paths, not a deletion and an addition.
  ASSERT_EQ(head->Files.size(), 1u);
  EXPECT_EQ(head->Files[0].Status, "renamed");
  EXPECT_EQ(head->Files[0].OldPath, "a.txt");
  EXPECT_EQ(head->Files[0].Path, "renamed.txt");

  zb::Result<domain::WorkspaceGitShowResp> first = show(root);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Commit.Hash, root);
  // The first commit has no parent to be compared with, yet its one file is still listed.
  EXPECT_TRUE(first->Commit.Parents.empty());
  EXPECT_EQ(first->Files.size(), 1u);

  zb::Result<domain::WorkspaceGitShowResp> missing = show("no-such-ref");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("git show metadata failed: ")) << missing.error().Text();
}

TEST(GitParsers, NameStatusStashAndTagLines) {
  using F = domain::GitShowFile;
  // "R087" is a rename with its similarity score and takes two paths, old then new, while "M"
  // takes one. The trailing X and A add no third file.
  const std::string ns = Z("R087\0old.txt\0new.txt\0M\0m.txt\0X\0A\0");
  const std::vector<F> files = ParseGitNameStatusZ(ns);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Status, "renamed");
  EXPECT_EQ(files[0].OldPath, "old.txt");
  EXPECT_EQ(files[0].Path, "new.txt");
  EXPECT_EQ(files[1].Path, "m.txt");

  // An octal escape takes up to three digits, so the NUL is written \000 where a digit follows:
  // "\0001700000000" is a NUL and then 1700000000. The second line has no NUL, so it lacks the
  // fields of a stash and is dropped.
  const std::string stash = Z("stash@{3}\0On main: a|b\0000123456789abcdef\0001700000000\nshort|line\n");
  const std::vector<domain::GitStashInfo> stashes = ParseGitStashList(stash);
  ASSERT_EQ(stashes.size(), 1u);
  // The index is read from "stash@{3}" and not counted from the line's place, which would give 0.
  EXPECT_EQ(stashes[0].Index, 3);
  EXPECT_EQ(stashes[0].Message, "On main: a|b");
  EXPECT_EQ(stashes[0].Hash, "0123456");
  EXPECT_EQ(stashes[0].When, "1700000000");

  const std::vector<domain::GitBranchInfo> remotes = ParseGitBranches(Z("origin/feature/x\0abcdef0123\0 "), true);
  ASSERT_EQ(remotes.size(), 1u);
  // The remote is the part before the first slash; the rest, "feature/x", keeps its own slash.
  EXPECT_EQ(remotes[0].Remote, "origin");
  EXPECT_EQ(remotes[0].Hash, "abcdef0");
  EXPECT_TRUE(remotes[0].IsRemote);
}

TEST_F(GitServiceTest, IndexCommitsAmendResetAndDiscard) {
  const std::string repo = MountOne();
  Write(repo + "/u.txt", "u\n");
  // An empty list stages nothing and still succeeds, as the untracked mark below shows. Discard
  // treats an empty list the other way, as everything.
  EXPECT_EQ(ErrOf("workspace.git_add", domain::WorkspaceGitAddReq{"proj", "", {}}), "ok");
  EXPECT_EQ(Git(repo, {"status", "--porcelain"}), "?? u.txt");
  EXPECT_EQ(ErrOf("workspace.git_add", domain::WorkspaceGitAddReq{"proj", "", {"u.txt"}}), "ok");

  zb::Result<domain::WorkspaceGitCommitResp> made =
      Call<domain::WorkspaceGitCommitResp>("workspace.git_commit", domain::WorkspaceGitCommitReq{"proj", "", "add u"});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->Hash, Git(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(made->Short, made->Hash.substr(0, 7));

  EXPECT_EQ(ErrOf("workspace.git_amend", domain::WorkspaceGitAmendReq{"proj", "", "", false}),
            "git amend requires Message or NoEdit");
  // NoEdit wins over a message sent with it: the commit keeps the subject "add u".
  EXPECT_EQ(ErrOf("workspace.git_amend", domain::WorkspaceGitAmendReq{"proj", "", "ignored", true}), "ok");
  EXPECT_EQ(Git(repo, {"log", "-1", "--format=%s"}), "add u");

  // Reset stops at the first path git refuses; paths before it are unstaged.
  for (const char* f : {"x.txt", "z.txt"}) Write(repo + "/" + f, "1\n");
  Git(repo, {"add", "x.txt", "z.txt"});
  // Searching backwards from position 0 can match at the start alone, so a result of 0 means that
  // the text begins with this prefix.
  EXPECT_EQ(ErrOf("workspace.git_reset", domain::WorkspaceGitResetReq{"proj", "", {"x.txt", "../outside", "z.txt"}})
                .rfind("git reset \"../outside\" failed: ", 0),
            0u);
  // x.txt came before the refused path and is untracked again; z.txt came after it and is still
  // staged.
  EXPECT_EQ(Git(repo, {"status", "--porcelain"}), "A  z.txt\n?? x.txt");

  Write(repo + "/a.txt", "changed\n");
  Write(repo + "/u.txt", "changed\n");
  EXPECT_EQ(ErrOf("workspace.git_discard", domain::WorkspaceGitDiscardReq{"proj", "", {}}), "ok");
  EXPECT_EQ(Read(repo + "/a.txt"), "a\n");
  EXPECT_EQ(Read(repo + "/u.txt"), "u\n");
}

TEST_F(GitServiceTest, RemotesBranchesStashesConfigAndTags) {
  const std::string repo = MountOne();
  const std::string origin = dir_.path() + "/origin.git";
  // The remote is bare because git by default refuses a push to the branch another repository has
  // checked out.
  Git(dir_.path(), {"init", "-q", "--bare", origin});
  EXPECT_EQ(ErrOf("workspace.git_remote_add", domain::WorkspaceGitRemoteAddReq{"proj", "", "origin", origin}), "ok");
  zb::Result<domain::WorkspaceGitRemoteListResp> remotes = Call<domain::WorkspaceGitRemoteListResp>(
      "workspace.git_remote_list", domain::WorkspaceGitRemoteListReq{"proj", ""});
  ASSERT_TRUE(remotes) << remotes.error().Text();
  ASSERT_EQ(remotes->Remotes.size(), 1u);
  EXPECT_EQ(remotes->Remotes[0].Urls, std::vector<std::string>{origin});

  // An empty remote is origin.
  EXPECT_EQ(ErrOf("workspace.git_push", domain::WorkspaceGitPushReq{"proj", "", ""}), "ok");
  EXPECT_EQ(Git(origin, {"rev-parse", "main"}), Git(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(ErrOf("workspace.git_checkout", domain::WorkspaceGitCheckoutReq{"proj", "", "feature/x", true}), "ok");
  Git(repo, {"push", "-q", "origin", "feature/x"});
  EXPECT_EQ(ErrOf("workspace.git_fetch", domain::WorkspaceGitFetchReq{"proj", "", ""}), "ok");
  zb::Result<domain::WorkspaceGitBranchResp> branches =
      Call<domain::WorkspaceGitBranchResp>("workspace.git_branch", domain::WorkspaceGitBranchReq{"proj", ""});
  ASSERT_TRUE(branches) << branches.error().Text();
  std::vector<std::string> seen;
  for (const domain::GitBranchInfo& b : branches->Branches) {
    // Each row reads name/current/is remote/remote: "feature/x/true/false/" is the local branch
    // feature/x, checked out, with no remote. The expected list also fixes the order, local
    // branches before remote ones.
    seen.push_back(fmt::format("{}/{}/{}/{}", b.Name, b.Current, b.IsRemote, b.Remote));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"feature/x/true/false/", "main/false/false/",
                                            "origin/feature/x/false/true/origin", "origin/main/false/true/origin"}));

  const std::string missing =
      ErrOf("workspace.git_checkout", domain::WorkspaceGitCheckoutReq{"proj", "", "nope", false});
  EXPECT_TRUE(missing.starts_with("git checkout failed: ")) << missing;
  EXPECT_NE(missing.find("nope"), std::string::npos) << missing;

  // Stash 2 is the oldest of three.
  for (const char* text : {"s0", "s1", "s2"}) {
    // Each save puts a.txt back to its committed text, so every round stashes a single change of
    // its own.
    Write(repo + "/a.txt", std::string(text) + "\n");
    EXPECT_EQ(ErrOf("workspace.git_stash_save", domain::WorkspaceGitStashSaveReq{"proj", "", text}), "ok");
  }
  EXPECT_EQ(ErrOf("workspace.git_stash_pop", domain::WorkspaceGitStashPopReq{"proj", "", 2}), "ok");
  EXPECT_EQ(Read(repo + "/a.txt"), "s0\n");
  zb::Result<domain::WorkspaceGitStashListResp> stashes =
      Call<domain::WorkspaceGitStashListResp>("workspace.git_stash_list", domain::WorkspaceGitStashListReq{"proj", ""});
  ASSERT_TRUE(stashes) << stashes.error().Text();
  // The pop removed s0, leaving s2 at index 0 and s1 at index 1.
  ASSERT_EQ(stashes->Stashes.size(), 2u);
  EXPECT_EQ(stashes->Stashes[1].Index, 1);
  EXPECT_NE(stashes->Stashes[0].Message.find("s2"), std::string::npos);

  struct ConfigCase {
    std::string key;
    bool global;
    std::string want;
  };
  const std::vector<ConfigCase> config{
      {"nokey", false, "invalid config key \"nokey\": expected section.key format"},
      {"user.name", true, "global config not supported"},
      {"section.sub.key", false, "ok"},
      {"core.fsmonitor", false,
       "workspace.git_config_set: config key \"core.fsmonitor\" names a program; only an administrator may set it"},
  };
  for (const ConfigCase& c : config) {
    // The call is sent with an empty role, and that does not count as the administrator for a key
    // that names a program.
    EXPECT_EQ(ErrOf("workspace.git_config_set", domain::WorkspaceGitConfigSetReq{"proj", "", c.key, "v", c.global}),
              c.want)
        << c.key;
  }
  // Such a key is the administrator's alone, whatever other role calls.
  for (std::string_view role : {"viewer", "developer", "operator"}) {
    EXPECT_NE(ErrOf("workspace.git_config_set",
                    domain::WorkspaceGitConfigSetReq{"proj", "", "core.hooksPath", "h", false}, role)
                  .find("names a program"),
              std::string::npos)
        << role;
  }
  EXPECT_EQ(ErrOf("workspace.git_config_set",
                  domain::WorkspaceGitConfigSetReq{"proj", "", "core.hooksPath", "h", false}, "admin"),
            "ok");
  auto get = [&](std::string key) {
    zb::Result<domain::WorkspaceGitConfigGetResp> r = Call<domain::WorkspaceGitConfigGetResp>(
        "workspace.git_config_get", domain::WorkspaceGitConfigGetReq{"proj", "", key});
    return r ? r->Value : r.error().Text();
  };
  // Reads back the value stored by the config cases above, so it depends on their having run
  // first.
  EXPECT_EQ(get("section.sub.key"), "v");
  // A key that isn't set answers an empty value and not an error.
  EXPECT_EQ(get("unset.key"), "");

  // Without a message the tag is a plain name for a commit; the message in the next call makes an
  // annotated tag, an object of its own with a date.
  EXPECT_EQ(ErrOf("workspace.git_tag_create", domain::WorkspaceGitTagCreateReq{"proj", "", "light", "", "", false}),
            "ok");
  EXPECT_EQ(ErrOf("workspace.git_tag_create",
                  domain::WorkspaceGitTagCreateReq{"proj", "", "annotated", "", "release a|b", false}),
            "ok");
  zb::Result<domain::WorkspaceGitTagListResp> tags =
      Call<domain::WorkspaceGitTagListResp>("workspace.git_tag_list", domain::WorkspaceGitTagListReq{"proj", ""});
  ASSERT_TRUE(tags) << tags.error().Text();
  ASSERT_EQ(tags->Tags.size(), 2u);
  EXPECT_EQ(tags->Tags[0].Name, "annotated");
  EXPECT_EQ(tags->Tags[0].Message, "release a|b");
  EXPECT_FALSE(tags->Tags[0].When.empty());
  EXPECT_EQ(tags->Tags[1].Name, "light");
  // A light tag's hash is the commit it names, and having no tag object it has no date to give.
  EXPECT_EQ(tags->Tags[1].Hash, Git(repo, {"rev-parse", "HEAD"}));
  EXPECT_TRUE(tags->Tags[1].When.empty());
  EXPECT_EQ(ErrOf("workspace.git_tag_delete", domain::WorkspaceGitTagDeleteReq{"proj", "", "light"}), "ok");
}

TEST_F(GitServiceTest, MergesAnswerUpToDateConflictOrFail) {
  const std::string repo = MountOne();
  auto merge = [&](std::string branch) {
    return Call<domain::WorkspaceGitMergeResp>("workspace.git_merge",
                                               domain::WorkspaceGitMergeReq{"proj", "", branch, false, false});
  };
  // The branch points at the commit main is on, so merging it has nothing to bring in.
  Git(repo, {"branch", "same"});
  zb::Result<domain::WorkspaceGitMergeResp> same = merge("same");
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->Status, "up_to_date");

  Git(repo, {"switch", "-q", "-c", "other"});
  // Both branches change a.txt and both add b.txt with different text, so the merge meets one
  // conflict of each kind.
  Write(repo + "/a.txt", "other\n");
  Write(repo + "/b.txt", "other\n");
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "other"});
  Git(repo, {"switch", "-q", "main"});
  Write(repo + "/a.txt", "main\n");
  Write(repo + "/b.txt", "main\n");
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "main"});
  zb::Result<domain::WorkspaceGitMergeResp> conflict = merge("other");
  // A conflict is an answer with a status and the files concerned, not an error; a branch that
  // doesn't exist, below, is an error.
  ASSERT_TRUE(conflict) << conflict.error().Text();
  EXPECT_EQ(conflict->Status, "conflict");
  EXPECT_EQ(conflict->ConflictFiles, (std::vector<std::string>{"a.txt", "b.txt"}));
  // The conflicted merge has been undone: git keeps MERGE_HEAD while a merge is in progress, and
  // a.txt holds main's text without conflict marks.
  EXPECT_FALSE(fs::exists(repo + "/.git/MERGE_HEAD"));
  EXPECT_EQ(Read(repo + "/a.txt"), "main\n");

  zb::Result<domain::WorkspaceGitMergeResp> missing = merge("no-such-branch");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("git merge failed: ")) << missing.error().Text();
}

TEST_F(GitServiceTest, BlameNamesEachLinesCommit) {
  const std::string repo = MountOne();
  zb::Result<domain::WorkspaceGitBlameResp> blame =
      Call<domain::WorkspaceGitBlameResp>("workspace.git_blame", domain::WorkspaceGitBlameReq{"proj", "", "a.txt"});
  ASSERT_TRUE(blame) << blame.error().Text();
  ASSERT_EQ(blame->Lines.size(), 1u);
  // The line comes from the repository's first commit, whose hash git's plain blame output marks
  // with a caret by default. The answer must hold the bare seven digits.
  EXPECT_EQ(blame->Lines[0].Hash, Git(repo, {"rev-parse", "--short=7", "HEAD"}));
  EXPECT_EQ(blame->Lines[0].Author, "Test");
  // Lines count from 1, and the content comes without its line end.
  EXPECT_EQ(blame->Lines[0].Line, 1);
  EXPECT_EQ(blame->Lines[0].Content, "a");
}

}  // namespace
}  // namespace quillnest::workspace
