// The storage policy in force and the discard of summarised exchanges.
#include "pkg/actor/agent/compaction/storage_discard.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/actor/agent/session/storage.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent::compaction {

namespace {

namespace zb = zarvo::base;

bool IsLive(const domain::Step& step) { return !step.Discarded && !session::IsCompactionStep(step); }

// A discarded step stays in the list as a marker, for the rest of the
// session: it gives back the room its content took, not only the content
// (clear() would keep the blocks' and the text's capacity).
void MarkDiscarded(domain::Step& step) {
  step.Discarded = true;
  std::vector<domain::ContentBlock>().swap(step.Content);
  std::string().swap(step.ReasoningContent);
}

}  // namespace

domain::AgentStorageConfigureResp StoragePolicyInForce(const domain::AgentKindConfig& kind) {
  domain::AgentStorageConfigureResp resp;
  resp.Source = std::string(kind.StoragePolicy ? kStorageSourceKind : kStorageSourceDefault);
  if (kind.StoragePolicy && kind.StoragePolicy->Enabled) {
    resp.StoragePolicy = *kind.StoragePolicy;
  } else {
    resp.StoragePolicy.Enabled = true;
    resp.StoragePolicy.MaxSessionChars = kDefaultMaxSessionChars;
    resp.StoragePolicy.DiscardBatchSize = kDefaultDiscardBatchSize;
  }
  return resp;
}

std::int64_t SessionChars(zarvo::base::ListRef<domain::Step> steps) {
  std::int64_t n = 0;
  for (const domain::Step& s : steps) {
    if (!IsLive(s)) continue;
    n += static_cast<std::int64_t>(s.ReasoningContent.size());
    for (const domain::ContentBlock& b : s.Content) n += static_cast<std::int64_t>(b.Text.size() + b.Input.size());
  }
  return n;
}

std::optional<DiscardableTurnGroup> FindEarliestDiscardableTurnGroup(const session::SessionRecord& rec) {
  const auto& steps = rec.Steps();
  const auto& turns = std::as_const(rec).Turns().Turns;
  // The covered index: a step that no summary holds is never discarded.
  const std::int32_t covered = context::CoveredIndex(steps, rec.Raw().SummarySegments);
  if (covered < 0 || turns.size() < 2 || steps.empty()) return std::nullopt;
  std::map<std::string, std::vector<std::size_t>, std::less<>> live;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (IsLive(steps[i])) live[steps[i].TurnID].push_back(i);
  }
  if (turns.front().Role != "user") return std::nullopt;
  std::int64_t last_assistant = -1;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    auto it = live.find(turns[i].ID);
    if (it == live.end() || it->second.empty()) break;
    if (it->second.back() > static_cast<std::size_t>(covered)) break;
    if (turns[i].Role == "user" && last_assistant >= 0) break;
    if (turns[i].Role == "assistant") last_assistant = static_cast<std::int64_t>(i);
  }
  if (last_assistant <= 0) return std::nullopt;
  DiscardableTurnGroup group;
  for (std::size_t i = 0; i <= static_cast<std::size_t>(last_assistant); ++i) {
    group.turn_indices.push_back(i);
    const std::vector<std::size_t>& idx = live[turns[i].ID];
    group.step_indices.insert(group.step_indices.end(), idx.begin(), idx.end());
  }
  return group;
}

zb::Status DiscardTurnGroup(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                            session::SessionStorage& storage, const DiscardableTurnGroup& group) {
  std::set<std::string, std::less<>> ids;
  // The steps as they were, to put back when the logs cannot be written.
  session::AgentSession::StepReplacements before =
      session.RewriteSteps([&](const session::SessionRecord& rec, const session::DocumentState&) {
        std::vector<std::size_t> compaction_steps;
        for (std::size_t t : group.turn_indices) ids.insert(rec.Turns().Turns.at(t).ID);
        for (std::size_t i = 0; i < rec.Steps().size(); ++i) {
          const domain::Step& s = rec.Steps()[i];
          if (!s.Discarded && session::IsCompactionStep(s) && ids.contains(s.TurnID)) compaction_steps.push_back(i);
        }
        session::AgentSession::StepReplacements discarded;
        for (std::size_t i : group.step_indices) discarded.emplace_back(i, rec.Steps().at(i));
        for (std::size_t i : compaction_steps) discarded.emplace_back(i, rec.Steps().at(i));
        for (auto& [i, step] : discarded) MarkDiscarded(step);
        return discarded;
      });
  // The logs first: a session that lost the turns while the logs still hold
  // their steps would bring them back as orphan turns at the next start.
  std::vector<std::string> written;  // every step the rewritten logs hold
  if (zb::Status st = storage.RewriteStepFilesForSteps(group.step_indices, &written); !st) {
    session.PutBackSteps(std::move(before));
    return st;
  }
  std::vector<std::size_t> indices;
  indices.reserve(before.size());
  for (const auto& [i, _] : before) indices.push_back(i);
  session::AgentSession::DroppedTurns dropped = session.DropLeadingTurns(group.turn_indices.back(), ids, indices);
  // A turn without an id has no log; its steps count as written all the same.
  written.insert(written.end(), dropped.turnless_steps.begin(), dropped.turnless_steps.end());
  std::vector<domain::StepEvent> events;
  for (auto& [step_id, turn_id] : dropped.steps) {
    domain::StepEvent e;
    e.Kind = "step.closed";
    e.StepID = std::move(step_id);
    e.TurnID = std::move(turn_id);
    e.Discarded = true;
    events.push_back(std::move(e));
  }
  // The next save must not append them to the logs once more.
  storage.MarkStepsPersisted(written);
  for (domain::StepEvent& e : events) (void)session.EmitActorStepEvent(ctx, e);
  return {};
}

zb::Result<int> MaybeDiscardForStorage(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                                       session::SessionStorage& storage, const domain::AgentKindConfig& kind) {
  const domain::StoragePolicy policy = StoragePolicyInForce(kind).StoragePolicy;
  if (policy.MaxSessionChars <= 0) return 0;
  int discarded = 0;
  for (;;) {
    const std::optional<std::optional<DiscardableTurnGroup>> group =
        session.Read([&](const session::SessionRecord& rec,
                         const session::DocumentState&) -> std::optional<std::optional<DiscardableTurnGroup>> {
          if (SessionChars(rec.Steps()) <= policy.MaxSessionChars) return std::nullopt;
          return FindEarliestDiscardableTurnGroup(rec);
        });
    if (!group || !*group) break;
    if (zb::Status st = DiscardTurnGroup(ctx, session, storage, **group); !st) {
      ctx->Logger()->Error(kLogDiscardFailed, {"error", st.error().Text()});
      break;
    }
    ++discarded;
  }
  if (discarded > 0) {
    // Once for every group: each snapshot reads the whole session.
    session.RefreshSnapshot();
    if (zb::Status saved = session.Save(ctx); !saved) return zb::Fail(saved.error());
  }
  return discarded;
}

}  // namespace quillnest::agent::compaction
