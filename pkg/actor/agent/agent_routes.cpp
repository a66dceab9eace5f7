// The agent's model routes: its slots resolved through its cached
// aggregator references, and the primary slot reordered by what served and
// what failed. The reorder is stored whole under the slot lock; the status
// push that carries it to the workspace starts after the lock is released.
#include <mutex>
#include <shared_mutex>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/routes/route_order.h"
#include "pkg/actor/agent/routes/route_targets.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

std::vector<dispatch::DispatchTarget> Actor::ResolveTargets(const wa::PureContextPtr& ctx,
                                                            const domain::ModelSlot& slot) {
  return routes::ResolveTargets(ctx, *clock_, turn_prep_->aggregators, slot);
}

zb::Result<dispatch::DispatchTarget> Actor::ResolveTarget(const wa::PureContextPtr& ctx,
                                                          const domain::ModelSlot& slot) {
  return routes::ResolveTarget(ctx, *clock_, turn_prep_->aggregators, slot);
}

namespace {

using Reorder = routes::Reordered (*)(const std::vector<domain::ModelRef>&, std::string_view, std::string_view);

bool ReorderPrimary(std::shared_mutex& mu, ModelSlots& slots, Reorder reorder, const domain::ModelUnit& unit) {
  std::unique_lock lock(mu);
  routes::Reordered r = reorder(slots.primary.Candidates, unit.Model, unit.Provider);
  if (r.changed) slots.primary.Candidates = std::move(r.candidates);
  return r.changed;
}

}  // namespace

bool Actor::RecordRouteUnit(const wa::ContextPtr& ctx, const domain::ModelUnit& unit) {
  if (!ReorderPrimary(slot_mu_, slots_, &routes::PromoteRouteUnit, unit)) return false;
  route_report_pending_.store(true);
  NotifyWorkspaceStatus(ctx);
  return true;
}

bool Actor::DemoteFailedRouteUnit(const wa::ContextPtr& ctx, const domain::ModelUnit& unit) {
  if (!ReorderPrimary(slot_mu_, slots_, &routes::DemoteRouteUnit, unit)) return false;
  route_report_pending_.store(true);
  NotifyWorkspaceStatus(ctx);
  return true;
}

}  // namespace quillnest::agent
