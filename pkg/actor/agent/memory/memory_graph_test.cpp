// Tests of the memory graph's nodes, edges, decay and pressure.
#include "pkg/actor/agent/memory/memory_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace quillnest::agent::memory {
namespace {

// Drives the graph through its public calls and checks the copies it hands back. Each test builds
// its own graph, mostly with the default configuration, so the expected energies follow from those
// defaults and from the order in which nodes were added. Steps inside a test build on each other:
// an edge, a mark or an energy set early on shapes the later numbers.
constexpr NodeType S = NodeType::kSession;
constexpr NodeType X = NodeType::kExperience;
constexpr NodeType O = NodeType::kOntology;

// Ids run from prefix0 to prefix(n-1), so two calls on one graph need different prefixes. A failed
// ASSERT_TRUE leaves only this helper, not the calling test.
void AddAll(MemoryGraph& g, NodeType t, int n, const std::string& prefix) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(g.AddNode(prefix + std::to_string(i), t, "l", "h", 1));
}

// NodeBaseEnergy is replaced only when negative, so an all-zero
// configuration keeps it at 0 rather than its default of 10.
TEST(Config, AllZeroGivesTheDefaults) {
  Config c = MemoryGraph::Normalize({});
  // The values are matched to the fields of Config by position, so inserting or reordering a field
  // there means editing this list too.
  Config want{100, 0.1, 0.02, 1.0, 0,  5.0, 0,   0.5,  10.0, 20,   0.8, 5,   8,    7,   12,
              24,  40,  50,   12,  16, 1.2, 1.5, 0.02, 1.0,  0.05, 0.5, 0.1, 0.05, 1000};
  EXPECT_EQ(c, want);
  EXPECT_EQ(MemoryGraph().GetConfig(), want);
}

TEST(Config, LiftsHighMarksAboveTargetsAndKeepsTheZeroableFields) {
  struct Case {
    Config in;
    std::int64_t Config::*high;
    std::int64_t want;
  };
  // A high mark not above its target is raised. A session target of 30 exceeds the default high of
  // 24 and gives 60, twice the target; experience 45/45 gives 45 + 10 = 55; ontology 20/10 gives
  // 20 + 4 = 24.
  Config session{};
  session.SessionPressureTarget = 30;
  Config experience{};
  experience.ExperiencePressureTarget = 45;
  experience.ExperiencePressureHigh = 45;
  Config ontology{};
  ontology.OntologyPressureTarget = 20;
  ontology.OntologyPressureHigh = 10;
  // The session high of 3 lies below its target of 5 and becomes the default 24, not twice the
  // target.
  Config small{};
  small.SessionPressureTarget = 5;
  small.SessionPressureHigh = 3;
  const Case cases[] = {
      {session, &Config::SessionPressureHigh, 60},
      {experience, &Config::ExperiencePressureHigh, 55},
      {ontology, &Config::OntologyPressureHigh, 24},
      {small, &Config::SessionPressureHigh, 24},
  };
  for (const Case& c : cases) EXPECT_EQ(MemoryGraph::Normalize(c.in).*c.high, c.want);

  Config negative{};
  negative.OntologyImmunityFrac = -1;
  negative.NodeBaseEnergy = -1;
  negative.BaseDecayRate = -3;
  negative.TokenQuantum = -7;
  Config n = MemoryGraph::Normalize(negative);
  EXPECT_EQ(n.OntologyImmunityFrac, 0);
  EXPECT_EQ(n.NodeBaseEnergy, 10);
  EXPECT_EQ(n.BaseDecayRate, 0.02);
  EXPECT_EQ(n.TokenQuantum, 1000);
  Config kept{};
  kept.OntologyImmunityFrac = 0.25;
  kept.SiphonEnergy = 3;
  EXPECT_EQ(MemoryGraph::Normalize(kept).OntologyImmunityFrac, 0.25);
  EXPECT_EQ(MemoryGraph::Normalize(kept).SiphonEnergy, 3);
}

TEST(Nodes, NewNodesGetSuppressedEnergyAndTheCreationStamps) {
  MemoryGraph g;
  auto first = g.AddNode("a", S, "label", "head", 7);
  ASSERT_TRUE(first);
  // The first node meets an empty graph, so its energy is 100 / (1 + 0.1 * 0) = 100.
  EXPECT_EQ(first->Energy, 100);
  EXPECT_EQ(first->BaseEnergy, 0);
  EXPECT_EQ(first->MinEnergy, 0.5);
  EXPECT_EQ(first->Tokens, 7);
  EXPECT_EQ(first->CreatedAt, first->AccessedAt);
  EXPECT_FALSE(first->CreatedAt.IsZero());
  // One node is already present, whatever its layer, so the divisor is 1 + 0.1 * 1.
  EXPECT_DOUBLE_EQ(g.AddNode("b", X, "", "", 0)->Energy, 100 / 1.1);
  Config c{};
  c.NodeBaseEnergy = 10;
  EXPECT_EQ(MemoryGraph(c).AddNode("a", S, "", "", 0)->BaseEnergy, 10);
  g.MarkForDeath("b");  // marked nodes still damp new ones
  for (int i = 0; i < 8; ++i) g.AddNode("n" + std::to_string(i), O, "", "", 0);
  // Ten nodes are present by now: a, the marked b and n0 to n7. The energy is 100 / (1 + 0.1 * 10)
  // = 50.
  EXPECT_DOUBLE_EQ(g.AddNode("eleventh", O, "", "", 0)->Energy, 50);
}

TEST(Nodes, AddRefusesTakenIdsAndUpsertKeepsLayerAndEnergy) {
  MemoryGraph g;
  g.AddNode("a", S, "old", "h", 1);
  // Moves the clock to 1 without decay, so the upsert's fresh access stamp differs from the
  // creation stamp while the energy stays at exactly 100.
  g.Tick(false);
  EXPECT_FALSE(g.AddNode("a", O, "new", "x", 2));
  EXPECT_EQ(g.GetNode("a")->Label, "old");

  // The ontology layer passed here is ignored because the node exists; for the new id b below, the
  // layer does count.
  Node up = g.UpsertNode("a", O, "new", "x", 2);
  EXPECT_EQ(up.Label, "new");
  EXPECT_EQ(up.Head, "x");
  EXPECT_EQ(up.Tokens, 2);
  EXPECT_EQ(up.Type, S);
  EXPECT_EQ(up.Energy, 100);
  EXPECT_EQ(up.LastAccessTick, 1);
  EXPECT_EQ(g.UpsertNode("b", X, "fresh", "", 0).Type, X);

  ASSERT_TRUE(g.Protect("a", 250));
  EXPECT_TRUE(g.GetNode("a")->Protected);
  EXPECT_EQ(g.GetNode("a")->Energy, 250);
  EXPECT_FALSE(g.Protect("missing", 1));
}

TEST(Nodes, EmptyIdsGetRandomHexIds) {
  MemoryGraph g;
  auto a = g.AddNode("", S, "", "", 0);
  auto b = g.UpsertNode("", S, "", "", 0);
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::regex_match(a->ID, std::regex("[0-9a-f]{32}"))) << a->ID;
  EXPECT_TRUE(std::regex_match(b.ID, std::regex("[0-9a-f]{32}"))) << b.ID;
  EXPECT_NE(a->ID, b.ID);
  EXPECT_EQ(g.NodeCount(), 2u);
}

// The rows run in sequence on one graph, so the duplicate row needs the accepted one before it.
// The self-loop row asks for a cross edge and still gets the self-loop message, which pins that
// check ahead of the layer rules.
TEST(Edges, AreCheckedByLayerInOrder) {
  MemoryGraph g;
  g.AddNode("s", S, "", "", 0);
  g.AddNode("s2", S, "", "", 0);
  g.AddNode("x", X, "", "", 0);
  g.AddNode("x2", X, "", "", 0);
  g.AddNode("o", O, "", "", 0);
  struct Case {
    NodeID from, to;
    EdgeType type;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"s", "ghost", EdgeType::kPeer, "memory: one or both nodes not found (s, ghost)"},
      {"s", "s", EdgeType::kCross, "memory: self-loop not allowed"},
      {"s", "o", EdgeType::kPeer, "memory: peer edge requires same layer (s=session, o=ontology)"},
      {"x", "s", EdgeType::kAntagonist, "memory: antagonist edge requires same layer (x=experience, s=session)"},
      {"s", "o", EdgeType::kCross, "memory: cross edge requires adjacent layers (s=session, o=ontology, gap=2)"},
      {"o", "s", EdgeType::kCross, "memory: cross edge requires adjacent layers (o=ontology, s=session, gap=2)"},
      {"x", "x2", EdgeType::kCross, "memory: cross edge requires differing layers (x=experience, x2=experience)"},
      {"s", "s2", EdgeType::kPeer, ""},
      {"s", "s2", EdgeType::kPeer, "memory: duplicate peer edge s->s2"},
      {"s2", "s", EdgeType::kPeer, ""},
      {"s", "s2", EdgeType::kAntagonist, ""},
      {"o", "x", EdgeType::kCross, ""},
      {"s", "x", EdgeType::kCross, ""},
      {"s", "x", static_cast<EdgeType>(9), ""},  // an unknown type has no layer rule
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + "->" + c.to);
    auto st = g.AddEdge(c.from, c.to, c.type);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  // Six rows were accepted. The same pair may carry edges in both directions and of several types,
  // since only an edge equal in all three fields is a duplicate.
  EXPECT_EQ(g.EdgeCount(), 6u);
  EXPECT_TRUE(g.RemoveEdge("s", "s2", EdgeType::kPeer));
  EXPECT_FALSE(g.RemoveEdge("s", "s2", EdgeType::kPeer));
  EXPECT_EQ(g.Edges().front(), (Edge{"s2", "s", EdgeType::kPeer}));
  EXPECT_TRUE(g.RemoveNode("s"));
  // Removing s takes every edge that starts or ends there, which leaves only the one between o and
  // x.
  EXPECT_EQ(g.Edges(), (std::vector<Edge>{{"o", "x", EdgeType::kCross}}));
  EXPECT_FALSE(g.RemoveNode("s"));
}

TEST(Siphon, TouchDrainsAntagonistTargetsOnly) {
  MemoryGraph g;
  g.AddNode("a", S, "", "", 0);  // 100
  g.AddNode("b", S, "", "", 0);  // 90.909...
  g.AddNode("c", S, "", "", 0);
  g.AddNode("d", S, "", "", 0);
  ASSERT_TRUE(g.AddEdge("a", "b", EdgeType::kAntagonist));
  // This edge points at a, so touching a must not move energy along it; only edges starting at the
  // touched node drain.
  ASSERT_TRUE(g.AddEdge("c", "a", EdgeType::kAntagonist));
  ASSERT_TRUE(g.Protect("b", 4));
  ASSERT_TRUE(g.Touch("a"));
  EXPECT_EQ(g.GetNode("a")->Energy, 104);  // min(10, 4) moved, protection or not
  EXPECT_EQ(g.GetNode("b")->Energy, 0);
  ASSERT_TRUE(g.Touch("a"));  // a target at 0 gives nothing
  EXPECT_EQ(g.GetNode("a")->Energy, 104);

  // A marked target gives nothing; the edge pointing at a does nothing.
  ASSERT_TRUE(g.AddEdge("a", "d", EdgeType::kAntagonist));
  g.MarkForDeath("d");
  const double c_before = g.GetNode("c")->Energy;
  g.Touch("a");
  EXPECT_EQ(g.GetNode("a")->Energy, 104);
  EXPECT_EQ(g.GetNode("c")->Energy, c_before);

  // Adding a peer edge from a node runs its siphon too.
  g.Protect("b", 30);
  // The siphon moves min(10, 30) from b to a, so 104 becomes 114 and 30 becomes 20. The marked d
  // still gives nothing.
  ASSERT_TRUE(g.AddEdge("a", "c", EdgeType::kPeer));
  EXPECT_EQ(g.GetNode("a")->Energy, 114);
  EXPECT_EQ(g.GetNode("b")->Energy, 20);
  EXPECT_FALSE(g.Touch("ghost"));
}

TEST(Decay, TicksFollowTheTokensSpent) {
  struct Case {
    std::int64_t tokens;
    std::int64_t ticks;
  };
  // Whole quanta count and the rest is dropped, so 2500 tokens give 2 ticks; zero, negative and
  // small amounts still give one.
  for (const Case c : {Case{0, 1}, Case{-5, 1}, Case{999, 1}, Case{1000, 1}, Case{2500, 2}, Case{3000, 3}}) {
    MemoryGraph g;
    g.TickTokens(c.tokens);
    EXPECT_EQ(g.CurrentTick(), c.ticks) << c.tokens;
  }
  MemoryGraph g;
  g.AddNode("a", S, "", "", 0);
  g.Tick(false);
  EXPECT_EQ(g.CurrentTick(), 1);
  EXPECT_EQ(g.GetNode("a")->Energy, 100);
}

TEST(Decay, LoneSessionNodeFadesAndIsMarked) {
  MemoryGraph g;
  g.AddNode("a", S, "", "", 0);
  g.TickTokens(1);
  // One live session node gives a temperature of 1 * 0.02 + 1.5 = 1.52, and 1.52 * 0.02 = 0.0304
  // of the energy is lost per tick.
  EXPECT_DOUBLE_EQ(g.GetNode("a")->Energy, 96.96);
  // After 171 ticks the energy is about 0.509, just above the floor of 0.5; the next tick brings
  // it to about 0.494 and marks the node.
  g.TickTokens(170'000);  // 171 ticks in all
  EXPECT_FALSE(g.GetNode("a")->MarkDeath);
  g.TickTokens(1);
  EXPECT_TRUE(g.GetNode("a")->MarkDeath);
  EXPECT_LT(g.GetNode("a")->Energy, 0.5);
  // Marked nodes keep decaying.
  const double e = g.GetNode("a")->Energy;
  g.TickTokens(1);
  EXPECT_LT(g.GetNode("a")->Energy, e);
}

TEST(Decay, EdgesCrowdingProtectionAndImmunityShapeTheRate) {
  MemoryGraph g;
  g.AddNode("a", S, "", "", 0);
  g.AddNode("b", S, "", "", 0);
  g.AddNode("c", S, "", "", 0);
  ASSERT_TRUE(g.AddEdge("a", "b", EdgeType::kPeer));
  ASSERT_TRUE(g.AddEdge("c", "a", EdgeType::kAntagonist));  // not counted for protection
  // Read after the edges are in place, because adding a peer edge can itself move energy.
  const double a0 = g.GetNode("a")->Energy;
  const double c0 = g.GetNode("c")->Energy;
  g.TickTokens(0);
  const double rate = (3 * 0.02 + 1.5) * 0.02;  // three live session nodes
  // The one peer edge divides the rate by 1 + 1.0 * 1 = 2. Node c has only an antagonist edge and
  // decays at the full rate.
  EXPECT_DOUBLE_EQ(g.GetNode("a")->Energy, a0 - rate / 2 * a0);
  EXPECT_DOUBLE_EQ(g.GetNode("c")->Energy, c0 - rate * c0);

  // Forty live experience nodes: an unconnected one decays at 3.0 * 0.02.
  MemoryGraph crowded;
  AddAll(crowded, X, 40, "x");
  const double x0 = crowded.GetNode("x0")->Energy;
  crowded.TickTokens(0);
  // The temperature is 40 * 0.05 + 1.0 = 3.0, which times 0.02 gives 0.06.
  EXPECT_DOUBLE_EQ(crowded.GetNode("x0")->Energy, x0 - 0.06 * x0);

  Config immune{};
  immune.OntologyImmunityFrac = 0.5;
  MemoryGraph onto(immune);
  onto.AddNode("o", O, "", "", 0);
  onto.AddNode("p", O, "", "", 0);
  onto.Protect("p", 42);
  onto.AddNode("z", O, "", "", 0);
  ASSERT_TRUE(onto.AddEdge("o", "z", EdgeType::kAntagonist));
  // z starts at 100 / 1.2, about 83.3, and loses at most 10 per touch, so nine touches empty it
  // and the tenth moves nothing.
  for (int i = 0; i < 10; ++i) onto.Touch("o");  // drains z to 0
  ASSERT_EQ(onto.GetNode("z")->Energy, 0);
  onto.TickTokens(50'000);
  EXPECT_EQ(onto.GetNode("p")->Energy, 42);  // protected
  EXPECT_EQ(onto.GetNode("z")->Energy, 0);
  EXPECT_FALSE(onto.GetNode("z")->MarkDeath);  // a node at 0 is not decayed, so not marked
  MemoryGraph one(immune);
  one.AddNode("o", O, "", "", 0);
  one.TickTokens(0);
  // The rate is 0.6 * 0.02, halved by the immunity factor to 0.006, so 99.4 remains.
  EXPECT_DOUBLE_EQ(one.GetNode("o")->Energy, 100 - (0.1 + 0.5) * 0.02 * 0.5 * 100);
}

TEST(Pressure, SleepIsDueFromTheSummedLayerPressures) {
  MemoryGraph empty;
  EXPECT_FALSE(empty.IsSleepDue());
  EXPECT_EQ(empty.LayerPressureSummary(),
            "session: count=0, stable_max=12, high=24, pressure=0.00; "
            "experience: count=0, stable_max=40, high=50, pressure=0.00; "
            "ontology: count=0, stable_max=12, high=16, pressure=0.00; ");

  MemoryGraph g;
  // Each layer sits halfway between target and high: (18 - 12) / 12, (45 - 40) / 10 and (14 - 12)
  // / 4 are all 0.5. Their sum of 1.5 passes the threshold of 1.2.
  AddAll(g, S, 18, "s");
  AddAll(g, X, 45, "x");
  AddAll(g, O, 14, "o");
  EXPECT_TRUE(g.IsSleepDue());
  EXPECT_EQ(g.LayerPressureSummary(),
            "session: count=18, stable_max=12, high=24, pressure=0.50; "
            "experience: count=45, stable_max=40, high=50, pressure=0.50; "
            "ontology: count=14, stable_max=12, high=16, pressure=0.50; ");

  MemoryGraph sessions;
  // A single layer at its high mark has a pressure of 1.0, which is not enough on its own.
  AddAll(sessions, S, 24, "s");
  EXPECT_FALSE(sessions.IsSleepDue());
  AddAll(sessions, O, 13, "o");  // 1.0 + 0.25 crosses 1.2
  EXPECT_TRUE(sessions.IsSleepDue());
}

TEST(Views, MarkedNodesOnlyCountInNodeCount) {
  MemoryGraph g;
  AddAll(g, S, 3, "s");
  AddAll(g, O, 1, "o");
  g.MarkForDeath("s1");
  EXPECT_FALSE(g.MarkForDeath("ghost"));
  EXPECT_EQ(g.NodeCount(), 4u);
  EXPECT_EQ(g.Nodes().size(), 3u);
  auto counts = g.CountByLayer();
  // The empty experience layer is still listed with 0, and the marked s1 is left out of the
  // session count.
  EXPECT_EQ(counts, (std::map<NodeType, std::int64_t>{{S, 2}, {X, 0}, {O, 1}}));
  EXPECT_TRUE(g.GetNode("s1")->MarkDeath);
  EXPECT_EQ(g.TickDecayK(), 0.05);
}

TEST(Names, LayersAndEdgeTypes) {
  EXPECT_EQ(NodeTypeName(S), "session");
  EXPECT_EQ(NodeTypeName(O), "ontology");
  EXPECT_EQ(NodeTypeName(static_cast<NodeType>(3)), "unknown");
  EXPECT_EQ(EdgeTypeName(EdgeType::kAntagonist), "antagonist");
  EXPECT_EQ(EdgeTypeName(static_cast<EdgeType>(-1)), "unknown");
}

// Writers and readers on several threads: the lock keeps every view
// consistent (run under ThreadSanitizer in CI).
TEST(Concurrency, ReadersAndWritersShareTheGraph) {
  MemoryGraph g;
  AddAll(g, S, 20, "s");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      (void)g.RecallInjection();
      (void)g.Communities();
      (void)g.LayerPressureSummary();
      (void)g.Snapshot();
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Node ids are new in each round, while the edge pairs repeat after 20 rounds and are then
    // refused as duplicates, so the edge status is dropped.
    g.UpsertNode("n" + std::to_string(i), X, "x", "", 1);
    (void)g.AddEdge("s" + std::to_string(i % 20), "s" + std::to_string((i + 1) % 20), EdgeType::kPeer);
    g.TickTokens(1000);
    g.Touch("s3");
    // An empty batch still removes the marked nodes, so nodes also disappear while the reader
    // runs.
    if (i % 50 == 0) (void)g.ApplySleep({});
  }
  // Must come before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_GE(g.NodeCount(), 1u);
}

}  // namespace
}  // namespace quillnest::agent::memory
