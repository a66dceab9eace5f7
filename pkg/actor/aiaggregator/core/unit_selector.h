// The pool's choice of a unit for a request and of the unit a failed attempt
// moves to, over the units of its configuration and the process-wide unit
// and pool health; on-demand units of the automatic pool come from the
// manager through the resolver it is given. It also keeps the pool's own
// mark in the shared pool health up to date.
//
// Guarantees:
//   - a first choice takes the usable chat units matching the request,
//     healthy ones first, and lets the strategy in force choose; a pinned
//     request keeps a cooling unit selectable; with no matching unit the
//     automatic pool asks for an on-demand unit and every other pool
//     answers that nothing matches;
//   - a failover choice skips tried units, this pool itself, unavailable
//     nested pools and units whose health is "disabled", and takes cooling
//     units only when nothing healthy is left;
//   - Select re-evaluates the pool's own availability on every way out;
//     the automatic pool ("system") is never marked.
//
// Concurrency: holds no state and no lock of its own; it reads copies from
// the configuration (which guards itself) and the health tables, so any
// number of calls select at once. The resolver is called without any lock
// held.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "pkg/actor/aiaggregator/strategy/selection.h"
#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::aiaggregator {

class PoolConfig;

class UnitSelector {
 public:
  // A unit outside the configuration, resolved through the manager.
  using OnDemandResolver = std::function<zarvo::base::Result<CallableUnit>(const domain::ModelUnit&)>;
  using NowFn = std::function<zarvo::base::Time()>;

  // `config` outlives the selector; `resolve` and `now` are called from any
  // thread.
  UnitSelector(const PoolConfig& config, OnDemandResolver resolve, NowFn now);

  // The unit for a request; reports the pool's own availability after it.
  zarvo::base::Result<CallableUnit> Select(const SelectRequest& req);
  // The unit to fail over to after the units in `tried`.
  zarvo::base::Result<CallableUnit> SelectExcluding(const std::set<std::string>& tried, const SelectRequest& req);
  // An on-demand unit of the automatic pool, if it is usable now; `pinned`
  // keeps a cooling unit selectable.
  zarvo::base::Result<CallableUnit> SelectOnDemand(const domain::ModelUnit& unit, bool pinned);

  // Marks the pool unavailable in the shared pool health while it has no
  // usable chat unit (until the last cooldown ends, at least 30 s), and
  // clears the mark otherwise.
  void ReportOwnPoolHealth();

 private:
  zarvo::base::Result<CallableUnit> SelectNoReport(const SelectRequest& req);
  bool OwnPoolUnavailable(zarvo::base::Time now) const;
  // The latest end of a cooldown or nested pool mark among the chat units;
  // the zero time when there is none.
  zarvo::base::Time PoolRecoveryHorizon(zarvo::base::Time now) const;

  const PoolConfig& config_;
  const OnDemandResolver resolve_;
  const NowFn now_;
};

}  // namespace quillnest::aiaggregator
