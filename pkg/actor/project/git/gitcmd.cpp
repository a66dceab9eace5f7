// The git command runner and the library's opening of a repository.
#include "pkg/actor/project/git/gitcmd.h"

#include <fcntl.h>
#include <git2.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "pkg/util/command.h"
#include "wendrel/concurrency/blocking.h"
#include "zarvo/base/text.h"

namespace quillnest::project::git {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::string_view kGitProgram = "git";

// Owns both ends of one pipe. A value of -1 marks an end as not open, so the destructor closes
// just what is still held, whichever return RunCommand takes.
struct Pipe {
  int rd = -1;
  int wr = -1;
  ~Pipe() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
  bool Open() {
    int fds[2];
    // O_CLOEXEC keeps these descriptors from leaking into other programs the process starts. A
    // leaked write end would hold the pipe open, and Drain would not see its end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    rd = fds[0];
    wr = fds[1];
    return true;
  }
  void CloseWrite() {
    if (wr >= 0) ::close(wr);
    // Resetting to -1 keeps the destructor from closing the same number again, which by then could
    // belong to another open file.
    wr = -1;
  }
};

// Reads both pipes to their ends without a thread per pipe.
void Drain(int out_fd, std::string& out, int err_fd, std::string& err) {
  // With Capture::kCombined the second pipe was never opened, so err_fd is -1 here. poll skips
  // negative descriptors and the count below ignores them, so one loop serves both capture modes.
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
      // Reading on any event, not just POLLIN, matters at the end: a hang-up can arrive without
      // POLLIN, and read then returns the remaining bytes or 0. Reading both pipes in turn also
      // keeps a child from blocking on a full error pipe while only its output is read.
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        bufs[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      } else {
        // End of file or a hard read error retires this pipe; the loop returns once both are -1.
        // The descriptor itself is closed later by its Pipe.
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
  // The context hangs off Background and not off `stop`, so only the callback below links the two.
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), limit, clock);
  if (!stop) return {ctx, cancel};
  // The stop signal ends the command; a deadline of the stop's own context
  // does not shorten the limit.
  wc::Signal done = stop->Done();
  // The returned function undoes this registration before it cancels. It must run once the command
  // is over, and not earlier, because it also ends the context the command runs under.
  const wc::Signal::CallbackId id = done.OnNotify([cancel] { cancel(); });
  return {ctx, [done, id, cancel] {
            done.RemoveOnNotify(id);
            cancel();
          }};
}

std::unique_ptr<util::ProcessCommand> GitCmd(const wc::ContextPtr& ctx, const std::string& folder,
                                             const std::vector<std::string>& args) {
  // The folder option has to come before the subcommand: {"rev-parse", "--git-dir"} on /p becomes
  // -C /p rev-parse --git-dir.
  std::vector<std::string> full{"-C", folder};
  full.insert(full.end(), args.begin(), args.end());
  auto cmd = util::CommandContext(ctx, std::string(kGitProgram), std::move(full));
  cmd->dir = folder;
  cmd->stdin_fd = -1;  // the null device: a read ends at once
  cmd->new_process_group = true;
  return cmd;
}

RunOutput RunCommand(util::ProcessCommand& cmd, Capture capture) {
  RunOutput r;
  Pipe out, err;
  if (capture != Capture::kNone) {
    if (!out.Open() || (capture == Capture::kStdout && !err.Open())) {
      r.status = zb::Fail(zb::Errorf("pipe: {}", std::strerror(errno)));
      return r;
    }
    cmd.stdout_fd = out.wr;
    // In combined mode both streams share one pipe, so error text lands in r.out in the order it
    // was written and r.err stays empty.
    cmd.stderr_fd = capture == Capture::kCombined ? out.wr : err.wr;
  }
  r.status = cmd.Start();
  // The parent must drop its write ends before draining. While it held them, the pipes would never
  // reach their end and Drain would wait forever. This also runs when Start failed.
  out.CloseWrite();
  err.CloseWrite();
  if (!r.status) return r;
  r.started = true;
  wc::BlockingScope blocking;  // the child's output and exit are waited for
  // Draining comes before Wait: a child that fills a pipe nobody reads blocks and never exits.
  if (capture != Capture::kNone) Drain(out.rd, r.out, err.rd, r.err);
  r.status = cmd.Wait();
  return r;
}

// An empty name or "." would mean whatever folder the process happens to be in, and a leading '-'
// could be taken for an option. Callers get "no repository" or empty output instead of a git run.
bool RefusedFolder(std::string_view folder) { return folder.empty() || folder == "." || folder.starts_with('-'); }

bool IsGitRepo(const std::string& folder, wc::Clock& clock) {
  if (RefusedFolder(folder)) return false;
  auto [ctx, release] = GitCtxWithTimeout(kGitTimeout, nullptr, clock);
  // Git searches parent folders here, so a subfolder of a work tree counts too, unlike
  // Repository::Open, which takes the exact folder.
  auto cmd = GitCmd(ctx, folder, {"rev-parse", "--git-dir"});
  const RunOutput r = RunCommand(*cmd, Capture::kNone);
  release();
  return r.started && r.status.has_value();
}

std::string GitOutputRawDone(const wc::ContextPtr& stop, const std::string& folder,
                             const std::vector<std::string>& args, wc::Clock& clock) {
  if (RefusedFolder(folder)) return {};
  auto [ctx, release] = GitCtxWithTimeout(kGitTimeout, stop, clock);
  auto cmd = GitCmd(ctx, folder, args);
  RunOutput r = RunCommand(*cmd, Capture::kStdout);
  release();
  // A refused folder, a failed start and a non-zero exit all give the same empty text, so callers
  // cannot tell them from a command that printed nothing.
  if (!r.started || !r.status) return {};
  return std::move(r.out);
}

std::string GitOutputDone(const wc::ContextPtr& stop, const std::string& folder, const std::vector<std::string>& args,
                          wc::Clock& clock) {
  // The copy is made while the temporary raw output is still alive. Trimming removes the newline
  // git prints after a value.
  return std::string(zb::TrimSpace(GitOutputRawDone(stop, folder, args, clock)));
}

std::string GitDefaultBranchDone(const wc::ContextPtr& stop, const std::string& folder, wc::Clock& clock) {
  const std::string remote = GitOutputDone(stop, folder, {"symbolic-ref", "refs/remotes/origin/HEAD"}, clock);
  // "refs/remotes/origin/main" gives "main". Without a slash, rfind returns npos, npos + 1 wraps
  // to 0 and the whole text is kept.
  if (!remote.empty()) return remote.substr(remote.rfind('/') + 1);
  std::string configured = GitOutputDone(stop, folder, {"config", "init.defaultBranch"}, clock);
  if (!configured.empty()) return configured;
  return "main";
}

zb::Result<Repository> Repository::Open(const std::string& folder) {
  InitLibrary();
  git_repository* repo = nullptr;
  // NO_SEARCH stops the library from walking up to a repository in a parent folder.
  if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    const git_error* e = git_error_last();
    return zb::Fail(zb::Error(e != nullptr && e->message != nullptr ? std::string(e->message)
                                                                    : fmt::format("open repository {}", folder)));
  }
  return Repository(repo);
}

Repository& Repository::operator=(Repository&& other) noexcept {
  if (this != &other) {
    // The handle held so far is freed before the other's is taken over; the exchange leaves the
    // source null, so its destructor frees nothing.
    if (repo_ != nullptr) git_repository_free(repo_);
    repo_ = std::exchange(other.repo_, nullptr);
  }
  return *this;
}

Repository::~Repository() {
  if (repo_ != nullptr) git_repository_free(repo_);
}

// Expects at least 20 readable bytes and writes two lowercase digits for each, high half first:
// 0xa7 becomes "a7".
std::string HashText(const unsigned char* bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(40, '0');
  for (int i = 0; i < 20; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
  return out;
}

// Keeps the commit's own parent order; a root commit gives an empty list.
std::vector<std::string> ParentHashes(const git_commit* commit) {
  std::vector<std::string> out;
  const unsigned int n = git_commit_parentcount(commit);
  for (unsigned int i = 0; i < n; ++i) {
    const git_oid* id = git_commit_parent_id(commit, i);
    if (id != nullptr) out.push_back(HashText(id->id));
  }
  return out;
}

}  // namespace quillnest::project::git
