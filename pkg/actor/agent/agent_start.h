// The fixed texts and settings of the agent's start-up and call table (the
// status push's are the core's, core/status.h): the services it calls, its
// log lines and its error texts. Tests refer to the same names.
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/mode_title.h"
#include "pkg/actor/agent/core/status.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::agent {

// Log lines.
inline constexpr std::string_view kLogStarting = "agent: starting";
inline constexpr std::string_view kLogSkillMountFailed = "agent: failed to mount project skills";

// Error formats of the start-up ("%s" call id, "%w" cause).
inline constexpr std::string_view kErrRegisterCall = "agent: register {}: {}";
inline constexpr std::string_view kErrRegisterTurnKind = "agent: register turn event kind: {}";
inline constexpr std::string_view kErrRegisterStepKind = "agent: register step event kind: {}";
inline constexpr std::string_view kErrRegisterExecLoop = "agent: register exec loop: {}";
inline constexpr std::string_view kErrRegisterCoordLoop = "agent: register coord_event loop: {}";
inline constexpr std::string_view kErrRegisterAIStatsKind = "agent: register event kind aistats.record: {}";
inline constexpr std::string_view kErrRegisterMessageKind = "agent: register agent_message_received event kind: {}";

// What "permission_review" answers: nothing reviews a batch for another
// actor yet, and a review that approves whatever it is asked would be an
// unchecked access right.
inline constexpr std::string_view kReasonNoReview = "no permission review is available";

}  // namespace quillnest::agent
