// The call that checks a card text without saving it. It reads no project
// state, so it runs as a stateless handler beside the owner's queue, and it
// never fails: an invalid card is a successful answer with Valid false.
#include <string>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/mounts/cards_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/domain/gen/project_wiki_part2.h"

namespace quillnest::project {

namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kValidateCardDescription =
    "Validate a card's raw markdown without persisting it. Returns structured validation errors.";

}  // namespace

void CardsWing::AppendCardValidationHandlers(std::vector<Registration>& out) {
  out.push_back({kCallWikiValidateCard,
                 [](const wa::PureContextPtr&, domain::WikiValidateCardReq r) -> Result<domain::WikiValidateCardResp> {
                   return ValidateCardCall(r);
                 },
                 {wa::WithDescription(std::string(kValidateCardDescription))}});
}

}  // namespace quillnest::project
