// Calls through a cell: answers, lanes, policy, cancellation, queue limits,
// fail-fast refusals and the cell's idle cost.
#include "wendrel/internal/cell/cell.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/actor/answer_later.h"
#include "wendrel/actor/testing/records.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/internal/cell/context.h"
#include "wendrel/internal/cell/testing/test_app.h"
#include "wendrel/schema/set.h"

namespace wendrel::internal::cell {
namespace {

using namespace testing;  // NOLINT: the test app's helpers
using actor::ContextPtr;
using actor::PureContextPtr;
using ::testing::Contains;
using ::testing::ElementsAre;
using zb::Result;
using zb::Status;

using Setup = std::function<void(const ContextPtr& ctx, const std::string& name)>;

// Actors "a1", "a2", ... (a fresh one per restart) whose OnStart runs `setup`.
actor::ActorFactory Actors(TestApp& app, Setup setup) {
  auto gen = std::make_shared<std::atomic<int>>(0);
  return [&app, setup, gen] {
    const std::string name = "a" + std::to_string(++*gen);
    auto a = std::make_shared<ScriptedActor>(name, app.journal);
    a->on_start = [setup, name](const ContextPtr& ctx) {
      setup(ctx, name);
      return Status();
    };
    return a;
  };
}

void Register(const ContextPtr& ctx, std::string_view call_id, actor::Handler handler,
              const actor::RegisterOptions& options = {}) {
  Status st = ctx->Register(call_id, std::move(handler), options);
  EXPECT_TRUE(st) << st.error().Text();
}

Result<zs::Bytes> LaneName(const PureContextPtr&) { return zs::Bytes(RunningLane()); }

std::string IdOf(const std::shared_ptr<Cell>& cell) { return cell->Self()->ID().String(); }

TEST(CellCallTest, AnswersByOutcome) {
  TestApp app;
  auto cell = app.Spawn(Actors(app, [](const ContextPtr& ctx, const std::string&) {
    Register(ctx, "t.echo", [](ContextPtr, std::string req) -> Result<zs::Bytes> { return zs::Bytes(req); });
    Register(ctx, "t.fail", [](ContextPtr, std::string) -> Status { return zb::Fail("no luck"); });
    Register(ctx, "t.who", [](ContextPtr c) -> Result<zs::Bytes> {
      const id::Identity who = c->Identity();
      return zs::Bytes(fmt::format("{}|{}|{}", who.Kind, who.Subject, who.Role));
    });
  }));
  Client client = app.NewClient();
  struct Case {
    std::string call_id, payload;
    message::Headers headers;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"t.echo", "hi", {}, {"reply: hi", "end"}},
      {"t.fail", "", {}, {"error: wendrel.handler.error: no luck", "end"}},
      {"x", "", {}, {R"(error: wendrel.cell: call ID "x" not registered)", "end"}},
      {"t.who",
       "",
       {{"wendrel.caller_role", " ops "}, {"wendrel.caller_subject", "bob"}},
       {"reply: token|bob|ops", "end"}},
  };
  for (const Case& c : cases) {
    auto [cor, st] = client.Send(cell, c.call_id, c.payload, c.headers);
    EXPECT_TRUE(st);
    const std::vector<Frame> frames = client.Await(cor);
    EXPECT_EQ(Describe(frames), c.want) << c.call_id;
    for (const Frame& f : frames) EXPECT_EQ(f.CorID, cor);
  }
}

// A call its sender marked as awaited by nobody runs as any other, and its
// context still knows the caller, but once it ran it is answered with
// nothing, whatever its outcome; only a refusal before it runs is answered.
TEST(CellCallTest, ACallAwaitedByNobodyIsAnsweredOnlyWhenRefused) {
  TestApp app;
  auto cell = app.Spawn(
      Actors(app,
             [&](const ContextPtr& ctx, const std::string&) {
               Register(ctx, "t.note", [&](ContextPtr call, std::string line) {
                 app.journal->Add(line + (call->Caller() ? " from its caller" : " from nobody"));
               });
               Register(ctx, "t.echo", [](ContextPtr, std::string req) -> Result<zs::Bytes> { return zs::Bytes(req); });
               Register(ctx, "t.fail", [](ContextPtr, std::string) -> Status { return zb::Fail("no luck"); });
             }),
      {.contexts = NewContextFactory()});
  Client client = app.NewClient();
  struct Case {
    std::string call_id;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"t.note", {}},
      {"t.echo", {}},
      {"t.fail", {}},
      {"x", {R"(error: wendrel.cell: call ID "x" not registered)", "end"}},
  };
  for (const Case& c : cases) {
    actor::Envelope env = client.CallEnvelope(cell, c.call_id, "ran " + c.call_id);
    env.AwaitsNoAnswer = true;
    const id::CorID cor = env.Frame.CorID;
    EXPECT_TRUE(cell->Recv(std::move(env)));
    // Served after the marked call on the same lane: whatever that call
    // answered has arrived by now.
    EXPECT_THAT(Describe(client.Call(cell, "t.echo", "after")), ElementsAre("reply: after", "end"));
    EXPECT_EQ(Describe(client.Peek(cor)), c.want) << c.call_id;
  }
  EXPECT_TRUE(app.journal->Await("ran t.note from its caller"));
}

// The contexts of calls awaited by nobody may outlive their calls for a
// little while, a few at a time, but never the lane's run: once the lane has
// gone idle, none is left (and with them the references they hold).
TEST(CellCallTest, ContextsOfCallsAwaitedByNobodyGoWithTheirRun) {
  TestApp app;
  std::mutex mu;
  std::vector<std::weak_ptr<actor::Context>> seen;  // guarded by mu
  auto cell = app.Spawn(Actors(app,
                               [&](const ContextPtr& ctx, const std::string&) {
                                 Register(ctx, "t.note", [&](ContextPtr call, std::string) {
                                   std::lock_guard<std::mutex> lk(mu);
                                   seen.push_back(call);
                                 });
                               }),
                        {.contexts = NewContextFactory()});
  Client client = app.NewClient();
  constexpr std::size_t kNotes = 40;  // more than a batch
  for (std::size_t i = 0; i < kNotes; ++i) {
    actor::Envelope env = client.CallEnvelope(cell, "t.note", "n");
    env.AwaitsNoAnswer = true;
    EXPECT_TRUE(cell->Recv(std::move(env)));
  }
  const bool all_gone = Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    if (seen.size() < kNotes) return false;
    for (const auto& w : seen) {
      if (!w.expired()) return false;
    }
    return true;
  });
  EXPECT_TRUE(all_gone);
}

// A stateful call is resolved when it is queued; it may keep that only while
// the handler table is unchanged. A handler replaced while the call waits
// must serve it.
TEST(CellCallTest, QueuedCallRunsTheHandlerTheTableHoldsWhenItRuns) {
  TestApp app;
  Gate gate;
  auto cell = app.Spawn(Actors(app, [&gate](const ContextPtr& ctx, const std::string& name) {
    Register(ctx, "t.hold", [&gate](ContextPtr) { gate.Pass(); });
    Register(ctx, "t.name", [name](ContextPtr) -> Result<zs::Bytes> { return zs::Bytes(name); });
  }));
  Client client = app.NewClient();
  int holds = 0;
  auto send_behind_hold = [&](const std::function<void()>& meanwhile) {
    gate.Close();
    const id::CorID hold = client.Send(cell, "t.hold").first;
    gate.AwaitEntered(++holds);
    const id::CorID queued = client.Send(cell, "t.name").first;
    meanwhile();
    gate.Open();
    EXPECT_THAT(Describe(client.Await(hold)), ElementsAre("end"));
    return Describe(client.Await(queued));
  };
  EXPECT_THAT(send_behind_hold([] {}), ElementsAre("reply: a1", "end"));
  EXPECT_THAT(send_behind_hold([&] {
                auto changed = std::make_shared<handler::Invoker>(*cell->Handlers()->Lookup("t.name"));
                changed->Run = [](handler::InvokeEnv&& env) {
                  Frame reply;
                  reply.Kind = FrameKind::kReply;
                  reply.Body = "replaced";
                  env.Reply(std::move(reply));
                  Frame end;
                  end.Kind = FrameKind::kEnd;
                  env.Reply(std::move(end));
                  return false;
                };
                cell->Handlers()->Put("t.name", changed);
              }),
              ElementsAre("reply: replaced", "end"));
}

TEST(CellCallTest, WithoutHandlerTable) {
  TestApp app;
  auto cell = app.Spawn(Actors(app, [](const ContextPtr&, const std::string&) {}));
  Client client = app.NewClient();
  EXPECT_THAT(Describe(client.Call(cell, "t.any")),
              ElementsAre("error: wendrel.cell: handler table not initialized", "end"));
}

TEST(IdentityFromHeadersTest, ReadsRoleSubjectAndKind) {
  struct Case {
    message::Headers headers;
    id::Identity want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"wendrel.caller_role", "  "}, {"wendrel.caller_subject", "bob"}}, {}},
      {{{"wendrel.caller_role", "user"}}, {id::IdentityKind::kToken, "", id::Role("user")}},
      {{{"wendrel.caller_role", "app"}, {"wendrel.caller_kind", "app_certificate"}, {"wendrel.caller_subject", " x "}},
       {id::IdentityKind::kAppCertificate, "x", id::Role("app")}},
      {{{"wendrel.caller_role", "user"}, {"wendrel.caller_kind", "weird"}, {"wendrel.caller_subject", "s"}},
       {id::IdentityKind::kAnonymous, "s", id::Role("user")}},
  };
  for (const Case& c : cases) EXPECT_EQ(IdentityFromHeaders(c.headers), c.want);
}

TEST(CellCallTest, HandlerPanicIsAnsweredAndTheActorRestarts) {
  TestApp app;  // the supervisor answers restart
  auto monitor = std::make_shared<RecordingMonitor>();
  auto cell = app.Spawn(
      Actors(app,
             [](const ContextPtr& ctx, const std::string& name) {
               Register(ctx, "t.boom", [](ContextPtr, std::string) -> Status { throw std::runtime_error("boom"); });
               Register(ctx, "t.name", [name](ContextPtr) -> Result<zs::Bytes> { return zs::Bytes(name); });
             }),
      {.monitor = monitor});
  Client client = app.NewClient();
  EXPECT_THAT(Describe(client.Call(cell, "t.boom")), ElementsAre("error: actor panic: boom", "end"));
  // Until the successor has registered its calls they are unknown; then
  // they meet the successor.
  ASSERT_TRUE(Eventually([&] { return ::testing::Value(app.EventKinds(cell), ::testing::Contains("restarted")); }));
  EXPECT_THAT(Describe(client.Call(cell, "t.name")), ElementsAre("reply: a2", "end"));

  EXPECT_THAT(app.supervisor->Failures(), ElementsAre("actor panic: boom"));
  ASSERT_EQ(app.logger->With("wendrel/cell: handler panic").size(), 1u);
  EXPECT_EQ(Fields(app.logger->With("wendrel/cell: handler panic")[0])["panic"], "boom");
  EXPECT_EQ(app.logger->With("wendrel/cell: actor panic recovered").size(), 1u);
  EXPECT_THAT(app.journal->Lines(), ElementsAre("a1 OnInit", "a1 OnStart", "a1 OnStop", "a2 OnInit", "a2 OnStart"));
  // The monitor and the end record follow the answer.
  ASSERT_TRUE(Eventually([&] { return monitor->journal.Lines().size() == 2; }));
  EXPECT_THAT(monitor->journal.Lines(), ElementsAre("t.boom: actor panic: boom", "t.name: ok"));
  // A call that panicked has no end record.
  EXPECT_THAT(app.EventKinds(cell),
              ElementsAre("started", "invoke_in_started", "restarted", "invoke_in_started", "invoke_in_ended"));
}

// Calls queued behind one another: each gets its started and ended record,
// in the order they ran. The call queued last is cancelled there, so it
// has no records and does not run, and the ended record of the call before
// it does not wait for it.
TEST(CellCallTest, QueuedCallsEachGetTheirRecordsInOrder) {
  TestApp app;
  auto gate = std::make_shared<Gate>();
  auto cell = app.Spawn(Actors(app, [gate](const ContextPtr& ctx, const std::string&) {
    Register(ctx, "t.hold", [gate](ContextPtr) { gate->Pass(); });
    Register(ctx, "t.work", [](ContextPtr) {});
  }));
  Client client = app.NewClient();
  gate->Close();
  const id::CorID held = client.Send(cell, "t.hold").first;
  gate->AwaitEntered(1);
  for (int i = 0; i < 3; ++i) client.Send(cell, "t.work");
  const id::CorID cancelled = client.Send(cell, "t.work").first;
  actor::Envelope cancel = client.CallEnvelope(cell, "t.work");
  cancel.Frame.Kind = FrameKind::kCancel;
  cancel.Frame.CorID = cancelled;
  ASSERT_TRUE(cell->Recv(std::move(cancel)));
  gate->Open();
  client.Await(held);
  EXPECT_THAT(Describe(client.Await(cancelled)), ElementsAre("error: context canceled", "end"));
  auto records = [&] {
    std::vector<std::string> out;
    for (const events::Record& r : app.events->Recent(cell->Self()->ID(), 0, {}, 0)) {
      if (!r.CallID.empty()) out.push_back(fmt::format("{} {}", actor::String(r.Kind), r.CallID));
    }
    return out;
  };
  std::vector<std::string> want = {"invoke_in_started t.hold", "invoke_in_ended t.hold"};
  for (int i = 0; i < 3; ++i) {
    want.push_back("invoke_in_started t.work");
    want.push_back("invoke_in_ended t.work");
  }
  ASSERT_TRUE(Eventually([&] { return records() == want; })) << ::testing::PrintToString(records());
}

TEST(CellQueueTest, FullOwnerQueueAndHighWaterMarks) {
  TestApp app;
  auto gate = std::make_shared<Gate>();
  auto cell = app.Spawn(Actors(app, [gate](const ContextPtr& ctx, const std::string&) {
    Register(ctx, "t.hold", [gate](ContextPtr) { gate->Pass(); });
    Register(ctx, "t.work", [](ContextPtr) {});
  }));
  Client client = app.NewClient();
  const std::string id = IdOf(cell);

  gate->Close();
  client.Send(cell, "t.hold");
  gate->AwaitEntered(1);
  id::CorID last = 0;
  for (int i = 0; i < 256; ++i) {
    auto [cor, st] = client.Send(cell, "t.work");
    ASSERT_TRUE(st) << i;
    last = cor;
  }
  auto [cor, refused] = client.Send(cell, "t.work");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), fmt::format("cell: owner queue full (actor={}, call=t.work, queued=256/256)", id));
  EXPECT_THAT(
      Describe(client.Await(cor)),
      ElementsAre(fmt::format("error: wendrel.cell: owner queue full (actor={}, call=t.work, queued=256/256)", id),
                  "end"));
  gate->Open();
  client.Await(last);

  // Marks at 192 and 231 queued only; the level falls back once the queue
  // is short again, so the next climb warns anew.
  gate->Close();
  client.Send(cell, "t.hold");
  gate->AwaitEntered(2);
  for (int i = 0; i < 192; ++i) last = client.Send(cell, "t.work").first;
  gate->Open();
  client.Await(last);
  std::vector<std::pair<std::string, std::string>> marks;
  for (const auto& e : app.logger->With("cell: owner queue high-water")) {
    marks.emplace_back(Fields(e)["queued"], Fields(e)["level"]);
  }
  EXPECT_THAT(marks, ElementsAre(std::pair{"192", "1"}, std::pair{"231", "2"}, std::pair{"192", "1"}));
}

TEST(CellLaneTest, CallsRunOnTheLaneTheirModeAndDeclarationGive) {
  TestApp app;
  auto cell = app.Spawn(Actors(app, [](const ContextPtr& ctx, const std::string&) {
    ctx->RegisterLoop("sf", actor::kStateful);
    ctx->RegisterLoop("sl", actor::kStateless);
    auto stateful = [](ContextPtr c) -> Result<zs::Bytes> { return LaneName(c); };
    Register(ctx, "t.stateless", LaneName);
    Register(ctx, "t.stateful_pure", stateful, {actor::WithLoop("pure")});
    Register(ctx, "t.stateless_owner", LaneName, {actor::WithLoop("owner")});
    Register(ctx, "t.stateless_reply", LaneName, {actor::WithLoop("reply")});
    Register(ctx, "t.stateful_sf", stateful, {actor::WithLoop("sf")});
    Register(ctx, "t.stateless_sf", LaneName, {actor::WithLoop("sf")});
    Register(ctx, "t.stateful_sl", stateful, {actor::WithLoop("sl")});
    Register(ctx, "t.stateless_sl", LaneName, {actor::WithLoop("sl")});
    Register(ctx, "t.stateless_unknown", LaneName, {actor::WithLoop("nope")});
  }));
  Client client = app.NewClient();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"t.stateless", "pure"},       {"t.stateful_pure", "owner"}, {"t.stateless_owner", "owner"},
      {"t.stateless_reply", "pure"}, {"t.stateful_sf", "sf"},      {"t.stateless_sf", "sf"},
      {"t.stateful_sl", "owner"},    {"t.stateless_sl", "sl"},     {"t.stateless_unknown", "owner"},
  };
  for (const auto& [call_id, lane] : cases) {
    EXPECT_THAT(Describe(client.Call(cell, call_id)), ElementsAre("reply: " + lane, "end")) << call_id;
  }
}

// A full named lane answers its sender at once: the sender (perhaps the
// thread that serves the user interface) never waits for room. The cell runs
// on a fake clock that never moves, so a sender that waited for room on it
// would wait until the lane closed.
TEST(CellLaneTest, FullNamedLaneAnswersAtOnce) {
  TestApp app;
  auto gate = std::make_shared<Gate>();
  auto clock = std::make_shared<concurrency::testing::FakeClock>();
  auto cell = app.Spawn(Actors(app,
                               [gate](const ContextPtr& ctx, const std::string&) {
                                 EXPECT_TRUE(ctx->RegisterLoop("slow", actor::kStateful));
                                 Register(
                                     ctx, "t.slow",
                                     [gate](ContextPtr) -> Status {
                                       gate->Pass();
                                       return {};
                                     },
                                     actor::RegisterOptions{actor::WithLoop("slow")});
                               }),
                        {.clock = clock});
  Client client = app.NewClient();
  gate->Close();
  std::vector<id::CorID> accepted{client.Send(cell, "t.slow").first};
  gate->AwaitEntered(1);
  for (std::size_t i = 0; i < kCustomQueueSize; ++i) accepted.push_back(client.Send(cell, "t.slow").first);
  std::atomic<bool> returned{false};
  id::CorID refused = 0;
  std::thread sender([&] {
    refused = client.Send(cell, "t.slow").first;
    returned = true;
  });
  const bool at_once = Eventually([&] { return returned.load(); });
  EXPECT_TRUE(at_once) << "the sender waited for room";
  if (!at_once) (void)TestApp::Post(cell, actor::Idle{});  // closes the lane, which lets a waiting sender go
  sender.join();
  EXPECT_THAT(Describe(client.Await(refused)), ElementsAre("error: " + LaneUnavailableAnswer("slow"), "end"));
  gate->Open();
  for (id::CorID cor : accepted) EXPECT_THAT(Describe(client.Await(cor)), ElementsAre("end"));
}

// A named lane registered with a size of its own queues that many calls
// behind the running one before it answers a sender as full; one registered
// again keeps its first size.
TEST(CellLaneTest, ASizedNamedLaneQueuesItsOwnSize) {
  constexpr std::size_t kSize = 3 * kCustomQueueSize;
  TestApp app;
  auto gate = std::make_shared<Gate>();
  auto cell = app.Spawn(Actors(app, [gate](const ContextPtr& ctx, const std::string&) {
    EXPECT_TRUE(ctx->RegisterSizedLoop("burst", actor::kStateful, kSize));
    EXPECT_TRUE(ctx->RegisterLoop("burst", actor::kStateful));
    Register(
        ctx, "t.slow",
        [gate](ContextPtr) -> Status {
          gate->Pass();
          return {};
        },
        actor::RegisterOptions{actor::WithLoop("burst")});
  }));
  Client client = app.NewClient();
  gate->Close();
  std::vector<id::CorID> accepted{client.Send(cell, "t.slow").first};
  gate->AwaitEntered(1);
  for (std::size_t i = 0; i < kSize; ++i) accepted.push_back(client.Send(cell, "t.slow").first);
  const id::CorID refused = client.Send(cell, "t.slow").first;
  EXPECT_THAT(Describe(client.Await(refused)), ElementsAre("error: " + LaneUnavailableAnswer("burst"), "end"));
  gate->Open();
  for (id::CorID cor : accepted) EXPECT_THAT(Describe(client.Await(cor)), ElementsAre("end"));
}

TEST(CellLaneTest, LaneHeaderCountsOnlyOnAnActorsCallsToItself) {
  TestApp app;
  auto cell = app.Spawn(Actors(app, [](const ContextPtr& ctx, const std::string&) {
    ctx->RegisterLoop("sl", actor::kStateless);
    Register(ctx, "t.free", LaneName);
    Register(ctx, "t.bound", [](ContextPtr c) -> Result<zs::Bytes> { return LaneName(c); });
  }));
  Client client = app.NewClient();
  using H = message::Headers;
  struct Case {
    bool self;
    std::string call_id;
    H headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {true, "t.free", H{{"wendrel.loop", "owner"}}, "owner"},
      {false, "t.free", H{{"wendrel.loop", "owner"}}, "pure"},
      {true, "t.bound", H{{"wendrel.loop", "pure"}}, "owner"},  // stateful never runs on pure
      {true, "t.free", H{{"wendrel.loop", "sl"}}, "sl"},
      {true, "t.free", H{{"wendrel.loop", "owner"}, {"wendrel.caller_role", "x"}}, "pure"},
      {true, "t.free", H{{"wendrel.loop", "nope"}}, "pure"},
  };
  for (const Case& c : cases) {
    const std::vector<Frame> frames =
        c.self ? CallAs(cell, cell, c.call_id, c.headers) : client.Call(cell, c.call_id, "", c.headers);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(Describe(frames)[0], "reply: " + c.want) << c.call_id << " self=" << c.self;
  }
}

// Records the control requests that reach it.
class RecordingControl final : public ScriptControl {
 public:
  Status Reload(Cell&, const ContextPtr&, std::shared_ptr<actor::Definition> def) override {
    journal.Add("reload " + (def ? def->Namespace : std::string("<none>")));
    return {};
  }
  Status Replace(Cell&, const ContextPtr&, std::shared_ptr<actor::Definition>, bool drop) override {
    journal.Add(fmt::format("replace drop={}", drop));
    return {};
  }
  Journal journal;
};

TEST(CellPolicyTest, RolesAndControlCalls) {
  TestApp app;
  auto policies = std::make_shared<service::DefaultPolicyStore>();
  const std::vector<service::Policy> rules = {
      {"t.secret", id::Role(""), false},  // everyone with a role, anonymous included
      {"t.secret", id::Role("admin"), true},
  };
  ASSERT_TRUE(policies->Reload(rules));
  auto control = std::make_shared<RecordingControl>();
  Client parent = app.NewClient();
  auto cell = app.Spawn(Actors(app,
                               [](const ContextPtr& ctx, const std::string&) {
                                 Register(ctx, "t.secret", [](ContextPtr) {});
                                 Register(ctx, "t.open", [](ContextPtr) {});
                                 Register(ctx, "_wendrel_.probe", [](ContextPtr) {});
                               }),
                        {.parent = parent.Ref(), .policies = policies, .script_control = control});
  Client stranger = app.NewClient();
  using H = message::Headers;
  const std::string kDenied = "error: wendrel.policy.denied";
  struct Case {
    std::string call_id;
    H headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"t.secret", {}, "end"},  // no role header: a call from inside
      {"t.secret", {{"wendrel.caller_role", "admin"}}, "end"},
      {"t.secret", {{"wendrel.caller_role", "user"}}, kDenied},
      {"t.secret", {{"wendrel.caller_role", ""}}, kDenied},  // present but empty: anonymous
      {"t.open", {{"wendrel.caller_role", "user"}}, "end"},  // no rule: allowed
      {"_wendrel_.probe", {{"wendrel.caller_role", "admin"}}, kDenied},
      {"_wendrel_.probe", {}, "end"},
      {"_wendrel_.script_reload", {}, kDenied},  // control calls: not from strangers
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(stranger.Call(cell, c.call_id, "", c.headers))[0], c.want) << c.call_id;
  }

  auto control_call = [&](std::string call_id, std::string body) {
    actor::Envelope env = parent.CallEnvelope(cell, std::move(call_id));
    env.Frame.Body = std::move(body);
    const id::CorID cor = env.Frame.CorID;
    EXPECT_TRUE(cell->Recv(std::move(env)));
    return Describe(parent.Await(cor));
  };
  EXPECT_THAT(control_call("_wendrel_.script_reload", R"({"definition":{"Namespace":"demo"}})"), ElementsAre("end"));
  EXPECT_THAT(control_call("_wendrel_.script_replace", R"({"DropState":true})"), ElementsAre("end"));
  EXPECT_THAT(control_call("_wendrel_.script_reload", ""), ElementsAre("end"));  // nothing asked for
  const std::vector<std::string> bad = control_call("_wendrel_.script_reload", "{");
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_THAT(bad[0], ::testing::StartsWith("error: decode _wendrel_.script_reload: "));
  EXPECT_THAT(control->journal.Lines(), ElementsAre("reload demo", "replace drop=true"));
}

TEST(CellCancelTest, OnlyTheCallerThatOpenedACallCancelsIt) {
  TestApp app;
  auto emitter = std::make_shared<actor::EmitterPtr>();
  auto entered = std::make_shared<concurrency::Signal>();
  auto cell = app.Spawn(Actors(app, [emitter, entered](const ContextPtr& ctx, const std::string&) {
    Register(ctx, "t.watch",
             [emitter, entered](ContextPtr, std::string, actor::EmitterPtr out) -> Status {
               *emitter = out;
               entered->Notify();
               out->Done().Wait();
               return {};
             },
             {actor::Streaming<zs::Bytes>()});
  }));
  Client client = app.NewClient();
  const id::CorID cor = client.Send(cell, "t.watch").first;
  entered->Wait();
  auto cancel_from = [&](id::ActorID from) {
    actor::Envelope env;
    env.Frame.Kind = FrameKind::kCancel;
    env.Frame.CorID = cor;
    env.Frame.From = from;
    EXPECT_TRUE(cell->Recv(std::move(env)));
  };
  cancel_from(MakeID(424242));
  EXPECT_FALSE((*emitter)->Done().IsSet());
  cancel_from(client.Ref()->ID());
  EXPECT_TRUE((*emitter)->Done().IsSet());  // a cancel acts at once
  EXPECT_EQ(Describe(client.Await(cor)).back(), "end");
}

// A streaming handler has one cancel registration, reaching both its
// context and its emitter: the caller's cancel ends the handler's lifecycle
// as well as the stream.
TEST(CellCancelTest, CancelOfAStreamingCallEndsItsContextAndItsEmitter) {
  TestApp app;
  auto emitter = std::make_shared<actor::EmitterPtr>();
  auto life = std::make_shared<concurrency::ContextPtr>();
  auto entered = std::make_shared<concurrency::Signal>();
  auto cell = app.Spawn(
      Actors(app,
             [emitter, life, entered](const ContextPtr& ctx, const std::string&) {
               Register(ctx, "t.watch",
                        [emitter, life, entered](ContextPtr call, std::string, actor::EmitterPtr out) -> Status {
                          *emitter = out;
                          *life = call->Lifecycle();
                          entered->Notify();
                          (*life)->Done().Wait();
                          return {};
                        },
                        {actor::Streaming<zs::Bytes>()});
             }),
      {.contexts = NewContextFactory()});
  Client client = app.NewClient();
  const id::CorID cor = client.Send(cell, "t.watch").first;
  ASSERT_TRUE(entered->WaitFor(kSafety));
  actor::Envelope cancel;
  cancel.Frame.Kind = FrameKind::kCancel;
  cancel.Frame.CorID = cor;
  cancel.Frame.From = client.Ref()->ID();
  EXPECT_TRUE(cell->Recv(std::move(cancel)));
  EXPECT_TRUE((*life)->Done().IsSet());
  EXPECT_TRUE((*emitter)->Done().IsSet());
  EXPECT_EQ(Describe(client.Await(cor)).back(), "end");
}

// A call cancelled (by its caller, or by its deadline passing, which sends
// the same cancel frame) while it still waits in a lane's queue is answered
// with the cancel error and never runs, on the owner lane and a named lane.
// A cancel that overtakes its call (the caller's cancel frame arrives
// before the call has reached its lane) still stops it: the call is
// answered with the cancel error and never runs.
TEST(CellCancelTest, CancelThatArrivesBeforeItsCallStopsIt) {
  for (const std::string lane : {"owner", "slow"}) {
    SCOPED_TRACE(lane);
    TestApp app;
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto cell = app.Spawn(Actors(app, [ran, lane](const ContextPtr& ctx, const std::string&) {
      actor::RegisterOptions on_lane;
      if (lane != "owner") {
        EXPECT_TRUE(ctx->RegisterLoop(lane, actor::kStateful));
        on_lane = actor::RegisterOptions{actor::WithLoop(lane)};
      }
      Register(
          ctx, "t.queued",
          [ran](ContextPtr) -> Status {
            ran->fetch_add(1);
            return {};
          },
          on_lane);
    }));
    Client client = app.NewClient();
    actor::Envelope call = client.CallEnvelope(cell, "t.queued");
    const id::CorID cor = call.Frame.CorID;
    actor::Envelope cancel;
    cancel.Frame.Kind = FrameKind::kCancel;
    cancel.Frame.CorID = cor;
    cancel.Frame.From = client.Ref()->ID();
    EXPECT_TRUE(cell->Recv(std::move(cancel)));
    EXPECT_TRUE(cell->Recv(std::move(call)));
    EXPECT_THAT(Describe(client.Await(cor)), ElementsAre("error: context canceled", "end"));
    EXPECT_EQ(ran->load(), 0);
    EXPECT_THAT(Describe(client.Call(cell, "t.queued")), ElementsAre("end"));
    EXPECT_EQ(ran->load(), 1);
  }
}

// A named lane serves as soon as OnStart has declared it, while OnStart
// itself still runs; the owner lane waits for the start to end.
TEST(CellLaneTest, ANamedLaneServesWhileTheActorStillStarts) {
  TestApp app;
  auto gate = std::make_shared<Gate>();
  gate->Close();
  SpawnOptions options;
  options.launch = false;
  auto cell =
      app.Spawn(Actors(app,
                       [gate](const ContextPtr& ctx, const std::string&) {
                         EXPECT_TRUE(ctx->RegisterLoop("early", actor::kStateful));
                         Register(ctx, "t.early", [](ContextPtr) -> Result<zs::Bytes> { return zs::Bytes("early"); },
                                  {actor::WithLoop("early")});
                         Register(ctx, "t.owner", [](ContextPtr) -> Result<zs::Bytes> { return zs::Bytes("owner"); });
                         gate->Pass();  // the rest of the start
                       }),
                options);
  cell->Launch(concurrency::Background());
  ASSERT_TRUE(TestApp::Post(cell, actor::Init{}));
  ASSERT_TRUE(TestApp::Post(cell, actor::Start{}));
  ASSERT_TRUE(gate->AwaitEntered(1));
  Client client = app.NewClient();
  EXPECT_THAT(Describe(client.Call(cell, "t.early")), ElementsAre("reply: early", "end"));
  const id::CorID owner = client.Send(cell, "t.owner").first;
  EXPECT_FALSE(cell->StartDone().IsSet());
  gate->Open();
  EXPECT_THAT(Describe(client.Await(owner)), ElementsAre("reply: owner", "end"));
  EXPECT_TRUE(cell->StartDone().WaitFor(kSafety));
}

TEST(CellCancelTest, CallCancelledWhileQueuedIsAnsweredAndNeverRuns) {
  for (const std::string lane : {"owner", "slow"}) {
    SCOPED_TRACE(lane);
    TestApp app;
    auto gate = std::make_shared<Gate>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto cell = app.Spawn(Actors(app, [gate, ran, lane](const ContextPtr& ctx, const std::string&) {
      actor::RegisterOptions on_lane;
      if (lane != "owner") {
        EXPECT_TRUE(ctx->RegisterLoop(lane, actor::kStateful));
        on_lane = actor::RegisterOptions{actor::WithLoop(lane)};
      }
      Register(
          ctx, "t.block",
          [gate](ContextPtr) -> Status {
            gate->Pass();
            return {};
          },
          on_lane);
      Register(
          ctx, "t.queued",
          [ran](ContextPtr) -> Status {
            ran->fetch_add(1);
            return {};
          },
          on_lane);
    }));
    Client client = app.NewClient();
    gate->Close();
    const id::CorID blocker = client.Send(cell, "t.block").first;
    gate->AwaitEntered(1);
    const id::CorID queued = client.Send(cell, "t.queued").first;
    actor::Envelope cancel;
    cancel.Frame.Kind = FrameKind::kCancel;
    cancel.Frame.CorID = queued;
    cancel.Frame.From = client.Ref()->ID();
    EXPECT_TRUE(cell->Recv(std::move(cancel)));
    gate->Open();
    EXPECT_THAT(Describe(client.Await(queued)), ElementsAre("error: context canceled", "end"));
    EXPECT_THAT(Describe(client.Await(blocker)), ElementsAre("end"));
    EXPECT_EQ(ran->load(), 0);
    // The lane goes on serving.
    EXPECT_THAT(Describe(client.Call(cell, "t.queued")), ElementsAre("end"));
    EXPECT_EQ(ran->load(), 1);
  }
}

// A streaming handler runs on a task of its own, past the lane or stateless
// call that began it. The end of the run cancels its stream and waits for
// it: a cell reported done must have nothing left that answers.
TEST(CellStopTest, TheRunEndsOnlyOnceItsStreamingHandlersHaveReturned) {
  // Each handler signals that it runs, waits for the stop's cancel, then
  // stays at the gate until the test opens it.
  struct Sync {
    concurrency::Signal running;
    Gate gate;
  };
  auto serve = [](Sync& sync, const actor::EmitterPtr& out) {
    sync.running.Notify();
    out->Done().Wait();
    sync.gate.Pass();
    EXPECT_FALSE(out->Send(zs::Any(zs::Bytes("late")))) << "the stream was closed by the stop";
  };
  using Make = std::function<actor::Handler(std::shared_ptr<Sync>)>;
  const std::vector<std::pair<std::string, Make>> kinds = {
      {"stateful",
       [serve](std::shared_ptr<Sync> sync) {
         return actor::Handler([sync, serve](ContextPtr, actor::EmitterPtr out) -> Status {
           serve(*sync, out);
           return {};
         });
       }},
      {"stateless",
       [serve](std::shared_ptr<Sync> sync) {
         return actor::Handler([sync, serve](PureContextPtr, actor::EmitterPtr out) -> Status {
           serve(*sync, out);
           return {};
         });
       }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    TestApp app;
    auto sync = std::make_shared<Sync>();
    sync->gate.Close();
    auto cell = app.Spawn(Actors(app, [&make, sync](const ContextPtr& ctx, const std::string&) {
      Register(ctx, "t.watch", make(sync), {actor::Streaming<zs::Bytes>()});
    }));
    Client client = app.NewClient();
    const id::CorID cor = client.Send(cell, "t.watch").first;
    ASSERT_TRUE(sync->running.WaitFor(kSafety));
    ASSERT_TRUE(TestApp::Post(cell, actor::Idle{}));
    ASSERT_TRUE(sync->gate.AwaitEntered(1));
    EXPECT_FALSE(cell->Done().WaitFor(std::chrono::milliseconds(100)))
        << "the run ended while a streaming handler still ran";
    sync->gate.Open();
    ASSERT_TRUE(cell->Done().WaitFor(kSafety));
    EXPECT_EQ(Describe(client.Await(cor)).back(), "end");
  }
}

// A unary call answered later holds neither its lane nor a thread while it
// waits; its caller's cancel and the actor's stop still end it.
TEST(CellStopTest, UnaryCallsAnsweredLaterEndByAnswerCancelOrStop) {
  struct Pending {
    std::mutex mu;
    std::vector<std::function<void(Result<zs::Bytes>)>> answers;  // guarded by mu
    std::function<void(Result<zs::Bytes>)> At(std::size_t i) {
      std::lock_guard lock(mu);
      return i < answers.size() ? answers[i] : nullptr;
    }
  };
  const auto take = [](Pending& pending) {
    auto answer = actor::AnswerLaterAs<zs::Bytes>();
    EXPECT_TRUE(answer);
    std::lock_guard lock(pending.mu);
    pending.answers.push_back(std::move(answer));
    return Result<zs::Bytes>(zs::Bytes());
  };
  using Make = std::function<actor::Handler(std::shared_ptr<Pending>)>;
  const std::vector<std::pair<std::string, Make>> kinds = {
      {"stateful",
       [take](std::shared_ptr<Pending> p) {
         return actor::Handler([p, take](ContextPtr) -> Result<zs::Bytes> { return take(*p); });
       }},
      {"stateless",
       [take](std::shared_ptr<Pending> p) {
         return actor::Handler([p, take](PureContextPtr) -> Result<zs::Bytes> { return take(*p); });
       }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    TestApp app;
    auto pending = std::make_shared<Pending>();
    auto cell = app.Spawn(Actors(
        app, [&make, pending](const ContextPtr& ctx, const std::string&) { Register(ctx, "t.ask", make(pending)); }));
    Client client = app.NewClient();
    // Three calls open at once: none waits for the one before, lane or not.
    std::vector<id::CorID> cors;
    for (std::size_t i = 0; i < 3; ++i) {
      cors.push_back(client.Send(cell, "t.ask").first);
      ASSERT_TRUE(Eventually([&] { return pending->At(i) != nullptr; }));
    }

    auto answer = pending->At(0);
    concurrency::Go([answer] { answer(zs::Bytes("one")); });
    EXPECT_THAT(Describe(client.Await(cors[0])), ElementsAre("reply: one", "end"));

    actor::Envelope cancel;
    cancel.Frame.Kind = FrameKind::kCancel;
    cancel.Frame.CorID = cors[1];
    cancel.Frame.From = client.Ref()->ID();
    EXPECT_TRUE(cell->Recv(std::move(cancel)));
    EXPECT_THAT(Describe(client.Await(cors[1])), ElementsAre("error: wendrel.handler.error: context canceled", "end"));

    ASSERT_TRUE(TestApp::Post(cell, actor::Idle{}));
    ASSERT_TRUE(cell->Done().WaitFor(kSafety)) << "an answer still pending held the stop";
    EXPECT_THAT(Describe(client.Await(cors[2])), ElementsAre("error: wendrel.handler.error: context canceled", "end"));
    for (std::size_t i = 0; i < 3; ++i) pending->At(i)(zs::Bytes("late"));  // ignored
  }
}

// A cell reported done runs nothing more: a stateless call that arrives
// after its run ended (its sender found it before it ended) is answered,
// and its handler, which may use state its owner has freed by then, never
// runs.
TEST(CellStopTest, AStatelessCallAfterTheRunIsAnsweredWithoutRunningIt) {
  TestApp app;
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto cell = app.Spawn(Actors(app, [ran](const ContextPtr& ctx, const std::string&) {
    Register(ctx, "t.pure", actor::Handler([ran](PureContextPtr) -> Status {
               ++*ran;
               return {};
             }));
  }));
  Client client = app.NewClient();
  EXPECT_THAT(Describe(client.Call(cell, "t.pure")), ElementsAre("end"));
  ASSERT_TRUE(TestApp::Post(cell, actor::Idle{}));
  ASSERT_TRUE(cell->Done().WaitFor(kSafety));
  EXPECT_THAT(Describe(client.Call(cell, "t.pure")),
              ElementsAre("error: " + OwnerQueueNotReadyAnswer(IdOf(cell), "t.pure"), "end"));
  EXPECT_EQ(ran->load(), 1);
}

// An actor's first stateful call may come only after a restart or after
// it stopped: a restart leaves it served by the new actor, a stop refuses
// it without running it, as for an actor that was called before.
TEST(CellStopTest, AFirstCallAfterARestartOrAStopMeetsTheLifeItCameIn) {
  struct Case {
    const char* name;
    bool stop;
  };
  for (const Case c : {Case{"after a restart", false}, Case{"after a stop", true}}) {
    SCOPED_TRACE(c.name);
    TestApp app;
    auto lives = std::make_shared<std::atomic<int>>(0);
    auto cell = app.Spawn(Actors(app, [lives](const ContextPtr& ctx, const std::string&) {
      const int life = ++*lives;
      Register(ctx, "t.life",
               actor::Handler([life](ContextPtr) -> Result<zs::Bytes> { return zs::Bytes(std::to_string(life)); }));
    }));
    Client client = app.NewClient();
    if (c.stop) {
      ASSERT_TRUE(TestApp::Post(cell, actor::Idle{}));
      ASSERT_TRUE(cell->Done().WaitFor(kSafety));
      EXPECT_THAT(Describe(client.Call(cell, "t.life")),
                  ElementsAre("error: " + OwnerQueueNotReadyAnswer(IdOf(cell), "t.life"), "end"));
    } else {
      ASSERT_TRUE(TestApp::Post(cell, actor::Restart{zb::Error("again")}));
      ASSERT_TRUE(Eventually([&] { return ::testing::Value(app.EventKinds(cell), ::testing::Contains("restarted")); }));
      EXPECT_THAT(Describe(client.Call(cell, "t.life")), ElementsAre("reply: 2", "end"));
    }
  }
}

TEST(CellReplyTest, AnswersGoStraightToThePendingTableAlsoAfterTheRun) {
  TestApp app;
  auto cell = app.Spawn(Actors(app, [](const ContextPtr&, const std::string&) {}));
  auto queue = std::make_shared<invoke::ReplyQueue>(4);
  cell->InvokeTable()->Register(77, "x.y", "unary", queue);
  ASSERT_TRUE(TestApp::Post(cell, actor::Idle{}));
  ASSERT_TRUE(cell->Done().WaitFor(kSafety));

  for (FrameKind kind : {FrameKind::kReply, FrameKind::kEnd}) {
    actor::Envelope env;
    env.Frame.Kind = kind;
    env.Frame.CorID = 77;
    env.Frame.Body = kind == FrameKind::kReply ? "v" : "";
    EXPECT_TRUE(cell->Recv(std::move(env)));
  }
  ASSERT_EQ(queue->Size(), 2u);
  EXPECT_EQ(queue->TryPop()->Body, "v");
  EXPECT_EQ(queue->TryPop()->Kind, FrameKind::kEnd);
  EXPECT_FALSE(cell->InvokeTable()->Has(77));
}

TEST(CellFailFastTest, StatefulCallIntoALaneWaitingOnItsCallerIsRefused) {
  TestApp app;
  std::shared_ptr<Cell> a, b;
  auto inner = [](ContextPtr) -> Result<zs::Bytes> { return zs::Bytes("inner"); };
  auto first_body = [](const std::vector<Frame>& frames) { return frames.empty() ? std::string() : frames[0].Body; };
  a = app.Spawn(Actors(app, [&](const ContextPtr& ctx, const std::string&) {
    Register(ctx, "t.inner", inner);
    Register(ctx, "t.note", [&](ContextPtr, std::string) { app.journal->Add("noted"); });
    // Calls itself and waits: the owner lane would wait for itself.
    Register(ctx, "t.self",
             [&](ContextPtr) -> Result<zs::Bytes> { return zs::Bytes(first_body(CallAs(a, a, "t.inner"))); });
    // Calls b, which calls back while this handler waits.
    Register(ctx, "t.outer",
             [&](ContextPtr) -> Result<zs::Bytes> { return zs::Bytes(first_body(CallAs(a, b, "t.mid"))); });
    // A call that answers nothing is not waited for: it queues.
    Register(ctx, "t.tell", [&](ContextPtr) {
      actor::Envelope env;
      env.Sender = a->Self();
      env.Frame.Kind = FrameKind::kCall;
      env.Frame.CallID = "t.note";
      EXPECT_TRUE(a->Recv(std::move(env)));
      app.journal->Add("told");
    });
  }));
  b = app.Spawn(Actors(app, [&](const ContextPtr& ctx, const std::string&) {
    Register(ctx, "t.mid",
             [&](ContextPtr) -> Result<zs::Bytes> { return zs::Bytes(first_body(CallAs(b, a, "t.inner"))); });
  }));
  Client client = app.NewClient();
  const std::string refused = fmt::format(
      R"(wendrel.cell: call "t.inner" refused: lane "owner" of actor {} is waiting on its caller)", IdOf(a));
  EXPECT_THAT(Describe(client.Call(a, "t.self")), ElementsAre("reply: " + refused, "end"));
  EXPECT_THAT(Describe(client.Call(a, "t.outer")), ElementsAre("reply: " + refused, "end"));
  EXPECT_THAT(Describe(client.Call(a, "t.tell")), ElementsAre("end"));
  EXPECT_THAT(Describe(client.Call(a, "t.inner")), ElementsAre("reply: inner", "end"));  // after the note
  EXPECT_THAT(app.journal->Lines(), ::testing::IsSupersetOf({"told", "noted"}));
}

TEST(CellFailFastTest, OnStartCallingItsOwnStatefulCallIsRefused) {
  TestApp app;
  auto cell = app.Spawn(Actors(app, [&](const ContextPtr& ctx, const std::string&) {
    Register(ctx, "t.inner", [](ContextPtr) -> Status { return {}; });
    auto self = app.host->CellOf(ctx->Self()->ID());
    app.journal->Add(CallAs(self, self, "t.inner").at(0).Body);
  }));
  EXPECT_EQ(app.journal->Lines().back(),
            fmt::format(R"(wendrel.cell: call "t.inner" refused: lane "owner" of actor {} is waiting on its caller)",
                        IdOf(cell)));
}

// The run of `a` ends (as when its container shuts down) while its handler
// waits on a call to `b`, whose handler destroys `a`. The destruction then
// falls to b's task, which must not wait there for a's lanes: a's handler
// waits on b.
TEST(CellFailFastTest, DestroyFromTheCallAnEndedActorWaitsOnReturnsAtOnce) {
  TestApp app;
  auto [run, end_run] = concurrency::WithCancel(concurrency::Background());
  std::shared_ptr<Cell> a, b;
  a = app.Spawn(Actors(app,
                       [&](const ContextPtr& ctx, const std::string&) {
                         Register(ctx, "t.outer", [&](ContextPtr) -> Result<zs::Bytes> {
                           end_run();
                           // The run's drain has begun once the system lane refuses.
                           EXPECT_TRUE(Eventually([&] { return !TestApp::Post(a, actor::RefreshProjection{}); }));
                           const std::vector<Frame> frames = CallAs(a, b, "t.end_a");
                           return zs::Bytes(frames.empty() ? std::string("no answer") : frames[0].Body);
                         });
                       }),
                {.launch = false});
  b = app.Spawn(Actors(app, [&](const ContextPtr& ctx, const std::string&) {
    Register(ctx, "t.end_a", [&](ContextPtr c) -> Result<zs::Bytes> {
      EXPECT_TRUE(c->Destroy(a->Self()));
      return zs::Bytes("ended");
    });
  }));
  a->Launch(run);
  ASSERT_TRUE(TestApp::Post(a, actor::Init{}));
  ASSERT_TRUE(TestApp::Post(a, actor::Start{}));
  ASSERT_TRUE(a->StartDone().WaitFor(kSafety));
  Client client = app.NewClient();
  EXPECT_THAT(Describe(client.Call(a, "t.outer")), ElementsAre("reply: ended", "end"));
  ASSERT_TRUE(a->Done().WaitFor(kSafety));
  EXPECT_TRUE(Eventually([&] { return a->State() == CellState::kStopped; }));
  EXPECT_TRUE(b->IsStarted());
}

TEST(CellFailFastTest, ActorDestroyingItselfEndsAfterItsHandler) {
  TestApp app;
  auto cell = app.Spawn(Actors(app, [&](const ContextPtr& ctx, const std::string&) {
    Register(ctx, "t.bye", [&](ContextPtr c) -> Result<zs::Bytes> {
      EXPECT_TRUE(c->Destroy(c->Self()));  // returns at once
      app.journal->Add("handler returns");
      return zs::Bytes("bye");
    });
  }));
  Client client = app.NewClient();
  EXPECT_THAT(Describe(client.Call(cell, "t.bye")), ElementsAre("reply: bye", "end"));
  ASSERT_TRUE(cell->Done().WaitFor(kSafety));
  EXPECT_EQ(cell->State(), CellState::kStopped);
  EXPECT_THAT(app.journal->Lines(), ElementsAre("a1 OnInit", "a1 OnStart", "handler returns", "a1 OnStop",
                                                "unexpose scoped", "a1 OnDestroy"));
}

TEST(CellStatsTest, LanesTimingsAndTheEndOfTheRun) {
  TestApp app;
  auto cell = app.Spawn(Actors(app, [](const ContextPtr& ctx, const std::string&) {
    ctx->RegisterLoop("batch", actor::kStateful);
    for (int i = 1; i <= 20; ++i) Register(ctx, fmt::format("t.n{}", i), [](ContextPtr) {});
    Register(ctx, "t.free", [](PureContextPtr) {});
  }));
  Client client = app.NewClient();
  for (int i = 1; i <= 20; ++i) client.Call(cell, fmt::format("t.n{}", i));
  client.Call(cell, "t.free");

  auto owner_lane = [&] {
    for (const LaneRuntimeStats& lane : cell->Stats().Lanes) {
      if (lane.Name == "owner") return lane;
    }
    return LaneRuntimeStats{};
  };
  // The last timing is written just after the answer leaves.
  ASSERT_TRUE(Eventually([&] { return !owner_lane().Recent.empty() && owner_lane().Recent.back().CallID == "t.n20"; }));
  const LaneRuntimeStats owner = owner_lane();
  ASSERT_EQ(owner.Recent.size(), 16u);
  EXPECT_EQ(owner.Recent.front().CallID, "t.n5");
  EXPECT_EQ(owner.Timing.Count, 16);

  CellRuntimeStats stats = cell->Stats();
  std::vector<std::string> names;
  for (const LaneRuntimeStats& lane : stats.Lanes) names.push_back(lane.Name);
  EXPECT_THAT(names, ElementsAre("batch", "owner", "pure", "reply", "system"));
  EXPECT_EQ(stats.State, "started");
  EXPECT_EQ(stats.OwnerQueueCap, 256);
  EXPECT_EQ(stats.SystemQueueCap, 64);

  ASSERT_TRUE(TestApp::Post(cell, actor::Idle{}));
  ASSERT_TRUE(cell->Done().WaitFor(kSafety));
  stats = cell->Stats();
  EXPECT_EQ(stats.State, "idle");
  EXPECT_EQ(stats.OwnerQueueCap + stats.SystemQueueCap + stats.ReplyQueueCap, 0);
}

// A handler's types get their schema ids from the registrar the cell was
// given, in the actor's first life and in the table a restart makes; a
// cell given none leaves them without.
TEST(CellHandlerSchemasTest, TypesRegisterWhereTheCellWasTold) {
  auto set = schema::New("celltest");
  ASSERT_TRUE(set);
  TestApp app;
  auto setup = [](const ContextPtr& ctx, const std::string&) {
    Register(ctx, "t.req", [](ContextPtr, actor::testing::TestReq) {});
  };
  auto typed = app.Spawn(Actors(app, setup), {.handler_schemas = handler::NewSetRegistrar(*set)});
  auto plain = app.Spawn(Actors(app, setup));
  const std::optional<schema::Entry> entry = (*set)->LookupByName("TestReq");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->ID, 0u);
  EXPECT_EQ(typed->Handlers()->Lookup("t.req")->RequestSchemaID, entry->ID);
  EXPECT_EQ(plain->Handlers()->Lookup("t.req")->RequestSchemaID, 0u);

  const handler::TablePtr first = typed->Handlers();
  ASSERT_TRUE(TestApp::Post(typed, actor::Restart{zb::Error("again")}));
  ASSERT_TRUE(Eventually([&] { return ::testing::Matches(Contains("restarted"))(app.EventKinds(typed)); }));
  const handler::TablePtr second = typed->Handlers();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->Lookup("t.req")->RequestSchemaID, entry->ID);
}

TEST(CellThreadsTest, IdleCellsHoldNoThread) {
  concurrency::RunnerOptions options;
  options.idle_timeout = std::chrono::milliseconds(20);
  concurrency::Runner runner(options);
  const std::size_t baseline = runner.Metrics().live;
  {
    TestApp app(supervisor::Decision::kRestart, &runner);
    Client client = app.NewClient();
    std::vector<std::shared_ptr<Cell>> cells;
    for (int i = 0; i < 1000; ++i) {
      cells.push_back(app.Spawn(
          Actors(app, [](const ContextPtr& ctx, const std::string&) { Register(ctx, "t.work", [](ContextPtr) {}); })));
    }
    for (const auto& cell : cells) client.Send(cell, "t.work");
    for (const auto& cell : cells) EXPECT_EQ(cell->State(), CellState::kStarted);
    // The cells' work ran on this runner, and a thousand cells never held a
    // thread each: a lane holds a thread only while it drains.
    const std::size_t peak = runner.Metrics().peak;
    EXPECT_GT(peak, baseline);
    EXPECT_LT(peak, cells.size());
    // Idle threads leave after their time-out; nothing of the cells keeps one.
    EXPECT_TRUE(Eventually([&] { return runner.Metrics().live == baseline; }));
  }
}

}  // namespace
}  // namespace wendrel::internal::cell
