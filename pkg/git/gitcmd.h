// How the project starts one `git` command: the command context with its
// time limit and stop signal, the prepared command, the capture of its
// output, the small read operations (repository check, trimmed output,
// main branch) and opening a repository with the git library.
//
// Every command runs as "git -C <folder> <args...>" in that folder, with
// standard input at end of file and as the leader of a process group of its
// own, so that the limit or a stop kills git together with the ssh or
// credential-helper children it started. Folders are absolute paths; a
// folder that is empty, "." or begins with "-" is never handed to git.
//
// A repository's own config is not trusted: whoever can write a file in a
// checkout can write its .git/config, so no program it names runs when the
// program starts git (UntrustedRepoArgs, UntrustedRepoEnv). Programs the
// user named in the system or global config still run where git needs one
// (credential helpers, ssh, signing).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

struct git_repository;
struct git_commit;

namespace quillnest::util {
class ProcessCommand;
}  // namespace quillnest::util

namespace quillnest::git {

// The limit of every git command and of every wait on a library push or pull.
inline constexpr std::chrono::seconds kGitTimeout{120};

// A command context that ends after `limit` on `clock`, or earlier when
// `stop` ends (null: no stop signal). The release ends it and stops
// listening to `stop`; every caller releases once the command has finished.
std::pair<wendrel::concurrency::ContextPtr, wendrel::concurrency::CancelFunc> GitCtxWithTimeout(
    wendrel::concurrency::Duration limit, const wendrel::concurrency::ContextPtr& stop,
    wendrel::concurrency::Clock& clock);

// A prepared, not yet started "git -C <folder> <args...>", killed (with its
// process group) when `ctx` ends.
std::unique_ptr<util::ProcessCommand> GitCmd(const wendrel::concurrency::ContextPtr& ctx, const std::string& folder,
                                             const std::vector<std::string>& args);

// The "-c" options put before `args` (args[0] is the git subcommand):
// the repository's fsmonitor, hooks (unless `hooks` is set: the user turned
// them on in the program's settings), credential helpers, ssh command,
// askpass, ext transport, alternate-refs command and signing programs give
// way to empty or the user's own values; for the reading commands also
// the filter drivers the repository's config defines. `user_values` gives
// the user's system and global config as "key=value" entries (keys
// lowercased), read only for the commands that connect or sign.
std::vector<std::string> UntrustedRepoArgs(const std::vector<std::string>& args, bool hooks,
                                           const std::vector<std::string>& user_values,
                                           const std::vector<std::string>& repo_filter_keys);
// `args` with the flags that keep the reading commands from running a
// repository's external diff or text conversion.
std::vector<std::string> WithoutRepoDiffPrograms(std::vector<std::string> args);
// `args` as every git the program runs is given them: UntrustedRepoArgs
// (the user's values and the repository's filter drivers read as needed)
// then WithoutRepoDiffPrograms; config reads and writes see the config as
// it is.
std::vector<std::string> GuardedGitArgs(const wendrel::concurrency::ContextPtr& ctx, const std::string& folder,
                                        const std::vector<std::string>& args);
// This process's environment for a git child: never a terminal prompt, no
// askpass program, no proxy command taken from the repository.
std::vector<std::string> UntrustedRepoEnv();
// Whether git runs the repository's hooks: off unless the program's
// settings turn them on.
bool RepoHooksEnabled();

// What a run keeps of the child's output.
enum class Capture {
  kCombined,  // standard output and error in one text, in the order written
  kStdout,    // standard output; standard error kept apart
  kNone,      // nothing, only the outcome
};

struct RunOutput {
  std::string out;  // combined or standard output
  std::string err;  // standard error (Capture::kStdout only)
  bool started = false;
  zarvo::base::Status status;  // the start's or the wait's failure
};

// "git is not installed": git could not be started and no program of that
// name is on the search path.
extern const zarvo::base::Error& kErrGitNotInstalled;

// Starts `cmd`, reads its output as asked and waits for it. A start that
// fails because the program is nowhere on the search path fails with
// kErrGitNotInstalled; any other keeps the start's own error.
RunOutput RunCommand(util::ProcessCommand& cmd, Capture capture);

// A folder that git must not be given.
bool RefusedFolder(std::string_view folder);

// Whether "git rev-parse --git-dir" succeeds in `folder` within the limit
// (no stop signal). False without starting anything for a refused folder.
bool IsGitRepo(const std::string& folder, wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
// The same, but a git that cannot be started is an error (its start's),
// not a folder outside any repository.
zarvo::base::Result<bool> GitRepoCheck(const std::string& folder,
                                       wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());

// The command's standard output trimmed; empty when it cannot start, fails
// or is killed, and for a refused folder. Standard error is dropped.
std::string GitOutputDone(const wendrel::concurrency::ContextPtr& stop, const std::string& folder,
                          const std::vector<std::string>& args,
                          wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
// The same, untrimmed (for NUL-separated output).
std::string GitOutputRawDone(const wendrel::concurrency::ContextPtr& stop, const std::string& folder,
                             const std::vector<std::string>& args,
                             wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());

// The repository's main branch: the remote default's last segment, else
// init.defaultBranch, else "main".
std::string GitDefaultBranchDone(const wendrel::concurrency::ContextPtr& stop, const std::string& folder,
                                 wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());

// A repository opened with the git library at exactly its folder (no
// search upward); a linked worktree's folder opens the shared repository.
class Repository {
 public:
  static zarvo::base::Result<Repository> Open(const std::string& folder);
  Repository(Repository&& other) noexcept : repo_(std::exchange(other.repo_, nullptr)) {}
  Repository& operator=(Repository&& other) noexcept;
  ~Repository();
  git_repository* get() const { return repo_; }

 private:
  explicit Repository(git_repository* repo) : repo_(repo) {}
  git_repository* repo_ = nullptr;
};

// The 20 bytes of a hash as 40 lowercase hexadecimal digits.
std::string HashText(const unsigned char* bytes);
// A commit's parents' hashes, in its own parent order.
std::vector<std::string> ParentHashes(const git_commit* commit);

}  // namespace quillnest::git
