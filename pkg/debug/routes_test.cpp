// The debug routes through a real gateway server on loopback: the access
// guard before everything, then what each route answers.
#include "pkg/debug/routes.h"

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/debug/profiler.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/gateway/router.h"
#include "wendrel/gateway/testing/gateway_fixture.h"
#include "wendrel/gateway/testing/http_client.h"
#include "zarvo/transport/codec.h"
#include "zarvo/transport/json.h"

namespace quillnest::debug {
namespace {

namespace gw = wendrel::gateway;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
using std::chrono::seconds;
using ::testing::HasSubstr;

// The requests the stand-in services read, with the keys the routes send.
struct ListReq {
  std::string Severity, Source, AgentId, TurnId, ProjectId;
  std::int64_t Limit = 0;
};
ZARVO_RECORD(ListReq, "debugtest", ZARVO_FIELD(Severity, "Severity", R"(json:"Severity,omitempty")"),
             ZARVO_FIELD(Source, "Source", R"(json:"Source,omitempty")"),
             ZARVO_FIELD(AgentId, "AgentId", R"(json:"AgentId,omitempty")"),
             ZARVO_FIELD(TurnId, "TurnId", R"(json:"TurnId,omitempty")"),
             ZARVO_FIELD(ProjectId, "ProjectId", R"(json:"ProjectId,omitempty")"),
             ZARVO_FIELD(Limit, "Limit", R"(json:"Limit,omitempty")"));

// A stand-in service: an actor (exposed as `service` unless empty) whose
// one unary call `call_id` records the request and answers `answer` (JSON).
wa::Props Service(std::string service, std::string call_id, std::string answer,
                  std::shared_ptr<std::string> seen = std::make_shared<std::string>()) {
  return wendrel::app::testing::Scripted(
      service, std::make_shared<wendrel::concurrency::testing::Journal>(),
      [=](wendrel::app::testing::ScriptedActor& a) {
        a.on_start = [=](const wa::ContextPtr& ctx) -> zb::Status {
          auto handler = [=](wa::PureContextPtr, ListReq req) -> zb::Result<zt::AnyMap> {
            *seen = zt::MarshalJSON(req).value_or("?");
            zt::AnyMap out;
            zt::JSONReadOptions options;
            options.use_number = true;
            if (zb::Status st = zt::UnmarshalJSON(answer, out, options); !st) return zb::Fail(st.error());
            return out;
          };
          if (zb::Status st = ctx->Register(call_id, handler, {wa::WithVisibility(wa::kVisibilityPublic)}); !st)
            return st;
          return service.empty() ? zb::Status() : ctx->RegisterDomain(service).Expose();
        };
      });
}

std::shared_ptr<const auth::Manager> Tokens() {
  return std::make_shared<const auth::Manager>(auth::JWTConfig{.Secret = std::string(64, 'k'),
                                                               .Issuer = std::string(auth::kDefaultIssuer),
                                                               .ExpiryTime = auth::kDefaultExpiry,
                                                               .RefreshExpiry = auth::kDefaultRefreshExpiry});
}

std::string Bearer(const auth::Manager& m, std::vector<std::string> roles) {
  auth::Result<auth::TokenPair> pair = m.Issue("debug", "debug", roles);
  EXPECT_TRUE(pair);
  return "Authorization: Bearer " + (pair ? pair->AccessToken : "") + "\r\n";
}

class DebugRoutesTest : public ::testing::Test {
 protected:
  DebugRoutesTest() {
    gateway_ = gw::Server::New(gw::NewAppHost(*b_.app));
    gateway_->SetAddr("127.0.0.1:0");
    Deps deps = ContainerDeps(
        *b_.app, [] { return std::optional<zs::Any>(std::string("nodes")); }, tokens_);
    deps.Exit = [exits = exits_](int code) { exits->Push(code); };
    gateway_->SetExtraRoutes([deps](gw::Router& r) { RegisterRoutes(r, deps); });
    run_ = std::async(std::launch::async, [this] { return gateway_->Run(ctx_); });
    EXPECT_TRUE(gateway_->ReadyChan().WaitFor(seconds(10)));
    port_ = gw::testing::PortOf(gateway_->Addr());
    EXPECT_TRUE(b_.app->Spawn(gw::testing::Callee("t"), "t"));
  }
  ~DebugRoutesTest() override {
    SetEvalJS({});
    cancel_();
    if (run_.valid()) run_.wait();
  }

  wendrel::app::testing::Booted b_{{}};
  // The exit codes the shutdown route asked for.
  std::shared_ptr<wendrel::concurrency::BoundedQueue<int>> exits_ =
      std::make_shared<wendrel::concurrency::BoundedQueue<int>>(4);
  std::shared_ptr<const auth::Manager> tokens_ = Tokens();
  const std::string admin_ = Bearer(*tokens_, {"admin", "viewer"});
  std::shared_ptr<gw::Server> gateway_;
  std::pair<wendrel::concurrency::ContextPtr, wendrel::concurrency::CancelFunc> ctx_pair_ =
      wendrel::concurrency::WithCancel(nullptr);
  wendrel::concurrency::ContextPtr ctx_ = ctx_pair_.first;
  wendrel::concurrency::CancelFunc cancel_ = ctx_pair_.second;
  std::future<zb::Status> run_;
  int port_ = 0;
};

TEST_F(DebugRoutesTest, GuardRefusesAllButLocalAdministrators) {
  const std::string other_secret = Bearer(auth::Manager(auth::JWTConfig{.Secret = std::string(64, 'x'),
                                                                        .Issuer = std::string(auth::kDefaultIssuer),
                                                                        .ExpiryTime = auth::kDefaultExpiry,
                                                                        .RefreshExpiry = auth::kDefaultRefreshExpiry}),
                                          {"admin"});
  for (std::string_view route :
       {kRouteTopology, kRouteSchema, kRouteInvoke, kRouteShutdown, kRouteEvalJS, kRouteProblems, kRouteAgents,
        kRouteTurns, kRoutePprof, std::string_view("/debug/pprof/cmdline"), std::string_view("/debug/pprof/profile")}) {
    // An account whose first role is not "admin" acts as that role at
    // /api/, and so here too, whatever roles follow.
    for (const std::string& headers :
         {std::string(), Bearer(*tokens_, {"viewer"}), Bearer(*tokens_, {}), Bearer(*tokens_, {"viewer", "admin"}),
          other_secret, std::string("Authorization: Bearer junk\r\n")}) {
      for (std::string_view method : {"GET", "POST"}) {
        auto r = gw::testing::Request(port_, method, route, headers);
        EXPECT_EQ(r.status, 401) << method << " " << route << " " << headers;
        EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
      }
    }
  }
  EXPECT_FALSE(exits_->TryPop()) << "a refused shutdown must not end the process";
  gw::HttpRequest far;
  far.remote = "10.0.0.1:4000";
  far.headers.Set("Authorization", admin_.substr(15, admin_.size() - 17));
  EXPECT_FALSE(IsLocalAdmin(far, *tokens_)) << "only loopback clients";
  for (std::string remote : {"127.0.0.1:4000", "[::1]:4000"}) {
    far.remote = remote;
    EXPECT_TRUE(IsLocalAdmin(far, *tokens_)) << remote;
  }
}

TEST_F(DebugRoutesTest, RoutesAnswerAdministrators) {
  struct Case {
    std::string method, route, headers, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/debug/topology", "", "", 200, "\"nodes\"\n"},
      {"POST", "/debug/topology", "", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/debug/invoke", "", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"POST", "/debug/invoke", "", "", 400, "{\"error\":\"missing callID\"}\n"},
      {"POST", "/debug/invoke", "", "{", 400, "{\"error\":\"invalid json\"}\n"},
      {"POST", "/debug/invoke", "", R"({"callID":"t.echo","target":"zz"})", 404,
       "{\"error\":\"target actor not found\"}\n"},
      {"POST", "/debug/invoke", "", R"({"callID":"t.echo","payload":"hi"})", 200, "\"hi\""},
      {"POST", "/debug/invoke", "", R"({"callID":"t.who"})", 200, R"("role":"admin")"},
      // What serves the process itself stays inside it, whatever role is claimed.
      {"POST", "/debug/invoke", "", R"({"callID":"t.internal"})", 403, "call is internal to the process"},
      {"POST", "/debug/invoke", "X-Role: system\r\n", R"({"callID":"t.internal"})", 403, "internal"},
      {"POST", "/debug/invoke", "", R"({"callID":"t.admin"})", 200, "ok"},
      {"POST", "/debug/invoke", "", R"({"callID":"t.count"})", 200,
       "data: 1\n\ndata: 2\n\ndata: 3\n\ndata: {\"done\":true}\n\n"},
      {"POST", "/debug/invoke", "", R"({"callID":"t.who","role":"viewer"})", 200, R"("role":"viewer")"},
      {"POST", "/debug/invoke", "X-Role: user\r\n", R"({"callID":"t.who","role":"viewer"})", 200, R"("role":"user")"},
      {"POST", "/debug/eval-js", "", R"({"script":"1"})", 503,
       "{\"error\":\"eval-js not available in this runtime mode\"}\n"},
      {"GET", "/debug/schema", "", "", 200, R"("callables":[)"},
      {"GET", "/debug/schema?actorType=nobody", "", "", 200, R"({"schemas":[],"callables":[]})"},
      {"POST", "/debug/schema", "", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/debug/schema?actorId=xyz", "", "", 400, "{\"error\":\"invalid actor ID \\\"xyz\\\": "},
      {"GET", "/debug/schema?actorId=0000000000000000000000000000abcd", "", "", 400,
       "{\"error\":\"actor 0000000000000000000000000000abcd not found or not live\"}\n"},
      {"GET", "/debug/shutdown", "", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/debug/problems", "", "", 200, "{\"items\":null}\n"},
      {"POST", "/debug/problems", "", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/debug/turns", "", "", 400, "{\"error\":\"missing actorId\"}\n"},
      {"GET", "/debug/turns?actorId=zz", "", "", 404, "{\"error\":\"agent not found\"}\n"},
      {"POST", "/debug/agents", "", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/debug/pprof/", "", "", 200, "profile: CPU profile"},
      {"GET", "/debug/pprof/trace?seconds=1", "", "", 404, "{\"error\":\"unknown profile\"}\n"},
      {"GET", "/debug/pprof/heap", "", "", 404, "{\"error\":\"unknown profile\"}\n"},
      {"GET", "/debug/pprof/symbol", "", "", 200, "num_symbols: 1\n"},
      {"GET", "/debug/pprof/cmdline", "", "", 200, "pkg_debug_test"},
  };
  for (const Case& c : cases) {
    auto r = gw::testing::Request(port_, c.method, c.route, admin_ + c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.route << " " << c.body << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.answer)) << c.route << " " << c.body;
  }
}

// Spins on the CPU so that a profile has samples to record.
void Busy(std::atomic<bool>& stop) {
  volatile unsigned long long x = 0;
  while (!stop.load()) x = x + 1;
}

TEST_F(DebugRoutesTest, ProfileAndSymbolEndpointsServeTheLiveProcess) {
  std::atomic<bool> stop{false};
  std::thread spinner([&] { Busy(stop); });
  auto r = gw::testing::Request(port_, "GET", "/debug/pprof/profile?seconds=1", admin_);
  stop = true;
  spinner.join();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  // The pprof CPU format opens with a header of machine words: 0, 3, 0.
  ASSERT_GE(r.body.size(), 3 * sizeof(std::uintptr_t));
  std::uintptr_t words[3];
  std::memcpy(words, r.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);

  const std::string pc = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(&LookupSymbols));
  auto symbols = gw::testing::Request(port_, "POST", "/debug/pprof/symbol", admin_, pc + "+0x0+junk");
  EXPECT_EQ(symbols.status, 200);
  EXPECT_THAT(symbols.body, ::testing::StartsWith("num_symbols: 1\n" + pc + " "));
  EXPECT_THAT(symbols.body, HasSubstr("LookupSymbols"));
  EXPECT_EQ(std::count(symbols.body.begin(), symbols.body.end(), '\n'), 2) << "nothing for 0 and junk";
}

TEST(CaptureCPUProfile, OneCaptureAtATime) {
  auto [ctx, cancel] = wendrel::concurrency::WithCancel(wendrel::concurrency::Background());
  // The first capture runs until cancelled; it tries again while a probe
  // below briefly holds the profiler.
  std::thread first([ctx = ctx] {
    while (!ctx->Done().IsSet()) {
      zb::Result<std::string> r = CaptureCPUProfile(ctx, std::chrono::seconds(30));
      if (r || !r.error().Is(kErrProfilerBusy)) return;
    }
  });
  EXPECT_TRUE(wendrel::concurrency::testing::Eventually([] {
    zb::Result<std::string> second = CaptureCPUProfile(nullptr, std::chrono::milliseconds(0));
    return !second && second.error().Is(kErrProfilerBusy);
  }));
  cancel();
  first.join();
  EXPECT_TRUE(CaptureCPUProfile(nullptr, std::chrono::milliseconds(10))) << "free again once the first ended";
}

TEST_F(DebugRoutesTest, EvalJSRunsTheInstalledEvaluator) {
  SetEvalJS([](const wendrel::concurrency::ContextPtr&, const std::string& script) -> zb::Result<zs::Any> {
    if (script == "boom") return zb::Fail("js error: boom");
    return zs::Any(std::string("ran ") + script);
  });
  auto post = [&](std::string body) { return gw::testing::Request(port_, "POST", kRouteEvalJS, admin_, body); };
  auto ok = post(R"({"script":"x"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"result\":\"ran x\"}\n");
  auto failed = post(R"({"script":"boom"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"js error: boom\"}\n");
  EXPECT_EQ(post("{}").body, "{\"error\":\"missing script\"}\n");
}

}  // namespace
}  // namespace quillnest::debug

namespace quillnest::debug {
namespace {

TEST_F(DebugRoutesTest, SchemaKeepsWhatOneActorDeclares) {
  // Callables belong to the namespace before their first dot; the stand-in
  // actors' type is "scripted".
  zb::Result<wa::RefPtr> actor = b_.app->Spawn(Service("", "scripted.ping", "{}"), "pinger");
  ASSERT_TRUE(actor);
  auto whole = gw::testing::Request(port_, "GET", kRouteSchema, admin_);
  auto by_id = gw::testing::Request(port_, "GET", "/debug/schema?actorId=" + (*actor)->ID().String(), admin_);
  auto by_type = gw::testing::Request(port_, "GET", "/debug/schema?actorType=scripted", admin_);
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  EXPECT_EQ(by_id.body, by_type.body) << "an actor id selects its actor type";
  EXPECT_THAT(by_id.body, HasSubstr(R"("namespace":"scripted","name":"ping")"));
  EXPECT_THAT(by_id.body, HasSubstr(R"("name":"ListReq")")) << "the schemas the callable names";
  EXPECT_THAT(whole.body, HasSubstr(R"("namespace":"t","name":"echo")"));
  EXPECT_EQ(by_id.body.find(R"("namespace":"t")"), std::string::npos);
}

TEST(FilterManifestByType, KeepsTheTypesDeclarationsAndTheSchemasTheyName) {
  wendrel::schema::WendrelManifest m;
  for (std::uint64_t id = 1; id <= 5; ++id) {
    zs::ManifestSchema schema;
    schema.ns = "system";
    schema.schema_id = id;
    schema.name = std::string(1, static_cast<char>('A' + id - 1));
    m.Manifest.schemas.push_back(schema);
  }
  auto callable = [](std::string ns, std::uint64_t req, std::uint64_t final) {
    zs::ManifestCallable c;
    c.ns = ns;
    c.name = ns + ".a";
    c.req_schema_id = req;
    c.final_schema_id = final;
    return c;
  };
  m.Manifest.callables = {callable("x", 1, 2), callable("y", 3, 3)};
  wendrel::schema::ProjectionDecl px, py;
  px.Namespace = "x";
  px.SchemaID = 4;
  py.Namespace = "y";
  py.SchemaID = 3;
  m.Projections = {px, py};
  wendrel::schema::EventDecl ex;
  ex.Namespace = "x";
  ex.SchemaID = 5;
  m.Events = {ex};
  wendrel::schema::WendrelManifest x = FilterManifestByType("x", m);
  ASSERT_EQ(x.Manifest.callables.size(), 1u);
  EXPECT_EQ(x.Manifest.callables[0].name, "x.a");
  ASSERT_EQ(x.Projections.size(), 1u);
  ASSERT_EQ(x.Events.size(), 1u);
  std::vector<std::string> names;
  for (const auto& schema : x.Manifest.schemas) names.push_back(schema.name);
  EXPECT_THAT(names, ::testing::ElementsAre("A", "B", "D", "E"));
}

TEST_F(DebugRoutesTest, ProblemsAskTheDiagnosticsServiceAndFilter) {
  auto seen = std::make_shared<std::string>();
  ASSERT_TRUE(b_.app->Spawn(
      Service("oracle", "oracle.list_diagnostics",
              R"({"items":[{"StepId":"s1","CallableId":"c1","Message":"Disk FULL","N":12345678901234567890},
                                                 {"StepId":"s2","CallableId":"c1","Message":"slow"}]})",
              seen),
      "oracle"));
  struct Case {
    std::string query;
    std::vector<std::string> kept;  // the StepIds answered
  };
  const Case cases[] = {
      {"", {"s1", "s2"}},  {"?stepId=s2", {"s2"}},    {"?callableId=c1", {"s1", "s2"}},
      {"?q=full", {"s1"}}, {"?q=FULL&stepId=s2", {}},
  };
  for (const Case& c : cases) {
    auto r = gw::testing::Request(port_, "GET", std::string(kRouteProblems) + c.query, admin_);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    for (const char* step : {"s1", "s2"}) {
      const bool kept = std::ranges::find(c.kept, step) != c.kept.end();
      EXPECT_EQ(r.body.find(std::string(R"("StepId":")") + step) != std::string::npos, kept)
          << c.query << " " << r.body;
    }
    if (c.query.empty()) {
      EXPECT_THAT(r.body, HasSubstr("12345678901234567890")) << "numbers pass through as written";
    }
  }
  auto asked = gw::testing::Request(port_, "GET", "/debug/problems?severity=error&agentId=a1", admin_);
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(*seen, R"({"Severity":"error","AgentId":"a1","Limit":200})");
}

TEST_F(DebugRoutesTest, AgentsAskTheWorkspaceAndFilter) {
  auto seen = std::make_shared<std::string>();
  ASSERT_TRUE(b_.app->Spawn(
      Service("workspace", "workspace.list_agents",
              R"({"Items":[{"ActorId":"a1","AgentKind":"coder","Status":"running turn","DisplayName":"Builder"},
                           {"ActorId":"a2","AgentKind":"explorer","Status":"idle","DisplayName":"Scout"}]})",
              seen),
      "workspace"));
  struct Case {
    std::string query;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"", {"a1", "a2"}},      {"?kind=CODER", {"a1"}}, {"?status=TURN", {"a1"}},    {"?status=id", {"a2"}},
      {"?actorId=a2", {"a2"}}, {"?q=scout", {"a2"}},    {"?kind=coder&q=scout", {}},
  };
  for (const Case& c : cases) {
    auto r = gw::testing::Request(port_, "GET", std::string(kRouteAgents) + c.query, admin_);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    for (const char* id : {"a1", "a2"}) {
      const bool kept = std::ranges::find(c.kept, id) != c.kept.end();
      EXPECT_EQ(r.body.find(std::string(R"("ActorId":")") + id) != std::string::npos, kept) << c.query << " " << r.body;
    }
  }
  EXPECT_EQ(gw::testing::Request(port_, "GET", "/debug/agents?projectId=p7", admin_).status, 200);
  EXPECT_EQ(*seen, R"({"ProjectId":"p7"})");
}

TEST_F(DebugRoutesTest, TurnsOfOneAgent) {
  zb::Result<wa::RefPtr> agent =
      b_.app->Spawn(Service("", "session_get",
                            R"({"Turns":[{"Id":"t1","State":"completed","Role":"user","UserInput":"Fix the BUILD"},
                           {"Id":"t2","State":"running","Role":"peer","UserInput":"hello"}],
                  "ActiveTurn":{"Id":"t2"}})"),
                    "agent-1");
  ASSERT_TRUE(agent);
  const std::string base = std::string(kRouteTurns) + "?actorId=" + (*agent)->ID().String();
  struct Case {
    std::string query;
    std::vector<std::string> kept;
    bool active_turn;
  };
  const Case cases[] = {
      {"", {"t1", "t2"}, true},   {"&state=RUNNING", {"t2"}, true}, {"&role=User", {"t1"}, true},
      {"&q=build", {"t1"}, true}, {"&turnId=t2", {"t2"}, false},    {"&turnId=t2&role=user", {}, false},
  };
  for (const Case& c : cases) {
    auto r = gw::testing::Request(port_, "GET", base + c.query, admin_);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    for (const char* id : {"t1", "t2"}) {
      const bool kept = std::ranges::find(c.kept, id) != c.kept.end();
      EXPECT_EQ(r.body.find(std::string(R"("Id":")") + id + R"(","Role")") != std::string::npos, kept)
          << c.query << " " << r.body;
    }
    EXPECT_EQ(r.body.find("\"ActiveTurn\"") != std::string::npos, c.active_turn) << c.query << " " << r.body;
  }
}

TEST_F(DebugRoutesTest, ShutdownAnswersThenEndsTheProcess) {
  const auto before = std::chrono::steady_clock::now();
  auto r = gw::testing::Request(port_, "POST", kRouteShutdown, admin_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"shutting down\"}\n");
  std::optional<int> code = exits_->PopFor(seconds(10));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  EXPECT_TRUE(b_.run->Done().WaitFor(seconds(10))) << "the container stopped";
}

TEST(DebugShutdown, AFailedStopAnswers500AndExitsWithOne) {
  std::shared_ptr<const auth::Manager> tokens = Tokens();
  auto exits = std::make_shared<wendrel::concurrency::BoundedQueue<int>>(4);
  Deps deps{.App = nullptr,
            .Topology = {},
            .Tokens = tokens,
            .Accounts = {},
            .ActorType = {},
            .Manifest = {},
            .Shutdown = [](const wendrel::concurrency::ContextPtr&) -> zb::Status { return zb::Fail("stuck"); },
            .Exit = [exits](int code) { exits->Push(code); }};
  gw::Router router;
  RegisterRoutes(router, deps);
  gw::HttpRequest req;
  req.method = "POST";
  req.path = std::string(kRouteShutdown);
  req.remote = "127.0.0.1:5000";
  req.ctx = wendrel::concurrency::Background();
  req.headers.Set("Authorization", "Bearer " + tokens->Issue("debug", "debug", {"admin"})->AccessToken);
  std::promise<gw::HttpResponse> answered;
  router.Serve(req, [&](gw::HttpResponse r) { answered.set_value(std::move(r)); });
  gw::HttpResponse r = answered.get_future().get();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"stuck\"}\n");
  EXPECT_EQ(exits->PopFor(seconds(10)), std::optional<int>(1));
}

}  // namespace
}  // namespace quillnest::debug
