// The git command runner and the library's opening of a repository.
#include "pkg/git/gitcmd.h"

#include <fcntl.h>
#include <git2.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/util/command.h"
#include "wendrel/concurrency/blocking.h"
#include "zarvo/base/text.h"

namespace quillnest::git {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::string_view kGitProgram = "git";

// A path below which no hook can ever exist: hooks are looked up as
// <hooksPath>/<name>, and nothing lies below the null device.
constexpr std::string_view kNoHooksPath = "/dev/null";

// The subcommands that connect to a remote or may sign: only they read the
// user's own helpers, ssh command and signing programs.
constexpr std::array<std::string_view, 16> kUserProgramCommands = {
    "push",  "pull",   "fetch",       "clone",  "ls-remote", "remote", "submodule", "commit",
    "merge", "rebase", "cherry-pick", "revert", "tag",       "am",     "stash",     "commit-tree"};
// The subcommands that only read, for which git would run a repository's
// filter drivers on its own.
constexpr std::array<std::string_view, 9> kReadingCommands = {"status",   "diff", "log",      "show",      "blame",
                                                              "ls-files", "grep", "cat-file", "diff-files"};
// The reading subcommands that take diff options.
constexpr std::array<std::string_view, 5> kDiffCommands = {"diff", "log", "show", "diff-files", "diff-tree"};

// Programs git may run, pinned to the user's value or git's own default.
struct PinnedProgram {
  std::string_view key;  // lowercased, as `git config --list` prints it
  std::string_view fallback;
};
constexpr std::array<PinnedProgram, 6> kPinned = {{
    {"core.sshcommand", "ssh"},
    {"gpg.program", "gpg"},
    {"gpg.openpgp.program", "gpg"},
    {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"},
    {"gpg.ssh.defaultkeycommand", ""},
}};

template <std::size_t N>
bool OneOf(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Where the subcommand stands in `args`: after git's own options and the
// values of those that take one.
std::size_t SubcommandIndex(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with('-')) {
    const std::string& a = args[i];
    i += (a == "-c" || a == "-C" || a == "--git-dir" || a == "--work-tree" || a == "--namespace") ? 2 : 1;
  }
  return i;
}

std::string Subcommand(const std::vector<std::string>& args) {
  const std::size_t i = SubcommandIndex(args);
  return i < args.size() ? args[i] : std::string();
}

// The NUL-separated fields of a `git config -z` answer.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One `git config` read: standard output, empty when it fails (no such
// file or key). A config read runs no program of the config's.
std::string ConfigRead(const wc::ContextPtr& ctx, const std::string& dir, std::vector<std::string> args);

// The user's system and global config as "key=value" entries.
std::vector<std::string> UserConfigValues(const wc::ContextPtr& ctx) {
  std::vector<std::string> out;
  for (std::string_view scope : {"--system", "--global"}) {
    // "key\nvalue" entries; a key without a value has no newline.
    for (std::string& entry : SplitNul(ConfigRead(ctx, "/", {"config", "-z", std::string(scope), "--list"}))) {
      const std::size_t nl = entry.find('\n');
      if (nl == std::string::npos) continue;
      out.push_back(entry.substr(0, nl) + "=" + entry.substr(nl + 1));
    }
  }
  return out;
}

// The filter-driver program keys the config in force in `folder` defines.
std::vector<std::string> RepoFilterKeys(const wc::ContextPtr& ctx, const std::string& folder) {
  return SplitNul(ConfigRead(
      ctx, folder,
      {"-C", folder, "config", "-z", "--name-only", "--get-regexp", "^filter\\..*\\.(clean|smudge|process)$"}));
}

// Whether an executable file `program` is in a folder of the search path
// (or, for a name with a "/", at that path).
bool OnSearchPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

struct Pipe {
  int rd = -1;
  int wr = -1;
  ~Pipe() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    rd = fds[0];
    wr = fds[1];
    return true;
  }
  void CloseWrite() {
    if (wr >= 0) ::close(wr);
    wr = -1;
  }
};

// Reads both pipes to their ends without a thread per pipe.
void Drain(int out_fd, std::string& out, int err_fd, std::string& err) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> bufs{&out, &err};
  char buf[8192];
  for (;;) {
    int open = 0;
    for (const pollfd& p : fds) open += p.fd >= 0 ? 1 : 0;
    if (open == 0) return;
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        bufs[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      } else {
        fds[i].fd = -1;
      }
    }
  }
}

void InitLibrary() {
  static std::once_flag once;
  // The library stays initialised for the life of the process.
  std::call_once(once, [] { git_libgit2_init(); });
}

}  // namespace

std::pair<wc::ContextPtr, wc::CancelFunc> GitCtxWithTimeout(wc::Duration limit, const wc::ContextPtr& stop,
                                                            wc::Clock& clock) {
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), limit, clock);
  if (!stop) return {ctx, cancel};
  // The stop signal ends the command; a deadline of the stop's own context
  // does not shorten the limit.
  wc::Signal done = stop->Done();
  const wc::Signal::CallbackId id = done.OnNotify([cancel] { cancel(); });
  return {ctx, [done, id, cancel] {
            done.RemoveOnNotify(id);
            cancel();
          }};
}

namespace {

std::unique_ptr<util::ProcessCommand> PlainGitCmd(const wc::ContextPtr& ctx, const std::string& dir,
                                                  std::vector<std::string> args) {
  auto cmd = util::CommandContext(ctx, std::string(kGitProgram), std::move(args));
  cmd->dir = dir;
  cmd->stdin_fd = -1;  // the null device: a read ends at once
  cmd->new_process_group = true;
  cmd->env = UntrustedRepoEnv();
  return cmd;
}

std::string ConfigRead(const wc::ContextPtr& ctx, const std::string& dir, std::vector<std::string> args) {
  auto cmd = PlainGitCmd(ctx, dir, std::move(args));
  RunOutput r = RunCommand(*cmd, Capture::kStdout);
  return r.started && r.status ? std::move(r.out) : std::string();
}

}  // namespace

bool RepoHooksEnabled() { return config::Get().GitRunHooks; }

std::vector<std::string> UntrustedRepoArgs(const std::vector<std::string>& args, bool hooks,
                                           const std::vector<std::string>& user_values,
                                           const std::vector<std::string>& repo_filter_keys) {
  std::vector<std::string> out;
  auto set = [&](std::string_view key, std::string_view value) {
    out.push_back("-c");
    out.push_back(fmt::format("{}={}", key, value));
  };
  set("core.fsmonitor", "");
  set("core.askPass", "");
  set("core.alternateRefsCommand", "");
  set("protocol.ext.allow", "never");
  if (!hooks) set("core.hooksPath", kNoHooksPath);
  // An empty helper clears the list gathered so far, the repository's
  // included; the user's own are then given again, in their order.
  set("credential.helper", "");
  for (const std::string& kv : user_values) {
    const std::string_view key = std::string_view(kv).substr(0, kv.find('='));
    if (key.starts_with("credential.") && key.ends_with(".helper")) {
      out.push_back("-c");
      out.push_back(kv);
    }
  }
  for (const PinnedProgram& p : kPinned) {
    std::string value(p.fallback);
    for (const std::string& kv : user_values) {
      if (kv.size() > p.key.size() && kv.starts_with(p.key) && kv[p.key.size()] == '=') {
        value = kv.substr(p.key.size() + 1);
      }
    }
    set(p.key, value);
  }
  if (OneOf(std::string_view(Subcommand(args)), kReadingCommands)) {
    for (const std::string& key : repo_filter_keys) {
      // A name git would split elsewhere cannot be given on the command
      // line; it is left out.
      if (!key.empty() && key.find('=') == std::string::npos) set(key, "");
    }
  }
  return out;
}

std::vector<std::string> WithoutRepoDiffPrograms(std::vector<std::string> args) {
  const std::size_t i = SubcommandIndex(args);
  if (i >= args.size() || !OneOf(std::string_view(args[i]), kDiffCommands)) return args;
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, {"--no-ext-diff", "--no-textconv"});
  return args;
}

std::vector<std::string> UntrustedRepoEnv() {
  std::vector<std::string> env;
  bool proxy_given = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const std::string_view key = kv.substr(0, kv.find('='));
    if (key == "GIT_TERMINAL_PROMPT" || key == "GIT_ASKPASS" || key == "SSH_ASKPASS" || key == "SSH_ASKPASS_REQUIRE") {
      continue;
    }
    if (key == "GIT_PROXY_COMMAND") proxy_given = true;
    env.emplace_back(kv);
  }
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  env.emplace_back("GIT_ASKPASS=");
  env.emplace_back("SSH_ASKPASS=");
  env.emplace_back("SSH_ASKPASS_REQUIRE=never");
  // Set, even empty, the variable stands for every core.gitProxy; the
  // user's own stays.
  if (!proxy_given) env.emplace_back("GIT_PROXY_COMMAND=");
  return env;
}

std::vector<std::string> GuardedGitArgs(const wc::ContextPtr& ctx, const std::string& folder,
                                        const std::vector<std::string>& args) {
  const std::string sub = Subcommand(args);
  std::vector<std::string> full;
  // Reading or writing config runs nothing, and must see the repository's
  // values, not the ones put over them here.
  if (sub != "config") {
    const std::vector<std::string> user =
        OneOf(std::string_view(sub), kUserProgramCommands) ? UserConfigValues(ctx) : std::vector<std::string>{};
    const std::vector<std::string> filters =
        OneOf(std::string_view(sub), kReadingCommands) ? RepoFilterKeys(ctx, folder) : std::vector<std::string>{};
    full = UntrustedRepoArgs(args, RepoHooksEnabled(), user, filters);
  }
  for (std::string& a : WithoutRepoDiffPrograms(args)) full.push_back(std::move(a));
  return full;
}

std::unique_ptr<util::ProcessCommand> GitCmd(const wc::ContextPtr& ctx, const std::string& folder,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> full{"-C", folder};
  for (std::string& a : GuardedGitArgs(ctx, folder, args)) full.push_back(std::move(a));
  return PlainGitCmd(ctx, folder, std::move(full));
}

const zb::Error& kErrGitNotInstalled = *new zb::Error{"git is not installed"};

RunOutput RunCommand(util::ProcessCommand& cmd, Capture capture) {
  RunOutput r;
  Pipe out, err;
  if (capture != Capture::kNone) {
    if (!out.Open() || (capture == Capture::kStdout && !err.Open())) {
      r.status = zb::Fail(zb::Errorf("pipe: {}", std::strerror(errno)));
      return r;
    }
    cmd.stdout_fd = out.wr;
    cmd.stderr_fd = capture == Capture::kCombined ? out.wr : err.wr;
  }
  r.status = cmd.Start();
  out.CloseWrite();
  err.CloseWrite();
  if (!r.status) {
    if (!OnSearchPath(cmd.program)) r.status = zb::Fail(kErrGitNotInstalled);
    return r;
  }
  r.started = true;
  wc::BlockingScope blocking;  // the child's output and exit are waited for
  if (capture != Capture::kNone) Drain(out.rd, r.out, err.rd, r.err);
  r.status = cmd.Wait();
  return r;
}

bool RefusedFolder(std::string_view folder) { return folder.empty() || folder == "." || folder.starts_with('-'); }

bool IsGitRepo(const std::string& folder, wc::Clock& clock) {
  if (RefusedFolder(folder)) return false;
  auto [ctx, release] = GitCtxWithTimeout(kGitTimeout, nullptr, clock);
  auto cmd = GitCmd(ctx, folder, {"rev-parse", "--git-dir"});
  const RunOutput r = RunCommand(*cmd, Capture::kNone);
  release();
  return r.started && r.status.has_value();
}

zb::Result<bool> GitRepoCheck(const std::string& folder, wc::Clock& clock) {
  if (RefusedFolder(folder)) return false;
  auto [ctx, release] = GitCtxWithTimeout(kGitTimeout, nullptr, clock);
  auto cmd = GitCmd(ctx, folder, {"rev-parse", "--git-dir"});
  const RunOutput r = RunCommand(*cmd, Capture::kNone);
  release();
  if (!r.started) return zb::Fail(r.status.error());
  return r.status.has_value();
}

std::string GitOutputRawDone(const wc::ContextPtr& stop, const std::string& folder,
                             const std::vector<std::string>& args, wc::Clock& clock) {
  if (RefusedFolder(folder)) return {};
  auto [ctx, release] = GitCtxWithTimeout(kGitTimeout, stop, clock);
  auto cmd = GitCmd(ctx, folder, args);
  RunOutput r = RunCommand(*cmd, Capture::kStdout);
  release();
  if (!r.started || !r.status) return {};
  return std::move(r.out);
}

std::string GitOutputDone(const wc::ContextPtr& stop, const std::string& folder, const std::vector<std::string>& args,
                          wc::Clock& clock) {
  return std::string(zb::TrimSpace(GitOutputRawDone(stop, folder, args, clock)));
}

std::string GitDefaultBranchDone(const wc::ContextPtr& stop, const std::string& folder, wc::Clock& clock) {
  const std::string remote = GitOutputDone(stop, folder, {"symbolic-ref", "refs/remotes/origin/HEAD"}, clock);
  if (!remote.empty()) return remote.substr(remote.rfind('/') + 1);
  std::string configured = GitOutputDone(stop, folder, {"config", "init.defaultBranch"}, clock);
  if (!configured.empty()) return configured;
  return "main";
}

zb::Result<Repository> Repository::Open(const std::string& folder) {
  InitLibrary();
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    const git_error* e = git_error_last();
    return zb::Fail(zb::Error(e != nullptr && e->message != nullptr ? std::string(e->message)
                                                                    : fmt::format("open repository {}", folder)));
  }
  return Repository(repo);
}

Repository& Repository::operator=(Repository&& other) noexcept {
  if (this != &other) {
    if (repo_ != nullptr) git_repository_free(repo_);
    repo_ = std::exchange(other.repo_, nullptr);
  }
  return *this;
}

Repository::~Repository() {
  if (repo_ != nullptr) git_repository_free(repo_);
}

std::string HashText(const unsigned char* bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(40, '0');
  for (int i = 0; i < 20; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
  return out;
}

std::vector<std::string> ParentHashes(const git_commit* commit) {
  std::vector<std::string> out;
  const unsigned int n = git_commit_parentcount(commit);
  for (unsigned int i = 0; i < n; ++i) {
    const git_oid* id = git_commit_parent_id(commit, i);
    if (id != nullptr) out.push_back(HashText(id->id));
  }
  return out;
}

}  // namespace quillnest::git
