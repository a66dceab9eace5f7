#include "pkg/actor/agent/testing/calls_container.h"

#include "wendrel/app/testing/test_actors.h"

namespace quillnest::agent::testing {

CallsContainer::CallsContainer() {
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

CallsContainer::~CallsContainer() = default;

void CallsContainer::AddService(std::string name, OnStart on_start) {
  auto ref = booted_->app->Spawn(
      wendrel::app::testing::Scripted(name, std::make_shared<wendrel::app::testing::Journal>(),
                                      [on_start](wa::testing::ScriptedActor& a) { a.on_start = on_start; }),
      name);
  ASSERT_TRUE(ref) << ref.error().Text();
  services_.push_back(*ref);
}

void CallsContainer::Spawn(Actor::Config config) {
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
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return *holder != nullptr && (*holder)->StartDone().IsSet(); }));
  agent_ = *holder;
}

wendrel::app::App& CallsContainer::App() { return *booted_->app; }

}  // namespace quillnest::agent::testing
