// Agent creation, loading, update and app agents through the real workspace:
// scripted global agents that record what they were built with and the
// calls they get, and scripted projects that answer "project.spawn_agent"
// at once, never, or by closing the call without a reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/actor/agent/api.h"
#include "pkg/persist/unsaved.h"
#include "pkg/actor/workspace/registry/registry.h"
#include "pkg/actor/workspace/preferences/preferences.h"
#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/actor/workspace/projects/projects.h"
#include "pkg/actor/workspace/registry/spawn.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "pkg/policy/roles.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::workspace {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
namespace wc = wendrel::concurrency;

// The fixed ids in these tests are 32 hex digits because they pass through wendrel::id::Parse and
// the result is dereferenced without a check. Give a new constant the same shape, and keep it
// different from the other ids used in the same test.
constexpr std::string_view kProjectID = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// The "test." calls exist only on the scripted actors. A test reaches them with b_->Through, and
// the handler then calls the workspace from inside that actor, so the workspace sees the actor as
// the caller and not the test.
constexpr std::string_view kCallAskWho = "test.ask_who";
constexpr std::string_view kCallForwardTerminate = "test.terminate";
constexpr std::string_view kCallForwardSpawn = "test.spawn_by_type";
constexpr std::string_view kParentID = "cccccccccccccccccccccccccccccccc";

// What the global agents were built with and the pushes they received.
constexpr std::string_view kOwnName = "Forge Bee";

// One log is shared by the test thread and the handlers of the scripted agents, which run on their
// own actors. Take mu around the fields, and copy out what is needed after releasing it.
struct AgentLog {
  std::mutex mu;
  // Filled by the factory in RecordingAgents alone. Agents that a scripted project spawns do not
  // pass through that factory, so they never show here, although their configure and bind calls
  // are logged below.
  std::vector<GlobalAgentArgs> built;
  std::vector<std::pair<std::string, std::string>> configures;  // actor id, title
  std::vector<std::pair<std::string, std::string>> binds;       // actor id, app id
  // Set: an agent's destroy records a failed final save, as a real agent's
  // does on a disk that refuses writes; each such agent's id is kept.
  std::string unsaved_on_destroy;
  // Stays empty while unsaved_on_destroy is empty, since on_destroy returns before it records
  // anything. It therefore can't serve as a general count of destroyed agents.
  std::vector<std::string> destroyed;
  // Takes mu itself, and std::mutex is not recursive: calling this while already holding mu would
  // deadlock.
  std::size_t Built() {
    std::lock_guard lk(mu);
    return built.size();
  }
};

// Gives an agent the calls the workspace makes to it, plus the calls a test uses to act through
// it. It runs from on_start of both the global agents and the ones a scripted project spawns, so
// the two kinds answer alike. The actor id is read once here and copied into the handlers, which
// tag their log entries with it.
void RegisterAgentCalls(const wa::ContextPtr& ctx, const std::shared_ptr<AgentLog>& log) {
  const std::string self = ctx->Self()->ID().String();
  // Logging the actor id next to the title lets the update test prove which agent was configured,
  // and that an entry with no live actor caused no call.
  wt::MustRegister(ctx, kCallAgentConfigure, [log, self](const wa::PureContextPtr&, domain::AgentConfigureReq req) {
    std::lock_guard lk(log->mu);
    log->configures.emplace_back(self, req.Title);
  });
  wt::MustRegister(ctx, kCallAgentBindApp, [log, self](const wa::PureContextPtr&, domain::AgentBindAppReq req) {
    std::lock_guard lk(log->mu);
    log->binds.emplace_back(self, req.AppID);
  });
  // The name an agent picks for itself.
  wt::MustRegister(ctx, "agent_status", [](const wa::PureContextPtr&) {
    domain::AgentStatusResp status;
    // The delegation test expects this name both in the child's registry entry and in the spawn
    // reply, which shows that the workspace asked the child and did not fall back on a name of its
    // own.
    status.DisplayName = std::string(kOwnName);
    return status;
  });
  wt::MustRegister(ctx, kCallForwardTerminate, [](const wa::PureContextPtr& c, domain::WorkspaceAgentTerminateReq req) {
    // The termination rule depends on which actor is calling, so the request has to be sent from
    // the agent's own context. A child uses this call to remove itself.
    return ForwardToWorkspace<domain::WorkspaceAgentTerminateReq, domain::WorkspaceAgentTerminateResp>(
        c, "workspace.agent_terminate", req);
  });
  // Makes an admin's call to the workspace, whose refusal names the role
  // the agent calls with.
  wt::MustRegister(ctx, kCallAskWho, [](const wa::PureContextPtr& c) -> zb::Result<domain::AgentRef> {
    // The request is left empty on purpose: the role is checked before the agent is looked up, so
    // the answer is the role refusal and not a "not found" error.
    return ForwardToWorkspace<domain::WorkspaceUpdateAgentReq, domain::AgentRef>(c, "workspace.update_agent",
                                                                                 domain::WorkspaceUpdateAgentReq{});
  });
}

// Returns the factory that Boot installs. The arguments are logged when the actor is built, which
// is before it starts; its calls are registered later, in on_start. A test that calls such an
// agent must therefore first wait until the call shows in its handler table.
AgentFactory RecordingAgents(const std::shared_ptr<AgentLog>& log) {
  return [log](const GlobalAgentArgs& args) -> wa::ActorPtr {
    {
      std::lock_guard lk(log->mu);
      log->built.push_back(args);
    }
    auto a = std::make_shared<wt::ScriptedActor>("agent", std::make_shared<wt::Journal>());
    a->on_start = [log](const wa::ContextPtr& ctx) -> zb::Status {
      RegisterAgentCalls(ctx, log);
      return {};
    };
    // Simulates the last save of an agent failing. It does nothing unless a test has set
    // unsaved_on_destroy beforehand.
    a->on_destroy = [log](const wa::ContextPtr& ctx) -> zb::Status {
      std::lock_guard lk(log->mu);
      if (log->unsaved_on_destroy.empty()) return {};
      const std::string self = ctx->Self()->ID().String();
      // The id is published before the failure is recorded, but the lock is held until the return.
      // A test that reads the id under mu thus knows that RecordUnsaved has already run for it.
      log->destroyed.push_back(self);
      persist::RecordUnsaved(agent::UnsavedOwner(self), zb::Error(log->unsaved_on_destroy));
      return {};
    };
    return a;
  };
}

// How a scripted project answers "project.spawn_agent".
enum class Answer { kSpawn, kHold, kNever, kClose };

// The scripted project's side of a spawn. As with AgentLog, handlers and the test thread both use
// it, so requests and spawned are guarded by mu.
struct ProjectLog {
  std::mutex mu;
  std::vector<domain::ProjectSpawnAgentReq> requests;
  // Waited on outside mu. A handler that slept here while holding the lock would block Requests(),
  // which tests poll to learn that the handler has been reached.
  wc::Signal release;   // lets a held project, or one that never answers, go on
  // Written only after the child has been spawned, so it stays empty if the project never spawned
  // one.
  std::string spawned;  // the actor id of the last agent spawned
  std::size_t Requests() {
    std::lock_guard lk(mu);
    return requests.size();
  }
};

// The usual order in a test is Boot, then MountProject if a project is needed, then SpawnParent if
// an agent has to be the caller. The later helpers use the workspace Boot creates. The logs are
// shared pointers because the actors' closures hold them too.
class CreateTest : public WorkspaceTest {
 protected:
  // Replaces any agent_factory in the given options, so a test can't supply its own through them.
  // The ASSERT here only returns from Boot: after a failed start the test body goes on running,
  // already marked as failed.
  void Boot(BootOptions o = {}) {
    o.agent_factory = RecordingAgents(agents_);
    b_ = std::make_unique<BootedWorkspace>(dir_.path(), std::move(o));
    // The workspace starts in the background, so the constructor returning does not mean that it
    // can take calls yet.
    ASSERT_TRUE(wt::Eventually([&] { return b_->Started(); })) << b_->SpawnError();
  }
  void TearDown() override {
    // Must come before the reset. A project handler may still be blocked in release.Wait(), as it
    // is after the timeout test, and the workspace should not be torn down around a handler that
    // can't finish.
    projects_->release.Notify();
    b_.reset();
  }

  // A project actor under the workspace answering the spawn as told, and
  // its mount with the given app kind.
  void MountProject(Answer answer, std::string app_kind = "", bool system = false) {
    // Captures the logs by value, not through the fixture, because the closure runs later on the
    // project actor and has to own what it writes to.
    std::function<void(wa::testing::ScriptedActor&)> setup = [answer, log = projects_,
                                                              agents = agents_](wa::testing::ScriptedActor& a) {
      a.on_start = [answer, log, agents](const wa::ContextPtr& ctx) -> zb::Status {
        wt::MustRegister(
            ctx, kCallProjectSpawnAgent,
            [answer, log, agents](const wa::PureContextPtr& c,
                                  domain::ProjectSpawnAgentReq req) -> zb::Result<domain::ProjectSpawnAgentResp> {
              {
                std::lock_guard lk(log->mu);
                // Logged before the answer is chosen, so a held or silent project still counts the
                // request. Tests wait for Requests() == 1 to know that a spawn is under way. The
                // lock ends with this block, ahead of any Wait below.
                log->requests.push_back(req);
              }
              if (answer == Answer::kNever) {
                // Nothing spawns on this path, even after the release. The caller has to give up
                // by its own timeout, and the failure returned here only lets the handler end.
                log->release.Wait();
                return zb::Fail(std::string("released"));
              }
              if (answer == Answer::kClose) return domain::ProjectSpawnAgentResp{};
              // After the wait the hold case carries on into the same spawn as kSpawn. The pause
              // gives a test a window in which the creation is half done and the registry can be
              // changed.
              if (answer == Answer::kHold) log->release.Wait();
              // These agents register the same calls as the global ones but leave no record in
              // built, since no GlobalAgentArgs exist for them.
              wa::Props p([agents] {
                auto agent = std::make_shared<wt::ScriptedActor>("project-agent", std::make_shared<wt::Journal>());
                agent->on_start = [agents](const wa::ContextPtr& actx) -> zb::Status {
                  RegisterAgentCalls(actx, agents);
                  return {};
                };
                return agent;
              });
              // A request that names an actor id gets its agent under exactly that id, which is
              // how a reloaded agent keeps the identity in its registry entry. Without one, the
              // props carry no fixed id.
              if (!req.ActorID.empty()) p = p.WithID(*wendrel::id::Parse(req.ActorID));
              // Spawned from the project's context, so the agent is a child of the project and not
              // of the workspace. The spawn name is the one the workspace chose.
              Result<wa::RefPtr> child = c->Spawn(p, req.SpawnName);
              if (!child) return zb::Fail(child.error());
              std::lock_guard lk(log->mu);
              log->spawned = (*child)->ID().String();
              return domain::ProjectSpawnAgentResp{log->spawned};
            });
        return {};
      };
    };
    // The closing project registers a handler that answers with no value.
    if (answer == Answer::kClose) {
      // Replaces the setup built above as a whole. This handler returns a bare Status, so it
      // succeeds without producing a response value, and the workspace sees the call end with no
      // reply. The request is still logged.
      setup = [log = projects_](wa::testing::ScriptedActor& a) {
        a.on_start = [log](const wa::ContextPtr& ctx) -> zb::Status {
          wt::MustRegister(ctx, kCallProjectSpawnAgent,
                           [log](const wa::PureContextPtr&, domain::ProjectSpawnAgentReq req) -> zb::Status {
                             std::lock_guard lk(log->mu);
                             log->requests.push_back(req);
                             return {};
                           });
          return {};
        };
      };
    }
    // The actor is given the fixed id because the mount below refers to the project by that id,
    // and the tests pass the same id as ProjectID.
    wa::Props props =
        wt::Scripted("project", std::make_shared<wt::Journal>(), setup).WithID(*wendrel::id::Parse(kProjectID));
    Result<wa::RefPtr> ref = ActorTestPeer::Ctx(b_->actor())->Spawn(props, "project-peer");
    ASSERT_TRUE(ref) << ref.error().Text();
    // on_start may still be running when Spawn returns. Without this wait a creation could reach
    // the project before it has registered the spawn call, and fail for a reason the test is not
    // about.
    ASSERT_TRUE(wt::Eventually([&] {
      wa::HandlerTablePtr table = b_->app()->HandlerTableFor(*ref);
      return table && table->Desc(kCallProjectSpawnAgent).has_value();
    }));
    domain::ProjectRef mount;
    mount.Name = "proj";
    mount.Path = dir_.path() + "/proj";
    mount.ActorID = std::string(kProjectID);
    mount.AppKind = std::move(app_kind);
    mount.System = system;
    // Hands over a list holding just this mount, so a second MountProject would replace the first.
    // It comes last, when the project can already answer.
    ActorTestPeer::SetMounts(b_->actor(), {mount});
  }

  // Kept apart from Create so that the tests that start a creation without waiting for it can send
  // the same request through InvokeAsCaller.
  zs::Any CreateReq(std::string kind, std::string project = "", std::string name = "") {
    domain::WorkspaceCreateAgentReq req;
    req.AgentKind = std::move(kind);
    req.ProjectID = std::move(project);
    req.DisplayName = std::move(name);
    return zs::Any(req);
  }
  // Waits for the reply, so it can't be used where the test thread itself has to act before the
  // creation can finish, such as moving a fake clock or releasing a held project.
  zb::Result<domain::AgentRef> Create(std::string kind, std::string project = "", std::string name = "") {
    return b_->Call<domain::AgentRef>("workspace.create_agent", CreateReq(kind, project, name), "admin");
  }
  // The key may be an entry's ID, such as "Live#0001", or its actor id; the load test uses both
  // forms.
  zb::Result<domain::AgentRef> Load(std::string key) {
    return b_->Call<domain::AgentRef>("workspace.load_agent", zs::Any(domain::WorkspaceLoadAgentReq{std::move(key)}),
                                      "admin");
  }
  // Tells whether an actor is really running, whatever LoadState says, and gives null if none is.
  // The id has to be well formed, as the parse is not checked.
  wa::RefPtr Live(const std::string& actor_id) {
    return ActorTestPeer::Ctx(b_->actor())->LookupID(*wendrel::id::Parse(actor_id));
  }
  // Returns a separate vector. Editing it changes nothing in the workspace until it is handed back
  // with SetAgents, which is how tests stage entries.
  std::vector<domain::AgentRef> Agents() { return ActorTestPeer::Agents(b_->actor()); }
  // Counts the events since boot, not since the last look. Events arrive after the call that
  // caused them, so wait with Eventually before comparing, or before taking a baseline.
  std::size_t Changed() { return b_->Events(kEventAgentsChanged).size(); }

  // A parent agent of the project, registered and live: it chooses its
  // children's slots (the kind's own, "p|<kind>", and a fast one) and makes
  // the workspace's child calls from its own context.
  wa::RefPtr SpawnParent() {
    // Replaces the registry with this one entry, so call SpawnParent before staging others. The
    // entry's actor id has to match the actor spawned below, and its project is the one the
    // children are then spawned on.
    ActorTestPeer::SetAgents(b_->actor(), {[] {
                               domain::AgentRef a;
                               a.ID = "lead#0001";
                               a.ActorID = std::string(kParentID);
                               a.ProjectID = std::string(kProjectID);
                               a.DisplayName = "Lead";
                               a.AgentKind = "coder";
                               a.LoadState = "loaded";
                               return a;
                             }()});
    auto setup = [kinds = slot_kinds_](wa::testing::ScriptedActor& a) {
      a.on_start = [kinds](const wa::ContextPtr& ctx) -> zb::Status {
        wt::MustRegister(ctx, agent::children::kCallResolveChildSlot,
                         [kinds](const wa::PureContextPtr&, agent::children::ResolveChildSlotReq req) {
                           // Recorded so that a test can show the parent was asked once for a
                           // child's kind, or was not asked at all when the request was refused.
                           kinds->Add(req.ChildKind);
                           agent::children::ResolveChildSlotResp resp;
                           // For the kind "explorer" this gives the slot "p|explorer", so a test
                           // can tell from the spawn request that the model came from the parent's
                           // answer for that very kind.
                           resp.Slot = *PinnedUnitSlotFromUnitString("p|" + req.ChildKind);
                           resp.Fast = *PinnedUnitSlotFromUnitString("p|fast");
                           // Read on each request and not when the parent starts, so a test can
                           // change the mode between two spawns of the same parent.
                           resp.PermissionMode = kinds->Mode();
                           return resp;
                         });
        wt::MustRegister(
            ctx, kCallForwardSpawn, [](const wa::PureContextPtr& c, domain::WorkspaceAgentSpawnByTypeReq req) {
              return ForwardToWorkspace<domain::WorkspaceAgentSpawnByTypeReq, domain::WorkspaceAgentSpawnByTypeResp>(
                  c, "workspace.agent_spawn_by_type", req);
            });
        wt::MustRegister(
            ctx, kCallForwardTerminate, [](const wa::PureContextPtr& c, domain::WorkspaceAgentTerminateReq req) {
              return ForwardToWorkspace<domain::WorkspaceAgentTerminateReq, domain::WorkspaceAgentTerminateResp>(
                  c, "workspace.agent_terminate", req);
            });
        return {};
      };
    };
    // The parent carries the agent role. Outside callers in the refusal tests use the same role,
    // so what sets them apart from the parent is their identity and not their rights.
    wa::Props props = wt::Scripted("parent", std::make_shared<wt::Journal>(), setup)
                          .WithID(*wendrel::id::Parse(kParentID))
                          .WithRole(std::string(policy::kRoleAgent));
    Result<wa::RefPtr> ref = ActorTestPeer::Ctx(b_->actor())->Spawn(props, "parent-peer");
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns one. Callers check for null instead.
    EXPECT_TRUE(ref) << ref.error().Text();
    if (!ref) return nullptr;
    EXPECT_TRUE(wt::Eventually([&] {
      wa::HandlerTablePtr table = b_->app()->HandlerTableFor(*ref);
      // Waits for the call that on_start registers last; once it is in the table, the two
      // registered before it are there too.
      return table && table->Desc(kCallForwardTerminate).has_value();
    }));
    return *ref;
  }
  // Builds a request that is valid as it stands, so that a test changes only the field it is
  // about. CallerAgentID names the parent, and the call must really come from that actor to be
  // accepted.
  domain::WorkspaceAgentSpawnByTypeReq SpawnReq(std::string kind, std::string tool_use) {
    domain::WorkspaceAgentSpawnByTypeReq req;
    req.AgentKind = std::move(kind);
    req.Description = "look around";
    req.Prompt = "find the parser";
    req.ParentTurnID = "turn-1";
    req.ParentStepID = "step-1";
    req.ToolUseID = std::move(tool_use);
    req.CallerAgentID = std::string(kParentID);
    req.MaxIterations = 7;
    return req;
  }
  // The pointer points into the given list, so the list has to outlive it. Passing Agents()
  // directly is fine only for a null check within the same expression.
  const domain::AgentRef* EntryOf(const std::vector<domain::AgentRef>& list, std::string_view id) {
    for (const auto& a : list) {
      // The test for an empty actor id keeps entries that were never loaded from matching a lookup
      // for an empty id.
      if (a.ID == id || (!a.ActorID.empty() && a.ActorID == id)) return &a;
    }
    return nullptr;
  }

  // What the parent was asked for, and the permission mode it answers with.
  struct Kinds {
    std::mutex mu;
    std::vector<std::string> asked;
    std::string mode;
    void Add(std::string k) {
      std::lock_guard lk(mu);
      asked.push_back(std::move(k));
    }
    std::vector<std::string> All() {
      std::lock_guard lk(mu);
      return asked;
    }
    void SetMode(std::string m) {
      std::lock_guard lk(mu);
      mode = std::move(m);
    }
    std::string Mode() {
      // Returns a copy made under the lock, since the test thread may set another mode while the
      // parent is answering.
      std::lock_guard lk(mu);
      return mode;
    }
  };
  std::shared_ptr<Kinds> slot_kinds_ = std::make_shared<Kinds>();
  std::shared_ptr<AgentLog> agents_ = std::make_shared<AgentLog>();
  std::shared_ptr<ProjectLog> projects_ = std::make_shared<ProjectLog>();
  std::unique_ptr<BootedWorkspace> b_;
};

// Makes a registry entry only and starts no actor. A given actor_id may name a live actor, one
// that is gone or nothing valid, which is what the load tests play on.
domain::AgentRef Entry(std::string id, std::string kind, std::string actor_id, std::string load_state,
                       std::string project = "") {
  domain::AgentRef a;
  a.ID = std::move(id);
  a.DisplayName = "Name";
  a.AgentKind = std::move(kind);
  a.ActorID = std::move(actor_id);
  a.LoadState = std::move(load_state);
  a.ProjectID = std::move(project);
  return a;
}

TEST_F(CreateTest, CreateRefusesInOrderBeforeAnythingIsWritten) {
  Boot({.counting = true});
  MountProject(Answer::kSpawn);
  // Unloaded and without an actor, yet it still blocks a second coordinator: the singleton rule
  // goes by the registry entry and not by a running agent. A coordinator asked for with a project
  // is refused for its scope first, even though this entry exists.
  ActorTestPeer::SetAgents(b_->actor(), {Entry("Boss#0001", "coordinator", "", "unloaded")});
  // A well-formed id that no mount has, so the refusal is about the missing project and not about
  // the id's format.
  const std::string other(32, 'c');
  struct Case {
    std::string kind, project, want;
  } cases[] = {
      {"nosuch", std::string(kProjectID), R"(unknown agent kind "nosuch")"},
      {"reviewer", std::string(kProjectID), R"(agent kind "reviewer" is not user-creatable)"},
      {"coder", "", "coder requires a project"},
      {"coordinator", std::string(kProjectID), "coordinator is a global agent and cannot be scoped to a project"},
      {"coordinator", "", "coordinator already exists (process-unique singleton)"},
      {"coder", other, fmt::format("project \"{}\" not found", other)},
  };
  // Taken after the registry has been staged, so that a later difference could only come from the
  // refused calls.
  const int saves = CountingBackend()->Saves(std::string(kWorkspaceID) + "/ragents");
  for (const Case& c : cases) {
    zb::Result<domain::AgentRef> r = Create(c.kind, c.project, "Ann");
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().Text(), "workspace.create_agent: " + c.want);
  }
  EXPECT_EQ(Agents().size(), 1u);
  EXPECT_EQ(Changed(), 0u);
  EXPECT_EQ(CountingBackend()->Saves(std::string(kWorkspaceID) + "/ragents"), saves);
  EXPECT_EQ(agents_->Built(), 0u);
  EXPECT_EQ(projects_->Requests(), 0u);

  // The system meta project is refused before the mount lookup.
  std::vector<domain::ProjectRef> mounts = ActorTestPeer::Mounts(b_->actor());
  // The same project and kind as a valid creation, with just this flag changed, so the refusal can
  // only come from the flag.
  mounts[0].System = true;
  ActorTestPeer::SetMounts(b_->actor(), mounts);
  zb::Result<domain::AgentRef> r = Create("coder", std::string(kProjectID), "Ann");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            R"(workspace.create_agent: agent kind "coder" is not available for the workspace project)");
}

TEST_F(CreateTest, GlobalAgentIsSpawnedAsTheWorkspacesChildCallingAsAgent) {
  Boot();
  // Set before the creation because the agent receives the mode as a build argument; it is checked
  // in built[0] below.
  ActorTestPeer::SetPrefOnly(b_->actor(), std::string(kPrefPermissionMode), "auto");
  zb::Result<domain::AgentRef> r = Create("coordinator", "", "Boss");
  ASSERT_TRUE(r) << r.error().Text();
  // The ID is the display name, a "#" and four hex digits, for example "Boss#01af". The actor id
  // is a separate value of 32 hex digits.
  EXPECT_THAT(r->ID, MatchesRegex("Boss#[0-9a-f]{4}"));
  EXPECT_EQ(r->LoadState, "loaded");
  EXPECT_EQ(r->Status, "active");
  EXPECT_EQ(r->LifecycleScope, "");
  EXPECT_THAT(r->ActorID, MatchesRegex("[0-9a-f]{32}"));
  {
    std::lock_guard lk(agents_->mu);
    ASSERT_EQ(agents_->built.size(), 1u);
    EXPECT_EQ(agents_->built[0].WorkspaceID, kWorkspaceID);
    EXPECT_EQ(agents_->built[0].AgentKind, "coordinator");
    EXPECT_EQ(agents_->built[0].DisplayName, "Boss");
    EXPECT_EQ(agents_->built[0].PermissionMode, "auto");
  }
  std::vector<domain::AgentRef> list = Agents();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ActorID, r->ActorID);
  EXPECT_TRUE(wt::Eventually([&] { return Changed() == 1; }));
  // The stored registry holds the new agent.
  auto stored = Decode<std::vector<domain::AgentRef>>(ReadFile(Doc("ragents")));
  // Read without waiting: by the time the creation is answered, the registry document must already
  // be on disk.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, r->ID);

  wa::RefPtr agent = Live(r->ActorID);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(wt::Eventually([&] {
    wa::HandlerTablePtr table = b_->app()->HandlerTableFor(agent);
    return table && table->Desc(kCallAskWho).has_value();
  }));
  // A role can't be read off the actor directly, so the agent makes a call that needs admin and
  // the refusal names the role it was made with. EndsWith leaves open what the forwarding puts in
  // front of that text.
  zb::Result<domain::AgentRef> asked = b_->Through<domain::AgentRef>(agent, kCallAskWho, zs::Any(wt::Who{}));
  ASSERT_FALSE(asked);
  EXPECT_THAT(asked.error().Text(), ::testing::EndsWith(R"(forbidden: requires admin role, got "agent")"));
  std::vector<wa::RefPtr> children = ActorTestPeer::Ctx(b_->actor())->Children();
  // Shows the parentage: a global agent is a direct child of the workspace, while a project's
  // agents are spawned by the project.
  EXPECT_TRUE(std::any_of(children.begin(), children.end(),
                          [&](const wa::RefPtr& c) { return c->ID().String() == r->ActorID; }));
}

TEST_F(CreateTest, ProjectAgentIsSpawnedByItsProjectWithOneIdPerCreation) {
  Boot();
  // The app kind matters here: the dev app kind is what adds kPluginDevBundle to the spawn
  // request. The load test mounts a project without a kind and expects no extra bundles.
  MountProject(Answer::kSpawn, std::string(kAppKindDevApp));
  zb::Result<domain::AgentRef> a = Create("coder", std::string(kProjectID), "Ann");
  // The same kind and display name twice, to show that the ID's suffix keeps the two apart.
  zb::Result<domain::AgentRef> b = Create("coder", std::string(kProjectID), "Ann");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE(a->ID, b->ID);
  EXPECT_EQ(a->LifecycleScope, "workflow");
  EXPECT_EQ(a->ProjectID, kProjectID);
  EXPECT_EQ(a->LoadState, "loaded");
  EXPECT_TRUE(Live(a->ActorID));
  // Held to the end of the test, because req below refers into the guarded vector. Calling
  // Requests() from here on would deadlock.
  std::lock_guard lk(projects_->mu);
  ASSERT_EQ(projects_->requests.size(), 2u);
  const domain::ProjectSpawnAgentReq& req = projects_->requests[0];
  EXPECT_EQ(req.SpawnName, a->ID);
  EXPECT_EQ(req.WorkspaceID, kWorkspaceID);
  EXPECT_EQ(req.DisplayName, "Ann");
  EXPECT_THAT(req.ExtraBundleIDs, ElementsAre(std::string(kPluginDevBundle)));
}

// The held list state shows a new agent whether anyone listens or not;
// a listener is also sent the new agent as a change, and reading the state
// twice takes no second version.
class CreateListStateTest : public CreateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CreateListStateTest, ACreateShowsInTheListStateWhetherOrNotAnyoneListens) {
  const bool listening = GetParam();
  // The flag decides whether the workspace has a listener for list state events, which is the one
  // difference between the two runs that matters.
  Boot({.watch_list_state = listening});
  MountProject(Answer::kSpawn);
  // The baseline for the version: the creation has to raise it in both runs, whether the state is
  // rebuilt at once or on the first read.
  const std::int32_t before = ActorTestPeer::ListState(b_->actor()).Version;
  zb::Result<domain::AgentRef> made = Create("coder", std::string(kProjectID), listening ? "Ann" : "Bob");
  ASSERT_TRUE(made) << made.error().Text();
  // Waits until the change has been announced, so that the check for staleness below is not made
  // too early.
  EXPECT_TRUE(wt::Eventually([&] { return Changed() >= 1; }));
  // Built at once only for a listener; else by the first read.
  EXPECT_EQ(ActorTestPeer::ListStateStale(b_->actor()), !listening);
  auto held = b_->Call<domain::WorkspaceAgentListState>("workspace.agent_list_state", zs::Any());
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_GT(held->Version, before);
  auto item = std::find_if(held->Items.begin(), held->Items.end(),
                           [&](const domain::AgentListItem& i) { return i.ID == made->ID; });
  ASSERT_NE(item, held->Items.end());
  EXPECT_EQ(item->LoadState, "loaded");
  EXPECT_EQ(item->ActorID, made->ActorID);
  auto again = b_->Call<domain::WorkspaceAgentListState>("workspace.agent_list_state", zs::Any());
  ASSERT_TRUE(again) << again.error().Text();
  // An equal version means the second read was served from the held state and did not count as a
  // change.
  EXPECT_EQ(again->Version, held->Version);
  if (listening) {
    ASSERT_TRUE(wt::Eventually([&] { return !b_->Events(kEventAgentListState).empty(); }));
    // The list only grew: the change carries the new agent alone.
    auto event = As<domain::WorkspaceAgentListStateEvent>(b_->Events(kEventAgentListState).back().Payload);
    EXPECT_FALSE(event.State.Full);
    // The event and the later reads agree on the version, so a listener can line up the changes it
    // is sent with a full state it has read.
    EXPECT_EQ(event.State.Version, held->Version);
    ASSERT_EQ(event.State.Items.size(), 1u);
    EXPECT_EQ(event.State.Items[0].ID, made->ID);
    EXPECT_EQ(event.State.Items[0].ActorID, made->ActorID);
  }
}

INSTANTIATE_TEST_SUITE_P(Listening, CreateListStateTest, ::testing::Bool());

TEST_F(CreateTest, APlaceholderStandsInWhileTheSpawnRunsAndASilentProjectLeavesNoTrace) {
  // With a fake clock the timeout passes only when the test says so, and the placeholder can be
  // examined for as long as needed.
  auto clock = std::make_shared<FakeClock>();
  Boot({.clock = clock});
  MountProject(Answer::kNever);
  // Started without waiting for the reply. Create would block this thread, which is the only one
  // that moves the clock, so the timeout would never come.
  wa::CallPtr call =
      b_->app()->InvokeAsCaller(nullptr, b_->app()->LookupService(kServiceName), "workspace.create_agent",
                                CreateReq("coder", std::string(kProjectID), "Ann"),
                                {{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}});
  // Once the project has the request, the placeholder must be in the registry and the spawn under
  // way. Looking earlier, the test could find an empty list.
  ASSERT_TRUE(wt::Eventually([&] { return projects_->Requests() == 1; }));
  std::vector<domain::AgentRef> list = Agents();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_THAT(list[0].ID, MatchesRegex("Ann#[0-9a-f]{4}"));
  EXPECT_EQ(list[0].LoadState, "loading");
  EXPECT_EQ(list[0].Status, "idle");
  EXPECT_EQ(list[0].ProjectID, kProjectID);

  // Moves the clock by exactly the limit, which is the 15s named in the error.
  clock->Advance(kProjectSpawnTimeout);
  zb::Result<domain::AgentRef> r = ReplyAs<domain::AgentRef>(call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "workspace.create_agent: spawnAgentViaProject: project.spawn_agent failed: timed out after 15s (project "
            "actor did not answer project.spawn_agent in time)");
  EXPECT_TRUE(Agents().empty());
  // No event for the placeholder or for its removal: listeners never hear of an agent that did not
  // come to be.
  EXPECT_EQ(Changed(), 0u);
}

TEST_F(CreateTest, AProjectClosingTheCallWithoutAReplyIsReadable) {
  Boot();
  // The project takes the request and ends the call at once. Unlike the timeout, this needs no
  // clock, and the error must name the missing reply.
  MountProject(Answer::kClose);
  zb::Result<domain::AgentRef> r = Create("coder", std::string(kProjectID), "Ann");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "workspace.create_agent: spawnAgentViaProject: project.spawn_agent failed: target closed the call stream "
            "without a reply");
  EXPECT_TRUE(Agents().empty());
}

TEST_F(CreateTest, CompactionPolicyIsTheRequestsElseTheKinds) {
  Boot();
  domain::WorkspaceCreateAgentReq req;
  req.AgentKind = "coordinator";
  req.DisplayName = "Boss";
  // The optional has to hold a value before Strategy can be set. Both the reply and the registry
  // entry are checked, as either could lose the policy without the other.
  req.CompactionPolicy = domain::CompactionPolicy{};
  req.CompactionPolicy->Strategy = "asked";
  zb::Result<domain::AgentRef> r = b_->Call<domain::AgentRef>("workspace.create_agent", zs::Any(req), "admin");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->CompactionPolicy);
  EXPECT_EQ(r->CompactionPolicy->Strategy, "asked");
  ASSERT_TRUE(Agents()[0].CompactionPolicy);
  EXPECT_EQ(Agents()[0].CompactionPolicy->Strategy, "asked");
}

TEST_F(CreateTest, LoadFindsOneEntryByAgentOrActorIdAndSpawnsOnlyWhatIsNotLive) {
  Boot();
  wa::RefPtr peer = b_->SpawnPeer("dddddddddddddddddddddddddddddddd");
  const std::string recorded(32, 'e');
  // The states contradict the actors on purpose. "Live#0001" says "error" though its actor runs,
  // and "Gone#0002" says "loaded" though nothing runs under its id. "Bad#0003" has an id that
  // can't be parsed. Later checks use the index, where Agents()[2] is "Bad#0003", so keep the
  // order.
  ActorTestPeer::SetAgents(b_->actor(), {
                                            Entry("Live#0001", "coordinator", peer->ID().String(), "error"),
                                            Entry("Gone#0002", "coordinator", recorded, "loaded"),
                                            Entry("Bad#0003", "coordinator", "not-an-id", "unloaded"),
                                            Entry("Dying#0004", "coordinator", "", "unloaded"),
                                        });
  // A live actor: loaded without a spawn, found by its actor id.
  zb::Result<domain::AgentRef> live = Load(peer->ID().String());
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->ID, "Live#0001");
  EXPECT_EQ(live->LoadState, "loaded");
  EXPECT_EQ(agents_->Built(), 0u);
  // The one event is for the entry's change from "error" to "loaded"; no actor was built for it.
  ASSERT_TRUE(wt::Eventually([&] { return Changed() == 1; }));
  // Loaded again: unchanged, nothing emitted.
  ASSERT_TRUE(Load("Live#0001"));
  EXPECT_EQ(Changed(), 1u);

  // "loaded" whose actor is gone is spawned again under its recorded id.
  zb::Result<domain::AgentRef> reloaded = Load("Gone#0002");
  ASSERT_TRUE(reloaded) << reloaded.error().Text();
  EXPECT_EQ(reloaded->ActorID, recorded);
  EXPECT_EQ(agents_->Built(), 1u);
  EXPECT_TRUE(Live(recorded));

  // The reload's event has to be in before the baseline below is taken. Arriving later, it would
  // be counted as the event of the failed load.
  ASSERT_TRUE(wt::Eventually([&] { return Changed() == 2; }));

  // A failed spawn leaves "error" and says so.
  const std::size_t before = Changed();
  zb::Result<domain::AgentRef> bad = Load("Bad#0003");
  ASSERT_FALSE(bad);
  EXPECT_THAT(
      bad.error().Text(),
      ::testing::StartsWith(
          R"(workspace.load_agent: spawn agent "Bad#0003" failed: spawnGlobalAgent: invalid ActorId "not-an-id": )"));
  // The entry stays in the registry with its failure visible, unlike a failed creation, whose
  // placeholder is removed.
  EXPECT_EQ(Agents()[2].LoadState, "error");
  EXPECT_TRUE(wt::Eventually([&] { return Changed() == before + 1; }));

  zb::Result<domain::AgentRef> missing = Load("Nobody#0000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), R"(workspace.load_agent: agent "Nobody#0000" not found)");
}

TEST_F(CreateTest, LoadRefusesAnAgentBeingDeleted) {
  Boot();
  domain::AgentRef dying = Entry("Dying#0004", "coordinator", "", "unloaded");
  // The mark alone blocks the load: the entry is otherwise one that could be spawned, and Built()
  // shows that the factory was not even reached.
  dying.DeletionStatus = "deleting";
  ActorTestPeer::SetAgents(b_->actor(), {dying});
  zb::Result<domain::AgentRef> r = Load("Dying#0004");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(workspace.load_agent: agent "Dying#0004" is being deleted)");
  EXPECT_EQ(agents_->Built(), 0u);
}

TEST_F(CreateTest, LoadOfAProjectAgentSpawnsThroughItsProjectUnderTheRecordedId) {
  Boot();
  MountProject(Answer::kSpawn);
  const std::string recorded(32, 'f');
  domain::AgentRef a = Entry("Ann#0001", "coder", recorded, "unloaded", std::string(kProjectID));
  // The parent has to travel with the spawn request, as the project starts the agent from the
  // request and not from the registry entry.
  a.ParentAgentID = "parent";
  ActorTestPeer::SetAgents(b_->actor(), {a});
  zb::Result<domain::AgentRef> r = Load("Ann#0001");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ActorID, recorded);
  EXPECT_EQ(r->LoadState, "loaded");
  std::lock_guard lk(projects_->mu);
  ASSERT_EQ(projects_->requests.size(), 1u);
  EXPECT_EQ(projects_->requests[0].ActorID, recorded);
  EXPECT_EQ(projects_->requests[0].ParentAgentID, "parent");
  EXPECT_TRUE(projects_->requests[0].ExtraBundleIDs.empty());
}

TEST_F(CreateTest, UpdateChangesTheRegistryAndConfiguresOnlyALiveAgent) {
  Boot();
  zb::Result<domain::AgentRef> made = Create("coordinator", "", "Boss");
  ASSERT_TRUE(made) << made.error().Text();
  domain::AgentRef idle = Entry("Idle#0001", "coder", "", "unloaded", std::string(kProjectID));
  // Given a model slot so that the update can be seen to clear it. The request below sets no
  // Primary, and an update takes that as "none", not as "leave it alone".
  idle.Primary = *PinnedUnitSlotFromUnitString("p|m");
  std::vector<domain::AgentRef> list = Agents();
  list.push_back(idle);
  ActorTestPeer::SetAgents(b_->actor(), list);

  domain::WorkspaceUpdateAgentReq req;
  req.AgentID = "Idle#0001";
  req.DisplayName = "Renamed";
  zb::Result<domain::AgentRef> r = b_->Call<domain::AgentRef>("workspace.update_agent", zs::Any(req), "admin");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->DisplayName, "Renamed");
  EXPECT_FALSE(r->Primary);  // an absent slot clears the entry's

  req.AgentID = made->ID;
  req.Title = "A title";
  ASSERT_TRUE(b_->Call<domain::AgentRef>("workspace.update_agent", zs::Any(req), "admin"));
  // The configure call reaches the agent after the update has been answered. Exactly one is
  // expected: the earlier update of "Idle#0001", which has no actor, must not have led to any.
  ASSERT_TRUE(wt::Eventually([&] {
    std::lock_guard lk(agents_->mu);
    return agents_->configures.size() == 1;
  }));
  {
    std::lock_guard lk(agents_->mu);
    EXPECT_EQ(agents_->configures[0], std::make_pair(made->ActorID, std::string("A title")));
  }

  zb::Result<domain::AgentRef> forbidden = b_->Call<domain::AgentRef>("workspace.update_agent", zs::Any(req), "agent");
  ASSERT_FALSE(forbidden);
  // This text lacks the "workspace.update_agent: " prefix that the next error has: the role is
  // refused before the method itself runs.
  EXPECT_EQ(forbidden.error().Text(), R"(forbidden: requires admin role, got "agent")");
  req.AgentID = "Nobody#0000";
  zb::Result<domain::AgentRef> missing = b_->Call<domain::AgentRef>("workspace.update_agent", zs::Any(req), "admin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), R"(workspace.update_agent: agent "Nobody#0000" not found)");
}

// On a disk that refuses writes, a creation or a rename fails with the
// store's error and leaves the registry as it is on disk: nothing is
// answered done that the next start would not have.
TEST_F(CreateTest, ACreationOrRenameThatCannotBeSavedFailsWithTheStoresError) {
  // FailingSaves works on the counting backend, so the option is needed even though no saves are
  // counted here.
  Boot({.counting = true});
  MountProject(Answer::kSpawn);
  // Created while saves still work, so that the registry has a stored entry which the failures
  // below must leave untouched.
  zb::Result<domain::AgentRef> kept = Create("coder", std::string(kProjectID), "Ann");
  ASSERT_TRUE(kept) << kept.error().Text();
  constexpr std::string_view kFull = "write ragents.json: No space left on device";
  FailingSaves failing(CountingBackend(), kFull);

  zb::Result<domain::AgentRef> made = Create("coder", std::string(kProjectID), "Bob");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), fmt::format("workspace.create_agent: the change could not be saved: {}", kFull));
  // The project would have spawned Bob's agent without trouble; it is the failed save alone that
  // takes the entry back out.
  ASSERT_EQ(Agents().size(), 1u);
  EXPECT_EQ(Agents()[0].ID, kept->ID);

  domain::WorkspaceUpdateAgentReq req;
  req.AgentID = kept->ID;
  req.DisplayName = "Renamed";
  zb::Result<domain::AgentRef> renamed = b_->Call<domain::AgentRef>("workspace.update_agent", zs::Any(req), "admin");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().Text(), fmt::format("workspace.update_agent: the change could not be saved: {}", kFull));
  // The old name shows that the change in memory was undone as well, so the running workspace and
  // the stored registry do not drift apart.
  EXPECT_EQ(Agents()[0].DisplayName, "Ann");
  {
    std::lock_guard lk(agents_->mu);
    EXPECT_TRUE(agents_->configures.empty()) << "the live agent never saw the unsaved change";
  }
}

// A creation the disk refused is taken back with its agent, whose own final
// save fails on that disk too: nothing of it is left to be reported unsaved
// at the program's stop, once the disk takes writes again.
TEST_F(CreateTest, ACreationTakenBackLeavesNoUnsavedAgentBehind) {
  Boot({.counting = true});
  constexpr std::string_view kFull = "write ragents.json: No space left on device";
  {
    std::lock_guard lk(agents_->mu);
    // Has to be set before the creation, because the agent reads it when it is destroyed, which
    // may happen before Create returns here.
    agents_->unsaved_on_destroy = std::string(kFull);
  }
  {
    // Lives only for this block, so that saves work again when the leftovers are checked. The
    // creation must fail inside it, or there would be no agent to take back.
    FailingSaves failing(CountingBackend(), kFull);
    ASSERT_FALSE(Create("coordinator", "", "Bob"));
  }
  std::vector<std::string> destroyed;
  ASSERT_TRUE(wt::Eventually([&] {
    std::lock_guard lk(agents_->mu);
    // Copied under the lock, so the id can be used below without holding it. The agent is
    // destroyed in the background, hence the polling.
    destroyed = agents_->destroyed;
    return destroyed.size() == 1;
  })) << "the taken-back agent is destroyed";
  // Looks for this agent's owner key and does not ask for an empty list, as persist::Unsaved() is
  // not limited to one agent and other entries would not concern this test.
  for (const auto& [owner, cause] : persist::Unsaved()) EXPECT_NE(owner, agent::UnsavedOwner(destroyed[0])) << cause;
}

TEST_F(CreateTest, AnAppSlotKeepsOneAgentReboundOnEveryRequest) {
  Boot();
  domain::WorkspaceCreateAppAgentReq req;
  // Slot is left empty, which means the slot "default", as the registry entry shows. The ID is
  // built from the app id, as in "notes#01af".
  req.AppID = "notes";
  req.Model = "p|m";
  zb::Result<domain::WorkspaceEnsureAppAgentResp> first =
      b_->Call<domain::WorkspaceEnsureAppAgentResp>("workspace.create_app_agent", zs::Any(req), "system");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Created);
  EXPECT_THAT(first->AgentID, MatchesRegex("notes#[0-9a-f]{4}"));
  std::vector<domain::AgentRef> list = Agents();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].AgentKind, "plugin");
  EXPECT_EQ(list[0].BoundAppSlot, "default");
  EXPECT_TRUE(ModelSlotsEqual(list[0].Primary, PinnedUnitSlotFromUnitString("p|m")));

  // Naming "default" outright must find the agent made with an empty slot. The second request also
  // drops the model, which clears the entry's Primary and does not keep the old "p|m".
  req.Slot = "default";
  req.Model.clear();
  zb::Result<domain::WorkspaceEnsureAppAgentResp> again =
      b_->Call<domain::WorkspaceEnsureAppAgentResp>("workspace.create_app_agent", zs::Any(req), "admin");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->AgentID, first->AgentID);
  EXPECT_EQ(again->ActorID, first->ActorID);
  EXPECT_FALSE(Agents()[0].Primary);
  EXPECT_EQ(agents_->Built(), 1u);
  // Both requests bind: the first one after building the agent, the second on the agent that was
  // already running. Both reach the same actor, and only one was built.
  ASSERT_TRUE(wt::Eventually([&] {
    std::lock_guard lk(agents_->mu);
    return agents_->binds.size() == 2;
  }));
  {
    std::lock_guard lk(agents_->mu);
    EXPECT_EQ(agents_->binds[1], std::make_pair(first->ActorID, std::string("notes")));
  }

  zb::Result<domain::WorkspaceEnsureAppAgentResp> forbidden =
      b_->Call<domain::WorkspaceEnsureAppAgentResp>("workspace.create_app_agent", zs::Any(req), "developer");
  // The request is the one admin was just allowed to make, so the developer role is the only
  // reason for the refusal.
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().Text(), R"(forbidden: requires system or admin role, got "developer")");
  req.AppID.clear();
  zb::Result<domain::WorkspaceEnsureAppAgentResp> no_app =
      b_->Call<domain::WorkspaceEnsureAppAgentResp>("workspace.create_app_agent", zs::Any(req), "system");
  ASSERT_FALSE(no_app);
  EXPECT_EQ(no_app.error().Text(), "workspace.create_app_agent: AppId is required");
}

TEST_F(CreateTest, DeleteRefusesBuiltInAgentsAndTakesTheSubtreeWithIt) {
  Boot();
  zb::Result<domain::AgentRef> boss = Create("coordinator", "", "Boss");
  ASSERT_TRUE(boss) << boss.error().Text();
  domain::AgentRef child = Entry("Kid#0001", "coder", "", "unloaded", std::string(kProjectID));
  // The link to a parent holds its actor id, not its ID. With "Boss#..." here, the child would not
  // be found as part of the subtree.
  child.ParentAgentID = boss->ActorID;
  domain::AgentRef app = Entry("notes#0002", "plugin", "", "unloaded");
  app.BoundAppID = "notes";
  app.BoundAppSlot = "default";
  std::vector<domain::AgentRef> list = Agents();
  list.push_back(child);
  list.push_back(app);
  // Together with the app agent this covers both ways of being built-in: bound to an app, or of a
  // kind that users can't create.
  list.push_back(Entry("Rev#0003", "reviewer", "", "unloaded"));
  ActorTestPeer::SetAgents(b_->actor(), list);

  struct Case {
    std::string id, want;
  } cases[] = {
      {"notes#0002", R"(agent "notes#0002" is built-in and cannot be deleted (kind="plugin", boundAppId="notes"))"},
      {"Rev#0003", R"(agent "Rev#0003" is built-in and cannot be deleted (kind="reviewer", boundAppId=""))"},
      {"Nobody#0000", R"(agent "Nobody#0000" not found)"},
  };
  for (const Case& c : cases) {
    zb::Result<domain::AgentRef> r =
        b_->Call<domain::AgentRef>("workspace.delete_agent", zs::Any(domain::WorkspaceDeleteAgentReq{c.id}), "admin");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Text(), "workspace.delete_agent: " + c.want);
  }
  EXPECT_EQ(Agents().size(), 4u);

  zb::Result<domain::AgentRef> gone =
      b_->Call<domain::AgentRef>("workspace.delete_agent", zs::Any(domain::WorkspaceDeleteAgentReq{boss->ID}), "admin");
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->ID, boss->ID);
  // Four entries less the boss and its child leave two. The child had no actor, so the subtree is
  // taken from the registry links and not from the running actors. The other entries keep their
  // order.
  ASSERT_TRUE(wt::Eventually([&] { return Agents().size() == 2; }));
  EXPECT_EQ(Agents()[0].ID, "notes#0002");
  EXPECT_EQ(Agents()[1].ID, "Rev#0003");
  EXPECT_TRUE(wt::Eventually([&] { return Live(boss->ActorID) == nullptr; }));
}

TEST_F(CreateTest, RemovingAnAppTakesTheAgentsOfEverySlot) {
  Boot();
  domain::WorkspaceCreateAppAgentReq req;
  req.AppID = "notes";
  ASSERT_TRUE(b_->Call<domain::WorkspaceEnsureAppAgentResp>("workspace.create_app_agent", zs::Any(req), "system"));
  req.Slot = "second";
  ASSERT_TRUE(b_->Call<domain::WorkspaceEnsureAppAgentResp>("workspace.create_app_agent", zs::Any(req), "system"));
  // Slot still holds "second", so "other" gets an agent in a slot of the same name as one of
  // "notes". It has to survive the removal, which goes by app and not by slot.
  req.AppID = "other";
  ASSERT_TRUE(b_->Call<domain::WorkspaceEnsureAppAgentResp>("workspace.create_app_agent", zs::Any(req), "system"));
  ASSERT_EQ(Agents().size(), 3u);

  auto remove = [&](std::string app, std::string role) {
    return b_->Call<domain::AgentRef>("workspace.remove_app_agent",
                                      zs::Any(domain::WorkspaceRemoveAppAgentReq{std::move(app)}), role);
  };
  ASSERT_TRUE(remove("notes", "system"));
  // The teardown runs in the background.
  ASSERT_TRUE(wt::Eventually([&] { return Agents().size() == 1; }));
  EXPECT_EQ(Agents()[0].BoundAppID, "other");
  // Removing an app that has no agents succeeds, so a caller need not know whether the app ever
  // had one.
  EXPECT_TRUE(remove("nothing-bound", "admin"));
  zb::Result<domain::AgentRef> forbidden = remove("other", "developer");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().Text(), R"(forbidden: requires system or admin role, got "developer")");
  zb::Result<domain::AgentRef> empty = remove("", "system");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "workspace.remove_app_agent: AppId is required");
}

TEST_F(CreateTest, ACreationWhoseEntryWasMarkedMeanwhileTakesItsNewActorWithIt) {
  Boot();
  MountProject(Answer::kHold);
  // Sent without waiting, because the creation can't finish until this thread releases the
  // project.
  wa::CallPtr call =
      b_->app()->InvokeAsCaller(nullptr, b_->app()->LookupService(kServiceName), "workspace.create_agent",
                                CreateReq("coder", std::string(kProjectID), "Ann"),
                                {{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}});
  ASSERT_TRUE(wt::Eventually([&] { return projects_->Requests() == 1; }));
  std::vector<domain::AgentRef> list = Agents();
  ASSERT_EQ(list.size(), 1u);
  // Marks the placeholder while the spawn is still held. This has to happen before the release;
  // otherwise the creation could complete first and succeed.
  list[0].DeletionStatus = "deleting";
  ActorTestPeer::SetAgents(b_->actor(), list);
  projects_->release.Notify();
  zb::Result<domain::AgentRef> r = ReplyAs<domain::AgentRef>(call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            fmt::format("workspace.create_agent: agent \"{}\" was deleted while it was being created", list[0].ID));
  std::string spawned;
  {
    std::lock_guard lk(projects_->mu);
    spawned = projects_->spawned;
  }
  ASSERT_FALSE(spawned.empty());
  // By then the project has a running agent whose entry is condemned. Without this step it would
  // live on with nothing in the registry pointing to it.
  EXPECT_TRUE(wt::Eventually([&] { return Live(spawned) == nullptr; }));
}

TEST_F(CreateTest, ADelegatedChildRunsOnTheCallersProjectUnderItsParent) {
  Boot();
  MountProject(Answer::kSpawn);
  wa::RefPtr parent = SpawnParent();
  ASSERT_TRUE(parent);

  auto got = b_->Through<domain::WorkspaceAgentSpawnByTypeResp>(parent, kCallForwardSpawn, SpawnReq("explorer", "tu1"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(slot_kinds_->All(), (std::vector<std::string>{"explorer"}));
  ASSERT_EQ(projects_->Requests(), 1u);
  // Read without the lock: the spawn has been answered, so the handler is done writing and no
  // other request is on its way.
  const domain::ProjectSpawnAgentReq sent = projects_->requests[0];
  EXPECT_EQ(got->ChildActorID, projects_->spawned);
  // Built from the kind, a running number and the tool use id. The number is not counted per kind:
  // the reviewer below is the first of its kind and still becomes "reviewer-2-tu2".
  EXPECT_EQ(sent.SpawnName, "explorer-1-tu1");
  EXPECT_EQ(sent.AgentKind, "explorer");
  EXPECT_EQ(sent.WorkspaceID, kWorkspaceID);
  EXPECT_EQ(sent.ParentAgentID, kParentID);
  EXPECT_TRUE(ModelSlotsEqual(sent.Primary, PinnedUnitSlotFromUnitString("p|explorer")));
  EXPECT_TRUE(ModelSlotsEqual(sent.Fast, PinnedUnitSlotFromUnitString("p|fast")));
  EXPECT_FALSE(sent.Execution);  // the parent has none
  ASSERT_TRUE(sent.ChildConfig);
  EXPECT_EQ(sent.ChildConfig->ParentActorID, kParentID);
  EXPECT_EQ(sent.ChildConfig->ParentTurnID, "turn-1");
  EXPECT_EQ(sent.ChildConfig->ParentStepID, "step-1");
  EXPECT_EQ(sent.ChildConfig->ParentToolUseID, "tu1");
  EXPECT_EQ(sent.ChildConfig->Task, "look around");
  EXPECT_EQ(sent.ChildConfig->Prompt, "find the parser");
  EXPECT_EQ(sent.ChildConfig->MaxIterations, 7);

  // Kept in a variable because child points into it.
  const std::vector<domain::AgentRef> registry = Agents();
  const domain::AgentRef* child = EntryOf(registry, "explorer-1-tu1");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->ActorID, got->ChildActorID);
  // Listed under the name it gave itself, not its kind's.
  EXPECT_EQ(child->DisplayName, kOwnName);
  EXPECT_EQ(got->DisplayName, kOwnName);
  EXPECT_EQ(child->ParentAgentID, kParentID);
  EXPECT_EQ(child->ProjectID, kProjectID);
  EXPECT_EQ(child->LoadState, "loaded");
  // The parent finds it among its own children.
  domain::WorkspaceListAgentsReq mine;
  // Both fields are needed: ChildrenOnly turns the filter on, and CallerAgentID says whose
  // children are meant.
  mine.ChildrenOnly = true;
  mine.CallerAgentID = std::string(kParentID);
  auto listed = b_->Call<domain::AgentRefListResp>("workspace.list_agents", mine);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Items.size(), 1u);
  EXPECT_EQ(listed->Items[0].ID, "explorer-1-tu1");

  // A reviewer's prompt is the review prompt around the goal; the plan card
  // the project cannot hand over is a note in its place.
  auto review_req = SpawnReq("reviewer", "tu2");
  review_req.Prompt = "the parser is fixed";
  // The scripted project registers no call for plan cards, so the workspace can't fetch this one.
  // The spawn still has to succeed, with a note in the prompt that names the plan.
  review_req.PlanEvidence = {"plan-1"};
  auto reviewer = b_->Through<domain::WorkspaceAgentSpawnByTypeResp>(parent, kCallForwardSpawn, review_req);
  ASSERT_TRUE(reviewer) << reviewer.error().Text();
  ASSERT_EQ(projects_->Requests(), 2u);
  const std::string prompt = projects_->requests[1].ChildConfig->Prompt;
  EXPECT_TRUE(prompt.starts_with(agentkit::GoalReviewPrompt)) << prompt;
  EXPECT_THAT(prompt, ::testing::HasSubstr("\n\n## Goal\nthe parser is fixed\n\n## Plans (reference only)\n\n### Plan "
                                           "1\n[plan card \"plan-1\" unavailable: "));
  EXPECT_EQ(projects_->requests[1].SpawnName, "reviewer-2-tu2");
}

TEST_F(CreateTest, ADelegatedChildAsksAsItsParentDoesWhateverNewAgentsStartIn) {
  Boot();
  MountProject(Answer::kSpawn);
  // Chosen to differ from each mode the parent reports below, so that a child taking its mode from
  // the preference would fail in every case.
  ActorTestPeer::SetPrefOnly(b_->actor(), std::string(kPrefPermissionMode), "yolo");
  wa::RefPtr parent = SpawnParent();
  ASSERT_TRUE(parent);
  struct Case {
    std::string parent_mode, child_mode;
  } cases[] = {
      {"permission", "permission"},
      {"auto", "auto"},
      // A parent that does not say: the child asks.
      {"", ""},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    slot_kinds_->SetMode(c.parent_mode);
    auto got = b_->Through<domain::WorkspaceAgentSpawnByTypeResp>(parent, kCallForwardSpawn,
                                                                  SpawnReq("general", fmt::format("tu{}", n)));
    ASSERT_TRUE(got) << got.error().Text();
    // The request for n == 0 uses "tu0"; the increment then gives the expected count of 1 and, as
    // n - 1, the index of that request. gtest evaluates the argument once, so n moves one step per
    // case.
    ASSERT_EQ(projects_->Requests(), ++n);
    // Taken only now, because Requests() in the line above locks the same mutex.
    std::lock_guard lk(projects_->mu);
    EXPECT_EQ(projects_->requests[n - 1].PermissionMode, c.child_mode) << c.parent_mode;
  }
}

TEST_F(CreateTest, ASpawnByTypeIsRefusedBeforeAnythingIsAskedOrWritten) {
  Boot();
  MountProject(Answer::kSpawn);
  wa::RefPtr parent = SpawnParent();
  ASSERT_TRUE(parent);
  const std::string other(32, 'e');
  // Each case spoils one thing in an otherwise valid request. The last one leaves the request as
  // it is and changes only who sends it, with the agent role and the parent's id in place:
  // claiming an id is not enough, the call must come from that actor.
  const struct {
    std::string name;
    std::function<void(domain::WorkspaceAgentSpawnByTypeReq&)> change;
    bool from_outside;
    std::string error;
  } cases[] = {
      {"unknown kind", [](auto& r) { r.AgentKind = "nope"; }, false,
       R"(workspace.agent_spawn_by_type: unknown agent kind "nope")"},
      {"blank description", [](auto& r) { r.Description = "  "; }, false,
       "workspace.agent_spawn_by_type: Description is required"},
      {"no caller id", [](auto& r) { r.CallerAgentID.clear(); }, false,
       "workspace.agent_spawn_by_type: CallerAgentId is required"},
      {"another agent's id", [&](auto& r) { r.CallerAgentID = other; }, false,
       fmt::format("workspace.agent_spawn_by_type: caller {} is not agent {}", kParentID, other)},
      {"not from the agent", [](auto&) {}, true, fmt::format(" is not agent {}", kParentID)},
  };
  for (const auto& c : cases) {
    // Made afresh for each case, so that one case's change does not carry over into the next.
    domain::WorkspaceAgentSpawnByTypeReq req = SpawnReq("explorer", "tu1");
    c.change(req);
    auto got = c.from_outside ? b_->Call<domain::WorkspaceAgentSpawnByTypeResp>("workspace.agent_spawn_by_type", req,
                                                                                policy::kRoleAgent)
                              : b_->Through<domain::WorkspaceAgentSpawnByTypeResp>(parent, kCallForwardSpawn, req);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(c.error)) << c.name;
  }
  // The three checks cover the steps of a spawn in turn: the parent was not asked for a slot, the
  // project got no request, and the registry holds the parent's entry alone.
  EXPECT_TRUE(slot_kinds_->All().empty());
  EXPECT_EQ(projects_->Requests(), 0u);
  EXPECT_EQ(Agents().size(), 1u);
}

TEST_F(CreateTest, AnAgentIsTerminatedWithItsSubtreeByItselfOrItsParentOnly) {
  Boot();
  MountProject(Answer::kSpawn);
  wa::RefPtr parent = SpawnParent();
  ASSERT_TRUE(parent);
  auto first =
      b_->Through<domain::WorkspaceAgentSpawnByTypeResp>(parent, kCallForwardSpawn, SpawnReq("general", "tu1"));
  ASSERT_TRUE(first) << first.error().Text();
  // A grandchild known only to the registry goes with its parent.
  {
    std::vector<domain::AgentRef> all = Agents();
    domain::AgentRef grandchild = Entry("g#1", "general", "", "unloaded", std::string(kProjectID));
    // Links to the child by its actor id. The entry has no actor of its own, so it can only
    // disappear if the termination follows the registry.
    grandchild.ParentAgentID = first->ChildActorID;
    all.push_back(grandchild);
    ActorTestPeer::SetAgents(b_->actor(), all);
  }
  domain::WorkspaceAgentTerminateReq req;
  req.AgentActorID = first->ChildActorID;

  // Neither a stranger nor an unknown agent.
  auto stranger = b_->Call<domain::WorkspaceAgentTerminateResp>("workspace.agent_terminate", req, policy::kRoleAgent);
  ASSERT_FALSE(stranger);
  EXPECT_THAT(
      stranger.error().Text(),
      ::testing::MatchesRegex(fmt::format(
          R"(workspace\.agent_terminate: caller [0-9a-f]{{32}} may not terminate agent "{}")", first->ChildActorID)));
  domain::WorkspaceAgentTerminateReq unknown;
  unknown.AgentActorID = "zzz";
  auto missing = b_->Through<domain::WorkspaceAgentTerminateResp>(parent, kCallForwardTerminate, unknown);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), ::testing::HasSubstr(R"(workspace.agent_terminate: agent "zzz" not found)"));
  // The parent, its child and the grandchild: neither refused call has removed anything.
  EXPECT_EQ(Agents().size(), 3u);

  // The parent removes its child and the grandchild.
  auto by_parent = b_->Through<domain::WorkspaceAgentTerminateResp>(parent, kCallForwardTerminate, req);
  ASSERT_TRUE(by_parent) << by_parent.error().Text();
  EXPECT_TRUE(wt::Eventually([&] { return EntryOf(Agents(), first->ChildActorID) == nullptr; }));
  EXPECT_TRUE(wt::Eventually([&] { return EntryOf(Agents(), "g#1") == nullptr; }));
  EXPECT_TRUE(wt::Eventually([&] { return Live(first->ChildActorID) == nullptr; }));

  // A child removes itself.
  auto second =
      b_->Through<domain::WorkspaceAgentSpawnByTypeResp>(parent, kCallForwardSpawn, SpawnReq("general", "tu2"));
  ASSERT_TRUE(second) << second.error().Text();
  wa::RefPtr child = Live(second->ChildActorID);
  ASSERT_TRUE(child);
  domain::WorkspaceAgentTerminateReq self;
  self.AgentActorID = second->ChildActorID;
  // The reply to this call is ignored, since the agent carrying it is the one being stopped and
  // may be gone before the answer gets through. What counts is that the entry and the actor
  // disappear.
  self.CallerAgentID = second->ChildActorID;
  (void)b_->Through<domain::WorkspaceAgentTerminateResp>(child, kCallForwardTerminate, self);
  EXPECT_TRUE(wt::Eventually([&] { return EntryOf(Agents(), second->ChildActorID) == nullptr; }));
  EXPECT_TRUE(wt::Eventually([&] { return Live(second->ChildActorID) == nullptr; }));
  EXPECT_EQ(Agents().size(), 1u);
}

TEST(ExplainSpawnFailure, ReadsTheCallsOwnContext) {
  FakeClock clock;
  // One context for each state a failed spawn can find: past its deadline, cancelled, and still
  // running. The error text depends on the context together with the error, so the states are
  // prepared before the cases are run.
  auto [timed, cancel_timed] = wc::WithTimeout(wc::Background(), kProjectSpawnTimeout, clock);
  auto [cancelled, cancel] = wc::WithCancel(wc::Background());
  auto [running, cancel_running] = wc::WithCancel(wc::Background());
  clock.Advance(kProjectSpawnTimeout);
  cancel();
  const zb::Error other("boom");
  struct Case {
    // The pairs matter. kCanceled reads as a shutdown only if the call's own context was
    // cancelled; on a running context it stays "context canceled". In the same way "boom" passes
    // through unchanged even though its context has timed out.
    wc::ContextPtr ctx;
    zb::Error err;
    std::string want;
  } cases[] = {
      {timed, wc::kDeadlineExceeded, "timed out after 15s (project actor did not answer project.spawn_agent in time)"},
      {cancelled, wc::kCanceled, "cancelled (workspace lifecycle shutting down)"},
      {running, zb::kEOF, "target closed the call stream without a reply"},
      {running, wc::kCanceled, "context canceled"},
      {timed, other, "boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExplainSpawnFailure(c.ctx, c.err).Text(), c.want) << c.want;
  // Released only after the loop: cancelling the running context earlier would turn it into a
  // second cancelled one and change what its cases expect.
  cancel_timed();
  cancel_running();
}

}  // namespace
}  // namespace quillnest::workspace
