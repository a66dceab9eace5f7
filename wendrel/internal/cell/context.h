// The contexts a cell hands to its actor, one kind per phase:
//
//   StartContext  OnStart and OnTerminated: every operation
//   InitContext   OnInit: no handler, lane, timer or component registration,
//                 no timers, watches or events; domains are inert; no planner
//   StopContext   OnStop and OnDestroy: as OnInit, and no spawning,
//                 stopping or destroying either; the planner refuses all
//   CallContext   every handler: no event kind, lane or timer registration;
//                 it knows its caller, the caller's identity, and its
//                 Lifecycle ends when the caller cancels (or closes) the
//                 call, as well as when the actor stops
//
// A start context is made afresh for every hook and every call; init and
// stop contexts are start contexts that override only the operations their
// phase treats differently, and so is a call context: each hook and each
// call costs one context object. Refusals return an error and change
// nothing.
//
// Contexts hold their cell weakly: an actor may keep its context (or hand it
// to a task of its own) past the hook or handler that received it. Once the
// actor has been destroyed, operations that would act fail cleanly and reads
// return empty values.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/actor/context.h"
#include "wendrel/actor/forwarding_context.h"
#include "wendrel/internal/cell/call_lifecycle.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/host.h"
#include "wendrel/internal/handler/run.h"
#include "zarvo/base/error.h"

namespace wendrel::internal::cell {

class Cell;

// Codes at the front of the runtime's refusals.
inline constexpr std::string_view kCodeContextStopped = "wendrel.actor.context_stopped";
inline constexpr std::string_view kCodeRegisterAfterStart = "wendrel.event.register_after_start";
inline constexpr std::string_view kCodeEventAfterStop = "wendrel.event.after_stop";
inline constexpr std::string_view kCodeEventInvalidKind = "wendrel.event.invalid_kind";
inline constexpr std::string_view kCodeEventDuplicateKind = "wendrel.event.duplicate_kind";
inline constexpr std::string_view kCodeEventUnknownKind = "wendrel.event.unknown_kind";
inline constexpr std::string_view kCodeEventPayloadMismatch = "wendrel.event.payload_mismatch";
inline constexpr std::string_view kCodeEventNoBus = "wendrel.event.no_bus";

// Fixed failures of context operations.
extern const zarvo::base::Error& kErrAfterNotAvailable;         // "after: not available"
extern const zarvo::base::Error& kErrWatchNotAvailable;         // "watch: not available"
extern const zarvo::base::Error& kErrWatchNilTarget;            // "watch: nil target"
extern const zarvo::base::Error& kErrSpawnNotAvailable;         // "spawn: not available"
extern const zarvo::base::Error& kErrRegisterLoopEmptyName;     // "register loop: empty name"
extern const zarvo::base::Error& kErrRegisterTimerEmptyCallID;  // "register timer: empty callID"
extern const zarvo::base::Error& kErrPureLoopNeedsStateless;    // "pure loop requires stateless mode"
extern const zarvo::base::Error& kErrReplyLoopReserved;         // "reply loop is reserved"
// An operation on a context whose actor has been destroyed.
extern const zarvo::base::Error& kErrActorGone;  // "wendrel/cell: actor is gone"

// The refusal of operation `op` (its name, and its argument where it takes
// one: "Register worker.run") by the init or stop context.
zarvo::base::Error RefusedOnInit(std::string_view op);
zarvo::base::Error RefusedOnStop(std::string_view op);

// Whether `lane` may carry a handler of `mode` on `cell`: any mode on "" and
// "owner", only stateless ones on "pure", nothing on "reply", and on a
// declared lane anything but a stateful handler on a stateless lane.
zarvo::base::Status CheckLoop(const Cell& cell, std::string_view lane, actor::HandlerMode mode);

// What AttachComponent recorded on a context.
struct AttachedComponent {
  std::uint64_t SchemaID = 0;
  zarvo::schema::Any Value;
};

class StartContext : public actor::Context {
 public:
  // A context of `cell` (which must not be null) for a hook (empty call id,
  // no caller) or for one call.
  StartContext(Cell& cell, std::string_view call_id, actor::RefPtr caller);

  zarvo::base::Status After(concurrency::Duration delay, std::string_view call_id,
                            const zarvo::schema::Any& payload) override;
  zarvo::base::Status AttachComponent(std::string_view name, std::uint64_t schema_id, const zarvo::schema::Any& value,
                                      const actor::RegisterOptions& options) override;
  std::string CallID() override;
  actor::RefPtr Caller() override;
  id::ActorID CallerID() override;
  std::vector<actor::RefPtr> Children() override;
  actor::ClockPtr Clock() override;
  actor::CodecPtr Codec() override;
  zarvo::base::Status Destroy(const actor::RefPtr& target) override;
  concurrency::Signal Done() override;
  zarvo::base::Status EmitEvent(std::string_view kind, const zarvo::schema::Any& payload) override;
  zarvo::base::Status EmitSharedEvent(std::string_view kind,
                                      std::shared_ptr<const zarvo::schema::Any> payload) override;
  int EventSubscriberCount(std::string_view kind) override;
  bool HasEventSubscribers(std::string_view kind) override;
  bool HasEventReceivers(std::string_view kind) override;
  id::Identity Identity() override;
  concurrency::ContextPtr Lifecycle() override;
  actor::LoggerPtr Logger() override;
  actor::RefPtr LookupID(const id::ActorID& id) override;
  actor::RefPtr LookupService(std::string_view name) override;
  using actor::Context::MarkFailed;
  zarvo::base::Status MarkFailed(const zarvo::base::Error& cause, const actor::OwnedTargets& owns) override;
  std::string Namespace() override;
  id::ActorID NewID() override;
  actor::RefPtr Parent() override;
  id::ActorID ParentID() override;
  actor::PlannerPtr Planner() override;
  zarvo::base::Status Register(std::string_view call_id, actor::Handler handler,
                               const actor::RegisterOptions& options) override;
  actor::DomainHandle RegisterDomain(std::string_view name) override;
  zarvo::base::Status RegisterEventKind(std::string_view kind, const zarvo::schema::Any& example,
                                        const actor::RegisterOptions& options) override;
  zarvo::base::Status RegisterLoop(std::string_view name, actor::HandlerMode mode) override;
  zarvo::base::Status RegisterSizedLoop(std::string_view name, actor::HandlerMode mode,
                                        std::size_t queue_size) override;
  zarvo::base::Status RegisterScript(std::string_view call_id, std::string_view source, actor::HandlerMode mode,
                                     const actor::RegisterOptions& options) override;
  zarvo::base::Status RegisterTimer(std::string_view call_id, const actor::RegisterOptions& options) override;
  actor::RegistryPtr Resources() override;
  actor::RefPtr Root() override;
  actor::ReaderPtr Schemas() override;
  actor::RefPtr Self() override;
  zarvo::base::Result<actor::RefPtr> Spawn(const actor::Props& props, std::string_view name) override;
  zarvo::base::Status Stop(const actor::RefPtr& target) override;
  zarvo::base::Result<concurrency::CancelFunc> SubscribeEventKind(std::string_view kind,
                                                                  actor::EventCallback callback) override;
  void Unwatch(const actor::RefPtr& target) override;
  zarvo::base::Status Watch(const actor::RefPtr& target, std::vector<actor::WatchKind> kinds) override;

  // The pair AttachComponent last recorded under `name` on this context.
  std::optional<AttachedComponent> Component(std::string_view name) const;

 protected:
  // As above; `plans` false: no planner of the cell's is made (a phase
  // context that hands out its own, or none).
  StartContext(Cell& cell, std::string_view call_id, actor::RefPtr caller, bool plans);
  // As above, holding the cell's anchor through `anchor`, which may share
  // ownership with something that keeps the anchor alive.
  StartContext(Cell& cell, std::shared_ptr<const Cell::ContextAnchor> anchor, std::string_view call_id,
               actor::RefPtr caller, bool plans);
  // The reference through which this context holds its cell's anchor.
  const std::shared_ptr<const Cell::ContextAnchor>& AnchorRef() const { return anchor_; }
  // The cell while it exists and its actor has not been destroyed.
  std::shared_ptr<Cell> Live() const;
  // The cell while it exists (reads keep working after the destruction).
  std::shared_ptr<Cell> Existing() const { return anchor_->cell.lock(); }

 private:
  // Checks an event and publishes it; `make` gives the bus its payload once,
  // when anyone receives it.
  zarvo::base::Status Emit(std::string_view kind, const zarvo::schema::Any& payload,
                           const std::function<std::any()>& make);

  const std::shared_ptr<const Cell::ContextAnchor> anchor_;  // the cell, its done signal, the logger
  const std::string call_id_;
  const actor::RefPtr caller_;
  const actor::PlannerPtr planner_;  // null unless the actor plans
  mutable std::mutex mu_;            // guards components_
  std::map<std::string, AttachedComponent, std::less<>> components_;
};

// The phase contexts are start contexts that refuse what their phase may
// not do: one object each, not a wrapper around a start context of its own.
class InitContext final : public StartContext {
 public:
  explicit InitContext(Cell& cell) : StartContext(cell, std::string_view(), nullptr, /*plans=*/false) {}

  zarvo::base::Status After(concurrency::Duration delay, std::string_view call_id,
                            const zarvo::schema::Any& payload) override;
  zarvo::base::Status AttachComponent(std::string_view name, std::uint64_t schema_id, const zarvo::schema::Any& value,
                                      const actor::RegisterOptions& options) override;
  zarvo::base::Status EmitEvent(std::string_view kind, const zarvo::schema::Any& payload) override;
  // Through EmitEvent, which this phase refuses.
  zarvo::base::Status EmitSharedEvent(std::string_view kind,
                                      std::shared_ptr<const zarvo::schema::Any> payload) override {
    return actor::Context::EmitSharedEvent(kind, std::move(payload));
  }
  actor::PlannerPtr Planner() override;
  zarvo::base::Status Register(std::string_view call_id, actor::Handler handler,
                               const actor::RegisterOptions& options) override;
  actor::DomainHandle RegisterDomain(std::string_view name) override;
  zarvo::base::Status RegisterLoop(std::string_view name, actor::HandlerMode mode) override;
  zarvo::base::Status RegisterSizedLoop(std::string_view name, actor::HandlerMode mode,
                                        std::size_t queue_size) override;
  zarvo::base::Status RegisterScript(std::string_view call_id, std::string_view source, actor::HandlerMode mode,
                                     const actor::RegisterOptions& options) override;
  zarvo::base::Status RegisterTimer(std::string_view call_id, const actor::RegisterOptions& options) override;
  void Unwatch(const actor::RefPtr& target) override;
  zarvo::base::Status Watch(const actor::RefPtr& target, std::vector<actor::WatchKind> kinds) override;
};

class StopContext final : public StartContext {
 public:
  explicit StopContext(Cell& cell);

  zarvo::base::Status After(concurrency::Duration delay, std::string_view call_id,
                            const zarvo::schema::Any& payload) override;
  zarvo::base::Status AttachComponent(std::string_view name, std::uint64_t schema_id, const zarvo::schema::Any& value,
                                      const actor::RegisterOptions& options) override;
  zarvo::base::Status Destroy(const actor::RefPtr& target) override;
  zarvo::base::Status EmitEvent(std::string_view kind, const zarvo::schema::Any& payload) override;
  // Through EmitEvent, which this phase refuses.
  zarvo::base::Status EmitSharedEvent(std::string_view kind,
                                      std::shared_ptr<const zarvo::schema::Any> payload) override {
    return actor::Context::EmitSharedEvent(kind, std::move(payload));
  }
  actor::PlannerPtr Planner() override;
  zarvo::base::Status Register(std::string_view call_id, actor::Handler handler,
                               const actor::RegisterOptions& options) override;
  actor::DomainHandle RegisterDomain(std::string_view name) override;
  zarvo::base::Status RegisterLoop(std::string_view name, actor::HandlerMode mode) override;
  zarvo::base::Status RegisterSizedLoop(std::string_view name, actor::HandlerMode mode,
                                        std::size_t queue_size) override;
  zarvo::base::Status RegisterScript(std::string_view call_id, std::string_view source, actor::HandlerMode mode,
                                     const actor::RegisterOptions& options) override;
  zarvo::base::Status RegisterTimer(std::string_view call_id, const actor::RegisterOptions& options) override;
  zarvo::base::Result<actor::RefPtr> Spawn(const actor::Props& props, std::string_view name) override;
  zarvo::base::Status Stop(const actor::RefPtr& target) override;
  void Unwatch(const actor::RefPtr& target) override;
  zarvo::base::Status Watch(const actor::RefPtr& target, std::vector<actor::WatchKind> kinds) override;

 private:
  const actor::PlannerPtr stopped_planner_;
};

class CallContext final : public StartContext, public handler::Cancellable {
 public:
  // The context of one call of `cell`. Its Lifecycle is a child of
  // `actor_lifecycle` (the actor's lifecycle when the call began) that also
  // ends on Cancel.
  CallContext(Cell& cell, std::string_view call_id, actor::RefPtr caller, const id::Identity& identity,
              const concurrency::ContextPtr& actor_lifecycle, id::CorID cor = 0);

  id::Identity Identity() override { return identity_; }
  concurrency::ContextPtr Lifecycle() override;
  zarvo::base::Status RegisterEventKind(std::string_view kind, const zarvo::schema::Any& example,
                                        const actor::RegisterOptions& options) override;
  zarvo::base::Status RegisterLoop(std::string_view name, actor::HandlerMode mode) override;
  zarvo::base::Status RegisterSizedLoop(std::string_view name, actor::HandlerMode mode,
                                        std::size_t queue_size) override;
  zarvo::base::Status RegisterTimer(std::string_view call_id, const actor::RegisterOptions& options) override;

  // Ends the call's lifecycle; later calls do nothing. Safe from any thread.
  void Cancel() override;
  // As Cancel, when `cor` is the call this context serves.
  void CancelCall(id::CorID cor) override;

 private:
  CallContext(Cell& cell, std::string_view call_id, actor::RefPtr caller, const id::Identity& identity,
              const concurrency::ContextPtr& actor_lifecycle, id::CorID cor, const ActorLifecycle* keeping_anchor);

  const id::Identity identity_;
  const id::CorID cor_;  // the call served
  friend std::shared_ptr<CallContext> MakeCallContext(Cell& cell, const handler::InvokeEnv& call, actor::RefPtr caller,
                                                      const concurrency::ContextPtr& actor_lifecycle);

  // Most handlers never look at their lifecycle, so it is made and started
  // (linked to the actor's) on first use; a Cancel that comes first is
  // remembered. It is an object of its own, not a member: a member would
  // need a weak reference from the context to itself to be handed out, two
  // more atomic count changes on every call, and a context whose only
  // reference is its holder's is freed without any.
  std::mutex life_mu_;  // guards parent_, life_ and cancelled_
  // The parent until the lifecycle starts: held here, or, when it is the
  // cell's actor lifecycle (which keeps the cell's anchor), through the
  // anchor reference, `borrowed_parent_` pointing at it. One reference
  // rather than two, counted up and down for every call. Fixed once made.
  concurrency::ContextPtr parent_;
  const concurrency::Context* const borrowed_parent_;
  bool cancelled_ = false;
  std::shared_ptr<CallLifecycle> life_;  // null until started; then fixed
};

// The contexts of each phase, for a cell that exists.
actor::ContextPtr NewStartContext(Cell& cell);
actor::ContextPtr NewStartContext(const std::shared_ptr<Cell>& cell);
actor::ContextPtr NewInitContext(Cell& cell);
actor::ContextPtr NewInitContext(const std::shared_ptr<Cell>& cell);
actor::ContextPtr NewStopContext(Cell& cell);
actor::ContextPtr NewStopContext(const std::shared_ptr<Cell>& cell);
// The context of one call. Its Lifecycle is a child of the actor's that
// ends when the caller's cancel frame for the call arrives (registered
// through the environment's hooks, for calls that have a correlation id).
actor::ContextPtr NewCallContext(Cell& cell, const handler::InvokeEnv& call);
inline actor::ContextPtr NewCallContext(const std::shared_ptr<Cell>& cell, const handler::InvokeEnv& call) {
  return NewCallContext(*cell, call);
}

// What AttachComponent recorded under `name` on `ctx` or on the start
// context it wraps.
std::optional<AttachedComponent> ComponentOf(const actor::ContextPtr& ctx, std::string_view name);

// The cell's context seam: hands out the context of each phase.
class PhaseContextFactory final : public ContextFactory {
 public:
  actor::ContextPtr NewContext(Cell& cell, Phase phase, const handler::InvokeEnv* call) override;
  // A call context that ends with `actor_lifecycle` when one is given. It
  // takes the caller's reference out of a call awaited by nobody that names
  // its sender (see the definition).
  actor::ContextPtr NewCallContext(Cell& cell, handler::InvokeEnv& call,
                                   const concurrency::ContextPtr& actor_lifecycle) override;
};

std::shared_ptr<ContextFactory> NewContextFactory();

}  // namespace wendrel::internal::cell
