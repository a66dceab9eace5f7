// The flat card listing, its filter and order, and the body search.
#include "pkg/actor/project/wiki/wiki_list.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/mounts/agent_external_card.h"
#include "pkg/cards/cardstore.h"
#include "pkg/actor/project/wiki/wiki_cards.h"
#include "pkg/actor/project/wiki/workflow_fold.h"
#include "pkg/timeutil/timeutil.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

namespace listmsg {
// The formats nest: a bad bound first becomes "invalid DueAfter: ..." through kBound, and the call
// then puts its own name in front, giving "project.wiki.listCards: invalid DueAfter: ...".
constexpr std::string_view kListCards = "project.wiki.listCards: {}";
constexpr std::string_view kSearch = "project.wiki.searchCardContent: {}";
constexpr std::string_view kSearchQueryRequired = "project.wiki.searchCardContent: query is required";
constexpr std::string_view kLogProviderFailed = "project.wiki.listAllCards: external provider failed";
constexpr std::string_view kBound = "invalid {}: {}";
}  // namespace listmsg

constexpr std::int32_t kFlatPage = 50;
constexpr std::int32_t kSearchPage = 50;
constexpr std::int32_t kTreeLimit = 200;
// Counted in UTF-8 characters, not bytes, so a snippet may be longer than 160 bytes.
constexpr std::size_t kSnippetRunes = 160;
constexpr std::string_view kDefaultOrder = "-modified";

// The data entries that survive StripListCardBodies; anything else is missing from a listing made
// without IncludeRaw. Keys are matched with their exact case. The array size must be changed along
// with the list: too small does not compile, and too large adds empty keys that are looked up as
// well.
constexpr std::array<std::string_view, 36> kKeptDataKeys = {"builtinRole",
                                                            "mountType",
                                                            "mountStatus",
                                                            "autoMount",
                                                            "componentKind",
                                                            "icon",
                                                            "title",
                                                            "tools",
                                                            "requires",
                                                            "settingsVisible",
                                                            "settingsProtected",
                                                            "modeManaged",
                                                            "lifecycleManaged",
                                                            "flow",
                                                            "devOnly",
                                                            "depends_on",
                                                            "scope",
                                                            "ownerAgentId",
                                                            "Destination",
                                                            "workflow_template",
                                                            "category",
                                                            "template",
                                                            "instance_of",
                                                            "scheduler_card_id",
                                                            "source_map",
                                                            "schedule",
                                                            "schedule_type",
                                                            "task_mode",
                                                            "bind_mode",
                                                            "bound_agent",
                                                            "agent_kind",
                                                            "model_slots",
                                                            "agent_actions",
                                                            "agent_action",
                                                            "target_agent",
                                                            "visual"};

// `format` arrives at run time, so fmt cannot check it when compiling; it must hold one
// placeholder, for the text of the cause. The cause itself is kept inside the new error.
zb::Error WrapCause(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

// Changes ASCII letters only and leaves other bytes alone, so the result has the same length and
// an offset found in it is valid in the original. MatchCardBody relies on that.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Comparing sizes first is sound because Lower never changes a length, and it spares two copies
// for most unequal pairs.
bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

bool IsRuntime(const domain::DadaVaveListItem& item) {
  return item.Storage == kStorageRuntime || item.Visibility == kVisibilityRuntime;
}

// Empty and unreadable times both give no value, so one badly written card cannot fail a listing.
// Times are cut to whole milliseconds, and two that differ by less compare as equal.
std::optional<std::int64_t> CardTimeMillis(std::string_view text) {
  if (text.empty()) return std::nullopt;
  zb::Result<zb::Time> t = timeutil::ParseFlexible(text);
  if (!t) return std::nullopt;
  return t->UnixNano() / 1'000'000;
}

// An empty text is an unset bound and no error, but an unreadable one fails, unlike a card's own
// time: a mistyped bound must not quietly widen the request.
zb::Result<WikiCardFilter::Bound> ParseFilterTimeBound(std::string_view text) {
  if (text.empty()) return WikiCardFilter::Bound{};
  zb::Result<zb::Time> t = timeutil::ParseFlexible(text);
  if (!t) return zb::Fail(t.error());
  return WikiCardFilter::Bound{t->UnixNano() / 1'000'000, true};
}

// Both ends are inclusive: with bounds 1000 and 2000, the times 1000 and 2000 pass and 2001 does
// not. A card with no readable time passes only when neither bound is set.
bool WithinTimeWindow(std::string_view text, const WikiCardFilter::Bound& lo, const WikiCardFilter::Bound& hi) {
  if (!lo.set && !hi.set) return true;
  std::optional<std::int64_t> ms = CardTimeMillis(text);
  if (!ms) return false;
  if (lo.set && *ms < lo.ms) return false;
  if (hi.set && *ms > hi.ms) return false;
  return true;
}

// Lower ranks sort first. An empty or unknown priority gets 3 and so comes after "low" in
// ascending order, and before "high" in descending order, where the caller flips the sign.
int PriorityRank(std::string_view p) {
  const std::string l = Lower(p);
  if (l == "high" || l == "urgent" || l == "p0") return 0;
  if (l == "medium" || l == "normal" || l == "p1") return 1;
  if (l == "low" || l == "p2") return 2;
  return 3;
}

// The missing-time results are returned before the direction is applied, so cards with no readable
// time come last both ways. With times 1 and 2, ascending gives -1 and descending gives 1; with no
// time and 2, both give 1. The fallback is used when the main time is empty or unreadable.
int CompareCardTimeDir(std::string_view a, std::string_view a_fallback, std::string_view b, std::string_view b_fallback,
                       bool descending) {
  std::optional<std::int64_t> ta = CardTimeMillis(a);
  if (!ta) ta = CardTimeMillis(a_fallback);
  std::optional<std::int64_t> tb = CardTimeMillis(b);
  if (!tb) tb = CardTimeMillis(b_fallback);
  if (!ta && !tb) return 0;
  if (!ta) return 1;
  if (!tb) return -1;
  if (*ta == *tb) return 0;
  const int c = *ta < *tb ? -1 : 1;
  return descending ? -c : c;
}

int CompareText(const std::string& a, const std::string& b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

WikiQuery CompileWikiTitleQuery(std::string_view query) {
  WikiQuery q;
  q.text = std::string(query);
  // The first group is greedy, so "/a/b/i" is the pattern "a/b" with flag i. "/tmp/x" stays a
  // plain text query, since x is not an accepted flag. The expression is compiled once and kept
  // for the life of the process.
  static zb::NoDestructor<RE2> form(R"(^/(.+)/([gimsuy]*)$)");
  std::string inner, flags;
  if (!RE2::FullMatch(q.text, *form, &inner, &flags)) return q;
  q.is_regexp = true;
  std::string pattern;
  // The flags g, u and y are accepted but have no effect. The others become inline groups in front
  // of the pattern, so "/foo/i" compiles as "(?i)foo".
  for (char f : flags) {
    if (f == 'i') pattern += "(?i)";
    if (f == 'm') pattern += "(?m)";
    if (f == 's') pattern += "(?s)";
  }
  pattern += inner;
  RE2::Options options;
  // The pattern comes from the request, so a bad one is reported through `ok()` below and not
  // written to the log by RE2.
  options.set_log_errors(false);
  auto expr = std::make_shared<RE2>(pattern, options);
  if (!expr->ok()) {
    // "/[/" ends up here. `expr` stays null, so every user of the query must test `invalid` before
    // following the pointer; such a query matches no card and is not an error.
    q.invalid = true;
    return q;
  }
  q.expr = std::move(expr);
  return q;
}

// The order of the tests matters: an empty query lets every card through, and an invalid one has
// to be turned away before `expr` is used. The text searched is the card's id, and a plain query
// ignores ASCII case.
bool CardTitleMatches(const WikiQuery& q, const domain::DadaVaveListItem& item) {
  if (q.text.empty()) return true;
  if (q.invalid) return false;
  if (q.is_regexp) return RE2::PartialMatch(item.ID, *q.expr);
  return Lower(item.ID).find(Lower(q.text)) != std::string::npos;
}

bool WikiCardFilter::Matches(const domain::DadaVaveListItem& item) const {
  // The pairs hold references into the filter and the item, so nothing is copied per card; they
  // must not outlive this call. An empty wanted value places no condition. `due` is compared here
  // as text, so two spellings of the same day differ; the time window below is what compares
  // instants.
  const std::pair<const std::string&, const std::string&> fields[] = {{status, item.Status},     {type, item.Type},
                                                                      {source, item.Source},     {parent, item.Parent},
                                                                      {priority, item.Priority}, {due, item.Due}};
  for (const auto& [want, have] : fields) {
    if (!want.empty() && !EqualFold(want, have)) return false;
  }
  // One matching entry is enough for the list condition, whereas the loop below needs each
  // requested tag to be on the card: tags [a, b] reject a card that has just a.
  if (!list.empty() &&
      std::none_of(item.List.begin(), item.List.end(), [&](const std::string& e) { return EqualFold(e, list); })) {
    return false;
  }
  for (const std::string& t : tags) {
    if (std::none_of(item.Tags.begin(), item.Tags.end(), [&](const std::string& e) { return EqualFold(e, t); })) {
      return false;
    }
  }
  return WithinTimeWindow(item.Modified, modified_after, modified_before) &&
         WithinTimeWindow(item.Created, created_after, created_before) &&
         WithinTimeWindow(item.Due, due_after, due_before);
}

zb::Result<WikiCardFilter> ParseWikiCardFilter(const WikiFilterFields& f) {
  WikiCardFilter out;
  out.tags = f.tags;
  out.status = std::string(f.status);
  out.type = std::string(f.type);
  out.source = std::string(f.source);
  out.list = std::string(f.list);
  out.parent = std::string(f.parent);
  out.priority = std::string(f.priority);
  out.due = std::string(f.due);
  // Each row ties the name shown in the error to the text and the place of its parsed bound. The
  // loop stops at the first unreadable one, so a single bad bound is reported even when several
  // are wrong.
  const std::tuple<std::string_view, std::string_view, WikiCardFilter::Bound*> bounds[] = {
      {"ModifiedAfter", f.modified_after, &out.modified_after},
      {"ModifiedBefore", f.modified_before, &out.modified_before},
      {"CreatedAfter", f.created_after, &out.created_after},
      {"CreatedBefore", f.created_before, &out.created_before},
      {"DueAfter", f.due_after, &out.due_after},
      {"DueBefore", f.due_before, &out.due_before}};
  for (const auto& [name, text, bound] : bounds) {
    zb::Result<WikiCardFilter::Bound> b = ParseFilterTimeBound(text);
    if (!b) return zb::Fail(zb::Error::Wrap(fmt::format(listmsg::kBound, name, b.error().Text()), b.error()));
    *bound = *b;
  }
  return out;
}

// "-modified" gives the key "modified", descending, and " - Due " gives "due", descending. A bare
// "-" leaves an empty key, which callers take as no order at all.
OrderBy ParseOrderBy(std::string_view text) {
  std::string_view t = zb::TrimSpace(text);
  OrderBy o;
  if (t.starts_with('-')) {
    o.descending = true;
    t = zb::TrimSpace(t.substr(1));
  }
  o.key = Lower(t);
  return o;
}

int WikiItemCompare(const OrderBy& order, const domain::DadaVaveListItem& a, const domain::DadaVaveListItem& b) {
  const std::string& k = order.key;
  // Both names sort by id, ignoring ASCII case.
  if (k == "id" || k == "title") {
    const int c = CompareText(Lower(a.ID), Lower(b.ID));
    return order.descending ? -c : c;
  }
  if (k == "created") return CompareCardTimeDir(a.Created, a.Modified, b.Created, b.Modified, order.descending);
  if (k == "modified") return CompareCardTimeDir(a.Modified, a.Created, b.Modified, b.Created, order.descending);
  if (k == "due") return CompareCardTimeDir(a.Due, "", b.Due, "", order.descending);
  if (k == "priority") {
    // Equal ranks are decided by id, which makes the order independent of where the cards came
    // from. The descending flip below applies to that tie-break too, so ids then run backwards
    // within one priority.
    int c = PriorityRank(a.Priority) - PriorityRank(b.Priority);
    if (c == 0) c = CompareText(Lower(a.ID), Lower(b.ID));
    c = c < 0 ? -1 : c > 0 ? 1 : 0;
    return order.descending ? -c : c;
  }
  // An unknown key makes all cards equal, and the stable sorts that use this comparison then leave
  // the list as it was.
  return 0;
}

void SortWikiCardItems(std::vector<domain::DadaVaveListItem>& items, std::string_view order) {
  const OrderBy o = ParseOrderBy(order);
  if (o.key.empty()) return;
  // The sort must be stable: the comparison returns 0 for equal times and for pairs with no time,
  // and those cards should keep their listing order.
  std::stable_sort(items.begin(), items.end(),
                   [&](const auto& a, const auto& b) { return WikiItemCompare(o, a, b) < 0; });
}

void StripListCardBodies(std::vector<domain::DadaVaveListItem>& items) {
  for (domain::DadaVaveListItem& item : items) {
    // A non-empty string in the data wins; otherwise the description is read from the front matter
    // in `Raw`. This has to happen before `Raw` is cleared at the end of the loop, after which the
    // text is gone.
    std::string description;
    if (auto it = item.Data.find("description"); it != item.Data.end()) {
      if (const auto* s = it->second.Get<std::string>()) description = *s;
    }
    if (description.empty()) description = cards::ParseFrontmatterString(item.Raw, "description");
    std::map<std::string, zarvo::schema::Any> kept;
    if (!description.empty()) kept.emplace("description", zarvo::schema::Any(description));
    for (std::string_view key : kKeptDataKeys) {
      if (auto it = item.Data.find(std::string(key)); it != item.Data.end()) kept.emplace(it->first, it->second);
    }
    item.Data = std::move(kept);
    item.Raw.clear();
  }
}

// Reports just the first hit. In "ab\ncd\nef" a search for "d" starts at offset 4 with one newline
// before it, so the line is 2; the line runs from offset 3 to 5 and the snippet is "cd".
std::optional<BodyMatch> MatchCardBody(std::string_view body, const WikiQuery& q) {
  if (q.invalid) return std::nullopt;
  std::size_t start = 0;
  if (q.is_regexp) {
    re2::StringPiece hit;
    if (!q.expr->Match(body, 0, body.size(), RE2::UNANCHORED, &hit, 1)) return std::nullopt;
    // RE2 returns the hit as a view into `body` itself, so the distance between the two pointers
    // is the offset.
    start = static_cast<std::size_t>(hit.data() - body.data());
  } else {
    start = Lower(body).find(Lower(q.text));
    if (start == std::string::npos) return std::nullopt;
  }
  BodyMatch m;
  m.line =
      1 + static_cast<std::int32_t>(std::count(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
  // A hit at offset 0 is handled apart because `start - 1` would wrap round to the largest value
  // and make the backward search cover the whole body.
  const std::size_t before = start == 0 ? std::string_view::npos : body.rfind('\n', start - 1);
  const std::size_t from = before == std::string_view::npos ? 0 : before + 1;
  const std::size_t to = body.find('\n', start);
  std::string_view line =
      zb::TrimSpace(body.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
  std::size_t runes = 0;
  std::size_t cut = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The cut falls on
    // the first byte of the 161st character, so no character is split; 160 two-byte letters keep
    // all 320 bytes.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (runes == kSnippetRunes) {
      cut = i;
      break;
    }
    ++runes;
  }
  m.snippet = std::string(line.substr(0, cut));
  return m;
}

// The calls -------------------------------------------------------------------

zb::Result<std::vector<domain::DadaVaveListItem>> WikiCards::ListAllCardItems(const wa::PureContextPtr& ctx,
                                                                              bool agent_cards) {
  zb::Result<std::vector<cards::CardRecord>> all = deps_.store->List();
  // A store that cannot be read fails the whole listing, while a failing source further down costs
  // only its own items.
  if (!all) return zb::Fail(all.error());
  std::vector<domain::DadaVaveListItem> out;
  std::set<std::string, std::less<>> seen;
  for (const cards::CardRecord& card : *all) {
    domain::DadaVaveListItem item = CardToListItem(card);
    // Skipped before its id is recorded, so a runtime store card does not block a source's item of
    // the same id.
    if (IsRuntime(item)) continue;
    seen.insert(item.ID);
    out.push_back(std::move(item));
  }
  for (const ExternalCardProviderPtr& source : deps_.sources) {
    // The agents' source is passed over before it is asked, which is what saves the work; dropping
    // its items afterwards would not.
    if (!source || (!agent_cards && source->Prefix() == kAgentCardPrefix)) continue;
    zb::Result<std::vector<domain::DadaVaveListItem>> items = source->List(ctx);
    if (!items) {
      if (ctx) ctx->Logger()->Warn(listmsg::kLogProviderFailed, {"error", items.error().Text()});
      continue;
    }
    for (domain::DadaVaveListItem& item : *items) {
      std::vector<std::string> tags;
      // Keeps the first of each tag and their order, so [a, b, a] becomes [a, b].
      for (std::string& t : item.Tags) {
        if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(std::move(t));
      }
      item.Tags = std::move(tags);
      NormalizeExternalCardMetadata(item);
      // Comes after the metadata has been normalised, so it judges the final storage and
      // visibility. A failed insert means the id is taken: store cards win over sources, and an
      // earlier source over a later one.
      if (IsRuntime(item) || !seen.insert(item.ID).second) continue;
      out.push_back(std::move(item));
    }
  }
  return out;
}

zb::Result<domain::WikiListCardsResp> WikiCards::ListCards(const wa::PureContextPtr& ctx,
                                                           const domain::WikiListCardsReq& req) {
  // The workspace's agents are listed only where they are kept: they are
  // external cards of type "agent", which the listing drops below unless
  // asked for by type or source or with the built-in cards.
  const bool agent_cards = req.IncludeBuiltin || EqualFold(req.Type, "agent") || EqualFold(req.Source, "workspace");
  zb::Result<std::vector<domain::DadaVaveListItem>> all = ListAllCardItems(ctx, agent_cards);
  if (!all) return zb::Fail(WrapCause(listmsg::kListCards, all.error()));
  std::vector<domain::DadaVaveListItem> items = std::move(*all);
  // Settled before the branch on Flat, so the tree and the flat list share one default, newest
  // change first.
  std::string order(zb::TrimSpace(req.OrderBy));
  if (order.empty()) order = std::string(kDefaultOrder);
  if (!req.IncludeBuiltin) {
    std::erase_if(items, [](const auto& i) { return i.ID.starts_with("mcp:"); });
  }
  domain::WikiListCardsResp resp;
  // The tree form returns here, so the query, the filter fields, the workflow folding and Total
  // have no part in it, and an unreadable time bound is not reported.
  if (!req.Flat) {
    const std::string root = req.RootID.empty() ? std::string("toc") : req.RootID;
    // Only 0 means the default of 200; a negative limit is handed on as it is. The rendered text
    // and the nodes get the same arguments so that they describe the same tree.
    const std::int32_t limit = req.Limit == 0 ? kTreeLimit : req.Limit;
    resp.Tree = RenderTreeFromRoot(items, root, req.Depth, limit, order);
    resp.Nodes = BuildTreeNodes(items, root, req.Depth, limit, order);
    return resp;
  }
  // Folding looks at every listed card, before the query narrows the list:
  // a map's tasks and the scheduled cards count even when not shown. It
  // reads the whole data block, so it goes before the bodies are stripped:
  // a map's top-level include list is not among the kept keys.
  if (req.WorkflowFilter) {
    wa::ClockPtr clock = ctx ? ctx->Clock() : nullptr;
    const zb::Time now = clock ? clock->Now() : zb::Time::Now();
    items = FilterWorkflowFoldVisible(std::move(items), &*req.WorkflowFilter, now);
  }
  if (!req.IncludeRaw) StripListCardBodies(items);
  // These cards leave only after the folding step, which still had to see them. The filter and the
  // query run later, so Total does not count them.
  if (!req.IncludeBuiltin) {
    std::erase_if(items, [](const auto& i) { return i.ID.starts_with(cards::kBuiltinIDPrefix); });
    if (!EqualFold(req.Type, "agent") && !EqualFold(req.Source, "workspace")) {
      std::erase_if(items, [](const auto& i) { return i.Type == "agent" && i.Storage == "external"; });
    }
  }
  // The fields are given by position and many have the same kind of value, so a swapped pair could
  // still compile. A change to the order in WikiFilterFields must be repeated here and in
  // SearchCardContent.
  zb::Result<WikiCardFilter> filter = ParseWikiCardFilter(
      {req.Tags, req.Status, req.Type, req.Source, req.List, req.Parent, req.Priority, req.Due, req.ModifiedAfter,
       req.ModifiedBefore, req.CreatedAfter, req.CreatedBefore, req.DueAfter, req.DueBefore});
  if (!filter) return zb::Fail(WrapCause(listmsg::kListCards, filter.error()));
  const WikiQuery query = CompileWikiTitleQuery(req.Query);
  std::erase_if(items, [&](const auto& i) { return !CardTitleMatches(query, i) || !filter->Matches(i); });
  SortWikiCardItems(items, order);
  // Taken after filtering but before the page is cut: with 120 matching cards and Limit 0, Total
  // is 120 and 50 cards are returned.
  if (req.Total) resp.Total = static_cast<std::int32_t>(items.size());
  // 0 means the default page and a negative limit means no cut, kept as -1 so that the test below
  // skips the resize.
  const std::int32_t page = req.Limit < 0 ? -1 : req.Limit == 0 ? kFlatPage : req.Limit;
  if (page >= 0 && items.size() > static_cast<std::size_t>(page)) items.resize(static_cast<std::size_t>(page));
  resp.Cards = std::move(items);
  return resp;
}

// Searches the store's own cards only; no source is asked, which is why it takes no context. An
// invalid expression gives zero matches, not an error.
zb::Result<domain::WikiSearchCardContentResp> WikiCards::SearchCardContent(
    const domain::WikiSearchCardContentReq& req) {
  if (req.Query.empty()) return zb::Fail(zb::Error(std::string(listmsg::kSearchQueryRequired)));
  zb::Result<std::vector<cards::CardRecord>> all = deps_.store->List();
  if (!all) return zb::Fail(WrapCause(listmsg::kSearch, all.error()));
  zb::Result<WikiCardFilter> filter = ParseWikiCardFilter(
      {req.Tags, req.Status, req.Type, req.Source, req.List, req.Parent, req.Priority, req.Due, req.ModifiedAfter,
       req.ModifiedBefore, req.CreatedAfter, req.CreatedBefore, req.DueAfter, req.DueBefore});
  if (!filter) return zb::Fail(WrapCause(listmsg::kSearch, filter.error()));
  const WikiQuery query = CompileWikiTitleQuery(req.Query);
  std::vector<domain::WikiCardContentMatch> matches;
  for (const cards::CardRecord& card : *all) {
    domain::DadaVaveListItem item = CardToListItem(card);
    // The cheap tests on the item's fields go first, so the body is searched only for cards that
    // could be returned.
    if (IsRuntime(item) || !filter->Matches(item)) continue;
    // A card with no separate body is searched in its full text, and the line number then counts
    // from the top of that text.
    std::optional<BodyMatch> m = MatchCardBody(card.Body.empty() ? std::string_view(card.Raw) : card.Body, query);
    if (!m) continue;
    matches.push_back({std::move(item), m->line, std::move(m->snippet)});
  }
  const OrderBy order = ParseOrderBy(req.OrderBy);
  // Unlike ListCards there is no default order: without one the matches stay in the order in which
  // the store lists its cards.
  if (!order.key.empty()) {
    std::stable_sort(matches.begin(), matches.end(),
                     [&](const auto& a, const auto& b) { return WikiItemCompare(order, a.Card, b.Card) < 0; });
  }
  domain::WikiSearchCardContentResp resp;
  resp.Total = static_cast<std::int32_t>(matches.size());
  // Zero and negative limits both give the page of 50, so here a negative limit does not lift the
  // cut as it does in ListCards. Total above already holds the full count.
  const std::size_t page = req.Limit <= 0 ? kSearchPage : static_cast<std::size_t>(req.Limit);
  if (matches.size() > page) matches.resize(page);
  // StripListCardBodies works on a plain list of items, so the cards are moved out, stripped and
  // moved back by index; the two lists must keep the same length and order. Doing this after the
  // cut strips only the matches that are returned.
  std::vector<domain::DadaVaveListItem> cards_only;
  for (auto& m : matches) cards_only.push_back(std::move(m.Card));
  StripListCardBodies(cards_only);
  for (std::size_t i = 0; i < matches.size(); ++i) matches[i].Card = std::move(cards_only[i]);
  resp.Matches = std::move(matches);
  return resp;
}

}  // namespace quillnest::project
