// Status changes of cards with an expected-status guard, the compare-and-set
// claim of a task card, the dependency check before a card enters "doing",
// and the two follow-ups that finish a workflow map.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/cards/vars.h"
#include "pkg/actor/project/review/review_changeset_carddata.h"
#include "pkg/actor/project/workflowgraph/workflow_frontier.h"
#include "pkg/actor/project/workflows/workflow_calls.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"
#include "wendrel/actor/logger.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zt = zarvo::transport;
namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kDoing = "doing";
constexpr std::string_view kDone = "done";
constexpr std::string_view kFailed = "failed";
// How many rounds of read, edit, save and verify SetStatusLocked makes before it refuses; the
// refusal text names this number.
constexpr int kStatusAttempts = 3;

// Tells whether the key is present, whatever its value; a card without data has no keys.
bool HasDataKey(const cards::CardRecord& card, std::string_view key) {
  return card.Data && card.Data->find(key) != card.Data->end();
}

}  // namespace

std::vector<std::string> WorkflowCalls::UnmetDependencies(const cards::CardRecord& card) {
  std::vector<std::string> deps;
  if (!card.Parent.empty()) {
    // A workflow card's own lock may be held here: the adoption of orphan
    // task cards takes the include-append lock, which creation holds while
    // it waits for a map's lock, so a map's dependencies are read without
    // adopting.
    const workflowgraph::WorkflowTopoGraph graph = card.Type == workflowgraph::kWorkflowCardType
                                                       ? deps_.topology->Load(card.Parent).graph
                                                       : deps_.topology->Reconcile(card.Parent);
    // The card's title is its node id in the parent's graph.
    deps = workflowgraph::TopoDependencies(graph, card.Title);
  } else if (card.Data) {
    auto it = card.Data->find(workflowgraph::kEdgeDependsOn);
    deps = workflowgraph::ToStringSlice(it == card.Data->end() ? nullptr : &it->second);
  }
  std::vector<std::string> unmet;
  for (std::string& id : deps) {
    zb::Result<cards::CardRecord> dep = deps_.store->Get(id);
    // A dependency that cannot be read counts as unmet, so a missing card blocks the move instead
    // of letting it through.
    if (!dep || dep->Status != kDone) unmet.push_back(std::move(id));
  }
  return unmet;
}

// Normalizes the status first, then does the guarded change under the card's title lock. The
// before and after records are filled by the locked part and are complete only on success, so they
// are used only then.
zb::Result<domain::WikiSetStatusResp> WorkflowCalls::SetStatus(const wa::PureContextPtr& ctx,
                                                               const domain::WikiSetStatusReq& req) {
  const std::string status = cards::NormalizeTaskStatus(req.Status);
  // An empty result is how the normalizer reports a status it does not know; an empty request ends
  // here too.
  if (status.empty()) {
    return zb::Fail(WorkflowRefusal(wfmsg::kSetStatus, fmt::format(wfmsg::kStatusUnknown, zb::Quote(req.Status))));
  }
  cards::CardRecord before, after;
  zb::Result<domain::WikiSetStatusResp> resp;
  {
    // Held through the events and the follow-ups, so that they see this save.
    std::lock_guard lock(deps_.store->LockTitle(req.ID));
    resp = SetStatusLocked(ctx, req, status, before, after);
  }
  // This call's own lock is released by now. When a finished task completes its map, though, the
  // map's call runs inside the task's, so the task's lock is still held here.
  if (resp) SyncGateNotice(ctx, &before, &after);
  return resp;
}

// The caller must hold the title lock of req.ID. Each attempt starts again from the store, so the
// guard, the dependency check and the new text are all redone on a retry and never carried over
// from the failed round.
zb::Result<domain::WikiSetStatusResp> WorkflowCalls::SetStatusLocked(const wa::PureContextPtr& ctx,
                                                                     const domain::WikiSetStatusReq& req,
                                                                     const std::string& status,
                                                                     cards::CardRecord& before,
                                                                     cards::CardRecord& after) {
  constexpr std::string_view p = wfmsg::kSetStatus;
  // Describes the latest attempt only: a failed read sets it and a successful one clears it. Two
  // unreadable rounds followed by a mismatch therefore end in the overwritten message, not the
  // verify one.
  std::optional<zb::Error> verify_failure;
  for (int attempt = 1; attempt <= kStatusAttempts; ++attempt) {
    zb::Result<cards::CardRecord> card = deps_.store->Get(req.ID);
    if (!card) return zb::Fail(WorkflowFailure(p, card.error()));
    if (!req.ExpectedStatus.empty() && req.ExpectedStatus != card->Status) {
      return zb::Fail(
          WorkflowRefusal(p, fmt::format(wfmsg::kExpected, zb::Quote(req.ExpectedStatus), zb::Quote(card->Status))));
    }
    // Dependencies matter only on entry to "doing"; a move to any other status, "done" included,
    // skips this check.
    if (status == kDoing) {
      if (std::vector<std::string> unmet = UnmetDependencies(*card); !unmet.empty()) {
        return zb::Fail(
            WorkflowRefusal(p, fmt::format(wfmsg::kDepsNotDone, zb::Quote(req.ID), fmt::join(unmet, ", "))));
      }
    }
    std::string text = workflowgraph::SetCardStatusInRaw(card->Raw, status);
    if (zb::Status st = ValidateCard(req.ID, text); !st) return zb::Fail(WorkflowFailure(p, st.error()));
    text = cards::EnsureCardMeta(req.ID, text, Now().UTC());
    // The evidence list is stored as one JSON string in a single data field. An empty list leaves
    // whatever the field already holds.
    if (!req.Evidence.empty()) {
      zb::Result<std::string> json = zt::MarshalJSON(req.Evidence);
      if (!json) return zb::Fail(WorkflowRefusal(p, fmt::format(wfmsg::kMarshalEvidence, json.error().Text())));
      text = workflowgraph::SetCardDataFieldInRaw(text, kReviewEvidenceKey, *json);
    }
    // A finished task no longer carries its review changeset. Other card types, and tasks moving
    // to other statuses, keep theirs.
    if (status == kDone && card->Type == workflowgraph::kTaskCardType && HasDataKey(*card, kReviewChangesetKey)) {
      text = workflowgraph::RemoveCardDataFieldInRaw(text, kReviewChangesetKey);
    }
    // These copies must be taken before the record is moved into next below, which leaves card's
    // fields unusable.
    const std::string previous = card->Status;
    const std::string parent = card->Parent;
    const std::string type = card->Type;
    before = *card;
    cards::CardRecord next = std::move(*card);
    // Only the text is new; the other fields of next, its status among them, still hold the old
    // values. That is why the result is decoded from the text further down.
    next.Raw = std::move(text);
    // A failed save ends the call at once; only a save that cannot be verified leads to another
    // attempt.
    if (zb::Status st = deps_.store->SaveLocked(next); !st) return zb::Fail(WorkflowFailure(p, st.error()));

    // A writer outside the store may have replaced the file meanwhile: the
    // file itself, not the store's cache, says whether this save stands.
    // The file the save wrote is named by the card's own id.
    zb::Result<std::string> on_disk = ReadFile(next.Title);
    if (!on_disk) {
      verify_failure = on_disk.error();
      continue;
    }
    verify_failure.reset();
    // The comparison is of the whole text, so any outside edit counts as an overwrite, even one
    // that left the status right.
    if (*on_disk != next.Raw) continue;

    after = cards::DecodeCard(next.Title, *on_disk);
    EmitCardChanged(ctx, after);
    // Only a task reaching "done" can finish its map. The follow-up returns nothing, so its
    // failure does not change the answer for the task.
    if (status == kDone && type == workflowgraph::kTaskCardType && !parent.empty()) MaybeAutoCompleteRoot(ctx, parent);
    return domain::WikiSetStatusResp{CardToListItem(after), previous};
  }
  if (verify_failure) return zb::Fail(WorkflowRefusal(p, fmt::format(wfmsg::kVerify, verify_failure->Text())));
  return zb::Fail(WorkflowRefusal(p, fmt::format(wfmsg::kOverwritten, zb::Quote(req.ID), kStatusAttempts)));
}

zb::Result<domain::WikiClaimTaskCardResp> WorkflowCalls::ClaimTaskCard(const wa::PureContextPtr& ctx,
                                                                       const domain::WikiClaimTaskCardReq& req) {
  constexpr std::string_view p = wfmsg::kClaim;
  const std::string status = cards::NormalizeTaskStatus(req.Status);
  if (status.empty()) return zb::Fail(WorkflowRefusal(p, fmt::format(wfmsg::kStatusUnknown, zb::Quote(req.Status))));
  // Without a list the claim would have nothing to compare against, so it is refused before the
  // card is read.
  if (req.ExpectedStatuses.empty()) return zb::Fail(WorkflowRefusal(p, wfmsg::kExpectedRequired));
  std::string previous, parent;
  cards::CardRecord before;
  {
    std::lock_guard lock(deps_.store->LockTitle(req.ID));
    zb::Result<cards::CardRecord> card = deps_.store->Get(req.ID);
    if (!card) return zb::Fail(WorkflowFailure(p, card.error()));
    if (std::find(req.ExpectedStatuses.begin(), req.ExpectedStatuses.end(), card->Status) ==
        req.ExpectedStatuses.end()) {
      return zb::Fail(WorkflowRefusal(
          p, fmt::format(wfmsg::kExpectedOneOf, fmt::join(req.ExpectedStatuses, " "), zb::Quote(card->Status))));
    }
    if (status == kDoing) {
      if (std::vector<std::string> unmet = UnmetDependencies(*card); !unmet.empty()) {
        return zb::Fail(
            WorkflowRefusal(p, fmt::format(wfmsg::kDepsNotDone, zb::Quote(req.ID), fmt::join(unmet, ", "))));
      }
    }
    std::string text = workflowgraph::SetCardStatusInRaw(card->Raw, status);
    if (zb::Status st = ValidateCard(req.ID, text); !st) return zb::Fail(WorkflowFailure(p, st.error()));
    text = cards::EnsureCardMeta(req.ID, text, Now().UTC());
    // Kept outside the locked block because the events and the answer need them after the lock is
    // gone.
    previous = card->Status;
    parent = card->Parent;
    before = *card;
    cards::CardRecord next = std::move(*card);
    next.Raw = std::move(text);
    if (zb::Status st = deps_.store->SaveLocked(next); !st) return zb::Fail(WorkflowFailure(p, st.error()));
  }
  // The claim stands once saved; a card deleted right after it is answered
  // as an error, since there is no card left to work on.
  zb::Result<cards::CardRecord> back = deps_.store->Get(req.ID);
  if (!back) return zb::Fail(WorkflowFailure(p, back.error()));
  // The card was read again without the lock, so it may already show a later change, while the
  // previous status is the one this claim replaced.
  EmitCardChanged(ctx, *back);
  SyncGateNotice(ctx, &before, &*back);
  domain::WikiClaimTaskCardResp resp;
  resp.Card = CardToListItem(*back);
  resp.PreviousStatus = previous;
  resp.Raw = back->Raw;
  // Bindings come from the parent map, so a card without one gets no inputs; if nothing is
  // resolved the field stays unset.
  if (!parent.empty()) {
    if (std::optional<workflowgraph::ValueTable> inputs = ResolveTaskBindings(parent, req.ID)) resp.Inputs = *inputs;
  }
  return resp;
}

// Runs under the lock of the task that just finished and takes the map's lock through SetStatus.
// It cannot set off a further round, since the follow-up there asks for a task card and this one
// is a workflow. Errors are only logged.
void WorkflowCalls::MaybeAutoCompleteRoot(const wa::PureContextPtr& ctx, std::string_view map_id) {
  zb::Result<cards::CardRecord> map = deps_.store->Get(map_id);
  if (!map || map->Type != workflowgraph::kWorkflowCardType) return;
  if (map->Status == kDone || map->Status == kFailed) return;
  // A map with an owner is left open even when all its tasks are done.
  if (!CardDataString(&*map, kOwnerAgentIDKey).empty()) return;
  const std::vector<std::string> tasks = workflowgraph::MapTaskIDs(*deps_.topology, map_id, *map);
  // A map without tasks is not taken as complete.
  if (tasks.empty() || !workflowgraph::AllTaskCardsDone(*deps_.topology, tasks)) return;
  domain::WikiSetStatusReq req;
  req.ID = std::string(map_id);
  req.Status = std::string(kDone);
  zb::Result<domain::WikiSetStatusResp> r = SetStatus(ctx, req);
  if (!r && deps_.logger) {
    deps_.logger->Warn(wfmsg::kLogAutoComplete, {"root", std::string(map_id), "error", r.error().Text()});
  }
}

void WorkflowCalls::MaybeAutoFailRoot(const wa::PureContextPtr& ctx, std::string_view map_id) {
  zb::Result<cards::CardRecord> map = deps_.store->Get(map_id);
  if (!map || map->Type != workflowgraph::kWorkflowCardType) return;
  if (map->Status == kDone || map->Status == kFailed) return;
  const std::vector<std::string> tasks = workflowgraph::MapTaskIDs(*deps_.topology, map_id, *map);
  if (tasks.empty()) return;
  const std::string target(workflowgraph::AllTaskCardsDone(*deps_.topology, tasks) ? kDone : kFailed);
  domain::WikiSetStatusReq req;
  req.ID = std::string(map_id);
  req.Status = target;
  zb::Result<domain::WikiSetStatusResp> r = SetStatus(ctx, req);
  if (!r && deps_.logger) {
    deps_.logger->Warn(wfmsg::kLogAutoFail, {"root", std::string(map_id), "target", target, "error", r.error().Text()});
  }
}

}  // namespace quillnest::project
