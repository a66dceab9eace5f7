/*
 * Marks a turn as starting, then schedules the agent's call to itself that starts it. The mark and
 * the scheduled call succeed or fail together: a refused schedule takes the mark back.
 */
#include "pkg/actor/agent/core/start_turn.h"

#include <string>
#include <utility>

#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent {

ZARVO_RECORD_DEFINE_AS(StartTurnInternalReq, "startTurnInternalReq", "agent",
                       ZARVO_FIELD(TurnInput, "TurnInput", R"(json:"turnInput")"),
                       ZARVO_FIELD(TurnName, "TurnName", R"(json:"turnName")"),
                       ZARVO_FIELD(Retries, "Retries", R"(json:"retries,omitempty")"));

zarvo::base::Status ScheduleStart(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                                  const domain::TurnInput& input, std::string_view turn_name, std::int64_t retries,
                                  wendrel::concurrency::Duration delay) {
  StartTurnInternalReq req;
  req.TurnInput = input;
  req.TurnName = std::string(turn_name);
  req.Retries = retries;
  // The replaced mark is kept for the failure path: if "turn-0" was marked and scheduling "turn-1"
  // is refused, "turn-0" is handed to LiftStarting to be restored.
  std::string replaced = session.MarkStarting(turn_name);
  zarvo::base::Status st = ctx->After(delay, kCallStartTurnInternal, zarvo::schema::Any(std::move(req)));
  if (!st) session.LiftStarting(turn_name, std::move(replaced));
  return st;
}

}  // namespace quillnest::agent
