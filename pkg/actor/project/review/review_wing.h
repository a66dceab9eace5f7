// The review wing of the project actor: the frozen changesets of the
// workers' worktrees that their parents review, and their calls.
#pragma once

#include <memory>
#include <vector>

#include "pkg/actor/project/core/registration.h"

namespace quillnest::project {

class Core;
class ReviewChangesets;

class ReviewWing {
 public:
  explicit ReviewWing(Core& core) : core_(core) {}

  // The rows of the review calls; makes the changesets they answer from.
  void AppendHandlers(std::vector<Registration>& out);
  // The changesets; null until AppendHandlers made them.
  const std::shared_ptr<ReviewChangesets>& Changesets() const { return review_; }

 private:
  Core& core_;
  std::shared_ptr<ReviewChangesets> review_;  // set once, by AppendHandlers at the start
};

}  // namespace quillnest::project
