// The runtime as the process runs it: the whole default actor set behind a
// real gateway on loopback, with the routes the construction mounts, the
// policy store denying by default until the permission matrix is loaded,
// and start-up failures that never open the gateway.
#include "pkg/runtime/runtime.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/auth/jwt.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/shell.h"
#include "pkg/domain/gen/shell_session.h"
#include "pkg/domain/gen/user.h"
#include "pkg/logging/ring.h"
#include "pkg/persist/unsaved.h"
#include "pkg/pluginhost/router.h"
#include "pkg/policy/bridge.h"
#include "pkg/protocol/publish.h"
#include "pkg/runtime/previous_instance.h"
#include "pkg/runtime/registry.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/testing/scripted_actor.h"
#include "wendrel/app/app.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/testing/quiesce_test_env.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/gateway/http_listener.h"
#include "wendrel/gateway/testing/http_client.h"
#include "wendrel/gateway/testing/refused_port.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::runtime {
namespace {

namespace fs = std::filesystem;
namespace gwt = wendrel::gateway::testing;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
using std::chrono::seconds;
using ::testing::HasSubstr;

// A port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string AdminBearer() {
  auth::Manager tokens(auth::DefaultJWTConfig());
  return "Authorization: Bearer " + tokens.Issue("debug", "debug", {"admin"})->AccessToken + "\r\n";
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    dir_ = fs::temp_directory_path() / fmt::format("qn-runtime-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    config::Update([&](config::Config& c) { c.DataDir = dir_.string(); });
  }
  ~RuntimeTest() override {
    cancel_();
    if (handle_) {
      EXPECT_TRUE(handle_->Done().WaitFor(seconds(20)));
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Config Base() {
    Config c;
    port_ = FreePort();
    c.GatewayAddr = fmt::format("127.0.0.1:{}", port_);
    c.Children = actorset::Default();
    c.LogRing = ring_;
    c.Exit = [exits = exits_](int code) { exits->Push(code); };
    return c;
  }
  void Boot(Config c) {
    zb::Result<std::shared_ptr<Handle>> h = Bootstrap(ctx_, std::move(c));
    ASSERT_TRUE(h) << h.error().Text();
    handle_ = *h;
  }
  // Boots `c` and waits until its gateway listens. The port was free when
  // picked, but another program may take it before the gateway binds it:
  // the gateway then cannot listen, the run ends, and the start is made
  // again on another port.
  void BootServing(const Config& c) {
    for (int attempt = 1;; ++attempt) {
      Config again = c;
      port_ = FreePort();
      again.GatewayAddr = fmt::format("127.0.0.1:{}", port_);
      ASSERT_NO_FATAL_FAILURE(Boot(std::move(again)));
      const std::optional<std::size_t> first = wc::SelectFor({handle_->GatewayReady(), handle_->Done()}, seconds(30));
      ASSERT_TRUE(first) << "the gateway neither listens nor failed";
      if (*first == 0) return;
      const zb::Status ended = handle_->Wait();
      handle_.reset();
      const bool taken = !ended && ended.error().Text().find("Address already in use") != std::string::npos;
      ASSERT_TRUE(taken && attempt < 5) << (ended ? "the run ended" : ended.error().Text());
    }
  }
  // Whether `role` may call `scope` by the policy store's rules now.
  bool Allowed(std::string_view role, std::string_view scope) {
    return handle_->App()->PolicyStore()->Evaluate(wendrel::id::Role(role), scope).Allow;
  }

  static inline int counter_ = 0;
  fs::path dir_;
  int port_ = 0;
  std::shared_ptr<logging::Ring> ring_ = std::make_shared<logging::Ring>(2000);
  std::shared_ptr<wc::BoundedQueue<int>> exits_ = std::make_shared<wc::BoundedQueue<int>>(4);
  std::pair<wc::ContextPtr, wc::CancelFunc> ctx_pair_ = wc::WithCancel(wc::Background());
  wc::ContextPtr ctx_ = ctx_pair_.first;
  wc::CancelFunc cancel_ = ctx_pair_.second;
  std::shared_ptr<Handle> handle_;
};

TEST(RootIDFor, NodeInTheRuntimeSlot) {
  EXPECT_EQ(RootIDFor(1), "00000000000000010000000000000001");
  EXPECT_EQ(RootIDFor(0x1234), "00000000000012340000000000000001");
}

// The workspace's node in the topology lists the calls an owner agent
// runs a workflow with, as it serves them.
TEST_F(RuntimeTest, TheTopologyListsTheWorkflowCalls) {
  ASSERT_NO_FATAL_FAILURE(BootServing(Base()));
  auto r = gwt::Request(port_, "GET", "/debug/topology", AdminBearer(), "");
  ASSERT_EQ(r.status, 200) << r.body;
  for (std::string_view id :
       {"workspace.agent_spawn_assign", "workspace.agent_assign", "workspace.workflow_start", "workspace.gate_approve",
        "workspace.gate_reject", "workspace.stamp_workflow_mutating_effects", "workspace.agent_review"}) {
    EXPECT_THAT(r.body, HasSubstr(fmt::format(R"("Name":"{}")", id))) << id;
  }
}

TEST_F(RuntimeTest, ServesTheMountedRoutesBehindTheirGuards) {
  ASSERT_NO_FATAL_FAILURE(BootServing(Base()));
  const std::string admin = AdminBearer();
  struct Case {
    std::string method, route, headers;
    int status;
    std::string body;  // a part of it
  };
  const Case cases[] = {
      {"GET", "/healthz", "", 200, ""},
      {"GET", "/debug/topology", "", 401, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/debug/topology", admin, 200, "\"Label\":\"user\""},
      {"POST", "/debug/schema", admin, 405, "method not allowed"},
      {"GET", "/debug/schema", admin, 200, "\"callables\""},
      {"GET", "/debug/problems", admin, 200, "{\"items\":[]}\n"},
      {"POST", "/debug/invoke", "", 401, "unauthorized"},
      {"POST", "/debug/invoke", admin, 200, "\"BuildType\""},
      {"GET", "/peer/handshake", "", 405, "method not allowed"},
      {"POST", "/peer/handshake", "", 401, "unauthorized"},
      {"POST", "/peer/invoke", "Authorization: Bearer wrong\r\n", 401, "unauthorized"},
      {"GET", "/download/mobile.apk", "", 404, "404 page not found\n"},
      {"GET", "/plugin/nobody/index.html", "", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    std::string body = c.route == "/debug/invoke" ? R"({"callID":"runtime.build_info"})" : "";
    auto r = gwt::Request(port_, c.method, c.route, c.headers, body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.route << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.body)) << c.method << " " << c.route;
  }
  // The plug-in host serves its panels through the router it finds among
  // the resources, each at an origin of its own: the page's origin serves
  // none, so a panel never shares it.
  auto plugins = wendrel::resource::Get(
      *handle_->App()->Resources(),
      wendrel::resource::Key<std::shared_ptr<pluginhost::Router>>{std::string(pluginhost::kResourceRouter)});
  ASSERT_TRUE(plugins);
  (*plugins)->Register("panel", [](wendrel::gateway::HttpRequest&, wendrel::gateway::Responder respond) {
    wendrel::gateway::HttpResponse r;
    r.body = "panel";
    respond(std::move(r));
  });
  EXPECT_EQ(gwt::Request(port_, "GET", "/plugin/panel/").status, 404);
  EXPECT_NE((*plugins)->Handler("panel"), nullptr);
  // A client's URL token becomes its role: a bad one is refused.
  EXPECT_NE(gwt::Request(port_, "GET", "/ws?token=junk", "").status, 101);
}

TEST_F(RuntimeTest, DeniesByDefaultUntilTheMatrixIsLoadedAndFollowsItsChanges) {
  Config c = Base();
  c.NoGateway = true;
  zb::Result<Built> built = New(std::move(c));
  ASSERT_TRUE(built) << built.error().Text();
  // Before anything runs, every governed call is refused to clients.
  auto store = built->app->PolicyStore();
  for (std::string_view role : {"admin", "developer", "anonymous", ""}) {
    EXPECT_FALSE(store->Evaluate(wendrel::id::Role(role), "project.write").Allow) << role;
  }
  EXPECT_TRUE(store->Evaluate(wendrel::id::Role("system"), "project.write").Allow);
  built->bridge->Stop();

  ASSERT_NO_FATAL_FAILURE(Boot(Base()));
  ASSERT_TRUE(wc::testing::Eventually([&] { return Allowed("developer", "project.write"); }))
      << "the default matrix lets developers write once it is loaded";
  EXPECT_FALSE(Allowed("viewer", "project.write"));
  EXPECT_FALSE(Allowed("anonymous", "project.write")) << "roles the matrix does not name stay denied";

  // A change made inside the system, not through the gateway, is loaded too.
  wendrel::actor::RefPtr users = handle_->App()->LookupService("user");
  ASSERT_TRUE(users);
  domain::PermissionUpdateReq req;
  req.Role = "developer";
  req.Actions = {{"project.write", false}};
  const std::vector<wendrel::message::Headers> as_admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  wendrel::actor::CallPtr call =
      handle_->App()->InvokeAsCaller(nullptr, users, "user.permission_update", req, as_admin);
  ASSERT_TRUE(call);
  zb::Result<zarvo::schema::Any> updated = call->Final(wc::Background());
  ASSERT_TRUE(updated) << updated.error().Text();
  (void)call->Close();
  EXPECT_TRUE(wc::testing::Eventually([&] { return !Allowed("developer", "project.write"); }));
}

// The shell of the default set runs built-in and system commands and opens
// terminals, as the page and the agents call it.
TEST_F(RuntimeTest, TheShellServiceRunsCommandsAndTerminals) {
  ASSERT_NO_FATAL_FAILURE(Boot(Base()));
  wendrel::actor::RefPtr shell;
  ASSERT_TRUE(wc::testing::Eventually([&] { return (shell = handle_->App()->LookupService("shell")) != nullptr; }));
  const std::vector<wendrel::message::Headers> as_admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  auto chunks = [&](std::string_view call_id, const zarvo::schema::Any& req) {
    wendrel::actor::CallPtr call = handle_->App()->InvokeAsCaller(nullptr, shell, call_id, req, as_admin);
    std::vector<std::string> out;
    for (;;) {
      zb::Result<zarvo::schema::Any> v = call->Next(wc::Background());
      if (!v) return out;
      out.push_back(*zarvo::transport::MarshalJSON(*v));
    }
  };
  domain::ShellExecReq echo;
  echo.Command = "echo";
  echo.Args = {"hi"};
  echo.Dir = dir_.string();
  EXPECT_EQ(chunks("shell.exec", echo),
            (std::vector<std::string>{R"({"Kind":"stdout","Text":"hi\n"})", R"({"Kind":"exit","Stdout":"hi\n"})"}));
  domain::ShellBashReq line;
  line.Command = "echo from-bash | tr a-z A-Z";
  line.Dir = dir_.string();
  const std::vector<std::string> bash = chunks("shell.bash", line);
  ASSERT_FALSE(bash.empty());
  EXPECT_EQ(bash.back(), R"({"Kind":"exit","Stdout":"FROM-BASH\n"})");

  domain::ShellSessionOpenReq open;
  open.WorkingDirectory = dir_.string();
  wendrel::actor::CallPtr opened = handle_->App()->InvokeAsCaller(nullptr, shell, "shell.session_open", open, as_admin);
  zb::Result<zarvo::schema::Any> resp = opened->Final(wc::Background());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_THAT(*zarvo::transport::MarshalJSON(*resp), HasSubstr(R"("Mode":"pty")"));
}

TEST_F(RuntimeTest, ShutdownRouteAnswersThenTheRunEnds) {
  ASSERT_NO_FATAL_FAILURE(BootServing(Base()));
  auto r = gwt::Request(port_, "POST", "/debug/shutdown", AdminBearer());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"shutting down\"}\n");
  EXPECT_EQ(exits_->PopFor(seconds(10)), std::optional<int>(0));
  ASSERT_TRUE(handle_->Done().WaitFor(seconds(20)));
  EXPECT_TRUE(handle_->Wait()) << "a stop asked for is a clean end";
  EXPECT_TRUE(wc::testing::Eventually([&] { return gwt::Request(port_, "GET", "/healthz", "").status != 200; }));
}

TEST_F(RuntimeTest, ANewStartAsksTheRunningCopyToStop) {
  const gwt::RefusedPort nobody;
  ASSERT_NE(nobody.Port(), 0);
  EXPECT_EQ(ClosePreviousInstance(fmt::format(":{}", nobody.Port())), PreviousInstance::kNone) << "nobody there";
  ASSERT_NO_FATAL_FAILURE(BootServing(Base()));
  EXPECT_EQ(ClosePreviousInstance(fmt::format(":{}", port_)), PreviousInstance::kStopped);
  EXPECT_EQ(exits_->PopFor(seconds(10)), std::optional<int>(0));
  EXPECT_TRUE(handle_->Done().WaitFor(seconds(20)));
}

TEST_F(RuntimeTest, AMalformedStoredIDStopsStartUpWithoutTheGateway) {
  {
    std::ofstream out(dir_ / kRegistryFileName);
    out << R"({"nodeId":"1","services":{"user":"not-an-id"}})";
  }
  // The gateway's port is held, bound and never listening, for the whole
  // run: no other program can take it and answer the check below, and a
  // gateway started before the failure could not listen there either (the
  // run's error would then be another).
  const gwt::RefusedPort held;
  ASSERT_NE(held.Port(), 0);
  Config c = Base();
  port_ = held.Port();
  c.GatewayAddr = fmt::format("127.0.0.1:{}", port_);
  ASSERT_NO_FATAL_FAILURE(Boot(std::move(c)));
  ASSERT_TRUE(handle_->Done().WaitFor(seconds(30)));
  zb::Status st = handle_->Wait();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("runtime: spawn user: stored actor ID \"not-an-id\" is malformed"));
  EXPECT_FALSE(handle_->GatewayReady().IsSet());
  EXPECT_NE(gwt::Request(port_, "GET", "/healthz", "").status, 200);
}

TEST_F(RuntimeTest, ADevelopmentServerAnswersThePathsTheGatewayLeaves) {
  auto dev =
      wendrel::gateway::HttpServer::Make([](wendrel::gateway::HttpRequest& req, wendrel::gateway::Responder respond) {
        wendrel::gateway::HttpResponse r;
        r.body = "dev:" + req.target;
        respond(std::move(r));
      });
  zb::Result<std::string> dev_addr = dev->Listen("127.0.0.1:0");
  ASSERT_TRUE(dev_addr);
  dev->Serve();
  Config c = Base();
  c.DevProxy = "http://" + *dev_addr;
  ASSERT_NO_FATAL_FAILURE(BootServing(c));

  auto page = gwt::Request(port_, "GET", "/src/main.ts?t=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "dev:/src/main.ts?t=1");
  auto health = gwt::Request(port_, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_THAT(health.body, ::testing::Not(HasSubstr("dev:"))) << "the gateway's own routes stay its own";
  EXPECT_EQ(gwt::Request(port_, "GET", "/download/mobile.apk").status, 404) << "and so do the extra routes";
  dev->Close();
}

// A service with one call offered to other applications and one that is
// not, both taking and returning catalogue records.
actorset::ChildSpec CrossAppProbe() {
  using wendrel::actor::testing::ScriptedActor;
  actorset::ChildSpec spec;
  spec.Name = "probe";
  spec.Role = "system";
  spec.Factory = [] {
    auto a = std::make_shared<ScriptedActor>("probe", std::make_shared<wc::testing::Journal>());
    a->on_start = [](const wendrel::actor::ContextPtr& ctx) -> zb::Status {
      auto echo = [] {
        return wendrel::actor::Handler(
            [](wendrel::actor::PureContextPtr,
               domain::PermissionUpdateReq r) -> zb::Result<domain::PermissionUpdateReq> { return r; });
      };
      const wendrel::actor::RegisterOption cross = [](wendrel::actor::RegCfg& cfg) { cfg.cross_app = true; };
      const auto pub = wendrel::actor::WithVisibility(wendrel::actor::kVisibilityPublic);
      if (zb::Status st = ctx->Register("probe.shared", echo(), {pub, cross}); !st) return st;
      if (zb::Status st = ctx->Register("probe.own", echo(), {pub}); !st) return st;
      return ctx->RegisterDomain("probe").Expose();
    };
    return a;
  };
  return spec;
}

TEST_F(RuntimeTest, ServicesWithCrossAppCallsAreExposedToPeers) {
  Config c = Base();
  c.Children.push_back(CrossAppProbe());
  ASSERT_NO_FATAL_FAILURE(BootServing(c));
  std::shared_ptr<protocol::Manager> manager = protocol::PublishedManager(*handle_->App()->Resources());
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->IsServiceExposedToPeer("some-peer", "probe"));
  EXPECT_FALSE(manager->IsServiceExposedToPeer("some-peer", "user")) << "no cross-app calls";
  zb::Result<std::vector<protocol::ExportedService>> exported = manager->ExportForPeer("some-peer");
  ASSERT_TRUE(exported) << exported.error().Text();
  ASSERT_EQ(exported->size(), 1u);
  EXPECT_EQ((*exported)[0].service_name, "probe");
  EXPECT_EQ((*exported)[0].protocol_namespace, "system");
  EXPECT_EQ((*exported)[0].schemas.size(), 1u) << "the one record the shared call takes and returns";
}

// A write a kill cut short leaves its temporary file; the next start removes
// it and keeps every document.
TEST_F(RuntimeTest, AStartSweepsTheTemporaryFilesOfUnfinishedWrites) {
  const fs::path turns = dir_ / ".actors/agent/a1/turns";
  fs::create_directories(turns);
  for (const char* name : {"user-turn-123.json.tmp", "user-turn-122.json"}) std::ofstream(turns / name) << "{}";
  zb::Result<Built> built = New(Base());
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_FALSE(fs::exists(turns / "user-turn-123.json.tmp"));
  EXPECT_TRUE(fs::exists(turns / "user-turn-122.json"));
}

// Every system actor whose final save the data folder refuses is listed
// for the program's exit with the store's error. The actors' folder turned
// into a file refuses every store's write, as a read-only disk does, and
// does so for root too.
TEST_F(RuntimeTest, EveryFinalSaveTheDataFolderRefusesAtStopIsListedWithItsCause) {
  // Every store on the file backend, the program's default: an open store
  // of the embedded database would go on writing into the moved folder.
  const std::string stats_backend = config::Get().BackendAIStats;
  config::Update([](config::Config& c) { c.BackendAIStats = "fs"; });
  struct Restore {
    std::string backend;
    ~Restore() {
      config::Update([this](config::Config& c) { c.BackendAIStats = backend; });
    }
  } restore{stats_backend};
  ASSERT_NO_FATAL_FAILURE(BootServing(Base()));
  const fs::path actors = dir_ / ".actors";
  ASSERT_TRUE(fs::is_directory(actors));
  fs::rename(actors, dir_ / ".actors.kept");
  std::ofstream(actors) << "not a folder";
  cancel_();
  ASSERT_TRUE(handle_->Done().WaitFor(seconds(20)));
  handle_.reset();

  std::map<std::string, std::string> unsaved;
  for (const auto& [owner, error] : persist::Unsaved()) unsaved.emplace(owner, error);
  for (const char* owner :
       {"aimanager",    "aistats",   "appmanager", "browsermanager", "cloudaccount",     "computeruse",
        "cookiebridge", "crawl",     "frpmanager", "glass_interact", "interfacemanager", "lsp",
        "mcp",          "oracle",    "puppet",     "scheduler",      "storeclient",      "user",
        "websearch",    "workbench", "workspace"}) {
    auto it = unsaved.find(owner);
    if (it == unsaved.end()) {
      ADD_FAILURE() << owner << " is not listed";
      continue;
    }
    EXPECT_THAT(it->second, HasSubstr(actors.string())) << owner;
    EXPECT_THAT(it->second, HasSubstr("Not a directory")) << owner;
    persist::ClearUnsaved(owner);
  }
}

TEST_F(RuntimeTest, ConstructionChoices) {
  Config proxy = Base();
  proxy.DevProxy = "localhost:5173";
  zb::Result<Built> refused = New(std::move(proxy));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("runtime: invalid DevProxy URL \"localhost:5173\": "));

  Config quiet = Base();
  quiet.NoGateway = true;
  zb::Result<Built> built = New(std::move(quiet));
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->app->GatewayServer(), nullptr);
  EXPECT_FALSE(built->app->Resources()->Has(
      wendrel::resource::Key<std::shared_ptr<pluginhost::Router>>{std::string(pluginhost::kResourceRouter)}.Erased()))
      << "no plug-in panels without a gateway";
  EXPECT_EQ(built->app->Namespace(), "quillnest");
  EXPECT_EQ(built->app->Self()->ID().String(), "00000000000000010000000000000001");
  built->bridge->Stop();
}

}  // namespace
}  // namespace quillnest::runtime
