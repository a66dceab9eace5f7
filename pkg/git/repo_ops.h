// What the project's git calls do once their folder is chosen: history,
// diffs and blame; staging, commits, push and pull, branches and reset;
// stashes, remotes and configuration. Plain functions of a folder; the
// caller's choice of folder and its refusals live with the actor.
//
// Values that come from a request (branch, remote, revision, key) are
// placed where git reads them as values, never as options: after
// "--end-of-options", as an option's argument, or as paths after "--".
// Every command carries `stop` and the 120-second limit on `clock`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_part2.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

struct git_repository;

namespace quillnest::git {

using wendrel::concurrency::Clock;
using wendrel::concurrency::ContextPtr;

inline constexpr std::int32_t kDefaultLogLimit = 50;
inline constexpr std::string_view kDefaultRemote = "origin";
inline constexpr std::string_view kWorktreeCommitMessage = "worktree commit";

// History, newest first by committer time; `limit` below 1 means 50.
zarvo::base::Result<std::vector<domain::ProjectGitCommitInfo>> GitLog(const std::string& folder, std::int32_t limit);

// With a revision: git's diff of the working tree against it. Without: the
// uncommitted work of each changed path, its index blob against the file
// (a symbolic link compares its target text, as git stores it).
zarvo::base::Result<std::vector<std::string>> GitDiff(const ContextPtr& stop, const std::string& folder,
                                                      const std::string& file_path, const std::string& commit_hash,
                                                      Clock& clock);

// One entry per line of the file as it is now.
zarvo::base::Result<std::vector<domain::ProjectGitBlameLine>> GitBlame(const ContextPtr& stop,
                                                                       const std::string& folder,
                                                                       const std::string& file_path, Clock& clock);
// The entries of "blame --porcelain" output.
std::vector<domain::ProjectGitBlameLine> ParseBlamePorcelain(std::string_view out);
// A working file's content as git would store it: a symbolic link's target
// text, never the file it leads to; none for a missing file or a folder.
std::optional<std::string> WorkingContent(const std::string& path);

zarvo::base::Status GitAdd(const ContextPtr& stop, const std::string& folder, const std::vector<std::string>& paths,
                           Clock& clock);
// In a worktree: git's own commit (hooks and all), "worktree commit" for an
// empty message. Elsewhere: the index committed through the library with the
// configured identity and the message as given.
zarvo::base::Result<domain::ProjectGitCommitResp> GitCommitInWorktree(const ContextPtr& stop, const std::string& folder,
                                                                      const std::string& message, Clock& clock);
zarvo::base::Result<domain::ProjectGitCommitResp> GitCommitIndex(const std::string& folder, const std::string& message);
// The index of an open repository committed on HEAD with the configured
// identity; failures are the library's own texts.
zarvo::base::Result<domain::ProjectGitCommitResp> CommitIndexIn(git_repository* repo, const std::string& message);

// Pushes the current branch only; nothing to send fails "already
// up-to-date".
zarvo::base::Status GitPush(const ContextPtr& stop, const std::string& folder, const std::string& remote, Clock& clock);
// `in_worktree`: a pull that changes nothing succeeds; elsewhere it fails
// "already up-to-date". `settings` ("key=value") are given to each of its
// git commands with "-c", over the configuration (an address pinned for
// the remote's host, redirects off).
zarvo::base::Status GitPull(const ContextPtr& stop, const std::string& folder, const std::string& remote,
                            bool in_worktree, Clock& clock, const std::vector<std::string>& settings = {});
// The URL a fetch from `remote` reads, as git works it out: a configured
// remote's first URL, anything else as given, either rewritten by the
// "insteadOf" rules in force.
zarvo::base::Result<std::string> GitFetchURL(const ContextPtr& stop, const std::string& folder,
                                             const std::string& remote, Clock& clock);
zarvo::base::Result<std::vector<domain::ProjectGitBranchInfo>> GitBranches(const std::string& folder);
// Switches to (or, with `create`, makes and switches to) a local branch.
// Outside a worktree a working tree with unstaged changes is refused.
zarvo::base::Status GitCheckout(const ContextPtr& stop, const std::string& folder, const std::string& branch,
                                bool create, bool in_worktree, Clock& clock);
zarvo::base::Status GitReset(const ContextPtr& stop, const std::string& folder, const std::vector<std::string>& paths,
                             Clock& clock);

zarvo::base::Status GitStashSave(const ContextPtr& stop, const std::string& folder, const std::string& message,
                                 Clock& clock);
zarvo::base::Status GitStashPop(const ContextPtr& stop, const std::string& folder, std::int32_t index, Clock& clock);
zarvo::base::Status GitStashDrop(const ContextPtr& stop, const std::string& folder, std::int32_t index, Clock& clock);
// Empty on any failure.
std::vector<domain::ProjectGitStashInfo> GitStashList(const ContextPtr& stop, const std::string& folder, Clock& clock);

zarvo::base::Result<std::vector<domain::ProjectGitRemoteInfo>> GitRemoteList(const std::string& folder);
zarvo::base::Status GitRemoteAdd(const ContextPtr& stop, const std::string& folder, const std::string& name,
                                 const std::string& url, Clock& clock);
zarvo::base::Status GitRemoteRemove(const ContextPtr& stop, const std::string& folder, const std::string& name,
                                    Clock& clock);

// Empty for an unset key and on any failure.
std::string GitConfigGet(const ContextPtr& stop, const std::string& folder, const std::string& key, Clock& clock);
// Whether `key` is "section.name" without a subsection, git's letters.
bool ValidConfigKey(std::string_view key);
// The keys an agent may set: none of them names a program git runs.
bool AgentConfigKeyAllowed(std::string_view key);
// Whether `key` names a program git would run (or another config file,
// which could): hooks, fsmonitor, helpers, ssh, editors, pagers, aliases,
// signing and the like. Letter case is ignored.
bool ConfigKeyNamesProgram(std::string_view key);
// Who sets a key: an agent is limited to AgentConfigKeyAllowed, everyone
// but an administrator is refused the keys that name a program.
enum class ConfigSetter { kAgent, kAdministrator, kOther };
// Writes the repository's own configuration.
zarvo::base::Status GitConfigSet(const std::string& folder, const std::string& key, const std::string& value,
                                 bool global, ConfigSetter setter);

}  // namespace quillnest::git
