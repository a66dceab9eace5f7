// Tests of sleep consolidation.
#include <gtest/gtest.h>

#include "pkg/actor/agent/memory/memory_graph.h"

namespace quillnest::agent::memory {
namespace {

// Applies batches of instructions to small graphs and checks the nodes, edges and error texts that
// result. Three builders turn plain arguments into instructions, and Fill supplies a common
// starting graph. A batch either takes full effect, ending in the sweep of marked nodes, or leaves
// the graph as it was, so several tests copy nodes before the call and compare afterwards.
constexpr NodeType S = NodeType::kSession;
constexpr NodeType X = NodeType::kExperience;
constexpr NodeType O = NodeType::kOntology;

SleepInstruction Merge(NodeID target, NodeID mergee, std::string head = "H", std::string content = "C") {
  // The braces fill the instruction by position: action, target, mergee, head, content, edge type.
  // Reordering those fields would silently mix up the strings.
  return {"merge", std::move(target), std::move(mergee), std::move(head), std::move(content), ""};
}
SleepInstruction Connect(NodeID from, NodeID to, std::string type) {
  // The edge's start travels as TargetID and its end as MergeID, which is how the connect branch
  // reads them.
  return {"connect", std::move(from), std::move(to), "", "", std::move(type)};
}
// The empty default head suits a node in experience; a session node needs one or its promotion
// fails.
SleepInstruction Promote(NodeID id, std::string head = "", std::string content = "") {
  return {"promote", std::move(id), "", std::move(head), std::move(content), ""};
}

// a, b, c and a protected anchor p in the session layer; x in experience;
// o in ontology.
void Fill(MemoryGraph& g) {
  for (const char* id : {"a", "b", "c", "p"}) g.AddNode(id, S, std::string("label ") + id, "", 3);
  g.AddNode("x", X, "x label", "x head", 3);
  g.AddNode("o", O, "o label", "", 3);
  g.Protect("p", 500);
}

TEST(ApplySleep, MergeMovesEdgesAndEnergyOntoTheTarget) {
  MemoryGraph g;
  Fill(g);
  ASSERT_TRUE(g.AddEdge("a", "c", EdgeType::kPeer));
  ASSERT_TRUE(g.AddEdge("b", "c", EdgeType::kPeer));
  ASSERT_TRUE(g.AddEdge("a", "b", EdgeType::kPeer));
  ASSERT_TRUE(g.AddEdge("a", "x", EdgeType::kCross));
  // Copied after the edges are in, so the comparison below shows the merge's effect alone.
  const Node a = *g.GetNode("a");
  const Node b = *g.GetNode("b");
  ASSERT_TRUE(g.ApplySleep({Merge("b", "a", "merged head", "merged content")}));
  EXPECT_FALSE(g.GetNode("a"));
  Node after = *g.GetNode("b");
  // The target keeps its own energy and gains the default transfer share of 0.8: an absorbed node
  // holding 10 would add 8.
  EXPECT_DOUBLE_EQ(after.Energy, b.Energy + 0.8 * a.Energy);
  EXPECT_EQ(after.Head, "merged head");
  EXPECT_EQ(after.Label, "merged content");
  EXPECT_EQ(after.Type, S);
  EXPECT_EQ(after.CreatedAt, b.CreatedAt);
  // a->b became a self-loop and a->c a repeat of b->c: both dropped.
  EXPECT_EQ(g.Edges(), (std::vector<Edge>{{"b", "c", EdgeType::kPeer}, {"b", "x", EdgeType::kCross}}));
}

TEST(ApplySleep, InstructionsFailWithTheirOwnTexts) {
  struct Case {
    SleepInstruction in;
    std::string error;
  };
  // The order of the checks decides the text: both ids must exist before they are compared, and
  // protection is tested before Head and Content. Action names match case exactly, so "Merge" is
  // unknown, whereas edge types are lower-cased first.
  const Case cases[] = {
      {Merge("a", "ghost"), "sleep merge: target a or mergee ghost not found"},
      {Merge("ghost", "a"), "sleep merge: target ghost or mergee a not found"},
      {Merge("a", "a"), "sleep merge: target and mergee are the same node"},
      {Merge("a", "p"), "sleep merge: mergee p is a protected anchor and cannot be removed"},
      {Merge("a", "b", "", "C"), "sleep merge: Head and Content required for merge, got empty"},
      {Merge("a", "b", "H", ""), "sleep merge: Head and Content required for merge, got empty"},
      {Promote("ghost"), "sleep promote: node ghost not found"},
      {Promote("o", "H"), "sleep promote: node o already at highest type"},
      {Promote("a"), "sleep promote: Head required when promoting session to experience"},
      {{"Merge", "a", "b", "H", "C", ""}, R"(sleep: unknown action "Merge")"},
      {{"", "a", "b", "H", "C", ""}, R"(sleep: unknown action "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    MemoryGraph g;
    Fill(g);
    auto st = g.ApplySleep({c.in});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

TEST(ApplySleep, AFailingInstructionRollsBackTheWholeBatch) {
  MemoryGraph g;
  Fill(g);
  ASSERT_TRUE(g.AddEdge("a", "c", EdgeType::kPeer));
  ASSERT_TRUE(g.AddEdge("b", "a", EdgeType::kAntagonist));
  ASSERT_TRUE(g.AddEdge("b", "p", EdgeType::kAntagonist));
  // Marked before the copies are taken, so the mark itself must also survive the rollback.
  g.MarkForDeath("c");
  const std::vector<Edge> edges_before = g.Edges();
  std::vector<Node> nodes_before;
  for (const char* id : {"a", "b", "c", "p", "x", "o"}) nodes_before.push_back(*g.GetNode(id));

  // The failing step comes last, after the merge has erased a and x has been raised, so the
  // rollback has real changes to undo.
  auto st = g.ApplySleep({Merge("b", "a"), Connect("b", "p", "peer"), Promote("x"), Promote("ghost")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sleep promote: node ghost not found");
  // Energy moved by the merge and by the siphon of the connected edge is back.
  for (const Node& n : nodes_before) EXPECT_EQ(*g.GetNode(n.ID), n) << n.ID;
  EXPECT_EQ(g.Edges(), edges_before);
  EXPECT_TRUE(g.GetNode("c"));  // the marked node stays until a batch succeeds
  EXPECT_EQ(g.NodeCount(), 6u);
}

TEST(ApplySleep, ConnectNeverFailsAndLowerCasesTheType) {
  MemoryGraph g;
  Fill(g);
  // Only a->b and x->o get in; the closing merge of b into c then turns a->b into a->c.
  ASSERT_TRUE(g.ApplySleep({
      Connect("a", "o", "peer"),                                   // refused by the layer rules
      Connect("a", "a", "peer"),                                   // same node
      Connect("a", "ghost", "peer"), Connect("a", "b", "friend"),  // no such type
      Connect("a", "b", "PEER"), Connect("x", "o", "Cross"),
      Merge("c", "b"),  // a valid merge after the refused connects
  }));
  EXPECT_EQ(g.Edges(), (std::vector<Edge>{{"a", "c", EdgeType::kPeer}, {"x", "o", EdgeType::kCross}}));
  EXPECT_FALSE(g.GetNode("b"));
}

TEST(ApplySleep, PromoteRaisesOneLayerAndKeepsTheRest) {
  MemoryGraph g;
  Fill(g);
  ASSERT_TRUE(g.AddEdge("a", "b", EdgeType::kPeer));
  const Node x = *g.GetNode("x");
  // An empty text means keep: x retains both, a takes a new head but keeps its label, and b
  // replaces both.
  ASSERT_TRUE(g.ApplySleep({Promote("x"), Promote("a", "new head", ""), Promote("b", "h", "new label")}));
  Node px = *g.GetNode("x");
  EXPECT_EQ(px.Type, O);
  EXPECT_EQ(px.Head, x.Head);
  EXPECT_EQ(px.Label, x.Label);
  EXPECT_EQ(px.Energy, x.Energy);
  EXPECT_EQ(g.GetNode("a")->Type, X);
  EXPECT_EQ(g.GetNode("a")->Head, "new head");
  EXPECT_EQ(g.GetNode("a")->Label, "label a");
  EXPECT_EQ(g.GetNode("b")->Label, "new label");
  EXPECT_EQ(g.EdgeCount(), 1u);  // edges are not checked against the new layers
}

TEST(ApplySleep, MergesIntoProtectedTargetsAndRefusesToMergeThemAway) {
  MemoryGraph g;
  Fill(g);
  // Read beforehand, because the merge erases a. Protection is checked on the mergee only, so a
  // protected target can absorb others.
  const double p = g.GetNode("p")->Energy;
  const double a = g.GetNode("a")->Energy;
  ASSERT_TRUE(g.ApplySleep({Merge("p", "a")}));
  EXPECT_DOUBLE_EQ(g.GetNode("p")->Energy, p + 0.8 * a);
  EXPECT_TRUE(g.GetNode("p")->Protected);
}

TEST(ApplySleep, SuccessSweepsMarkedNodesAndDanglingEdges) {
  MemoryGraph g;
  // The JSON includes an edge to "gone", an id with no node.
  ASSERT_TRUE(g.Restore(R"({"nodes":[
      {"id":"a","type":"session"},{"id":"b","type":"session"},{"id":"c","type":"session","protected":true}],
    "edges":[{"from":"a","to":"b","type":"peer"},{"from":"a","to":"gone","type":"peer"},
             {"from":"b","to":"c","type":"peer"},{"from":"c","to":"a","type":"peer"}],
    "tick_count":4})"));
  g.MarkForDeath("b");
  g.MarkForDeath("c");  // protected nodes are swept too
  // An empty batch still runs the sweep. With b and c removed, a->b, a->gone, b->c and c->a each
  // lack at least one end, so no edge remains.
  ASSERT_TRUE(g.ApplySleep({}));
  EXPECT_EQ(g.NodeCount(), 1u);
  EXPECT_TRUE(g.GetNode("a"));
  EXPECT_TRUE(g.Edges().empty());
  // Consolidation leaves the tick count alone.
  EXPECT_EQ(g.CurrentTick(), 4);
}

}  // namespace
}  // namespace quillnest::agent::memory
