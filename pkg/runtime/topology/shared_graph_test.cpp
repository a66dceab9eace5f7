// Shared graphs: whatever their nodes share, they compare, diff and read
// back exactly as the whole graphs they stand for.
#include "pkg/runtime/topology/shared_graph.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/runtime/topology/graph_diff.h"

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::topology {
namespace {

domain::TopologyCardSection CardSection(std::string key, std::string value) {
  return {.Key = key, .Title = key, .Rows = {{.Label = "row", .Value = std::move(value)}}};
}

domain::UnifiedGraphNode AgentNode(std::string id, std::string status = "idle") {
  domain::UnifiedGraphNode n{
      .ID = id, .Kind = "agent", .Label = "agent", .ActorType = "agent", .ActorID = id, .Status = std::move(status)};
  n.Interfaces = {{.Name = "agent.chat", .Kind = "unary"}};
  n.Card = domain::TopologyCard{.Label = "agent",
                                .DetailSections = {CardSection("basic", id), CardSection("callables", "chat")}};
  return n;
}

std::vector<std::string> NodeIds(const std::vector<domain::UnifiedGraphNode>& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.ID);
  return ids;
}

// One change at a time, each in a field of the base or in a part: SameNode
// says what NodesEqual says of the whole nodes, for parts held apart and for
// parts shared with the other node.
TEST(SharedGraphTest, SameNodeAgreesWithNodesEqual) {
  struct Case {
    std::string name;
    std::function<void(domain::UnifiedGraphNode&)> change;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}},
      {"status", [](auto& n) { n.Status = "running"; }},
      {"detail entry", [](auto& n) { n.Detail["pause_kind"] = std::string("approval"); }},
      {"descriptor", [](auto& n) { n.Descriptor = domain::TopologyNodeDescriptor{.DisplayName = "x"}; }},
      {"callable added", [](auto& n) { n.Interfaces.push_back({.Name = "agent.stop", .Kind = "unary"}); }},
      {"callable field", [](auto& n) { n.Interfaces[0].Description = "talk"; }},
      {"no callables", [](auto& n) { n.Interfaces.clear(); }},
      {"card label", [](auto& n) { n.Card->Label = "other"; }},
      {"section row", [](auto& n) { n.Card->DetailSections[1].Rows[0].Value = "stop"; }},
      {"section added", [](auto& n) { n.Card->DetailSections.push_back(CardSection("events", "turn")); }},
      {"no card", [](auto& n) { n.Card.reset(); }},
  };
  const domain::UnifiedGraphNode before = AgentNode("a1");
  for (const Case& c : cases) {
    domain::UnifiedGraphNode after = before;
    c.change(after);
    const bool equal = NodesEqual(before, after);
    const GraphNodePtr a = ShareNode(before);
    const GraphNodePtr b = ShareNode(after);
    EXPECT_EQ(SameNode(*a, *b), equal) << c.name;
    // The same comparison where the parts that stayed share storage.
    GraphNode shared = *b;
    if (shared.interfaces && SameInterfaces(*shared.interfaces, *a->interfaces)) shared.interfaces = a->interfaces;
    for (std::size_t i = 0; i < shared.sections.size() && i < a->sections.size(); ++i) {
      if (SameSection(*shared.sections[i], *a->sections[i])) shared.sections[i] = a->sections[i];
    }
    EXPECT_EQ(SameNode(*a, shared), equal) << c.name << " (shared)";
    EXPECT_TRUE(NodesEqual(WholeNode(*b), after)) << c.name;
  }
}

// The shared diff lists what the whole diff lists, and decides a new epoch
// the same way.
TEST(SharedGraphTest, DiffAgreesWithTheWholeGraphs) {
  const domain::UnifiedGraph base{.Version = "1",
                                  .Nodes = {AgentNode("a"), AgentNode("b"), AgentNode("c")},
                                  .Edges = {{.ID = "e:b", .From = "a", .To = "b", .Kind = "child"}}};
  struct Case {
    std::string name;
    std::function<void(domain::UnifiedGraph&)> change;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}},
      {"order", [](auto& g) { std::reverse(g.Nodes.begin(), g.Nodes.end()); }},
      {"status", [](auto& g) { g.Nodes[1].Status = "running"; }},
      {"callables", [](auto& g) { g.Nodes[2].Interfaces.clear(); }},
      {"added and removed", [](auto& g) { g.Nodes[0] = AgentNode("d"); }},
      {"listed twice", [](auto& g) { g.Nodes.push_back(g.Nodes[1]); }},
      {"edge field", [](auto& g) { g.Edges[0].Status = "idle"; }},
      {"edge removed", [](auto& g) { g.Edges.clear(); }},
  };
  const SharedGraph before = ShareGraph(base);
  for (const Case& c : cases) {
    domain::UnifiedGraph after = base;
    c.change(after);
    const SharedGraph shared_after = ShareGraph(after);
    const domain::GraphPatch want = DiffGraphs(base, after);
    const SharedPatch got = DiffGraphs(before, shared_after);
    const domain::GraphPatch whole = WholePatch(got);
    EXPECT_EQ(NodeIds(whole.AddedNodes), NodeIds(want.AddedNodes)) << c.name;
    EXPECT_EQ(NodeIds(whole.UpdatedNodes), NodeIds(want.UpdatedNodes)) << c.name;
    EXPECT_EQ(whole.RemovedNodes, want.RemovedNodes) << c.name;
    EXPECT_EQ(whole.AddedEdges.size(), want.AddedEdges.size()) << c.name;
    EXPECT_EQ(whole.RemovedEdges, want.RemovedEdges) << c.name;
    EXPECT_EQ(UnchangedBy(got, before, shared_after), GraphsEqual(base, after)) << c.name;
  }
}

// A patch holds the after graph's own node objects; nodes handed on
// unchanged are in no list.
TEST(SharedGraphTest, PatchHoldsTheGraphsNodes) {
  SharedGraph before = ShareGraph({.Nodes = {AgentNode("a"), AgentNode("b")}});
  SharedGraph after = before;
  after.Nodes[1] = ShareNode(AgentNode("b", "running"));
  after.Nodes.push_back(ShareNode(AgentNode("c")));
  const SharedPatch p = DiffGraphs(before, after);
  ASSERT_EQ(p.UpdatedNodes.size(), 1u);
  EXPECT_EQ(p.UpdatedNodes[0], after.Nodes[1]);
  ASSERT_EQ(p.AddedNodes.size(), 1u);
  EXPECT_EQ(p.AddedNodes[0], after.Nodes[2]);
}

// A shared graph is a copy of the whole graph it was made from: later
// changes to that graph do not reach it.
TEST(SharedGraphTest, ShareGraphKeepsItsOwnCopy) {
  domain::UnifiedGraph graph{.Version = "1", .Nodes = {AgentNode("a1")}};
  const SharedGraph held = ShareGraph(graph);
  graph.Nodes[0].Status = "running";
  graph.Nodes[0].Interfaces[0].Name = "agent.other";
  graph.Nodes[0].Card->DetailSections[1].Rows[0].Value = "other";
  const domain::UnifiedGraph back = WholeGraph(held);
  EXPECT_EQ(back.Version, "1");
  ASSERT_EQ(back.Nodes.size(), 1u);
  EXPECT_TRUE(NodesEqual(back.Nodes[0], AgentNode("a1")));
}

}  // namespace
}  // namespace quillnest::topology
