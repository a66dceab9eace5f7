// The project's component catalogue: descriptors of the component cards in
// its store and in its outside sources, a stored card hiding an outside
// card of the same id. Nothing is cached: every call lists afresh.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "pkg/actor/project/core/hooks.h"
#include "pkg/domain/gen/component.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

namespace msg {
inline constexpr std::string_view kCatalogListCards = "component catalog: list cards: {}";
inline constexpr std::string_view kCatalogListExternal = "component catalog: list external cards: {}";
// The id as it is, then the cause.
inline constexpr std::string_view kCatalogGet = "component catalog: get {}: {}";
// The id, quoted.
inline constexpr std::string_view kComponentNotComponent = "component card {} is not a component";
inline constexpr std::string_view kComponentNotFound = "component card {} not found";
}  // namespace msg

// Descriptors in ascending id order; a card that is no component or cannot
// be projected is left out. A failing source fails the whole list.
zarvo::base::Result<std::vector<domain::ComponentDescriptor>> ListComponentDescriptors(
    const wendrel::actor::PureContextPtr& ctx, cards::CardStore* store,
    std::span<const ExternalCardProviderPtr> sources);

// The descriptor of `id`: asked of its source directly when a prefix
// names one, else looked up in the whole list.
zarvo::base::Result<domain::ComponentDescriptor> ComponentDescriptorByID(
    const wendrel::actor::PureContextPtr& ctx, cards::CardStore* store,
    std::span<const ExternalCardProviderPtr> sources, std::string_view id);

}  // namespace quillnest::project
