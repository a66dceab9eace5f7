// Agent lifecycle events: the transition rules, the payload, and the hand-off
// to the glasses link, which queues the event and drops equal ones by their
// dedupe key.
#include "pkg/actor/workspace/lifecycle/agent_lifecycle.h"

#include "pkg/domain/gen/glass.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::workspace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

namespace {

constexpr std::string_view kWarnEnqueue = "workspace: enqueue agent lifecycle event";

// The payload's fields, in the order the glasses read them.
struct AgentLifecyclePayload {
  std::string AgentActorID;
  std::string AgentKind;
  std::string Title;
  std::string PreviousState;
  std::string State;
  std::string TaskSummary;
  std::string Error;
  std::string LastTurnCompletedAt;
  std::string OccurredAt;
};
// The encoded names come from the json tags. Members tagged omitempty disappear when they are
// empty; the others are written even then, so an agent without an earlier state still sends
// "previous_state":"".
ZARVO_RECORD(AgentLifecyclePayload, "workspace", ZARVO_FIELD(AgentActorID, "AgentActorID", R"(json:"agent_actor_id")"),
             ZARVO_FIELD(AgentKind, "AgentKind", R"(json:"agent_kind")"),
             ZARVO_FIELD(Title, "Title", R"(json:"title")"),
             ZARVO_FIELD(PreviousState, "PreviousState", R"(json:"previous_state")"),
             ZARVO_FIELD(State, "State", R"(json:"state")"),
             ZARVO_FIELD(TaskSummary, "TaskSummary", R"(json:"task_summary,omitempty")"),
             ZARVO_FIELD(Error, "Error", R"(json:"error,omitempty")"),
             ZARVO_FIELD(LastTurnCompletedAt, "LastTurnCompletedAt", R"(json:"last_turn_completed_at,omitempty")"),
             ZARVO_FIELD(OccurredAt, "OccurredAt", R"(json:"occurred_at")"));

// Looks past State: an agent that is still "running" also waits once one of the pending flags is
// set.
bool Waiting(const domain::AgentRuntimeState& s) {
  return s.State == "paused" || s.ApprovalPending || s.PlanApprovalPending || s.AskUserPending || s.GoalSubmitPending;
}

std::string Trimmed(std::string_view s) { return std::string(zb::TrimSpace(s)); }

}  // namespace

// The rules run top down and the first match wins, so their order is part of the result. Running
// to running with AskUserPending newly set passes the first three and ends as "agent.blocked".
std::pair<std::string, std::string> LifecycleTransition(const domain::AgentRuntimeState& previous,
                                                        const domain::AgentRuntimeState& next) {
  const bool was_running = previous.State == "running";
  // Tried before the waiting rule: idle to running with a question already pending tells the
  // start, not the block.
  if (!was_running && next.State == "running") return {"agent.started", "low"};
  // Has to stand before the completion rule, which would otherwise take a failed agent that waits
  // for nothing, since "failed" is not "running" either.
  if (was_running && next.State == "failed") return {"agent.failed", "high"};
  if (was_running && next.State != "running" && !Waiting(next)) return {"agent.completed", "normal"};
  // Only the step into waiting is told. Running with a question pending to paused waits on both
  // sides and yields nothing.
  if (!Waiting(previous) && Waiting(next)) return {"agent.blocked", "normal"};
  return {};
}

std::optional<AgentLifecycleEvent> LifecycleEventForAgent(const zb::Time& now,
                                                          const domain::AgentRuntimeState& previous,
                                                          const domain::AgentRuntimeState& next,
                                                          const domain::AgentRef& agent) {
  auto [kind, priority] = LifecycleTransition(previous, next);
  if (kind.empty()) return std::nullopt;
  AgentLifecyclePayload p;
  p.AgentActorID = agent.ActorID;
  p.AgentKind = agent.AgentKind;
  p.Title = Trimmed(agent.Title);
  // A title of blanks counts as none. If the display name is blank too, the payload carries an
  // empty title.
  if (p.Title.empty()) p.Title = Trimmed(agent.DisplayName);
  p.PreviousState = previous.State;
  p.State = next.State;
  p.TaskSummary = Trimmed(next.CurrentTaskSummary);
  // The agent's text is only tested for being non-blank and is not copied; when blank, omitempty
  // drops the member.
  if (!zb::TrimSpace(next.Error).empty()) p.Error = std::string(kLifecycleErrorText);
  p.LastTurnCompletedAt = next.LastTurnCompletedAt;
  p.OccurredAt = now.UTC().FormatRFC3339();
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(p);
  if (!json) return std::nullopt;
  AgentLifecycleEvent out;
  // Built while kind still holds its text, as the next line moves it out. The key has no time in
  // it, so each start of agent act-1 gives the same "act-1:agent.started".
  out.DedupeKey = agent.ActorID + ":" + kind;
  out.Kind = std::move(kind);
  out.Priority = std::move(priority);
  out.Payload = std::move(*json);
  return out;
}

void NoteAgentLifecycle(const wa::PureContextPtr& ctx, const zb::Time& now,
                        const std::optional<domain::AgentRuntimeState>& previous, const domain::AgentRuntimeState& next,
                        const domain::AgentRef& before) {
  // A first report has no previous state and is compared with a default-built one.
  std::optional<AgentLifecycleEvent> event =
      LifecycleEventForAgent(now, previous.value_or(domain::AgentRuntimeState{}), next, before);
  if (event) EnqueueAgentLifecycle(ctx, *event);
}

void EnqueueAgentLifecycle(const wa::PureContextPtr& ctx, const AgentLifecycleEvent& event) {
  wa::RefPtr glass = ctx->LookupService(kServiceGlassInteract);
  if (!glass) return;
  wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return;
  domain::GlassEventEnqueueReq req;
  req.Source = std::string(kGlassSourceAgent);
  req.Kind = event.Kind;
  req.Priority = event.Priority;
  req.Payload = event.Payload;
  req.DedupeKey = event.DedupeKey;
  // Not waited for: a reply, accepted or not, is of no further interest.
  planner->Call(ctx->Lifecycle(), glass, kCallGlassEventEnqueue, zarvo::schema::Any(req))
      .AsCallback([log = ctx->Logger(), kind = event.Kind](zb::Result<zarvo::schema::Any> reply) {
        // The callback owns its logger and kind, because it may run after this function has
        // returned and the event is gone. Only an error reply is logged.
        if (!reply) log->Warn(kWarnEnqueue, {"kind", kind, "err", reply.error().Text()});
      });
}

}  // namespace quillnest::workspace
