// The standard (sticky) strategy: an agent slot keeps the unit it was given
// for 30 minutes; otherwise a round robin of its own picks from the list
// reordered so that providers serving fewer agent slots come first. mu_
// guards pins_ and is held only around the lookup and the store, never while
// the base strategy selects.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/aiaggregator/strategy/strategy.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::aiaggregator {

inline constexpr std::chrono::minutes kStickyPinLifetime{30};

using CountFn = std::function<std::int64_t(const std::string& provider)>;

// A copy sorted by ascending count of each unit's provider, then by the
// lower-cased provider name; the list itself with no count function or
// fewer than two units.
std::vector<CallableUnit> ReorderUnitsByAssignment(const std::vector<CallableUnit>& units, const CountFn& count);

class StandardStrategy final : public Strategy {
 public:
  // `clock` must outlive the strategy.
  StandardStrategy(CountFn assignment_count, wendrel::concurrency::Clock& clock)
      : assignment_count_(std::move(assignment_count)), clock_(clock) {}

  zarvo::base::Result<CallableUnit> Select(const SelectRequest& req, const std::vector<CallableUnit>& units) override;

 private:
  struct Pin {
    std::string unit_id;
    zarvo::base::Time at;
  };
  RoundRobinStrategy base_;
  const CountFn assignment_count_;
  wendrel::concurrency::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Pin> pins_;  // guarded by mu_
};

}  // namespace quillnest::aiaggregator
