/*
 * Exercises the topology operations against a file-backed card store in a temporary directory.
 * Cards go in as front matter text, one operation or a short chain of them runs, and the outcome
 * is read back as raw card text, as the graph's JSON, as the list of announced revisions or as
 * logged warnings. Revisions build up within a test, so the expected "rev-n" values depend on how
 * many saves came before. The frontier handler is tested here too, since it adopts orphans and
 * loads the graph through the same Topology.
 */
#include "pkg/actor/project/workflowgraph/workflow_topo.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/actor/project/workflowgraph/workflow_frontier.h"
#include "pkg/domain/gen/events.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::project::workflowgraph {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
using persist::testing::TempDir;

// The revisions announced, in order.
struct Events {
  // Needed because the concurrent test calls one emitter from several threads.
  std::mutex mu;
  std::vector<std::string> revisions;

  // The function holds a pointer to this object, so the Events must outlive every use of it. It
  // reports success in all cases.
  GraphChangeEmitter Emitter() {
    return [this](std::string_view name, const zs::Any& payload) -> zb::Status {
      // A payload of another type yields null here and is recorded with "?" fields, so the test
      // fails on a readable text instead of a null access.
      const auto* e = payload.Get<domain::GraphChangedEvent>();
      std::lock_guard lk(mu);
      revisions.push_back(
          fmt::format("{} {} {} {}", name, e ? e->GraphKind : "?", e ? e->ID : "?", e ? e->Revision : "?"));
      return {};
    };
  }
  // Empties the list as it hands it over, so a check sees just the announcements made since the
  // previous Take.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(revisions, {});
  }
};

// Keeps the warnings, with the text of each field ("map m tasks [a b]").
class Warnings final : public wendrel::actor::Logger {
 public:
  void Debug(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Error(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Info(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  // Fields are rendered as JSON, so texts keep their quotes: the fields map, m, tasks, [orphan]
  // end up as "map" "m" "tasks" ["orphan"] after the message.
  void Warn(std::string_view message, const wendrel::actor::LogArgs& args, std::source_location) override {
    std::string line(message);
    for (const zs::Any& a : args) {
      zb::Result<std::string> json = zt::MarshalJSON(a);
      line += " " + (json ? *json : std::string("?"));
    }
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// `extra` lands between the include line and the closing "---", so it has to bring its own
// indentation and final newline. Two leading spaces make it a key of "data", beside "scope".
std::string MapText(std::string_view id, std::string_view include, std::string_view extra = "") {
  return fmt::format("---\nid: {}\ntype: workflow\nstatus: todo\ndata:\n  scope:\n    include: {}\n{}---\nmap body\n",
                     id, include, extra);
}
// `parent` is what adoption goes by, and `deps` is inserted as list text such as "[a, b]". The tag
// t-<id> lets a test see that a node took its tags from its own card.
std::string TaskText(std::string_view id, std::string_view parent, std::string_view status,
                     std::string_view deps = "[]") {
  return fmt::format("---\nid: {}\ntype: task\nparent: {}\nstatus: {}\ntags: [t-{}]\ndata:\n  depends_on: {}\n---\n",
                     id, parent, status, id, deps);
}

class TopoTest : public ::testing::Test {
 protected:
  // Passes a null clock and no validator, so edited cards are saved unchecked. The test that looks
  // at time stamps builds its own store and Topology.
  TopoTest()
      : store_(std::make_shared<cards::FSCardStore>(dir_ / "wiki", cards::FSCardStoreOptions{.watch = false})),
        topo_(store_, warnings_, nullptr) {}

  // A failed assertion leaves just this helper, not the calling test, which runs on with the card
  // missing.
  void Put(std::string_view id, const std::string& text) {
    cards::CardRecord c = cards::DecodeCard(id, text);
    ASSERT_TRUE(store_->Save(c)) << id;
  }
  // The placeholder makes a text comparison on an absent card fail with a clear message rather
  // than reading an empty result.
  std::string Raw(std::string_view id) {
    zb::Result<cards::CardRecord> c = store_->Get(id);
    return c ? c->Raw : "<missing>";
  }
  std::string Json(const WorkflowTopoGraph& g) { return *zt::MarshalJSON(g); }

  // Declaration order matters: members are initialised from top to bottom, the store needs the
  // directory's path, and topo_ copies both store_ and warnings_. Moving topo_ up would hand it
  // null pointers.
  TempDir dir_;
  std::shared_ptr<Warnings> warnings_ = std::make_shared<Warnings>();
  std::shared_ptr<cards::FSCardStore> store_;
  Topology topo_;
  Events events_;
};

// The graph follows the cards and not the list's literal content: repeats collapse to one node or
// one edge, and a listed id without a card gives no node.
TEST_F(TopoTest, LoadBuildsNodesAndEdgesFromCards) {
  // b twice in the list, a dependency listed twice, a member without a card.
  Put("m", MapText("m", "[a, b, b, gone]"));
  Put("a", TaskText("a", "m", "done"));
  Put("b", TaskText("b", "m", "todo", "[a, a, gone, x]"));
  Topology::Loaded l = topo_.Load("m");
  EXPECT_EQ(l.revision, "");
  // "gone" and "x" have no node, yet the edges to them stay, so a dependency that cannot be met
  // remains visible. Empty bindings and inputs are left out of the JSON, while nodes and edges are
  // written even when empty.
  EXPECT_EQ(Json(l.graph),
            R"({"nodes":[{"id":"a","status":"done","tags":["t-a"]},{"id":"b","status":"todo","tags":["t-b"]}],)"
            R"("edges":[{"from":"b","to":"a","kind":"depends_on"},{"from":"b","to":"gone","kind":"depends_on"},)"
            R"({"from":"b","to":"x","kind":"depends_on"}]})");

  // A member listed again keeps its node's place; its edges follow the
  // members listed between.
  Put("m2", MapText("m2", "[p, q, p]"));
  Put("p", TaskText("p", "m2", "todo", "[q]"));
  Put("q", TaskText("q", "m2", "todo", "[p]"));
  // p and q depend on each other, and the graph is still returned: reading does not refuse a
  // cycle, setting dependencies through SyncTaskDeps does. Both cards are already listed, so
  // adoption has nothing to add.
  EXPECT_EQ(Json(topo_.Reconcile("m2")),
            R"({"nodes":[{"id":"p","status":"todo","tags":["t-p"]},{"id":"q","status":"todo","tags":["t-q"]}],)"
            R"("edges":[{"from":"q","to":"p","kind":"depends_on"},{"from":"p","to":"q","kind":"depends_on"}]})");

  // An unknown map reads as an empty graph with no revision, not as a failure.
  Topology::Loaded none = topo_.Load("nope");
  EXPECT_EQ(none.revision, "");
  EXPECT_EQ(Json(none.graph), R"({"nodes":[],"edges":[]})");
}

TEST_F(TopoTest, EnvelopeOfNewAndMissingMaps) {
  Put("m", MapText("m", "[]"));
  topo_.Init(events_.Emitter(), "m");
  EXPECT_EQ(events_.Take(), std::vector<std::string>{"graph_changed workflow_topo m rev-1"});
  // Initialising again keeps the record and announces it again.
  topo_.Init(events_.Emitter(), "m");
  EXPECT_EQ(events_.Take(), std::vector<std::string>{"graph_changed workflow_topo m rev-1"});
  // With no bindings and no inputs the stored record shrinks to its revision. The check after it
  // makes sure that writing the line left the card's body in place.
  EXPECT_NE(Raw("m").find("  workflowTopo: '{\"rev\":1}'\n"), std::string::npos) << Raw("m");
  EXPECT_NE(Raw("m").find("map body"), std::string::npos);

  // The half second shows that the fraction survives into both stamps, as ".5Z".
  const zb::Time at = zb::Time::Unix(1798772645, 500000000);
  Topology::Loaded l = topo_.Load("m");
  // The envelope carries the graph as a JSON text inside the JSON, which is why its quotes are
  // escaped in the expected value.
  zb::Result<domain::ProjectGraphEnvelopeResp> env = BuildWfTopoEnvelope("m", l.revision, l.graph, at);
  ASSERT_TRUE(env);
  EXPECT_EQ(
      *zt::MarshalJSON(*env),
      R"({"Meta":{"ProjectId":"","GraphKind":"workflow_topo","Id":"m","Revision":"rev-1",)"
      R"("SchemaVersion":"workflow_topo.v1","CreatedAt":"2027-01-01T03:04:05.5Z","UpdatedAt":"2027-01-01T03:04:05.5Z"},)"
      R"("EnvelopeText":"{\"nodes\":[],\"edges\":[]}"})");

  // A map never initialised gets rev 1 at its first save, unconditionally.
  Put("m2", MapText("m2", "[]"));
  EXPECT_EQ(topo_.Load("m2").revision, "");
  // An empty expected revision skips the comparison, so the save goes from no record (rev 0) to
  // rev 1.
  ASSERT_TRUE(topo_.Save(events_.Emitter(), "m2", "", WorkflowTopoGraph{}));
  EXPECT_EQ(topo_.Load("m2").revision, "rev-1");
  // Initialising a missing map announces nothing.
  topo_.Init(events_.Emitter(), "none");
  // The one entry comes from the save of m2; Init on the missing map added none.
  EXPECT_EQ(events_.Take(), std::vector<std::string>{"graph_changed workflow_topo m2 rev-1"});
}

TEST_F(TopoTest, StaleRevisionIsRefusedByIdentity) {
  // The record is written straight into the card, so the test starts at revision 3 without three
  // saves.
  Put("m", MapText("m", "[]", "  workflowTopo: '{\"rev\":3}'\n"));
  WorkflowTopoGraph first;
  first.Bindings = {{"t", "in", "$map", "x"}};
  first.Inputs = {{"x", std::string("v")}};
  ASSERT_TRUE(topo_.Save(events_.Emitter(), "m", "rev-3", first));
  // Repeats the expectation that was right a moment ago. The first save moved the record to rev-4,
  // so this one is stale.
  zb::Status second = topo_.Save(events_.Emitter(), "m", "rev-3", WorkflowTopoGraph{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), R"(workflow_topo: optimistic lock for m: expected "rev-3", got "rev-4")");
  // Callers add their own prefix to a failure, so the conflict has to be recognisable by identity
  // through further wrapping, not by its text.
  EXPECT_TRUE(zb::Error::Prefix("caller", second.error()).Is(ErrOptimisticLock));
  // One entry for two attempts: the refused save announced nothing.
  EXPECT_EQ(events_.Take(), std::vector<std::string>{"graph_changed workflow_topo m rev-4"});
  Topology::Loaded l = topo_.Load("m");
  EXPECT_EQ(l.revision, "rev-4");
  EXPECT_EQ(l.graph.Bindings, first.Bindings);
  // The binding names node "t" although the map has no such member. Saving does not tie bindings
  // to nodes, and the inputs come back beside them.
  EXPECT_EQ(Json(l.graph), R"({"nodes":[],"edges":[],"bindings":[{"node":"t","input":"in","from_node":"$map",)"
                           R"("from_output":"x"}],"inputs":{"x":"v"}})");

  // A null emitter is the empty function, so nothing is sent. An empty expected revision waives
  // the comparison but not the need for the map card.
  zb::Status missing = topo_.Save(nullptr, "nope", "", WorkflowTopoGraph{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "workflow_topo: get map card nope: card not found");
}

TEST_F(TopoTest, BindingFindings) {
  struct Case {
    WorkflowTopoBinding b;
    std::string want;
  };
  // The order of the checks shows in the case with "z" and no output: two things are wrong, and
  // the dependency finding is the one reported. "$map" passes without being in the dependency
  // list, but still needs an output.
  const std::vector<Case> cases{
      {{"n", "", "a", "o"}, R"(workflow_topo: binding for node "n" has empty Input)"},
      {{"n", "i", "", "o"}, R"(workflow_topo: binding (input "i") has empty FromNode)"},
      {{"n", "i", "$map", ""}, R"(workflow_topo: binding (input "i" ← $map) has empty FromOutput)"},
      {{"n", "i", "z", ""}, R"(workflow_topo: binding input "i" references FromNode "z" which is not in depends_on)"},
      {{"n", "i", "a", ""}, R"(workflow_topo: binding (input "i" ← "a") has empty FromOutput)"},
      {{"n", "i", "a", "o"}, "ok"},
      {{"n", "i", "$map", "o"}, "ok"},
  };
  for (const Case& c : cases) {
    zb::Status st = ValidateBindings({"a"}, {c.b});
    EXPECT_EQ(st ? "ok" : st.error().Text(), c.want);
  }
  EXPECT_TRUE(ValidateBindings({}, {}));

  WorkflowTopoGraph g;
  g.Bindings = {{"t", "old", "a", "o"}, {"u", "keep", "a", "o"}};
  // Of the four bindings one survives: the first takes the node "t", the second then repeats it,
  // the third belongs to another node and the last has no input. The old binding of "t" goes, and
  // the new one follows the untouched one of "u".
  TopoSetNodeBindings(g, "t",
                      {{"", "i", "a", "o"}, {"t", "i", "a", "o"}, {"other", "j", "a", "o"}, {"t", "", "a", "o"}});
  EXPECT_EQ(g.Bindings, (std::vector<WorkflowTopoBinding>{{"u", "keep", "a", "o"}, {"t", "i", "a", "o"}}));
}

TEST_F(TopoTest, CyclesAreRefusedAndChangeNothing) {
  Put("m", MapText("m", "[T, U]"));
  Put("T", TaskText("T", "m", "todo"));
  Put("U", TaskText("U", "m", "todo"));
  topo_.Init(nullptr, "m");
  // Stores the record and hands back the graph with the edge T to U, but leaves T's card as it
  // was.
  auto [graph, st] = topo_.SyncTaskDeps(events_.Emitter(), "m", "T", {"U"}, {});
  ASSERT_TRUE(st) << st.error().Text();
  // Puts the new dependency into T's card. Later calls rebuild the edges from the cards, so
  // without this step the next sync would not see T depending on U and would find no cycle.
  ASSERT_TRUE(topo_.ProjectToFrontmatter("T", graph));
  EXPECT_NE(Raw("T").find("  depends_on: \n    - U\n"), std::string::npos) << Raw("T");

  const std::string u_before = Raw("U");
  const std::string m_before = Raw("m");
  // With T depending on U already, U depending on T closes the loop. The raw texts taken before
  // must still match, since a refusal may write neither the task nor the map.
  auto [back, cycle] = topo_.SyncTaskDeps(events_.Emitter(), "m", "U", {"T"}, {});
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().Text(), R"(workflow_topo: dependency cycle detected when setting deps for "U")");
  EXPECT_EQ(Raw("U"), u_before);
  EXPECT_EQ(Raw("m"), m_before);
  // Init ran without an emitter, so rev-2 from the accepted sync is the sole entry, and the
  // refused one adds none.
  EXPECT_EQ(events_.Take(), std::vector<std::string>{"graph_changed workflow_topo m rev-2"});

  // A task that depends on itself is the shortest cycle and is refused as well.
  auto [self, self_cycle] = topo_.SyncTaskDeps(nullptr, "m", "U", {"U"}, {});
  EXPECT_FALSE(self_cycle);

  // A long chain, n0 to n1 and so on up to n5000, checks that depth is no obstacle. n5000 has
  // edges but no node, so the closing edge is found only if the walk also follows ids that are not
  // in Nodes.
  WorkflowTopoGraph chain;
  for (int i = 0; i < 5000; ++i) {
    chain.Nodes.push_back({fmt::format("n{}", i), "", {}});
    chain.Edges.push_back({fmt::format("n{}", i), fmt::format("n{}", i + 1), "depends_on"});
  }
  EXPECT_FALSE(TopoHasCycle(chain));
  chain.Edges.push_back({"n5000", "n0", "depends_on"});
  EXPECT_TRUE(TopoHasCycle(chain));
}

TEST_F(TopoTest, TaskSyncsPlaceBindings) {
  Put("m", MapText("m", "[a, t]"));
  Put("a", TaskText("a", "m", "done"));
  Put("t", TaskText("t", "m", "todo"));
  topo_.Init(nullptr, "m");
  // The two bindings become equal once the empty node is read as "t", so one is stored, under
  // rev-2.
  ASSERT_TRUE(topo_.SyncTaskCard(nullptr, "m", "t", {"a"}, {{"", "in", "a", "out"}, {"t", "in", "a", "out"}}));
  EXPECT_EQ(topo_.Load("m").graph.Bindings, (std::vector<WorkflowTopoBinding>{{"t", "in", "a", "out"}}));
  // Without bindings a sync keeps them and still raises the revision.
  ASSERT_TRUE(topo_.SyncTaskCard(nullptr, "m", "t", {"a"}, {}));
  Topology::Loaded l = topo_.Load("m");
  EXPECT_EQ(l.revision, "rev-3");
  EXPECT_EQ(l.graph.Bindings.size(), 1u);
  // "a" is no longer in the dependency list passed in, so the binding is rejected before anything
  // is stored. That is why the next successful sync yields rev-4 and not rev-5.
  zb::Status bad = topo_.SyncTaskCard(nullptr, "m", "t", {}, {{"t", "in", "a", "out"}});
  EXPECT_FALSE(bad);
  // Replacing dependencies without bindings drops the task's bindings.
  auto [g, st] = topo_.SyncTaskDeps(nullptr, "m", "t", {"a"}, {});
  ASSERT_TRUE(st);
  EXPECT_TRUE(topo_.Load("m").graph.Bindings.empty());
  EXPECT_EQ(topo_.Load("m").revision, "rev-4");
}

TEST_F(TopoTest, OrphanTaskCardsAreAdoptedAfterTheIncludeIds) {
  Put("m", MapText("m", "[a]"));
  // Of these cards just "orphan" qualifies: it is a task, names m as its parent and is not listed
  // yet. The others fail on the parent or, for "note", on the card type.
  Put("a", TaskText("a", "m", "todo"));
  Put("orphan", TaskText("orphan", "m", "todo"));
  Put("other-parent", TaskText("other-parent", "x", "todo"));
  Put("note", "---\nid: note\ntype: note\nparent: m\n---\n");
  Put("self", TaskText("self", "self", "todo"));
  // The frontier call itself triggers the adoption, so the orphan is already in its answer and not
  // just in the next one.
  zb::Result<domain::WikiFrontierResp> f = HandleWikiFrontier(topo_, {"m"});
  ASSERT_TRUE(f) << f.error().Text();
  std::vector<std::string> ids;
  for (const auto& c : f->TaskCards) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "orphan"}));
  zb::Result<cards::CardRecord> map = store_->Get("m");
  ASSERT_TRUE(map);
  EXPECT_EQ(ScopeIncludeIDs(&*map), (std::vector<std::string>{"a", "orphan"}));
  EXPECT_NE(map->Raw.find("map body"), std::string::npos);
  // Once adopted, a card is a member: the next reconciliation warns no more.
  (void)topo_.Reconcile("m");
  // Two reconciliations ran, one inside the frontier call and one above, and a single warning
  // proves that the second found nothing to adopt.
  EXPECT_EQ(warnings_->Lines(),
            std::vector<std::string>{"workflow: adopted orphan task cards into map scope (created outside "
                                     "wiki_create_task_card) \"map\" \"m\" \"tasks\" [\"orphan\"]"});
}

TEST_F(TopoTest, Frontier) {
  Put("m", MapText("m", "[a, b, c, r, bl, fa, d]"));
  Put("a", TaskText("a", "m", "done"));
  Put("b", TaskText("b", "m", "todo", "[a]"));
  Put("c", TaskText("c", "m", "doing"));
  Put("r", TaskText("r", "m", "pending_review"));
  Put("bl", TaskText("bl", "m", "blocked"));
  Put("fa", TaskText("fa", "m", "failed"));
  Put("d", TaskText("d", "m", "backlog", "[deleted]"));
  zb::Result<domain::WikiFrontierResp> f = HandleWikiFrontier(topo_, {"m"});
  ASSERT_TRUE(f);
  // b is ready because its one dependency, a, is done. The cards being worked on, in review,
  // blocked, failed or finished are not offered, nor is d, whose dependency has no card.
  EXPECT_EQ(*zt::MarshalJSON(*f), R"({"TaskCards":[{"Id":"b","Title":"b","Status":"todo","Tags":["t-b"]}]})");

  Put("empty", MapText("empty", "[]"));
  zb::Result<domain::WikiFrontierResp> none = HandleWikiFrontier(topo_, {"empty"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*zt::MarshalJSON(*none), R"({"TaskCards":[]})");

  EXPECT_EQ(HandleWikiFrontier(topo_, {""}).error().Text(), "project.wiki.frontier: MapId is required");
  EXPECT_EQ(HandleWikiFrontier(topo_, {"nope"}).error().Text(), "project.wiki.frontier: card not found");

  EXPECT_FALSE(AllTaskCardsDone(topo_, {"a", "b"}));
  // A card that cannot be found counts as not done, so a deleted dependency does not release the
  // tasks waiting for it.
  EXPECT_FALSE(AllTaskCardsDone(topo_, {"a", "deleted"}));
  EXPECT_TRUE(AllTaskCardsDone(topo_, {"a"}));
}

TEST_F(TopoTest, FrontierOfABlockListFilledOneAtATime) {
  std::string map = MapText("m", "[]");
  // Starts from an empty list and adds the ids by text edit. The later id ends up in front, unlike
  // adoption into "[a]" above, where the new id came last.
  for (const char* id : {"first", "second"}) map = AppendIncludeID(map, id);
  Put("m", map);
  Put("first", TaskText("first", "m", "todo"));
  Put("second", TaskText("second", "m", "todo"));
  zb::Result<domain::WikiFrontierResp> f = HandleWikiFrontier(topo_, {"m"});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->TaskCards.size(), 2u);
  // The answer keeps the order of the include list, not the order in which the cards were created.
  EXPECT_EQ(f->TaskCards[0].ID, "second");
  EXPECT_EQ(f->TaskCards[1].ID, "first");
}

// A frontier call reads each task card at most twice (the graph's load and
// the ready entry) and the map card four times (the call, adoption twice,
// the load).
TEST_F(TopoTest, FrontierReadsEachTaskCardAtMostTwice) {
  Put("m", MapText("m", "[a, b, c]"));
  Put("a", TaskText("a", "m", "todo"));
  Put("b", TaskText("b", "m", "todo", "[a]"));
  Put("c", TaskText("c", "m", "todo"));
  // Listing before the count is taken keeps any reads it causes out of the measured difference.
  ASSERT_TRUE(store_->List());
  const std::uint64_t before = store_->GetCount();
  zb::Result<domain::WikiFrontierResp> f = HandleWikiFrontier(topo_, {"m"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->TaskCards.size(), 2u);
  // The counter runs on over the store's life, hence the subtraction. Three task cards read twice
  // plus four reads of the map allow at most 10.
  EXPECT_LE(store_->GetCount() - before, 3u * 2u + 4u);
}

TEST_F(TopoTest, RemovingATaskUpdatesDependantsAndTheMap) {
  Put("m", MapText("m", "[T, U]"));
  Put("T", TaskText("T", "m", "todo", "[U, V]"));
  Put("U", TaskText("U", "m", "todo"));
  topo_.Init(nullptr, "m");
  WorkflowTopoGraph g = topo_.Load("m").graph;
  g.Bindings = {{"T", "in", "U", "out"}};
  ASSERT_TRUE(topo_.Save(nullptr, "m", "rev-1", g));
  // The card is deleted first, as RemoveCardNode expects; it tidies what still refers to the card.
  ASSERT_TRUE(store_->Delete("U"));
  EXPECT_TRUE(topo_.RemoveCardNode(events_.Emitter(), "m", "U"));
  // Init gave rev-1 and the save rev-2. The removal edits a task card and the include list but
  // raises the revision just once, to rev-3.
  EXPECT_EQ(events_.Take(), std::vector<std::string>{"graph_changed workflow_topo m rev-3"});
  zb::Result<cards::CardRecord> t = store_->Get("T");
  ASSERT_TRUE(t);
  EXPECT_EQ(ToStringSlice(&t->Data->at("depends_on")), std::vector<std::string>{"V"});
  zb::Result<cards::CardRecord> m = store_->Get("m");
  EXPECT_EQ(ScopeIncludeIDs(&*m), std::vector<std::string>{"T"});
  // The binding fed from U is still stored: removal cleans the dependency and include lists and
  // leaves bindings alone.
  EXPECT_EQ(topo_.Load("m").graph.Bindings, g.Bindings);

  // A map without a record is left alone.
  Put("m2", MapText("m2", "[X, Y]"));
  Put("X", TaskText("X", "m2", "todo", "[Y]"));
  const std::string x = Raw("X"), m2 = Raw("m2");
  // m2 was never initialised, so the call stops before touching any card, and the raw texts of X
  // and m2 must be identical afterwards.
  EXPECT_FALSE(topo_.RemoveCardNode(events_.Emitter(), "m2", "Y"));
  EXPECT_EQ(Raw("X"), x);
  EXPECT_EQ(Raw("m2"), m2);
  EXPECT_FALSE(topo_.RemoveCardNode(events_.Emitter(), "", "Y"));
  EXPECT_FALSE(topo_.RemoveCardNode(events_.Emitter(), "self", "self"));
  EXPECT_TRUE(events_.Take().empty());
  EXPECT_FALSE(topo_.SyncCardMirror("T"));
}

// Saves under one expected revision and include appends running side by
// side: exactly one save per revision succeeds, the revision rises by the
// number of successes and no adopted id or binding is lost.
TEST_F(TopoTest, ConcurrentSavesAndAppendsLoseNothing) {
  Put("m", MapText("m", "[]"));
  topo_.Init(nullptr, "m");
  constexpr int kWriters = 8;
  constexpr int kOrphans = 6;
  std::atomic<int> ok{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, i] {
      WorkflowTopoGraph g;
      g.Inputs = {{"writer", std::int64_t{i}}};
      // All eight writers expect rev-1. Whichever takes the map card's lock first stores rev-2,
      // and the other seven then find rev-2 and count as conflicts.
      zb::Status st = topo_.Save(events_.Emitter(), "m", "rev-1", g);
      if (st) {
        ++ok;
      } else if (st.error().Is(ErrOptimisticLock)) {
        ++conflicts;
      }
    });
  }
  for (int i = 0; i < kOrphans; ++i) {
    threads.emplace_back([&, i] {
      Put(fmt::format("o{}", i), TaskText(fmt::format("o{}", i), "m", "todo"));
      topo_.AdoptOrphanTaskCards("m");
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflicts.load(), kWriters - 1);
  // Adoption fails silently, so a last pass after the threads have ended picks up whatever a
  // concurrent one may have left out.
  topo_.AdoptOrphanTaskCards("m");
  Topology::Loaded l = topo_.Load("m");
  // Still rev-2 after six adoptions: changing the include list does not raise the revision, so it
  // cannot make a pending save stale.
  EXPECT_EQ(l.revision, "rev-2");
  EXPECT_EQ(l.graph.Inputs.size(), 1u);
  EXPECT_EQ(l.graph.Nodes.size(), static_cast<std::size_t>(kOrphans));
  EXPECT_EQ(events_.Take().size(), 1u);
}

// A revision that could not be stored is never announced, and a card
// missing its stamps is completed with the injected clock's time.
TEST(TopoStoreTest, InitAnnouncesOnlyWhatItStoredAndStampsWithTheClock) {
  TempDir dir;
  // Shared between the test and the file operations held by the store, so the test can switch the
  // failure on and off after the store is built.
  auto fail = std::make_shared<std::atomic<bool>>(false);
  // Renames are refused while `fail` is set.
  class RefusingOps final : public cards::ForwardingCardFileOps {
   public:
    explicit RefusingOps(std::shared_ptr<std::atomic<bool>> fail)
        : ForwardingCardFileOps(cards::RealCardFileOps()), fail_(std::move(fail)) {}
    zb::Status Rename(const std::string& from, const std::string& to) override {
      // Refusing the rename makes a save fail, while the other file operations still go to the
      // real ones.
      if (fail_->load()) return zb::Fail(zb::Error("rename refused"));
      return next_->Rename(from, to);
    }

   private:
    const std::shared_ptr<std::atomic<bool>> fail_;
  };
  cards::FSCardStoreOptions options{.ops = std::make_shared<RefusingOps>(fail), .watch = false};
  auto store = std::make_shared<cards::FSCardStore>(dir / "wiki", options);
  auto clock = std::make_shared<wendrel::concurrency::testing::FakeClock>(zb::Time::Unix(1798772645));
  Topology topo(store, nullptr, clock);
  // The map goes in while renames still work. Card t is written without any time stamps, so a
  // stamp found in it later must have been filled in by the edit.
  for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
           {"m", MapText("m", "[t]")}, {"t", "---\nid: t\ntype: task\n---\n"}}) {
    cards::CardRecord c = cards::DecodeCard(id, text);
    ASSERT_TRUE(store->Save(c));
  }
  Events events;
  fail->store(true);
  topo.Init(events.Emitter(), "m");
  EXPECT_TRUE(events.Take().empty());
  // The refused save left no trace: the map still reads as having no record, so the retry below
  // starts at rev-1 again.
  EXPECT_EQ(topo.Load("m").revision, "");
  fail->store(false);
  topo.Init(events.Emitter(), "m");
  EXPECT_EQ(events.Take(), std::vector<std::string>{"graph_changed workflow_topo m rev-1"});

  // An edge alone is enough, without nodes: the task's dependencies are read from its outgoing
  // edges, and the target "u" needs no card.
  WorkflowTopoGraph g;
  g.Edges.push_back({"t", "u", "depends_on"});
  ASSERT_TRUE(topo.ProjectToFrontmatter("t", g));
  zb::Result<cards::CardRecord> t = store->Get("t");
  ASSERT_TRUE(t);
  // The text is the fake clock's time, which shows that the stamp came from the injected clock and
  // not from the system's.
  EXPECT_NE(t->Raw.find("2027-01-01T03:04:05Z"), std::string::npos) << t->Raw;
  EXPECT_EQ(ToStringSlice(&t->Data->at("depends_on")), std::vector<std::string>{"u"});
}

}  // namespace
}  // namespace quillnest::project::workflowgraph
