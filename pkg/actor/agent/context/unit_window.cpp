// Aggregator references, slot targets, the context window and thinking.
#include "pkg/actor/agent/context/unit_window.h"

#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::context {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// A reply as T: the record itself, else through its JSON form.
template <class T>
std::optional<T> Decode(const zs::Any& reply) {
  // A reply that already holds a T is copied out directly, with no JSON round trip.
  if (const auto* typed = reply.Get<T>()) return *typed;
  std::string json;
  // Bytes are taken as JSON text as they stand; a reply of another type is first written to JSON,
  // and a failure there counts as no answer.
  if (const auto* bytes = reply.Get<zs::Bytes>()) {
    json = bytes->str();
  } else {
    zb::Result<std::string> written = zarvo::transport::MarshalJSON(reply);
    if (!written) return std::nullopt;
    json = std::move(*written);
  }
  T out{};
  // Empty text and a bare "null" are turned away before parsing, so that they give no answer
  // instead of a default T, which callers would read as a real reply with an empty list.
  if (json.empty() || json == "null" || !zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

// One call through the planner under `limit`.
std::optional<zs::Any> CallLimited(const wa::PureContextPtr& ctx, wa::Clock& clock, const wa::RefPtr& target,
                                   std::string_view call_id, wc::Duration limit_after = kStatusQueryLimit) {
  wa::PlannerPtr planner = ctx->Planner();
  // Callers pass the result of a lookup straight in, so a null target ends here as "no reply" and
  // needs no check on their side.
  if (!planner || !target) return std::nullopt;
  wc::ContextPtr life = ctx->Lifecycle();
  // The time limit hangs under the actor's lifecycle, so the wait ends with whichever comes first;
  // an actor without one gets the background context and only the time limit applies.
  auto [limit, release] = wc::WithTimeout(life ? life : wc::Background(), limit_after, clock);
  zb::Result<zs::Any> reply = planner->Call(limit, target, call_id, zs::Any()).Await();
  release();
  if (!reply || reply->IsNil()) return std::nullopt;
  return *reply;
}

}  // namespace

void AggregatorRefs::RefreshAggRefs(const wa::PureContextPtr& ctx, wa::Clock& clock) {
  // The call and the lookups below run without `mu_`, so readers of the cache aren't held up while
  // the manager answers; only the final Set takes the lock.
  std::optional<zs::Any> reply =
      CallLimited(ctx, clock, ctx->LookupService(kAIManagerService), kCallAggregatorList, kAggregatorListLimit);
  if (!reply) return;
  std::optional<domain::AggregatorDescriptorListResp> list = Decode<domain::AggregatorDescriptorListResp>(*reply);
  if (!list) return;
  std::vector<std::pair<std::string, wa::RefPtr>> refs;
  for (const domain::AggregatorDescriptor& d : list->Items) {
    // Disabled pools, ids that don't parse and actors that can't be looked up are left out one by
    // one; the rest still count. If none remain, the empty list replaces the previous one, unlike
    // a failed ask.
    if (d.Disabled) continue;
    zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(d.ActorID);
    if (!id) continue;
    if (wa::RefPtr ref = ctx->LookupID(*id)) refs.emplace_back(d.ID, std::move(ref));
  }
  Set(std::move(refs));
}

bool AggregatorRefs::AggRefCacheEmpty() const {
  std::lock_guard lock(mu_);
  return refs_.empty();
}

void AggregatorRefs::RefreshAggRefsThrottled(const wa::PureContextPtr& ctx, wa::Clock& clock) {
  {
    // The check and the stamp share one lock, so of several threads missing at once only one goes
    // on to refresh. The block must close before RefreshAggRefs, whose Set locks the same
    // non-recursive mutex. With a stamp at 10.0 s, a miss at 10.4 s returns at once and one at
    // 11.0 s refreshes.
    std::lock_guard lock(mu_);
    const wc::MonoTime now = clock.MonotonicNow();
    if (refreshed_at_ && now - *refreshed_at_ < kAggRefRefreshThrottle) return;
    refreshed_at_ = now;
  }
  RefreshAggRefs(ctx, clock);
}

wa::RefPtr AggregatorRefs::CachedAggRef(const wa::PureContextPtr& ctx, wa::Clock& clock, std::string_view pool) {
  {
    std::lock_guard lock(mu_);
    if (wa::RefPtr ref = FindLocked(pool)) return ref;
  }
  RefreshAggRefsThrottled(ctx, clock);
  std::lock_guard lock(mu_);
  return FindLocked(pool);
}

wa::RefPtr AggregatorRefs::FindLocked(std::string_view pool) const {
  // A later pool of the same id wins, as the manager's list would overwrite it.
  wa::RefPtr found;
  for (const auto& [id, ref] : refs_) {
    if (id == pool) found = ref;
  }
  return found;
}

void AggregatorRefs::Set(std::vector<std::pair<std::string, wa::RefPtr>> refs) {
  std::lock_guard lock(mu_);
  refs_ = std::move(refs);
}

// Reads only the cached list and never refreshes it, so the references must be loaded beforehand.
// With pools "a" and "b", a slot naming "b" gets "b", one naming "c" gets null, and one naming no
// pool gets "a", as there is no "system".
wa::RefPtr AggregatorRefs::ResolveTarget(const domain::ModelSlot& slot) const {
  std::lock_guard lock(mu_);
  if (refs_.empty()) return nullptr;
  const auto find = [this](std::string_view id) -> wa::RefPtr {
    for (const auto& [pool, ref] : refs_) {
      if (pool == id) return ref;
    }
    return nullptr;
  };
  if (!slot.Candidates.empty() && !slot.Candidates.front().AggregatorID.empty()) {
    // A named pool that isn't cached gives null; it doesn't fall through to the defaults below,
    // which serve only slots that name none.
    return find(slot.Candidates.front().AggregatorID);
  }
  if (wa::RefPtr system = find(kSystemAggregator)) return system;
  // front() is valid here because the empty list returned early under the same lock.
  return refs_.front().second;
}

std::optional<domain::AIAggregatorStatusResp> QueryAggregatorStatus(const wa::PureContextPtr& ctx, wa::Clock& clock,
                                                                    const wa::RefPtr& aggregator) {
  std::optional<zs::Any> reply = CallLimited(ctx, clock, aggregator, kCallAggregatorStatus);
  if (!reply) return std::nullopt;
  return Decode<domain::AIAggregatorStatusResp>(*reply);
}

std::optional<domain::ModelUnit> SlotFirstUnitResolved(const wa::PureContextPtr& ctx, wa::Clock& clock,
                                                       const AggregatorRefs& refs, const domain::ModelSlot& slot) {
  if (!slot.Candidates.empty() && slot.Candidates.front().Unit && !slot.Candidates.front().Unit->Model.empty()) {
    return *slot.Candidates.front().Unit;
  }
  // Reached only when the slot itself names no model, so a fully specified slot costs no call. A
  // null target comes back as no status.
  std::optional<domain::AIAggregatorStatusResp> status = QueryAggregatorStatus(ctx, clock, refs.ResolveTarget(slot));
  if (!status) return std::nullopt;
  for (const domain::AICallableUnitView& u : status->Units) {
    if (!u.Model.empty()) return domain::ModelUnit{u.Model, u.ProviderName, ""};
  }
  return std::nullopt;
}

bool CtxWindowWarnings::WarnCtxWindowOnce(std::string_view model, std::string_view provider,
                                          std::string_view think_level, std::string_view reason) {
  (void)think_level;  // two think levels of one model share the window
  std::string key;
  key.append(reason).append("|").append(model).append("|").append(provider);
  std::lock_guard lock(mu_);
  // insert reports whether the key was new, which makes test and record one step under the lock.
  // After "zero|m1|p1", the same call gives false, while "unresolved|m1|p1" still gives true.
  return seen_.insert(std::move(key)).second;
}

std::int32_t ResolveUnitMaxContextLength(const wa::PureContextPtr& ctx, wa::Clock& clock, const AggregatorRefs& refs,
                                         const domain::ModelSlot& primary, CtxWindowWarnings& warnings,
                                         std::string_view model, std::string_view provider,
                                         std::string_view think_level) {
  if (model.empty()) return 0;
  wa::RefPtr aggregator = refs.ResolveTarget(primary);
  if (!aggregator) return 0;
  std::optional<domain::AIAggregatorStatusResp> status = QueryAggregatorStatus(ctx, clock, aggregator);
  // A failed query returns 0 without a warning, so it doesn't use up the once-only key.
  if (!status) return 0;
  for (const domain::AICallableUnitView& u : status->Units) {
    // The first match settles the result, even with a window of 0. Given m1/p1 at 0 and m1/p2 at
    // 8000, asking for m1 without a provider yields 0, and with p2 yields 8000.
    if (u.Model != model || (!provider.empty() && u.ProviderName != provider)) continue;
    // The window is tested first, so the key is recorded only for a value of 0 or less. A negative
    // value is returned unchanged as well.
    if (u.MaxContextLength <= 0 && warnings.WarnCtxWindowOnce(model, provider, think_level, "zero")) {
      ctx->Logger()->Warn(kWarnZeroWindow, {zs::Any("model"), zs::Any(std::string(model)), zs::Any("provider"),
                                            zs::Any(std::string(provider))});
    }
    return u.MaxContextLength;
  }
  // Here the aggregator did answer but no unit matched; the logged unit count tells an empty list
  // from a mismatch.
  if (warnings.WarnCtxWindowOnce(model, provider, think_level, "unresolved")) {
    ctx->Logger()->Warn(kWarnUnresolvedWindow, {zs::Any("model"), zs::Any(std::string(model)), zs::Any("provider"),
                                                zs::Any(std::string(provider)), zs::Any("unitCount"),
                                                zs::Any(static_cast<std::int64_t>(status->Units.size()))});
  }
  return 0;
}

std::string ThinkingRegistryKey(std::string_view provider, std::string_view model) {
  // The provider comes first, as in "p1::m1"; registry keys must have exactly this form to be
  // found.
  std::string key(provider);
  key.append("::").append(model);
  return key;
}

Thinking ResolveThinking(const domain::TurnInput& input, const std::map<std::string, domain::ThinkingLevel>& registry) {
  if (!input.Unit) return {};
  const domain::ModelUnit& unit = *input.Unit;
  // A registry entry decides alone: with a mode other than the two below, the result is empty even
  // if the unit carries its own think level.
  if (auto it = registry.find(ThinkingRegistryKey(unit.Provider, unit.Model)); it != registry.end()) {
    if (it->second.Mode == "budget") return {it->second.Budget, ""};
    if (it->second.Mode == "effort") return {0, it->second.Effort};
    return {};
  }
  if (!unit.ThinkLevel.empty() && unit.ThinkLevel != "none") return {0, unit.ThinkLevel};
  return {};
}

}  // namespace quillnest::agent::context
