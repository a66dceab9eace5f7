// The git wing of the project actor: the git calls, each on the caller's
// folder (its bound worktree, else the first root) or, for a root agent or
// the program, on the project's main repository.
#pragma once

#include <vector>

#include "pkg/actor/project/core/registration.h"

namespace quillnest::project {

class Core;

class GitWing {
 public:
  explicit GitWing(Core& core) : core_(core) {}

  // The rows of the git calls.
  void AppendHandlers(std::vector<Registration>& out);

 private:
  Core& core_;
};

}  // namespace quillnest::project
