// Unified graph assembly and the projection readers, over a projection
// store the tests publish into.
#include "pkg/runtime/topology/graph_build.h"

#include <gtest/gtest.h>

#include "pkg/runtime/topology/cards.h"
#include "pkg/runtime/topology/graph_diff.h"
#include "wendrel/projection/snapshot.h"
#include "wendrel/projection/store.h"

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::topology {
namespace {

namespace wp = wendrel::projection;
namespace zs = zarvo::schema;

// Actor id n as 32 lowercase hexadecimal digits.
std::string Hex(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), '0') + s;
}
wendrel::id::ActorID Id(int n) { return *wendrel::id::Parse(Hex(n)); }

const std::string kRoot = Hex(1), kWorkspace = Hex(2), kProject = Hex(3), kAgentA = Hex(4), kAgentB = Hex(5),
                  kMcp1 = Hex(6), kMcp2 = Hex(7), kMcp3 = Hex(8), kPool = Hex(9), kAimanager = Hex(10), kPlan = Hex(11);

ActorNode Actor(const std::string& id, const std::string& parent, const std::string& type) {
  return {.ID = id, .ParentID = parent, .Label = type, .Kind = type};
}

template <class T>
zs::Any ListValue(const std::vector<T>& records) {
  return *wp::SnapshotValue(zs::TypeOf<std::vector<T>>(), &records);
}

class GraphBuildTest : public ::testing::Test {
 protected:
  // Sets component `name` of actor n to `value` (the other components stay).
  void Publish(const std::string& actor, const std::string& name, zs::Any value) {
    components_[actor][name].Fields["value"] = std::move(value);
    wp::Snapshot s{.ActorID = *wendrel::id::Parse(actor), .Fields = components_[actor], .Version = ++version_};
    store_.Publish(s.ActorID, s);
  }

  GraphInputs Inputs() {
    return {.store = &store_, .workspace = Id(2), .aimanager = Id(10), .cache = &cache_, .version = "7"};
  }

  static const domain::UnifiedGraphNode& NodeOf(const domain::UnifiedGraph& g, const std::string& id) {
    for (const auto& n : g.Nodes) {
      if (n.ID == id) return n;
    }
    ADD_FAILURE() << "no node " << id;
    static domain::UnifiedGraphNode none;
    return none;
  }
  static std::vector<std::string> EdgeIds(const domain::UnifiedGraph& g) {
    std::vector<std::string> ids;
    for (const auto& e : g.Edges) ids.push_back(e.ID);
    return ids;
  }
  static std::string DetailText(const domain::UnifiedGraphNode& n, const std::string& key) {
    auto it = n.Detail.find(key);
    if (it == n.Detail.end()) return "<none>";
    const std::string* s = it->second.Get<std::string>();
    return s ? *s : "<not text>";
  }

  wp::StoreImpl store_;
  ManifestCache cache_;
  std::map<std::string, wp::ComponentViews> components_;
  std::uint64_t version_ = 0;
};

TEST_F(GraphBuildTest, NodesEdgesPlaceholdersAndDefaults) {
  // The workspace's parent is unknown to the list: a placeholder stands in.
  std::vector<ActorNode> actors = {Actor(kWorkspace, kRoot, "workspace"), Actor(kAgentA, kWorkspace, "agent"),
                                   Actor(kMcp1, kWorkspace, "mcpinstance")};
  actors[0].Callables = {{.Name = "workspace.list", .Kind = "unary"}};
  domain::UnifiedGraph g = AssembleGraph(actors, {}, Inputs());
  ASSERT_EQ(g.Nodes.size(), 4u);
  EXPECT_EQ(g.Nodes[0].ID, kRoot);
  EXPECT_EQ(g.Nodes[0].Kind, "actor");
  EXPECT_EQ(g.Nodes[0].Label, "actor");
  EXPECT_EQ(g.Nodes[0].Status, "running");
  EXPECT_EQ(g.Nodes[0].ActorType, "");
  EXPECT_EQ(NodeOf(g, kWorkspace).Status, "running");
  EXPECT_EQ(NodeOf(g, kWorkspace).Interfaces.size(), 1u);
  ASSERT_TRUE(NodeOf(g, kWorkspace).Card);
  EXPECT_EQ(NodeOf(g, kAgentA).Kind, "agent");
  EXPECT_EQ(NodeOf(g, kAgentA).Status, "idle");
  EXPECT_TRUE(NodeOf(g, kAgentA).Interfaces.empty());
  EXPECT_EQ(NodeOf(g, kMcp1).Kind, "mcp-server");
  EXPECT_EQ(NodeOf(g, kMcp1).Status, "disconnected");
  EXPECT_EQ(EdgeIds(g), (std::vector<std::string>{"e:" + kWorkspace, "e:" + kAgentA, "e:" + kMcp1}));
  EXPECT_EQ(g.Version, "7");

  // The placeholder keeps a status it had.
  domain::UnifiedGraph before = g;
  before.Nodes[0].Status = "stopping";
  EXPECT_EQ(AssembleGraph(actors, before, Inputs()).Nodes[0].Status, "stopping");
}

TEST_F(GraphBuildTest, ProjectionsFillLabelsStatusesAndDetails) {
  Publish(kWorkspace, "mounts",
          ListValue(std::vector<ProjectRef>{{.Name = "Site",
                                             .Path = "/src/site",
                                             .ActorID = kProject,
                                             .Mounts = {{.Name = "web", .Path = "/src/site/web"}}}}));
  Publish(
      kWorkspace, "agents",
      ListValue(std::vector<domain::AgentRef>{
          {.ID = "main", .ActorID = kAgentA, .ProjectID = kProject, .DisplayName = "Builder", .AgentKind = "coder"}}));
  Publish(kAimanager, "aggregatorNames", zs::Any(std::map<std::string, std::string>{{kPool, "Fast pool"}}));
  Publish(kAgentA, "turnState", zs::Any(std::string("running")));
  Publish(kAgentA, "turnPauseKind", zs::Any(std::string("approval")));
  Publish(kMcp1, "serverViews",
          ListValue(std::vector<McpServerView>{{.Name = "files",
                                                .Transport = "stdio",
                                                .Enabled = true,
                                                .Status = {.Connected = true, .ToolCount = 3, .Error = "boom"}}}));
  Publish(kMcp2, "serverViews",
          ListValue(std::vector<McpServerView>{{.Name = "git", .Status = {.Connected = true, .ToolCount = 2}}}));
  Publish(kPlan, "comp", zs::Any(std::string("ignored")));
  components_[kPlan]["comp"].Fields["callID"] = std::string("workspace.build");
  store_.Publish(Id(11), {.ActorID = Id(11), .Fields = components_[kPlan], .Version = ++version_});

  std::vector<ActorNode> actors = {Actor(kWorkspace, "", "workspace"),       Actor(kProject, kWorkspace, "project"),
                                   Actor(kAgentA, kProject, "agent"),        Actor(kMcp1, kWorkspace, "mcpinstance"),
                                   Actor(kMcp2, kWorkspace, "mcpinstance"),  Actor(kMcp3, kWorkspace, "mcpinstance"),
                                   Actor(kPool, kAimanager, "aiaggregator"), Actor(kPlan, kProject, "plan")};
  domain::UnifiedGraph g = AssembleGraph(actors, {}, Inputs());

  const auto& project = NodeOf(g, kProject);
  EXPECT_EQ(project.Label, "Site");
  EXPECT_EQ(DetailText(project, "root_path"), "/src/site");
  EXPECT_EQ(DetailText(project, "project_id"), kProject);
  ASSERT_TRUE(project.Detail.contains("mounts"));
  EXPECT_EQ(project.Detail.at("mounts").Get<std::vector<ProjectMount>>()->at(0).Name, "web");

  const auto& agent = NodeOf(g, kAgentA);
  EXPECT_EQ(agent.Label, "Builder");
  EXPECT_EQ(agent.Status, "running");
  EXPECT_EQ(DetailText(agent, "pause_kind"), "approval");
  EXPECT_EQ(DetailText(agent, "agent_kind"), "coder");
  EXPECT_EQ(DetailText(agent, "agent_spawn_name"), "main");
  EXPECT_EQ(DetailText(agent, "project_id"), kProject);

  const auto& erroring = NodeOf(g, kMcp1);
  EXPECT_EQ(erroring.Label, "files");
  EXPECT_EQ(erroring.Status, "error");  // an error wins over connected
  EXPECT_EQ(DetailText(erroring, "error"), "boom");
  EXPECT_EQ(DetailText(erroring, "transport"), "stdio");
  EXPECT_EQ(*erroring.Detail.at("tool_count").Get<std::int32_t>(), 3);
  EXPECT_EQ(NodeOf(g, kMcp2).Status, "connected");
  EXPECT_EQ(NodeOf(g, kMcp3).Status, "disconnected");  // no view
  EXPECT_EQ(NodeOf(g, kPool).Label, "Fast pool");
  EXPECT_EQ(NodeOf(g, kPlan).Label, "workspace.build");
  // One agent, one connected server: one call edge, after the child edges.
  EXPECT_EQ(g.Edges.back().ID, "e:" + kAgentA + "\u2192" + kMcp2);
  EXPECT_EQ(g.Edges.back().Kind, "call");

  // Later builds keep what the projections no longer set.
  Publish(kAgentA, "turnState", zs::Any(std::string("")));
  Publish(kAgentA, "turnPauseKind", zs::Any(std::string("")));
  domain::UnifiedGraph next = AssembleGraph(actors, g, Inputs());
  EXPECT_EQ(NodeOf(next, kAgentA).Status, "running");
  EXPECT_EQ(DetailText(NodeOf(next, kAgentA), "pause_kind"), "approval");
  EXPECT_EQ(DetailText(NodeOf(next, kMcp1), "error"), "boom");
}

// A rebuild hands on the node objects it finds unchanged and makes new ones
// only for what changed; every node of a type points to its type's one list
// of callables and one set of card sections.
TEST_F(GraphBuildTest, RebuildKeepsUnchangedNodesAndSharesParts) {
  const SharedList<domain::CallableInterface> agent_calls(
      std::vector<domain::CallableInterface>{{.Name = "agent.chat", .Kind = "unary"}});
  std::vector<ActorNode> actors = {Actor(kWorkspace, "", "workspace"), Actor(kProject, kWorkspace, "project"),
                                   Actor(kAgentA, kProject, "agent"), Actor(kAgentB, kProject, "agent")};
  actors[2].Callables = agent_calls;
  actors[3].Callables = agent_calls;
  Publish(kAgentA, "turnState", zs::Any(std::string("idle")));
  const SharedGraph first = AssembleSharedGraph(actors, {}, Inputs());
  ASSERT_EQ(first.Nodes.size(), 4u);
  const GraphNode& a = *first.Nodes[2];
  const GraphNode& b = *first.Nodes[3];
  ASSERT_EQ(a.base.ID, kAgentA);
  EXPECT_EQ(a.interfaces.get(), &agent_calls.get());
  EXPECT_EQ(b.interfaces.get(), &agent_calls.get());
  ASSERT_EQ(a.sections.size(), b.sections.size());
  ASSERT_GE(a.sections.size(), 2u);
  EXPECT_NE(a.sections[0], b.sections[0]);  // "Basic Info" is each actor's own
  for (std::size_t i = 1; i < a.sections.size(); ++i) EXPECT_EQ(a.sections[i], b.sections[i]) << i;

  const SharedGraph same = AssembleSharedGraph(actors, first, Inputs());
  for (std::size_t i = 0; i < first.Nodes.size(); ++i) EXPECT_EQ(same.Nodes[i], first.Nodes[i]) << i;

  Publish(kAgentA, "turnState", zs::Any(std::string("running")));
  const SharedGraph turned = AssembleSharedGraph(actors, same, Inputs());
  EXPECT_NE(turned.Nodes[2], same.Nodes[2]);
  EXPECT_EQ(turned.Nodes[2]->base.Status, "running");
  EXPECT_EQ(turned.Nodes[2]->sections, same.Nodes[2]->sections);  // the changed node keeps its parts
  EXPECT_EQ(turned.Nodes[3], same.Nodes[3]);
  EXPECT_TRUE(GraphsEqual(WholeGraph(turned), AssembleGraph(actors, WholeGraph(same), Inputs())));
}

TEST_F(GraphBuildTest, ChildAgentHangsUnderItsLogicalParent) {
  Publish(kWorkspace, "agents",
          ListValue(std::vector<domain::AgentRef>{
              {.ActorID = kAgentA, .DisplayName = "Lead"},
              {.ActorID = kAgentB, .DisplayName = "Helper", .ParentAgentID = kAgentA, .LifecycleScope = "turn"},
              {.ActorID = kMcp1, .ParentAgentID = Hex(99)}}));  // parent not in the graph: stays
  std::vector<ActorNode> actors = {Actor(kWorkspace, "", "workspace"), Actor(kAgentA, kWorkspace, "agent"),
                                   Actor(kAgentB, kWorkspace, "agent")};
  domain::UnifiedGraph g = AssembleGraph(actors, {}, Inputs());
  const auto& helper = NodeOf(g, kAgentB);
  EXPECT_EQ(helper.ParentID, kAgentA);
  EXPECT_EQ(DetailText(helper, "lifecycle_scope"), "turn");
  EXPECT_EQ(DetailText(helper, "logical_parent_agent_id"), kAgentA);
  EXPECT_EQ(DetailText(helper, "physical_parent_id"), kWorkspace);
  EXPECT_EQ(EdgeIds(g), (std::vector<std::string>{"e:" + kAgentA, "ac:" + kAgentB}));
  EXPECT_EQ(g.Edges[1].LifecycleScope, "turn");
  EXPECT_EQ(g.Edges[1].Status, "idle");
}

TEST(McpCallEdgesTest, EveryAgentToEveryConnectedServer) {
  EXPECT_EQ(McpCallEdges({"b", "a"}, {"y", "x"}).size(), 4u);
  EXPECT_EQ(McpCallEdges({"b", "a"}, {"y", "x"})[0].ID, "e:a\u2192x");
  EXPECT_TRUE(McpCallEdges({}, {"x"}).empty());
  EXPECT_TRUE(McpCallEdges({"a"}, {}).empty());
}

TEST_F(GraphBuildTest, Readers) {
  Publish(kAgentA, "displayName", zs::Any(std::string("Lead")));
  Publish(kAgentB, "displayName", zs::Any(std::string("")));
  Publish(kWorkspace, "agents", ListValue(std::vector<domain::AgentRef>{{.ActorID = kAgentA, .AgentKind = "mystery"}}));
  ActorNode a = Actor(kAgentA, "", "agent");
  EXPECT_EQ(ReadProjectionLabel(&store_, a), "Lead");
  EXPECT_EQ(ReadProjectionLabel(&store_, Actor(kAgentB, "", "agent")), "");
  EXPECT_EQ(ReadProjectionLabel(&store_, Actor(kWorkspace, "", "workspace")), "");
  EXPECT_EQ(ReadAgentKind(&store_, Id(2), a), "mystery");  // not built in: the raw kind
  EXPECT_EQ(ReadAgentKind(&store_, std::nullopt, a), "");
  // Ids: either case parses; other lengths and letters do not.
  const std::string lower = std::string(29, '0') + "abc";
  Publish(lower, "displayName", zs::Any(std::string("Hexy")));
  EXPECT_EQ(ReadProjectionField(&store_, "displayName", Actor(std::string(29, '0') + "ABC", "", "agent")), "Hexy");
  for (const std::string& bad : {kAgentA.substr(1), kAgentA + "0", kAgentA.substr(1) + "g"}) {
    EXPECT_EQ(ReadProjectionField(&store_, "displayName", Actor(bad, "", "agent")), "") << bad;
  }
  EXPECT_EQ(ReadProjectionField(nullptr, "displayName", a), "");
}

// The kept lists read as a fresh decode would after every kind of change:
// a row changed in place, rows added, removed and reordered, a row that is
// no record, another component published, the lists gone.
TEST_F(GraphBuildTest, KeptWorkspaceListsReadAsAFreshDecode) {
  auto agent = [](const std::string& id, const std::string& name) {
    return *wp::SnapshotOf(domain::AgentRef{.ID = id, .ActorID = id + "-actor", .DisplayName = name});
  };
  auto project = [](const std::string& name) { return *wp::SnapshotOf(ProjectRef{.Name = name, .Path = "/" + name}); };
  struct Step {
    std::string what;
    std::string component;
    zs::Any value;
  };
  const Step steps[] = {
      {"first list", "agents", zs::Any(wp::ValueList{agent("a", "A"), agent("b", "B")})},
      {"mounts", "mounts", zs::Any(wp::ValueList{project("site")})},
      {"row changed", "agents", zs::Any(wp::ValueList{agent("a", "A2"), agent("b", "B")})},
      {"row added", "agents", zs::Any(wp::ValueList{agent("a", "A2"), agent("b", "B"), agent("c", "C")})},
      {"not a record", "agents",
       zs::Any(wp::ValueList{agent("a", "A2"), zs::Any(std::string("x")), agent("b", "B"), agent("c", "C")})},
      {"same again", "agents",
       zs::Any(wp::ValueList{agent("a", "A2"), zs::Any(std::string("x")), agent("b", "B"), agent("c", "C")})},
      {"reordered", "agents", zs::Any(wp::ValueList{agent("c", "C"), agent("a", "A2"), agent("b", "B")})},
      {"removed", "agents", zs::Any(wp::ValueList{agent("a", "A2")})},
      {"other component", "ui", zs::Any(std::string("dark"))},
      {"not a list", "agents", zs::Any(std::string("none"))},
      {"back", "agents", zs::Any(wp::ValueList{agent("a", "A3")})},
  };
  auto names = [](const WorkspaceLists& l) {
    std::vector<std::string> out;
    for (const ProjectRef& p : l.projects) out.push_back("project " + p.Name + " " + p.Path);
    for (const domain::AgentRef& a : l.agents) out.push_back("agent " + a.ID + " " + a.ActorID + " " + a.DisplayName);
    return out;
  };
  WorkspaceListCache cache;
  EXPECT_TRUE(names(*cache.Read(&store_, Id(2))).empty());  // nothing published yet
  for (const Step& step : steps) {
    Publish(kWorkspace, step.component, step.value);
    std::shared_ptr<const WorkspaceLists> kept = cache.Read(&store_, Id(2));
    EXPECT_EQ(names(*kept), names(ReadWorkspaceLists(&store_, Id(2)))) << step.what;
    // Nothing published since: the very same lists.
    EXPECT_EQ(cache.Read(&store_, Id(2)), kept) << step.what;
  }
  // Another workspace's lists are its own.
  Publish(kAgentB, "agents", zs::Any(wp::ValueList{agent("z", "Z")}));
  EXPECT_EQ(names(*cache.Read(&store_, Id(5))), names(ReadWorkspaceLists(&store_, Id(5))));
  EXPECT_EQ(names(*cache.Read(&store_, Id(5))).size(), 1u);
}

TEST(DecodeTest, SkipsElementsThatAreNotRecords) {
  wp::ValueList list;
  domain::AgentRef one{.ID = "one"}, three{.ID = "three"};
  list.push_back(*wp::SnapshotOf(one));
  list.push_back(zs::Any(std::string("not a record")));
  list.push_back(*wp::SnapshotOf(three));
  std::vector<domain::AgentRef> agents = DecodeAgentRefs(zs::Any(list));
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[1].ID, "three");
  EXPECT_TRUE(DecodeAgentRefs(zs::Any(*wp::SnapshotOf(one))).empty());  // a single record is not a list
}

}  // namespace
}  // namespace quillnest::topology
