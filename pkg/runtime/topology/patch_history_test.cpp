// The history of patches: what it shares with the graph must never change
// what a reader gets back.
#include "pkg/runtime/topology/patch_history.h"

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/runtime/topology/graph_diff.h"
#include "pkg/runtime/topology/readers.h"
#include "pkg/runtime/topology/shared_graph.h"
#include "zarvo/transport/json.h"

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::topology {
namespace {

domain::TopologyCardSection Section(std::string key, std::string value) {
  return {.Key = key, .Title = key, .Rows = {{.Label = "row", .Value = std::move(value)}}};
}

// An actor node of `type` with one callable and a card of a basic section of
// its own and one section of its type.
domain::UnifiedGraphNode Actor(std::string id, std::string type, std::string callable, std::string type_row) {
  domain::UnifiedGraphNode n{.ID = id, .Kind = type, .Label = type, .ActorType = type, .ActorID = id, .Status = "idle"};
  n.Interfaces = {{.Name = std::move(callable), .Kind = "unary"}};
  n.Card = domain::TopologyCard{.Label = type,
                                .DetailSections = {Section("basic", id), Section("callables", std::move(type_row))}};
  return n;
}

std::string Describe(const domain::UnifiedGraphNode& n) {
  std::string out = n.ID + ":" + n.Status;
  for (const auto& c : n.Interfaces) out += " " + c.Name;
  if (n.Card) {
    for (const auto& s : n.Card->DetailSections) out += " " + s.Key + "=" + s.Rows.at(0).Value;
  }
  return out;
}

std::vector<std::string> Describe(const std::vector<domain::UnifiedGraphNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(Describe(n));
  return out;
}

// Agents of one type that declare the same parts, one that differs from its
// kin, a placeholder without parts and another type: the patches read back
// exactly as the graphs were, and hold the graphs' own node objects.
TEST(PatchHistoryTest, PatchesReadBackAsEachNodeHadThem) {
  const domain::UnifiedGraph whole{.Version = "7",
                                   .Nodes = {Actor("a1", "agent", "agent.chat", "chat"),
                                             Actor("a2", "agent", "agent.chat", "chat"),
                                             Actor("a3", "agent", "agent.stop", "stop"),
                                             {.ID = "p", .Kind = "actor", .Status = "running"},
                                             Actor("w", "workspace", "agent.chat", "chat")},
                                   .Edges = {{.ID = "e:a1", .From = "p", .To = "a1", .Kind = "child"}}};
  const SharedGraph graph = ShareGraph(whole);
  PatchHistory history;
  SharedPatch first = DiffGraphs(SharedGraph{}, graph);
  first.Epoch = 1;
  history.Push(first);

  // A later epoch: a new agent like the first ones, and one changing its
  // status.
  SharedGraph next = graph;
  next.Nodes.push_back(ShareNode(Actor("a4", "agent", "agent.chat", "chat")));
  domain::UnifiedGraphNode running = WholeNode(*graph.Nodes[2]);
  running.Status = "running";
  next.Nodes[2] = ShareNode(running);
  SharedPatch second = DiffGraphs(graph, next);
  second.Epoch = 2;
  history.Push(second);

  const std::vector<domain::GraphPatch> patches = history.After(0);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(Describe(patches[0].AddedNodes), Describe(whole.Nodes));
  EXPECT_EQ(Describe(patches[1].AddedNodes), (std::vector<std::string>{"a4:idle agent.chat basic=a4 callables=chat"}));
  EXPECT_EQ(Describe(patches[1].UpdatedNodes),
            (std::vector<std::string>{"a3:running agent.stop basic=a3 callables=stop"}));
  EXPECT_EQ(history.After(1).size(), 1u);
  EXPECT_EQ(history.FirstAfter(0), 1);

  const std::vector<domain::GraphPatch> reduced = history.ReducedAfter(1);
  ASSERT_EQ(reduced.size(), 1u);
  ASSERT_EQ(reduced[0].AddedNodes.size(), 1u);
  EXPECT_EQ(reduced[0].AddedNodes[0].ID, "a4");
  EXPECT_TRUE(reduced[0].AddedNodes[0].Interfaces.empty());
  EXPECT_TRUE(reduced[0].UpdatedNodes.empty());

  const std::vector<domain::TopologyHistoryEntry> entries = history.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ChangeCount, 5);
  EXPECT_EQ(entries[1].ChangeCount, 2);

  // The history keeps the nodes' parts as the graph's own.
  EXPECT_EQ(second.AddedNodes[0], next.Nodes.back());
  EXPECT_EQ(second.UpdatedNodes[0], next.Nodes[2]);
}

std::string JSON(const domain::GraphPatch& p) { return *zarvo::transport::MarshalJSON(p); }
std::string JSON(const domain::UnifiedGraph& g) { return *zarvo::transport::MarshalJSON(g); }

// Kept patches and graphs read back as the JSON text of what they were given,
// whatever their nodes' details hold: texts, flags, numbers, a list of
// records, an empty card; and a value JSON cannot carry is kept as given.
TEST(PatchHistoryTest, KeptFormsReadBackAsTheyWere) {
  domain::UnifiedGraphNode project{.ID = "p", .Kind = "project", .Label = "Proj", .Status = "running"};
  project.Detail["mounts"] = std::vector<ProjectMount>{{.Name = "src", .Path = "/w/src"}, {.Name = "doc"}};
  project.Detail["project_id"] = std::string("p");
  project.Detail["connected"] = true;
  project.Detail["tool_count"] = std::int32_t{7};
  project.Detail["ratio"] = 0.25;
  project.Card.emplace();  // a card of sections alone, as every actor node has
  project.Card->DetailSections = {Section("basic", "p")};
  domain::UnifiedGraphNode agent = Actor("a1", "agent", "agent.chat", "chat");
  agent.Descriptor.emplace();
  const domain::UnifiedGraph whole{
      .Version = "9",
      .Nodes = {project, agent, {.ID = "x", .Kind = "placeholder"}},
      .Edges = {{.ID = "e:a1", .From = "p", .To = "a1", .Kind = "child", .Label = "owns \"it\" \u00e9"}}};
  const SharedGraph graph = ShareGraph(whole);
  EXPECT_EQ(JSON(KeptGraph(graph).Whole()), JSON(whole));

  SharedGraph next = graph;
  next.Nodes.erase(next.Nodes.begin() + 2);
  domain::UnifiedGraphNode running = WholeNode(*graph.Nodes[1]);
  running.Status = "running";
  next.Nodes[1] = ShareNode(running);
  next.Nodes.push_back(ShareNode(Actor("a2", "agent", "agent.chat", "chat")));
  next.Edges.clear();
  SharedPatch patch = DiffGraphs(graph, next);
  patch.Epoch = 4;
  patch.Timestamp = "2027-01-03T10:00:00Z";
  ASSERT_FALSE(patch.AddedNodes.empty());
  ASSERT_FALSE(patch.UpdatedNodes.empty());
  ASSERT_FALSE(patch.RemovedNodes.empty());
  ASSERT_FALSE(patch.RemovedEdges.empty());
  const KeptPatch kept(patch);
  EXPECT_EQ(JSON(kept.Whole()), JSON(WholePatch(patch)));
  EXPECT_EQ(kept.Epoch(), 4);
  EXPECT_EQ(kept.ChangeCount(), 3);

  domain::UnifiedGraphNode odd = WholeNode(*next.Nodes[0]);
  odd.Detail["ratio"] = std::nan("");
  SharedPatch nan_patch;
  nan_patch.Epoch = 5;
  nan_patch.UpdatedNodes = {ShareNode(odd)};
  const domain::GraphPatch back = KeptPatch(nan_patch).Whole();
  ASSERT_EQ(back.UpdatedNodes.size(), 1u);
  const double* ratio = back.UpdatedNodes[0].Detail.at("ratio").Get<double>();
  ASSERT_NE(ratio, nullptr);
  EXPECT_TRUE(std::isnan(*ratio));
  EXPECT_EQ(Describe(back.UpdatedNodes), Describe(std::vector<domain::UnifiedGraphNode>{odd}));
}

// A node's own section (made for it alone, as every task's basic section
// is) goes into the kept text: the history does not keep its object once
// the graph has let the node go. Its type's sections stay shared, and both
// read back in their order.
TEST(PatchHistoryTest, KeepsOwnSectionsAsTextAndTypeSectionsShared) {
  auto own = std::make_shared<const domain::TopologyCardSection>(Section("basic", "t1"));
  auto type = std::make_shared<const domain::TopologyCardSection>(Section("callables", "chat"));
  auto node = std::make_shared<GraphNode>();
  node->base = {.ID = "t1", .Kind = "plan", .Status = "running"};
  node->base.Card.emplace();
  node->sections = {own, type};
  node->own_sections = 1;
  SharedPatch patch{.Epoch = 3, .Timestamp = "2027-01-04T08:00:00Z", .AddedNodes = {node}, .RemovedNodes = {"t0"}};
  SharedGraph graph{.Version = "3", .Nodes = {node}};
  const std::string want_patch = JSON(WholePatch(patch));
  const std::string want_graph = JSON(WholeGraph(graph));

  const KeptPatch kept(patch);
  const KeptGraph kept_graph(graph);
  const std::weak_ptr<const domain::TopologyCardSection> own_gone = own;
  own.reset();
  node.reset();
  patch = {};
  graph = {};
  EXPECT_TRUE(own_gone.expired());
  EXPECT_EQ(type.use_count(), 3);  // this test's, the patch's and the graph's

  EXPECT_EQ(JSON(kept.Whole()), want_patch);
  EXPECT_EQ(JSON(kept_graph.Whole()), want_graph);
  EXPECT_EQ(kept.Timestamp(), "2027-01-04T08:00:00Z");
  const domain::GraphPatch reduced = kept.Reduced();
  EXPECT_EQ(reduced.RemovedNodes, std::vector<std::string>{"t0"});
  ASSERT_EQ(reduced.AddedNodes.size(), 1u);
  EXPECT_EQ(reduced.AddedNodes[0].ID, "t1");
}

}  // namespace
}  // namespace quillnest::topology
