// Which main-folder files may be copied into a worktree and where: no
// absolute paths, no ".." escapes, no links on the way, nothing inside a
// dependency tree, and (unless forced) no destination that the worktree
// changed since it branched off or holds untracked.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::project {

// Path elements that make a source unacceptable (exact, letter case
// counts): the file tools' skip set and the other common dependency and
// tool folders.
const std::set<std::string, std::less<>>& CopyExcludedNames();

// The source's real path inside the real main root; the error's text is
// the reason the source is skipped.
zarvo::base::Result<std::string> ValidateCopySource(const std::string& main_root, std::string_view source);

// Refuses a destination that is absolute, leaves the worktree, or passes a
// link (the target itself included).
zarvo::base::Status ValidateCopyDest(const std::string& worktree, std::string_view dest);

// The destination relative to the worktree: the source as given, or the
// source's last element inside `dest_dir`.
std::string CopyDestRel(std::string_view source, std::string_view dest_dir);

// True when writing `dest` loses nothing of the worktree's own: the file
// is tracked and unchanged since the merge base of the two HEADs, or it is
// untracked and absent.
zarvo::base::Result<bool> CheckOverwriteSafe(const wendrel::concurrency::ContextPtr& stop, const std::string& main_root,
                                             const std::string& worktree, std::string_view dest,
                                             wendrel::concurrency::Clock& clock);

}  // namespace quillnest::project
