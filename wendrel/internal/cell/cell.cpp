// The cell's construction, its entry, the admission of envelopes to its
// lanes, the run and the final drain, and its statistics. Calls are
// dispatched in dispatch.cpp, the lifecycle is in lifecycle.cpp.
#include "wendrel/internal/cell/cell.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "wendrel/internal/cell/logger.h"
#include "wendrel/schema/set.h"
#include "zarvo/base/text.h"

namespace wendrel::internal::cell {

namespace zb = zarvo::base;

const zb::Error kErrHandlerTableNotInitialized("wendrel.cell: handler table not initialized");
const zb::Error kErrPolicyDenied("wendrel.policy.denied");
const zb::Error kErrSystemQueueClosed("cell: system queue closed");
const zb::Error kErrScriptRuntimeMissing("script runtime missing");
const zb::Error kErrScriptControlMissing("wendrel.cell: script control not available");

std::string_view StateName(std::int32_t state) {
  switch (state) {
    case kStateCreated: return "created";
    case kStateInitialized: return "initialized";
    case kStateStarted: return "started";
    case kStateIdle: return "idle";
    case kStateStopped: return "stopped";
    default: return "unknown";
  }
}

namespace {

thread_local const Cell* tls_cell = nullptr;

}  // namespace

Cell::InsideScope::InsideScope(const Cell* cell) : saved_(std::exchange(tls_cell, cell)) {}

Cell::InsideScope::~InsideScope() { tls_cell = saved_; }

// ---------------------------------------------------------------------------
// Construction

std::shared_ptr<Cell> Cell::New(CellConfig config) {
  auto cell = std::make_shared<Cell>(Key{}, std::move(config));
  const std::weak_ptr<Cell> weak = cell;
  Cell* raw = cell.get();
  cell->owner_lane_ = Lane::New(std::string(actor::kLoopOwner), kOwnerQueueSize, cell->runner_, weak,
                                [raw](LaneItem& item) { raw->RunOwnerItem(item); });
  // A caller that waits for each answer sends its next call within
  // microseconds: the owner lane waits for it awake for a moment.
  cell->owner_lane_->SetLinger(true);
  cell->system_lane_ = Lane::New(std::string(kLaneSystem), kSystemQueueSize, cell->runner_, weak,
                                 [raw](LaneItem& item) { raw->RunSystemItem(item); });
  if (cell->script_owners_) cell->script_ = cell->script_owners_(cell->codec_, weak);
  actor::LoggerPtr logger = cell->logger_;
  if (!logger) logger = NewPrefixedLogger(cell->self_ ? cell->self_->ID().String() : std::string(), cell->log_hook_);
  cell->anchor_ = std::make_shared<const ContextAnchor>(ContextAnchor{weak, cell->done_, std::move(logger)});
  if (cell->events_ && cell->self_) cell->call_events_ = cell->events_->CallRecorderFor(cell->self_->ID());
  return cell;
}

Cell::Cell(Key, CellConfig c)
    : self_(std::move(c.self)),
      parent_(std::move(c.parent)),
      props_(std::move(c.props)),
      supervisor_(std::move(c.supervisor)),
      strict_handlers_(c.strict_handlers),
      service_registry_(std::move(c.service_registry)),
      discovery_(std::move(c.discovery)),
      discovery_address_(std::move(c.discovery_address)),
      delivery_host_(std::dynamic_pointer_cast<cell::DeliveryHost>(c.host)),
      service_host_(std::dynamic_pointer_cast<cell::ServiceHost>(c.host)),
      tree_host_(std::dynamic_pointer_cast<cell::TreeHost>(c.host)),
      invoke_as_host_(std::dynamic_pointer_cast<cell::InvokeAsHost>(c.host)),
      monitor_(std::move(c.monitor)),
      events_(std::move(c.events)),
      projections_(std::move(c.projections)),
      policies_(std::move(c.policies)),
      resources_(std::move(c.resources)),
      ns_(std::move(c.ns)),
      codec_(std::move(c.codec)),
      schemas_(std::move(c.schemas)),
      root_(std::move(c.root)),
      clock_ptr_(std::move(c.clock)),
      clock_(clock_ptr_ ? clock_ptr_.get() : &concurrency::RealClock()),
      invoke_table_(std::move(c.invoke_table)),
      cor_ids_(std::move(c.cor_ids)),
      ids_(std::move(c.ids)),
      event_bus_(std::move(c.event_bus)),
      logger_(std::move(c.logger)),
      log_hook_(std::move(c.log_hook)),
      runner_(c.runner != nullptr ? c.runner : &concurrency::DefaultRunner()),
      contexts_(std::move(c.contexts)),
      script_owners_(std::move(c.script_owners)),
      script_control_(std::move(c.script_control)),
      projection_(std::move(c.projection)),
      actor_(std::move(c.actor)),
      handlers_(std::move(c.handlers)) {}

// ---------------------------------------------------------------------------
// Run

void Cell::Launch(const concurrency::ContextPtr& ctx) {
  if (launched_.exchange(true)) return;
  auto [run_ctx, cancel] = concurrency::WithCancel(ctx);
  {
    std::lock_guard<std::mutex> lk(run_mu_);
    run_ctx_ = run_ctx;
    cancel_run_ = std::move(cancel);
  }
  system_lane_->Open();
  // The drain waits for the lanes, so it runs on a job of its own rather
  // than on whichever task ended the run (often the system lane itself).
  run_ctx->Done().OnNotify([weak = weak_from_this(), runner = runner_] {
    if (auto cell = weak.lock()) runner->Go([cell] { cell->FinishRun(); });
  });
}

void Cell::Run(const concurrency::ContextPtr& ctx) {
  Launch(ctx);
  done_.Wait();
}

void Cell::EndRun() {
  concurrency::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lk(run_mu_);
    cancel = cancel_run_;
  }
  if (cancel) cancel();
}

void Cell::FinishRun() {
  draining_.store(true, std::memory_order_release);
  CloseCallLanes();
  system_lane_->Close();
  owner_lane_->Join();
  system_lane_->Join();
  for (const auto& lane : CustomLanes()) lane->Join();
  pure_wg_.Wait();
  // A restart may have held the call lanes meanwhile; nothing will open
  // them again, so whatever waits there is answered now.
  CloseCallLanes();
  {
    std::lock_guard<std::mutex> lk(run_mu_);
    cancel_run_ = nullptr;  // lets go of the parent context
  }
  drained_.store(true, std::memory_order_release);
  done_.Notify();
  StepFinished();
}

void Cell::StepFinished() {
  // The actor's event history is forgotten once it is destroyed and nothing
  // runs in its cell any more (no late record can start a fresh history).
  if (steps_finished_.fetch_add(1) + 1 == 2 && events_ && self_) events_->RemoveActor(self_->ID());
}

void Cell::Terminate(concurrency::Duration timeout) {
  message::Envelope env;
  env.Payload = message::Destroy{};
  (void)Recv(std::move(env));
  auto wait = [self = shared_from_this(), timeout] {
    if (!self->done_.WaitFor(timeout)) self->ForceCleanup();
  };
  // An actor's own task (this cell's or any other's) must not wait: the
  // cell it ends may be waiting on that very task.
  if (tls_cell != nullptr || !CurrentChain().empty()) {
    runner_->Go(std::move(wait));
    return;
  }
  wait();
}

// ---------------------------------------------------------------------------
// Entry and queues

zb::Status Cell::Recv(message::Envelope&& envelope) {
  // Answers carry no payload; checking for one first spares them the type
  // test.
  if (envelope.Payload.HasValue() && envelope.System() != nullptr) return EnqueueSystem(std::move(envelope));
  switch (envelope.Frame.Kind) {
    case message::FrameKind::kCall:
      return HandleCall(std::move(envelope));
    case message::FrameKind::kReply:
    case message::FrameKind::kError:
    case message::FrameKind::kEnd:
      // Straight to the waiting caller: the table never blocks, so an answer
      // is never held up or lost behind a full queue.
      if (invoke_table_) invoke_table_->Deliver(std::move(envelope.Frame));
      return {};
    case message::FrameKind::kCancel:
      replies_->Cancel(envelope.Frame.CorID, CallerOf(envelope));
      return {};
    default:
      return {};
  }
}

namespace {

// Messages that drive the actor's life are never dropped for want of room:
// losing one would leave an actor running, unstarted or unaware that a
// child ended. Only these bookkeeping messages may be refused.
bool Refusable(const message::SystemMsg& msg) {
  return std::holds_alternative<message::Watch>(msg) || std::holds_alternative<message::Unwatch>(msg) ||
         std::holds_alternative<message::RefreshProjection>(msg) ||
         std::holds_alternative<message::Suspend>(msg) || std::holds_alternative<message::Resume>(msg);
}

}  // namespace

zb::Status Cell::EnqueueSystem(message::Envelope&& env) {
  const message::SystemMsg& msg = *env.System();
  const bool refusable = Refusable(msg);
  const bool ends_actor =
      std::holds_alternative<message::Stop>(msg) || std::holds_alternative<message::Destroy>(msg);
  env.EnqueuedAt = clock_->Now();
  LaneItem item{.env = std::move(env), .chain = {}};
  const Lane::AppendResult r = refusable ? system_lane_->TryAppend(item) : system_lane_->AppendAlways(item);
  switch (r.admit) {
    case Lane::Admit::kAccepted:
      system_metrics_->NoteDepth(static_cast<int>(r.depth));
      return {};
    case Lane::Admit::kFull:
      LogWarn("cell: system queue full, dropped non-critical",
              {"actor", SelfID(), "queued", r.depth, "cap", kSystemQueueSize});
      return zb::Fail(zb::Errorf("cell: system queue full, dropped non-critical (actor={}, queued={}/{})",
                                 SelfID(), r.depth, kSystemQueueSize));
    case Lane::Admit::kClosed:
      break;
  }
  // The run has ended, so no lane will take this message. An actor that
  // only went idle is still owed its destruction: do it here, on the
  // sender's task, as the forced clean-up would.
  if (ends_actor && State() < kStateStopped) {
    HandleDestroy();
    return {};
  }
  return zb::Fail(kErrSystemQueueClosed);
}

zb::Status Cell::EnqueueOwner(LaneItem&& item) {
  item.env.EnqueuedAt = clock_->Now();
  const Lane::AppendResult r = owner_lane_->TryAppend(item);
  if (r.admit == Lane::Admit::kAccepted) {
    NoteOwnerWatermark(r.depth, kOwnerQueueSize);
    owner_metrics_->NoteDepth(static_cast<int>(r.depth));
    return {};
  }
  const message::Envelope& refused = item.env;
  const std::string& call_id = refused.Frame.CallID;
  if (r.admit == Lane::Admit::kClosed) {
    Answer(refused, fmt::format("wendrel.cell: owner queue not ready (actor={}, call={})", SelfID(), call_id));
    LogWarn("cell: owner queue not ready", {"actor", SelfID(), "callID", call_id});
    return zb::Fail(zb::Errorf("cell: owner queue not ready (actor={}, call={})", SelfID(), call_id));
  }
  LogWarn("cell: owner queue full",
          {"actor", SelfID(), "callID", call_id, "queued", r.depth, "cap", kOwnerQueueSize});
  Answer(refused, fmt::format("wendrel.cell: owner queue full (actor={}, call={}, queued={}/{})", SelfID(),
                              call_id, r.depth, kOwnerQueueSize));
  return zb::Fail(zb::Errorf("cell: owner queue full (actor={}, call={}, queued={}/{})", SelfID(), call_id,
                             r.depth, kOwnerQueueSize));
}

void Cell::NoteOwnerWatermark(std::size_t queued, std::size_t cap) {
  int level = 0;
  if (cap > 0 && 4 * queued >= 3 * cap) level = 10 * queued >= 9 * cap ? 2 : 1;
  // Most appends leave the level as it was; only a change needs the write.
  if (owner_water_.load(std::memory_order_relaxed) == level) return;
  const int previous = owner_water_.exchange(level);
  if (level > previous) {
    LogWarn("cell: owner queue high-water", {"actor", SelfID(), "queued", queued, "cap", cap, "level", level});
  }
}

bool Cell::EnqueueLoop(std::string_view name, message::Envelope& env, CallChain chain) {
  const std::shared_ptr<Lane> lane = CustomLaneOf(name);
  if (!lane) return false;
  env.EnqueuedAt = clock_->Now();
  LaneItem item{.env = std::move(env), .chain = std::move(chain)};
  Lane::AppendResult r = lane->TryAppend(item);
  // A lane's own entry must not wait for room only it could make.
  if (r.admit == Lane::Admit::kFull && !lane->InLane()) r = lane->AppendFor(item, kCustomLaneWait, *clock_);
  if (r.admit == Lane::Admit::kAccepted) {
    MetricsOf(name).NoteDepth(static_cast<int>(r.depth));
    return true;
  }
  env = std::move(item.env);  // the caller answers from it
  if (r.admit == Lane::Admit::kFull && !lane->InLane()) {
    LogWarn("cell: custom lane queue full after 5s timeout",
            {"actor", SelfID(), "lane", std::string(name), "callID", env.Frame.CallID, "queued", r.depth,
             "cap", kCustomQueueSize});
  }
  return false;
}

void Cell::OpenCallLanes() {
  owner_lane_->Open();
  for (const auto& lane : CustomLanes()) lane->Open();
}

void Cell::CloseCallLanes() {
  owner_lane_->Close();
  AnswerStranded(*owner_lane_);
  for (const auto& lane : CustomLanes()) {
    lane->Close();
    AnswerStranded(*lane);
  }
}

void Cell::AnswerStranded(Lane& lane) {
  if (lane.IsOpen()) return;  // an open lane serves what it holds
  for (LaneItem& item : lane.TakeQueued()) {
    const std::string& call_id = item.env.Frame.CallID;
    if (&lane == owner_lane_.get()) {
      Answer(item.env, fmt::format("wendrel.cell: owner queue not ready (actor={}, call={})", SelfID(), call_id));
    } else {
      Answer(item.env, fmt::format("cell: custom lane {} unavailable (full or draining), call dropped explicitly",
                                   zb::Quote(lane.Name())));
    }
  }
}

std::vector<std::shared_ptr<Lane>> Cell::CustomLanes() const {
  std::shared_lock<std::shared_mutex> lk(loops_mu_);
  std::vector<std::shared_ptr<Lane>> out;
  out.reserve(loops_.size());
  for (const auto& [name, loop] : loops_) out.push_back(loop.lane);
  return out;
}

std::shared_ptr<Lane> Cell::CustomLaneOf(std::string_view name) const {
  std::shared_lock<std::shared_mutex> lk(loops_mu_);
  auto it = loops_.find(name);
  return it == loops_.end() ? nullptr : it->second.lane;
}

void Cell::DeclareLoop(std::string_view name, actor::HandlerMode mode) {
  std::shared_ptr<Lane> lane;
  {
    std::unique_lock<std::shared_mutex> lk(loops_mu_);
    auto it = loops_.find(name);
    if (it != loops_.end()) {
      it->second.mode = mode;
      return;
    }
    Cell* raw = this;
    lane = Lane::New(std::string(name), kCustomQueueSize, runner_, weak_from_this(),
                     [raw, lane_name = std::string(name)](LaneItem& item) { raw->RunCustomItem(lane_name, item); });
    loops_.emplace(std::string(name), CustomLane{mode, lane});
  }
  // Named lanes serve while the owner lane does: from the actor's start
  // until it goes idle.
  if (draining_.load() || State() >= kStateIdle) {
    lane->Close();
  } else if (owner_lane_->IsOpen()) {
    lane->Open();
  }
}

std::optional<actor::HandlerMode> Cell::LoopMode(std::string_view name) const {
  std::shared_lock<std::shared_mutex> lk(loops_mu_);
  auto it = loops_.find(name);
  if (it == loops_.end()) return std::nullopt;
  return it->second.mode;
}

bool Cell::IsRegisteredLoop(std::string_view name) const {
  return name == actor::kLoopPure || name == actor::kLoopOwner || LoopMode(name).has_value();
}

// ---------------------------------------------------------------------------
// Accessors

std::string Cell::SelfID() const { return self_ ? self_->ID().String() : std::string("<nil>"); }

std::string Cell::CellID() const { return self_ ? self_->ID().String() : std::string(); }

std::string Cell::EventRoutingKey() const { return self_ ? self_->ID().String() : ns_; }

id::ActorID Cell::CallerOf(const message::Envelope& env) {
  if (!env.Frame.From.IsZero()) return env.Frame.From;
  return env.Sender ? env.Sender->ID() : id::ActorID();
}

actor::ContextPtr Cell::NewContext(Phase phase, const handler::InvokeEnv* call) {
  return contexts_ ? contexts_->NewContext(*this, phase, call) : nullptr;
}

actor::ActorPtr Cell::Actor() const {
  std::shared_lock<std::shared_mutex> lk(actor_mu_);
  return actor_;
}

Cell::LifeRefs Cell::CurrentLife() const {
  std::shared_lock<std::shared_mutex> lk(actor_mu_);
  return LifeRefs{actor_, handlers_};
}

LaneMetrics& Cell::MetricsOf(std::string_view lane) {
  if (lane == actor::kLoopOwner) return *owner_metrics_;
  if (lane == actor::kLoopPure) {
    if (LaneMetrics* pure = pure_metrics_.load(std::memory_order_acquire)) return *pure;
    LaneMetrics* made = lane_stats_.For(lane).get();
    pure_metrics_.store(made, std::memory_order_release);
    return *made;
  }
  return *lane_stats_.For(lane);
}

handler::TablePtr Cell::Handlers() const {
  std::shared_lock<std::shared_mutex> lk(actor_mu_);
  return handlers_;
}

std::shared_ptr<ScriptRuntimeOwner> Cell::ScriptOwner() const {
  std::shared_lock<std::shared_mutex> lk(actor_mu_);
  return script_;
}

handler::TablePtr Cell::EnsureHandlers() {
  {
    std::shared_lock<std::shared_mutex> lk(actor_mu_);
    if (handlers_) return handlers_;
  }
  handler::TablePtr fresh = NewHandlerTable();
  std::unique_lock<std::shared_mutex> lk(actor_mu_);
  if (!handlers_) {
    handlers_ = std::move(fresh);
    life_epoch_.fetch_add(1, std::memory_order_release);
  }
  return handlers_;
}

handler::TablePtr Cell::NewHandlerTable() const {
  std::shared_ptr<handler::SchemaRegistrar> registrar;
  // A writable schema set takes the types of the actor's handlers.
  if (auto set = std::dynamic_pointer_cast<const schema::Set>(schemas_)) {
    registrar = handler::NewSetRegistrar(std::const_pointer_cast<schema::Set>(std::move(set)));
  }
  if (registrar) {
    return strict_handlers_ ? handler::NewStrictTableWithSchema(registrar) : handler::NewTableWithSchema(registrar);
  }
  return strict_handlers_ ? handler::NewStrictTable() : handler::NewTable();
}

concurrency::ContextPtr Cell::Lifecycle() const {
  std::lock_guard<std::mutex> lk(lifecycle_mu_);
  return lifecycle_ ? lifecycle_ : concurrency::Background();
}

void Cell::AddService(std::string name) {
  std::lock_guard<std::mutex> lk(lists_mu_);
  services_.push_back(std::move(name));
}

void Cell::AddChildService(std::string name) {
  std::lock_guard<std::mutex> lk(lists_mu_);
  child_services_.push_back(std::move(name));
}

void Cell::AddDomain(std::string name) {
  std::lock_guard<std::mutex> lk(lists_mu_);
  domains_.push_back(std::move(name));
}

std::vector<std::string> Cell::Services() const {
  std::lock_guard<std::mutex> lk(lists_mu_);
  return services_;
}

std::vector<std::string> Cell::ChildServices() const {
  std::lock_guard<std::mutex> lk(lists_mu_);
  return child_services_;
}

std::vector<std::string> Cell::Domains() const {
  std::lock_guard<std::mutex> lk(lists_mu_);
  return domains_;
}

void Cell::SetEventMeta(std::string kind, EventMetaEntry entry) {
  std::unique_lock<std::shared_mutex> lk(meta_mu_);
  event_meta_.insert_or_assign(std::move(kind), std::move(entry));
}

std::map<std::string, const zarvo::schema::NativeType*> Cell::EventMeta() const {
  std::shared_lock<std::shared_mutex> lk(meta_mu_);
  std::map<std::string, const zarvo::schema::NativeType*> out;
  for (const auto& [kind, entry] : event_meta_) out.emplace(kind, entry.PayloadType);
  return out;
}

std::map<std::string, EventMetaEntry> Cell::EventMetaEntries() const {
  std::shared_lock<std::shared_mutex> lk(meta_mu_);
  return {event_meta_.begin(), event_meta_.end()};
}

void Cell::SetTimerMeta(std::string call_id, TimerMetaEntry entry) {
  std::unique_lock<std::shared_mutex> lk(meta_mu_);
  timer_meta_.insert_or_assign(std::move(call_id), std::move(entry));
}

std::optional<TimerMetaEntry> Cell::TimerMeta(std::string_view call_id) const {
  std::shared_lock<std::shared_mutex> lk(meta_mu_);
  auto it = timer_meta_.find(call_id);
  if (it == timer_meta_.end()) return std::nullopt;
  return it->second;
}

std::vector<projection::ComponentSlot> Cell::ComponentSlots() const {
  std::shared_lock<std::shared_mutex> lk(slots_mu_);
  return component_slots_;
}

void Cell::SetComponentSlots(std::vector<projection::ComponentSlot> slots) {
  std::unique_lock<std::shared_mutex> lk(slots_mu_);
  component_slots_ = std::move(slots);
}

void Cell::LogError(std::string_view msg, const actor::LogArgs& args, std::source_location at) const {
  if (logger_) logger_->Error(msg, args, at);
}

void Cell::LogWarn(std::string_view msg, const actor::LogArgs& args, std::source_location at) const {
  if (logger_) logger_->Warn(msg, args, at);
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
  const bool ended = draining_.load(std::memory_order_acquire);
  auto depth = [&](const Lane& lane) { return ended ? 0 : static_cast<int>(lane.Size()); };
  auto cap = [&](const Lane& lane) { return ended ? 0 : static_cast<int>(lane.Capacity()); };
  s.OwnerQueueLen = depth(*owner_lane_);
  s.OwnerQueueCap = cap(*owner_lane_);
  s.SystemQueueLen = depth(*system_lane_);
  s.SystemQueueCap = cap(*system_lane_);
  s.StateCode = State();
  s.State = std::string(cell::StateName(s.StateCode));

  const zb::Time now = clock_->Now();
  auto snapshot = [&](std::string_view name, int d, int c) {
    s.Lanes.push_back(lane_stats_.For(name)->Snapshot(std::string(name), d, c, now));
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
