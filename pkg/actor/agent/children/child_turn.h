// What a delegated child's turn reaches of the children wing: its
// activity and progress, its counters and summary, the result it delivers,
// the tools its parent lends and the requests it shows its parent. The
// children wing implements it; the run holds it for a child only. A
// method a stand-in leaves alone does what the run did without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent {

class ChildTurnServices {
 public:
  virtual ~ChildTurnServices();

  // The mode the child's calls are decided under when its parent has a
  // say: never looser than the parent's; nullopt: the child's own.
  virtual std::optional<std::string> ParentPermissionMode() const;
  // The callables of the kind's list (`own`) the child's turns run without
  // asking: within what its parent runs without asking.
  virtual std::vector<std::string> LimitAutoAllow(std::vector<std::string> own) const;
  // Records a sign of life.
  virtual void TouchActivity();
  // A tool call the child's turn ran.
  virtual void OnExploreToolExecuted(const wendrel::actor::ContextPtr& ctx, std::string_view callable_id,
                                     std::string_view input);
  // Sends the parent a progress report when one is due.
  virtual void MaybeFlushProgress(const wendrel::actor::ContextPtr& ctx);
  // The child's counters as a result (summary, iterations and file changes
  // are filled by the completion).
  virtual domain::ForkResult Counters();
  // The findings condensed for the parent; empty: they go as they are.
  virtual zarvo::base::Result<std::string> RunExploreSummary(const wendrel::actor::ContextPtr& ctx,
                                                             std::string_view findings);
  // Sends the result to the parent and ends the child.
  virtual void DeliverExploreComplete(const wendrel::actor::ContextPtr& ctx, const domain::ForkResult& result);
  // The tool surface kept within what the parent lends.
  virtual std::vector<domain::ToolSpec> LimitTools(std::vector<domain::ToolSpec> tools) const;
  // A request of the child's turn to the user, or its answer, shown to the
  // parent as well.
  virtual void ShowAskToParent(const wendrel::actor::ContextPtr& ctx, const domain::StepEvent& event);
};

}  // namespace quillnest::agent
