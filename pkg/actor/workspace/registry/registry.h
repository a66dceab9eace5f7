// The rules the agent registry shares with the rest of the workspace: model
// slot comparison and the pinned slot of a unit text, and the
// comparison of two agent lists the list state is built from.
#pragma once

#include <cstddef>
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

// Which items of `next` a change of the list publishes against the items
// last published: the positions whose item differs, and those past the end
// of `published` (a list that only grew keeps every item's place, so a
// reader merging by id ends with `next`). When the items cannot be matched
// position by position by id (an agent went or moved, or nothing was
// published yet), every item, and `full`.
struct AgentListDiff {
  bool full = false;
  std::vector<std::size_t> changed;  // positions in `next`, ascending
};
AgentListDiff DiffAgentLists(const std::vector<domain::AgentListItem>* published,
                             const std::vector<domain::AgentListItem>& next);

// What a change publishes of a new list state (DiffAgentLists): `next`'s
// version with only the items that differ from `previous` or were added
// after its last (Full false), so that neither the reply nor the event
// carries the whole list for one agent's change; the whole list, Full true,
// when the diff is full.
domain::WorkspaceAgentListState AgentListStateChange(const domain::WorkspaceAgentListState* previous,
                                                     const domain::WorkspaceAgentListState& next);

}  // namespace quillnest::workspace
