// The container's own callables: event subscriptions and statistics,
// projection reads and watches, cell statistics.
#include "wendrel/app/runtime_callables.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/emitter.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/app_impl.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/event_bus.h"
#include "wendrel/internal/cell/projection_refresh.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/projection/snapshot.h"
#include "zarvo/base/text.h"

namespace wendrel::app {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using internal::cell::Cell;
using CellPtr = std::shared_ptr<Cell>;

namespace {

// Log lines of the event subscriptions.
constexpr std::string_view kLogServiceEnter = "eventbus: subscribe_service ENTER";
constexpr std::string_view kLogServiceNotFound = "eventbus: subscribe_service event not found";
// Logged once the event is found but before visibility is checked, so a refused subscription
// leaves this line too.
constexpr std::string_view kLogService = "eventbus: subscribe_service";
// Written by the exit function passed to Drain; a request refused earlier logs no exit.
constexpr std::string_view kLogServiceExit = "eventbus: subscribe_service EXIT";
constexpr std::string_view kLogInstanceNotFound = "eventbus: subscribe_instance event not found";
constexpr std::string_view kLogInstance = "eventbus: subscribe_instance";
constexpr std::string_view kLogInstanceExit = "eventbus: subscribe_instance EXIT";
constexpr std::string_view kLogDrainStart = "eventbus: drainSubscription START";
constexpr std::string_view kLogDrainChunk = "eventbus: drainSubscription sending chunk";
// Precedes the matching subscribe exit line, because Drain's own exit function logs first and then
// calls the caller's.
constexpr std::string_view kLogDrainExit = "eventbus: drainSubscription EXIT";

// The value of a record component is its fields; of any other component the
// single entry under this key.
constexpr std::string_view kFieldValue = "value";

// Takes the code first, whereas the zb::Error constructor takes the text first.
zb::Error Coded(std::string_view code, std::string text) { return zb::Error(std::move(text), std::string(code)); }

// Also the answer of the event callables when the container itself has gone, since no bus can be
// reached then either.
zb::Error NoBus() { return Coded(kCodeNoEventBus, fmt::format("{}: event bus unavailable", kCodeNoEventBus)); }

// Runs a function on every way out of a scope.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  // Runs during exception unwinding as well, so the function must not throw: an exception leaving
  // a destructor ends the process.
  ~Finally() { f_(); }
  // A copy would run the function a second time.
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

// Calls `stop` once any of `signals` fires, until the object goes.
class StopWhen {
 public:
  // More than one of the signals may fire, so `stop` has to bear repeated calls. Each registered
  // callback owns a share of the function and does not refer to this object, so a callback already
  // under way does not depend on the object's lifetime.
  StopWhen(std::vector<concurrency::Signal> signals, std::function<void()> stop)
      : signals_(std::move(signals)), stop_(std::make_shared<std::function<void()>>(std::move(stop))) {
    for (const concurrency::Signal& s : signals_) ids_.push_back(s.OnNotify([stop = stop_] { (*stop)(); }));
  }
  ~StopWhen() {
    // Signal i was registered with ids_[i], so both vectors must keep the same order and length.
    for (std::size_t i = 0; i < signals_.size(); ++i) (void)signals_[i].RemoveOnNotify(ids_[i]);
  }
  StopWhen(const StopWhen&) = delete;
  StopWhen& operator=(const StopWhen&) = delete;

 private:
  std::vector<concurrency::Signal> signals_;
  std::shared_ptr<std::function<void()>> stop_;
  std::vector<concurrency::Signal::CallbackId> ids_;
};

// Feeds a detached stream (Emitter::Detach) from a source that reports by
// callback, so that an open subscription or watch holds no thread while it
// waits: each time the source is ready, one job hands out what is queued
// and waits again. The source's end, a failed send, or `close` (run when
// the receiver leaves or the actor stops) ends the stream.
struct CallbackPump : std::enable_shared_from_this<CallbackPump> {
  // Arms the source's ready callback.
  std::function<void(std::function<void()>)> when_ready;
  // Hands out what is queued; the stream's outcome once it is over,
  // nullopt to wait for more.
  std::function<std::optional<zb::Status>()> drain;
  // Ends the source; safe to run more than once and from any thread.
  std::function<void()> close;
  // Runs once at the end, before the stream's end is reported.
  std::function<void()> on_end;
  // Reports the outcome to the stream's receiver; the `ended` flag limits it to one call.
  actor::Emitter::EndFunc end;
  // Its callbacks hold a copy of `close` and not the pump, so waiting signals do not keep a
  // finished pump alive.
  std::unique_ptr<StopWhen> stop;
  // Set by the first Run that has an outcome; a later one finds it true and leaves without ending
  // the stream again.
  std::atomic<bool> ended{false};

  // The pump must be owned by a shared_ptr, and when_ready, drain, close and end must be set
  // beforehand; on_end may stay empty. The stop signals are hooked up before the source is armed,
  // so the wait can be ended from its very beginning.
  void Start(std::vector<concurrency::Signal> stop_on) {
    stop = std::make_unique<StopWhen>(std::move(stop_on), close);
    Arm();
  }
  // The captured pointer is what keeps the pump alive while it waits, as the callers drop theirs
  // after Start. The source must therefore call back when it is closed too: `close` by itself
  // reports nothing, and it is the Run that follows which ends the stream. Going through
  // concurrency::Go gives draining a job of its own instead of running it inside the source's
  // callback.
  void Arm() {
    when_ready([self = shared_from_this()] { concurrency::Go([self] { self->Run(); }); });
  }
  void Run() {
    std::optional<zb::Status> outcome;
    // An exception becomes the stream's failure, so clean-up and `end` still run and the receiver
    // is not left waiting.
    try {
      outcome = drain();
    } catch (...) {
      outcome = zb::Fail(concurrency::DescribePanic(std::current_exception()));
    }
    // The source is armed again only after drain has returned, so with a source that calls back
    // once for each arming no two jobs drain at the same time.
    if (!outcome) return Arm();
    if (ended.exchange(true)) return;
    // Closing comes first so that the source is finished before clean-up runs, and the receiver
    // hears of the end last, when nothing is left to release.
    close();
    if (on_end) on_end();
    end(std::move(*outcome));
  }
};

// What a lookup found of an event declaration.
struct FoundEvent {
  std::string actor_id;  // 32 lowercase hexadecimal digits
  // The lookups report this without judging it; the subscribing callable checks it against the
  // caller.
  actor::Visibility visibility;
  std::string kind;
};

}  // namespace

// Diagnostic and admin visibility both demand the admin role. A visibility that is none of the
// three named here is refused to everyone, admins included.
bool VisibleTo(actor::Visibility visibility, const id::Identity& identity) {
  if (visibility == actor::kVisibilityPublic) return true;
  if (visibility == actor::kVisibilityDiagnostic || visibility == actor::kVisibilityAdmin) {
    return identity.Role.Text() == kRoleAdmin;
  }
  return false;
}

// The handlers, with the container's internals at hand.
class RuntimeCallables {
 public:
  // The pointer is weak because the handlers go into the container's own root table and hold a
  // copy of this object: a strong one would let the container keep itself alive.
  explicit RuntimeCallables(std::weak_ptr<AppImpl> app) : app_(std::move(app)) {}

  zb::Status Register(internal::handler::Table& table) const;

  // --- Events ---
  zb::Status SubscribeService(const actor::PureContextPtr& ctx, const EventSubscribeServiceReq& req,
                              const actor::EmitterPtr& out) const;
  zb::Status SubscribeInstance(const actor::PureContextPtr& ctx, const EventSubscribeInstanceReq& req,
                               const actor::EmitterPtr& out) const;
  zb::Result<EventStatsResp> EventStats(const actor::PureContextPtr& ctx) const;

  // --- Projections ---
  zb::Result<zs::Any> ProjectionGet(const actor::PureContextPtr& ctx, const ProjectionGetReq& req) const;
  zb::Status ProjectionWatch(const actor::PureContextPtr& ctx, const ProjectionWatchReq& req,
                             const actor::EmitterPtr& out) const;

  // --- Cell statistics ---
  zb::Result<zs::Any> CellStatsOf(const actor::PureContextPtr& ctx, const CellStatsReq& req) const;

 private:
  // Null once the container has gone. The result keeps the container alive while it is held, which
  // is why the streaming callables reset theirs before they start to wait.
  std::shared_ptr<AppImpl> App() const { return app_.lock(); }
  std::optional<FoundEvent> LookupByService(AppImpl& app, std::string_view service, std::string_view kind) const;
  std::optional<FoundEvent> LookupByActorID(AppImpl& app, std::string_view actor_id, std::string_view kind) const;
  zb::Status Drain(const actor::PureContextPtr& ctx, const internal::cell::Subscription& sub,
                   const internal::cell::CancelFunc& cancel, const actor::EmitterPtr& out, std::string_view key,
                   std::string_view kind, std::function<void()> on_exit) const;

  const std::weak_ptr<AppImpl> app_;
};

// The container's part of projection reads, shared with the cell
// statistics.
namespace {

// The declared components of the cell's current actor.
std::vector<projection::ComponentInfo> ComponentsOf(const Cell& cell) {
  // A cell whose projection is absent or of another kind yields an empty list, which callers see
  // as a component that is not declared.
  auto refresh = std::dynamic_pointer_cast<internal::cell::ProjectionRefresh>(cell.Projection());
  return refresh ? refresh->Components() : std::vector<projection::ComponentInfo>{};
}

// The component whose name has the same lower-first form as `component`.
std::optional<projection::ComponentInfo> SlotOf(const Cell& cell, std::string_view component) {
  // Both sides are normalized, so a component declared as "Score" is found by "Score" and by
  // "score". If two declarations share that form, the first one is returned.
  const std::string key = projection::LowerFirst(component);
  for (projection::ComponentInfo& info : ComponentsOf(cell)) {
    if (projection::LowerFirst(info.Name) == key) return std::move(info);
  }
  return std::nullopt;
}

// False for an undeclared component and for one without a type. A reference to a record counts as
// a record, since the type is dereferenced first.
bool IsRecord(const std::optional<projection::ComponentInfo>& slot) {
  if (!slot || slot->Type == nullptr) return false;
  const zs::NativeType* t = zs::Deref(slot->Type);
  return t != nullptr && t->kind == zs::Kind::kRecord;
}

// A stored view as the client receives it: a record component as its
// fields, any other as its bare value.
zs::Any ComponentValue(const Cell& cell, std::string_view component, const projection::ViewProjection& view) {
  // The declared type is asked first, so a record that happens to have a field named "value" is
  // still returned whole. For a non-record, fields of {"value": 7} give 7; without that key the
  // whole map is returned.
  if (IsRecord(SlotOf(cell, component))) return zs::Any(view.Fields);
  if (auto it = view.Fields.find(std::string(kFieldValue)); it != view.Fields.end()) return it->second;
  return zs::Any(view.Fields);
}

// Empty when the cell holds no actor at the moment.
std::string ActorTypeOf(const Cell& cell) {
  actor::ActorPtr actor = cell.Actor();
  return actor ? actor->Type() : std::string();
}

}  // namespace

namespace {

// The cell an actor path names: an actor id, else a global service, else an
// actor type.
zb::Result<CellPtr> ResolveProjectionCell(AppImpl& app, std::string_view path) {
  // An empty path is refused up front because ActorTypeOf gives an empty string for a cell without
  // an actor, and the search by type would match it.
  if (path.empty()) return zb::Fail("wendrel.projection: actorPath must not be empty");
  // A path that parses as an id is settled here: if no cell has that id the lookup fails, and the
  // text is not tried as a service or type name.
  if (zb::Result<id::ActorID> id = id::Parse(path)) {
    if (CellPtr cell = app.GetCell(*id)) return cell;
    return zb::Fail(zb::Errorf("wendrel.projection: actor {} not found", path));
  }
  // A service whose actor has no cell does not end the search; the same text is then tried as an
  // actor type.
  if (actor::RefPtr ref = app.Service()->Lookup(path)) {
    if (CellPtr cell = app.GetCell(ref->ID())) return cell;
  }
  // Several cells may run actors of one type; the first in the order of LiveCells is taken.
  for (const CellPtr& cell : app.LiveCells()) {
    if (ActorTypeOf(*cell) == path) return cell;
  }
  return zb::Fail(
      zb::Errorf("wendrel.projection: actor {} not found (not a valid ULID or known service/type)", zb::Quote(path)));
}

// An actor kept up in a failed state never took up its state: what it
// would project is not it, so a read answers with its cause.
zb::Status RefuseFailed(const Cell& cell) {
  if (std::optional<actor::FailedActor> failed = cell.Failure()) return zb::Fail(failed->Cause);
  return {};
}

zb::Status CheckProjectionVisibility(const Cell& cell, std::string_view component, const id::Identity& caller) {
  // An undeclared component passes, as it has no visibility to check. The read that follows then
  // reports it as not found.
  std::optional<projection::ComponentInfo> slot = SlotOf(cell, component);
  if (!slot || VisibleTo(slot->Visibility, caller)) return {};
  return zb::Fail(Coded(kCodePolicyDenied, fmt::format("{}: projection {} visibility={}", kCodePolicyDenied,
                                                       zb::Quote(component), actor::String(slot->Visibility))));
}

// The requested component out of one update of the store.
zb::Result<zs::Any> ExtractComponent(projection::Store& store, const Cell& cell, std::string_view component,
                                     const projection::Update& update) {
  const std::string key = projection::LowerFirst(component);
  if (update.Kind == projection::kUpdateDelta) {
    if (auto it = update.Delta.find(key); it != update.Delta.end()) return ComponentValue(cell, component, it->second);
    // A delta need not mention the component; its current value then comes from the store, so the
    // caller still receives one for this update.
    if (std::optional<projection::ViewProjection> view = store.GetField(cell.Self()->ID(), key)) {
      return ComponentValue(cell, component, *view);
    }
    return zb::Fail(zb::Errorf("wendrel.projection: component {} not found", zb::Quote(component)));
  }
  // Both kinds carry their data in Snapshot and are read alike. There is no fallback on the store
  // here: a component absent from the snapshot is an error.
  if (update.Kind == projection::kUpdateFullSnapshot || update.Kind == projection::kUpdateGapTooLarge) {
    if (auto it = update.Snapshot.Fields.find(key); it != update.Snapshot.Fields.end()) {
      return ComponentValue(cell, component, it->second);
    }
    return zb::Fail(zb::Errorf("wendrel.projection: component {} not found in snapshot", zb::Quote(component)));
  }
  return zb::Fail(zb::Errorf("wendrel.projection: unknown update kind {}", zb::Quote(update.Kind)));
}

// True when `update` lacks the component only because the store holds no
// more of the actor than its narrower watchers read (a Partial snapshot): a
// refresh for a watcher of everything brings it.
bool AwaitsRefresh(projection::StoreImpl& store, const id::ActorID& id, std::string_view component,
                   const projection::Update& update) {
  // On true the callers skip the update and wait for the next one, where ExtractComponent would
  // have failed. A complete snapshot without the component gives false, so that a name that does
  // not exist ends in an error and not in an endless wait.
  const std::string key = projection::LowerFirst(component);
  if (update.Kind == projection::kUpdateDelta) {
    // A delta waits only if it lacks the key, the store is marked partial and the store has no
    // value either; with a stored value ExtractComponent can already answer.
    return !update.Delta.contains(key) && store.Partial(id) && !store.GetField(id, key);
  }
  return update.Snapshot.Partial && !update.Snapshot.Fields.contains(key);
}

// Asks the actor to publish its projection again.
zb::Status RefreshProjection(AppImpl& app, const id::ActorID& id) {
  // Success means that the request was delivered, not that anything was published. The projection
  // arrives through the store's watch, so a caller that needs the answer has to open its watch
  // first.
  actor::RefPtr ref = app.Tree()->LookupID(id);
  if (!ref) return zb::Fail(zb::Errorf("wendrel.projection: actor {} not found in tree", id.String()));
  actor::Envelope env;
  env.Payload = actor::RefreshProjection{};
  if (zb::Status st = app.Deliver(ref, std::move(env)); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "wendrel.projection: refresh {}: {}", id.String(), st.error().Text()));
  }
  return {};
}

// The statistics callables show every actor's traffic: diagnostic.
// The event statistics are also read by the system's own actors (the
// diagnostics service's watchdog runs as "system").
zb::Status CheckDiagnostic(std::string_view call_id, const actor::PureContextPtr& ctx) {
  if (VisibleTo(actor::kVisibilityDiagnostic, ctx->Identity())) return {};
  // The exception covers this one callable: the role "system" may read the event statistics but is
  // refused the cell statistics.
  if (call_id == kCallEventsStats && ctx->Identity().Role.Text() == kRoleSystem) return {};
  return zb::Fail(Coded(kCodePolicyDenied, fmt::format("{}: callable {} visibility={}", kCodePolicyDenied, call_id,
                                                       actor::String(actor::kVisibilityDiagnostic))));
}

// Copies the figures into the wire types, keeping the order of the lanes and of the recent timings
// within each lane.
std::vector<LaneStats> LaneStatsTransport(const std::vector<internal::cell::LaneRuntimeStats>& lanes) {
  std::vector<LaneStats> out;
  out.reserve(lanes.size());
  for (const internal::cell::LaneRuntimeStats& l : lanes) {
    LaneStats s;
    s.Name = l.Name;
    s.Depth = zs::Int(l.Depth);
    s.Capacity = zs::Int(l.Capacity);
    s.HighWater = zs::Int(l.HighWater);
    s.Busy = l.Busy;
    s.BusyForNs = l.BusyForNs;
    s.Timing.Count = zs::Int(l.Timing.Count);
    s.Timing.WaitP50Ns = l.Timing.WaitP50Ns;
    s.Timing.WaitP99Ns = l.Timing.WaitP99Ns;
    s.Timing.WaitMaxNs = l.Timing.WaitMaxNs;
    s.Timing.ExecP50Ns = l.Timing.ExecP50Ns;
    s.Timing.ExecP99Ns = l.Timing.ExecP99Ns;
    s.Timing.ExecMaxNs = l.Timing.ExecMaxNs;
    for (const internal::cell::LaneTiming& t : l.Recent) s.Timing.Recent.push_back({t.CallID, t.WaitNs, t.ExecNs});
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// --- Registration -----------------------------------------------------------

zb::Status RuntimeCallables::Register(internal::handler::Table& table) const {
  // All handlers share this one copy, so the object on which Register was called may be a
  // temporary, as it is in RegisterRuntimeCallables.
  const auto self = std::make_shared<RuntimeCallables>(*this);
  const actor::RegisterOption pub = actor::WithVisibility(actor::kVisibilityPublic);
  const actor::RegisterOption diag = actor::WithVisibility(actor::kVisibilityDiagnostic);
  // Subscriptions, watches and reads change nothing.
  const actor::RegisterOption reads = actor::WithEffect("none");
  struct Entry {
    std::string_view call_id;
    actor::Handler fn;
    actor::RegisterOptions options;
  };
  // Public here opens the callable, not what it reads: the subscribe and projection handlers check
  // the visibility of the requested event or component themselves. The two diagnostic entries
  // check the caller again through CheckDiagnostic.
  const std::vector<Entry> entries = {
      {kCallEventsSubscribeService,
       [self](actor::PureContextPtr ctx, EventSubscribeServiceReq req, actor::EmitterPtr out) {
         return self->SubscribeService(ctx, req, out);
       },
       {pub, reads, actor::Streaming<zs::Any>()}},
      {kCallEventsSubscribeInstance,
       [self](actor::ContextPtr ctx, EventSubscribeInstanceReq req, actor::EmitterPtr out) {
         return self->SubscribeInstance(ctx, req, out);
       },
       {pub, reads, actor::Streaming<zs::Any>()}},
      {kCallEventsStats, [self](actor::PureContextPtr ctx, EventStatsReq) { return self->EventStats(ctx); }, {diag}},
      {kCallProjectionGet,
       [self](actor::PureContextPtr ctx, ProjectionGetReq req) { return self->ProjectionGet(ctx, req); },
       {pub, reads}},
      {kCallProjectionWatch,
       [self](actor::PureContextPtr ctx, ProjectionWatchReq req, actor::EmitterPtr out) {
         return self->ProjectionWatch(ctx, req, out);
       },
       {pub, reads, actor::Streaming<zs::Any>()}},
      {kCallCellStats,
       [self](actor::PureContextPtr ctx, CellStatsReq req) { return self->CellStatsOf(ctx, req); },
       {diag}},
  };
  // Stops at the first refusal and names the call id in the error; entries registered before it
  // stay in the table.
  for (const Entry& e : entries) {
    if (zb::Status st = table.Register(e.call_id, e.fn, e.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "register {}: {}", e.call_id, st.error().Text()));
    }
  }
  return {};
}

// The container must already be owned by a shared_ptr. Otherwise weak_from_this is empty and the
// handlers would behave as if the container had gone.
zb::Status RegisterRuntimeCallables(AppImpl& app) {
  return RuntimeCallables(app.weak_from_this()).Register(*app.RootHandlers());
}

// --- Event subscriptions ------------------------------------------------------

std::optional<FoundEvent> RuntimeCallables::LookupByService(AppImpl& app, std::string_view service,
                                                            std::string_view kind) const {
  for (const CellPtr& cell : app.LiveCells()) {
    const std::vector<std::string> services = cell->Registered().Services();
    // Cells that do not provide the service are passed over; only a provider reaches the lines
    // below.
    if (std::find(services.begin(), services.end(), service) == services.end()) continue;
    // The first providing cell decides.
    const auto decls = cell->Registered().EventDecls();
    auto it = decls.find(kind);
    // No second provider is consulted, even if it declares the kind: a first provider without the
    // declaration, or without a self reference, means not found.
    if (it == decls.end() || !cell->Self()) return std::nullopt;
    return FoundEvent{cell->Self()->ID().String(), it->second.Visibility, std::string(kind)};
  }
  return std::nullopt;
}

std::optional<FoundEvent> RuntimeCallables::LookupByActorID(AppImpl& app, std::string_view actor_id,
                                                            std::string_view kind) const {
  // A malformed id and an unknown actor give the same empty result, so the caller answers both
  // with "not found".
  zb::Result<id::ActorID> id = id::Parse(actor_id);
  if (!id) return std::nullopt;
  CellPtr cell = app.GetCell(*id);
  if (!cell) return std::nullopt;
  const auto decls = cell->Registered().EventDecls();
  auto it = decls.find(kind);
  if (it == decls.end()) return std::nullopt;
  // The id is written out again from its parsed form, so text sent in upper case comes back in
  // lower case, ready to be used as the bus key.
  return FoundEvent{id->String(), it->second.Visibility, std::string(kind)};
}

zb::Status RuntimeCallables::Drain(const actor::PureContextPtr& ctx, const internal::cell::Subscription& sub,
                                   const internal::cell::CancelFunc& cancel, const actor::EmitterPtr& out,
                                   std::string_view key, std::string_view kind, std::function<void()> on_exit) const {
  // Serves a subscription in one of two ways. If the emitter can be detached, a CallbackPump takes
  // over and this returns at once; otherwise the calling thread loops until the queue ends. In
  // both cases `on_exit` runs when the subscription is over.
  const actor::LoggerPtr log = ctx->Logger();
  log->Info(kLogDrainStart, {"routingKey", std::string(key), "kind", std::string(kind)});
  // Copies the two string views, because on the detached path the request they point into is gone
  // by the time this runs.
  auto exit = [log, on_exit = std::move(on_exit), key = std::string(key), kind = std::string(kind)] {
    log->Info(kLogDrainExit, {"routingKey", key, "kind", kind});
    on_exit();
  };
  // The receiver leaving, the call ending or the subscription's own end
  // cancels the subscription, which ends the stream.
  if (actor::Emitter::EndFunc end = out->Detach()) {
    // The subscription waits by callback; its clean-up runs at its end.
    auto pump = std::make_shared<CallbackPump>();
    // The queue is held by its own pointer, as `sub` is a reference to the caller's local and does
    // not outlive this call.
    const std::shared_ptr<internal::cell::EnvelopeQueue> ch = sub.Ch;
    pump->when_ready = [ch](std::function<void()> ready) { ch->WhenReady(std::move(ready)); };
    pump->drain = [ch, out, log, key = std::string(key), kind = std::string(kind)]() -> std::optional<zb::Status> {
      // Empties the queue in one job, so a burst of events does not cost one wake-up for each
      // event.
      while (internal::cell::EnvelopePtr env = ch->TryPop()) {
        log->Debug(kLogDrainChunk, {"routingKey", key, "kind", kind, "actorId", env->ActorId});
        const zs::Any* payload = internal::cell::EventValue(*env);
        // An event without a value is still sent, as nil, so the receiver learns that it happened.
        if (zb::Status st = out->Send(payload != nullptr ? *payload : zs::Any()); !st) return st;
      }
      // Asked after the queue has been emptied, so events queued before the end are handed out
      // first. A stopped queue is a normal end and gives a success status.
      if (ch->Stopped()) return zb::Status();
      return std::nullopt;
    };
    // `cancel` runs again through on_end, whose exit function calls the subscriber's clean-up, so
    // it has to tolerate repeated calls.
    pump->close = cancel;
    pump->on_end = std::move(exit);
    pump->end = std::move(end);
    // The subscription's own Done is listed here but not in the blocking path, where Pop returning
    // null already reports that end.
    pump->Start({out->Done(), ctx->Lifecycle()->Done(), sub.Done});
    // Says only that the stream has started; its real outcome is reported later through `end`.
    return {};
  }
  // Declared before `stop` and so destroyed after it: the signal callbacks are removed first, then
  // the exit lines are logged and the subscription is cancelled.
  Finally at_exit(exit);
  StopWhen stop({out->Done(), ctx->Lifecycle()->Done()}, cancel);
  // Pop blocks this thread and gives null once the queue is over; a fired signal gets there by
  // cancelling the subscription.
  while (internal::cell::EnvelopePtr env = sub.Ch->Pop()) {
    log->Debug(kLogDrainChunk, {"routingKey", std::string(key), "kind", std::string(kind), "actorId", env->ActorId});
    const zs::Any* payload = internal::cell::EventValue(*env);
    // A failed send leaves the loop with its error, and at_exit still cancels the subscription.
    if (zb::Status st = out->Send(payload != nullptr ? *payload : zs::Any()); !st) return st;
  }
  return {};
}

zb::Status RuntimeCallables::SubscribeService(const actor::PureContextPtr& ctx, const EventSubscribeServiceReq& req,
                                              const actor::EmitterPtr& out) const {
  const actor::LoggerPtr log = ctx->Logger();
  log->Info(kLogServiceEnter, {"serviceName", req.ServiceName, "kind", req.Kind});
  if (req.ServiceName.empty()) return zb::Fail("wendrel.events.subscribe_service: serviceName must not be empty");
  if (req.Kind.empty()) return zb::Fail("wendrel.events.subscribe_service: kind must not be empty");
  std::shared_ptr<AppImpl> app = App();
  // A container that has gone is reported as a missing bus, the same error as for a container
  // without one.
  if (!app) return zb::Fail(NoBus());
  std::optional<FoundEvent> found = LookupByService(*app, req.ServiceName, req.Kind);
  if (!found) {
    log->Warn(kLogServiceNotFound, {"serviceName", req.ServiceName, "kind", req.Kind});
    return zb::Fail(zb::Errorf("wendrel.events.subscribe_service: event {}.{} not found", req.ServiceName, req.Kind));
  }
  log->Info(kLogService, {"serviceName", req.ServiceName, "kind", req.Kind, "actorPath", found->actor_id});
  const id::Identity caller = ctx->Identity();
  // Judged on the declaration found above, before anything is subscribed, so a refusal leaves
  // nothing to undo.
  if (!VisibleTo(found->visibility, caller)) {
    return zb::Fail(Coded(kCodePolicyDenied, fmt::format("{}: event {}.{} visibility={}", kCodePolicyDenied,
                                                         req.ServiceName, req.Kind, actor::String(found->visibility))));
  }
  const std::shared_ptr<internal::cell::EventBus> bus = app->Bus();
  if (!bus) return zb::Fail(NoBus());
  auto [sub, cancel] = bus->SubscribeByService(req.ServiceName, req.Kind, caller);
  app.reset();  // a long stream must not keep the container alive
  // The exit function owns copies of the cancel function and the names, since it may run long
  // after this call and its request are gone.
  return Drain(ctx, sub, cancel, out, req.ServiceName, req.Kind,
               [log, cancel = cancel, name = req.ServiceName, kind = req.Kind] {
                 cancel();
                 log->Info(kLogServiceExit, {"serviceName", name, "kind", kind});
               });
}

zb::Status RuntimeCallables::SubscribeInstance(const actor::PureContextPtr& ctx, const EventSubscribeInstanceReq& req,
                                               const actor::EmitterPtr& out) const {
  const actor::LoggerPtr log = ctx->Logger();
  if (req.ActorId.empty()) return zb::Fail("wendrel.events.subscribe_instance: actorId must not be empty");
  if (req.Kind.empty()) return zb::Fail("wendrel.events.subscribe_instance: kind must not be empty");
  std::shared_ptr<AppImpl> app = App();
  if (!app) return zb::Fail(NoBus());
  // Gives both the declared visibility and the normalized id that the subscription below is keyed
  // by.
  std::optional<FoundEvent> found = LookupByActorID(*app, req.ActorId, req.Kind);
  if (!found) {
    log->Warn(kLogInstanceNotFound, {"actorId", req.ActorId, "kind", req.Kind});
    return zb::Fail(zb::Errorf("wendrel.events.subscribe_instance: event {}.{} not found (actorId={})", req.ActorId,
                               req.Kind, req.ActorId));
  }
  log->Info(kLogInstance,
            {"actorId", req.ActorId, "kind", req.Kind, "actorPath", found->actor_id, "actorId", req.ActorId});
  const id::Identity caller = ctx->Identity();
  if (!VisibleTo(found->visibility, caller)) {
    return zb::Fail(Coded(kCodePolicyDenied, fmt::format("{}: event {}.{} visibility={}", kCodePolicyDenied,
                                                         req.ActorId, req.Kind, actor::String(found->visibility))));
  }
  const std::shared_ptr<internal::cell::EventBus> bus = app->Bus();
  if (!bus) return zb::Fail(NoBus());
  // Keyed by the id's lowercase text, the form under which the bus
  // publishes, whatever case the caller used.
  auto [sub, cancel] = bus->SubscribeByInstance(found->actor_id, req.Kind, caller);
  // Released for the same reason as in SubscribeService: the subscription may stay open for a long
  // time.
  app.reset();
  // The caller's own spelling of the id is passed on, as Drain uses the key for its log lines and
  // not for matching.
  return Drain(ctx, sub, cancel, out, req.ActorId, req.Kind,
               [log, cancel = cancel, actor_id = req.ActorId, kind = req.Kind] {
                 cancel();
                 log->Info(kLogInstanceExit, {"actorId", actor_id, "kind", kind});
               });
}

zb::Result<EventStatsResp> RuntimeCallables::EventStats(const actor::PureContextPtr& ctx) const {
  // Refused before the container is touched, so a caller without the right learns nothing about
  // the state of the bus.
  if (zb::Status st = CheckDiagnostic(kCallEventsStats, ctx); !st) return zb::Fail(st.error());
  std::shared_ptr<AppImpl> app = App();
  const std::shared_ptr<internal::cell::EventBus> bus = app ? app->Bus() : nullptr;
  if (!bus) return zb::Fail(NoBus());
  EventStatsResp resp;
  for (const internal::cell::SubInfo& s : bus->SubscriptionStats()) {
    resp.Subscriptions.push_back(EventStatsSub{s.SubID, s.Flavor, s.Match, s.Kind, s.Subject, s.Role,
                                               zs::Int(s.Backlog), s.Drops, s.Created.FormatRFC3339Nano()});
  }
  // The event store is optional: without it the rings and store subscribers stay empty and the
  // call still succeeds.
  if (const std::shared_ptr<events::StoreImpl> store = app->Events()) {
    for (const events::RingStat& r : store->RingStats()) {
      // Lists only rings that have lost events: one holding 10 of 100 with none evicted is left
      // out, one that evicted a single event is shown.
      if (r.Evicted == 0) continue;
      resp.Rings.push_back(EventStatsRing{r.ActorID.String(), zs::Int(r.Len), zs::Int(r.Capacity), r.Evicted});
    }
    for (const events::SubscriberStat& s : store->SubscriberStats()) {
      // The same rule for store subscribers: those that dropped nothing are left out.
      if (s.Dropped == 0) continue;
      // The empty second member is the list of kinds, filled by the loop below.
      EventStatsStoreSub out{s.ActorID.String(), {}, s.Dropped, zs::Int(s.BufferCap)};
      for (events::WatchKind k : s.Kinds) out.Kinds.emplace_back(events::String(k));
      resp.StoreSubs.push_back(std::move(out));
    }
  }
  return resp;
}

// --- Projections ----------------------------------------------------------------

zb::Result<zs::Any> RuntimeCallables::ProjectionGet(const actor::PureContextPtr& ctx,
                                                    const ProjectionGetReq& req) const {
  // Answers from the store if it holds the component. Otherwise it opens a watch, asks the actor
  // to publish and waits for the first update that settles the question, up to
  // kProjectionReadTimeout.
  std::shared_ptr<AppImpl> app = App();
  if (!app) return zb::Fail(zb::Errorf("wendrel.projection: actor {} not found", req.ActorPath));
  zb::Result<CellPtr> cell = ResolveProjectionCell(*app, req.ActorPath);
  if (!cell) return zb::Fail(cell.error());
  // Checked ahead of the failure state, so a caller who may not see the component gets the denial
  // and not the cause of the actor's failure.
  if (zb::Status st = CheckProjectionVisibility(**cell, req.Component, ctx->Identity()); !st) {
    return zb::Fail(st.error());
  }
  if (zb::Status st = RefuseFailed(**cell); !st) return zb::Fail(st.error());
  const std::shared_ptr<projection::StoreImpl> store = app->Projections();
  const id::ActorID id = (*cell)->Self()->ID();
  const std::string key = projection::LowerFirst(req.Component);
  if (std::optional<projection::ViewProjection> view = store->GetField(id, key)) {
    return ComponentValue(**cell, req.Component, *view);
  }

  // The watch is opened before the refresh is requested; in the opposite order the actor could
  // publish in between and the answer would be missed.
  zb::Result<std::shared_ptr<projection::UpdateSubscription>> watch = store->Watch(id);
  if (!watch) return zb::Fail(zb::Wrapf(watch.error(), "wendrel.projection.get: {}", watch.error().Text()));
  const std::shared_ptr<projection::UpdateSubscription> sub = *watch;
  // Destroyed last of the three guards: the stop callbacks go first, then the timer is stopped,
  // then the watch is closed. This also covers the return on a failed refresh.
  Finally close([&] { (void)sub->Close(); });
  if (zb::Status st = RefreshProjection(*app, id); !st) return zb::Fail(st.error());
  // An actor with nothing to publish never answers the refresh: the read
  // gives up after its time limit, or when the caller does.
  auto [deadline, timer] = app->ArmDeadline(kProjectionReadTimeout);
  Finally stop_timer([timer = timer] { timer.Stop(); });
  // Closing the watch is what wakes the blocked Recv below; the signals have no other way into the
  // loop.
  StopWhen stop({deadline, ctx->Lifecycle()->Done()}, [sub] { (void)sub->Close(); });
  for (;;) {
    zb::Result<projection::Update> next = sub->Recv();
    if (!next) {
      // The time limit and a departing caller both show up as a failed Recv. The deadline signal
      // tells them apart, so that a timeout gets its own message.
      if (deadline.IsSet()) {
        return zb::Fail(zb::Errorf("wendrel.projection.get: actor {} published no projection within {}s", id.String(),
                                   std::chrono::duration_cast<std::chrono::seconds>(kProjectionReadTimeout).count()));
      }
      return zb::Fail(zb::Wrapf(next.error(), "wendrel.projection.get: {}", next.error().Text()));
    }
    // A new watch may begin with a partial snapshot made for narrower watchers. It is skipped, and
    // the loop waits for what the refresh brings.
    if (AwaitsRefresh(*store, id, req.Component, *next)) continue;
    // The first update that need not wait decides the read, even if it shows that the component
    // does not exist.
    return ExtractComponent(*store, **cell, req.Component, *next);
  }
}

// Sends the component's value for each update until the watch ends. The checks match those of
// ProjectionGet, but there is no time limit: a watch may stay quiet for as long as the actor
// publishes nothing.
zb::Status RuntimeCallables::ProjectionWatch(const actor::PureContextPtr& ctx, const ProjectionWatchReq& req,
                                             const actor::EmitterPtr& out) const {
  std::shared_ptr<AppImpl> app = App();
  if (!app) return zb::Fail(zb::Errorf("wendrel.projection: actor {} not found", req.ActorPath));
  zb::Result<CellPtr> cell = ResolveProjectionCell(*app, req.ActorPath);
  if (!cell) return zb::Fail(cell.error());
  if (zb::Status st = CheckProjectionVisibility(**cell, req.Component, ctx->Identity()); !st) return st;
  if (zb::Status st = RefuseFailed(**cell); !st) return st;
  const std::shared_ptr<projection::StoreImpl> store = app->Projections();
  const id::ActorID id = (*cell)->Self()->ID();
  zb::Result<std::shared_ptr<projection::UpdateSubscription>> watch = store->Watch(id);
  if (!watch) return zb::Fail(zb::Wrapf(watch.error(), "wendrel.projection.watch: {}", watch.error().Text()));
  const std::shared_ptr<projection::UpdateSubscription> sub = *watch;
  // The store may hold only what narrower watchers read: the value comes
  // with the refresh that this watch now asks for, not with the snapshot.
  if (store->Partial(id) && !store->GetField(id, projection::LowerFirst(req.Component))) {
    // A failed request closes the watch by hand, because the guard that does so further down does
    // not exist yet.
    if (zb::Status st = RefreshProjection(*app, id); !st) {
      (void)sub->Close();
      return st;
    }
  }
  app.reset();  // a long stream must not keep the container alive
  if (actor::Emitter::EndFunc end = out->Detach()) {
    // The watch waits by callback. Closing it is what ends the stream,
    // whoever ends it.
    auto pump = std::make_shared<CallbackPump>();
    pump->when_ready = [sub](std::function<void()> ready) { sub->WhenReady(std::move(ready)); };
    // Holds the cell and the store by shared pointers for the whole stream, since the container's
    // pointer has been released and the locals of this call are gone when it runs.
    pump->drain = [sub, store, cell = *cell, component = req.Component, out]() -> std::optional<zb::Status> {
      for (;;) {
        zb::Result<std::optional<projection::Update>> next = sub->TryRecv();
        // TryRecv has three results: an error means that the watch is over and ends the stream
        // normally, an empty value means that nothing is queued and the pump waits again, and an
        // update is handled below.
        if (!next) return zb::Status();
        if (!*next) return std::nullopt;
        if (AwaitsRefresh(*store, cell->Self()->ID(), component, **next)) continue;
        zb::Result<zs::Any> value = ExtractComponent(*store, *cell, component, **next);
        // A component that can no longer be found ends the stream with that error instead of being
        // skipped.
        if (!value) return zb::Status(zb::Fail(value.error()));
        if (zb::Status st = out->Send(*value); !st) return st;
      }
    };
    pump->close = [sub] { (void)sub->Close(); };
    pump->end = std::move(end);
    // No on_end is set, as closing the watch is all the clean-up there is and the pump does that
    // itself.
    pump->Start({ctx->Lifecycle()->Done(), out->Done()});
    return {};
  }
  // Covers the error returns in the loop, where no signal has fired and the watch would otherwise
  // stay open.
  Finally close([&] { (void)sub->Close(); });
  // Closing the watch is what ends the stream, whoever ends it.
  StopWhen stop({ctx->Lifecycle()->Done(), out->Done()}, [sub] { (void)sub->Close(); });
  // The blocking twin of the drain function above, with the same treatment of updates; a change to
  // one belongs in the other as well.
  for (;;) {
    zb::Result<projection::Update> update = sub->Recv();
    // A closed watch is the normal end of the stream, so it gives success whichever side closed
    // it.
    if (!update) return {};
    if (AwaitsRefresh(*store, id, req.Component, *update)) continue;
    zb::Result<zs::Any> value = ExtractComponent(*store, **cell, req.Component, *update);
    if (!value) return zb::Fail(value.error());
    if (zb::Status st = out->Send(*value); !st) return st;
  }
}

// --- Cell statistics --------------------------------------------------------------

zb::Result<zs::Any> RuntimeCallables::CellStatsOf(const actor::PureContextPtr& ctx, const CellStatsReq& req) const {
  // The right is checked before the path is resolved, so a refused caller cannot tell whether the
  // actor exists.
  if (zb::Status st = CheckDiagnostic(kCallCellStats, ctx); !st) return zb::Fail(st.error());
  std::shared_ptr<AppImpl> app = App();
  if (!app) return zb::Fail(zb::Errorf("wendrel.projection: actor {} not found", req.ActorPath));
  zb::Result<CellPtr> cell = ResolveProjectionCell(*app, req.ActorPath);
  if (!cell) return zb::Fail(cell.error());
  // Read once into a local, so all the queue and lane figures of one answer come from the same
  // Stats call.
  const internal::cell::CellRuntimeStats s = (*cell)->Stats();
  CellStats out;
  out.ActorID = (*cell)->Self()->ID().String();
  out.ActorType = ActorTypeOf(**cell);
  out.State = s.State;
  // Each pair is the current length followed by the capacity; both are integers, so a swapped pair
  // would still compile.
  out.OwnerQueue = QueueStats{zs::Int(s.OwnerQueueLen), zs::Int(s.OwnerQueueCap)};
  out.SystemQueue = QueueStats{zs::Int(s.SystemQueueLen), zs::Int(s.SystemQueueCap)};
  out.ReplyQueue = QueueStats{zs::Int(s.ReplyQueueLen), zs::Int(s.ReplyQueueCap)};
  out.PendingInvokes = zs::Int(s.PendingInvokes);
  out.Invoke = s.InvokeStats;
  out.Lanes = LaneStatsTransport(s.Lanes);
  return zs::Any(std::move(out));
}

}  // namespace wendrel::app
