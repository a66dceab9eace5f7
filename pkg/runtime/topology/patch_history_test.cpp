// The compact history: what it shares between nodes must never change what
// a reader gets back.
#include "pkg/runtime/topology/patch_history.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/runtime/topology/graph_diff.h"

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
  domain::UnifiedGraphNode n{.ID = id, .Kind = type, .Label = type, .ActorType = type, .ActorID = id,
                             .Status = "idle"};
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
// kin, a placeholder without parts and another type: whatever is shared, a
// snapshot and the patches read back exactly as the graph was.
TEST(PatchHistoryTest, SharedPartsReadBackAsEachNodeHadThem) {
  const domain::UnifiedGraph graph{
      .Version = "7",
      .Nodes = {Actor("a1", "agent", "agent.chat", "chat"), Actor("a2", "agent", "agent.chat", "chat"),
                Actor("a3", "agent", "agent.stop", "stop"), {.ID = "p", .Kind = "actor", .Status = "running"},
                Actor("w", "workspace", "agent.chat", "chat")},
      .Edges = {{.ID = "e:a1", .From = "p", .To = "a1", .Kind = "child"}}};
  PatchHistory history;
  domain::GraphPatch first = DiffGraphs({}, graph);
  first.Epoch = 1;
  history.Push(first);
  PatchHistory::HeldGraph held = history.HoldGraph(graph, "snap");

  // A later epoch: a new agent like the first ones, and one changing its
  // status.
  domain::UnifiedGraph next = graph;
  next.Nodes.push_back(Actor("a4", "agent", "agent.chat", "chat"));
  next.Nodes[2].Status = "running";
  domain::GraphPatch second = DiffGraphs(graph, next);
  second.Epoch = 2;
  history.Push(second);
  PatchHistory::HeldGraph held_next = history.HoldGraph(next, "snap2");

  const domain::UnifiedGraph back = PatchHistory::Whole(held);
  EXPECT_EQ(back.Version, "snap");
  EXPECT_EQ(Describe(back.Nodes), Describe(graph.Nodes));
  EXPECT_TRUE(GraphsEqual(back, graph));
  const domain::UnifiedGraph back_next = PatchHistory::Whole(held_next);
  EXPECT_EQ(back_next.Version, "snap2");
  EXPECT_TRUE(GraphsEqual(back_next, next));

  const std::vector<domain::GraphPatch> patches = history.After(0);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(Describe(patches[0].AddedNodes), Describe(first.AddedNodes));
  EXPECT_EQ(Describe(patches[1].AddedNodes), (std::vector<std::string>{"a4:idle agent.chat basic=a4 callables=chat"}));
  EXPECT_EQ(Describe(patches[1].UpdatedNodes),
            (std::vector<std::string>{"a3:running agent.stop basic=a3 callables=stop"}));
}

// A snapshot is a copy: the graph it was taken from may change afterwards.
TEST(PatchHistoryTest, HeldGraphKeepsItsOwnCopy) {
  domain::UnifiedGraph graph{.Version = "1", .Nodes = {Actor("a1", "agent", "agent.chat", "chat")}};
  PatchHistory history;
  PatchHistory::HeldGraph held = history.HoldGraph(graph, "1");
  graph.Nodes[0].Status = "running";
  graph.Nodes[0].Interfaces[0].Name = "agent.other";
  graph.Nodes[0].Card->DetailSections[1].Rows[0].Value = "other";
  EXPECT_EQ(Describe(PatchHistory::Whole(held).Nodes),
            (std::vector<std::string>{"a1:idle agent.chat basic=a1 callables=chat"}));
}

}  // namespace
}  // namespace quillnest::topology
