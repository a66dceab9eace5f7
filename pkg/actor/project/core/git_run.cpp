// The git runner: a child process whose output is read through one pipe.
#include "pkg/actor/project/core/git_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/git/gitcmd.h"
#include "pkg/util/command.h"
#include "wendrel/concurrency/blocking.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

// Runs git as a child process, gathers its stdout and stderr from one pipe until end of file, then
// waits for it and returns either the text or a one-line error. IsGitRepo is built on RunGit and
// keeps only whether it succeeded. Reading comes before Wait because a child that fills the pipe
// would block and never exit.
zb::Result<std::string> RunGit(const std::string& git, const wc::ContextPtr& parent, const std::string& dir,
                               const std::vector<std::string>& args, int timeout_seconds) {
  auto [ctx, cancel] = wc::WithTimeout(parent, std::chrono::seconds(timeout_seconds));
  const std::string joined = fmt::format("{}", fmt::join(args, " "));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    cancel();
    return zb::Fail(zb::Errorf("git {}: pipe: {}", joined, std::strerror(errno)));
  }
  // The repository's config names no program this run starts (gitcmd.h).
  auto cmd = util::CommandContext(ctx, git, git::GuardedGitArgs(ctx, dir, args));
  cmd->dir = dir;
  cmd->env = git::UntrustedRepoEnv();
  cmd->stdout_fd = fds[1];
  cmd->stderr_fd = fds[1];
  // A kill must reach the ssh or credential helper git started, too.
  cmd->new_process_group = true;
  zb::Status started = cmd->Start();
  ::close(fds[1]);
  // The parent's write end is closed by now; were it still open, read would never report end of
  // file and the loop would hang after git exits.
  std::string out;
  wc::BlockingScope blocking;  // the child's output and exit are waited for
  if (started) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  ::close(fds[0]);
  zb::Status done = started ? cmd->Wait() : started;
  // Taken before cancel(), which ends the same context. A parent that ended first is reported as
  // an ordinary failure, not as a timeout.
  const bool timed_out = ctx->Done().IsSet() && !(parent && parent->Done().IsSet());
  cancel();
  if (done) return out;
  if (timed_out) {
    return zb::Fail(
        zb::Errorf("git {}: timed out after {}s (subprocess killed; likely hung on a credential prompt, lock file, or "
                   "unreachable remote)",
                   joined, timeout_seconds));
  }
  // Output "fatal: a\nhint: b" gives "fatal: a"; empty output falls back to the status text.
  std::string first = out.substr(0, out.find('\n'));
  if (first.empty()) first = done.error().Text();
  return zb::Fail(zb::Errorf("git {}: {}", joined, first));
}

bool IsGitRepo(const std::string& git, const wc::ContextPtr& parent, const std::string& dir) {
  if (dir.empty() || dir == "." || dir.starts_with('-')) return false;
  // A timeout or a failed start also reads as false.
  return RunGit(git, parent, dir, {"rev-parse", "--git-dir"}, kGitTimeoutSeconds).has_value();
}

}  // namespace quillnest::project
