// The checks of a copy into a worktree: source, destination, overwrite.
#include "pkg/actor/project/worktrees/worktree_copy_scope.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "pkg/fileops/listing.h"
#include "pkg/git/gitcmd.h"
#include "pkg/git/gitops.h"
#include "pkg/util/command.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

// Checks run from cheap to costly: the text of the path first, then the real root, then an lstat
// of the path one element at a time. ValidateCopySource ends by resolving the whole path and
// testing the result again, because it returns that path, while ValidateCopyDest stops after the
// walk, since a destination need not exist yet. CopyDestRel only computes names, and
// CheckOverwriteSafe asks git and then the disk whether the worktree has something of its own at
// the destination. Refusals and failures both come back as errors; only CheckOverwriteSafe also
// has a plain "no".
zb::Error CopySysError(std::string_view op, std::string_view path, int err) {
  return zb::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

zb::Error WrapCopyCheck(std::string text, const zb::Error& cause) {
  return zb::Error::Wrap(std::move(text) + ": " + cause.Text(), cause);
}

// Holds only for a cleaned path, where any ".." left over stands at the front. A name such as
// "..foo" is no escape, hence the test for "../" and not for "..".
bool CopyEscapes(std::string_view cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

// Empty and "." elements are dropped, so "a//b/./c" gives a, b, c, and "." gives an empty list.
std::vector<std::string> CopyPathElements(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // After a trailing slash `start` equals the size: for "a/" the second round starts at 2, reads
  // an empty element and ends.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view e =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!e.empty() && e != ".") out.emplace_back(e);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Gives the first match, or null when there is none. The pointer is to an element of `elements`
// and lives no longer than that vector.
const std::string* ExcludedElement(const std::vector<std::string>& elements) {
  for (const std::string& e : elements) {
    if (CopyExcludedNames().contains(e)) return &e;
  }
  return nullptr;
}

// Every link of the path resolved; errno on failure.
zb::Result<std::string> CopyRealPath(const std::string& path, int& err) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    // errno is saved before the message is built, since later library calls may change it; callers
    // tell a missing path from other failures by it.
    err = errno;
    return zb::Fail(CopySysError("realpath", path, err));
  }
  err = 0;
  return util::CleanSlashPath(buf);
}

std::string CopyJoin(std::string_view root, std::string_view rel) {
  return util::CleanSlashPath(std::string(root) + "/" + std::string(rel));
}

// The prefixes of `rel` below `root`, read without following links: a link
// or an entry that is neither folder nor file is refused; a missing one
// ends the walk.
zb::Status WalkNoLinks(const std::string& root, const std::vector<std::string>& elements, std::string_view stat_fail,
                       std::string_view link_found) {
  std::string prefix = root;
  for (const std::string& e : elements) {
    // A root of "/" gets no second slash. With root "/m" and elements a, b the walk looks at
    // "/m/a" and then "/m/a/b"; the root itself is not looked at.
    prefix = prefix == "/" ? "/" + e : prefix + "/" + e;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      // Nothing can exist below a missing entry, so the rest needs no look. A new destination
      // passes this way; a missing source is reported later, by the realpath step.
      if (errno == ENOENT) return {};
      return zb::Fail(
          WrapCopyCheck(fmt::format(fmt::runtime(stat_fail), zb::Quote(prefix)), CopySysError("lstat", prefix, errno)));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return zb::Fail(zb::Error(fmt::format(fmt::runtime(link_found), zb::Quote(prefix))));
    }
  }
  return {};
}

// Runs git in `folder` and says whether it exited 0 (true) or 1 (false);
// any other outcome is an error with the trimmed combined output.
zb::Result<bool> GitZeroOrOne(const wc::ContextPtr& stop, const std::string& folder,
                              const std::vector<std::string>& args, std::string_view what, wc::Clock& clock) {
  auto [ctx, release] = git::GitCtxWithTimeout(git::kGitTimeout, stop, clock);
  std::unique_ptr<util::ProcessCommand> cmd = git::GitCmd(ctx, folder, args);
  git::RunOutput r = git::RunCommand(*cmd, git::Capture::kCombined);
  release();
  if (r.status) return true;
  // Exit code 1 counts as "no" only if the process ran at all; a failed start or a timeout must
  // not be read as an answer.
  if (r.started && cmd->ExitCode() == 1) return false;
  return zb::Fail(WrapCopyCheck(fmt::format("{} failed: {}", what, zb::TrimSpace(r.out)), r.status.error()));
}

}  // namespace

const std::set<std::string, std::less<>>& CopyExcludedNames() {
  // Built once on first use and never deleted, so the returned reference stays valid until the
  // process ends, even during static destruction.
  static const auto* const kSet = [] {
    auto* s = new std::set<std::string, std::less<>>(fileops::DefaultSkipSet());
    s->insert({"target", "venv", ".venv", "site-packages", ".tox", ".mypy_cache", ".pytest_cache", ".gradle"});
    return s;
  }();
  return *kSet;
}

zb::Result<std::string> ValidateCopySource(const std::string& main_root, std::string_view source) {
  if (source.starts_with('/')) return zb::Fail(zb::Errorf("copy source must be relative: {}", zb::Quote(source)));
  const std::string cleaned = util::CleanSlashPath(source);
  if (CopyEscapes(cleaned)) return zb::Fail(zb::Errorf("copy source escapes root via ..: {}", zb::Quote(source)));
  const std::vector<std::string> elements = CopyPathElements(cleaned);
  // Tested on the path as given, before any disk access, so an excluded name is refused even if
  // nothing exists there.
  if (const std::string* e = ExcludedElement(elements)) {
    return zb::Fail(zb::Errorf("copy source is inside dependency tree {}: {}", zb::Quote(*e), zb::Quote(source)));
  }
  int err = 0;
  zb::Result<std::string> root = CopyRealPath(main_root, err);
  if (!root) {
    return zb::Fail(
        WrapCopyCheck(fmt::format("copy source: cannot resolve main root {}", zb::Quote(main_root)), root.error()));
  }
  // The walk starts at the resolved root, so links above the main folder are accepted and only
  // those below it are refused.
  if (zb::Status st = WalkNoLinks(*root, elements, "copy source: cannot stat {}",
                                  "copy source component is a symlink/junction: {}");
      !st) {
    return zb::Fail(st.error());
  }
  const std::string joined = CopyJoin(*root, cleaned);
  zb::Result<std::string> real = CopyRealPath(joined, err);
  if (!real) {
    if (err == ENOENT) return zb::Fail(zb::Errorf("copy source does not exist: {}", zb::Quote(source)));
    return zb::Fail(
        WrapCopyCheck(fmt::format("copy source: cannot resolve symlinks for {}", zb::Quote(joined)), real.error()));
  }
  // The walk and the resolving are separate looks at the disk, so the final path is compared with
  // the root once more. The root itself, from a source of ".", passes.
  if (!util::IsSubPath(*real, *root) && *real != *root) {
    return zb::Fail(zb::Errorf("copy source resolves outside main root: {}", zb::Quote(source)));
  }
  // Cuts the root and its slash: with root "/m" and real path "/m/src/a.go", substr(3) leaves
  // "src/a.go". For root "/" just one character goes.
  const std::string rel = *real == *root ? "." : real->substr(*root == "/" ? 1 : root->size() + 1);
  if (const std::string* e = ExcludedElement(CopyPathElements(rel))) {
    return zb::Fail(zb::Errorf("copy source resolves into dependency tree {}: {}", zb::Quote(*e), zb::Quote(source)));
  }
  return *real;
}

zb::Status ValidateCopyDest(const std::string& worktree, std::string_view dest) {
  if (dest.starts_with('/')) return zb::Fail(zb::Errorf("copy destination must be relative: {}", zb::Quote(dest)));
  const std::string cleaned = util::CleanSlashPath(dest);
  if (CopyEscapes(cleaned))
    return zb::Fail(zb::Errorf("copy destination escapes worktree via ..: {}", zb::Quote(dest)));
  int err = 0;
  zb::Result<std::string> root = CopyRealPath(worktree, err);
  if (!root) {
    return zb::Fail(
        WrapCopyCheck(fmt::format("copy dest: cannot resolve worktree root {}", zb::Quote(worktree)), root.error()));
  }
  const std::string joined = CopyJoin(*root, cleaned);
  if (joined != *root && !util::IsSubPath(joined, *root)) {
    return zb::Fail(zb::Errorf("copy destination escapes worktree root: {}", zb::Quote(dest)));
  }
  // An existing folder or regular file at the destination passes here; whether it may be replaced
  // is CheckOverwriteSafe's question.
  return WalkNoLinks(*root, CopyPathElements(cleaned), "copy dest: cannot stat {}",
                     "copy destination component is a symlink/junction: {}");
}

// Without a folder the source comes back unchanged, not even cleaned. With one, only the last
// element is kept: "src/a.go" into "lib" gives "lib/a.go", so two sources with the same file name
// map to the same destination.
std::string CopyDestRel(std::string_view source, std::string_view dest_dir) {
  if (dest_dir.empty()) return std::string(source);
  const std::vector<std::string> elements = CopyPathElements(util::CleanSlashPath(source));
  return CopyJoin(dest_dir, elements.empty() ? std::string(".") : elements.back());
}

zb::Result<bool> CheckOverwriteSafe(const wc::ContextPtr& stop, const std::string& main_root,
                                    const std::string& worktree, std::string_view dest, wc::Clock& clock) {
  const std::string cleaned = util::CleanSlashPath(dest);
  if (CopyEscapes(cleaned) || cleaned.starts_with('/')) {
    return zb::Fail(zb::Errorf("invalid relative path: {}", zb::Quote(dest)));
  }
  zb::Result<std::string> main_head = git::GitRevParseHead(main_root, clock);
  if (!main_head) return zb::Fail(WrapCopyCheck("checkOverwriteSafe: cannot read main repo HEAD", main_head.error()));
  zb::Result<std::string> wt_head = git::GitRevParseHead(worktree, clock);
  if (!wt_head) return zb::Fail(WrapCopyCheck("checkOverwriteSafe: cannot read worktree HEAD", wt_head.error()));
  // Can run in the main folder, because a linked worktree shares its repository's commits.
  git::GitRunResult base =
      git::GitRunWithTimeout(git::kGitTimeout, stop, main_root, {"merge-base", *main_head, *wt_head}, clock);
  if (!base.status)
    return zb::Fail(WrapCopyCheck("checkOverwriteSafe: cannot compute merge-base", base.status.error()));
  const std::string merge_base(zb::TrimSpace(base.output));
  // Diffing against the merge base, not HEAD, compares the files on disk with the branch point, so
  // committed and uncommitted changes of the worktree both count.
  zb::Result<bool> unchanged =
      GitZeroOrOne(stop, worktree, {"diff", "--quiet", merge_base, "--", cleaned}, "git diff --quiet", clock);
  if (!unchanged) return zb::Fail(unchanged.error());
  if (!*unchanged) return false;
  // git diff says nothing about untracked files, so an untracked file looks "unchanged" up to
  // here; ls-files tells the two apart.
  zb::Result<bool> tracked = GitZeroOrOne(stop, worktree, {"ls-files", "--error-unmatch", "--", cleaned},
                                          "git ls-files --error-unmatch", clock);
  if (!tracked) return zb::Fail(tracked.error());
  if (*tracked) return true;
  const std::string target = CopyJoin(worktree, cleaned);
  struct stat st {};
  // lstat, so that even a link pointing nowhere counts as an existing entry.
  if (::lstat(target.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return zb::Fail(WrapCopyCheck(fmt::format("checkOverwriteSafe: cannot stat {}", zb::Quote(target)),
                                CopySysError("lstat", target, errno)));
}

}  // namespace quillnest::project
