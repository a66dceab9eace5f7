// The tunnel instance in a running container against the loopback relay:
// start, status, reconfiguration, refused logins and legacy relays.
#include "pkg/actor/frpinstance/frpinstance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/frp/testing/relay.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::frpinstance {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace wc = wendrel::concurrency;
using namespace std::chrono_literals;

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// A container whose root spawns one instance.
class Instance {
 public:
  explicit Instance(domain::FrpInstanceConfig cfg) {
    auto ref = ref_;
    auto root = wendrel::app::WithRootActor([cfg, ref] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [cfg, ref](const wa::ContextPtr& ctx) -> zb::Status {
        auto made = ctx->Spawn(wa::Props(NewActor(cfg)), cfg.ID);
        if (!made) return zb::Fail(made.error());
        *ref = *made;
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
  }

  // The reply, or the error text ("" on success).
  std::pair<domain::FrpInstance, std::string> Call(std::string_view call_id, const zs::Any& payload) {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    zb::Result<zs::Any> v =
        booted_->app->InvokeAsCaller(nullptr, *ref_, call_id, payload, headers)->Final(wc::Background());
    if (!v) return {domain::FrpInstance{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<domain::FrpInstance>(*v), ""};
  }
  domain::FrpInstance Status() { return Call(kCallStatus, zs::Any()).first; }
  // Polls the status until `ok` holds; the bound only keeps a broken
  // instance from hanging the test.
  domain::FrpInstance WaitFor(const std::function<bool(const domain::FrpInstance&)>& ok) {
    domain::FrpInstance v;
    for (int i = 0; i < 2000; ++i) {
      v = Status();
      if (ok(v)) return v;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "status never reached the expected state: " << *zarvo::transport::MarshalJSON(zs::Any(v));
    return v;
  }

 private:
  std::shared_ptr<wa::RefPtr> ref_ = std::make_shared<wa::RefPtr>();
  std::unique_ptr<wt::Booted> booted_;
};

frp::testing::RelayOptions Relay(std::string token, bool legacy = false) {
  frp::testing::RelayOptions o;
  o.token = std::move(token);
  o.legacy = legacy;
  return o;
}

domain::FrpInstanceConfig Config(const std::string& addr, std::string token) {
  domain::FrpInstanceConfig c;
  c.ID = "inst-1";
  c.Name = "tunnel";
  c.ServerAddr = addr;
  c.Token = std::move(token);
  c.Proxies = {domain::FrpProxy{"ssh", "tcp", "", 22, 7101}, domain::FrpProxy{"dns", "udp", "127.0.0.1", 53, 7102}};
  return c;
}

bool Connected(const domain::FrpInstance& v) { return v.Status.Connected; }

TEST(FrpInstanceTest, OnlyADisabledWebProxyFailsToStart) {
  domain::FrpInstanceConfig c = Config("127.0.0.1:1", "secret");
  c.Proxies.clear();
  c.WebProxy = domain::FrpWebProxy{};
  c.WebProxy->Name = "web";
  c.WebProxy->KeyPem = "private";
  Instance inst(c);
  const domain::FrpInstance v = inst.Status();
  EXPECT_FALSE(v.Status.Running);
  EXPECT_FALSE(v.Status.Connected);
  EXPECT_TRUE(v.Status.Proxies.empty());
  EXPECT_TRUE(v.Status.StartedAt.empty());
  EXPECT_EQ(v.Status.DetectedVersion, "v0.67.0");
  EXPECT_EQ(v.Status.Error, "no proxies configured");
  EXPECT_EQ(v.Status.ID, "inst-1");
  EXPECT_TRUE(v.Config.Token.empty());
  ASSERT_TRUE(v.Config.WebProxy.has_value());
  EXPECT_TRUE(v.Config.WebProxy->KeyPem.empty());
}

TEST(FrpInstanceTest, RunsConnectsAndStopsOnADisablingConfigure) {
  auto relay = frp::testing::LoopbackRelay::Start(Relay("secret"));
  ASSERT_TRUE(relay.has_value());
  Instance inst(Config((*relay)->Addr(), "secret"));
  const domain::FrpInstance v = inst.WaitFor(Connected);
  EXPECT_TRUE(v.Status.Running);
  ASSERT_EQ(v.Status.Proxies.size(), 2u);
  EXPECT_EQ(v.Status.Proxies[0].Name, "ssh");
  EXPECT_EQ(v.Status.Proxies[0].Status, "running");
  EXPECT_EQ(v.Status.Proxies[0].RemoteAddr, ":7101");
  EXPECT_EQ(v.Status.Proxies[1].RemoteAddr, ":7102");
  EXPECT_EQ(v.Status.DetectedVersion, "v0.67.0");
  EXPECT_EQ(v.Status.StartedAt.size(), 20u) << v.Status.StartedAt;  // 2026-12-29T10:00:00Z
  EXPECT_TRUE(v.Config.Token.empty());

  domain::FrpInstanceConfig off = Config((*relay)->Addr(), "secret");
  off.Disabled = true;
  auto [stopped, err] = inst.Call(kCallConfigure, zs::Any(domain::FrpInstanceConfigureReq{off}));
  ASSERT_EQ(err, "");
  EXPECT_FALSE(stopped.Status.Running);
  EXPECT_TRUE(stopped.Status.Proxies.empty());
  EXPECT_TRUE(stopped.Status.StartedAt.empty());
  EXPECT_TRUE(stopped.Status.Error.empty());
}

TEST(FrpInstanceTest, HeldProxyKeepsTheInstanceUnconnected) {
  frp::testing::RelayOptions o = Relay("");
  o.hold_proxies = {"dns"};
  auto relay = frp::testing::LoopbackRelay::Start(o);
  ASSERT_TRUE(relay.has_value());
  Instance inst(Config((*relay)->Addr(), ""));
  const domain::FrpInstance v = inst.WaitFor([](const domain::FrpInstance& v) {
    return v.Status.Proxies.size() == 2 && v.Status.Proxies[0].Status == "running";
  });
  EXPECT_TRUE(v.Status.Running);
  EXPECT_FALSE(v.Status.Connected);
  EXPECT_EQ(v.Status.Proxies[1].Status, "wait start");
}

TEST(FrpInstanceTest, RefusedTokenShowsTheLoginError) {
  auto relay = frp::testing::LoopbackRelay::Start(Relay("right"));
  ASSERT_TRUE(relay.has_value());
  Instance inst(Config((*relay)->Addr(), "wrong"));
  const domain::FrpInstance v = inst.WaitFor([](const domain::FrpInstance& v) { return !v.Status.Error.empty(); });
  EXPECT_FALSE(v.Status.Running);
  EXPECT_EQ(v.Status.Error,
            "login to the server failed: token in login doesn't match token from configuration. With loginFailExit "
            "enabled, no additional retries will be attempted");
}

TEST(FrpInstanceTest, LegacyRelayIsDetectedAndServedPlain) {
  auto relay = frp::testing::LoopbackRelay::Start(Relay("t", true));
  ASSERT_TRUE(relay.has_value());
  Instance inst(Config((*relay)->Addr(), "t"));
  const domain::FrpInstance v = inst.WaitFor(Connected);
  EXPECT_EQ(v.Status.DetectedVersion, "v0.67.0 (legacy)");
}

TEST(FrpInstanceTest, ConfigureRefusesAnInvalidConfigurationAndKeepsTheClient) {
  auto relay = frp::testing::LoopbackRelay::Start(Relay(""));
  ASSERT_TRUE(relay.has_value());
  domain::FrpInstanceConfig c = Config((*relay)->Addr(), "");
  c.LegacyMode = true;  // no probe: plain connections at once
  Instance inst(c);
  inst.WaitFor(Connected);
  domain::FrpInstanceConfig bad = c;
  bad.Proxies.push_back(bad.Proxies[0]);
  auto [v, err] = inst.Call(kCallConfigure, zs::Any(domain::FrpInstanceConfigureReq{bad}));
  EXPECT_EQ(err, "frpinstance.configure: duplicate proxy name \"ssh\"");
  EXPECT_TRUE(inst.Status().Status.Connected);
  EXPECT_EQ(inst.Status().Status.DetectedVersion, "v0.67.0 (legacy)");

  // A configuration that cannot start stays installed, with its error.
  domain::FrpInstanceConfig empty = c;
  empty.Proxies.clear();
  auto [v2, err2] = inst.Call(kCallConfigure, zs::Any(domain::FrpInstanceConfigureReq{empty}));
  EXPECT_EQ(err2, "frpinstance.configure: restart: no proxies configured");
  const domain::FrpInstance after = inst.Status();
  EXPECT_FALSE(after.Status.Running);
  EXPECT_EQ(after.Status.Error, "no proxies configured");
  EXPECT_TRUE(after.Config.Proxies.empty());
}

}  // namespace
}  // namespace quillnest::frpinstance
