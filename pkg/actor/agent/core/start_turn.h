// The request of "internal_start_turn" (core/names.h), the call by which the
// agent starts a prepared turn on itself: the message entry point answers
// it, and the goal, the coordinator, the peer messages and the steering send
// it, all through ScheduleStart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/function.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent {

namespace session {
class AgentSession;
}  // namespace session

struct StartTurnInternalReq {
  domain::TurnInput TurnInput;
  std::string TurnName;
  std::int64_t Retries = 0;
};
ZARVO_RECORD_DECLARE(StartTurnInternalReq);

// The one way a turn start is scheduled: marks `turn_name` starting, then
// schedules "internal_start_turn" for it after `delay`. The mark comes
// first so that a start that runs before this returns (it runs on the
// owner's lane, which need not be the caller's) finds it, and its run's
// lifting of it is never undone by a late mark. A schedule that fails puts
// back the mark it replaced, unless another start marked its own meanwhile,
// and the scheduling error is returned. Call without the session lock.
zarvo::base::Status ScheduleStart(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                                  const domain::TurnInput& input, std::string_view turn_name, std::int64_t retries = 0,
                                  wendrel::concurrency::Duration delay = wendrel::concurrency::Duration::zero());

}  // namespace quillnest::agent
