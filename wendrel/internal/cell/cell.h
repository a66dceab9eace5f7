// The cell: the runtime home of exactly one actor.
//
// Everything addressed to the actor enters through Recv and is sorted onto
// lanes:
//   owner   stateful calls, one at a time in arrival order (256 queued)
//   pure    stateless calls, each on a task of its own
//   <name>  a lane the actor registered, one call at a time (64 queued)
//   system  lifecycle messages, one at a time (64 queued)
// Answers to the actor's own outgoing calls (reply, error and end frames) go
// straight into its pending-call table, which never blocks, and a cancel
// frame stops the call it names at once. Every lane is an on-demand serial
// executor on the runner: a cell with nothing to do holds no thread.
//
// Lifecycle. The container gives a new cell Init and later Start (as system
// messages); OnInit and OnStart run on the system lane, and stateful calls
// wait in the owner queue until OnStart has succeeded. Idle stops serving
// and runs OnStop; Destroy then withdraws the actor's services, fails its
// open outgoing calls, tells its watchers and runs OnDestroy. A fault in a
// handler is answered "actor panic: <what>" and handed to the supervisor,
// which may restart the actor (a fresh value from the spawn properties'
// factory), stop it or escalate to the parent.
//
// Lanes never wait on themselves: a stateful call that would have to wait
// for a lane which is itself waiting on the call's sender is refused at once
// (a call that answers nothing is never waited for, so it still queues),
// and an actor that destroys itself (or an ancestor) from one of its own
// handlers is torn down after that handler instead of deadlocking.
//
// A Cell is shared (New returns a shared pointer) and safe from any thread;
// every job running inside it keeps it alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/definition.h"
#include "wendrel/actor/kinds.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/wait_group.h"
#include "wendrel/discovery/provider.h"
#include "wendrel/events/store.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"
#include "wendrel/id/identity.h"
#include "wendrel/internal/cell/event_bus.h"
#include "wendrel/internal/cell/host.h"
#include "wendrel/internal/cell/lane.h"
#include "wendrel/internal/cell/lane_metrics.h"
#include "wendrel/internal/cell/ref_set.h"
#include "wendrel/internal/cell/reply_registry.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/invoke/pending_table.h"
#include "wendrel/message/envelope.h"
#include "wendrel/projection/snapshot.h"
#include "wendrel/projection/store.h"
#include "wendrel/service/policy_store.h"
#include "wendrel/service/registry.h"
#include "wendrel/supervisor/supervisor.h"
#include "zarvo/base/error.h"

namespace wendrel::internal::cell {

class CallContext;

// Lifecycle states.
inline constexpr std::int32_t kStateCreated = 0;
inline constexpr std::int32_t kStateInitialized = 1;  // OnInit succeeded (or there is none)
inline constexpr std::int32_t kStateStarted = 2;      // OnStart succeeded; calls are served
inline constexpr std::int32_t kStateIdle = 3;         // stopped serving; OnStop has run
inline constexpr std::int32_t kStateStopped = 4;      // destroyed
// "created", "initialized", "started", "idle", "stopped"; "unknown" otherwise.
std::string_view StateName(std::int32_t state);

// Queue sizes.
inline constexpr std::size_t kOwnerQueueSize = 256;
inline constexpr std::size_t kSystemQueueSize = 64;
inline constexpr std::size_t kCustomQueueSize = 64;
// How long a sender waits for room on a full named lane.
inline constexpr concurrency::Duration kCustomLaneWait = std::chrono::seconds(5);

// Lane names besides actor::kLoopOwner and actor::kLoopPure. "reply" is
// reserved and never carries calls.
inline constexpr std::string_view kLaneSystem = "system";
inline constexpr std::string_view kLaneReply = "reply";

// The reason open outgoing calls fail with when the actor is destroyed.
inline constexpr std::string_view kFlushReasonDestroyed = "cell destroyed";

// Fixed answers and refusals.
extern const zarvo::base::Error kErrHandlerTableNotInitialized;  // "wendrel.cell: handler table not initialized"
extern const zarvo::base::Error kErrPolicyDenied;                // "wendrel.policy.denied"
extern const zarvo::base::Error kErrSystemQueueClosed;           // "cell: system queue closed"
extern const zarvo::base::Error kErrScriptRuntimeMissing;        // "script runtime missing"
extern const zarvo::base::Error kErrScriptControlMissing;        // "wendrel.cell: script control not available"

// The caller identity a call's headers name: with a non-empty (trimmed)
// "wendrel.caller_role", that role, the subject header and the kind header
// ("token" when empty, "app_certificate", anything else anonymous);
// otherwise the anonymous zero identity.
id::Identity IdentityFromHeaders(const message::Headers& headers);

// Applies the runtime's script control calls ("_wendrel_.script_reload" and
// "_wendrel_.script_replace") to a cell. `ctx` is the control call's context;
// `def` may be null (the request named no definition).
class ScriptControl {
 public:
  virtual ~ScriptControl() = default;
  virtual zarvo::base::Status Reload(Cell& cell, const actor::ContextPtr& ctx,
                                     std::shared_ptr<actor::Definition> def) = 0;
  virtual zarvo::base::Status Replace(Cell& cell, const actor::ContextPtr& ctx,
                                      std::shared_ptr<actor::Definition> def, bool drop_state) = 0;
};

// An event kind the actor registered.
struct EventMetaEntry {
  const zarvo::schema::NativeType* PayloadType = nullptr;
  actor::Visibility Visibility = actor::kVisibilityInternal;
  actor::HandlerMode Mode = actor::kStateful;
  std::string Loop;
};

// A timer the actor registered: how its self-calls run.
struct TimerMetaEntry {
  actor::HandlerMode Mode = actor::kStateful;
  std::string Loop;
};

// What a cell is built from. Everything but the supervisor may be absent.
struct CellConfig {
  actor::RefPtr self;    // the actor's own reference
  actor::RefPtr parent;  // absent at the root
  actor::ActorPtr actor;
  actor::Props props;  // the cell's role is props.Role()
  std::shared_ptr<supervisor::Supervisor> supervisor;
  handler::TablePtr handlers;  // made on the first registration when absent
  bool strict_handlers = false;
  std::shared_ptr<service::Registry> service_registry;  // used without a ServiceHost
  std::shared_ptr<discovery::Provider> discovery;
  std::string discovery_address;
  // The container; each of DeliveryHost, ServiceHost, TreeHost and
  // InvokeAsHost it implements is used.
  std::shared_ptr<HostRole> host;
  std::shared_ptr<Monitor> monitor;
  std::shared_ptr<events::StoreImpl> events;
  std::shared_ptr<projection::StoreImpl> projections;
  std::shared_ptr<service::PolicyStore> policies;  // absent: every call is allowed
  actor::RegistryPtr resources;
  std::string ns;  // the runtime's namespace
  actor::CodecPtr codec;
  actor::ReaderPtr schemas;  // when it is a writable schema::Set, handler types register there
  actor::RefPtr root;
  actor::ClockPtr clock;  // absent: the real clock
  std::shared_ptr<invoke::PendingTable> invoke_table;
  std::shared_ptr<id::CorIDGenerator> cor_ids;
  std::shared_ptr<id::Canonical> ids;
  std::shared_ptr<EventBus> event_bus;
  actor::LoggerPtr logger;  // absent: the cell logs nothing
  actor::LogHook log_hook;  // for the default loggers of the actor's contexts

  // Where lanes and tasks run; null: concurrency::DefaultRunner().
  concurrency::Runner* runner = nullptr;
  // The engine's seams; each may be absent (no contexts are handed to the
  // actor, no script runtime, no script control, no projection).
  std::shared_ptr<ContextFactory> contexts;
  ScriptOwnerFactory script_owners;
  std::shared_ptr<ScriptControl> script_control;
  std::shared_ptr<ProjectionHooks> projection;
};

class Cell : public std::enable_shared_from_this<Cell> {
  struct Key {};

 public:
  // Builds a cell in state created: its queues accept entries, nothing runs
  // yet. Never fails.
  static std::shared_ptr<Cell> New(CellConfig config);
  Cell(Key, CellConfig config);
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // Starts serving: the system lane opens (queued messages run) and the run
  // lasts until `ctx` ends, the actor goes idle or ForceCleanup. Returns at
  // once; Done fires once the run has ended and every lane has drained.
  // Only the first call has an effect.
  void Launch(const concurrency::ContextPtr& ctx);
  // Launch, then wait for Done.
  void Run(const concurrency::ContextPtr& ctx);

  // The single entry, called by any number of senders on their own tasks.
  // Queues system messages, dispatches calls, delivers answers and cancels.
  // Fails when the envelope is refused: a full or closed owner queue, a full
  // system queue (non-lifecycle messages only), a system queue closed after
  // the run ended. Never waits, except for room on a full named lane.
  zarvo::base::Status Recv(message::Envelope&& envelope);

  concurrency::Signal Done() const { return done_; }
  // Fires once OnStart succeeded or the actor was destroyed, whichever
  // comes first.
  concurrency::Signal StartDone() const { return start_done_; }
  // Fires once OnInit succeeded.
  concurrency::Signal InitDone() const { return init_done_; }

  std::int32_t State() const { return state_.load(std::memory_order_acquire); }
  std::string_view StateName() const { return cell::StateName(State()); }
  bool IsStarted() const { return State() > kStateInitialized; }
  bool IsIdle() const { return State() == kStateIdle; }
  bool IsStopped() const { return State() > kStateIdle; }

  // Forced end on the caller's task, for a cell that did not finish in time:
  // goes idle without draining, runs OnStop, then destroys. OnStop and
  // OnDestroy still run at most once each.
  void ForceCleanup();
  // Gives the cell Destroy and waits (real time, at most `timeout`) for it to
  // end, forcing the clean-up when it does not. Called from an actor's own
  // task (a handler or hook of any cell), it returns at once and the wait
  // goes on in a task of its own: an actor destroying itself or an ancestor
  // is torn down after its running handler instead of waiting on itself.
  void Terminate(concurrency::Duration timeout);

  CellRuntimeStats Stats() const;

  // --- What the actor's contexts and the container read and change ---

  const actor::RefPtr& Self() const { return self_; }
  const actor::RefPtr& Parent() const { return parent_; }
  const actor::RefPtr& Root() const { return root_; }
  const std::string& Role() const { return props_.Role(); }
  const actor::Props& Props() const { return props_; }
  const std::string& Namespace() const { return ns_; }
  const actor::CodecPtr& Codec() const { return codec_; }
  const actor::ReaderPtr& Schemas() const { return schemas_; }
  const actor::RegistryPtr& Resources() const { return resources_; }
  // The configured clock; null when none was given.
  const actor::ClockPtr& ClockPtr() const { return clock_ptr_; }
  concurrency::Clock& Clock() const { return *clock_; }
  const std::shared_ptr<cell::EventBus>& EventBus() const { return event_bus_; }
  const std::shared_ptr<events::StoreImpl>& Events() const { return events_; }
  const std::shared_ptr<projection::StoreImpl>& Projections() const { return projections_; }
  const std::shared_ptr<service::PolicyStore>& Policies() const { return policies_; }
  const std::shared_ptr<service::Registry>& ServiceRegistry() const { return service_registry_; }
  const std::shared_ptr<discovery::Provider>& Discovery() const { return discovery_; }
  const std::string& DiscoveryAddress() const { return discovery_address_; }
  const std::shared_ptr<invoke::PendingTable>& InvokeTable() const { return invoke_table_; }
  const std::shared_ptr<id::CorIDGenerator>& CorIDs() const { return cor_ids_; }
  const std::shared_ptr<id::Canonical>& IDs() const { return ids_; }
  const actor::LoggerPtr& Logger() const { return logger_; }
  const actor::LogHook& LogHook() const { return log_hook_; }
  // What every context of the cell refers to, made with the cell. A
  // context holds this instead of a reference to the cell itself, whose
  // count every sender of a call to the cell moves: a count moved by two
  // threads bounces between their caches on every call.
  struct ContextAnchor {
    std::weak_ptr<Cell> cell;
    concurrency::Signal done;
    actor::LoggerPtr logger;  // the cell's, or a default one naming the actor
  };
  const std::shared_ptr<const ContextAnchor>& Anchor() const { return anchor_; }
  // Where the context factory keeps the owner lane's call context between
  // calls. Only on the owner lane.
  std::shared_ptr<CallContext>& SpareCallContext() { return spare_call_context_; }
  // Lets the caller's cancel reach the owner lane's call `call`, which
  // `ctx` serves. Only on the owner lane.
  void RegisterOwnerCall(const std::shared_ptr<CallContext>& ctx, const handler::InvokeEnv& call);
  const std::shared_ptr<cell::DeliveryHost>& DeliveryHost() const { return delivery_host_; }
  const std::shared_ptr<cell::ServiceHost>& ServiceHost() const { return service_host_; }
  const std::shared_ptr<cell::TreeHost>& TreeHost() const { return tree_host_; }
  const std::shared_ptr<cell::InvokeAsHost>& InvokeAsHost() const { return invoke_as_host_; }
  // The actor's id as 32 hex digits, "<nil>" without an own reference.
  std::string SelfID() const;
  // Where the actor's events are published: its id text, or the namespace
  // without an own reference.
  std::string EventRoutingKey() const;
  // A context for `phase` from the context factory; null without one.
  actor::ContextPtr NewContext(Phase phase, const handler::InvokeEnv* call = nullptr);

  // The current actor, handler table and script runtime owner (a restart
  // replaces all three).
  actor::ActorPtr Actor() const;
  handler::TablePtr Handlers() const;
  std::shared_ptr<ScriptRuntimeOwner> ScriptOwner() const;
  // The handler table, made now when the actor has none yet.
  handler::TablePtr EnsureHandlers();
  // The lifecycle context of the actor's current life (cancelled when it
  // goes idle or restarts); a never-ending context before the first start.
  concurrency::ContextPtr Lifecycle() const;
  // Moves on whenever Lifecycle would return another context.
  std::uint64_t LifecycleEpoch() const { return lifecycle_epoch_.load(std::memory_order_acquire); }

  // Named lanes. Declaring a lane again changes its mode.
  void DeclareLoop(std::string_view name, actor::HandlerMode mode);
  // The mode of a declared lane; none for any other name ("owner", "pure"
  // and "reply" included).
  std::optional<actor::HandlerMode> LoopMode(std::string_view name) const;
  // "pure", "owner" or a declared lane.
  bool IsRegisteredLoop(std::string_view name) const;

  void AddService(std::string name);
  void AddChildService(std::string name);
  void AddDomain(std::string name);
  std::vector<std::string> Services() const;
  std::vector<std::string> ChildServices() const;
  std::vector<std::string> Domains() const;

  void AddChild(const actor::RefPtr& child) { children_.Add(child); }
  void RemoveChild(const actor::RefPtr& child) { children_.Remove(child); }
  bool HasChild(const actor::RefPtr& child) const { return children_.Has(child); }
  std::vector<actor::RefPtr> Children() const { return children_.Snapshot(); }
  void AddWatcher(const actor::RefPtr& watcher) { watchers_.Add(watcher); }
  void RemoveWatcher(const actor::RefPtr& watcher) { watchers_.Remove(watcher); }
  bool HasWatcher(const actor::RefPtr& watcher) const { return watchers_.Has(watcher); }
  std::vector<actor::RefPtr> Watchers() const { return watchers_.Snapshot(); }

  void SetEventMeta(std::string kind, EventMetaEntry entry);
  // Kind to payload type.
  std::map<std::string, const zarvo::schema::NativeType*> EventMeta() const;
  std::map<std::string, EventMetaEntry> EventMetaEntries() const;
  void SetTimerMeta(std::string call_id, TimerMetaEntry entry);
  std::optional<TimerMetaEntry> TimerMeta(std::string_view call_id) const;

  std::vector<projection::ComponentSlot> ComponentSlots() const;
  void SetComponentSlots(std::vector<projection::ComponentSlot> slots);

 private:
  struct CustomLane {
    actor::HandlerMode mode;
    std::shared_ptr<Lane> lane;
  };

  // Marks the calling task as running inside this cell while it lives.
  class InsideScope {
   public:
    explicit InsideScope(const Cell* cell);
    ~InsideScope();
    InsideScope(const InsideScope&) = delete;
    InsideScope& operator=(const InsideScope&) = delete;

   private:
    const Cell* saved_;
  };

  // Who sent a call or cancel: the frame's From, else the sender's id.
  static id::ActorID CallerOf(const message::Envelope& env);
  // The actor id text for the monitor; empty without an own reference.
  std::string CellID() const;
  // Moves the state to `to` unless the actor is idle or stopped already.
  bool SetLiveState(std::int32_t to);

  // --- Entry and queues (cell.cpp) ---
  zarvo::base::Status EnqueueSystem(message::Envelope&& env);
  // Queues a stateful call; `item` carries the envelope, the sender's
  // chain and what was resolved for the call.
  zarvo::base::Status EnqueueOwner(LaneItem&& item);
  // Leaves `env` as it was when the lane refuses it.
  bool EnqueueLoop(std::string_view lane, message::Envelope& env, CallChain chain);
  void NoteOwnerWatermark(std::size_t queued, std::size_t cap);
  void OpenCallLanes();
  void CloseCallLanes();
  std::vector<std::shared_ptr<Lane>> CustomLanes() const;
  std::shared_ptr<Lane> CustomLaneOf(std::string_view name) const;
  void AnswerStranded(Lane& lane);
  void FinishRun();
  void EndRun();
  void StepFinished();

  // --- Calls (dispatch.cpp) ---
  // The actor and its handler table, read together.
  struct LifeRefs {
    actor::ActorPtr actor;
    handler::TablePtr handlers;
  };
  LifeRefs CurrentLife() const;
  // The metrics of `lane`. The set never drops an entry, so the reference
  // lives as long as the cell.
  LaneMetrics& MetricsOf(std::string_view lane);

  zarvo::base::Status HandleCall(message::Envelope&& env);
  void RunOwnerItem(LaneItem& item);
  void RunCustomItem(const std::string& lane, LaneItem& item);
  void StartPure(message::Envelope&& env, CallChain chain);
  // Runs the call in `env`, which it may take from: what it leaves is the
  // sender, the correlation id and the call id, which answers need.
  // `life` is what it runs against; `queued` is the owner-lane entry the
  // call came in, when it did.
  void DispatchCall(message::Envelope& env, const LifeRefs& life, const LaneItem* queued = nullptr);
  // The current life as the owner lane's calls see it: kept between calls
  // and read again only when it changed. Only on the owner lane.
  const LifeRefs& OwnerLife();
  bool PolicyDenies(const message::Envelope& env) const;
  bool FromInsider(const message::Envelope& env) const;
  // "owner", "pure" or a named lane. The view points into a constant, the
  // invoker or the envelope's headers.
  std::string_view ResolveCallLoop(const handler::Invoker* invoker, const message::Envelope& env) const;
  std::optional<std::string_view> SelfLoopOverride(const message::Envelope& env) const;
  std::optional<zarvo::base::Error> RefuseWaitingLane(std::string_view lane, const handler::Invoker* invoker,
                                                      const message::Envelope& env, const CallChain& chain) const;
  void TimedInvoke(std::string_view lane, const handler::Invoker& invoker, const actor::ActorPtr& actor,
                   message::Envelope& env);
  // `started` is when the call began; `ended` is set to when it ended
  // normally, and left alone when it failed.
  void InvokeCall(const handler::Invoker& invoker, const actor::ActorPtr& actor, message::Envelope& env,
                  zarvo::base::Time started, zarvo::base::Time& ended);
  // InvokeCall's work, with `call` the environment to fill; `owner_call`
  // when it is the owner lane's shared one.
  void InvokeIn(handler::InvokeEnv& call, bool owner_call, const handler::Invoker& invoker,
                const actor::ActorPtr& actor, message::Envelope& env, zarvo::base::Time started,
                zarvo::base::Time& ended);
  // The handler's environment, taking from `env` what only the handler reads.
  // Fills `call` with what `env` carries for the handler, taking from it.
  void TakeCallEnv(message::Envelope& env, const actor::ActorPtr& actor, handler::InvokeEnv& call) const;
  void HandleControlCall(const message::Envelope& env);
  handler::ReplyFunc MakeReply(const message::Envelope& env) const;
  handler::InvokeEnv BaseEnv(const message::Envelope& env) const;
  // The answers and cancels of every call of the cell.
  class CallHooksImpl;
  handler::CallHooksPtr MakeCallHooks() const;
  // Hands one answer frame of call `cor` back to `sender` through `host`.
  static void SendAnswer(const std::shared_ptr<cell::DeliveryHost>& host, const actor::RefPtr& sender,
                         id::CorID cor, std::string_view call_id, const actor::LoggerPtr& logger,
                         message::Frame&& frame);
  // Answers the call in `env` with an error frame and the end frame.
  void Answer(const message::Envelope& env, std::string_view text) const;
  void EmitCallableEvent(actor::WatchKind kind, const handler::Invoker& invoker, std::string_view error,
                         const id::ActorID& caller, zarvo::base::Time at) const;

  // --- Lifecycle (lifecycle.cpp) ---
  void RunSystemItem(LaneItem& item);
  void HandleSystem(const message::SystemMsg& msg);
  void HandleInit();
  void HandleStart();
  void HandleIdle();
  void HandleDestroy();
  void HandleRestart(const zarvo::base::Error& reason);
  void HandleEscalated(const message::Escalated& msg);
  void HandleTerminated(const message::Terminated& msg);
  void DestroyCore();
  void SafeOnStop();
  void ClearServices();
  void NotifyWatchers();
  void ReduceDrain();
  supervisor::Decision RecoverAndDecide(std::string_view what);
  supervisor::Decision Decide(const actor::RefPtr& failed, const zarvo::base::Error& err) const;
  void NotifyParentEscalation(const zarvo::base::Error& reason);
  void StopSelf();
  void PostSelf(message::SystemMsg msg);
  void NewLifecycle();
  void CancelLifecycle();
  handler::TablePtr NewHandlerTable() const;
  void EmitLifecycleEvent(actor::WatchKind kind) const;

  // --- Logging ---
  void LogError(std::string_view msg, const actor::LogArgs& args,
                std::source_location at = std::source_location::current()) const;
  void LogWarn(std::string_view msg, const actor::LogArgs& args,
               std::source_location at = std::source_location::current()) const;

  // Configuration (fixed after New).
  const actor::RefPtr self_;
  const actor::RefPtr parent_;
  const actor::Props props_;
  const std::shared_ptr<supervisor::Supervisor> supervisor_;
  const bool strict_handlers_;
  const std::shared_ptr<service::Registry> service_registry_;
  const std::shared_ptr<discovery::Provider> discovery_;
  const std::string discovery_address_;
  std::shared_ptr<cell::DeliveryHost> delivery_host_;
  std::shared_ptr<cell::ServiceHost> service_host_;
  std::shared_ptr<cell::TreeHost> tree_host_;
  std::shared_ptr<cell::InvokeAsHost> invoke_as_host_;
  const std::shared_ptr<Monitor> monitor_;
  const std::shared_ptr<events::StoreImpl> events_;
  const std::shared_ptr<projection::StoreImpl> projections_;
  const std::shared_ptr<service::PolicyStore> policies_;
  const actor::RegistryPtr resources_;
  const std::string ns_;
  const actor::CodecPtr codec_;
  const actor::ReaderPtr schemas_;
  const actor::RefPtr root_;
  const actor::ClockPtr clock_ptr_;
  concurrency::Clock* const clock_;
  const std::shared_ptr<invoke::PendingTable> invoke_table_;
  const std::shared_ptr<id::CorIDGenerator> cor_ids_;
  const std::shared_ptr<id::Canonical> ids_;
  const std::shared_ptr<cell::EventBus> event_bus_;
  const actor::LoggerPtr logger_;
  const actor::LogHook log_hook_;
  concurrency::Runner* const runner_;
  const std::shared_ptr<ContextFactory> contexts_;
  const ScriptOwnerFactory script_owners_;
  const std::shared_ptr<ScriptControl> script_control_;
  const std::shared_ptr<ProjectionHooks> projection_;
  std::shared_ptr<const ContextAnchor> anchor_;  // set by New
  events::CallRecorder call_events_;  // this actor's call records; set by New

  // The actor's current life; written only by the restart. Every sender
  // takes the lock, which writes its line: it sits on lines of its own,
  // apart from what the serving thread reads and writes per call.
  alignas(64) mutable std::shared_mutex actor_mu_;
  actor::ActorPtr actor_;
  handler::TablePtr handlers_;
  std::shared_ptr<ScriptRuntimeOwner> script_;
  // Moves on, under actor_mu_, whenever actor_ or handlers_ change. The
  // owner lane keeps its copy of both with the value it was read at, so its
  // calls take neither the lock nor the counts, which senders touch too.
  alignas(64) std::atomic<std::uint64_t> life_epoch_{0};
  LifeRefs owner_life_;                        // only on the owner lane
  std::uint64_t owner_life_epoch_ = ~std::uint64_t{0};  // ditto
  std::shared_ptr<CallContext> spare_call_context_;  // ditto
  // The environment of the owner lane's native calls, which run one at a
  // time: its counted parts (caller, actor, hooks, codec) are mostly the
  // same from one call to the next and are left as they are.
  handler::InvokeEnv owner_env_;  // ditto
  std::weak_ptr<CallContext> owner_cancel_target_;  // ditto: the context the reply registry has for it

  // Lanes. The owner and system lanes live as long as the cell.
  alignas(64) std::shared_ptr<Lane> owner_lane_;
  std::shared_ptr<Lane> system_lane_;
  mutable std::shared_mutex loops_mu_;
  std::map<std::string, CustomLane, std::less<>> loops_;
  concurrency::WaitGroup pure_wg_;  // running stateless and named-lane calls
  std::atomic<int> owner_water_{0};
  mutable LaneMetricsSet lane_stats_;
  // The metrics every call touches, found once instead of by name; the pure
  // lane's are made on its first call, as Stats reports only lanes in use.
  const std::shared_ptr<LaneMetrics> owner_metrics_ = lane_stats_.For(actor::kLoopOwner);
  const std::shared_ptr<LaneMetrics> system_metrics_ = lane_stats_.For(kLaneSystem);
  std::atomic<LaneMetrics*> pure_metrics_{nullptr};
  const std::shared_ptr<ReplyRegistry> replies_ = std::make_shared<ReplyRegistry>();
  // Shared by every call: a call allocates nothing for its answers and
  // cancels.
  const handler::CallHooksPtr call_hooks_ = MakeCallHooks();

  // Lifecycle.
  std::atomic<std::int32_t> state_{kStateCreated};
  std::atomic<bool> launched_{false};
  std::atomic<bool> draining_{false};  // the run has ended; lanes are draining
  std::atomic<bool> drained_{false};   // ... and have drained
  std::atomic<bool> idling_{false};    // the idle step has been claimed
  std::atomic<bool> destroying_{false};  // the destroy core has been claimed
  std::atomic<bool> on_stop_done_{false};
  std::atomic<bool> on_destroy_done_{false};
  std::atomic<int> steps_finished_{0};  // destroy core and drain; both done: forget the actor's events
  const concurrency::Signal done_;
  const concurrency::Signal start_done_;
  const concurrency::Signal init_done_;
  mutable std::mutex lifecycle_mu_;
  concurrency::ContextPtr lifecycle_;
  // Moves on, under lifecycle_mu_, whenever lifecycle_ is replaced: a
  // context kept for the next call keeps its parent while this stands.
  std::atomic<std::uint64_t> lifecycle_epoch_{0};
  concurrency::CancelFunc cancel_lifecycle_;
  std::mutex run_mu_;
  concurrency::ContextPtr run_ctx_;
  concurrency::CancelFunc cancel_run_;

  // Registrations of the actor.
  mutable std::mutex lists_mu_;
  std::vector<std::string> services_;
  std::vector<std::string> child_services_;
  std::vector<std::string> domains_;
  RefSet children_;
  RefSet watchers_;
  mutable std::shared_mutex meta_mu_;
  std::map<std::string, EventMetaEntry, std::less<>> event_meta_;
  std::map<std::string, TimerMetaEntry, std::less<>> timer_meta_;
  mutable std::shared_mutex slots_mu_;
  std::vector<projection::ComponentSlot> component_slots_;
};

}  // namespace wendrel::internal::cell
