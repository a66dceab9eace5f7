// Child processes over posix_spawn.
#include "pkg/util/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "pkg/util/secret_env.h"
#include "zarvo/base/text.h"

namespace quillnest::util {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

std::vector<char*> Argv(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Frees the spawn settings however Start leaves.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

ProcessCommand::ProcessCommand(wc::ContextPtr ctx, std::string program_in, std::vector<std::string> args_in)
    : program(std::move(program_in)), args(std::move(args_in)), ctx_(std::move(ctx)) {}

ProcessCommand::~ProcessCommand() {
  if (on_done_ != 0) ctx_->Done().RemoveOnNotify(on_done_);
}

zb::Status ProcessCommand::Start() {
  if (pid_ != -1) return zb::Fail(std::string("exec: already started"));
  if (ctx_) {
    if (std::optional<zb::Error> err = ctx_->Err()) return zb::Fail(*err);
  }
  SpawnSettings s;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (!controlling_tty.empty()) {
    // A new session has no controlling terminal; the first terminal it
    // opens (without O_NOCTTY) becomes it. The spawn makes the session
    // before it runs the file actions.
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&s.actions, 0, controlling_tty.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&s.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&s.actions, 0, 2);
  } else {
    if (new_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&s.attr, 0);
    }
    // Standard streams: the caller's descriptors, or the null device.
    const int fds[3] = {stdin_fd, stdout_fd, stderr_fd};
    for (int target = 0; target < 3; ++target) {
      if (fds[target] >= 0) {
        posix_spawn_file_actions_adddup2(&s.actions, fds[target], target);
      } else {
        posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      }
    }
  }
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
  // The child starts with default signal handling and an empty mask, not
  // with whatever this process blocks on its worker threads.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = Argv(argv_texts);
  // Whatever environment the child is given, the program's secrets are not
  // in it.
  std::vector<std::string> env_texts = env ? WithoutSecrets(*env) : ChildEnvironment();
  std::vector<char*> envp = Argv(env_texts);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return zb::Fail(zb::Errorf("exec: {}: {}", zb::Quote(program), std::strerror(rc)));
  pid_ = pid;
  {
    std::lock_guard lock(child_->mu);
    child_->pid = pid;
    child_->group = new_process_group || !controlling_tty.empty();
  }
  if (ctx_) {
    on_done_ = ctx_->Done().OnNotify([child = child_] { child->Kill(); });
  }
  return {};
}

void ProcessCommand::Child::Kill() {
  std::lock_guard lock(mu);
  if (pid <= 0 || reaped) return;
  // The group's id is the leader's pid, which cannot be reused before the
  // leader is reaped.
  ::kill(group ? -pid : pid, SIGKILL);
}

void ProcessCommand::Kill() { child_->Kill(); }

zb::Status ProcessCommand::Wait() {
  if (pid_ == -1) return zb::Fail(std::string("exec: not started"));
  // Wait for the end without reaping, so the context's kill can never hit a
  // reused pid; reap under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
  int status = 0;
  {
    std::lock_guard lock(child_->mu);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    child_->reaped = true;
  }
  if (on_done_ != 0) {
    ctx_->Done().RemoveOnNotify(on_done_);
    on_done_ = 0;
  }
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
    if (exit_code_ == 0) return {};
    return zb::Fail(zb::Errorf("exit status {}", exit_code_));
  }
  exit_code_ = -1;
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  std::string name = sig == SIGKILL ? "killed" : (::strsignal(sig) != nullptr ? ::strsignal(sig) : "unknown");
  return zb::Fail(zb::Errorf("signal: {}", name));
}

std::unique_ptr<ProcessCommand> Command(std::string program, std::vector<std::string> args) {
  return std::make_unique<ProcessCommand>(nullptr, std::move(program), std::move(args));
}

std::unique_ptr<ProcessCommand> CommandContext(wc::ContextPtr ctx, std::string program, std::vector<std::string> args) {
  return std::make_unique<ProcessCommand>(std::move(ctx), std::move(program), std::move(args));
}

}  // namespace quillnest::util
