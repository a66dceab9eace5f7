// Unit and pool health: failing provider units (a provider and a model,
// keyed "provider::model") rest by failure class and recover by the clock;
// aggregator pools can be marked unavailable for a while. One process-wide
// instance of each is shared by every aggregator, the AI manager and the
// agent turn engine.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::llmclient {

struct CooldownPolicy {
  int failure_threshold = 5;
  std::chrono::nanoseconds base_cooldown = std::chrono::seconds(30);
  double growth_factor = 1.5;
  std::chrono::nanoseconds max_cooldown = std::chrono::seconds(900);
  std::chrono::nanoseconds rate_limit_cooldown = std::chrono::seconds(60);
  std::chrono::nanoseconds max_rate_limit_cooldown = std::chrono::seconds(900);
  std::chrono::nanoseconds quota_cooldown = std::chrono::seconds(600);
  std::chrono::nanoseconds deprecated_model_cooldown = std::chrono::seconds(1800);
  // 0 or less means base_cooldown.
  std::chrono::nanoseconds connect_stage_cooldown = std::chrono::seconds(15);
};
CooldownPolicy DefaultCooldownPolicy();

// Unit states, as their wire names.
namespace unit_state {
inline constexpr std::string_view kHealthy = "healthy";
inline constexpr std::string_view kCoolingDown = "cooling_down";
inline constexpr std::string_view kDisabled = "disabled";
}  // namespace unit_state

struct UnitHealthSnapshot {
  std::string provider;
  std::string model;
  std::string state;
  std::string reason;
  zarvo::base::Time cooldown_until;
  std::chrono::nanoseconds remaining{0};
  int consecutive_failures = 0;
};

// "provider::model", and its split at the first "::".
std::string UnitKey(std::string_view provider, std::string_view model);
std::pair<std::string, std::string> SplitUnitKey(std::string_view key);

// Per-unit health. Every operation holds mu_ for its whole body (read lock
// for snapshots) and calls nothing outside while holding it.
class ProviderHealth {
 public:
  explicit ProviderHealth(wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());

  void SetCooldownPolicy(const CooldownPolicy& policy);
  // Nothing happens for an empty provider or an absent error.
  void RecordFailure(std::string_view provider, std::string_view model, const zarvo::base::Error* err);
  // Resets the failure count of an existing entry; makes none.
  void RecordSuccess(std::string_view provider, std::string_view model);
  void ClearProvider(std::string_view provider);
  std::map<std::string, UnitHealthSnapshot> HealthSnapshot() const;

 private:
  struct Entry {
    std::string state{unit_state::kHealthy};
    std::string reason;
    zarvo::base::Time cooldown_until;
    int consecutive_failures = 0;
  };
  // REQUIRES: mu_ held for writing.
  void ExtendCooldown(Entry& e, std::chrono::nanoseconds rest, std::string_view reason);
  std::chrono::nanoseconds AvailabilityDuration(int failures) const;
  std::chrono::nanoseconds RateLimitDuration(const zarvo::base::Error& err) const;

  wendrel::concurrency::Clock& clock_;
  mutable std::shared_mutex mu_;
  CooldownPolicy policy_;                 // guarded by mu_
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

struct AggregatorHealth {
  std::string aggregator_id;
  std::string state;
  zarvo::base::Time unavailable_until;
  std::chrono::nanoseconds remaining{0};
};

// Pools marked unavailable, and until when. Every operation holds mu_.
class AggregatorHealthRegistry {
 public:
  explicit AggregatorHealthRegistry(wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());

  // "unavailable" marks the pool for the window (a later end stays); any
  // other state removes the mark.
  void Register(std::string_view id, std::string_view state);
  void RegisterUnavailableUntil(std::string_view id, zarvo::base::Time end);
  // Removes a mark that has ended.
  bool IsAvailable(std::string_view id, zarvo::base::Time now);
  std::map<std::string, AggregatorHealth> Snapshot() const;

  static constexpr std::chrono::seconds kWindow{30};

 private:
  wendrel::concurrency::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, zarvo::base::Time, std::less<>> unavailable_until_;  // guarded by mu_
};

// The process-wide instances and their package-level operations.
ProviderHealth& DefaultProviderHealth();
AggregatorHealthRegistry& DefaultAggregatorHealth();
void SetCooldownPolicy(const CooldownPolicy& policy);
void RecordFailure(std::string_view provider, std::string_view model, const zarvo::base::Error* err);
void RecordSuccess(std::string_view provider, std::string_view model);
void ClearProvider(std::string_view provider);
std::map<std::string, UnitHealthSnapshot> HealthSnapshot();
void RegisterAggregatorHealth(std::string_view id, std::string_view state);
void RegisterAggregatorUnavailableUntil(std::string_view id, zarvo::base::Time end);
bool IsAggregatorAvailable(std::string_view id, zarvo::base::Time now);
std::map<std::string, AggregatorHealth> AggregatorHealthSnapshot();

}  // namespace quillnest::llmclient
