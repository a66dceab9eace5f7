/*
 * Answers a slot from its live pin while the pinned unit is still among the request's candidates;
 * otherwise the round robin selects from the reordered list and a successful choice is stored as
 * the new pin. An empty key skips both pin steps, and a single candidate returns before the pins
 * are read.
 */
#include "pkg/actor/aiaggregator/strategy/strategy_standard.h"

#include <algorithm>
#include <utility>

namespace quillnest::aiaggregator {

namespace zb = zarvo::base;

std::vector<CallableUnit> ReorderUnitsByAssignment(const std::vector<CallableUnit>& units, const CountFn& count) {
  if (!count || units.size() < 2) return units;
  const auto lower = [](const std::string& s) {
    std::string out = s;
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  struct Keyed {
    std::int64_t count;
    std::string name;
    const CallableUnit* unit;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(units.size());
  // The count is read once per unit before sorting, so the comparison sees steady numbers even if
  // the function's answers change meanwhile.
  for (const CallableUnit& u : units) keyed.push_back({count(u.ProviderName), lower(u.ProviderName), &u});
  // Stable, so units of one provider keep their given order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.count != b.count) return a.count < b.count;
    return a.name < b.name;
  });
  std::vector<CallableUnit> out;
  out.reserve(units.size());
  for (const Keyed& k : keyed) out.push_back(*k.unit);
  return out;
}

zb::Result<CallableUnit> StandardStrategy::Select(const SelectRequest& req, const std::vector<CallableUnit>& units) {
  std::vector<CallableUnit> c = Candidates(req, units);
  if (c.empty()) return zb::Fail(NoMatchError(req.Unit));
  if (c.size() == 1) return std::move(c.front());
  const std::string key = PinKey(req);
  if (!key.empty()) {
    std::string pinned;
    {
      std::lock_guard lk(mu_);
      auto it = pins_.find(key);
      // A pin exactly 30 minutes old has lapsed, since the comparison is strict.
      if (it != pins_.end() && clock_.Now().Sub(it->second.at) < kStickyPinLifetime) pinned = it->second.unit_id;
    }
    // The pinned unit must still match the request: a slot that asks for
    // another model than its pin is not held to the pin.
    if (!pinned.empty()) {
      for (const CallableUnit& u : c) {
        if (u.ID == pinned) return u;
      }
    }
  }
  // The base gets the full list and matches it against the request itself.
  zb::Result<CallableUnit> chosen = base_.Select(req, ReorderUnitsByAssignment(units, assignment_count_));
  if (chosen && !key.empty()) {
    std::lock_guard lk(mu_);
    pins_[key] = Pin{chosen->ID, clock_.Now()};
  }
  return chosen;
}

}  // namespace quillnest::aiaggregator
