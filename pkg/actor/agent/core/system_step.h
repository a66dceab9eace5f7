// A system text step the agent writes into its own session (a goal's
// completion, a failed merge of its worktree): recorded closed and published
// as opened then closed, so that a viewer shows it like any finished step.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/actor/context.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::agent {

// Appends the step under the session lock, then publishes its events with
// the lock released; the step stays recorded when publishing fails.
inline void AppendSystemTextStep(session::AgentSession& session, const wendrel::actor::ContextPtr& ctx,
                                 std::string_view turn_id, std::string text) {
  domain::Step step;
  step.ID = ctx->NewID().String();
  step.Role = "system";
  step.Type = "text";
  domain::ContentBlock block;
  block.Type = "text";
  block.Text = std::move(text);
  step.Content.push_back(std::move(block));
  step.Closed = true;
  step.Timestamp = session.Now();
  step.TurnID = std::string(turn_id);
  step.Seq = session.AllocSeq();
  step.Meta = "system";
  session.AppendStep(step);
  for (std::string_view kind : {domain::kStepOpened, domain::kStepClosed}) {
    domain::StepEvent event;
    event.Kind = std::string(kind);
    event.StepID = step.ID;
    event.TurnID = step.TurnID;
    (void)session.EmitActorStepEvent(ctx, event);
  }
}

}  // namespace quillnest::agent
