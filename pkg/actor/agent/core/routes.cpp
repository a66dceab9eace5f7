// The agent's model routes: its slots resolved through its cached
// aggregator references, and the primary slot reordered by what served and
// what failed. The reorder is stored whole under the slot lock; the status
// push that carries it to the workspace starts after the lock is released.
#include <mutex>
#include <shared_mutex>

#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/routes/route_order.h"
#include "pkg/actor/agent/routes/route_targets.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

std::vector<dispatch::DispatchTarget> AgentCore::ResolveTargets(const wa::PureContextPtr& ctx,
                                                                const domain::ModelSlot& slot) {
  return routes::ResolveTargets(ctx, *Clock(), TurnPreparation().aggregators, slot);
}

zb::Result<dispatch::DispatchTarget> AgentCore::ResolveTarget(const wa::PureContextPtr& ctx,
                                                              const domain::ModelSlot& slot) {
  return routes::ResolveTarget(ctx, *Clock(), TurnPreparation().aggregators, slot);
}

bool AgentCore::RecordRouteUnit(const wa::ContextPtr& ctx, const domain::ModelUnit& unit) {
  if (!ReorderPrimary(&routes::PromoteRouteUnit, unit)) return false;
  RouteReportPending().store(true);
  NotifyWorkspaceStatus(ctx);
  return true;
}

bool AgentCore::DemoteFailedRouteUnit(const wa::ContextPtr& ctx, const domain::ModelUnit& unit) {
  if (!ReorderPrimary(&routes::DemoteRouteUnit, unit)) return false;
  RouteReportPending().store(true);
  NotifyWorkspaceStatus(ctx);
  return true;
}

}  // namespace quillnest::agent
