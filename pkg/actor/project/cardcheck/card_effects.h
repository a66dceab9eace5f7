// What a card write sets in motion beyond the store: keeping scheduled
// cards registered, task cards inside their workflow map, the maps'
// topology graphs and template-run records in step, and checking a
// worker's outputs against a task card's contract. The card calls invoke
// these after a successful write or before a delete; each default does
// nothing, so a project without the workflow services still edits cards.
//
// The calls run on the card call's thread with the call's context; an
// implementation takes its own locks and reports nothing back except where
// a result is declared.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/cardcheck/card_validation.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

class CardEffects {
 public:
  virtual ~CardEffects();

  // After a create or an edit of `id` whose text is `text`: registers or
  // unregisters a "scheduler:" card with the scheduler and (un)binds its
  // agent.
  virtual void SyncSchedulerCard(const wendrel::actor::PureContextPtr&, std::string_view /*id*/,
                                 std::string_view /*text*/) {}
  // After a create: puts a new task card into its map's scope.
  virtual void HealTaskCardMapMembership(const wendrel::actor::PureContextPtr&, const cards::CardRecord&) {}
  // After an edit: releases the agent an edited scheduler card no longer
  // names.
  virtual void MaybeUnbindOldSchedulerAgent(const wendrel::actor::PureContextPtr&, std::string_view /*old_text*/,
                                            std::string_view /*new_text*/) {}
  // After an edit: the card's node in its parent map's topology takes the
  // card's status and tags.
  virtual void SyncCardMirrorToTopo(const wendrel::actor::PureContextPtr&, std::string_view /*id*/) {}
  // Before a "scheduler:" card is deleted: unbinds its agent and cancels
  // its running fire.
  virtual void ApplySchedulerUnbind(const wendrel::actor::PureContextPtr&, std::string_view /*id*/,
                                    std::string_view /*text*/) {}
  virtual void CancelSchedulerCardRun(const wendrel::actor::PureContextPtr&, const cards::CardRecord&) {}
  // After a delete: drops the card's node from its parent map's topology.
  virtual void RemoveCardNodeFromTopo(const wendrel::actor::PureContextPtr&, std::string_view /*parent*/,
                                      std::string_view /*id*/) {}
  // After a scheduler card's instance maps are deleted.
  virtual zarvo::base::Status RemoveTemplateRunsByInstance(const std::vector<std::string>& /*map_ids*/) { return {}; }
  // After a write that may have moved a card's status: a create (`before`
  // null), an edit, or a delete (`after` null). A workflow gate that began
  // or stopped waiting for the user shows or takes back its notice. Called
  // with no card lock held.
  virtual void SyncGateNotice(const wendrel::actor::PureContextPtr&, const cards::CardRecord* /*before*/,
                              const cards::CardRecord* /*after*/) {}
  // The breaches of the card's output contract; none without a contract.
  // The default checks the contract itself.
  virtual CardValidationErrors ValidateOutputsAgainstContract(const cards::CardRecord& card,
                                                              const std::map<std::string, zarvo::schema::Any>& outputs);
};
using CardEffectsPtr = std::shared_ptr<CardEffects>;

}  // namespace quillnest::project
