// The card projection: a stored card turned into the message form of a
// card (its prompt and tool contributions and its dependencies) and the
// reference a mount keeps. Pure; any thread may call it.
#pragma once

#include <string_view>

#include "pkg/domain/gen/card.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

namespace msg {
inline constexpr std::string_view kProjectionIDRequired = "card projection: card id is required";
// The id, quoted.
inline constexpr std::string_view kProjectionTypeRequired = "card projection {}: type is required";
}  // namespace msg

// The section of a prompt contribution for a profile card and for a card
// that names none.
inline constexpr std::string_view kSectionRole = "role";
inline constexpr std::string_view kSectionPolicy = "policy";

struct ProjectedCard {
  domain::CardRef ref;
  domain::DadaVave card;
};

class CardProjector {
 public:
  // Fails for a null card, a blank id or a card without any type (its own,
  // its data's or a legacy type tag).
  zarvo::base::Result<ProjectedCard> Project(const cards::CardRecord* card) const;
};

}  // namespace quillnest::project
