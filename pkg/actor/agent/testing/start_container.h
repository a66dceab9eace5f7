// The agent in a running container beside a fake workspace and plug-in host,
// with a test call that publishes what a turn would: what the agent's
// start-up, refused-save and status tests (agent_start_test.cpp and core/) spawn, call and read. Each of
// those files is compiled in its own unity batch; the fixture is shared
// here rather than copied.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/session/errors.h"
#include "pkg/actor/agent/testing/client_call.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/step_fold.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::agent {
// Named: the folder's tests are compiled together in unity batches.
namespace start_test {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::TempDir;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::Gate;
using wendrel::app::testing::MustRegister;
using wendrel::app::testing::Scripted;

using testing::AgentConfig;
using testing::FileStore;
using testing::kActorID;
using testing::ReadFile;

// What the fake services saw, and what they answer.
struct Fakes {
  std::mutex mu;  // guards the lists and the kind configuration
  std::vector<domain::WorkspaceAgentStatusUpdateReq> pushes;
  std::vector<domain::PluginEventDeliverReq> delivered;
  std::optional<domain::AgentKindConfig> kind_config;  // none: unknown kind
  int kind_config_asks = 0;
  Gate push_gate;         // holds back "workspace.agent_status_update" while closed
  Gate kind_config_gate;  // holds back "workspace.get_agent_kind_config" while closed
  std::atomic<int> pushes_entered{0};

  Fakes() {
    push_gate.Open();
    kind_config_gate.Open();
  }
  std::vector<domain::WorkspaceAgentStatusUpdateReq> Pushes() {
    std::lock_guard lock(mu);
    return pushes;
  }
  std::vector<domain::PluginEventDeliverReq> Delivered() {
    std::lock_guard lock(mu);
    return delivered;
  }
};

// The agent with one test call that publishes what a turn would.
struct EmitReq {
  std::string StepID;
  std::string MessageText;
};
ZARVO_RECORD(EmitReq, "agenttest", ZARVO_FIELD(StepID, "StepID", R"(json:"stepId")"),
             ZARVO_FIELD(MessageText, "MessageText", R"(json:"messageText")"));
inline constexpr std::string_view kCallTestEmit = "test_emit";

class TestAgent final : public Actor {
 public:
  using Actor::Actor;
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    zb::Status st = Actor::OnStart(ctx);
    if (!st) return st;
    MustRegister(ctx, kCallTestEmit, [this](wa::ContextPtr c, EmitReq req) -> zb::Status {
      domain::StepEvent e;
      e.Kind = std::string(domain::kStepOpened);
      e.StepID = req.StepID;
      e.TurnID = "turn-1";
      e.Role = "assistant";
      e.StepType = "text";
      if (zb::Status s = RecordActorStepEvent(c, e); !s) return s;
      domain::AgentMessage m;
      m.ID = "m-1";
      m.Text = req.MessageText;
      return EmitAgentMessageReceived(c, m);
    });
    return {};
  }
};

// A call's outcome as a test assertion, with the error text on failure.
inline ::testing::AssertionResult Ok(const zb::Result<zs::Any>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().Text();
}

class Container {
 public:
  explicit Container(const TempDir& dir, std::vector<wendrel::app::Option> options = {}) : dir_(dir) {
    booted_ = std::make_unique<wendrel::app::testing::Booted>(std::move(options));
    auto fakes = fakes_;
    workspace_ = *booted_->app->Spawn(
        Scripted("workspace", std::make_shared<wendrel::app::testing::Journal>(),
                 [fakes](wa::testing::ScriptedActor& a) {
                   a.on_start = [fakes](const wa::ContextPtr& ctx) -> zb::Status {
                     if (zb::Status st = ctx->RegisterDomain(kWorkspaceService).Expose(); !st) return st;
                     MustRegister(ctx, kCallWorkspaceAgentStatusUpdate,
                                  [fakes](wa::PureContextPtr, domain::WorkspaceAgentStatusUpdateReq req) -> zb::Status {
                                    ++fakes->pushes_entered;
                                    fakes->push_gate.Pass();
                                    std::lock_guard lock(fakes->mu);
                                    fakes->pushes.push_back(std::move(req));
                                    return {};
                                  });
                     MustRegister(
                         ctx, kCallWorkspaceGetAgentKindConfig,
                         [fakes](wa::PureContextPtr,
                                 domain::WorkspaceGetAgentKindConfigReq req) -> zb::Result<domain::AgentKindConfig> {
                           fakes->kind_config_gate.Pass();
                           std::lock_guard lock(fakes->mu);
                           ++fakes->kind_config_asks;
                           if (!fakes->kind_config) {
                             return zb::Fail(
                                 zb::Error("workspace.get_agent_kind_config: unknown agent kind \"" + req.Kind + "\""));
                           }
                           return *fakes->kind_config;
                         });
                     return {};
                   };
                 }),
        "workspace");
    pluginhost_ = *booted_->app->Spawn(
        Scripted("pluginhost", std::make_shared<wendrel::app::testing::Journal>(),
                 [fakes](wa::testing::ScriptedActor& a) {
                   a.on_start = [fakes](const wa::ContextPtr& ctx) -> zb::Status {
                     if (zb::Status st = ctx->RegisterDomain(session::kPluginHostService).Expose(); !st) return st;
                     MustRegister(ctx, session::kCallPluginEventDeliver,
                                  [fakes](wa::PureContextPtr, domain::PluginEventDeliverReq req) -> zb::Status {
                                    std::lock_guard lock(fakes->mu);
                                    fakes->delivered.push_back(std::move(req));
                                    return {};
                                  });
                     return {};
                   };
                 }),
        "pluginhost");
    session_ = *booted_->app->SpawnGatewaySession("client");
  }

  // Spawns the agent; with `async`, returns before its start-up ends.
  void Spawn(Actor::Config config, bool async = false, std::string name = "agent") {
    config.clock = clock_;
    auto holder = std::make_shared<std::shared_ptr<TestAgent>>();
    wa::Props props([config, holder] {
      auto a = std::make_shared<TestAgent>(config);
      *holder = a;
      return a;
    });
    props = props.WithRole("system").WithPlanner();
    if (async) props = props.WithAsyncStart();
    auto ref = booted_->app->Spawn(props, name);
    ASSERT_TRUE(ref) << ref.error().Text();
    ref_ = *ref;
    ASSERT_TRUE(Eventually([&] { return *holder != nullptr; }));
    agent_ = *holder;
  }

  // The reply of `call_id`, or the error text without the handler prefix.
  template <class Resp>
  zb::Result<Resp> Call(std::string_view call_id, const zs::Any& payload = zs::Any()) {
    return agent::testing::ClientCall<Resp>(*booted_->app, session_, ref_, call_id, payload);
  }

  zb::Status Destroy() {
    zb::Status st = booted_->app->Tree()->Destroy(ref_);
    agent_.reset();
    return st;
  }

  const std::shared_ptr<TestAgent>& Agent() const { return agent_; }
  const wa::RefPtr& Ref() const { return ref_; }
  Fakes& fakes() { return *fakes_; }
  wc::testing::FakeClock& clock() { return *clock_; }
  std::shared_ptr<wendrel::app::App> app() { return booted_->app; }

 private:
  const TempDir& dir_;
  std::shared_ptr<wc::testing::FakeClock> clock_ = std::make_shared<wc::testing::FakeClock>();
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  wa::RefPtr workspace_, pluginhost_, session_, ref_;
  std::shared_ptr<TestAgent> agent_;
};

}  // namespace start_test
}  // namespace quillnest::agent
