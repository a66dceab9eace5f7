// The actor's own git runner: ending its context ends git and every
// process git started.
#include "pkg/actor/project/core/git_run.h"

#include <sys/stat.h>

#include <fstream>

#include "pkg/git/testing/test_repo.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::project {
namespace {

namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;

using RunGitTest = git::testing::TempRepos;

// Checks that cancelling the context of a running push also ends the process git launched as its
// ssh command. The script records its pid and then execs sleep, so the pid stays that of the
// process to watch. The push runs in the background while the test waits for the pid, cancels, and
// polls Gone, which counts a zombie as ended.
bool Gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name may itself contain ")", so the last one is sought: in "42 (sleep) Z 1" the
  // state letter sits two characters after it.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(RunGitTest, StoppingEndsGitsChildrenToo) {
  const std::string repo = NewRepo("r");
  const std::string pids = base_ + "/ssh.pids";
  const std::string ssh = base_ + "/hung-ssh";
  Write(ssh, "#!/bin/sh\necho $$ >> " + pids + "\nexec sleep 60\n");
  ASSERT_EQ(::chmod(ssh.c_str(), 0755), 0);
  // The user's own ssh command: one the repository names never runs.
  Git(repo, {"config", "--global", "core.sshCommand", ssh});
  Git(repo, {"config", "ssh.variant", "ssh"});

  auto [stop, stop_fn] = wc::WithCancel(nullptr);
  wc::Signal done;
  wc::Go([&, stop = stop] {
    (void)RunGit("git", stop, repo, {"push", "ssh://127.0.0.1/x", "main"}, kGitTimeoutSeconds);
    done.Notify();
  });
  // The shell creates the file before echo fills it, so existence alone is not enough.
  ASSERT_TRUE(wc::testing::Eventually([&] { return fs::exists(pids) && fs::file_size(pids) > 0; }));
  int ssh_pid = 0;
  std::ifstream(pids) >> ssh_pid;
  ASSERT_GT(ssh_pid, 0);
  stop_fn();  // the actor stops
  ASSERT_TRUE(wc::testing::Eventually([&] { return done.IsSet(); }));
  EXPECT_TRUE(wc::testing::Eventually([&] { return Gone(ssh_pid); }));
}

}  // namespace
}  // namespace quillnest::project
