// Child processes over posix_spawn.
#include "pkg/util/command.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// The program as posix_spawnp finds it: a name with a "/" as it is, else
// the first executable file of that name on this process's PATH.
std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string_view d = dirs.substr(0, colon);
    const std::string candidate = fmt::format("{}/{}", d.empty() ? "." : d, program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

// Everything the confined child does, made ready in the parent: the child
// shares the parent's memory until it execs and may make system calls
// only (no allocation, no lock, no library state).
struct ConfinedLaunch {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: stay
  const char* tty = nullptr;  // null: the descriptors below
  int fds[3] = {-1, -1, -1};
  bool new_group = false;
  int ruleset = -1;
  // The child writes its errno here when it cannot exec; the end closes on
  // exec, so the parent reads nothing when the program started.
  int error_fd = -1;
};

// Raw system calls only: the sanitizers' wrappers of the library calls
// keep state that a child sharing the parent's memory must not touch.
__attribute__((no_sanitize("address", "thread", "undefined"))) int ConfinedChild(void* arg) {
  auto* l = static_cast<ConfinedLaunch*>(arg);
  const auto fail = [l]() {
    const int err = errno;
    ::syscall(SYS_write, l->error_fd, &err, sizeof err);
    ::syscall(SYS_exit_group, 127);
    return 127;
  };
  // Default handling for every signal (the handlers are the parent's and
  // would run on its memory), then nothing blocked. The kernel's own
  // sigaction record: handler, flags, restorer, mask.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
  const unsigned long none = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) return fail();
  if (l->tty != nullptr) {
    if (::syscall(SYS_setsid) < 0) return fail();
    const long fd = ::syscall(SYS_openat, AT_FDCWD, l->tty, O_RDWR, 0);
    if (fd < 0) return fail();
    for (int target = 0; target < 3; ++target) {
      if (fd != target && ::syscall(SYS_dup2, fd, target) < 0) return fail();
    }
    if (fd > 2) ::syscall(SYS_close, fd);
  } else {
    if (l->new_group && ::syscall(SYS_setpgid, 0, 0) != 0) return fail();
    for (int target = 0; target < 3; ++target) {
      long fd = l->fds[target];
      if (fd < 0) {
        fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        if (fd < 0) return fail();
      }
      if (fd == target) {
        if (::syscall(SYS_fcntl, fd, F_SETFD, 0) != 0) return fail();
      } else if (::syscall(SYS_dup2, fd, target) < 0) {
        return fail();
      }
      if (l->fds[target] < 0 && fd > 2) ::syscall(SYS_close, fd);
    }
  }
  if (l->dir != nullptr && ::syscall(SYS_chdir, l->dir) != 0) return fail();
  // No program it runs may gain rights (set-user-id), which is also what
  // lets an unprivileged process restrict itself.
  if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail();
  if (::syscall(SYS_landlock_restrict_self, l->ruleset, 0) != 0) return fail();
  // Only the standard streams go on: a descriptor this process holds
  // without close-on-exec (its sockets among them) would let the command
  // reach what no rule grants. They close on exec rather than now, so the
  // pipe that reports a failed exec stays open until then. Every kernel
  // with Landlock has close_range and its close-on-exec flag.
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) return fail();
  ::syscall(SYS_execve, l->path, l->argv, l->envp);
  return fail();
}

// Starts the child as posix_spawn does (a clone that shares the memory,
// the parent held until the child execs or fails) with the Landlock
// ruleset applied in between. Under ThreadSanitizer, whose bookkeeping a
// child sharing the memory would corrupt, a plain fork does the same.
zb::Result<pid_t> SpawnConfined(ConfinedLaunch& l) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return zb::Fail(zb::Errorf("exec: pipe: {}", std::strerror(errno)));
  l.error_fd = err_pipe[1];
  // Every signal blocked from the clone until the child reset the handlers:
  // none of the parent's may run in the child.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
#if defined(__SANITIZE_THREAD__)
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(ConfinedChild(&l));
  const int clone_err = errno;
#else
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  pid_t pid = -1;
  int clone_err = errno;
  if (stack != MAP_FAILED) {
    pid = ::clone(ConfinedChild, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &l);
    clone_err = errno;
    ::munmap(stack, kStack);
  }
#endif
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(err_pipe[0]);
    return zb::Fail(zb::Errorf("exec: clone: {}", std::strerror(clone_err)));
  }
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(err_pipe[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {}
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return zb::Fail(std::string(std::strerror(child_err)));
  }
  return pid;
}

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
  // Whatever environment the child is given, the program's secrets are not
  // in it.
  std::vector<std::string> env_texts = env ? WithoutSecrets(*env) : ChildEnvironment();
  std::vector<char*> envp = Argv(env_texts);

  const ConfineMethod method = !confinement                                  ? ConfineMethod::kNone
                               : confinement->method != ConfineMethod::kNone ? confinement->method
                                                                             : AvailableConfineMethod();
  std::string spawned = program;
  if (method == ConfineMethod::kBubblewrap) {
    argv_texts = confine_internal::BubblewrapArgv(*confinement, dir, argv_texts);
    spawned = argv_texts.front();
    // As under Landlock: bubblewrap and the command get the standard
    // streams and none of this process's other descriptors.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  }
  std::vector<char*> argv = Argv(argv_texts);

  pid_t pid = -1;
  if (method == ConfineMethod::kLandlock) {
    const std::string path = FindProgram(program);
    if (path.empty()) return zb::Fail(zb::Errorf("exec: {}: {}", zb::Quote(program), std::strerror(ENOENT)));
    zb::Result<int> ruleset = confine_internal::MakeLandlockRuleset(*confinement);
    if (!ruleset) return zb::Fail(zb::Errorf("exec: {}: {}", zb::Quote(program), ruleset.error().Text()));
    ConfinedLaunch l;
    l.path = path.c_str();
    l.argv = argv.data();
    l.envp = envp.data();
    l.dir = dir.empty() ? nullptr : dir.c_str();
    l.tty = controlling_tty.empty() ? nullptr : controlling_tty.c_str();
    l.fds[0] = stdin_fd;
    l.fds[1] = stdout_fd;
    l.fds[2] = stderr_fd;
    l.new_group = new_process_group;
    l.ruleset = *ruleset;
    zb::Result<pid_t> started = SpawnConfined(l);
    ::close(*ruleset);
    if (!started) return zb::Fail(zb::Errorf("exec: {}: {}", zb::Quote(program), started.error().Text()));
    pid = *started;
  } else {
    const int rc = posix_spawnp(&pid, spawned.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    if (rc != 0) return zb::Fail(zb::Errorf("exec: {}: {}", zb::Quote(program), std::strerror(rc)));
  }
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
