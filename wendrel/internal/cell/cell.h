// The cell: the runtime home of exactly one actor.
//
// Everything addressed to the actor enters through Recv and is sorted onto
// lanes:
//   owner   stateful calls, one at a time in arrival order (256 queued)
//   pure    stateless calls, each on a task of its own (a brief one, sent by
//           actor work, runs on its sender's thread as it is sent)
//   <name>  a lane the actor registered, one call at a time (64 queued,
//           or the size it was registered with)
//   system  lifecycle messages, one at a time (64 queued)
// Answers to the actor's own outgoing calls (reply, error and end frames) go
// straight into its pending-call table, which never blocks, and a cancel
// frame stops the call it names at once, also while it is still queued (it
// is then answered "context canceled" and never runs). Every lane is an
// on-demand serial lane on the runner: a cell with nothing to do holds no
// thread. No sender ever waits: a full lane answers at once.
//
// Lifecycle. The container gives a new cell Init and later Start (as system
// messages); OnInit and OnStart run on the system lane, and stateful calls
// wait in the owner queue until OnStart has succeeded. Idle stops serving
// and runs OnStop; Destroy then withdraws the actor's services, fails its
// open outgoing calls, tells its watchers and runs OnDestroy. A fault in a
// handler is answered "actor panic: <what>" and handed to the supervisor,
// which may restart the actor (a fresh value from the spawn properties'
// factory), stop it or escalate to the parent. While a restart drains,
// admission stops (arriving calls are held and admitted after it); a held
// call whose sender cancels it, or whose sender's context ends, is answered
// at once with that error and never runs. The cell is done once its run has
// ended: every lane drained, every stateless call returned (one arriving
// later is answered and never runs), and every streaming handler's task
// (its call cancelled first) ended too.
//
// Lanes never wait on themselves: a stateful call that would have to wait
// for a lane which is itself waiting on the call's sender is refused at once
// (a call that answers nothing is never waited for, so it still queues),
// and an actor that destroys itself (or an ancestor) from one of its own
// handlers is torn down after that handler instead of deadlocking.
//
// The shape of the engine (wendrel/internal/cell):
//
//   file                 class              concern; its lock guards
//   cell.h/.cpp          Cell               entry and lanes (a full or closed
//                                             lane answered at once, through
//                                             CallAnswers);
//                                             loops_mu_: the named lanes
//                                             actor_mu_: actor, handlers, script
//                                               owner (no actor code under it;
//                                               only the table's lookup lock)
//                                             run_mu_: whether the run was
//                                               launched, and its callback on
//                                               the launching context
//   admission.h          AdmissionGate      calls parked while a restart drains,
//                                             running stateless calls counted,
//                                             none admitted once the run ended;
//                                             its mutex: changes of whether
//                                             admission is held (read without
//                                             it) or closed, and every call
//                                             (stateful or not) arriving
//                                             meanwhile
//   dispatch.h           Dispatcher         from a call a lane took up (or a
//                                             stateless call's task) to its
//                                             handler: runs it once, or answers
//                                             it with one error and one end;
//                                             times, records and monitors it; no
//                                             lock and no state that changes;
//                                             asks the cell (DispatchOwner) for
//                                             contexts, the script runtime, named
//                                             lanes, supervision and projection
//   answers.h            CallAnswers        every answer a call gets: a call that
//                                             will not run (lane full, closed or
//                                             gone, denied, cancelled) gets one
//                                             error and one end frame; no lock,
//                                             never waits
//                        CallParts          the answers, the reply registry and
//                                             the calls' shared hooks in one
//                                             allocation; its lock: the count of
//                                             streaming tasks still running
//   lifecycle.cpp        Cell               lifecycle steps and supervision, on the
//                                             system lane; lifecycle_mu_: the
//                                             actor's lifecycle context
//   lifecycle_state.h    CellLifecycle      the state machine and its transition
//                                             table; its mutex: state, run phase
//   lane.h               Lane, LaneItem     a cell's serial lane (on
//                                             concurrency/serial_lane.h):
//                                             senders push to its lock-free
//                                             inbox; its mutex: the serving
//                                             side (items taken from the inbox,
//                                             open/active) and the cancel
//                                             registration of the call it runs
//                                             (id, caller, cancelled, targets);
//                                             a queued call's cancel marks it
//                                             there; a run of entries holds the
//                                             cell (and the cell's RunLife:
//                                             actor, table and the handler
//                                             found last) once
//   reply_registry.h     ReplyRegistry      one cancel registration per call
//                                             served off the lanes (stateless,
//                                             a stream its lane let go, parked);
//                                             its mutex: the table and the
//                                             cancels that came before their
//                                             call
//   registrations.h      Registrations      services, domains, children, watchers,
//                                             event kinds, timers; a lock per group
//   lane_metrics.h       LaneMetrics(Set)   per-lane timings; a lock each
//   errors.h             -                  every fixed text of the engine
//   context.h            StartContext ...   the contexts handed to the actor
//   projection_refresh.h ProjectionRefresh  publishes the actor's components
//
// Lock order: the admission gate's lock is the one lock of the cell held
// while others are taken, and only two leaves: the reply registry's
// (opening a parked call's cancel registration) and its count of stateless
// calls (counting a call admitted just before a restart holds admission).
// Both take no further lock. actor_mu_ is held (shared) around one lookup
// in the handler table, which takes the table's own lock and nothing else.
// No other lock of the cell is held while another is taken or while a
// lane's lock is taken, and none at all while actor code, a factory, a
// callback or a host runs.
//
// The plain locks above (the cell's own, the admission gate's, the state
// machine's, the registrations' lists, the reply registry's, the
// projection's and the lifecycle contexts') are concurrency::SmallMutex:
// each is taken a few times in an actor's life or for every call, almost
// never by two threads at once, and a std::mutex took about 45 more
// instructions for each lock and unlock, and 36 more bytes. The two
// read-mostly locks (actor_mu_, whose shared side every sender takes, and
// loops_mu_) are concurrency::SmallSharedMutex for the same reason.
//
// A Cell is shared (New returns a shared pointer) and safe from any thread;
// every job running inside it keeps it alive.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/definition.h"
#include "wendrel/actor/failed.h"
#include "wendrel/actor/kinds.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/small_mutex.h"
#include "wendrel/discovery/provider.h"
#include "wendrel/events/store.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"
#include "wendrel/id/identity.h"
#include "wendrel/internal/cell/admission.h"
#include "wendrel/internal/cell/answers.h"
#include "wendrel/internal/cell/call_lifecycle.h"
#include "wendrel/internal/cell/dispatch.h"
#include "wendrel/internal/cell/errors.h"
#include "wendrel/internal/cell/event_bus.h"
#include "wendrel/internal/cell/fail_mark.h"
#include "wendrel/internal/cell/host.h"
#include "wendrel/internal/cell/lane.h"
#include "wendrel/internal/cell/lane_metrics.h"
#include "wendrel/internal/cell/lifecycle_state.h"
#include "wendrel/internal/cell/registrations.h"
#include "wendrel/internal/cell/reply_registry.h"
#include "wendrel/internal/cell/shape_journal.h"
#include "wendrel/internal/handler/invoker_cache.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/invoke/pending_table.h"
#include "wendrel/actor/envelope.h"
#include "wendrel/projection/snapshot.h"
#include "wendrel/projection/store.h"
#include "wendrel/service/policy_store.h"
#include "wendrel/service/registry.h"
#include "wendrel/supervisor/supervisor.h"
#include "zarvo/base/error.h"

namespace wendrel::internal::cell {

// Queue sizes.
inline constexpr std::size_t kOwnerQueueSize = 256;
inline constexpr std::size_t kSystemQueueSize = 64;
inline constexpr std::size_t kCustomQueueSize = 64;

// Lane names besides actor::kLoopOwner and actor::kLoopPure. "reply" is
// reserved and never carries calls.
inline constexpr std::string_view kLaneSystem = "system";
inline constexpr std::string_view kLaneReply = "reply";

// The reason open outgoing calls fail with when the actor is destroyed.
inline constexpr std::string_view kFlushReasonDestroyed = "cell destroyed";

// Applies the runtime's script control calls ("_wendrel_.script_reload" and
// "_wendrel_.script_replace") to a cell. `ctx` is the control call's context;
// `def` may be null (the request named no definition).
class ScriptControl {
 public:
  virtual ~ScriptControl() = default;
  virtual zarvo::base::Status Reload(Cell& cell, const actor::ContextPtr& ctx,
                                     std::shared_ptr<actor::Definition> def) = 0;
  virtual zarvo::base::Status Replace(Cell& cell, const actor::ContextPtr& ctx, std::shared_ptr<actor::Definition> def,
                                      bool drop_state) = 0;
};

// The roles the container plays for a cell, each given explicitly; a role
// left empty stays unused.
struct CellHosts {
  std::shared_ptr<DeliveryHost> delivery;
  std::shared_ptr<ServiceHost> service;
  std::shared_ptr<TreeHost> tree;
  std::shared_ptr<InvokeAsHost> invoke_as;

  // Every role that `host` plays, known from its type.
  template <class Host>
  static CellHosts Of(const std::shared_ptr<Host>& host) {
    CellHosts hosts;
    if constexpr (std::is_convertible_v<Host*, DeliveryHost*>) hosts.delivery = host;
    if constexpr (std::is_convertible_v<Host*, ServiceHost*>) hosts.service = host;
    if constexpr (std::is_convertible_v<Host*, TreeHost*>) hosts.tree = host;
    if constexpr (std::is_convertible_v<Host*, InvokeAsHost*>) hosts.invoke_as = host;
    return hosts;
  }
};

// What every cell of a container shares, made once by the container and
// held by each of its cells: one reference, where each cell held some thirty
// of its own (a spawn counted each up and down, and every cell was 500
// bytes larger). Fixed once made. Everything but the supervisor may be
// absent.
struct CellEnv {
  std::shared_ptr<supervisor::Supervisor> supervisor;
  bool strict_handlers = false;
  std::shared_ptr<service::Registry> service_registry;  // used without a ServiceHost
  std::shared_ptr<discovery::Provider> discovery;
  CellHosts hosts;  // the container's roles
  std::shared_ptr<Monitor> monitor;
  std::shared_ptr<events::StoreImpl> events;
  std::shared_ptr<projection::StoreImpl> projections;
  std::shared_ptr<service::PolicyStore> policies;  // absent: every call is allowed
  actor::RegistryPtr resources;
  std::string ns;  // the runtime's namespace
  actor::CodecPtr codec;
  actor::ReaderPtr schemas;  // what the actor's contexts read
  // Gives the types of the actor's handlers their schema ids (the
  // container's schema set); absent: they get none.
  std::shared_ptr<handler::SchemaRegistrar> handler_schemas;
  actor::RefPtr root;
  actor::ClockPtr clock;  // absent: the real clock
  std::shared_ptr<id::CorIDGenerator> cor_ids;
  std::shared_ptr<id::Canonical> ids;
  std::shared_ptr<EventBus> event_bus;
  actor::LoggerPtr logger;  // absent: the cell logs nothing
  actor::LogHook log_hook;  // for the default loggers of the actor's contexts

  // Where lanes and tasks run; null: concurrency::DefaultRunner().
  concurrency::Runner* runner = nullptr;
  // The engine's seams; each may be absent (no contexts are handed to the
  // actor, no script runtime, no script control).
  std::shared_ptr<ContextFactory> contexts;
  ScriptOwnerFactory script_owners;
  std::shared_ptr<ScriptControl> script_control;
  // Told of every change of what the container's manifest lists of the
  // cell (NoteShapeChanged); absent: nobody is told.
  std::shared_ptr<ShapeJournal> shape_journal;
};

// What a cell is built from: its own parts and the container's shared ones.
struct CellConfig {
  actor::RefPtr self;    // the actor's own reference
  actor::RefPtr parent;  // absent at the root
  actor::ActorPtr actor;
  actor::Props props;          // the cell's role is props.Role()
  handler::TablePtr handlers;  // made on the first registration when absent
  std::string discovery_address;
  std::shared_ptr<invoke::PendingTable> invoke_table;
  // Publishes the actor's components; absent: no projection.
  std::shared_ptr<ProjectionHooks> projection;
  // Null: an environment with nothing in it (no supervisor either).
  std::shared_ptr<const CellEnv> env;
};

// Aligned to a cache line: every sender of a call takes and drops a count
// of the cell (the transport holds it weakly), and that count sits just
// before the cell; unaligned, it shared a line with what the serving thread
// reads for every call (the dispatch seam's table of virtual functions, the
// cell's own references).
class alignas(64) Cell : public std::enable_shared_from_this<Cell>, private DispatchOwner {
  struct Key {};

 public:
  // Builds a cell in state created: its queues accept entries, nothing runs
  // yet. Never fails.
  static std::shared_ptr<Cell> New(CellConfig config);
  // Takes the config New was given by reference, rather than moving its
  // members twice more and destroying what was left each time.
  Cell(Key, CellConfig&& config);
  // Drops its callback on the launching context's Done, if still there.
  ~Cell() override;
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
  // the run ended. Never waits.
  zarvo::base::Status Recv(actor::Envelope&& envelope);

  concurrency::Signal Done() const { return done_; }
  // Fires once OnStart succeeded or the actor was destroyed, whichever
  // comes first.
  concurrency::Signal StartDone() const { return start_done_; }
  // Why the first OnStart failed (its error or panic); empty while it has
  // not failed. StartFailed fires once it is set.
  std::optional<zarvo::base::Error> StartError() const;
  concurrency::Signal StartFailed() const { return start_failed_; }
  // Fires once OnInit succeeded.
  concurrency::Signal InitDone() const { return init_done_; }
  // Marks the actor failed (actor::Context::MarkFailed): its calls are
  // answered with `cause` from now on, until a restart gives it a fresh
  // actor. The first cause stays, with the targets it owns.
  void MarkFailed(const zarvo::base::Error& cause, const actor::OwnedTargets& owns);
  // The actor as its container lists a failed one; none while it is not
  // marked.
  std::optional<actor::FailedActor> Failure() const;
  // Whether the actor is marked failed, without a lock.
  bool IsFailed() const { return fail_mark_.IsSet(); }

  CellState State() const { return life_.State(); }
  std::string_view StateName() const { return cell::StateName(State()); }
  // Serving calls: OnStart succeeded and the actor has not gone idle.
  bool IsStarted() const { return State() == CellState::kStarted; }
  bool IsIdle() const { return State() == CellState::kIdle; }
  bool IsStopped() const { return State() == CellState::kStopped; }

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
  // As Terminate, but the wait ends when `give_up` is set, so that a stop
  // ending many cells gives them one bound between them rather than one
  // each: once it is set, a cell that has not ended is forced at once.
  // `forced`, when given, runs on the waiting task just before a clean-up
  // that has to be forced.
  void TerminateBy(const concurrency::Signal& give_up, std::function<void()> forced = {});
  // True on an actor's own task, where Terminate and TerminateBy do not wait.
  static bool OnActorTask();

  CellRuntimeStats Stats() const;

  // --- What the actor's contexts and the container read and change ---

  const actor::RefPtr& Self() const { return self_; }
  const actor::RefPtr& Parent() const { return parent_; }
  const actor::RefPtr& Root() const { return env_->root; }
  const std::string& Role() const { return props_.Role(); }
  const actor::Props& Props() const { return props_; }
  const std::string& Namespace() const { return env_->ns; }
  const actor::CodecPtr& Codec() const { return env_->codec; }
  const actor::ReaderPtr& Schemas() const { return env_->schemas; }
  const actor::RegistryPtr& Resources() const { return env_->resources; }
  // The configured clock; null when none was given.
  const actor::ClockPtr& ClockPtr() const { return env_->clock; }
  concurrency::Clock& Clock() const { return *clock_; }
  const std::shared_ptr<cell::EventBus>& EventBus() const { return env_->event_bus; }
  const std::shared_ptr<events::StoreImpl>& Events() const { return env_->events; }
  const std::shared_ptr<projection::StoreImpl>& Projections() const { return env_->projections; }
  const std::shared_ptr<service::PolicyStore>& Policies() const { return env_->policies; }
  const std::shared_ptr<service::Registry>& ServiceRegistry() const { return env_->service_registry; }
  const std::shared_ptr<discovery::Provider>& Discovery() const { return env_->discovery; }
  const std::string& DiscoveryAddress() const { return discovery_address_; }
  const std::shared_ptr<invoke::PendingTable>& InvokeTable() const { return invoke_table_; }
  const std::shared_ptr<id::CorIDGenerator>& CorIDs() const { return env_->cor_ids; }
  const std::shared_ptr<id::Canonical>& IDs() const { return env_->ids; }
  const actor::LoggerPtr& Logger() const { return env_->logger; }
  const actor::LogHook& LogHook() const { return env_->log_hook; }
  // What every context of the cell refers to, made with the cell: a context
  // holds the cell weakly and keeps working after it is gone.
  struct ContextAnchor {
    std::weak_ptr<Cell> cell;
    concurrency::Signal done;
    actor::LoggerPtr logger;  // the cell's, or a default one naming the actor
  };
  const std::shared_ptr<const ContextAnchor>& Anchor() const { return anchor_; }
  const std::shared_ptr<cell::DeliveryHost>& DeliveryHost() const { return env_->hosts.delivery; }
  const std::shared_ptr<cell::ServiceHost>& ServiceHost() const { return env_->hosts.service; }
  const std::shared_ptr<cell::TreeHost>& TreeHost() const { return env_->hosts.tree; }
  const std::shared_ptr<cell::InvokeAsHost>& InvokeAsHost() const { return env_->hosts.invoke_as; }
  // The actor's id as 32 hex digits, "<nil>" without an own reference.
  std::string SelfID() const;
  // Where the actor's events are published: its id text, or the namespace
  // without an own reference.
  std::string EventRoutingKey() const;
  // The projection seam the cell was built with; null without one.
  const std::shared_ptr<ProjectionHooks>& Projection() const { return projection_; }
  // A context for `phase` from the context factory; null without one.
  actor::ContextPtr NewContext(Phase phase, const handler::InvokeEnv* call = nullptr);

  // The current actor, handler table and script runtime owner (a restart
  // replaces all three).
  actor::ActorPtr Actor() const;
  handler::TablePtr Handlers() const;
  std::shared_ptr<ScriptRuntimeOwner> ScriptOwner() const override;
  // The handler table, made now when the actor has none yet.
  handler::TablePtr EnsureHandlers();

  // Notes the cell in its shape journal, once until the reader takes the
  // note: its start or restart, and every change of its handler table,
  // services, event declarations or components, made before the changing
  // call returns. Takes only the journal's lock.
  void NoteShapeChanged();
  // Takes the note, so that a change made from here on notes the cell
  // again; a reader reads the cell's shape after taking its note, and so
  // sees at least every change the note stood for.
  void TakeShapeNote() { (void)shape_noted_.exchange(false, std::memory_order_acq_rel); }
  // The lifecycle context of the actor's current life (cancelled when it
  // goes idle or restarts); a never-ending context before the first start.
  concurrency::ContextPtr Lifecycle() const;

  // Named lanes. Declaring a lane again changes its mode.
  // A named lane queueing up to `queue_size` calls; declaring it again
  // changes its mode only.
  void DeclareLoop(std::string_view name, actor::HandlerMode mode, std::size_t queue_size = kCustomQueueSize);
  // The mode of a declared lane; none for any other name ("owner", "pure"
  // and "reply" included).
  std::optional<actor::HandlerMode> LoopMode(std::string_view name) const override;
  // "pure", "owner" or a declared lane.
  bool IsRegisteredLoop(std::string_view name) const;

  // Services, domains, children, watchers, event kinds and timers.
  cell::Registrations& Registered() { return registrations_; }
  const cell::Registrations& Registered() const { return registrations_; }
  std::vector<actor::RefPtr> Children() const { return registrations_.Children().Snapshot(); }
  std::vector<actor::RefPtr> Watchers() const { return registrations_.Watchers().Snapshot(); }

 private:
  // done_, start_done_, start_failed_, init_done_, first_life_done_ and
  // run_end_, in that order.
  using LifeSignals = std::array<concurrency::Signal, 6>;
  Cell(Key, CellConfig&& config, const LifeSignals& signals);

  // Gives the cell Destroy, waits for it to end and forces the clean-up
  // when it did not; the wait goes on in a task of its own when called from
  // an actor's task (see Terminate). `wait(s)` waits for `s` within the
  // caller's limit and says whether it was set.
  using LimitedWait = std::function<bool(const concurrency::Signal&)>;
  void EndOrForce(LimitedWait wait, std::function<void()> forced);

  // What one run of a call lane serves with: the actor, handler table and
  // lifecycle, read at the run's first call and let go of as the run ends
  // (Lane's OnRunEnd). A restart swaps them (and starts the new actor's
  // lifecycle) only while every call lane is held and idle, so no run spans
  // a swap; reading them for every call instead took the actor lock's
  // shared side, the lifecycle's lock and two counted references per
  // message, on lines the senders use too. Touched only by its lane's
  // serving thread.
  struct RunLife {
    bool read = false;
    LifeRefs refs;
    handler::InvokerCache invokers;  // the handlers of the run's calls
    RunClock clock;
    RunCallRefs call_refs;
  };
  // What admission reads of a call's handler to queue it, copied out while
  // the handler table is locked.
  struct CallRoute {
    actor::HandlerMode mode = actor::kStateful;
    // The lane the handler was declared on: the owner or the pure lane (or
    // none) named without a copy, as nearly every handler is declared,
    // and any other lane's name copied.
    std::string_view common;
    std::string named;
    bool tell = false;       // answers nothing: its caller never waits
    bool streaming = false;  // answers with a stream, on a task of its own
    bool brief = false;      // stateless and unary; its sender may run it
    std::string_view Loop() const { return named.empty() ? common : std::string_view(named); }
    static CallRoute Of(const handler::Invoker& invoker);
  };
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

  // The actor id text for the monitor; empty without an own reference.
  std::string CellID() const;

  // --- Lanes and admission (cell.cpp) ---
  zarvo::base::Status EnqueueSystem(actor::Envelope&& env);
  // Admits a call frame: finds its lane, refuses it when it would close a
  // wait cycle, and queues it (or starts it, for a stateless call).
  // `held`: the node of a call held by a restart and admitted now.
  zarvo::base::Status AdmitCall(actor::Envelope&& env, std::shared_ptr<concurrency::WaitNode> held);
  // Queues a stateful call, made in its node, on the owner lane; a refused
  // call is answered from the node.
  zarvo::base::Status EnqueueOwner(Lane::MadeItem& made);
  // Queues a call on a named lane, answering the caller when the lane
  // refuses it (full, closed or unknown): a sender never waits.
  void EnqueueLoop(std::string_view lane, LaneItem&& item);
  // Makes a streaming call's own task node and has its caller wait on it.
  // `held`, `held_wait`: the node of a call held by a restart, which its
  // sender waits on, and that node's wait on the lane.
  void GiveStreamingCallItsTask(LaneItem& item, std::shared_ptr<concurrency::WaitNode> held,
                                concurrency::PendingWait held_wait) const;
  // Opens the cancel registration of a call parked in admission, so that a
  // cancel arriving while it waits there is not lost.
  void OpenParkedCall(const actor::Envelope& env);
  // A caller's cancel of call `cor`: marks it where it is queued, or stops
  // it through its registration when it runs (on its lane, or in the
  // registry).
  void CancelCall(id::CorID cor, const id::ActorID& from);
  // CancelQueued on every call lane; true when one marked or stopped it.
  bool CancelOnLanes(id::CorID cor, const id::ActorID& from);
  void NoteOwnerWatermark(std::size_t queued, std::size_t cap);
  void OpenCallLanes();
  void CloseCallLanes();
  // The owner lane, built now when no call has needed it yet.
  Lane& OwnerLane();
  // The owner lane once built, else null.
  Lane* BuiltOwnerLane() const { return owner_built_.load(std::memory_order_acquire); }
  // The owner lane when built; else notes that it is to be built in
  // `intent` (a closed one stays closed) and gives null. What the caller
  // does to a lane it gets back is what `intent` notes for one not built.
  enum class LaneIntent { kHeld, kOpen, kClosed };
  Lane* OwnerLaneOrIntent(LaneIntent intent);
  // What Closed and IsOpen would say of the owner lane, built or not.
  bool OwnerLaneClosed() const;
  bool OwnerLaneOpen() const;
  std::vector<std::shared_ptr<Lane>> CustomLanes() const;
  std::shared_ptr<Lane> CustomLaneOf(std::string_view name) const;
  // Why the call in `env` must not be queued on `lane`: it would close a
  // wait cycle, or its sender's context (`ctx`) ended while its admission
  // waited. A tell (a call that answers nothing) is never refused. None when it may be queued. For a call held by a
  // restart
  // (`held`, its node), `held_wait` is set to the node's wait on the lane.
  std::optional<zarvo::base::Error> RefuseWaitingLane(std::string_view lane, bool tell, const actor::Envelope& env,
                                                      const concurrency::ContextPtr& ctx,
                                                      const concurrency::WaitNode* held,
                                                      concurrency::PendingWait& held_wait);
  // Parks the call while a restart holds admission (true: `env` was taken),
  // as `held` (a call parked before) or as a node of its own, which its
  // sender may then wait on; watches the sender's context.
  bool ParkWhileHeld(actor::Envelope& env, std::shared_ptr<concurrency::WaitNode> held);
  // The admission gate's on-park hook: opens the call's cancel registration
  // and makes its node.
  std::shared_ptr<concurrency::WaitNode> ParkCall(const actor::Envelope& env);
  static AdmissionGate::Which HeldCall(id::CorID cor, const id::ActorID& caller);
  // Answers the held call `cor` of `caller` with `why` instead of running it;
  // false when no such call is held.
  bool AnswerHeld(id::CorID cor, const id::ActorID& caller, const zarvo::base::Error& why);
  // Answers what a closed lane still holds.
  void AnswerStranded(Lane& lane);
  // Stateless calls: started at once, or held while a restart drains. A
  // brief one sent by actor work runs on its sender's thread as it is sent.
  void StartPure(actor::Envelope&& env, std::shared_ptr<concurrency::WaitNode> held, bool brief);
  void RunPure(actor::Envelope&& env, std::shared_ptr<concurrency::WaitNode> held, bool brief);
  void ServePure(actor::Envelope& env, concurrency::WaitNode& node, bool was_held);
  // Admission stops (arriving calls are held) and starts again.
  void HoldStateless();
  void ReleaseStateless();
  void FinishRun();
  void EndRun();
  // Has the end of `parent_done` end the run, until StopListeningToRunParent.
  void ListenToRunParent(const concurrency::Signal& parent_done);
  void StopListeningToRunParent();

  // --- Running calls (the Dispatcher, dispatch.h) ---
  LifeRefs CurrentLife() const;
  // A lane's body: runs the entry through the dispatcher, inside the cell,
  // with the life `run` has read for its lane's current run.
  void RunQueuedItem(std::string_view lane, LaneItem& item, RunLife& run);
  // Makes `lane` a call lane of this cell that serves with `run`, which
  // lives while the lane's body does (the owner lane's is the cell's own: a
  // run ends while it still holds the cell).
  void ServeCalls(Lane& lane, RunLife* run);
  // What the dispatcher asks of the cell (DispatchOwner).
  actor::ContextPtr NewCallContext(handler::InvokeEnv& call, const concurrency::ContextPtr& actor_lifecycle) override;
  void HandOn(std::string_view lane, LaneItem&& item) override;
  // The metrics of `lane`. The set never drops an entry, so the reference
  // lives as long as the cell.
  LaneMetrics& MetricsOf(std::string_view lane) override;
  // The metrics of `lane`, made now when it is neither the owner nor the
  // system lane and has none yet.
  LaneMetrics& StatsOf(std::string_view lane) const;
  void RefreshProjection() override;
  void RecoverFromPanic(std::string_view what) override;
  zarvo::base::Status ControlScript(const handler::InvokeEnv& call, std::shared_ptr<actor::Definition> def,
                                    bool drop_state) override;

  // --- Lifecycle and supervision (lifecycle.cpp) ---
  void RunSystemItem(LaneItem& item);
  void HandleSystem(const actor::SystemMsg& msg);
  void HandleInit();
  void HandleStart();
  void SetStartError(const zarvo::base::Error& err);
  void HandleIdle();
  // The idle step, run by whoever entered idle: stops serving, runs OnStop.
  void IdleStep(bool drain);
  void HandleDestroy();
  // A destruction that met the closed system lane, done by its sender once
  // the step the lane still runs has returned (cell.cpp).
  void DestroyAfterRun();
  void HandleRestart(const zarvo::base::Error& reason);
  void HandleEscalated(const actor::Escalated& msg);
  void HandleTerminated(const actor::Terminated& msg);
  // The destroy step, run by whoever entered stopped.
  void DestroyStep();
  void SafeOnStop();
  void ClearServices();
  void NotifyWatchers();
  void ReduceDrain();
  supervisor::Decision RecoverAndDecide(std::string_view what);
  supervisor::Decision Decide(const actor::RefPtr& failed, const zarvo::base::Error& err) const;
  void NotifyParentEscalation(const zarvo::base::Error& reason);
  void StopSelf();
  void PostSelf(actor::SystemMsg msg);
  void NewLifecycle();
  void CancelLifecycle();
  handler::TablePtr NewHandlerTable() const;
  void EmitLifecycleEvent(actor::WatchKind kind) const;
  void ForgetEvents();

  // --- Logging ---
  void LogError(std::string_view msg, const actor::LogArgs& args,
                std::source_location at = std::source_location::current()) const;
  void LogWarn(std::string_view msg, const actor::LogArgs& args,
               std::source_location at = std::source_location::current()) const;

  // Configuration (fixed once New returns).
  const actor::RefPtr self_;
  const actor::RefPtr parent_;
  const actor::Props props_;
  const std::shared_ptr<const CellEnv> env_;  // never null
  const std::string discovery_address_;
  concurrency::Clock* const clock_;  // the environment's, or the real clock
  const std::shared_ptr<invoke::PendingTable> invoke_table_;
  concurrency::Runner* const runner_;  // the environment's, or the default runner
  const std::shared_ptr<ProjectionHooks> projection_;
  // Made by New from the fields above, then fixed.
  std::shared_ptr<const ContextAnchor> anchor_;
  // The owner lane is built by the first call that needs it: an actor that
  // gets no call before it goes (a child spawned for one step, most actors
  // of a spawn-and-destroy run) never pays for it. Until then the lifecycle's
  // steps (open, hold, close) only note the state it is to be built in.
  // owner_mu_ guards the building, owner_lane_ and owner_intent_; once built,
  // owner_built_ points at the lane for good and it is used without the lock.
  mutable concurrency::SmallMutex owner_mu_;
  std::shared_ptr<Lane> owner_lane_;
  std::atomic<Lane*> owner_built_{nullptr};
  LaneIntent owner_intent_ = LaneIntent::kHeld;
  std::shared_ptr<Lane> system_lane_;
  events::CallRecorder events_recorder_;  // the actor's records; empty without a store or an own reference
  // Every answer a call gets, the calls the actor serves off its lanes or
  // holds parked (replies_, a part of answers_), and the count of the
  // streaming calls' own tasks still running, which the end of the run
  // waits for once it has cancelled their calls.
  std::shared_ptr<CallParts> answers_;
  std::shared_ptr<ReplyRegistry> replies_;
  // Runs every call; made in New, once the parts it uses exist, and kept
  // in the cell rather than in an allocation of its own.
  std::optional<Dispatcher> dispatch_;
  // The owner and system lanes' metrics, which every cell has, kept here
  // rather than made in lane_stats_ for each spawn; each has its own lock.
  mutable LaneMetrics owner_stats_{/*track_busy=*/true};
  mutable LaneMetrics system_stats_{/*track_busy=*/true};
  LaneMetrics* const owner_metrics_ = &owner_stats_;
  LaneMetrics* const system_metrics_ = &system_stats_;
  RunLife owner_run_;  // the owner lane's serving thread only

  // The actor's current life; written only by the restart (and by
  // EnsureHandlers once). No actor code runs under it; the one lock taken
  // under it is the handler table's own, by a lookup at admission.
  // Every sender takes the shared side to look a call's handler up, which
  // writes the lock's word: on lines of their own, apart from what the
  // serving thread reads for every call.
  alignas(64) mutable concurrency::SmallSharedMutex actor_mu_;
  actor::ActorPtr actor_;                       // guarded by actor_mu_
  handler::TablePtr handlers_;                  // guarded by actor_mu_
  std::shared_ptr<ScriptRuntimeOwner> script_;  // guarded by actor_mu_

  // Lanes and admission.
  alignas(64) mutable concurrency::SmallSharedMutex loops_mu_;
  std::map<std::string, CustomLane, std::less<>> loops_;  // guarded by loops_mu_
  // Set, under loops_mu_, when the first named lane is declared, and never
  // cleared: most actors declare none, and their lifecycle steps asked for
  // the named lanes several times, each time taking loops_mu_ and copying
  // an empty list. Read without the lock, a lane declared meanwhile is
  // missed as it would be by a reader that took the lock first.
  std::atomic<bool> has_loops_{false};
  // Where calls wait while a restart drains, and the count of running
  // stateless calls; has its own lock (see the lock order). Opens a parked
  // call's cancel registration through OpenParkedCall.
  AdmissionGate admission_;
  std::atomic<int> owner_water_{0};
  mutable LaneMetricsSet lane_stats_;  // the other lanes' metrics; has its own lock

  // Lifecycle: the state machine, and the contexts of the actor's life and
  // of the run.
  CellLifecycle life_;  // has its own lock
  // Made together in one allocation (LifeSignals).
  const concurrency::Signal done_;
  const concurrency::Signal start_done_;
  const concurrency::Signal start_failed_;
  const concurrency::Signal init_done_;
  mutable concurrency::SmallMutex start_error_mu_;
  std::optional<zarvo::base::Error> start_error_;  // guarded by start_error_mu_
  FailMark fail_mark_;                             // has its own lock; read by every call's dispatch
  mutable concurrency::SmallMutex lifecycle_mu_;   // read by every call's dispatch
  std::shared_ptr<ActorLifecycle> lifecycle_;      // guarded by lifecycle_mu_
  // The first lifecycle's Done, made with the signals above; taken by the
  // first NewLifecycle. Guarded by lifecycle_mu_.
  std::optional<concurrency::Signal> first_life_done_;
  // The run's end: set by EndRun, or by the end of the context the run was
  // launched with, through one callback on that context's Done.
  const concurrency::Signal run_end_;
  concurrency::SmallMutex run_mu_;
  bool run_launched_ = false;  // guarded by run_mu_
  bool run_parted_ = false;    // guarded by run_mu_: the callback is gone or never to be kept
  concurrency::Signal run_parent_done_ = concurrency::Signal::Never();  // guarded by run_mu_
  concurrency::Signal::CallbackId run_parent_cb_ = 0;                   // guarded by run_mu_

  cell::Registrations registrations_;  // has its own locks

  // Has the handler table note the cell with each change.
  void WatchTable(const handler::TablePtr& table);
  std::atomic<bool> shape_noted_{false};  // in the journal, not yet taken
};

}  // namespace wendrel::internal::cell
