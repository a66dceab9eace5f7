// Tests of recall, the prompt injection, neighbourhoods and communities.
#include <gtest/gtest.h>

#include "pkg/actor/agent/memory/memory_graph.h"

namespace quillnest::agent::memory {
namespace {

// Builds small graphs by hand and checks which nodes, edges and components the recall queries
// return, and in what order. Each test owns its graphs, so no state passes between tests. Put
// fixes a node's energy where scores matter, and Ids reduces results to ids so that order can be
// compared directly. Expected sizes such as 20, 8, 7 and 5 rest on the default configuration.
constexpr NodeType S = NodeType::kSession;
constexpr NodeType X = NodeType::kExperience;
constexpr NodeType O = NodeType::kOntology;

std::vector<NodeID> Ids(const std::vector<Node>& nodes) {
  std::vector<NodeID> ids;
  for (const Node& n : nodes) ids.push_back(n.ID);
  return ids;
}

// Pads to two digits so that id order matches numeric order up to 99; unpadded, "s10" would sort
// before "s2".
std::string Num(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

// A node whose energy is set exactly (protected, so ticks leave it alone).
void Put(MemoryGraph& g, const NodeID& id, NodeType t, double energy) {
  // A failed ASSERT returns from this helper only; the calling test runs on with the failure
  // recorded.
  ASSERT_TRUE(g.AddNode(id, t, "", "", 0));
  ASSERT_TRUE(g.Protect(id, energy));
}

TEST(Recall, LimitsNarrowTheBudgetButNeverWidenIt) {
  MemoryGraph g;
  for (int i = 0; i < 25; ++i) g.AddNode("s" + Num(i), S, "", "", 0);
  g.AddNode("x", X, "", "", 0);
  struct Case {
    std::int64_t limit;
    std::size_t want;
  };
  // Zero and negative limits leave the budget of 20 in force, and 50 is not below it. With 25
  // session nodes, the budget rather than the supply sets the count.
  for (const Case c : {Case{0, 20}, Case{-3, 20}, Case{5, 5}, Case{19, 19}, Case{20, 20}, Case{50, 20}}) {
    EXPECT_EQ(g.Recall(S, c.limit).size(), c.want) << c.limit;
  }
  EXPECT_EQ(g.Recall(X, 0).size(), 1u);
  EXPECT_EQ(g.RecallMixed(0).size(), 20u);
  // The session nodes were added alike and tie on score, so the smallest ids win.
  EXPECT_EQ(g.RecallMixed(3), (std::vector<Node>{*g.GetNode("s00"), *g.GetNode("s01"), *g.GetNode("s02")}));
}

TEST(Recall, OrdersByRecencyDampedEnergyThenId) {
  MemoryGraph g;
  Put(g, "b", S, 10);
  Put(g, "a", S, 10);
  Put(g, "old", S, 100);
  Put(g, "fresh", S, 60);
  // Ages all four nodes; the touches below bring every one but "old" back to age 0. Undamped,
  // "old" with 100 would lead "fresh" with 60.
  g.TickTokens(20'000);
  g.Touch("fresh");
  g.Touch("a");
  g.Touch("b");
  // "old" was last touched 20 ticks ago: it scores 100 / (1 + 20 * 0.05) = 50.
  EXPECT_EQ(Ids(g.Recall(S, 0)), (std::vector<NodeID>{"fresh", "old", "a", "b"}));
}

TEST(Recall, MarkedNodesAreNeverRecalled) {
  MemoryGraph g;
  g.AddNode("live", O, "", "", 0);
  g.AddNode("dead", O, "", "", 0);
  g.AddNode("other", O, "", "", 0);
  ASSERT_TRUE(g.AddEdge("live", "dead", EdgeType::kPeer));
  ASSERT_TRUE(g.AddEdge("dead", "live", EdgeType::kAntagonist));
  g.MarkForDeath("dead");
  // A marked node and an unknown id give the same empty result.
  EXPECT_FALSE(g.RecallByID("dead"));
  EXPECT_FALSE(g.RecallByID("ghost"));
  EXPECT_TRUE(g.RecallByID("live"));
  EXPECT_EQ(Ids(g.Recall(O, 0)), (std::vector<NodeID>{"live", "other"}));
  EXPECT_EQ(Ids(g.RecallMixed(0)), (std::vector<NodeID>{"live", "other"}));
  EXPECT_EQ(Ids(g.RecallInjection().Ontology), (std::vector<NodeID>{"live", "other"}));

  // The neighbourhood lists both edges to the marked node, but not the node.
  OneHop hop = g.RecallOneHop("live");
  EXPECT_TRUE(hop.Nodes.empty());
  EXPECT_EQ(hop.Edges, (std::vector<Edge>{{"dead", "live", EdgeType::kAntagonist}, {"live", "dead", EdgeType::kPeer}}));
  // Communities still hold marked nodes.
  EXPECT_EQ(g.Communities(), (std::vector<std::vector<NodeID>>{{"dead", "live"}, {"other"}}));
}

TEST(RecallInjection, TakesEachLayerAtItsCap) {
  MemoryGraph g;
  // Energy falls as the number rises, so x08 with 92 ranks ninth. Each layer holds more nodes than
  // its cap but fewer than the budget, so the caps alone set the sizes.
  for (int i = 0; i < 9; ++i) Put(g, "x" + Num(i), X, 100 - i);
  for (int i = 0; i < 9; ++i) Put(g, "s" + Num(i), S, 100 - i);
  for (int i = 0; i < 6; ++i) Put(g, "o" + Num(i), O, 100 - i);
  // The ninth experience node shares a cross edge with a recalled session
  // node, but the list is already full.
  ASSERT_TRUE(g.AddEdge("s00", "x08", EdgeType::kCross));
  Injection in = g.RecallInjection();
  EXPECT_EQ(Ids(in.Ontology), (std::vector<NodeID>{"o00", "o01", "o02", "o03", "o04"}));
  EXPECT_EQ(in.Experience.size(), 8u);
  EXPECT_EQ(in.Experience.back().ID, "x07");
  EXPECT_EQ(Ids(in.Session), (std::vector<NodeID>{"s00", "s01", "s02", "s03", "s04", "s05", "s06"}));
}

TEST(RecallInjection, WidensExperienceOverCrossEdgesWhenTheCapExceedsTheBudget) {
  Config c{};
  // The budget stays at 20, so the first pass leaves 10 of the 30 places for cross edges.
  c.InjectExperienceCap = 30;
  MemoryGraph g(c);
  for (int i = 0; i < 25; ++i) Put(g, "e" + Num(i), X, 100 - i);  // e00..e19 score highest
  Put(g, "s1", S, 50);
  Put(g, "s2", S, 40);
  const std::vector<Edge> edges = {
      {"s2", "e22", EdgeType::kCross}, {"s1", "e24", EdgeType::kCross},
      {"e21", "s1", EdgeType::kCross},                                   // from experience to session expands too
      {"e20", "s2", EdgeType::kCross}, {"s1", "e03", EdgeType::kCross},  // already recalled
      {"s1", "e23", EdgeType::kCross},                                   // marked below
  };
  for (const Edge& e : edges) ASSERT_TRUE(g.AddEdge(e.From, e.To, e.Type));
  g.MarkForDeath("e23");
  Injection in = g.RecallInjection();
  // 20 by score plus 4 over edges. The added ones follow the walk, not their energy: s1 outranks
  // s2, so its edges give e24 and e21 before s2 gives e22 and e20.
  ASSERT_EQ(in.Experience.size(), 24u);
  EXPECT_EQ(in.Experience[19].ID, "e19");
  const std::vector<NodeID> ids = Ids(in.Experience);
  EXPECT_EQ(std::vector<NodeID>(ids.begin() + 20, ids.end()), (std::vector<NodeID>{"e24", "e21", "e22", "e20"}));
}

TEST(RecallOneHop, ListsLiveNeighboursOnceAndSortsEdges) {
  MemoryGraph g;
  for (const char* id : {"m", "z", "b", "a"}) g.AddNode(id, S, "", "", 0);
  ASSERT_TRUE(g.AddEdge("m", "z", EdgeType::kPeer));
  ASSERT_TRUE(g.AddEdge("z", "m", EdgeType::kPeer));
  ASSERT_TRUE(g.AddEdge("m", "b", EdgeType::kAntagonist));
  ASSERT_TRUE(g.AddEdge("a", "b", EdgeType::kPeer));
  // Two edges join z to m, yet z is listed once; the edge from a to b does not touch m and is left
  // out.
  OneHop hop = g.RecallOneHop("m");
  EXPECT_EQ(Ids(hop.Nodes), (std::vector<NodeID>{"b", "z"}));
  EXPECT_EQ(
      hop.Edges,
      (std::vector<Edge>{{"m", "b", EdgeType::kAntagonist}, {"m", "z", EdgeType::kPeer}, {"z", "m", EdgeType::kPeer}}));
  EXPECT_TRUE(g.RecallOneHop("ghost").Edges.empty());
}

TEST(Communities, GroupConnectedNodesByTheirSmallestId) {
  MemoryGraph empty;
  EXPECT_TRUE(empty.Communities().empty());

  MemoryGraph g;
  // Ids are added out of order because the result must not depend on insertion. Edge type,
  // direction and layer do not matter either: f->c and c->x join three nodes across two layers.
  for (const char* id : {"d", "c", "b", "a", "e", "f"}) g.AddNode(id, S, "", "", 0);
  g.AddNode("x", X, "", "", 0);
  ASSERT_TRUE(g.AddEdge("d", "b", EdgeType::kAntagonist));
  ASSERT_TRUE(g.AddEdge("f", "c", EdgeType::kPeer));
  ASSERT_TRUE(g.AddEdge("c", "x", EdgeType::kCross));
  EXPECT_EQ(g.Communities(), (std::vector<std::vector<NodeID>>{{"a"}, {"b", "d"}, {"c", "f", "x"}, {"e"}}));
}

}  // namespace
}  // namespace quillnest::agent::memory
