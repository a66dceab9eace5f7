// The wait of a plan, goal, goal-card or workflow submission: the agent's
// confirmation takes the proposal (Submit), shows it to the user (Show)
// and the turn waits for the decision, which becomes the call's
// tool result. In the autonomous modes the proposal is approved at once
// and nothing is shown. A refused submission is the call's error result
// and a diagnostic; the turn goes on. A request that could not be shown,
// after a few attempts, fails the turn instead of waiting for ever.
#pragma once

#include <string_view>

#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/turn/confirmation_host.h"

namespace quillnest::agent::turn {

inline constexpr std::string_view kTextConfirmationCancelled = "turn cancelled";
// How often a request is put to the user before the turn gives up on it.
inline constexpr int kConfirmationPublishAttempts = 3;
// The turn's error when no attempt reached the user (the triggering
// callable, the last failure): nobody can answer a request nobody saw.
inline constexpr std::string_view kFmtConfirmationUnpublished = "{} request could not be shown to the user: {}";
inline constexpr std::string_view kTextNoDisplay = "nothing in this turn shows the request";
inline constexpr std::string_view kLogConfirmationUnpublished = "turnEngine: confirmation request not shown";

// For ExecutePhaseOptions::confirm.
zarvo::base::Status RunConfirmation(ConfirmationHost& host, const Ctx& ctx, std::string_view turn_id,
                                    const interact::ChosenConfirmation& chosen);

// The decided answer written back: the resolved event, the tool result,
// an approved plan's tasks and the closed step. Always succeeds.
zarvo::base::Status ApplyConfirmationAnswer(ConfirmationHost& host, const Ctx& ctx, std::string_view turn_id,
                                            const interact::ChosenConfirmation& chosen, std::string_view answer);

}  // namespace quillnest::agent::turn
