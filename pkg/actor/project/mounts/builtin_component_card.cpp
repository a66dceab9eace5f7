// The built-in component card source over the agent kit's card assets,
// loaded afresh on every call.
#include "pkg/actor/project/mounts/builtin_component_card.h"

#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/mounts/agent_external_card.h"
#include "pkg/agentkit/card_assets.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;

namespace {

// The asset's own data values the list item carries over as they are.
constexpr std::string_view kCopiedDataKeys[] = {
    "settingsVisible", "settingsProtected", "modeManaged", "lifecycleManaged", "flow", "devOnly"};

// Wraps each string on its own, since the list item's data holds lists of Any; the order is kept.
std::vector<zs::Any> AnyList(const std::vector<std::string>& items) {
  std::vector<zs::Any> out;
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

// The asset's Title serves as the card id, and Get searches by that same field. The title meant
// for display is BuiltinTitle, stored in the data under "title".
domain::DadaVaveListItem BuiltinItem(const agentkit::CardAsset& a, const std::string& now) {
  domain::DadaVaveListItem item;
  item.ID = a.Title;
  // Settled before the data is filled, because "componentKind" below is taken from item.Type and
  // so gets the "component" default too.
  item.Type = a.Type.empty() ? std::string("component") : a.Type;
  item.Source = a.Source;
  item.Storage = a.Storage;
  item.Visibility = a.Visibility;
  item.Tags = a.Tags;
  // Both times are the moment of the listing, so they differ from one listing to the next and say
  // nothing about when an asset changed.
  item.Created = now;
  item.Modified = now;
  item.Protected = a.Protected;
  item.Editable = a.Editable;
  item.Deletable = a.Deletable;
  auto& d = item.Data;
  d.emplace("componentKind", zs::Any(item.Type));
  d.emplace("source", zs::Any(a.Source));
  d.emplace("storage", zs::Any(a.Storage));
  d.emplace("visibility", zs::Any(a.Visibility));
  d.emplace("protected", zs::Any(a.Protected));
  d.emplace("editable", zs::Any(a.Editable));
  d.emplace("deletable", zs::Any(a.Deletable));
  d.emplace("title", zs::Any(a.BuiltinTitle));
  d.emplace("icon", zs::Any(a.Icon));
  // An asset without visual settings gets no "visual" key at all. With them, the text settings are
  // passed on even when empty.
  if (a.Visual) {
    std::map<std::string, zs::Any> v{{"icon", zs::Any(a.Visual->Icon)},
                                     {"accent", zs::Any(a.Visual->Accent)},
                                     {"emphasis", zs::Any(a.Visual->Emphasis)},
                                     {"color", zs::Any(a.Visual->Color)},
                                     {"background", zs::Any(a.Visual->Background)},
                                     {"border", zs::Any(a.Visual->Border)}};
    // Zero means no size was given: Size 0 leaves the key out, while Size 12 adds "size" with 12.
    if (a.Visual->Size != 0) v.emplace("size", zs::Any(zs::Int(a.Visual->Size)));
    d.emplace("visual", zs::Any(std::move(v)));
  }
  // Empty lists are left out, so readers must treat a missing "tools" or "requires" as none.
  if (!a.Tools.empty()) d.emplace("tools", zs::Any(AnyList(a.Tools)));
  if (!a.Dependencies.empty()) d.emplace("requires", zs::Any(AnyList(a.Dependencies)));
  for (std::string_view key : kCopiedDataKeys) {
    // Only the listed keys pass: an asset's "flow" is copied, any other key of its data stays
    // behind, and a listed key it lacks is not added.
    if (auto it = a.Data.find(std::string(key)); it != a.Data.end()) d.emplace(it->first, it->second);
  }
  return item;
}

}  // namespace

zb::Result<std::vector<domain::DadaVaveListItem>> BuiltinComponentCardProvider::List(const wa::PureContextPtr& ctx) {
  const zb::Result<std::vector<agentkit::CardAsset>>& assets = agentkit::BuiltinAssets();
  // A failure to load the assets is passed on to the caller, unlike the agent cards, where a
  // failed listing looks empty.
  if (!assets) return zb::Fail(assets.error());
  // One time for the whole listing, taken from the actor's clock when there is one.
  const std::string now = ListingTime(ctx);
  std::vector<domain::DadaVaveListItem> out;
  out.reserve(assets->size());
  for (const agentkit::CardAsset& a : *assets) out.push_back(BuiltinItem(a, now));
  return out;
}

zb::Result<std::string> BuiltinComponentCardProvider::Get(const wa::PureContextPtr&, std::string_view id) {
  const zb::Result<std::vector<agentkit::CardAsset>>& assets = agentkit::BuiltinAssets();
  if (!assets) return zb::Fail(assets.error());
  for (const agentkit::CardAsset& a : *assets) {
    // The match is exact, including case, and gives a copy of the asset's raw text, not one
    // rebuilt from the fields List shows.
    if (a.Title == id) return a.Raw;
  }
  return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kBuiltinNotFound), zb::Quote(id))));
}

// Refuses before looking at the id, so an unknown card gives the same protected error as a known
// one.
zb::Status BuiltinComponentCardProvider::Save(const wa::PureContextPtr&, std::string_view, std::string_view) {
  return zb::Fail(zb::Error(std::string(msg::kBuiltinProtected)));
}

// Refuses every id just as Save does, which leaves List and Get as the only calls that can succeed
// here.
zb::Status BuiltinComponentCardProvider::Delete(const wa::PureContextPtr&, std::string_view) {
  return zb::Fail(zb::Error(std::string(msg::kBuiltinProtected)));
}

}  // namespace quillnest::project
