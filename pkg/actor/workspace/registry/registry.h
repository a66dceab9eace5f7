// The rules the agent registry shares with the rest of the workspace: model
// slot comparison and the pinned slot of a unit text, and the
// comparison of two agent lists the list state is built from.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "zarvo/base/error.h"

namespace quillnest::workspace {

// Two absent slots are equal, one absent slot is not; otherwise the same
// candidates position by position (kind, aggregator, and units both absent
// or with equal model, provider and think level).
bool ModelSlotsEqual(const std::optional<domain::ModelSlot>& a, const std::optional<domain::ModelSlot>& b);

// "provider|model" as a slot of one "unit" candidate; absent when the text
// has no "|", a side is empty or the model holds a further "|".
std::optional<domain::ModelSlot> PinnedUnitSlotFromUnitString(std::string_view unit);

// Whether two list states' items hold the same values throughout, nested
// records compared by value.
bool AgentListItemsEqual(const std::vector<domain::AgentListItem>& a, const std::vector<domain::AgentListItem>& b);

// What a status report publishes of a new list state: `next`'s version
// with only the items that differ from `previous` (Full false), so that
// neither the reply nor the event carries the whole list for one agent's
// change. When the items cannot be matched position by position by id (an
// agent came, went or moved, or there is no previous state), the whole
// list instead, Full true.
domain::WorkspaceAgentListState AgentListStateChange(const domain::WorkspaceAgentListState* previous,
                                                     const domain::WorkspaceAgentListState& next);

}  // namespace quillnest::workspace
