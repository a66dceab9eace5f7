// A component card ("component"-tagged) as the descriptor agents and the
// page use: its contributions and required cards from the card projection,
// its title, icon and look from its data. Pure; any thread may call it.
#pragma once

#include <optional>

#include "pkg/cards/cardstore_data.h"
#include "pkg/domain/gen/component.h"
#include "zarvo/base/error.h"

namespace quillnest::project {

inline constexpr std::string_view kComponentTag = "component";

// nullopt for a card that is no component (absent, not tagged "component",
// or a built-in grouping card); the projection's error for a component
// that cannot be projected.
zarvo::base::Result<std::optional<domain::ComponentDescriptor>> ComponentDescriptorFromCard(
    const cards::CardRecord* card);

// The look a card's data value "visual" gives: its non-empty texts and its
// size; nullopt when it is no map or gives nothing. Card data keeps numbers
// as text, and a size written as text is not taken.
std::optional<domain::ComponentVisual> ComponentVisualFromCardData(const cards::DataMap* data);

}  // namespace quillnest::project
