/*
 * Drives timers, domain handles and event subscriptions through a start context on a TestCell, so
 * each check covers the path from the context operation down to the fake host, the discovery
 * provider or the bus. Timer and domain tests stay on the test's own thread: advancing the test
 * clock fires what is due, and the results are read right afterwards. Subscription callbacks run
 * on the delivery task instead, so those tests meet them through signals, a condition variable and
 * bounded waits.
 */
#include "wendrel/internal/cell/context_tasks.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/actor/handler.h"
#include "wendrel/discovery/provider.h"
#include "wendrel/internal/cell/testing/context_fakes.h"

namespace wendrel::internal::cell {
namespace {

using namespace testing;  // NOLINT: the test doubles
using actor::ContextPtr;
using std::chrono::seconds;

// ---------------------------------------------------------------------------
// Timers

struct LaneCase {
  const char* name;
  // Runs on the start context before After is called; what it registers is what TimerLane finds
  // when the timer fires.
  std::function<void(const ContextPtr&)> setup;
  std::string want;
};

// The rows walk through TimerLane: "batch" comes from the timer's own registration, "pure" from
// the lane of a stateless handler, and "owner" is left when neither names another lane.
TEST(After, SelfCallAsksForTheRightLane) {
  const LaneCase cases[] = {
      {"registered lane",
       [](const ContextPtr& ctx) {
         ASSERT_TRUE(ctx->RegisterLoop("batch", actor::kStateful));
         ASSERT_TRUE(ctx->RegisterTimer("job.tick", {actor::WithLoop("batch")}));
       },
       "batch"},
      {"stateless handler",
       [](const ContextPtr& ctx) { ASSERT_TRUE(ctx->Register("job.tick", [](actor::PureContextPtr) {})); }, "pure"},
      {"stateful handler",
       [](const ContextPtr& ctx) { ASSERT_TRUE(ctx->Register("job.tick", [](actor::ContextPtr) {})); }, "owner"},
      {"nothing registered", [](const ContextPtr&) {}, "owner"},
  };
  for (const LaneCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cell for each row, because all rows use the call id job.tick and a registration left
    // over from one would change the lane of the next.
    TestCell t;
    ContextPtr ctx = NewStartContext(t.cell);
    c.setup(ctx);
    ASSERT_TRUE(ctx->After(seconds(5), "job.tick", zs::Any(std::string("hello"))));
    // After 4 of the 5 seconds the timer must still be pending; the next second reaches the
    // deadline exactly, and that is enough to fire it.
    t.clock->Advance(seconds(4));
    EXPECT_TRUE(t.host->Delivered().empty());
    t.clock->Advance(seconds(1));
    auto sent = t.host->Delivered();
    ASSERT_EQ(sent.size(), 1u);
    const actor::Envelope& env = sent[0].env;
    EXPECT_EQ(sent[0].target, t.self);
    EXPECT_EQ(env.Sender, t.self);
    EXPECT_EQ(env.Frame.Kind, message::FrameKind::kCall);
    EXPECT_EQ(env.Frame.From, t.self->ID());
    EXPECT_EQ(env.Frame.To, t.self->ID());
    EXPECT_EQ(env.Frame.CallID, "job.tick");
    // TimerEnvelope sets no correlation id, so the frame keeps 0.
    EXPECT_EQ(env.Frame.CorID, 0u);
    // Comparing the whole map also shows that the lane is the only header.
    EXPECT_EQ(env.Frame.Headers, (message::Headers{{"wendrel.loop", c.want}}));
    // Only a byte list travels as the body; every payload travels as it is.
    EXPECT_TRUE(env.Frame.Body.empty());
    // Two layers to open: the envelope's payload holds an Any, and that Any holds the string.
    EXPECT_EQ(*env.Payload.As<zs::Any>()->Get<std::string>(), "hello");
  }
}

TEST(After, BytePayloadAlsoTravelsAsTheBody) {
  TestCell t;
  // The same bytes end up in two places: TimerEnvelope copies "raw" into the frame body and still
  // hands on the Any that holds them.
  ASSERT_TRUE(NewStartContext(t.cell)->After(seconds(1), "job.tick", zs::Any(zs::Bytes(std::string("raw")))));
  t.clock->Advance(seconds(1));
  auto sent = t.host->Delivered();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].env.Frame.Body, "raw");
  EXPECT_TRUE(sent[0].env.Payload.As<zs::Any>()->Is<zs::Bytes>());
}

TEST(After, TimersOfOneCallIDDoNotReplaceEachOther) {
  TestCell t;
  ContextPtr ctx = NewStartContext(t.cell);
  ASSERT_TRUE(ctx->After(seconds(1), "job.tick", {}));
  ASSERT_TRUE(ctx->After(seconds(1), "job.tick", {}));
  t.clock->Advance(seconds(1));
  EXPECT_EQ(t.host->Delivered().size(), 2u);
  // Both timers were armed for the same instant, so none may be left on the clock once they have
  // fired.
  EXPECT_EQ(t.clock->PendingTimers(), 0u);
}

TEST(After, NothingArrivesFromACellThatEndedFirst) {
  TestCell t;
  t.Start();
  ASSERT_TRUE(NewStartContext(t.cell)->After(seconds(10), "job.tick", {}));
  // The timer is due at 10 seconds and the actor ends at 9. The cell's done signal calls the timer
  // off, so the last second finds nothing to deliver.
  t.clock->Advance(seconds(9));
  t.Shutdown();
  ASSERT_TRUE(t.cell->Done().IsSet());
  t.clock->Advance(seconds(1));
  // Looks for the timer's call id instead of an empty list, so envelopes that the shutdown itself
  // may send do not matter.
  for (const auto& d : t.host->Delivered()) EXPECT_NE(d.env.Frame.CallID, "job.tick");
}

// ---------------------------------------------------------------------------
// Domains

TEST(Domains, ExposeRegistersServiceAndDiscovery) {
  // The provider's time is fixed at 1000 seconds, which makes the lease end predictable: 1000 plus
  // the 60 seconds of kDiscoveryLease gives the 1060 checked below.
  auto provider = discovery::NewMemoryProvider(zb::Time::Unix(1'000, 0));
  TestCell t({.with_host = false, .discovery = provider});
  actor::DomainHandle files = NewStartContext(t.cell)->RegisterDomain("files");
  ASSERT_TRUE(files.Expose());
  EXPECT_EQ(t.cell->Registered().Services(), std::vector<std::string>{"files"});
  EXPECT_EQ(t.cell->Registered().Domains(), std::vector<std::string>{"files"});

  auto found = provider->Resolve("files");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Namespace, "ns");
  // The namespace "ns" followed by kDefaultGroupSuffix.
  EXPECT_EQ(found[0].InstanceGroupID, "ns-default");
  EXPECT_EQ(found[0].RuntimeSlotID, t.self->ID().RuntimeSlot());
  EXPECT_EQ(found[0].Address, "local:1");
  EXPECT_EQ(found[0].ActorID, t.self->ID());
  EXPECT_EQ(found[0].LeaseUntil, zb::Time::Unix(1'060, 0));

  // Scoped services need a service host and have no registry to fall back on. The error returns
  // before AddChildService, so the list of child services stays empty.
  EXPECT_EQ(files.ExposeChildren().error().Text(), "exposeToChildren \"files\": not available");
  EXPECT_TRUE(t.cell->Registered().ChildServices().empty());
}

TEST(Domains, ExposeGoesThroughTheServiceHost) {
  TestCell t;
  ContextPtr ctx = NewStartContext(t.cell);
  ASSERT_TRUE(ctx->Register("files.read", [](actor::PureContextPtr) {}));
  actor::DomainHandle files = ctx->RegisterDomain("files");
  // Handlers registered before the domain now belong to its service.
  EXPECT_EQ(t.cell->Handlers()->Lookup("files.read")->ServiceName, "files");
  ASSERT_TRUE(files.Expose());
  ASSERT_TRUE(files.ExposeChildren());
  EXPECT_EQ(t.host->Services().at("files"), t.self);
  EXPECT_EQ(t.host->Scoped(), std::vector<std::string>{"files"});
  EXPECT_EQ(t.cell->Registered().ChildServices(), std::vector<std::string>{"files"});

  // From here the host refuses. Expose hands its error back before it reaches AddService, so
  // "other" must not join the recorded services.
  t.host->FailExpose(zb::Error("name taken"));
  actor::DomainHandle other = ctx->RegisterDomain("other");
  EXPECT_EQ(other.Expose().error().Text(), "name taken");
  EXPECT_EQ(t.cell->Registered().Services(), std::vector<std::string>{"files"});
}

// ---------------------------------------------------------------------------
// Event subscriptions

// Collects delivered events; Wait blocks until `n` have arrived.
struct Inbox {
  // Guards kinds and values, which the delivery task writes while the test thread waits for them
  // or reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> kinds;
  std::vector<std::int64_t> values;

  // The callback holds a bare pointer to this inbox, so no event may be delivered once the inbox
  // is gone. It expects an int64 payload. On the value 2 it throws, but only after storing the
  // value and waking the waiter, so the event is still counted.
  actor::EventCallback Callback() {
    return [this](const actor::EventEnvelope& env) {
      {
        std::lock_guard<std::mutex> lk(mu);
        kinds.push_back(env.Kind);
        values.push_back(*env.Payload.Get<std::int64_t>());
      }
      cv.notify_all();
      if (*env.Payload.Get<std::int64_t>() == 2) throw std::runtime_error("bad event");
    };
  }
  // Returns false when kPatience runs out, so a lost event fails the test instead of hanging it.
  bool Wait(std::size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kPatience, [&] { return values.size() >= n; });
  }
};

TEST(SubscribeEventKind, DeliversInOrderUntilCancelled) {
  TestCell t;
  Inbox inbox;
  auto cancel = NewStartContext(t.cell)->SubscribeEventKind("progress", inbox.Callback());
  ASSERT_TRUE(cancel);
  EXPECT_EQ(t.bus->SubscriberCountByKind("progress"), 1);
  const std::vector<std::string> none;
  for (std::int64_t i = 1; i <= 3; ++i) t.bus->Publish("someone", "progress", none, std::any(zs::Any(i)));
  // The subscription is to "progress" only, so the 9 must not appear among the values.
  t.bus->Publish("someone", "other", none, std::any(zs::Any(std::int64_t{9})));
  // The callback that throws on 2 does not end the subscription.
  ASSERT_TRUE(inbox.Wait(3));
  {
    std::lock_guard<std::mutex> lk(inbox.mu);
    EXPECT_EQ(inbox.values, (std::vector<std::int64_t>{1, 2, 3}));
  }
  (*cancel)();
  (*cancel)();
  // Cancelling twice is allowed: the count ends at 0 and does not drop below it.
  EXPECT_EQ(t.bus->SubscriberCountByKind("progress"), 0);
  EXPECT_TRUE(t.bus->SubscriptionStats().empty());
}

TEST(SubscribeEventKind, EndsWithTheActorsLife) {
  TestCell t;
  t.Start();
  Inbox inbox;
  ASSERT_TRUE(NewStartContext(t.cell)->SubscribeEventKind("progress", inbox.Callback()));
  EXPECT_EQ(t.bus->SubscriberCountByKind("progress"), 1);
  t.Send(actor::Idle{});
  ASSERT_TRUE(t.cell->Done().WaitFor(kPatience));
  // Nobody called the returned cancel function; the callback that StartEventDelivery hung on the
  // lifecycle's done signal removed the subscription.
  EXPECT_EQ(t.bus->SubscriberCountByKind("progress"), 0);
}

// A cancel must not return while a callback still runs: the callback may
// use what the canceller frees next. From the callback itself it returns at
// once.
TEST(SubscribeEventKind, CancelWaitsForARunningCallbackUnlessCalledFromIt) {
  for (const bool from_callback : {false, true}) {
    SCOPED_TRACE(from_callback ? "from the callback" : "from another thread");
    TestCell t;
    // entered says that the callback has begun, release lets it finish, and cancelled says that
    // the cancel has returned.
    concurrency::Signal entered, release, cancelled;
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The callback has to exist before the cancel function it calls, so the function is filled in
    // later through this pointer. The callback takes it weakly, so the two do not keep each other
    // alive.
    std::shared_ptr<concurrency::CancelFunc> cancel = std::make_shared<concurrency::CancelFunc>();
    // Everything the callback touches is held by value: called from the
    // callback, the cancel lets the test go on while the callback still runs.
    auto made = NewStartContext(t.cell)->SubscribeEventKind(
        "progress", [=, weak = std::weak_ptr(cancel)](const actor::EventEnvelope&) {
          calls->fetch_add(1);
          entered.Notify();
          if (from_callback) {
            if (auto own = weak.lock()) (*own)();  // must not wait for itself
            cancelled.Notify();
          }
          release.Wait();
        });
    ASSERT_TRUE(made);
    *cancel = *made;
    const std::vector<std::string> none;
    t.bus->Publish("someone", "progress", none, std::any(zs::Any(std::int64_t{1})));
    // The cancel must meet a running callback. Started earlier, it could close the gate before
    // Enter, and the callback would not run at all.
    ASSERT_TRUE(entered.WaitFor(kPatience));
    if (!from_callback) {
      // On a task of its own, because this cancel blocks until the callback returns, and it is the
      // test thread that releases the callback.
      concurrency::Go([cancel, cancelled] {
        (*cancel)();
        cancelled.Notify();
      });
      // The callback is held: the cancel cannot have returned yet.
      EXPECT_FALSE(cancelled.WaitFor(std::chrono::milliseconds(20)));
    } else {
      // The callback is still held by release here, so the cancel can only have returned without
      // waiting for it.
      EXPECT_TRUE(cancelled.WaitFor(kPatience));
    }
    release.Notify();
    ASSERT_TRUE(cancelled.WaitFor(kPatience));
    // Published once the cancel has returned, so never delivered. (Published
    // while the cancel is still on its way, an event may rightly be
    // delivered first: when the cancel begins is up to the scheduler.)
    t.bus->Publish("someone", "progress", none, std::any(zs::Any(std::int64_t{2})));
    // Leaves a wrongly delivered event time to show up, as there is no signal for something that
    // does not happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls->load(), 1) << "no delivery after the cancel";
  }
}

TEST(SubscribeEventKind, RefusesBadArguments) {
  TestCell t;
  ContextPtr ctx = NewStartContext(t.cell);
  auto empty = ctx->SubscribeEventKind("", [](const actor::EventEnvelope&) {});
  // The empty kind is refused with an event error code in its text, the missing handler with plain
  // text that quotes the kind.
  EXPECT_EQ(empty.error().Text(), "wendrel.event.invalid_kind: event kind must not be empty");
  auto no_handler = ctx->SubscribeEventKind("progress", nullptr);
  EXPECT_EQ(no_handler.error().Text(), "subscribe event kind \"progress\": handler must not be nil");
}

}  // namespace
}  // namespace wendrel::internal::cell
