// A running container for the turn-preparation tests: the real agent actor
// beside a fake workspace that answers the kind configuration and takes the
// status pushes, with the agent's document kept in a temporary folder; on
// request the real AI manager with pool actors over the loopback fake
// provider. The test agent records each compiled turn its "agent_run"
// receives and runs it only when told to, and runs test code on its owner
// queue ("test_run"). Its members are compiled once, in this library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/agent_calls.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/testing/client_call.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/through_pool.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/forwarding_context.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::context::testing {

inline constexpr std::string_view kAgentID = "00112233445566778899aabbccddeeff";

// What the fake workspace answers and saw.
struct WorkspaceFake {
  std::mutex mu;                                       // guards the members below
  std::optional<domain::AgentKindConfig> kind_config;  // none: unknown kind
  // Configurations by kind, answered before `kind_config`.
  std::map<std::string, domain::AgentKindConfig> kinds;
  int pushes = 0;
  // The primary slot each status push carried, in order.
  std::vector<std::optional<domain::ModelSlot>> primaries;
  // Whether each status push said a goal confirmation waits, in order.
  std::vector<bool> goal_submit_pending;
};

// An empty record for calls without a payload of their own.
struct NoArgs {};
ZARVO_RECORD_DECLARE(NoArgs);
inline constexpr std::string_view kCallTestRun = "test_run";

// The agent with the stand-in run handler and the test-code call.
class TestAgent final : private RunStandIn, public Actor {
 public:
  explicit TestAgent(Config config) : Actor(StandingIn(std::move(config), this)) {}
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Records the compiled turn; runs it only once RunTurns has given the
  // context the run works on.
  // `edit` may add what the turn start does not compile yet (tools).
  using WrapContext = std::function<wendrel::actor::ContextPtr(wendrel::actor::ContextPtr)>;
  using EditRun = std::function<void(domain::TurnStartReq&)>;
  void RunTurns(WrapContext wrap, EditRun edit);
  void SetBody(std::function<void(const wendrel::actor::ContextPtr&)> body);
  std::vector<domain::TurnStartReq> Runs();

 private:
  static Config StandingIn(Config config, RunStandIn* stand_in) {
    config.run_stand_in = stand_in;
    return config;
  }
  zarvo::base::Status RunTurn(const wendrel::actor::ContextPtr& ctx, domain::TurnStartReq req) override;

  std::mutex mu_;
  std::function<void(const wendrel::actor::ContextPtr&)> body_;  // guarded by mu_
  std::vector<domain::TurnStartReq> runs_;                       // guarded by mu_
  WrapContext wrap_run_;                                         // guarded by mu_
  EditRun edit_run_;                                             // guarded by mu_
};

// A handler's context whose events and log lines are also recorded.
class Tap final : public wendrel::actor::ForwardingContext {
 public:
  explicit Tap(wendrel::actor::ContextPtr inner, std::shared_ptr<session::testing::Recorded> r);
  wendrel::actor::LoggerPtr Logger() override;
  zarvo::base::Status EmitEvent(std::string_view kind, const zarvo::schema::Any& payload) override;

 private:
  std::shared_ptr<session::testing::Recorded> r_;
};

class AgentContainer {
 public:
  // With `with_manager`, the root spawns the AI manager, whose pools are
  // configured with Pool.
  // With `fake_runtime_clock`, the runtime's timers (delayed self-calls
  // among them) run on the test's fake clock too.
  // `workspace_calls` registers further calls on the fake workspace;
  // `options` are further container options (a resource, say).
  explicit AgentContainer(bool with_manager = false, bool fake_runtime_clock = false,
                          std::function<void(const wendrel::actor::ContextPtr&)> workspace_calls = {},
                          std::vector<wendrel::app::Option> options = {});
  ~AgentContainer();
  AgentContainer(const AgentContainer&) = delete;
  AgentContainer& operator=(const AgentContainer&) = delete;

  // Providers at the fake provider for the units, then the pool `id` over
  // `units` (the fake provider's address filled in); returns once the pool's
  // actor holds them and has started.
  void Pool(const std::string& id, std::vector<domain::ManualCallableUnit> units);

  // Starts `body` on the agent's owner queue without waiting for it.
  wendrel::actor::CallPtr StartRun(const std::function<void(const wendrel::actor::ContextPtr&)>& body);

  // Spawns a scripted actor beside the agent.
  wendrel::actor::RefPtr SpawnScripted(std::string name,
                                       std::function<zarvo::base::Status(const wendrel::actor::ContextPtr&)> on_start);

  // From now on the agent runs the turns it starts, with a recording
  // context.
  void RunTurns(TestAgent::EditRun edit = {});

  // Runs `body` on the agent's owner queue with a recording context.
  void Run(const std::function<void(const wendrel::actor::ContextPtr&)>& body);
  // The events and log lines the recording contexts saw.
  std::vector<std::pair<std::string, zarvo::schema::Any>> Events();
  std::vector<session::testing::LogLine> Logs();
  int LogCount(std::string_view message);

  // Spawns the agent (kind "coder" unless given) and waits for its start-up.
  void Spawn(std::string kind = "coder", std::function<void(Actor::Config&)> edit = {});

  // The next Spawn makes the agent a child of the actor of `parent` (a fake
  // project) instead of the root's.
  void SpawnUnder(wendrel::actor::ContextPtr parent) { spawn_parent_ = std::move(parent); }

  // The final answer of `call_id`, or the error's text without the
  // handler's prefix.
  zarvo::base::Result<zarvo::schema::Any> CallAny(std::string_view call_id, const zarvo::schema::Any& payload);

  // The reply of `call_id` decoded as Resp, or the error's text.
  template <class Resp>
  zarvo::base::Result<Resp> Call(std::string_view call_id, const zarvo::schema::Any& payload = zarvo::schema::Any()) {
    zarvo::base::Result<zarvo::schema::Any> v = CallAny(call_id, payload);
    if (!v) return zarvo::base::Fail(v.error());
    Resp out{};
    if (zarvo::base::Status st = agent::testing::DecodeReply(*v, zarvo::schema::TypeOf<Resp>(), &out); !st) {
      return zarvo::base::Fail(st.error());
    }
    return out;
  }

  // The agent document as stored, or empty.
  std::string Document() const;

  // The actor state root the agent's store and memory folder sit under.
  std::filesystem::path DataDir() const;

  std::vector<std::optional<domain::ModelSlot>> PushedPrimaries();
  // Whether the newest status push said a goal confirmation waits; false
  // before any push.
  bool PushedGoalSubmitPending();

  void SetKindConfig(std::optional<domain::AgentKindConfig> cfg);
  // Each kind's own configuration, for agents of several kinds.
  void SetKindConfigs(const std::vector<domain::AgentKindConfig>& configs);

  const std::shared_ptr<TestAgent>& Agent() const { return agent_; }
  const wendrel::actor::RefPtr& AgentRef() const { return ref_; }
  std::shared_ptr<wendrel::app::App> App() const;
  wendrel::concurrency::testing::FakeClock& Clock() { return *clock_; }

 private:
  persist::testing::TempDir dir_;
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock_ =
      std::make_shared<wendrel::concurrency::testing::FakeClock>();
  std::shared_ptr<WorkspaceFake> workspace_ = std::make_shared<WorkspaceFake>();
  std::shared_ptr<session::testing::Recorded> recorded_ = std::make_shared<session::testing::Recorded>();
  std::mutex mu_;
  std::vector<std::shared_ptr<aiaggregator::Actor>> pools_;  // guarded by mu_
  wendrel::actor::ContextPtr root_;                          // guarded by mu_
  // Last but the references, so that the container stops before the state
  // its actors use goes.
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  wendrel::actor::RefPtr workspace_ref_, session_, ref_;
  wendrel::actor::ContextPtr spawn_parent_;
  std::shared_ptr<TestAgent> agent_;
};

}  // namespace quillnest::agent::context::testing
