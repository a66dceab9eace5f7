// The steps of the live turn as the page lists them: one turn action per
// step, with its kind, state, title and text, and for a tool call the tool,
// its input and its output. "turn_history" answers them from the read-only
// snapshot, so it never waits for the agent's queues.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/actor/agent/session/shared_list.h"
#include "pkg/domain/gen/agent_chat.h"

namespace quillnest::agent::session {

struct SessionSnapshot;  // agent_session.h

// The call that answers the live turn's actions.
inline constexpr std::string_view kCallTurnHistory = "turn_history";

// The action one step shows.
domain::TurnAction StepToTurnAction(const domain::Step& step);

// The actions of the steps of `turn_id` (every turn's when empty), in
// step-list order, discarded steps left out.
std::vector<domain::TurnAction> StepsToTurnActions(const SharedList<domain::Step>& steps, std::string_view turn_id);

// The answer of "turn_history" from a snapshot (null before the first):
// empty before any turn, otherwise the actions of the snapshot's turn and
// its usage; never fails.
domain::TurnHistoryResp HandleTurnHistory(const SessionSnapshot* snapshot);

}  // namespace quillnest::agent::session
