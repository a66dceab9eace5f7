// Running the git command line for the project actor's own few uses: the
// merge driver at start and the repository check of the no-git mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::project {

// Runs `git` with `args` in `dir`, ended after `timeout_seconds` or when
// `parent` ends. Returns the combined output; fails with "git <args>: timed
// out after <n>s ..." on the deadline or "git <args>: <first error line>".
zarvo::base::Result<std::string> RunGit(const std::string& git, const wendrel::concurrency::ContextPtr& parent,
                                        const std::string& dir, const std::vector<std::string>& args,
                                        int timeout_seconds);

// True when `dir` is inside a git repository; false for "", "." and paths
// beginning with "-".
bool IsGitRepo(const std::string& git, const wendrel::concurrency::ContextPtr& parent, const std::string& dir);

inline constexpr int kGitTimeoutSeconds = 120;

}  // namespace quillnest::project
