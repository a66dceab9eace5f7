// Component descriptors from cards.
#include "pkg/actor/project/mounts/component_card.h"

#include <utility>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/mounts/card_mounting.h"
#include "pkg/actor/project/mounts/card_projection.h"

namespace quillnest::project {

namespace zb = zarvo::base;

// Builds a component descriptor from a card in two stages: it first sorts out cards that are no
// component, then projects the rest and combines the projection with texts read straight from the
// card's data. The two empty outcomes differ: a successful result holding nullopt means no
// component, and a failed result means a component that could not be projected.
// ComponentVisualFromCardData adds the look and returns nullopt when there is none, which does not
// fail the descriptor.
zb::Result<std::optional<domain::ComponentDescriptor>> ComponentDescriptorFromCard(const cards::CardRecord* card) {
  if (card == nullptr || !HasCardTag(card->Tags, kComponentTag)) return std::optional<domain::ComponentDescriptor>();
  // Grouping cards can carry the "component" tag too, so the tag alone does not tell them apart.
  // Testing the role before projecting also keeps them from giving a projection error.
  if (const std::string role = CardDataString(card, kDataBuiltinRole);
      role == kBuiltinRoleMount || role == kBuiltinRoleAggregator) {
    return std::optional<domain::ComponentDescriptor>();
  }
  zb::Result<ProjectedCard> projected = CardProjector().Project(card);
  if (!projected) return zb::Fail(projected.error());
  const domain::DadaVave& v = projected->card;
  const std::string& id = card->Title;
  domain::ComponentDescriptor d;
  d.Ref.CardID = id;
  d.Ref.Kind = v.Type;
  // A negative version becomes 0, the same as a card without one; 3 stays 3.
  d.Ref.Version = v.Version > 0 ? v.Version : 0;
  d.Ref.Source = v.Source;
  d.Title = CardDataString(card, "title");
  if (d.Title.empty()) d.Title = id;
  d.Icon = CardDataString(card, "icon");
  d.Visual = ComponentVisualFromCardData(card->Data ? &*card->Data : nullptr);
  d.Protected = v.Protected;
  // Each required card is marked as required. The values are given by position, so they depend on
  // the field order of the dependency type.
  for (const domain::CardRef& dep : v.Dependencies) d.Dependencies.push_back({dep.ID, true, ""});
  const std::string placement = CardDataString(card, "placement");
  for (const domain::CardPromptContribution& p : v.PromptContributions) {
    // The prompt's title is the card id even when the card has a title of its own: a card "c1"
    // titled "Review mode" gives a prompt titled "c1".
    d.Prompts.push_back({.ID = p.ID,
                         .CardID = id,
                         .Title = id,
                         .Text = p.Text,
                         .Placement = p.Section.empty() ? placement : p.Section,
                         .Priority = p.Priority});
  }
  // Both texts belong to the card and are copied to each of its tools, so tools a and b of one
  // card carry the same usage.
  const std::string usage = CardDataString(card, "usage");
  const std::string constraints = CardDataString(card, "constraints");
  for (const domain::CardToolContribution& t : v.ToolContributions) {
    // The card's priority orders prompts only; tools carry none.
    d.Tools.push_back({.ID = t.ID,
                       .CardID = id,
                       .CallableID = t.CallableID,
                       .Name = {},
                       .Description = {},
                       .Usage = usage,
                       .Constraints = constraints,
                       .Priority = 0});
  }
  return std::optional<domain::ComponentDescriptor>(std::move(d));
}

std::optional<domain::ComponentVisual> ComponentVisualFromCardData(const cards::DataMap* data) {
  if (data == nullptr) return std::nullopt;
  auto it = data->find("visual");
  // The kind is tested before the map is read, so a plain text such as "visual: zap" ends here.
  if (it == data->end() || it->second.kind != cards::DataValue::Kind::kMap) return std::nullopt;
  const cards::DataMap& m = *it->second.map;
  domain::ComponentVisual v;
  // Records whether at least one text was taken, so that a map without usable texts gives nullopt
  // and not an empty look.
  bool any = false;
  // A missing, non-text or empty value leaves both the field and `any` as they were. With only
  // "icon: zap", Icon is set and Accent stays empty.
  auto take = [&](std::string_view key, std::string& into) {
    auto e = m.find(key);
    if (e == m.end() || e->second.kind != cards::DataValue::Kind::kString || e->second.text.empty()) return;
    into = e->second.text;
    any = true;
  };
  take("icon", v.Icon);
  take("accent", v.Accent);
  take("emphasis", v.Emphasis);
  take("color", v.Color);
  take("background", v.Background);
  take("border", v.Border);
  // A size is taken only from a number; the card reader keeps every scalar
  // as text, so a card's size never counts on its own.
  if (!any) return std::nullopt;
  return v;
}

}  // namespace quillnest::project
