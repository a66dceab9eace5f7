// What the tests of the agent's own registered calls share: the real agent in
// a running container, called as a gateway client calls it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/testing/client_call.h"
#include "pkg/domain/gen/agent.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::agent::testing {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// A running agent beside a fake workspace and the fake services a test
// adds before spawning it.
class CallsContainer {
 public:
  using OnStart = std::function<zb::Status(const wa::ContextPtr&)>;

  CallsContainer() {
    booted_ = std::make_unique<wendrel::app::testing::Booted>(std::vector<wendrel::app::Option>{});
    AddService("workspace", [](const wa::ContextPtr& ctx) -> zb::Status {
      if (zb::Status st = ctx->RegisterDomain(kWorkspaceService).Expose(); !st) return st;
      wendrel::app::testing::MustRegister(
          ctx, kCallWorkspaceAgentStatusUpdate,
          [](wa::PureContextPtr, domain::WorkspaceAgentStatusUpdateReq) -> zb::Status { return {}; });
      // A kind without a turn limit.
      wendrel::app::testing::MustRegister(
          ctx, kCallWorkspaceGetAgentKindConfig,
          [](wa::PureContextPtr, domain::WorkspaceGetAgentKindConfigReq) { return domain::AgentKindConfig{}; });
      return {};
    });
    session_ = *booted_->app->SpawnGatewaySession("client");
  }

  void AddService(std::string name, OnStart on_start) {
    auto ref = booted_->app->Spawn(
        wendrel::app::testing::Scripted(name, std::make_shared<wendrel::app::testing::Journal>(),
                                        [on_start](wa::testing::ScriptedActor& a) { a.on_start = on_start; }),
        name);
    ASSERT_TRUE(ref) << ref.error().Text();
    services_.push_back(*ref);
  }

  void Spawn(Actor::Config config) {
    config.clock = clock_;
    auto holder = std::make_shared<std::shared_ptr<Actor>>();
    wa::Props props([config, holder] {
      auto a = std::make_shared<Actor>(config);
      *holder = a;
      return a;
    });
    auto ref = booted_->app->Spawn(props.WithRole("system").WithPlanner(), "agent");
    ASSERT_TRUE(ref) << ref.error().Text();
    ref_ = *ref;
    ASSERT_TRUE(
        wendrel::app::testing::Eventually([&] { return *holder != nullptr && (*holder)->StartDone().IsSet(); }));
    agent_ = *holder;
  }

  template <class Resp>
  zb::Result<Resp> Call(std::string_view call_id, const zs::Any& payload = zs::Any()) {
    return ClientCall<Resp>(*booted_->app, session_, ref_, call_id, payload);
  }

  Actor& Agent() { return *agent_; }
  wc::testing::FakeClock& Clock() { return *clock_; }

 private:
  std::shared_ptr<wc::testing::FakeClock> clock_ = std::make_shared<wc::testing::FakeClock>();
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  std::vector<wa::RefPtr> services_;
  wa::RefPtr session_, ref_;
  std::shared_ptr<Actor> agent_;
};

}  // namespace quillnest::agent::testing
