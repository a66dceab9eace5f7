#include "wendrel/internal/cell/context.h"

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "wendrel/actor/call_id.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/props.h"
#include "wendrel/events/record.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/context_tasks.h"
#include "wendrel/internal/cell/logger.h"
#include "wendrel/internal/cell/planner.h"
#include "zarvo/base/text.h"

namespace wendrel::internal::cell {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using zb::Error;
using zb::Fail;
using zb::Result;
using zb::Status;

const Error& kErrAfterNotAvailable = *new Error("after: not available");
const Error& kErrWatchNotAvailable = *new Error("watch: not available");
const Error& kErrWatchNilTarget = *new Error("watch: nil target");
const Error& kErrSpawnNotAvailable = *new Error("spawn: not available");
const Error& kErrRegisterLoopEmptyName = *new Error("register loop: empty name");
const Error& kErrRegisterTimerEmptyCallID = *new Error("register timer: empty callID");
const Error& kErrPureLoopNeedsStateless = *new Error("pure loop requires stateless mode");
const Error& kErrReplyLoopReserved = *new Error("reply loop is reserved");
const Error& kErrActorGone = *new Error("wendrel/cell: actor is gone");

namespace {

// A wiring fault, not an outcome: the container always gives cells an id
// generator, so only a test fixture can get here.
constexpr std::string_view kNewIDWithoutGenerator =
    "wendrel/cell: NewID called without IDGen wired (App always wires; test fixture must supply "
    "id.NewCanonical)";

constexpr std::string_view kLogEmitEvent = "eventbus: EmitEvent";

// Operation names as refusals and nil-context failures print them.
constexpr std::string_view kOpAfter = "After";
constexpr std::string_view kOpAttachComponent = "AttachComponent";
constexpr std::string_view kOpDestroy = "Destroy";
constexpr std::string_view kOpEmitEvent = "EmitEvent";
constexpr std::string_view kOpRegister = "Register";
constexpr std::string_view kOpRegisterEventKind = "RegisterEventKind";
constexpr std::string_view kOpRegisterLoop = "RegisterLoop";
constexpr std::string_view kOpRegisterScript = "RegisterScript";
constexpr std::string_view kOpRegisterTimer = "RegisterTimer";
constexpr std::string_view kOpSpawn = "Spawn";
constexpr std::string_view kOpStop = "Stop";
constexpr std::string_view kOpWatch = "Watch";

constexpr std::string_view kNilRegister = "register";
constexpr std::string_view kNilRegisterScript = "register script";
constexpr std::string_view kNilRegisterLoop = "register loop";
constexpr std::string_view kNilRegisterTimer = "register timer";
constexpr std::string_view kNilRegisterEventKind = "register event kind";
constexpr std::string_view kNilSubscribeEventKind = "subscribe event kind";
constexpr std::string_view kNilEmitEvent = "emit event";
constexpr std::string_view kNilAttachComponent = "attach component";

std::string Op(std::string_view name, std::string_view arg) { return fmt::format("{} {}", name, arg); }

Error Coded(std::string_view code, std::string text) { return Error(std::move(text), std::string(code)); }

// The failure of an operation on a context whose actor is gone.
Error NilContext(std::string_view what, std::string_view name) {
  return zb::Errorf("{} {}: nil context", what, zb::Quote(name));
}

Error RegisterAfterStart(std::string_view op, std::string_view name) {
  return Coded(kCodeRegisterAfterStart, fmt::format("{}: {} {} must be called from OnStart, not a request handler",
                                                    kCodeRegisterAfterStart, op, zb::Quote(name)));
}

Error EmitAfterStop(std::string_view kind) {
  return Coded(kCodeEventAfterStop, fmt::format("{}: EmitEvent {} on stopped context", kCodeEventAfterStop, kind));
}

Error EmptyEventKind() {
  return Coded(kCodeEventInvalidKind, fmt::format("{}: event kind must not be empty", kCodeEventInvalidKind));
}

Error NoEventBus() { return Coded(kCodeEventNoBus, fmt::format("{}: no event bus wired into cell", kCodeEventNoBus)); }

// A reference handed out by an actor's context (a lookup, its parent, its
// children, its root, a child it spawned, its caller). Calls made through it
// leave as calls of the actor that asked for it, with that actor's id and
// role, wherever the reference itself would send them from: a service always
// learns which actor called it, and a reference never lends its holder the
// rights of the actor it names. Equal ids name the same actor; the tree and
// the container act on ids, so such a reference serves them like the
// original.
class CallerBoundRef final : public actor::Ref {
 public:
  CallerBoundRef(actor::RefPtr target, actor::RefPtr caller, std::shared_ptr<cell::InvokeAsHost> host)
      : target_(std::move(target)), caller_(std::move(caller)), host_(std::move(host)) {}

  id::ActorID ID() const override { return target_->ID(); }
  Result<actor::CallPtr> Invoke(const concurrency::ContextPtr& ctx, std::string_view call_id, const zs::Any& payload,
                                const std::vector<message::Headers>& headers) const override {
    // The original reference, never this one, goes to the host: a target
    // that is not local is reached through the original's own path.
    actor::CallPtr call = host_->InvokeAs(ctx, caller_, target_, call_id, payload, headers);
    if (!call) return target_->Invoke(ctx, call_id, payload, headers);
    return call;
  }
  std::optional<std::string> Service() const override { return target_->Service(); }

 protected:
  Result<actor::CallPtr> InvokeTaking(const concurrency::ContextPtr& ctx, std::string_view call_id, zs::Any&& payload,
                                      const std::vector<message::Headers>& headers) const override {
    actor::CallPtr call = host_->InvokeTakingAs(ctx, caller_, target_, call_id, std::move(payload), headers);
    // A host that did not take the call left the payload as it was.
    if (!call) return target_->Invoke(ctx, call_id, std::move(payload), headers);
    return call;
  }

 private:
  const actor::RefPtr target_;
  const actor::RefPtr caller_;
  const std::shared_ptr<cell::InvokeAsHost> host_;
};

// `target` as the actor of `cell` hands it out: bound to call as that actor.
// Without a host that calls on an actor's behalf (a bare test cell), or for
// the actor's own reference, the reference stays as it is.
actor::RefPtr BindToCaller(const Cell& cell, actor::RefPtr target) {
  const std::shared_ptr<cell::InvokeAsHost>& host = cell.InvokeAsHost();
  if (!target || !host || !cell.Self() || target == cell.Self()) return target;
  return std::make_shared<CallerBoundRef>(std::move(target), cell.Self(), host);
}

Status WrapLane(std::string_view what, std::string_view name, const Error& cause) {
  return Fail(zb::Wrapf(cause, "{} {}: {}", what, zb::Quote(name), cause.Text()));
}

actor::HandlerMode ModeOf(const actor::RegisterOptions& options) {
  return actor::ResolveMode(options).value_or(actor::kStateful);
}

// A context that has ended: what a context of a vanished actor lives under.
concurrency::ContextPtr Ended() {
  auto [ctx, cancel] = concurrency::WithCancel(concurrency::Background());
  cancel();
  return ctx;
}

}  // namespace

Error RefusedOnInit(std::string_view op) {
  return Coded(kCodeContextStopped, fmt::format("{}: {} on init context", kCodeContextStopped, op));
}

Error RefusedOnStop(std::string_view op) {
  return Coded(kCodeContextStopped, fmt::format("{}: {} on stopped context", kCodeContextStopped, op));
}

Status CheckLoop(const Cell& cell, std::string_view lane, actor::HandlerMode mode) {
  if (lane.empty() || lane == actor::kLoopOwner) return {};
  if (lane == actor::kLoopPure) {
    if (mode == actor::kStateless) return {};
    return Fail(kErrPureLoopNeedsStateless);
  }
  if (lane == kLaneReply) return Fail(kErrReplyLoopReserved);
  const std::optional<actor::HandlerMode> declared = cell.LoopMode(lane);
  if (!declared) return Fail(zb::Errorf("loop {} is not registered", zb::Quote(lane)));
  if (*declared == actor::kStateless && mode != actor::kStateless) {
    return Fail(
        zb::Errorf("loop {} mode mismatch: handler is {}, loop is stateless", zb::Quote(lane), actor::String(mode)));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Start context

StartContext::StartContext(Cell& cell, std::string_view call_id, actor::RefPtr caller)
    : StartContext(cell, call_id, std::move(caller), /*plans=*/true) {}

StartContext::StartContext(Cell& cell, std::string_view call_id, actor::RefPtr caller, bool plans)
    : StartContext(cell, cell.Anchor(), call_id, std::move(caller), plans) {}

StartContext::StartContext(Cell& cell, std::shared_ptr<const Cell::ContextAnchor> anchor, std::string_view call_id,
                           actor::RefPtr caller, bool plans)
    : anchor_(std::move(anchor)),
      call_id_(call_id),
      caller_(std::move(caller)),
      planner_(plans && cell.Props().PlanEnabled() ? std::make_shared<CellPlanner>(cell.shared_from_this()) : nullptr) {
}

std::shared_ptr<Cell> StartContext::Live() const {
  std::shared_ptr<Cell> cell = anchor_->cell.lock();
  if (!cell || cell->IsStopped()) return nullptr;
  return cell;
}

Status StartContext::After(concurrency::Duration delay, std::string_view call_id, const zs::Any& payload) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(kErrActorGone);
  return StartTimer(cell, delay, std::string(call_id), payload);
}

Status StartContext::AttachComponent(std::string_view name, std::uint64_t schema_id, const zs::Any& value,
                                     const actor::RegisterOptions&) {
  if (!Live()) return Fail(NilContext(kNilAttachComponent, name));
  std::lock_guard<std::mutex> lk(mu_);
  components_.insert_or_assign(std::string(name), AttachedComponent{schema_id, value});
  return {};
}

std::optional<AttachedComponent> StartContext::Component(std::string_view name) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = components_.find(name);
  if (it == components_.end()) return std::nullopt;
  return it->second;
}

std::string StartContext::CallID() { return call_id_; }

actor::RefPtr StartContext::Caller() {
  std::shared_ptr<Cell> cell = Existing();
  return cell ? BindToCaller(*cell, caller_) : caller_;
}

// A bound reference has its target's id: the id needs no binding.
id::ActorID StartContext::CallerID() { return caller_ ? caller_->ID() : id::ActorID(); }

std::vector<actor::RefPtr> StartContext::Children() {
  std::shared_ptr<Cell> cell = Existing();
  if (!cell) return {};
  std::optional<std::vector<actor::RefPtr>> from_tree;
  if (const auto& tree = cell->TreeHost()) from_tree = tree->Children(cell->Self());
  std::vector<actor::RefPtr> children = from_tree ? std::move(*from_tree) : cell->Children();
  for (actor::RefPtr& child : children) child = BindToCaller(*cell, std::move(child));
  return children;
}

actor::ClockPtr StartContext::Clock() {
  // A cell without a clock of its own runs on the real one, and so do the
  // actor's timestamps.
  std::shared_ptr<Cell> cell = Existing();
  return cell && cell->ClockPtr() ? cell->ClockPtr() : actor::RealClock();
}

actor::CodecPtr StartContext::Codec() {
  std::shared_ptr<Cell> cell = Existing();
  return cell ? cell->Codec() : nullptr;
}

Status StartContext::Destroy(const actor::RefPtr& target) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(kErrActorGone);
  if (const auto& tree = cell->TreeHost()) return tree->Destroy(target);
  return {};
}

concurrency::Signal StartContext::Done() { return anchor_->done; }

Status StartContext::EmitEvent(std::string_view kind, const zs::Any& payload) {
  return Emit(kind, payload, [&payload] { return std::any(payload); });
}

Status StartContext::EmitSharedEvent(std::string_view kind, std::shared_ptr<const zs::Any> payload) {
  if (!payload) return EmitEvent(kind, zs::Any());
  // Every subscriber reads the one value; its emitter never changes it.
  const zs::Any& value = *payload;
  return Emit(kind, value, [&payload] { return std::any(SharedPayload(payload)); });
}

Status StartContext::Emit(std::string_view kind, const zs::Any& payload, const std::function<std::any()>& make) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(NilContext(kNilEmitEvent, kind));
  const auto meta = cell->Registered().EventMeta();
  auto it = meta.find(std::string(kind));
  if (it == meta.end()) {
    return Fail(Coded(kCodeEventUnknownKind, fmt::format("{}: event kind {} not registered on actor {}",
                                                         kCodeEventUnknownKind, zb::Quote(kind), cell->Namespace())));
  }
  if (payload.IsNil()) {
    return Fail(Coded(kCodeEventPayloadMismatch,
                      fmt::format("{}: event {} payload must not be nil", kCodeEventPayloadMismatch, zb::Quote(kind))));
  }
  const zs::NativeType* registered = it->second;
  if (payload.Type() != registered) {
    const std::string registered_name = registered != nullptr ? registered->written_name : "<nil>";
    return Fail(Coded(kCodeEventPayloadMismatch,
                      fmt::format("{}: event {} registered as {}, emit got {}", kCodeEventPayloadMismatch,
                                  zb::Quote(kind), registered_name, payload.TypeName())));
  }
  const std::shared_ptr<cell::EventBus>& bus = cell->EventBus();
  if (!bus) return Fail(NoEventBus());

  const std::string key = cell->EventRoutingKey();
  if (const auto& log = cell->Logger()) {
    log->Debug(kLogEmitEvent, {"routingKey", key, "kind", std::string(kind), "actorId",
                               cell->Self() ? cell->Self()->ID().String() : std::string()});
  }
  const std::vector<std::string> services = cell->Registered().Services();
  bus->PublishMade(key, kind, services, make);
  if (const auto& events = cell->Events(); events && cell->Self()) {
    events::Record record;
    record.Kind = events::WatchKind::kEventEmitted;
    record.Timestamp = cell->Clock().Now();
    record.ActorID = cell->Self()->ID();
    record.Event = std::string(kind);
    events->Push(record.ActorID, std::move(record));
  }
  return {};
}

int StartContext::EventSubscriberCount(std::string_view kind) {
  std::shared_ptr<Cell> cell = Existing();
  if (!cell || !cell->EventBus() || kind.empty()) return 0;
  const auto& bus = cell->EventBus();
  int count = bus->SubscriberCount(cell->EventRoutingKey(), kind);
  for (const std::string& service : cell->Registered().Services())
    count += bus->SubscriberCountByService(service, kind);
  return count;
}

bool StartContext::HasEventSubscribers(std::string_view kind) { return EventSubscriberCount(kind) > 0; }

bool StartContext::HasEventReceivers(std::string_view kind) {
  if (EventSubscriberCount(kind) > 0) return true;
  std::shared_ptr<Cell> cell = Existing();
  return cell && cell->EventBus() && !kind.empty() && cell->EventBus()->SubscriberCountByKind(kind) > 0;
}

id::Identity StartContext::Identity() { return {}; }

concurrency::ContextPtr StartContext::Lifecycle() {
  std::shared_ptr<Cell> cell = Existing();
  return cell ? cell->Lifecycle() : Ended();
}

actor::LoggerPtr StartContext::Logger() { return anchor_->logger; }

actor::RefPtr StartContext::LookupID(const id::ActorID& id) {
  std::shared_ptr<Cell> cell = Existing();
  if (!cell || !cell->TreeHost()) return nullptr;
  return BindToCaller(*cell, cell->TreeHost()->LookupID(id));
}

actor::RefPtr StartContext::LookupService(std::string_view name) {
  std::shared_ptr<Cell> cell = Existing();
  if (!cell) return nullptr;
  if (const auto& host = cell->ServiceHost()) {
    if (actor::RefPtr scoped = host->LookupScopedService(cell->Self(), name)) return BindToCaller(*cell, scoped);
    return BindToCaller(*cell, host->LookupService(name));
  }
  if (const auto& registry = cell->ServiceRegistry()) return BindToCaller(*cell, registry->Lookup(name));
  return nullptr;
}

Status StartContext::MarkFailed(const zarvo::base::Error& cause, const actor::OwnedTargets& owns) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(kErrActorGone);
  cell->MarkFailed(cause, owns);
  return {};
}

std::string StartContext::Namespace() {
  std::shared_ptr<Cell> cell = Existing();
  return cell ? cell->Namespace() : std::string();
}

id::ActorID StartContext::NewID() {
  std::shared_ptr<Cell> cell = Existing();
  if (!cell) return {};
  if (!cell->IDs()) throw std::logic_error(std::string(kNewIDWithoutGenerator));
  return cell->IDs()->Next();
}

actor::RefPtr StartContext::Parent() {
  std::shared_ptr<Cell> cell = Existing();
  return cell ? BindToCaller(*cell, cell->Parent()) : nullptr;
}

id::ActorID StartContext::ParentID() {
  std::shared_ptr<Cell> cell = Existing();
  if (!cell) return {};
  const actor::RefPtr& parent = cell->Parent();
  return parent ? parent->ID() : id::ActorID();
}

actor::PlannerPtr StartContext::Planner() { return planner_; }

Status StartContext::Register(std::string_view call_id, actor::Handler handler, const actor::RegisterOptions& options) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(NilContext(kNilRegister, call_id));
  const handler::TablePtr table = cell->EnsureHandlers();
  const std::string service = actor::ServiceNameFor(cell->Registered().Domains(), call_id);
  if (Status st = table->RegisterWithService(call_id, std::move(handler), service, options); !st) return st;
  // The entry stays even when its lane turns out to be wrong: the table has
  // no way back, and the caller learns of the mistake.
  if (const handler::InvokerPtr invoker = table->Lookup(call_id)) {
    if (Status st = CheckLoop(*cell, invoker->Loop, invoker->Mode); !st) {
      return WrapLane(kNilRegister, call_id, st.error());
    }
  }
  return {};
}

actor::DomainHandle StartContext::RegisterDomain(std::string_view name) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return actor::DomainHandle(std::string(name), nullptr, nullptr);
  cell->Registered().AddDomain(std::string(name));
  if (const handler::TablePtr table = cell->Handlers()) table->StampServiceForDomain(name);
  return NewDomainHandle(cell, std::string(name));
}

Status StartContext::RegisterEventKind(std::string_view kind, const zs::Any& example,
                                       const actor::RegisterOptions& options) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(NilContext(kNilRegisterEventKind, kind));
  if (kind.empty()) return Fail(EmptyEventKind());
  if (example.IsNil()) {
    return Fail(zb::Errorf("register event kind {}: example value must not be nil", zb::Quote(kind)));
  }
  const actor::HandlerMode mode = ModeOf(options);
  std::string lane = actor::ResolveLoopOrDefault(mode, options);
  if (Status st = CheckLoop(*cell, lane, mode); !st) return WrapLane(kNilRegisterEventKind, kind, st.error());
  const actor::Visibility visibility = actor::ResolveVisibility(options);
  if (cell->Registered().EventMeta().contains(std::string(kind))) {
    return Fail(Coded(kCodeEventDuplicateKind,
                      fmt::format("{}: event kind {} already registered", kCodeEventDuplicateKind, zb::Quote(kind))));
  }
  cell->Registered().SetEventMeta(std::string(kind), EventMetaEntry{example.Type(), visibility, mode, std::move(lane)});
  return {};
}

Status StartContext::RegisterLoop(std::string_view name, actor::HandlerMode mode) {
  return RegisterSizedLoop(name, mode, 0);
}

Status StartContext::RegisterSizedLoop(std::string_view name, actor::HandlerMode mode, std::size_t queue_size) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(NilContext(kNilRegisterLoop, name));
  if (name.empty()) return Fail(kErrRegisterLoopEmptyName);
  if (name == actor::kLoopPure || name == actor::kLoopOwner) return {};
  if (name == kLaneReply) return Fail(zb::Errorf("register loop {}: reply loop is reserved", zb::Quote(name)));
  // The first declaration of a lane fixes its mode and its size.
  if (!cell->LoopMode(name)) cell->DeclareLoop(name, mode, queue_size == 0 ? kCustomQueueSize : queue_size);
  return {};
}

Status StartContext::RegisterScript(std::string_view call_id, std::string_view source, actor::HandlerMode mode,
                                    const actor::RegisterOptions& options) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(NilContext(kNilRegisterScript, call_id));
  const handler::TablePtr table = cell->EnsureHandlers();
  const std::string service = actor::ServiceNameFor(cell->Registered().Domains(), call_id);
  if (Status st = table->RegisterScriptWithService(call_id, source, mode, service, options); !st) return st;
  if (const handler::InvokerPtr invoker = table->Lookup(call_id)) {
    if (Status st = CheckLoop(*cell, invoker->Loop, invoker->Mode); !st) {
      return WrapLane(kNilRegisterScript, call_id, st.error());
    }
  }
  return {};
}

Status StartContext::RegisterTimer(std::string_view call_id, const actor::RegisterOptions& options) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(NilContext(kNilRegisterTimer, call_id));
  if (call_id.empty()) return Fail(kErrRegisterTimerEmptyCallID);
  const actor::HandlerMode mode = ModeOf(options);
  std::string lane = actor::ResolveLoopOrDefault(mode, options);
  if (Status st = CheckLoop(*cell, lane, mode); !st) return WrapLane(kNilRegisterTimer, call_id, st.error());
  cell->Registered().SetTimerMeta(std::string(call_id), TimerMetaEntry{mode, std::move(lane)});
  return {};
}

actor::RegistryPtr StartContext::Resources() {
  std::shared_ptr<Cell> cell = Existing();
  return cell ? cell->Resources() : nullptr;
}

actor::RefPtr StartContext::Root() {
  std::shared_ptr<Cell> cell = Existing();
  return cell ? BindToCaller(*cell, cell->Root()) : nullptr;
}

actor::ReaderPtr StartContext::Schemas() {
  std::shared_ptr<Cell> cell = Existing();
  return cell ? cell->Schemas() : nullptr;
}

actor::RefPtr StartContext::Self() {
  std::shared_ptr<Cell> cell = Existing();
  return cell ? cell->Self() : nullptr;
}

Result<actor::RefPtr> StartContext::Spawn(const actor::Props& props, std::string_view name) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(kErrActorGone);
  if (!cell->TreeHost()) return Fail(kErrSpawnNotAvailable);
  Result<actor::RefPtr> child = cell->TreeHost()->Spawn(cell->Self(), props, name);
  if (!child) return child;
  return BindToCaller(*cell, std::move(*child));
}

Status StartContext::Stop(const actor::RefPtr& target) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(kErrActorGone);
  if (const auto& tree = cell->TreeHost()) return tree->Stop(target);
  return {};
}

Result<concurrency::CancelFunc> StartContext::SubscribeEventKind(std::string_view kind, actor::EventCallback callback) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(NilContext(kNilSubscribeEventKind, kind));
  if (kind.empty()) return Fail(EmptyEventKind());
  if (!callback) return Fail(zb::Errorf("subscribe event kind {}: handler must not be nil", zb::Quote(kind)));
  if (!cell->EventBus()) return Fail(NoEventBus());
  return StartEventDelivery(cell, *cell->EventBus(), std::string(kind), std::move(callback));
}

void StartContext::Unwatch(const actor::RefPtr& target) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell || !cell->DeliveryHost() || !target) return;
  actor::Envelope env;
  env.Payload = actor::Unwatch{cell->Self()};
  (void)cell->DeliveryHost()->Deliver(target, std::move(env));
}

Status StartContext::Watch(const actor::RefPtr& target, std::vector<actor::WatchKind> kinds) {
  std::shared_ptr<Cell> cell = Live();
  if (!cell) return Fail(kErrActorGone);
  if (!cell->DeliveryHost()) return Fail(kErrWatchNotAvailable);
  if (!target) return Fail(kErrWatchNilTarget);
  actor::Envelope env;
  env.Payload = actor::Watch{cell->Self(), std::move(kinds)};
  return cell->DeliveryHost()->Deliver(target, std::move(env));
}

// ---------------------------------------------------------------------------
// Init context

Status InitContext::After(concurrency::Duration, std::string_view call_id, const zs::Any&) {
  return Fail(RefusedOnInit(Op(kOpAfter, call_id)));
}
Status InitContext::AttachComponent(std::string_view name, std::uint64_t, const zs::Any&,
                                    const actor::RegisterOptions&) {
  return Fail(RefusedOnInit(Op(kOpAttachComponent, name)));
}
Status InitContext::EmitEvent(std::string_view kind, const zs::Any&) {
  return Fail(RefusedOnInit(Op(kOpEmitEvent, kind)));
}
actor::PlannerPtr InitContext::Planner() { return nullptr; }
Status InitContext::Register(std::string_view call_id, actor::Handler, const actor::RegisterOptions&) {
  return Fail(RefusedOnInit(Op(kOpRegister, call_id)));
}
actor::DomainHandle InitContext::RegisterDomain(std::string_view name) {
  // Succeeds doing nothing, so that shared start-up code runs in any phase.
  return actor::DomainHandle(std::string(name), nullptr, nullptr);
}
Status InitContext::RegisterLoop(std::string_view name, actor::HandlerMode) {
  return Fail(RefusedOnInit(Op(kOpRegisterLoop, name)));
}
Status InitContext::RegisterSizedLoop(std::string_view name, actor::HandlerMode mode, std::size_t) {
  return RegisterLoop(name, mode);
}
Status InitContext::RegisterScript(std::string_view call_id, std::string_view, actor::HandlerMode,
                                   const actor::RegisterOptions&) {
  return Fail(RefusedOnInit(Op(kOpRegisterScript, call_id)));
}
Status InitContext::RegisterTimer(std::string_view call_id, const actor::RegisterOptions&) {
  return Fail(RefusedOnInit(Op(kOpRegisterTimer, call_id)));
}
void InitContext::Unwatch(const actor::RefPtr&) {}
Status InitContext::Watch(const actor::RefPtr&, std::vector<actor::WatchKind>) { return Fail(RefusedOnInit(kOpWatch)); }

// ---------------------------------------------------------------------------
// Stop context

namespace {

// The planner of every stopping actor: it refuses everything and holds no
// state, so one serves them all rather than one made for each OnStop and
// OnDestroy. Never freed: a context kept past the end of the process's
// statics may still hand it out.
const actor::PlannerPtr& TheStoppedPlanner() {
  static const actor::PlannerPtr* planner = new actor::PlannerPtr(std::make_shared<StoppedPlanner>());
  return *planner;
}

}  // namespace

StopContext::StopContext(Cell& cell)
    : StartContext(cell, std::string_view(), nullptr, /*plans=*/false), stopped_planner_(TheStoppedPlanner()) {}

Status StopContext::After(concurrency::Duration, std::string_view call_id, const zs::Any&) {
  return Fail(RefusedOnStop(Op(kOpAfter, call_id)));
}
Status StopContext::AttachComponent(std::string_view name, std::uint64_t, const zs::Any&,
                                    const actor::RegisterOptions&) {
  return Fail(RefusedOnStop(Op(kOpAttachComponent, name)));
}
Status StopContext::Destroy(const actor::RefPtr&) { return Fail(RefusedOnStop(kOpDestroy)); }
Status StopContext::EmitEvent(std::string_view kind, const zs::Any&) { return Fail(EmitAfterStop(kind)); }
actor::PlannerPtr StopContext::Planner() { return stopped_planner_; }
Status StopContext::Register(std::string_view call_id, actor::Handler, const actor::RegisterOptions&) {
  return Fail(RefusedOnStop(Op(kOpRegister, call_id)));
}
actor::DomainHandle StopContext::RegisterDomain(std::string_view name) {
  return actor::DomainHandle(std::string(name), nullptr, nullptr);
}
Status StopContext::RegisterLoop(std::string_view name, actor::HandlerMode) {
  return Fail(RefusedOnStop(Op(kOpRegisterLoop, name)));
}
Status StopContext::RegisterSizedLoop(std::string_view name, actor::HandlerMode mode, std::size_t) {
  return RegisterLoop(name, mode);
}
Status StopContext::RegisterScript(std::string_view call_id, std::string_view, actor::HandlerMode,
                                   const actor::RegisterOptions&) {
  return Fail(RefusedOnStop(Op(kOpRegisterScript, call_id)));
}
Status StopContext::RegisterTimer(std::string_view call_id, const actor::RegisterOptions&) {
  return Fail(RefusedOnStop(Op(kOpRegisterTimer, call_id)));
}
Result<actor::RefPtr> StopContext::Spawn(const actor::Props&, std::string_view name) {
  return Fail(RefusedOnStop(Op(kOpSpawn, name)));
}
Status StopContext::Stop(const actor::RefPtr&) { return Fail(RefusedOnStop(kOpStop)); }
void StopContext::Unwatch(const actor::RefPtr&) {}
Status StopContext::Watch(const actor::RefPtr&, std::vector<actor::WatchKind>) { return Fail(RefusedOnStop(kOpWatch)); }

// ---------------------------------------------------------------------------
// Call context

namespace {

// `life` as the actor lifecycle of `cell` that keeps the cell's anchor
// alive; null when it is something else.
const ActorLifecycle* KeepingAnchor(const Cell& cell, const concurrency::ContextPtr& life) {
  if (!life || !cell.Anchor() || typeid(*life) != typeid(ActorLifecycle)) return nullptr;
  const auto* actor = static_cast<const ActorLifecycle*>(life.get());
  return actor->Anchor() == cell.Anchor().get() ? actor : nullptr;
}

}  // namespace

// Built from the call's environment in place: a context is made for every
// call, and each copy into a parameter and move on costs on every call.
CallContext::CallContext(Cell& cell, std::string_view call_id, actor::RefPtr caller, const id::Identity& identity,
                         const concurrency::ContextPtr& actor_lifecycle, id::CorID cor)
    : CallContext(cell, call_id, std::move(caller), identity, actor_lifecycle, cor,
                  KeepingAnchor(cell, actor_lifecycle)) {}

CallContext::CallContext(Cell& cell, std::string_view call_id, actor::RefPtr caller, const id::Identity& identity,
                         const concurrency::ContextPtr& actor_lifecycle, id::CorID cor,
                         const ActorLifecycle* keeping_anchor)
    : StartContext(cell,
                   keeping_anchor != nullptr
                       ? std::shared_ptr<const Cell::ContextAnchor>(actor_lifecycle, cell.Anchor().get())
                       : cell.Anchor(),
                   call_id, std::move(caller), /*plans=*/true),
      identity_(identity),
      cor_(cor),
      parent_(keeping_anchor != nullptr ? nullptr : actor_lifecycle),
      borrowed_parent_(keeping_anchor) {}

concurrency::ContextPtr CallContext::Lifecycle() {
  std::lock_guard lk(life_mu_);
  if (!life_) {
    // Nobody has seen the lifecycle yet, so ending it here (its parent
    // ended, or the call was cancelled) runs no callback under the lock.
    concurrency::ContextPtr parent =
        borrowed_parent_ != nullptr ? concurrency::ContextPtr(AnchorRef(), borrowed_parent_) : std::move(parent_);
    auto life = std::make_shared<CallLifecycle>();
    life->Start(std::move(parent), life);
    if (cancelled_) life->Cancel(concurrency::kCanceled);
    life_ = std::move(life);
  }
  return life_;
}

void CallContext::Cancel() {
  std::shared_ptr<CallLifecycle> life;
  {
    std::lock_guard lk(life_mu_);
    if (cancelled_) return;
    cancelled_ = true;
    if (!life_) return;
    life = life_;
  }
  // Outside the lock: the lifecycle's Done callbacks may call back in here.
  life->Cancel(concurrency::kCanceled);
}

void CallContext::CancelCall(id::CorID cor) {
  if (cor == cor_) Cancel();
}

Status CallContext::RegisterEventKind(std::string_view kind, const zs::Any&, const actor::RegisterOptions&) {
  return Fail(RegisterAfterStart(kOpRegisterEventKind, kind));
}
Status CallContext::RegisterLoop(std::string_view name, actor::HandlerMode) {
  return Fail(RegisterAfterStart(kOpRegisterLoop, name));
}
Status CallContext::RegisterSizedLoop(std::string_view name, actor::HandlerMode mode, std::size_t) {
  return RegisterLoop(name, mode);
}
Status CallContext::RegisterTimer(std::string_view call_id, const actor::RegisterOptions&) {
  return Fail(RegisterAfterStart(kOpRegisterTimer, call_id));
}

// ---------------------------------------------------------------------------
// Construction

actor::ContextPtr NewStartContext(const std::shared_ptr<Cell>& cell) { return NewStartContext(*cell); }

actor::ContextPtr NewStartContext(Cell& cell) {
  return std::make_shared<StartContext>(cell, std::string_view(), nullptr);
}

actor::ContextPtr NewInitContext(Cell& cell) { return std::make_shared<InitContext>(cell); }

actor::ContextPtr NewStopContext(Cell& cell) { return std::make_shared<StopContext>(cell); }

actor::ContextPtr NewInitContext(const std::shared_ptr<Cell>& cell) { return NewInitContext(*cell); }

actor::ContextPtr NewStopContext(const std::shared_ptr<Cell>& cell) { return NewStopContext(*cell); }

namespace {

// Memory for call contexts, kept by each thread for its next ones: a cell
// makes one context per call, and the allocator's own path for a block of
// this size costs more than the rest of the context. A block is given back
// only when std::shared_ptr gives it back, once the last reference to the
// context, weak ones included, is gone: a block here never holds a context
// anyone can still reach, so a late weak reference to an ended call finds
// it expired, never another call. A block freed on another thread than the
// one that made it stays with the thread that freed it.
class ContextBlocks {
 public:
  // Enough for the calls of a run in flight at once; more go back to the
  // allocator.
  static constexpr std::size_t kKept = 32;

  ContextBlocks() { state_ = State::kAlive; }
  ~ContextBlocks() {
    state_ = State::kGone;
    for (void* block : kept_) ::operator delete(block);
  }
  ContextBlocks(const ContextBlocks&) = delete;
  ContextBlocks& operator=(const ContextBlocks&) = delete;

  // A block of `size` bytes (every block of one thread has the one size the
  // allocator below asks for).
  static void* Take(std::size_t size) {
    if (state_ != State::kGone) {
      ContextBlocks& mine = Mine();
      if (mine.size_ == size && !mine.kept_.empty()) {
        void* block = mine.kept_.back();
        mine.kept_.pop_back();
        return block;
      }
    }
    return ::operator new(size);
  }
  static void Give(void* block, std::size_t size) noexcept {
    // Past this thread's end (its blocks freed) a block goes back at once.
    if (state_ != State::kGone) {
      ContextBlocks& mine = Mine();
      if ((mine.size_ == 0 || mine.size_ == size) && mine.kept_.size() < kKept) {
        mine.size_ = size;
        mine.kept_.push_back(block);  // room reserved: never throws
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  static ContextBlocks& Mine() {
    thread_local ContextBlocks blocks;
    return blocks;
  }

  // Whether this thread's blocks were made, and whether they were freed
  // already (at the thread's end); plain data, so it outlives them.
  enum class State : unsigned char { kUnused, kAlive, kGone };
  static thread_local State state_;
  std::size_t size_ = 0;
  std::vector<void*> kept_ = Reserved();

  static std::vector<void*> Reserved() {
    std::vector<void*> v;
    v.reserve(kKept);
    return v;
  }
};

thread_local ContextBlocks::State ContextBlocks::state_ = ContextBlocks::State::kUnused;

// Allocates the one block of a call context and its counts from the
// thread's kept blocks.
template <class T>
struct ContextAllocator {
  using value_type = T;
  ContextAllocator() = default;
  template <class U>
  ContextAllocator(const ContextAllocator<U>&) noexcept {}
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  T* allocate(std::size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(ContextBlocks::Take(sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    ContextBlocks::Give(p, sizeof(T));
  }
  template <class U>
  bool operator==(const ContextAllocator<U>&) const noexcept {
    return true;
  }
};

// The caller's cancel frame (also sent when it closes the call or its
// deadline passes) reaches the handler through its context. The cell drops
// the registration when the call ends; it holds the context only weakly.
// The weak reference is made from the strong one: one made as a weak
// reference to the context and then converted to one to its Cancellable
// base locks and lets go of the context on the way (as the standard
// library converts weak references), two more atomic count changes per call.
void RegisterCancel(const std::shared_ptr<CallContext>& ctx, const handler::InvokeEnv& call) {
  if (call.Hooks && call.Frame.CorID != 0) call.Hooks->OnCancel(call, handler::CancellableRef(ctx));
}

}  // namespace

std::shared_ptr<CallContext> MakeCallContext(Cell& cell, const handler::InvokeEnv& call, actor::RefPtr caller,
                                             const concurrency::ContextPtr& actor_lifecycle) {
  // Passed on by reference: the context decides which references it keeps.
  concurrency::ContextPtr cell_lifecycle;
  if (!actor_lifecycle) cell_lifecycle = cell.Lifecycle();
  auto ctx = std::allocate_shared<CallContext>(ContextAllocator<CallContext>(), cell, call.Frame.CallID,
                                               std::move(caller), call.Identity,
                                               actor_lifecycle ? actor_lifecycle : cell_lifecycle, call.Frame.CorID);
  RegisterCancel(ctx, call);
  return ctx;
}

actor::ContextPtr NewCallContext(Cell& cell, const handler::InvokeEnv& call) {
  return MakeCallContext(cell, call, call.Caller, nullptr);
}

std::optional<AttachedComponent> ComponentOf(const actor::ContextPtr& ctx, std::string_view name) {
  actor::Context* at = ctx.get();
  while (at != nullptr) {
    if (auto* start = dynamic_cast<StartContext*>(at)) return start->Component(name);
    auto* wrapper = dynamic_cast<actor::ForwardingContext*>(at);
    at = wrapper != nullptr ? wrapper->Inner().get() : nullptr;
  }
  return std::nullopt;
}

actor::ContextPtr PhaseContextFactory::NewContext(Cell& cell, Phase phase, const handler::InvokeEnv* call) {
  switch (phase) {
    case Phase::kInit: return NewInitContext(cell);
    case Phase::kStop: return NewStopContext(cell);
    case Phase::kCall: {
      static const handler::InvokeEnv kNoCall;
      const handler::InvokeEnv& of = call != nullptr ? *call : kNoCall;
      return MakeCallContext(cell, of, of.Caller, nullptr);
    }
    case Phase::kStart: break;
  }
  return NewStartContext(cell);
}

actor::ContextPtr PhaseContextFactory::NewCallContext(Cell& cell, handler::InvokeEnv& call,
                                                      const concurrency::ContextPtr& actor_lifecycle) {
  // A call awaited by nobody gets no answer once it ran, so the caller's
  // reference moves into the context rather than being copied: the sender's
  // thread writes that reference's count for every call it sends, and a
  // second count taken here made the serving thread fetch it once more per
  // call. Only for a call whose frame names its sender: the cancel
  // registration then finds the caller there.
  const bool take = call.AwaitsNoAnswer && !call.Frame.From.IsZero();
  return MakeCallContext(cell, call, take ? std::move(call.Caller) : call.Caller, actor_lifecycle);
}

std::shared_ptr<ContextFactory> NewContextFactory() { return std::make_shared<PhaseContextFactory>(); }

}  // namespace wendrel::internal::cell
