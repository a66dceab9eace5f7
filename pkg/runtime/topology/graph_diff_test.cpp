// Graph comparison, patches and copies.
#include "pkg/runtime/topology/graph_diff.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::topology {
namespace {

// The id doubles as ActorID, so it is copied twice instead of moved. Fields not named here keep
// their defaults: a fresh node has no Detail entries, no interfaces, no card and no descriptor.
domain::UnifiedGraphNode Node(std::string id, std::string status = "running") {
  return {.ID = id,
          .Kind = "workspace",
          .Label = "workspace",
          .ActorType = "workspace",
          .ActorID = id,
          .Status = std::move(status)};
}
// The edge's id comes from the child alone: Child("a", "b") gets "e:b" whatever the parent is. Two
// edges to the same child would therefore share an id and count as one in a diff.
domain::UnifiedGraphEdge Child(std::string from, std::string to) {
  return {.ID = "e:" + to, .From = std::move(from), .To = to, .Kind = "child"};
}

// List order is kept, so a comparison with an expected vector checks the patch's ascending id
// order as well as its contents.
std::vector<std::string> Ids(const std::vector<domain::UnifiedGraphNode>& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.ID);
  return ids;
}
// The added edges need this too; RemovedNodes and RemovedEdges already hold plain ids and are
// compared directly.
std::vector<std::string> Ids(const std::vector<domain::UnifiedGraphEdge>& edges) {
  std::vector<std::string> ids;
  for (const auto& e : edges) ids.push_back(e.ID);
  return ids;
}

TEST(GraphDiffTest, FromEmptyGraphEverythingIsAdded) {
  domain::UnifiedGraph g{.Version = "1", .Nodes = {Node("a"), Node("b")}, .Edges = {Child("a", "b")}};
  // The first graph holds no nodes or edges, so each id of `g` misses the old index and lands in
  // an added list.
  domain::GraphPatch p = DiffGraphs({}, g);
  EXPECT_EQ(Ids(p.AddedNodes), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Ids(p.AddedEdges), (std::vector<std::string>{"e:b"}));
  EXPECT_TRUE(p.RemovedNodes.empty());
  EXPECT_TRUE(p.UpdatedNodes.empty());
  EXPECT_TRUE(p.RemovedEdges.empty());
}

// One field changes in the new graph; the node is listed once, whole.
TEST(GraphDiffTest, ChangedNodeIsUpdatedWhole) {
  // Each change is applied to node b of a copy, so node a stays equal and must not show up in the
  // patch.
  struct Case {
    std::string name;
    std::function<void(domain::UnifiedGraphNode&)> change;
  };
  // The cases reach different checks. "detail entry" overwrites a key both maps hold, so the sizes
  // match and only the value comparison can tell them apart; "interfaces" changes a list's length,
  // and "card" changes whether the optional is set.
  const std::vector<Case> cases = {
      {"status", [](auto& n) { n.Status = "idle"; }},
      {"label", [](auto& n) { n.Label = "Main"; }},
      {"detail entry", [](auto& n) { n.Detail["pause_kind"] = std::string("approval"); }},
      {"interfaces", [](auto& n) { n.Interfaces.push_back({.Name = "workspace.list", .Kind = "unary"}); }},
      {"card", [](auto& n) { n.Card = domain::TopologyCard{.Label = "x"}; }},
  };
  for (const Case& c : cases) {
    domain::UnifiedGraph before{.Nodes = {Node("a"), Node("b")}, .Edges = {Child("a", "b")}};
    // Set before the copy below, so that both graphs start with the same entry and the detail case
    // changes its value instead of adding a key.
    before.Nodes[1].Detail["pause_kind"] = std::string("none");
    domain::UnifiedGraph after = before;
    c.change(after.Nodes[1]);
    domain::GraphPatch p = DiffGraphs(before, after);
    // This has to be an ASSERT: the next line reads UpdatedNodes[0], which does not exist when the
    // list is empty.
    ASSERT_EQ(Ids(p.UpdatedNodes), (std::vector<std::string>{"b"})) << c.name;
    // The ids alone would also match if the patch carried the old node; this checks that it
    // carries the new content.
    EXPECT_TRUE(NodesEqual(p.UpdatedNodes[0], after.Nodes[1])) << c.name;
    EXPECT_TRUE(p.AddedNodes.empty() && p.RemovedNodes.empty() && p.AddedEdges.empty() && p.RemovedEdges.empty())
        << c.name;
    EXPECT_FALSE(GraphsEqual(before, after)) << c.name;
  }
}

// The edge is listed because its own id is gone from `after`, not because its end node vanished:
// the diff handles nodes and edges independently.
TEST(GraphDiffTest, VanishedNodeAndEdgeAreRemoved) {
  domain::UnifiedGraph before{.Nodes = {Node("a"), Node("b")}, .Edges = {Child("a", "b")}};
  domain::UnifiedGraph after{.Nodes = {Node("a")}};
  domain::GraphPatch p = DiffGraphs(before, after);
  EXPECT_EQ(p.RemovedNodes, (std::vector<std::string>{"b"}));
  EXPECT_EQ(p.RemovedEdges, (std::vector<std::string>{"e:b"}));
  EXPECT_TRUE(p.AddedNodes.empty() && p.UpdatedNodes.empty() && p.AddedEdges.empty());
}

TEST(GraphDiffTest, RewiredAgentSwapsItsEdge) {
  domain::UnifiedGraph before{.Nodes = {Node("p"), Node("a1"), Node("a2")},
                              .Edges = {Child("p", "a1"), Child("p", "a2")}};
  domain::UnifiedGraph after = before;
  // Only this field puts a2 among the updated nodes. A node whose edges alone change compares
  // equal and is not listed.
  after.Nodes[2].ParentID = "a1";
  after.Edges.pop_back();
  // The new edge has an id of its own, "ac:a2" in place of "e:a2", and that is why the swap shows
  // as one removal and one addition. Under the old id it would be in neither list.
  after.Edges.push_back({.ID = "ac:a2", .From = "a1", .To = "a2", .Kind = "agent_child", .Status = "idle"});
  domain::GraphPatch p = DiffGraphs(before, after);
  EXPECT_EQ(p.RemovedEdges, (std::vector<std::string>{"e:a2"}));
  EXPECT_EQ(Ids(p.AddedEdges), (std::vector<std::string>{"ac:a2"}));
  EXPECT_EQ(Ids(p.UpdatedNodes), (std::vector<std::string>{"a2"}));
}

TEST(GraphDiffTest, EdgeFieldChangeIsUnequalButInNoList) {
  domain::UnifiedGraph before{
      .Nodes = {Node("a1"), Node("a2")},
      .Edges = {{.ID = "ac:a2", .From = "a1", .To = "a2", .Kind = "agent_child", .Status = "idle"}}};
  domain::UnifiedGraph after = before;
  // The id stays "ac:a2", and the diff looks edges up by id only. GraphsEqual goes on to compare
  // the fields of edges with matching ids, so it sees the new Status.
  after.Edges[0].Status = "running";
  EXPECT_FALSE(GraphsEqual(before, after));
  domain::GraphPatch p = DiffGraphs(before, after);
  EXPECT_TRUE(p.AddedNodes.empty() && p.RemovedNodes.empty() && p.UpdatedNodes.empty() && p.AddedEdges.empty() &&
              p.RemovedEdges.empty());
}

TEST(GraphDiffTest, OrderAndVersionDoNotMatter) {
  domain::UnifiedGraph a{
      .Version = "1", .Nodes = {Node("a"), Node("b"), Node("c")}, .Edges = {Child("a", "b"), Child("a", "c")}};
  domain::UnifiedGraph b = a;
  b.Version = "2";
  // Both lists are indexed in maps sorted by id before they are compared, so c, b, a is walked as
  // a, b, c.
  std::reverse(b.Nodes.begin(), b.Nodes.end());
  std::reverse(b.Edges.begin(), b.Edges.end());
  EXPECT_TRUE(GraphsEqual(a, b));
}

TEST(GraphDiffTest, ReplacedIdIsUnequalWithOneAddedAndOneRemoved) {
  // Both graphs have two nodes, so the size checks pass and the result rests on the ids: the walk
  // matches a with a, then finds b against c.
  domain::UnifiedGraph a{.Nodes = {Node("a"), Node("b")}};
  domain::UnifiedGraph b{.Nodes = {Node("a"), Node("c")}};
  EXPECT_FALSE(GraphsEqual(a, b));
  domain::GraphPatch p = DiffGraphs(a, b);
  EXPECT_EQ(Ids(p.AddedNodes), (std::vector<std::string>{"c"}));
  EXPECT_EQ(p.RemovedNodes, (std::vector<std::string>{"b"}));
}

// The provider decides from the diff whether a rebuild made a new epoch:
// that must agree with GraphsEqual in every case.
TEST(GraphDiffTest, UnchangedByAgreesWithGraphsEqual) {
  // Kept const and copied for each case, so no change carries over into the next one.
  const domain::UnifiedGraph base{.Version = "1", .Nodes = {Node("a"), Node("b")}, .Edges = {Child("a", "b")}};
  struct Case {
    std::string name;
    std::function<void(domain::UnifiedGraph&)> change;
    bool equal;
  };
  // The cases listed twice matter most. A repeated equal node leaves all five lists of the diff
  // empty, and only the raw count, 3 against 2, tells the graphs apart; a repeated edge is found
  // the same way, 2 against 1. "edge field" also gives an empty diff and is caught by the edge
  // comparison.
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, true},
      {"version and order",
       [](auto& g) {
         g.Version = "2";
         std::reverse(g.Nodes.begin(), g.Nodes.end());
       },
       true},
      {"node status", [](auto& g) { g.Nodes[1].Status = "idle"; }, false},
      {"node added", [](auto& g) { g.Nodes.push_back(Node("c")); }, false},
      {"node removed", [](auto& g) { g.Nodes.pop_back(); }, false},
      {"node listed twice", [](auto& g) { g.Nodes.push_back(g.Nodes[1]); }, false},
      {"edge field", [](auto& g) { g.Edges[0].Status = "running"; }, false},
      {"edge added", [](auto& g) { g.Edges.push_back(Child("b", "a")); }, false},
      {"edge listed twice", [](auto& g) { g.Edges.push_back(g.Edges[0]); }, false},
      {"edge removed", [](auto& g) { g.Edges.clear(); }, false},
  };
  for (const Case& c : cases) {
    domain::UnifiedGraph after = base;
    c.change(after);
    EXPECT_EQ(GraphsEqual(base, after), c.equal) << c.name;
    // The diff must come from the same two graphs in the same order, since UnchangedBy relies on
    // it for the nodes' contents and compares only the edges itself.
    EXPECT_EQ(UnchangedBy(DiffGraphs(base, after), base, after), c.equal) << c.name;
  }
}

TEST(GraphDiffTest, DeepCopyIsIndependentAndRestamped) {
  domain::UnifiedGraph source{.Version = "1", .Nodes = {Node("a")}};
  source.Nodes[0].Detail["error"] = std::string("boom");
  domain::UnifiedGraph copy = DeepCopyGraph(source, "99");
  // Written after the copy was made: if the two graphs shared their Detail entries, the source
  // would now read "changed".
  copy.Nodes[0].Detail["error"] = std::string("changed");
  // Get gives a pointer to the held value, and the type asked for has to match the std::string
  // stored above.
  EXPECT_EQ(*source.Nodes[0].Detail["error"].Get<std::string>(), "boom");
  EXPECT_EQ(copy.Version, "99");
  EXPECT_EQ(source.Version, "1");
}

// The page reads these records by their JSON keys: a patch writes every list,
// empty ones as [], a node leaves out what it does not carry.
TEST(GraphDiffTest, WireShapes) {
  domain::GraphPatch patch = DiffGraphs({}, {.Nodes = {{.ID = "a", .Kind = "agent", .Label = "A", .Status = "idle"}}});
  // DiffGraphs leaves Epoch and Timestamp to its caller, so they are filled in here before the
  // patch is written.
  patch.Epoch = 3;
  patch.Timestamp = "2026-12-18T10:00:00Z";
  auto json = zarvo::transport::MarshalJSON(patch);
  // Stops the test on failure, because *json is read next; the message shows the encoder's error.
  ASSERT_TRUE(json) << json.error().Text();
  // The node's ID is written under the key "Id", and the fields it was not given, such as ParentID
  // and Detail, do not appear at all.
  EXPECT_EQ(*json,
            R"({"Epoch":3,"Timestamp":"2026-12-18T10:00:00Z","AddedNodes":[{"Id":"a","Kind":"agent","Label":"A",)"
            R"("Status":"idle"}],"RemovedNodes":[],"UpdatedNodes":[],"AddedEdges":[],"RemovedEdges":[]})");
  // An epoch of 0 is still written out, and the Patches list that was never set appears as [].
  auto sync = zarvo::transport::MarshalJSON(domain::TopologySyncResp{.CurrentEpoch = 0});
  ASSERT_TRUE(sync);
  EXPECT_EQ(*sync, R"({"CurrentEpoch":0,"Patches":[]})");
}

// The node parts compared field by field list every field of their
// records: a field added to the catalogue must be compared there too.
TEST(GraphDiffTest, FieldByFieldComparisonsCoverEveryField) {
  // `fields` is read from the record's description at run time; `compared` is the number of fields
  // the comparison code covers, counted by hand.
  struct Case {
    const char* record;
    std::size_t fields;
    std::size_t compared;
  };
  namespace zs = zarvo::schema;
  // CallableInterface has 17 fields compared directly and 3 lists, which makes 20. The 4 of
  // TopologyCard are split: Label, Badge and Sublabel are compared in FieldsEqual, DetailSections
  // in NodesEqual.
  for (const Case& c : {
           Case{"CallableParam", zs::TypeOf<domain::CallableParam>()->Fields().size(), 4},
           Case{"CallableInterface", zs::TypeOf<domain::CallableInterface>()->Fields().size(), 20},
           Case{"TopologyCardRow", zs::TypeOf<domain::TopologyCardRow>()->Fields().size(), 7},
           Case{"TopologyCardSection", zs::TypeOf<domain::TopologyCardSection>()->Fields().size(), 3},
           Case{"TopologyCard", zs::TypeOf<domain::TopologyCard>()->Fields().size(), 4},
           Case{"TopologyNodeDescriptor", zs::TypeOf<domain::TopologyNodeDescriptor>()->Fields().size(), 6},
       }) {
    // When this fails, extend the comparison first and raise the number afterwards. Raising the
    // number alone makes the test pass while changes to the new field go unnoticed.
    EXPECT_EQ(c.fields, c.compared) << c.record << ": compare the new field in graph_diff.cpp";
  }
}

// A change of any one field deep inside a node's callables, card or
// descriptor makes the node another.
TEST(GraphDiffTest, ANodeDiffersByAnyFieldOfItsCallablesAndCard) {
  // Every nested list that an edit below indexes with [0] needs an element here, and the card and
  // descriptor must be set because edits reach through them with ->.
  domain::UnifiedGraphNode base = Node("a");
  base.Interfaces = {{.Name = "ws.list", .Params = {{.Name = "p", .Type = "string"}}, .ReqSchemaID = 3}};
  base.Card = domain::TopologyCard{
      .Label = "card", .DetailSections = {{.Key = "k", .Rows = {{.Label = "r", .ExpandedRows = {{.Label = "x"}}}}}}};
  base.Descriptor = domain::TopologyNodeDescriptor{.CapabilityID = "c"};
  using Edit = std::function<void(domain::UnifiedGraphNode&)>;
  struct Case {
    const char* name;
    Edit edit;
  };
  // Most edits keep list lengths and optionals as they are, so the difference lies in a single
  // nested value. The two field-list cases grow an empty list to one entry instead.
  const std::vector<Case> cases = {
      {"callable name", [](auto& n) { n.Interfaces[0].Name = "ws.other"; }},
      {"callable schema id", [](auto& n) { n.Interfaces[0].ReqSchemaID = 4; }},
      {"callable stream", [](auto& n) { n.Interfaces[0].Stream = true; }},
      {"callable tool name", [](auto& n) { n.Interfaces[0].ToolName = "t"; }},
      {"param type", [](auto& n) { n.Interfaces[0].Params[0].Type = "int"; }},
      {"param required", [](auto& n) { n.Interfaces[0].Params[0].Required = true; }},
      {"final fields", [](auto& n) { n.Interfaces[0].FinalFields.push_back({.Name = "f"}); }},
      {"next fields", [](auto& n) { n.Interfaces[0].NextFields.push_back({.Name = "f"}); }},
      {"card badge", [](auto& n) { n.Card->Badge = "b"; }},
      {"section title", [](auto& n) { n.Card->DetailSections[0].Title = "t"; }},
      {"row value", [](auto& n) { n.Card->DetailSections[0].Rows[0].Value = "v"; }},
      {"row mono", [](auto& n) { n.Card->DetailSections[0].Rows[0].Mono = true; }},
      {"expanded row", [](auto& n) { n.Card->DetailSections[0].Rows[0].ExpandedRows[0].Tooltip = "t"; }},
      {"descriptor", [](auto& n) { n.Descriptor->DisplayName = "d"; }},
  };
  // Without this check, a NodesEqual that returned false for everything would pass the whole loop.
  EXPECT_TRUE(NodesEqual(base, base));
  for (const Case& c : cases) {
    domain::UnifiedGraphNode changed = base;
    c.edit(changed);
    EXPECT_FALSE(NodesEqual(base, changed)) << c.name;
    // Compared both ways round, since the result must not depend on which node comes first.
    EXPECT_FALSE(NodesEqual(changed, base)) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::topology
