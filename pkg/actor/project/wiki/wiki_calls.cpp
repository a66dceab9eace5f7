// The registrations of the card calls: each a stateless handler over the
// actor's WikiCards, with the description a model reads.
#include <utility>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/actor/project/wiki/wiki_cards.h"
#include "pkg/actor/project/wiki/wiki_wing.h"

namespace quillnest::project {

namespace wa = wendrel::actor;

namespace {

// Creates the actor's card object and ties its methods to call names. Init has to come first: it
// makes the WikiCards object from the core's parts and the given effects, and AppendHandlers adds
// no rows while that object is missing. Each handler keeps a plain pointer to the object, so the
// wing must outlive the rows, and a second Init after they are handed out would leave them
// pointing at a destroyed object. A handler passes its request straight on and returns what the
// method answers. A model reads the texts below, so they have to change together with the
// behaviour they describe.
constexpr std::string_view kListCardsDescription =
    "List project wiki cards. Tree mode (default) renders the hierarchy under RootId (default toc) as an ASCII "
    "tree and as structured Nodes; Depth and Limit cap it and OrderBy sorts siblings. Flat mode (Flat=true) "
    "returns a flat array with the IncludeRaw, IncludeBuiltin and WorkflowFilter options, a title Query (substring "
    "or /regexp/flags) and the metadata filters (Tags, Status, Type, Source, List, Parent, Priority, Due, "
    "Modified/Created/Due After and Before), sorted by OrderBy (default -modified), paged by Limit (default 50; -1 "
    "for all), with a Total count when Total is set. The workspace's agent instance cards are hidden unless Type is "
    "agent, Source is workspace or IncludeBuiltin is set.";
constexpr std::string_view kSearchDescription =
    "Search project dada vaves by body content (substring or /regexp/) with the same metadata filters as "
    "search_cards (tags, status, type, source, list, parent, priority, due, modified/created/due time windows) plus "
    "optional OrderBy. Returns matching cards with a snippet and line number of the first match, and an untruncated "
    "Total. Use this to find which cards mention a concept; use search_cards for title/metadata queries.";
constexpr std::string_view kHierarchyDescription =
    "Explore the card hierarchy around a given card. Returns a tree string with parents (↑) and children (↓) up to "
    "the requested level.";
constexpr std::string_view kGetCardDescription =
    "Read a project wiki card by id: frontmatter fields plus the raw markdown body.";
// GetCardsBatch answers Found=false for any failed read, not just for a missing card, and gives an
// empty id no row at all.
constexpr std::string_view kBatchDescription =
    "Fetch raw dada vaves by id list in one round trip. Missing cards return Found=false instead of an error.";
constexpr std::string_view kConceptTreeDescription =
    "The cards under a card (Id, default toc) as a tree of concept nodes down to Level steps (default 2, at most "
    "32), each naming the card it hangs from; a card met again is listed without its children. Use it to walk the "
    "project's knowledge from its table of contents; use wiki_get_card to read a node's card.";
constexpr std::string_view kCreateDescription =
    "Create a project wiki card. Required: Id, Raw (full markdown including frontmatter). Validate with "
    "wiki_validate_card when unsure; for map/task cards use the specialized wiki_create_map / wiki_create_task_card "
    "callables instead.";
// EditCard chooses the mode by OldString alone: when it is not empty the call is a patch and Raw
// is ignored.
constexpr std::string_view kEditDescription =
    "Edit an existing wiki card: full raw replacement (Raw) or frontmatter-preserving body patch (OldString + "
    "NewString). In patch mode a no-op and ambiguous OldString are rejected; narrow the match or set ReplaceAll.";
constexpr std::string_view kValidateOutputsDescription =
    "Validate a worker's produced outputs against a task card's data.outputs contract. A card with no data.outputs "
    "is always valid. Used by the review path before approving.";
// DeleteCard refuses more than these two patterns: also toc, the prompt and skill cards, mounted
// cards, cards whose metadata forbids it, and an instance map whose scheduler card still exists.
constexpr std::string_view kDeleteDescription =
    "Delete a wiki card by id. Protected cards (builtin:*, __builtin_*__) are rejected.";

}  // namespace

WikiWing::WikiWing(Core& core) : core_(core) {}

WikiWing::~WikiWing() = default;

// Takes over the effects, which may be null; WikiCards then works with a plain CardEffects of its
// own.
void WikiWing::Init(CardEffectsPtr effects) {
  // The store goes in as a plain pointer, so the core must have it by now and keep it for as long
  // as the wing lives. The configuration goes in as a callback, so each delete checks the mounts
  // of that moment and not those at start-up. The callback holds this wing's address.
  wiki_ = std::make_unique<WikiCards>(WikiCards::Deps{core_.store_.get(), core_.external_providers_,
                                                      [this] { return core_.ConfigSnapshot(); }, std::move(effects)});
}

void WikiWing::AppendHandlers(std::vector<Registration>& out) {
  using wa::PureContextPtr;
  // Without Init there is nothing to call, so the card calls are left unregistered instead of
  // failing one by one.
  if (!wiki_) return;
  WikiCards* w = wiki_.get();
  auto describe = [](std::string_view d) { return wa::RegisterOptions{wa::WithDescription(std::string(d))}; };
  out.push_back({kCallWikiListCards,
                 [w](const PureContextPtr& c, domain::WikiListCardsReq r) { return w->ListCards(c, r); },
                 describe(kListCardsDescription)});
  // The search works without the caller's context, so its handler drops it; the output validation
  // further down does the same.
  out.push_back({kCallWikiSearchCardContent,
                 [w](const PureContextPtr&, domain::WikiSearchCardContentReq r) { return w->SearchCardContent(r); },
                 describe(kSearchDescription)});
  out.push_back({kCallWikiGetCardHierarchy,
                 [w](const PureContextPtr& c, domain::WikiGetCardHierarchyReq r) { return w->GetCardHierarchy(c, r); },
                 describe(kHierarchyDescription)});
  out.push_back({kCallWikiGetCard, [w](const PureContextPtr& c, domain::WikiGetCardReq r) { return w->GetCard(c, r); },
                 describe(kGetCardDescription)});
  // GetCardsBatch returns a bare response because a failed read becomes a row and not an error.
  // The spelled-out return type turns it into the Result that the other handlers give.
  out.push_back({kCallWikiGetCardsBatch,
                 [w](const PureContextPtr& c, domain::WikiGetCardsBatchReq r) -> Result<domain::WikiGetCardsBatchResp> {
                   return w->GetCardsBatch(c, r);
                 },
                 describe(kBatchDescription)});
  out.push_back({kCallWikiGetConceptTree,
                 [w](const PureContextPtr& c, domain::WikiGetConceptTreeReq r) { return w->GetConceptTree(c, r); },
                 describe(kConceptTreeDescription)});
  out.push_back({kCallWikiCreateCard,
                 [w](const PureContextPtr& c, domain::WikiCreateCardReq r) { return w->CreateCard(c, r); },
                 describe(kCreateDescription)});
  out.push_back({kCallWikiEditCard,
                 [w](const PureContextPtr& c, domain::WikiEditCardReq r) { return w->EditCard(c, r); },
                 describe(kEditDescription)});
  out.push_back({kCallWikiDeleteCard,
                 [w](const PureContextPtr& c, domain::WikiDeleteCardReq r) { return w->DeleteCard(c, r); },
                 describe(kDeleteDescription)});
  out.push_back(
      {kCallTaskValidateOutputs,
       [w](const PureContextPtr&, domain::ProjectTaskValidateOutputsReq r) { return w->TaskValidateOutputs(r); },
       describe(kValidateOutputsDescription)});
}

}  // namespace quillnest::project
