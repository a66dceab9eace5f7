// The event inbox's calls and its delivery to the coordinator: enqueue,
// completion, the updater loop every 5 s while the glasses are online, the
// coordinator gate and the delivery itself.
#include <chrono>

#include <fmt/format.h>

#include "pkg/actor/glassinteract/call_support.h"
#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/panicprobe/safe_go.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"

namespace quillnest::glassinteract {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::chrono::seconds kUpdaterEvery{5};
constexpr std::chrono::seconds kCallLimit{15};
constexpr std::string_view kCallAgentStatus = "agent_status";
constexpr std::string_view kCallIngestEvent = "coordinator_ingest_glass_event";
constexpr std::string_view kReasonOffline = "glass is offline; event not queued";
constexpr std::string_view kErrPersistDelivery = "glassinteract: persist event delivery";

// Timeline kinds of the inbox; they count nothing.
constexpr std::string_view kDebugEnqueued = "event_enqueued";
constexpr std::string_view kDebugCompleted = "event_completed";
constexpr std::string_view kDebugDelivered = "event_delivered";
constexpr std::string_view kDebugDeliveryFailed = "event_delivery_failed";
constexpr std::string_view kDebugCleared = "event_inbox_cleared";

// The coordinator's actor, from the workspace's lookup; nullopt with the
// reason when it cannot be found or resolved.
struct Coordinator {
  wa::RefPtr ref;
  std::string failure;  // set when ref is null
  bool lookup_error = false;
};

Coordinator FindCoordinator(const wa::PureContextPtr& ctx, const wa::PlannerPtr& planner, const wa::RefPtr& workspace,
                            const wc::ContextPtr& deadline) {
  zb::Result<zs::Any> answer = planner->Call(deadline, workspace, kCallCoordinatorLookup, zs::Any()).Await();
  if (!answer) return {nullptr, answer.error().Text(), true};
  std::optional<domain::WorkspaceCoordinatorLookupResp> found = Decode<domain::WorkspaceCoordinatorLookupResp>(*answer);
  if (!found || !found->Found || found->ActorID.empty()) return {nullptr, "coordinator unavailable"};
  zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(found->ActorID);
  wa::RefPtr ref = id ? ctx->LookupID(*id) : nullptr;
  if (!ref) return {nullptr, "coordinator actor not resolvable:" + found->ActorID};
  return {ref, ""};
}

}  // namespace

void Actor::EmitInboxEvent(const wa::PureContextPtr& ctx, std::string_view kind, const inbox::Event& event,
                           std::string_view what) {
  zb::Status st;
  if (kind == kEventEnqueued) {
    st = ctx->EmitEvent(kind, domain::GlassEventEnqueuedEvent{inbox::ToGen(event)});
  } else if (kind == kEventDelivered) {
    st = ctx->EmitEvent(kind, domain::GlassEventDeliveredEvent{inbox::ToGen(event)});
  } else {
    st = ctx->EmitEvent(kind, domain::GlassEventCompletedEvent{inbox::ToGen(event)});
  }
  if (!st) ctx->Logger()->Error(what, {"err", st.error().Text()});
}

zb::Result<domain::GlassEventEnqueueResp> Actor::HandleEventEnqueue(const wa::ContextPtr& ctx,
                                                                   const domain::GlassEventEnqueueReq& req) {
  domain::GlassEventEnqueueResp out;
  if (!sess_.ActiveIdentity().Online) {
    out.Reason = std::string(kReasonOffline);
    return out;
  }
  const zb::Time now = Now();
  zb::Result<inbox::Enqueued> queued = inbox_.Enqueue(now, req.Source, req.Kind, req.Priority, req.Payload, req.DedupeKey);
  if (!queued) return zb::Fail(Prefixed(kCallEventEnqueue, queued.error()));
  std::optional<inbox::Event> event = inbox_.Get(queued->EventID);
  // Accepted means stored: an enqueue the store refuses is taken back (a
  // refreshed event returns to what it was) and its caller told.
  if (zb::Status st = SaveInbox(inbox::Flush::kNow); !st) {
    if (event) {
      if (queued->Before) {
        inbox_.Restore(*event, *queued->Before);
      } else {
        inbox_.Withdraw(*event);
      }
    }
    ctx->Logger()->Error("glassinteract: persist event enqueue", {"err", st.error().Text()});
    return zb::Fail(NotSaved(kCallEventEnqueue, st.error()));
  }
  debug_.Record(kDebugEnqueued, queued->EventID + "/" + (event ? event->Source : std::string()), now);
  if (event) EmitInboxEvent(ctx, kEventEnqueued, *event, "glassinteract: emit event.enqueued");
  UpdaterPassInBackground(ctx);
  out.Accepted = true;
  out.EventID = queued->EventID;
  return out;
}

zb::Result<domain::GlassEventCompleteResp> Actor::HandleEventComplete(const wa::ContextPtr& ctx,
                                                                     const domain::GlassEventCompleteReq& req) {
  if (zb::TrimSpace(req.EventID).empty()) return zb::Fail(fmt::format("{}: event id is required", kCallEventComplete));
  const zb::Time now = Now();
  const std::optional<inbox::Event> before = inbox_.Get(req.EventID);
  zb::Result<std::string> state = inbox_.Complete(req.EventID, req.Outcome, now);
  if (!state) return zb::Fail(Prefixed(kCallEventComplete, state.error()));
  // A completion the store refuses is taken back, so the event is delivered
  // again rather than reported finished and lost to a restart.
  if (zb::Status st = SaveInbox(inbox::Flush::kNow); !st) {
    if (before) {
      if (const std::optional<inbox::Event> after = inbox_.Get(req.EventID)) inbox_.Restore(*after, *before);
    }
    ctx->Logger()->Error("glassinteract: persist event completion", {"err", st.error().Text()});
    return zb::Fail(NotSaved(kCallEventComplete, st.error()));
  }
  debug_.Record(kDebugCompleted, req.EventID + "/" + req.Outcome, now);
  if (std::optional<inbox::Event> event = inbox_.Get(req.EventID)) {
    EmitInboxEvent(ctx, kEventCompleted, *event, "glassinteract: emit event.completed");
  }
  UpdaterPassInBackground(ctx);
  domain::GlassEventCompleteResp out;
  out.EventID = req.EventID;
  out.State = *state;
  return out;
}

void Actor::ArmUpdater(const wa::PureContextPtr& ctx) {
  if (updater_armed_.exchange(true)) return;
  if (zb::Status st = ctx->After(kUpdaterEvery, kCallUpdaterTick, zs::Any()); !st) {
    updater_armed_ = false;
    ctx->Logger()->Error("glassinteract: schedule updater tick failed", {"err", st.error().Text()});
  }
}

zb::Status Actor::HandleUpdaterTick(const wa::ContextPtr& ctx) {
  updater_armed_ = false;
  zb::Status st = UpdaterPass(ctx);
  // Offline glasses end the loop; the next claim starts it again.
  if (sess_.ActiveIdentity().Online) ArmUpdater(ctx);
  return st;
}

wc::ContextPtr Actor::WorkContext(const wa::PureContextPtr& ctx) {
  std::lock_guard lk(work_mu_);
  return work_ctx_ ? work_ctx_ : ctx->Lifecycle();
}

void Actor::UpdaterPassInBackground(const wa::PureContextPtr& ctx) {
  if (WorkContext(ctx)->Err()) return;
  tasks_.Add();
  panicprobe::SafeGo(ctx, "glass_updater_pass", [this, ctx] {
    struct Done {
      wc::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{tasks_};
    (void)UpdaterPass(ctx);  // a failure is logged by the pass
  });
}

zb::Status Actor::UpdaterPass(const wa::PureContextPtr& ctx) {
  const zb::Time now = Now();
  inbox_.Housekeep(now);
  if (!sess_.ActiveIdentity().Online || inbox_.HasInflight()) return {};
  const wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  const wa::PlannerPtr planner = ctx->Planner();
  if (!workspace || !planner) return {};
  // One lookup per pass serves the gate and the delivery: the event goes to
  // the coordinator whose state was just read, and the next pass looks it
  // up again, so a coordinator replaced meanwhile is found then.
  wa::RefPtr coordinator;
  {
    auto [deadline, release] = wc::WithTimeout(WorkContext(ctx), kCallLimit, *ctx->Clock());
    const Coordinator c = FindCoordinator(ctx, planner, workspace, deadline);
    if (!c.ref) {
      release();
      const wa::LoggerPtr log = ctx->Logger();
      if (c.lookup_error) {
        log->Debug("glassinteract: coordinator lookup failed; skipping delivery", {"err", c.failure});
      } else if (c.failure.starts_with("coordinator actor not resolvable")) {
        log->Debug("glassinteract: coordinator actor not resolvable; skipping delivery",
                   {"actorID", c.failure.substr(c.failure.find(':') + 1)});
      } else {
        log->Debug("glassinteract: coordinator not found; skipping delivery");
      }
      return {};
    }
    const std::optional<domain::GlassCoordinatorGate> gate = CoordinatorGate(ctx, planner, c.ref, deadline);
    release();
    if (!gate || gate->Running || gate->ActiveCall) return {};
    coordinator = c.ref;
  }
  inbox::Event before;
  const std::optional<inbox::Event> event = inbox_.BeginNext(now, &before);
  if (!event) return {};
  // One save holds everything this pass changed. Until it succeeded the
  // delivery has not started: on a failure the event goes back to pending
  // as it was, and a restart finds it as the last good save left it. The
  // record is written before the hand-over but flushed later: nobody is
  // told it was saved, and a machine crash that loses it only means the
  // event is delivered again.
  if (zb::Status st = SaveInbox(inbox::Flush::kLater); !st) {
    inbox_.Restore(*event, before);
    ctx->Logger()->Error(kErrPersistDelivery, {"event", event->EventID, "err", st.error().Text()});
    return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kErrPersistDelivery, st.error().Text()));
  }
  DeliverEvent(ctx, planner, coordinator, *event);
  return {};
}

std::optional<domain::GlassCoordinatorGate> Actor::CoordinatorGate(const wa::PureContextPtr& ctx,
                                                                   const wa::PlannerPtr& planner,
                                                                   const wa::RefPtr& coordinator,
                                                                   const wc::ContextPtr& deadline) {
  const wa::LoggerPtr log = ctx->Logger();
  zb::Result<zs::Any> answer = planner->Call(deadline, coordinator, kCallAgentStatus, zs::Any()).Await();
  if (!answer) {
    log->Debug("glassinteract: coordinator agent.status failed; skipping delivery", {"err", answer.error().Text()});
    return std::nullopt;
  }
  std::optional<domain::AgentStatusResp> status = Decode<domain::AgentStatusResp>(*answer);
  if (!status) {
    log->Debug("glassinteract: unexpected agent.status payload; skipping delivery", {"type", answer->TypeName()});
    return std::nullopt;
  }
  if (hud_.SetAgent(*status)) EmitHudUpdate(ctx);
  domain::GlassCoordinatorGate gate;
  gate.Running = status->State == "running";
  gate.ActiveCall = !status->ActiveTurnRef.empty();
  return gate;
}

void Actor::DeliverEvent(const wa::PureContextPtr& ctx, const wa::PlannerPtr& planner, const wa::RefPtr& coordinator,
                         const inbox::Event& event) {
  const zb::Time now = Now();
  domain::GlassEventDeliverReq req;
  req.EventID = event.EventID;
  req.Source = event.Source;
  req.Kind = event.Kind;
  req.Priority = event.Priority;
  req.Payload = event.Payload;
  req.Deliveries = event.Retries + 1;
  auto [deadline, release] = wc::WithTimeout(WorkContext(ctx), kCallLimit, *ctx->Clock());
  zb::Result<zs::Any> answer = planner->Call(deadline, coordinator, kCallIngestEvent, req).Await();
  release();
  if (!answer) {
    return RecordDeliveryFailure(ctx, event, fmt::format("{}: {}", kCallIngestEvent, answer.error().Text()), now);
  }
  std::optional<domain::GlassEventDeliverResp> resp = Decode<domain::GlassEventDeliverResp>(*answer);
  if (!resp || !resp->Received) {
    return RecordDeliveryFailure(ctx, event, fmt::format("{}: receipt not acknowledged", kCallIngestEvent), now);
  }
  delivery_log_.Record(true, event.EventID, "", now);
  debug_.Record(kDebugDelivered, event.EventID, now);
  // The coordinator may have completed it already; what is reported is the
  // stored state, never a change whose save has not happened yet.
  if (std::optional<inbox::Event> current = StoredEvent(event)) {
    EmitInboxEvent(ctx, kEventDelivered, *current, "glassinteract: emit event.delivered");
  }
}

void Actor::RecordDeliveryFailure(const wa::PureContextPtr& ctx, const inbox::Event& event, const std::string& failure,
                                  zb::Time at) {
  delivery_log_.Record(false, event.EventID, failure, at);
  debug_.Record(kDebugDeliveryFailed, event.EventID + ": " + failure, at);
  if (zb::Status st = inbox_.Requeue(event.EventID, Now()); !st) {
    ctx->Logger()->Error("glassinteract: requeue failed delivery", {"event", event.EventID, "err", st.error().Text()});
  }
  // As the start of the delivery: written now, flushed later.
  SaveInboxLogged(ctx, "glassinteract: persist requeued event", inbox::Flush::kLater);
}

void Actor::ClearInbox(const wa::PureContextPtr& ctx, std::string_view reason) {
  inbox_.Clear();
  debug_.Record(kDebugCleared, reason, Now());
  SaveLogged(ctx, "glassinteract: persist inbox clear");
}

}  // namespace quillnest::glassinteract
