// A running container for the turn-preparation tests: the real agent actor
// beside a fake workspace that answers the kind configuration and takes the
// status pushes, with the agent's document kept in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::context::testing {

// Boots a test container in which a real agent talks to a scripted workspace. The constructor
// starts the workspace and a client session; Spawn then starts the agent and must come before Call
// or Agent, which use what it sets. Calls go in through the client session and come back decoded
// from JSON. Test and workspace handlers share one WorkspaceFake under its mutex, and the agent
// runs on the fixture's fake clock and temporary folder unless the test edits its configuration.
inline constexpr std::string_view kAgentID = "00112233445566778899aabbccddeeff";

// What the fake workspace answers and saw.
struct WorkspaceFake {
  std::mutex mu;  // guards both members
  std::optional<domain::AgentKindConfig> kind_config;  // none: unknown kind
  // Counts the status updates the workspace handler has received; hold mu to read it, since the
  // agent may push at any time.
  int pushes = 0;
};

class AgentContainer {
 public:
  explicit AgentContainer(std::vector<wendrel::app::Option> options = {})
      : booted_(std::make_unique<wendrel::app::testing::Booted>(std::move(options))) {
    // The handlers copy this shared pointer instead of capturing the fixture, so the fake lives as
    // long as the scripted actor needs it.
    auto fake = workspace_;
    workspace_ref_ = *booted_->app->Spawn(
        wendrel::app::testing::Scripted(
            "workspace", std::make_shared<wendrel::app::testing::Journal>(),
            [fake](wendrel::actor::testing::ScriptedActor& a) {
              a.on_start = [fake](const wendrel::actor::ContextPtr& ctx) -> zarvo::base::Status {
                // The domain is exposed before its two calls are registered, and a failure here
                // ends the workspace's start with that error.
                if (zarvo::base::Status st = ctx->RegisterDomain(kWorkspaceService).Expose(); !st) return st;
                wendrel::app::testing::MustRegister(
                    ctx, kCallWorkspaceAgentStatusUpdate,
                    [fake](wendrel::actor::PureContextPtr, domain::WorkspaceAgentStatusUpdateReq) -> zarvo::base::Status {
                      std::lock_guard lock(fake->mu);
                      ++fake->pushes;
                      return {};
                    });
                wendrel::app::testing::MustRegister(
                    ctx, kCallWorkspaceGetAgentKindConfig,
                    [fake](wendrel::actor::PureContextPtr,
                           domain::WorkspaceGetAgentKindConfigReq) -> zarvo::base::Result<domain::AgentKindConfig> {
                      std::lock_guard lock(fake->mu);
                      // This is the answer until SetKindConfig is called, so a test that needs a
                      // known kind sets it before Spawn.
                      if (!fake->kind_config) return zarvo::base::Fail(zarvo::base::Error("unknown agent kind"));
                      return *fake->kind_config;
                    });
                return {};
              };
            }),
        "workspace");
    session_ = *booted_->app->SpawnGatewaySession("client");
  }

  // Spawns the agent (kind "coder" unless given) and waits for its start-up.
  template <class A = Actor>
  void Spawn(std::string kind = "coder", std::function<void(Actor::Config&)> edit = {}) {
    // Identity and workspace id are fixed, so each test finds its document under the same name.
    // Only the kind and what edit changes differ.
    Actor::Config cfg;
    cfg.identity = session::Identity{std::string(kAgentID), "Scout", std::move(kind), false};
    cfg.workspace_id = "ws-1";
    persist::PersistConfig pc;
    pc.DataDir = dir_ / ".actors";
    pc.Prefix = std::string(session::kAgentStorePrefix);
    cfg.store = *persist::New(pc);
    cfg.actor_data_dir = dir_ / ".actors";
    cfg.clock = clock_;
    // Runs after all defaults are filled in, so it can replace any of them. A test that swaps the
    // store should know that Document() still reads the fixture's own folder.
    if (edit) edit(cfg);
    // The container builds the actor through the factory, so this shared slot is how the fixture
    // gets hold of the concrete object. The factory owns copies of cfg and the slot, and does not
    // depend on this function's locals.
    auto holder = std::make_shared<std::shared_ptr<A>>();
    wendrel::actor::Props props([cfg, holder] {
      auto a = std::make_shared<A>(cfg);
      *holder = a;
      return a;
    });
    auto ref = booted_->app->Spawn(props.WithRole("system").WithPlanner(), "agent");
    // ASSERT macros return from this void function only, so after a failed Spawn the test itself
    // runs on unless it checks HasFatalFailure; ref_ and agent_ may then be unset.
    ASSERT_TRUE(ref) << ref.error().Text();
    ref_ = *ref;
    ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return *holder != nullptr; }));
    agent_ = *holder;
    // Having the object is not enough: the start-up work goes on after construction, and a call
    // made earlier could see a half-started agent.
    ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return agent_->StartDone().IsSet(); }));
  }

  // The reply of `call_id` decoded as Resp, or the error's text.
  template <class Resp>
  zarvo::base::Result<Resp> Call(std::string_view call_id, const zarvo::schema::Any& payload = zarvo::schema::Any()) {
    // Blocks until the final reply; the background context brings no deadline of its own.
    zarvo::base::Result<zarvo::schema::Any> v =
        booted_->app->InvokeAsCaller(session_, ref_, call_id, payload)->Final(wendrel::concurrency::Background());
    // With the prefix removed, a test can compare the text with the handler's own error.
    if (!v) return zarvo::base::Fail(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text()));
    // A reply that is already bytes is taken as JSON text; any other value is marshalled first.
    // Both then pass through the same decoding, so Resp is filled from the wire form in either
    // case.
    const zarvo::schema::Bytes* bytes = v->Get<zarvo::schema::Bytes>();
    const std::string json = bytes ? bytes->str() : *zarvo::transport::MarshalJSON(*v);
    Resp out{};
    if (zarvo::base::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) {
      return zarvo::base::Fail("decode " + json + ": " + st.error().Text());
    }
    return out;
  }

  // The agent document as stored, or empty.
  std::string Document() const {
    std::ifstream in(std::filesystem::path(dir_ / ".actors") / "agent" / (std::string(kAgentID) + ".json"));
    std::stringstream s;
    // A file that does not exist inserts nothing, which is how a missing document becomes the
    // empty string.
    s << in.rdbuf();
    return s.str();
  }

  // Takes effect from the next request the workspace answers; nullopt makes the kind unknown
  // again.
  void SetKindConfig(std::optional<domain::AgentKindConfig> cfg) {
    std::lock_guard lock(workspace_->mu);
    workspace_->kind_config = std::move(cfg);
  }

  const std::shared_ptr<Actor>& Agent() const { return agent_; }
  std::shared_ptr<wendrel::app::App> App() const { return booted_->app; }
  wendrel::concurrency::testing::FakeClock& Clock() { return *clock_; }

 private:
  // Declared first and so destroyed last: the folder, clock and fake outlast booted_, whose actors
  // use them.
  persist::testing::TempDir dir_;
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock_ =
      std::make_shared<wendrel::concurrency::testing::FakeClock>();
  std::shared_ptr<WorkspaceFake> workspace_ = std::make_shared<WorkspaceFake>();
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  wendrel::actor::RefPtr workspace_ref_, session_, ref_;
  std::shared_ptr<Actor> agent_;
};

}  // namespace quillnest::agent::context::testing
