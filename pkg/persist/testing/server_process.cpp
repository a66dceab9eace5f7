#include "pkg/persist/testing/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace quillnest::persist::testing {

using zarvo::base::Errorf;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

namespace {

using Clock = std::chrono::steady_clock;

struct Identity {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// "nobody" when we are root and the caller asked for it; nothing otherwise.
Result<Identity> IdentityFor(bool unprivileged) {
  Identity id;
  if (!unprivileged || ::geteuid() != 0) return id;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return Fail("server: no user \"nobody\" to run as");
  id.drop = true;
  id.uid = pw->pw_uid;
  id.gid = pw->pw_gid;
  return id;
}

std::string Substitute(std::string arg, const std::string& dir, int port, const std::vector<int>& more_ports) {
  std::vector<std::pair<std::string, std::string>> keys{{"{port}", std::to_string(port)}, {"{dir}", dir}};
  for (std::size_t i = 0; i < more_ports.size(); ++i) {
    keys.emplace_back(fmt::format("{{port{}}}", i + 1), std::to_string(more_ports[i]));
  }
  for (const auto& [key, value] : keys) {
    for (std::size_t at = arg.find(key); at != std::string::npos; at = arg.find(key, at + value.size())) {
      arg.replace(at, key.size(), value);
    }
  }
  return arg;
}

// The program's path: as given when it holds a "/", else found on PATH.
// Resolved before fork, so the child only calls exec.
Result<std::string> FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return Fail(Errorf("server: program {} not found on PATH", program));
}

// Starts argv in `dir` as the leader of a new process group, with standard
// output and error appended to log_path and standard input from /dev/null.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& log_path,
                    const Identity& id, const std::map<std::string, std::string>& env) {
  if (argv.empty()) return Fail("server: empty command");
  auto program = FindProgram(argv[0]);
  if (!program) return Fail(program.error());

  // Everything the child needs is built here: after fork only
  // async-signal-safe calls are made.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string key(entry.substr(0, entry.find('=')));
    if (env.contains(key) || key == "HOME") continue;
    env_strings.emplace_back(entry);
  }
  env_strings.push_back("HOME=" + dir);
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) return Fail(Errorf("server: open {}: {}", log_path, std::strerror(errno)));
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    if (id.drop) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(id.gid) != 0 || ::setuid(id.uid) != 0) ::_exit(126);
    }
    ::execve(program->c_str(), argp.data(), envp.data());
    ::_exit(127);
  }
  int fork_errno = errno;
  ::close(log_fd);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) return Fail(Errorf("server: fork: {}", std::strerror(fork_errno)));
  ::setpgid(pid, pid);  // also from the parent, so a kill right after fork reaches the group
  return pid;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The inodes of the sockets listening on `port`, at any local address,
// from the kernel's TCP tables.
std::vector<std::string> ListeningInodes(int port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) out.push_back("socket:[" + inode + "]");
    }
  }
  return out;
}

// The whole text of a file of /proc, or nothing when it cannot be read.
// Other programs' processes come and go while /proc is listed, and a read
// of a file of a process that has ended meanwhile fails (ESRCH), which a
// stream would report by throwing.
std::optional<std::string> ReadProcFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return out;
  }
}

// Whether the listener on `port` belongs to a process of the group `group`
// (the server and what it started). A port chosen free can be taken by
// another program before the server binds it; the server then fails a
// moment later, but the port already accepts, and the tests would talk to
// that other program. What cannot be read (another user's process, no
// /proc) counts as the server's: this only tells another program apart. A
// process that ends while it is looked at is passed over; the folders are
// walked without exceptions for the same reason.
bool GroupListens(pid_t group, int port) {
  namespace fs = std::filesystem;
  const std::vector<std::string> sockets = ListeningInodes(port);
  if (sockets.empty()) return true;
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    const std::optional<std::string> text = ReadProcFile(proc->path() / "stat");
    if (!text) continue;
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream after(text->substr(close + 1));
    std::string state;
    long parent = 0, pgrp = 0;
    if (!(after >> state >> parent >> pgrp) || pgrp != group) continue;
    std::error_code fd_ec;
    fs::directory_iterator fd(proc->path() / "fd", fd_ec);
    if (fd_ec) return true;
    for (const fs::directory_iterator fds_end; !fd_ec && fd != fds_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      if (!link_ec && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) return true;
    }
  }
  return false;
}

// Waits for the group leader to end within `limit`; true when it did (and
// was reaped).
bool WaitExit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Ends the whole group: `sig` first, SIGKILL after the grace time, and
// SIGKILL again for children that outlived their leader.
void EndGroup(pid_t pid, int sig, std::chrono::milliseconds grace) {
  int status = 0;
  ::kill(-pid, sig);
  if (!WaitExit(pid, grace, &status)) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::kill(-pid, SIGKILL);
}

}  // namespace

std::string Tail(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > max_bytes ? all.substr(all.size() - max_bytes) : all;
}

std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Another process may take the chosen port between FreePort and the
// server's bind: outgoing connections draw their local ports from the same
// range. The server then says so in its log and is started again on
// another port.
constexpr int kPortAttempts = 3;

std::size_t LogSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

// Whether what the server logged from byte `from` on says its port is taken.
bool SaysPortTaken(const std::string& path, std::size_t from) {
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(from))) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("address already in use") != std::string::npos;
}

Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("server: socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Errorf("server: free port: {}", std::strerror(e)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The main port and `more` others, all different.
static Status ChoosePorts(std::size_t more, int& port, std::vector<int>& more_ports) {
  std::vector<int> chosen;
  while (chosen.size() < more + 1) {
    auto next = FreePort();
    if (!next) return Fail(next.error());
    if (std::find(chosen.begin(), chosen.end(), *next) == chosen.end()) chosen.push_back(*next);
  }
  port = chosen.front();
  more_ports.assign(chosen.begin() + 1, chosen.end());
  return {};
}

Status Run(const std::vector<std::string>& argv, const std::string& dir, const std::string& log_path, bool unprivileged,
           const std::map<std::string, std::string>& env) {
  auto id = IdentityFor(unprivileged);
  if (!id) return Fail(id.error());
  auto pid = Spawn(argv, dir, log_path, *id, env);
  if (!pid) return Fail(pid.error());
  int status = 0;
  if (!WaitExit(*pid, std::chrono::minutes(2), &status)) {
    EndGroup(*pid, SIGKILL, std::chrono::seconds(1));
    return Fail(Errorf("server: {} did not finish within 2 minutes; log:\n{}", argv[0], Tail(log_path)));
  }
  ::kill(-*pid, SIGKILL);  // nothing it started may outlive it
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("server: {} failed ({}); log:\n{}", argv[0], DescribeStatus(status), Tail(log_path)));
  }
  return {};
}

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(ServerOptions options,
                                                            const std::vector<std::vector<std::string>>& prepare) {
  std::unique_ptr<ServerProcess> server(new ServerProcess());
  server->options_ = std::move(options);
  const ServerOptions& opt = server->options_;

  auto id = IdentityFor(opt.unprivileged);
  if (!id) return Fail(id.error());
  std::string pattern = (std::filesystem::temp_directory_path() / ("qn-" + opt.name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Errorf("server: mkdtemp {}: {}", pattern, std::strerror(errno)));
  }
  server->dir_ = pattern;  // from here on the destructor removes it
  if (id->drop && ::chown(server->dir_.c_str(), id->uid, id->gid) != 0) {
    return Fail(Errorf("server: chown {}: {}", server->dir_, std::strerror(errno)));
  }
  for (const auto& [rel, content] : opt.files) {
    const std::string path = server->dir_ + "/" + rel;
    std::ofstream(path, std::ios::binary) << content;
    if (id->drop && ::chown(path.c_str(), id->uid, id->gid) != 0) {
      return Fail(Errorf("server: chown {}: {}", path, std::strerror(errno)));
    }
  }
  if (Status chosen = ChoosePorts(opt.more_ports, server->port_, server->more_ports_); !chosen) {
    return Fail(chosen.error());
  }

  auto substitute = [&](const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    for (const auto& a : argv) out.push_back(Substitute(a, server->dir_, server->port_, server->more_ports_));
    return out;
  };
  const std::string log_path = server->dir_ + "/server.log";
  for (const auto& step : prepare) {
    auto ran = Run(substitute(step), server->dir_, log_path, opt.unprivileged, opt.env);
    if (!ran) return Fail(Errorf("server {}: prepare: {}", opt.name, ran.error().Text()));
  }

  for (int attempt = 1;; ++attempt) {
    const std::size_t log_start = LogSize(log_path);
    auto pid = Spawn(substitute(opt.argv), server->dir_, log_path, *id, opt.env);
    if (!pid) return Fail(pid.error());
    server->pid_ = *pid;
    const bool may_retry = attempt < kPortAttempts;
    const auto deadline = Clock::now() + opt.ready_timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
        server->pid_ = -1;
        if (may_retry && SaysPortTaken(log_path, log_start)) break;
        return Fail(Errorf("server {}: exited ({}) before it listened on port {}; log:\n{}", opt.name,
                           DescribeStatus(status), server->port_, Tail(log_path)));
      }
      if (may_retry && SaysPortTaken(log_path, log_start)) {
        server->Stop();
        break;
      }
      if (Accepts(server->port_)) {
        if (!GroupListens(server->pid_, server->port_)) {
          server->Stop();
          if (!may_retry) {
            return Fail(
                Errorf("server {}: another program took port {} before it could listen", opt.name, server->port_));
          }
          break;
        }
        if (!opt.ready || opt.ready(server->port_)) return server;
      }
      if (Clock::now() >= deadline) {
        server->Stop();
        return Fail(Errorf("server {}: not ready on port {} after {} ms; log:\n{}", opt.name, server->port_,
                           opt.ready_timeout.count(), Tail(log_path)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (Status chosen = ChoosePorts(opt.more_ports, server->port_, server->more_ports_); !chosen) {
      return Fail(chosen.error());
    }
  }
}

ServerProcess::~ServerProcess() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ServerProcess::address() const { return fmt::format("127.0.0.1:{}", port_); }

std::string ServerProcess::Log() const { return Tail(dir_ + "/server.log", std::string::npos); }

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  EndGroup(pid_, options_.stop_signal, options_.stop_grace);
  pid_ = -1;
}

}  // namespace quillnest::persist::testing
