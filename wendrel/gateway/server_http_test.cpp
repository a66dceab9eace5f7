// Tests of the gateway server's HTTP side against the test container:
// readiness, addresses and shutdown of Run, and the routes with their
// statuses, bodies and cross-origin headers, through a real client socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/concurrency/testing/quiesce_test_env.h"
#include "wendrel/gateway/http_listener.h"
#include "wendrel/gateway/logs.h"
#include "wendrel/gateway/router.h"
#include "wendrel/gateway/server.h"
#include "wendrel/gateway/static_files.h"
#include "wendrel/gateway/testing/gateway_fixture.h"
#include "wendrel/gateway/testing/http_client.h"
#include "wendrel/gateway/ws_conn.h"
#include "wendrel/service/policy_store.h"
#include "web/web.h"

namespace wendrel::gateway {
namespace {

namespace zb = zarvo::base;
using app::testing::Booted;
using std::chrono::seconds;
using testing::Callee;
using ::testing::HasSubstr;
using testing::Request;

// "u" signs in as a user, "a" as an admin; anything else fails.
URLAuth TokenAuth() {
  return [](const concurrency::ContextPtr&, const QueryValues& q, AppHost&) -> zb::Result<CallerIdentity> {
    auto it = q.find("token");
    std::string token = it == q.end() || it->second.empty() ? "" : it->second.front();
    if (token == "u") return CallerIdentity{"user", "ann"};
    if (token == "a") return CallerIdentity{"admin", "root"};
    if (token.empty()) return CallerIdentity{"anonymous", ""};
    return zb::Fail("invalid token: bad signature");
  };
}

class FixedLogs : public LogProvider {
 public:
  std::optional<std::vector<LogEntry>> QueryLogs(const LogQuery& q) override {
    last = q;
    if (q.Level == "none") return std::nullopt;
    LogEntry e;
    e.Timestamp = "t";
    e.Level = "info";
    e.Message = "m";
    e.Fields["token"] = std::string("secret");
    return std::vector<LogEntry>{e};
  }
  LogQuery last;
};

class ServerHTTPTest : public ::testing::Test {
 protected:
  ServerHTTPTest() : server_(Server::New(NewAppHost(*b_.app))) {
    server_->WithURLAuth(TokenAuth());
    server_->SetClock(clock_);
    server_->SetAddr("127.0.0.1:0");
  }
  ~ServerHTTPTest() override {
    cancel_();
    if (run_.valid()) run_.wait();
    // Shut the container down while the test still holds it: a call still
    // open is answered by the shutdown, and its gate session is released on
    // a runner job that reaches the container; let those jobs finish first.
    (void)b_.run->Stop();
    concurrency::testing::QuiesceDefaultRunner().TearDown();
  }
  void Start() {
    run_ = std::async(std::launch::async, [this] { return server_->Run(ctx_); });
    ASSERT_TRUE(server_->ReadyChan().WaitFor(seconds(10)));
    port_ = testing::PortOf(server_->Addr());
  }
  testing::RawResponse Post(std::string target, std::string body = {}, std::string headers = {}) {
    return Request(port_, "POST", target, headers, body);
  }

  // Before the container: the server reads this clock until the
  // container's shutdown has answered every call still open.
  concurrency::testing::FakeClock clock_;
  Booted b_{{}};
  std::shared_ptr<Server> server_;
  std::pair<concurrency::ContextPtr, concurrency::CancelFunc> ctx_pair_ = concurrency::WithCancel(nullptr);
  concurrency::ContextPtr ctx_ = ctx_pair_.first;
  concurrency::CancelFunc cancel_ = ctx_pair_.second;
  std::future<zb::Status> run_;
  int port_ = 0;
};

TEST_F(ServerHTTPTest, RunBindsReportsTheRealPortAndStopsWithTheContext) {
  EXPECT_EQ(server_->Addr(), "");
  // A port already in use as an extra address is logged and skipped.
  auto taken = std::make_shared<Server>(NewAppHost(*b_.app));
  taken->SetAddr("127.0.0.1:0");
  auto [tctx, tcancel] = concurrency::WithCancel(nullptr);
  auto trun = std::async(std::launch::async, [&, tctx = tctx] { return taken->Run(tctx); });
  struct StopOnExit {
    concurrency::CancelFunc cancel;
    ~StopOnExit() { cancel(); }
  } stop_taken{tcancel};
  ASSERT_TRUE(taken->ReadyChan().WaitFor(seconds(10)));
  server_->SetExtraAddrs({taken->Addr(), "127.0.0.1:0"});
  Start();
  EXPECT_THAT(server_->Addr(), ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_NE(port_, 0);
  // Ready comes before the extra addresses are tried.
  for (int i = 0; i < 500 && server_->ExtraAddrs().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server_->ExtraAddrs().size(), 1u);
  EXPECT_EQ(Request(testing::PortOf(server_->ExtraAddrs()[0]), "GET", "/healthz").status, 200);

  int idle = testing::Dial(port_);  // an open connection does not hold the shutdown up
  auto begin = std::chrono::steady_clock::now();
  cancel_();
  zb::Status st = run_.get();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(6));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(concurrency::kCanceled));
  ::close(idle);
  tcancel();
  trun.wait();

  // Close ends Run with the closed error; a bind failure never signals ready.
  auto closing = Server::New(NewAppHost(*b_.app));
  closing->SetAddr("127.0.0.1:0");
  auto crun = std::async(std::launch::async, [&] { return closing->Run(concurrency::Background()); });
  bool ready = closing->ReadyChan().WaitFor(seconds(10));
  ASSERT_TRUE(closing->Close());
  ASSERT_TRUE(ready);
  zb::Status closed = crun.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kErrServerClosed));
  auto bad = Server::New(NewAppHost(*b_.app));
  bad->SetAddr("127.0.0.1:99999");
  zb::Status failed = bad->Run(concurrency::Background());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("gateway: listen: "));
  EXPECT_FALSE(bad->ReadyChan().IsSet());
}

TEST_F(ServerHTTPTest, HealthAndCrossOriginAnswers) {
  Start();
  auto ok = Request(port_, "GET", "/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  EXPECT_EQ(ok.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(ok.Has("Access-Control-Allow-Credentials"));
  auto post = Request(port_, "POST", "/healthz");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "{\"error\":\"method not allowed\"}\n");

  std::string own = "Origin: http://localhost:" + std::to_string(port_) + "\r\n";
  auto preflight = Request(port_, "OPTIONS", "/no/such/route", own);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "http://localhost:" + std::to_string(port_));
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(preflight.body, "");
  for (std::string origin : {"null", "https://evil.example", "http://localhost:1"}) {
    auto denied = Request(port_, "GET", "/healthz", "Origin: " + origin + "\r\n");
    EXPECT_EQ(denied.status, 403) << origin;
    EXPECT_EQ(denied.body, "{\"error\":\"gateway: request denied\"}\n");
  }
  EXPECT_EQ(Request(port_, "GET", "/healthz", {}, {}, "rebound.example:" + std::to_string(port_)).status, 403);
}

// An actor kept up in a failed state still answers, with its cause: the
// health route says the program is degraded, naming the actor and the
// cause (which names what it could not read), until the actor is gone.
TEST_F(ServerHTTPTest, HealthIsDegradedWhileAnActorIsKeptUpFailed) {
  Start();
  const std::string cause = "notes: cannot start: /data/notes.json cannot be read (Permission denied)";
  auto notes = b_.app->Spawn(app::testing::Scripted("notes", std::make_shared<app::testing::Journal>(),
                                                    [cause](app::testing::ScriptedActor& a) {
                                                      a.on_init = [cause](const actor::ContextPtr& ctx) {
                                                        return ctx->MarkFailed(zb::Error(cause));
                                                      };
                                                    }),
                             "notes");
  ASSERT_TRUE(notes);
  auto degraded = Request(port_, "GET", "/healthz");
  EXPECT_EQ(degraded.status, 200);
  EXPECT_EQ(degraded.body, fmt::format(R"({{"status":"degraded","failed":[{{"actor":"{}","type":"scripted",)"
                                       R"("error":"{}"}}]}})"
                                       "\n",
                                       (*notes)->ID().String(), cause));
  ASSERT_TRUE(b_.app->Tree()->Destroy(*notes));
  EXPECT_EQ(Request(port_, "GET", "/healthz").body, "{\"status\":\"ok\"}\n");
}

// The actors a failed actor would have started are not there: a call to
// one of them answers the failed actor's cause, while a call the failed
// actor owns no targets of, and a target that is no actor id at all, still
// find no service.
TEST_F(ServerHTTPTest, AMissingTargetOfAFailedOwnerAnswersItsCause) {
  Start();
  const std::string cause = "notes: cannot start: /data/notes.json cannot be read (Permission denied)";
  auto notes = b_.app->Spawn(app::testing::Scripted("notes", std::make_shared<app::testing::Journal>(),
                                                    [cause](app::testing::ScriptedActor& a) {
                                                      a.on_init = [cause](const actor::ContextPtr& ctx) {
                                                        return ctx->MarkFailed(zb::Error(cause), {{"note", ""}});
                                                      };
                                                    }),
                             "notes");
  ASSERT_TRUE(notes);
  const std::string missing = std::string(32, 'a');
  struct Case {
    std::string call, target;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"note.read", missing, 500, cause},
      {"page_open", missing, 500, cause},  // a call id without a dot
      {"other.read", missing, 404, "service not found"},
      {"note.book.read", missing, 500, cause},  // owned by its first segment
      {"note.read", "zz", 404, "service not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + " " + c.target);
    auto r = Request(port_, "POST", "/api/" + c.call + "?token=u&target=" + c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, fmt::format("{{\"error\":\"{}\"}}\n", c.error));
  }
  ASSERT_TRUE(b_.app->Tree()->Destroy(*notes));
  EXPECT_EQ(Request(port_, "POST", "/api/note.read?token=u&target=" + missing).status, 404);
}

// A runner stuck at its thread cap takes no new work: the health route
// says so once that has lasted longer than the grace, and recovers with it.
TEST_F(ServerHTTPTest, HealthFailsWhileTheRunnerStaysAtItsCap) {
  concurrency::Runner full(concurrency::RunnerOptions{.idle_timeout = std::chrono::milliseconds(1), .hard_cap = 1});
  concurrency::Signal release;
  concurrency::Signal started;
  server_->SetRunner(full);
  GatewayLimits limits;
  limits.health_cap_grace = std::chrono::nanoseconds::zero();
  server_->SetLimits(limits);
  Start();
  EXPECT_EQ(Request(port_, "GET", "/healthz").status, 200);
  // The job holds handles of its own: it may still be inside Wait when the
  // test's signals go.
  full.Go([started, release] {
    started.Notify();
    release.Wait();
  });
  started.Wait();
  auto stuck = Request(port_, "GET", "/healthz");
  EXPECT_EQ(stuck.status, 503);
  EXPECT_THAT(stuck.body, HasSubstr("thread cap"));
  release.Notify();
  EXPECT_TRUE(concurrency::testing::Eventually([&] { return Request(port_, "GET", "/healthz").status == 200; }));
  server_->SetRunner(concurrency::DefaultRunner());
}

TEST_F(ServerHTTPTest, CallRoute) {
  Start();
  ASSERT_TRUE(b_.app->Spawn(Callee("t"), "t"));
  struct Case {
    std::string method, target, body, headers;
    int status;
    std::string body_has;
  };
  const Case cases[] = {
      {"GET", "/api/t.who?token=u", "", "", 405, "method not allowed"},
      {"POST", "/api/", "", "", 400, "missing call ID"},
      {"POST", "/api/t.echo?token=u", "{\"a\":", "", 400, "invalid json"},
      {"POST", "/api/t.who?token=u", "", "", 200, R"("role":"user","subject":"ann")"},
      {"POST", "/api/t.who", "", "Authorization: Bearer u\r\n", 200, R"("role":"user","subject":"ann")"},
      {"POST", "/api/t.echo?token=u", "\"hi\"", "", 200, "\"hi\""},
      // X-Role and X-Subject carry no credentials: still anonymous, denied.
      {"POST", "/api/t.who", "", "X-Role: admin\r\nX-Subject: root\r\n", 403, "gateway: request denied"},
      // Credentials that do not hold are refused as such, not taken as none.
      {"POST", "/api/t.who?token=bad", "", "", 401, "invalid token"},
      {"POST", "/api/t.who?token=u&target=zz", "", "", 404, "service not found"},
      {"POST", "/api/t.internal?token=a", "", "", 403, "gateway: request denied"},
      {"POST", "/api/t.quiet?token=u", "", "", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Request(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.body_has));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

// A call that changes anything needs a grant of the caller's role; a call
// registered without an effect counts as one that cannot be undone.
TEST_F(ServerHTTPTest, ChangingCallsNeedAGrantOfTheRole) {
  Start();
  ASSERT_TRUE(b_.app->Spawn(Callee("t"), "t"));
  struct Case {
    std::string target;
    int status;
    std::string body_has;
  };
  auto check = [&](std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      auto r = Post(c.target);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_THAT(r.body, HasSubstr(c.body_has));
    }
  };
  check({
      {"/api/t.echo?token=u", 200, ""},
      {"/api/t.change?token=u", 403, "user may not call t.change: it changes what the program keeps"},
      {"/api/t.bare?token=u", 403, "user may not call t.bare: it changes the machine"},
      {"/api/t.change?token=a", 200, "ok"},
      {"/api/t.bare?token=a", 200, "ok"},
  });
  // A grant opens the call it names to its role alone; a deny rule is no
  // grant.
  const std::vector<service::Policy> rules{{.Scope = "t.change", .Role = id::Role("user"), .Allow = true},
                                           {.Scope = "t.bare", .Role = id::Role("user"), .Allow = false}};
  ASSERT_TRUE(b_.app->PolicyStore()->Reload(rules));
  check({
      {"/api/t.change?token=u", 200, "ok"},
      {"/api/t.bare?token=u", 403, "user may not call t.bare"},
  });
}

TEST_F(ServerHTTPTest, CallRouteTimesOutWith504) {
  Start();
  ASSERT_TRUE(b_.app->Spawn(Callee("t"), "t"));
  auto r = std::async(std::launch::async, [&] { return Post("/api/t.hang?token=u"); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(60));
  auto got = r.get();
  EXPECT_EQ(got.status, 504);
  EXPECT_EQ(got.body, "{\"error\":\"invoke t.hang: gateway timeout after 1m0s\"}\n");
}

TEST_F(ServerHTTPTest, CallRouteCancelsTheCallWhenTheClientGoes) {
  Start();
  ASSERT_TRUE(b_.app->Spawn(Callee("t"), "t"));
  int fd = testing::Dial(port_);
  testing::WriteAll(fd, "POST /api/t.hang?token=u HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(clock_.WaitForTimers(1)) << testing::ReadAll(fd);  // the call runs, under its 60 s limit
  ::close(fd);
  // The call is cancelled and its time limit let go, long before it expires.
  bool let_go = false;
  for (int i = 0; i < 1000 && !let_go; ++i) {
    let_go = clock_.PendingTimers() == 0;
    if (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(let_go);
}

// Sends a request's head (and `body`, possibly less than it declares) and
// reads the answer: a request refused on its head is answered without its
// body ever being sent.
testing::RawResponse SendHead(int port, const std::string& head, std::string_view body = {}) {
  int fd = testing::Dial(port);
  testing::WriteAll(fd, head);
  testing::WriteAll(fd, body);
  testing::RawResponse r = testing::Parse(testing::ReadAll(fd));
  ::close(fd);
  return r;
}

std::string PostHead(int port, std::string_view target, std::size_t length, std::string_view extra = {}) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                     target, port, length, extra);
}

// A request that will not be taken is refused on its head: its body is
// never read, so a client cannot make the server hold one.
TEST_F(ServerHTTPTest, RequestsAreRefusedOnTheirHeadBeforeTheirBody) {
  Start();
  ASSERT_TRUE(b_.app->Spawn(Callee("t"), "t"));
  const std::size_t huge = 10'000'000;
  struct Case {
    std::string name, head;
    int status;
    std::string body_has;
  };
  const Case cases[] = {
      {"anonymous, not in the anonymous list", PostHead(port_, "/api/t.echo", huge), 403, "needs a signed-in caller"},
      {"anonymous, more than a small body", PostHead(port_, "/api/user.auth_login", 100'000), 413, "too large"},
      {"foreign origin", PostHead(port_, "/api/t.echo?token=u", huge, "Origin: https://evil.example\r\n"), 403,
       "gateway: request denied"},
      {"foreign host",
       fmt::format("POST /api/t.echo?token=u HTTP/1.1\r\nHost: rebound.example:{}\r\n"
                   "Content-Length: {}\r\n\r\n",
                   port_, huge),
       403, "gateway: request denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawResponse r = SendHead(port_, c.head);
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.body_has));
  }
  // A signed-in caller's body is read in full.
  const std::string body = "\"" + std::string(100'000, 'x') + "\"";
  testing::RawResponse echoed = SendHead(port_, PostHead(port_, "/api/t.echo?token=u", body.size()), body);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body.size(), body.size());
}

// Calls in flight and large bodies are bounded: past either limit the
// request is turned away at once with a hint to retry, and room comes back
// as requests end.
TEST_F(ServerHTTPTest, CallsInFlightAndLargeBodiesAreBounded) {
  GatewayLimits limits;
  limits.max_calls_in_flight = 2;
  limits.max_large_bodies = 1;
  server_->SetLimits(limits);
  Start();
  ASSERT_TRUE(b_.app->Spawn(Callee("t"), "t"));
  auto first = std::async(std::launch::async, [&] { return Post("/api/t.hang?token=u"); });
  auto second = std::async(std::launch::async, [&] { return Post("/api/t.hang?token=u"); });
  ASSERT_TRUE(clock_.WaitForTimers(2));
  testing::RawResponse busy = Post("/api/t.who?token=u");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  EXPECT_THAT(busy.body, HasSubstr("too many calls in flight"));
  clock_.Advance(seconds(60));
  EXPECT_EQ(first.get().status, 504);
  EXPECT_EQ(second.get().status, 504);
  EXPECT_EQ(Post("/api/t.who?token=u").status, 200);

  // One large body at a time: a second one waits for the first to end.
  const std::string body = "\"" + std::string(100'000, 'x') + "\"";
  int held = testing::Dial(port_);
  testing::WriteAll(held, PostHead(port_, "/api/t.echo?token=u", body.size()));
  testing::WriteAll(held, std::string_view(body).substr(0, 10));
  // The held request must be admitted first, or the second takes its place.
  ASSERT_TRUE(concurrency::testing::Eventually([&] { return server_->LargeBodiesInFlight() == 1; }));
  testing::RawResponse refused = SendHead(port_, PostHead(port_, "/api/t.echo?token=u", body.size()), body);
  EXPECT_EQ(refused.status, 503);
  EXPECT_THAT(refused.body, HasSubstr("too many large requests"));
  testing::WriteAll(held, std::string_view(body).substr(10));
  EXPECT_EQ(testing::Parse(testing::ReadAll(held)).status, 200);
  ::close(held);
  EXPECT_EQ(SendHead(port_, PostHead(port_, "/api/t.echo?token=u", body.size()), body).status, 200);
}

// Every call of the route goes out through one gate made when the server
// starts: a request never waits for a spawn.
TEST(ServerHTTPGateTest, CallsShareOneGateMadeAtStart) {
  concurrency::testing::FakeClock clock;
  Booted b{{}};
  auto host = std::make_shared<testing::RecordingHost>(NewAppHost(*b.app));
  auto server = Server::New(host);
  server->WithURLAuth(TokenAuth());
  server->SetClock(clock);
  server->SetAddr("127.0.0.1:0");
  auto [ctx, cancel] = concurrency::WithCancel(nullptr);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return server->Run(ctx); });
  ASSERT_TRUE(server->ReadyChan().WaitFor(seconds(10)));
  ASSERT_TRUE(b.app->Spawn(Callee("t"), "t"));
  const int port = testing::PortOf(server->Addr());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Request(port, "POST", "/api/t.who?token=u").status, 200);
  ASSERT_EQ(host->Spawned().size(), 1u);
  EXPECT_THAT(host->Spawned()[0], ::testing::StartsWith("gatesession-http-"));
  cancel();
  run.wait();
  EXPECT_EQ(host->Destroyed(), 1);
  (void)b.run->Stop();
  concurrency::testing::QuiesceDefaultRunner().TearDown();
}

// A WebSocket opened by hand: the socket once the server switched
// protocols, or -1 with the status it answered instead.
int OpenWebSocket(int port, std::string_view query, int& status) {
  int fd = testing::Dial(port);
  testing::WriteAll(fd, fmt::format("GET /ws{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n",
                                    query, port));
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
  status = head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
  if (status == 101) return fd;
  ::close(fd);
  return -1;
}

// A short text message, masked with a zero key as a client's must be, and
// the payload of the server's next short message.
void SendText(int fd, std::string_view text) {
  std::string frame{'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
  testing::WriteAll(fd, frame + std::string(text));
}
std::string ReadText(int fd) {
  unsigned char head[2] = {0, 0};
  if (::read(fd, head, 2) != 2) return "";
  std::string payload(head[1] & 0x7f, '\0');
  std::size_t got = 0;
  while (got < payload.size()) {
    ssize_t n = ::read(fd, payload.data() + got, payload.size() - got);
    if (n <= 0) return "";
    got += static_cast<std::size_t>(n);
  }
  return payload;
}

// Sessions are admitted against their limits before the upgrade, and an
// open session that waits for its client holds no thread.
TEST_F(ServerHTTPTest, SessionsAreBoundedAndIdleOnesHoldNoThread) {
  GatewayLimits limits;
  limits.max_anonymous_sessions = 20;
  limits.max_sessions_per_account = 2;
  server_->SetLimits(limits);
  Start();
  auto busy = [] {
    concurrency::RunnerMetrics m = concurrency::DefaultRunner().Metrics();
    return m.live - m.idle;
  };
  const std::size_t before = busy();
  std::vector<int> open;
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    int fd = OpenWebSocket(port_, "", status);
    ASSERT_EQ(status, 101);
    SendText(fd, R"({"type":"ping"})");
    EXPECT_THAT(ReadText(fd), HasSubstr("pong"));
    open.push_back(fd);
  }
  EXPECT_TRUE(concurrency::testing::Eventually([&] { return busy() < before + 10; })) << busy() << " " << before;
  int status = 0;
  EXPECT_EQ(OpenWebSocket(port_, "", status), -1);
  EXPECT_EQ(status, 503);
  for (int i = 0; i < 2; ++i) {
    int fd = OpenWebSocket(port_, "?token=u", status);
    EXPECT_EQ(status, 101);
    open.push_back(fd);
  }
  EXPECT_EQ(OpenWebSocket(port_, "?token=u", status), -1);
  EXPECT_EQ(status, 429);
  // A closed session gives its place back.
  ::close(open.back());
  open.pop_back();
  EXPECT_TRUE(concurrency::testing::Eventually([&] {
    int fd = OpenWebSocket(port_, "?token=u", status);
    if (fd >= 0) open.push_back(fd);
    return fd >= 0;
  }));
  for (int fd : open) ::close(fd);
}

class DenyAll : public GatewayInterceptor {
 public:
  explicit DenyAll(zb::Error e) : e_(std::move(e)) {}
  void After(const concurrency::ContextPtr&, const GatewayRequest&, const GatewayResponse&) override {}
  zb::Status Before(const concurrency::ContextPtr&, const GatewayRequest& r) override {
    seen_service = r.service;
    return zb::Fail(e_);
  }
  zb::Error e_;
  std::string seen_service;
};

TEST_F(ServerHTTPTest, InterceptorRefusals) {
  auto deny = std::make_shared<DenyAll>(zb::Error::Wrap("gateway: request denied: quota", kErrRequestDenied));
  server_->SetInterceptor(deny);
  Start();
  auto r = Post("/api/t.who?token=u");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"gateway: request denied: quota\"}\n");
  EXPECT_EQ(deny->seen_service, "t");
  deny->e_ = zb::Error("quota store down");
  EXPECT_EQ(Post("/api/t.who?token=u").status, 500);
}

// Records what Answering was told. mu guards told.
class AnsweringRecorder : public GatewayInterceptor {
 public:
  void After(const concurrency::ContextPtr&, const GatewayRequest&, const GatewayResponse&) override {}
  zb::Status Before(const concurrency::ContextPtr&, const GatewayRequest&) override { return {}; }
  void Answering(const GatewayRequest& r, const GatewayResponse& response) override {
    std::lock_guard lk(mu);
    told.push_back(r.call_id + (response.error ? " failed" : " answered"));
  }
  std::vector<std::string> Told() {
    std::lock_guard lk(mu);
    return told;
  }
  std::mutex mu;
  std::vector<std::string> told;
};

// The interceptor hears of a call's outcome before the client has its
// answer, so that the client's next call finds it in place.
TEST_F(ServerHTTPTest, TheInterceptorIsToldTheOutcomeBeforeTheAnswerIsSent) {
  auto recorder = std::make_shared<AnsweringRecorder>();
  server_->SetInterceptor(recorder);
  Start();
  ASSERT_TRUE(b_.app->Spawn(Callee("t"), "t"));
  EXPECT_EQ(Post("/api/t.who?token=u").status, 200);
  EXPECT_EQ(recorder->Told(), std::vector<std::string>{"t.who answered"});
  EXPECT_NE(Post("/api/t.diag?token=u").status, 200);
  EXPECT_EQ(recorder->Told(), (std::vector<std::string>{"t.who answered", "t.diag failed"}));
}

TEST_F(ServerHTTPTest, LogsAndSchemaNeedAnAdmin) {
  auto logs = std::make_shared<FixedLogs>();
  Start();
  EXPECT_EQ(Request(port_, "GET", "/logs?token=u").status, 403);
  EXPECT_EQ(Request(port_, "GET", "/logs?token=a").status, 503);
  EXPECT_EQ(Request(port_, "POST", "/logs?token=a").status, 405);
  EXPECT_EQ(Request(port_, "GET", "/schema").status, 403);
  auto schema = Request(port_, "GET", "/schema", "Authorization: Bearer a\r\n");
  EXPECT_EQ(schema.status, 200);
  EXPECT_THAT(schema.body, HasSubstr("\"ns\":\"qn\""));
  cancel_();
  run_.wait();

  auto second = Server::New(NewAppHost(*b_.app));
  second->WithURLAuth(TokenAuth());
  second->SetLogProvider(logs);
  second->SetAddr("127.0.0.1:0");
  auto [ctx, cancel] = concurrency::WithCancel(nullptr);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return second->Run(ctx); });
  ASSERT_TRUE(second->ReadyChan().WaitFor(seconds(10)));
  int port = testing::PortOf(second->Addr());
  for (auto [limit, want] : {std::pair<std::string, int>{"", 200}, {"abc", 200}, {"0", 200}, {"-3", 200}, {"5", 5}}) {
    auto r = Request(port, "GET", "/logs?token=a&level=warn&caller=gw&limit=" + limit);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(logs->last.Limit, want) << limit;
    EXPECT_EQ(logs->last.Level, "warn");
    EXPECT_EQ(logs->last.Caller, "gw");
    EXPECT_EQ(r.body, "[{\"ts\":\"t\",\"level\":\"info\",\"msg\":\"m\",\"fields\":{\"token\":\"[REDACTED]\"}}]\n");
  }
  EXPECT_EQ(Request(port, "GET", "/logs?token=a&level=none").body, "null\n");
  cancel();
  run.wait();
}

TEST_F(ServerHTTPTest, StaticFilesAndExtraRoutes) {
  server_->SetStaticFS(FileTree(quillnest::web::Files()));
  server_->SetExtraRoutes([](Router& r) {
    r.Handle("/api/glass_interact.bootstrap",
             [](HttpRequest&, Responder respond) { respond(JSONResponse(200, "{\"extra\":true}\n")); });
    r.Handle("/healthz", [](HttpRequest&, Responder respond) { respond(JSONResponse(200, "taken\n")); });
  });
  Start();
  auto index = Request(port_, "GET", "/projects/1");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(index.body, HasSubstr("Quillnest"));
  EXPECT_EQ(Request(port_, "GET", "/healthz").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Post("/api/glass_interact.bootstrap").body, "{\"extra\":true}\n");
  EXPECT_EQ(Request(port_, "GET", "/ws").status, 400);  // not an upgrade
}

constexpr const char* kSessionClient = R"PY(
import asyncio, json, sys
import websockets

def check(cond, what):
    if not cond:
        print("FAIL:", what)
        sys.exit(1)

async def main(base, binary_base):
    async with websockets.connect(base + "/ws?token=u", ping_interval=None) as ws:
        await ws.send('{"type":"ping"}')
        j = json.loads(await asyncio.wait_for(ws.recv(), 10))
        check(j["type"] == "pong" and "reqId" not in j, "pong " + str(j))
        await ws.send('{"type":"invoke","reqId":3,"callID":"t.who"}')
        j = json.loads(await asyncio.wait_for(ws.recv(), 10))
        check(j["type"] == "reply" and j["reqId"] == 3, "reply " + str(j))
        check(j["payload"]["role"] == "user" and j["payload"]["subject"] == "ann", "identity " + str(j))
    async with websockets.connect(binary_base + "/ws?token=u", ping_interval=None) as ws:
        await ws.send('{"type":"ping"}')
        r = await asyncio.wait_for(ws.recv(), 10)
        check(isinstance(r, str), "refusal as text")
        j = json.loads(r)
        check(j["type"] == "error" and j["message"] == "binary-only: text frame not allowed", "refusal " + str(j))
        try:
            await asyncio.wait_for(ws.recv(), 10)
            check(False, "the session should end")
        except websockets.ConnectionClosed:
            pass
    print("ok")

asyncio.run(main(sys.argv[1], sys.argv[2]))
)PY";

TEST_F(ServerHTTPTest, WebSocketSessionsFromAClientProcess) {
  ASSERT_TRUE(b_.app->Spawn(Callee("t"), "t"));
  Start();
  auto binary = Server::New(NewAppHost(*b_.app));
  binary->WithURLAuth(TokenAuth());
  binary->WithBinaryOnly(true);
  binary->SetAddr("127.0.0.1:0");
  auto [ctx, cancel] = concurrency::WithCancel(nullptr);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return binary->Run(ctx); });
  bool ready = binary->ReadyChan().WaitFor(seconds(10));
  auto [status, out] = ready ? testing::RunPython(kSessionClient, "ws://" + server_->Addr() + " ws://" + binary->Addr())
                             : std::pair<int, std::string>{-1, "not ready"};
  cancel();
  run.wait();
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

TEST_F(ServerHTTPTest, WithoutStaticFilesUnknownPathsAre404) {
  Start();
  EXPECT_EQ(Request(port_, "GET", "/index.html").status, 404);
}

}  // namespace
}  // namespace wendrel::gateway
