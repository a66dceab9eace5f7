// The flat listing, search, tree and hierarchy views over list items and
// over a real store with outside sources.
#include "pkg/actor/project/wiki/wiki_list.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/wiki/wiki_cards.h"
#include "pkg/actor/project/testing/wiki_testing.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::project {
namespace {

namespace zb = zarvo::base;
using persist::testing::TempDir;
using testing::FakeCardContext;

// These tests check the list views at two levels. The first group builds list items by hand and
// passes them straight to the pure functions for queries, ordering, filters, body matches, trees
// and hierarchies. The second group saves raw cards to a file store in a temporary directory, puts
// fixed outside sources next to it and calls WikiCards, so that defaults, merging and error texts
// are covered too. Hand-made items share one Modified time, which is why tree lines end in
// @2024-03-01 and why the filter test can use that instant as its bound.
domain::DadaVaveListItem Item(std::string id, std::vector<std::string> list = {}, std::string parent = "") {
  domain::DadaVaveListItem i;
  i.ID = std::move(id);
  i.Type = "wiki";
  i.List = std::move(list);
  i.Parent = std::move(parent);
  i.Modified = "2024-03-01T10:00:00+08:00";
  return i;
}

std::vector<std::string> IDs(const std::vector<domain::DadaVaveListItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.ID);
  return out;
}

TEST(WikiQueryTest, PlainTextAndSlashedExpressions) {
  struct Case {
    std::string query;
    std::vector<std::string> match;
  };
  // Three ids are there to catch a wrong fallback: "q/[/" contains the text of the broken
  // expression and must still not match, while "a//b" and "x/ab/z" match only if "//" and "/ab/z"
  // are taken as plain text, slashes included.
  const std::vector<std::string> ids = {"AB", "aB", "xab", "q/[/", "a//b", "x/ab/z"};
  const Case cases[] = {
      {"/ab/i", {"AB", "aB", "xab", "x/ab/z"}},
      {"/ab/", {"xab", "x/ab/z"}},
      {"/[/", {}},            // an expression that does not compile
      {"//", {"a//b"}},       // no text between the slashes: plain text
      {"/ab/z", {"x/ab/z"}},  // z is no flag: plain text
      {"", ids},
  };
  for (const Case& c : cases) {
    WikiQuery q = CompileWikiTitleQuery(c.query);
    std::vector<std::string> got;
    for (const std::string& id : ids) {
      if (CardTitleMatches(q, Item(id))) got.push_back(id);
    }
    EXPECT_EQ(got, c.match) << c.query;
  }
}

// Priorities are ordered by rank, not by spelling: "P0" and "urgent" lead, "p2" comes after
// "normal" and "medium" but before "low", and an unknown word such as "zzz" comes last.
TEST(WikiOrderTest, PriorityRanksAndDueLast) {
  std::vector<domain::DadaVaveListItem> items;
  for (auto [id, p] : std::vector<std::pair<std::string, std::string>>{
           {"a", "zzz"}, {"b", "p2"}, {"c", "normal"}, {"d", "P0"}, {"e", "low"}, {"f", "urgent"}, {"g", "medium"}}) {
    auto i = Item(id);
    i.Priority = p;
    items.push_back(i);
  }
  SortWikiCardItems(items, "priority");
  EXPECT_EQ(IDs(items), (std::vector<std::string>{"d", "f", "c", "g", "b", "e", "a"}));
  // Descending is the exact reverse here, so the unknown priority moves to the front. A missing
  // due date behaves differently and stays last in both directions, as the second half shows.
  SortWikiCardItems(items, "-priority");
  EXPECT_EQ(IDs(items), (std::vector<std::string>{"a", "e", "b", "g", "c", "f", "d"}));

  std::vector<domain::DadaVaveListItem> due = {Item("none"), Item("early"), Item("late")};
  due[1].Due = "2024-01-01T00:00:00Z";
  due[2].Due = "2024-06-01T00:00:00Z";
  SortWikiCardItems(due, "-due");
  EXPECT_EQ(IDs(due), (std::vector<std::string>{"late", "early", "none"}));
  SortWikiCardItems(due, "due");
  EXPECT_EQ(IDs(due), (std::vector<std::string>{"early", "late", "none"}));
}

TEST(WikiFilterTest, BoundsAreInclusiveAndNeedATime) {
  const std::vector<std::string> none;
  // The fields are filled by position: after the tags come seven empty strings, so the ninth value
  // is modified_after. A date without a time of day is refused, and the error names the field.
  auto bad = ParseWikiCardFilter({none, "", "", "", "", "", "", "", "2024-01-01", "", "", "", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid ModifiedAfter: ")) << bad.error().Text();
  // Both modified bounds hold the same instant, so only an item changed exactly then passes; if
  // either bound were exclusive, nothing would. "DOING" against "doing" also shows that status
  // ignores letter case.
  auto f = ParseWikiCardFilter(
      {none, "DOING", "", "", "", "", "", "", "2024-03-01T02:00:00Z", "2024-03-01T02:00:00Z", "", "", "", ""});
  ASSERT_TRUE(f) << f.error().Text();
  auto at = Item("at");
  at.Status = "doing";
  EXPECT_TRUE(f->Matches(at));  // 10:00+08:00 is the bound itself
  // Once a bound is set, an item whose time cannot be read is left out rather than let through.
  auto unreadable = at;
  unreadable.Modified = "";
  EXPECT_FALSE(f->Matches(unreadable));
  // Status is compared as a word: "in_progress" does not count as "doing".
  auto other = at;
  other.Status = "in_progress";
  EXPECT_FALSE(f->Matches(other));
}

TEST(WikiBodyTest, SnippetIsTheTrimmedLineCutAt160) {
  const std::string line(500, 'x');
  // The match sits behind 500 x's, yet the snippet starts at the beginning of the trimmed line. It
  // is therefore 160 x's without the needle itself, and a caller cannot rely on finding the
  // matched text in it. Lines count from 1.
  auto m = MatchCardBody("first\n  " + line + "needle\n", CompileWikiTitleQuery("NEEDLE"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->line, 2);
  EXPECT_EQ(m->snippet, std::string(160, 'x'));
  // The dot has to take "ö", two bytes in UTF-8, as one character for this to match.
  auto first = MatchCardBody("héllo wörld", CompileWikiTitleQuery("/w.rld/"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->line, 1);
  EXPECT_EQ(first->snippet, "héllo wörld");
}

TEST(WikiTreeTest, SharedChildrenCyclesAndLimits) {
  std::vector<domain::DadaVaveListItem> items = {Item("toc", {"a", "b"}), Item("a", {"s"}), Item("b", {"s"}),
                                                 Item("s")};
  EXPECT_EQ(RenderTreeFromRoot(items, "toc", 0, 0, ""),
            "└─ toc @2024-03-01\n"
            "   ├─ a @2024-03-01\n"
            "   │  └─ s @2024-03-01\n"
            "   └─ b @2024-03-01\n"
            "      └─ s [see above]");
  auto nodes = BuildTreeNodes(items, "toc", 0, 0, "");
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_EQ(nodes[0].Children.size(), 2u);
  EXPECT_EQ(nodes[0].Children[1].Children.size(), 1u);
  EXPECT_TRUE(nodes[0].Children[1].Children[0].Children.empty());

  // A and B list each other, so the walk ends only because a card already shown is printed as a
  // reference and not expanded again.
  std::vector<domain::DadaVaveListItem> cycle = {Item("A", {"B"}), Item("B", {"A"})};
  EXPECT_EQ(RenderTreeFromRoot(cycle, "A", 0, 0, ""), "└─ A @2024-03-01\n   └─ B @2024-03-01\n      └─ A [see above]");

  // The marker says that the limit was reached, not that something is missing: r, x and y all fit
  // into three lines and it is still added.
  std::vector<domain::DadaVaveListItem> three = {Item("r", {"x", "y"}), Item("x"), Item("y")};
  EXPECT_EQ(RenderTreeFromRoot(three, "r", 0, 3, ""),
            "└─ r @2024-03-01\n   ├─ x @2024-03-01\n   └─ y @2024-03-01\n... (truncated)");
  std::vector<domain::DadaVaveListItem> more = {Item("r", {"x", "y", "z"}), Item("x", {"x1"}), Item("y"), Item("z"),
                                                Item("x1")};
  const std::string limited = RenderTreeFromRoot(more, "r", 0, 3, "");
  // Three line breaks mean three card lines followed by the marker.
  EXPECT_EQ(std::count(limited.begin(), limited.end(), '\n'), 3) << limited;
  EXPECT_TRUE(limited.ends_with("\n... (truncated)"));
  // The node walk still gives every child of an expanded card a node.
  auto limited_nodes = BuildTreeNodes(more, "r", 0, 3, "");
  ASSERT_EQ(limited_nodes.size(), 1u);
  // Together with r this makes four nodes under a limit of three, so the limit is no hard cap on
  // the size of the node tree.
  EXPECT_EQ(limited_nodes[0].Children.size(), 3u);
  EXPECT_EQ(RenderTreeFromRoot(more, "missing", 0, 0, ""), "");
}

TEST(WikiTreeTest, HierarchyShowsUnknownStatusAndTheLegend) {
  auto lone = Item("lone");
  EXPECT_EQ(RenderCardHierarchy(std::vector{lone}, "lone", 2),
            "└─ lone [unknown] [current]\n└─ ↑ = parent/ancestor, ↓ = child/descendant");
  auto child = Item("c", {}, "p");
  child.Status = "doing";
  // The links come from both sides: g names p in its list, while c and k name their parents. One
  // step from c reaches p and k; g is two steps up and must not appear.
  std::vector<domain::DadaVaveListItem> items = {Item("g", {"p"}), Item("p"), child, Item("k", {}, "c")};
  EXPECT_EQ(RenderCardHierarchy(items, "c", 1),
            "└─ c [doing] [current]\n└─ ↑ = parent/ancestor, ↓ = child/descendant\n   ├─ ↑ p [unknown]\n   └─ ↓ k "
            "[unknown]");
}

// Every test gets a new fixture, and with it an empty store in its own directory.
class WikiListCallTest : public ::testing::Test {
 protected:
  // `extra` goes in right before the closing "---", so it must be empty or whole lines that end in
  // a line break. A failed assertion here only leaves Put; the test itself runs on.
  void Put(std::string_view id, std::string_view extra, std::string_view body = "body") {
    cards::CardRecord r;
    r.Title = std::string(id);
    r.Raw = fmt::format("---\nid: {}\ntags: []\n{}---\n\n{}\n", id, extra, body);
    ASSERT_TRUE(store_.Save(r));
  }
  // Must stay declared before store_, whose initializer reads its path.
  TempDir dir_;
  cards::FSCardStore store_{dir_.path() + "/wiki"};
  std::shared_ptr<FakeCardContext> ctx_ = std::make_shared<FakeCardContext>();
};

TEST_F(WikiListCallTest, FlatListingDefaultsAndSources) {
  // The index is also the minute of the modified time, so it has to stay below 60. The highest
  // one, c54, is the newest and heads the default order.
  for (int i = 0; i < 55; ++i) {
    Put(fmt::format("c{:02}", i),
        fmt::format("modified: 2024-01-01T00:{:02}:00Z\ndata:\n  description: d{}\n  secret: s\n", i, i));
  }
  Put("__builtin_x__", "");
  auto agent = Item("agent:w");
  agent.Type = "agent";
  auto mcp = Item("mcp:srv");
  auto dup = Item("c00");
  dup.Tags = {"external"};
  WikiCards w(WikiCards::Deps{&store_,
                              {std::make_shared<FixedCardSource>("agent:", FixedCardSource::Items{agent, dup}),
                               std::make_shared<FixedCardSource>("mcp:", FixedCardSource::Items{mcp}),
                               std::make_shared<FixedCardSource>("plugin:", FixedCardSource::Items{}, true)},
                              nullptr,
                              nullptr});
  domain::WikiListCardsReq req;
  req.Flat = true;
  auto got = w.ListCards(ctx_, req);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Cards.size(), 50u);
  // The total stays 0 unless the request asks for it.
  EXPECT_EQ(got->Total, 0);
  EXPECT_EQ(got->Cards.front().ID, "c54");
  for (const auto& c : got->Cards) {
    EXPECT_TRUE(c.Raw.empty());
    EXPECT_FALSE(c.Data.contains("secret"));
    EXPECT_TRUE(c.Data.contains("description"));
  }
  // A source that fails costs one warning; the listing still succeeds with the other cards.
  EXPECT_EQ(ctx_->logger->Lines(),
            std::vector<std::string>{"warn project.wiki.listAllCards: external provider failed"});

  // A negative limit lifts the default of 50.
  req.Limit = -1;
  req.Total = true;
  got = w.ListCards(ctx_, req);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Cards.size(), 55u);  // the store's c00 wins over the source's
  EXPECT_EQ(got->Total, 55);
  req.IncludeBuiltin = true;
  got = w.ListCards(ctx_, req);
  // The 55 store cards plus the built-in one, agent:w and mcp:srv; the duplicate c00 adds nothing.
  EXPECT_EQ(got->Cards.size(), 58u);
  req.IncludeBuiltin = false;
  req.Limit = 2;
  req.ModifiedAfter = "2024-01-01";
  EXPECT_TRUE(w.ListCards(ctx_, req).error().Text().starts_with("project.wiki.listCards: invalid ModifiedAfter: "));
}

// The workspace's agents are asked for only by a listing that keeps them:
// every other listing would read all agents to drop them again.
TEST_F(WikiListCallTest, AsksForTheAgentCardsOnlyWhenTheListingKeepsThem) {
  Put("c1", "");
  auto agent = Item("agent:w");
  agent.Type = "agent";
  agent.Source = "workspace";
  struct Case {
    const char* what;
    std::string type;
    std::string source;
    bool builtin;
    bool asked;
  };
  const Case cases[] = {
      {"plain listing", "", "", false, false},         {"another type", "wiki", "", false, false},
      {"by type", "agent", "", false, true},           {"by source", "", "workspace", false, true},
      {"with the built-in cards", "", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new source for each case keeps the count of Lists() from carrying over.
    auto agents = std::make_shared<FixedCardSource>("agent:", FixedCardSource::Items{agent});
    WikiCards w(WikiCards::Deps{&store_, {agents}, nullptr, nullptr});
    domain::WikiListCardsReq req;
    req.Flat = true;
    req.Type = c.type;
    req.Source = c.source;
    req.IncludeBuiltin = c.builtin;
    auto got = w.ListCards(ctx_, req);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(agents->Lists(), c.asked ? 1 : 0);
    const bool listed =
        std::any_of(got->Cards.begin(), got->Cards.end(), [](const auto& i) { return i.ID == "agent:w"; });
    EXPECT_EQ(listed, c.asked);
  }
}

TEST_F(WikiListCallTest, SearchFindsStoreBodiesOnly) {
  for (int i = 0; i < 60; ++i) Put(fmt::format("s{:02}", i), "", "the needle here");
  Put("other", "", "nothing");
  // The source's card has the needle in its id, so a search that looked at ids or outside cards
  // would return it.
  WikiCards w(WikiCards::Deps{&store_,
                              {std::make_shared<FixedCardSource>("mcp:", FixedCardSource::Items{Item("mcp:needle")})},
                              nullptr,
                              nullptr});
  EXPECT_EQ(w.SearchCardContent({}).error().Text(), "project.wiki.searchCardContent: query is required");
  domain::WikiSearchCardContentReq req;
  req.Query = "needle";
  auto got = w.SearchCardContent(req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Matches.size(), 50u);
  // The total counts all 60 matches although only 50 are returned, and unlike in the flat listing
  // it comes without being asked for.
  EXPECT_EQ(got->Total, 60);
  for (const auto& m : got->Matches) EXPECT_TRUE(m.Card.ID.starts_with("s")) << m.Card.ID;
  EXPECT_EQ(got->Matches[0].Snippet, "the needle here");
}

}  // namespace
}  // namespace quillnest::project
