// The workflows wing's pause: pausing a whole workflow while its owner waits
// between turns: a pause is sent, without waiting for its answer, to the
// running turn of every live child of the owner, and the owner itself is
// marked paused by the user. Runs on the owner queue, which waits at most 5 s
// for the agent list.
#include "pkg/actor/agent/workflows/workflows_wing.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/child_registry.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/goalrules/workflow_stop_rules.h"
#include "pkg/actor/agent/workflows/stop_calls.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"

namespace quillnest::agent {
// Named: the folder's sources are compiled together in one unit.
namespace workflow_pause {

namespace wc = wendrel::concurrency;

constexpr wc::Duration kChildPauseLimit = std::chrono::seconds(5);
constexpr std::string_view kWorkspaceService = "workspace";
constexpr std::string_view kPauseUser = "user";
constexpr std::string_view kRoleAssistant = "assistant";

}  // namespace workflow_pause

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wp = workflow_pause;

zb::Result<domain::AgentWorkflowPauseAllResp> WorkflowsWing::HandleWorkflowPauseAll(const wa::ContextPtr& ctx) {
  const auto [active, state] = core_.Session().WorkflowActiveAndState();
  if (!active) return zb::Fail(zb::Error(std::string(goalrules::kErrPauseAllNoWorkflow)));
  if (state != domain::kTurnWaiting) {
    return zb::Fail(zb::Error(
        fmt::format(fmt::runtime(goalrules::kErrPauseAllState), zb::Quote(state), zb::Quote(domain::kTurnWaiting))));
  }
  const std::string owner = AgentActorID(ctx, core_.ActorID());
  const wa::RefPtr workspace = ctx->LookupService(wp::kWorkspaceService);
  if (!workspace) return zb::Fail(zb::Error(std::string(goalrules::kErrPauseAllNoWorkspace)));
  zb::Result<std::vector<domain::AgentRef>> listed =
      ListProjectAgents(ctx, workspace, core_.Clock(),
                        {goalrules::kErrPauseAllListFailed, goalrules::kErrPauseAllList, goalrules::kErrPauseAllListNil,
                         goalrules::kErrPauseAllListType});
  if (!listed) return zb::Fail(listed.error());

  domain::AgentWorkflowPauseAllResp resp;
  for (const domain::AgentRef& agent : *listed) {
    if (!goalrules::LiveChildOf(agent, owner)) {
      ++resp.SkippedCount;
      continue;
    }
    const wa::RefPtr child = ResolveChildRef(ctx, agent.ActorID);
    if (!child) {
      ctx->Logger()->Warn(goalrules::kLogPauseAllNoRef, {"child", agent.ID, "actorID", agent.ActorID});
      ++resp.SkippedCount;
      continue;
    }
    if (DispatchChildTurnPause(ctx, child)) {
      ++resp.PausedCount;
    } else {
      ++resp.SkippedCount;
    }
  }

  if (const auto [turn_id, order] = core_.ActiveTurnSnapshot(); !turn_id.empty()) {
    session::TurnLifecycleOptions options;
    options.Role = std::string(wp::kRoleAssistant);
    options.TurnOrder = order;
    options.PauseReason = std::string(wp::kPauseUser);
    // Refused, the owner's pause is taken back; the children's pauses are
    // sent already.
    std::optional<zb::Error> not_saved;
    options.take_back_unsaved = &not_saved;
    zb::Result<domain::Turn> applied =
        core_.Session().ApplyTurnLifecycle(ctx, domain::kTurnEventPaused, turn_id, {}, options);
    if (not_saved) {
      core_.NotifyWorkspaceStatus(ctx);
      return zb::Fail(ChangeNotSaved(kPrefixWorkflowPauseAll, *not_saved));
    }
    if (!applied)
      ctx->Logger()->Error(goalrules::kLogPauseAllRejected, {"turn", turn_id, "error", applied.error().Text()});
  }
  core_.Session().ShowWorkflowPausedByUser(wp::kPauseUser);
  core_.NotifyWorkspaceStatus(ctx);
  core_.TakeSnapshot();
  return resp;
}

bool WorkflowsWing::DispatchChildTurnPause(const wa::PureContextPtr& ctx, const wa::RefPtr& child) {
  wc::ContextPtr life = ctx->Lifecycle();
  // The limit is left to run out by itself: ending it now would cancel the
  // pause before the child has read it.
  const auto limited = wc::WithTimeout(life ? life : wc::Background(), wp::kChildPauseLimit, *core_.Clock());
  zb::Result<wa::CallPtr> started = child->Invoke(limited.first, turn_pause_call_, zs::Any());
  if (!started || !*started) return false;
  (void)(*started)->Close();
  return true;
}

}  // namespace quillnest::agent
