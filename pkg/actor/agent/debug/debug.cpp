// The agent's debugging and inspection calls (see debug.h).
#include "pkg/actor/agent/debug/debug.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "pkg/actor/agent/debug/pprof.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/appmanager_ext.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/relay.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

ZARVO_RECORD_DEFINE(CellQueueStat, "agent", ZARVO_FIELD(Depth, "Depth", R"(json:"depth")"),
                    ZARVO_FIELD(Capacity, "Capacity", R"(json:"capacity")"));
ZARVO_RECORD_DEFINE(CellEvictionStat, "agent", ZARVO_FIELD(CallID, "CallID", R"(json:"callId")"),
                    ZARVO_FIELD(Mode, "Mode", R"(json:"mode")"), ZARVO_FIELD(CorID, "CorID", R"(json:"corId")"),
                    ZARVO_FIELD(Reason, "Reason", R"(json:"reason")"), ZARVO_FIELD(Drops, "Drops", R"(json:"drops")"),
                    ZARVO_FIELD(At, "At", R"(json:"at")"));
ZARVO_RECORD_DEFINE(CellInvokeStats, "agent", ZARVO_FIELD(InFlight, "InFlight", R"(json:"inFlight")"),
                    ZARVO_FIELD(InFlightByMode, "InFlightByMode", R"(json:"inFlightByMode")"),
                    ZARVO_FIELD(InFlightByCall, "InFlightByCall", R"(json:"inFlightByCall")"),
                    ZARVO_FIELD(Registered, "Registered", R"(json:"registered")"),
                    ZARVO_FIELD(Completed, "Completed", R"(json:"completed")"),
                    ZARVO_FIELD(Errored, "Errored", R"(json:"errored")"),
                    ZARVO_FIELD(SendFailed, "SendFailed", R"(json:"sendFailed")"),
                    ZARVO_FIELD(ClosedEarly, "ClosedEarly", R"(json:"closedEarly")"),
                    ZARVO_FIELD(EvictedStalled, "EvictedStalled", R"(json:"evictedStalled")"),
                    ZARVO_FIELD(EvictedCapacity, "EvictedCapacity", R"(json:"evictedCapacity")"),
                    ZARVO_FIELD(DroppedFrames, "DroppedFrames", R"(json:"droppedFrames")"),
                    ZARVO_FIELD(RecentEvictions, "RecentEvictions", R"(json:"recentEvictions")"));
ZARVO_RECORD_DEFINE(CellStatsResult, "agent", ZARVO_FIELD(ActorID, "ActorID", R"(json:"actorId")"),
                    ZARVO_FIELD(ActorType, "ActorType", R"(json:"actorType")"),
                    ZARVO_FIELD(State, "State", R"(json:"state")"),
                    ZARVO_FIELD(OwnerQueue, "OwnerQueue", R"(json:"ownerQueue")"),
                    ZARVO_FIELD(SystemQueue, "SystemQueue", R"(json:"systemQueue")"),
                    ZARVO_FIELD(ReplyQueue, "ReplyQueue", R"(json:"replyQueue")"),
                    ZARVO_FIELD(PendingInvokes, "PendingInvokes", R"(json:"pendingInvokes")"),
                    ZARVO_FIELD(Invoke, "Invoke", R"(json:"invoke")"));

namespace {

std::mutex frontend_mu;
FrontendEvalFunc frontend_hook;  // guarded by frontend_mu

std::string LowerText(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

using AnyMap = std::map<std::string, zs::Any>;

// The payload's entry as a non-empty text; empty otherwise.
std::string TextEntry(const AnyMap& payload, const std::string& key) {
  auto it = payload.find(key);
  if (it == payload.end()) return {};
  if (const auto* s = it->second.Get<std::string>()) return *s;
  return {};
}

std::string_view AppActionOf(std::string_view call_id) {
  if (call_id == "workspace.load_agent") return "switch";
  if (call_id == "workspace.create_agent") return "create";
  if (call_id == "workspace.agent_send_message") return "message";
  return {};
}

std::int32_t Narrow(std::int64_t v) { return static_cast<std::int32_t>(v); }
std::int32_t Narrow(std::uint64_t v) { return static_cast<std::int32_t>(v); }

// Long-lived subscriptions and inspections under way: in flight, yet no
// sign of a backlog.
bool ExcludedFromBacklog(std::string_view call_id) {
  return call_id.starts_with("wendrel.events.subscribe") || call_id.starts_with("wendrel.cell.stats") ||
         call_id.starts_with("inspect_actor");
}

// One call through `target` with `headers`, awaited: its value, nil for
// an answer without one, or its failure.
zb::Result<zs::Any> CallAs(const wc::ContextPtr& ctx, const wa::RefPtr& target, std::string_view call_id,
                           const zs::Any& payload, const std::vector<wendrel::message::Headers>& headers) {
  zb::Result<wa::CallPtr> call = target->Invoke(ctx, call_id, payload, headers);
  if (!call) return zb::Fail(call.error());
  if (!*call) return zb::Fail(std::string("invoke: no call"));
  zb::Result<zs::Any> value = (*call)->Final(ctx);
  (void)(*call)->Close();
  if (!value && value.error().Is(zb::kEOF)) return zs::Any();
  return value;
}

}  // namespace

void SetFrontendEvalHook(FrontendEvalFunc hook) {
  std::lock_guard lock(frontend_mu);
  frontend_hook = std::move(hook);
}

FrontendEvalFunc FrontendEvalHook() {
  std::lock_guard lock(frontend_mu);
  return frontend_hook;
}

zb::Result<CellStatsResult> DecodeCellStatsResult(const zs::Any& reply) {
  if (reply.IsNil()) return CellStatsResult{};
  std::string json;
  if (const auto* b = reply.Get<zs::Bytes>()) {
    json = b->str();
  } else if (const auto* s = reply.Get<std::string>()) {
    json = *s;
  } else {
    zb::Result<std::string> encoded = zarvo::transport::MarshalJSON(reply.Type(), reply.Data());
    if (!encoded) return zb::Fail(encoded.error());
    json = std::move(*encoded);
  }
  CellStatsResult out;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail(st.error());
  return out;
}

std::string ComputeActorHealth(const CellStatsResult& s) {
  if (s.State == "stopped") return "stopped";
  if (s.OwnerQueue.Capacity > 0 && s.OwnerQueue.Depth * 100 >= s.OwnerQueue.Capacity * 80) return "blocked";
  std::int64_t pending = s.PendingInvokes;
  for (const auto& [call, n] : s.Invoke.InFlightByCall) {
    if (ExcludedFromBacklog(call)) pending -= n;
  }
  if (pending > 0 || s.OwnerQueue.Depth > 0) return "backlogged";
  return "ok";
}

domain::InvokeDiagnostics ToInvokeDiagnostics(const CellInvokeStats& s) {
  domain::InvokeDiagnostics d;
  d.InFlight = Narrow(s.InFlight);
  for (const auto& [k, v] : s.InFlightByMode) d.InFlightByMode[k] = Narrow(v);
  for (const auto& [k, v] : s.InFlightByCall) d.InFlightByCall[k] = Narrow(v);
  d.Registered = Narrow(s.Registered);
  d.Completed = Narrow(s.Completed);
  d.Errored = Narrow(s.Errored);
  d.SendFailed = Narrow(s.SendFailed);
  d.ClosedEarly = Narrow(s.ClosedEarly);
  d.EvictedStalled = Narrow(s.EvictedStalled);
  d.EvictedCapacity = Narrow(s.EvictedCapacity);
  d.DroppedFrames = Narrow(s.DroppedFrames);
  for (const CellEvictionStat& e : s.RecentEvictions) {
    domain::InvokeEvictionRecord r;
    r.CallID = e.CallID;
    r.Mode = e.Mode;
    r.CorID = std::to_string(e.CorID);
    r.Reason = e.Reason;
    r.Drops = e.Drops;
    r.At = e.At;
    d.RecentEvictions.push_back(std::move(r));
  }
  return d;
}

domain::AgentListCallablesResp ListCallables(const std::map<std::string, domain::CallableInterface>& callables,
                                             const domain::AgentListCallablesReq& req) {
  const std::size_t limit = static_cast<std::size_t>(req.Limit > 0 ? req.Limit : kDefaultCallablesLimit);
  const std::string query = LowerText(req.Query);
  domain::AgentListCallablesResp resp;
  for (const auto& [name, c] : callables) {
    if (resp.Items.size() >= limit) break;
    if (!query.empty() && LowerText(c.Name).find(query) == std::string::npos &&
        LowerText(c.Description).find(query) == std::string::npos) {
      continue;
    }
    resp.Items.push_back(c);
  }
  return resp;
}

zb::Result<domain::AgentInvokeCallableResp> InvokeCallable(const wa::PureContextPtr& ctx, const wa::ClockPtr& clock,
                                                           const domain::AgentInvokeCallableReq& req) {
  const wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return zb::Fail(std::string(kErrInvokeNoPlanner));
  auto [call_ctx, cancel] = wc::WithTimeout(ctx->Lifecycle(), kInvokeCallableLimit, *clock);
  // The call is made in the name of whoever asked for it, not the agent's:
  // the target's own role rules judge that caller, and a call it names
  // directly must be one that caller could reach from outside.
  const wendrel::id::Identity caller = ctx->Identity();
  auto await = [&](const wa::RefPtr& target, std::string_view call_id, const zs::Any& payload, bool relayed) {
    domain::AgentInvokeCallableResp resp;
    zb::Result<zs::Any> answer = CallAs(call_ctx, target, call_id, payload, wa::CallerHeaders(caller, relayed));
    if (answer) {
      resp.Result = std::move(*answer);
    } else {
      resp.Error = answer.error().Text();
    }
    return resp;
  };
  domain::AgentInvokeCallableResp resp;
  if (!req.AppID.empty()) {
    const wa::RefPtr apps = ctx->LookupService("appmanager");
    if (!apps) {
      cancel();
      return zb::Fail(std::string(kErrInvokeNoAppManager));
    }
    if (const std::string_view action = AppActionOf(req.CallID); !action.empty()) {
      domain::AppManagerAgentActionReq a;
      a.ID = req.AppID;
      a.Action = std::string(action);
      a.Kind = TextEntry(req.Payload, "Kind");
      a.TargetAgentID = TextEntry(req.Payload, "TargetAgentId");
      if (a.TargetAgentID.empty()) a.TargetAgentID = TextEntry(req.Payload, "AgentId");
      a.Payload = req.Payload;
      a.AgentID = req.AgentID;
      a.Role = req.Role;
      a.ProjectID = req.ProjectID;
      a.RequestID = req.RequestID;
      resp = await(apps, kCallAgentActionApp, zs::Any(std::move(a)), false);
    } else {
      zb::Result<std::string> json = zarvo::transport::MarshalJSON(req.Payload);
      if (!json) {
        cancel();
        return zb::Fail(json.error());
      }
      domain::AppManagerInvokeReq inv;
      inv.ID = req.AppID;
      inv.Callable = req.CallID;
      inv.Payload = zs::Bytes(std::move(*json));
      inv.AgentID = req.AgentID;
      inv.Role = req.Role;
      inv.ProjectID = req.ProjectID;
      resp = await(apps, kCallAppInvoke, zs::Any(std::move(inv)), false);
    }
    cancel();
    return resp;
  }
  wa::RefPtr target = ctx->LookupService(req.Service);
  if (!target && req.Service == "project") target = ctx->Parent();
  if (!target) {
    cancel();
    return zb::Fail(fmt::format(kFmtInvokeNoService, zb::Quote(req.Service)));
  }
  resp = await(target, req.CallID, zs::Any(req.Payload), true);
  cancel();
  // A worktree call may have changed the agent's binding, whether or not
  // it succeeded: the status shown to the workspace is read again.
  if (req.CallID.starts_with(kWorktreeCallPrefix)) {
    if (zb::Status st = ctx->After(wc::Duration::zero(), components::kCallRefreshWorktreeStatus, zs::Any()); !st) {
      ctx->Logger()->Warn(kLogRefreshScheduleFailed, {"error", st.error().Text()});
    }
  }
  return resp;
}

zb::Result<domain::AgentInspectActorResp> InspectActor(const wa::PureContextPtr& ctx, const wa::ClockPtr& clock,
                                                       const domain::AgentInspectActorReq& req) {
  if (zb::TrimSpace(req.ActorPath).empty()) return zb::Fail(std::string(kErrInspectBlankPath));
  domain::AgentInspectActorResp resp;
  const wa::PlannerPtr planner = ctx->Planner();
  if (!planner) {
    resp.Error = std::string(kErrInspectNoPlanner);
    return resp;
  }
  const wa::RefPtr root = ctx->Root();
  if (!root) {
    resp.Error = std::string(kErrInspectNoRoot);
    return resp;
  }
  auto [call_ctx, cancel] = wc::WithTimeout(ctx->Lifecycle(), kInspectActorLimit, *clock);
  const AnyMap payload{{"actorPath", zs::Any(req.ActorPath)}};
  zb::Result<zs::Any> answer = planner->Call(call_ctx, root, wendrel::app::kCallCellStats, zs::Any(payload)).Await();
  if (!answer) {
    cancel();
    resp.Error = answer.error().Text();
    return resp;
  }
  zb::Result<CellStatsResult> stats = DecodeCellStatsResult(*answer);
  if (!stats) {
    cancel();
    resp.Error = fmt::format(kFmtDecodeCellStats, stats.error().Text());
    return resp;
  }
  resp.ActorID = stats->ActorID;
  resp.ActorType = stats->ActorType;
  resp.CellState = stats->State;
  resp.OwnerQueueDepth = Narrow(stats->OwnerQueue.Depth);
  resp.OwnerQueueCapacity = Narrow(stats->OwnerQueue.Capacity);
  resp.SystemQueueDepth = Narrow(stats->SystemQueue.Depth);
  resp.SystemQueueCapacity = Narrow(stats->SystemQueue.Capacity);
  resp.ReplyQueueDepth = Narrow(stats->ReplyQueue.Depth);
  resp.ReplyQueueCapacity = Narrow(stats->ReplyQueue.Capacity);
  resp.PendingInvokes = Narrow(stats->PendingInvokes);
  resp.Invoke = ToInvokeDiagnostics(stats->Invoke);
  if (resp.ActorType == "agent" && !resp.ActorID.empty()) {
    if (zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(resp.ActorID)) {
      if (const wa::RefPtr agent = ctx->LookupID(*id)) {
        zb::Result<zs::Any> status = planner->Call(call_ctx, agent, kCallAgentStatus, zs::Any(AnyMap{})).Await();
        if (status) {
          if (zb::Result<std::string> json = zarvo::transport::MarshalJSON(status->Type(), status->Data())) {
            domain::AgentStatusResp s;
            if (zarvo::transport::UnmarshalJSON(*json, s)) resp.BusinessState = s.State;
          }
        }
      }
    }
  }
  cancel();
  resp.Health = ComputeActorHealth(*stats);
  return resp;
}

zb::Result<domain::AgentFrontendDebugResp> FrontendDebug(const wa::PureContextPtr& ctx, const wa::ClockPtr& clock,
                                                         const FrontendEvalFunc& hook,
                                                         const domain::AgentFrontendDebugReq& req) {
  if (!hook) return zb::Fail(std::string(kErrFrontendMissing));
  const std::string op = req.Operation.empty() ? std::string("eval") : req.Operation;
  std::string script;
  if (op == "eval") {
    if (req.Script.empty()) return zb::Fail(std::string(kErrFrontendNoScript));
    script = req.Script;
  } else if (op == "info") {
    script = std::string(kFrontendInfoScript);
  } else {
    return zb::Fail(fmt::format(kFmtFrontendUnknownOp, zb::Quote(op)));
  }
  auto [call_ctx, cancel] = wc::WithTimeout(ctx->Lifecycle(), kFrontendEvalLimit, *clock);
  zb::Result<zs::Any> value = hook(call_ctx, script);
  cancel();
  domain::AgentFrontendDebugResp resp;
  if (value) {
    resp.Result = std::move(*value);
  } else {
    resp.Error = value.error().Text();
  }
  return resp;
}

}  // namespace quillnest::agent
