// Dispatch targets and first units of a model slot.
#include "pkg/actor/agent/routes/route_targets.h"

#include "pkg/actor/agent/routes/route_order.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::routes {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// The view points into `c` when AggregatorID is set, so the ModelRef must outlive it; an empty id
// yields the constant instead.
std::string_view PoolOf(const domain::ModelRef& c) {
  return c.AggregatorID.empty() ? context::kSystemAggregator : std::string_view(c.AggregatorID);
}

// The pool's status under kRouteQueryLimit; a reply of another type is read
// through its JSON form, and one that does not decode counts as a failure.
std::optional<domain::AIAggregatorStatusResp> PoolStatus(const wa::PureContextPtr& ctx, wa::Clock& clock,
                                                         const wa::RefPtr& pool) {
  wa::PlannerPtr planner = ctx->Planner();
  if (!planner || !pool) return std::nullopt;
  wc::ContextPtr life = ctx->Lifecycle();
  // Deriving the limit from the actor's lifecycle ends the wait when the actor's context is
  // cancelled as well as on timeout; without a lifecycle only the timeout applies.
  auto [limit, release] = wc::WithTimeout(life ? life : wc::Background(), kRouteQueryLimit, clock);
  zb::Result<zs::Any> reply = planner->Call(limit, pool, context::kCallAggregatorStatus, zs::Any()).Await();
  // Released as soon as the wait is over, ahead of the checks, so no early return below can skip
  // it.
  release();
  if (!reply || reply->IsNil()) return std::nullopt;
  if (const auto* typed = reply->Get<domain::AIAggregatorStatusResp>()) return *typed;
  std::string json;
  // Bytes are taken as JSON text already and go to the decoder unchanged; other types are
  // marshalled first.
  if (const auto* bytes = reply->Get<zs::Bytes>()) {
    json = bytes->str();
  } else {
    zb::Result<std::string> written = zarvo::transport::MarshalJSON(*reply);
    if (!written) return std::nullopt;
    json = std::move(*written);
  }
  domain::AIAggregatorStatusResp out{};
  // The text "null" is refused before decoding, so it cannot pass for a status that lists no
  // units.
  if (json.empty() || json == "null" || !zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<dispatch::DispatchTarget> ResolveCandidate(const wa::PureContextPtr& ctx, wa::Clock& clock,
                                                         context::AggregatorRefs& refs,
                                                         const domain::ModelRef& candidate) {
  // AggregatorID is not read on this branch: kind "auto" with id "p1" still resolves to
  // kSystemAggregator, whereas SlotFirstUnitResolved would ask "p1".
  if (candidate.Kind.empty() || candidate.Kind == kKindAuto) {
    if (wa::RefPtr ref = refs.CachedAggRef(ctx, clock, context::kSystemAggregator)) {
      return dispatch::DispatchTarget{ref, {}};
    }
    return std::nullopt;
  }
  if (candidate.Kind == kKindAggregator) {
    if (wa::RefPtr ref = refs.CachedAggRef(ctx, clock, PoolOf(candidate))) return dispatch::DispatchTarget{ref, {}};
    return std::nullopt;
  }
  // IsUnitCandidate has to pass before Unit is dereferenced below; a pinned unit that fails it
  // falls through to no target.
  if (candidate.Kind == kKindUnit && IsUnitCandidate(candidate)) {
    if (wa::RefPtr ref = refs.CachedAggRef(ctx, clock, PoolOf(candidate))) {
      return dispatch::DispatchTarget{ref, *candidate.Unit};
    }
  }
  return std::nullopt;
}

std::vector<dispatch::DispatchTarget> ResolveTargets(const wa::PureContextPtr& ctx, wa::Clock& clock,
                                                     context::AggregatorRefs& refs, const domain::ModelSlot& slot) {
  std::vector<dispatch::DispatchTarget> out;
  // Order is kept and this loop merges nothing: two candidates on one pool give two targets.
  for (const domain::ModelRef& c : WithAuto(slot.Candidates)) {
    if (std::optional<dispatch::DispatchTarget> t = ResolveCandidate(ctx, clock, refs, c)) out.push_back(*t);
  }
  return out;
}

zb::Result<dispatch::DispatchTarget> ResolveTarget(const wa::PureContextPtr& ctx, wa::Clock& clock,
                                                   context::AggregatorRefs& refs, const domain::ModelSlot& slot) {
  // All candidates are resolved before the first is taken, so the pool lookups of later ones run
  // too.
  std::vector<dispatch::DispatchTarget> all = ResolveTargets(ctx, clock, refs, slot);
  if (all.empty()) return zb::Fail(zb::Error(std::string(kErrNoTarget)));
  return all.front();
}

std::optional<domain::ModelUnit> FirstServingUnit(std::span<const domain::AICallableUnitView> units,
                                                  std::int64_t now_unix) {
  for (const domain::AICallableUnitView& u : units) {
    if (u.Model.empty() || u.ProviderName.empty() || u.HealthState == kHealthDisabled) continue;
    // The end second itself already serves: with now_unix 1000, CooldownUntil 1000 is accepted and
    // 1001 skipped. In any other health state CooldownUntil is ignored.
    if (u.HealthState == kHealthCoolingDown && u.CooldownUntil > now_unix) continue;
    return domain::ModelUnit{u.Model, u.ProviderName, ""};
  }
  return std::nullopt;
}

std::optional<domain::ModelUnit> FirstAggregatorUnit(const wa::PureContextPtr& ctx, wa::Clock& clock,
                                                     context::AggregatorRefs& refs, std::string_view pool) {
  wa::RefPtr ref = refs.CachedAggRef(ctx, clock, pool);
  if (!ref) return std::nullopt;
  std::optional<domain::AIAggregatorStatusResp> status = PoolStatus(ctx, clock, ref);
  if (!status) return std::nullopt;
  // The clock is read after the reply, so a cooldown that ran out during the call no longer
  // excludes its unit.
  return FirstServingUnit(status->Units, clock.Now().UnixSeconds());
}

domain::ModelUnit SlotFirstUnitResolved(const wa::PureContextPtr& ctx, wa::Clock& clock, context::AggregatorRefs& refs,
                                        const std::vector<domain::ModelRef>& candidates) {
  for (const domain::ModelRef& c : WithAuto(candidates)) {
    // A pinned unit is returned without asking its pool, so its health is not checked here.
    if (IsUnitCandidate(c)) return *c.Unit;
    // A "unit" candidate that failed the check above is dropped here, along with unknown kinds.
    if (!c.Kind.empty() && c.Kind != kKindAuto && c.Kind != kKindAggregator) continue;
    // Pools are asked one after another, each under its own limit: two that never answer delay a
    // later pinned unit by about 500 ms.
    if (std::optional<domain::ModelUnit> u = FirstAggregatorUnit(ctx, clock, refs, PoolOf(c))) return *u;
  }
  return {};
}

}  // namespace quillnest::agent::routes
