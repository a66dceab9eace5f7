// The runtime-state commit, the user snapshot with its reset and restore,
// and the clean-up of snapshots an interrupted merge left behind.
#include "pkg/actor/project/worktrees/metastate_commit.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/git/git_status.h"
#include "pkg/git/gitcmd.h"
#include "pkg/git/gitops.h"
#include "pkg/util/command.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;

namespace {

// Sets uncommitted work in the main repository aside before a merge and brings it back afterwards.
// EnsureMainRepoMergeable sorts the status into runtime-state paths, which it commits, and user
// paths, which SnapshotTree turns into a tree that is kept as a commit under a private ref before
// the folder is reset. RestoreAndPop returns to the original branch and lets
// RestoreWorkflowSnapshot write back the paths not changed since. Once the folder is reset the ref
// holds the user's work, so it is made before the reset and dropped only when nothing failed or
// was skipped.
std::string Trim(std::string_view s) { return std::string(zb::TrimSpace(s)); }

// With -z git ends each name with a NUL and leaves unusual names unquoted. The empty part after
// the last NUL is dropped: "a\0b\0" gives a and b.
std::vector<std::string> SplitZ(std::string_view out) {
  std::vector<std::string> names;
  for (std::string_view part : zb::Split(out, '\0')) {
    if (!part.empty()) names.emplace_back(part);
  }
  return names;
}

std::vector<std::string> Concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// `format` is filled in at run time and has room for one value, the cause's text. The cause itself
// stays attached to the new error.
zb::Error Wrap(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

}  // namespace

const std::vector<std::string>& RuntimeStatePaths() {
  // IsRuntimeStateRel spells out the same three places by hand, so a change here has to be made
  // there too.
  static const std::vector<std::string> kPaths = {".vadaduvaz/wiki/", ".vadaduvaz/graphs.json",
                                                  ".vadaduvaz/wiki-state.json"};
  return kPaths;
}

bool IsRuntimeStateRel(std::string_view rel) {
  std::string p(rel);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // The folder matches by itself or with a slash behind it, so ".vadaduvaz/wiki-old" is not
  // runtime state and stays a user path.
  return p == ".vadaduvaz/wiki" || p.starts_with(".vadaduvaz/wiki/") || p == ".vadaduvaz/graphs.json" ||
         p == ".vadaduvaz/wiki-state.json";
}

// An entry is two status letters, a space and the path: " M src/a.c" gives index ' ', worktree 'M'
// and the path from offset 3. A rename is followed by its source as a field of its own, so "R
// new\0old" becomes one entry with the paths new and old.
std::vector<StatusEntry> ParseStatusZ(std::string_view out) {
  while (!out.empty() && out.back() == '\0') out.remove_suffix(1);
  std::vector<StatusEntry> entries;
  if (out.empty()) return entries;
  const std::vector<std::string_view> fields = zb::Split(out, '\0');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    // Too short to hold the two letters and the space, and substr(3) would throw on it.
    if (f.size() < 3) continue;
    StatusEntry e{f[0], f[1], {std::string(f.substr(3))}};
    if (git::HasSourceField(e.index, e.worktree) && i + 1 < fields.size()) {
      if (!fields[i + 1].empty()) e.paths.emplace_back(fields[i + 1]);
      // The source field is stepped over even when it is empty; read as an entry, its first
      // letters would be taken for a status.
      ++i;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

MainRepoChanges SortChanges(const std::vector<StatusEntry>& entries) {
  MainRepoChanges out;
  std::set<std::string> seen;
  for (const StatusEntry& e : entries) {
    for (const std::string& p : e.paths) {
      // A path named by several entries is sorted once, by the first of them.
      if (!seen.insert(p).second) continue;
      // Runtime state is tested first, so an untracked wiki file is still committed. An untracked
      // file elsewhere goes into neither list and stays in the folder as it is.
      if (IsRuntimeStateRel(p)) {
        out.runtime.push_back(p);
      } else if (!(e.index == '?' && e.worktree == '?')) {
        out.user.push_back(p);
      }
    }
  }
  return out;
}

// The time limit holds for one command, so a chain of calls can take several times kGitTimeout.
zb::Result<std::string> MetaStateGit::Git(const std::string& folder, const std::vector<std::string>& args) {
  git::GitRunResult r = git::GitRunWithTimeout(git::kGitTimeout, nullptr, folder, args, clock_);
  if (!r.status) return zb::Fail(r.status.error());
  return std::move(r.output);
}

// Runs git with the entries of `set` ("NAME=value") in place of those of the same name. Only
// standard output is captured for the answer, since callers read it as names or a hash.
zb::Result<std::string> MetaStateGit::GitWithEnv(const std::string& folder, const std::vector<std::string>& set,
                                                 const std::vector<std::string>& args) {
  auto [ctx, release] = git::GitCtxWithTimeout(git::kGitTimeout, nullptr, clock_);
  auto cmd = git::GitCmd(ctx, folder, args);
  const auto named = [&set](std::string_view entry) {
    // The key keeps its '=': "GIT_INDEX_FILE=/x" gives "GIT_INDEX_FILE=", which cannot match a
    // variable whose name merely begins the same way.
    const std::string_view key = entry.substr(0, entry.find('=') + 1);
    return std::any_of(set.begin(), set.end(), [key](const std::string& s) { return s.starts_with(key); });
  };
  std::vector<std::string> env = cmd->env ? std::move(*cmd->env) : git::UntrustedRepoEnv();
  // The old values go first, because with two entries of one name it would depend on the reader
  // which of them counts.
  std::erase_if(env, named);
  env.insert(env.end(), set.begin(), set.end());
  cmd->env = std::move(env);
  git::RunOutput r = git::RunCommand(*cmd, git::Capture::kStdout);
  release();
  if (r.started && r.status) return std::move(r.out);
  // The message is the first line of the error output, or of the normal output if there was none,
  // or else the text of the run's status.
  std::string first = git::FirstLine(r.err.empty() ? r.out : r.err);
  if (first.empty() && !r.status) first = r.status.error().Text();
  return zb::Fail(zb::Errorf("git {}: {}", fmt::join(args, " "), first));
}

zb::Result<std::string> MetaStateGit::GitWithIndex(const std::string& folder, const std::string& index_file,
                                                   const std::vector<std::string>& args) {
  // The variable points this one command at another index file, so reads and staging go there and
  // the repository's own index is left alone.
  return GitWithEnv(folder, {"GIT_INDEX_FILE=" + index_file}, args);
}

zb::Result<std::string> MetaStateGit::GitAsSystem(const std::string& folder, const std::vector<std::string>& args) {
  // The environment outranks every config file, and leaves them as they are.
  const std::string name(kRuntimeAuthorName), email(kRuntimeAuthorEmail);
  return GitWithEnv(folder,
                    {"GIT_AUTHOR_NAME=" + name, "GIT_AUTHOR_EMAIL=" + email, "GIT_COMMITTER_NAME=" + name,
                     "GIT_COMMITTER_EMAIL=" + email},
                    args);
}

zb::Result<std::vector<StatusEntry>> MetaStateGit::Status(const std::string& root) {
  // -uall lists untracked files one by one. Without it git would name just their folder, and a
  // runtime file inside a wholly untracked folder would not be recognised.
  zb::Result<std::string> out = Git(root, {"status", "-z", "--porcelain", "-uall"});
  if (!out) return zb::Fail(Wrap("check main repo state before merge: {}", out.error()));
  return ParseStatusZ(*out);
}

zb::Status MetaStateGit::CommitRuntimePaths(const std::string& repo, const std::vector<std::string>& paths,
                                            std::string_view message) {
  if (paths.empty()) return {};
  zb::Result<std::string> status = Git(repo, Concat({"status", "-z", "--porcelain", "-uall", "--"}, paths));
  if (!status) return zb::Fail(Wrap("inspect runtime state: {}", status.error()));
  // Built from what git reports and not from `paths`, since git add fails on a path that matches
  // nothing, such as a runtime file that was never made.
  std::vector<std::string> changed;
  std::set<std::string> seen;
  for (const StatusEntry& e : ParseStatusZ(*status)) {
    for (const std::string& p : e.paths) {
      if (seen.insert(p).second) changed.push_back(p);
    }
  }
  if (changed.empty()) return {};
  if (zb::Result<std::string> r = Git(repo, Concat({"add", "-A", "--"}, changed)); !r) {
    return zb::Fail(Wrap("stage runtime state: {}", r.error()));
  }
  // The -c settings hold for this command alone and leave the repository's config as it is. The
  // paths after "--" limit the commit to the runtime state, so other work already staged stays out
  // of it.
  zb::Result<std::string> r =
      Git(repo, Concat({"-c", fmt::format("user.name={}", kRuntimeAuthorName), "-c",
                        fmt::format("user.email={}", kRuntimeAuthorEmail), "-c", "commit.gpgsign=false", "commit",
                        "--no-verify", "-m", std::string(message), "--"},
                       changed));
  // Finding nothing to commit is success: the state is already in HEAD.
  if (!r && r.error().Text().find("nothing to commit") == std::string::npos) {
    return zb::Fail(Wrap("commit runtime state: {}", r.error()));
  }
  return {};
}

zb::Result<std::string> MetaStateGit::SnapshotTree(const std::string& root, const std::vector<std::string>& user) {
  // Staging into the real index would keep only the staged side of a path
  // that was edited again after staging; a copy of the index takes the
  // working copy of every user path and leaves the real one alone.
  zb::Result<std::string> index = Git(root, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!index) return zb::Fail(index.error());
  const std::string real = Trim(*index);
  // Lies next to the real index, with the process id in its name so that two processes do not
  // share one copy.
  const std::string temp = fmt::format("{}.quillnest-snapshot-{}", real, ::getpid());
  std::error_code ec;
  fs::copy_file(real, temp, fs::copy_options::overwrite_existing, ec);
  // A repository in which nothing was ever staged has no index file, and git then starts from an
  // empty one. A copy that fails although the file exists ends the snapshot.
  if (ec && fs::exists(real)) return zb::Fail(zb::Errorf("copy index: {}", ec.message()));
  // Deletes the copy on every return from here on, failed git calls included.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove{temp};
  // A path gone from both the index and the folder (a rename's source) is
  // already as the snapshot wants it, and git refuses to add it.
  zb::Result<std::string> indexed = GitWithIndex(root, temp, Concat({"ls-files", "-z", "--"}, user));
  if (!indexed) return zb::Fail(indexed.error());
  const std::vector<std::string> in_index = SplitZ(*indexed);
  const std::set<std::string> known(in_index.begin(), in_index.end());
  std::vector<std::string> stage;
  for (const std::string& p : user) {
    std::error_code ec;
    // Looks at the entry itself and does not follow links, so a symlink whose target is gone still
    // counts as present and is staged.
    if (known.contains(p) || fs::symlink_status(fs::path(root) / p, ec).type() != fs::file_type::not_found) {
      stage.push_back(p);
    }
  }
  // git add -A with no path after "--" would stage the whole folder, untracked files included.
  if (!stage.empty()) {
    if (zb::Result<std::string> r = GitWithIndex(root, temp, Concat({"add", "-A", "--"}, stage)); !r) {
      return zb::Fail(zb::Error::Wrap(
          fmt::format("stage user changes before snapshot ({}): {}", fmt::join(stage, ", "), r.error().Text()),
          r.error()));
    }
  }
  zb::Result<std::string> tree = GitWithIndex(root, temp, {"write-tree"});
  if (!tree) return zb::Fail(Wrap("write snapshot tree: {}", tree.error()));
  return Trim(*tree);
}

zb::Status MetaStateGit::EnsureMainRepoMergeable(const std::string& root, std::string_view snapshot_id,
                                                 SnapshotResult& out) {
  out = {};
  zb::Result<std::vector<StatusEntry>> status = Status(root);
  if (!status) return zb::Fail(status.error());
  // Failing to name the branch is not an error: orig_branch stays empty, and RestoreAndPop then
  // leaves the branch alone.
  if (zb::Result<std::string> b = Git(root, {"rev-parse", "--abbrev-ref", "HEAD"}); b) {
    out.orig_branch = Trim(*b);
  }
  if (status->empty()) return {};
  const MainRepoChanges changes = SortChanges(*status);
  if (!changes.user.empty()) {
    zb::Result<std::string> tree = SnapshotTree(root, changes.user);
    if (!tree) return zb::Fail(tree.error());
    zb::Result<std::string> head_tree = Git(root, {"rev-parse", "HEAD^{tree}"});
    if (!head_tree) return zb::Fail(Wrap("resolve HEAD tree: {}", head_tree.error()));
    // The changes cancel out, for example an edit that was staged and then undone in the folder.
    // There is nothing to keep, so the paths are reset and no ref is made.
    if (*tree == Trim(*head_tree)) {
      if (zb::Status st = ResetSnapshotPaths(root, changes.user); !st) {
        return zb::Fail(Wrap("reset no-op user changes: {}", st.error()));
      }
    } else {
      // A private ref is never signed: a signing setting would only make
      // the merge fail where no key is at hand.
      zb::Result<std::string> commit =
          GitAsSystem(root, {"commit-tree", "--no-gpg-sign", *tree, "-p", "HEAD", "-m", std::string(kSnapshotMessage)});
      if (!commit) return zb::Fail(Wrap("create snapshot commit: {}", commit.error()));
      const std::string ref = fmt::format("{}{}", kSnapshotRefPrefix, snapshot_id);
      if (zb::Result<std::string> r = Git(root, {"update-ref", ref, Trim(*commit)}); !r) {
        return zb::Fail(zb::Error::Wrap(fmt::format("create snapshot ref {}: {}", ref, r.error().Text()), r.error()));
      }
      // Set before the reset, so the caller knows where the work is even when the reset fails.
      out.ref = ref;
      if (zb::Status st = ResetSnapshotPaths(root, changes.user); !st) {
        return zb::Fail(Wrap("reset working tree after snapshot: {}", st.error()));
      }
    }
  }
  // Comes after the user paths have been saved and reset, so a failed snapshot returns before any
  // commit is made on the branch.
  if (!changes.runtime.empty()) {
    if (zb::Status st = CommitRuntimePaths(root, changes.runtime, kReconcileMessage); !st) {
      return zb::Fail(Wrap("reconcile runtime state before merge: {}", st.error()));
    }
  }
  return {};
}

// Puts the paths back to what HEAD has, in the index and the folder, and deletes those HEAD does
// not know. User work has to be saved before this is called.
zb::Status MetaStateGit::ResetSnapshotPaths(const std::string& repo, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  zb::Result<std::string> listed = Git(repo, Concat({"ls-tree", "-r", "-z", "--name-only", "HEAD", "--"}, paths));
  if (!listed) return zb::Fail(Wrap("list HEAD paths for cleanup: {}", listed.error()));
  const std::vector<std::string> names = SplitZ(*listed);
  const std::set<std::string> at_head(names.begin(), names.end());
  std::vector<std::string> tracked, fresh;
  // The two kinds need different commands, because a checkout from HEAD fails on a path HEAD
  // lacks. After a staged rename of a to b, a is checked out again and b is removed.
  for (const std::string& p : paths) (at_head.contains(p) ? tracked : fresh).push_back(p);
  if (!tracked.empty()) {
    if (zb::Result<std::string> r = Git(repo, Concat({"checkout", "HEAD", "--"}, tracked)); !r) {
      return zb::Fail(Wrap("reset tracked paths: {}", r.error()));
    }
  }
  if (!fresh.empty()) {
    // A new path deleted again from the folder is only in the index;
    // --ignore-unmatch also lets one that is in neither pass.
    if (zb::Result<std::string> r = Git(repo, Concat({"rm", "-f", "-q", "--ignore-unmatch", "--"}, fresh)); !r) {
      return zb::Fail(Wrap("remove new staged paths: {}", r.error()));
    }
  }
  return {};
}

// Answers true when nothing is left to restore: there was no ref, or it has been deleted. On false
// the ref was not removed, and a later call can try it again.
bool MetaStateGit::RestoreWorkflowSnapshot(const std::string& root, const std::string& ref) {
  if (ref.empty()) return true;
  auto error = [&](std::string_view message, const zb::Error& e, const std::string& sha = {}) {
    if (!log_) return;
    if (sha.empty()) {
      log_->Error(message, {"error", e.Text(), "snapRef", ref});
    } else {
      log_->Error(message, {"error", e.Text(), "snapRef", ref, "sha", sha});
    }
  };
  zb::Result<std::string> resolved = Git(root, {"rev-parse", ref});
  if (!resolved) {
    error("project: resolve snapshot ref failed; ref retained for manual recovery", resolved.error());
    return false;
  }
  const std::string sha = Trim(*resolved);
  // Rename detection would name only a renamed path's new side, and the
  // restore would then leave the old one behind.
  zb::Result<std::string> listed = Git(root, {"diff", "-z", "--no-renames", "--name-only", sha + "^", sha});
  if (!listed) {
    error("project: list snapshot paths failed; ref retained for manual recovery", listed.error(), sha);
    return false;
  }
  const std::vector<std::string> paths = SplitZ(*listed);
  auto drop_ref = [&](std::string_view message) {
    if (zb::Result<std::string> r = Git(root, {"update-ref", "-d", ref}); !r) {
      error(message, r.error());
      return false;
    }
    return true;
  };
  // The snapshot commit equals its parent, so the ref holds no work and can go at once.
  if (paths.empty()) return drop_ref("project: delete empty snapshot ref failed");
  zb::Result<std::string> head = Git(root, {"rev-parse", "HEAD"});
  if (!head) {
    error("project: resolve current HEAD for snapshot restore; ref retained", head.error());
    return false;
  }
  // Lists the snapshot's paths that differ between its parent and the present HEAD. If a.c was v1
  // at the parent and the merge brought v2, a.c is named here, and writing the snapshot's version
  // over it would undo the merge's change.
  zb::Result<std::string> guard =
      Git(root, Concat({"diff", "-z", "--no-renames", "--name-only", sha + "^", Trim(*head), "--"}, paths));
  if (!guard) {
    error("project: snapshot conflict guard failed; ref retained for manual recovery", guard.error(), sha);
    return false;
  }
  const std::vector<std::string> moved = SplitZ(*guard);
  std::set<std::string> skip(moved.begin(), moved.end());
  // A path with uncommitted changes now holds newer work than the snapshot
  // (a ref kept by an earlier restore is restored again later): it is
  // skipped like a conflict instead of being written over.
  zb::Result<std::string> now = Git(root, Concat({"status", "-z", "--porcelain", "-uall", "--"}, paths));
  if (!now) {
    error("project: snapshot conflict guard failed; ref retained for manual recovery", now.error(), sha);
    return false;
  }
  // Takes in both sides of a rename, so neither the old nor the new path is written over.
  for (const StatusEntry& e : ParseStatusZ(*now)) skip.insert(e.paths.begin(), e.paths.end());
  std::vector<std::string> restore;
  bool skipped = false;
  // A conflict holds back its own path only; the others are still restored.
  for (const std::string& p : paths) {
    if (skip.contains(p)) {
      skipped = true;
      if (log_)
        log_->Warn("project: snapshot path conflicts with merge; skipping and retaining ref",
                   {"path", p, "snapRef", ref});
    } else {
      restore.push_back(p);
    }
  }
  if (!restore.empty()) {
    // A path the user had deleted is in the list of changes but not in the snapshot's tree. A
    // checkout would fail on it, so such paths are split off and removed instead.
    zb::Result<std::string> held = Git(root, Concat({"ls-tree", "-r", "-z", "--name-only", sha, "--"}, restore));
    if (!held) {
      error("project: list snapshot tree paths failed; ref retained for manual recovery", held.error(), sha);
      return false;
    }
    const std::vector<std::string> names = SplitZ(*held);
    const std::set<std::string> in_snapshot(names.begin(), names.end());
    std::vector<std::string> write, gone;
    for (const std::string& p : restore) (in_snapshot.contains(p) ? write : gone).push_back(p);
    if (!write.empty()) {
      if (zb::Result<std::string> r = Git(root, Concat({"checkout", sha, "--"}, write)); !r) {
        error("project: restore snapshot paths failed; ref retained for manual recovery", r.error(), sha);
        return false;
      }
    }
    if (!gone.empty()) {
      if (zb::Result<std::string> r = Git(root, Concat({"rm", "-f", "-q", "--ignore-unmatch", "--"}, gone)); !r) {
        error("project: restore snapshot deletions failed; ref retained for manual recovery", r.error(), sha);
        return false;
      }
    }
    // The checkout and the removal above also change the index. This takes the paths out of it
    // again, so the work comes back unstaged, and a file HEAD does not have comes back untracked.
    if (zb::Result<std::string> r = Git(root, Concat({"reset", "-q", "HEAD", "--"}, restore)); !r) {
      error("project: unstage restored snapshot paths failed", r.error(), sha);
      return false;
    }
  }
  // The ref still holds the only saved version of the skipped paths.
  if (skipped) return false;
  return drop_ref("project: delete snapshot ref after restore failed");
}

void MetaStateGit::RestoreAndPop(const std::string& root, const std::string& orig_branch, const std::string& ref) {
  // "HEAD" is what git prints in place of a branch name when the head is detached, and then there
  // is no branch to go back to.
  if (!orig_branch.empty() && orig_branch != "HEAD") {
    std::string current;
    // If the lookup fails, `current` stays empty, differs from the branch wanted and so leads to
    // the checkout.
    if (zb::Result<std::string> b = Git(root, {"rev-parse", "--abbrev-ref", "HEAD"}); b) current = Trim(*b);
    if (current != orig_branch) {
      // A failed checkout is logged and the restore still runs on the branch at hand; its guard
      // compares against whatever HEAD is then.
      if (zb::Result<std::string> r = Git(root, {"checkout", "-q", orig_branch, "--"}); !r && log_) {
        log_->Error("project: restore original branch failed after merge; staying on base branch",
                    {"origBranch", orig_branch, "error", r.error().Text()});
      }
    }
  }
  (void)RestoreWorkflowSnapshot(root, ref);
}

// Tries each ref whatever became of the ones before it. A ref that cannot be restored in full is
// retained and turns up again on the next call.
void MetaStateGit::PreflightOrphanWorkflowSnapshots(const std::string& root) {
  zb::Result<std::string> listed =
      Git(root, {"for-each-ref", "--format=%(refname)", fmt::format("{}*", kSnapshotRefPrefix)});
  if (!listed) {
    if (log_) log_->Error("project: list orphan workflow snapshot refs failed", {"error", listed.error().Text()});
    return;
  }
  const std::string refs = Trim(*listed);
  for (std::string_view line : zb::Split(refs, '\n')) {
    const std::string ref = Trim(line);
    if (ref.empty()) continue;
    if (log_) log_->Info("project: restoring orphaned workflow snapshot", {"snapRef", ref});
    (void)RestoreWorkflowSnapshot(root, ref);
  }
}

// Takes the runtime state from ORIG_HEAD, the commit the branch was on before the merge, and folds
// it into the merge commit. It has to run while that merge is still HEAD, and before another
// command moves ORIG_HEAD.
zb::Status MetaStateGit::RestoreRuntimeState(const std::string& folder, std::string_view label) {
  bool any = false;
  for (const std::string& spec : RuntimeStatePaths()) {
    // One checkout for each path, because a single command naming all of them would fail as a
    // whole if one were missing from ORIG_HEAD.
    git::GitRunResult r =
        git::GitRunWithTimeout(git::kGitTimeout, nullptr, folder, {"checkout", "ORIG_HEAD", "--", spec}, clock_);
    if (r.status) {
      any = true;
      continue;
    }
    const std::string_view no_match = "did not match any file";
    // The state before the merge had no such path, so it stays as the merge left it. Any other
    // failure ends the restore.
    if (r.output.find(no_match) != std::string::npos || r.status.error().Text().find(no_match) != std::string::npos) {
      continue;
    }
    return zb::Fail(zb::Error::Wrap(
        fmt::format("{}: checkout ORIG_HEAD for {}: {}", label, zb::Quote(spec), r.status.error().Text()),
        r.status.error()));
  }
  if (!any) return {};
  // The results are ignored, since adding a path that does not exist fails; the comparison below
  // decides whether anything is staged.
  for (const std::string& spec : RuntimeStatePaths()) (void)Git(folder, {"add", "--", spec});
  // With --quiet git succeeds when the index equals HEAD, so success here means there is nothing
  // to amend.
  if (Git(folder, {"diff", "--cached", "--quiet"})) return {};
  if (zb::Result<std::string> r = GitAsSystem(folder, {"commit", "--amend", "--no-edit"}); !r) {
    return zb::Fail(zb::Error::Wrap(
        fmt::format("{}: amend merge commit with runtime state: {}", label, r.error().Text()), r.error()));
  }
  return {};
}

}  // namespace quillnest::project
