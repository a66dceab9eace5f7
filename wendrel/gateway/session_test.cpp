#include <atomic>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/quiesce_test_env.h"
#include "wendrel/gateway/server.h"
#include "wendrel/gateway/testing/gateway_fixture.h"
#include "wendrel/gateway/text_frame.h"
#include "wendrel/invoke/stream.h"
#include "wendrel/schema/manifest.h"
#include "zarvo/transport/json.h"

namespace wendrel::gateway {
namespace {

using namespace testing;  // NOLINT: the gateway's test fixture
using app::testing::Booted;
using app::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Tokens the test resolver knows: "good" (user ann), "admin" (admin root),
// "nosubject" (a role without subject); no token is anonymous; anything else
// fails.
zb::Result<CallerIdentity> TestAuth(const concurrency::ContextPtr&, const QueryValues& query, AppHost&) {
  auto it = query.find("token");
  if (it == query.end() || it->second.empty()) return CallerIdentity{"anonymous", ""};
  const std::string& token = it->second.front();
  if (token == "good") return CallerIdentity{"user", "ann"};
  if (token == "admin") return CallerIdentity{"admin", "root"};
  if (token == "nosubject") return CallerIdentity{"user", ""};
  return zb::Fail("bad token");
}

WireFrame Wire(const WsFrame& f) { return *WsFrameToWireFrame(f); }
WsFrame Frame(std::string type, std::int64_t req = 0) {
  WsFrame f;
  f.type = std::move(type);
  f.req_id = req;
  return f;
}
WireFrame Ping() { return Wire(Frame("ping", 5)); }
WireFrame Invoke(std::int64_t req, std::string call_id, std::string payload = {}, std::string target = {}) {
  WsFrame f = Frame("invoke", req);
  f.call_id = std::move(call_id);
  f.target = std::move(target);
  f.payload = std::move(payload);
  return Wire(f);
}
WireFrame Subscribe(std::int64_t req, std::string call_id, std::string sub_id, std::int64_t since = 0) {
  WsFrame f = Frame("subscribe", req);
  f.call_id = std::move(call_id);
  f.sub_id = std::move(sub_id);
  f.since_seq_no = since;
  return Wire(f);
}
WireFrame Unsubscribe(std::string sub_id) {
  WsFrame f = Frame("unsubscribe");
  f.sub_id = std::move(sub_id);
  return Wire(f);
}
WireFrame Auth(std::string token) {
  WsFrame f = Frame("auth", 9);
  f.payload = std::move(token);
  return Wire(f);
}
SessionOptions Opts(std::string role, std::string subject = {}, std::string token = {}) {
  SessionOptions o;
  o.customer_id = "c1";
  o.role = std::move(role);
  o.subject = std::move(subject);
  o.token = std::move(token);
  return o;
}

// What a client reads: type, reqId, callID, subId, seqNo, message, payload.
struct Seen {
  std::string type;
  std::int64_t req_id = 0;
  std::string call_id, sub_id;
  std::int64_t seq_no = 0;
  std::string message, payload;
  std::int64_t trans_id = 0;
};
Seen Read(const WireFrame& w) {
  zb::Result<WsFrame> f = WireFrameToWsFrame(w);
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) return {};
  return Seen{f->type, f->req_id, f->call_id, f->sub_id, f->seq_no, f->message, f->payload, f->trans_id};
}

// An interceptor that refuses call ids starting with "t.deny" and records
// what After saw; After throws for "t.count" to show the fault is dropped.
class Recorder final : public GatewayInterceptor {
 public:
  zb::Status Before(const concurrency::ContextPtr&, const GatewayRequest& r) override {
    if (r.call_id.starts_with("t.deny")) return zb::Fail("not today");
    return {};
  }
  void After(const concurrency::ContextPtr&, const GatewayRequest& r, const GatewayResponse& resp) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(r.call_id + " " + r.role + " " + (resp.error ? resp.error->Text() : "ok"));
    }
    cv_.notify_all();
    if (r.call_id == "t.count") throw std::runtime_error("interceptor fault");
  }
  std::vector<std::string> Await(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kSafety, [&] { return seen_.size() >= n; });
    std::vector<std::string> out = seen_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// A container with a callee "t", a server and one session over an
// in-memory connection, served on a task of the server's runner.
struct Rig {
  explicit Rig(SessionOptions options = Opts("user", "ann"), bool binary_only = false, bool with_auth = true) : b({}) {
    callee = *b.app->Spawn(Callee("t"), "t");
    host = std::make_shared<RecordingHost>(NewAppHost(*b.app));
    server = Server::New(host);
    server->SetRunner(runner);
    server->SetClock(clock);
    server->WithBinaryOnly(binary_only);
    if (with_auth) server->WithURLAuth(TestAuth);
    server->SetInterceptor(interceptor);
    opts = std::move(options);
  }
  ~Rig() {
    (void)conn->Close();
    EXPECT_TRUE(ended.WaitFor(kSafety));
  }
  void Start() {
    runner.Go([this] {
      server->ServeSession(concurrency::Background(), conn, opts);
      ended.Notify();
    });
  }
  // The frames sent so far, once there are `n`.
  std::vector<Seen> Await(std::size_t n) {
    std::vector<Seen> out;
    for (const WireFrame& w : conn->AwaitSent(n)) out.push_back(Read(w));
    EXPECT_GE(out.size(), n);
    return out;
  }
  // A ping and its pong: every frame pushed before has been read.
  std::vector<Seen> Sync() {
    const std::size_t before = conn->Sent().size();
    conn->Push(Ping());
    return Await(before + 1);
  }

  Booted b;
  actor::RefPtr callee;
  concurrency::Runner runner;
  concurrency::testing::FakeClock clock;
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<Recorder> interceptor = std::make_shared<Recorder>();
  std::shared_ptr<Server> server;
  std::shared_ptr<MemConn> conn = std::make_shared<MemConn>();
  SessionOptions opts;
  concurrency::Signal ended;
};

TEST(SessionTest, PingPongAndFramesNotForAGateway) {
  Rig rig;
  rig.Start();
  for (const char* type : {"reply", "chunk", "end", "pong", "auth_ok", "error"}) {
    rig.conn->Push(Wire(Frame(type, 3)));
  }
  rig.conn->Push(Wire(Frame("nonsense", 3)));
  rig.conn->Push(Ping());
  ASSERT_EQ(rig.Await(1).size(), 1u);
  rig.conn->Push(Ping());
  std::vector<Seen> seen = rig.Await(2);
  ASSERT_EQ(seen.size(), 2u);  // only the two pongs
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].type, "pong");
    EXPECT_EQ(seen[i].req_id, 0);  // no reqId echoed
    EXPECT_EQ(seen[i].trans_id, i + 1);
  }
}

TEST(SessionTest, InvokeAnswers) {
  Rig rig;
  rig.Start();
  struct Case {
    std::string name;
    WireFrame frame;
    std::string type, call_id, message, payload;
  } cases[] = {
      {"reply", Invoke(1, "t.echo", R"("hi")"), "reply", "t.echo", "", R"("hi")"},
      {"no value", Invoke(2, "t.quiet"), "reply", "t.quiet", "", ""},
      {"bad JSON", Invoke(3, "t.echo", R"({"a":)"), "error", "", "invalid payload", ""},
      {"bad target", Invoke(4, "t.echo", R"("x")", "nothex"), "error", "t.echo", "service not found", ""},
      {"refused by the interceptor", Invoke(5, "t.deny"), "error", "", "not today", ""},
      {"internal", Invoke(6, "t.internal"), "error", "t.internal",
       "gateway: request denied: t.internal visibility=internal", ""},
  };
  for (const Case& tc : cases) {
    const std::size_t before = rig.conn->Sent().size();
    rig.conn->Push(tc.frame);
    std::vector<Seen> seen = rig.Await(before + 1);
    ASSERT_GT(seen.size(), before) << tc.name;
    const Seen& got = seen[before];
    EXPECT_EQ(got.type, tc.type) << tc.name;
    EXPECT_EQ(got.req_id, static_cast<std::int64_t>(tc.frame.cor_id)) << tc.name;
    EXPECT_EQ(got.call_id, tc.call_id) << tc.name;
    EXPECT_EQ(got.message, tc.message) << tc.name;
    EXPECT_EQ(got.payload, tc.payload) << tc.name;
    EXPECT_EQ(got.trans_id, static_cast<std::int64_t>(before + 1)) << tc.name;
  }
  // After saw every started call, with its failure; never the refused ones.
  EXPECT_THAT(
      rig.interceptor->Await(4),
      ElementsAre("t.echo user ok", "t.echo user service not found",
                  "t.internal user gateway: request denied: t.internal visibility=internal", "t.quiet user ok"));
}

TEST(SessionTest, CallsCarryTheSessionIdentityThroughItsGate) {
  Rig rig(Opts("anonymous"));
  rig.Start();
  rig.conn->Push(Invoke(1, "t.who"));
  rig.Await(1);  // answered as the anonymous caller it was
  rig.conn->Push(Auth("good"));
  rig.conn->Push(Invoke(2, "t.who"));
  std::vector<Seen> seen = rig.Await(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, "gateway: request denied: t.who needs a signed-in caller");
  EXPECT_EQ(seen[1].type, "auth_ok");
  EXPECT_EQ(seen[2].type, "reply");
  ASSERT_EQ(rig.host->Spawned().size(), 1u);
  EXPECT_THAT(rig.host->Spawned()[0], MatchesRegex("gatesession-ws-1-[0-9a-f]{4}"));
  EXPECT_THAT(seen[2].payload, ::testing::HasSubstr(R"("role":"user","subject":"ann")"));
  // The gate goes with the session.
  (void)rig.conn->Close();
  ASSERT_TRUE(rig.ended.WaitFor(kSafety));
  EXPECT_EQ(rig.host->Destroyed(), 1);
}

// A burst of sessions opened at once, each from a task of a runner that has
// almost no thread to spare: the start of a session waits for nothing that
// needs another of its threads, so every session is served, each through a
// gate of its own, and the runner stays within its cap.
TEST(SessionTest, ABurstOfSessionsOnARunnerAtItsCapIsServed) {
  concurrency::Runner runner(
      concurrency::RunnerOptions{.name = "qn-burst", .on_warn = [](const concurrency::RunnerMetrics&) {}});
  Booted b({app::WithRunner(&runner)}, &runner);
  ASSERT_TRUE(*b.app->Spawn(Callee("t"), "t"));
  auto host = std::make_shared<RecordingHost>(NewAppHost(*b.app));
  std::shared_ptr<Server> server = Server::New(host);
  server->SetRunner(runner);

  // The container's run and its gateway each hold a thread for good; two
  // more may run, and no other may start.
  ASSERT_TRUE(Eventually([&] { return runner.Metrics().blocked >= 2; }));
  const std::size_t cap = runner.Metrics().blocked + 2;
  runner.SetLimits(cap, cap);
  ASSERT_TRUE(Eventually([&] { return runner.Metrics().live <= cap; })) << runner.Metrics().live;

  constexpr int kSessions = 32;
  std::vector<std::shared_ptr<MemConn>> conns;
  auto ended = std::make_shared<std::atomic<int>>(0);
  const concurrency::Signal all_ended;
  for (int i = 0; i < kSessions; ++i) {
    auto conn = std::make_shared<MemConn>();
    conns.push_back(conn);
    runner.Go([server, conn, ended, all_ended] {
      server->ServeSessionAsync(concurrency::Background(), conn, Opts("user", "ann"), [ended, all_ended] {
        if (++*ended == kSessions) all_ended.Notify();
      });
    });
  }
  for (const auto& conn : conns) conn->Push(Invoke(1, "t.who"));
  std::set<std::string> callers;
  for (const auto& conn : conns) {
    std::vector<WireFrame> sent = conn->AwaitSent(1);
    ASSERT_EQ(sent.size(), 1u);
    Seen reply = Read(sent[0]);
    ASSERT_EQ(reply.type, "reply") << reply.message;
    EXPECT_THAT(reply.payload, ::testing::HasSubstr(R"("role":"user","subject":"ann")"));
    callers.insert(reply.payload);
  }
  EXPECT_EQ(callers.size(), static_cast<std::size_t>(kSessions));
  EXPECT_EQ(host->Spawned().size(), static_cast<std::size_t>(kSessions));
  EXPECT_LE(runner.Metrics().live, cap);

  // Removing a gate still waits for its cell to end: the sessions end with
  // room to spare.
  runner.SetLimits(app::kDefaultRunnerWarnThreshold, app::kDefaultRunnerHardCap);
  for (const auto& conn : conns) (void)conn->Close();
  ASSERT_TRUE(all_ended.WaitFor(kSafety));
  EXPECT_EQ(host->Destroyed(), kSessions);
}

TEST(SessionTest, SubscriptionChunksAreNumberedFromSinceSeqNo) {
  Rig rig;
  rig.Start();
  rig.conn->Push(Subscribe(7, "t.count", "a", 41));
  std::vector<Seen> seen = rig.Await(4);
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].type, "chunk");
    EXPECT_EQ(seen[i].sub_id, "a");
    EXPECT_EQ(seen[i].seq_no, 42 + i);
    EXPECT_EQ(seen[i].payload, std::to_string(i + 1));
  }
  EXPECT_EQ(seen[3].type, "end");
  EXPECT_EQ(seen[3].sub_id, "a");
  EXPECT_EQ(seen[3].req_id, 0);

  rig.conn->Push(Subscribe(8, "t.count", "b"));
  seen = rig.Await(8);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[4].seq_no, 1);
  // A fault thrown by After is dropped: the session goes on.
  EXPECT_EQ(rig.Sync().back().type, "pong");
}

// A subscription to an actor that is still starting waits for the start,
// which may yet register the call, instead of being refused as unknown;
// the session goes on answering meanwhile.
TEST(SessionTest, ASubscriptionWaitsForATargetStillStarting) {
  Rig rig;
  auto hold = std::make_shared<concurrency::testing::Gate>();
  hold->Close();
  actor::RefPtr late = *rig.b.app->Tree()->Spawn(rig.b.app->Self(), LateCallee(hold), "late");
  ASSERT_TRUE(hold->AwaitEntered(1));
  rig.Start();
  WsFrame f = Frame("subscribe", 7);
  f.call_id = "t.count";
  f.sub_id = "a";
  f.target = late->ID().String();
  rig.conn->Push(Wire(f));
  // A second subscription under the same id runs on the same lane after
  // the first one's handler: its refusal shows that the first one is
  // waiting rather than refused.
  f.req_id = 8;
  rig.conn->Push(Wire(f));
  std::vector<Seen> seen = rig.Await(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "error");
  EXPECT_EQ(seen[0].req_id, 8) << seen[0].message;
  EXPECT_THAT(seen[0].message, ::testing::HasSubstr("already active"));
  hold->Open();
  seen = rig.Await(5);
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[1 + i].type, "chunk") << seen[1 + i].message;
    EXPECT_EQ(seen[1 + i].payload, std::to_string(i + 1));
  }
  EXPECT_EQ(seen[4].type, "end");
}

TEST(SessionTest, UnsubscribeEndsWithTheCancellation) {
  Rig rig;
  rig.Start();
  rig.conn->Push(Unsubscribe("nobody"));  // unknown: nothing happens
  rig.conn->Push(Subscribe(7, "t.hang", "h"));
  rig.conn->Push(Unsubscribe("h"));
  std::vector<Seen> seen = rig.Await(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "error");
  EXPECT_EQ(seen[0].req_id, 7);
  EXPECT_EQ(seen[0].message, "invoke: call cancelled");
  EXPECT_THAT(rig.interceptor->Await(1), ElementsAre("t.hang user invoke: call cancelled"));
}

TEST(SessionTest, OpenCallsHoldNoThread) {
  Rig rig;
  rig.Start();
  for (int i = 0; i < 5; ++i) {
    rig.conn->Push(Subscribe(i + 1, "t.hang", "h" + std::to_string(i)));
    rig.conn->Push(Invoke(i + 10, "t.hang"));
  }
  ASSERT_TRUE(rig.clock.WaitForTimers(5));  // every invoke is under way
  rig.Sync();
  // Only the reader runs on the server's runner: calls wait by callback.
  EXPECT_TRUE(Eventually([&] {
    concurrency::RunnerMetrics m = rig.runner.Metrics();
    return m.live - m.idle == 1;
  }));
  // Ending the session cancels the subscriptions; the invokes end with their
  // time limit.
  (void)rig.conn->Close();
  rig.clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(rig.ended.WaitFor(kSafety));
  EXPECT_EQ(rig.interceptor->Await(10).size(), 10u);
}

// A session holds a bounded number of subscriptions, each id naming one
// live subscription at most: a second "subscribe" under a live id is
// refused rather than leaving the first out of reach.
TEST(SessionTest, SubscriptionsAreBoundedAndTheirIdsUnique) {
  Rig rig;
  GatewayLimits limits;
  limits.max_subscriptions_per_session = 2;
  rig.server->SetLimits(limits);
  rig.Start();
  // A repeat of an id answers on the same lane after the first: once it
  // is refused, the first is live.
  rig.conn->Push(Subscribe(1, "t.hang", "a"));
  rig.conn->Push(Subscribe(2, "t.hang", "a"));
  EXPECT_EQ(rig.Await(1).back().message, "subscription already active: a");
  rig.conn->Push(Subscribe(3, "t.hang", "b"));
  rig.conn->Push(Subscribe(4, "t.hang", "b"));
  EXPECT_EQ(rig.Await(2).back().req_id, 4);
  rig.conn->Push(Subscribe(5, "t.hang", "c"));
  Seen full = rig.Await(3).back();
  EXPECT_EQ(full.req_id, 5);
  EXPECT_EQ(full.message, "too many subscriptions (at most 2 per session)");
  // Unsubscribing gives the place back.
  rig.conn->Push(Unsubscribe("a"));
  Seen cancelled = rig.Await(4).back();
  EXPECT_EQ(cancelled.req_id, 1);
  EXPECT_EQ(cancelled.message, "invoke: call cancelled");
  rig.conn->Push(Subscribe(6, "t.count", "c"));
  EXPECT_EQ(rig.Await(8).back().type, "end");
}

// The subscriptions of a session end as soon as its connection does, while
// an invoke it accepted still runs to its answer.
TEST(SessionTest, ClosingTheConnectionEndsItsSubscriptionsAtOnce) {
  Rig rig;
  rig.Start();
  rig.conn->Push(Subscribe(1, "t.hang", "h"));
  // A second "subscribe" of the id is handled after the first: its refusal
  // shows that the first is under way, and so that the time limit on its
  // target's start, a timer too, is gone.
  rig.conn->Push(Subscribe(3, "t.hang", "h"));
  ASSERT_EQ(rig.Await(1).at(0).message, "subscription already active: h");
  ASSERT_EQ(rig.clock.PendingTimers(), 0u);
  // The one timer now is the invoke's time limit: the invoke has begun, and
  // the clock's advance below reaches it.
  rig.conn->Push(Invoke(2, "t.hang"));
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  (void)rig.conn->Close();
  EXPECT_THAT(rig.interceptor->Await(1), ElementsAre("t.hang user invoke: call cancelled"));
  EXPECT_FALSE(rig.ended.IsSet());
  rig.clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(rig.ended.WaitFor(kSafety));
}

TEST(SessionTest, ReaderWaitsWhileEveryInvokePermitIsTaken) {
  Rig rig;
  rig.Start();
  constexpr int kPermits = 128;
  // A call that does not answer holds its permit until its time limit.
  for (int i = 0; i <= kPermits; ++i) rig.conn->Push(Invoke(i + 1, "t.hang"));
  rig.conn->Push(Ping());
  ASSERT_TRUE(rig.clock.WaitForTimers(kPermits));
  EXPECT_FALSE(Eventually([&] { return !rig.conn->Sent().empty(); }, std::chrono::milliseconds(50)));
  EXPECT_EQ(rig.clock.PendingTimers(), static_cast<std::size_t>(kPermits));  // the last invoke waits
  rig.clock.Advance(std::chrono::seconds(60));
  // The permits come back: the last invoke starts and the ping is read.
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  std::vector<Seen> seen = rig.Await(kPermits + 1);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPermits + 1));
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& f) { return f.type == "pong"; }), 1);
  rig.clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(rig.Await(kPermits + 2).back().message, "invoke t.hang: gateway timeout after 1m0s");
}

// The account behind a session may lose its rights while the session is
// open: its next call, or the next item of a subscription it holds, is
// refused with the check's error and the connection is closed.
TEST(SessionTest, ASessionWhoseIdentityNoLongerHoldsIsClosed) {
  struct Case {
    std::string name;
    int checks_that_pass;  // then every check fails
    WireFrame first, second;
    std::vector<std::string> types;  // of the frames sent, in order
  };
  const Case cases[] = {
      {"next call", 1, Invoke(1, "t.who"), Invoke(2, "t.who"), {"reply", "error"}},
      {"next subscription item", 2, Subscribe(3, "t.count", "s"), Ping(), {"chunk", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto checks = std::make_shared<std::atomic<int>>(0);
    rig.server->WithIdentityCheck([checks, passing = c.checks_that_pass](const CallerIdentity& who) -> zb::Status {
      EXPECT_EQ(who.subject, "ann");
      if (checks->fetch_add(1) < passing) return {};
      return zb::Fail("invalid token: auth: token expired");
    });
    rig.Start();
    rig.conn->Push(c.first);
    if (c.types[0] == "reply") rig.Await(1);
    rig.conn->Push(c.second);
    ASSERT_TRUE(Eventually([&] { return rig.conn->Closed(); })) << "the connection is closed";
    std::vector<Seen> seen;
    for (const WireFrame& w : rig.conn->Sent()) seen.push_back(Read(w));
    std::vector<std::string> types;
    for (const Seen& f : seen) {
      if (f.type != "pong") types.push_back(f.type);
    }
    EXPECT_EQ(types, c.types);
    ASSERT_FALSE(seen.empty());
    auto refusal = std::find_if(seen.begin(), seen.end(), [](const Seen& f) { return f.type == "error"; });
    ASSERT_NE(refusal, seen.end());
    EXPECT_EQ(refusal->message, "auth failed: invalid token: auth: token expired");
  }
}

TEST(SessionTest, AuthOutcomes) {
  struct Case {
    std::string name;
    bool with_resolver;
    std::string token;
    std::string want_type, want_message;
  } cases[] = {
      {"no resolver", false, "good", "error", "auth not supported"},
      {"bad token", true, "nope", "error", "auth failed: bad token"},
      {"good token", true, "good", "auth_ok", ""},
  };
  for (const Case& tc : cases) {
    Rig rig(Opts("anonymous"), false, tc.with_resolver);
    rig.Start();
    rig.conn->Push(Auth(tc.token));
    std::vector<Seen> seen = rig.Await(1);
    ASSERT_EQ(seen.size(), 1u) << tc.name;
    EXPECT_EQ(seen[0].type, tc.want_type) << tc.name;
    EXPECT_EQ(seen[0].message, tc.want_message) << tc.name;
    EXPECT_EQ(seen[0].req_id, 0) << tc.name;
  }
}

TEST(SessionTest, AuthOkCarriesTheManifestForTheRole) {
  schema::WendrelManifest manifest;
  schema::EventDecl tick;
  tick.Kind = "tick";
  manifest.Events.push_back(tick);
  const std::string manifest_json = *zarvo::transport::MarshalJSON(manifest);
  struct Case {
    std::string name;
    bool exported, text_mode;
    std::string want;
  } cases[] = {
      {"exported", true, false, EncodeAuthOk(manifest_json)},
      {"fallback", false, false, EncodeAuthOk(R"({"schemas":[]})")},
      {"text mode", true, true, EncodeAuthOkJSON(manifest_json)},
  };
  for (const Case& tc : cases) {
    Rig rig(Opts("anonymous"));
    if (tc.exported) {
      rig.host->SetManifest(manifest);
    } else {
      rig.host->FailManifest();
    }
    rig.conn->SetTextMode(tc.text_mode);
    rig.Start();
    rig.conn->Push(Auth("admin"));
    std::vector<Seen> seen = rig.Await(1);
    ASSERT_EQ(seen.size(), 1u) << tc.name;
    EXPECT_EQ(seen[0].type, "auth_ok") << tc.name;
    EXPECT_EQ(seen[0].payload, tc.want) << tc.name;
    EXPECT_THAT(rig.host->ManifestRoles(), ElementsAre("admin")) << tc.name;
  }
}

TEST(SessionTest, TheContainersManifestShowsWhatTheRoleMayCall) {
  struct Case {
    std::string token;
    bool sees_diag;
  } cases[] = {{"good", false}, {"admin", true}};
  for (const Case& tc : cases) {
    Rig rig(Opts("anonymous"));
    rig.conn->SetTextMode(true);
    rig.Start();
    rig.conn->Push(Auth(tc.token));
    std::vector<Seen> seen = rig.Await(1);
    ASSERT_EQ(seen.size(), 1u) << tc.token;
    EXPECT_EQ(seen[0].type, "auth_ok") << tc.token;
    // The manifest travels as a JSON string: its quotes are escaped.
    auto lists = [&](std::string_view name) {
      return seen[0].payload.find(fmt::format(R"(\"name\":\"{}\")", name)) != std::string::npos;
    };
    EXPECT_TRUE(lists("who")) << tc.token;
    EXPECT_FALSE(lists("internal")) << tc.token;
    EXPECT_EQ(lists("diag"), tc.sees_diag) << tc.token;
  }
}

TEST(SessionTest, RepeatedAuthFailuresCloseAnAnonymousSession) {
  Rig rig(Opts("anonymous"));
  rig.Start();
  for (int i = 0; i < 3; ++i) rig.conn->Push(Auth("nope"));
  ASSERT_TRUE(rig.ended.WaitFor(kSafety));
  EXPECT_EQ(rig.conn->Sent().size(), 3u);
}

TEST(SessionTest, AuthDeadline) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    SessionOptions options;
    std::string token;  // auth frame sent first, when not empty
    bool deadline;
  } cases[] = {
      {"anonymous", Opts("anonymous"), "", true},
      {"no role", Opts(""), "", true},
      {"signed in", Opts("user", "ann"), "", false},
      {"token at opening", Opts("anonymous", "", "good"), "", false},
      {"auth frame", Opts("anonymous"), "good", false},
      {"auth without subject", Opts("anonymous"), "nosubject", false},
      {"empty auth frame proves nothing", Opts("anonymous"), "-", true},
  };
  for (const Case& tc : cases) {
    Rig rig(tc.options);
    rig.Start();
    if (!tc.token.empty()) {
      rig.conn->Push(Auth(tc.token == "-" ? "" : tc.token));
      ASSERT_EQ(rig.Await(1).at(0).type, "auth_ok") << tc.name;
    }
    rig.Sync();
    rig.clock.Advance(milliseconds(4999));
    EXPECT_FALSE(rig.conn->Closed()) << tc.name;
    rig.clock.Advance(milliseconds(10'001));
    if (!tc.deadline) {
      EXPECT_FALSE(rig.conn->Closed()) << tc.name;
      continue;
    }
    ASSERT_TRUE(rig.ended.WaitFor(kSafety)) << tc.name;
    Seen last = Read(rig.conn->Sent().back());
    EXPECT_EQ(last.type, "error") << tc.name;
    EXPECT_EQ(last.message, "auth timeout") << tc.name;
  }
}

TEST(SessionTest, BinaryOnly) {
  Rig rig(Opts("user", "ann"), /*binary_only=*/true);
  rig.Start();
  WireFrame empty_binary = Invoke(2, "t.who");
  empty_binary.flags = Flags::Of(PayloadEncoding::kBinary, PayloadCompression::kNone);
  rig.conn->Push(Invoke(1, "t.echo", R"("hi")"));
  rig.conn->Push(empty_binary);
  rig.conn->Push(Unsubscribe("none"));  // empty payload: accepted, answers nothing
  rig.conn->Push(Ping());               // likewise, answers pong
  std::vector<Seen> seen = rig.Await(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, "error");
  EXPECT_EQ(seen[0].req_id, 1);
  EXPECT_EQ(seen[0].message, "binary-only: JSON-encoded payload not allowed");
  // The reply may come before or after the pong.
  std::vector<std::string> types{seen[1].type, seen[2].type};
  std::sort(types.begin(), types.end());
  EXPECT_THAT(types, ElementsAre("pong", "reply"));
  // An encoding that is neither JSON nor binary passes the frame check and is
  // refused where the payload is read.
  WireFrame odd = Invoke(3, "t.echo", R"("x")");
  odd.flags.bits = 2;
  rig.conn->Push(odd);
  seen = rig.Await(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].req_id, 3);
  EXPECT_EQ(seen[3].message, "binary-only: invoke payload must be TBC-encoded");

  rig.conn->FailRecv(kErrBinaryOnlyText);
  ASSERT_TRUE(rig.ended.WaitFor(kSafety));
  Seen last = Read(rig.conn->Sent().back());
  EXPECT_EQ(last.type, "error");
  EXPECT_EQ(last.message, "binary-only: text frame not allowed");
}

TEST(SessionTest, QueuedInvokesStillRunAfterTheConnectionEnds) {
  Rig rig;
  rig.Start();
  rig.conn->Push(Invoke(1, "t.hang"));
  ASSERT_TRUE(rig.clock.WaitForTimers(1));  // the call's time limit is armed
  (void)rig.conn->Close();
  EXPECT_FALSE(rig.ended.WaitFor(std::chrono::milliseconds(20)));
  rig.clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(rig.ended.WaitFor(kSafety));
  Seen last = Read(rig.conn->Sent().back());
  EXPECT_EQ(last.message, "invoke t.hang: gateway timeout after 1m0s");
}

}  // namespace
}  // namespace wendrel::gateway
