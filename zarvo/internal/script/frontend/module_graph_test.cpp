// The module graph: modules, dependencies, cycles, import order and text.
#include "zarvo/internal/script/frontend/module_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zarvo::internal::script::frontend {
namespace {

using Paths = std::vector<std::string>;

ModuleGraph GraphOf(const std::vector<std::pair<std::string, std::string>>& edges) {
  ModuleGraph g;
  // Repeated pairs are passed on as well, so a case can check that a second identical edge has no
  // effect.
  for (const auto& [from, to] : edges) g.AddEdge(from, to);
  return g;
}

TEST(ModuleGraphTest, DiamondListsModulesOrderAndText) {
  // The root's imports are given out of order and a -> c comes twice, so the expectations below
  // cover both sorting and duplicates.
  const ModuleGraph g = GraphOf({{"", "b"}, {"", "a"}, {"a", "c"}, {"b", "c"}, {"a", "c"}});
  EXPECT_EQ(g.Modules(), (Paths{"", "a", "b", "c"}));
  EXPECT_EQ(g.Dependencies(""), (Paths{"a", "b"}));
  EXPECT_TRUE(g.Dependencies("c").empty());
  EXPECT_EQ(g.ReverseDependencies("c"), (Paths{"a", "b"}));
  EXPECT_EQ(g.ReverseDependencies("a"), (Paths{""}));
  EXPECT_TRUE(g.Dependencies("missing").empty());
  EXPECT_TRUE(g.ReverseDependencies("missing").empty());
  EXPECT_FALSE(g.HasCycle());
  EXPECT_TRUE(g.CyclePath().empty());
  auto order = g.TopologicalOrder();
  ASSERT_TRUE(order);
  // After the root, a and b are both ready and a wins as the smaller path. Placing a lowers c's
  // count from 2 to 1, and only b brings it to 0, so c comes last.
  EXPECT_EQ(*order, (Paths{"", "a", "b", "c"}));
  EXPECT_EQ(g.String(), " -> a, b\na -> c\nb -> c\n");
}

TEST(ModuleGraphTest, CyclesAreFoundAndRefuseAnOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> edges;
    // Every rotation of a cycle is listed, so the test does not depend on where the search starts.
    std::vector<Paths> cycles;  // any one of these
  };
  const Case cases[] = {
      {{{"a", "b"}, {"b", "a"}}, {{"a", "b", "a"}, {"b", "a", "b"}}},
      {{{"s", "s"}}, {{"s", "s"}}},
      {{{"", "x"}, {"x", "y"}, {"y", "z"}, {"z", "x"}},
       {{"x", "y", "z", "x"}, {"y", "z", "x", "y"}, {"z", "x", "y", "z"}}},
  };
  for (const Case& c : cases) {
    const ModuleGraph g = GraphOf(c.edges);
    EXPECT_TRUE(g.HasCycle());
    const Paths cycle = g.CyclePath();
    EXPECT_NE(std::find(c.cycles.begin(), c.cycles.end(), cycle), c.cycles.end()) << g.String();
    auto order = g.TopologicalOrder();
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().Text(), "cannot compute topological order: graph contains a cycle");
  }
}

TEST(ModuleGraphTest, EmptyGraph) {
  const ModuleGraph g;
  EXPECT_TRUE(g.Modules().empty());
  EXPECT_FALSE(g.HasCycle());
  EXPECT_TRUE(g.CyclePath().empty());
  // No modules is a success with an empty order, not an error.
  EXPECT_TRUE(g.TopologicalOrder()->empty());
  EXPECT_EQ(g.String(), "(empty graph)");
}

TEST(ModuleGraphTest, LongChainsAreWalkedWithoutDeepRecursion) {
  ModuleGraph g;
  // Makes 50000 edges over 50001 modules, m0 to m50000.
  for (int i = 0; i < 50000; ++i) g.AddEdge("m" + std::to_string(i), "m" + std::to_string(i + 1));
  EXPECT_FALSE(g.HasCycle());
  g.AddEdge("m50000", "m0");
  // The closing edge puts all 50001 modules on one cycle, and the first is repeated at the end,
  // which makes 50002 entries.
  EXPECT_EQ(g.CyclePath().size(), 50002u);
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
