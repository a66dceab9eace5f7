/*
 * Checks what an actor's context allows, refuses and reports in each phase: init, start, call and
 * stop. Most tests build a context directly on a TestCell and compare exact error texts, then look
 * at the cell, the fake host, the bus or the event records for what did or did not change. The
 * later tests run a live actor and send it calls, cancels and an idle message, to follow how a
 * call's context and its lifecycle begin, end and outlast the call. Those handlers run on the
 * cell's own threads, so they share results with the test under a mutex and keep in step with it
 * through signals and awaited replies.
 */
#include "wendrel/internal/cell/context.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/internal/cell/testing/context_fakes.h"
#include "wendrel/internal/cell/context_tasks.h"

namespace ctest {
// The event payload of the tests below, a record type so that a value, a shared pointer to it and
// a plain number count as three different types.
struct Progress {
  std::int64_t Done = 0;
};
// The schema name joins "ctest" and the record's name; the mismatch texts below expect it as
// ctest.Progress.
ZARVO_RECORD(Progress, "ctest", ZARVO_FIELD(Done, "Done", ""));
}  // namespace ctest

namespace wendrel::internal::cell {
namespace {

using namespace testing;  // NOLINT: the test doubles
using actor::ContextPtr;

// Taking the full ContextPtr makes this a stateful handler, which the lane checks below rely on; a
// handler that takes a PureContextPtr is stateless.
zb::Status Noop(actor::ContextPtr) { return {}; }

// A success reads as "ok", so an operation that should have failed shows up as a plain text
// difference.
std::string TextOf(const zb::Status& st) { return st ? "ok" : st.error().Text(); }

// ---------------------------------------------------------------------------
// What each phase refuses

struct RefusalCase {
  const char* name;
  // A plain function pointer that takes only the cell. A call context also needs an InvokeEnv, so
  // its rows go through MakeCall.
  ContextPtr (*make)(const std::shared_ptr<Cell>&);
  std::function<zb::Status(const ContextPtr&)> op;
  std::string want;
  // The code the error must carry, checked apart from the text even though the text begins with
  // it.
  std::string_view code;
};

// The call environment is empty: no caller, no identity and no call id. Tests that need those
// build their own.
ContextPtr MakeCall(const std::shared_ptr<Cell>& cell) { return NewCallContext(cell, handler::InvokeEnv{}); }

TEST(PhaseContexts, RefusalsCarryTheirExactTexts) {
  // Serves the stop rows as well: both phases refuse with the same code, and only the end of the
  // text names the phase. Emitting after stop is the exception and has a code of its own.
  const std::string init = "wendrel.actor.context_stopped: ";
  const std::string after_start = "wendrel.event.register_after_start: ";
  // The expected texts are part of the contract. Both emit operations report themselves as
  // "EmitEvent", and the call rows quote the name while the init and stop rows do not.
  const RefusalCase cases[] = {
      {"init Register", NewInitContext, [](auto c) { return c->Register("job.run", Noop); },
       init + "Register job.run on init context", kCodeContextStopped},
      {"init RegisterScript", NewInitContext,
       [](auto c) { return c->RegisterScript("job.run", "x", actor::kStateful); },
       init + "RegisterScript job.run on init context", kCodeContextStopped},
      {"init RegisterLoop", NewInitContext, [](auto c) { return c->RegisterLoop("batch", actor::kStateful); },
       init + "RegisterLoop batch on init context", kCodeContextStopped},
      {"init RegisterTimer", NewInitContext, [](auto c) { return c->RegisterTimer("job.tick"); },
       init + "RegisterTimer job.tick on init context", kCodeContextStopped},
      {"init EmitEvent", NewInitContext, [](auto c) { return c->EmitEvent("done", zs::Any(1)); },
       init + "EmitEvent done on init context", kCodeContextStopped},
      {"init EmitSharedEvent", NewInitContext,
       [](auto c) { return c->EmitSharedEvent("done", std::make_shared<const zs::Any>(1)); },
       init + "EmitEvent done on init context", kCodeContextStopped},
      {"init AttachComponent", NewInitContext, [](auto c) { return c->AttachComponent("Title", 1, zs::Any()); },
       init + "AttachComponent Title on init context", kCodeContextStopped},
      {"init After", NewInitContext, [](auto c) { return c->After(std::chrono::seconds(1), "job.tick", {}); },
       init + "After job.tick on init context", kCodeContextStopped},
      {"init Watch", NewInitContext, [](auto c) { return c->Watch(NewRef(), {}); }, init + "Watch on init context",
       kCodeContextStopped},
      {"stop Register", NewStopContext, [](auto c) { return c->Register("job.run", Noop); },
       init + "Register job.run on stopped context", kCodeContextStopped},
      {"stop RegisterTimer", NewStopContext, [](auto c) { return c->RegisterTimer("job.tick"); },
       init + "RegisterTimer job.tick on stopped context", kCodeContextStopped},
      {"stop Spawn", NewStopContext, [](auto c) { return StatusOf(c->Spawn(actor::Props(), "worker")); },
       init + "Spawn worker on stopped context", kCodeContextStopped},
      {"stop Stop", NewStopContext, [](auto c) { return c->Stop(NewRef()); }, init + "Stop on stopped context",
       kCodeContextStopped},
      {"stop Destroy", NewStopContext, [](auto c) { return c->Destroy(NewRef()); }, init + "Destroy on stopped context",
       kCodeContextStopped},
      {"stop Watch", NewStopContext, [](auto c) { return c->Watch(NewRef(), {}); }, init + "Watch on stopped context",
       kCodeContextStopped},
      {"stop EmitEvent", NewStopContext, [](auto c) { return c->EmitEvent("done", zs::Any(1)); },
       "wendrel.event.after_stop: EmitEvent done on stopped context", kCodeEventAfterStop},
      {"stop EmitSharedEvent", NewStopContext,
       [](auto c) { return c->EmitSharedEvent("done", std::make_shared<const zs::Any>(1)); },
       "wendrel.event.after_stop: EmitEvent done on stopped context", kCodeEventAfterStop},
      {"call RegisterEventKind", MakeCall, [](auto c) { return c->RegisterEventKind("progress", zs::Any(1)); },
       after_start + "RegisterEventKind \"progress\" must be called from OnStart, not a request handler",
       kCodeRegisterAfterStart},
      {"call RegisterLoop", MakeCall, [](auto c) { return c->RegisterLoop("batch", actor::kStateful); },
       after_start + "RegisterLoop \"batch\" must be called from OnStart, not a request handler",
       kCodeRegisterAfterStart},
      {"call RegisterTimer", MakeCall, [](auto c) { return c->RegisterTimer("job.tick"); },
       after_start + "RegisterTimer \"job.tick\" must be called from OnStart, not a request handler",
       kCodeRegisterAfterStart},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own cell, so no row depends on what an earlier one registered.
    TestCell t;
    const zb::Status st = c.op(c.make(t.cell));
    // Must stop the test on success, since the next lines read the error.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(st.error().Code(), c.code);
  }
}

TEST(PhaseContexts, RefusalsChangeNothing) {
  TestCell t;
  (void)NewInitContext(t.cell)->Register("job.run", Noop);
  (void)MakeCall(t.cell)->RegisterEventKind("progress", zs::Any(1));
  (void)NewStopContext(t.cell)->Watch(NewRef(), {});
  // The handler table may be null when nothing was registered, so it is tested before the lookup.
  EXPECT_FALSE(t.cell->Handlers() && t.cell->Handlers()->Lookup("job.run"));
  EXPECT_TRUE(t.cell->Registered().EventMeta().empty());
  // A Watch that went through would have sent an envelope to its target.
  EXPECT_TRUE(t.host->Delivered().empty());
}

TEST(PhaseContexts, WhatEachPhaseAllows) {
  TestCell t;
  // A handler may add handlers; init and stop may declare event kinds.
  EXPECT_TRUE(MakeCall(t.cell)->Register("job.run", Noop));
  // The same operation is refused on a call context, so what counts is the phase and not whether
  // the actor has started.
  EXPECT_TRUE(NewInitContext(t.cell)->RegisterEventKind("started", zs::Any(1)));
  EXPECT_TRUE(NewStopContext(t.cell)->RegisterEventKind("stopped", zs::Any(1)));
  // Spawning is fine while initialising.
  auto child = NewInitContext(t.cell)->Spawn(actor::Props(), "worker");
  ASSERT_TRUE(child);
  // The result can succeed and still hold a null reference, so both are checked.
  EXPECT_NE(*child, nullptr);
  // Unwatch in the stop phase quietly does nothing.
  NewStopContext(t.cell)->Unwatch(NewRef());
  // On a start context Unwatch sends an envelope to its target; here the host must have seen
  // nothing, from the unwatch or from the steps before it.
  EXPECT_TRUE(t.host->Delivered().empty());
}

TEST(PhaseContexts, DomainsOfInitAndStopAreInert) {
  TestCell t;
  using Make = ContextPtr (*)(Cell&);
  // Naming the pointer type picks the overload that takes a Cell&; the refusal table above uses
  // the one that takes a shared pointer.
  for (Make make : {Make{NewInitContext}, Make{NewStopContext}}) {
    actor::DomainHandle handle = make(*t.cell)->RegisterDomain("files");
    EXPECT_EQ(handle.Name(), "files");
    // Success here means only that nothing failed. On a start context the same call would record
    // "files" as a service, and the checks after the loop show that it does not.
    EXPECT_TRUE(handle.Expose());
    EXPECT_TRUE(handle.ExposeChildren());
  }
  EXPECT_TRUE(t.cell->Registered().Domains().empty());
  EXPECT_TRUE(t.cell->Registered().Services().empty());
  EXPECT_TRUE(t.host->Services().empty());
}

TEST(PhaseContexts, PlannerAndIdentityByPhase) {
  // Two actors, one with a planner in its props and one without, to tell the effect of the phase
  // from that of the props.
  TestCell planning({.props = actor::Props().WithPlanner()});
  TestCell plain;
  EXPECT_NE(NewStartContext(planning.cell)->Planner(), nullptr);
  EXPECT_NE(MakeCall(planning.cell)->Planner(), nullptr);
  // The props ask for a planner, but the init phase does not hand one out.
  EXPECT_EQ(NewInitContext(planning.cell)->Planner(), nullptr);
  EXPECT_EQ(MakeCall(plain.cell)->Planner(), nullptr);

  // The stop phase hands out a planner even for an actor without one in its props. It is there to
  // refuse: each operation tried below fails with its own name in the text.
  actor::PlannerPtr stopped = NewStopContext(plain.cell)->Planner();
  ASSERT_NE(stopped, nullptr);
  auto target = NewRef();
  // The refusal arrives through the awaited result, so a caller handles it like any other failed
  // call; Plan further down returns its error directly.
  zb::Result<zs::Any> call = stopped->Call(concurrency::Background(), target, "x.y", {}).Await();
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().Text(), "wendrel.actor.context_stopped: Call on stopped context");
  zb::Result<zs::Any> stream = stopped->Stream(concurrency::Background(), target, "x.y", {}, nullptr).Await();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().Text(), "wendrel.actor.context_stopped: Stream on stopped context");
  auto node = stopped->Plan(target, "x.y", {});
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Text(), "wendrel.actor.context_stopped: Plan on stopped context");

  // Filled in by hand with what a real call would bring, so that each accessor has a known value
  // to return.
  handler::InvokeEnv env;
  env.Identity.Role = id::Role("admin");
  env.Identity.Subject = "ana";
  env.Frame.CallID = "job.run";
  env.Caller = NewRef();
  ContextPtr call_ctx = NewCallContext(plain.cell, env);
  EXPECT_EQ(call_ctx->Identity(), env.Identity);
  EXPECT_EQ(call_ctx->CallID(), "job.run");
  // A context hands out references bound to its actor: the same actor, by id.
  ASSERT_NE(call_ctx->Caller(), nullptr);
  EXPECT_EQ(call_ctx->Caller()->ID(), env.Caller->ID());
  // The ids alone name the same actors, without the references.
  EXPECT_EQ(call_ctx->CallerID(), env.Caller->ID());
  EXPECT_EQ(call_ctx->ParentID(), plain.parent->ID());
  // Two zero ids would also compare equal, so this makes sure that the line before compared a real
  // parent.
  EXPECT_FALSE(call_ctx->ParentID().IsZero());
  // No call stands behind an init or stop context, so the caller and the identity read as zero
  // values.
  EXPECT_TRUE(NewInitContext(plain.cell)->CallerID().IsZero());
  EXPECT_TRUE(NewInitContext(plain.cell)->Identity().IsZero());
  EXPECT_TRUE(NewStopContext(plain.cell)->Identity().IsZero());
}

// Components live in the context and not in the cell: a second call context on the same cell finds
// nothing under "Title".
TEST(PhaseContexts, AttachedComponentsBelongToTheirContext) {
  TestCell t;
  ContextPtr one = MakeCall(t.cell);
  ASSERT_TRUE(one->AttachComponent("Title", 9, zs::Any(std::string("draft"))));
  auto got = ComponentOf(one, "Title");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SchemaID, 9u);
  EXPECT_EQ(*got->Value.Get<std::string>(), "draft");
  EXPECT_FALSE(ComponentOf(MakeCall(t.cell), "Title"));
}

// ---------------------------------------------------------------------------
// Lanes

TEST(StartContext, LaneRegistrations) {
  TestCell t;
  ContextPtr ctx = NewStartContext(t.cell);
  // Accepted but without effect: the owner lane already exists, so the stateless mode asked for
  // here is not recorded.
  EXPECT_TRUE(ctx->RegisterLoop("owner", actor::kStateless));
  EXPECT_FALSE(t.cell->LoopMode("owner"));
  // Unlike "owner", the name "reply" is refused outright.
  EXPECT_EQ(TextOf(ctx->RegisterLoop("reply", actor::kStateful)), "register loop \"reply\": reply loop is reserved");
  EXPECT_EQ(TextOf(ctx->RegisterLoop("", actor::kStateful)), "register loop: empty name");
  // The first declaration of a lane fixes its mode.
  ASSERT_TRUE(ctx->RegisterLoop("batch", actor::kStateless));
  // Asking for another mode succeeds as well, so the return value does not tell the caller that
  // the lane kept its first mode.
  ASSERT_TRUE(ctx->RegisterLoop("batch", actor::kStateful));
  EXPECT_EQ(t.cell->LoopMode("batch"), actor::kStateless);

  // A stateful handler on a stateless lane is refused, but stays registered.
  EXPECT_EQ(TextOf(ctx->Register("job.run", Noop, {actor::WithLoop("batch")})),
            "register \"job.run\": loop \"batch\" mode mismatch: handler is stateful, loop is stateless");
  EXPECT_TRUE(t.cell->Handlers()->Lookup("job.run"));
  // A lane must be declared before a handler may name it.
  EXPECT_EQ(TextOf(ctx->Register("job.other", Noop, {actor::WithLoop("nowhere")})),
            "register \"job.other\": loop \"nowhere\" is not registered");

  ASSERT_TRUE(ctx->RegisterTimer("job.tick"));
  // With no lane given, "owner" is recorded. TimerLane treats that as no preference and goes on to
  // ask the handler for its lane.
  EXPECT_EQ(t.cell->Registered().TimerMeta("job.tick")->Loop, "owner");
  // Without a mode option the timer does not count as stateless, which the pure lane demands.
  EXPECT_EQ(TextOf(ctx->RegisterTimer("job.tock", {actor::WithLoop("pure")})),
            "register timer \"job.tock\": pure loop requires stateless mode");
  // A refused timer leaves no record, whereas the refused handler job.run above stayed in the
  // table.
  EXPECT_FALSE(t.cell->Registered().TimerMeta("job.tock"));
  EXPECT_EQ(TextOf(ctx->RegisterTimer("")), "register timer: empty callID");
}

// ---------------------------------------------------------------------------
// Events

TEST(StartContext, EventKindRegistrationAndEmitChecks) {
  TestCell t;
  ContextPtr ctx = NewStartContext(t.cell);
  // The example value's type is what later emits are compared with; its content plays no part in
  // the checks here.
  ASSERT_TRUE(ctx->RegisterEventKind("progress", zs::Any(ctest::Progress{})));
  // A second registration is refused even with the same type, so registering a kind is not
  // repeatable.
  EXPECT_EQ(TextOf(ctx->RegisterEventKind("progress", zs::Any(ctest::Progress{}))),
            "wendrel.event.duplicate_kind: event kind \"progress\" already registered");
  EXPECT_EQ(TextOf(ctx->RegisterEventKind("", zs::Any(1))), "wendrel.event.invalid_kind: event kind must not be empty");
  // An empty Any has no type to compare emits with, so it cannot serve as the example.
  EXPECT_EQ(TextOf(ctx->RegisterEventKind("empty", zs::Any())),
            "register event kind \"empty\": example value must not be nil");

  EXPECT_EQ(TextOf(ctx->EmitEvent("unknown", zs::Any(1))),
            "wendrel.event.unknown_kind: event kind \"unknown\" not registered on actor ns");
  // An empty payload gets a text of its own, apart from that for a value of the wrong type.
  EXPECT_EQ(TextOf(ctx->EmitEvent("progress", zs::Any())),
            "wendrel.event.payload_mismatch: event \"progress\" payload must not be nil");
  // No conversion: a reference to the record is not the record.
  const zs::Any pointer(std::make_shared<ctest::Progress>());
  EXPECT_EQ(TextOf(ctx->EmitEvent("progress", pointer)),
            "wendrel.event.payload_mismatch: event \"progress\" registered as ctest.Progress, emit got "
            "*ctest.Progress");
}

TEST(StartContext, EmitEventPublishesAndRecords) {
  TestCell t;
  ContextPtr ctx = NewStartContext(t.cell);
  ASSERT_TRUE(ctx->RegisterEventKind("progress", zs::Any(ctest::Progress{})));
  // Records "jobs" among the actor's services. The event then carries that name, and this is how
  // the subscription by service gets to see it.
  ASSERT_TRUE(NewDomainHandle(t.cell, "jobs").Expose());
  const std::string me = t.self->ID().String();
  auto [by_instance, cancel1] = t.bus->SubscribeByInstance(me, "progress", {});
  auto [by_service, cancel2] = t.bus->SubscribeByService("jobs", "progress", {});
  auto [by_kind, cancel3] = t.bus->SubscribeByKind("progress", {});
  // Subscriptions by kind alone are not counted.
  EXPECT_EQ(ctx->EventSubscriberCount("progress"), 2);
  EXPECT_TRUE(ctx->HasEventSubscribers("progress"));
  EXPECT_FALSE(ctx->HasEventSubscribers("other"));
  EXPECT_FALSE(ctx->HasEventReceivers("other"));
  EXPECT_TRUE(ctx->HasEventReceivers("progress"));
  // A subscription to the kind alone receives the event all the same.
  auto [kind_only, cancel4] = t.bus->SubscribeByKind("solo", {});
  // The two questions differ for a kind with only a by-kind subscription: there are no subscribers
  // in the counted sense, yet someone would receive the event.
  EXPECT_FALSE(ctx->HasEventSubscribers("solo"));
  EXPECT_TRUE(ctx->HasEventReceivers("solo"));
  cancel4();
  // The answer follows the cancel at once.
  EXPECT_FALSE(ctx->HasEventReceivers("solo"));

  ASSERT_TRUE(ctx->EmitEvent("progress", zs::Any(ctest::Progress{3})));
  // TryPop does not wait, so this also shows that the event is queued by the time EmitEvent
  // returns.
  EnvelopePtr got = by_instance.Ch->TryPop();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ActorId, me);
  EXPECT_EQ(got->Services, std::vector<std::string>{"jobs"});
  // Three layers: the bus carries a std::any, in it lies a zs::Any, and in that the record.
  EXPECT_EQ(std::any_cast<zs::Any>(got->Payload).Get<ctest::Progress>()->Done, 3);
  EXPECT_NE(by_service.Ch->TryPop(), nullptr);
  EXPECT_NE(by_kind.Ch->TryPop(), nullptr);

  auto records = t.events->Recent(t.self->ID(), 0, {}, 0);
  // One record for the emit, however many subscribers received it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Kind, actor::WatchKind::kEventEmitted);
  EXPECT_EQ(records[0].Event, "progress");
  // The time comes from the cell's clock. The test clock was not advanced since the emit, so the
  // two match exactly.
  EXPECT_EQ(records[0].Timestamp, t.clock->Now());
  cancel1();
  cancel2();
  cancel3();
}

TEST(StartContext, EmitSharedEventHandsEverySubscriberTheOneValue) {
  TestCell t;
  ContextPtr ctx = NewStartContext(t.cell);
  ASSERT_TRUE(ctx->RegisterEventKind("progress", zs::Any(ctest::Progress{})));
  const std::string me = t.self->ID().String();
  auto [by_instance, cancel1] = t.bus->SubscribeByInstance(me, "progress", {});
  auto [by_kind, cancel2] = t.bus->SubscribeByKind("progress", {});

  // The emit checks are the same as for a copied value.
  EXPECT_EQ(TextOf(ctx->EmitSharedEvent("progress", nullptr)),
            "wendrel.event.payload_mismatch: event \"progress\" payload must not be nil");
  // The literal 1 is a C++ int, which the schema reports as int32.
  EXPECT_EQ(TextOf(ctx->EmitSharedEvent("progress", std::make_shared<const zs::Any>(1))),
            "wendrel.event.payload_mismatch: event \"progress\" registered as ctest.Progress, emit got int32");
  // Both refused emits must stop before the bus, so the queue is still empty.
  EXPECT_EQ(by_instance.Ch->TryPop(), nullptr);

  auto value = std::make_shared<const zs::Any>(ctest::Progress{4});
  ASSERT_TRUE(ctx->EmitSharedEvent("progress", value));
  for (Subscription* sub : {&by_instance, &by_kind}) {
    EnvelopePtr got = sub->Ch->TryPop();
    ASSERT_NE(got, nullptr);
    // Compares addresses: each subscriber's envelope leads to the very object that was emitted,
    // which is why it is passed as a pointer to const.
    EXPECT_EQ(EventValue(*got), value.get());  // shared, not copied
    EXPECT_EQ(EventValue(*got)->Get<ctest::Progress>()->Done, 4);
  }
  // A copied value reads the same way.
  ASSERT_TRUE(ctx->EmitEvent("progress", zs::Any(ctest::Progress{5})));
  EnvelopePtr copied = by_instance.Ch->TryPop();
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(EventValue(*copied)->Get<ctest::Progress>()->Done, 5);
  // Two emits succeeded, the shared one and the copied one; the two refused ones left no record.
  EXPECT_EQ(t.events->Recent(t.self->ID(), 0, {}, 0).size(), 2u);
  cancel1();
  cancel2();
}

TEST(StartContext, EventsWithoutABus) {
  TestCell t({.with_bus = false});
  ContextPtr ctx = NewStartContext(t.cell);
  // Declaring a kind needs no bus. With the kind known and the payload type right, the missing bus
  // is the only reason left for the refusal that follows.
  ASSERT_TRUE(ctx->RegisterEventKind("progress", zs::Any(1)));
  EXPECT_EQ(TextOf(ctx->EmitEvent("progress", zs::Any(2))), "wendrel.event.no_bus: no event bus wired into cell");
  EXPECT_EQ(TextOf(StatusOf(ctx->SubscribeEventKind("progress", [](const actor::EventEnvelope&) {}))),
            "wendrel.event.no_bus: no event bus wired into cell");
  // A count has no way to report an error, so without a bus it is simply 0.
  EXPECT_EQ(ctx->EventSubscriberCount("progress"), 0);
}

// ---------------------------------------------------------------------------
// Watching, spawning, lookups

TEST(StartContext, WatchAndUnwatchTellTheTarget) {
  TestCell t;
  ContextPtr ctx = NewStartContext(t.cell);
  auto target = NewRef();
  ASSERT_TRUE(ctx->Watch(target, {actor::WatchKind::kTerminated}));
  ctx->Unwatch(target);
  EXPECT_EQ(TextOf(ctx->Watch(nullptr, {})), "watch: nil target");
  auto sent = t.host->Delivered();
  // One envelope each for Watch and Unwatch; the null target was refused before anything was sent.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, target);
  const auto* watch = sent[0].env.Payload.As<actor::Watch>();
  ASSERT_NE(watch, nullptr);
  // The message names the watching actor, so the target knows whom to tell.
  EXPECT_EQ(watch->Watcher, t.self);
  EXPECT_EQ(watch->Kinds, std::vector<actor::WatchKind>{actor::WatchKind::kTerminated});
  ASSERT_NE(sent[1].env.Payload.As<actor::Unwatch>(), nullptr);

  // Without a host, operations that need one fail with a short "not available" and do not crash.
  TestCell alone({.with_host = false});
  ContextPtr lonely = NewStartContext(alone.cell);
  EXPECT_EQ(TextOf(lonely->Watch(target, {})), "watch: not available");
  EXPECT_EQ(TextOf(StatusOf(lonely->Spawn(actor::Props(), "w"))), "spawn: not available");
  EXPECT_EQ(TextOf(lonely->After(std::chrono::seconds(1), "job.tick", {})), "after: not available");
  // Stop is the exception and reports success without a host.
  EXPECT_TRUE(lonely->Stop(target));
}

TEST(StartContext, LookupServicePrefersScopedServices) {
  TestCell t;
  ContextPtr ctx = NewStartContext(t.cell);
  auto global = NewRef();
  auto scoped = NewRef();
  ASSERT_TRUE(t.host->ExposeService(global, "files"));
  // References a context hands out are bound to its actor: compared by id.
  auto id_of = [](const actor::RefPtr& ref) { return ref ? ref->ID() : id::ActorID(); };
  EXPECT_EQ(id_of(ctx->LookupService("files")), global->ID());
  // Both now offer "files". The scoped service wins, and the global one is no longer returned.
  t.host->SetScoped("files", scoped);
  EXPECT_EQ(id_of(ctx->LookupService("files")), scoped->ID());
  EXPECT_EQ(ctx->LookupService("none"), nullptr);

  // With no host, lookup falls back to the cell's registry, and here the very reference that was
  // registered comes back.
  auto registry = service::NewRegistry();
  TestCell local({.with_host = false, .registry = registry});
  ASSERT_TRUE(registry->Register("files", global));
  EXPECT_EQ(NewStartContext(local.cell)->LookupService("files"), global);
}

TEST(StartContext, FallsBackToTheRealClock) {
  // The config sets only the actor's own reference and no clock, so the context has to supply one
  // itself.
  CellConfig c;
  c.self = NewRef();
  auto cell = Cell::New(std::move(c));
  ContextPtr ctx = NewStartContext(cell);
  ASSERT_NE(ctx->Clock(), nullptr);
  EXPECT_TRUE(concurrency::IsRealClock(*ctx->Clock()));
  EXPECT_FALSE(ctx->Clock()->Now().IsZero());
}

// ---------------------------------------------------------------------------
// Contexts kept past their actor

TEST(StartContext, KeptContextFailsCleanlyOnceTheActorIsGone) {
  // Declared outside the block so that it outlives the TestCell. The context does not keep its
  // cell alive; each operation has to notice that the cell is gone.
  ContextPtr kept;
  {
    TestCell t;
    kept = MakeCall(t.cell);
  }
  // Two families of texts: registering, subscribing and emitting speak of a "nil context", while
  // spawning and timers say that the actor is gone.
  EXPECT_EQ(TextOf(kept->Register("job.run", Noop)), "register \"job.run\": nil context");
  EXPECT_EQ(TextOf(StatusOf(kept->SubscribeEventKind("k", [](const actor::EventEnvelope&) {}))),
            "subscribe event kind \"k\": nil context");
  EXPECT_EQ(TextOf(kept->EmitEvent("k", zs::Any(1))), "emit event \"k\": nil context");
  EXPECT_EQ(TextOf(StatusOf(kept->Spawn(actor::Props(), "w"))), "wendrel/cell: actor is gone");
  EXPECT_EQ(TextOf(kept->After(std::chrono::seconds(1), "job.tick", {})), "wendrel/cell: actor is gone");
  // Accessors cannot return an error, so they fall back to a null reference, an empty list or an
  // empty string.
  EXPECT_EQ(kept->Self(), nullptr);
  EXPECT_TRUE(kept->Children().empty());
  EXPECT_EQ(kept->Namespace(), "");
}

TEST(StartContext, KeptContextRefusesOnceTheActorIsDestroyed) {
  ContextPtr kept;
  auto actor = std::make_shared<FnActor>();
  actor->on_start = [&](const ContextPtr& ctx) {
    // Keeps the context that OnStart was given, which in a running actor is how a context comes to
    // be held too long.
    kept = ctx;
    return zb::Status();
  };
  TestCell live({.actor = actor});
  live.Start();
  live.Shutdown();
  ASSERT_TRUE(live.cell->IsStopped());
  EXPECT_EQ(TextOf(kept->Watch(NewRef(), {})), "wendrel/cell: actor is gone");
  // The same text as for a cell that no longer exists, although this one still does and is merely
  // stopped.
  EXPECT_EQ(TextOf(kept->Register("job.run", Noop)), "register \"job.run\": nil context");
  // The cell object is still held by the TestCell, so reading Self works while operations are
  // refused.
  EXPECT_EQ(kept->Self(), live.self);
}

// ---------------------------------------------------------------------------
// A handler's context follows its call

// Records what a blocking handler saw when its context ended.
struct Blocker {
  std::mutex mu;
  // Guarded by mu, and empty until a handler has stored the error, so a handler that did not get
  // that far fails the comparison.
  std::optional<std::string> ended;  // the lifecycle's error
  concurrency::Signal entered;
};

// Builds an actor whose job.wait handler returns only once its lifecycle has ended. The lambdas
// share ownership of the record, so it lives as long as the actor may write to it.
std::shared_ptr<FnActor> BlockingActor(const std::shared_ptr<Blocker>& seen) {
  auto actor = std::make_shared<FnActor>();
  actor->on_start = [seen](const ContextPtr& ctx) {
    return ctx->Register("job.wait", [seen](ContextPtr call) -> zb::Status {
      seen->entered.Notify();
      concurrency::ContextPtr life = call->Lifecycle();
      // Has no time limit: a test that uses this actor must cancel the call or stop the actor, or
      // the handler blocks its lane for good.
      life->Done().Wait();
      std::lock_guard<std::mutex> lk(seen->mu);
      // Read only after the done signal, when the lifecycle has an error to give.
      seen->ended = life->Err()->Text();
      return {};
    });
  };
  return actor;
}

TEST(CallContext, LifecycleEndsWhenTheCallerCancels) {
  auto seen = std::make_shared<Blocker>();
  TestCell t({.actor = BlockingActor(seen)});
  t.Start();
  auto caller = NewRef();
  t.Call(caller, "job.wait", 41);
  // The cancel is meant for a running handler, so the test first waits until the handler has
  // started.
  ASSERT_TRUE(seen->entered.WaitFor(kPatience));
  // A cancel from anybody else is ignored.
  t.Cancel(NewRef(), 41);
  t.Cancel(caller, 41);
  // The reply is sent once the handler has returned, so what the handler recorded is complete when
  // this wait ends.
  auto sent = t.host->WaitDelivered(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].env.Frame.Kind, message::FrameKind::kEnd);
  EXPECT_EQ(sent[0].env.Frame.CorID, 41u);
  {
    std::lock_guard<std::mutex> lk(seen->mu);
    EXPECT_EQ(seen->ended, "context canceled");
  }
  t.Shutdown();
}

TEST(CallContext, CancelBeforeTheLifecycleIsAskedForStillShows) {
  // The handler looks at its lifecycle only after the caller has cancelled
  // and after its own registration has gone: the lifecycle is made late,
  // yet it must have ended already.
  concurrency::Signal entered, cancelled;
  auto seen = std::make_shared<Blocker>();
  auto actor = std::make_shared<FnActor>();
  actor->on_start = [&, seen](const ContextPtr& ctx) {
    return ctx->Register("job.late", [&, seen](ContextPtr call) -> zb::Status {
      entered.Notify();
      // Holds the handler back until the cancel has been handled; if the signal does not come, the
      // handler fails instead of hanging.
      if (!cancelled.WaitFor(kPatience)) return zb::Fail("no cancel");
      concurrency::ContextPtr life = call->Lifecycle();
      std::lock_guard<std::mutex> lk(seen->mu);
      // Tests the signal without waiting for it: the cancel came first, so the lifecycle has to be
      // ended from the moment it is made.
      if (life->Done().IsSet()) seen->ended = life->Err()->Text();
      return {};
    });
  };
  TestCell t({.actor = actor});
  t.Start();
  auto caller = NewRef();
  t.Call(caller, "job.late", 43);
  ASSERT_TRUE(entered.WaitFor(kPatience));
  // The order matters. Cancel comes before the signal, so the handler cannot ask for its lifecycle
  // too early.
  t.Cancel(caller, 43);
  cancelled.Notify();
  auto sent = t.host->WaitDelivered(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].env.Frame.Kind, message::FrameKind::kEnd);
  {
    std::lock_guard<std::mutex> lk(seen->mu);
    EXPECT_EQ(seen->ended, "context canceled");
  }
  t.Shutdown();
}

TEST(CallContext, LifecycleOfACallOutlivesTheCallAndEndsWithTheActor) {
  // A handler may keep its context: the lifecycle asked for after the call
  // returned still belongs to the actor's life at the time of the call.
  std::mutex mu;
  ContextPtr kept;
  concurrency::Signal done;
  auto actor = std::make_shared<FnActor>();
  actor->on_start = [&](const ContextPtr& ctx) {
    return ctx->Register("job.keep", [&](ContextPtr call) -> zb::Status {
      std::lock_guard<std::mutex> lk(mu);
      kept = call;
      done.Notify();
      return {};
    });
  };
  TestCell t({.actor = actor});
  t.Start();
  t.Call(NewRef(), "job.keep", 44);
  ASSERT_TRUE(done.WaitFor(kPatience));
  // The reply proves that the call is over, which makes the lifecycle asked for below one of a
  // finished call.
  ASSERT_EQ(t.host->WaitDelivered(1).size(), 1u);
  concurrency::ContextPtr life;
  {
    std::lock_guard<std::mutex> lk(mu);
    life = kept->Lifecycle();
  }
  EXPECT_FALSE(life->Done().IsSet());  // the call's end is not a cancel
  t.Send(actor::Idle{});
  ASSERT_TRUE(life->Done().WaitFor(kPatience));
  EXPECT_EQ(life->Err()->Text(), "context canceled");
  t.Shutdown();
}

TEST(CallContext, LifecycleKeptWithoutItsContextEndsWithTheActor) {
  // The lifecycle does not keep its context: kept alone, it outlives the
  // context and still ends when the actor stops.
  std::mutex mu;
  concurrency::ContextPtr life;
  std::weak_ptr<actor::Context> context;
  concurrency::Signal done;
  auto actor = std::make_shared<FnActor>();
  actor->on_start = [&](const ContextPtr& ctx) {
    return ctx->Register("job.life", [&](ContextPtr call) -> zb::Status {
      std::lock_guard<std::mutex> lk(mu);
      // Only the lifecycle is kept strongly; the context is watched through a weak pointer to see
      // when it goes.
      life = call->Lifecycle();
      context = call;
      done.Notify();
      return {};
    });
  };
  TestCell t({.actor = actor});
  t.Start();
  t.Call(NewRef(), "job.life", 45);
  ASSERT_TRUE(done.WaitFor(kPatience));
  ASSERT_EQ(t.host->WaitDelivered(1).size(), 1u);
  std::lock_guard<std::mutex> lk(mu);
  // The reply may be seen a moment before the last reference to the context is dropped, so this
  // polls instead of checking once. Holding mu meanwhile blocks nobody, as the handler is already
  // done with it.
  ASSERT_TRUE(concurrency::testing::Eventually([&] { return context.expired(); }));
  EXPECT_FALSE(life->Done().IsSet());
  t.Send(actor::Idle{});
  ASSERT_TRUE(life->Done().WaitFor(kPatience));
  EXPECT_EQ(life->Err()->Text(), "context canceled");
  t.Shutdown();
}

// The owner lane's calls run one at a time, so a context nobody kept is
// handed to the next call: it must then be that call's context in every
// respect, and a kept one must stay its own call's.
TEST(CallContext, NextCallGetsAFreshContextUnlessOneWasKept) {
  struct Seen {
    std::string call_id;
    id::ActorID caller;
    bool ended_at_start = false;
    // Kept only to compare addresses; it must not be followed, since the context may be gone.
    const actor::Context* at = nullptr;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  ContextPtr kept;
  concurrency::Signal first_entered, first_cancelled;
  // Takes mu itself and releases it on return, so a handler must not hold the lock while calling
  // it; job.keep therefore locks only afterwards. It also asks for the lifecycle, so an end
  // inherited from the previous call would show.
  auto record = [&](const ContextPtr& call) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back({call->CallID(), call->Caller()->ID(), call->Lifecycle()->Done().IsSet(), call.get()});
  };
  auto actor = std::make_shared<FnActor>();
  actor->on_start = [&](const ContextPtr& ctx) {
    (void)ctx->Register("job.first", [&](ContextPtr call) -> zb::Status {
      record(call);
      first_entered.Notify();
      // Ends cancelled: the next call must not inherit that.
      return call->Lifecycle()->Done().WaitFor(kPatience) ? zb::Status() : zb::Fail("no cancel");
    });
    (void)ctx->Register("job.keep", [&](ContextPtr call) -> zb::Status {
      record(call);
      std::lock_guard<std::mutex> lk(mu);
      kept = call;
      return {};
    });
    return ctx->Register("job.next", [&](ContextPtr call) -> zb::Status {
      record(call);
      return {};
    });
  };
  TestCell t({.actor = actor});
  t.Start();
  const auto a = NewRef(), b = NewRef(), c = NewRef();
  t.Call(a, "job.first", 61);
  // The first call must be running before it is cancelled; the other calls then follow it on the
  // owner lane.
  ASSERT_TRUE(first_entered.WaitFor(kPatience));
  t.Cancel(a, 61);
  t.Call(b, "job.next", 62);
  t.Call(c, "job.keep", 63);
  t.Call(b, "job.next", 64);
  // Four replies mean that all four handlers have returned and the list is complete.
  ASSERT_EQ(t.host->WaitDelivered(4).size(), 4u);

  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(seen.size(), 4u);
  const std::pair<const char*, id::ActorID> want[] = {
      {"job.first", a->ID()}, {"job.next", b->ID()}, {"job.keep", c->ID()}, {"job.next", b->ID()}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].call_id, want[i].first);
    EXPECT_EQ(seen[i].caller, want[i].second);
    EXPECT_FALSE(seen[i].ended_at_start);
  }
  // The kept context is still the context of its own call, and the call
  // after it got another one.
  EXPECT_NE(seen[3].at, seen[2].at);
  EXPECT_EQ(kept->CallID(), "job.keep");
  EXPECT_EQ(kept->Caller()->ID(), c->ID());
  EXPECT_FALSE(kept->Lifecycle()->Done().IsSet());
  t.Shutdown();
}

// Every call gets a context of its own, so a late cancel of the call before
// (or a weak reference kept from it) never reaches the next call.
TEST(CallContext, CancelOfAnEarlierCallDoesNotReachTheNextOnTheSameContext) {
  TestCell t;
  t.Start();
  // Uses the factory directly, without sending calls, so the test decides exactly when one context
  // ends and the next begins.
  PhaseContextFactory contexts;
  handler::InvokeEnv first;
  first.Frame.CallID = "job.a";
  // The correlation ids 71 and 72 are what tells a cancel for one call from a cancel for the
  // other.
  first.Frame.CorID = 71;
  handler::InvokeEnv second;
  second.Frame.CallID = "job.b";
  second.Frame.CorID = 72;

  ContextPtr ctx = contexts.NewContext(*t.cell, Phase::kCall, &first);
  const std::weak_ptr<actor::Context> earlier = ctx;
  // Drops the only strong reference and leaves the weak one out while the next context is made.
  ctx.reset();
  EXPECT_TRUE(earlier.expired());
  ctx = contexts.NewContext(*t.cell, Phase::kCall, &second);
  // Its memory is not the next context's while the weak reference is out.
  EXPECT_TRUE(earlier.expired());
  EXPECT_EQ(earlier.lock(), nullptr);
  // Valid because the factory was asked for the call phase; CancelCall belongs to CallContext and
  // not to the general interface.
  auto& call = static_cast<CallContext&>(*ctx);
  const concurrency::ContextPtr life = call.Lifecycle();
  call.CancelCall(71);  // came late, for the call before
  EXPECT_FALSE(life->Done().IsSet());
  // Now the id matches this context's own call, so the lifecycle ends; 71 did not match and
  // changed nothing.
  call.CancelCall(72);
  EXPECT_TRUE(life->Done().IsSet());
  t.Shutdown();
}

TEST(CallContext, LifecycleEndsWhenTheActorStops) {
  auto seen = std::make_shared<Blocker>();
  TestCell t({.actor = BlockingActor(seen)});
  t.Start();
  t.Call(NewRef(), "job.wait", 42);
  ASSERT_TRUE(seen->entered.WaitFor(kPatience));
  // No caller cancels here. Stopping the actor has to end the lifecycle, or the handler would go
  // on blocking and the cell would not finish.
  t.Send(actor::Idle{});
  ASSERT_TRUE(t.cell->Done().WaitFor(kPatience));
  std::lock_guard<std::mutex> lk(seen->mu);
  // The handler sees the same error as after a caller's cancel, so the text alone does not tell
  // the two apart.
  EXPECT_EQ(seen->ended, "context canceled");
}

}  // namespace
}  // namespace wendrel::internal::cell
