// The registry in a running container with real tunnel-instance children
// against the loopback relay: ids and names, kept secrets, start and stop,
// restarts, unreadable documents, the probe and the role checks.
#include "pkg/actor/frpmanager/frpmanager.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/actor/frpinstance/frpinstance.h"
#include "pkg/domain/gen/frp.h"
#include "pkg/frp/socket.h"
#include "pkg/frp/testing/relay.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/booted_services.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/transport/json.h"

namespace quillnest::frpmanager {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kManagerID = "00112233445566778899aabbccddeeff";

std::string ReadFile(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

std::string Testdata(const std::string& name) {
  // Tests run in their source folder.
  return ReadFile(fs::path("../frpinstance/config/testdata") / name);
}

using persist::testing::TempDir;

// The factory of one instance's child, as the tests write them.
using ChildFactory = std::function<std::function<std::shared_ptr<wa::Actor>()>(const domain::FrpInstanceConfig&)>;

// The registry's children made by a factory of the test's.
class FactoryChildren final : public ChildMaker {
 public:
  explicit FactoryChildren(ChildFactory factory) : factory_(std::move(factory)) {}
  std::function<std::shared_ptr<wa::Actor>()> NewChild(const domain::FrpInstanceConfig& cfg) override {
    return factory_(cfg);
  }

 private:
  const ChildFactory factory_;
};

// A container whose root spawns the registry under a fixed id on a
// plain-file store in the test's folder, with real instance children.
class Harness {
 public:
  explicit Harness(const fs::path& dir, ChildFactory children = {}) : dir_(dir) {
    Options options;
    if (!children) children = [](const domain::FrpInstanceConfig& cfg) { return frpinstance::NewActor(cfg); };
    options.children = std::make_shared<FactoryChildren>(std::move(children));
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "frpmanager"};
    options.key_file = (dir / "frpmanager.key").string();
    wt::BootSetup setup;
    setup.services.push_back(
        {"frpmanager", [options] { return std::make_shared<Actor>(options); }, std::string(kManagerID)});
    booted_ = std::make_unique<wt::BootedServices>(std::move(setup));
    service_ = booted_->Lookup(kServiceName);
    EXPECT_TRUE(service_ != nullptr);
  }
  ~Harness() {
    if (booted_) booted_->Stop();
  }

  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    zb::Result<zs::Any> v = booted_->Call(service_, call_id, payload, role, "tester");
    if (!v) return zb::Fail(v.error());
    return wt::As<T>(*v);
  }
  std::string Err(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    auto r = Call<zs::Any>(call_id, payload, role);
    return r ? "ok" : r.error().Text();
  }
  domain::FrpInstance Create(const domain::FrpManagerCreateReq& req) {
    auto r = Call<domain::FrpInstance>(kCallCreate, req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : domain::FrpInstance{};
  }
  domain::FrpManagerListResp List() {
    auto r = Call<domain::FrpManagerListResp>(kCallList, zs::Any());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : domain::FrpManagerListResp{};
  }
  // Polls the list until `ok` holds for the instance `id`; the bound only
  // keeps a broken registry from hanging the test.
  domain::FrpInstance WaitFor(const std::string& id, const std::function<bool(const domain::FrpInstance&)>& ok) {
    domain::FrpInstance last;
    for (int i = 0; i < 1000; ++i) {
      for (const domain::FrpInstance& item : List().Items) {
        if (item.Config.ID == id) last = item;
      }
      if (ok(last)) return last;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "instance " << id
                  << " never reached the expected state: " << *zarvo::transport::MarshalJSON(zs::Any(last));
    return last;
  }
  fs::path Document() const { return dir_ / "frpmanager" / (std::string(kManagerID) + ".json"); }

 private:
  fs::path dir_;
  std::unique_ptr<wt::BootedServices> booted_;
  wa::RefPtr service_;
};

// A loopback port nothing listens on now, for a proxy's remote port. It is
// taken below the range the system hands out for port 0 and for outgoing
// connections, so that no other program's socket takes it before the relay
// listens there.
int FreePort() {
  static std::atomic<int> next{20000 + static_cast<int>(::getpid() % 1000) * 12};
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = 20000 + (next.fetch_add(1) - 20000) % 12000;
    if (frp::Listener::Listen("127.0.0.1", port)) return port;
  }
  ADD_FAILURE() << "no free loopback port below 32000";
  return 0;
}

domain::FrpManagerCreateReq Request(const std::string& name, const std::string& addr, const std::string& token = "") {
  domain::FrpManagerCreateReq r;
  r.Name = name;
  r.ServerAddr = addr;
  r.Token = token;
  r.LegacyMode = true;  // no probe: the children log in at once
  r.Proxies = {domain::FrpProxy{"p", "tcp", "", 1, FreePort()}};
  return r;
}

domain::FrpInstanceConfig ConfigOf(const domain::FrpManagerCreateReq& r) {
  domain::FrpInstanceConfig c;
  c.Name = r.Name;
  c.ServerAddr = r.ServerAddr;
  c.Token = r.Token;
  c.LegacyMode = r.LegacyMode;
  c.Proxies = r.Proxies;
  c.WebProxy = r.WebProxy;
  return c;
}

bool Connected(const domain::FrpInstance& v) { return v.Status.Connected; }

// A relay that checks `token`. Only a test that sends visitors through a
// proxy has the relay listen on the proxies' remote ports: a child logging
// in again (after an update or a restart) asks for the same port while the
// relay may still hold it from the login before, and another program may
// have taken a port FreePort found free.
frp::testing::RelayOptions RelayWith(std::string token, bool open_ports = false) {
  frp::testing::RelayOptions o;
  o.token = std::move(token);
  o.open_ports = open_ports;
  return o;
}

TEST(FrpManagerTest, IdsAndNames) {
  auto relay = frp::testing::LoopbackRelay::Start(RelayWith(""));
  ASSERT_TRUE(relay.has_value());
  TempDir tmp;
  Harness h(tmp.path());
  EXPECT_EQ(h.Create(Request("edge", (*relay)->Addr())).Config.ID, "inst-0");
  // Names are compared exactly: another case is another name.
  EXPECT_EQ(h.Create(Request("Edge", (*relay)->Addr())).Config.ID, "inst-1");
  EXPECT_EQ(h.Err(kCallCreate, Request("edge", (*relay)->Addr())), "frpmanager.create: name \"edge\" already exists");
  domain::FrpManagerCreateReq bad = Request("bad", (*relay)->Addr());
  bad.Proxies[0].Kind = "sctp";
  EXPECT_EQ(h.Err(kCallCreate, bad), "frpmanager.create: proxies[0].kind must be tcp or udp, got \"sctp\"");
  EXPECT_EQ(h.Err(kCallCreate, Request("", (*relay)->Addr())), "frpmanager.create: name is required");

  auto removed = h.Call<domain::FrpInstance>(kCallRemove, domain::FrpManagerRemoveReq{"inst-1"});
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(removed->Config.Name, "Edge");
  EXPECT_FALSE(removed->Status.Running);
  EXPECT_EQ(h.Err(kCallRemove, domain::FrpManagerRemoveReq{"inst-1"}),
            "frpmanager.remove: instance \"inst-1\" not found");
  EXPECT_EQ(h.Err(kCallGet, domain::FrpManagerGetReq{"inst-9"}), "frpmanager.get: instance \"inst-9\" not found");
  // Neither the failed creates nor the removal gave an id back.
  EXPECT_EQ(h.Create(Request("third", (*relay)->Addr())).Config.ID, "inst-2");
  const auto list = h.List();
  ASSERT_EQ(list.Items.size(), 2u);
  EXPECT_EQ(list.Items[0].Config.ID, "inst-0");
  EXPECT_EQ(list.Items[1].Config.ID, "inst-2");
}

TEST(FrpManagerTest, InstanceRunsAndCarriesVisitorsUntilStopped) {
  auto relay = frp::testing::LoopbackRelay::Start(RelayWith("tok", /*open_ports=*/true));
  ASSERT_TRUE(relay.has_value());
  auto echo = frp::testing::EchoServer::Start();
  ASSERT_TRUE(echo.has_value());
  TempDir tmp;
  Harness h(tmp.path());
  domain::FrpManagerCreateReq req = Request("edge", (*relay)->Addr(), "tok");
  req.Proxies = {domain::FrpProxy{"echo", "tcp", "", (*echo)->Port(), FreePort()}};
  const std::string id = h.Create(req).Config.ID;
  const domain::FrpInstance v = h.WaitFor(id, Connected);
  EXPECT_TRUE(v.Status.Running);
  EXPECT_TRUE(v.Config.Token.empty());
  ASSERT_EQ(v.Status.Proxies.size(), 1u);
  const std::string remote = v.Status.Proxies[0].RemoteAddr;
  ASSERT_GT(remote.size(), 1u);

  // A visitor at the relay's port reaches the local echo server.
  auto visitor = frp::Dial("127.0.0.1", std::stoi(remote.substr(1)), 5s);
  ASSERT_TRUE(visitor.has_value());
  ASSERT_TRUE((*visitor)->WriteAll("through the relay"));
  std::string back(17, '\0');
  ASSERT_TRUE((*visitor)->ReadFull(back.data(), back.size()));
  EXPECT_EQ(back, "through the relay");

  // Start on a running instance starts its client afresh: a new login.
  const int logins = (*relay)->Logins();
  ASSERT_TRUE(h.Call<domain::FrpInstance>(kCallStart, domain::FrpManagerStartReq{id}));
  h.WaitFor(id, [&](const domain::FrpInstance& v) { return Connected(v) && (*relay)->Logins() > logins; });

  auto stopped = h.Call<domain::FrpInstance>(kCallStop, domain::FrpManagerStopReq{id});
  ASSERT_TRUE(stopped) << stopped.error().Text();
  const domain::FrpInstance after =
      h.WaitFor(id, [](const domain::FrpInstance& v) { return v.Config.Disabled && !v.Status.Running; });
  EXPECT_TRUE(after.Status.Proxies.empty());
  EXPECT_TRUE(after.Status.StartedAt.empty());
}

TEST(FrpManagerTest, UpdateKeepsSecretsTheFormLeavesEmpty) {
  auto relay = frp::testing::LoopbackRelay::Start(RelayWith("tok"));
  ASSERT_TRUE(relay.has_value());
  TempDir tmp;
  Harness h(tmp.path());
  domain::FrpManagerCreateReq req = Request("edge", (*relay)->Addr(), "tok");
  domain::FrpWebProxy web;
  web.Enabled = true;
  web.Name = "web";
  web.Mode = "https";
  web.CustomDomains = {"example.test"};
  web.CertPem = Testdata("cert.pem");
  web.KeyPem = Testdata("key.pem");
  req.WebProxy = web;
  const domain::FrpInstance made = h.Create(req);
  ASSERT_TRUE(made.Config.WebProxy.has_value());
  EXPECT_TRUE(made.Config.WebProxy->KeyPem.empty());
  EXPECT_EQ(made.Config.WebProxy->CertPem, web.CertPem);

  // Neither secret reaches the document in the clear.
  const std::string doc = ReadFile(h.Document());
  EXPECT_EQ(doc.find("\"tok\""), std::string::npos) << doc;
  EXPECT_EQ(doc.find("PRIVATE KEY"), std::string::npos) << doc;
  EXPECT_NE(doc.find("enc:v1:"), std::string::npos) << doc;

  // An empty token, certificate and key keep the stored ones: the relay
  // accepts the login and the key still matches the certificate.
  domain::FrpManagerUpdateReq up;
  up.ID = made.Config.ID;
  up.Config = made.Config;
  up.Config.Name = "edge";  // its own name
  up.Config.WebProxy->CertPem.clear();
  ASSERT_EQ(h.Err(kCallUpdate, up), "ok");
  h.WaitFor(made.Config.ID, Connected);

  // Another instance's name is refused.
  ASSERT_EQ(h.Create(Request("other", (*relay)->Addr(), "tok")).Config.ID, "inst-1");
  domain::FrpManagerUpdateReq clash = up;
  clash.Config.Name = "other";
  EXPECT_EQ(h.Err(kCallUpdate, clash), "frpmanager.update: name \"other\" already exists");

  // An https web proxy added where none was stored must bring its own.
  domain::FrpManagerUpdateReq add;
  add.ID = "inst-1";
  add.Config = ConfigOf(Request("other", (*relay)->Addr()));
  add.Config.WebProxy = web;
  add.Config.WebProxy->CertPem.clear();
  add.Config.WebProxy->KeyPem.clear();
  EXPECT_EQ(h.Err(kCallUpdate, add), "frpmanager.update: webProxy.certPem is required for https mode");
}

TEST(FrpManagerTest, RestartBringsEveryInstanceBackWithANewChild) {
  auto relay = frp::testing::LoopbackRelay::Start(RelayWith("tok"));
  ASSERT_TRUE(relay.has_value());
  TempDir tmp;
  {
    Harness h(tmp.path());
    const std::string a = h.Create(Request("a", (*relay)->Addr(), "tok")).Config.ID;
    const std::string b = h.Create(Request("b", (*relay)->Addr(), "tok")).Config.ID;
    h.WaitFor(a, Connected);
    ASSERT_TRUE(h.Call<domain::FrpInstance>(kCallStop, domain::FrpManagerStopReq{b}));
  }
  const int logins = (*relay)->Logins();
  Harness h(tmp.path());
  // The enabled one logs in again with its kept token; the stopped one
  // stays stopped.
  h.WaitFor("inst-0", [&](const domain::FrpInstance& v) { return Connected(v) && (*relay)->Logins() > logins; });
  const auto list = h.List();
  ASSERT_EQ(list.Items.size(), 2u);
  EXPECT_TRUE(list.Items[1].Config.Disabled);
  EXPECT_FALSE(list.Items[1].Status.Running);
  EXPECT_EQ(h.Create(Request("c", (*relay)->Addr(), "tok")).Config.ID, "inst-2");
}

TEST(FrpManagerTest, AChildThatDoesNotAnswerInTimeIsListedWithTheFallbackView) {
  TempDir tmp;
  // Children that take their configuration at once but keep their status
  // back until the test ends.
  wendrel::concurrency::Signal release;
  auto children = [release](const domain::FrpInstanceConfig&) {
    return [release]() -> std::shared_ptr<wa::Actor> {
      auto a = std::make_shared<wt::ScriptedActor>("frpinstance", std::make_shared<wt::Journal>());
      a->on_start = [release](const wa::ContextPtr& ctx) -> zb::Status {
        if (zb::Status st =
                ctx->Register(frpinstance::kCallConfigure,
                              [](const wa::ContextPtr&, domain::FrpInstanceConfigureReq) { return zb::Status{}; });
            !st) {
          return st;
        }
        return ctx->Register(frpinstance::kCallStatus,
                             [release](const wa::ContextPtr&) -> zb::Result<domain::FrpInstance> {
                               (void)release.WaitFor(60s);
                               return zb::Fail("released");
                             });
      };
      return a;
    };
  };
  struct Release {
    wendrel::concurrency::Signal s;
    ~Release() { s.Notify(); }
  };
  Harness h(tmp.path(), children);
  const Release released{release};  // before the harness goes: the held calls end
  const std::string id = h.Create(Request("slow", "127.0.0.1:1")).Config.ID;
  const auto list = h.List();
  ASSERT_EQ(list.Items.size(), 1u);
  const domain::FrpInstance& v = list.Items[0];
  EXPECT_EQ(v.Config.ID, id);
  EXPECT_EQ(v.Config.Name, "slow");
  EXPECT_EQ(v.Status.ID, id);
  EXPECT_FALSE(v.Status.Running);
  EXPECT_FALSE(v.Status.Connected);
  EXPECT_TRUE(v.Status.Proxies.empty());
  EXPECT_EQ(v.Status.DetectedVersion, "v0.67.0");
}

TEST(FrpManagerTest, OlderDocumentsAreReadAndTheirSecretsSealed) {
  TempDir tmp;
  fs::create_directories(fs::path(tmp.path()) / "frpmanager");
  const fs::path doc = fs::path(tmp.path()) / "frpmanager" / (std::string(kManagerID) + ".json");
  std::ofstream(doc) << R"({"instances":[{"Id":"inst-7","Name":"old","ServerAddr":"127.0.0.1:1","Token":"clear-token",)"
                     << R"("Disabled":true,"Proxies":null},{"Id":"custom","Name":"odd","ServerAddr":"127.0.0.1:1",)"
                     << R"("Disabled":true,"Proxies":null}],"nextId":0})";
  Harness h(tmp.path());
  auto list = h.List();
  ASSERT_EQ(list.Items.size(), 2u);
  EXPECT_TRUE(list.Items[0].Config.Token.empty());
  EXPECT_EQ(h.Create(Request("new", "127.0.0.1:1")).Config.ID, "inst-8");
  const std::string written = ReadFile(doc);
  EXPECT_EQ(written.find("clear-token"), std::string::npos) << written;
}

// Instances that cannot be read keep the manager up failed: its calls (a
// change included) answer the cause naming the file, and neither the change
// nor the stop writes over it.
TEST(FrpManagerTest, AnUnreadableDocumentFailsTheManagerAndIsNeverWrittenOver) {
  TempDir tmp;
  const fs::path doc = fs::path(tmp.path()) / "frpmanager" / (std::string(kManagerID) + ".json");
  persist::document::testing::ForEachUnreadable(kServiceName, doc.string(), [&](const std::string& cause) {
    Harness h(tmp.path());
    persist::document::testing::ExpectCause(h.Err(kCallCreate, Request("fresh", "127.0.0.1:1")), cause, "create");
    persist::document::testing::ExpectCause(h.Err(kCallList, zs::Any()), cause, "list");
  });
}

TEST(FrpManagerTest, DetectProbesTheRelay) {
  auto current = frp::testing::LoopbackRelay::Start(RelayWith("t"));
  ASSERT_TRUE(current.has_value());
  frp::testing::RelayOptions legacy_options = RelayWith("t");
  legacy_options.legacy = true;
  auto legacy = frp::testing::LoopbackRelay::Start(legacy_options);
  ASSERT_TRUE(legacy.has_value());
  TempDir tmp;
  Harness h(tmp.path());
  struct Case {
    std::string addr;
    bool legacy;
    std::string error;
  };
  const Case cases[] = {
      {(*current)->Addr(), false, ""},
      {(*legacy)->Addr(), true, ""},
      {"127.0.0.1", false, "invalid serverAddr: address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    auto r = h.Call<domain::FrpManagerDetectResp>(kCallDetect, domain::FrpManagerDetectReq{c.addr, "t"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->LegacyMode, c.legacy) << c.addr;
    EXPECT_EQ(r->Error, c.error) << c.addr;
  }
}

TEST(FrpManagerTest, EveryCallButTheInternalRefreshIsForAdministrators) {
  TempDir tmp;
  Harness h(tmp.path());
  ASSERT_EQ(h.Create(Request("keep", "127.0.0.1:1")).Config.ID, "inst-0");
  domain::FrpManagerUpdateReq up;
  up.ID = "inst-0";
  up.Config = ConfigOf(Request("renamed", "127.0.0.1:1"));
  const std::pair<std::string_view, zs::Any> calls[] = {
      {kCallList, zs::Any()},
      {kCallGet, zs::Any(domain::FrpManagerGetReq{"inst-0"})},
      {kCallCreate, zs::Any(Request("new", "127.0.0.1:1"))},
      {kCallUpdate, zs::Any(up)},
      {kCallRemove, zs::Any(domain::FrpManagerRemoveReq{"inst-0"})},
      {kCallStart, zs::Any(domain::FrpManagerStartReq{"inst-0"})},
      {kCallStop, zs::Any(domain::FrpManagerStopReq{"inst-0"})},
      {kCallDetect, zs::Any(domain::FrpManagerDetectReq{"127.0.0.1:1", ""})},
  };
  for (const auto& [call, payload] : calls) {
    EXPECT_EQ(h.Err(call, payload, "developer"), "forbidden: requires admin role, got \"developer\"") << call;
  }
  const auto list = h.List();
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].Config.Name, "keep");
  EXPECT_FALSE(list.Items[0].Config.Disabled);
}

}  // namespace
}  // namespace quillnest::frpmanager
