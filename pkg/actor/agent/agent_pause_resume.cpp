// Pausing and resuming the agent as a whole, as the workspace relays it on
// behalf of another agent or the user: a running turn pauses as the user's
// own pause does, a workflow waiting between its turns pauses its whole
// map, and an idle agent answers that nothing was sent.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/workflows/workflows_wing.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr std::string_view kCallAgentPause = "agent_pause";
constexpr std::string_view kCallAgentResume = "agent_resume";

constexpr std::string_view kFmtPauseFailed = "agent.agent_pause: {}";
constexpr std::string_view kFmtResumeFailed = "agent.agent_resume: {}";
constexpr std::string_view kStateWaiting = "waiting";

constexpr std::string_view kLogPauseDispatching = "agent: agent_pause dispatching user-level turn_pause";
constexpr std::string_view kLogPauseAllDispatched = "agent: agent_pause dispatched workflow pause-all";
constexpr std::string_view kLogPauseNoOp = "agent: agent_pause idempotent no-op";

zb::Error PauseWrapped(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

}  // namespace

wa::Handler Actor::PauseResumeHandlerFor(std::string_view call_id) {
  if (call_id == kCallAgentPause) {
    // The request names the target and the caller for the workspace's
    // checks; the agent itself reads none of it.
    return [this](wa::ContextPtr ctx, domain::AgentPauseReq) -> zb::Result<domain::AgentPauseResp> {
      if (TurnEngine()) {
        ctx->Logger()->Info(kLogPauseDispatching, {"turn", GetActiveTurnRef()});
        if (zb::Status st = run_->HandleTurnPause(ctx); !st) return zb::Fail(PauseWrapped(kFmtPauseFailed, st.error()));
        return domain::AgentPauseResp{.Sent = true};
      }
      bool workflow_active = false;
      std::string state;
      {
        std::lock_guard lock(Session().Mutex());
        const domain::RawSession& raw = Session().Record().Raw();
        workflow_active = raw.ActiveWorkflow && !raw.ActiveWorkflow->MapCardID.empty();
        state = Session().Record().Status().State;
      }
      if (workflow_active && state == kStateWaiting) {
        zb::Result<domain::AgentWorkflowPauseAllResp> paused = workflows_->HandleWorkflowPauseAll(ctx);
        if (!paused) return zb::Fail(PauseWrapped(kFmtPauseFailed, paused.error()));
        ctx->Logger()->Info(kLogPauseAllDispatched,
                            {"paused", paused->PausedCount, "skipped", paused->SkippedCount});
        return domain::AgentPauseResp{.Sent = true};
      }
      ctx->Logger()->Info(kLogPauseNoOp, {"state", state, "workflowActive", workflow_active});
      return domain::AgentPauseResp{.Sent = false};
    };
  }
  if (call_id == kCallAgentResume) {
    return [this](wa::ContextPtr ctx, domain::AgentResumeReq) -> zb::Result<domain::AgentResumeResp> {
      if (zb::Status st = run_->HandleTurnResume(ctx); !st) return zb::Fail(PauseWrapped(kFmtResumeFailed, st.error()));
      return domain::AgentResumeResp{.Sent = true};
    };
  }
  return {};
}

}  // namespace quillnest::agent
