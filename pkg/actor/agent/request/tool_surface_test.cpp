// Tests of the tool surface: its order and de-duplication over a scripted
// registry, the kind's own tools, the fork, debug and media tools, the MCP
// and app catalogues through scripted services, the 15 s limit on a fake
// clock, and the refresh hook.
#include "pkg/actor/agent/request/tool_surface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/planner_actor.h"
#include "pkg/agentkit/bundle_tools.h"
#include "pkg/agentkit/kinds.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/topology/provider.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::agent::request {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using session::testing::RecordingContext;
using wendrel::app::testing::MustRegister;
using wendrel::app::testing::Scripted;
using Names = std::vector<std::string>;

// Checks the tool surface mostly by running RecomputeTurnToolSurface and comparing the ordered
// tool names with an exact list. Most cases read agent data from FixedHost, a port over fixed
// values, with a null context. The CatalogueTest cases boot an app with two scripted services that
// answer from one mutex-guarded Catalogues object, which tests fill before the computation and
// read for call counts afterwards. FakeTopology feeds the CallablesMap tests, and the hook test
// counts computations through its own port.
class FakeTopology final : public topology::TopologyProvider {
 public:
  explicit FakeTopology(std::vector<topology::ActorNode> nodes) : nodes_(std::move(nodes)) {}
  std::int32_t CurrentEpoch() const override { return 0; }
  void EnablePush() override {}
  std::vector<domain::TopologyHistoryEntry> HistoryEntries() const override { return {}; }
  void OnChange(std::function<void()>) override {}
  void OnEpochChange(topology::EpochListener) override {}
  // The only way the nodes reach the provider's base class, so the map that CallablesMap returns
  // is built from this list, in the order the test gave it.
  std::vector<topology::ActorNode> Snapshot() override { return nodes_; }
  domain::TopologySyncResp Sync(std::int32_t) override { return {}; }
  domain::UnifiedGraph UnifiedGraph() override { return {}; }

 private:
  std::vector<topology::ActorNode> nodes_;
};

// The default effect "none" lets a call pass the read-only filter; "" stands for a service that
// declared no effect. With an empty tool name the surface derives one from the call name, as
// project.read becomes "project-read".
domain::CallableInterface Callable(std::string name, std::string effect = "none", std::string tool_name = "") {
  domain::CallableInterface c;
  c.Name = std::move(name);
  // Reads c.Name, not the parameter, which has already been moved from.
  c.Description = "Does " + c.Name + ".";
  c.EffectKind = std::move(effect);
  c.ToolName = std::move(tool_name);
  return c;
}

tools::CallableRegistry Registry(std::vector<domain::CallableInterface> callables) {
  tools::CallableRegistry out;
  // emplace does not overwrite, so a repeated name keeps its first entry. KindsPort depends on
  // this, since several kinds can list the same call.
  for (domain::CallableInterface& c : callables) out.emplace(c.Name, std::move(c));
  return out;
}

domain::AgentKindConfig Kind(std::string kind, std::vector<std::string> bundles = {}) {
  domain::AgentKindConfig k;
  k.Kind = std::move(kind);
  k.DefaultBundleIDs = std::move(bundles);
  return k;
}

domain::ComponentToolContribution Contribution(std::string card, std::string callable, std::int32_t priority = 0) {
  domain::ComponentToolContribution t;
  // Put together before the two moves below, which empty its parts. Card "comp:one" and call
  // "project.read" give the id "comp:one/project.read".
  t.ID = card + "/" + callable;
  t.CardID = std::move(card);
  t.CallableID = std::move(callable);
  t.Priority = priority;
  return t;
}

domain::CardRef Ref(std::string id, bool disabled = false) {
  domain::CardRef r;
  r.ID = std::move(id);
  r.Disabled = disabled;
  return r;
}

// Mounts carry Enabled while card refs carry Disabled, so the flag here has the opposite sense of
// the one in Ref.
domain::AgentComponentMount Mount(std::string card, bool enabled = true) {
  domain::AgentComponentMount m;
  m.CardID = std::move(card);
  m.Enabled = enabled;
  return m;
}

Names NamesOf(const std::vector<domain::ToolSpec>& tools) {
  Names out;
  for (const domain::ToolSpec& t : tools) out.push_back(t.Name);
  return out;
}

// A port over fixed values; `bundles` maps a card id to the callables it
// grants. Host() is a surface host over it.
class FixedHost : public SurfacePort {
 public:
  // Leaving out refs means the card-ref list is not derived yet, which makes the surface look for
  // app bundles in the snapshot's mounts. An empty vector would mean a derived list without cards.
  explicit FixedHost(tools::CallableRegistry registry, std::map<std::string, Names> bundles = {},
                     domain::AgentComponentSnapshot snapshot = {},
                     std::optional<std::vector<domain::CardRef>> refs = std::nullopt)
      : registry_(std::make_shared<const tools::CallableRegistry>(std::move(registry))),
        bundles_(std::move(bundles)),
        snapshot_(std::move(snapshot)),
        refs_(std::move(refs)) {}
  // SurfacePort's destructor is protected and not virtual; this class adds a public virtual one
  // because CountingPort derives from it.
  virtual ~FixedHost() = default;

  // The host only points at this object. On a temporary, as in FixedHost(...).Host(), it is valid
  // until the end of the full expression, so those tests pass it straight into the computation and
  // keep only the result.
  SurfaceHost Host() { return SurfaceHost{.port = this, .clock = nullptr, .native = nullptr}; }

  std::shared_ptr<const tools::CallableRegistry> Callables() override { return registry_; }
  domain::AgentComponentSnapshot ComponentSnapshot(const wa::PureContextPtr&) override { return snapshot_; }
  // Keeps the port's contract of each id once, in card order: cards granting {a, b} and {b, c}
  // give {a, b, c}. A card without an entry grants nothing.
  std::vector<std::string> BundleCallables(const wa::PureContextPtr&, const std::vector<std::string>& cards) override {
    Names out;
    for (const std::string& card : cards) {
      auto it = bundles_.find(card);
      if (it == bundles_.end()) continue;
      for (const std::string& id : it->second) {
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
      }
    }
    return out;
  }
  std::optional<std::vector<domain::CardRef>> DerivedCardRefs() override { return refs_; }
  // Taken from the snapshot, so the mounts read directly and those inside ComponentSnapshot agree.
  std::vector<domain::AgentComponentMount> Mounts() override { return snapshot_.Mounts; }

 private:
  const std::shared_ptr<const tools::CallableRegistry> registry_;
  const std::map<std::string, Names> bundles_;
  const domain::AgentComponentSnapshot snapshot_;
  const std::optional<std::vector<domain::CardRef>> refs_;
};

int Warnings(const RecordingContext& ctx, std::string_view message) {
  int n = 0;
  for (const session::testing::LogLine& l : ctx.Logs()) n += l.level == "warn" && l.message == message ? 1 : 0;
  return n;
}

TEST(CallablesMapTest, TheFirstNodeCarryingANameWins) {
  topology::ActorNode a, b;
  a.ID = "01";
  a.Callables = {Callable("project.read", "none"), Callable("skill_use")};
  b.ID = "02";
  b.Callables = {Callable("project.read", "mutating"), Callable("workspace.list")};
  FakeTopology topo({a, b});
  const std::shared_ptr<const tools::CallableRegistry> shared = CallablesMap(&topo);
  const tools::CallableRegistry& registry = *shared;
  // Four callables are given and project.read occurs twice, which leaves three names.
  EXPECT_EQ(registry.size(), 3u);
  // "none" comes from node "01"; had the later node won, this would be "mutating".
  EXPECT_EQ(registry.at("project.read").EffectKind, "none");
  EXPECT_TRUE(CallablesMap(nullptr)->empty());
}

// Nodes of one type share one list; the nodes between them that carry
// other lists still add their names, and the first carrier still wins.
TEST(CallablesMapTest, NodesSharingAListAddItsNamesOnce) {
  topology::ActorNode a, b, c;
  a.ID = "01";
  a.Callables = {Callable("project.read", "none")};
  b.ID = "02";
  b.Callables = {Callable("project.read", "mutating"), Callable("workspace.list")};
  // Copying the node makes c share a's callable list instead of holding an equal one; the
  // assertion below guards that premise, without which the test would not cover sharing.
  c = a;
  c.ID = "03";
  ASSERT_TRUE(c.Callables.SharesWith(a.Callables));
  topology::ActorNode d = b;
  d.ID = "04";
  d.Callables.push_back(Callable("skill_use"));  // its own list now
  // The sharing pair comes first. In turn, a adds project.read, c nothing new, b workspace.list
  // and d skill_use, so three names remain.
  FakeTopology topo({a, c, b, d});
  const std::shared_ptr<const tools::CallableRegistry> shared = CallablesMap(&topo);
  const tools::CallableRegistry& registry = *shared;
  EXPECT_EQ(registry.size(), 3u);
  EXPECT_EQ(registry.at("project.read").EffectKind, "none");
  EXPECT_TRUE(registry.contains("workspace.list"));
  EXPECT_TRUE(registry.contains("skill_use"));
}

TEST(ToolSurfaceTest, SourcesEnterInOrderAndARepeatedSameCallableGoesSilently) {
  domain::AgentComponentSnapshot snapshot;
  // Four contributions, two of which add no new tool: project.read is already granted by the
  // bundle, and missing.callable is not in the registry. The priorities put comp.tool (1) ahead of
  // project.write (2), against the order they are written in.
  snapshot.Tools = {Contribution("comp:one", "project.write", 2), Contribution("comp:one", "project.read"),
                    Contribution("comp:two", "comp.tool", 1), Contribution("comp:two", "missing.callable")};
  // project.write declares no effect, and the surface must report it as "mutating". skill_use is
  // registered but granted by nothing, so no "skill-use" is expected.
  FixedHost fixed(Registry({Callable("project.read"), Callable("project.write", ""), Callable("comp.tool"),
                            Callable("open_global_browser", "none", "open_global_browser"), Callable("skill_use")}),
                  {{"builtin:bundle:files", {"project.read", "open_global_browser"}}}, snapshot);
  SurfaceHost host = fixed.Host();
  auto ctx = std::make_shared<RecordingContext>();
  const std::vector<domain::ToolSpec> tools =
      RecomputeTurnToolSurface(ctx, host, "claude-sonnet", Kind("coder", {"builtin:bundle:files"}));
  // Bundle callables, then the snapshot's in compiled order (priority,
  // then id), web search, the kind's tools, the media tool.
  EXPECT_EQ(NamesOf(tools), (Names{"project-read", "open_global_browser", "comp-tool", "project-write", "web_search",
                                   "show_page_thumbnail", "agent_skill_use", "recognize_image"}));
  EXPECT_EQ(tools[1].ServiceName, "");  // the registered entry, not the kind's copy
  EXPECT_EQ(tools[3].EffectKind, "mutating");
  // The model name decides the form of web search; the GLM case further down expects the plain
  // type "web_search".
  EXPECT_EQ(tools[4].Type, "web_search_20250305");
  // open_global_browser arrives from the bundle and again from the coder kind with the same
  // callable id, so its second copy goes without a warning.
  EXPECT_EQ(Warnings(*ctx, kLogToolNameCollision), 0);
}

TEST(ToolSurfaceTest, ALaterToolOfATakenNameIsDroppedWithAWarningNamingBoth) {
  auto ctx = std::make_shared<RecordingContext>();
  domain::ToolSpec a, b, c;
  a.Name = b.Name = c.Name = "dup";
  a.CallableID = "first.one";
  b.CallableID = "second.one";
  c.CallableID = "first.one";
  // All three share a name. The second has another callable id and is dropped with a warning; the
  // third repeats the kept id and is dropped silently, hence one spec and one warning.
  const std::vector<domain::ToolSpec> kept = DedupToolsByName(ctx, {a, b, c});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].CallableID, "first.one");
  const std::vector<session::testing::LogLine> logs = ctx->Logs();
  // A fatal check, because logs.back() below needs at least one line.
  ASSERT_EQ(Warnings(*ctx, kLogToolNameCollision), 1);
  const wa::LogArgs& args = logs.back().args;
  // The arguments alternate key and value, so the values sit at 1, 3 and 5.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(*args[1].Get<std::string>(), "dup");
  EXPECT_EQ(*args[3].Get<std::string>(), "first.one");
  EXPECT_EQ(*args[5].Get<std::string>(), "second.one");
}

TEST(ToolSurfaceTest, TheKindAndModelDecideTheAgentsOwnTools) {
  struct Case {
    std::string kind, model;
    Names want;
  };
  // The empty kind skips ResolveTools but still gets the tools added after it. The two general
  // cases differ only in the model, which alone decides whether web_search appears.
  const Case cases[] = {
      {"dreamer", "", {"recognize_image"}},
      {"", "", {"agent_skill_use", "recognize_image"}},
      {"general", "gpt-5", {"agent_skill_use", "recognize_image"}},
      {"general", "GLM-4.6", {"web_search", "agent_skill_use", "recognize_image"}},
      {"coder", "", {"open_global_browser", "show_page_thumbnail", "agent_skill_use", "recognize_image"}},
  };
  for (const Case& c : cases) {
    // The registry holds x.y but no bundle or component grants it, and no case expects it: being
    // registered does not put a call on the surface.
    const std::vector<domain::ToolSpec> tools =
        RecomputeTurnToolSurface(nullptr, FixedHost(Registry({Callable("x.y")}), {}).Host(), c.model, Kind(c.kind));
    EXPECT_EQ(NamesOf(tools), c.want) << c.kind << " " << c.model;
    if (c.model == "GLM-4.6") {
      EXPECT_EQ(tools[0].Type, "web_search");
    }
  }
}

TEST(ToolSurfaceTest, ForkToolsOfTheDefaultBundlesReplaceTheGenericOnes) {
  const tools::CallableRegistry registry =
      Registry({Callable("fork_agent"), Callable("resolve_child_slot"), Callable("project.read")});
  // Both bundles list the two generic fork calls, so the first run shows that they are removed
  // even when a plain bundle grants them as well.
  const std::map<std::string, Names> bundles = {
      {"builtin:bundle:fork-explore", {"fork_agent", "resolve_child_slot"}},
      {"builtin:bundle:plain", {"fork_agent", "resolve_child_slot", "project.read"}}};
  const Names with =
      NamesOf(RecomputeTurnToolSurface(nullptr, FixedHost(registry, bundles).Host(), "",
                                       Kind("general", {"builtin:bundle:fork-explore", "builtin:bundle:plain"})));
  // fork_explore comes from the fork bundle and displaces both generic calls, while project-read
  // stays because it is not a fork call.
  EXPECT_EQ(with, (Names{"project-read", "agent_skill_use", "fork_explore", "recognize_image"}));
  const Names without = NamesOf(RecomputeTurnToolSurface(nullptr, FixedHost(registry, bundles).Host(), "",
                                                         Kind("general", {"builtin:bundle:plain"})));
  // Without a fork bundle nothing is replaced, and the generic calls keep their places at the head
  // of the list.
  EXPECT_EQ(without, (Names{"fork_agent", "resolve_child_slot", "project-read", "agent_skill_use", "recognize_image"}));
}

TEST(ToolSurfaceTest, AMediaToolReplacesTheBareCallItsBundleLists) {
  const tools::CallableRegistry registry = Registry({Callable("image_generate"), Callable("project.read")});
  const std::map<std::string, Names> bundles = {{"builtin:bundle:image-gen", {"image_generate", "project.read"}}};
  const Names got = NamesOf(RecomputeTurnToolSurface(nullptr, FixedHost(registry, bundles).Host(), "",
                                                     Kind("general", {"builtin:bundle:image-gen"})));
  // generate_image stands for the bundle's image_generate call, so the bare call is gone; the
  // bundle's other call, project.read, is untouched.
  EXPECT_EQ(got, (Names{"project-read", "agent_skill_use", "generate_image", "recognize_image"}));
}

TEST(ToolSurfaceTest, OnlyEnabledCardsAndTheKindsBundlesBringDebugAndMediaTools) {
  struct Case {
    std::string name;
    std::optional<std::vector<domain::CardRef>> refs;
    std::vector<std::string> kind_bundles;
    Names want;
  };
  const Names debug = {"get_problems",    "get_system_logs", "search_services", "list_callables",
                       "invoke_callable", "frontend_debug",  "inspect_actor",   "capture_profile"};
  // Builds an expected list in surface order: the kind's own tool, then the debug tools, then the
  // media tools given as the tail.
  auto with_debug = [&](Names tail) {
    Names out = {"agent_skill_use"};
    out.insert(out.end(), debug.begin(), debug.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // In the last case image-gen is listed twice, enabled and then disabled. The disabled entry only
  // fails to add the bundle and does not cancel the enabled one, so generate_image is still
  // expected, after generate_video as the refs are ordered.
  const Case cases[] = {
      {"enabled debug ref", std::vector{Ref(std::string(kDebugBundle))}, {}, with_debug({"recognize_image"})},
      {"disabled debug ref",
       std::vector{Ref(std::string(kDebugBundle), true)},
       {},
       {"agent_skill_use", "recognize_image"}},
      {"debug by the kind", std::nullopt, {std::string(kDebugBundle)}, with_debug({"recognize_image"})},
      {"media in ref order",
       std::vector{Ref("builtin:bundle:video-gen"), Ref("builtin:bundle:image-gen"),
                   Ref("builtin:bundle:image-gen", true)},
       {},
       {"agent_skill_use", "generate_video", "generate_image", "recognize_image"}},
  };
  for (const Case& c : cases) {
    const Names got = NamesOf(
        RecomputeTurnToolSurface(nullptr, FixedHost({}, {}, {}, c.refs).Host(), "", Kind("general", c.kind_bundles)));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The MCP and app catalogues, answered by scripted services.
struct Catalogues {
  std::mutex mu;  // guards everything below
  domain::McpDiscoverToolsResp servers;
  domain::AppManagerListResp apps;
  // The counters tell a service that was not asked from one that was asked and added nothing; the
  // tool names alone cannot.
  int mcp_calls = 0;
  int app_calls = 0;
  bool hold_mcp = false;  // the next discovery waits at the gate
};

// Boots an app with an MCP service and an app manager and a calling actor whose context the tests
// use. Tests set the replies in cat_ under its mutex before they compute a surface.
class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() {
    // The handlers capture copies of the shared pointers instead of the fixture, so a handler
    // still running at teardown keeps its data alive.
    auto f = cat_;
    auto gate = gate_;
    auto mcp = booted_.app->Spawn(Scripted("mcp", std::make_shared<wendrel::app::testing::Journal>(),
                                           [f, gate](wa::testing::ScriptedActor& a) {
                                             a.on_start = [f, gate](const wa::ContextPtr& ctx) -> zb::Status {
                                               if (zb::Status st = ctx->RegisterDomain(kMcpService).Expose(); !st)
                                                 return st;
                                               MustRegister(ctx, kCallMcpDiscoverTools,
                                                            [f, gate](wa::PureContextPtr, domain::McpDiscoverToolsReq) {
                                                              bool hold = false;
                                                              {
                                                                std::lock_guard lock(f->mu);
                                                                ++f->mcp_calls;
                                                                // Taking the flag with exchange holds back one
                                                                // discovery only; later ones answer at once.
                                                                hold = std::exchange(f->hold_mcp, false);
                                                              }
                                                              // Waits without the mutex. Holding it here would
                                                              // block the app service and the test, which lock the
                                                              // same mutex. The reply is read under a fresh lock
                                                              // after the gate.
                                                              if (hold) gate->Pass();
                                                              std::lock_guard lock(f->mu);
                                                              return f->servers;
                                                            });
                                               return {};
                                             };
                                           }),
                                  "mcp");
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(mcp);
    auto manager = booted_.app->Spawn(
        Scripted("appmanager", std::make_shared<wendrel::app::testing::Journal>(),
                 [f](wa::testing::ScriptedActor& a) {
                   a.on_start = [f](const wa::ContextPtr& ctx) -> zb::Status {
                     if (zb::Status st = ctx->RegisterDomain(kAppManagerService).Expose(); !st) return st;
                     MustRegister(ctx, kCallAppManagerList, [f](wa::PureContextPtr, domain::AppManagerListReq) {
                       std::lock_guard lock(f->mu);
                       ++f->app_calls;
                       return f->apps;
                     });
                     return {};
                   };
                 }),
        "appmanager");
    EXPECT_TRUE(manager);
    // Spawned after both services, so they are in place before the context makes its first call.
    ctx_ = agent::testing::SpawnPlannerActor(booted_, "caller");
  }

  static domain::McpServerTools Server(std::string id, std::vector<std::string> tools) {
    domain::McpServerTools s;
    s.ID = id;
    // The name differs from the id so that tests can see which is used where: server "s1" gives
    // the tool name "mcp-Srvs1-search" but the callable id "mcp.s1.search".
    s.Name = "Srv" + id;
    for (std::string& t : tools) {
      domain::McpToolView v;
      v.Name = std::move(t);
      v.Description = "mcp tool";
      s.Tools.push_back(std::move(v));
    }
    return s;
  }
  static domain::AppStatus App(std::string id, std::string state, std::vector<std::string> callables) {
    domain::AppStatus a;
    a.ID = std::move(id);
    a.State = std::move(state);
    for (std::string& c : callables) {
      domain::AppCallableDescriptor d;
      d.ID = std::move(c);
      d.Effect = "none";
      a.Callables.push_back(std::move(d));
    }
    return a;
  }

  // Declared first and therefore destroyed last, after the context, the gate and the catalogue
  // data have been released by the fixture.
  wendrel::app::testing::Booted booted_{std::vector<wendrel::app::Option>{}};
  std::shared_ptr<Catalogues> cat_ = std::make_shared<Catalogues>();
  std::shared_ptr<wendrel::concurrency::testing::Gate> gate_ = std::make_shared<wendrel::concurrency::testing::Gate>();
  wa::ContextPtr ctx_;
};

TEST_F(CatalogueTest, MountedServersAndBundlesOfRunningAppsAddTheirTools) {
  {
    std::lock_guard lock(cat_->mu);
    // Only s1 should survive: s2 has no mount and the mount of s4 is disabled.
    cat_->servers.Servers = {Server("s2", {"unmounted"}), Server("s1", {"search"}), Server("s4", {"off"})};
    cat_->apps.Items = {App("a1", "running", {"c1", "c9"}), App("a2", "stopped", {"c2"})};
  }
  domain::AgentComponentSnapshot snapshot;
  // "s3" is mounted but not in the reply; "s4" is in the reply but its mount is disabled.
  snapshot.Mounts = {Mount("mcp:s1"), Mount("mcp:s3"), Mount("mcp:s4", false), Mount("mcp:")};
  // These refs are present, so they decide the app bundles and the mounts are not consulted. The
  // disabled extra card keeps app.a1.c9 out although app a1 offers c9, and a2 adds nothing because
  // it is stopped.
  const std::vector<domain::CardRef> refs = {Ref("app-bundle:a1:main"), Ref("app-bundle:a1:extra", true),
                                             Ref("app-bundle:a2:main")};
  FixedHost fixed({},
                  {{"app-bundle:a1:main", {"app.a1.c1"}},
                   {"app-bundle:a1:extra", {"app.a1.c9"}},
                   {"app-bundle:a2:main", {"app.a2.c2"}}},
                  snapshot, refs);
  SurfaceHost host = fixed.Host();
  const std::vector<domain::ToolSpec> tools = RecomputeTurnToolSurface(ctx_, host, "", Kind("general"));
  EXPECT_EQ(NamesOf(tools), (Names{"mcp-Srvs1-search", "app-a1-c1", "agent_skill_use", "recognize_image"}));
  EXPECT_EQ(tools[0].CallableID, "mcp.s1.search");
  EXPECT_EQ(tools[1].CallableID, "app.a1.c1");
  std::lock_guard lock(cat_->mu);
  // One computation asks each catalogue once, however many servers or apps are involved.
  EXPECT_EQ(cat_->mcp_calls, 1);
  EXPECT_EQ(cat_->app_calls, 1);
}

TEST_F(CatalogueTest, NoEnabledServerMountAsksNoServerAndAnEmptyKindAsksNothing) {
  domain::AgentComponentSnapshot snapshot;
  // The only server mount is disabled, so discovery is skipped. The app list is still requested,
  // because that call does not depend on mounts.
  snapshot.Mounts = {Mount("mcp:s1", false)};
  EXPECT_EQ(NamesOf(RecomputeTurnToolSurface(ctx_, FixedHost({}, {}, snapshot).Host(), "", Kind("general"))),
            (Names{"agent_skill_use", "recognize_image"}));
  snapshot.Mounts = {Mount("mcp:s1")};
  // The mount is enabled this time, but an empty kind makes ResolveTools return before it reaches
  // either catalogue.
  EXPECT_EQ(NamesOf(RecomputeTurnToolSurface(ctx_, FixedHost({}, {}, snapshot).Host(), "", Kind(""))),
            (Names{"agent_skill_use", "recognize_image"}));
  std::lock_guard lock(cat_->mu);
  EXPECT_EQ(cat_->mcp_calls, 0);
  EXPECT_EQ(cat_->app_calls, 1);  // the first computation's
}

TEST_F(CatalogueTest, ADiscoveryThatDoesNotAnswerWithinFifteenSecondsAddsNothing) {
  auto clock = std::make_shared<wendrel::concurrency::testing::FakeClock>();
  {
    std::lock_guard lock(cat_->mu);
    cat_->servers.Servers = {Server("s1", {"search"})};
    cat_->hold_mcp = true;
  }
  // Closed before the computation starts, so the discovery handler is sure to stop there.
  gate_->Close();
  domain::AgentComponentSnapshot snapshot;
  snapshot.Mounts = {Mount("mcp:s1")};
  FixedHost fixed({}, {}, snapshot);
  SurfaceHost host = fixed.Host();
  host.clock = clock;
  // The computation blocks until its time limit passes, so it runs on another thread while this
  // one moves the clock.
  std::future<std::vector<domain::ToolSpec>> done =
      std::async(std::launch::async, [&] { return RecomputeTurnToolSurface(ctx_, host, "", Kind("general")); });
  // The order matters: first the service must hold the call, then the limit's timer must exist.
  // Advancing the clock before the timer is set would not make it expire, and done.get() would
  // wait on.
  gate_->AwaitEntered(1);
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(std::chrono::seconds(15));
  EXPECT_EQ(NamesOf(done.get()), (Names{"agent_skill_use", "recognize_image"}));
  // Releases the held handler so that it can finish; its late reply no longer affects the result
  // compared above.
  gate_->Open();
}

// The built-in kinds with their own bundles, over callables with the
// effects the services declare: the kinds that only read (as the fork
// tools start them) are offered reads alone, a component mounting a writer
// included, while the coder keeps its writers.
TEST(ToolSurfaceTest, ReadOnlyKindsAreOfferedOnlyToolsThatChangeNothing) {
  // Both "reversible" and "irreversible" count as changing something; only "none" passes the
  // filter.
  const std::map<std::string, std::string> effects = {{"project.read", "none"},
                                                      {"project.grep", "none"},
                                                      {"project.glob", "none"},
                                                      {"project.list", "none"},
                                                      {"project.git_status", "none"},
                                                      {"project.git_log", "none"},
                                                      {"project.git_diff", "none"},
                                                      {"project.write", "reversible"},
                                                      {"project.edit", "reversible"},
                                                      {"project.rm", "irreversible"},
                                                      {"project.git_commit", "reversible"},
                                                      {"project.git_push", "irreversible"},
                                                      {"project.git_pull", "reversible"},
                                                      {"project.git_checkout", "irreversible"}};
  // The bundles' callables with those effects, and a component mounted on
  // the agent that grants a writer.
  class KindsPort final : public SurfacePort {
   public:
    // The component grants project.write to each kind tested, so a reading kind must lose it
    // through the filter and not merely because its bundles leave it out.
    explicit KindsPort(const std::map<std::string, std::string>& effects) : effects_(effects) {
      snapshot_.Tools = {Contribution("comp:writer", "project.write")};
    }
    std::vector<std::string> BundleCallables(const wa::PureContextPtr&,
                                             const std::vector<std::string>& cards) override {
      // Uses the real bundle contents, so a writer added to a reading kind's bundle is covered
      // here as well.
      return agentkit::CallableIDsForBundles(cards);
    }
    std::shared_ptr<const tools::CallableRegistry> Callables() override {
      // Gathers the calls of all built-in kinds into one registry, so that a tool missing from a
      // surface is missing by the filter or the grants and not for lack of an entry.
      std::vector<domain::CallableInterface> all;
      for (const domain::AgentKindConfig& k : agentkit::BaseKindConfigs(false)) {
        for (const std::string& id : agentkit::CallableIDsForBundles(k.DefaultBundleIDs)) {
          auto it = effects_.find(id);
          all.push_back(Callable(id, it == effects_.end() ? "" : it->second));  // unknown: undeclared
        }
      }
      return std::make_shared<const tools::CallableRegistry>(Registry(std::move(all)));
    }
    domain::AgentComponentSnapshot ComponentSnapshot(const wa::PureContextPtr&) override { return snapshot_; }

   private:
    const std::map<std::string, std::string>& effects_;
    domain::AgentComponentSnapshot snapshot_;
  } port(effects);
  SurfaceHost host;
  host.port = &port;
  for (const domain::AgentKindConfig& kind : agentkit::BaseKindConfigs(false)) {
    if (kind.Kind != "explorer" && kind.Kind != "reviewer" && kind.Kind != "scout" && kind.Kind != "coder") continue;
    const std::vector<domain::ToolSpec> tools = RecomputeTurnToolSurface(nullptr, host, "", kind);
    const Names names = NamesOf(tools);
    // Guards against passing on an empty surface, which would satisfy the checks on effects below.
    EXPECT_NE(std::find(names.begin(), names.end(), "project-read"), names.end()) << kind.Kind;
    const bool writes = std::find(names.begin(), names.end(), "project-write") != names.end();
    // The coder is the counterexample: with the same port and component it keeps project-write, so
    // the filter depends on the kind.
    if (kind.Kind == "coder") {
      EXPECT_TRUE(writes);
      continue;
    }
    // Covers the complete surface, including the tools the kind itself and the media bundles
    // bring, not just the registry's calls.
    for (const domain::ToolSpec& t : tools) EXPECT_EQ(t.EffectKind, "none") << kind.Kind << " " << t.Name;
    EXPECT_FALSE(writes) << kind.Kind;
  }
}

TEST(ToolsRefreshHookTest, OneSetOfTheFlagGivesOneRecomputation) {
  std::atomic<bool> flag{false};
  std::atomic<bool>* flag_ptr = &flag;
  int computations = 0;
  // A change made while the surface is computed sets the flag again.
  bool change_during = true;
  class CountingPort final : public FixedHost {
   public:
    CountingPort(int& computations, bool& change_during, std::atomic<bool>* flag)
        : FixedHost({}), computations_(computations), change_during_(change_during), flag_(flag) {}
    std::shared_ptr<const tools::CallableRegistry> Callables() override {
      // RecomputeTurnToolSurface asks for the callables once per run, so this counts computations.
      ++computations_;
      // Simulates a component changing in mid-computation, on the first run only. The hook has
      // cleared the flag by then, so this store survives; clearing it after the computation would
      // lose the change.
      if (std::exchange(change_during_, false)) flag_->store(true);
      return std::shared_ptr<const tools::CallableRegistry>();
    }

   private:
    int& computations_;
    bool& change_during_;
    std::atomic<bool>* flag_;
  } port(computations, change_during, flag_ptr);
  SurfaceHost host = port.Host();
  // The hook holds a reference to flag and a pointer to port, both of which are locals that live
  // until the test ends.
  auto hook = ToolsRefreshHook(nullptr, host, flag, [] { return Kind("general"); });
  // The flag is clear, so the hook returns nothing and does not touch the port.
  EXPECT_FALSE(hook("m"));
  flag.store(true);
  std::optional<std::vector<domain::ToolSpec>> first = hook("m");
  ASSERT_TRUE(first);
  EXPECT_EQ(NamesOf(*first), (Names{"agent_skill_use", "recognize_image"}));
  EXPECT_TRUE(hook("m")) << "the change made during the first brings exactly one more";
  EXPECT_FALSE(hook("m"));
  // Four calls, two computations: the first finds the flag clear, the second takes the test's
  // store, the third takes the store made during the second, and the fourth finds it clear again.
  EXPECT_EQ(computations, 2);
}

}  // namespace
}  // namespace quillnest::agent::request
