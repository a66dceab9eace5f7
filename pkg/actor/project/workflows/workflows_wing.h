// The workflows wing of the project actor: workflow maps and task cards,
// their status and owners, templates with their instances and run log, and
// the workflow updater's pass that the tick runs. It owns the maps'
// topology, the workflow calls and the template runs.
#pragma once

#include <memory>
#include <vector>

#include "pkg/actor/project/cardcheck/card_effects.h"
#include "pkg/actor/project/core/registration.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::project {

namespace workflowgraph {
class Topology;
}  // namespace workflowgraph
class Core;
class TemplateRunLog;
class TimerAgents;
class WorkflowCalls;
class WorkflowTemplates;
class WorktreesWing;

class WorkflowsWing {
 public:
  WorkflowsWing(Core& core, WorktreesWing& worktrees);
  ~WorkflowsWing();
  WorkflowsWing(const WorkflowsWing&) = delete;
  WorkflowsWing& operator=(const WorkflowsWing&) = delete;

  // Makes the maps' topology over the card store; called by the actor's
  // OnInit once the clock and logger are known.
  void InitTopology();
  // Makes the workflow calls and the template runs; answers the card
  // effects the card calls are given, with `inner` after its own.
  CardEffectsPtr InitEdits(CardEffectsPtr inner);

  // The rows of the workflow map and task card calls (workflow_maps.cpp).
  void AppendHandlers(std::vector<Registration>& out);
  // The rows of the template calls (workflow_templates.cpp); makes the
  // templates, so it comes before the rows that fire them.
  void AppendTemplateHandlers(std::vector<Registration>& out);

  // One pass of the workflow updater over the maps and their owners, with
  // the agents of the scheduled cards (workflow_updater.cpp). Never fails.
  zarvo::base::Status UpdaterTick(const wendrel::actor::PureContextPtr& ctx, TimerAgents* agents);

  // Set by InitTopology.
  workflowgraph::Topology* Topology() const { return workflow_.get(); }
  // Set by InitEdits.
  WorkflowCalls* Edits() const { return workflow_calls_.get(); }
  // Set by AppendTemplateHandlers.
  const std::shared_ptr<WorkflowTemplates>& Templates() const { return templates_; }

 private:
  Core& core_;
  WorktreesWing& worktrees_;
  std::unique_ptr<workflowgraph::Topology> workflow_;  // set once, by InitTopology
  std::shared_ptr<WorkflowCalls> workflow_calls_;      // set once, by InitEdits
  std::shared_ptr<TemplateRunLog> template_runs_;      // set once, by InitEdits
  std::shared_ptr<WorkflowTemplates> templates_;       // set once, by AppendTemplateHandlers
};

}  // namespace quillnest::project
