/*
 * Exercises the gateway's Server against a real booted app, from admitting sessions to invoking
 * actors and reading their streams. Typically a test boots the app, wraps it in a host, builds the
 * server on that host, spawns a callee and opens a gate, which then acts as the caller and is
 * released at the end. Calls pass through target resolution and authorization, which also have
 * tables of their own here. Time limits run on a fake clock installed before the first call, so a
 * deadline passes only when the test advances it. The remaining tests cover plain logic that needs
 * no app: the burst trim and two text helpers.
 */
#include "wendrel/gateway/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/actor/emitter.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/testing/impl_of.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/quiesce_test_env.h"
#include "wendrel/gateway/memory_trim.h"
#include "wendrel/gateway/testing/gateway_fixture.h"
#include "wendrel/invoke/call.h"
#include "wendrel/tree/tree.h"

namespace wendrel::gateway {
namespace {

using namespace testing;  // NOLINT: the gateway's test fixture
using app::testing::Booted;

// Sessions are counted in total, per account and without sign-in (apart,
// and lower); a slot gives its place back when it goes, and a sign-in moves
// it to the account unless that account has all its sessions.
TEST(SessionSlotTest, SessionsAreCountedAgainstTheLimits) {
  // Declared before the server because locals are destroyed in reverse order: the server handle
  // goes first, then the app its host was built on.
  Booted b({});
  auto server = Server::New(NewAppHost(*b.app));
  GatewayLimits limits;
  limits.max_sessions = 3;
  limits.max_sessions_per_account = 1;
  limits.max_anonymous_sessions = 1;
  server->SetLimits(limits);
  auto admit = [&](const std::string& subject) { return server->AdmitSession(subject); };
  auto anonymous = admit("");
  ASSERT_TRUE(anonymous);
  // Only one of three places is taken here, so the refusal can come only from the anonymous limit,
  // not from the total.
  EXPECT_TRUE(admit("").error().Is(kErrTooManyAnonymousSessions));
  auto ann = admit("ann");
  ASSERT_TRUE(ann);
  EXPECT_TRUE(admit("ann").error().Is(kErrTooManyAccountSessions));
  auto bob = admit("bob");
  ASSERT_TRUE(bob);
  // The total is now full: one anonymous slot, ann and bob make three. carl has no session of his
  // own, so the total is the only limit he can hit.
  EXPECT_TRUE(admit("carl").error().Is(kErrTooManySessions));
  // Signing in as an account that has its session already is refused and
  // changes nothing; as another one, it frees the anonymous place.
  EXPECT_TRUE((*anonymous)->SignIn("ann").error().Is(kErrTooManyAccountSessions));
  // Dropping the slot brings the total from three to two and leaves bob without a session. The
  // next refusal of an anonymous session therefore shows that the failed sign-in kept its
  // anonymous place.
  bob->reset();
  EXPECT_TRUE(admit("").error().Is(kErrTooManyAnonymousSessions));
  // bob's only place was freed above, so the move succeeds. The total stays at two while the
  // anonymous count falls to zero, which is why the next anonymous admit passes.
  ASSERT_TRUE((*anonymous)->SignIn("bob"));
  auto again = admit("");
  EXPECT_TRUE(again);
  again->reset();
  // With this slot and the previous one gone, only the session signed in as bob remains, so ann is
  // admitted afresh under both her own limit and the total.
  ann->reset();
  EXPECT_TRUE(admit("ann"));
}

// Memory goes back to the system once a burst has fallen back to a
// quarter of its peak, and only after a burst.
TEST(BurstTrimTest, AsksForATrimOnceABurstHasGone) {
  BurstTrim trim;
  for (std::size_t n = 1; n <= 8; ++n) trim.Rose(n);
  // The peak so far is 8, which does not count as a burst, so even a fall to nothing asks for no
  // trim.
  EXPECT_FALSE(trim.Fell(0));  // not a burst
  // The peak becomes twice kBurst, so a quarter of it is kBurst / 2. Falling to kBurst is only
  // half of the peak and is not enough; reaching kBurst / 2 exactly is, so the bound is inclusive.
  trim.Rose(BurstTrim::kBurst * 2);
  EXPECT_FALSE(trim.Fell(BurstTrim::kBurst));
  EXPECT_TRUE(trim.Fell(BurstTrim::kBurst / 2));
  EXPECT_FALSE(trim.Fell(0));  // the same burst asks once
}

TEST(GateTest, GatesAreNumberedInOrderAndReleasedOnce) {
  Booted b({});
  // Wraps the real app host, so gates really do appear in the tree while their names and
  // destructions are recorded for the checks below.
  auto host = std::make_shared<RecordingHost>(NewAppHost(*b.app));
  auto server = Server::New(host);

  Gate first = server->SessionGate(kGateKindSession);
  Gate second = server->SessionGate(kGateKindHTTP);
  ASSERT_NE(first.ref, nullptr);
  ASSERT_NE(second.ref, nullptr);
  std::vector<std::string> names = host->Spawned();
  // Must stop the test on a mismatch, since the next lines index both names.
  ASSERT_EQ(names.size(), 2u);
  // The kind picks the middle part of the name, but the number comes from one counter shared by
  // both kinds: the first gate is ws-1 and the second is http-2, not http-1. Four hex digits
  // follow.
  EXPECT_THAT(names[0], ::testing::MatchesRegex("gatesession-ws-1-[0-9a-f]{4}"));
  EXPECT_THAT(names[1], ::testing::MatchesRegex("gatesession-http-2-[0-9a-f]{4}"));
  EXPECT_EQ(b.app->Tree()->Parent(first.ref), b.app->Self());

  first.release();
  // A repeated release must do nothing: the destroy count below stays at 1. The ref itself
  // outlives the release, so its ID can still be used to check that the tree has dropped the
  // actor.
  first.release();
  EXPECT_EQ(b.app->Tree()->LookupID(first.ref->ID()), nullptr);
  EXPECT_EQ(host->Destroyed(), 1);
  second.release();
}

TEST(GateTest, WithoutAGateCallsGoOutDirectly) {
  Booted b({});
  auto host = std::make_shared<RecordingHost>(NewAppHost(*b.app));
  // Set before the gate is requested, so that the spawn fails and SessionGate returns a gate with
  // a null ref instead of an error. The callee below is spawned through the app itself, not
  // through this host, so it is unaffected.
  host->FailSpawns(true);
  auto server = Server::New(host);
  Gate gate = server->SessionGate(kGateKindSession);
  EXPECT_EQ(gate.ref, nullptr);
  gate.release();  // safe without a gate
  actor::RefPtr t = *b.app->Spawn(Callee("t"), "t");
  // The null caller leaves no gate to resolve a service from, so the target is given by its ID.
  // The role and subject still reach the callee's headers.
  zb::Result<std::string> answer =
      server->InvokeActor(concurrency::Background(), nullptr, "t.who", t->ID().String(), "", {}, "admin", "ann", {});
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_THAT(*answer, ::testing::HasSubstr(R"("role":"admin")"));
}

TEST(ResolveTest, TargetsServicesAndTheRoot) {
  Booted b({});
  auto server = Server::New(NewAppHost(*b.app));
  actor::RefPtr t = *b.app->Spawn(Callee("t"), "t");
  // Offers "near" as a scoped service, visible from p's part of the tree, where c is placed as a
  // child.
  actor::RefPtr p = *b.app->Spawn(Callee("", "near"), "p");
  actor::RefPtr c = *b.app->Tree()->Spawn(p, Callee(), "c");
  // The tree's spawn returns before the child has started; a start still
  // registering when the test ends would find its actor gone.
  ASSERT_TRUE(app::testing::Impl(b.app)->WaitForCellStart(c));
  Gate gate = server->SessionGate(kGateKindSession);
  std::string upper = t->ID().String();
  // The cast to unsigned char is required: toupper has undefined behaviour for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // An explicit target decides alone: a malformed or unknown ID gives null even though service "t"
  // exists. Only with an empty target is the service looked up, and then an unknown one falls back
  // to the root.
  struct Case {
    std::string name, service, target, from;
    actor::RefPtr want;
  } cases[] = {
      {"by id", "t", t->ID().String(), "", t},
      {"id not hex", "t", "zz", "", nullptr},
      {"id in upper case", "t", upper, "", nullptr},
      {"unknown id", "t", "000000000000000000000000000000ff", "", nullptr},
      {"global service", "t", "", "", t},
      {"unknown service goes to the root", "wendrel", "", "", b.app->Self()},
      // A client cannot borrow c's place in the tree to reach p's scoped
      // service: scoped services resolve from the gate only.
      {"from is not a scope", "near", "", c->ID().String(), b.app->Self()},
  };
  for (const Case& tc : cases) {
    actor::RefPtr got = server->ResolveTarget(gate.ref, tc.service, tc.target, tc.from);
    // Compares IDs as text, with "none" standing for null, so that a null result is handled and a
    // failure prints readable values.
    EXPECT_EQ(got ? got->ID().String() : "none", tc.want ? tc.want->ID().String() : "none") << tc.name;
  }
  gate.release();
}

TEST(AuthorizeTest, DenyByDefault) {
  Booted b({});
  auto server = Server::New(NewAppHost(*b.app));
  actor::RefPtr t = *b.app->Spawn(Callee("t"), "t");
  // An empty role is treated like "anonymous". Roles are matched whole, so "admin.ops" gains
  // nothing from its prefix, and internal calls are refused even to "admin".
  struct Case {
    std::string role, call_id;
    bool allowed;
    std::string refusal = "";  // the refusal's text, where it is checked
  } cases[] = {
      {"user", "t.who", true},  // public
      {"", "t.who", false},     // anonymous: not on the list
      {"anonymous", "t.who", false},
      // diagnostic and admin: a refusal names the role, the call and why
      {"user", "t.diag", false, "user may not call t.diag: only the administrator may call it"},
      // below admin is not admin
      {"admin.ops", "t.diag", false, "admin.ops may not call t.diag: only the administrator may call it"},
      {"admin", "t.diag", true},
      {"admin", "t.admin", true},
      {"user", "t.admin", false, "user may not call t.admin: only the administrator may call it"},
      // internal: nobody
      {"admin", "t.internal", false, "gateway: request denied: t.internal visibility=internal"},
  };
  for (const Case& tc : cases) {
    zb::Status st = server->AuthorizeClientCall(tc.role, tc.call_id, t);
    EXPECT_EQ(bool(st), tc.allowed) << tc.role << " " << tc.call_id;
    if (!st) {
      EXPECT_TRUE(st.error().Is(kErrRequestDenied)) << st.error().Text();
      if (!tc.refusal.empty()) {
        EXPECT_EQ(st.error().Text(), tc.refusal);
      }
    }
  }
  // A call the target does not have is not there, rather than hidden.
  zb::Status unknown = server->AuthorizeClientCall("user", "t.unknown", t);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kErrCallNotFound));
  EXPECT_EQ(unknown.error().Text(), "t.unknown: call not found");
  // The same unknown call gives "not found" to a user but "denied" to an anonymous caller, so the
  // anonymous check has to come before the lookup of the call.
  EXPECT_TRUE(server->AuthorizeClientCall("anonymous", "t.unknown", t).error().Is(kErrRequestDenied))
      << "an anonymous caller learns nothing of which calls exist";
  // The table above had t.who refused to "anonymous"; naming it here is what lets the same role
  // and call through.
  server->SetAnonymousCalls({"t.who"});
  EXPECT_TRUE(server->AuthorizeClientCall("anonymous", "t.who", t));
  EXPECT_FALSE(server->AuthorizeClientCall("anonymous", "t.internal", t));  // still not internal
}

TEST(InvokeActorTest, HeadersCarryTheClientNotTheGate) {
  Booted b({});
  auto server = Server::New(NewAppHost(*b.app));
  actor::RefPtr t = *b.app->Spawn(Callee("t"), "t");
  Gate gate = server->SessionGate(kGateKindSession);
  struct Case {
    std::string role, subject, want;
  } cases[] = {
      {"user", "ann", R"("role":"user","subject":"ann")"},
      {"user", "", R"("role":"user","subject":"")"},
  };
  for (const Case& tc : cases) {
    // The empty target makes the server resolve "t" from the call ID, starting at the gate. The
    // callee's answer echoes the headers, so one string shows both the client's role and subject
    // and the gate as caller.
    zb::Result<std::string> answer =
        server->InvokeActor(concurrency::Background(), gate.ref, "t.who", "", "", {}, tc.role, tc.subject, {});
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_THAT(*answer, ::testing::HasSubstr(tc.want));
    EXPECT_THAT(*answer, ::testing::HasSubstr(gate.ref->ID().String()));  // the gate is the caller
  }
  // "bad" is not a valid ID. It resolves to null, and that is reported as "service not found" even
  // though service "t" is running.
  zb::Result<std::string> missing =
      server->InvokeActor(concurrency::Background(), gate.ref, "t.who", "bad", "", {}, "user", "", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "service not found");
  gate.release();
}

TEST(InvokeActorTest, TimeLimitCancelsTheCall) {
  Booted b({});
  concurrency::testing::FakeClock clock;
  auto server = Server::New(NewAppHost(*b.app));
  server->SetClock(clock);
  actor::RefPtr t = *b.app->Spawn(Callee("t"), "t");
  // A positive limit wins over the server's default, as in 1.5s against 120s. Zero and negative
  // limits both mean the default, which is one minute unless the server is given another.
  struct Case {
    std::chrono::milliseconds server_default, limit, advance;
    std::string want;
  } cases[] = {
      {{},
       std::chrono::milliseconds(1500),
       std::chrono::milliseconds(1500),
       "invoke t.hang: gateway timeout after 1.5s"},
      {{}, std::chrono::milliseconds(0), std::chrono::seconds(60), "invoke t.hang: gateway timeout after 1m0s"},
      {{}, std::chrono::milliseconds(-5), std::chrono::seconds(60), "invoke t.hang: gateway timeout after 1m0s"},
      {std::chrono::seconds(120), std::chrono::milliseconds(0), std::chrono::seconds(120),
       "invoke t.hang: gateway timeout after 2m0s"},
      {std::chrono::seconds(120), std::chrono::milliseconds(1500), std::chrono::milliseconds(1500),
       "invoke t.hang: gateway timeout after 1.5s"},
  };
  for (const Case& tc : cases) {
    // Set anew for each case because the server is shared between them; otherwise a 120s default
    // would carry over into later cases.
    server->SetDefaultInvokeTimeout(tc.server_default.count() > 0 ? tc.server_default : kDefaultInvokeTimeout);
    Gate gate = server->SessionGate(kGateKindSession);
    concurrency::Signal done;
    zb::Result<std::string> answer = zb::Fail("not run");
    // InvokeActor blocks until the call ends, so it runs aside while this thread moves the clock.
    concurrency::Go([&] {
      answer = server->InvokeActor(concurrency::Background(), gate.ref, "t.hang", "", "", {}, "user", "", tc.limit);
      done.Notify();
    });
    // The call must have set its timer before the clock moves. Advancing earlier would make the
    // deadline count from the later time, and the steps below would not reach it.
    ASSERT_TRUE(clock.WaitForTimers(1));
    // Stops one millisecond short, for example at 1499 of 1500, to show that the call is still
    // pending; the next advance lands exactly on the limit.
    clock.Advance(tc.advance - std::chrono::milliseconds(1));
    EXPECT_FALSE(done.WaitFor(std::chrono::milliseconds(20)));
    clock.Advance(std::chrono::milliseconds(1));
    // Waiting for the signal also orders the threads: answer is written before Notify, so it may
    // be read only after this.
    ASSERT_TRUE(done.WaitFor(kSafety));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Text(), tc.want);
    gate.release();
  }
}

// A call to an actor that is still starting waits for the start, which may
// yet register the call, instead of being refused as unknown; the wait ends
// at the call's time limit like any other.
TEST(InvokeActorTest, WaitsForATargetStillStarting) {
  Booted b({});
  concurrency::testing::FakeClock clock;
  auto server = Server::New(NewAppHost(*b.app));
  server->SetClock(clock);
  Gate gate = server->SessionGate(kGateKindSession);
  // Held by shared pointer and captured by value in the callback, so it lives until both the
  // callback and the test have let go of it.
  struct Outcome {
    concurrency::Signal done;
    zb::Result<std::string> answer = zb::Fail("not run");
  };
  auto invoke = [&](const actor::RefPtr& to, std::chrono::milliseconds limit) {
    auto out = std::make_shared<Outcome>();
    server->InvokeActorAsync(concurrency::Background(), gate.ref, "t.echo", to->ID().String(), "",
                             zs::Any(std::string("hi")), "user", "", limit, [out](zb::Result<std::string> answer) {
                               out->answer = std::move(answer);
                               out->done.Notify();
                             });
    return out;
  };
  struct Case {
    std::string name;
    bool time_out;
    std::string want;
  } cases[] = {
      {"answered once started", false, R"("hi")"},
      {"start outlasts the limit", true, "invoke t.echo: gateway timeout after 1.5s"},
  };
  for (const Case& tc : cases) {
    // This Gate is the concurrency helper that holds back the actor's start, not the gateway Gate
    // above. It is closed before the spawn so that the start cannot slip through.
    auto hold = std::make_shared<concurrency::testing::Gate>();
    hold->Close();
    actor::RefPtr late = *b.app->Tree()->Spawn(b.app->Self(), LateCallee(hold), "late-" + tc.name);
    // Ensures that the start has reached the hold, so the call below really meets an actor that is
    // still starting.
    ASSERT_TRUE(hold->AwaitEntered(1)) << tc.name;
    std::shared_ptr<Outcome> out = invoke(late, std::chrono::milliseconds(1500));
    EXPECT_FALSE(out->done.IsSet()) << tc.name << ": " << out->answer.error().Text();
    if (tc.time_out) {
      ASSERT_TRUE(clock.WaitForTimers(1)) << tc.name;
      // The hold is still closed, so only the time limit can end this call; it is opened
      // afterwards to let the actor finish starting. In the other branch the clock stands still,
      // so only the opened hold can bring the answer.
      clock.Advance(std::chrono::milliseconds(1500));
      ASSERT_TRUE(out->done.WaitFor(kSafety)) << tc.name;
      hold->Open();
    } else {
      hold->Open();
      ASSERT_TRUE(out->done.WaitFor(kSafety)) << tc.name;
    }
    ASSERT_EQ(bool(out->answer), !tc.time_out) << tc.name;
    EXPECT_EQ(out->answer ? *out->answer : out->answer.error().Text(), tc.want) << tc.name;
    if (!tc.time_out) continue;
    // Once started, the same actor answers at once.
    ASSERT_TRUE(app::testing::Impl(b.app)->WaitForCellStart(late)) << tc.name;
    // The earlier timeout must not stick to the actor: the hold is open by now, and a fresh call
    // with the same arguments gets its echo.
    std::shared_ptr<Outcome> after = invoke(late, std::chrono::milliseconds(1500));
    ASSERT_TRUE(after->done.WaitFor(kSafety)) << tc.name;
    EXPECT_EQ(after->answer ? *after->answer : after->answer.error().Text(), R"("hi")") << tc.name;
  }
  gate.release();
}

TEST(InvokeActorTest, StreamsAndEndsWithoutValue) {
  Booted b({});
  auto server = Server::New(NewAppHost(*b.app));
  actor::RefPtr t = *b.app->Spawn(Callee("t"), "t");
  Gate gate = server->SessionGate(kGateKindSession);
  zb::Result<actor::CallPtr> call =
      server->BeginSubscription(concurrency::Background(), gate.ref, "t.count", "", "", {}, "user", "");
  ASSERT_TRUE(call) << call.error().Text();
  std::vector<std::string> items;
  for (;;) {
    zb::Result<std::string> item = (*call)->RecvRaw();
    // The end of the stream arrives as a kEOF error after the last item. Any other error fails the
    // check but also leaves the loop, so a broken stream cannot spin here.
    if (!item) {
      EXPECT_TRUE(item.error().Is(zb::kEOF)) << item.error().Text();
      break;
    }
    items.push_back(*item);
  }
  EXPECT_THAT(items, ::testing::ElementsAre("1", "2", "3"));
  // A call that finishes without a value gives the same kEOF from InvokeActor, so a caller has to
  // tell this apart from a real failure.
  zb::Result<std::string> quiet =
      server->InvokeActor(concurrency::Background(), gate.ref, "t.quiet", "", "", {}, "user", "", {});
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().Is(zb::kEOF)) << quiet.error().Text();
  gate.release();
}

TEST(DurationTextTest, LargestUnitFirst) {
  using namespace std::chrono;
  // From a minute up, lower units are kept even when zero, so 2h and 1s give "2h0m1s". Below that
  // a single unit carries the fraction: 1500ms is "1.5s" and 1500us is "1.5ms". Zero is written in
  // seconds.
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {hours(2) + seconds(1), "2h0m1s"},
      {nanoseconds(0), "0s"},
      {microseconds(1500), "1.5ms"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Server::DurationText(tc.d), tc.want);
}

TEST(ServiceOfTest, UpToTheFirstDot) {
  EXPECT_EQ(Server::ServiceOf("user.auth_login"), "user");
  EXPECT_EQ(Server::ServiceOf("wendrel.events.stats"), "wendrel");
  // Without a dot the whole ID is the service. A leading dot does not yield an empty name either:
  // ".x" comes back unchanged.
  EXPECT_EQ(Server::ServiceOf("ping"), "ping");
  EXPECT_EQ(Server::ServiceOf(".x"), ".x");
}

}  // namespace
}  // namespace wendrel::gateway
