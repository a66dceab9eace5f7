// Turning a model slot into dispatch targets: each candidate becomes the
// pool that serves it (through the agent's cached aggregator references)
// and, for a pinned unit, the unit; and the first unit of a slot as its
// pool would pick it, for display and a turn's starting unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/context/unit_window.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::routes {

inline constexpr std::string_view kErrNoTarget = "agent: no model target available for slot";
inline constexpr std::string_view kHealthDisabled = "disabled";
inline constexpr std::string_view kHealthCoolingDown = "cooling_down";
// A pool's status is asked on the path of every turn start and failover.
inline constexpr std::chrono::milliseconds kRouteQueryLimit{250};

// The target of one candidate, or none: an unknown kind, a "unit" candidate
// without model and provider, or a pool the cache does not know after a
// throttled refresh. "auto" and an empty kind always mean the pool "system".
std::optional<dispatch::DispatchTarget> ResolveCandidate(const wendrel::actor::PureContextPtr& ctx,
                                                         wendrel::actor::Clock& clock, context::AggregatorRefs& refs,
                                                         const domain::ModelRef& candidate);

// Every target of the slot in candidate order (an empty slot: the pool
// "system", which picks the unit); candidates without one are skipped.
std::vector<dispatch::DispatchTarget> ResolveTargets(const wendrel::actor::PureContextPtr& ctx,
                                                     wendrel::actor::Clock& clock, context::AggregatorRefs& refs,
                                                     const domain::ModelSlot& slot);

// The slot's first target, or kErrNoTarget.
zarvo::base::Result<dispatch::DispatchTarget> ResolveTarget(const wendrel::actor::PureContextPtr& ctx,
                                                            wendrel::actor::Clock& clock, context::AggregatorRefs& refs,
                                                            const domain::ModelSlot& slot);

// The first unit of a pool's status that can serve at `now_unix` (Unix
// seconds): model and provider set, not "disabled", and, when cooling down,
// past its CooldownUntil. Think level empty.
std::optional<domain::ModelUnit> FirstServingUnit(std::span<const domain::AICallableUnitView> units,
                                                  std::int64_t now_unix);

// FirstServingUnit of the pool's "aiaggregator.status"; none when the pool
// is unknown, the call fails or takes longer than kRouteQueryLimit.
std::optional<domain::ModelUnit> FirstAggregatorUnit(const wendrel::actor::PureContextPtr& ctx,
                                                     wendrel::actor::Clock& clock, context::AggregatorRefs& refs,
                                                     std::string_view pool);

// The first pinned unit of the candidates, or for a pool candidate ("auto"
// honours its pool id here) the first unit that pool would serve; all empty
// when none is found.
domain::ModelUnit SlotFirstUnitResolved(const wendrel::actor::PureContextPtr& ctx, wendrel::actor::Clock& clock,
                                        context::AggregatorRefs& refs, const std::vector<domain::ModelRef>& candidates);

}  // namespace quillnest::agent::routes
