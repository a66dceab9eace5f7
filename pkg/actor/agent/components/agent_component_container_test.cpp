// The components through the running agent: its registered calls in a
// container, with the real embedded cards, a fake workspace, a fake parent
// project (the agent is its child) and a fake app manager.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/components/errors.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/actor/agent/testing/client_call.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/agentkit/card_assets.h"
#include "pkg/domain/gen/agent_scheduler.h"
#include "pkg/domain/gen/appmanager_component.h"
#include "pkg/domain/gen/project_component.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::components {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::TempDir;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::MustRegister;
using wendrel::app::testing::Scripted;

using testing::AgentConfig;
using testing::DocPath;
using testing::kActorID;
using testing::ReadFile;

// Builds a descriptor for the fakes to serve. An empty `title` becomes "Title of " plus the id, so
// a test can tell a title taken from the descriptor from one that fell back on the card id.
// Desc("proj:b", "bundle", {}, {"t1", "t2"}, "proj:b") gives the title "proj:b" and the tools
// "proj:b-t0" and "proj:b-t1".
domain::ComponentDescriptor Desc(std::string id, std::string kind, std::vector<std::string> requires_ = {},
                                 std::vector<std::string> callables = {}, std::string title = {}) {
  domain::ComponentDescriptor d;
  // Copied, not moved: the id is read again below for the default title and for the tools.
  d.Ref.CardID = id;
  d.Ref.Kind = std::move(kind);
  d.Title = title.empty() ? "Title of " + id : std::move(title);
  for (std::string& r : requires_) {
    domain::ComponentDependency dep;
    dep.CardID = std::move(r);
    // A mount brings its required dependencies along, so each id given in `requires_` is one that
    // the mount has to follow.
    dep.Required = true;
    d.Dependencies.push_back(std::move(dep));
  }
  int n = 0;
  for (std::string& c : callables) {
    domain::ComponentToolContribution t;
    // The number counts within one card and the id is prefixed with the card's, so two cards that
    // contribute the same callable still have distinct tool ids: "x.shared" from "proj:z" and
    // "proj:b" becomes "proj:z-t0" and "proj:b-t0".
    t.ID = id + "-t" + std::to_string(n++);
    t.CardID = id;
    t.CallableID = std::move(c);
    d.Tools.push_back(std::move(t));
  }
  return d;
}

// The state behind the fake services. The scripted handlers read and change it while the agent
// runs, and the test body changes it between calls, so both sides take `mu`. What the agent reads
// at its start, such as `kind_config`, has to be set before Container::Spawn.
struct Fakes {
  std::mutex mu;                                                 // guards everything below
  std::map<std::string, domain::ComponentDescriptor> project;    // project.component_get
  std::map<std::string, domain::ComponentDescriptor> workspace;  // workspace.component_get
  std::vector<domain::ComponentDescriptor> app_bundles;          // appmanager.component_*
  std::vector<domain::AgentRef> agents;
  std::vector<domain::ProjectWorktreeAgentBinding> bindings;
  std::string exit_refusal;  // non-empty: project.worktree_exit fails with it
  // Counts the exit calls received, refused ones included, as the handler raises it before it
  // looks at `exit_refusal`.
  int exits = 0;
  // Lets a test show that a mount was refused without asking the workspace for its agents.
  int list_agents_calls = 0;
  // The next "project.component_get" of this card waits at the gate.
  std::string hold_next;
  // What "workspace.get_agent_kind_config" answers: by default a kind with
  // no built-in bundles, so that only what a test mounts is mounted.
  domain::AgentKindConfig kind_config = [] {
    domain::AgentKindConfig c;
    c.Kind = "coder";
    return c;
  }();
};
// Outside the lock: the held lookup waits here.
wendrel::concurrency::testing::Gate& HoldGate() {
  // One gate for the whole test binary, built on first use. A test that closes it opens it again
  // itself, as the next test meets the gate in the state it was left in.
  static wendrel::concurrency::testing::Gate gate;
  return gate;
}

// The request of the test calls that take one card. The member is `CardID` but the JSON key is
// "CardId", the spelling of the agent's own documents.
struct SelfCallReq {
  std::string CardID;
};
ZARVO_RECORD(SelfCallReq, "componenttest", ZARVO_FIELD(CardID, "CardID", R"(json:"CardId")"));
// Serves as request and as reply: card ids in and callable ids out for "test_bundle_callables",
// and the one section text as sole element for "test_status_section".
struct IdList {
  std::vector<std::string> Ids;
};
ZARVO_RECORD(IdList, "componenttest", ZARVO_FIELD(Ids, "Ids", R"(json:"Ids")"));

// The agent with a test call that switches a mode on as the goal and
// workflow handling will.
class TestAgent final : public Actor {
 public:
  using Actor::Actor;
  // The agent's own start runs first and a failure of it ends the start here, so the test calls
  // exist only on an agent that came up. They are registered after it, which is why
  // Container::Spawn waits for the whole start.
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    if (zb::Status st = Actor::OnStart(ctx); !st) return st;
    // Answers with the resolved copy, in which the agent-chat tools follow the live agent list.
    // "component_snapshot" gives the published snapshot as it is, without that step.
    MustRegister(ctx, "test_resolve", [this](wa::PureContextPtr c) {
      domain::AgentComponentSnapshotResp resp;
      resp.Snapshot = Mounted().Resolve(c);
      return resp;
    });
    // The null clock makes the section's catalogue calls run on the real clock instead of the
    // container's fake one.
    MustRegister(ctx, "test_status_section", [this](wa::PureContextPtr c) {
      return IdList{{ComponentStatusSection(c, Mounted().Resolve(c), nullptr)}};
    });
    // Exposes the order and the removal of duplicates in the resolved callables, which the
    // snapshot does not show.
    MustRegister(ctx, "test_bundle_callables", [this](wa::PureContextPtr c, IdList req) {
      return IdList{Mounted().ResolveBundleCallableIDs(c, req.Ids)};
    });
    // An edit of the lists from a lane beside the owner's, as a running
    // turn's skill mount makes, that waits at the hold gate half-way.
    MustRegister(ctx, "test_edit_held", [this](wa::PureContextPtr c, SelfCallReq req) -> zb::Status {
      (void)Mounted().EditLists(c, [&](MountLists& l) {
        // Appended to the list that EditLists handed in, not to the published copy: until this
        // edit returns true, readers still see the lists without it.
        domain::AgentComponentMount m;
        m.MountID = m.CardID = req.CardID;
        m.Scope = "user";
        m.Enabled = true;
        l.mounts.push_back(std::move(m));
        // Waits with the edit lock held, since EditLists runs the edit under it. Another change of
        // the lists has to wait as well, while readers of the published copy go on.
        HoldGate().Pass();
        // Reports a change; on false EditLists would store nothing and the appended mount would be
        // lost.
        return true;
      });
      return {};
    });
    // Whether anything changed is dropped and the call succeeds either way; a test reads the
    // outcome from the published lists.
    MustRegister(ctx, "test_activate_mode", [this](wa::ContextPtr c, SelfCallReq req) -> zb::Status {
      Mounted().EnsureModeActive(c, req.CardID);
      return {};
    });
    return {};
  }
};

// Boots an app with the fake workspace and app manager, then starts the agent under a fake
// project. The order of use is: construct, set in fakes() what the start reads, Spawn() once, then
// call. The TempDir is declared before the container in each test, so the directory is still there
// when the agent stops and saves.
class Container {
 public:
  explicit Container(const TempDir& dir) : dir_(dir) {
    booted_ = std::make_unique<wendrel::app::testing::Booted>(std::vector<wendrel::app::Option>{});
    // Each handler captures this shared pointer by value, so the fakes live as long as a handler
    // that may still run.
    auto f = fakes_;
    (void)*booted_->app->Spawn(
        Scripted(
            "workspace", std::make_shared<wendrel::app::testing::Journal>(),
            [f](wa::testing::ScriptedActor& a) {
              a.on_start = [f](const wa::ContextPtr& ctx) -> zb::Status {
                if (zb::Status st = ctx->RegisterDomain(kWorkspaceService).Expose(); !st) return st;
                // Accepts each status update and drops it, so that the agent's status pushes find
                // a callee.
                MustRegister(
                    ctx, kCallWorkspaceAgentStatusUpdate,
                    [](wa::PureContextPtr, domain::WorkspaceAgentStatusUpdateReq) -> zb::Status { return {}; });
                // An unknown card is answered with an error. The agent's descriptor lookup reads a
                // failed call as not found, so for a built-in card this leads on to the embedded
                // asset, and most tests leave this map empty.
                MustRegister(ctx, "workspace.component_get",
                             [f](wa::PureContextPtr,
                                 domain::ProjectComponentGetReq req) -> zb::Result<domain::ProjectComponentGetResp> {
                               std::lock_guard lock(f->mu);
                               auto it = f->workspace.find(req.CardID);
                               if (it == f->workspace.end()) return zb::Fail(zb::Error("component card not found"));
                               domain::ProjectComponentGetResp resp;
                               resp.Component = it->second;
                               return resp;
                             });
                // Copied out under the lock, so a later change by the test does not touch an
                // answer already given.
                MustRegister(ctx, "workspace.get_agent_kind_config",
                             [f](wa::PureContextPtr, domain::WorkspaceGetAgentKindConfigReq) {
                               std::lock_guard lock(f->mu);
                               return f->kind_config;
                             });
                MustRegister(ctx, "workspace.list_agents", [f](wa::PureContextPtr, domain::WorkspaceListAgentsReq) {
                  std::lock_guard lock(f->mu);
                  // Counted under the same lock as the list is copied, so the count and the answer
                  // belong together.
                  ++f->list_agents_calls;
                  domain::AgentRefListResp resp;
                  resp.Items = f->agents;
                  return resp;
                });
                return {};
              };
            }),
        "workspace");
    (void)*booted_->app->Spawn(
        Scripted("appmanager", std::make_shared<wendrel::app::testing::Journal>(),
                 [f](wa::testing::ScriptedActor& a) {
                   a.on_start = [f](const wa::ContextPtr& ctx) -> zb::Status {
                     if (zb::Status st = ctx->RegisterDomain("appmanager").Expose(); !st) return st;
                     MustRegister(
                         ctx, "appmanager.component_get",
                         [f](wa::PureContextPtr,
                             domain::AppManagerComponentGetReq req) -> zb::Result<domain::AppManagerComponentGetResp> {
                           std::lock_guard lock(f->mu);
                           // A linear search in a vector, so that the list call below can answer
                           // in the order the test gave.
                           for (const domain::ComponentDescriptor& d : f->app_bundles) {
                             if (d.Ref.CardID != req.CardID) continue;
                             domain::AppManagerComponentGetResp resp;
                             resp.Component = d;
                             return resp;
                           }
                           return zb::Fail(zb::Error("appmanager: component not found"));
                         });
                     // The request is not looked at: the whole list is returned whichever app is
                     // asked for.
                     MustRegister(ctx, "appmanager.component_list",
                                  [f](wa::PureContextPtr, domain::AppManagerComponentListReq) {
                                    std::lock_guard lock(f->mu);
                                    domain::AppManagerComponentListResp resp;
                                    resp.Items = f->app_bundles;
                                    return resp;
                                  });
                     return {};
                   };
                 }),
        "appmanager");
    // The calls of a test are made in the name of this client session, so they arrive at the agent
    // from outside, as a user's would.
    session_ = *booted_->app->SpawnGatewaySession("client");
  }

  // Spawns the agent as the child of a fake project.
  void Spawn(Actor::Config config) {
    // `config` is taken by value so that the container's fake clock can be put in without changing
    // the caller's copy.
    config.clock = clock_;
    // `holder` and `ref` are heap cells shared with the factory and the project's start, which
    // fill them when they run. Both are null until then, and that is what the wait at the end of
    // this method tests.
    auto holder = std::make_shared<std::shared_ptr<TestAgent>>();
    auto ref = std::make_shared<wa::RefPtr>();
    auto f = fakes_;
    // The factory keeps a pointer to the agent object it makes. Tests need the object itself, not
    // just its reference, to read the published lists, the session and the worktree state
    // directly.
    wa::Props props([config, holder] {
      auto a = std::make_shared<TestAgent>(config);
      *holder = a;
      return a;
    });
    props = props.WithRole("system").WithPlanner();
    // The agent is spawned from the project's own start, which makes it the project's child. The
    // project calls are registered before that, so the agent can already look up cards during its
    // start.
    project_ = *booted_->app->Spawn(
        Scripted(
            "project", std::make_shared<wendrel::app::testing::Journal>(),
            [f, props, ref](wa::testing::ScriptedActor& a) {
              a.on_start = [f, props, ref](const wa::ContextPtr& ctx) -> zb::Status {
                MustRegister(ctx, "project.component_get",
                             [f](wa::PureContextPtr,
                                 domain::ProjectComponentGetReq req) -> zb::Result<domain::ProjectComponentGetResp> {
                               bool hold = false;
                               {
                                 // A block of its own, so that the lock is released before the
                                 // wait below.
                                 std::lock_guard lock(f->mu);
                                 // The test for empty keeps a request without a card id from
                                 // matching an unset `hold_next`.
                                 hold = !f->hold_next.empty() && f->hold_next == req.CardID;
                                 // Cleared at once, so one lookup is held and the next lookup of
                                 // the same card passes. The snapshot test needs this: the build
                                 // after its mount looks up the very card whose first lookup is
                                 // still waiting.
                                 if (hold) f->hold_next.clear();
                               }
                               // Waiting with `mu` held would stop the other fake services and the
                               // test itself.
                               if (hold) HoldGate().Pass();
                               // Taken afresh after the gate, so the answer shows the cards as
                               // they are when the lookup goes on, not when it arrived.
                               std::lock_guard lock(f->mu);
                               auto it = f->project.find(req.CardID);
                               if (it == f->project.end()) return zb::Fail(zb::Error("component card not found"));
                               domain::ProjectComponentGetResp resp;
                               resp.Component = it->second;
                               return resp;
                             });
                MustRegister(ctx, "project.component_list", [f](wa::PureContextPtr, domain::ProjectComponentListReq) {
                  std::lock_guard lock(f->mu);
                  domain::ProjectComponentListResp resp;
                  // The map is sorted, so the cards are listed in id order, not in the order the
                  // test added them.
                  for (const auto& [id, d] : f->project) resp.Items.push_back(d);
                  return resp;
                });
                MustRegister(ctx, "project.worktree_enter",
                             [f](wa::PureContextPtr,
                                 domain::ProjectWorktreeEnterReq) -> zb::Result<domain::ProjectWorktreeEnterResp> {
                               std::lock_guard lock(f->mu);
                               // As the project's: an agent already bound keeps its
                               // worktree (mounting the card enters, even when bound).
                               for (const auto& held : f->bindings) {
                                 // Returning here leaves the binding as it is. In the event-loop
                                 // test the worktree "wt-9" stays bound when the card is mounted,
                                 // where a new binding would turn it into "wt-1".
                                 if (held.AgentActorID == kActorID && held.Status == "active") {
                                   return domain::ProjectWorktreeEnterResp{};
                                 }
                               }
                               domain::ProjectWorktreeAgentBinding b;
                               b.AgentActorID = std::string(kActorID);
                               b.WorktreeID = "wt-1";
                               b.Name = "agent-tree";
                               b.Status = "active";
                               b.WorktreePath = "/tmp/wt-1";
                               // Replaces the whole list, so a binding left with the status "none"
                               // does not stay beside the new one. The answer itself is empty; the
                               // agent learns the name and path from
                               // "project.worktree_agent_bindings".
                               f->bindings = {b};
                               return domain::ProjectWorktreeEnterResp{};
                             });
                MustRegister(ctx, "project.worktree_exit",
                             [f](wa::PureContextPtr,
                                 domain::ProjectWorktreeExitReq req) -> zb::Result<domain::ProjectWorktreeExitResp> {
                               std::lock_guard lock(f->mu);
                               // Raised before any refusal, so the count tells whether the agent
                               // tried to exit at all.
                               ++f->exits;
                               if (!f->exit_refusal.empty()) return zb::Fail(zb::Error(f->exit_refusal));
                               // Accepts a forced discard alone: an unmount that asked for another
                               // mode, or did not force it, would fail here and show up as a
                               // failed test.
                               if (req.Mode != "discard" || !req.Force) return zb::Fail(zb::Error("bad exit"));
                               f->bindings.clear();
                               return domain::ProjectWorktreeExitResp{};
                             });
                MustRegister(ctx, "project.worktree_agent_bindings",
                             [f](wa::PureContextPtr, domain::ProjectWorktreeAgentBindingsReq) {
                               std::lock_guard lock(f->mu);
                               domain::ProjectWorktreeAgentBindingsResp resp;
                               // A binding of another agent goes first, so the agent has to pick
                               // its own by actor id. Taking the first active entry would give it
                               // a worktree without id or name.
                               domain::ProjectWorktreeAgentBinding other;
                               other.AgentActorID = "ffffffffffffffffffffffffffffffff";
                               other.Status = "active";
                               resp.Bindings.push_back(other);
                               for (const auto& b : f->bindings) resp.Bindings.push_back(b);
                               return resp;
                             });
                // Last, after the registrations above; a failed spawn fails the project's start
                // too.
                zb::Result<wa::RefPtr> spawned = ctx->Spawn(props, "agent");
                if (!spawned) return zb::Fail(spawned.error());
                *ref = *spawned;
                return {};
              };
            }),
        "project");
    // Both cells have to be filled before they are copied into the members, as the calls below use
    // them unchecked.
    ASSERT_TRUE(Eventually([&] { return *holder != nullptr && *ref != nullptr; }));
    agent_ = *holder;
    ref_ = *ref;
    // The agent's own start is marked done before this test agent registers
    // its test calls: wait for the whole start, calls registered.
    ASSERT_TRUE(Eventually([&] { return wendrel::app::testing::ActorStarted(booted_->app, ref_->ID()); }));
  }

  // Sends a call as the client and waits for its answer. The empty default payload suits calls
  // without a request; tests that care only about success take `zs::Any` as the reply type.
  template <class Resp>
  zb::Result<Resp> Call(std::string_view call_id, const zs::Any& payload = zs::Any()) {
    return agent::testing::ClientCall<Resp>(*booted_->app, session_, ref_, call_id, payload);
  }

  // Starts a call without waiting for its answer.
  wa::CallPtr Start(std::string_view call_id, const zs::Any& payload = zs::Any()) {
    // For calls that cannot finish yet, such as one held at the gate. The caller keeps the
    // returned handle and takes the answer with Final().
    return booted_->app->InvokeAsCaller(session_, ref_, call_id, payload);
  }

  // Mounts through the public call. The defaults matter: a new mount is enabled even with
  // `enabled` false, while an existing one keeps its switch unless `enabled` is true, and an empty
  // `scope` means "user".
  zb::Result<domain::AgentComponentMount> Mount(std::string card, bool enabled = false, std::int32_t order = 0,
                                                std::string scope = {}) {
    domain::AgentComponentMountReq req;
    req.CardID = std::move(card);
    req.Enabled = enabled;
    req.Order = order;
    req.Scope = std::move(scope);
    zb::Result<domain::AgentComponentMountResp> r =
        Call<domain::AgentComponentMountResp>("component_mount", zs::Any(req));
    // A refusal is passed on with its text unchanged, since the tests compare it word for word.
    if (!r) return zb::Fail(r.error());
    return r->Mount;
  }
  // `confirm` matters for the worktree mode, whose unmount discards a worktree; the other cards in
  // these tests leave without it.
  zb::Status Unmount(std::string card, bool confirm = false) {
    domain::AgentComponentUnmountReq req;
    req.CardID = std::move(card);
    req.Confirm = confirm;
    zb::Result<zs::Any> r = Call<zs::Any>("component_unmount", zs::Any(req));
    if (!r) return zb::Fail(r.error());
    return {};
  }
  zb::Status SetEnabled(std::string card, bool enabled) {
    domain::AgentComponentSetEnabledReq req;
    req.CardID = std::move(card);
    req.Enabled = enabled;
    zb::Result<zs::Any> r = Call<zs::Any>("component_set_enabled", zs::Any(req));
    if (!r) return zb::Fail(r.error());
    return {};
  }
  // The mounts as "component_list" answers them, with titles from the descriptors; Published()
  // below shows scope and switch and leaves the titles out.
  std::vector<domain::AgentComponentMount> List() {
    return Call<domain::AgentComponentListResp>("component_list")->Items;
  }
  // The published snapshot as it is: agent-chat tools are not filtered by the live agent list
  // here, which takes "test_resolve".
  domain::AgentComponentSnapshot Snapshot() {
    return Call<domain::AgentComponentSnapshotResp>("component_snapshot")->Snapshot;
  }
  // The mounts as the actor publishes them, by card id: scope and enabled.
  std::map<std::string, std::string> Published() {
    // Reads the published copy directly instead of calling the agent, so it answers even while the
    // owner lane waits for an edit. An enabled user mount reads "user", a disabled one "user,off".
    std::map<std::string, std::string> out;
    const std::shared_ptr<const MountLists> lists = agent_->Mounted().Lists();
    for (const domain::AgentComponentMount& m : lists->mounts) {
      out[m.CardID] = m.Scope + (m.Enabled ? "" : ",off");
    }
    return out;
  }

  // The caller takes `mu` once the agent runs; before Spawn() a test may set fields without it.
  Fakes& fakes() { return *fakes_; }
  const std::shared_ptr<TestAgent>& Agent() { return agent_; }

 private:
  const TempDir& dir_;
  // Declared before `booted_`, as are the fakes: members are destroyed in reverse order, so the
  // app goes first and the clock and the fakes after it.
  std::shared_ptr<wc::testing::FakeClock> clock_ = std::make_shared<wc::testing::FakeClock>();
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  wa::RefPtr session_, project_, ref_;
  std::shared_ptr<TestAgent> agent_;
};

// Follows the rules of one mount call: what it creates, what a repeat changes, what a refusal
// leaves alone, and how far a failed dependency gets.
TEST(ComponentMountTest, MountsUpdateInPlaceDefaultToUserAndBringRequiredDependencies) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  {
    std::lock_guard lock(c.fakes().mu);
    // The two cards require each other. Mounting "proj:a" goes on to "proj:b", which asks for
    // "proj:a" again; the set of visited cards ends the round there. Without it the mount would
    // not come to an end.
    c.fakes().project["proj:a"] = Desc("proj:a", "bundle", {"proj:b"});
    c.fakes().project["proj:b"] = Desc("proj:b", "bundle", {"proj:a"});
    c.fakes().project["proj:c"] = Desc("proj:c", "bundle");
    c.fakes().project["proj:broken"] = Desc("proj:broken", "bundle", {"proj:missing"});
  }
  // A pair requiring each other mounts once each.
  ASSERT_TRUE(c.Mount("proj:a"));
  EXPECT_EQ(c.Published(), (std::map<std::string, std::string>{{"proj:a", "user"}, {"proj:b", "dependency"}}));
  // Kept to show at the end that the pair raised the revision from its starting value of 0.
  const std::int32_t after_pair = c.Agent()->Mounted().Revision();

  // Enabled false still creates an enabled mount; a second mount updates
  // order and scope, re-enabling only with Enabled.
  auto first = c.Mount("proj:c", false, 4, "project");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Enabled);
  EXPECT_EQ(first->Title, "Title of proj:c");
  ASSERT_TRUE(c.SetEnabled("proj:c", false));
  // Repeats the mount with no scope and with `enabled` false. The order goes from 4 to 7 and the
  // scope from "project" back to "user", but the card stays switched off.
  auto again = c.Mount("proj:c", false, 7);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Enabled);
  EXPECT_EQ(again->Order, 7);
  EXPECT_EQ(again->Scope, "user");
  EXPECT_TRUE(c.Mount("proj:c", true)->Enabled);
  // Three entries after four mount calls: "proj:a", "proj:b" and one "proj:c", as a repeat updates
  // in place instead of adding a second mount.
  EXPECT_EQ(c.List().size(), 3u);

  // Refusals change nothing.
  const std::map<std::string, std::string> before = c.Published();
  struct Refusal {
    std::string card, text;
  };
  // One case for each way to be refused: no card id, a project card that is not there, a built-in
  // id without an asset, an agent-chat id without an agent, and the wearable bundle, which has a
  // refusal text of its own.
  const Refusal refusals[] = {
      {"", std::string(kErrMountCardRequired)},
      {"proj:nowhere", "agent.component.mount: component card \"proj:nowhere\" is unavailable"},
      {"builtin:bundle:nowhere", "agent.component.mount: component card \"builtin:bundle:nowhere\" is unavailable"},
      {"agent-chat:", "agent.component.mount: component card \"agent-chat:\" is unavailable"},
      {"builtin:bundle:coordinator-wearable", std::string(kErrMountWearable)},
  };
  for (const Refusal& r : refusals) {
    auto m = c.Mount(r.card);
    ASSERT_FALSE(m) << r.card;
    EXPECT_EQ(m.error().Text(), r.text);
  }
  // An empty id gets no text of its own here: it is simply a card that is not mounted, unlike at
  // the mount call.
  for (std::string card : {"", "proj:never"}) {
    zb::Status st = c.SetEnabled(card, true);
    ASSERT_FALSE(st) << card;
    EXPECT_EQ(st.error().Text(), "agent.component.set_enabled: card \"" + card + "\" is not mounted");
  }
  EXPECT_EQ(c.Published(), before);
  EXPECT_EQ(c.fakes().list_agents_calls, 0) << "an empty agent-chat target makes no call";

  // A failed dependency: its card stays mounted and its epilogue ran.
  const std::int32_t rev = c.Agent()->Mounted().Revision();
  // The card is mounted before its dependencies, and a dependency that cannot be had does not take
  // it back. The error names both cards, and the mount that was made stays in the lists.
  auto broken = c.Mount("proj:broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(),
            "mount dependency \"proj:missing\" of \"proj:broken\": agent.component.mount: component card "
            "\"proj:missing\" is unavailable");
  EXPECT_EQ(c.Published().count("proj:broken"), 1u);
  // The revision moved although the call failed, so readers of the lists learn of the card that
  // stayed.
  EXPECT_GT(c.Agent()->Mounted().Revision(), rev);
  EXPECT_GT(after_pair, 0);
  EXPECT_EQ(c.Snapshot().Revision, c.Agent()->Mounted().Revision()) << "the snapshot follows the last change";
}

// Goal, scheduler and workflow mode share one flow, so one of them at most is enabled at a time.
// Both public ways to break that, a mount and a switch, are refused with the name of the mode in
// the way.
TEST(ComponentMountTest, FlowModesExcludeEachOtherOnMountAndEnable) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  ASSERT_TRUE(c.Mount("builtin:mode:goal"));
  // Mounting a mode brings its tool bundle along with the scope "dependency", which later marks
  // the bundle as one that may leave with the mode.
  EXPECT_EQ(c.Published().at("builtin:bundle:goal"), "dependency");
  auto sched = c.Mount("builtin:mode:scheduler");
  ASSERT_FALSE(sched);
  EXPECT_EQ(sched.error().Text(),
            "agent.component.mount: cannot mount \"builtin:mode:scheduler\" while "
            "\"builtin:mode:goal\" is active (mutually exclusive flow)");
  // A disabled flow mode cannot be enabled beside the active one.
  ASSERT_TRUE(c.SetEnabled("builtin:mode:goal", false));
  ASSERT_TRUE(c.Mount("builtin:mode:workflow"));
  zb::Status st = c.SetEnabled("builtin:mode:goal", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "agent.component.set_enabled: cannot enable \"builtin:mode:goal\" while "
            "\"builtin:mode:workflow\" is active (mutually exclusive flow)");
  // The refused switch left the mount as it was: still there and still off.
  EXPECT_EQ(c.Published().at("builtin:mode:goal"), "user,off");
}

// Activation and the public mount treat a taken flow differently: the mount is refused, while
// EnsureModeActive removes the mode in the way together with its dependency bundle and mounts the
// new one.
TEST(ComponentMountTest, ActivatingAModeReplacesTheOneOfItsFlowButKeepsItsState) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  ASSERT_TRUE(c.Mount("builtin:mode:goal"));
  {
    // The record is changed directly, so the session lock is needed: the running agent reads the
    // same record. An empty goal is enough, as the test looks at whether there is one and not at
    // its content.
    std::lock_guard lock(c.Agent()->Session().Mutex());
    c.Agent()->Session().Record().Raw().Goal = domain::SessionGoal{};
  }
  ASSERT_TRUE(c.Call<zs::Any>("test_activate_mode", zs::Any(SelfCallReq{"builtin:mode:workflow"})));
  const auto published = c.Published();
  EXPECT_EQ(published.count("builtin:mode:goal"), 0u);
  EXPECT_EQ(published.count("builtin:bundle:goal"), 0u);
  EXPECT_EQ(published.at("builtin:mode:workflow"), "user");
  std::lock_guard lock(c.Agent()->Session().Mutex());
  // Replacing a mode does not run the unmount step that clears what belongs to it.
  // "modes_unload_all" does run it, and the goal is gone after that call.
  EXPECT_TRUE(c.Agent()->Session().Record().Raw().Goal) << "the goal stays";
}

// A card's scope decides whether it may go: "builtin" entries that the kind lists are protected,
// "user" mounts are not, and a "dependency" leaves with the mode that brought it.
TEST(ComponentMountTest, ProtectedSeedsStayAndUserMountsLeaveWithTheirDependencies) {
  TempDir dir;
  // The document is written before Spawn(), because the agent loads it when it starts.
  fs::create_directories(DocPath(dir).parent_path());
  std::ofstream(DocPath(dir))
      << R"({"cardRefs":[{"Id":"builtin:bundle:file-tools","Source":"bundle","Scope":"builtin"},)"
         R"({"Id":"builtin:bundle:goal","Source":"bundle","Scope":"builtin"}]})";
  Container c(dir);
  // Both bundles have to be listed for the kind, as the start removes seeded "builtin" bundles
  // that the kind does not name, and there would be nothing protected left to test.
  c.fakes().kind_config.DefaultBundleIDs = {"builtin:bundle:file-tools", "builtin:bundle:goal"};
  c.Spawn(AgentConfig(dir));
  zb::Status st = c.Unmount("builtin:bundle:file-tools");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "agent.component.unmount: protected card \"builtin:bundle:file-tools\" cannot be unmounted");
  // Switching off is refused like unmounting: a silenced card would contribute no tools or
  // prompts, which would get round the protection.
  st = c.SetEnabled("builtin:bundle:file-tools", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "agent.component.set_enabled: protected card \"builtin:bundle:file-tools\" cannot be disabled");
  st = c.Unmount("proj:never");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "agent.component.unmount: card \"proj:never\" is not mounted");

  // The goal mode's bundle is a "builtin" entry here: unmounting the mode
  // leaves it; the same card mounted by the user is no longer protected.
  ASSERT_TRUE(c.Mount("builtin:mode:goal"));
  ASSERT_TRUE(c.Unmount("builtin:mode:goal"));
  // The goal mode found its bundle already mounted and left the scope at "builtin". The unmount
  // takes "dependency" bundles along, so this one stays.
  EXPECT_EQ(c.Published().at("builtin:bundle:goal"), "builtin");
  // A mount by the user rewrites the scope from "builtin" to "user", and the scope is what the
  // protection goes by, so the next unmount passes.
  ASSERT_TRUE(c.Mount("builtin:bundle:file-tools"));
  EXPECT_TRUE(c.Unmount("builtin:bundle:file-tools"));
  EXPECT_EQ(c.Published().count("builtin:bundle:file-tools"), 0u);

  // A user-mounted mode takes its "dependency" bundle along (but not that
  // bundle's own dependencies); the memory mode's unmount does nothing more
  // than drop the memory.
  ASSERT_TRUE(c.Mount("builtin:mode:workflow"));
  EXPECT_EQ(c.Published().at("builtin:bundle:workflow-tools"), "dependency");
  ASSERT_TRUE(c.Unmount("builtin:mode:workflow"));
  EXPECT_EQ(c.Published().count("builtin:bundle:workflow-tools"), 0u);
  // The unmount goes one level deep: "workflow-tools" was the mode's own dependency and left,
  // while "project-wiki", which came in for that bundle, stays mounted.
  EXPECT_EQ(c.Published().count("builtin:bundle:project-wiki"), 1u);
  ASSERT_TRUE(c.Mount("builtin:mode:memory"));
  ASSERT_TRUE(c.Unmount("builtin:mode:memory"));
  // The memory mode's dependency stays behind after a plain unmount. "modes_unload_all" differs:
  // after it the list holds no trace of the memory mode's cards.
  EXPECT_EQ(c.Published().at("builtin:bundle:fork-dream"), "dependency");
}

// A document may hold the older mount list alone. It keeps that form through loading and saving,
// and turns to card references with the first change of the lists.
TEST(ComponentMountTest, MountsOnlyDocumentsGainCardRefsWithTheirFirstChange) {
  TempDir dir;
  fs::create_directories(DocPath(dir).parent_path());
  std::ofstream(DocPath(dir)) << R"({"componentMounts":[{"MountId":"m1","CardId":"proj:c","Kind":"bundle",)"
                                 R"("Enabled":true,"Scope":"project","Title":"Kept title"}]})";
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().project["proj:c"] = Desc("proj:c", "bundle");
  }
  // No value here means that the references were not derived yet, which is not the same as an
  // empty list of references.
  EXPECT_FALSE(c.Agent()->Mounted().Lists()->card_refs);
  ASSERT_EQ(c.List().size(), 1u);
  // The title comes from the document, as the stored mount still carries one; the project's card
  // would have given "Title of proj:c".
  EXPECT_EQ(c.List()[0].Title, "Kept title");
  // A save without a change of the lists writes them back in the form they were loaded in.
  c.Agent()->Storage().SaveMailbox(nullptr);
  EXPECT_NE(ReadFile(DocPath(dir)).find("\"componentMounts\""), std::string::npos);

  // Off and on again leaves the mount as it began. What counts is that a change was made, and that
  // is what derives the references.
  ASSERT_TRUE(c.SetEnabled("proj:c", false));
  ASSERT_TRUE(c.SetEnabled("proj:c", true));
  EXPECT_TRUE(c.Agent()->Mounted().Lists()->card_refs);
  const std::string doc = ReadFile(DocPath(dir));
  EXPECT_NE(doc.find("\"cardRefs\""), std::string::npos) << doc;
  // The two forms do not stand side by side: once the references are written, the mount list is
  // left out of the document.
  EXPECT_EQ(doc.find("\"componentMounts\""), std::string::npos) << doc;

  // The public list shows card ids as titles; "component_list" the
  // descriptor's.
  ASSERT_TRUE(c.SetEnabled("proj:c", false));
  // A card reference carries no title, so the "Kept title" of the old mount is gone and the public
  // list falls back on the card id.
  EXPECT_EQ(c.Agent()->Published()->ComponentMounts.at(0).Title, "proj:c");
  EXPECT_EQ(c.List().at(0).Title, "Title of proj:c");
}

// Checks one build of the snapshot as a whole: the order of the mounts, dependencies that are not
// mounted themselves, tools named twice, and a diagnostic for what could not be resolved.
TEST(ComponentSnapshotTest, OrdersMountsResolvesDependenciesAndReportsWhatDoesNotResolve) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  {
    std::lock_guard lock(c.fakes().mu);
    // "proj:z" and "proj:b" offer the same callable, so the test can see what happens to a tool
    // that two cards contribute.
    c.fakes().project["proj:z"] = Desc("proj:z", "bundle", {}, {"x.shared"});
    c.fakes().project["proj:b"] = Desc("proj:b", "bundle", {}, {"x.shared"});
    c.fakes().project["proj:a"] = Desc("proj:a", "bundle", {"proj:dep"}, {"x.a"});
    c.fakes().project["proj:dep"] = Desc("proj:dep", "bundle", {}, {"x.dep"});
    c.fakes().project["proj:gone"] = Desc("proj:gone", "bundle");
  }
  ASSERT_TRUE(c.Mount("proj:z", false, 2));
  ASSERT_TRUE(c.Mount("proj:b", false, 1));
  ASSERT_TRUE(c.Mount("proj:a", false, 1));
  // Mounting "proj:a" had mounted "proj:dep" too. With that mount removed, the build has to find
  // the dependency through the descriptor of "proj:a".
  ASSERT_TRUE(c.Unmount("proj:dep"));
  ASSERT_TRUE(c.Mount("proj:gone"));
  {
    std::lock_guard lock(c.fakes().mu);
    // Removed after the mount was accepted: the mount stays in the lists, but the next build
    // cannot find its descriptor.
    c.fakes().project.erase("proj:gone");
  }
  ASSERT_TRUE(c.SetEnabled("proj:z", true));  // rebuilds the snapshot

  const domain::AgentComponentSnapshot snap = c.Snapshot();
  std::vector<std::string> mounts;
  for (const auto& m : snap.Mounts) mounts.push_back(m.CardID + "/" + m.Scope + "/" + m.MountedAt);
  // Sorted by order and then by card id: "proj:gone" has order 0, "proj:a" and "proj:b" have 1,
  // "proj:z" has 2. "proj:a" comes before "proj:b" although it was mounted later. The unmounted
  // dependency follows the real mounts and is marked by "virtual" in place of a mount time.
  EXPECT_EQ(mounts, (std::vector<std::string>{"proj:gone/user/", "proj:a/user/", "proj:b/user/", "proj:z/user/",
                                              "proj:dep/dependency/virtual"}));
  std::vector<std::string> tools;
  for (const auto& t : snap.Tools) tools.push_back(t.CallableID);
  // A dependency's tools come before those of the card that needs it, so "x.dep" precedes "x.a".
  // The shared callable is listed twice, once for "proj:b" and once for "proj:z".
  EXPECT_EQ(tools, (std::vector<std::string>{"x.dep", "x.a", "x.shared", "x.shared"}));

  std::vector<std::string> diags;
  for (const auto& d : snap.Diagnostics) diags.push_back(d.CardID + "|" + d.Reason + "|" + d.Message);
  // In the order the build meets them. "x.shared" is reported once, for its first contributor
  // "proj:b", although "proj:z" offers it too. The card that did not resolve has an empty reason
  // and just a message.
  EXPECT_EQ(diags, (std::vector<std::string>{
                       "proj:gone||component \"proj:gone\" could not be resolved",
                       "proj:dep|callable_not_found|tool \"x.dep\" contributed by \"proj:dep\" has no callable "
                       "registration in the topology or agent-local fallbacks; it will not appear in the tool surface",
                       "proj:a|callable_not_found|tool \"x.a\" contributed by \"proj:a\" has no callable registration "
                       "in the topology or agent-local fallbacks; it will not appear in the tool surface",
                       "proj:b|callable_not_found|tool \"x.shared\" contributed by \"proj:b\" has no callable "
                       "registration in the topology or agent-local fallbacks; it will not appear in the tool surface",
                   }));
}

// The snapshot is built when something is mounted, but agents load and unload at other times. The
// tools for talking to one are therefore checked against the live list at each resolve.
TEST(ComponentSnapshotTest, AgentChatToolsFollowTheLiveAgentList) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  domain::AgentRef peer;
  peer.ID = "peer";
  peer.DisplayName = "Peer";
  // The card of an agent that is not loaded counts as not found, so without this the mount below
  // would be refused.
  peer.LoadState = "loaded";
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().agents = {peer};
  }
  ASSERT_TRUE(c.Mount("agent-chat:peer"));
  auto tools = [&] {
    std::vector<std::string> out;
    zb::Result<domain::AgentComponentSnapshotResp> resp = c.Call<domain::AgentComponentSnapshotResp>("test_resolve");
    // A failed call comes back as its error text, so the comparison below fails with the reason
    // shown instead of with an empty list.
    if (!resp) return std::vector<std::string>{resp.error().Text()};
    for (const auto& t : resp->Snapshot.Tools) out.push_back(t.CallableID);
    return out;
  };
  EXPECT_EQ(tools(), (std::vector<std::string>{"workspace.agent_send_message", "workspace.agent_read_message",
                                               "workspace.agent_pause", "workspace.agent_resume"}));
  {
    std::lock_guard lock(c.fakes().mu);
    // Nothing is mounted or invalidated here. The published snapshot stays the same, and still the
    // next resolve leaves the four tools out.
    c.fakes().agents[0].LoadState = "unloaded";
  }
  EXPECT_TRUE(tools().empty());
  // An unloaded agent's card is not found.
  auto again = c.Mount("agent-chat:peer");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "agent.component.mount: component card \"agent-chat:peer\" is unavailable");
}

// A binding gives the agent the app's bundles with the scope "app" and the app's prompt. The next
// binding replaces both, so what the old one brought and the new one does not name has to go.
TEST(ComponentBindAppTest, OnlyPluginAgentsBindAndTheAppsBundlesAndPromptFollow) {
  TempDir dir;
  {
    // In a block of its own, so that this agent has stopped before the next one starts. The second
    // agent gets its own directory and does not load this one's document.
    Container c(dir);
    c.Spawn(AgentConfig(dir, "coder"));
    domain::AgentBindAppReq req;
    req.AppID = "app-1";
    auto refused = c.Call<zs::Any>("agent_bind_app", zs::Any(req));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "agent_bind_app: agent kind \"coder\" cannot be bound to an app (only \"plugin\" agents are "
              "app-provisioned)");
    // The kind is checked before anything is changed: the refused call left no mount behind.
    EXPECT_TRUE(c.Published().empty());
  }
  TempDir dir2;
  Container c(dir2);
  c.Spawn(AgentConfig(dir2, "plugin"));
  {
    std::lock_guard lock(c.fakes().mu);
    // "app.one" is offered by the app's bundle and by the project card "proj:x" as well, which the
    // callable lookup at the end of the test makes use of.
    c.fakes().app_bundles = {Desc("app-bundle:one", "bundle", {}, {"app.one"}), Desc("app-bundle:two", "bundle")};
    c.fakes().project["proj:x"] = Desc("proj:x", "bundle", {}, {"p.x", "app.one"});
  }
  domain::AgentBindAppReq req;
  req.AppID = "app-1";
  req.SystemPrompt = "Serve the app.";
  // The empty id in the middle is passed over; it neither fails the binding nor ends the list
  // early.
  req.BundleCardIds = {"app-bundle:one", "", "app-bundle:two"};
  ASSERT_TRUE(c.Call<zs::Any>("agent_bind_app", zs::Any(req)));
  EXPECT_EQ(c.Published(), (std::map<std::string, std::string>{{"app-bundle:one", "app"}, {"app-bundle:two", "app"}}));
  const domain::AgentComponentSnapshot snap = c.Snapshot();
  ASSERT_FALSE(snap.Prompts.empty());
  // The prompt's id is made from the app id, so the prompts of two apps can be told apart, and the
  // prompt stands first in the snapshot.
  EXPECT_EQ(snap.Prompts[0].ID, "prompt:bound-app:app-1");
  EXPECT_EQ(snap.Prompts[0].Priority, -900);
  EXPECT_EQ(snap.Prompts[0].Text, "Serve the app.");

  // The same bundles again change no mount and ask for no tool refresh.
  c.Agent()->PendingToolsRefresh().store(false);
  // With the refresh flag cleared above and the revision noted here, the repeated binding has to
  // show by both that it changed nothing.
  const std::int32_t rev = c.Agent()->Mounted().Revision();
  ASSERT_TRUE(c.Call<zs::Any>("agent_bind_app", zs::Any(req)));
  EXPECT_FALSE(c.Agent()->PendingToolsRefresh().load());
  EXPECT_EQ(c.Agent()->Mounted().Revision(), rev);

  // A bundle the new binding leaves out goes; an empty prompt adds none.
  req.BundleCardIds = {"app-bundle:two"};
  req.SystemPrompt.clear();
  ASSERT_TRUE(c.Call<zs::Any>("agent_bind_app", zs::Any(req)));
  EXPECT_EQ(c.Published(), (std::map<std::string, std::string>{{"app-bundle:two", "app"}}));
  for (const auto& p : c.Snapshot().Prompts) EXPECT_NE(p.ID, "prompt:bound-app:app-1");

  // Bundle callables: project bundles first, then built-in ones, each once.
  const std::vector<std::string> ids =
      c.Call<IdList>("test_bundle_callables",
                     zs::Any(IdList{{"builtin:bundle:goal", "app-bundle:one", "builtin:bundle:goal"}}))
          ->Ids;
  ASSERT_FALSE(ids.empty());
  // The built-in bundle was asked for first, yet the app's callable leads the answer: the order
  // goes by the kind of bundle, not by the request.
  EXPECT_EQ(ids[0], "app.one");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "app.one"), 1);
}

// The card and the worktree have to agree. Mounting the card enters a worktree and unmounting it
// leaves and discards one, so the card stays when either the user's confirmation or the project's
// consent is missing.
TEST(ComponentWorktreeTest, TheWorktreeCardNeedsConfirmAndARefusedExitKeepsIt) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  auto mounted = c.Mount("builtin:mode:worktree");
  ASSERT_TRUE(mounted) << mounted.error().Text();
  EXPECT_TRUE(c.Agent()->Mounted().WorktreeState().Bound());
  // The name was read back from the project's bindings, as the answer to the enter call is empty.
  EXPECT_EQ(c.Agent()->Mounted().WorktreeState().name, "agent-tree");
  // Without the confirmation the unmount is refused, and the text names the worktree whose
  // uncommitted changes would be lost.
  zb::Status st = c.Unmount("builtin:mode:worktree");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "agent.component.unmount: unmounting worktree mode discards worktree \"agent-tree\" including "
            "uncommitted changes; requires Confirm after user acknowledgement");
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().exit_refusal = "project: worktree belongs to the workflow owner";
  }
  st = c.Unmount("builtin:mode:worktree", true);
  ASSERT_FALSE(st);
  // Only the two ends are compared: the agent's own words at the start and the project's reason at
  // the end, with room for what the call between them adds.
  EXPECT_TRUE(st.error().Text().starts_with("agent: exit worktree: ")) << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with("project: worktree belongs to the workflow owner")) << st.error().Text();
  // The exit comes before the removal of the card, so a refused exit leaves the card mounted and
  // the unmount can be tried again.
  EXPECT_EQ(c.Published().count("builtin:mode:worktree"), 1u);
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().exit_refusal.clear();
  }
  ASSERT_TRUE(c.Unmount("builtin:mode:worktree", true));
  EXPECT_FALSE(c.Agent()->Mounted().WorktreeState().Bound());
  EXPECT_EQ(c.Published().count("builtin:mode:worktree"), 0u);
}

// "/worktree" typed alone: the agent enters a worktree of its project,
// mounts the worktree mode and answers with an empty reply, no turn.
TEST(ComponentWorktreeTest, TheWorktreeSlashCommandEntersWorktreeMode) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  domain::AgentChatSubmitReq req;
  req.Text = "/worktree";
  zb::Result<domain::AgentChatSubmitResp> got = c.Call<domain::AgentChatSubmitResp>("chat_submit", zs::Any(req));
  ASSERT_TRUE(got) << got.error().Text();
  // Empty ids say that neither a message nor a turn came of the text, so a client has nothing to
  // wait for.
  EXPECT_TRUE(got->MessageID.empty());
  EXPECT_TRUE(got->TurnActorID.empty());
  EXPECT_TRUE(c.Agent()->Mounted().WorktreeState().Bound());
  EXPECT_EQ(c.Agent()->Mounted().WorktreeState().name, "agent-tree");
  EXPECT_EQ(c.Published().count("builtin:mode:worktree"), 1u);
  std::lock_guard lock(c.Agent()->Session().Mutex());
  // The command is not kept as conversation either: the session record has no turn for it.
  EXPECT_TRUE(c.Agent()->Session().Record().Turns().Turns.empty());
}

// Unloading takes the enabled modes and what they brought, and leaves other mounts such as a
// project bundle alone.
TEST(ComponentModesTest, UnloadAllRemovesEnabledModesAndTheirBundles) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  // With no mode mounted the call succeeds and lists nothing; it is not an error.
  auto none = c.Call<domain::AgentModesUnloadAllResp>("modes_unload_all");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Unloaded.empty());
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().project["proj:c"] = Desc("proj:c", "bundle");
  }
  ASSERT_TRUE(c.Mount("proj:c"));
  ASSERT_TRUE(c.Mount("builtin:mode:goal"));
  ASSERT_TRUE(c.Mount("builtin:mode:memory"));
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    c.Agent()->Session().Record().Raw().Goal = domain::SessionGoal{};
  }
  auto unloaded = c.Call<domain::AgentModesUnloadAllResp>("modes_unload_all");
  ASSERT_TRUE(unloaded) << unloaded.error().Text();
  // The answer names the modes alone; the bundles that left with them are not listed.
  EXPECT_EQ(unloaded->Unloaded, (std::vector<std::string>{"builtin:mode:goal", "builtin:mode:memory"}));
  // Comparing the whole map shows that no dependency was left behind, including "fork-dream",
  // which a plain unmount of the memory mode leaves mounted.
  EXPECT_EQ(c.Published(), (std::map<std::string, std::string>{{"proj:c", "user"}}));
  std::lock_guard lock(c.Agent()->Session().Mutex());
  EXPECT_FALSE(c.Agent()->Session().Record().Raw().Goal) << "the goal mode's hook clears the goal";
}

// The section is compared in full, because its wording goes to the model: each mount with its
// scope and state, and then the bundles that could still be mounted.
TEST(ComponentStatusTest, TheSectionListsMountsLocksAndTheBundlesStillAvailable) {
  TempDir dir;
  fs::create_directories(DocPath(dir).parent_path());
  std::ofstream(DocPath(dir))
      << R"({"cardRefs":[{"Id":"builtin:bundle:bundle-use","Source":"bundle","Scope":"builtin"}]})";
  Container c(dir);
  // The bundle has to be named by the kind as well as stored as "builtin"; that makes it a
  // protected mount, shown as LOCKED.
  c.fakes().kind_config.DefaultBundleIDs = {"builtin:bundle:bundle-use"};
  c.Spawn(AgentConfig(dir));
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().project["proj:y"] = Desc("proj:y", "bundle");
    // The title is given as the card id on purpose. Such a title tells the model nothing, so the
    // line shows the tools instead: "- proj:b (t1, t2)".
    c.fakes().project["proj:b"] = Desc("proj:b", "bundle", {}, {"t1", "t2"}, "proj:b");
    // The same card is offered by the project and by the app manager. It is listed once, with the
    // app manager's title "App one".
    c.fakes().project["app-bundle:one"] = Desc("app-bundle:one", "bundle", {}, {}, "Project one");
    // A mode, so it is missing from the list below, which offers bundles. "proj:y" is missing as
    // well, since it is mounted, even though it is switched off.
    c.fakes().project["proj:mode"] = Desc("proj:mode", "mode");
    c.fakes().app_bundles = {Desc("app-bundle:one", "bundle", {}, {}, "App one")};
  }
  ASSERT_TRUE(c.Mount("proj:y"));
  ASSERT_TRUE(c.SetEnabled("proj:y", false));
  auto section = c.Call<IdList>("test_status_section");
  ASSERT_TRUE(section) << section.error().Text();
  ASSERT_EQ(section->Ids.size(), 1u);
  EXPECT_EQ(section->Ids[0],
            "Currently mounted components (live snapshot):\n"
            "- builtin:bundle:bundle-use [bundle] scope=builtin — LOCKED (protected builtin; cannot be unmounted)\n"
            "- proj:y [bundle] scope=user — disabled (silenced: contributes no tools or prompts)\n\n"
            "LOCKED mounts cannot be removed with component_unmount; all others can. Use component_set_enabled to "
            "silence a mount without removing it.\n\n"
            "Available bundles not currently mounted (inspect with project.component_get, mount with "
            "component_mount):\n"
            "- app-bundle:one — App one\n"
            "- proj:b (t1, t2)");
}

// Two builds overlap: the older one waits in a lookup while a mount starts and publishes a newer
// one. When the older one finishes, its invalidation count is out of date and its result must not
// be published.
TEST(ComponentSnapshotTest, ABuildBegunBeforeAnInvalidationNeverReplacesTheNewerSnapshot) {
  TempDir dir;
  fs::create_directories(DocPath(dir).parent_path());
  // A mount whose display fields are all kept: the start-up has nothing to
  // look up for it.
  std::ofstream(DocPath(dir)) << R"({"componentMounts":[{"MountId":"m1","CardId":"proj:a","Kind":"bundle",)"
                                 R"("Enabled":true,"Scope":"user","Title":"Title of proj:a","Icon":"i"}]})";
  Container c(dir);
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().project["proj:a"] = Desc("proj:a", "bundle");
    c.fakes().project["proj:b"] = Desc("proj:b", "bundle");
    // Holds one lookup, that of the first build. The build that follows the mount looks up
    // "proj:a" too and passes, because the fake clears this when it holds.
    c.fakes().hold_next = "proj:a";
  }
  // Closed before the agent starts, as the first build comes with the start-up and would otherwise
  // be through before the test could hold it.
  HoldGate().Close();
  // Nothing is published when the agent starts: the first read (the
  // start-up's refresh of the prompt views, on a task of its own) builds,
  // and waits in its lookup.
  c.Spawn(AgentConfig(dir));
  // From here on the first build has begun and is stuck in its lookup, so the mount below surely
  // falls in the middle of it.
  ASSERT_TRUE(HoldGate().AwaitEntered(1));
  // A mount invalidates and publishes a newer snapshot meanwhile.
  ASSERT_TRUE(c.Mount("proj:b"));
  const std::int32_t newest = c.Agent()->Mounted().Revision();
  // The newer snapshot is out although the older build is still waiting: the publishing lock is
  // not held while a build runs.
  EXPECT_EQ(c.Snapshot().Revision, newest);
  HoldGate().Open();
  // Waits until the held build has ended and has had its chance to publish. Without this the
  // checks below could pass just because it was not done yet.
  c.Agent()->Run().Request().Prompts().WaitRefreshIdle();
  const domain::AgentComponentSnapshot after = c.Snapshot();
  EXPECT_EQ(after.Revision, newest);
  // "proj:a" and "proj:b": the older build had seen the first alone.
  EXPECT_EQ(after.Mounts.size(), 2u);
}

// Two lanes change the lists at the same time. Each reads them, edits its copy and stores it back,
// so without a common lock the later store would drop the other's mount.
TEST(ComponentMountTest, AMountWhileAnotherLaneEditsTheListsWaitsForItAndBothStay) {
  TempDir dir;
  Container c(dir);
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().project["proj:b"] = Desc("proj:b", "bundle");
  }
  c.Spawn(AgentConfig(dir));
  HoldGate().Close();
  // Started without waiting, as this call cannot answer before the gate opens. The same goes for
  // the mount below, which waits for the edit.
  wa::CallPtr edit = c.Start("test_edit_held", zs::Any(SelfCallReq{"skill:a"}));
  // Once the edit has reached the gate it has read the lists and holds the edit lock, so the mount
  // is sure to arrive in between.
  ASSERT_TRUE(HoldGate().AwaitEntered(1));
  domain::AgentComponentMountReq req;
  req.CardID = "proj:b";
  wa::CallPtr mount = c.Start("component_mount", zs::Any(req));
  // Were the two not serialised, the mount would land now and the held
  // edit, read before it, would then store the lists without it.
  (void)wc::testing::Eventually([&] { return c.Published().contains("proj:b"); }, std::chrono::milliseconds(300));
  HoldGate().Open();
  (void)edit->Final(wc::Background());
  // The mount was delayed, not refused: it succeeds once the edit has let go.
  ASSERT_TRUE(mount->Final(wc::Background()));
  const std::map<std::string, std::string> published = c.Published();
  EXPECT_TRUE(published.contains("skill:a"));
  EXPECT_TRUE(published.contains("proj:b"));
  std::set<std::string> listed;
  for (const domain::AgentComponentMount& m : c.List()) listed.insert(m.CardID);
  // A set without regard to order; what matters is that neither change was lost.
  EXPECT_EQ(listed, (std::set<std::string>{"skill:a", "proj:b"}));
}

// The stored binding names both bundles as its own, but "app-bundle:one" has the scope "builtin".
// A new binding removes the old one's mounts by scope, not by name alone.
TEST(ComponentBindAppTest, ARebindKeepsBuiltinEntries) {
  TempDir dir;
  fs::create_directories(DocPath(dir).parent_path());
  std::ofstream(DocPath(dir)) << R"({"cardRefs":[{"Id":"app-bundle:one","Source":"bundle","Scope":"builtin"},)"
                                 R"({"Id":"app-bundle:two","Source":"bundle","Scope":"app"}],)"
                                 R"("boundAppId":"app-1","boundBundleCardIds":["app-bundle:one","app-bundle:two"]})";
  Container c(dir);
  c.Spawn(AgentConfig(dir, "plugin"));
  domain::AgentBindAppReq req;
  req.AppID = "app-2";
  ASSERT_TRUE(c.Call<zs::Any>("agent_bind_app", zs::Any(req)));
  // The new app names no bundles, so "app-bundle:two" with its scope "app" goes, and the "builtin"
  // entry stays although the old binding listed it too.
  EXPECT_EQ(c.Published(), (std::map<std::string, std::string>{{"app-bundle:one", "builtin"}}));
}

// For a built-in card the workspace's descriptor comes before the embedded asset. Its title is the
// exception: when it merely repeats the card id, the asset's title is shown.
TEST(ComponentDescriptorLookupTest, ABuiltinCardsWorkspaceTitleEqualToItsIdYieldsToTheAssetTitle) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  std::string asset_title;
  const zb::Result<std::vector<agentkit::CardAsset>> assets = agentkit::LoadBuiltinAssets();
  ASSERT_TRUE(assets);
  for (const agentkit::CardAsset& a : *assets) {
    // In an asset the field `Title` holds the card id, and the title for display is in
    // `BuiltinTitle`.
    if (a.Title == "builtin:bundle:planning") asset_title = a.BuiltinTitle;
  }
  // An empty title would mean that the asset was not found, and the comparison below would then
  // prove nothing.
  ASSERT_FALSE(asset_title.empty());
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().workspace["builtin:bundle:planning"] =
        Desc("builtin:bundle:planning", "bundle", {}, {"x.from-workspace"}, "builtin:bundle:planning");
    // The counterpart: a title that differs from the id is used as the workspace gives it.
    c.fakes().workspace["builtin:bundle:debug"] = Desc("builtin:bundle:debug", "bundle", {}, {}, "Workspace Debug");
  }
  auto planning = c.Mount("builtin:bundle:planning");
  ASSERT_TRUE(planning) << planning.error().Text();
  EXPECT_EQ(planning->Title, asset_title);
  EXPECT_EQ(c.Mount("builtin:bundle:debug")->Title, "Workspace Debug");
  std::vector<std::string> tools;
  for (const auto& t : c.Snapshot().Tools) tools.push_back(t.CallableID);
  // Just the title was replaced; the tools are still those of the workspace's card.
  EXPECT_EQ(tools.at(0), "x.from-workspace") << "the workspace's descriptor is used";
}

// The refresh reads the binding on the event loop but may not change the cards there. It sends the
// agent a mount or unmount call, which the owner lane carries out.
TEST(ComponentWorktreeTest, ARefreshOnTheEventLoopBringsTheCardInStepThroughTheOwnerLane) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  domain::ProjectWorktreeAgentBinding b;
  b.AgentActorID = std::string(kActorID);
  // Not the "wt-1" that the fake project hands out, so the check below shows that the binding was
  // read and no new worktree was entered.
  b.WorktreeID = "wt-9";
  b.Name = "bound-elsewhere";
  b.Status = "active";
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().bindings = {b};
  }
  ASSERT_TRUE(c.Call<zs::Any>("internal_refresh_worktree_status"));
  EXPECT_EQ(c.Agent()->Mounted().WorktreeState().id, "wt-9");
  // The refresh answers before the card has changed, as the mount is a call of its own; hence the
  // wait here and after the second refresh.
  ASSERT_TRUE(Eventually([&] { return c.Published().count("builtin:mode:worktree") == 1; }));
  // The card is mounted as "builtin", not "user": it follows the project's binding and was not
  // asked for by a user.
  EXPECT_EQ(c.Published().at("builtin:mode:worktree"), "builtin");

  // A status of "none" counts as unbound: the card goes, with no exit call.
  b.Status = "none";
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().bindings = {b};
  }
  ASSERT_TRUE(c.Call<zs::Any>("internal_refresh_worktree_status"));
  ASSERT_TRUE(Eventually([&] { return c.Published().count("builtin:mode:worktree") == 0; }));
  std::lock_guard lock(c.fakes().mu);
  // The project had already dropped the binding. An exit call would be a request to discard a
  // worktree, so the card has to go without one.
  EXPECT_EQ(c.fakes().exits, 0);
}

// The start-up brings the kind's built-in cards in step: what the kind
// lists is seeded, a seeded bundle it no longer lists leaves, a user's
// mount of a built-in bundle stays, a retired id moves to its successor,
// and a document with card references is saved with the result.
TEST(ComponentSeedTest, StartSeedsTheKindsBundlesAndDropsTheSeededOnesItNoLongerLists) {
  TempDir dir;
  fs::create_directories(DocPath(dir).parent_path());
  std::ofstream(DocPath(dir))
      << R"({"cardRefs":[{"Id":"builtin:bundle:file-tools","Source":"bundle","Scope":"builtin"},)"
         R"({"Id":"builtin:bundle:project-wiki","Source":"bundle","Scope":"user"},)"
         R"({"Id":"builtin:bundle:omnibox","Source":"bundle","Scope":"user"}]})";
  Container c(dir);
  // The kind names the goal bundle alone, so the stored "file-tools" entry with its scope
  // "builtin" is a seed the kind no longer lists.
  c.fakes().kind_config.DefaultBundleIDs = {"builtin:bundle:goal"};
  c.Spawn(AgentConfig(dir));
  const std::map<std::string, std::string> published = c.Published();
  EXPECT_EQ(published.count("builtin:bundle:file-tools"), 0u);
  EXPECT_EQ(published.at("builtin:bundle:goal"), "builtin");
  // A built-in bundle the kind does not list either, but mounted by the user: the clean-up goes by
  // the scope and passes it over.
  EXPECT_EQ(published.at("builtin:bundle:project-wiki"), "user");
  EXPECT_EQ(published.count("builtin:bundle:omnibox"), 0u);
  // The successor takes over the retired card's scope, so the user's mount is still the user's.
  EXPECT_EQ(published.at("builtin:bundle:interface-controls"), "user");
  const std::string doc = ReadFile(DocPath(dir));
  // No call was made to the agent, so the document on disk was written by the start itself.
  EXPECT_NE(doc.find("builtin:bundle:goal"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("builtin:bundle:file-tools"), std::string::npos) << doc;
}

// A goal and an active workflow kept in the document bring their modes back
// at the next start; the two share one flow, so the workflow mode wins.
TEST(ComponentSeedTest, AStartWithAGoalAndAnActiveWorkflowEndsInTheWorkflowMode) {
  TempDir dir;
  {
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    // Declared after the container, so it is released first: the agent stops and saves with the
    // session lock free.
    std::lock_guard lock(c.Agent()->Session().Mutex());
    c.Agent()->Session().Record().Raw().Goal = domain::SessionGoal{};
    // Both are set directly in the record, as the public calls would refuse two modes of one flow.
    c.Agent()->Session().Record().Raw().ActiveWorkflow = domain::ActiveWorkflow{"map-1", ""};
  }  // stopped: the document is saved
  // The same directory as above, so this agent loads the document that the first one left when it
  // stopped.
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  const std::map<std::string, std::string> published = c.Published();
  EXPECT_EQ(published.count("builtin:mode:workflow"), 1u);
  // Both modes were due at the start, and the one in the way was replaced instead of failing the
  // start.
  EXPECT_EQ(published.count("builtin:mode:goal"), 0u);
}

// While the store refuses to save, an app's binding, a scheduled card's
// binding or unbinding, the unloading of the modes, and a message the goal
// mode takes as the goal (with the goal mode's dependency mounted for it,
// or already mounted) fail their call with the store's error and leave the
// agent as the store holds it.
TEST(ComponentRefusedSaveTest, AChangeTheStoreRefusesFailsItsCallAndIsTakenBack) {
  constexpr std::string_view kDiskFull = "write agent document: No space left on device";
  TempDir dir;
  Container c(dir);
  // Shared with the store, so the test can turn the refusals on and off while the agent runs.
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  Actor::Config cfg = AgentConfig(dir, "plugin");
  // Wraps the configured store: with the flag off saves reach it as usual, which the preparing
  // calls need.
  cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, refuse, std::string(kDiskFull));
  c.Spawn(cfg);
  {
    std::lock_guard lock(c.fakes().mu);
    c.fakes().app_bundles = {Desc("app-bundle:one", "bundle"), Desc("app-bundle:two", "bundle")};
  }
  session::AgentSession& s = c.Agent()->Session();
  // Puts into one string what a refused call could leave changed: the mounts, the bound app, the
  // prompts, the goal, the scheduled cards, and the number of turns and steps. Two equal strings
  // then mean that all of this was taken back.
  const auto state = [&] {
    std::string out;
    for (const auto& [card, how] : c.Published()) out += card + "=" + how + " ";
    out += "| app " + s.GetBoundApp().id + " | prompts";
    for (const auto& p : c.Snapshot().Prompts) out += " " + p.ID;
    // Taken after the mounts, the app and the snapshot were read: the snapshot is a call to the
    // agent, and waiting for an answer with its session lock held could block both sides.
    std::lock_guard lock(s.Mutex());
    const domain::RawSession& raw = s.Record().Raw();
    out += raw.Goal ? " | goal" : " | no goal";
    out += " | scheduled";
    for (const domain::ActiveSchedulerEntry& e : raw.ActiveScheduler) out += " " + e.SchedulerCardID;
    return out + fmt::format(" | turns {} steps {}", std::as_const(s.Record()).Turns().Turns.size(),
                             s.Record().Steps().size());
  };
  const auto ok = [&](std::string_view call, const zs::Any& payload) {
    zb::Result<zs::Any> got = c.Call<zs::Any>(call, payload);
    // A fatal check returns from this lambda alone; the loop below wraps the preparing step so
    // that a failure there ends the test.
    ASSERT_TRUE(got) << call << ": " << got.error().Text();
  };
  domain::AgentBindAppReq first;
  first.AppID = "app-1";
  first.SystemPrompt = "Serve the first app.";
  first.BundleCardIds = {"app-bundle:one"};
  domain::AgentBindAppReq second;
  second.AppID = "app-2";
  second.SystemPrompt = "Serve the second app.";
  second.BundleCardIds = {"app-bundle:two"};
  const domain::AgentSchedulerBindReq daily{"sched-daily", "Daily"};
  const domain::AgentSchedulerBindReq weekly{"sched-weekly", "Weekly"};
  const domain::AgentSchedulerUnbindReq undaily{"sched-daily"};
  domain::AgentComponentMountReq goal_mode;
  goal_mode.CardID = std::string(kGoalModeCard);
  goal_mode.Enabled = true;
  domain::AgentComponentUnmountReq goal_bundle;
  goal_bundle.CardID = "builtin:bundle:goal";
  domain::AgentChatSubmitReq goal_text;
  goal_text.Text = "make the tests pass";
  // The cases run in this order on one agent and build on each other. `prime` moves the agent to
  // the state a case needs while the store still accepts saves. As each refused call is taken
  // back, the state stays for the next case: the "sched-daily" bound for the fourth case is what
  // the fifth tries to unbind.
  const struct {
    std::string_view call;
    zs::Any payload;
    std::string_view prefix;
    std::function<void()> prime;
  } cases[] = {
      {"agent_bind_app", zs::Any(first), kPrefixBindApp, {}},
      {"agent_bind_app", zs::Any(second), kPrefixBindApp, [&] { ok("agent_bind_app", zs::Any(first)); }},
      // The first binding mounts the scheduler mode; the second only lists.
      {"scheduler_bind", zs::Any(daily), kPrefixSchedulerBind, {}},
      {"scheduler_bind", zs::Any(weekly), kPrefixSchedulerBind, [&] { ok("scheduler_bind", zs::Any(daily)); }},
      {"scheduler_unbind", zs::Any(undaily), kPrefixSchedulerUnbind, {}},
      // Unloading the scheduler mode clears the list too.
      {"modes_unload_all", zs::Any(), kPrefixModesUnloadAll, {}},
      {"chat_submit", zs::Any(goal_text), kPrefixChatSubmit,
       [&] {
         // Has to come before the goal mode is mounted: a scheduler mode still enabled would hold
         // the flow, and the mount would be refused.
         ok("scheduler_unbind", zs::Any(undaily));
         ok("component_mount", zs::Any(goal_mode));
       }},
      {"chat_submit", zs::Any(goal_text), kPrefixChatSubmit, [&] { ok("component_unmount", zs::Any(goal_bundle)); }},
  };
  for (const auto& k : cases) {
    if (k.prime) {
      ASSERT_NO_FATAL_FAILURE(k.prime());
    }
    // Read after the preparing step, so that its changes count as the state to return to.
    const std::string before = state();
    refuse->store(true);
    zb::Result<zs::Any> got = c.Call<zs::Any>(k.call, k.payload);
    // Turned off right after the call, before any check can end the test, so later saves, that of
    // the stopping agent included, go through.
    refuse->store(false);
    ASSERT_FALSE(got) << k.call;
    // Searched for within the text, not compared with the whole of it, so a call may put words of
    // its own around the refused-save text. The format is a named constant, hence fmt::runtime.
    EXPECT_NE(got.error().Text().find(fmt::format(fmt::runtime(kFmtChangeNotSaved), k.prefix, kDiskFull)),
              std::string::npos)
        << got.error().Text();
    EXPECT_EQ(state(), before) << k.call;
  }
}

}  // namespace
}  // namespace quillnest::agent::components
