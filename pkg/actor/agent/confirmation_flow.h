// The wait of a plan, goal, goal-card or workflow submission: the agent
// takes the proposal (submit hook), publishes it to the user (submitted
// hook) and the turn waits for the decision, which becomes the call's
// tool result. In the autonomous modes the proposal is approved at once
// and nothing is shown. A refused submission is the call's error result
// and a diagnostic; the turn goes on.
#pragma once

#include <string_view>

#include "pkg/actor/agent/confirmations.h"
#include "pkg/actor/agent/turn_engine.h"

namespace quillnest::agent {

inline constexpr std::string_view kTextConfirmationCancelled = "turn cancelled";

// For ExecutePhaseOptions::confirm.
zarvo::base::Status RunConfirmation(TurnEngine& engine, const Ctx& ctx, std::string_view turn_id,
                                    const ChosenConfirmation& chosen);

// The decided answer written back: the resolved event, the tool result,
// an approved plan's tasks and the closed step. Always succeeds.
zarvo::base::Status ApplyConfirmationAnswer(TurnEngine& engine, const Ctx& ctx, std::string_view turn_id,
                                            const ChosenConfirmation& chosen, std::string_view answer);

}  // namespace quillnest::agent
