// The card graph's tree view (text and nodes) and its concept tree under a
// root, and the hierarchy view around one card. Each view expands a card
// once, so cycles and shared children never loop.
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/mounts/card_mounting.h"
#include "pkg/actor/project/wiki/wiki_cards.h"
#include "pkg/actor/project/wiki/wiki_list.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// Turns a flat list of card items into an index of parent and child links and draws several views
// from it. Every view starts with BuildCardIndex, so a change to the linking rules shows in all of
// them. The text tree and the node tree also sort the children and share the Walk state; the
// concept tree and the hierarchy keep the order of the index. The hierarchy is first collected
// into nodes and then drawn. The WikiCards methods at the end fetch the items, fill in default
// levels and turn failures into errors.
constexpr std::string_view kBranch = "├─ ";
constexpr std::string_view kLastBranch = "└─ ";
constexpr std::string_view kPipe = "│  ";
constexpr std::string_view kBlank = "   ";
constexpr std::string_view kSeeAbove = " [see above]";
constexpr std::string_view kTruncated = "... (truncated)";
constexpr std::string_view kLegend = "↑ = parent/ancestor, ↓ = child/descendant";
constexpr std::string_view kProjectInfo = "project_info";
constexpr std::string_view kHierarchyError = "project.wiki.getCardHierarchy: {}";
constexpr std::string_view kConceptTreeError = "project.wiki.getConceptTree: {}";
constexpr std::string_view kConceptTreeNotFound = "project.wiki.getConceptTree: card {} not found";
constexpr std::string_view kConceptSource = "project.wiki";
constexpr std::int32_t kDefaultLevel = 2;
// The most steps a concept tree goes down, which bounds its walk's depth.
constexpr std::int32_t kMaxConceptLevel = 32;

// Keeps both directions in step but does not look for duplicates, so callers check first that the
// link is missing.
void AddEdge(CardIndex& index, const std::string& parent, const std::string& child) {
  index.children_of[parent].push_back(child);
  index.parents_of[child].push_back(parent);
}

// Links come in by precedence: the lists of the cards, then their parent fields, then type
// mounting, then the two toc fallbacks. Later steps look at what earlier ones linked, so their
// order matters.
CardIndex BuildCardIndex(std::span<const domain::DadaVaveListItem> items) {
  CardIndex index;
  for (const domain::DadaVaveListItem& item : items) {
    index.by_id.insert_or_assign(item.ID, item);
    index.children_of[item.ID] = item.List;
    for (const std::string& c : item.List) index.parents_of[c].push_back(item.ID);
  }
  // This needs its own pass. The loop above assigns each card's children outright, so a link added
  // there from a parent field would be lost when the parent came later in the items.
  for (const domain::DadaVaveListItem& item : items) {
    if (item.Parent.empty() || item.Parent == item.ID) continue;
    const std::vector<std::string>& kids = index.children_of[item.Parent];
    // A child its parent already lists keeps its place there; one known only by its parent field
    // goes to the end.
    if (std::find(kids.begin(), kids.end(), item.ID) == kids.end()) AddEdge(index, item.Parent, item.ID);
  }
  ApplyTypeMounting(index, items);
  // Puts project_info under the toc only when both cards exist and nothing else claims it, neither
  // its own parent field nor a link made above.
  if (auto it = index.by_id.find(kProjectInfo);
      it != index.by_id.end() && it->second.Parent.empty() && index.by_id.contains(kTocCardID)) {
    auto parents = index.parents_of.find(kProjectInfo);
    if (parents == index.parents_of.end() || parents->second.empty()) {
      AddEdge(index, std::string(kTocCardID), std::string(kProjectInfo));
    }
  }
  ApplyDefaultTocMounting(index, items);
  return index;
}

void SortCardIndexChildren(CardIndex& index, std::string_view order_text) {
  const OrderBy order = ParseOrderBy(order_text);
  // Without a sort key the children stay in the order of the index.
  if (order.key.empty()) return;
  for (auto& [id, kids] : index.children_of) {
    // The task aggregator's children keep the order they were mounted in, whatever order is asked
    // for.
    if (kids.size() < 2 || id == kTaskAggregatorCardID) continue;
    // Stable, so children that compare equal keep their order in the list.
    std::stable_sort(kids.begin(), kids.end(), [&](const std::string& a, const std::string& b) {
      auto ia = index.by_id.find(a);
      auto ib = index.by_id.find(b);
      if (ia == index.by_id.end() || ib == index.by_id.end()) return false;
      return WikiItemCompare(order, ia->second, ib->second) < 0;
    });
  }
}

// Looks up without inserting, so the index stays unchanged. A card without an entry gets a shared
// empty list, which keeps the returned reference valid.
const std::vector<std::string>& ChildrenOf(const CardIndex& index, const std::string& id) {
  static const std::vector<std::string> kNone;
  auto it = index.children_of.find(id);
  return it == index.children_of.end() ? kNone : it->second;
}
const std::vector<std::string>& ParentsOf(const CardIndex& index, const std::string& id) {
  static const std::vector<std::string> kNone;
  auto it = index.parents_of.find(id);
  return it == index.parents_of.end() ? kNone : it->second;
}

std::string CardTitle(const domain::DadaVaveListItem& item) {
  if (auto it = item.Data.find("builtin_title"); it != item.Data.end()) {
    if (const auto* s = it->second.Get<std::string>(); s && !s->empty()) return *s;
  }
  return item.ID;
}

// A card with its own title shows both, as in "Plan (p1)"; otherwise the id stands alone.
std::string CardLabel(const domain::DadaVaveListItem& item) {
  const std::string title = CardTitle(item);
  return title == item.ID ? item.ID : fmt::format("{} ({})", title, item.ID);
}

// Cuts at the first T, so "1970-01-01T00:00:00Z" gives "1970-01-01". Text without a T, or starting
// with one, comes back whole.
std::string ShortCardDate(std::string_view text) {
  const std::size_t t = text.find('T');
  return t == std::string_view::npos || t == 0 ? std::string(text) : std::string(text.substr(0, t));
}

// Built-in ids show only their label. Others add what they have, as in "n1 [task] [open]
// @1970-01-01", and the plain "wiki" type is left out.
std::string FormatTreeCardLine(const domain::DadaVaveListItem& item) {
  std::string out = CardLabel(item);
  if (item.ID.starts_with(kBuiltinIDPrefix)) return out;
  if (!item.Type.empty() && item.Type != "wiki") out += " [" + item.Type + "]";
  if (!item.Status.empty()) out += " [" + item.Status + "]";
  if (!item.Modified.empty()) out += " @" + ShortCardDate(item.Modified);
  return out;
}

// The state of one walk over the index, which it only refers to and which must outlive it. The
// visited set and the count build up as it goes, so each view needs a new Walk. A max_depth or
// limit of zero or less means no bound.
struct Walk {
  const CardIndex& index;
  std::int32_t max_depth;
  std::int32_t limit;
  std::set<std::string, std::less<>> visited;
  std::int32_t count = 0;
  bool truncated = false;

  void Render(std::vector<std::string>& lines, const std::string& prefix, bool last, std::int32_t depth,
              const domain::DadaVaveListItem& item) {
    // Once the limit is hit, this check ends the calls still to come from the loops further up.
    if (truncated) return;
    const std::string_view branch = last ? kLastBranch : kBranch;
    // A card met again gets a short line and no children, which ends cycles. The line is not
    // counted towards the limit.
    if (visited.contains(item.ID)) {
      lines.push_back(prefix + std::string(branch) + CardLabel(item) + std::string(kSeeAbove));
      return;
    }
    visited.insert(item.ID);
    lines.push_back(prefix + std::string(branch) + FormatTreeCardLine(item));
    // The card that reaches the limit is still written. With limit 2, the root and its first child
    // appear, and the caller then adds the truncation line.
    if (limit > 0 && count + 1 >= limit) {
      ++count;
      truncated = true;
      return;
    }
    ++count;
    // The root is at depth 0, so a max_depth of 1 shows the root and its children.
    if (max_depth > 0 && depth >= max_depth) return;
    // The filler has the same width as the branch signs. A bar goes on below a card with siblings
    // to come, and blanks below the last one.
    const std::string child_prefix = prefix + std::string(last ? kBlank : kPipe);
    const std::vector<std::string>& kids = ChildrenOf(index, item.ID);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      auto it = index.by_id.find(kids[i]);
      if (it == index.by_id.end()) continue;
      Render(lines, child_prefix, i + 1 == kids.size(), depth + 1, it->second);
    }
  }

  domain::WikiCardTreeNode Build(std::int32_t depth, const domain::DadaVaveListItem& item) {
    domain::WikiCardTreeNode node;
    node.ID = item.ID;
    node.Title = CardTitle(item);
    node.Type = item.Type;
    node.Status = item.Status;
    node.Modified = ShortCardDate(item.Modified);
    // A repeated card is returned with its fields but without children, and it is not counted
    // again.
    if (visited.contains(item.ID)) return node;
    visited.insert(item.ID);
    ++count;
    // Here the limit stops the way down, not the siblings: with limit 2, a root with three
    // children still returns all four nodes, but nothing below the children.
    if ((limit > 0 && count >= limit) || (max_depth > 0 && depth >= max_depth)) return node;
    for (const std::string& kid : ChildrenOf(index, item.ID)) {
      auto it = index.by_id.find(kid);
      if (it != index.by_id.end()) node.Children.push_back(Build(depth + 1, it->second));
    }
    return node;
  }
};

domain::WikiConceptNode ConceptNode(const CardIndex& index, const std::string& id, std::string parent,
                                    std::int32_t remaining, std::set<std::string, std::less<>>& visited) {
  domain::WikiConceptNode node;
  node.ID = id;
  // Below the root this is the card the walk came from, which can differ from the card's own
  // parent field.
  node.ParentID = std::move(parent);
  // The depth is tested first, so a card at the bottom level is not marked as visited and can
  // still be expanded where it turns up higher. A card already expanded comes back without
  // children.
  if (remaining <= 0 || !visited.insert(id).second) return node;
  for (const std::string& kid : ChildrenOf(index, id)) {
    if (index.by_id.contains(kid)) node.Children.push_back(ConceptNode(index, kid, id, remaining - 1, visited));
  }
  return node;
}

struct HierarchyNode {
  std::string id;
  // Only string literals are assigned to this view, so it never outlives its text.
  std::string_view direction;  // "up", "down", or empty at the centre
  std::vector<HierarchyNode> children;
};

// Follows links in one direction only. Unlike the concept tree, a card seen before is left out
// altogether, and so is one beyond the last step: with remaining 1 the card itself and its next
// neighbours are collected.
std::optional<HierarchyNode> Collect(const CardIndex& index, const std::string& id, std::int32_t remaining,
                                     std::set<std::string, std::less<>>& visited, bool up) {
  if (remaining < 0 || visited.contains(id)) return std::nullopt;
  visited.insert(id);
  HierarchyNode node{id, up ? "up" : "down", {}};
  // Both functions return references, so the choice between them copies no list.
  for (const std::string& next : up ? ParentsOf(index, id) : ChildrenOf(index, id)) {
    if (std::optional<HierarchyNode> c = Collect(index, next, remaining - 1, visited, up)) {
      node.children.push_back(std::move(*c));
    }
  }
  return node;
}

void RenderHierarchyNode(std::vector<std::string>& lines, const HierarchyNode& node, const CardIndex& index, bool last,
                         const std::string& prefix) {
  auto it = index.by_id.find(node.id);
  // A link to an id with no item is dropped here, together with all that was collected beyond it.
  if (it == index.by_id.end()) return;
  const domain::DadaVaveListItem& item = it->second;
  const std::string status = item.Status.empty() ? "unknown" : item.Status;
  const std::string branch = prefix + std::string(last ? kLastBranch : kBranch);
  // The centre takes two lines, itself and the legend for the arrows. Its ancestors and
  // descendants then both hang below it as children, told apart by those arrows.
  if (node.direction.empty()) {
    lines.push_back(branch + CardLabel(item) + " [" + status + "] [current]");
    lines.push_back(branch + std::string(kLegend));
  } else {
    lines.push_back(branch + (node.direction == "up" ? "↑" : "↓") + " " + CardLabel(item) + " [" + status + "]");
  }
  const std::string child_prefix = prefix + std::string(last ? kBlank : kPipe);
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    RenderHierarchyNode(lines, node.children[i], index, i + 1 == node.children.size(), child_prefix);
  }
}

// Puts line feeds between lines only, so the text does not end in one.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string RenderTreeFromRoot(std::span<const domain::DadaVaveListItem> items, std::string_view root,
                               std::int32_t max_depth, std::int32_t limit, std::string_view order) {
  CardIndex index = BuildCardIndex(items);
  SortCardIndexChildren(index, order);
  auto it = index.by_id.find(root);
  // An unknown root gives empty text, not an error.
  if (it == index.by_id.end()) return {};
  Walk walk{index, max_depth, limit, {}};
  std::vector<std::string> lines;
  // The root is drawn as a last child at depth 0 without a prefix, so its own line also starts
  // with a branch sign.
  walk.Render(lines, "", true, 0, it->second);
  if (walk.truncated) lines.emplace_back(kTruncated);
  return Join(lines);
}

std::vector<domain::WikiCardTreeNode> BuildTreeNodes(std::span<const domain::DadaVaveListItem> items,
                                                     std::string_view root, std::int32_t max_depth, std::int32_t limit,
                                                     std::string_view order) {
  CardIndex index = BuildCardIndex(items);
  SortCardIndexChildren(index, order);
  auto it = index.by_id.find(root);
  if (it == index.by_id.end()) return {};
  Walk walk{index, max_depth, limit, {}};
  // The list holds just the root's node, with everything else nested in it; an unknown root gives
  // an empty list.
  return {walk.Build(0, it->second)};
}

std::optional<domain::WikiConceptNode> BuildConceptTree(std::span<const domain::DadaVaveListItem> items,
                                                        std::string_view root, std::int32_t level) {
  const CardIndex index = BuildCardIndex(items);
  auto it = index.by_id.find(root);
  if (it == index.by_id.end()) return std::nullopt;
  std::set<std::string, std::less<>> visited;
  // A level below 1 is raised to 1, so the root's direct children are always included.
  return ConceptNode(index, it->second.ID, it->second.Parent, std::max(level, 1), visited);
}

std::string RenderCardHierarchy(std::span<const domain::DadaVaveListItem> items, std::string_view id,
                                std::int32_t level) {
  const CardIndex index = BuildCardIndex(items);
  if (!index.by_id.contains(id)) return {};
  const std::string centre(id);
  // The centre counts as visited from the start, so a cycle cannot bring it back as its own
  // ancestor or descendant.
  std::set<std::string, std::less<>> visited{centre};
  HierarchyNode node{centre, "", {}};
  // Parents are collected first and share the visited set with the children, so a card linked both
  // ways shows only as an ancestor. Level 2 passes 1 here, which reaches parents and grandparents.
  for (const std::string& p : ParentsOf(index, centre)) {
    if (std::optional<HierarchyNode> c = Collect(index, p, level - 1, visited, true))
      node.children.push_back(std::move(*c));
  }
  for (const std::string& k : ChildrenOf(index, centre)) {
    if (std::optional<HierarchyNode> c = Collect(index, k, level - 1, visited, false)) {
      node.children.push_back(std::move(*c));
    }
  }
  std::vector<std::string> lines;
  RenderHierarchyNode(lines, node, index, true, "");
  return Join(lines);
}

zb::Result<domain::WikiGetCardHierarchyResp> WikiCards::GetCardHierarchy(const wa::PureContextPtr& ctx,
                                                                         const domain::WikiGetCardHierarchyReq& req) {
  zb::Result<std::vector<domain::DadaVaveListItem>> items = ListAllCardItems(ctx);
  if (!items) {
    return zb::Fail(zb::Error::Wrap(fmt::format(kHierarchyError, items.error().Text()), items.error()));
  }
  const std::int32_t level = req.Level <= 0 ? kDefaultLevel : req.Level;
  // An id not among the items gives an empty text in a successful response, whereas GetConceptTree
  // fails on it.
  return domain::WikiGetCardHierarchyResp{RenderCardHierarchy(*items, req.ID, level)};
}

zb::Result<domain::WikiGetConceptTreeResp> WikiCards::GetConceptTree(const wa::PureContextPtr& ctx,
                                                                     const domain::WikiGetConceptTreeReq& req) {
  zb::Result<std::vector<domain::DadaVaveListItem>> items = ListAllCardItems(ctx);
  if (!items) {
    return zb::Fail(zb::Error::Wrap(fmt::format(kConceptTreeError, items.error().Text()), items.error()));
  }
  // A request without an id starts at the toc card.
  const std::string root = req.ID.empty() ? std::string(kTocCardID) : req.ID;
  // A level of 0 or less becomes 2, and one of 100 is cut to 32.
  std::optional<domain::WikiConceptNode> tree =
      BuildConceptTree(*items, root, req.Level <= 0 ? kDefaultLevel : std::min(req.Level, kMaxConceptLevel));
  if (!tree) return zb::Fail(zb::Error(fmt::format(kConceptTreeNotFound, zb::Quote(root))));
  return domain::WikiGetConceptTreeResp{std::move(*tree), std::string(kConceptSource)};
}

}  // namespace quillnest::project
