// The pool's versioned configuration (pool_config.h).
#include "pkg/actor/aiaggregator/core/pool_config.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "pkg/llmclient/health.h"

namespace quillnest::aiaggregator {

namespace {

bool SameUnitIDs(const std::vector<CallableUnit>& a, const std::vector<CallableUnit>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const CallableUnit& x, const CallableUnit& y) { return x.ID == y.ID; });
}

}  // namespace

PoolConfig::PoolConfig() : strategy_(std::make_shared<RoundRobinStrategy>()) {}

void PoolConfig::SetSelfID(std::string id) {
  std::unique_lock lk(mu_);
  self_id_ = std::move(id);
}

std::string PoolConfig::SelfID() const {
  std::shared_lock lk(mu_);
  return self_id_;
}

std::string PoolConfig::HealthKey() const {
  std::shared_lock lk(mu_);
  return config_id_.empty() ? self_id_ : config_id_;
}

std::optional<std::string> PoolConfig::Apply(const domain::AIManagerAggregatorResolveResp& config, StrategyPtr fresh) {
  std::string key;
  std::map<std::string, bool> learned;
  {
    std::shared_lock lk(mu_);
    key = config_id_.empty() ? self_id_ : config_id_;
    learned = learned_reasoning_;
  }
  std::vector<CallableUnit> units;
  units.reserve(config.Units.size());
  for (const domain::ManualCallableUnit& e : config.Units) {
    if (!e.AggregatorID.empty() && (e.AggregatorID == config.ID || e.AggregatorID == key)) continue;
    units.push_back(UnitFromPoolEntry(e, learned.contains(llmclient::UnitKey(e.ProviderName, e.Model))));
  }
  const std::string strategy_name = NormalizeStrategyName(config.Strategy);
  std::unique_lock lk(mu_);
  // A read answered before a later push may arrive after it; what it brings
  // is older than what is in force.
  if (config.Revision < revision_) return std::nullopt;
  revision_ = config.Revision;
  // The strategy's state (cursors, slots, pins) names units by id and
  // position, so it is only dropped when the strategy's name or the list of
  // unit ids changed. Other unit fields may differ between the pushed and
  // the read form of one configuration (settings the manager fills in from
  // the provider) without making it another pool.
  const bool same = loaded_ && strategy_name == strategy_name_ && SameUnitIDs(units, units_);
  name_ = config.Name;
  config_id_ = config.ID;
  units_ = std::move(units);
  disabled_ = config.Disabled;
  loaded_ = true;
  if (!same) {
    strategy_ = std::move(fresh);
    strategy_name_ = strategy_name;
  }
  return config_id_.empty() ? self_id_ : config_id_;
}

bool PoolConfig::Present() const {
  std::shared_lock lk(mu_);
  return loaded_ || !units_.empty();
}

std::int64_t PoolConfig::LocalVersion() const {
  std::shared_lock lk(mu_);
  return local_version_;
}

void PoolConfig::SetLocalVersion(std::int64_t version) {
  std::unique_lock lk(mu_);
  local_version_ = version;
}

std::vector<CallableUnit> PoolConfig::Units() const {
  std::shared_lock lk(mu_);
  return units_;
}

std::vector<CallableUnit> PoolConfig::ChatUnits(zarvo::base::Time now) const {
  std::shared_lock lk(mu_);
  return aiaggregator::ChatUnits(units_, now);
}

std::string PoolConfig::Name() const {
  std::shared_lock lk(mu_);
  return name_;
}

bool PoolConfig::Disabled() const {
  std::shared_lock lk(mu_);
  return disabled_;
}

std::optional<std::string> PoolConfig::DisabledName() const {
  std::shared_lock lk(mu_);
  if (!disabled_) return std::nullopt;
  return name_;
}

PoolConfig::View PoolConfig::Read() const {
  std::shared_lock lk(mu_);
  return View{.name = name_, .version = local_version_, .disabled = disabled_, .units = units_};
}

StrategyPtr PoolConfig::Strategy() const {
  std::shared_lock lk(mu_);
  return strategy_;
}

void PoolConfig::MarkReasoning(std::string_view unit_key) {
  std::unique_lock lk(mu_);
  learned_reasoning_[std::string(unit_key)] = true;
  for (CallableUnit& u : units_) {
    if (u.ID == unit_key) {
      u.IsReasoning = true;
      break;
    }
  }
}

void PoolConfig::MarkNoImageInput(const std::string& unit_key) {
  std::unique_lock lk(mu_);
  no_image_input_[unit_key] = true;
}

bool PoolConfig::RefusesImages(const std::string& unit_key) const {
  std::shared_lock lk(mu_);
  return no_image_input_.contains(unit_key);
}

}  // namespace quillnest::aiaggregator
