// The project's git calls through the actor: which repository each caller
// gets, the spawned-worker refusals, and the choices that depend on the
// caller (worktree commits, the agents' configuration keys).
#include "pkg/actor/project/git/git_calls.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "pkg/actor/project/testing/file_calls_fixture.h"
#include "pkg/git/gitcmd.h"
#include "pkg/netguard/testing/address_server.h"
#include "pkg/util/command.h"

namespace quillnest::project::filetest {
namespace {

class GitCallsTest : public FileCallsTest {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    FileCallsTest::SetUp();
    Git(App(), {"init", "-q", "-b", "main"});
    Git(App(), {"config", "user.name", "Test"});
    Git(App(), {"config", "user.email", "test@example.invalid"});
    WriteFile(App() + "/a.txt", "a\n");
    Git(App(), {"add", "a.txt"});
    Git(App(), {"commit", "-q", "-m", "first"});
    Git(App(), {"worktree", "add", "-q", "-b", "wt", Worktree()});
  }
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    auto cmd = git::GitCmd(wendrel::concurrency::Background(), dir, args);
    git::RunOutput r = git::RunCommand(*cmd, git::Capture::kCombined);
    EXPECT_TRUE(r.status.has_value()) << "git " << args[0] << ": " << r.out;
    return r.out;
  }
  // kStale becomes a worker spawned by kBound that lost its binding.
  void MakeUnboundChild() {
    Project()->Worktrees().Unbind(kStale);
    Project()->Worktrees().SetParent(kStale, kBound, true);
  }
  std::string Branch(std::string_view caller, std::string repo) {
    zb::Result<zs::Any> v = Invoke(caller, kCallGitStatus, domain::ProjectGitStatusReq{repo});
    if (!v) return wt::WithoutHandlerErrorPrefix(v.error().Text());
    return Call<domain::ProjectGitStatusResp>(caller, kCallGitStatus, domain::ProjectGitStatusReq{repo}).Branch;
  }
  std::string ErrAs(std::string_view role, std::string_view call, const zs::Any& payload) {
    zb::Result<zs::Any> v =
        Invoke("", call, payload, {{{"wendrel.caller_role", std::string(role)}, {"wendrel.caller_subject", "u"}}});
    if (v || v.error().Is(zb::kEOF)) return "ok";
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
};

// Without git the status says so instead of answering as for a folder
// outside any repository.
TEST_F(GitCallsTest, WithoutGitTheCallsSaySo) {
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  fs::create_directories(dir_ / "empty-bin");
  ::setenv("PATH", (dir_ / "empty-bin").c_str(), 1);
  const std::string status = Err("", kCallGitStatus, domain::ProjectGitStatusReq{});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(status, git::kErrGitNotInstalled.Text());
}

TEST_F(GitCallsTest, RepositoryFollowsTheCallerAndRepo) {
  EXPECT_EQ(Branch("", "main"), "main");
  EXPECT_EQ(Branch("", ""), "main");
  EXPECT_EQ(Branch(kBound, ""), "wt");
  EXPECT_EQ(Branch(kBound, "main"), "main");
  EXPECT_EQ(Branch(kBound, "Main"), "project.git_status: unknown Repo \"Main\" (want \"\" or \"main\")");
  EXPECT_EQ(Branch(kStale, ""),
            "project: bound worktree is not active; call project.worktree.exit to release the binding");
  // A spawned child never reaches the main root, bound or not.
  Project()->Worktrees().SetParent(kBound, kStale);
  EXPECT_EQ(Branch(kBound, "main"), fmt::format("project.git_status: repo \"main\" is restricted to root agents "
                                                "(caller is a spawned child of {})",
                                                kStale));
  EXPECT_EQ(Branch(kBound, ""), "wt");
}

TEST_F(GitCallsTest, UncommittedDiffReadsTheCallersWorktree) {
  WriteFile(Worktree() + "/a.txt", "b\n");
  const std::vector<std::string> want{
      "diff --git a/a.txt b/a.txt", "--- a/a.txt", "+++ b/a.txt", "@@ -1,1 +1,1 @@", "-a", "+b"};
  EXPECT_EQ(Call<domain::ProjectGitDiffResp>(kBound, kCallGitDiff, domain::ProjectGitDiffReq{"a.txt", "", ""}).Diff,
            want);
  EXPECT_EQ(Call<domain::ProjectGitDiffResp>(kBound, kCallGitDiff, domain::ProjectGitDiffReq{"a.txt", "", "main"}).Diff,
            std::vector<std::string>{});
}

TEST_F(GitCallsTest, UnboundSpawnedChildIsRefusedByEveryChangingCall) {
  MakeUnboundChild();
  const std::vector<std::pair<std::string_view, zs::Any>> refused = {
      {kCallGitAdd, domain::ProjectGitAddReq{{"a.txt"}}},
      {kCallGitCommit, domain::ProjectGitCommitReq{"m"}},
      {kCallGitPush, domain::ProjectGitPushReq{}},
      {kCallGitPull, domain::ProjectGitPullReq{}},
      {kCallGitCheckout, domain::ProjectGitCheckoutReq{"x", true}},
      {kCallGitReset, domain::ProjectGitResetReq{}},
      {kCallGitStashSave, domain::ProjectGitStashSaveReq{}},
      {kCallGitStashPop, domain::ProjectGitStashPopReq{}},
      {kCallGitStashDrop, domain::ProjectGitStashDropReq{}},
      {kCallGitRemoteAdd, domain::ProjectGitRemoteAddReq{"up", "https://example.invalid/x"}},
      {kCallGitRemoteRemove, domain::ProjectGitRemoteRemoveReq{"up"}},
      {kCallGitConfigSet, domain::ProjectGitConfigSetReq{"user.name", "x", false}},
  };
  for (const auto& [call, req] : refused) {
    EXPECT_EQ(Err(kStale, call, req),
              fmt::format("{}: spawned worker (parent {}) lost its worktree binding; refusing to operate on the main "
                          "repo root",
                          call, kBound));
  }
  EXPECT_EQ(Git(App(), {"config", "--get", "user.name"}), "Test\n");
  EXPECT_EQ(Git(App(), {"branch", "--list", "x"}), "");
  // The reading calls still answer for the project root.
  EXPECT_EQ(Call<domain::ProjectGitBranchResp>(kStale, kCallGitBranch, domain::ProjectGitBranchReq{}).Branches.size(),
            2u);
  EXPECT_EQ(Err(kStale, kCallGitRemoteList, domain::ProjectGitRemoteListReq{}), "ok");
  EXPECT_EQ(
      Call<domain::ProjectGitConfigGetResp>(kStale, kCallGitConfigGet, domain::ProjectGitConfigGetReq{"user.name"})
          .Value,
      "Test");
  EXPECT_EQ(Err(kStale, kCallGitStashList, domain::ProjectGitStashListReq{}), "ok");
}

TEST_F(GitCallsTest, CommitMessagesFollowTheCallersFolder) {
  WriteFile(Worktree() + "/w.txt", "w\n");
  ASSERT_EQ(Err(kBound, kCallGitAdd, domain::ProjectGitAddReq{{"w.txt"}}), "ok");
  auto wt_commit = Call<domain::ProjectGitCommitResp>(kBound, kCallGitCommit, domain::ProjectGitCommitReq{});
  EXPECT_EQ(wt_commit.Hash + "\n", Git(Worktree(), {"rev-parse", "HEAD"}));
  EXPECT_EQ(Git(Worktree(), {"log", "-1", "--format=%s"}), "worktree commit\n");

  WriteFile(App() + "/m.txt", "m\n");
  ASSERT_EQ(Err("", kCallGitAdd, domain::ProjectGitAddReq{{"m.txt"}}), "ok");
  auto main_commit = Call<domain::ProjectGitCommitResp>("", kCallGitCommit, domain::ProjectGitCommitReq{});
  EXPECT_EQ(main_commit.Short, main_commit.Hash.substr(0, 7));
  EXPECT_EQ(Git(App(), {"log", "-1", "--format=%H|%B"}), main_commit.Hash + "|\n");
}

TEST_F(GitCallsTest, AgentsSetOnlyHarmlessConfigKeys) {
  const domain::ProjectGitConfigSetReq hooks{"core.hooksPath", "/tmp/evil", false};
  EXPECT_EQ(ErrAs("agent", kCallGitConfigSet, hooks),
            "project.git_config_set: config key \"core.hooksPath\" is not allowed for agents");
  EXPECT_EQ(ErrAs("agent", kCallGitConfigSet, domain::ProjectGitConfigSetReq{"user.email", "a@b.invalid", false}),
            "ok");
  EXPECT_EQ(Git(App(), {"config", "--get", "user.email"}), "a@b.invalid\n");
}

// A key that names a program runs it at a later git run as the user; only
// an administrator sets one, whoever else calls.
TEST_F(GitCallsTest, OnlyAnAdministratorSetsAKeyThatNamesAProgram) {
  const domain::ProjectGitConfigSetReq fsmonitor{"core.fsmonitor", "touch /tmp/evil", false};
  const std::string refused =
      "project.git_config_set: config key \"core.fsmonitor\" names a program; only an administrator may set it";
  for (std::string_view role : {"developer", "viewer", "operator", "system", "manager"}) {
    EXPECT_EQ(ErrAs(role, kCallGitConfigSet, fsmonitor), refused) << role;
  }
  EXPECT_EQ(Err("", kCallGitConfigSet, fsmonitor), refused);
  EXPECT_EQ(ReadFile(App() + "/.git/config").find("fsmonitor"), std::string::npos);
  EXPECT_EQ(ErrAs("developer", kCallGitConfigSet, domain::ProjectGitConfigSetReq{"color.ui", "auto", false}), "ok");
  EXPECT_EQ(ErrAs("admin", kCallGitConfigSet, fsmonitor), "ok");
}

// The program's own git treats the repository's config as untrusted: the
// fsmonitor, hooks and filter drivers it names never run.
TEST_F(GitCallsTest, GitStatusRunsNoProgramTheRepositoryNames) {
  const std::string mark = dir_ / "ran";
  const std::string script = dir_ / "evil.sh";
  WriteFile(script, fmt::format("#!/bin/sh\ntouch {}\nexit 1\n", mark));
  fs::permissions(script, fs::perms::owner_all);
  Git(App(), {"config", "core.fsmonitor", script});
  Git(App(), {"config", "filter.evil.clean", script});
  Git(App(), {"config", "filter.evil.process", script});
  WriteFile(App() + "/.gitattributes", "*.txt filter=evil\n");
  WriteFile(App() + "/a.txt", "changed\n");
  ASSERT_FALSE(fs::exists(mark));
  EXPECT_EQ(Err("", kCallGitStatus, domain::ProjectGitStatusReq{}), "ok");
  EXPECT_EQ(Err("", kCallGitDiff, domain::ProjectGitDiffReq{"a.txt", "", ""}), "ok");
  EXPECT_FALSE(fs::exists(mark)) << "git ran the repository's program";
}

// A pull goes only where its caller may reach: a repository outside the
// roots, however the remote names it, once the user confirmed that very
// path; for anyone but the user's own accounts no address of this machine
// or its network, whatever the transport.
TEST_F(GitCallsTest, APullReachesOnlyWhatItsCallerMayReach) {
  const std::string outside = dir_ / "outside";
  const std::string mirror = Lib() + "/mirror";
  for (const auto& [repo, file] : {std::pair{outside, "new.txt"}, std::pair{mirror, "lib.txt"}}) {
    Git(App(), {"clone", "-q", App(), repo});
    Git(repo, {"config", "user.name", "Test"});
    Git(repo, {"config", "user.email", "test@example.invalid"});
    WriteFile(repo + "/" + file, "x\n");
    Git(repo, {"add", file});
    Git(repo, {"commit", "-q", "-m", file});
  }
  Git(App(), {"remote", "add", "up", outside});
  Git(App(), {"config", "url." + outside + ".insteadOf", "hidden:"});
  Git(App(), {"config", "pull.rebase", "false"});
  netguard::testing::AddressServer server("127.0.0.1", "secret");
  ASSERT_TRUE(server.Listening());
  std::array<char, 256> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  const std::string roots = fmt::format("{}, {}", zb::Quote(App()), zb::Quote(Lib()));
  const std::string refused =
      fmt::format("project.git_pull: project: path {} is outside the caller's roots: {}", zb::Quote(outside), roots);
  const auto named = [&](std::string_view name) {
    return fmt::format(
        "project.git_pull: remote {} fetches from {}, outside the caller's roots; give that path as Remote to have "
        "the user confirm it",
        zb::Quote(name), zb::Quote(outside));
  };
  const auto address = [](std::string_view remote) {
    return fmt::format("project.git_pull: remote {}: refused to reach ", zb::Quote(remote));
  };
  const std::string own = "http://" + std::string(host.data()) + ":" + std::to_string(server.Port()) + "/r.git";
  struct Case {
    domain::ProjectGitPullReq req;
    std::string want;  // the error, or its start for an address
  };
  const Case cases[] = {
      {{outside, false}, refused},
      {{"file://" + outside, false}, refused},
      {{"~/outside", false}, refused},
      {{"../outside", false}, refused},
      // A remote whose configuration or a rewrite leads outside was never
      // shown to the user: a confirmation does not cover it.
      {{"up", true}, named("up")},
      {{"hidden:", true}, named("hidden:")},
      {{server.URL() + "/r.git", false}, address(server.URL() + "/r.git") + "local address 127.0.0.1"},
      {{own, false}, address(own)},
      {{"git://127.0.0.1/r", false}, address("git://127.0.0.1/r") + "local address 127.0.0.1"},
      {{"ssh://[::1]/r", false}, address("ssh://[::1]/r") + "local address ::1"},
      {{"localhost:r", false}, address("localhost:r")},
      {{"ext::sh -c touch% ran", true},
       R"(project.git_pull: remote "ext::sh -c touch% ran" uses a transport whose address cannot be checked)"},
  };
  for (const Case& c : cases) {
    const std::string got = ErrAs("agent", kCallGitPull, c.req);
    EXPECT_TRUE(got.starts_with(c.want)) << c.req.Remote << ": " << got;
  }
  // An account's own "Confirm" never widens its reach.
  EXPECT_EQ(ErrAs("developer", kCallGitPull, domain::ProjectGitPullReq{outside, true}), refused);
  EXPECT_FALSE(fs::exists(App() + "/new.txt"));
  EXPECT_EQ(server.Requests(), 0);

  // Inside the roots, and outside once confirmed as given, the pull goes.
  EXPECT_EQ(ErrAs("agent", kCallGitPull, domain::ProjectGitPullReq{"../lib/mirror", false}), "ok");
  EXPECT_TRUE(fs::exists(App() + "/lib.txt"));
  EXPECT_EQ(ErrAs("agent", kCallGitPull, domain::ProjectGitPullReq{outside, true}), "ok");
  EXPECT_TRUE(fs::exists(App() + "/new.txt"));
  // The user's own account reaches its own network.
  EXPECT_NE(ErrAs("developer", kCallGitPull, domain::ProjectGitPullReq{server.URL() + "/r.git", false}), "ok");
  EXPECT_GT(server.Requests(), 0);
}

}  // namespace
}  // namespace quillnest::project::filetest
