// The request of "internal_start_turn" (core/names.h), the call by which the
// agent starts a prepared turn on itself: the message entry point answers
// it, and the goal, the coordinator and the steering send it.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent {

struct StartTurnInternalReq {
  domain::TurnInput TurnInput;
  std::string TurnName;
  std::int64_t Retries = 0;
};
ZARVO_RECORD_DECLARE(StartTurnInternalReq);

}  // namespace quillnest::agent
