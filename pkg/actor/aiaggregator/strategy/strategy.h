// How a pool picks one unit from the units it may use now. Every strategy
// first narrows the list to the candidates of the request (Candidates);
// with none it fails with NoMatchError, with exactly one it returns it at
// once without touching any state of its own.
//
// Strategies run concurrently for many requests at once; each guards its own
// state (see each class).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "zarvo/base/error.h"

namespace quillnest::aiaggregator {

class Strategy {
 public:
  virtual ~Strategy() = default;
  // One unit of `units`, or an error.
  virtual zarvo::base::Result<CallableUnit> Select(const SelectRequest& req,
                                                   const std::vector<CallableUnit>& units) = 0;
};
using StrategyPtr = std::shared_ptr<Strategy>;

// "no callable unit for model %q provider %q".
zarvo::base::Error NoMatchError(const domain::ModelUnit& unit);

// The units that match the requested unit, in list order. A model named
// without a provider matches nothing; a nested pool only matches a request
// that names neither. Filters its own copy of the list, so a caller that
// hands over its list pays for no copy.
std::vector<CallableUnit> Candidates(const SelectRequest& req, std::vector<CallableUnit> units);

// agent "|" slot, or empty for a request without an agent.
std::string PinKey(const SelectRequest& req);

// Always the first candidate. Stateless.
class FallbackStrategy final : public Strategy {
 public:
  zarvo::base::Result<CallableUnit> Select(const SelectRequest& req, const std::vector<CallableUnit>& units) override;
};

// Keeps each agent slot on the unit it was last given while that unit is a
// candidate (moving on in list order when it is not), and spreads new slots
// and agent-less calls over the candidates with one cursor per requested
// model. mu_ guards both maps for the whole of a selection.
class RoundRobinStrategy final : public Strategy {
 public:
  zarvo::base::Result<CallableUnit> Select(const SelectRequest& req, const std::vector<CallableUnit>& units) override;

 private:
  struct AgentPin {
    std::string last_id;
    int cursor = -1;  // position of last_id in the list handed in then; -1: not in it
  };
  std::mutex mu_;
  std::map<std::string, std::size_t> idx_;  // requested model -> shared cursor
  std::map<std::string, AgentPin> agents_;  // pin key -> slot
};

// Fallback for "fallback" and "priority", round robin for every other name
// (trimmed, any letter case).
StrategyPtr NewStrategy(std::string_view name);

// The strategy name as the pool actor compares it: trimmed and lower-cased.
std::string NormalizeStrategyName(std::string_view name);

}  // namespace quillnest::aiaggregator
