// The actor's life inside its cell: init, start, idle, destroy, restart, and
// the supervision of faults. Every step but the forced clean-up (and a
// destroy that arrives after the run has ended) runs on the system lane, so
// the steps never overlap each other.
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "wendrel/internal/cell/cell.h"
#include "zarvo/diagnostics/stack.h"

namespace wendrel::internal::cell {

namespace zb = zarvo::base;
using supervisor::Decision;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string CurrentPanic() { return concurrency::DescribePanic(std::current_exception()); }

}  // namespace

void Cell::RunSystemItem(LaneItem& item) {
  const message::SystemMsg* msg = item.env.System();
  if (msg == nullptr) return;
  InsideScope inside(this);
  const std::shared_ptr<LaneMetrics> metrics = lane_stats_.For(kLaneSystem);
  metrics->SetBusy(clock_->Now());
  struct ClearBusy {
    LaneMetrics& m;
    ~ClearBusy() { m.ClearBusy(); }
  } clear{*metrics};
  HandleSystem(*msg);
}

void Cell::HandleSystem(const message::SystemMsg& msg) {
  std::visit(Overloaded{
                 [&](const message::Init&) { HandleInit(); },
                 [&](const message::Start&) { HandleStart(); },
                 [&](const message::Idle&) { HandleIdle(); },
                 // Stop is idle then destroy, which is what Destroy does.
                 [&](const message::Stop&) { HandleDestroy(); },
                 [&](const message::Destroy&) { HandleDestroy(); },
                 [&](const message::Restart& m) { HandleRestart(m.Reason); },
                 [&](const message::Escalated& m) { HandleEscalated(m); },
                 [&](const message::Terminated& m) { HandleTerminated(m); },
                 [&](const message::Watch& m) { watchers_.Add(m.Watcher); },
                 [&](const message::Unwatch& m) { watchers_.Remove(m.Watcher); },
                 [&](const message::RefreshProjection&) {
                   if (projection_) projection_->Refresh(*this);
                 },
                 [](const message::Suspend&) {},
                 [](const message::Resume&) {},
             },
             msg);
}

bool Cell::SetLiveState(std::int32_t to) {
  std::int32_t cur = state_.load(std::memory_order_acquire);
  while (cur < kStateIdle) {
    if (state_.compare_exchange_weak(cur, to, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Init and start

void Cell::HandleInit() {
  if (State() != kStateCreated) return;
  try {
    const actor::ActorPtr actor = Actor();
    if (auto* init = dynamic_cast<actor::Initializable*>(actor.get())) {
      if (zb::Status st = init->OnInit(NewContext(Phase::kInit)); !st) {
        LogError("wendrel/cell: actor OnInit error", {"actorID", SelfID(), "error", st.error().Text()});
        Decide(self_, st.error());
        StopSelf();
        return;
      }
    }
    std::int32_t created = kStateCreated;
    state_.compare_exchange_strong(created, kStateInitialized);
    init_done_.Notify();
  } catch (...) {
    const std::string what = CurrentPanic();
    LogError("wendrel/cell: actor panic in OnInit", {"actorID", SelfID(), "reason", what});
    Decide(self_, zb::Errorf("actor panic in OnInit: {}", what));
    StopSelf();
  }
}

void Cell::HandleStart() {
  if (State() >= kStateStarted) return;  // started once already, or ended
  try {
    NewLifecycle();
    if (const actor::ActorPtr actor = Actor()) {
      if (zb::Status st = actor->OnStart(NewContext(Phase::kStart)); !st) {
        LogError("wendrel/cell: actor OnStart error", {"actorID", SelfID(), "error", st.error().Text()});
        Decide(self_, st.error());
        StopSelf();
        return;
      }
    }
    if (projection_) projection_->ActorStarted(*this);
    EmitLifecycleEvent(actor::WatchKind::kStarted);
    SetLiveState(kStateStarted);
    start_done_.Notify();
    if (!owner_lane_->Closed()) OpenCallLanes();
  } catch (...) {
    const std::string what = CurrentPanic();
    LogError("wendrel/cell: actor panic in OnStart", {"actorID", SelfID(), "reason", what});
    Decide(self_, zb::Errorf("actor panic in OnStart: {}", what));
    StopSelf();
  }
}

// ---------------------------------------------------------------------------
// Idle and destroy

void Cell::HandleIdle() {
  if (State() >= kStateIdle || idling_.exchange(true)) return;
  EmitLifecycleEvent(actor::WatchKind::kStopped);
  SetLiveState(kStateIdle);
  CancelLifecycle();
  EndRun();
  // Even when the run's own drain has begun, OnStop waits here until the
  // last stateful handler has returned: the two never run side by side.
  ReduceDrain();
  replies_->Clear();
  SafeOnStop();
}

void Cell::ReduceDrain() {
  // Calls already queued are still served (or answered, when the actor
  // never started); the system lane and stateless calls go on.
  CloseCallLanes();
  owner_lane_->Join();
  for (const auto& lane : CustomLanes()) lane->Join();
}

void Cell::SafeOnStop() {
  if (on_stop_done_.exchange(true)) return;
  const actor::ActorPtr actor = Actor();
  if (!actor) return;
  try {
    (void)actor->OnStop(NewContext(Phase::kStop));
  } catch (...) {
    Decide(self_, zb::Errorf("actor panic in OnStop: {}", CurrentPanic()));
  }
}

void Cell::HandleDestroy() {
  if (State() < kStateIdle) HandleIdle();
  if (State() < kStateStopped) DestroyCore();
}

void Cell::DestroyCore() {
  if (destroying_.exchange(true)) return;
  EmitLifecycleEvent(actor::WatchKind::kTerminated);
  state_.store(kStateStopped, std::memory_order_release);
  start_done_.Notify();
  if (invoke_table_) invoke_table_->Flush(kFlushReasonDestroyed);
  replies_->Clear();
  ClearServices();
  NotifyWatchers();
  const actor::ActorPtr actor = Actor();
  if (auto* destroyable = dynamic_cast<actor::Destroyable*>(actor.get());
      destroyable != nullptr && !on_destroy_done_.exchange(true)) {
    try {
      (void)destroyable->OnDestroy(NewContext(Phase::kStop));
    } catch (...) {
      Decide(self_, zb::Errorf("actor panic in OnDestroy: {}", CurrentPanic()));
    }
  }
  StepFinished();
}

void Cell::ForceCleanup() {
  if (State() < kStateIdle && !idling_.exchange(true)) {
    EmitLifecycleEvent(actor::WatchKind::kStopped);
    SetLiveState(kStateIdle);
    CancelLifecycle();
    EndRun();
    replies_->Clear();
    SafeOnStop();
  }
  if (State() == kStateStopped) return;
  DestroyCore();
}

void Cell::ClearServices() {
  std::vector<std::string> services;
  {
    std::lock_guard<std::mutex> lk(lists_mu_);
    services.swap(services_);
    child_services_.clear();
  }
  for (const std::string& name : services) {
    if (service_host_) {
      service_host_->UnexposeService(self_, name);
    } else if (service_registry_) {
      service_registry_->Unregister(name);
    }
  }
  if (service_host_) service_host_->UnexposeAllScoped(self_);
  if (discovery_ && !ns_.empty()) (void)discovery_->Deregister(ns_);
}

void Cell::NotifyWatchers() {
  if (!delivery_host_ || watchers_.Len() == 0) return;
  for (const actor::RefPtr& watcher : watchers_.Snapshot()) {
    message::Envelope env;
    env.Payload = message::Terminated{self_};
    (void)delivery_host_->Deliver(watcher, std::move(env));
  }
}

// ---------------------------------------------------------------------------
// Restart

void Cell::HandleRestart(const zb::Error& reason) {
  LogWarn("wendrel/cell: handleRestart", {"actorID", SelfID(), "reason", reason.Text()});
  // An actor on its way out is not brought back.
  if (State() >= kStateIdle || draining_.load(std::memory_order_acquire)) return;
  try {
    pure_wg_.Wait();
    // The old actor's stateful handler must have returned before anything
    // of the new one runs: hold the call lanes and wait for them. What is
    // queued stays queued for the new actor.
    owner_lane_->Pause();
    const std::vector<std::shared_ptr<Lane>> customs = CustomLanes();
    for (const auto& lane : customs) lane->Pause();
    owner_lane_->Join();
    for (const auto& lane : customs) lane->Join();

    CancelLifecycle();
    if (const actor::ActorPtr old = Actor()) (void)old->OnStop(NewContext(Phase::kStop));
    std::shared_ptr<ScriptRuntimeOwner> fresh_script;
    if (ScriptOwner() && script_owners_) fresh_script = script_owners_(codec_, weak_from_this());
    {
      std::unique_lock<std::shared_mutex> lk(actor_mu_);
      if (props_.Factory()) actor_ = props_.Factory()();
      handlers_ = NewHandlerTable();
      if (fresh_script) script_ = std::move(fresh_script);
      life_epoch_.fetch_add(1, std::memory_order_release);
      // The owner lane is held and idle: let go of the old actor and table
      // now rather than at its next call.
      owner_life_ = LifeRefs{};
      owner_env_ = handler::InvokeEnv{};
    }
    if (projection_) projection_->Reset(*this);

    const actor::ActorPtr actor = Actor();
    if (auto* init = dynamic_cast<actor::Initializable*>(actor.get())) {
      if (zb::Status st = init->OnInit(NewContext(Phase::kInit)); !st) {
        Decide(self_, st.error());
        StopSelf();
        return;
      }
    }
    SetLiveState(kStateInitialized);
    NewLifecycle();
    if (actor) {
      if (zb::Status st = actor->OnStart(NewContext(Phase::kStart)); !st) {
        Decide(self_, st.error());
        StopSelf();
        return;
      }
    }
    if (projection_) projection_->ActorStarted(*this);
    SetLiveState(kStateStarted);
    start_done_.Notify();
    // Recorded before the new actor serves its first call, so that the
    // history reads in the order things happened.
    EmitLifecycleEvent(actor::WatchKind::kRestarted);
    if (!owner_lane_->Closed()) OpenCallLanes();
  } catch (...) {
    // Resumed after all: serve calls again with whatever actor is in place.
    if (RecoverAndDecide(CurrentPanic()) == Decision::kResume && !owner_lane_->Closed()) OpenCallLanes();
  }
}

// ---------------------------------------------------------------------------
// Supervision

Decision Cell::Decide(const actor::RefPtr& failed, const zb::Error& err) const {
  if (!supervisor_) return Decision::kStop;
  supervisor::FailedActor who{failed ? failed->ID() : id::ActorID(), parent_ == nullptr};
  return supervisor_->Decide(who, err);
}

Decision Cell::RecoverAndDecide(std::string_view what) {
  LogError("wendrel/cell: actor panic recovered",
           {"actorID", SelfID(), "panic", std::string(what), "stack", zarvo::diagnostics::CurrentStack()});
  const zb::Error err = zb::Errorf("actor panic: {}", what);
  const Decision decision = Decide(self_, err);
  switch (decision) {
    case Decision::kRestart:
      PostSelf(message::Restart{err});
      break;
    case Decision::kStop:
      StopSelf();
      break;
    case Decision::kEscalate:
      StopSelf();
      NotifyParentEscalation(err);
      break;
    case Decision::kResume:
      break;
  }
  return decision;
}

void Cell::HandleEscalated(const message::Escalated& msg) {
  const Decision decision = Decide(msg.Child, msg.Reason);
  if (!parent_ && (decision == Decision::kStop || decision == Decision::kEscalate)) {
    // An escalation ends at the root: the failing subtree stops and the
    // application carries on.
    LogError("wendrel/cell: escalation reached the root, stopping the failing subtree",
             {"actorID", SelfID(), "child", msg.Child ? msg.Child->ID().String() : std::string(), "reason",
              msg.Reason.Text()});
    if (tree_host_ && msg.Child) (void)tree_host_->Stop(msg.Child);
    if (delivery_host_) delivery_host_->RootEscalated(msg.Reason);
    return;
  }
  switch (decision) {
    case Decision::kRestart:
      PostSelf(message::Restart{msg.Reason});
      break;
    case Decision::kStop:
      StopSelf();
      break;
    case Decision::kEscalate:
      NotifyParentEscalation(msg.Reason);
      break;
    case Decision::kResume:
      break;
  }
}

void Cell::NotifyParentEscalation(const zb::Error& reason) {
  if (!delivery_host_) return;
  if (!parent_) {
    delivery_host_->RootEscalated(reason);
    return;
  }
  message::Envelope env;
  env.Payload = message::Escalated{self_, reason};
  (void)delivery_host_->Deliver(parent_, std::move(env));
}

void Cell::HandleTerminated(const message::Terminated& msg) {
  children_.Remove(msg.Of);
  const actor::ActorPtr actor = Actor();
  if (auto* watcher = dynamic_cast<actor::Watcher*>(actor.get())) {
    try {
      watcher->OnTerminated(NewContext(Phase::kStart), msg.Of);
    } catch (...) {
      RecoverAndDecide(CurrentPanic());
    }
  }
}

void Cell::StopSelf() { PostSelf(message::Stop{}); }

void Cell::PostSelf(message::SystemMsg msg) {
  message::Envelope env;
  env.Payload = std::move(msg);
  (void)Recv(std::move(env));
}

void Cell::NewLifecycle() {
  auto [ctx, cancel] = concurrency::WithCancel(concurrency::Background());
  concurrency::CancelFunc previous;
  {
    std::lock_guard<std::mutex> lk(lifecycle_mu_);
    lifecycle_ = std::move(ctx);
    lifecycle_epoch_.fetch_add(1, std::memory_order_release);
    previous = std::exchange(cancel_lifecycle_, std::move(cancel));
  }
  if (previous) previous();
}

void Cell::CancelLifecycle() {
  concurrency::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lk(lifecycle_mu_);
    cancel = cancel_lifecycle_;
  }
  if (cancel) cancel();
}

void Cell::EmitLifecycleEvent(actor::WatchKind kind) const {
  if (!events_ || !self_) return;
  events::Record record;
  record.Kind = kind;
  record.Timestamp = clock_->Now();
  record.ActorID = self_->ID();
  events_->Push(self_->ID(), std::move(record));
}

}  // namespace wendrel::internal::cell
