// The component catalogue over the store and the outside card sources.
#include "pkg/actor/project/mounts/component_catalog.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/mounts/card_handlers.h"
#include "pkg/cards/cardstore.h"
#include "pkg/actor/project/mounts/component_card.h"
#include "pkg/actor/project/core/file_util.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

// Merges the store's cards and the outside sources' cards into one map keyed by id, then projects
// each card into a descriptor. Stored cards go in first, so they win over outside cards of the
// same id, and an earlier source wins over a later one. The lookup by id asks a single source when
// one claims the id, and otherwise builds the whole list and scans it. Both functions work on
// local data and depend on the caller for the store, the sources and the context.
zb::Result<std::vector<domain::ComponentDescriptor>> ListComponentDescriptors(
    const wa::PureContextPtr& ctx, cards::CardStore* store, std::span<const ExternalCardProviderPtr> sources) {
  if (store == nullptr) {
    return zb::Fail(WrapError(msg::kCatalogListCards, zb::Error(std::string(msg::kCardStoreUnavailable))));
  }
  zb::Result<std::vector<cards::CardRecord>> stored = store->List();
  if (!stored) return zb::Fail(WrapError(msg::kCatalogListCards, stored.error()));
  std::map<std::string, cards::CardRecord, std::less<>> by_id;  // ascending byte order
  for (cards::CardRecord& c : *stored) {
    // The title serves as the id. It is copied before the card is moved into the map, and emplace
    // keeps the first of two cards with the same title.
    std::string id = c.Title;
    by_id.emplace(std::move(id), std::move(c));
  }
  // Fixed before any source adds to by_id, so that the loop below can tell a stored card, which
  // shadows, from one an earlier source listed, which does not.
  const std::set<std::string, std::less<>> stored_ids = [&] {
    std::set<std::string, std::less<>> ids;
    for (const auto& [id, _] : by_id) ids.insert(id);
    return ids;
  }();
  std::set<std::string, std::less<>> shadowed;
  for (const ExternalCardProviderPtr& source : sources) {
    if (!source) continue;
    zb::Result<std::vector<domain::DadaVaveListItem>> items = source->List(ctx);
    if (!items) return zb::Fail(WrapError(msg::kCatalogListExternal, items.error()));
    for (const domain::DadaVaveListItem& item : *items) {
      // With "a" stored and a source listing "a" and "b", "a" is marked as shadowed without its
      // text being fetched, and "b" is fetched and added.
      if (stored_ids.contains(item.ID)) {
        shadowed.insert(item.ID);
        continue;
      }
      if (by_id.contains(item.ID)) continue;  // an earlier source listed it
      zb::Result<std::string> text = source->Get(ctx, item.ID);
      if (!text) {
        return zb::Fail(
            zb::Error::Wrap(fmt::format(fmt::runtime(msg::kCatalogGet), item.ID, text.error().Text()), text.error()));
      }
      by_id.emplace(item.ID, cards::DecodeCard(item.ID, *text));
    }
  }
  std::vector<domain::ComponentDescriptor> out;
  for (const auto& [id, card] : by_id) {
    zb::Result<std::optional<domain::ComponentDescriptor>> d = ComponentDescriptorFromCard(&card);
    // A failed projection drops just this card here, while the lookup by id returns the error.
    if (!d || !*d) continue;
    // The hiding card and the hidden one share an id, so the mark holds the descriptor's own id.
    if (shadowed.contains(id)) (*d)->ShadowedByID = id;
    out.push_back(std::move(**d));
  }
  return out;
}

zb::Result<domain::ComponentDescriptor> ComponentDescriptorByID(const wa::PureContextPtr& ctx, cards::CardStore* store,
                                                                std::span<const ExternalCardProviderPtr> sources,
                                                                std::string_view id) {
  if (ExternalCardProviderPtr source = CardSourceFor(sources, id)) {
    zb::Result<std::string> text = source->Get(ctx, id);
    if (!text) return zb::Fail(text.error());
    const cards::CardRecord card = cards::DecodeCard(id, *text);
    zb::Result<std::optional<domain::ComponentDescriptor>> d = ComponentDescriptorFromCard(&card);
    if (!d) return zb::Fail(d.error());
    // An empty optional means the card was read but is no component, which is kept apart from a
    // projection error above.
    if (!*d) return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kComponentNotComponent), zb::Quote(id))));
    return std::move(**d);
  }
  zb::Result<std::vector<domain::ComponentDescriptor>> all = ListComponentDescriptors(ctx, store, sources);
  if (!all) return zb::Fail(all.error());
  for (domain::ComponentDescriptor& d : *all) {
    if (d.Ref.CardID == id) return std::move(d);
  }
  return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kComponentNotFound), zb::Quote(id))));
}

}  // namespace quillnest::project
