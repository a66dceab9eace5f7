// The Go workspace file written into a new worktree of a repository that
// has a "go.mod": it keeps the module's folder-relative replace directives
// pointing at the same folders when read from inside the worktree.
#pragma once

#include <string>

#include "zarvo/base/error.h"

namespace quillnest::git {

// Writes "go.work" in `worktree` from the "go.mod" (and any "go.work") of
// `repo_root`; nothing without a readable "go.mod".
zarvo::base::Status GenerateWorktreeGoWork(const std::string& repo_root, const std::string& worktree);

// A "./" or "../" target, rewritten relative to `worktree` so that it names
// the same folder of `repo_root`; any other target unchanged.
std::string AdjustReplacePath(const std::string& repo_root, const std::string& worktree, const std::string& target);

}  // namespace quillnest::git
