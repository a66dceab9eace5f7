// A running container for the turn-preparation tests: the real agent actor
// beside a fake workspace that answers the kind configuration and takes the
// status pushes, with the agent's document kept in a temporary folder; on
// request the real AI manager with pool actors over the loopback fake
// provider. The test agent records each compiled turn its "agent_run"
// receives and runs it only when told to, and runs test code on its owner
// queue ("test_run").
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
#include "pkg/actor/agent/agent_calls.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/through_pool.h"
#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aimanager/aimanager.h"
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
  std::mutex mu;  // guards the members below
  std::optional<domain::AgentKindConfig> kind_config;  // none: unknown kind
  int pushes = 0;
  // The primary slot each status push carried, in order.
  std::vector<std::optional<domain::ModelSlot>> primaries;
};

// An empty record for calls without a payload of their own.
struct NoArgs {};
ZARVO_RECORD(NoArgs, "contexttest");
inline constexpr std::string_view kCallTestRun = "test_run";

// The agent with the stand-in run handler and the test-code call.
class TestAgent final : public Actor {
 public:
  using Actor::Actor;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override {
    if (zarvo::base::Status st = Actor::OnStart(ctx); !st) return st;
    wendrel::app::testing::MustRegister(ctx, kCallTestRun, [this](wendrel::actor::ContextPtr c, NoArgs) -> zarvo::base::Status {
      std::function<void(const wendrel::actor::ContextPtr&)> body;
      {
        std::lock_guard lock(mu_);
        body = body_;
      }
      if (body) body(c);
      return {};
    });
    return {};
  }
  // Records the compiled turn; runs it only once RunTurns has given the
  // context the run works on.
  // `edit` may add what the turn start does not compile yet (tools).
  using WrapContext = std::function<wendrel::actor::ContextPtr(wendrel::actor::ContextPtr)>;
  using EditRun = std::function<void(domain::TurnStartReq&)>;
  zarvo::base::Status HandleRun(const wendrel::actor::ContextPtr& ctx, domain::TurnStartReq req) override {
    WrapContext wrap;
    EditRun edit;
    {
      std::lock_guard lock(mu_);
      wrap = wrap_run_;
      edit = edit_run_;
    }
    if (!wrap) {
      // The run goes no further: nothing will publish an engine for it. Its
      // starting mark goes before the run is recorded, so a test that has
      // seen the run never sends a message that would wait for this turn
      // to end (it never ends).
      (void)Run().LiftStartingMark(req.TurnID);
      std::lock_guard lock(mu_);
      runs_.push_back(req);
      return {};
    }
    {
      std::lock_guard lock(mu_);
      runs_.push_back(req);
    }
    if (edit) edit(req);
    return Actor::HandleRun(wrap(ctx), std::move(req));
  }
  void RunTurns(WrapContext wrap, EditRun edit) {
    std::lock_guard lock(mu_);
    wrap_run_ = std::move(wrap);
    edit_run_ = std::move(edit);
  }
  void SetBody(std::function<void(const wendrel::actor::ContextPtr&)> body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  std::vector<domain::TurnStartReq> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::function<void(const wendrel::actor::ContextPtr&)> body_;  // guarded by mu_
  std::vector<domain::TurnStartReq> runs_;                         // guarded by mu_
  WrapContext wrap_run_;                                           // guarded by mu_
  EditRun edit_run_;                                               // guarded by mu_
};

// A handler's context whose events and log lines are also recorded.
class Tap final : public wendrel::actor::ForwardingContext {
 public:
  explicit Tap(wendrel::actor::ContextPtr inner, std::shared_ptr<session::testing::Recorded> r)
      : ForwardingContext(std::move(inner)), r_(std::move(r)) {}
  wendrel::actor::LoggerPtr Logger() override { return std::make_shared<session::testing::RecordingLogger>(r_); }
  zarvo::base::Status EmitEvent(std::string_view kind, const zarvo::schema::Any& payload) override {
    {
      std::lock_guard lock(r_->mu);
      r_->events.emplace_back(std::string(kind), payload);
    }
    return ForwardingContext::EmitEvent(kind, payload);
  }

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
                          std::vector<wendrel::app::Option> options = {}) {
    if (fake_runtime_clock) options.push_back(wendrel::app::WithClock(clock_));
    if (with_manager) {
      options.push_back(wendrel::app::WithRootActor([this] {
        auto r = std::make_shared<wendrel::app::testing::ScriptedActor>(
            "root", std::make_shared<wendrel::app::testing::Journal>());
        r->on_init = [this](const wendrel::actor::ContextPtr& c) -> zarvo::base::Status {
          {
            std::lock_guard lk(mu_);
            root_ = c;
          }
          return agent::testing::SpawnManager(c, dir_.path(), mu_, pools_);
        };
        return r;
      }));
    }
    booted_ = std::make_unique<wendrel::app::testing::Booted>(std::move(options));
    auto fake = workspace_;
    workspace_ref_ = *booted_->app->Spawn(
        wendrel::app::testing::Scripted(
            "workspace", std::make_shared<wendrel::app::testing::Journal>(),
            [fake, workspace_calls](wendrel::actor::testing::ScriptedActor& a) {
              a.on_start = [fake, workspace_calls](const wendrel::actor::ContextPtr& ctx) -> zarvo::base::Status {
                if (zarvo::base::Status st = ctx->RegisterDomain(kWorkspaceService).Expose(); !st) return st;
                if (workspace_calls) workspace_calls(ctx);
                wendrel::app::testing::MustRegister(
                    ctx, kCallWorkspaceAgentStatusUpdate,
                    [fake](wendrel::actor::PureContextPtr,
                           domain::WorkspaceAgentStatusUpdateReq req) -> zarvo::base::Status {
                      std::lock_guard lock(fake->mu);
                      ++fake->pushes;
                      fake->primaries.push_back(req.Primary);
                      return {};
                    });
                wendrel::app::testing::MustRegister(
                    ctx, kCallWorkspaceGetAgentKindConfig,
                    [fake](wendrel::actor::PureContextPtr,
                           domain::WorkspaceGetAgentKindConfigReq) -> zarvo::base::Result<domain::AgentKindConfig> {
                      std::lock_guard lock(fake->mu);
                      if (!fake->kind_config) return zarvo::base::Fail(zarvo::base::Error("unknown agent kind"));
                      return *fake->kind_config;
                    });
                return {};
              };
            }),
        "workspace");
    session_ = *booted_->app->SpawnGatewaySession("client");
  }

  // Providers at the fake provider for the units, then the pool `id` over
  // `units` (the fake provider's address filled in); returns once the pool's
  // actor holds them and has started.
  void Pool(const std::string& id, std::vector<domain::ManualCallableUnit> units) {
    llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
    // Providers in the order their units first appear: the pool lists its
    // units in provider order.
    std::vector<std::string> order;
    std::map<std::string, std::vector<domain::ProviderModel>> models;
    for (domain::ManualCallableUnit& u : units) {
      if (!models.contains(u.ProviderName)) order.push_back(u.ProviderName);
      u.Endpoint = fake.BaseURL() + "/v1";
      u.Protocol = "openai";
      domain::ProviderModel pm{};
      pm.Name = u.Model;
      pm.MaxContextLength = u.MaxContextLength;
      models[u.ProviderName].push_back(pm);
    }
    wendrel::actor::RefPtr manager = booted_->app->LookupService(aimanager::kServiceName);
    for (const std::string& provider : order) {
      const std::vector<domain::ProviderModel>& list = models[provider];
      domain::AIManagerProviderConfigureReq r{};
      r.Name = provider;
      r.Kind = "openai";
      r.Endpoint = fake.BaseURL() + "/v1";
      r.AuthToken = "sk-" + provider;
      r.Models = list;
      ASSERT_EQ(agent::testing::CallAsAdmin(*booted_, session_, manager, aimanager::kCallProviderConfigure, r), "ok");
    }
    domain::AIManagerAggregatorConfigureReq pool{};
    pool.ID = id;
    pool.Name = id;
    pool.Strategy = "fallback";
    pool.Units = units;
    ASSERT_EQ(agent::testing::CallAsAdmin(*booted_, session_, manager, aimanager::kCallAggregatorConfigure, pool), "ok");
    ASSERT_TRUE(wendrel::app::testing::Eventually([&] {
      std::lock_guard lk(mu_);
      for (const auto& a : pools_) {
        if (a->AggHealthKey() != id || a->Units().size() != units.size()) continue;
        const zarvo::base::Result<wendrel::id::ActorID> aid = wendrel::id::Parse(a->ID());
        return aid && wendrel::app::testing::ActorStarted(booted_->app, *aid);
      }
      return false;
    }));
  }

  // Starts `body` on the agent's owner queue without waiting for it.
  wendrel::actor::CallPtr StartRun(const std::function<void(const wendrel::actor::ContextPtr&)>& body) {
    agent_->SetBody([this, body](const wendrel::actor::ContextPtr& c) { body(std::make_shared<Tap>(c, recorded_)); });
    return booted_->app->InvokeAsCaller(session_, ref_, kCallTestRun, zarvo::schema::Any(NoArgs{}));
  }

  // Spawns a scripted actor beside the agent.
  wendrel::actor::RefPtr SpawnScripted(std::string name,
                                       std::function<zarvo::base::Status(const wendrel::actor::ContextPtr&)> on_start) {
    return *booted_->app->Spawn(
        wendrel::app::testing::Scripted(name, std::make_shared<wendrel::app::testing::Journal>(),
                                        [on_start](wendrel::actor::testing::ScriptedActor& a) { a.on_start = on_start; }),
        name);
  }

  // From now on the agent runs the turns it starts, with a recording
  // context.
  void RunTurns(TestAgent::EditRun edit = {}) {
    agent_->RunTurns(
        [r = recorded_](wendrel::actor::ContextPtr c) -> wendrel::actor::ContextPtr {
          return std::make_shared<Tap>(std::move(c), r);
        },
        std::move(edit));
  }

  // Runs `body` on the agent's owner queue with a recording context.
  void Run(const std::function<void(const wendrel::actor::ContextPtr&)>& body) {
    agent_->SetBody([this, body](const wendrel::actor::ContextPtr& c) { body(std::make_shared<Tap>(c, recorded_)); });
    zarvo::base::Result<zarvo::schema::Any> v =
        booted_->app->InvokeAsCaller(session_, ref_, kCallTestRun, zarvo::schema::Any(NoArgs{}))
            ->Final(wendrel::concurrency::Background());
    ASSERT_TRUE(v || v.error().Is(zarvo::base::kEOF)) << v.error().Text();
  }
  // The events and log lines the recording contexts saw.
  std::vector<std::pair<std::string, zarvo::schema::Any>> Events() {
    std::lock_guard lock(recorded_->mu);
    return recorded_->events;
  }
  std::vector<session::testing::LogLine> Logs() {
    std::lock_guard lock(recorded_->mu);
    return recorded_->logs;
  }
  int LogCount(std::string_view message) {
    std::lock_guard lock(recorded_->mu);
    int n = 0;
    for (const auto& l : recorded_->logs) n += l.message == message ? 1 : 0;
    return n;
  }

  // Spawns the agent (kind "coder" unless given) and waits for its start-up.
  void Spawn(std::string kind = "coder", std::function<void(Actor::Config&)> edit = {}) {
    Actor::Config cfg;
    cfg.identity = session::Identity{std::string(kAgentID), "Scout", std::move(kind), false};
    cfg.workspace_id = "ws-1";
    persist::PersistConfig pc;
    pc.DataDir = dir_ / ".actors";
    pc.Prefix = std::string(session::kAgentStorePrefix);
    cfg.store = *persist::New(pc);
    cfg.actor_data_dir = dir_ / ".actors";
    cfg.clock = clock_;
    if (edit) edit(cfg);
    auto holder = std::make_shared<std::shared_ptr<TestAgent>>();
    wendrel::actor::Props props([cfg, holder] {
      auto a = std::make_shared<TestAgent>(cfg);
      *holder = a;
      return a;
    });
    props = props.WithRole("system").WithPlanner();
    auto ref = spawn_parent_ ? spawn_parent_->Spawn(props, "agent") : booted_->app->Spawn(props, "agent");
    ASSERT_TRUE(ref) << ref.error().Text();
    ref_ = *ref;
    ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return *holder != nullptr; }));
    agent_ = *holder;
    ASSERT_TRUE(wendrel::app::testing::Eventually([&] { return agent_->StartDone().IsSet(); }));
  }

  // The next Spawn makes the agent a child of the actor of `parent` (a fake
  // project) instead of the root's.
  void SpawnUnder(wendrel::actor::ContextPtr parent) { spawn_parent_ = std::move(parent); }

  // The reply of `call_id` decoded as Resp, or the error's text.
  template <class Resp>
  zarvo::base::Result<Resp> Call(std::string_view call_id, const zarvo::schema::Any& payload = zarvo::schema::Any()) {
    zarvo::base::Result<zarvo::schema::Any> v =
        booted_->app->InvokeAsCaller(session_, ref_, call_id, payload)->Final(wendrel::concurrency::Background());
    if (!v) return zarvo::base::Fail(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text()));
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
    s << in.rdbuf();
    return s.str();
  }

  // The actor state root the agent's store and memory folder sit under.
  std::filesystem::path DataDir() const { return std::filesystem::path(dir_ / ".actors"); }

  std::vector<std::optional<domain::ModelSlot>> PushedPrimaries() {
    std::lock_guard lock(workspace_->mu);
    return workspace_->primaries;
  }

  void SetKindConfig(std::optional<domain::AgentKindConfig> cfg) {
    std::lock_guard lock(workspace_->mu);
    workspace_->kind_config = std::move(cfg);
  }

  const std::shared_ptr<TestAgent>& Agent() const { return agent_; }
  const wendrel::actor::RefPtr& AgentRef() const { return ref_; }
  std::shared_ptr<wendrel::app::App> App() const { return booted_->app; }
  wendrel::concurrency::testing::FakeClock& Clock() { return *clock_; }

 private:
  persist::testing::TempDir dir_;
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock_ =
      std::make_shared<wendrel::concurrency::testing::FakeClock>();
  std::shared_ptr<WorkspaceFake> workspace_ = std::make_shared<WorkspaceFake>();
  std::shared_ptr<session::testing::Recorded> recorded_ = std::make_shared<session::testing::Recorded>();
  std::mutex mu_;
  std::vector<std::shared_ptr<aiaggregator::Actor>> pools_;  // guarded by mu_
  wendrel::actor::ContextPtr root_;                           // guarded by mu_
  // Last but the references, so that the container stops before the state
  // its actors use goes.
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  wendrel::actor::RefPtr workspace_ref_, session_, ref_;
  wendrel::actor::ContextPtr spawn_parent_;
  std::shared_ptr<TestAgent> agent_;
};

}  // namespace quillnest::agent::context::testing
