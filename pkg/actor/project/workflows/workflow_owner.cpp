// Owner binding: the agent that runs a workflow map, or works a task card,
// stamped into the card's data block, and its removal when the agent is
// deleted.
#include <mutex>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/domain/gen/events.h"
#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/workflows/workflow_calls.h"
#include "zarvo/base/text.h"
#include "wendrel/actor/logger.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// The owner as written: a text value, else "".
std::string OwnerOf(const cards::CardRecord& card) {
  if (!card.Data) return {};
  auto it = card.Data->find(kOwnerAgentIDKey);
  if (it == card.Data->end() || it->second.kind != cards::DataValue::Kind::kString) return {};
  return it->second.text;
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Drops every line that is only "ownerAgentId:" between optional blanks or
// tabs, with its line end.
std::string DropEmptyOwnerLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool has_end = nl != std::string_view::npos;
    const std::size_t stop = has_end ? nl + 1 : text.size();
    std::string_view line = text.substr(pos, (has_end ? nl : text.size()) - pos);
    std::string_view body = line;
    if (body.ends_with('\r')) body.remove_suffix(1);
    std::size_t i = 0;
    while (i < body.size() && IsBlankOrTab(body[i])) ++i;
    bool drop = false;
    if (has_end && body.substr(i).starts_with(kOwnerAgentIDKey) && body.size() > i + kOwnerAgentIDKey.size() &&
        body[i + kOwnerAgentIDKey.size()] == ':') {
      std::size_t j = i + kOwnerAgentIDKey.size() + 1;
      while (j < body.size() && IsBlankOrTab(body[j])) ++j;
      drop = j == body.size();
    }
    if (!drop) out.append(text.substr(pos, stop - pos));
    pos = stop;
  }
  return out;
}

}  // namespace

zb::Result<domain::WikiSetMapOwnerResp> WorkflowCalls::SetMapOwner(const wa::PureContextPtr& ctx,
                                                                   const domain::WikiSetMapOwnerReq& req) {
  constexpr std::string_view p = wfmsg::kSetOwner;
  if (req.MapID.empty()) return zb::Fail(WorkflowRefusal(p, wfmsg::kMapIDRequired));
  if (req.OwnerActorID.empty()) return zb::Fail(WorkflowRefusal(p, wfmsg::kOwnerRequired));
  std::string previous;
  cards::CardRecord saved;
  {
    // The single-binding check and the save under one lock: of two agents
    // binding one map at once, the second sees the first one's owner.
    std::lock_guard lock(deps_.store->LockTitle(req.MapID));
    zb::Result<cards::CardRecord> card = deps_.store->Get(req.MapID);
    if (!card) return zb::Fail(WorkflowFailure(p, card.error()));
    if (card->Type != workflowgraph::kWorkflowCardType && card->Type != workflowgraph::kTaskCardType) {
      return zb::Fail(
          WorkflowRefusal(p, fmt::format(wfmsg::kNotMapOrTask, zb::Quote(req.MapID), zb::Quote(card->Type))));
    }
    previous = OwnerOf(*card);
    if (card->Type == workflowgraph::kWorkflowCardType && !previous.empty() && previous != req.OwnerActorID) {
      return zb::Fail(WorkflowRefusal(p, fmt::format(wfmsg::kAlreadyBound, zb::Quote(req.MapID), zb::Quote(previous))));
    }
    std::string text = workflowgraph::SetKeyInDataBlock(card->Raw, kOwnerAgentIDKey, req.OwnerActorID);
    if (zb::Status st = ValidateCard(req.MapID, text); !st) return zb::Fail(WorkflowFailure(p, st.error()));
    text = cards::EnsureCardMeta(req.MapID, text, Now().UTC());
    saved = std::move(*card);
    saved.Raw = std::move(text);
    if (zb::Status st = deps_.store->SaveLocked(saved); !st) return zb::Fail(WorkflowFailure(p, st.error()));
  }
  domain::WikiSetMapOwnerResp resp;
  resp.PreviousOwnerActorID = previous;
  // A card deleted right after the binding answers the text that was saved.
  if (zb::Result<cards::CardRecord> back = deps_.store->Get(req.MapID)) {
    if (ctx) (void)ctx->EmitEvent(kEventCardChanged, domain::WikiCardChangedEvent{back->Title, back->Modified});
    resp.Card = CardToListItem(*back);
  } else {
    resp.Card = CardToListItem(cards::DecodeCard(req.MapID, saved.Raw));
  }
  return resp;
}

bool WorkflowCalls::UnbindMapOwner(std::string_view card_id) {
  const std::string id(card_id);
  // Held from the read to the save: a claim or binding saved in between
  // would otherwise be undone, and the task handed out twice.
  std::lock_guard lock(deps_.store->LockTitle(id));
  zb::Result<cards::CardRecord> card = deps_.store->Get(card_id);
  if (!card) return false;
  std::string text = DropEmptyOwnerLines(workflowgraph::SetKeyInDataBlock(card->Raw, kOwnerAgentIDKey, ""));
  text = cards::EnsureCardMeta(card_id, text, Now().UTC());
  if (zb::Status st = ValidateCard(card_id, text); !st) {
    if (deps_.logger) deps_.logger->Warn(wfmsg::kLogUnbindValidation, {"card", id, "error", st.error().Text()});
    return false;
  }
  cards::CardRecord next = std::move(*card);
  next.Raw = std::move(text);
  if (zb::Status st = deps_.store->SaveLocked(next); !st) {
    if (deps_.logger) deps_.logger->Warn(wfmsg::kLogUnbindSave, {"card", id, "error", st.error().Text()});
    return false;
  }
  return true;
}

zb::Status WorkflowCalls::UnbindAgent(const wa::PureContextPtr& ctx, const domain::ProjectWikiUnbindAgentReq& req) {
  constexpr std::string_view p = wfmsg::kUnbind;
  if (req.AgentActorID.empty()) return zb::Fail(WorkflowRefusal(p, wfmsg::kAgentRequired));
  zb::Result<std::vector<cards::CardRecord>> all = deps_.store->List();
  if (!all) return zb::Fail(WorkflowFailure(p, all.error()));
  for (const cards::CardRecord& c : *all) {
    if (OwnerOf(c) != req.AgentActorID) continue;
    if (!UnbindMapOwner(c.Title)) continue;
    if (zb::Result<cards::CardRecord> back = deps_.store->Get(c.Title); back && ctx) {
      (void)ctx->EmitEvent(kEventCardChanged, domain::WikiCardChangedEvent{back->Title, back->Modified});
    }
    MaybeAutoFailRoot(ctx, c.Title);
    if (deps_.logger) deps_.logger->Info(wfmsg::kLogUnbound, {"card", c.Title, "agent", req.AgentActorID});
  }
  return {};
}

}  // namespace quillnest::project
