// The virtual display fixture: Xvfb, openbox and dbus-daemon as children of
// the test program, each in a process group of its own.
#include "pkg/desktop/testing/virtual_display.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

// Starts external programs for the window tests and builds an X display out of three of them.
// VirtualDisplay::Start brings up the X server, the session bus and the window manager in that
// order, because the later ones are given the display name, and the manager the bus address, read
// from those before. A shared spawn helper makes each child the leader of its process group, so a
// signal sent to the negated pid also reaches what the child started. Screenshots and xdotool
// calls run to completion through RunProgram, while ChildProcess keeps a program running until it
// ends or its owner is destroyed.
extern char** environ;

namespace quillnest::desktop::testing {

namespace zb = zarvo::base;

namespace {

// Applies separately to the display number, the bus address and the window manager's marker, so
// these waits together can take up to 60 seconds.
constexpr std::chrono::seconds kStartTimeout{20};

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // Without a further colon find gives npos, which min turns into the string's length. For
    // "/usr/bin:/bin" start goes 0, 9, 14, and 14 is past the length of 13, so the loop ends after
    // the last entry.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Inherited entries whose key is overridden are dropped rather than followed by a second one,
// since a child's lookup could find the old value first. With DISPLAY=:0 inherited and ":7" given,
// the child sees just DISPLAY=:7.
std::vector<std::string> EnvWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (!extra.contains(key)) out.push_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// Starts `argv` in a process group of its own; `out_fd` (or -1) becomes
// `child_fd` in the child, standard output and error go to `log_fd` (or
// /dev/null).
zb::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int out_fd,
                        int child_fd, int log_fd, int err_fd = -1, const std::string& dir = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means the child's own pid becomes its group id, which the kill(-pid) calls below rely
  // on. The emptied signal mask keeps a SIGTERM blocked in the calling thread from staying blocked
  // in the child.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // err_fd counts only when log_fd is valid; left at -1, both streams share log_fd. RunProgram
  // passes two pipes here to keep output and errors apart.
  if (log_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd >= 0 ? err_fd : log_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, child_fd);
  // The pointer arrays borrow from argv and env_strings, which must stay unchanged until the spawn
  // call returns. That is why env_strings is complete before any pointer into it is taken.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = EnvWith(env);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno, so the message is built from
  // rc.
  if (rc != 0) return zb::Fail(fmt::format("start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

// Reads one line from `fd`, waiting at most kStartTimeout.
zb::Result<std::string> ReadLine(int fd, const std::string& what) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return zb::Fail(what + ": no answer in time");
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll just goes round again; the deadline check above decides
    // when to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    // End of file shows up here only because the callers close their own copy of the write end
    // right after spawning; otherwise a child that died early would cost the full timeout.
    if (n <= 0) return zb::Fail(what + ": ended before it was ready");
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// Asks the group to end, looks 50 times at 20 ms intervals, about one second, then kills it and
// reaps the leader. The guard matters because kill with 0 would signal the test program's own
// group.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

std::vector<std::string> MissingDisplayTools() {
  std::vector<std::string> missing;
  for (const char* p : {"Xvfb", "openbox", "dbus-daemon", "xdotool", "wmctrl", "import"}) {
    if (!OnPath(p)) missing.emplace_back(p);
  }
  return missing;
}

// Only computes the path; VirtualDisplay::Start creates the directory. An empty variable counts as
// unset.
std::string TestOutputDir(const std::string& name) {
  const char* root = std::getenv("QN_TEST_OUTPUT_DIR");
  const std::string base = root != nullptr && *root != '\0'
                               ? std::string(root)
                               : (std::filesystem::temp_directory_path() / "quillnest-window-tests").string();
  return base + "/" + name;
}

std::string SkipMessage(const std::vector<std::string>& missing) {
  std::string names;
  for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
  return "window tests need " + names + " (scripts/setup.sh installs them)";
}

// Answers standard output when the program exits with 0; otherwise the error carries what it wrote
// to standard error.
zb::Result<std::string> RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                   std::chrono::milliseconds limit) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return zb::Fail(std::string("pipe failed"));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return zb::Fail(std::string("pipe failed"));
  }
  zb::Result<pid_t> pid = Spawn(argv, env, -1, -1, out[1], err[1]);
  // The write ends must be closed here before reading, or the pipes would never report their end
  // and the loop would run to the limit.
  close(out[1]);
  close(err[1]);
  if (!pid) {
    close(out[0]);
    close(err[0]);
    return zb::Fail(pid.error());
  }
  // Both pipes are read as they fill, so that a program writing much to
  // one does not stall on it while this waits for the other.
  std::string text;
  std::string errors;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&text, &errors};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just readable data, because a hang-up is followed by a read of 0
      // that closes the pipe. The fd then becomes -1, which poll ignores, and the loop ends once
      // both are -1.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  if (timed_out) kill(-*pid, SIGKILL);  // its own process group: whatever it started goes too
  int status = 0;
  waitpid(*pid, &status, 0);
  if (timed_out) {
    return zb::Fail(fmt::format("{} did not end within {} ms: {}", argv[0], limit.count(), errors));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This prints the raw wait status, not the exit code: on Linux an exit code of 1 reads as 256.
    return zb::Fail(fmt::format("{} ended with status {}: {}", argv[0], status, errors));
  }
  return text;
}

zb::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv,
                                                              const std::map<std::string, std::string>& env,
                                                              const std::string& dir, const std::string& log_path) {
  const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return zb::Fail(fmt::format("open {}: {}", log_path, std::strerror(errno)));
  zb::Result<pid_t> pid = Spawn(argv, env, -1, -1, log, -1, dir);
  close(log);
  if (!pid) return zb::Fail(pid.error());
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = *pid;
  return child;
}

// Empty means still running when the limit passed; a limit of zero still checks once. The status
// is kept because a child can be reaped only once, so later calls answer from it. Death by signal
// becomes 128 plus its number, for example 137 for SIGKILL.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Once the status is known the pid has been reaped and could belong to another process, so nothing
// is signalled then.
ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

zb::Result<std::unique_ptr<VirtualDisplay>> VirtualDisplay::Start(std::string output_dir, const std::string& screen) {
  std::unique_ptr<VirtualDisplay> d(new VirtualDisplay());
  std::error_code ec;
  std::filesystem::create_directories(output_dir, ec);
  d->output_dir_ = std::move(output_dir);
  // A log that can't be opened is no failure: the negative descriptor makes Spawn send the output
  // to /dev/null.
  const int log = open((d->output_dir_ + "/display.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

  // The server picks a free display number and writes it once it accepts
  // clients.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return zb::Fail(std::string("pipe failed"));
  zb::Result<pid_t> xvfb =
      Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"}, {}, ready[1], 3, log);
  close(ready[1]);
  if (!xvfb) {
    close(ready[0]);
    return zb::Fail(xvfb.error());
  }
  // Recorded at once, so that any later failing return destroys d and thereby stops the children
  // started so far.
  d->children_.push_back(*xvfb);
  zb::Result<std::string> number = ReadLine(ready[0], "Xvfb");
  close(ready[0]);
  if (!number) return zb::Fail(number.error());
  d->name_ = ":" + *number;

  int bus[2];
  if (pipe2(bus, O_CLOEXEC) != 0) return zb::Fail(std::string("pipe failed"));
  zb::Result<pid_t> daemon =
      Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {{"DISPLAY", d->name_}}, bus[1], 3, log);
  close(bus[1]);
  if (!daemon) {
    close(bus[0]);
    return zb::Fail(daemon.error());
  }
  // Inserting at the front makes the destructor stop the newest first: window manager, then bus,
  // then X server, so no child loses its display while it still runs.
  d->children_.insert(d->children_.begin(), *daemon);
  zb::Result<std::string> address = ReadLine(bus[0], "dbus-daemon");
  close(bus[0]);
  if (!address) return zb::Fail(address.error());
  d->bus_ = *address;

  // The window manager runs its start-up command once it manages the
  // screen; a window mapped before that would be placed without it.
  const std::string wm_ready = d->output_dir_ + "/.wm-ready";
  // A marker left by an earlier run in the same directory would end the wait below before this
  // window manager is ready.
  std::filesystem::remove(wm_ready, ec);
  zb::Result<pid_t> wm = Spawn({"openbox", "--sm-disable", "--startup", "touch " + wm_ready}, d->Env(), -1, -1, log);
  if (log >= 0) close(log);
  if (!wm) return zb::Fail(wm.error());
  d->children_.insert(d->children_.begin(), *wm);
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!std::filesystem::exists(wm_ready, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return zb::Fail(std::string("openbox: not ready in time"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::filesystem::remove(wm_ready, ec);
  return d;
}

VirtualDisplay::~VirtualDisplay() {
  for (pid_t pid : children_) Stop(pid);
}

std::map<std::string, std::string> VirtualDisplay::Env() const {
  // No accessibility bus: nothing reads it here, and its daemons would
  // outlive a test that is killed.
  return {{"DISPLAY", name_}, {"DBUS_SESSION_BUS_ADDRESS", bus_}, {"NO_AT_BRIDGE", "1"}};
}

// Changes the test program's own environment, replacing existing values, so it has to come before
// a toolkit connects to a display. WAYLAND_DISPLAY goes because a toolkit that prefers Wayland
// would otherwise open its windows on the desktop session instead.
void VirtualDisplay::Export() const {
  for (const auto& [k, v] : Env()) setenv(k.c_str(), v.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
}

zb::Result<std::string> VirtualDisplay::Screenshot(const std::string& name) const {
  const std::string path = output_dir_ + "/" + name + ".png";
  zb::Result<std::string> run = RunProgram({"import", "-window", "root", path}, Env());
  if (!run) return zb::Fail(run.error());
  return path;
}

// The answer is the tool's raw output, newlines included; a search can match several windows, one
// id per line, so callers cut it at the first newline.
zb::Result<std::string> VirtualDisplay::Xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, Env());
}

}  // namespace quillnest::desktop::testing
