// The pieces of the card listings: the title query (plain text or
// /regexp/flags), the metadata filter, the ordering, the trimming of list
// items, the body search, and the tree and hierarchy views of the card
// graph. All pure; the calls themselves are WikiCards' (wiki_cards.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/project_knowledge.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_trigger.h"
#include "zarvo/base/error.h"

namespace re2 {
class RE2;
}

namespace quillnest::project {

// A title or body query.
struct WikiQuery {
  std::string text;
  std::shared_ptr<const re2::RE2> expr;  // set for a valid /regexp/
  bool is_regexp = false;
  bool invalid = false;  // a /regexp/ that does not compile: matches nothing
};
WikiQuery CompileWikiTitleQuery(std::string_view query);
bool CardTitleMatches(const WikiQuery& q, const domain::DadaVaveListItem& item);

struct WikiCardFilter {
  std::vector<std::string> tags;
  std::string status, type, source, list, parent, priority, due;
  struct Bound {
    std::int64_t ms = 0;
    bool set = false;
  };
  Bound modified_after, modified_before, created_after, created_before, due_after, due_before;

  bool Matches(const domain::DadaVaveListItem& item) const;
};
// The request's filter fields, as both list and search requests carry them.
struct WikiFilterFields {
  const std::vector<std::string>& tags;
  std::string_view status, type, source, list, parent, priority, due;
  std::string_view modified_after, modified_before, created_after, created_before, due_after, due_before;
};
zarvo::base::Result<WikiCardFilter> ParseWikiCardFilter(const WikiFilterFields& f);

struct OrderBy {
  std::string key;  // lower case; empty: no order
  bool descending = false;
};
OrderBy ParseOrderBy(std::string_view text);
int WikiItemCompare(const OrderBy& order, const domain::DadaVaveListItem& a, const domain::DadaVaveListItem& b);
void SortWikiCardItems(std::vector<domain::DadaVaveListItem>& items, std::string_view order);
// Drops the text and keeps a few data keys (and the description).
void StripListCardBodies(std::vector<domain::DadaVaveListItem>& items);

struct BodyMatch {
  std::int32_t line = 0;
  std::string snippet;
};
std::optional<BodyMatch> MatchCardBody(std::string_view body, const WikiQuery& q);

// The tree under `root` as text lines and as nodes; depth and limit 0 or
// negative mean none.
std::string RenderTreeFromRoot(std::span<const domain::DadaVaveListItem> items, std::string_view root,
                               std::int32_t max_depth, std::int32_t limit, std::string_view order);
std::vector<domain::WikiCardTreeNode> BuildTreeNodes(std::span<const domain::DadaVaveListItem> items,
                                                     std::string_view root, std::int32_t max_depth, std::int32_t limit,
                                                     std::string_view order);
// The cards under `root` down to `level` steps (at least one) as concept
// nodes, each naming the card it hangs from (the root its own parent
// field); a card met again is a node without children. Empty when no card
// is `root`.
std::optional<domain::WikiConceptNode> BuildConceptTree(std::span<const domain::DadaVaveListItem> items,
                                                        std::string_view root, std::int32_t level);
// The ancestors and descendants of `id` up to `level` steps.
std::string RenderCardHierarchy(std::span<const domain::DadaVaveListItem> items, std::string_view id,
                                std::int32_t level);

}  // namespace quillnest::project
