// The delivery wing: the event inbox's calls and its delivery to the coordinator: enqueue,
// completion, the updater loop every 5 s while the glasses are online, the
// coordinator gate and the delivery itself.
#include "pkg/actor/glassinteract/delivery/delivery_wing.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/actor/glassinteract/core/call_support.h"
#include "pkg/actor/glassinteract/core/glass_core.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/panicprobe/safe_go.h"
#include "wendrel/actor/handler.h"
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

wa::Handler DeliveryWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallEventEnqueue) {
    return [this](const wa::ContextPtr& c, domain::GlassEventEnqueueReq req) { return HandleEventEnqueue(c, req); };
  }
  if (call_id == kCallEventComplete) {
    return [this](const wa::ContextPtr& c, domain::GlassEventCompleteReq req) { return HandleEventComplete(c, req); };
  }
  if (call_id == kCallInboxState) {
    return [this](const wa::PureContextPtr&, domain::GlassInboxReq) {
      domain::GlassInboxResp out;
      out.Snapshot = core_.inbox_.Snapshot();
      return out;
    };
  }
  if (call_id == kCallUpdaterTick) {
    return [this](const wa::ContextPtr& c) -> zb::Status { return HandleUpdaterTick(c); };
  }
  return {};
}

void DeliveryWing::EmitInboxEvent(const wa::PureContextPtr& ctx, std::string_view kind, const inbox::Event& event,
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

zb::Result<domain::GlassEventEnqueueResp> DeliveryWing::HandleEventEnqueue(const wa::ContextPtr& ctx,
                                                                           const domain::GlassEventEnqueueReq& req) {
  domain::GlassEventEnqueueResp out;
  if (!core_.sess_.ActiveIdentity().Online) {
    out.Reason = std::string(kReasonOffline);
    return out;
  }
  const zb::Time now = core_.Now();
  zb::Result<inbox::Enqueued> queued =
      core_.inbox_.Enqueue(now, req.Source, req.Kind, req.Priority, req.Payload, req.DedupeKey);
  if (!queued) return zb::Fail(Prefixed(kCallEventEnqueue, queued.error()));
  std::optional<inbox::Event> event = core_.inbox_.Get(queued->EventID);
  // Accepted means stored: an enqueue the store refuses is taken back (a
  // refreshed event returns to what it was) and its caller told.
  if (zb::Status st = core_.SaveInbox(inbox::Flush::kNow); !st) {
    if (event) {
      if (queued->Before) {
        core_.inbox_.Restore(*event, *queued->Before);
      } else {
        core_.inbox_.Withdraw(*event);
      }
    }
    ctx->Logger()->Error("glassinteract: persist event enqueue", {"err", st.error().Text()});
    return zb::Fail(NotSaved(kCallEventEnqueue, st.error()));
  }
  core_.debug_.Record(kDebugEnqueued, queued->EventID + "/" + (event ? event->Source : std::string()), now);
  if (event) EmitInboxEvent(ctx, kEventEnqueued, *event, "glassinteract: emit event.enqueued");
  UpdaterPassInBackground(ctx);
  out.Accepted = true;
  out.EventID = queued->EventID;
  return out;
}

zb::Result<domain::GlassEventCompleteResp> DeliveryWing::HandleEventComplete(const wa::ContextPtr& ctx,
                                                                             const domain::GlassEventCompleteReq& req) {
  if (zb::TrimSpace(req.EventID).empty()) return zb::Fail(fmt::format("{}: event id is required", kCallEventComplete));
  const zb::Time now = core_.Now();
  const std::optional<inbox::Event> before = core_.inbox_.Get(req.EventID);
  zb::Result<std::string> state = core_.inbox_.Complete(req.EventID, req.Outcome, now);
  if (!state) return zb::Fail(Prefixed(kCallEventComplete, state.error()));
  // A completion the store refuses is taken back, so the event is delivered
  // again rather than reported finished and lost to a restart.
  if (zb::Status st = core_.SaveInbox(inbox::Flush::kNow); !st) {
    if (before) {
      if (const std::optional<inbox::Event> after = core_.inbox_.Get(req.EventID))
        core_.inbox_.Restore(*after, *before);
    }
    ctx->Logger()->Error("glassinteract: persist event completion", {"err", st.error().Text()});
    return zb::Fail(NotSaved(kCallEventComplete, st.error()));
  }
  core_.debug_.Record(kDebugCompleted, req.EventID + "/" + req.Outcome, now);
  if (std::optional<inbox::Event> event = core_.inbox_.Get(req.EventID)) {
    EmitInboxEvent(ctx, kEventCompleted, *event, "glassinteract: emit event.completed");
  }
  UpdaterPassInBackground(ctx);
  domain::GlassEventCompleteResp out;
  out.EventID = req.EventID;
  out.State = *state;
  return out;
}

void DeliveryWing::ArmUpdater(const wa::PureContextPtr& ctx) {
  if (updater_armed_.exchange(true)) return;
  if (zb::Status st = ctx->After(kUpdaterEvery, kCallUpdaterTick, zs::Any()); !st) {
    updater_armed_ = false;
    ctx->Logger()->Error("glassinteract: schedule updater tick failed", {"err", st.error().Text()});
  }
}

zb::Status DeliveryWing::HandleUpdaterTick(const wa::ContextPtr& ctx) {
  updater_armed_ = false;
  zb::Status st = UpdaterPass(ctx);
  // Offline glasses end the loop; the next claim starts it again.
  if (core_.sess_.ActiveIdentity().Online) ArmUpdater(ctx);
  return st;
}

void DeliveryWing::UpdaterPassInBackground(const wa::PureContextPtr& ctx) {
  if (core_.WorkContext(ctx)->Err()) return;
  core_.tasks_.Add();
  panicprobe::SafeGo(ctx, "glass_updater_pass", [this, ctx] {
    struct Done {
      wc::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{core_.tasks_};
    (void)UpdaterPass(ctx);  // a failure is logged by the pass
  });
}

zb::Status DeliveryWing::UpdaterPass(const wa::PureContextPtr& ctx) {
  const zb::Time now = core_.Now();
  core_.inbox_.Housekeep(now);
  if (!core_.sess_.ActiveIdentity().Online || core_.inbox_.HasInflight()) return {};
  const wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  const wa::PlannerPtr planner = ctx->Planner();
  if (!workspace || !planner) return {};
  // One lookup per pass serves the gate and the delivery: the event goes to
  // the coordinator whose state was just read, and the next pass looks it
  // up again, so a coordinator replaced meanwhile is found then.
  wa::RefPtr coordinator;
  {
    auto [deadline, release] = wc::WithTimeout(core_.WorkContext(ctx), kCallLimit, *ctx->Clock());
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
  const std::optional<inbox::Event> event = core_.inbox_.BeginNext(now, &before);
  if (!event) return {};
  // One save holds everything this pass changed. Until it succeeded the
  // delivery has not started: on a failure the event goes back to pending
  // as it was, and a restart finds it as the last good save left it. The
  // record is written before the hand-over but flushed later: nobody is
  // told it was saved, and a machine crash that loses it only means the
  // event is delivered again.
  if (zb::Status st = core_.SaveInbox(inbox::Flush::kLater); !st) {
    core_.inbox_.Restore(*event, before);
    ctx->Logger()->Error(kErrPersistDelivery, {"event", event->EventID, "err", st.error().Text()});
    return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kErrPersistDelivery, st.error().Text()));
  }
  DeliverEvent(ctx, planner, coordinator, *event);
  return {};
}

std::optional<domain::GlassCoordinatorGate> DeliveryWing::CoordinatorGate(const wa::PureContextPtr& ctx,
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
  if (core_.hud_.SetAgent(*status)) core_.EmitHudUpdate(ctx);
  domain::GlassCoordinatorGate gate;
  gate.Running = status->State == "running";
  gate.ActiveCall = !status->ActiveTurnRef.empty();
  return gate;
}

void DeliveryWing::DeliverEvent(const wa::PureContextPtr& ctx, const wa::PlannerPtr& planner,
                                const wa::RefPtr& coordinator, const inbox::Event& event) {
  const zb::Time now = core_.Now();
  domain::GlassEventDeliverReq req;
  req.EventID = event.EventID;
  req.Source = event.Source;
  req.Kind = event.Kind;
  req.Priority = event.Priority;
  req.Payload = event.Payload;
  req.Deliveries = event.Retries + 1;
  auto [deadline, release] = wc::WithTimeout(core_.WorkContext(ctx), kCallLimit, *ctx->Clock());
  zb::Result<zs::Any> answer = planner->Call(deadline, coordinator, kCallIngestEvent, req).Await();
  release();
  if (!answer) {
    return RecordDeliveryFailure(ctx, event, fmt::format("{}: {}", kCallIngestEvent, answer.error().Text()), now);
  }
  std::optional<domain::GlassEventDeliverResp> resp = Decode<domain::GlassEventDeliverResp>(*answer);
  if (!resp || !resp->Received) {
    return RecordDeliveryFailure(ctx, event, fmt::format("{}: receipt not acknowledged", kCallIngestEvent), now);
  }
  core_.delivery_log_.Record(true, event.EventID, "", now);
  core_.debug_.Record(kDebugDelivered, event.EventID, now);
  // The coordinator may have completed it already; what is reported is the
  // stored state, never a change whose save has not happened yet.
  if (std::optional<inbox::Event> current = core_.StoredEvent(event)) {
    EmitInboxEvent(ctx, kEventDelivered, *current, "glassinteract: emit event.delivered");
  }
}

void DeliveryWing::RecordDeliveryFailure(const wa::PureContextPtr& ctx, const inbox::Event& event,
                                         const std::string& failure, zb::Time at) {
  core_.delivery_log_.Record(false, event.EventID, failure, at);
  core_.debug_.Record(kDebugDeliveryFailed, event.EventID + ": " + failure, at);
  if (zb::Status st = core_.inbox_.Requeue(event.EventID, core_.Now()); !st) {
    ctx->Logger()->Error("glassinteract: requeue failed delivery", {"event", event.EventID, "err", st.error().Text()});
  }
  // As the start of the delivery: written now, flushed later.
  core_.SaveInboxLogged(ctx, "glassinteract: persist requeued event", inbox::Flush::kLater);
}

void DeliveryWing::ClearInbox(const wa::PureContextPtr& ctx, std::string_view reason) {
  core_.inbox_.Clear();
  core_.debug_.Record(kDebugCleared, reason, core_.Now());
  core_.SaveLogged(ctx, "glassinteract: persist inbox clear");
}

}  // namespace quillnest::glassinteract
