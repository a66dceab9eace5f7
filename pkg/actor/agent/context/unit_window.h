// Where a turn's model runs and how large its context is: the aggregator
// references from the AI manager, a model slot's target aggregator and first
// unit, the context window an aggregator reports for a unit (with its
// once-only warnings) and the thinking setting of a turn's input.
//
// Slot resolution here is its least form: a slot's first candidate names
// the aggregator (by id, else the pool "system", else the first pool) and,
// when it carries one, the unit.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"

namespace quillnest::agent::context {

inline constexpr std::string_view kAIManagerService = "aimanager";
inline constexpr std::string_view kCallAggregatorList = "aimanager.aggregator_list";
inline constexpr std::string_view kCallAggregatorStatus = "aiaggregator.status";
inline constexpr std::string_view kSystemAggregator = "system";
// The status query of the context window waits at most this long.
inline constexpr std::chrono::seconds kStatusQueryLimit{15};
// The pool list is asked on the path of every turn start and cache miss.
inline constexpr std::chrono::milliseconds kAggregatorListLimit{250};
// The window a turn uses when none can be told.
inline constexpr std::int32_t kFallbackContextWindow = 128000;
// Cache misses refresh the aggregator references at most this often.
inline constexpr std::chrono::seconds kAggRefRefreshThrottle{1};

inline constexpr std::string_view kWarnZeroWindow =
    "agent: aggregator unit has MaxContextLength=0; falling back to tokenest";
inline constexpr std::string_view kWarnUnresolvedWindow =
    "agent: context window unresolved (no matching aggregator unit); falling back to tokenest";

// The agent's aggregator references, refreshed from the AI manager before a
// turn starts. Safe from any thread; `mu_` guards `refs_`.
class AggregatorRefs {
 public:
  // Asks the manager for its pools (at most kAggregatorListLimit) and keeps a
  // reference to each enabled one; a failed ask keeps the previous list.
  void RefreshAggRefs(const wendrel::actor::PureContextPtr& ctx, wendrel::actor::Clock& clock);
  bool AggRefCacheEmpty() const;
  // The same refresh at most once a second (kAggRefRefreshThrottle); the
  // stamp is set before the refresh, so a failed one counts too.
  void RefreshAggRefsThrottled(const wendrel::actor::PureContextPtr& ctx, wendrel::actor::Clock& clock);
  // The pool's reference; on a miss one throttled refresh, then whatever
  // the cache holds (null when still unknown).
  wendrel::actor::RefPtr CachedAggRef(const wendrel::actor::PureContextPtr& ctx, wendrel::actor::Clock& clock,
                                      std::string_view pool);
  // The aggregator of the slot's first dispatch target; null when none.
  wendrel::actor::RefPtr ResolveTarget(const domain::ModelSlot& slot) const;
  // Test seam and the refresh's result: the references by pool id, in the
  // manager's order.
  void Set(std::vector<std::pair<std::string, wendrel::actor::RefPtr>> refs);

 private:
  wendrel::actor::RefPtr FindLocked(std::string_view pool) const;  // REQUIRES: mu_ held

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, wendrel::actor::RefPtr>> refs_;  // guarded by mu_
  std::optional<wendrel::concurrency::MonoTime> refreshed_at_;        // guarded by mu_
};

// The aggregator's "aiaggregator.status" reply, or none on an error, a
// time-out (kStatusQueryLimit under the actor's lifecycle) or an empty reply.
std::optional<domain::AIAggregatorStatusResp> QueryAggregatorStatus(const wendrel::actor::PureContextPtr& ctx,
                                                                    wendrel::actor::Clock& clock,
                                                                    const wendrel::actor::RefPtr& aggregator);

// The slot's first unit: its first candidate's unit when that names a
// model, else the first unit its target aggregator lists; none otherwise.
std::optional<domain::ModelUnit> SlotFirstUnitResolved(const wendrel::actor::PureContextPtr& ctx,
                                                       wendrel::actor::Clock& clock, const AggregatorRefs& refs,
                                                       const domain::ModelSlot& slot);

// Warning keys already logged by one agent: reason, model and provider
// joined by "|" (the think level is no part of the key). Never cleared.
class CtxWindowWarnings {
 public:
  // True only the first time the key is seen.
  bool WarnCtxWindowOnce(std::string_view model, std::string_view provider, std::string_view think_level,
                         std::string_view reason);

 private:
  std::mutex mu_;
  std::set<std::string> seen_;  // guarded by mu_
};

// The context window of a model as the primary slot's aggregator reports
// it: the MaxContextLength of the first unit with the model (and, when the
// provider is given, that provider), even when 0 ("zero" warning once); 0
// when the model is empty, there is no aggregator or planner, the query
// fails, or no unit matches ("unresolved" warning once).
std::int32_t ResolveUnitMaxContextLength(const wendrel::actor::PureContextPtr& ctx, wendrel::actor::Clock& clock,
                                         const AggregatorRefs& refs, const domain::ModelSlot& primary,
                                         CtxWindowWarnings& warnings, std::string_view model, std::string_view provider,
                                         std::string_view think_level);

// A turn's thinking setting: at most one of the two is set.
struct Thinking {
  std::int32_t budget = 0;
  std::string effort;
};

// The thinking registry's key of a unit.
std::string ThinkingRegistryKey(std::string_view provider, std::string_view model);

// From the registry's level for the input's unit ("budget": its budget,
// "effort": its effort, other modes: neither), else the unit's think level
// unless it is empty or "none"; neither without a unit.
Thinking ResolveThinking(const domain::TurnInput& input, const std::map<std::string, domain::ThinkingLevel>& registry);

}  // namespace quillnest::agent::context
