// Unit and pool health.
#include "pkg/llmclient/health.h"

#include <cmath>
#include <tuple>

#include "pkg/llmclient/classify.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::llmclient {

using std::chrono::nanoseconds;
using zarvo::base::Error;

CooldownPolicy DefaultCooldownPolicy() { return CooldownPolicy{}; }

std::string UnitKey(std::string_view provider, std::string_view model) {
  std::string out(provider);
  out.append("::");
  out.append(model);
  return out;
}

// Splits at the first "::", so a model may contain the separator but a provider must not:
// "a::b::c" gives "a" and "b::c". A key without it is all provider, with an empty model.
std::pair<std::string, std::string> SplitUnitKey(std::string_view key) {
  const auto at = key.find("::");
  if (at == std::string_view::npos) return {std::string(key), std::string()};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 2))};
}

ProviderHealth::ProviderHealth(wendrel::concurrency::Clock& clock) : clock_(clock) {}

// Applies to failures recorded from now on; a cooldown already running keeps its end.
void ProviderHealth::SetCooldownPolicy(const CooldownPolicy& policy) {
  std::unique_lock lk(mu_);
  policy_ = policy;
}

// The rest is the base at the threshold and grows by the factor with each failure beyond it. With
// threshold 3, base 10 s and factor 2, for example, 3 failures give 10 s, 4 give 20 s and 5 give
// 40 s, up to the maximum. Reads policy_, so the caller must hold mu_.
nanoseconds ProviderHealth::AvailabilityDuration(int failures) const {
  const int over = std::max(0, failures - policy_.failure_threshold);
  const double ns = static_cast<double>(policy_.base_cooldown.count()) * std::pow(policy_.growth_factor, over);
  // Compared as double before the cast: after many failures the power can exceed what a 64-bit
  // count holds, and converting such a value would be undefined.
  if (ns >= static_cast<double>(policy_.max_cooldown.count())) return policy_.max_cooldown;
  return nanoseconds(static_cast<std::int64_t>(ns));
}

nanoseconds ProviderHealth::RateLimitDuration(const Error& err) const {
  // The provider's own wait, when it names one, is the rest: a longer one
  // would refuse turns the provider would already serve.
  nanoseconds d = policy_.rate_limit_cooldown;
  // A zero retry_after means that the provider named no wait, and the policy's own value stands.
  if (const auto* up = err.As<UpstreamError>(); up != nullptr && up->retry_after > nanoseconds(0)) {
    d = up->retry_after;
  }
  // The cap holds for the provider's wait too, so a very long one cannot rest the unit beyond the
  // policy's limit.
  return std::min(d, policy_.max_rate_limit_cooldown);
}

// Moves the end of a rest later, never earlier. If 60 s are left and a new failure asks for 10 s,
// the entry keeps both its end and the reason that belongs to it. The caller must hold mu_.
void ProviderHealth::ExtendCooldown(Entry& e, nanoseconds rest, std::string_view reason) {
  const zarvo::base::Time end = clock_.Now().Add(rest);
  if (e.state == unit_state::kCoolingDown && e.cooldown_until > end) return;
  e.state = std::string(unit_state::kCoolingDown);
  e.reason = std::string(reason);
  e.cooldown_until = end;
}

void ProviderHealth::RecordFailure(std::string_view provider, std::string_view model, const Error* err) {
  if (provider.empty() || err == nullptr) return;
  // Classified before the lock: classification calls out to nothing of ours,
  // but it need not be serialised either.
  const StreamOpenClassification c = ClassifyStreamOpenError(err);
  // Leaves before the map is touched, so an error of this class neither creates an entry nor
  // counts as a failure.
  if (c.klass == StreamOpenClass::kStop) return;
  std::unique_lock lk(mu_);
  // Creates the entry on a unit's first recorded failure, even if that failure is still below the
  // threshold and starts no rest.
  Entry& e = entries_[UnitKey(provider, model)];
  // A disabled unit stays so whatever fails later: a cooldown written over it would bring it back
  // once it ran out. Among the methods here, ClearProvider lifts it by erasing the entry.
  if (e.state == unit_state::kDisabled) return;
  switch (c.klass) {
    case StreamOpenClass::kFailover:
      // Only this class feeds the counter; rate limits, quota and model errors set their rest
      // without it.
      ++e.consecutive_failures;
      // A failure while connecting rests the unit at once, without waiting for the threshold, and
      // for a fixed time, falling back to the base when the policy sets none.
      if (c.connect_stage) {
        const nanoseconds rest =
            policy_.connect_stage_cooldown > nanoseconds(0) ? policy_.connect_stage_cooldown : policy_.base_cooldown;
        ExtendCooldown(e, rest, c.reason);
      } else if (e.consecutive_failures >= policy_.failure_threshold) {
        ExtendCooldown(e, AvailabilityDuration(e.consecutive_failures), c.reason);
      }
      break;
    case StreamOpenClass::kShortCooldown: ExtendCooldown(e, RateLimitDuration(*err), c.reason); break;
    case StreamOpenClass::kQuotaCooldown: ExtendCooldown(e, policy_.quota_cooldown, c.reason); break;
    case StreamOpenClass::kModelCooldown: ExtendCooldown(e, policy_.deprecated_model_cooldown, c.reason); break;
    case StreamOpenClass::kLongDisable:
      e.state = std::string(unit_state::kDisabled);
      e.reason = c.reason;
      break;
    case StreamOpenClass::kStop: break;
  }
}

void ProviderHealth::RecordSuccess(std::string_view provider, std::string_view model) {
  std::unique_lock lk(mu_);
  auto it = entries_.find(UnitKey(provider, model));
  // Resets the count only: a running cooldown or a disabled state stays. A unit without an entry
  // gets none.
  if (it != entries_.end()) it->second.consecutive_failures = 0;
}

void ProviderHealth::ClearProvider(std::string_view provider) {
  std::unique_lock lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Compares the whole provider part, not a prefix, so clearing "open" leaves "openai::m" alone.
    if (SplitUnitKey(it->first).first == provider) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// Reports entries as stored and changes nothing. All are measured against one reading of the
// clock, so their remaining times can be compared.
std::map<std::string, UnitHealthSnapshot> ProviderHealth::HealthSnapshot() const {
  std::shared_lock lk(mu_);
  const zarvo::base::Time now = clock_.Now();
  std::map<std::string, UnitHealthSnapshot> out;
  for (const auto& [key, e] : entries_) {
    UnitHealthSnapshot s;
    std::tie(s.provider, s.model) = SplitUnitKey(key);
    s.state = e.state;
    s.reason = e.reason;
    s.cooldown_until = e.cooldown_until;
    s.consecutive_failures = e.consecutive_failures;
    // A cooldown that has run out still shows its state and end, but remaining keeps its default
    // value.
    if (e.state == unit_state::kCoolingDown && e.cooldown_until > now) s.remaining = e.cooldown_until.Sub(now);
    out.emplace(key, std::move(s));
  }
  return out;
}

AggregatorHealthRegistry::AggregatorHealthRegistry(wendrel::concurrency::Clock& clock) : clock_(clock) {}

void AggregatorHealthRegistry::Register(std::string_view id, std::string_view state) {
  if (id.empty()) return;
  std::unique_lock lk(mu_);
  // Any state other than this exact word lifts the mark at once, however long it had left.
  if (state != "unavailable") {
    if (auto it = unavailable_until_.find(id); it != unavailable_until_.end()) unavailable_until_.erase(it);
    return;
  }
  const zarvo::base::Time end = clock_.Now().Add(kWindow);
  auto it = unavailable_until_.find(id);
  if (it != unavailable_until_.end()) {
    // The later end wins, so a fresh window cannot shorten a longer mark set by
    // RegisterUnavailableUntil.
    if (it->second <= end) it->second = end;
    return;
  }
  unavailable_until_.emplace(std::string(id), end);
}

// Follows the same rule with an end chosen by the caller. One already past is stored too, and
// IsAvailable drops it when next asked.
void AggregatorHealthRegistry::RegisterUnavailableUntil(std::string_view id, zarvo::base::Time end) {
  if (id.empty()) return;
  std::unique_lock lk(mu_);
  auto it = unavailable_until_.find(id);
  if (it != unavailable_until_.end()) {
    if (it->second <= end) it->second = end;
    return;
  }
  unavailable_until_.emplace(std::string(id), end);
}

bool AggregatorHealthRegistry::IsAvailable(std::string_view id, zarvo::base::Time now) {
  if (id.empty()) return true;
  // Takes the exclusive lock though it looks like a query, because it erases a mark that has
  // expired.
  std::unique_lock lk(mu_);
  auto it = unavailable_until_.find(id);
  if (it == unavailable_until_.end()) return true;
  // The end itself is already available: a mark until 12:00 refuses just before 12:00 and no
  // longer at 12:00. Snapshot draws the same line.
  if (it->second > now) return false;
  unavailable_until_.erase(it);
  return true;
}

std::map<std::string, AggregatorHealth> AggregatorHealthRegistry::Snapshot() const {
  std::shared_lock lk(mu_);
  const zarvo::base::Time now = clock_.Now();
  std::map<std::string, AggregatorHealth> out;
  for (const auto& [id, end] : unavailable_until_) {
    // Expired marks are skipped, not erased, as only a shared lock is held.
    if (!(end > now)) continue;
    out.emplace(id, AggregatorHealth{id, "unavailable", end, end.Sub(now)});
  }
  return out;
}

// Built at the first call, which the language makes thread-safe for a local static. The free
// functions below act on this one instance, so their health state is shared by the whole process.
ProviderHealth& DefaultProviderHealth() {
  static zarvo::base::NoDestructor<ProviderHealth> health;
  return *health;
}
AggregatorHealthRegistry& DefaultAggregatorHealth() {
  static zarvo::base::NoDestructor<AggregatorHealthRegistry> registry;
  return *registry;
}
void SetCooldownPolicy(const CooldownPolicy& policy) { DefaultProviderHealth().SetCooldownPolicy(policy); }
void RecordFailure(std::string_view provider, std::string_view model, const Error* err) {
  DefaultProviderHealth().RecordFailure(provider, model, err);
}
void RecordSuccess(std::string_view provider, std::string_view model) {
  DefaultProviderHealth().RecordSuccess(provider, model);
}
void ClearProvider(std::string_view provider) { DefaultProviderHealth().ClearProvider(provider); }
std::map<std::string, UnitHealthSnapshot> HealthSnapshot() { return DefaultProviderHealth().HealthSnapshot(); }
void RegisterAggregatorHealth(std::string_view id, std::string_view state) {
  DefaultAggregatorHealth().Register(id, state);
}
void RegisterAggregatorUnavailableUntil(std::string_view id, zarvo::base::Time end) {
  DefaultAggregatorHealth().RegisterUnavailableUntil(id, end);
}
bool IsAggregatorAvailable(std::string_view id, zarvo::base::Time now) {
  return DefaultAggregatorHealth().IsAvailable(id, now);
}
std::map<std::string, AggregatorHealth> AggregatorHealthSnapshot() { return DefaultAggregatorHealth().Snapshot(); }

}  // namespace quillnest::llmclient
