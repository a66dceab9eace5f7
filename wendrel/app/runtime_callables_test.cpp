#include "wendrel/app/runtime_callables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/actor/emitter.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/testing/impl_of.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/transport/json.h"

namespace wendrel::app {
namespace {

using namespace testing;  // NOLINT: the container's test actors
using ::testing::HasSubstr;

// A shop: the service "shop", events of three visibilities, and three
// components (a public list, an admin record, a public number). Given a
// cause, it marks itself failed with it as it starts.
class Shop final : public actor::Base, public projection::ComponentSource {
 public:
  explicit Shop(std::optional<zb::Error> failed = std::nullopt) : failed_(std::move(failed)) {}
  zb::Status OnInit(const actor::ContextPtr& ctx) override {
    return failed_ ? ctx->MarkFailed(*failed_) : zb::Status();
  }
  zb::Status OnStart(const actor::ContextPtr& ctx) override {
    for (auto [kind, vis] : {std::pair{"sold", actor::kVisibilityPublic},
                             {"audit", actor::kVisibilityDiagnostic},
                             {"secret", actor::kVisibilityInternal}}) {
      if (zb::Status st = ctx->RegisterEventKind(kind, Greeting{}, {actor::WithVisibility(vis)}); !st) return st;
    }
    MustRegister(ctx, "shop.add", [this](actor::ContextPtr c, std::string item) -> zb::Status {
      {
        std::lock_guard lk(mu_);
        items_.push_back(item);
        ++count_;
      }
      return c->EmitEvent("sold", Greeting{item});
    });
    MustRegister(ctx, "shop.emit",
                 [](actor::ContextPtr c, std::string kind) { return c->EmitEvent(kind, Greeting{kind}); });
    MustRegister(ctx, "shop.touch", [](actor::ContextPtr) {});
    MustRegister(ctx, "shop.count", [this](actor::ContextPtr) {
      std::lock_guard lk(mu_);
      ++count_;
    });
    return ctx->RegisterDomain("shop").Expose();
  }
  std::string Type() const override { return "shopkeeper"; }

  std::vector<projection::DeclaredComponent> Components() override {
    return {projection::DeclareValue("Items", actor::kVisibilityPublic, &items_),
            projection::DeclareValue("Owner", actor::kVisibilityAdmin, &owner_),
            projection::DeclareValue("Count", actor::kVisibilityPublic, &count_)};
  }
  void ReadComponents(const std::function<void()>& read) override {
    std::lock_guard lk(mu_);
    read();
  }

 private:
  const std::optional<zb::Error> failed_;
  std::mutex mu_;
  std::vector<std::string> items_{"apple"};
  Greeting owner_{"bob"};
  std::int64_t count_ = 1;
};

// A value as JSON. A value of no fixed type reaches the caller as the JSON
// its callee encoded.
std::string JSON(const zs::Any& v) {
  if (const zs::Bytes* encoded = v.Get<zs::Bytes>()) return encoded->str();
  zb::Result<std::string> text = zarvo::transport::MarshalJSON(v);
  return text ? *text : "json: " + text.error().Text();
}

// The final value (or error text) of a unary call.
std::string FinalOf(const actor::CallPtr& call) {
  zb::Result<zs::Any> v = call->Final(concurrency::Background());
  return v ? JSON(*v) : "error: " + v.error().Text();
}

// The next chunk (or error text) of a stream.
std::string NextOf(const actor::CallPtr& call) {
  zb::Result<zs::Any> v = call->Next(concurrency::Background());
  return v ? JSON(*v) : "error: " + v.error().Text();
}

// How a handler's failure reaches its caller.
std::string Err(std::string_view text) {
  return "error: " + std::string(internal::handler::kHandlerErrorPrefix) + std::string(text);
}

message::Headers Role(std::string role) { return {{"wendrel.caller_role", std::move(role)}}; }

struct Fixture {
  explicit Fixture(std::optional<zb::Error> failed = std::nullopt) : failed(std::move(failed)) {}
  const std::optional<zb::Error> failed;
  Booted b{{}};
  actor::RefPtr shop = *b.app->Spawn(actor::Props([this] { return std::make_shared<Shop>(failed); }), "shop");
  actor::RefPtr session = *b.app->SpawnGatewaySession("client");

  actor::CallPtr Call(std::string_view call_id, const zs::Any& payload, std::string role = "") {
    std::vector<message::Headers> headers;
    if (!role.empty()) headers.push_back(Role(std::move(role)));
    return b.app->InvokeAsCaller(session, b.app->Self(), call_id, payload, headers);
  }
  // Events statistics as the admin sees them.
  std::string Stats() { return FinalOf(Call(kCallEventsStats, EventStatsReq{}, "admin")); }
};

TEST(EventCallablesTest, RefusalsCarryTheirTexts) {
  Fixture f;
  const std::string id = f.shop->ID().String();
  struct Case {
    std::string name;
    std::string_view call_id;
    zs::Any req;
    std::string role;
    std::string want;
  };
  const std::string id31 = id.substr(0, 31), id33 = id + "0", bad = id.substr(0, 31) + "g";
  const std::vector<Case> cases = {
      {"empty service", kCallEventsSubscribeService, EventSubscribeServiceReq{"", "sold"}, "",
       "wendrel.events.subscribe_service: serviceName must not be empty"},
      {"empty kind", kCallEventsSubscribeService, EventSubscribeServiceReq{"shop", ""}, "",
       "wendrel.events.subscribe_service: kind must not be empty"},
      {"unknown service", kCallEventsSubscribeService, EventSubscribeServiceReq{"mall", "sold"}, "",
       "wendrel.events.subscribe_service: event mall.sold not found"},
      {"kind the provider does not declare", kCallEventsSubscribeService, EventSubscribeServiceReq{"shop", "gone"}, "",
       "wendrel.events.subscribe_service: event shop.gone not found"},
      {"diagnostic to a role below admin", kCallEventsSubscribeService, EventSubscribeServiceReq{"shop", "audit"},
       "admin.ops", "wendrel.policy.denied: event shop.audit visibility=diagnostic"},
      {"internal even to admin", kCallEventsSubscribeService, EventSubscribeServiceReq{"shop", "secret"}, "admin",
       "wendrel.policy.denied: event shop.secret visibility=internal"},
      {"empty actor id", kCallEventsSubscribeInstance, EventSubscribeInstanceReq{"", "sold"}, "",
       "wendrel.events.subscribe_instance: actorId must not be empty"},
      {"empty instance kind", kCallEventsSubscribeInstance, EventSubscribeInstanceReq{id, ""}, "",
       "wendrel.events.subscribe_instance: kind must not be empty"},
      {"31 digits", kCallEventsSubscribeInstance, EventSubscribeInstanceReq{id31, "sold"}, "",
       "wendrel.events.subscribe_instance: event " + id31 + ".sold not found (actorId=" + id31 + ")"},
      {"33 digits", kCallEventsSubscribeInstance, EventSubscribeInstanceReq{id33, "sold"}, "",
       "wendrel.events.subscribe_instance: event " + id33 + ".sold not found (actorId=" + id33 + ")"},
      {"not hexadecimal", kCallEventsSubscribeInstance, EventSubscribeInstanceReq{bad, "sold"}, "",
       "wendrel.events.subscribe_instance: event " + bad + ".sold not found (actorId=" + bad + ")"},
      {"instance denial names the id", kCallEventsSubscribeInstance, EventSubscribeInstanceReq{id, "audit"}, "",
       "wendrel.policy.denied: event " + id + ".audit visibility=diagnostic"},
      {"statistics are diagnostic", kCallEventsStats, EventStatsReq{}, "admin.ops",
       "wendrel.policy.denied: callable wendrel.events.stats visibility=diagnostic"},
  };
  for (const Case& c : cases) {
    actor::CallPtr call = f.Call(c.call_id, c.req, c.role);
    const std::string got = c.call_id == kCallEventsStats ? FinalOf(call) : NextOf(call);
    EXPECT_EQ(got, Err(c.want)) << c.name;
  }
  // A refused subscription leaves nothing on the bus.
  EXPECT_EQ(f.Stats(), R"({"subscriptions":[],"rings":[],"storeSubs":[]})");
  // The system's own actors read the statistics too (the diagnostics
  // service's watchdog); no other role below admin does.
  EXPECT_EQ(FinalOf(f.Call(kCallEventsStats, EventStatsReq{}, "system")),
            R"({"subscriptions":[],"rings":[],"storeSubs":[]})");
  EXPECT_EQ(FinalOf(f.Call(kCallEventsStats, EventStatsReq{}, "system.ops")),
            Err("wendrel.policy.denied: callable wendrel.events.stats visibility=diagnostic"));
}

TEST(EventCallablesTest, StreamsCarryPayloadsUntilTheClientCancels) {
  Fixture f;
  // An anonymous caller follows a public kind by service; the admin follows
  // a diagnostic kind of the same actor, named by its id in upper case.
  actor::CallPtr by_service = f.Call(kCallEventsSubscribeService, EventSubscribeServiceReq{"shop", "sold"});
  std::string upper = f.shop->ID().String();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  actor::CallPtr by_id = f.Call(kCallEventsSubscribeInstance, EventSubscribeInstanceReq{upper, "audit"}, "admin");
  ASSERT_TRUE(Eventually(
      [&] { return f.Stats().find("audit") != std::string::npos && f.Stats().find("sold") != std::string::npos; }));
  const std::string stats = f.Stats();
  EXPECT_THAT(stats, HasSubstr(R"("flavor":"instance","match":")" + f.shop->ID().String() +
                               R"(","kind":"audit","subject":"","role":"admin","backlog":0,"drops":0,"created":")"));
  EXPECT_THAT(stats,
              HasSubstr(R"("flavor":"service","match":"shop","kind":"sold","subject":"","role":"","backlog":0)"));

  ASSERT_TRUE(f.shop->Invoke(concurrency::Background(), "shop.add", std::string("pear")));
  ASSERT_TRUE(f.shop->Invoke(concurrency::Background(), "shop.emit", std::string("audit")));
  EXPECT_EQ(NextOf(by_service), R"({"name":"pear"})");
  EXPECT_EQ(NextOf(by_id), R"({"name":"audit"})");

  by_service->Cancel();
  by_id->Cancel();
  EXPECT_TRUE(Eventually([&] { return f.Stats() == R"({"subscriptions":[],"rings":[],"storeSubs":[]})"; }));
}

// Only rings that overwrote records and subscribers that lost some are
// listed, most first; a subscriber of every kind has no "kinds".
TEST(EventCallablesTest, StatisticsListEvictingRingsAndLosingSubscribers) {
  Fixture f;
  const std::shared_ptr<events::StoreImpl> store = f.b.app->Events();
  const id::ActorID busy = *id::Parse("000000000000000000000000000000a1");
  const id::ActorID all = *id::Parse("000000000000000000000000000000a2");
  const id::ActorID some = *id::Parse("000000000000000000000000000000a3");
  auto push = [&](const id::ActorID& actor, int n) {
    for (int i = 0; i < n; ++i) {
      events::Record r;
      r.Kind = events::WatchKind::kStarted;
      store->Push(actor, std::move(r));
    }
  };
  const std::vector<events::WatchKind> kinds = {events::WatchKind::kStarted, events::WatchKind::kStopped};
  auto all_sub = store->Subscribe(all, 0, {});
  auto some_sub = store->Subscribe(some, 0, kinds);
  ASSERT_TRUE(all_sub && some_sub);
  push(busy, kDefaultEventRingCapacity + 44);
  push(all, events::kSubscriptionBuffer + 4);
  push(some, events::kSubscriptionBuffer + 1);
  EXPECT_EQ(f.Stats(), R"({"subscriptions":[],"rings":[{"actorId":"000000000000000000000000000000a1","len":256,)"
                       R"("capacity":256,"evicted":44}],"storeSubs":[{"actorId":"000000000000000000000000000000a2",)"
                       R"("dropped":4,"bufferCap":16},{"actorId":"000000000000000000000000000000a3",)"
                       R"("kinds":["started","stopped"],"dropped":1,"bufferCap":16}]})");
}

TEST(ProjectionCallablesTest, ReadsByIdServiceOrTypeAndChecksVisibility) {
  Fixture f;
  const std::string id = f.shop->ID().String();
  struct Case {
    std::string path;
    std::string component;
    std::string role;
    std::string want;
  };
  const std::vector<Case> cases = {
      // A list component comes back bare, whichever way the actor is named.
      {"shop", "Items", "", R"(["apple"])"},
      {id, "items", "", R"(["apple"])"},
      {"shopkeeper", "Items", "", R"(["apple"])"},
      {"shop", "count", "", "1"},
      // A record component comes back as its fields, to the admin only.
      {"shop", "Owner", "admin", R"({"name":"bob"})"},
      {"shop", "Owner", "admin.ops", Err(R"(wendrel.policy.denied: projection "Owner" visibility=admin)")},
      {"shop", "owner", "", Err(R"(wendrel.policy.denied: projection "owner" visibility=admin)")},
      // A name that matches no component passes the check, then is missing.
      {"shop", "Nope", "", Err(R"(wendrel.projection: component "Nope" not found in snapshot)")},
      {"", "Items", "", Err("wendrel.projection: actorPath must not be empty")},
      {"0000000000000000000000000000abcd", "Items", "",
       Err("wendrel.projection: actor 0000000000000000000000000000abcd not found")},
      {"no\"body", "Items", "",
       Err(R"(wendrel.projection: actor "no\"body" not found (not a valid ULID or known service/type))")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FinalOf(f.Call(kCallProjectionGet, ProjectionGetReq{c.path, c.component, 999}, c.role)), c.want)
        << c.path << " " << c.component << " " << c.role;
  }
}

// An actor marked failed is listed by its container, to the container's
// own readers and to its actors alike, until it ends; its calls answer the
// cause, and so do reads of its state, which it never took up.
TEST(ProjectionCallablesTest, AFailedActorIsListedAndAnswersItsCauseForItsStateToo) {
  const zb::Error cause("shop: cannot start: shop.json cannot be read (Permission denied)");
  Fixture f(cause);
  const auto listed = [&] {
    std::vector<std::string> out;
    for (const actor::FailedActor& a : f.b.app->FailedActors()) {
      out.push_back(fmt::format("{} {}: {}", a.ID.String(), a.Type, a.Cause.Text()));
    }
    return out;
  };
  const std::string entry = fmt::format("{} shopkeeper: {}", f.shop->ID().String(), cause.Text());
  EXPECT_THAT(listed(), ::testing::ElementsAre(entry));
  std::optional<actor::FailedActorsSource> source = resource::Get(*f.b.app->Resources(), actor::FailedActorsResource());
  ASSERT_TRUE(source);
  ASSERT_EQ((*source)().size(), 1u);
  EXPECT_EQ((*source)()[0].Cause.Text(), cause.Text());

  EXPECT_EQ(FinalOf(*f.shop->Invoke(concurrency::Background(), "shop.add", std::string("fig"))),
            "error: " + cause.Text());
  EXPECT_EQ(FinalOf(f.Call(kCallProjectionGet, ProjectionGetReq{"shop", "Count", 0})), Err(cause.Text()));
  actor::CallPtr watch = f.Call(kCallProjectionWatch, ProjectionWatchReq{"shop", "count", 0});
  EXPECT_EQ(NextOf(watch), Err(cause.Text()));

  ASSERT_TRUE(f.b.app->Tree()->Destroy(f.shop));
  EXPECT_THAT(listed(), ::testing::IsEmpty());
  EXPECT_TRUE((*source)().empty());
}

TEST(ProjectionCallablesTest, WatchSendsThePresentValueThenEveryPublication) {
  Fixture f;
  // A read stores the shop's projection, so the watch begins with it.
  ASSERT_EQ(FinalOf(f.Call(kCallProjectionGet, ProjectionGetReq{"shop", "Count", 0})), "1");
  actor::CallPtr watch = f.Call(kCallProjectionWatch, ProjectionWatchReq{"shop", "count", 0});
  EXPECT_EQ(NextOf(watch), "1");
  ASSERT_TRUE(f.shop->Invoke(concurrency::Background(), "shop.add", std::string("fig")));
  EXPECT_EQ(NextOf(watch), "2");
  watch->Cancel();
  EXPECT_TRUE(Eventually([&] { return !f.b.app->Projections()->HasSubscribers(f.shop->ID()); }));
}

// A watch asks for no refresh: its first chunk comes with the actor's next
// publication, and every publication brings the whole current value, also
// when only another component changed.
TEST(ProjectionCallablesTest, AWatchOfAnActorNeverPublishedWaitsForItsNextPublication) {
  Fixture f;
  actor::CallPtr watch = f.Call(kCallProjectionWatch, ProjectionWatchReq{"shop", "Items", 0});
  ASSERT_TRUE(Eventually([&] { return f.b.app->Projections()->HasSubscribers(f.shop->ID()); }));
  ASSERT_TRUE(f.shop->Invoke(concurrency::Background(), "shop.touch", {}));
  EXPECT_EQ(NextOf(watch), R"(["apple"])");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(f.shop->Invoke(concurrency::Background(), "shop.count", {}));
    EXPECT_EQ(NextOf(watch), R"(["apple"])") << i;
  }
  watch->Cancel();
}

// Open watches and event subscriptions wait by callback: many of them
// hold no thread, still carry what is published, and end when cancelled.
TEST(ProjectionCallablesTest, OpenWatchesAndSubscriptionsHoldNoThread) {
  Fixture f;
  auto busy = [] {
    concurrency::RunnerMetrics m = concurrency::DefaultRunner().Metrics();
    return m.live - m.idle;
  };
  ASSERT_EQ(FinalOf(f.Call(kCallProjectionGet, ProjectionGetReq{"shop", "Count", 0})), "1");
  const std::size_t before = busy();
  constexpr int kEach = 40;
  std::vector<actor::CallPtr> watches, subscriptions;
  for (int i = 0; i < kEach; ++i) {
    watches.push_back(f.Call(kCallProjectionWatch, ProjectionWatchReq{"shop", "count", 0}));
    subscriptions.push_back(f.Call(kCallEventsSubscribeService, EventSubscribeServiceReq{"shop", "sold"}));
  }
  for (const actor::CallPtr& w : watches) EXPECT_EQ(NextOf(w), "1");
  // Every subscription must be in place before the event is published, or
  // the late ones wait for an event that went by before them.
  auto subscribed = [&] {
    const std::string stats = f.Stats();
    int n = 0;
    for (std::size_t at = stats.find(R"("kind":"sold")"); at != std::string::npos;
         at = stats.find(R"("kind":"sold")", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return subscribed() == kEach; })) << subscribed() << " of " << kEach << " subscribed";
  EXPECT_TRUE(Eventually([&] { return busy() < before + 10; })) << busy() << " threads busy, " << before << " before";
  ASSERT_TRUE(f.shop->Invoke(concurrency::Background(), "shop.add", std::string("fig")));
  for (const actor::CallPtr& w : watches) EXPECT_EQ(NextOf(w), "2");
  for (const actor::CallPtr& s : subscriptions) EXPECT_EQ(NextOf(s), R"({"name":"fig"})");
  for (const actor::CallPtr& w : watches) w->Cancel();
  for (const actor::CallPtr& s : subscriptions) s->Cancel();
  EXPECT_TRUE(Eventually([&] { return !f.b.app->Projections()->HasSubscribers(f.shop->ID()); }));
  EXPECT_TRUE(Eventually([&] { return f.Stats() == R"({"subscriptions":[],"rings":[],"storeSubs":[]})"; }));
}

// Beside a watcher of the count alone the store keeps only the count; a read
// or a watch of another component still gets its present value.
TEST(ProjectionCallablesTest, AReadBesideANarrowWatchGetsThePresentValue) {
  Fixture f;
  const std::shared_ptr<projection::StoreImpl> store = f.b.app->Projections();
  const id::ActorID shop = f.shop->ID();
  auto narrow = store->Watch(shop, {projection::WithComponents({"count"})});
  ASSERT_TRUE(narrow);
  // An added item is told to the shop, which answers nothing, and the reads
  // run on another of its lanes: each read below waits until the shop counts
  // the item, which it publishes together with the items.
  auto add = [&](std::string item, std::string count) {
    return f.shop->Invoke(concurrency::Background(), "shop.add", std::move(item)) && Eventually([&] {
             return FinalOf(f.Call(kCallProjectionGet, ProjectionGetReq{"shop", "Count", 0})) == count;
           });
  };
  ASSERT_TRUE(add("fig", "2"));
  ASSERT_TRUE(Eventually([&] { return store->GetField(shop, "count").has_value(); }));
  EXPECT_FALSE(store->GetField(shop, "items").has_value());
  EXPECT_EQ(FinalOf(f.Call(kCallProjectionGet, ProjectionGetReq{"shop", "Items", 0})), R"(["apple","fig"])");
  // Once the read has let go, nobody keeps the items fresh: they go.
  ASSERT_TRUE(Eventually([&] { return !store->GetField(shop, "items").has_value(); }));

  ASSERT_TRUE(add("kiwi", "3"));
  EXPECT_EQ(FinalOf(f.Call(kCallProjectionGet, ProjectionGetReq{"shop", "Items", 0})), R"(["apple","fig","kiwi"])");
  ASSERT_TRUE(Eventually([&] { return !store->GetField(shop, "items").has_value(); }));
  actor::CallPtr watch = f.Call(kCallProjectionWatch, ProjectionWatchReq{"shop", "Items", 0});
  EXPECT_EQ(NextOf(watch), R"(["apple","fig","kiwi"])");
  watch->Cancel();
  (void)(*narrow)->Close();
}

// An actor that publishes nothing answers no refresh: the read gives up
// after its time limit instead of waiting for ever.
TEST(ProjectionCallablesTest, AReadThatWaitsHasATimeLimit) {
  auto clock = std::make_shared<concurrency::testing::FakeClock>();
  Booted b({WithClock(clock)});
  auto journal = std::make_shared<Journal>();
  actor::RefPtr mute = *b.app->Spawn(Scripted("mute", journal), "mute");
  actor::RefPtr session = *b.app->SpawnGatewaySession("client");
  actor::CallPtr call = b.app->InvokeAsCaller(session, b.app->Self(), kCallProjectionGet,
                                              ProjectionGetReq{mute->ID().String(), "Anything", 0});
  concurrency::Signal done;
  std::string got;
  concurrency::Go([&] {
    // Bounded on the real clock: the container's own time-out runs on the
    // fake one, which the test moves on.
    auto [ctx, cancel] = concurrency::WithTimeout(concurrency::Background(), kSafety);
    zb::Result<zs::Any> v = call->Final(ctx);
    got = v ? JSON(*v) : "error: " + v.error().Text();
    cancel();
    done.Notify();
  });
  ASSERT_TRUE(Eventually([&] {
    clock->Advance(kProjectionReadTimeout);
    return done.IsSet();
  }));
  EXPECT_EQ(got, Err("wendrel.projection.get: actor " + mute->ID().String() + " published no projection within 5s"));
}

TEST(CellStatsTest, QueuesAndLanesOfOneCell) {
  Fixture f;
  const std::string id = f.shop->ID().String();
  EXPECT_EQ(FinalOf(f.Call(kCallCellStats, CellStatsReq{"shop"}, "admin.ops")),
            Err("wendrel.policy.denied: callable wendrel.cell.stats visibility=diagnostic"));
  EXPECT_EQ(FinalOf(f.Call(kCallCellStats, CellStatsReq{""}, "admin")),
            Err("wendrel.projection: actorPath must not be empty"));

  const std::string by_name = FinalOf(f.Call(kCallCellStats, CellStatsReq{"shop"}, "admin"));
  const std::string by_id = FinalOf(f.Call(kCallCellStats, CellStatsReq{id}, "admin"));
  const std::string head = R"({"actorId":")" + id +
                           R"(","actorType":"shopkeeper","state":"started",)"
                           R"("ownerQueue":{"depth":0,"capacity":256},"systemQueue":{"depth":0,"capacity":64},)"
                           R"("replyQueue":{"depth":0,"capacity":0},"pendingInvokes":0,)";
  EXPECT_THAT(by_name, ::testing::StartsWith(head));
  EXPECT_THAT(by_id, ::testing::StartsWith(head));
  // The lanes in name order; a lane that has run nothing has no "recent".
  const std::string idle_lane = R"({"name":"reply","depth":0,"capacity":0,"highWater":0,"busy":false,"busyForNs":0,)"
                                R"("timing":{"count":0,"waitP50Ns":0,"waitP99Ns":0,"waitMaxNs":0,"execP50Ns":0,)"
                                R"("execP99Ns":0,"execMaxNs":0}})";
  EXPECT_THAT(by_name, HasSubstr(idle_lane));
  const auto owner = by_name.find(R"("name":"owner")"), reply = by_name.find(R"("name":"reply")"),
             system = by_name.find(R"("name":"system")");
  EXPECT_LT(owner, reply);
  EXPECT_LT(reply, system);
  EXPECT_EQ(by_name.find(R"("name":"pure")"), std::string::npos);

  // After a stateful call the owner lane remembers it.
  ASSERT_TRUE(f.shop->Invoke(concurrency::Background(), "shop.touch", {}));
  ASSERT_TRUE(Eventually([&] {
    return FinalOf(f.Call(kCallCellStats, CellStatsReq{id}, "admin")).find(R"("recent":[{"callID":"shop.touch")") !=
           std::string::npos;
  }));
}

// A manifest that fills the schema set like the message catalogue does at
// the point the container registers its callables: 1,615 own entries, the
// block 1744-1770 among them.
std::string CatalogueLikeManifest() {
  std::string json = R"({"schemas":[)";
  int n = 0;
  auto add = [&](std::uint64_t id) {
    if (n++ > 0) json += ",";
    json += fmt::format(R"({{"namespace":"qn","schemaId":{0},"name":"T{0}","visibility":"public",)"
                        R"("object":{{"kind":"struct","name":"T{0}","fields":[]}}}})",
                        id);
  };
  for (std::uint64_t id = 1744; id <= 1770; ++id) add(id);
  for (std::uint64_t id = 10000; n < 1615; ++id) add(id);
  return json + R"(],"callables":[]})";
}

TEST(RuntimeCallablesTest, SchemaIdsFollowTheRegistrationOrder) {
  struct Case {
    std::string name;
    std::vector<Option> options;
    std::uint64_t stats_req, stats_resp, cell_req;
  };
  const std::vector<Case> cases = {
      {"an empty schema set", {WithNamespace("qn")}, 128, 129, 130},
      {"a set filled like the catalogue",
       {WithNamespace("qn"), WithManifestImport(CatalogueLikeManifest())},
       1743,
       1771,
       1772},
  };
  for (const Case& c : cases) {
    zb::Result<std::shared_ptr<App>> app = New(c.options);
    ASSERT_TRUE(app) << app.error().Text();
    const auto table = Impl(*app)->RootHandlers();
    auto req = [&](std::string_view call_id) { return table->Lookup(call_id)->RequestSchemaID; };
    EXPECT_EQ(req(kCallEventsSubscribeService), 66u) << c.name;
    EXPECT_EQ(req(kCallEventsSubscribeInstance), 67u) << c.name;
    EXPECT_EQ(req(kCallEventsStats), c.stats_req) << c.name;
    EXPECT_EQ(table->Lookup(kCallEventsStats)->ReturnSchemaID, c.stats_resp) << c.name;
    EXPECT_EQ(req(kCallProjectionGet), 68u) << c.name;
    EXPECT_EQ(req(kCallProjectionWatch), 69u) << c.name;
    EXPECT_EQ(req(kCallCellStats), c.cell_req) << c.name;
  }
}

}  // namespace
}  // namespace wendrel::app
