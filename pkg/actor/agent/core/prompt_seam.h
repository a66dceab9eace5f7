// What the wings below the run reach of the prompt work the run wing owns:
// the resolved instructions and project root it caches and the prompt views
// it rebuilds. The shell implements it over the run wing and outlives every
// wing that holds it.
#pragma once

#include <string>

#include "wendrel/actor/context.h"

namespace quillnest::agent {

class PromptSeam {
 public:
  // Drops the resolved instructions (and, with `project_root`, the cached
  // project root too), so that the next turn builds them again.
  virtual void ForgetPrompt(bool project_root) = 0;
  // Rebuilds the prompt views on a task of their own; returns at once.
  virtual void RefreshPromptViews(const wendrel::actor::PureContextPtr& ctx) = 0;
  // The project's root as the prompt context resolves and caches it.
  virtual std::string ProjectRoot(const wendrel::actor::PureContextPtr& ctx) = 0;

 protected:
  ~PromptSeam() = default;
};

}  // namespace quillnest::agent
