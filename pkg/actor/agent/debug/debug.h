// The agent's debugging and inspection calls: searching the callables the
// system offers, invoking one by hand (directly or through an installed
// app), reading one actor's cell statistics and health, and evaluating a
// script in the desktop window's page. They keep no state; every wait is
// bounded and derived from the agent's lifetime.
//
// "invoke_callable" and "frontend_debug" are administrator calls: they
// invoke other actors' calls by hand and run any script in the user's page,
// so no ordinary client reaches them, and a model that is offered them as
// tools has each use confirmed by the user. An invocation is made in its
// caller's name, never the agent's: the target's own role rules judge that
// caller, and a call named directly must be one the caller could reach from
// outside (wendrel/actor/relay.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/api.h"
#include "pkg/domain/gen/agent.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent {

inline constexpr std::string_view kCallListCallables = "list_callables";
inline constexpr std::string_view kCallInvokeCallable = "invoke_callable";
inline constexpr std::string_view kCallFrontendDebug = "frontend_debug";
inline constexpr std::string_view kCallInspectActor = "inspect_actor";
inline constexpr std::string_view kCallAgentActionApp = "appmanager.agent_action";
inline constexpr std::string_view kCallAppInvoke = "appmanager.invoke";
inline constexpr std::string_view kCallAgentStatus = "agent_status";
inline constexpr std::string_view kWorktreeCallPrefix = "project.worktree_";

inline constexpr std::int32_t kDefaultCallablesLimit = 200;
inline constexpr std::chrono::seconds kInvokeCallableLimit{15};
inline constexpr std::chrono::seconds kInspectActorLimit{5};
inline constexpr std::chrono::seconds kFrontendEvalLimit{5};

inline constexpr std::string_view kErrInvokeNoPlanner = "agent.invoke_callable: planner not available";
inline constexpr std::string_view kErrInvokeNoAppManager = "agent.invoke_callable: appmanager service not found";
inline constexpr std::string_view kFmtInvokeNoService = "invoke_callable: service {} not found";
inline constexpr std::string_view kLogRefreshScheduleFailed =
    "agent.invoke_callable: schedule worktree status refresh failed";
inline constexpr std::string_view kErrInspectBlankPath = "agent.inspect_actor: ActorPath must not be empty";
inline constexpr std::string_view kErrInspectNoPlanner = "planner not available";
inline constexpr std::string_view kErrInspectNoRoot = "root actor not available";
inline constexpr std::string_view kFmtDecodeCellStats = "decode cell stats: {}";
inline constexpr std::string_view kErrFrontendMissing =
    "agent.frontend_debug: frontend runtime not available (not desktop mode)";
inline constexpr std::string_view kErrFrontendNoScript = "agent.frontend_debug: eval operation requires Script";
inline constexpr std::string_view kFmtFrontendUnknownOp = "agent.frontend_debug: unknown operation {}";
inline constexpr std::string_view kFrontendInfoScript =
    "({url: window.location.href, title: document.title, userAgent: navigator.userAgent, viewport: {width: "
    "window.innerWidth, height: window.innerHeight}})";

// The desktop page's evaluator (FrontendEvalFunc, SetFrontendEvalHook) is
// declared in the actor's api.h, where the desktop host reaches it.

// The runtime's statistics of one cell, as "wendrel.cell.stats" writes them.
struct CellQueueStat {
  std::int64_t Depth = 0;
  std::int64_t Capacity = 0;
};
ZARVO_RECORD_DECLARE(CellQueueStat);
struct CellEvictionStat {
  std::string CallID, Mode;
  std::uint64_t CorID = 0;
  std::string Reason;
  std::int32_t Drops = 0;
  std::string At;
};
ZARVO_RECORD_DECLARE(CellEvictionStat);
struct CellInvokeStats {
  std::int64_t InFlight = 0;
  std::map<std::string, std::int64_t> InFlightByMode, InFlightByCall;
  std::uint64_t Registered = 0, Completed = 0, Errored = 0, SendFailed = 0, ClosedEarly = 0, EvictedStalled = 0,
                EvictedCapacity = 0, DroppedFrames = 0;
  std::vector<CellEvictionStat> RecentEvictions;
};
ZARVO_RECORD_DECLARE(CellInvokeStats);
struct CellStatsResult {
  std::string ActorID, ActorType, State;
  CellQueueStat OwnerQueue, SystemQueue, ReplyQueue;
  std::int64_t PendingInvokes = 0;
  CellInvokeStats Invoke;
};
ZARVO_RECORD_DECLARE(CellStatsResult);

// Bytes and texts are read as JSON, any other value through its JSON form;
// no value gives all zeros.
zarvo::base::Result<CellStatsResult> DecodeCellStatsResult(const zarvo::schema::Any& reply);
// "stopped", "blocked" (owner queue at least 80 % full), "backlogged"
// (pending calls beyond subscriptions and inspections, or a queued owner
// message), else "ok".
std::string ComputeActorHealth(const CellStatsResult& stats);
domain::InvokeDiagnostics ToInvokeDiagnostics(const CellInvokeStats& stats);

// At most `Limit` (200 when not positive) callables whose name or
// description holds the query, letter case ignored.
domain::AgentListCallablesResp ListCallables(const std::map<std::string, domain::CallableInterface>& callables,
                                             const domain::AgentListCallablesReq& req);
// The calls carry the caller's identity (ctx->Identity()); a caller without
// one is anonymous to the target.
zarvo::base::Result<domain::AgentInvokeCallableResp> InvokeCallable(const wendrel::actor::PureContextPtr& ctx,
                                                                    const wendrel::actor::ClockPtr& clock,
                                                                    const domain::AgentInvokeCallableReq& req);
zarvo::base::Result<domain::AgentInspectActorResp> InspectActor(const wendrel::actor::PureContextPtr& ctx,
                                                                const wendrel::actor::ClockPtr& clock,
                                                                const domain::AgentInspectActorReq& req);
zarvo::base::Result<domain::AgentFrontendDebugResp> FrontendDebug(const wendrel::actor::PureContextPtr& ctx,
                                                                  const wendrel::actor::ClockPtr& clock,
                                                                  const FrontendEvalFunc& hook,
                                                                  const domain::AgentFrontendDebugReq& req);

}  // namespace quillnest::agent
