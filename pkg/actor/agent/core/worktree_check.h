// What the project answered when asked whether the agent's worktree is
// clean; apart from the project calls so that the turn's services can name
// it without their weight.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::agent {

// What a worktree check found. A check that could not be made is not clean:
// `error` holds its cause.
struct WorktreeCheck {
  bool clean = false;
  std::vector<std::string> dirty_files;
  std::optional<zarvo::base::Error> error;
};

}  // namespace quillnest::agent
