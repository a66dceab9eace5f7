// The project's card calls: reading one card or many, creating, editing
// (whole text or a patch of the body) and deleting cards, with the routing
// of ids to the outside card sources; the flat and tree listings, the body
// search and the hierarchy view over the merged card list (wiki_list.cpp,
// wiki_tree.cpp).
//
// A create or edit that the card check refuses fails with the check's
// first message and the field it concerns (ValidateCardNamingField), which
// the page reads to show the refusal at that field.
//
// Concurrency: every call is stateless and may run beside any other. A
// create, edit or delete holds the lock of its card id from the test or
// read that decides it to the write, so two edits of one card never both
// work from the same old text. No lock is held across a call to a source
// or another actor, except a source's own operation on that card.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/cardcheck/card_effects.h"
#include "pkg/fileops/replace_file.h"
#include "pkg/actor/project/core/hooks.h"
#include "pkg/actor/project/core/records.h"
#include "pkg/domain/gen/project_knowledge.h"
#include "pkg/domain/gen/project_review.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part5.h"
#include "pkg/domain/gen/project_wiki_trigger.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

inline constexpr std::size_t kMaxCardIDBytes = 200;

// The body patch of a card text: only the text after the first "\n---\n"
// (the whole text when it has none) is searched and changed; line ends
// are made LF first.
zarvo::base::Result<std::string> ApplyCardEdit(std::string_view current, std::string_view old_text,
                                               std::string_view new_text, bool replace_all);
// The first three body lines, numbered, for a patch that found nothing.
std::string CardMismatchContext(std::string_view body);
// One "line N: ..." per occurrence of `old_text` in `body`.
std::string CardMismatchMultiple(std::string_view body, std::string_view old_text);

// "toc", the "__builtin_" and "builtin:" ids, and the built-in prompt and
// skill cards' ids.
bool IsProtectedBuiltinCardID(std::string_view id);

// The task cards of a workflow map: its scope's include list, its own
// include list, then the task cards naming it as parent; each id once.
std::vector<std::string> WorkflowTaskIDs(std::span<const domain::DadaVaveListItem> items,
                                         const domain::DadaVaveListItem& map);

class WikiCards {
 public:
  struct Deps {
    cards::CardStore* store = nullptr;
    // In the order they are asked; no prefix is another's prefix.
    std::vector<ExternalCardProviderPtr> sources;
    std::function<zarvo::base::Result<ConfigCard>()> config;
    CardEffectsPtr effects;  // null: no effects
  };
  explicit WikiCards(Deps deps);

  // The first source whose prefix begins `id`; null for a store card.
  ExternalCardProvider* ProviderFor(std::string_view id) const;
  // The source's list item of `id`, its tags without repeats.
  zarvo::base::Result<domain::DadaVaveListItem> ExternalItem(const wendrel::actor::PureContextPtr& ctx,
                                                             std::string_view id, ExternalCardProvider& source);

  zarvo::base::Result<domain::WikiGetCardResp> GetCard(const wendrel::actor::PureContextPtr& ctx,
                                                       const domain::WikiGetCardReq& req);
  domain::WikiGetCardsBatchResp GetCardsBatch(const wendrel::actor::PureContextPtr& ctx,
                                              const domain::WikiGetCardsBatchReq& req);
  zarvo::base::Result<domain::WikiGetConceptTreeResp> GetConceptTree(const wendrel::actor::PureContextPtr& ctx,
                                                                     const domain::WikiGetConceptTreeReq& req);
  zarvo::base::Result<domain::WikiCreateCardResp> CreateCard(const wendrel::actor::PureContextPtr& ctx,
                                                             const domain::WikiCreateCardReq& req);
  zarvo::base::Result<domain::WikiEditCardResp> EditCard(const wendrel::actor::PureContextPtr& ctx,
                                                         const domain::WikiEditCardReq& req);
  zarvo::base::Result<domain::WikiDeleteCardResp> DeleteCard(const wendrel::actor::PureContextPtr& ctx,
                                                             const domain::WikiDeleteCardReq& req);
  // A worker's outputs against the store card's output contract.
  zarvo::base::Result<domain::ProjectTaskValidateOutputsResp> TaskValidateOutputs(
      const domain::ProjectTaskValidateOutputsReq& req);

  // The store's cards (runtime ones left out), then every source's items
  // not already present; a failing source is logged and skipped. Without
  // `agent_cards` the workspace's agents ("agent:" cards) are not asked
  // for: a listing that drops them anyway does not read a thousand agents.
  zarvo::base::Result<std::vector<domain::DadaVaveListItem>> ListAllCardItems(const wendrel::actor::PureContextPtr& ctx,
                                                                              bool agent_cards = true);
  zarvo::base::Result<domain::WikiListCardsResp> ListCards(const wendrel::actor::PureContextPtr& ctx,
                                                           const domain::WikiListCardsReq& req);
  zarvo::base::Result<domain::WikiSearchCardContentResp> SearchCardContent(const domain::WikiSearchCardContentReq& req);
  zarvo::base::Result<domain::WikiGetCardHierarchyResp> GetCardHierarchy(const wendrel::actor::PureContextPtr& ctx,
                                                                         const domain::WikiGetCardHierarchyReq& req);

 private:
  zarvo::base::Status CascadeDeleteSchedulerInstances(const wendrel::actor::PureContextPtr& ctx,
                                                      std::string_view scheduler_id);
  CardEffects& Effects() const;

  const Deps deps_;
  std::shared_ptr<CardEffects> no_effects_;
  fileops::FileLockMap locks_;  // one per card id, for create, edit and delete
};

}  // namespace quillnest::project
