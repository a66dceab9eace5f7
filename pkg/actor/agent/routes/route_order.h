// The order of a model slot's candidates: which candidates pin a unit, the
// first pinned unit of a slot, and the reorder after a dispatch (the unit
// that served moves to the front, a unit that failed to the back of the
// leading run of pinned units). Pure functions: every change is a new list,
// so a reader that copied a list under the slot lock may keep it.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"

namespace quillnest::agent::routes {

inline constexpr std::string_view kKindUnit = "unit";
inline constexpr std::string_view kKindAggregator = "aggregator";
inline constexpr std::string_view kKindAuto = "auto";

// A candidate of kind "unit" whose unit names both a model and a provider;
// a "unit" candidate without one counts as no candidate at all.
bool IsUnitCandidate(const domain::ModelRef& candidate);

// The candidates, or the one candidate of kind "auto" when there are none.
std::vector<domain::ModelRef> WithAuto(const std::vector<domain::ModelRef>& candidates);

// The first unit candidate's unit; all empty when there is none. Consults
// nothing else.
domain::ModelUnit SlotFirstUnit(const std::vector<domain::ModelRef>& candidates);

struct Reordered {
  std::vector<domain::ModelRef> candidates;
  bool changed = false;
};

// Moves the first unit candidate with `model` and `provider` (the think
// level is not compared) to the front; every other candidate keeps its
// place. Unchanged when either is empty, the unit is first already or is
// not among the candidates.
Reordered PromoteRouteUnit(const std::vector<domain::ModelRef>& candidates, std::string_view model,
                           std::string_view provider);

// Moves the first unit candidate with `model` and `provider` to the end of
// the leading run of unit candidates, before the first candidate of another
// kind. Unchanged when it is the run's last or stands outside the run.
Reordered DemoteRouteUnit(const std::vector<domain::ModelRef>& candidates, std::string_view model,
                          std::string_view provider);

}  // namespace quillnest::agent::routes
