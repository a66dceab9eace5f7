#include "pkg/actor/agent/testing/agent_fixture.h"

#include <map>

#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aimanager/aimanager.h"

namespace quillnest::agent::context::testing {

ZARVO_RECORD_DEFINE(NoArgs, "contexttest");

zarvo::base::Status TestAgent::OnStart(const wendrel::actor::ContextPtr& ctx) {
  if (zarvo::base::Status st = Actor::OnStart(ctx); !st) return st;
  wendrel::app::testing::MustRegister(ctx, kCallTestRun,
                                      [this](wendrel::actor::ContextPtr c, NoArgs) -> zarvo::base::Status {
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

zarvo::base::Status TestAgent::RunTurn(const wendrel::actor::ContextPtr& ctx, domain::TurnStartReq req) {
  // The turn's messages wait beside the call: the record (and an edit)
  // sees them in the request, which the run then starts from.
  if (req.CompiledContext.Messages.empty()) {
    req.CompiledContext.Messages = domain::Copies(context::TakeHandedMessages(TurnPreparation(), req.TurnID));
  }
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
  return Run().HandleRun(wrap(ctx), std::move(req));
}

void TestAgent::RunTurns(WrapContext wrap, EditRun edit) {
  std::lock_guard lock(mu_);
  wrap_run_ = std::move(wrap);
  edit_run_ = std::move(edit);
}

void TestAgent::SetBody(std::function<void(const wendrel::actor::ContextPtr&)> body) {
  std::lock_guard lock(mu_);
  body_ = std::move(body);
}

std::vector<domain::TurnStartReq> TestAgent::Runs() {
  std::lock_guard lock(mu_);
  return runs_;
}

Tap::Tap(wendrel::actor::ContextPtr inner, std::shared_ptr<session::testing::Recorded> r)
    : ForwardingContext(std::move(inner)), r_(std::move(r)) {}

wendrel::actor::LoggerPtr Tap::Logger() { return std::make_shared<session::testing::RecordingLogger>(r_); }

zarvo::base::Status Tap::EmitEvent(std::string_view kind, const zarvo::schema::Any& payload) {
  {
    std::lock_guard lock(r_->mu);
    r_->events.emplace_back(std::string(kind), payload);
  }
  return ForwardingContext::EmitEvent(kind, payload);
}

AgentContainer::AgentContainer(bool with_manager, bool fake_runtime_clock,
                               std::function<void(const wendrel::actor::ContextPtr&)> workspace_calls,
                               std::vector<wendrel::app::Option> options) {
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
                    fake->goal_submit_pending.push_back(req.GoalSubmitPending);
                    return {};
                  });
              wendrel::app::testing::MustRegister(
                  ctx, kCallWorkspaceGetAgentKindConfig,
                  [fake](wendrel::actor::PureContextPtr,
                         domain::WorkspaceGetAgentKindConfigReq req) -> zarvo::base::Result<domain::AgentKindConfig> {
                    std::lock_guard lock(fake->mu);
                    if (auto it = fake->kinds.find(req.Kind); it != fake->kinds.end()) return it->second;
                    if (!fake->kind_config) return zarvo::base::Fail(zarvo::base::Error("unknown agent kind"));
                    return *fake->kind_config;
                  });
              return {};
            };
          }),
      "workspace");
  session_ = *booted_->app->SpawnGatewaySession("client");
}

AgentContainer::~AgentContainer() = default;

void AgentContainer::Pool(const std::string& id, std::vector<domain::ManualCallableUnit> units) {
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

wendrel::actor::CallPtr AgentContainer::StartRun(const std::function<void(const wendrel::actor::ContextPtr&)>& body) {
  agent_->SetBody([this, body](const wendrel::actor::ContextPtr& c) { body(std::make_shared<Tap>(c, recorded_)); });
  return booted_->app->InvokeAsCaller(session_, ref_, kCallTestRun, zarvo::schema::Any(NoArgs{}));
}

wendrel::actor::RefPtr AgentContainer::SpawnScripted(
    std::string name, std::function<zarvo::base::Status(const wendrel::actor::ContextPtr&)> on_start) {
  return *booted_->app->Spawn(
      wendrel::app::testing::Scripted(name, std::make_shared<wendrel::app::testing::Journal>(),
                                      [on_start](wendrel::actor::testing::ScriptedActor& a) { a.on_start = on_start; }),
      name);
}

void AgentContainer::RunTurns(TestAgent::EditRun edit) {
  agent_->RunTurns(
      [r = recorded_](wendrel::actor::ContextPtr c) -> wendrel::actor::ContextPtr {
        return std::make_shared<Tap>(std::move(c), r);
      },
      std::move(edit));
}

void AgentContainer::Run(const std::function<void(const wendrel::actor::ContextPtr&)>& body) {
  agent_->SetBody([this, body](const wendrel::actor::ContextPtr& c) { body(std::make_shared<Tap>(c, recorded_)); });
  zarvo::base::Result<zarvo::schema::Any> v =
      booted_->app->InvokeAsCaller(session_, ref_, kCallTestRun, zarvo::schema::Any(NoArgs{}))
          ->Final(wendrel::concurrency::Background());
  ASSERT_TRUE(v || v.error().Is(zarvo::base::kEOF)) << v.error().Text();
}

std::vector<std::pair<std::string, zarvo::schema::Any>> AgentContainer::Events() {
  std::lock_guard lock(recorded_->mu);
  return recorded_->events;
}

std::vector<session::testing::LogLine> AgentContainer::Logs() {
  std::lock_guard lock(recorded_->mu);
  return recorded_->logs;
}

int AgentContainer::LogCount(std::string_view message) {
  std::lock_guard lock(recorded_->mu);
  int n = 0;
  for (const auto& l : recorded_->logs) n += l.message == message ? 1 : 0;
  return n;
}

void AgentContainer::Spawn(std::string kind, std::function<void(Actor::Config&)> edit) {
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

zarvo::base::Result<zarvo::schema::Any> AgentContainer::CallAny(std::string_view call_id,
                                                                const zarvo::schema::Any& payload) {
  zarvo::base::Result<zarvo::schema::Any> v =
      booted_->app->InvokeAsCaller(session_, ref_, call_id, payload)->Final(wendrel::concurrency::Background());
  if (!v) return zarvo::base::Fail(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text()));
  return v;
}

std::string AgentContainer::Document() const {
  std::ifstream in(std::filesystem::path(dir_ / ".actors") / "agent" / (std::string(kAgentID) + ".json"));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path AgentContainer::DataDir() const { return std::filesystem::path(dir_ / ".actors"); }

std::vector<std::optional<domain::ModelSlot>> AgentContainer::PushedPrimaries() {
  std::lock_guard lock(workspace_->mu);
  return workspace_->primaries;
}

bool AgentContainer::PushedGoalSubmitPending() {
  std::lock_guard lock(workspace_->mu);
  return !workspace_->goal_submit_pending.empty() && workspace_->goal_submit_pending.back();
}

void AgentContainer::SetKindConfig(std::optional<domain::AgentKindConfig> cfg) {
  std::lock_guard lock(workspace_->mu);
  workspace_->kind_config = std::move(cfg);
}

void AgentContainer::SetKindConfigs(const std::vector<domain::AgentKindConfig>& configs) {
  std::lock_guard lock(workspace_->mu);
  for (const domain::AgentKindConfig& c : configs) workspace_->kinds[c.Kind] = c;
}

std::shared_ptr<wendrel::app::App> AgentContainer::App() const { return booted_->app; }

}  // namespace quillnest::agent::context::testing
