
/*
 * These tests drive the project's wiki calls for workflow maps and their task cards, from the
 * request to the stored card text, the workflow graph and the events. Most begin by creating a map
 * "m", add task cards to it, then read the result back through the fixture. A task belongs to its
 * map in several places at once: its own parent and depends_on, the map's include list, and the
 * nodes and edges of the graph. The tests check that these agree after creation, dependency edits,
 * deletion and concurrent writes. Refused calls are compared by their full error text, and "ok"
 * stands for success.
 */
#include <algorithm>
#include <thread>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/actor/project/workflowgraph/workflow_topo.h"
#include "pkg/actor/project/testing/workflow_calls_fixture.h"
#include "pkg/domain/gen/project_wiki_part1.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::project::wftest {
namespace {

// Carries its own quotes because the template tests compare whole card texts, where both
// timestamps are written quoted.
constexpr std::string_view kStamp = "\"2024-01-01T00:00:00Z\"";

// Fills only the fields that nearly every case needs; a test sets status, category, exec or
// bindings on the result. The title doubles as the new card's id, which is why later lookups use
// it.
domain::WikiCreateTaskCardReq Task(std::string map, std::string title, std::vector<std::string> deps = {}) {
  domain::WikiCreateTaskCardReq r;
  r.MapID = std::move(map);
  r.Title = std::move(title);
  r.Question = "What is asked?";
  r.DependsOn = std::move(deps);
  return r;
}

// Keeps the graph's own order, so a test that can't rely on that order must sort the result first.
std::vector<std::string> NodeIDs(const workflowgraph::WorkflowTopoGraph& g) {
  std::vector<std::string> out;
  for (const auto& n : g.Nodes) out.push_back(n.ID);
  return out;
}

using WorkflowMapsTest = WorkflowCallsTest;

// Each request breaks one rule, so the expected text shows which check answered. The accepted
// cases sit right beside the refused ones: 200 bytes pass and 201 do not, and "__builtin" passes
// while "__builtin_" is refused.
TEST_F(WorkflowMapsTest, NewCardIdsAreCheckedInOrder) {
  Put("taken", "---\nid: taken\ntype: wiki\n---\n");
  // Long enough to pass two limits: the 200 bytes an id may have, and the 512 bytes after which
  // the error text cuts the id it quotes. The id of 201 bytes passes only the first and is quoted
  // whole.
  const std::string long600(600, 'x');
  const struct {
    std::string id;
    std::string want;
  } cases[] = {
      {"", "project.wiki.create_map: Id is required"},
      {std::string(200, 'a'), "ok"},
      {std::string(201, 'b'),
       fmt::format("project.wiki.create_map: Id is too long (max 200 bytes): \"{}\"", std::string(201, 'b'))},
      {long600, fmt::format("project.wiki.create_map: Id is too long (max 200 bytes): \"{}...(truncated)\"",
                            long600.substr(0, 512))},
      {"__builtin_", "project.wiki.create_map: cannot create builtin card"},
      {"__builtin", "ok"},
      {"plugin:m", "project.wiki.create_map: cannot create external card"},
      {"taken", "project.wiki.create_map: card \"taken\" already exists"},
  };
  // The "ok" cases really create maps that stay in the store, so the ids in the table have to
  // differ. The failure note shows 20 bytes of the id to stay readable.
  for (const auto& c : cases) {
    EXPECT_EQ(Err(kCallWikiCreateMap, domain::WikiCreateMapReq{c.id}), c.want) << c.id.substr(0, 20);
  }
  // The map has to exist from here on, or the title cases below could fail on the missing map
  // instead.
  ASSERT_EQ(Err(kCallWikiCreateMap, domain::WikiCreateMapReq{"m"}), "ok");
  EXPECT_EQ(Err(kCallWikiCreateTaskCard, Task("", "t")), "project.wiki.create_task_card: MapId is required");
  EXPECT_EQ(Err(kCallWikiCreateTaskCard, Task("m", "")), "project.wiki.create_task_card: Title is required");
  // The title is judged as a card id, so the builtin prefix and an existing card refuse it just as
  // they refuse a map's id.
  EXPECT_EQ(Err(kCallWikiCreateTaskCard, Task("m", "__builtin_t")),
            "project.wiki.create_task_card: cannot create builtin card");
  EXPECT_EQ(Err(kCallWikiCreateTaskCard, Task("m", "taken")),
            "project.wiki.create_task_card: card \"taken\" already exists");
  EXPECT_EQ(Err(kCallWikiCreateTaskCard, Task("none", "t")),
            "project.wiki.create_task_card: map \"none\" not found: card not found");
  // "taken" does exist, so the lookup succeeds and only its type stops the call.
  EXPECT_EQ(Err(kCallWikiCreateTaskCard, Task("taken", "t")),
            "project.wiki.create_task_card: card \"taken\" is type \"wiki\", not workflow");
}

// Compares the complete stored text, so any change of spacing, key order or wording in the map
// template fails here.
TEST_F(WorkflowMapsTest, MapTextFollowsTheTemplate) {
  const std::string tail =
      "\n## Not yet specified\n\n_(open questions, graduated into task cards as the frontier reaches them)_\n\n"
      "## Decisions-so-far\n\n_(empty \xE2\x80\x94 appended as task cards resolve)_\n";
  // Formatted twice: here for the timestamp, and in the loop for the id and title. Braces meant
  // for the second pass are doubled, and those that must survive both are written four times:
  // {{{{"rev":1}}}} becomes {{"rev":1}} and then {"rev":1}.
  const std::string head = fmt::format(
      "---\nid: {{}}\ntype: workflow\ntags: []\nstatus: doing\ncreated: {0}\nmodified: {0}\ndata:\n  scope:\n"
      "    include: []\n  workflowTopo: '{{{{\"rev\":1}}}}'\n---\n\n# {{}}\n",
      kStamp);
  const struct {
    domain::WikiCreateMapReq req;
    std::string body;
  } cases[] = {
      {{"plain"}, ""},
      {{"aimed", "a shipped release", "line one\nline two"},
       "\n**Destination:** a shipped release\n\nline one\nline two\n"},
  };
  // The destination and notes land between the title and the fixed tail; without them nothing is
  // left in between. The awaited rev-1 is the same revision that the stored workflowTopo carries.
  for (const auto& c : cases) {
    const auto resp = Call<domain::WikiCreateMapResp>(kCallWikiCreateMap, c.req);
    EXPECT_EQ(resp.Card.ID, c.req.ID);
    EXPECT_EQ(Card(c.req.ID).Raw, fmt::format(fmt::runtime(head), c.req.ID, c.req.ID) + c.body + tail);
    EXPECT_TRUE(events_->Await("graph_changed " + c.req.ID + " rev-1"));
    EXPECT_TRUE(events_->Await("card_changed " + c.req.ID));
  }
}

// The two requests sit at opposite ends: one leaves everything optional out or blank, the other
// fills it in. A category of spaces yields no category line at all, while " code " is stored
// trimmed.
TEST_F(WorkflowMapsTest, TaskCardTextFollowsTheTemplate) {
  ASSERT_EQ(Err(kCallWikiCreateMap, domain::WikiCreateMapReq{"m"}), "ok");
  domain::WikiCreateTaskCardReq blank = Task("m", "first");
  blank.Category = "   ";
  // The repeated dependency is deliberate: the card text keeps both entries, but the graph must
  // end up with a single edge.
  domain::WikiCreateTaskCardReq full = Task("m", "second", {"first", "first"});
  full.Status = "backlog";
  full.Category = " code ";
  full.Exec = {{"timeout_seconds", 30}};
  // Stops right after "depends_on: " because the two cases go on differently, one with an inline
  // [] and the other with a block list.
  const std::string head =
      "---\nid: {}\ntype: task\ntags: [m]\nstatus: {}\nparent: m\ncreated: {}\nmodified: {}\n"
      "data:\n  depends_on: ";
  const struct {
    domain::WikiCreateTaskCardReq req;
    std::string want;
  } cases[] = {
      {blank, fmt::format(fmt::runtime(head), "first", "todo", kStamp, kStamp) + "[]\n---\n\nWhat is asked?\n"},
      {full, fmt::format(fmt::runtime(head), "second", "backlog", kStamp, kStamp) +
                 "\n    - first\n    - first\n\n  category: \"code\"\n  exec:\n    timeout_seconds: 30\n---\n\n"
                 "What is asked?\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Err(kCallWikiCreateTaskCard, c.req), "ok") << c.req.Title;
    EXPECT_EQ(Card(c.req.Title).Raw, c.want);
    EXPECT_TRUE(events_->Await("card_changed " + c.req.Title));
  }
  // The include editor puts each new id first.
  EXPECT_EQ(Include("m"), (std::vector<std::string>{"second", "first"}));
  // The nodes come in the order of the include list, newest first, not in the order of creation.
  const workflowgraph::WorkflowTopoGraph g = Project()->Workflow()->Load("m").graph;
  EXPECT_EQ(NodeIDs(g), (std::vector<std::string>{"second", "first"}));
  ASSERT_EQ(g.Edges.size(), 1u);
  EXPECT_EQ(g.Edges[0].To, "first");
}

// A binding may read from "$map" or from a card in depends_on. The first binding passes although
// "$map" is no dependency; the second names "x" while only "a" is listed, so the error is about
// "other".
TEST_F(WorkflowMapsTest, ABindingFromOutsideTheDependenciesRefusesBeforeAnyWrite) {
  ASSERT_EQ(Err(kCallWikiCreateMap, domain::WikiCreateMapReq{"m"}), "ok");
  const std::string map_before = Card("m").Raw;
  domain::WikiCreateTaskCardReq r = Task("m", "t", {"a"});
  r.Bindings = {{"in", "$map", "key"}, {"other", "x", "out"}};
  EXPECT_EQ(Err(kCallWikiCreateTaskCard, r),
            "project.wiki.create_task_card: workflow_topo: binding input \"other\" references FromNode \"x\" which "
            "is not in depends_on");
  // Creating a task touches two cards, its own and the map's. Both are checked, since a refusal
  // that came between the two writes would leave one of them changed.
  EXPECT_FALSE(Store().Get("t"));
  EXPECT_EQ(Card("m").Raw, map_before);
}

TEST_F(WorkflowMapsTest, DependenciesAreReplacedFromTheGraphAndListedFromTheCards) {
  // With no cards at all the answer must still hold an empty array, not null or a missing field.
  const auto empty = JSON(kCallWikiListDependencies, domain::WikiListDependenciesReq{});
  EXPECT_EQ(empty, R"({"Edges":[]})");
  ASSERT_EQ(Err(kCallWikiCreateMap, domain::WikiCreateMapReq{"m"}), "ok");
  ASSERT_EQ(Err(kCallWikiCreateMap, domain::WikiCreateMapReq{"other"}), "ok");
  for (const char* id : {"a", "b"}) ASSERT_EQ(Err(kCallWikiCreateTaskCard, Task("m", id)), "ok");
  domain::WikiCreateTaskCardReq c = Task("m", "c", {"a"});
  c.Bindings = {{"in", "a", "out"}};
  ASSERT_EQ(Err(kCallWikiCreateTaskCard, c), "ok");
  // "y" is never created, yet the edge to it is accepted and appears in the listing below.
  ASSERT_EQ(Err(kCallWikiCreateTaskCard, Task("other", "z", {"y"})), "ok");
  // Makes sure that the binding exists first; without this the later check for empty bindings
  // would prove nothing.
  ASSERT_EQ(Project()->Workflow()->Load("m").graph.Bindings.size(), 1u);

  EXPECT_EQ(Err(kCallWikiSetTaskDependencies, domain::WikiSetTaskDependenciesReq{"m", ""}),
            "project.wiki.set_task_dependencies: MapId and TaskId are required");
  // "z" is a real task but belongs to "other", so membership in the named map is what counts.
  EXPECT_EQ(Err(kCallWikiSetTaskDependencies, domain::WikiSetTaskDependenciesReq{"m", "z", {"a"}}),
            "project.wiki.set_task_dependencies: task \"z\" is not in workflow \"m\"");
  // "c" already depends on "a", so letting "a" depend on "c" would close the loop a, c, a.
  EXPECT_EQ(Err(kCallWikiSetTaskDependencies, domain::WikiSetTaskDependenciesReq{"m", "a", {"c"}}),
            "project.wiki.set_task_dependencies: workflow_topo: dependency cycle detected when setting deps for "
            "\"a\"");

  // Moves time on so that the edit gets a new Modified value; otherwise a stale revision in the
  // answer could pass unnoticed.
  clock_->Advance(std::chrono::hours(1));
  // The list is cleaned on the way in: the empty entry and the second "b" go, and the first
  // occurrences keep their order, giving b, a. Creating a card, by contrast, keeps repeats in its
  // text.
  const auto resp = Call<domain::WikiSetTaskDependenciesResp>(
      kCallWikiSetTaskDependencies, domain::WikiSetTaskDependenciesReq{"m", "c", {"b", "", "a", "b"}});
  EXPECT_EQ(resp.Revision, Card("c").Modified);
  EXPECT_EQ(workflowgraph::ToStringSlice(&Card("c").Data->at("depends_on")), (std::vector<std::string>{"b", "a"}));
  // The binding from "a" is gone even though "a" is still a dependency: replacing the list drops
  // the task's bindings.
  EXPECT_TRUE(Project()->Workflow()->Load("m").graph.Bindings.empty());

  // Without a map id the edges of both maps come back. They are sorted as strings because the test
  // relies on no order between them.
  const auto all = Call<domain::WikiListDependenciesResp>(kCallWikiListDependencies, domain::WikiListDependenciesReq{});
  std::vector<std::string> edges;
  for (const auto& e : all.Edges) edges.push_back(e.MapID + ":" + e.From + "->" + e.To);
  std::sort(edges.begin(), edges.end());
  EXPECT_EQ(edges, (std::vector<std::string>{"m:c->a", "m:c->b", "other:z->y"}));
  const auto one =
      Call<domain::WikiListDependenciesResp>(kCallWikiListDependencies, domain::WikiListDependenciesReq{"other"});
  ASSERT_EQ(one.Edges.size(), 1u);
  EXPECT_EQ(one.Edges[0].To, "y");
}

// A task card made through the general card call, not the task call, must still reach the include
// list and graph of the map its parent names.
TEST_F(WorkflowMapsTest, AGenericallyCreatedTaskCardJoinsItsMap) {
  ASSERT_EQ(Err(kCallWikiCreateMap, domain::WikiCreateMapReq{"m"}), "ok");
  Put("wiki", "---\nid: wiki\ntype: wiki\n---\n");
  ASSERT_EQ(Err(kCallWikiCreateCard,
                domain::WikiCreateCardReq{
                    "loose",
                    "---\nid: loose\ntype: task\ntags: [m]\nstatus: todo\nparent: m\ndata:\n  depends_on: [x]\n---\n"}),
            "ok");
  // The event is for the map, not for the new card: it shows that the map was rewritten too.
  EXPECT_TRUE(events_->Await("card_changed m"));
  // Its parent is a wiki card, which has no membership to heal, so the call below must leave that
  // card's text alone.
  Put("stray", "---\nid: stray\ntype: task\nstatus: todo\nparent: wiki\n---\n");
  WorkflowCalls& calls = *Project()->WorkflowEdits();
  calls.HealTaskCardMapMembership(nullptr, Card("stray"));
  // Taken before the second heal: "loose" is already a member, so healing it again must not change
  // a byte of the map, timestamps included.
  const std::string healed = Card("m").Raw;
  calls.HealTaskCardMapMembership(nullptr, Card("loose"));
  EXPECT_EQ(Card("m").Raw, healed);
  EXPECT_EQ(Include("m"), std::vector<std::string>{"loose"});
  EXPECT_EQ(Card("m").Status, "doing");
  // "loose" depends on "x", which is no member, and "x" does not become a node.
  const workflowgraph::WorkflowTopoGraph g = Project()->Workflow()->Load("m").graph;
  EXPECT_EQ(NodeIDs(g), std::vector<std::string>{"loose"});
  EXPECT_EQ(Card("wiki").Raw, "---\nid: wiki\ntype: wiki\n---\n");
}

// Creations race each other's include appends, and status changes and
// owner bindings of the map rewrite it beside them.
TEST_F(WorkflowMapsTest, ConcurrentCreationsAllLandInTheIncludeListAndGraph) {
  ASSERT_EQ(Err(kCallWikiCreateMap, domain::WikiCreateMapReq{"m"}), "ok");
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back(
        [this, i] { EXPECT_EQ(Err(kCallWikiCreateTaskCard, Task("m", fmt::format("t{}", i))), "ok"); });
  }
  // Writes the same map card as the include edits. If either side saved over a text it had read
  // too early, an id or the owner would be lost.
  threads.emplace_back([this] {
    EXPECT_EQ(Err(kCallWikiSetMapOwner, domain::WikiSetMapOwnerReq{"m", "owner"}), "ok");
  });
  for (auto& t : threads) t.join();
  // The threads finish in no fixed order, so both lists are sorted before comparing. Single digits
  // keep t0 to t9 in string order; a "t10" would sort right after "t1" and break the match.
  std::vector<std::string> include = Include("m");
  std::sort(include.begin(), include.end());
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(fmt::format("t{}", i));
  EXPECT_EQ(include, want);
  std::vector<std::string> nodes = NodeIDs(Project()->Workflow()->Load("m").graph);
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, want);
  EXPECT_EQ(Owner("m"), "owner");
}

}  // namespace
}  // namespace quillnest::project::wftest

namespace quillnest::project::wftest {
namespace {

// Deleting "u" has to reach three places: the map's include list, the graph, and the depends_on of
// "t", which pointed at it.
TEST_F(WorkflowMapsTest, DeletingATaskTakesItOutOfItsMap) {
  ASSERT_EQ(Err(kCallWikiCreateMap, domain::WikiCreateMapReq{"m"}), "ok");
  ASSERT_EQ(Err(kCallWikiCreateTaskCard, Task("m", "u")), "ok");
  ASSERT_EQ(Err(kCallWikiCreateTaskCard, Task("m", "t", {"u"})), "ok");
  const std::string before = workflowgraph::WfTopoRevisionFromCard(Card("m"));
  // Creating the map gives rev-1, and each of the two tasks adds one.
  ASSERT_EQ(before, "rev-3");
  // A map without a record keeps its include list.
  Put("bare", "---\nid: bare\ntype: workflow\nstatus: doing\ndata:\n  scope:\n    include: [x]\n---\n");
  Put("x", "---\nid: x\ntype: task\nstatus: todo\nparent: bare\n---\n");
  const std::string bare = Card("bare").Raw;

  ASSERT_EQ(Err(kCallWikiDeleteCard, domain::WikiDeleteCardReq{"u"}), "ok");
  ASSERT_EQ(Err(kCallWikiDeleteCard, domain::WikiDeleteCardReq{"x"}), "ok");
  EXPECT_EQ(Include("m"), (std::vector<std::string>{"t"}));
  const cards::CardRecord t = Card("t");
  // Stays null when the data block or the key is gone, so a removed key and an emptied list both
  // count as no dependencies.
  const cards::DataValue* deps = nullptr;
  if (t.Data) {
    if (auto it = t.Data->find(workflowgraph::kEdgeDependsOn); it != t.Data->end()) deps = &it->second;
  }
  EXPECT_TRUE(workflowgraph::ToStringSlice(deps).empty());
  // One step for the whole deletion, although both a node and an edge went. The count below is
  // read after the wait, once the event has arrived.
  EXPECT_EQ(workflowgraph::WfTopoRevisionFromCard(Card("m")), "rev-4");
  EXPECT_TRUE(events_->Await("graph_changed m rev-4"));
  EXPECT_EQ(events_->Count("graph_changed m rev-4"), 1);
  // The text still lists "x" although that card was deleted.
  EXPECT_EQ(Card("bare").Raw, bare);
}

// The deletion must succeed even when one dependant can't be rewritten: "t" goes on naming the
// deleted "u", while the map still drops it.
TEST_F(WorkflowMapsTest, ADependantWhoseEditedTextIsInvalidIsLeftAsItIs) {
  ASSERT_EQ(Err(kCallWikiCreateMap, domain::WikiCreateMapReq{"m"}), "ok");
  ASSERT_EQ(Err(kCallWikiCreateTaskCard, Task("m", "u")), "ok");
  ASSERT_EQ(Err(kCallWikiCreateTaskCard, Task("m", "t", {"u"})), "ok");
  // Its outputs contract is no mapping, so no edit of it may be saved.
  Put("t",
      "---\nid: t\ntype: task\nstatus: todo\nparent: m\ncreated: 2026-01-01T00:00:00Z\n"
      "modified: 2026-01-01T00:00:00Z\ndata:\n  depends_on: [u]\n  outputs: [x]\n---\n");
  const std::string before = Card("t").Raw;
  ASSERT_EQ(Err(kCallWikiDeleteCard, domain::WikiDeleteCardReq{"u"}), "ok");
  EXPECT_EQ(Card("t").Raw, before);
  EXPECT_EQ(Include("m"), (std::vector<std::string>{"t"}));
}

}  // namespace
}  // namespace quillnest::project::wftest
