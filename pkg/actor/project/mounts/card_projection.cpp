// The card projection over the data accessors of card metadata.
#include "pkg/actor/project/mounts/card_projection.h"

#include <fmt/format.h>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/cards/vars.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;

namespace {

// Turns a stored card into a reference and a message form that share its id, version and source.
// Project first settles the id and the type and fails before building anything if either is
// lacking. It then reads the shared values once and derives the contributions: a non-empty body
// gives one prompt, and the "tools" and "callable" data give tools, all with the card's priority.
constexpr std::string_view kBodySuffix = ":body";
constexpr std::string_view kProfilePrefix = "prompt:profile:";

std::int32_t DataInt32(const cards::CardRecord* card, std::string_view key) {
  return static_cast<std::int32_t>(CardDataInt(card, key));
}

}  // namespace

zb::Result<ProjectedCard> CardProjector::Project(const cards::CardRecord* card) const {
  // The null test must come first, as the title is read through the pointer. Trimming serves this
  // test only; the projected id keeps the title as stored.
  if (card == nullptr || zb::TrimSpace(card->Title).empty()) {
    return zb::Fail(zb::Error(std::string(msg::kProjectionIDRequired)));
  }
  // The first non-empty source wins: the card's own type, then "type" in its data, then a legacy
  // tag. A card with only the tag "skill" thus gets the type "skill".
  std::string type(zb::TrimSpace(card->Type));
  if (type.empty()) type = CardDataString(card, "type");
  if (type.empty()) type = cards::LegacyCardTypeFromTags(card->Tags);
  if (type.empty()) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kProjectionTypeRequired), zb::Quote(card->Title))));
  }
  type = cards::NormalizeCardType(type);
  const std::int32_t version = DataInt32(card, "componentVersion");
  const std::string source = CardDataString(card, "source");
  std::string scope = CardDataString(card, "scope");
  // The scope goes into the reference alone; the card form is not given one.
  if (scope.empty()) scope = "project";
  const std::int32_t priority = DataInt32(card, "priority");

  ProjectedCard out;
  out.ref = domain::CardRef{.ID = card->Title, .Version = version, .Source = source, .Scope = scope};
  domain::DadaVave& v = out.card;
  v.ID = card->Title;
  v.Type = type;
  v.Version = version;
  v.Source = source;
  v.Protected = CardDataBool(card, "protected");
  v.OnDemand = CardDataBool(card, "onDemand");
  v.Body = card->Body;
  for (std::string& id : CardDataStrings(card, "requires")) {
    v.Dependencies.push_back(domain::CardRef{.ID = std::move(id), .Source = {}, .Scope = {}});
  }
  if (!v.Body.empty()) {
    std::string section = CardDataString(card, "placement");
    // The profile prefix is tested after the placement is read, so it overrides it:
    // "prompt:profile:x" gives "role" whatever its placement. For other cards an empty placement
    // or "prompt" becomes "policy", and "tail" stays "tail".
    if (card->Title.starts_with(kProfilePrefix)) section = std::string(kSectionRole);
    if (section.empty() || section == "prompt") section = std::string(kSectionPolicy);
    v.PromptContributions.push_back({.ID = card->Title + std::string(kBodySuffix),
                                     .Section = std::move(section),
                                     .Text = v.Body,
                                     .Priority = priority});
  }
  for (std::string& tool : CardDataStrings(card, "tools")) {
    v.ToolContributions.push_back({.ID = tool, .CallableID = tool, .Priority = priority});
  }
  // The single callable follows the listed tools: [a, b] with "project.read" gives a, b,
  // project.read. Names are not compared, so one given under both keys appears twice.
  if (const std::string callable = CardDataString(card, "callable"); !callable.empty()) {
    v.ToolContributions.push_back({.ID = callable, .CallableID = callable, .Priority = priority});
  }
  return out;
}

}  // namespace quillnest::project
