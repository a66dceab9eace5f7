/*
 * Picks one unit from a pool's list, either the first match or in rotation with agent slots kept
 * on their unit. Both selections filter a copy through Candidates, so they can move the result out
 * of it and leave the caller's list alone. In the rotation, a slot's cursor is a position in the
 * full list, while the shared cursor per model counts candidates; the two must not be mixed.
 */
#include "pkg/actor/aiaggregator/strategy/strategy.h"

#include <fmt/format.h>

#include <utility>

#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace zb = zarvo::base;

zb::Error NoMatchError(const domain::ModelUnit& unit) {
  return zb::Errorf("no callable unit for model {} provider {}", zb::Quote(unit.Model), zb::Quote(unit.Provider));
}

std::vector<CallableUnit> Candidates(const SelectRequest& req, std::vector<CallableUnit> units) {
  const std::string& model = req.Unit.Model;
  const std::string& provider = req.Unit.Provider;
  // Without this check the filter below would accept the model from every provider, since an empty
  // provider matches all of them.
  if (!model.empty() && provider.empty()) return {};
  std::erase_if(units, [&](const CallableUnit& u) {
    if (u.Nested()) return !(model.empty() && provider.empty());
    return !((model.empty() || model == u.Model) && (provider.empty() || provider == u.ProviderName));
  });
  return units;
}

std::string PinKey(const SelectRequest& req) {
  if (req.AgentID.empty()) return {};
  return req.AgentID + "|" + req.SlotKind;
}

zb::Result<CallableUnit> FallbackStrategy::Select(const SelectRequest& req, const std::vector<CallableUnit>& units) {
  std::vector<CallableUnit> c = Candidates(req, units);
  if (c.empty()) return zb::Fail(NoMatchError(req.Unit));
  return std::move(c.front());
}

namespace {

// Gives the first position when an ID occurs twice, and -1 when it is absent.
int PositionOf(const std::vector<CallableUnit>& units, const std::string& id) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

bool HasID(const std::vector<CallableUnit>& units, const std::string& id) { return PositionOf(units, id) >= 0; }

}  // namespace

zb::Result<CallableUnit> RoundRobinStrategy::Select(const SelectRequest& req, const std::vector<CallableUnit>& units) {
  std::vector<CallableUnit> c = Candidates(req, units);
  if (c.empty()) return zb::Fail(NoMatchError(req.Unit));
  if (c.size() == 1) return std::move(c.front());
  const std::string pin = PinKey(req);
  std::lock_guard lk(mu_);
  if (!pin.empty()) {
    if (auto it = agents_.find(pin); it != agents_.end()) {
      AgentPin& slot = it->second;
      for (const CallableUnit& u : c) {
        if (u.ID == slot.last_id) {
          // The list may have shifted since the last call, so the position is refreshed for the
          // day the unit drops out.
          slot.cursor = PositionOf(units, u.ID);
          return u;
        }
      }
      // The slot's unit is gone: the next candidate after its old position.
      const int n = static_cast<int>(units.size());
      // The list may be shorter than when the cursor was stored, so it is clamped into range. With
      // a, b, c and a slot on b, the cursor is 1; once b is gone, position 1 holds c, which is
      // taken if it is a candidate.
      int start = slot.cursor;
      if (start >= n) start = n - 1;
      if (start < 0) start = 0;
      // Candidates come from units, so one full turn finds one, and a slot that already has a pin
      // does not advance the shared cursor.
      for (int j = 0; j < n; ++j) {
        const int p = (start + j) % n;
        if (HasID(c, units[p].ID)) {
          slot.last_id = units[p].ID;
          slot.cursor = p;
          return units[p];
        }
      }
    }
  }
  // A model seen for the first time starts at 0. The modulo is taken on reading because the number
  // of candidates varies: with 3 of them, a stored 3 gives index 0 and stores 1.
  std::size_t& cursor = idx_[req.Unit.Model];
  const std::size_t i = cursor % c.size();
  cursor = i + 1;
  // Has to come before the return, which moves the unit and its ID out of c.
  if (!pin.empty()) agents_[pin] = AgentPin{c[i].ID, PositionOf(units, c[i].ID)};
  return std::move(c[i]);
}

std::string NormalizeStrategyName(std::string_view name) {
  while (!name.empty() &&
         (name.front() == ' ' || name.front() == '\t' || name.front() == '\n' || name.front() == '\r')) {
    name.remove_prefix(1);
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n' || name.back() == '\r')) {
    name.remove_suffix(1);
  }
  std::string out(name);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Each call gives a new object, so pins and cursors do not carry over from an earlier strategy.
StrategyPtr NewStrategy(std::string_view name) {
  const std::string n = NormalizeStrategyName(name);
  if (n == "fallback" || n == "priority") return std::make_shared<FallbackStrategy>();
  return std::make_shared<RoundRobinStrategy>();
}

}  // namespace quillnest::aiaggregator
