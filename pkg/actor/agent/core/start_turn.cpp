#include "pkg/actor/agent/core/start_turn.h"

namespace quillnest::agent {

ZARVO_RECORD_DEFINE_AS(StartTurnInternalReq, "startTurnInternalReq", "agent",
                       ZARVO_FIELD(TurnInput, "TurnInput", R"(json:"turnInput")"),
                       ZARVO_FIELD(TurnName, "TurnName", R"(json:"turnName")"),
                       ZARVO_FIELD(Retries, "Retries", R"(json:"retries,omitempty")"));

}  // namespace quillnest::agent
