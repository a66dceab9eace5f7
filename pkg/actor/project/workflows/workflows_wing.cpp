// The workflows wing's construction and its topology.
#include "pkg/actor/project/workflows/workflows_wing.h"

#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/workflowgraph/workflow_topo.h"
#include "pkg/actor/project/workflows/template_runs.h"
#include "pkg/actor/project/workflows/workflow_calls.h"
#include "pkg/actor/project/workflows/workflow_templates.h"

namespace quillnest::project {

// The constructor keeps references only, so the Core and the worktrees wing must outlive this
// wing; the topology is made later, by InitTopology.
WorkflowsWing::WorkflowsWing(Core& core, WorktreesWing& worktrees) : core_(core), worktrees_(worktrees) {}

// Defined here because unique_ptr needs Topology's full type to delete it, and the header only
// declares it.
WorkflowsWing::~WorkflowsWing() = default;

void WorkflowsWing::InitTopology() {
  workflow_ = std::make_unique<workflowgraph::Topology>(core_.store_, core_.logger_, core_.clock_, ValidateCard);
}

}  // namespace quillnest::project
