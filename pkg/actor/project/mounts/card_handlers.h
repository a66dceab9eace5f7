// Finding a card in a project's store or outside sources, the dependency
// check of component cards, and the project calls that list, mount and
// unmount card references.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "pkg/cards/cardstore_data.h"
#include "pkg/actor/project/core/hooks.h"
#include "pkg/actor/project/core/records.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

namespace msg {
inline constexpr std::string_view kCardStoreUnavailable = "card store is unavailable";
// The ids below are quoted.
inline constexpr std::string_view kCardRecordNotFound = "card {} not found";
inline constexpr std::string_view kCardRefIDRequired = "card ref: card id is required";
inline constexpr std::string_view kCardRefInvalidScope = "card ref {} has invalid project scope {}";
inline constexpr std::string_view kCardRefNotMounted = "card ref {} is not mounted";
inline constexpr std::string_view kCardDependencyCycle = "card dependency cycle at {}";
inline constexpr std::string_view kCardMount = "project.card.mount: {}";
inline constexpr std::string_view kCardUnmount = "project.card.unmount: {}";
}  // namespace msg

inline constexpr std::string_view kCardScopeProject = "project";

// The first source whose prefix begins `id`; null when none does (the id
// is a stored card's).
ExternalCardProviderPtr CardSourceFor(std::span<const ExternalCardProviderPtr> sources, std::string_view id);

// The card `id` from the store, else from the source its prefix names.
zarvo::base::Result<cards::CardRecord> FindCardRecord(const wendrel::actor::PureContextPtr& ctx,
                                                      cards::CardStore* store,
                                                      std::span<const ExternalCardProviderPtr> sources,
                                                      std::string_view id);

// The card exists and, when it is a component, every required card does
// too, recursively; `path` holds the ids being checked above this one.
zarvo::base::Status ValidateCardDependencies(const wendrel::actor::PureContextPtr& ctx, cards::CardStore* store,
                                             std::span<const ExternalCardProviderPtr> sources, std::string_view id,
                                             std::set<std::string, std::less<>>& path);

// Whether the configuration mounts a card with exactly this id.
bool IsCardMounted(const ConfigCard& config, std::string_view id);

}  // namespace quillnest::project
