// Tests of card resolution and compilation.
#include "pkg/agentkit/cardcompiler/cardcompiler.h"

#include <gtest/gtest.h>

namespace quillnest::agentkit::cardcompiler {
namespace {

// These tests build small cards and references by hand, run Resolver and Compile over them, and
// compare whole outcomes: order, drops, trace records and error text. Resolution cases read from
// an in-memory CardMap, while compile cases pass their card lists directly, so the order given
// there need not be a resolved one. The last cases wrap hand-written readers in the project
// adapter and reach its batch side by a cast.
domain::CardRef Ref(std::string id, std::int32_t order = 0, bool disabled = false) {
  domain::CardRef r;
  r.ID = std::move(id);
  r.Order = order;
  r.Disabled = disabled;
  return r;
}

// Source "project" and version 3 are fixed because the expected trace records below spell them
// out; changing either here breaks those comparisons. The empty default type is one that neither
// the knowledge nor the concept filter drops. Contributions and OnDemand are set by the tests that
// need them.
domain::DadaVave Card(std::string id, std::vector<domain::CardRef> deps = {}, std::string type = "") {
  domain::DadaVave c;
  c.ID = std::move(id);
  c.Source = "project";
  c.Version = 3;
  c.Type = std::move(type);
  c.Dependencies = std::move(deps);
  return c;
}

domain::CardPromptContribution Prompt(std::string id, std::string section, std::string text, std::int32_t prio = 0) {
  domain::CardPromptContribution p;
  p.ID = std::move(id);
  p.Section = std::move(section);
  p.Text = std::move(text);
  p.Priority = prio;
  return p;
}

domain::CardToolContribution Tool(std::string callable, std::int32_t prio = 0) {
  domain::CardToolContribution t;
  t.CallableID = std::move(callable);
  t.Priority = prio;
  return t;
}

domain::ToolSpec Spec(std::string name) {
  domain::ToolSpec s;
  s.Name = std::move(name);
  return s;
}

std::vector<std::string> Ids(const std::vector<domain::DadaVave>& cards) {
  std::vector<std::string> ids;
  for (const auto& c : cards) ids.push_back(c.ID);
  return ids;
}

std::vector<std::string> Texts(const CompileResult& r) {
  std::vector<std::string> texts;
  for (const auto& b : r.SystemBlocks) texts.push_back(b.Text);
  return texts;
}

// Put keys each card by its own ID, so of two cards with the same ID only the later one stays.
std::shared_ptr<CardMap> Store(std::vector<domain::DadaVave> cards) {
  auto m = std::make_shared<CardMap>();
  for (auto& c : cards) m->Put(std::move(c));
  return m;
}

// An unlisted name gets 13, past "skills" at 11, and the empty name counts as unlisted.
TEST(PlacementRank, FollowsTheTableAndPutsUnknownNamesLast) {
  EXPECT_EQ(PlacementRank("leading"), -1);
  EXPECT_EQ(PlacementRank("role"), 0);
  EXPECT_EQ(PlacementRank("trailing"), 9);
  EXPECT_EQ(PlacementRank("environment"), 10);
  EXPECT_EQ(PlacementRank("skills"), 11);
  EXPECT_EQ(PlacementRank("footnotes"), 13);
  EXPECT_EQ(PlacementRank(""), 13);
}

TEST(Resolve, VisitsDependenciesFirstAndEachCardOnce) {
  // a depends on c and b (b sorted first by Order); d is a later root that a
  // already reached; roots of equal Order go in id order.
  auto store = Store({Card("a", {Ref("c", 2), Ref("b", 1)}), Card("b", {Ref("d")}), Card("c"), Card("d"), Card("e")});
  Resolver r{store};
  // The roots are walked as a (1), d (1), e (5), not as listed. From a the walk enters b before c,
  // and b needs d, so d and b come out first, then c, then a itself. The root d adds nothing the
  // second time, and e ends the list.
  Resolution res = r.Resolve({Ref("e", 5), Ref("d", 1), Ref("a", 1)});
  ASSERT_FALSE(res.Err);
  EXPECT_EQ(Ids(res.Cards), (std::vector<std::string>{"d", "b", "c", "a", "e"}));
  EXPECT_TRUE(res.Filtered.empty());
}

TEST(Resolve, ReportsCyclesAndMissingCardsWithNoCards) {
  struct Case {
    const char* name;
    std::vector<domain::DadaVave> cards;
    std::vector<domain::CardRef> refs;
    std::string error;
  };
  // The cycle error names the card that is reached again: A leads to B, B leads back to A, so A is
  // reported and not B. In "missing dependency" the root ok has Order 0 and resolves before a
  // fails, which proves that cards already resolved are discarded on failure.
  const Case cases[] = {
      {"cycle", {Card("A", {Ref("B")}), Card("B", {Ref("A")})}, {Ref("A")}, R"(card dependency cycle at "A")"},
      {"self", {Card("x", {Ref("x")})}, {Ref("x")}, R"(card dependency cycle at "x")"},
      {"missing dependency",
       {Card("ok"), Card("a", {Ref("gone")})},
       {Ref("ok"), Ref("a", 1)},
       R"(card "gone" not found)"},
      {"missing root", {}, {Ref("nope")}, R"(card "nope" not found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolver r{Store(c.cards)};
    Resolution res = r.Resolve(c.refs);
    ASSERT_TRUE(res.Err);
    EXPECT_EQ(res.Err->Text(), c.error);
    EXPECT_TRUE(res.Cards.empty());
  }
}

TEST(Resolve, FiltersDisabledOnDemandAndExcludedTypes) {
  domain::DadaVave lazy = Card("lazy");
  lazy.OnDemand = true;
  auto store = Store({Card("main", {Ref("know"), Ref("concept")}), Card("know", {}, "knowledge"),
                      Card("concept", {}, "concept"), lazy});
  // The flags follow the field order of Resolver: on-demand cards stay out, knowledge and concept
  // cards are excluded.
  Resolver r{store, false, true, true};
  // The disabled reference names a card no store has: no lookup, no error.
  domain::CardRef off = Ref("ghost", 0, true);
  // With no card to read, the record for a disabled reference takes its source and version from
  // the reference itself, hence the values that differ from the "project" and 3 of the other
  // records.
  off.Source = "builtin";
  off.Version = 7;
  Resolution res = r.Resolve({off, Ref("lazy"), Ref("main"), Ref("know", 9)});
  ASSERT_FALSE(res.Err);
  EXPECT_EQ(Ids(res.Cards), std::vector<std::string>{"main"});
  // Records come in walking order. The three roots of Order 0 go by id as ghost, lazy, main;
  // main's dependencies follow as concept, know; the root know comes last with Order 9. Losing
  // both dependencies does not stop main from resolving.
  const std::vector<ContextFilterRecord> want = {
      {"ghost", "builtin", 7, "disabled"},           {"lazy", "project", 3, "on_demand"},
      {"concept", "project", 3, "concept_excluded"}, {"know", "project", 3, "knowledge_excluded"},
      {"know", "project", 3, "knowledge_excluded"},  // filtered again for the second reference
  };
  EXPECT_EQ(res.Filtered, want);

  // With on-demand cards let in and no exclusions, the same store yields every card it is asked
  // for, dependencies still ahead of main.
  Resolver eager{store, true, false, false};
  Resolution all = eager.Resolve({Ref("lazy"), Ref("main")});
  EXPECT_EQ(Ids(all.Cards), (std::vector<std::string>{"lazy", "concept", "know", "main"}));
}

TEST(Resolve, EmptyReferencesGiveNothing) {
  Resolver r{Store({})};
  Resolution res = r.Resolve({});
  EXPECT_FALSE(res.Err);
  EXPECT_TRUE(res.Cards.empty());
  EXPECT_TRUE(res.Filtered.empty());
}

TEST(Compile, OrdersSectionsByPlacementPriorityCardAndContribution) {
  domain::DadaVave a = Card("a");
  a.PromptContributions = {Prompt("", "skills", "skills"),         Prompt("", "custom", "unknown placement"),
                           Prompt("", "role", "role a"),           Prompt("", "trailing", "trailing"),
                           Prompt("z", "policy", "policy a z", 1), Prompt("y", "policy", "policy a y", 1),
                           Prompt("", "environment", "env")};
  domain::DadaVave b = Card("b");
  b.PromptContributions = {Prompt("", "leading", "leading"), Prompt("", "role", "role b prio -1", -1),
                           Prompt("", "policy", "policy b", 1)};
  // Card b is passed first, yet "policy a y" and "policy a z" precede "policy b": at equal rank
  // and priority the card id decides, then the contribution id. Priority weighs more than card id,
  // so b's role text at -1 comes before a's at 0.
  CompileResult r = Compile({b, a}, {});
  EXPECT_EQ(Texts(r), (std::vector<std::string>{"leading", "role b prio -1", "role a", "policy a y", "policy a z",
                                                "policy b", "trailing", "env", "skills", "unknown placement"}));
  // Sizes are checked with ASSERT because the lines below index into both lists, and entry i of
  // one must describe block i of the other.
  ASSERT_EQ(r.Trace.Sections.size(), r.SystemBlocks.size());
  EXPECT_EQ(r.Trace.Sections[3], (ContextSectionRecord{"a", "project", 3, "policy", "y"}));
  EXPECT_EQ(r.SystemBlocks[0].Type, "text");
  EXPECT_EQ(r.Trace.SystemBlocks.size(), r.SystemBlocks.size());
}

TEST(Compile, DropsDuplicatePromptContributions) {
  domain::DadaVave first = Card("first");
  first.PromptContributions = {Prompt("shared", "skills", "from first", 50), Prompt("", "role", "same"),
                               Prompt("", "role", "same")};
  domain::DadaVave second = Card("second");
  // Rank -1 and priority -5 would put this text at the very front. It is lost all the same, since
  // duplicates are settled in card order and not by sort position.
  second.PromptContributions = {Prompt("shared", "leading", "from second", -5), Prompt("", "role", "same"),
                                Prompt("", "role", "")};
  CompileResult r = Compile({first, second}, {});
  // The shared id survives from the first card whatever its placement; an
  // unnamed contribution repeats only across cards; an empty text still
  // makes a block.
  EXPECT_EQ(Texts(r), (std::vector<std::string>{"same", "same", "", "from first"}));
}

TEST(Compile, GivesOneToolRecordPerCallableAttributedToTheFirstCard) {
  domain::DadaVave a = Card("a");
  // The empty callable id leaves neither a tool nor a record.
  a.ToolContributions = {Tool("fs.read", 2), Tool(""), Tool("missing", 0), Tool("shell.exec", 1)};
  domain::DadaVave b = Card("b");
  b.Source = "builtin";
  // If the -9 counted for fs.read, "read" would come before "exec". The first card's priority 2
  // holds instead, so shell.exec at 1 goes first.
  b.ToolContributions = {Tool("fs.read", -9), Tool("filtered"), Tool("empty.list")};
  CompileOptions opts;
  opts.ToolSpecs["fs.read"] = {Spec("read"), Spec("read_lines")};
  opts.ToolSpecs["shell.exec"] = {Spec("exec")};
  // A key with an empty list still counts as granted: the record says included although no tool is
  // added.
  opts.ToolSpecs["empty.list"] = {};
  opts.ToolReasons["filtered"] = "policy_filtered";
  // A blank reason is treated like none, so the record falls back to "registry_missing".
  opts.ToolReasons["missing"] = "";
  CompileResult r = Compile({a, b}, opts);

  std::vector<std::string> names;
  for (const auto& t : r.Tools) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"exec", "read", "read_lines"}));
  // Records keep the order of cards and their contributions, unlike the tools: fs.read stands
  // before shell.exec here although its tools come later.
  const std::vector<ContextToolRecord> want = {
      {"a", "project", 3, "fs.read", true, "included"},    {"a", "project", 3, "missing", false, "registry_missing"},
      {"a", "project", 3, "shell.exec", true, "included"}, {"b", "builtin", 3, "filtered", false, "policy_filtered"},
      {"b", "builtin", 3, "empty.list", true, "included"},
  };
  EXPECT_EQ(r.Trace.ToolRecords, want);
  EXPECT_EQ(r.Trace.Cards,
            (std::vector<ContextCardRecord>{{"a", "project", 3, true, ""}, {"b", "builtin", 3, true, ""}}));
}

TEST(Compile, NoCardsCopiesTheMessages) {
  CompileOptions opts;
  opts.Messages.resize(2);
  opts.Messages[1].Role = "user";
  CompileResult r = Compile({}, opts);
  EXPECT_TRUE(r.SystemBlocks.empty());
  EXPECT_TRUE(r.Tools.empty());
  ASSERT_EQ(r.Messages.size(), 2u);
  EXPECT_EQ(r.Messages[1].Role, "user");
  EXPECT_EQ(r.Trace.Messages.size(), 2u);
}

// Offers single reads only, which makes the adapter's batch side answer that it has none.
class Reader : public ProjectCardReader {
 public:
  std::optional<domain::DadaVave> GetProjectCard(std::string_view id) const override {
    if (id == "p") return Card("p");
    return std::nullopt;
  }
};

// Adds the batch interface beside the single one. Ids the reader does not know are left out of the
// map and do not fail the call.
class BatchReader : public Reader, public ProjectBatchCardReader {
 public:
  std::optional<std::map<std::string, domain::DadaVave>> GetProjectCards(
      const std::vector<std::string>& ids) const override {
    std::map<std::string, domain::DadaVave> out;
    for (const auto& id : ids) {
      if (auto c = GetProjectCard(id)) out[id] = *c;
    }
    return out;
  }
};

TEST(ProjectCardStoreAdapter, ReadsThroughTheReader) {
  auto plain = NewProjectCardStoreAdapter(std::make_shared<Reader>());
  EXPECT_TRUE(plain->GetCard("p"));
  EXPECT_FALSE(plain->GetCard(""));
  EXPECT_FALSE(plain->GetCard("q"));
  // The adapter is returned as a CardStore, which is unrelated to BatchCardStore, so only a
  // dynamic_cast across the object finds the second interface.
  auto* plain_batch = dynamic_cast<const BatchCardStore*>(plain.get());
  ASSERT_NE(plain_batch, nullptr);
  EXPECT_TRUE(plain_batch->GetCards({"p"}).empty());  // no batch fetch: callers go one by one

  auto batch = NewProjectCardStoreAdapter(std::make_shared<BatchReader>());
  auto got = dynamic_cast<const BatchCardStore*>(batch.get())->GetCards({"p", "q"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first, "p");

  auto none = NewProjectCardStoreAdapter(nullptr);
  EXPECT_FALSE(none->GetCard("p"));
}

// GetCards gives an empty map both when there is no batch fetch and when no id is known.
// TryGetCards keeps the two apart: nullopt for the first, an empty map for the second.
TEST(ProjectCardStoreAdapter, TellsNoBatchFromAnEmptyOne) {
  auto plain = NewProjectCardStoreAdapter(std::make_shared<Reader>());
  EXPECT_FALSE(dynamic_cast<const BatchCardStore*>(plain.get())->TryGetCards({"p"}));
  auto batch = NewProjectCardStoreAdapter(std::make_shared<BatchReader>());
  std::optional<std::map<std::string, domain::DadaVave>> unknown =
      dynamic_cast<const BatchCardStore*>(batch.get())->TryGetCards({"q"});
  ASSERT_TRUE(unknown);  // the batch answered: it knows none of them
  EXPECT_TRUE(unknown->empty());
}

}  // namespace
}  // namespace quillnest::agentkit::cardcompiler
