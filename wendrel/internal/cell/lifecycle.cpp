// The actor's life inside its cell: init, start, idle, destroy, restart, and
// the supervision of faults. Every step but the forced clean-up (and a
// destroy that arrives after the run has ended, which first waits for the
// lane's last step) runs on the system lane, so the steps never overlap
// each other.
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "wendrel/internal/cell/call_lifecycle.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/facet.h"
#include "wendrel/internal/cell/registrations.h"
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
  const actor::SystemMsg* msg = item.env.System();
  if (msg == nullptr) return;
  InsideScope inside(this);
  LaneMetrics* metrics = system_metrics_;
  metrics->SetBusy(clock_->Now());
  struct ClearBusy {
    LaneMetrics& m;
    ~ClearBusy() { m.ClearBusy(); }
  } clear{*metrics};
  HandleSystem(*msg);
}

void Cell::HandleSystem(const actor::SystemMsg& msg) {
  std::visit(Overloaded{
                 [&](const actor::Init&) { HandleInit(); },
                 [&](const actor::Start&) { HandleStart(); },
                 [&](const actor::Idle&) { HandleIdle(); },
                 // Stop is idle then destroy, which is what Destroy does.
                 [&](const actor::Stop&) { HandleDestroy(); },
                 [&](const actor::Destroy&) { HandleDestroy(); },
                 [&](const actor::Restart& m) { HandleRestart(m.Reason); },
                 [&](const actor::Escalated& m) { HandleEscalated(m); },
                 [&](const actor::Terminated& m) { HandleTerminated(m); },
                 [&](const actor::Watch& m) { registrations_.Watchers().Add(m.Watcher); },
                 [&](const actor::Unwatch& m) { registrations_.Watchers().Remove(m.Watcher); },
                 [&](const actor::RefreshProjection&) {
                   if (projection_) projection_->Refresh(*this);
                 },
                 [](const actor::Suspend&) {},
                 [](const actor::Resume&) {},
             },
             msg);
}

// ---------------------------------------------------------------------------
// Init and start

void Cell::HandleInit() {
  if (State() != CellState::kCreated) return;
  try {
    const actor::ActorPtr actor = Actor();
    if (auto* init = FacetOf<actor::Initializable>(actor.get())) {
      if (zb::Status st = init->OnInit(NewContext(Phase::kInit)); !st) {
        LogError(kLogOnInitError, {"actorID", SelfID(), "error", st.error().Text()});
        Decide(self_, st.error());
        StopSelf();
        return;
      }
    }
    life_.Enter(CellState::kInitialized);
    init_done_.Notify();
  } catch (...) {
    const std::string what = CurrentPanic();
    LogError(kLogOnInitPanic, {"actorID", SelfID(), "reason", what});
    Decide(self_, zb::Errorf("actor panic in OnInit: {}", what));
    StopSelf();
  }
}

void Cell::MarkFailed(const zb::Error& cause, const actor::OwnedTargets& owns) {
  if (fail_mark_.Set(cause, clock_->Now(), owns)) {
    LogError(kLogMarkedFailed, {"actorID", SelfID(), "error", cause.Text()});
  }
}

std::optional<actor::FailedActor> Cell::Failure() const {
  std::optional<FailMark::Cause> cause = fail_mark_.Get();
  if (!cause) return std::nullopt;
  const actor::ActorPtr actor = Actor();
  return actor::FailedActor{.ID = self_ ? self_->ID() : id::ActorID(),
                            .Type = actor ? actor->Type() : std::string(),
                            .Cause = std::move(cause->error),
                            .Since = cause->since,
                            .Owns = std::move(cause->owns)};
}

std::optional<zb::Error> Cell::StartError() const {
  std::lock_guard<concurrency::SmallMutex> lk(start_error_mu_);
  return start_error_;
}

void Cell::SetStartError(const zb::Error& err) {
  {
    std::lock_guard<concurrency::SmallMutex> lk(start_error_mu_);
    start_error_ = err;
  }
  start_failed_.Notify();
}

void Cell::HandleStart() {
  if (State() >= CellState::kStarted) return;  // started once already, or ended
  try {
    NewLifecycle();
    if (const actor::ActorPtr actor = Actor()) {
      if (zb::Status st = actor->OnStart(NewContext(Phase::kStart)); !st) {
        LogError(kLogOnStartError, {"actorID", SelfID(), "error", st.error().Text()});
        SetStartError(st.error());
        Decide(self_, st.error());
        StopSelf();
        return;
      }
    }
    if (projection_) projection_->ActorStarted(*this);
    EmitLifecycleEvent(actor::WatchKind::kStarted);
    life_.Enter(CellState::kStarted);
    // The manifest's shapes leave a starting cell out; from here on it counts.
    NoteShapeChanged();
    start_done_.Notify();
    if (!OwnerLaneClosed()) OpenCallLanes();
  } catch (...) {
    const std::string what = CurrentPanic();
    LogError(kLogOnStartPanic, {"actorID", SelfID(), "reason", what});
    SetStartError(zb::Errorf("actor panic in OnStart: {}", what));
    Decide(self_, zb::Errorf("actor panic in OnStart: {}", what));
    StopSelf();
  }
}

// ---------------------------------------------------------------------------
// Idle and destroy

void Cell::HandleIdle() {
  if (life_.Enter(CellState::kIdle)) IdleStep(true);
}

void Cell::IdleStep(bool drain) {
  EmitLifecycleEvent(actor::WatchKind::kStopped);
  CancelLifecycle();
  EndRun();
  // Even when the run's own drain has begun, OnStop waits here until the
  // last stateful handler has returned: the two never run side by side.
  // The forced clean-up does not wait for handlers.
  if (drain) ReduceDrain();
  replies_->Clear();
  SafeOnStop();
}

void Cell::ReduceDrain() {
  // Calls already queued are still served (or answered, when the actor
  // never started); the system lane and stateless calls go on.
  CloseCallLanes();
  if (Lane* owner = BuiltOwnerLane()) owner->Join();
  for (const auto& lane : CustomLanes()) lane->Join();
}

void Cell::SafeOnStop() {
  const actor::ActorPtr actor = Actor();
  if (!actor) return;
  try {
    (void)actor->OnStop(NewContext(Phase::kStop));
  } catch (...) {
    Decide(self_, zb::Errorf("actor panic in OnStop: {}", CurrentPanic()));
  }
}

void Cell::HandleDestroy() {
  HandleIdle();
  if (life_.Enter(CellState::kStopped)) DestroyStep();
}

void Cell::DestroyStep() {
  EmitLifecycleEvent(actor::WatchKind::kTerminated);
  start_done_.Notify();
  if (invoke_table_) invoke_table_->Flush(kFlushReasonDestroyed);
  replies_->Clear();
  ClearServices();
  NotifyWatchers();
  const actor::ActorPtr actor = Actor();
  if (auto* destroyable = FacetOf<actor::Destroyable>(actor.get())) {
    try {
      (void)destroyable->OnDestroy(NewContext(Phase::kStop));
    } catch (...) {
      Decide(self_, zb::Errorf("actor panic in OnDestroy: {}", CurrentPanic()));
    }
  }
  if (life_.FinishDestroy()) ForgetEvents();
}

void Cell::ForceCleanup() {
  if (life_.Enter(CellState::kIdle)) IdleStep(false);
  if (life_.Enter(CellState::kStopped)) DestroyStep();
}

void Cell::ClearServices() {
  const std::vector<std::string> services = registrations_.TakeServices();
  for (const std::string& name : services) {
    if (env_->hosts.service) {
      env_->hosts.service->UnexposeService(self_, name);
    } else if (env_->service_registry) {
      env_->service_registry->Unregister(name);
    }
  }
  if (env_->hosts.service) env_->hosts.service->UnexposeAllScoped(self_);
  if (env_->discovery && !env_->ns.empty()) (void)env_->discovery->Deregister(env_->ns);
}

void Cell::NotifyWatchers() {
  if (!env_->hosts.delivery || registrations_.Watchers().Len() == 0) return;
  for (const actor::RefPtr& watcher : registrations_.Watchers().Snapshot()) {
    actor::Envelope env;
    env.Payload = actor::Terminated{self_};
    (void)env_->hosts.delivery->Deliver(watcher, std::move(env));
  }
}

// ---------------------------------------------------------------------------
// Restart

void Cell::HandleRestart(const zb::Error& reason) {
  LogWarn(kLogRestart, {"actorID", SelfID(), "reason", reason.Text()});
  // An actor on its way out is not brought back.
  if (State() >= CellState::kIdle || life_.Phase() >= RunPhase::kDraining) return;
  // Admission stops while the restart drains: stateless calls are held (and
  // started once it is over, on every way out), and the call lanes are held
  // with their queues kept for the new actor. So a stream of new calls
  // cannot hold the restart off.
  HoldStateless();
  struct Release {
    Cell& cell;
    ~Release() { cell.ReleaseStateless(); }
  } release{*this};
  try {
    if (Lane* owner = OwnerLaneOrIntent(LaneIntent::kHeld)) owner->Pause();
    const std::vector<std::shared_ptr<Lane>> customs = CustomLanes();
    for (const auto& lane : customs) lane->Pause();
    // The old actor's handlers must have returned before anything of the
    // new one runs. A lane built from now on is built held.
    if (Lane* owner = BuiltOwnerLane()) owner->Join();
    for (const auto& lane : customs) lane->Join();
    admission_.WaitStateless();

    CancelLifecycle();
    if (const actor::ActorPtr old = Actor()) (void)old->OnStop(NewContext(Phase::kStop));
    // The factories run outside the actor lock: they are actor code.
    std::shared_ptr<ScriptRuntimeOwner> fresh_script;
    if (ScriptOwner() && env_->script_owners) fresh_script = env_->script_owners(env_->codec, weak_from_this());
    actor::ActorPtr fresh_actor = props_.Factory() ? props_.Factory()() : nullptr;
    handler::TablePtr fresh_handlers = NewHandlerTable();
    WatchTable(fresh_handlers);
    {
      std::unique_lock lk(actor_mu_);
      // What is swapped out is let go of after the lock, with the locals.
      if (props_.Factory()) std::swap(actor_, fresh_actor);
      std::swap(handlers_, fresh_handlers);
      if (fresh_script) std::swap(script_, fresh_script);
    }
    fresh_actor.reset();
    fresh_handlers.reset();
    fresh_script.reset();
    // The fresh actor loads its state anew and marks itself again if it
    // still cannot.
    fail_mark_.Clear();
    if (projection_) projection_->Reset(*this);

    const actor::ActorPtr actor = Actor();
    if (auto* init = FacetOf<actor::Initializable>(actor.get())) {
      if (zb::Status st = init->OnInit(NewContext(Phase::kInit)); !st) {
        Decide(self_, st.error());
        StopSelf();
        return;
      }
    }
    life_.Enter(CellState::kInitialized);
    NoteShapeChanged();  // left out of the shapes until it has started again
    NewLifecycle();
    if (actor) {
      if (zb::Status st = actor->OnStart(NewContext(Phase::kStart)); !st) {
        Decide(self_, st.error());
        StopSelf();
        return;
      }
    }
    if (projection_) projection_->ActorStarted(*this);
    life_.Enter(CellState::kStarted);
    NoteShapeChanged();
    start_done_.Notify();
    // Recorded before the new actor serves its first call, so that the
    // history reads in the order things happened.
    EmitLifecycleEvent(actor::WatchKind::kRestarted);
    if (!OwnerLaneClosed()) OpenCallLanes();
  } catch (...) {
    // Resumed after all: serve calls again with whatever actor is in place.
    if (RecoverAndDecide(CurrentPanic()) == Decision::kResume && !OwnerLaneClosed()) OpenCallLanes();
  }
}

// ---------------------------------------------------------------------------
// Supervision

Decision Cell::Decide(const actor::RefPtr& failed, const zb::Error& err) const {
  if (!env_->supervisor) return Decision::kStop;
  supervisor::FailedActor who{failed ? failed->ID() : id::ActorID(), parent_ == nullptr};
  return env_->supervisor->Decide(who, err);
}

Decision Cell::RecoverAndDecide(std::string_view what) {
  LogError(kLogPanicRecovered,
           {"actorID", SelfID(), "panic", std::string(what), "stack", zarvo::diagnostics::CurrentStack()});
  const zb::Error err = ActorPanic(what);
  const Decision decision = Decide(self_, err);
  switch (decision) {
    case Decision::kRestart: PostSelf(actor::Restart{err}); break;
    case Decision::kStop: StopSelf(); break;
    case Decision::kEscalate:
      StopSelf();
      NotifyParentEscalation(err);
      break;
    case Decision::kResume: break;
  }
  return decision;
}

void Cell::HandleEscalated(const actor::Escalated& msg) {
  const Decision decision = Decide(msg.Child, msg.Reason);
  if (!parent_ && (decision == Decision::kStop || decision == Decision::kEscalate)) {
    // An escalation ends at the root: the failing subtree stops and the
    // application carries on.
    LogError(kLogEscalationAtRoot, {"actorID", SelfID(), "child", msg.Child ? msg.Child->ID().String() : std::string(),
                                    "reason", msg.Reason.Text()});
    if (env_->hosts.tree && msg.Child) (void)env_->hosts.tree->Stop(msg.Child);
    if (env_->hosts.delivery) env_->hosts.delivery->RootEscalated(msg.Reason);
    return;
  }
  switch (decision) {
    case Decision::kRestart: PostSelf(actor::Restart{msg.Reason}); break;
    case Decision::kStop: StopSelf(); break;
    case Decision::kEscalate: NotifyParentEscalation(msg.Reason); break;
    case Decision::kResume: break;
  }
}

void Cell::NotifyParentEscalation(const zb::Error& reason) {
  if (!env_->hosts.delivery) return;
  if (!parent_) {
    env_->hosts.delivery->RootEscalated(reason);
    return;
  }
  actor::Envelope env;
  env.Payload = actor::Escalated{self_, reason};
  (void)env_->hosts.delivery->Deliver(parent_, std::move(env));
}

void Cell::HandleTerminated(const actor::Terminated& msg) {
  registrations_.Children().Remove(msg.Of);
  const actor::ActorPtr actor = Actor();
  if (auto* watcher = FacetOf<actor::Watcher>(actor.get())) {
    try {
      watcher->OnTerminated(NewContext(Phase::kStart), msg.Of);
    } catch (...) {
      RecoverAndDecide(CurrentPanic());
    }
  }
}

void Cell::StopSelf() { PostSelf(actor::Stop{}); }

void Cell::PostSelf(actor::SystemMsg msg) {
  actor::Envelope env;
  env.Payload = std::move(msg);
  (void)Recv(std::move(env));
}

void Cell::NewLifecycle() {
  // Its calls' lifecycles link into it rather than each registering a
  // callback on its Done signal.
  // The cell holds the lifecycle itself and cancels it directly: no cancel
  // function to allocate. It keeps the cell's context anchor, so that a call
  // context holds the two with one reference.
  std::shared_ptr<ActorLifecycle> previous;
  {
    std::lock_guard lk(lifecycle_mu_);
    std::shared_ptr<ActorLifecycle> ctx;
    if (first_life_done_) {
      ctx = std::make_shared<ActorLifecycle>(std::move(*first_life_done_), anchor_);
      first_life_done_.reset();
    } else {
      ctx = std::make_shared<ActorLifecycle>(anchor_);
    }
    previous = std::exchange(lifecycle_, std::move(ctx));
  }
  if (previous) previous->Cancel();
}

void Cell::CancelLifecycle() {
  std::shared_ptr<ActorLifecycle> current;
  {
    std::lock_guard lk(lifecycle_mu_);
    current = lifecycle_;
  }
  if (current) current->Cancel();
}

void Cell::EmitLifecycleEvent(actor::WatchKind kind) const {
  if (!events_recorder_) return;
  // A lifecycle record is a call record without a caller or a call: pushed
  // as one, it is written straight into its ring slot instead of being
  // built whole and moved there.
  events_recorder_.Push({.Kind = kind, .Timestamp = clock_->Now(), .Caller = {}, .CallID = {}, .ErrorMsg = {}});
}

}  // namespace wendrel::internal::cell
