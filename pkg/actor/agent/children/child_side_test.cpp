// Delegated children end to end: a parent agent's fork tool call goes
// through a fake workspace (which asks the parent for the child's slot) and
// a fake project (which builds a real child agent), the child runs its one
// turn and its summary through the real AI manager and pool actors over the
// loopback fake provider, and its result becomes the parent's tool result.
// A coder's general child is offered no tool the coder is not, and its
// permission request is shown and answered in the coder's turn. Then the
// child's own start failure, its delivery retries and its construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pkg/actor/agent/children/child_asks.h"
#include "pkg/actor/agent/children/child_run.h"
#include "pkg/actor/agent/children/child_slot.h"
#include "pkg/actor/agent/children/children_wing.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_workflow.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/run/turn_texts.h"
#include "pkg/actor/agent/turn/step_log.h"
#include "pkg/agentkit/kinds.h"
#include "pkg/topology/provider.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/actor/props.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::agent::child_test {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using context::testing::AgentContainer;
using wendrel::app::testing::Eventually;

// The fork tool's arguments as the workspace reads them.
struct SpawnByTypeReq {
  std::string AgentKind;
  std::string Description;
  std::string Prompt;
  std::string ParentTurnID;
  std::string ParentStepID;
  std::string ToolUseID;
};
// The JSON keys end in "Id" where the members end in "ID": "ParentTurnId", "ParentStepId" and
// "ToolUseId". A key changed on one side only would leave that member unfilled, and the child's
// link to its parent's turn would be lost.
ZARVO_RECORD(SpawnByTypeReq, "childtest", ZARVO_FIELD(AgentKind, "AgentKind", R"(json:"AgentKind")"),
             ZARVO_FIELD(Description, "Description", R"(json:"Description")"),
             ZARVO_FIELD(Prompt, "Prompt", R"(json:"Prompt")"),
             ZARVO_FIELD(ParentTurnID, "ParentTurnID", R"(json:"ParentTurnId")"),
             ZARVO_FIELD(ParentStepID, "ParentStepID", R"(json:"ParentStepId")"),
             ZARVO_FIELD(ToolUseID, "ToolUseID", R"(json:"ToolUseId")"));

// Reads a call's reply as a T in whatever form it comes: a T as it stands, bytes taken as JSON
// text, or another value turned to JSON and parsed. A failed call and a reply that does not parse
// both give nullopt, so a caller cannot tell them apart.
template <class T>
std::optional<T> As(const zb::Result<zs::Any>& v) {
  if (!v) return std::nullopt;
  if (const T* typed = v->Get<T>()) return *typed;
  const zs::Bytes* bytes = v->Get<zs::Bytes>();
  const std::string json = bytes ? bytes->str() : zarvo::transport::MarshalJSON(*v).value_or("");
  T out{};
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

// What the fakes saw, and the parent the workspace asks.
struct World {
  // The fakes' handlers write here from the actors' side while the test body reads, so the tests
  // go through the accessors below or take the lock themselves.
  std::mutex mu;  // guards everything below
  wa::RefPtr parent;
  std::vector<domain::ProjectSpawnAgentReq> spawns;
  std::vector<std::shared_ptr<Actor>> children;
  std::vector<wa::RefPtr> child_refs;  // in spawn order
  std::vector<std::string> terminated;
  std::vector<std::string> removed;  // the paths "project.rm" removed
  std::vector<std::string> written;  // the paths "project.write" wrote
  wa::ClockPtr child_clock;          // null: the real clock
  // Set: the mode the workspace spawns children in, whatever their parent
  // runs under (as a spawn path that gives new agents' mode would).
  std::optional<std::string> child_mode;

  // Like the other accessors it returns a copy and lets go of the lock. The spawn handler calls
  // into the parent right after this, and must not hold the lock while it waits for the reply.
  wa::RefPtr Parent() {
    std::lock_guard lock(mu);
    return parent;
  }
  std::vector<std::string> Terminated() {
    std::lock_guard lock(mu);
    return terminated;
  }
  std::vector<std::string> Removed() {
    std::lock_guard lock(mu);
    return removed;
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu);
    return written;
  }
  // Null until the actor's factory has run. The factory fills `children`, while `child_refs` is
  // filled once the spawn has returned, so for a moment a child may be found here whose ChildRef
  // is still null.
  std::shared_ptr<Actor> Child(std::size_t i) {
    std::lock_guard lock(mu);
    return i < children.size() ? children[i] : nullptr;
  }
  wa::RefPtr ChildRef(std::size_t i) {
    std::lock_guard lock(mu);
    return i < child_refs.size() ? child_refs[i] : nullptr;
  }
};

// The workspace's fork spawn and termination.
std::function<void(const wa::ContextPtr&)> WorkspaceCalls(std::shared_ptr<World> w) {
  // The handlers hold the World by shared pointer, so it lives as long as the actor that can call
  // them, whatever the fixture has let go of by then.
  return [w](const wa::ContextPtr& ctx) {
    wendrel::app::testing::MustRegister(
        ctx, "workspace.agent_spawn_by_type",
        [w](wa::ContextPtr c, SpawnByTypeReq req) -> zb::Result<domain::WorkspaceAgentSpawnByTypeResp> {
          const wa::RefPtr parent = w->Parent();
          children::ResolveChildSlotReq ask;
          ask.ChildKind = req.AgentKind;
          // The handler blocks here on the very agent whose tool call it is serving. The parent
          // must therefore answer slot requests while its own fork call is still open, or neither
          // would get on.
          const std::optional<children::ResolveChildSlotResp> slots = As<children::ResolveChildSlotResp>(
              (*parent->Invoke(wc::Background(), children::kCallResolveChildSlot, zs::Any(ask)))
                  ->Final(wc::Background()));
          if (!slots) return zb::Fail(zb::Error("no child slot"));
          domain::ProjectSpawnAgentReq spawn;
          // The tool call's id makes the name, so call "call_1" spawns "fork-call_1", and two
          // forks with different call ids get different names.
          spawn.SpawnName = "fork-" + req.ToolUseID;
          spawn.AgentKind = req.AgentKind;
          spawn.WorkspaceID = "ws-1";
          spawn.DisplayName = "Given Name";
          // The models and the mode come from the parent's answer, not from the tool's arguments.
          // The model that asked for the fork can thus choose only the kind, the description and
          // the prompt.
          spawn.Primary = slots->Slot;
          spawn.Summary = slots->Summary;
          spawn.PermissionMode = slots->PermissionMode;
          {
            std::lock_guard lock(w->mu);
            // Applied after the parent's mode was copied, so it wins. This is how a test puts a
            // child in a mode its parent did not hand down.
            if (w->child_mode) spawn.PermissionMode = *w->child_mode;
          }
          domain::ChildSpawnConfig cc;
          // These ids are the way back: the project copies them into the child's ChildLink, and
          // the child's result is filed in the parent under the same turn and step.
          cc.ParentActorID = parent->ID().String();
          cc.ParentTurnID = req.ParentTurnID;
          cc.ParentStepID = req.ParentStepID;
          cc.ParentToolUseID = req.ToolUseID;
          cc.Task = req.Description;
          cc.Prompt = req.Prompt;
          spawn.ChildConfig = cc;
          const std::optional<domain::ProjectSpawnAgentResp> made = As<domain::ProjectSpawnAgentResp>(
              (*c->LookupService("project")->Invoke(wc::Background(), children::kCallProjectSpawnAgent, zs::Any(spawn)))
                  ->Final(wc::Background()));
          if (!made) return zb::Fail(zb::Error("spawn failed"));
          // The reply only names the child. Its result reaches the parent later, through a call
          // the child itself makes, so the parent's tool result is still open when this returns.
          return domain::WorkspaceAgentSpawnByTypeResp{made->ActorID, ""};
        });
    wendrel::app::testing::MustRegister(
        ctx, children::kCallWorkspaceAgentTerminate,
        [w](wa::ContextPtr c, domain::WorkspaceAgentTerminateReq req) -> zb::Status {
          // A child ends itself: the agent that asks and the agent to be ended must be the same
          // one.
          EXPECT_EQ(req.CallerAgentID, req.AgentActorID);
          {
            // The id is noted before the actor is destroyed, and the lock is let go in between. A
            // test that sees it in Terminated() knows the child asked for its end, not that the
            // actor is already gone.
            std::lock_guard lock(w->mu);
            w->terminated.push_back(req.AgentActorID);
          }
          // An id that does not parse, or that no longer leads to an actor, is passed over and the
          // call still succeeds; the request has been counted above either way.
          if (zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(req.AgentActorID)) {
            if (wa::RefPtr ref = c->LookupID(*id)) (void)c->Destroy(ref);
          }
          return {};
        });
  };
}

// The one root that "project.info" reports. The paths in the scripts below, such as
// /work/child-test/old.txt, lie under it, so a change here must be made in those scripts too.
constexpr std::string_view kProjectRoot = "/work/child-test";

// The project's "project.spawn_agent" for children: a real child agent;
// its roots, and the read of any file in them.
zb::Status ProjectCalls(const std::shared_ptr<World>& w, const wa::ContextPtr& ctx) {
  wendrel::app::testing::MustRegister(
      ctx, children::kCallProjectSpawnAgent,
      [w](wa::ContextPtr c, domain::ProjectSpawnAgentReq req) -> zb::Result<domain::ProjectSpawnAgentResp> {
        if (!req.ChildConfig) return zb::Fail(zb::Error("not a child"));
        const domain::ChildSpawnConfig& cc = *req.ChildConfig;
        // The id is drawn before the spawn because it is needed twice: in the agent's identity
        // and, through WithID, as the actor's own id. The tests compare the id the child
        // terminates with to child->ActorID().
        const wendrel::id::ActorID id = c->NewID();
        Actor::Config cfg;
        cfg.identity = session::Identity{id.String(), req.DisplayName, req.AgentKind, true};
        cfg.workspace_id = req.WorkspaceID;
        cfg.permission_mode = req.PermissionMode;
        // A request without a slot gives a slot with no candidates, not an error. Whether the
        // child can start with that is left to the child.
        cfg.slots.primary = req.Primary.value_or(domain::ModelSlot{});
        cfg.slots.summary = req.Summary.value_or(domain::ModelSlot{});
        {
          // The clock must be in the World before the spawn, since it is copied into the config
          // here; setting child_clock later has no effect on a child already made.
          std::lock_guard lock(w->mu);
          cfg.clock = w->child_clock;
          w->spawns.push_back(req);
        }
        ChildLink link;
        // A parent id that does not parse leaves the link without a parent, and the child is
        // spawned all the same.
        if (zb::Result<wendrel::id::ActorID> pid = wendrel::id::Parse(cc.ParentActorID))
          link.parent = c->LookupID(*pid);
        link.parent_turn_id = cc.ParentTurnID;
        link.parent_step_id = cc.ParentStepID;
        link.tool_use_id = cc.ParentToolUseID;
        link.task = cc.Task;
        link.prompt = cc.Prompt;
        // Having a link is what makes the actor a child: the same config without one builds a
        // top-level agent.
        cfg.child = link;
        // The factory takes the World's lock itself, so the handler must not hold that lock across
        // Spawn below. That is why each use of the World in this handler sits in a short block of
        // its own.
        wa::Props props([w, cfg] {
          auto a = std::make_shared<Actor>(cfg);
          std::lock_guard lock(w->mu);
          w->children.push_back(a);
          return a;
        });
        zb::Result<wa::RefPtr> ref = c->Spawn(props.WithID(id).WithPlanner().WithRole("system"), req.SpawnName);
        if (!ref) return zb::Fail(ref.error());
        {
          std::lock_guard lock(w->mu);
          w->child_refs.push_back(*ref);
        }
        return domain::ProjectSpawnAgentResp{(*ref)->ID().String()};
      });
  wendrel::app::testing::MustRegister(ctx, "project.info", [](wa::ContextPtr) {
    domain::ProjectInfoResp info;
    info.Roots.push_back(domain::ProjectInfoRoot{"", std::string(kProjectRoot)});
    return info;
  });
  // Every path reads as the same one-line file, and the fakes for removal and writing only note
  // the path. No disk is touched, so the tests can name files that do not exist.
  wendrel::app::testing::MustRegister(ctx, "project.read",
                                      [](wa::ContextPtr, domain::FileSystemReadReq) -> domain::FileSystemReadResp {
                                        domain::FileSystemReadResp resp;
                                        resp.Content = "package main\n";
                                        resp.TotalLines = 1;
                                        resp.NumLines = 1;
                                        return resp;
                                      });
  wendrel::app::testing::MustRegister(ctx, "project.rm",
                                      [w](wa::ContextPtr, domain::FileSystemRmReq req) -> domain::FileSystemRmResp {
                                        std::lock_guard lock(w->mu);
                                        w->removed.push_back(req.Path);
                                        return domain::FileSystemRmResp{{req.Path}, 1, false};
                                      });
  wendrel::app::testing::MustRegister(
      ctx, "project.write", [w](wa::ContextPtr, domain::FileSystemWriteReq req) -> domain::FileSystemWriteResp {
        std::lock_guard lock(w->mu);
        w->written.push_back(req.Path);
        return {};
      });
  // The handlers are registered first and the actor is exposed last. The workspace's handler and
  // SpawnChild then find it by the name "project".
  return ctx->RegisterDomain("project").Expose();
}

// The calls the topology offers: the project's read, which a child that
// only reads may make; the project's write, which a kind may run without
// asking; the project's removal, which asks the user; and the web fetches
// and the workspace's listing, which a coder is not offered.
class ReadTopology final : public topology::TopologyProvider {
 public:
  // The topology never changes: the epoch stays 0 and the listeners are dropped unheard. Only
  // Snapshot carries data, so that is the place to add a call the agents should see.
  std::int32_t CurrentEpoch() const override { return 0; }
  void EnablePush() override {}
  std::vector<domain::TopologyHistoryEntry> HistoryEntries() const override { return {}; }
  void OnChange(std::function<void()>) override {}
  void OnEpochChange(topology::EpochListener) override {}
  std::vector<topology::ActorNode> Snapshot() override {
    domain::CallableInterface read;
    // Built by hand because it has a tool name of its own, "read". The calls made by the helper
    // below have none, and the model sees them under their call name with the dot turned into a
    // hyphen, as in "project-rm".
    read.Name = "project.read";
    read.ToolName = "read";
    read.ServiceName = "project";
    read.Description = "Reads a file.";
    read.EffectKind = "none";
    const auto call = [](std::string name, std::string effect) {
      domain::CallableInterface c;
      // The service is the part before the dot: "project.rm" gives "project". This and the
      // description must be taken before `name` is moved from two lines down.
      c.ServiceName = name.substr(0, name.find('.'));
      c.Description = name;
      c.Name = std::move(name);
      c.EffectKind = std::move(effect);
      return c;
    };
    topology::ActorNode project;
    project.ID = "000000000000000000000000000000b1";
    project.Callables = {read, call("project.write", "mutating"), call("project.rm", "irreversible")};
    topology::ActorNode web;
    web.ID = "000000000000000000000000000000b2";
    web.Callables = {call("websearch.fetch", "none"), call("websearch.download", "irreversible")};
    topology::ActorNode workspace;
    workspace.ID = "000000000000000000000000000000b3";
    workspace.Callables = {call("workspace.list_agents", "none")};
    return {project, web, workspace};
  }
  domain::TopologySyncResp Sync(std::int32_t) override { return {}; }
  domain::UnifiedGraph UnifiedGraph() override { return {}; }
};

std::vector<wendrel::app::Option> WithReadTopology() {
  return {wendrel::app::WithResource<std::shared_ptr<topology::TopologyProvider>>(std::string(topology::kResourceName),
                                                                                  std::make_shared<ReadTopology>())};
}

// A slot whose single candidate is the pool `id`. SetUp makes only the pool "system", so a slot of
// Pool("nope") names one that cannot be resolved.
domain::ModelSlot Pool(std::string id) {
  domain::ModelRef r;
  r.Kind = "aggregator";
  r.AggregatorID = std::move(id);
  domain::ModelSlot s;
  s.Candidates = {r};
  return s;
}

// `delta` is raw JSON and goes in unquoted; the doubled braces are fmt's escapes for single ones.
// A delta of {"content":"Done."} gives {"choices":[{"index":0,"delta":{"content":"Done."}}]}.
std::string Chunk(std::string_view delta) { return fmt::format(R"({{"choices":[{{"index":0,"delta":{}}}]}})", delta); }
constexpr std::string_view kStop = R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
// A piece of a script's JSON options, not a whole object, so that a test can add more options
// after it. The child's summary request holds the text "Findings:", which ties the script to that
// request.
constexpr std::string_view kSummaryMatch = R"("match":"Findings:")";

class ChildTest : public ::testing::Test {
 protected:
  // The pool and the project stand before the coder is spawned, so the coder finds a model and a
  // project from its start. It runs in "yolo", where its calls are not held up by questions; tests
  // that want questions call AskFirst.
  void SetUp() override {
    domain::ManualCallableUnit u{};
    u.Model = "m1";
    u.ProviderName = provider;
    u.MaxContextLength = 64000;
    c.Pool("system", {u});
    c.SpawnScripted("project", [w = world](const wa::ContextPtr& ctx) { return ProjectCalls(w, ctx); });
    c.Spawn("coder", [](Actor::Config& cfg) { cfg.permission_mode = "yolo"; });
    // The parent's ref exists only after the spawn above. The workspace reads it at each fork, so
    // it must be set before any test starts a turn.
    std::lock_guard lock(world->mu);
    world->parent = c.AgentRef();
  }

  // Spawns a child of the parent straight through the project.
  std::shared_ptr<Actor> SpawnChild(domain::ModelSlot primary, std::string kind, wa::RefPtr parent) {
    domain::ProjectSpawnAgentReq req;
    req.SpawnName = "direct";
    req.AgentKind = std::move(kind);
    req.Primary = std::move(primary);
    domain::ChildSpawnConfig cc;
    cc.ParentActorID = parent->ID().String();
    cc.ParentTurnID = "turn-9";
    cc.ParentStepID = "step-9";
    cc.ParentToolUseID = "tu-9";
    cc.Task = "look";
    req.ChildConfig = cc;
    wa::RefPtr project = c.App()->LookupService("project");
    zb::Result<zs::Any> made =
        (*project->Invoke(wc::Background(), children::kCallProjectSpawnAgent, zs::Any(req)))->Final(wc::Background());
    EXPECT_TRUE(made) << made.error().Text();
    // The first child ever spawned in this World, not the latest, so the helper fits a test that
    // spawns a single child.
    return world->Child(0);
  }

  // `child` answers the child's requests (by default one answer to its
  // task); `while_child_works` runs once the parent's turn has started.
  std::vector<llmclient::testing::RecordedRequest> RunFork(const std::string& summary, std::string* turn,
                                                           const std::vector<std::string>& child = {},
                                                           const std::function<void()>& while_child_works = {});
  // A coder with the built-in coder and general kinds and its own tools
  // forks a general child on the task "clean up", which `child` answers;
  // otherwise as RunFork.
  std::vector<llmclient::testing::RecordedRequest> ForkGeneral(
      const std::vector<std::string>& child, const std::function<void()>& while_child_works = {},
      std::vector<domain::AgentKindConfig> kinds = agentkit::BaseKindConfigs());
  // The parent asks before what changes the project; its general child's
  // write of new.txt is asked in the parent's turn, allowed there, and
  // runs only then.
  void ExpectTheWriteAsked(std::vector<domain::AgentKindConfig> kinds);

  // Must stay declared above `c`: members are initialised in the order they are declared, and `c`
  // passes `world` to WorkspaceCalls in its initialiser. `provider` may come after, as it is first
  // read in SetUp.
  std::shared_ptr<World> world = std::make_shared<World>();
  AgentContainer c{/*with_manager=*/true, /*fake_runtime_clock=*/false, WorkspaceCalls(world), WithReadTopology()};
  const std::string provider = "prov-child";
};

// The parent forks; the child answers; `summary` answers the child's
// summary request (it names kSummaryMatch); the parent answers once the
// result is in its history. Each script names the text of the request it
// answers, so no other request can take it. Returns the requests the
// provider saw.
std::vector<llmclient::testing::RecordedRequest> ChildTest::RunFork(const std::string& summary, std::string* turn,
                                                                    const std::vector<std::string>& child,
                                                                    const std::function<void()>& while_child_works) {
  // The turn's compiled tools are replaced by this one fork tool, so the parent is offered nothing
  // else. Its CallableID leads the model's call of "fork_explore" to the fake workspace's spawn
  // handler.
  c.RunTurns([](domain::TurnStartReq& req) {
    domain::ToolSpec fork;
    fork.Name = "fork_explore";
    fork.CallableID = "workspace.agent_spawn_by_type";
    fork.ServiceName = "workspace";
    fork.EffectKind = "none";
    fork.InputSchema = R"({"type":"object","properties":{"Description":{"type":"string"},"Prompt":{"type":"string"}}})";
    req.CompiledContext.Capabilities = domain::CompiledCapabilities{{fork}};
  });
  // The provider is one instance shared by the tests, so it is reset before scripting. Scripts
  // left by an earlier test could otherwise answer this one's requests, and the request count
  // would be off.
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  fake.Reset();
  fake.Script(summary);
  if (child.empty()) {
    fake.Script(llmclient::testing::ChatScript({Chunk(R"({"content":"main is in main.go"})"), std::string(kStop)}, true,
                                               R"("match":"[Task: find main]")"));
  }
  for (const std::string& script : child) fake.Script(script);
  // The id "call_1" gets into the parent's history only with its fork call. This answer can
  // therefore go only to the parent's second request, the one made with the child's result in
  // hand.
  fake.Script(llmclient::testing::ChatScript({Chunk(R"({"content":"Done."})"), std::string(kStop)}, true,
                                             R"("match":"call_1")"));
  // The one script here without a match, which leaves it for the parent's opening request. At that
  // point neither the task text nor "call_1" has appeared in the conversation.
  fake.Script(llmclient::testing::ChatScript(
      {Chunk(
           R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"fork_explore","arguments":"{\"Description\":\"find main\",\"Prompt\":\"where is main?\"}"}}]})"),
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"}));
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "where is main?";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
    *turn = *c.Agent()->Run().StartTurnWithName(ctx, "", in);
  });
  // Runs on the test's own thread, outside the agent's, so it may block on page events or answers
  // while the parent and the child go on working.
  if (while_child_works) while_child_works();
  // The parent's run and the child's end are reported by different actors and may come in either
  // order. Waiting for both means the requests, results and recorded calls have settled before a
  // test looks at them.
  EXPECT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 1; }));
  EXPECT_TRUE(Eventually([&] { return world->Terminated().size() == 1; }));
  return fake.Requests();
}

std::vector<llmclient::testing::RecordedRequest> ChildTest::ForkGeneral(const std::vector<std::string>& child,
                                                                        const std::function<void()>& while_child_works,
                                                                        std::vector<domain::AgentKindConfig> kinds) {
  // The kinds must be in place before the turn is compiled. Unlike RunFork, no tool list is forced
  // on the turn here, so the tools offered are the ones the kinds grant, which is what the tests
  // of offered tools compare.
  c.SetKindConfigs(std::move(kinds));
  c.RunTurns();
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  fake.Reset();
  fake.Script(llmclient::testing::ChatScript({Chunk(R"({"content":"Summary: cleaned"})"), std::string(kStop)}, true,
                                             kSummaryMatch));
  for (const std::string& script : child) fake.Script(script);
  fake.Script(llmclient::testing::ChatScript({Chunk(R"({"content":"Done."})"), std::string(kStop)}, true,
                                             R"("match":"call_1")"));
  fake.Script(llmclient::testing::ChatScript(
      {Chunk(
           R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"fork_general","arguments":"{\"Description\":\"clean up\",\"Prompt\":\"remove old.txt\"}"}}]})"),
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"}));
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "tidy the project";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
    // ASSERT_TRUE leaves only this lambda, not ForkGeneral. If the turn does not start, the waits
    // below run out and fail as well.
    ASSERT_TRUE(c.Agent()->Run().StartTurnWithName(ctx, "", in));
  });
  if (while_child_works) while_child_works();
  EXPECT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 1; }));
  EXPECT_TRUE(Eventually([&] { return world->Terminated().size() == 1; }));
  return fake.Requests();
}

// The names of the tools a model request offers.
std::set<std::string> OfferedTools(const std::string& body) {
  // Relies on the body being compact JSON with "name" as the first key of "function". Tool calls
  // in a conversation's history have the same shape, so use it on a first request, where every
  // match is an offered tool.
  static const std::regex kName(R"re("function":\{"name":"([^"]+)")re");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), kName); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// The first request whose body holds `text`.
const llmclient::testing::RecordedRequest* RequestWith(const std::vector<llmclient::testing::RecordedRequest>& all,
                                                       std::string_view text) {
  // The result points into `all`, so the vector must outlive it; null when no body matches. A
  // child's later requests repeat its task, so searching for the task finds the child's opening
  // request.
  for (const llmclient::testing::RecordedRequest& r : all) {
    if (r.body.find(text) != std::string::npos) return &r;
  }
  return nullptr;
}

// The task line a child's conversation opens with, built from the fork's Description. It must
// match the "clean up" in ForkGeneral's scripted tool call, or the child's scripts would never be
// used.
constexpr std::string_view kChildTask = "[Task: clean up]";

// The child's one answer to its task, no tool called.
std::string ChildAnswers(std::string_view text) {
  // `text` is put into the JSON as it is, so it must hold no quote, backslash or line break.
  return llmclient::testing::ChatScript({Chunk(fmt::format(R"({{"content":"{}"}})", text)), std::string(kStop)}, true,
                                        fmt::format(R"("match":"{}")", kChildTask));
}

// The child's removal of old.txt, which asks the user, and its answer once
// the removal ran.
std::vector<std::string> ChildRemoves() {
  // Two requests in turn: the first is known by the task, the second by "call_rm", an id that
  // enters the child's history only with the first answer. The same id names the permission
  // request in the child's own conversation.
  return {
      llmclient::testing::ChatScript(
          {Chunk(
               R"({"tool_calls":[{"index":0,"id":"call_rm","type":"function","function":{"name":"project-rm","arguments":"{\"Path\":\"/work/child-test/old.txt\"}"}}]})"),
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"},
          true, fmt::format(R"("match":"{}")", kChildTask)),
      llmclient::testing::ChatScript({Chunk(R"({"content":"old.txt is gone"})"), std::string(kStop)}, true,
                                     R"("match":"call_rm")")};
}

// The child's write of new.txt, which its kind runs without asking, and
// its answer once the write ran or was refused.
std::vector<std::string> ChildWrites() {
  // Built as ChildRemoves is, with its own id "call_wr". The closing text says "handled" because
  // the second script matches on the id alone and answers whatever came of the write.
  return {
      llmclient::testing::ChatScript(
          {Chunk(
               R"({"tool_calls":[{"index":0,"id":"call_wr","type":"function","function":{"name":"project-write","arguments":"{\"Path\":\"/work/child-test/new.txt\",\"Content\":\"x\"}"}}]})"),
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"},
          true, fmt::format(R"("match":"{}")", kChildTask)),
      llmclient::testing::ChatScript({Chunk(R"({"content":"new.txt handled"})"), std::string(kStop)}, true,
                                     R"("match":"call_wr")")};
}

// Takes the session's lock and returns a copy, because the agent may be changing its record while
// the test reads. The tests call it again and again while they wait.
std::vector<domain::ExploreResult> ExploreResults(Actor& a) {
  std::lock_guard lock(a.Session().Mutex());
  return a.Session().Record().Raw().ExploreResults;
}

// An agent's step events as the page receives them: a subscription of the
// event bus to the agent's step kind, read in order.
class PageSteps {
 public:
  // Subscribes to this one agent's steps, as a page's gateway session with the admin role. Make it
  // before the turn starts: the tests count on seeing the turn's events from the first one on.
  explicit PageSteps(AgentContainer& c) : app_(c.App()) {
    session_ = *app_->SpawnGatewaySession("page");
    const wendrel::app::EventSubscribeInstanceReq req{c.AgentRef()->ID().String(), std::string(turn::kStepEventKind)};
    call_ = app_->InvokeAsCaller(session_, app_->Self(), wendrel::app::kCallEventsSubscribeInstance, zs::Any(req),
                                 {{{"wendrel.caller_role", "admin"}}});
  }
  ~PageSteps() { (void)call_->Cancel(); }

  // The next event; none once the stream ended or nothing came for `limit`.
  std::optional<domain::StepEvent> Next(std::chrono::seconds limit) {
    // The limit is for one event, not for the stream: each call starts a new timeout, measured on
    // the real clock whatever clock the agents use.
    auto [wait, release] = wc::WithTimeout(wc::Background(), limit, *clock_);
    const zb::Result<zs::Any> v = call_->Next(wait);
    release();
    return As<domain::StepEvent>(v);
  }

 private:
  std::shared_ptr<wendrel::app::App> app_;
  wa::RefPtr session_;
  wa::CallPtr call_;
  wa::ClockPtr clock_ = wa::RealClock();
};

TEST_F(ChildTest, AForkToolCallRunsARealChildWhoseSummaryBecomesTheToolResult) {
  std::string turn;
  // The summary comes in two pieces, "Summary: " and "main.go", which must be joined to "Summary:
  // main.go". Its last chunk carries the only token counts scripted in this run, so the 12 and 3
  // checked below can come from nowhere else.
  const std::vector<llmclient::testing::RecordedRequest> requests = RunFork(
      llmclient::testing::ChatScript(
          {Chunk(R"({"content":"Summary: "})"), Chunk(R"({"content":"main.go"})"),
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})"},
          true, kSummaryMatch),
      &turn);
  // In order: the parent's opening request, the child's turn, the child's summary and the parent's
  // request with the result. The checks by index below rest on this order.
  ASSERT_EQ(requests.size(), 4u);
  // The body is JSON, so the line break between the task and the prompt appears in it as a
  // backslash and an n, hence the doubled backslash.
  EXPECT_NE(requests[1].body.find("[Task: find main]\\nwhere is main?"), std::string::npos) << requests[1].body;
  EXPECT_NE(requests[2].body.find("main is in main.go"), std::string::npos) << requests[2].body;
  EXPECT_NE(requests[2].body.find("Original task:"), std::string::npos);
  EXPECT_NE(requests[3].body.find("Summary: main.go"), std::string::npos) << requests[3].body;

  // The workspace asked the parent for the slot and named the child; the
  // child took its name from its kind's table instead: "fork_explore" of
  // the parent's seeded fork bundle makes an explorer.
  const std::shared_ptr<Actor> child = world->Child(0);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->Child());
  EXPECT_EQ(child->Kind(), "explorer");
  EXPECT_NE(std::find(children::kExplorerNames.begin(), children::kExplorerNames.end(), child->DisplayName()),
            children::kExplorerNames.end())
      << child->DisplayName();
  ASSERT_EQ(child->Children().Link()->tool_use_id, "call_1");
  // The child ended itself through the workspace.
  ASSERT_EQ(world->Terminated().size(), 1u);
  EXPECT_EQ(world->Terminated()[0], child->ActorID());

  const std::vector<domain::ExploreResult> results = ExploreResults(*c.Agent());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].TurnID, turn);
  EXPECT_EQ(results[0].Summary, "Summary: main.go");
  EXPECT_EQ(results[0].InputTokens, 12);
  EXPECT_EQ(results[0].OutputTokens, 3);
  // The finished child must also be off the parent's list of active children; delivering the
  // result alone is not enough.
  EXPECT_EQ(c.Agent()->ActiveChildren().Size(), 0u);
}

// Whether a text block of the agent's history holds `text`.
bool HistoryHas(Actor& a, std::string_view text) {
  std::lock_guard lock(a.Session().Mutex());
  for (const domain::Step& s : a.Session().Record().Steps()) {
    for (const domain::ContentBlock& b : s.Content) {
      if (b.Text.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

TEST_F(ChildTest, TheParentPublishesTheChildsProgressWhileItsTurnWaitsForTheChild) {
  // The child's kind may read files.
  domain::AgentKindConfig kind;
  kind.Kind = "explorer";
  kind.DefaultBundleIDs = {"builtin:bundle:file-tools"};
  c.SetKindConfig(kind);
  // Subscribed before the fork, so the progress event cannot slip by before anyone listens.
  PageSteps page(c);
  constexpr std::string_view kAnswer = "main is in main.go";
  std::string turn;
  std::optional<domain::StepEvent> report;
  bool answered = false;
  std::vector<domain::ExploreResult> seen;
  RunFork(
      llmclient::testing::ChatScript({Chunk(R"({"content":"Summary: main.go"})"), std::string(kStop)}, true,
                                     kSummaryMatch),
      &turn,
      {llmclient::testing::ChatScript(
           {Chunk(
                R"({"tool_calls":[{"index":0,"id":"call_r1","type":"function","function":{"name":"read","arguments":"{\"path\":\"/work/child-test/main.go\"}"}}]})"),
            R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"},
           true, R"("match":"[Task: find main]")"),
       // The answer to the child's read is slow to come: the child works
       // on long after its read.
       llmclient::testing::ChatScript({Chunk(fmt::format(R"({{"content":"{}"}})", kAnswer)), std::string(kStop)}, true,
                                      R"("match":"call_r1","stall_headers_ms":5000)")},
      [&] {
        // Other step events and earlier progress are skipped until a report counts one read. If
        // the stream stays silent for 20 seconds the loop gives up with `report` empty, and the
        // assertion after the run fails.
        while (!report) {
          const std::optional<domain::StepEvent> e = page.Next(std::chrono::seconds(20));
          if (!e) break;
          if (e->Kind == children::kProgressEventKind && e->Progress.find(R"("readCount":1)") != std::string::npos) {
            report = e;
          }
        }
        (void)Eventually([&] {
          // The event to the page and the entry in the session are two effects of the same
          // progress, so the entry is waited for and not expected to be there at once.
          seen = ExploreResults(*c.Agent());
          return !seen.empty() && seen[0].ReadCount == 1;
        });
        // Looked up while the child's second answer is still held back for 5000 ms. If the child's
        // history already held the answer, the progress would have come too late to be of use
        // during the wait.
        answered = HistoryHas(*world->Child(0), kAnswer);
      });
  ASSERT_TRUE(report) << "the child's read never reached the page";
  EXPECT_FALSE(answered) << "the read reached the page only after the child went on";
  EXPECT_EQ(report->TurnID, turn);
  EXPECT_NE(report->Progress.find(R"("phase":"reading")"), std::string::npos) << report->Progress;
  ASSERT_EQ(seen.size(), 1u);
  // The live event and the stored result must name the same step, so that both belong to the one
  // fork call.
  EXPECT_EQ(seen[0].StepID, report->StepID);
}

TEST_F(ChildTest, AGeneralChildOfACoderIsOfferedNoToolTheCoderIsNot) {
  const std::vector<llmclient::testing::RecordedRequest> requests = ForkGeneral({ChildAnswers("nothing to remove")});
  ASSERT_FALSE(requests.empty());
  // The general kind's bundles grant the web fetches and the workspace's
  // listing, the coder's do not.
  const std::set<std::string> parent = OfferedTools(requests.front().body);
  // The child is told apart from the parent by its task text; the front request is the parent's,
  // made before any child existed.
  const llmclient::testing::RecordedRequest* asked = RequestWith(requests, kChildTask);
  ASSERT_NE(asked, nullptr);
  const std::set<std::string> child = OfferedTools(asked->body);
  for (const std::string name : {"websearch-fetch", "websearch-download", "workspace-list_agents"}) {
    EXPECT_FALSE(parent.contains(name)) << name;
    EXPECT_FALSE(child.contains(name)) << name;
  }
  // What both kinds are granted stays the child's.
  for (const std::string name : {"read", "project-rm"}) {
    // These positive checks give the last one its weight: an empty tool set for the child would
    // pass the test for a subset without a word.
    EXPECT_TRUE(parent.contains(name)) << name;
    EXPECT_TRUE(child.contains(name)) << name;
  }
  for (const std::string& name : child) EXPECT_TRUE(parent.contains(name)) << name;
}

// The step of the parent's session that shows `request_id`; none.
std::optional<domain::Step> StepOf(Actor& a, std::string_view request_id) {
  std::lock_guard lock(a.Session().Mutex());
  for (const domain::Step& s : a.Session().Record().Steps()) {
    if (s.RequestID == request_id) return s;
  }
  return std::nullopt;
}

// The next request to the user the page sees among the parent's steps.
std::optional<domain::StepEvent> NextRequest(PageSteps& page) {
  // Passes over every other kind of step. It returns empty only when the stream ends or one wait
  // of 20 seconds brings nothing, so steady traffic of other events can make it wait longer in
  // all.
  for (;;) {
    std::optional<domain::StepEvent> e = page.Next(std::chrono::seconds(20));
    if (!e || e->Kind == domain::kStepInteractionRequested) return e;
  }
}

// An answer to `agent`'s request; the call ends without a value.
zb::Status Answer(const wa::RefPtr& agent, std::string answers, std::string request_id) {
  domain::TurnAnswerReq req;
  req.AnswersJson = std::move(answers);
  req.RequestID = std::move(request_id);
  zb::Result<zs::Any> reply =
      (*agent->Invoke(wc::Background(), children::kCallTurnAnswer, zs::Any(req)))->Final(wc::Background());
  // A call without a result ends its stream at once, which shows here as an EOF error. That counts
  // as success; any other error is a refusal of the answer.
  if (reply || reply.error().Is(zb::kEOF)) return {};
  return zb::Fail(reply.error());
}

constexpr std::string_view kAllow = R"({"allowed":true})";

// The parent, and so its children, ask before what changes the project.
void AskFirst(AgentContainer& c) {
  // Must run before the fork: the child's mode is taken from the parent's when the workspace asks
  // for the slot.
  c.Run([&](const wa::ContextPtr& ctx) { ASSERT_TRUE(c.Agent()->SetPermissionMode(ctx, "permission")); });
}

TEST_F(ChildTest, AChildsPermissionRequestIsAnsweredOnceFromItsParentsTurn) {
  AskFirst(c);
  PageSteps page(c);
  std::optional<domain::StepEvent> shown;
  // Starts as a failure, so an answer that is never sent cannot pass as a good one. The two below
  // are expected to fail, and ASSERT_TRUE(shown) stops the test before they could pass without
  // having been tried.
  zb::Status answered = zb::Fail(zb::Error("not answered"));
  zb::Status again = answered;
  zb::Status in_child = answered;
  ForkGeneral(ChildRemoves(), [&] {
    shown = NextRequest(page);
    if (!shown) return;
    answered = Answer(c.AgentRef(), std::string(kAllow), shown->RequestID);
    again = Answer(c.AgentRef(), std::string(kAllow), shown->RequestID);
    // In the child's own conversation the request goes by the bare tool call id, while the parent
    // shows it under an id made from the fork's call and the child's. Each answer must use the id
    // of the agent it is sent to.
    in_child = Answer(world->ChildRef(0), std::string(kAllow), "call_rm");
  });
  ASSERT_TRUE(shown) << "the child's request never reached the parent's steps";
  const std::shared_ptr<Actor> child = world->Child(0);
  ASSERT_TRUE(child);
  EXPECT_EQ(shown->InteractionType, "permission");
  EXPECT_EQ(shown->RequestID, children::ParentRequestID("call_1", "call_rm"));
  // Get gives null when the entry is missing or is not a string. The fallback turns that into a
  // failed comparison instead of a crash.
  EXPECT_EQ(shown->Task[std::string(children::kTaskChildName)].Get<std::string>() != nullptr
                ? *shown->Task[std::string(children::kTaskChildName)].Get<std::string>()
                : std::string(),
            child->DisplayName());
  const std::string calls = zarvo::transport::MarshalJSON(shown->Task["toolCalls"]).value_or("");
  EXPECT_NE(calls.find("project.rm"), std::string::npos) << calls;

  // The answer given in the parent's turn released the child's call, and
  // no second answer reached it, from either place.
  EXPECT_TRUE(answered) << answered.error().Text();
  EXPECT_FALSE(again);
  EXPECT_FALSE(in_child);
  // Exactly one path: three answers were sent, yet the removal ran once.
  EXPECT_EQ(world->Removed(), (std::vector<std::string>{"/work/child-test/old.txt"}));
  // Closed with the child's own record of the answer.
  const std::optional<domain::Step> step = StepOf(*c.Agent(), shown->RequestID);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->InteractionStatus, domain::kInteractionResolved);
  const std::string record = zarvo::transport::MarshalJSON(step->Content).value_or("");
  // The record is JSON text held in a string and marshalled again, so its inner quotes carry
  // backslashes and the pattern has to contain them.
  EXPECT_NE(record.find(R"(\"allowed\":true)"), std::string::npos) << record;
}

TEST_F(ChildTest, AnAnswerInTheChildsOwnConversationClosesTheRequestInItsParentsTurn) {
  AskFirst(c);
  PageSteps page(c);
  std::optional<domain::StepEvent> shown;
  bool closed = false;
  zb::Status in_child = zb::Fail(zb::Error("not answered"));
  zb::Status late = in_child;
  ForkGeneral(ChildRemoves(), [&] {
    shown = NextRequest(page);
    if (!shown) return;
    in_child = Answer(world->ChildRef(0), std::string(kAllow), "call_rm");
    // The child accepts the answer first and the parent's step closes some time after, so this is
    // polled. Only then is the late answer sent, which makes its refusal a check on a closed
    // request and not a race with the closing.
    closed = Eventually([&] {
      const std::optional<domain::Step> step = StepOf(*c.Agent(), shown->RequestID);
      return step && step->InteractionStatus == domain::kInteractionResolved;
    });
    late = Answer(c.AgentRef(), std::string(kAllow), shown->RequestID);
  });
  ASSERT_TRUE(shown) << "the child's request never reached the parent's steps";
  EXPECT_TRUE(in_child) << in_child.error().Text();
  EXPECT_TRUE(closed) << "the parent still shows a request the child no longer waits for";
  EXPECT_FALSE(late);
  EXPECT_EQ(world->Removed(), (std::vector<std::string>{"/work/child-test/old.txt"}));
}

// The built-in kinds, those named asking before they write.
std::vector<domain::AgentKindConfig> AskingBeforeWriting(std::initializer_list<std::string_view> asking) {
  // Works on a fresh copy of the built-in kinds. Taking "project.write" off a kind's
  // AutoAllowTools makes that kind ask; kinds not named keep their list, so a test can set the
  // coder and its general child apart.
  std::vector<domain::AgentKindConfig> kinds = agentkit::BaseKindConfigs();
  for (domain::AgentKindConfig& k : kinds) {
    if (std::find(asking.begin(), asking.end(), k.Kind) != asking.end()) std::erase(k.AutoAllowTools, "project.write");
  }
  return kinds;
}

void ChildTest::ExpectTheWriteAsked(std::vector<domain::AgentKindConfig> kinds) {
  // With the mode set to "permission", whether the write is asked about depends on the kinds'
  // lists, which are what the callers vary.
  AskFirst(c);
  PageSteps page(c);
  std::optional<domain::StepEvent> shown;
  std::vector<std::string> before;
  zb::Status answered = zb::Fail(zb::Error("not answered"));
  ForkGeneral(
      ChildWrites(),
      [&] {
        shown = NextRequest(page);
        if (!shown) return;
        // Read after the request was shown and before it is answered. An empty list here proves
        // the write was held back, and the single path at the end proves the answer let it run.
        before = world->Written();
        answered = Answer(c.AgentRef(), std::string(kAllow), shown->RequestID);
      },
      std::move(kinds));
  ASSERT_TRUE(shown) << "the child wrote without asking";
  EXPECT_TRUE(before.empty());
  EXPECT_EQ(shown->InteractionType, "permission");
  const std::string calls = zarvo::transport::MarshalJSON(shown->Task["toolCalls"]).value_or("");
  EXPECT_NE(calls.find("project.write"), std::string::npos) << calls;
  EXPECT_TRUE(answered) << answered.error().Text();
  EXPECT_EQ(world->Written(), (std::vector<std::string>{"/work/child-test/new.txt"}));
}

// A child runs without asking only what its parent would: its kind's list
// is kept within the parent's. A coder that asks before it writes has a
// general child (whose kind lists the write) ask too, in the coder's turn.
TEST_F(ChildTest, AChildOfAParentThatAsksBeforeWritingAsksToo) { ExpectTheWriteAsked(AskingBeforeWriting({"coder"})); }

// A child's mode is never looser than its parent's, whatever mode the
// spawn gave it: a parent that asks has its child ask.
TEST_F(ChildTest, AChildSpawnedInALooserModeAsksAsItsParentDoes) {
  {
    // Set before the fork, as the workspace reads it when it spawns the child. ExpectTheWriteAsked
    // then puts the parent in "permission", so the spawn hands the child "yolo" against its
    // parent's mode.
    std::lock_guard lock(world->mu);
    world->child_mode = "yolo";
  }
  // The write is neither the parent's to run without asking nor the child
  // kind's: only the mode decides.
  ExpectTheWriteAsked(AskingBeforeWriting({"coder", "general"}));
}

TEST_F(ChildTest, ASummaryStreamThatBreaksOffSendsTheFindingsAndAReport) {
  // Shared and captured by value: the oracle's actor belongs to the fixture and outlives this
  // body, so a report that comes late must still find its list and its mutex.
  auto reports = std::make_shared<std::vector<domain::OracleReportDiagnosticReq>>();
  auto reports_mu = std::make_shared<std::mutex>();
  c.SpawnScripted("oracle", [=](const wa::ContextPtr& ctx) -> zb::Status {
    wendrel::app::testing::MustRegister(ctx, "oracle.report_diagnostic",
                                        [=](wa::PureContextPtr, domain::OracleReportDiagnosticReq r) -> zb::Status {
                                          std::lock_guard lock(*reports_mu);
                                          reports->push_back(r);
                                          return {};
                                        });
    return ctx->RegisterDomain("oracle").Expose();
  });
  std::string turn;
  const std::vector<llmclient::testing::RecordedRequest> requests =
      RunFork(llmclient::testing::ChatScript({Chunk(R"({"content":"Partial sum"})")}, /*done=*/false,
                                             std::string(kSummaryMatch) + R"(,"disconnect":true)"),
              &turn);
  // More than four requests are allowed, so the parent's closing request is taken from the back
  // and not by a fixed index.
  ASSERT_GE(requests.size(), 4u);
  // The partial text is no summary: the parent gets the child's findings.
  EXPECT_NE(requests.back().body.find("main is in main.go"), std::string::npos) << requests.back().body;
  EXPECT_EQ(requests.back().body.find("Partial sum"), std::string::npos);
  const std::vector<domain::ExploreResult> results = ExploreResults(*c.Agent());
  ASSERT_EQ(results.size(), 1u);
  // With no complete summary, the text of the child's own last answer stands in for it.
  EXPECT_EQ(results[0].Summary, "main is in main.go");
  // The report travels to the oracle on its own path and may come after the parent's run is over.
  // Reports of another source or severity are ignored.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(*reports_mu);
    return std::any_of(reports->begin(), reports->end(), [](const domain::OracleReportDiagnosticReq& r) {
      return r.Source == "explore" && r.Severity == "warning";
    });
  }));
}

TEST_F(ChildTest, DreamChildrenAreNumberedAndKeyedByTheMemorySleep) {
  c.Run([&](const wa::ContextPtr& ctx) {
    // Two spawns from one agent show the number in the name going up, from "dream-1-memory-sleep"
    // to "dream-2-memory-sleep", while the tool use id stays "memory-sleep" for both.
    for (int i = 0; i < 2; ++i) {
      zb::Result<std::string> id = c.Agent()->Children().SpawnDreamChild(ctx, "weave it");
      ASSERT_TRUE(id) << id.error().Text();
    }
  });
  // Both spawn calls have returned, so the list is complete. The lock is held to the end of the
  // body because `req` below refers into the vector, which another spawn could move.
  std::lock_guard lock(world->mu);
  ASSERT_EQ(world->spawns.size(), 2u);
  EXPECT_EQ(world->spawns[0].SpawnName, "dream-1-memory-sleep");
  EXPECT_EQ(world->spawns[1].SpawnName, "dream-2-memory-sleep");
  const domain::ProjectSpawnAgentReq& req = world->spawns[1];
  EXPECT_EQ(req.AgentKind, "dreamer");
  ASSERT_TRUE(req.ChildConfig);
  EXPECT_EQ(req.ChildConfig->ParentToolUseID, "memory-sleep");
  EXPECT_EQ(req.ChildConfig->Task, "Consolidate memory");
  EXPECT_EQ(req.ChildConfig->Prompt, "weave it");
  EXPECT_EQ(req.ChildConfig->MaxIterations, 1);
  EXPECT_EQ(req.ChildConfig->ParentActorID, c.Agent()->ActorID());
  EXPECT_FALSE(req.Fast);                 // the parent's empty slots stay out
  EXPECT_EQ(req.PermissionMode, "yolo");  // the child asks as its parent does
}

TEST_F(ChildTest, ProgressWithoutAWaitingTurnIsIgnoredAndSnapshotsAreThrottled) {
  // Moves the clock well past the one-second spacing of snapshots, so the first report below is
  // free to write one and its time is later than `before`.
  c.Clock().Advance(std::chrono::seconds(5));
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::ForkChildProgress p;
    p.StepID = "s1";
    p.SummaryText = "so far";
    const std::int64_t before = c.Agent()->SnapshotFlushedAt();
    c.Agent()->Children().HandleExploreProgress(ctx, p);
    const std::int64_t first = c.Agent()->SnapshotFlushedAt();
    EXPECT_GT(first, before);
    // Nine more reports at 100, 200 and so on up to 900 ms after the first snapshot, all inside
    // the second.
    for (int i = 0; i < 9; ++i) {
      c.Clock().Advance(std::chrono::milliseconds(100));
      c.Agent()->Children().HandleExploreProgress(ctx, p);
    }
    EXPECT_EQ(c.Agent()->SnapshotFlushedAt(), first);  // ten reports within a second: one snapshot
    // Brings the distance to 900 + 100 = 1000 ms. A full second is enough for the next snapshot;
    // it need not be exceeded.
    c.Clock().Advance(std::chrono::milliseconds(100));
    c.Agent()->Children().HandleExploreProgress(ctx, p);
    EXPECT_GT(c.Agent()->SnapshotFlushedAt(), first);
  });
  EXPECT_TRUE(ExploreResults(*c.Agent()).empty());
}

TEST_F(ChildTest, ProgressForAStepTheTurnDoesNotAwaitIsOnlyLogged) {
  c.RunTurns();
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  fake.Reset();
  // The turn's request is held while the progress comes.
  fake.Script(llmclient::testing::ChatScript({Chunk(R"({"content":"ok"})"), std::string(kStop)}, true,
                                             R"("stall_headers_ms":1500)"));
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::TurnInput in;
    in.Text = "hello";
    (void)session::CreateUserTurn(ctx, c.Agent()->Session(), in);
    (void)*c.Agent()->Run().StartTurnWithName(ctx, "", in);
  });
  // The progress must meet a running turn, so wait for the turn's engine. The scripted answer is
  // held for 1500 ms, which keeps the turn open meanwhile.
  ASSERT_TRUE(Eventually([&] { return c.Agent()->TurnEngine() != nullptr; }));
  c.Run([&](const wa::ContextPtr& ctx) {
    domain::ForkChildProgress p;
    p.StepID = "step-gone";
    p.SummaryText = "late";
    c.Agent()->Children().HandleExploreProgress(ctx, p);
  });
  EXPECT_EQ(c.LogCount(children::kLogStaleProgress), 1);
  EXPECT_TRUE(ExploreResults(*c.Agent()).empty());
  // Lets the turn end before the fixture is taken down, so that its request does not run on into
  // the next test's use of the shared provider.
  ASSERT_TRUE(Eventually([&] { return c.LogCount(kLogRunFinished) == 1; }));
}

TEST_F(ChildTest, AChildThatCannotStartReportsItToItsParentAndEnds) {
  // The pool "nope" does not exist, so the child fails before it makes a model request. No script
  // is needed, and the kind "scout" comes back in the error text.
  const std::shared_ptr<Actor> child = SpawnChild(Pool("nope"), "scout", c.AgentRef());
  ASSERT_TRUE(child);
  ASSERT_TRUE(Eventually([&] { return world->Terminated().size() == 1; }));
  std::vector<domain::ExploreResult> results;
  ASSERT_TRUE(Eventually([&] {
    results = ExploreResults(*c.Agent());
    return results.size() == 1;
  }));
  // The parent files the result under the ids the spawn gave, though it has no such turn or step:
  // a failure report does not depend on a turn waiting for it.
  EXPECT_EQ(results[0].TurnID, "turn-9");
  EXPECT_EQ(results[0].StepID, "step-9");
  EXPECT_EQ(results[0].Summary, "Child agent failed to start: child agent: scout missing resolvable model slot");
}

TEST_F(ChildTest, AResultTheParentRefusesIsTriedThreeTimesThenTheChildEnds) {
  auto clock = std::make_shared<wendrel::concurrency::testing::FakeClock>();
  {
    // Set before SpawnChild, because the project copies the clock into the child's config at the
    // spawn.
    std::lock_guard lock(world->mu);
    world->child_clock = clock;
  }
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto at = std::make_shared<std::vector<zb::Time>>();  // the fake time of each attempt, under `at_mu`
  auto at_mu = std::make_shared<std::mutex>();
  // Stands in for the parent and refuses every result, noting when each came. It exposes no
  // service; the child reaches it through the actor id in its link. The counters are shared
  // because the actor outlives the test body.
  wa::RefPtr deaf = c.SpawnScripted("deaf-parent", [=](const wa::ContextPtr& ctx) -> zb::Status {
    wendrel::app::testing::MustRegister(ctx, children::kCallExploreComplete,
                                        [=](wa::ContextPtr, children::ExploreCompleteReq) -> zb::Status {
                                          {
                                            std::lock_guard lock(*at_mu);
                                            at->push_back(clock->Now());
                                          }
                                          ++*attempts;
                                          return zb::Fail(zb::Error("busy"));
                                        });
    return {};
  });
  // The child cannot start, so the result it tries to deliver is its own start failure. That gets
  // to the delivery at once, with no model in play.
  const std::shared_ptr<Actor> child = SpawnChild(Pool("nope"), "scout", deaf);
  ASSERT_TRUE(child);
  // The waits run on the child's clock: move it on until the child ends.
  ASSERT_TRUE(Eventually([&] {
    // The condition itself drives the time: each poll moves the child's clock by 250 ms, so the
    // one-second wait takes at least 4 polls and the three-second wait at least 12, with no real
    // seconds spent on them.
    clock->Advance(std::chrono::milliseconds(250));
    return world->Terminated().size() == 1;
  }));
  EXPECT_EQ(attempts->load(), 3);
  std::lock_guard lock(*at_mu);
  ASSERT_EQ(at->size(), 3u);
  // Lower bounds only: the clock moves in steps and may have gone past the moment a wait ended
  // before the attempt was recorded.
  EXPECT_GE((*at)[1].Sub((*at)[0]), std::chrono::seconds(1));
  EXPECT_GE((*at)[2].Sub((*at)[1]), std::chrono::seconds(3));
}

TEST(ChildConstructionTest, AChildStartsWithItsTaskAndANameFromItsKindsTable) {
  for (std::string kind : {"explorer", "reviewer"}) {
    Actor::Config cfg;
    // "Spawn Name" is in the config to be overridden: the child must show a name from its kind's
    // table instead.
    cfg.identity = session::Identity{"", "Spawn Name", kind, false};
    cfg.slots.primary.Candidates = {domain::ModelRef{}};
    cfg.slots.primary.Candidates[0].Kind = "unit";
    cfg.slots.primary.Candidates[0].Unit = domain::ModelUnit{"m1", "p1", ""};
    // No parent is needed, since the actor is only constructed here and never run; what is checked
    // is the state the constructor leaves behind.
    cfg.child = ChildLink{.parent = nullptr,
                          .parent_turn_id = "t",
                          .parent_step_id = "s",
                          .tool_use_id = "u",
                          .task = "find",
                          .prompt = "where",
                          .max_iterations = 3,
                          .hot_context = {}};
    Actor a(cfg);
    EXPECT_TRUE(a.Child());
    // Explorers have a table of their own; "reviewer" stands for a kind without one, which draws
    // from the general names.
    const auto& table = kind == "explorer" ? children::kExplorerNames : children::kGeneralNames;
    EXPECT_NE(std::find(table.begin(), table.end(), a.DisplayName()), table.end()) << kind;
    std::lock_guard lock(a.Session().Mutex());
    const session::SessionRecord& rec = a.Session().Record();
    ASSERT_EQ(rec.Steps().size(), 1u);
    EXPECT_EQ(rec.Steps()[0].Content[0].Text, "[Task: find]\nwhere");
    // The task is already the first step. Sequence numbers start at 1 and indexes at 0, so after
    // one step the next are 2 and 1; a wrong start would give the child's first reply a number
    // already taken.
    EXPECT_EQ(rec.Steps()[0].Seq, 1);
    EXPECT_EQ(rec.Raw().NextIdx, 1);
    EXPECT_EQ(rec.Raw().NextSeq, 2);
    EXPECT_EQ(rec.Status().Unit.Model, "m1");
    EXPECT_EQ(a.Session().Document().permission_mode, "");
  }
}

TEST(ChildConstructionTest, AChildReportsItsLastActivityInSeconds) {
  auto clock = std::make_shared<wendrel::concurrency::testing::FakeClock>(zb::Time::Unix(1700000000));
  Actor::Config cfg;
  cfg.identity = session::Identity{"", "", "explorer", false};
  cfg.clock = clock;
  // An empty link is enough to make the agent a child, as only its presence counts here.
  cfg.child = ChildLink{};
  Actor child(cfg);
  // Building a child is no activity: the value stays 0 until the first touch and then takes the
  // clock's time in whole seconds.
  EXPECT_EQ(child.Status().ChildLastActivitySec, 0);
  child.Children().TouchActivity();
  EXPECT_EQ(child.Status().ChildLastActivitySec, 1700000000);
  // Not a child: nothing to report.
  Actor::Config plain;
  plain.identity = session::Identity{"", "", "coder", false};
  plain.clock = clock;
  Actor top(plain);
  // The touch is harmless on a top-level agent: its status goes on reporting 0, though it has the
  // same clock.
  top.Children().TouchActivity();
  EXPECT_EQ(top.Status().ChildLastActivitySec, 0);
}

}  // namespace
}  // namespace quillnest::agent::child_test
