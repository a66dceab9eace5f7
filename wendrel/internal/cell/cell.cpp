// The cell's construction, its entry, the admission of envelopes to its
// lanes, the run and the final drain, and its statistics. Calls are
// dispatched in dispatch.cpp, the lifecycle is in lifecycle.cpp.
#include "wendrel/internal/cell/cell.h"

#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "wendrel/actor/call_id.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/defer_go.h"
#include "wendrel/concurrency/over_aligned.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/wait_for.h"
#include "wendrel/internal/cell/logger.h"
#include "zarvo/base/text.h"

namespace wendrel::internal::cell {

namespace zb = zarvo::base;

namespace {

thread_local const Cell* tls_cell = nullptr;

// How descriptions name the actor of `id`.
std::string DescribedID(const id::ActorID& id) { return id.IsZero() ? std::string("<nil>") : id.String(); }

}  // namespace

Cell::InsideScope::InsideScope(const Cell* cell) : saved_(std::exchange(tls_cell, cell)) {}

Cell::InsideScope::~InsideScope() { tls_cell = saved_; }

Cell::CallRoute Cell::CallRoute::Of(const handler::Invoker& invoker) {
  const bool streaming = invoker.Desc.mode == zarvo::schema::kModeStreaming;
  // A native callable that answers nothing: its caller never waits for it.
  const bool tell =
      invoker.Run && !invoker.Script && !streaming && invoker.Desc.returns.empty() && !invoker.Desc.has_error;
  CallRoute route;
  route.mode = invoker.Mode;
  route.tell = tell;
  route.streaming = streaming;
  route.brief = invoker.Brief;
  if (invoker.Loop == actor::kLoopOwner) {
    route.common = actor::kLoopOwner;
  } else if (invoker.Loop == actor::kLoopPure) {
    route.common = actor::kLoopPure;
  } else {
    route.named = invoker.Loop;  // empty for a handler declared on no lane
  }
  return route;
}

namespace {

// The environment of a cell built without one: shared, never destroyed.
const std::shared_ptr<const CellEnv>& EmptyEnv() {
  static const auto* env = new std::shared_ptr<const CellEnv>(std::make_shared<const CellEnv>());
  return *env;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

std::shared_ptr<Cell> Cell::New(CellConfig config) {
  // Aligned to a line without the allocator's slow aligned path.
  auto cell = concurrency::MakeOverAligned<Cell>(Key{}, std::move(config));
  const std::weak_ptr<Cell> weak = cell;
  Cell* raw = cell.get();
  const id::ActorID self_id = cell->self_ ? cell->self_->ID() : id::ActorID();
  // The actor's state in the event store, found once for its calls and its
  // lifecycle records.
  if (cell->env_->events && cell->self_)
    cell->events_recorder_ = cell->env_->events->CallRecorderFor(cell->self_->ID());
  cell->answers_ = CallParts::New(cell->env_->hosts.delivery, cell->env_->logger);
  cell->replies_ = CallParts::Replies(cell->answers_);
  if (cell->env_->shape_journal) {
    cell->registrations_.SetChangeHook([raw] { raw->NoteShapeChanged(); });
    if (cell->handlers_) cell->WatchTable(cell->handlers_);
  }
  // An actor's whole life (init, start, destroy) fits in the system lane's
  // own nodes.
  cell->system_lane_ = Lane::NewWithFirstNodes(std::string(kLaneSystem), kSystemQueueSize, cell->runner_, weak,
                                               [raw](LaneItem& item) { raw->RunSystemItem(item); });
  // Formatted only when a refusal or a warning names the lane, not for
  // every spawn; the id (a zero one reads "<nil>", as for a cell without
  // an own reference) fits in the function without an allocation.
  cell->system_lane_->DescribeAs([self_id] { return LaneDescription(kLaneSystem, DescribedID(self_id)); });
  if (cell->env_->script_owners) cell->script_ = cell->env_->script_owners(cell->env_->codec, weak);
  actor::LoggerPtr logger = cell->env_->logger;
  if (!logger)
    logger = NewPrefixedLogger(cell->self_ ? cell->self_->ID().String() : std::string(), cell->env_->log_hook);
  cell->anchor_ = std::make_shared<const ContextAnchor>(ContextAnchor{weak, cell->done_, std::move(logger)});
  DispatchConfig dispatch{
      .self = cell->self_,
      .parent = cell->parent_,
      .root = &cell->env_->root,
      .policies = cell->env_->policies.get(),
      .clock = cell->clock_,
      .codec = &cell->env_->codec,
      .hooks = CallParts::Hooks(cell->answers_),
      .answers = cell->answers_,
      .replies = cell->replies_,
      .call_events = cell->events_recorder_,
      .monitor = cell->env_->monitor.get(),
      .logger = cell->env_->logger.get(),
      .failed = &cell->fail_mark_,
  };
  cell->dispatch_.emplace(std::move(dispatch), static_cast<DispatchOwner&>(*cell));
  return cell;
}

Cell::Cell(Key key, CellConfig&& c) : Cell(key, std::move(c), concurrency::Signal::Many<6>()) {}

Cell::Cell(Key, CellConfig&& c, const LifeSignals& signals)
    : self_(std::move(c.self)),
      parent_(std::move(c.parent)),
      props_(std::move(c.props)),
      env_(c.env ? std::move(c.env) : EmptyEnv()),
      discovery_address_(std::move(c.discovery_address)),
      clock_(env_->clock ? env_->clock.get() : &concurrency::RealClock()),
      invoke_table_(std::move(c.invoke_table)),
      runner_(env_->runner != nullptr ? env_->runner : &concurrency::DefaultRunner()),
      projection_(std::move(c.projection)),
      actor_(std::move(c.actor)),
      handlers_(std::move(c.handlers)),
      admission_([this](const actor::Envelope& env) { return ParkCall(env); }),
      done_(signals[0]),
      start_done_(signals[1]),
      start_failed_(signals[2]),
      init_done_(signals[3]),
      first_life_done_(signals[4]),
      run_end_(signals[5]) {}

Cell::~Cell() { StopListeningToRunParent(); }

// ---------------------------------------------------------------------------
// Run

void Cell::Launch(const concurrency::ContextPtr& ctx) {
  if (!life_.Advance(RunPhase::kNotLaunched)) return;
  {
    std::lock_guard<concurrency::SmallMutex> lk(run_mu_);
    run_launched_ = true;
  }
  // The run ends on a signal of its own, made with the cell's others,
  // rather than on a child context of `ctx` (a context, its signal and its
  // cancel function for every cell).
  ListenToRunParent(ctx ? ctx->Done() : concurrency::Signal::Never());
  system_lane_->Open();
  // The drain waits for the lanes, so it runs on a job of its own rather
  // than on whichever task ended the run. That task is most often the
  // system lane's, in the step that destroys the actor, and the drain would
  // only wait for it. Ended there, the drain is handed to that thread, to
  // run as soon as the lane's job returns (or to go to the runner should
  // the job block first), without the runner's lock: taking it there, as
  // the senders of a burst of destroys take it for every one, cost the
  // lane's thread a tenth of its time in a run of destroys. Ended
  // elsewhere, it is queued without waking a thread, and taken up by that
  // thread once its job ends (or by another at once if it blocks).
  run_end_.OnNotify([weak = weak_from_this(), runner = runner_] {
    if (auto cell = weak.lock()) {
      cell->StopListeningToRunParent();
      if (cell->system_lane_->InLane()) {
        const concurrency::DeferGoScope hand_on;
        runner->Go([cell] { cell->FinishRun(); });
      } else {
        runner->GoDeferred([cell] { cell->FinishRun(); });
      }
    }
  });
}

void Cell::ListenToRunParent(const concurrency::Signal& parent_done) {
  if (parent_done.IsNever()) return;
  // Holds the run's signal, not the cell: a parent that outlives the cell
  // keeps only that until the callback goes.
  const concurrency::Signal::CallbackId cb = parent_done.OnNotify([end = run_end_] { end.Notify(); });
  {
    std::lock_guard<concurrency::SmallMutex> lk(run_mu_);
    if (!run_parted_) {
      run_parent_done_ = parent_done;
      run_parent_cb_ = cb;
      return;
    }
  }
  parent_done.RemoveOnNotify(cb);  // the run ended meanwhile
}

void Cell::StopListeningToRunParent() {
  concurrency::Signal parent_done = concurrency::Signal::Never();
  concurrency::Signal::CallbackId cb = 0;
  {
    std::lock_guard<concurrency::SmallMutex> lk(run_mu_);
    run_parted_ = true;
    parent_done = std::exchange(run_parent_done_, concurrency::Signal::Never());
    cb = std::exchange(run_parent_cb_, 0);
  }
  parent_done.RemoveOnNotify(cb);
}

void Cell::Run(const concurrency::ContextPtr& ctx) {
  Launch(ctx);
  done_.Wait();
}

void Cell::EndRun() {
  {
    std::lock_guard<concurrency::SmallMutex> lk(run_mu_);
    if (!run_launched_) return;  // a run that has not begun cannot end
  }
  run_end_.Notify();
}

void Cell::FinishRun() {
  if (!life_.Advance(RunPhase::kRunning)) return;  // now draining
  ReleaseStateless();                              // a restart cut short by the end of the run held them
  CloseCallLanes();
  system_lane_->Close();
  if (Lane* owner = BuiltOwnerLane()) owner->Join();
  system_lane_->Join();
  for (const auto& lane : CustomLanes()) lane->Join();
  admission_.CloseStateless();
  admission_.WaitStateless();
  // A streaming call's task outlives the lane or stateless call that began
  // it. Nothing serves its call once the run is over, so it is cancelled
  // (its context and its stream), and the run ends only once the task has
  // sent its last answer: an answer sent later could meet a container, or a
  // process, that is gone.
  replies_->Clear();
  answers_->WaitStreams();
  // A restart may have held the call lanes meanwhile; nothing will open
  // them again, so whatever waits there is answered now.
  CloseCallLanes();
  const bool destroyed = life_.FinishDrain();
  done_.Notify();
  if (destroyed) ForgetEvents();
}

void Cell::ForgetEvents() {
  // The actor's event history is forgotten once it is destroyed and nothing
  // runs in its cell any more (no late record can start a fresh history).
  if (env_->events && self_) env_->events->RemoveActor(self_->ID());
}

void Cell::Terminate(concurrency::Duration timeout) {
  const concurrency::MonoTime deadline = concurrency::AddSaturating(concurrency::RealClock().MonotonicNow(), timeout);
  EndOrForce([deadline](const concurrency::Signal& s) { return s.WaitUntil(deadline); }, {});
}

void Cell::TerminateBy(const concurrency::Signal& give_up, std::function<void()> forced) {
  EndOrForce(
      [give_up](const concurrency::Signal& s) {
        return concurrency::Select({s, give_up}) == 0;
      },
      std::move(forced));
}

bool Cell::OnActorTask() { return tls_cell != nullptr || concurrency::CurrentWaitNode() != nullptr; }

void Cell::EndOrForce(LimitedWait wait, std::function<void()> forced) {
  const auto destroy = [self = shared_from_this()] {
    actor::Envelope env;
    env.Payload = actor::Destroy{};
    (void)self->Recv(std::move(env));
  };
  // An actor's own task (this cell's or any other's: a lane, a stateless
  // call, a promise's work, a streaming handler) must not wait: the cell it
  // ends may be waiting on that very task. Its Destroy hands a destruction
  // that would wait to a job of its own (EnqueueSystem).
  if (OnActorTask()) {
    destroy();
    runner_->Go([self = shared_from_this(), wait = std::move(wait), forced = std::move(forced)] {
      if (wait(self->done_)) return;
      if (forced) forced();
      self->ForceCleanup();
    });
    return;
  }
  // Once the run has ended (its context was cancelled), the sender of
  // Destroy runs the destruction itself, and that waits for a handler still
  // running. So it is sent from a job, and the wait for it shares the limit
  // with the wait for the run's end.
  concurrency::Signal sent;
  runner_->Go([destroy, sent] {
    destroy();
    sent.Notify();
  });
  if (wait(sent) && wait(done_)) return;
  if (forced) forced();
  ForceCleanup();
}

// ---------------------------------------------------------------------------
// Entry and admission

zb::Status Cell::Recv(actor::Envelope&& envelope) {
  // Answers carry no payload; checking for one first spares them the type
  // test.
  if (envelope.Payload.HasValue() && envelope.System() != nullptr) return EnqueueSystem(std::move(envelope));
  switch (envelope.Frame.Kind) {
    case message::FrameKind::kCall: return AdmitCall(std::move(envelope), nullptr);
    case message::FrameKind::kReply:
    case message::FrameKind::kError:
    case message::FrameKind::kEnd:
      // Straight to the waiting caller: the table never blocks, so an answer
      // is never held up or lost behind a full queue.
      if (!invoke_table_) return {};
      if (envelope.EndsAnswer && envelope.Frame.Kind == message::FrameKind::kReply) {
        invoke_table_->DeliverEnding(std::move(envelope.Frame));
      } else {
        invoke_table_->Deliver(std::move(envelope.Frame));
      }
      return {};
    case message::FrameKind::kCancel: {
      const id::ActorID from = CallerOf(envelope);
      // A call held by a restart is answered now rather than when the
      // restart ends.
      if (AnswerHeld(envelope.Frame.CorID, from, concurrency::kCanceled)) return {};
      CancelCall(envelope.Frame.CorID, from);
      return {};
    }
    default: return {};
  }
}

namespace {

// Messages that drive the actor's life are never dropped for want of room:
// losing one would leave an actor running, unstarted or unaware that a
// child ended. Only these bookkeeping messages may be refused.
bool Refusable(const actor::SystemMsg& msg) {
  return std::holds_alternative<actor::Watch>(msg) || std::holds_alternative<actor::Unwatch>(msg) ||
         std::holds_alternative<actor::RefreshProjection>(msg) || std::holds_alternative<actor::Suspend>(msg) ||
         std::holds_alternative<actor::Resume>(msg);
}

}  // namespace

// Admission: the one place that decides what happens to an arriving call.
zb::Status Cell::AdmitCall(actor::Envelope&& env, std::shared_ptr<concurrency::WaitNode> held) {
  // While a restart drains, nothing is admitted: every call is parked, as a
  // wait node of its own, and admitted once the new actor has started.
  if (!held && ParkWhileHeld(env, nullptr)) return {};
  const std::string& call_id = env.Frame.CallID;
  // What admission needs of the handler, read while the table holds it: no
  // reference to the invoker is taken here (the serving thread finds its
  // own), and none is handed to the lane, so the invoker's count is not
  // written by the sending and the serving thread for every call.
  const bool control = IsControlCall(call_id);
  // Before its start ends the actor may still register the call.
  const bool starting = State() < CellState::kStarted;
  std::optional<CallRoute> route;
  {
    // Looked up in place rather than through a copy of the table's pointer:
    // the serving thread copies that pointer, and a copy here too would
    // move its count between the two threads.
    std::shared_lock lk(actor_mu_);
    if (!handlers_) {
      if (!starting) {
        lk.unlock();
        answers_->Refuse(env, kErrHandlerTableNotInitialized.Text());
        return {};
      }
      // No table yet: the call is looked up once the start is over (below).
    } else if (control) {
      route.emplace();  // runs on the owner lane, never a tell
    } else {
      route = handlers_->WithInvoker(call_id, [](const handler::Invoker* invoker) -> std::optional<CallRoute> {
        if (invoker == nullptr) return std::nullopt;
        return CallRoute::Of(*invoker);
      });
    }
  }
  if (!route && starting) {
    // The actor is still starting and may register this call before its
    // start ends (a parent that spawned it answers its own caller at once):
    // the call waits on the owner lane behind the start, and the lane's
    // dispatch looks it up again then, refusing it only if it is still
    // unknown.
    route.emplace();
  }
  if (!route) {
    answers_->Refuse(env, NotRegisteredAnswer(call_id));
    return {};
  }
  const std::string_view lane =
      control ? std::string_view(actor::kLoopOwner) : dispatch_->ResolveLoop(route->mode, route->Loop(), env);
  if (SameLane(lane, actor::kLoopPure)) {
    StartPure(std::move(env), std::move(held), route->brief);
    return {};
  }
  // The sender's context matters only while the call is held here: once
  // queued, the call is bounded by its caller's handle.
  const concurrency::ContextPtr ctx = std::move(env.Context);
  // Nobody waits for a call that answers nothing, nor for one its sender
  // marked as awaited by nobody.
  const bool tell = route->tell || env.AwaitsNoAnswer;
  concurrency::PendingWait held_wait;
  if (auto refusal = RefuseWaitingLane(lane, tell, env, ctx, held.get(), held_wait)) {
    answers_->Refuse(env, refusal->Text());
    return {};
  }
  // Another lane's name may point into the envelope, which the lane takes.
  const bool on_owner = SameLane(lane, actor::kLoopOwner);
  std::string name;
  if (!on_owner) name.assign(lane);
  const bool streaming = route->streaming;
  const auto fill = [&](LaneItem& item) {
    item.env = std::move(env);
    if (streaming) {
      GiveStreamingCallItsTask(item, std::move(held), std::move(held_wait));
    } else {
      // A sender running a node's work that waits for the answer serves the
      // call itself when it is next in line (ReplyQueue::Pop).
      item.sender_may_serve = !tell && !held && concurrency::CurrentWaitNode() != nullptr;
      item.queued_wait = std::move(held_wait);
    }
  };
  if (on_owner) {
    // Made in its queue node: moving a whole entry into a node was a few
    // hundred instructions of every call.
    Lane::MadeItem made = OwnerLane().NewItem();
    fill(*made);
    return EnqueueOwner(made);
  }
  LaneItem item;
  fill(item);
  EnqueueLoop(name, std::move(item));
  return {};
}

void Cell::GiveStreamingCallItsTask(LaneItem& item, std::shared_ptr<concurrency::WaitNode> held,
                                    concurrency::PendingWait held_wait) const {
  // The handler runs on a task of its own once the lane starts it, and the
  // caller waits on that task, not on the lane: a call the task makes back
  // into the caller must find the caller's wait. A call held by a restart
  // runs as the node its sender already waits on.
  if (held) {
    item.task_node = std::move(held);
    item.queued_wait = std::move(held_wait);
    return;
  }
  concurrency::ServedBy served = concurrency::TakeServedBy();
  if (!served.node) return;
  auto task = std::make_shared<concurrency::WaitNode>();
  task->SetDescription([text = StreamingCallDescription(SelfID())] { return text; });
  bool refused = false;  // a new node waits on nothing: never refused
  item.queued_wait = concurrency::HoldQueuedWait(task.get(), served.node.get(), refused);
  // The sender's possible wait moves from the lane to the task (the new one
  // is in place before the old one goes).
  concurrency::Admission on_task = concurrency::Admit(task.get());
  served.pending.Drop();
  item.task_node = task;
  concurrency::NoteServedBy(std::move(task), std::move(on_task.pending));
}

std::optional<zb::Error> Cell::RefuseWaitingLane(std::string_view lane, bool tell, const actor::Envelope& env,
                                                 const concurrency::ContextPtr& ctx, const concurrency::WaitNode* held,
                                                 concurrency::PendingWait& held_wait) {
  // A call that answers nothing is never waited for, so it can always queue.
  if (tell) return std::nullopt;
  const bool owner = SameLane(lane, actor::kLoopOwner);
  const std::shared_ptr<Lane> custom = owner ? nullptr : CustomLaneOf(lane);
  Lane* target = owner ? &OwnerLane() : custom.get();
  if (target == nullptr) return std::nullopt;
  if (held != nullptr) {
    // A call held by a restart, admitted now: its sender waits on the held
    // call's node, which from now on waits on the lane, unless the lane
    // waits on that node already (through the sender): a cycle.
    bool refused = false;
    held_wait = concurrency::HoldQueuedWait(held, target->Node().get(), refused);
    if (refused) return WaitingLaneRefusal(env.Frame.CallID, lane, SelfID());
    return std::nullopt;
  }
  // While the lane is held for a lifecycle step (the actor starting), the
  // call cannot start before that step on the system lane ends: refused
  // when the step waits, directly or not, on the sender (OnStart calling its
  // own actor). Then, as for an open lane, refused when the lane waits on
  // the sender; otherwise the sender's possible wait on the lane is noted
  // for its reader (see concurrency/wait_for.h).
  if (!target->IsOpen() && concurrency::WaitsOnCaller(system_lane_->Node().get())) {
    return WaitingLaneRefusal(env.Frame.CallID, lane, SelfID());
  }
  const std::shared_ptr<const concurrency::WaitNode> node = target->Node();
  concurrency::Admission admitted = concurrency::Admit(node.get(), ctx);
  // The sender gave up while its admission waited: the call is not sent.
  if (admitted.ended) return std::move(admitted.ended);
  if (admitted.refused) return WaitingLaneRefusal(env.Frame.CallID, lane, SelfID());
  concurrency::NoteServedBy(node, std::move(admitted.pending), target, env.Frame.CorID);
  return std::nullopt;
}

zb::Status Cell::EnqueueSystem(actor::Envelope&& env) {
  const actor::SystemMsg& msg = *env.System();
  const bool refusable = Refusable(msg);
  const bool ends_actor = std::holds_alternative<actor::Stop>(msg) || std::holds_alternative<actor::Destroy>(msg);
  env.EnqueuedAt = clock_->Now();
  Lane::MadeItem made = system_lane_->NewItem();
  made->env = std::move(env);
  const Lane::AppendResult r = refusable ? system_lane_->TryAppendMade(made) : system_lane_->AppendAlwaysMade(made);
  switch (r.admit) {
    case Lane::Admit::kAccepted: system_metrics_->NoteDepth(static_cast<int>(r.depth)); return {};
    case Lane::Admit::kFull:
      LogWarn(kLogSystemQueueFull, {"actor", SelfID(), "queued", r.depth, "cap", kSystemQueueSize});
      return zb::Fail(SystemQueueFullError(SelfID(), r.depth, kSystemQueueSize));
    case Lane::Admit::kClosed: break;
  }
  // The run has ended, so no lane will take this message. An actor that
  // only went idle is still owed its destruction: do it here, on the
  // sender's task, as the forced clean-up would. The run's drain closes the
  // system lane before the step it is running has returned (a start the
  // end of the run cut into), so the destruction first waits for that
  // step: the actor's hooks never run side by side. It waits for this
  // cell's lanes, so an actor's own task hands it to a job of its own, as
  // Terminate does its wait: a lane may be waiting on that very task.
  if (ends_actor && State() != CellState::kStopped) {
    if (tls_cell != nullptr || concurrency::CurrentWaitNode() != nullptr) {
      runner_->Go([self = shared_from_this()] { self->DestroyAfterRun(); });
      return {};
    }
    DestroyAfterRun();
    return {};
  }
  return zb::Fail(kErrSystemQueueClosed);
}

void Cell::DestroyAfterRun() {
  (void)system_lane_->Join();
  HandleDestroy();
}

bool Cell::ParkWhileHeld(actor::Envelope& env, std::shared_ptr<concurrency::WaitNode> held) {
  const id::CorID cor = env.Frame.CorID;
  const id::ActorID caller = CallerOf(env);
  const bool fresh = !held;
  const std::shared_ptr<concurrency::WaitNode> node = admission_.ParkIfHeld(env, std::move(held));
  if (!node) return false;
  // The sender may wait on the held call, as on any call it sends.
  if (fresh) concurrency::NoteServedBy(node, concurrency::Admit(node.get()).pending);
  // The end of the sender's context takes the call out at once. Watched
  // after parking, outside the gate's lock: the watch runs at once when the
  // context has ended already.
  const AdmissionGate::Which which = HeldCall(cor, caller);
  const concurrency::ContextPtr ctx = admission_.ContextOf(which);
  if (!ctx) return true;
  const concurrency::Signal done = ctx->Done();
  const concurrency::Signal::CallbackId watch =
      done.OnNotify([weak = weak_from_this(), cor, caller, sender = std::weak_ptr<const concurrency::Context>(ctx)] {
        const std::shared_ptr<Cell> cell = weak.lock();
        const concurrency::ContextPtr ended = sender.lock();
        if (!cell || !ended) return;
        cell->AnswerHeld(cor, caller, ended->Err().value_or(concurrency::kCanceled));
      });
  if (watch != 0 && !admission_.NoteWatch(which, watch)) done.RemoveOnNotify(watch);
  return true;
}

AdmissionGate::Which Cell::HeldCall(id::CorID cor, const id::ActorID& caller) {
  return [cor, caller](const actor::Envelope& env) { return env.Frame.CorID == cor && CallerOf(env) == caller; };
}

bool Cell::AnswerHeld(id::CorID cor, const id::ActorID& caller, const zb::Error& why) {
  if (cor == 0) return false;
  std::optional<AdmissionGate::Parked> held = admission_.TakeParked(HeldCall(cor, caller));
  if (!held) return false;
  if (held->watch != 0) held->env.Context->Done().RemoveOnNotify(held->watch);
  replies_->Unregister(cor);
  answers_->Refuse(held->env, why.Text());
  return true;
}

void Cell::OpenParkedCall(const actor::Envelope& env) {
  if (env.Frame.CorID != 0) replies_->Register(env.Frame.CorID, CallerOf(env), {});
}

std::shared_ptr<concurrency::WaitNode> Cell::ParkCall(const actor::Envelope& env) {
  OpenParkedCall(env);
  auto node = std::make_shared<concurrency::WaitNode>();
  node->SetDescription([text = HeldCallDescription(env.Frame.CallID, SelfID())] { return text; });
  return node;
}

bool Cell::CancelOnLanes(id::CorID cor, const id::ActorID& from) {
  // A call on its way into an owner lane not built yet is found by the
  // second look (CancelCall).
  if (Lane* owner = BuiltOwnerLane(); owner != nullptr && owner->CancelQueued(cor, from)) return true;
  for (const auto& lane : CustomLanes()) {
    if (lane->CancelQueued(cor, from)) return true;
  }
  return false;
}

void Cell::CancelCall(id::CorID cor, const id::ActorID& from) {
  // The lanes first: a call leaves its lane for the registry (a stream that
  // goes on) only after the registry has it, so one that is in neither
  // place was not queued yet or has ended.
  if (CancelOnLanes(cor, from)) return;
  if (replies_->Cancel(cor, from)) return;
  // Kept for a call still on its way into a lane. The lanes once more,
  // after keeping it: a lane that took the call up before this look is
  // seen here, and one that takes it after finds the kept cancel (it looks
  // at the registry after its take, and both looks take the lane's lock).
  (void)CancelOnLanes(cor, from);
}

zb::Status Cell::EnqueueOwner(Lane::MadeItem& made) {
  LaneItem& item = *made;
  item.env.EnqueuedAt = clock_->Now();
  const Lane::AppendResult r = OwnerLane().TryAppendMade(made);
  if (r.admit == Lane::Admit::kAccepted) {
    NoteOwnerWatermark(r.depth, kOwnerQueueSize);
    owner_metrics_->NoteDepth(static_cast<int>(r.depth));
    return {};
  }
  const actor::Envelope& refused = item.env;
  replies_->Unregister(refused.Frame.CorID);  // a registration it had while parked
  const std::string& call_id = refused.Frame.CallID;
  answers_->RefuseQueued(refused, actor::kLoopOwner, SelfID(), r.admit, r.depth, kOwnerQueueSize);
  if (r.admit == Lane::Admit::kClosed) {
    LogWarn(kLogOwnerQueueNotReady, {"actor", SelfID(), "callID", call_id});
    return zb::Fail(OwnerQueueNotReadyError(SelfID(), call_id));
  }
  LogWarn(kLogOwnerQueueFull, {"actor", SelfID(), "callID", call_id, "queued", r.depth, "cap", kOwnerQueueSize});
  return zb::Fail(OwnerQueueFullError(SelfID(), call_id, r.depth, kOwnerQueueSize));
}

void Cell::NoteOwnerWatermark(std::size_t queued, std::size_t cap) {
  int level = 0;
  if (cap > 0 && 4 * queued >= 3 * cap) level = 10 * queued >= 9 * cap ? 2 : 1;
  // Read first: the level rarely changes, and a write on every call would
  // move this line between the senders.
  if (owner_water_.load(std::memory_order_relaxed) == level) return;
  const int previous = owner_water_.exchange(level);
  if (level > previous) LogWarn(kLogOwnerHighWater, {"actor", SelfID(), "queued", queued, "cap", cap, "level", level});
}

void Cell::EnqueueLoop(std::string_view name, LaneItem&& item) {
  const std::shared_ptr<Lane> lane = CustomLaneOf(name);
  if (!lane) {
    answers_->RefuseQueued(item.env, name, SelfID(), Lane::Admit::kClosed);
    return;
  }
  item.env.EnqueuedAt = clock_->Now();
  // Never waits for room: the sender may be a thread that must not block
  // (the user interface's), and a lane's own entry could wait for room only
  // it could make.
  const Lane::AppendResult r = lane->TryAppend(item);
  if (r.admit == Lane::Admit::kAccepted) {
    MetricsOf(name).NoteDepth(static_cast<int>(r.depth));
    return;
  }
  replies_->Unregister(item.env.Frame.CorID);  // a registration it had while parked
  if (r.admit == Lane::Admit::kFull) {
    LogWarn(kLogCustomLaneFull, {"actor", SelfID(), "lane", std::string(name), "callID", item.env.Frame.CallID,
                                 "queued", r.depth, "cap", lane->Capacity()});
  }
  answers_->RefuseQueued(item.env, name, SelfID(), r.admit, r.depth, lane->Capacity());
}

Lane& Cell::OwnerLane() {
  if (Lane* built = BuiltOwnerLane()) return *built;
  std::lock_guard<concurrency::SmallMutex> lk(owner_mu_);
  if (owner_lane_) return *owner_lane_;
  const id::ActorID self_id = self_ ? self_->ID() : id::ActorID();
  std::shared_ptr<Lane> lane = Lane::New(
      std::string(actor::kLoopOwner), kOwnerQueueSize, runner_, weak_from_this(),
      [this, run = &owner_run_](LaneItem& item) { RunQueuedItem(actor::kLoopOwner, item, *run); },
      answers_->StrandedOwnerAnswer(self_id));
  ServeCalls(*lane, &owner_run_);
  // A caller that waits for each answer sends its next call within
  // microseconds: the owner lane waits for it awake for a moment.
  lane->SetLinger(true);
  lane->DescribeAs([self_id] { return LaneDescription(actor::kLoopOwner, DescribedID(self_id)); });
  // Built in the state the lifecycle left it in, before any call can reach it.
  if (owner_intent_ == LaneIntent::kOpen) {
    lane->Open();
  } else if (owner_intent_ == LaneIntent::kClosed) {
    lane->Close();
  }
  owner_lane_ = std::move(lane);
  owner_built_.store(owner_lane_.get(), std::memory_order_release);
  return *owner_lane_;
}

Lane* Cell::OwnerLaneOrIntent(LaneIntent intent) {
  if (Lane* built = BuiltOwnerLane()) return built;
  std::lock_guard<concurrency::SmallMutex> lk(owner_mu_);
  if (owner_lane_) return owner_lane_.get();
  // A closed lane is never opened or held again.
  if (owner_intent_ != LaneIntent::kClosed) owner_intent_ = intent;
  return nullptr;
}

bool Cell::OwnerLaneClosed() const {
  if (const Lane* built = BuiltOwnerLane()) return built->Closed();
  std::lock_guard<concurrency::SmallMutex> lk(owner_mu_);
  return owner_lane_ ? owner_lane_->Closed() : owner_intent_ == LaneIntent::kClosed;
}

bool Cell::OwnerLaneOpen() const {
  if (const Lane* built = BuiltOwnerLane()) return built->IsOpen();
  std::lock_guard<concurrency::SmallMutex> lk(owner_mu_);
  return owner_lane_ ? owner_lane_->IsOpen() : owner_intent_ == LaneIntent::kOpen;
}

void Cell::OpenCallLanes() {
  if (Lane* owner = OwnerLaneOrIntent(LaneIntent::kOpen)) owner->Open();
  for (const auto& lane : CustomLanes()) lane->Open();
}

void Cell::CloseCallLanes() {
  if (Lane* owner = OwnerLaneOrIntent(LaneIntent::kClosed)) {
    owner->Close();
    AnswerStranded(*owner);
  }
  for (const auto& lane : CustomLanes()) {
    lane->Close();
    AnswerStranded(*lane);
  }
}

void Cell::AnswerStranded(Lane& lane) {
  if (lane.IsOpen()) return;  // an open lane serves what it holds
  for (LaneItem& item : lane.TakeQueued()) {
    replies_->Unregister(item.env.Frame.CorID);  // a registration it had while parked
    answers_->RefuseQueued(item.env, lane.Name(), SelfID(), Lane::Admit::kClosed);
  }
}

std::vector<std::shared_ptr<Lane>> Cell::CustomLanes() const {
  if (!has_loops_.load(std::memory_order_acquire)) return {};
  std::shared_lock lk(loops_mu_);
  std::vector<std::shared_ptr<Lane>> out;
  out.reserve(loops_.size());
  for (const auto& [name, loop] : loops_) out.push_back(loop.lane);
  return out;
}

std::shared_ptr<Lane> Cell::CustomLaneOf(std::string_view name) const {
  if (!has_loops_.load(std::memory_order_acquire)) return nullptr;
  std::shared_lock lk(loops_mu_);
  auto it = loops_.find(name);
  return it == loops_.end() ? nullptr : it->second.lane;
}

void Cell::DeclareLoop(std::string_view name, actor::HandlerMode mode, std::size_t queue_size) {
  std::shared_ptr<Lane> lane;
  {
    std::unique_lock lk(loops_mu_);
    auto it = loops_.find(name);
    if (it != loops_.end()) {
      it->second.mode = mode;
      return;
    }
    Cell* raw = this;
    auto run = std::make_shared<RunLife>();
    lane = Lane::New(
        std::string(name), queue_size, runner_, weak_from_this(),
        [raw, run, lane_name = std::string(name)](LaneItem& item) { raw->RunQueuedItem(lane_name, item, *run); },
        answers_->StrandedAnswer(std::string(name), SelfID()));
    lane->DescribeAs([text = LaneDescription(name, SelfID())] { return text; });
    ServeCalls(*lane, run.get());  // the body holds it
    loops_.emplace(std::string(name), CustomLane{mode, lane});
    has_loops_.store(true, std::memory_order_release);
  }
  // A named lane serves as soon as it is declared, also while the actor is
  // still starting (its handlers may run beside the rest of OnStart), and
  // until the actor goes idle. One declared again by a restarted actor is
  // opened with the owner lane, once the restart is over.
  if (life_.Phase() >= RunPhase::kDraining || State() >= CellState::kIdle) {
    lane->Close();
  } else if (OwnerLaneOpen() || State() < CellState::kStarted) {
    lane->Open();
  }
}

std::optional<actor::HandlerMode> Cell::LoopMode(std::string_view name) const {
  if (!has_loops_.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock lk(loops_mu_);
  auto it = loops_.find(name);
  if (it == loops_.end()) return std::nullopt;
  return it->second.mode;
}

bool Cell::IsRegisteredLoop(std::string_view name) const {
  return name == actor::kLoopPure || name == actor::kLoopOwner || LoopMode(name).has_value();
}

// ---------------------------------------------------------------------------
// Stateless calls

void Cell::StartPure(actor::Envelope&& env, std::shared_ptr<concurrency::WaitNode> held, bool brief) {
  // Counted as running unless a restart holds admission; then parked until
  // it ends (the loop covers a restart that ends in between). Once the run
  // is over nothing serves the call, as for any call on a lane.
  for (;;) {
    switch (admission_.EnterStateless()) {
      case AdmissionGate::Entry::kEntered: RunPure(std::move(env), std::move(held), brief); return;
      case AdmissionGate::Entry::kClosed:
        answers_->Refuse(env, OwnerQueueNotReadyAnswer(SelfID(), env.Frame.CallID));
        return;
      case AdmissionGate::Entry::kHeld:
        if (ParkWhileHeld(env, held)) return;
        break;
    }
  }
}

void Cell::RunPure(actor::Envelope&& env, std::shared_ptr<concurrency::WaitNode> held, bool brief) {
  env.Context.reset();  // it mattered only while the call was held
  // A brief call answers at once and waits for nothing, so it runs here, on
  // its sender's thread, when that thread runs actor work: handing it to
  // another thread and its answer back would cost more than the call. Any
  // other thread (a transport's reader, an outside caller) must not be kept
  // by the call's answer, so it hands the call on as usual. Nested such calls
  // stop at a fixed depth.
  if (brief && !held && concurrency::CurrentWaitNode() != nullptr) {
    const concurrency::InPlaceNesting nesting;
    if (nesting.Allowed()) {
      concurrency::WaitNode node;
      ServePure(env, node, /*was_held=*/false);
      return;
    }
  }
  // The call runs as a node of its own: its caller waits on it, and the
  // calls it makes wait on others in its name. A call held by a restart
  // runs as the node its sender already waits on.
  const bool was_held = held != nullptr;
  std::shared_ptr<concurrency::WaitNode> node = std::move(held);
  if (!node) {
    node = std::make_shared<concurrency::WaitNode>();
    // Formatted only when a warning names the call, not for every call.
    node->SetDescription([id = self_ ? self_->ID() : id::ActorID()] {
      return StatelessCallDescription(id.IsZero() ? std::string("<nil>") : id.String());
    });
    concurrency::NoteServedBy(node, concurrency::Admit(node.get()).pending);
  }
  runner_->Go([self = shared_from_this(), env = std::move(env), was_held, node = std::move(node)]() mutable {
    self->ServePure(env, *node, was_held);
  });
}

void Cell::ServePure(actor::Envelope& env, concurrency::WaitNode& node, bool was_held) {
  struct Done {
    AdmissionGate& gate;
    ~Done() { gate.StatelessDone(); }
  } done{admission_};
  if (was_held && dispatch_->AnswerIfCancelled(env)) return;
  InsideScope inside(this);
  // Names the call in warnings while it runs; `env` outlives that.
  node.SetRunningCall(&env.Frame.CallID);
  struct EndCall {
    concurrency::WaitNode& node;
    ~EndCall() { node.SetRunningCall(nullptr); }
  } end_call{node};
  const concurrency::ScopedWaitNode as_node(&node);
  dispatch_->RunStateless(env, CurrentLife());
}

void Cell::HoldStateless() { admission_.Hold(); }

void Cell::ReleaseStateless() {
  std::vector<AdmissionGate::Parked> held = admission_.Release();
  // Admitted as they would have been on arrival, in arrival order, each as
  // the node its sender waits on; one whose sender gave up meanwhile is
  // answered instead.
  for (auto& [env, node, watch] : held) {
    if (watch != 0) env.Context->Done().RemoveOnNotify(watch);
    if (dispatch_->AnswerIfCancelled(env)) continue;
    if (std::optional<zb::Error> ended = env.Context ? env.Context->Err() : std::nullopt) {
      replies_->Unregister(env.Frame.CorID);
      answers_->Refuse(env, ended->Text());
      continue;
    }
    (void)AdmitCall(std::move(env), std::move(node));
  }
}

// ---------------------------------------------------------------------------
// Accessors

std::string Cell::SelfID() const { return self_ ? self_->ID().String() : std::string("<nil>"); }

std::string Cell::CellID() const { return self_ ? self_->ID().String() : std::string(); }

std::string Cell::EventRoutingKey() const { return self_ ? self_->ID().String() : env_->ns; }

actor::ContextPtr Cell::NewContext(Phase phase, const handler::InvokeEnv* call) {
  return env_->contexts ? env_->contexts->NewContext(*this, phase, call) : nullptr;
}

// ---------------------------------------------------------------------------
// Running calls: the cell's side of its dispatcher

void Cell::RunQueuedItem(std::string_view lane, LaneItem& item, RunLife& run) {
  InsideScope inside(this);
  if (!run.read) {
    run.refs = CurrentLife();
    run.read = true;
  }
  dispatch_->RunQueued(lane, item, run.refs, &run.invokers, &run.clock, &run.call_refs);
}

void Cell::ServeCalls(Lane& lane, RunLife* run) {
  lane.TrackCalls(replies_);
  // Lets go of the run's actor and table while the run still holds the
  // cell: a restart, which waits for the run to end, then releases the old
  // actor itself. A pointer fits in the function without an allocation.
  lane.OnRunEnd([run] { *run = RunLife{}; });
}

actor::ContextPtr Cell::NewCallContext(handler::InvokeEnv& call, const concurrency::ContextPtr& actor_lifecycle) {
  return env_->contexts ? env_->contexts->NewCallContext(*this, call, actor_lifecycle) : nullptr;
}

void Cell::HandOn(std::string_view lane, LaneItem&& item) { EnqueueLoop(lane, std::move(item)); }

void Cell::RefreshProjection() {
  if (projection_) projection_->Refresh(*this);
}

void Cell::RecoverFromPanic(std::string_view what) { (void)RecoverAndDecide(what); }

zb::Status Cell::ControlScript(const handler::InvokeEnv& call, std::shared_ptr<actor::Definition> def,
                               bool drop_state) {
  if (!env_->script_control) return zb::Fail(kErrScriptControlMissing);
  const actor::ContextPtr ctx = NewContext(Phase::kCall, &call);
  return call.Frame.CallID == actor::kCallScriptReload
             ? env_->script_control->Reload(*this, ctx, std::move(def))
             : env_->script_control->Replace(*this, ctx, std::move(def), drop_state);
}

actor::ActorPtr Cell::Actor() const {
  std::shared_lock lk(actor_mu_);
  return actor_;
}

LifeRefs Cell::CurrentLife() const {
  LifeRefs life;
  {
    std::shared_lock lk(actor_mu_);
    life.actor = actor_;
    life.handlers = handlers_;
  }
  life.lifecycle = Lifecycle();
  return life;
}

LaneMetrics& Cell::MetricsOf(std::string_view lane) { return StatsOf(lane); }

LaneMetrics& Cell::StatsOf(std::string_view lane) const {
  if (SameLane(lane, actor::kLoopOwner)) return owner_stats_;
  if (SameLane(lane, kLaneSystem)) return system_stats_;
  return *lane_stats_.For(lane);
}

handler::TablePtr Cell::Handlers() const {
  std::shared_lock lk(actor_mu_);
  return handlers_;
}

std::shared_ptr<ScriptRuntimeOwner> Cell::ScriptOwner() const {
  std::shared_lock lk(actor_mu_);
  return script_;
}

handler::TablePtr Cell::EnsureHandlers() {
  {
    std::shared_lock lk(actor_mu_);
    if (handlers_) return handlers_;
  }
  handler::TablePtr fresh = NewHandlerTable();
  WatchTable(fresh);
  std::unique_lock lk(actor_mu_);
  if (!handlers_) handlers_ = std::move(fresh);
  return handlers_;
}

void Cell::WatchTable(const handler::TablePtr& table) {
  if (!env_->shape_journal || !table) return;
  table->SetChangeHook([weak = weak_from_this()] {
    if (const std::shared_ptr<Cell> cell = weak.lock()) cell->NoteShapeChanged();
  });
}

void Cell::NoteShapeChanged() {
  if (!env_->shape_journal || shape_noted_.exchange(true, std::memory_order_acq_rel)) return;
  env_->shape_journal->Note(this, weak_from_this());
}

handler::TablePtr Cell::NewHandlerTable() const {
  return env_->strict_handlers ? handler::NewStrictTableWithSchema(env_->handler_schemas)
                               : handler::NewTableWithSchema(env_->handler_schemas);
}

concurrency::ContextPtr Cell::Lifecycle() const {
  std::lock_guard lk(lifecycle_mu_);
  if (lifecycle_) return lifecycle_;
  return concurrency::Background();
}

void Cell::LogError(std::string_view msg, const actor::LogArgs& args, std::source_location at) const {
  if (env_->logger) env_->logger->Error(msg, args, at);
}

void Cell::LogWarn(std::string_view msg, const actor::LogArgs& args, std::source_location at) const {
  if (env_->logger) env_->logger->Warn(msg, args, at);
}

// ---------------------------------------------------------------------------
// Statistics

CellRuntimeStats Cell::Stats() const {
  CellRuntimeStats s;
  if (invoke_table_) {
    s.PendingInvokes = static_cast<int>(invoke_table_->Len());
    s.InvokeStats = invoke_table_->Snapshot();
  }
  // Once the run has ended the queues are gone: nothing is queued and
  // nothing can be.
  const bool ended = life_.Phase() >= RunPhase::kDraining;
  auto depth = [&](const Lane& lane) { return ended ? 0 : static_cast<int>(lane.Size()); };
  auto cap = [&](const Lane& lane) { return ended ? 0 : static_cast<int>(lane.Capacity()); };
  const Lane* owner = BuiltOwnerLane();
  s.OwnerQueueLen = owner != nullptr ? depth(*owner) : 0;
  s.OwnerQueueCap = owner != nullptr ? cap(*owner) : (ended ? 0 : static_cast<int>(kOwnerQueueSize));
  s.SystemQueueLen = depth(*system_lane_);
  s.SystemQueueCap = cap(*system_lane_);
  const CellState state = State();
  s.StateCode = static_cast<std::int32_t>(state);
  s.State = std::string(cell::StateName(state));

  const zb::Time now = clock_->Now();
  auto snapshot = [&](std::string_view name, int d, int c) {
    s.Lanes.push_back(StatsOf(name).Snapshot(std::string(name), d, c, now));
  };
  snapshot(actor::kLoopOwner, s.OwnerQueueLen, s.OwnerQueueCap);
  snapshot(kLaneSystem, s.SystemQueueLen, s.SystemQueueCap);
  snapshot(kLaneReply, s.ReplyQueueLen, s.ReplyQueueCap);
  for (const auto& lane : CustomLanes()) snapshot(lane->Name(), depth(*lane), cap(*lane));
  if (auto pure = lane_stats_.Find(actor::kLoopPure)) {
    s.Lanes.push_back(pure->Snapshot(std::string(actor::kLoopPure), 0, 0, now));
  }
  std::sort(s.Lanes.begin(), s.Lanes.end(),
            [](const LaneRuntimeStats& a, const LaneRuntimeStats& b) { return a.Name < b.Name; });
  return s;
}

}  // namespace wendrel::internal::cell
