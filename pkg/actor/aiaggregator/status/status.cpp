// The pool's status: its units with their health and what runs on them. A
// nested unit shows the activity found deepest inside its child pool, which
// is asked for its own status.
#include "pkg/actor/aiaggregator/status/status.h"

#include <set>

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/core/pool_config.h"
#include "pkg/actor/aiaggregator/core/reply.h"
#include "pkg/actor/aiaggregator/nested/nested_wing.h"
#include "pkg/actor/aiaggregator/status/status_wing.h"
#include "pkg/llmclient/health.h"
#include "pkg/util/url_secrets.h"
#include "wendrel/actor/handler.h"
#include "wendrel/invoke/call.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace us = llmclient::unit_state;

namespace {

// Applies to each nested unit on its own. The children are asked one after another while the views
// are built, so several slow ones add up: two that time out cost about 6 seconds.
constexpr std::chrono::seconds kChildStatusTimeout{3};

// The hint for how a unit gets back to healthy. A state other than these two, healthy included,
// gives an empty text.
std::string_view RecoveryMode(std::string_view state) {
  if (state == us::kDisabled) return "manual_or_balance_refresh";
  if (state == us::kCoolingDown) return "cooldown";
  return "";
}

// The entry as the view shows it: a cooldown that has ended counts as over.
struct ShownHealth {
  // The defaults describe a healthy unit, which is what a unit with no health entry is shown as.
  std::string state{us::kHealthy};
  std::string reason;
  std::int64_t cooldown_until = 0;
  std::int32_t failures = 0;
};

ShownHealth Shown(const llmclient::UnitHealthSnapshot& e, zb::Time now) {
  ShownHealth s;
  s.failures = e.consecutive_failures;
  // A cooldown ending exactly now is over: with an end at 100 the unit is cooling down at 99 and
  // healthy at 100. The reason is dropped with the state, but the failure count stays visible.
  if (e.state == us::kCoolingDown && !(e.cooldown_until > now)) return s;
  s.state = e.state;
  s.reason = e.reason;
  // Other states leave the time at 0, so a disabled unit shows no end even if its entry holds one.
  if (e.state == us::kCoolingDown) s.cooldown_until = e.cooldown_until.UnixSeconds();
  return s;
}

// The one reason goes into both the cooldown and the health field, so for a disabled unit the
// cooldown reason is filled too.
void Fill(domain::AICallableUnitView& v, const ShownHealth& h) {
  v.CooldownUntil = h.cooldown_until;
  v.CooldownReason = h.reason;
  v.ConsecutiveFailures = h.failures;
  v.HealthState = h.state;
  v.HealthReason = h.reason;
  v.RecoveryMode = std::string(RecoveryMode(h.state));
}

}  // namespace

// Keeps one activity per unit: a later Set replaces the earlier record whole. The record is built
// before the lock is taken, so the lock covers just the map write. An empty unit ID is ignored.
void DispatchActivityTable::Set(const std::string& unit_id, std::string_view state, std::int32_t depth,
                                const std::string& aggregator_id, const domain::SendSessionMessageReq& req,
                                std::int64_t now_unix) {
  if (unit_id.empty()) return;
  domain::DispatchActivity a;
  a.State = std::string(state);
  a.SessionID = req.SessionID;
  a.AgentID = req.AgentID;
  a.SlotKind = req.SlotKind;
  a.StartedAt = now_unix;
  a.Depth = depth;
  a.AggregatorID = aggregator_id;
  std::lock_guard lk(mu_);
  entries_[unit_id] = std::move(a);
}

void DispatchActivityTable::Clear(const std::string& unit_id) {
  if (unit_id.empty()) return;
  std::lock_guard lk(mu_);
  entries_.erase(unit_id);
}

// Returns a copy, so the caller can read or change it without the lock.
std::optional<domain::DispatchActivity> DispatchActivityTable::Snapshot(const std::string& unit_id) const {
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(unit_id); it != entries_.end()) return it->second;
  return std::nullopt;
}

// Units without an activity or with an empty state are skipped. On equal depth the first one
// stays: depths 0, 2, 2 give the first 2. Nothing running gives nullopt.
std::optional<domain::DispatchActivity> DeepestActivity(const domain::AIAggregatorStatusResp& child) {
  std::optional<domain::DispatchActivity> kept;
  for (const domain::AICallableUnitView& v : child.Units) {
    if (!v.DispatchActivity || v.DispatchActivity->State.empty()) continue;
    if (!kept || v.DispatchActivity->Depth > kept->Depth) kept = *v.DispatchActivity;
  }
  return kept;
}

// Works in two passes: the configured units in their given order, then degraded health entries
// that match no configured provider unit. The health and activity lookups are passed in, so the
// views can be built without an actor.
std::vector<domain::AICallableUnitView> BuildUnitViews(
    const std::vector<CallableUnit>& units, const HealthTable& health,
    const std::map<std::string, llmclient::AggregatorHealth>& pools,
    const std::function<bool(const std::string&)>& pool_unavailable,
    const std::function<std::optional<domain::DispatchActivity>(const CallableUnit&)>& activity, zb::Time now,
    std::int64_t call_time) {
  std::vector<domain::AICallableUnitView> out;
  std::set<std::string> configured;
  for (const CallableUnit& u : units) {
    domain::AICallableUnitView v;
    v.ID = u.ID;
    v.Disabled = u.Disabled;
    if (u.Nested()) {
      v.AggregatorID = u.AggregatorID;
      // A nested unit has no entry of its own in the health table; its state follows from whether
      // the child pool is available.
      if (pool_unavailable(u.AggregatorID)) {
        v.HealthState = std::string(us::kDisabled);
        v.HealthReason = "availability";
        v.RecoveryMode = "cooldown";
        // The availability check and this map are separate sources, so an unavailable pool may
        // have no entry here; the end time then keeps its default.
        if (auto it = pools.find(u.AggregatorID); it != pools.end()) {
          v.CooldownUntil = it->second.unavailable_until.UnixSeconds();
        }
      } else {
        v.HealthState = std::string(us::kHealthy);
      }
    } else {
      // Disabled units are recorded as well, so that the second pass does not list them again as
      // on-demand ones.
      configured.insert(u.Key());
      v.Model = u.Model;
      // Shown as the manager shows it: a key inside the URL masked.
      v.Endpoint = util::MaskURLSecrets(u.Endpoint);
      v.ProviderName = u.ProviderName;
      v.Protocol = u.Protocol;
      v.UserAgent = u.UserAgent;
      v.MaxContextLength = u.MaxContextLength;
      v.Modality = u.Modality;
      v.DisableUntil = u.DisableUntil;
      auto it = health.find(u.Key());
      Fill(v, it == health.end() ? ShownHealth{} : Shown(it->second, now));
    }
    // Runs once for each configured unit, and for a nested one it can mean a call to another
    // actor.
    v.DispatchActivity = activity(u);
    out.push_back(std::move(v));
  }
  for (const auto& [key, e] : health) {
    if (configured.contains(key)) continue;
    const ShownHealth h = Shown(e, now);
    // Uses the state as shown, so an entry whose cooldown has ended drops out of the list even
    // though the table still holds it.
    if (h.state == us::kHealthy) continue;
    domain::AICallableUnitView v;
    v.ID = key;
    v.Model = e.model;
    v.ProviderName = e.provider;
    Fill(v, h);
    v.OnDemand = true;
    v.LastFailureAt = call_time;
    out.push_back(std::move(v));
  }
  return out;
}

// The actor's side --------------------------------------------------------------------

void StatusWing::SetDispatchActivity(const std::string& unit_id, std::string_view state, std::int32_t depth,
                                     const std::string& aggregator_id, const domain::SendSessionMessageReq& req) {
  activity_.Set(unit_id, state, depth, aggregator_id, req, core_.Now().UnixSeconds());
}

void StatusWing::ClearDispatchActivity(const std::string& unit_id) { activity_.Clear(unit_id); }

// Every failure, from an unresolved child to an undecodable reply, ends in nullopt, so one bad
// child cannot fail the whole status.
std::optional<domain::DispatchActivity> StatusWing::QueryChildDispatchActivity(const std::string& child) {
  Result<wa::RefPtr> ref = nested_.ResolveChildAggregatorRef(child);
  // Without a lifecycle context there is no parent for the time limit, so the child is not asked.
  if (!ref || !core_.Lifecycle()) return std::nullopt;
  auto [ctx, cancel] = wc::WithTimeout(core_.Lifecycle(), kChildStatusTimeout, core_.Clock());
  const std::shared_ptr<void> end_ctx(nullptr, [c = cancel](void*) { c(); });
  Result<wa::CallPtr> call = (*ref)->Invoke(ctx, kCallStatus, zs::Any());
  if (!call) return std::nullopt;
  // The call is closed before the result is checked, so it is closed on failure as well as on
  // success.
  Result<zs::Any> v = (*call)->Final(ctx);
  (void)(*call)->Close();
  if (!v || v->IsNil()) return std::nullopt;
  Result<domain::AIAggregatorStatusResp> status = DecodeValue<domain::AIAggregatorStatusResp>(*v);
  if (!status) return std::nullopt;
  return DeepestActivity(*status);
}

std::optional<domain::DispatchActivity> StatusWing::AggregatedDispatchActivity(const CallableUnit& unit) {
  if (unit.Nested()) {
    // The child's own status already includes what it found below itself, so each level adds one:
    // an activity at depth 0 in a grandchild arrives here as 2. The aggregator ID is overwritten
    // at each level too and names the direct child, not the pool where the work runs.
    if (std::optional<domain::DispatchActivity> a = QueryChildDispatchActivity(unit.AggregatorID)) {
      a->Depth += 1;
      a->AggregatorID = unit.AggregatorID;
      return a;
    }
  }
  // Reached for provider units, and for nested units whose child gave no activity; this pool's own
  // record for the unit is shown then.
  return activity_.Snapshot(unit.ID);
}

domain::AIAggregatorStatusResp StatusWing::HandleStatus() {
  // Must come before the read below, which takes the units and name from the loaded configuration.
  core_.EnsureConfigLoaded();
  domain::AIAggregatorStatusResp out;
  PoolConfig::View view = core_.Config().Read();
  std::vector<CallableUnit> units = std::move(view.units);
  out.Name = std::move(view.name);
  out.Version = view.version;
  out.Disabled = view.disabled;
  out.ID = core_.ID();
  // Counts the configured units. The on-demand rows added later are not included, so the list of
  // views can be longer than this.
  out.UnitCount = static_cast<std::int32_t>(units.size());
  // Both snapshots are taken before any child is asked, so slow children do not make the rows show
  // health from different moments.
  const HealthTable health = llmclient::HealthSnapshot();
  const std::map<std::string, llmclient::AggregatorHealth> pools = llmclient::AggregatorHealthSnapshot();
  const std::int64_t call_time = core_.Now().UnixSeconds();
  const zb::Time now = core_.Now();
  // Availability is looked up live for each nested unit, but against the same fixed time as the
  // cooldowns.
  out.Units = BuildUnitViews(
      units, health, pools, [&](const std::string& id) { return !llmclient::IsAggregatorAvailable(id, now); },
      [&](const CallableUnit& u) { return AggregatedDispatchActivity(u); }, now, call_time);
  return out;
}

wa::Handler StatusWing::HandlerFor(std::string_view call_id) {
  if (call_id != kCallStatus) return {};
  // An ID this wing does not answer gets an empty handler. The captured shared pointer keeps the
  // core alive as long as the handler exists, and with it this wing, which is part of the pool.
  return [this, keep = core_.shared_from_this()](const wa::PureContextPtr&) { return HandleStatus(); };
}

}  // namespace quillnest::aiaggregator
