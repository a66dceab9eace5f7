// What a pool shows of itself: the dispatches running on its units, and one
// view per unit with its settings and its health as the process-wide health
// tables see it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/domain/gen/aigen_part1.h"

namespace quillnest::aiaggregator {

inline constexpr std::string_view kActivityTrying = "trying";
inline constexpr std::string_view kActivityInUse = "in_use";

// The dispatch running on each unit, at most one per unit: a later dispatch
// overwrites the entry, and the first to leave the unit removes it. mu_ is
// held for one map operation only.
class DispatchActivityTable {
 public:
  // Nothing happens for an empty unit id.
  void Set(const std::string& unit_id, std::string_view state, std::int32_t depth, const std::string& aggregator_id,
           const domain::SendSessionMessageReq& req, std::int64_t now_unix);
  void Clear(const std::string& unit_id);
  std::optional<domain::DispatchActivity> Snapshot(const std::string& unit_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, domain::DispatchActivity> entries_;  // guarded by mu_
};

// The deepest activity among a child pool's unit views (the first of the
// greatest depth in unit order), or none.
std::optional<domain::DispatchActivity> DeepestActivity(const domain::AIAggregatorStatusResp& child);

// The views of a pool's units: the configured ones in order, then every
// other unit of the health table that is not healthy now, as on-demand
// views stamped `call_time`. `pool_unavailable` says whether a child pool
// is marked unavailable now; `activity` gives the activity shown for a
// configured unit.
std::vector<domain::AICallableUnitView> BuildUnitViews(
    const std::vector<CallableUnit>& units, const HealthTable& health,
    const std::map<std::string, llmclient::AggregatorHealth>& pools,
    const std::function<bool(const std::string&)>& pool_unavailable,
    const std::function<std::optional<domain::DispatchActivity>(const CallableUnit&)>& activity, zarvo::base::Time now,
    std::int64_t call_time);

}  // namespace quillnest::aiaggregator
