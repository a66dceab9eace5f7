// The start-up repair pass.
#include "pkg/actor/agent/core/repair.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/step_rebuild.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/conversation.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"

namespace quillnest::agent {
namespace {

using session::AgentSession;
using session::SessionRecord;

// The interaction types whose answer waits recovery restores.
constexpr std::string_view kAskUser = "ask_user";
constexpr std::string_view kPermission = "permission";
constexpr std::string_view kGoalSubmit = "goal_submit";
constexpr std::string_view kWorkflowStart = "workflow_start";
constexpr std::string_view kGoalCardSubmit = "goal_card_submit";
constexpr std::string_view kTaskCardID = "cardId";
constexpr std::string_view kTaskInterpretedGoal = "interpretedGoal";

constexpr std::string_view kReconciledStepID = "reconciled-{}-{}";
constexpr std::string_view kStepTypeToolResult = "tool_result";

// Terminal as recovery classes states: the lifecycle's terminal states and
// "resumed", which reads as completed.
bool Terminal(std::string_view state) {
  if (state == domain::kTurnResumedAlias) return true;
  for (const domain::TurnStateInfo& info : domain::kTurnStates) {
    if (info.state == state) return info.terminal;
  }
  return false;
}

bool Live(std::string_view state) {
  return state == domain::kTurnRunning || state == domain::kTurnWaiting || state == domain::kTurnPaused;
}

const domain::Turn* FindTurn(zarvo::base::ListRef<domain::Turn> turns, std::string_view id) {
  auto it = std::find_if(turns.begin(), turns.end(), [&](const domain::Turn& t) { return t.ID == id; });
  return it == turns.end() ? nullptr : &*it;
}

// The largest Seq in use anywhere in the session. REQUIRES: session lock.
std::int64_t HighestSeqLocked(const SessionRecord& record) {
  std::int64_t high = 0;
  for (const domain::Turn& t : std::as_const(record).Turns().Turns) high = std::max(high, t.Seq);
  for (const domain::Step& s : record.Raw().Steps) high = std::max(high, s.Seq);
  for (const domain::CompactionEvent& e : record.Raw().CompactionEvents) high = std::max(high, e.Seq);
  for (const domain::Step& s : record.Steps()) high = std::max(high, s.Seq);
  return high;
}

// A lifecycle event made from the record it changes.
domain::TurnLifecycleEvent EventFor(const domain::Turn& record, std::string_view kind, std::string_view state) {
  domain::TurnLifecycleEvent e;
  e.Kind = std::string(kind);
  e.TurnID = record.ID;
  e.State = std::string(state);
  e.Revision = record.Revision + 1;
  e.TurnOrder = record.TurnOrder;
  e.StartedAt = record.StartedAt;
  return e;
}

void SetStatus(SessionRecord& record, std::string_view state, std::string_view pause_kind, std::string turn_id) {
  record.Status().State = std::string(state);
  record.Status().PauseKind = std::string(pause_kind);
  record.Status().TurnID = std::move(turn_id);
}

void ClearActive(AgentSession& session) {
  session.SetActiveTurnRef({});
  session.SetActiveTurnOrder(0);
}

// A turn the pass ends hands the messages still queued for it on as user
// turns, not started: left under its id nothing would read them again.
// REQUIRES: session lock.
void HandOnPendingSubmitsLocked(AgentSession& session, const std::string& turn_id) {
  auto& queue = session.Document().pending_submits;
  auto it = queue.find(turn_id);
  if (it == queue.end()) return;
  std::vector<domain::PendingSubmit> submits = std::move(it->second);
  queue.erase(it);
  for (const domain::TurnInput& input : session::PendingSubmitsToTurnInputs(submits)) {
    (void)session::MakeUserTurnLocked(session, input);
  }
}

// Applies `first`; when refused, logs `warning` and abandons the turn with
// `fallback_error` formatted over the refusal. True when `first` held.
// REQUIRES: session lock.
bool ApplyOrAbandonLocked(const wendrel::actor::ContextPtr& ctx, AgentSession& session, const domain::Turn& record,
                          const domain::TurnLifecycleEvent& first, std::string_view warning,
                          std::string_view fallback_error) {
  session::RecordOnlyResult r = session.ApplyTurnLifecycleEventToRecordLocked(record.ID, first);
  if (!r.error) return true;
  ctx->Logger()->Warn(warning, {"turn", record.ID, "error", r.error->Text()});
  domain::TurnLifecycleEvent abandon = EventFor(record, domain::kTurnEventAbandoned, domain::kTurnAbandoned);
  abandon.CompletedAt = session.Now();
  abandon.Error = fmt::format(fmt::runtime(fallback_error), r.error->Text());
  session::RecordOnlyResult fb = session.ApplyTurnLifecycleEventToRecordLocked(record.ID, abandon);
  if (fb.error) ctx->Logger()->Warn(kLogAbandonAlsoRejected, {"turn", record.ID, "error", fb.error->Text()});
  HandOnPendingSubmitsLocked(session, record.ID);
  return false;
}

}  // namespace

void RepairBeforeRegistration(AgentCore& core) {
  if (core.Child()) return;
  InitNextSeq(core);
  (void)ReconcilePersistedOrphans(core);
}

RestoredWaits RepairLoadedSession(const wendrel::actor::ContextPtr& ctx, AgentCore& core, bool mounts_changed) {
  RestoredWaits waits;
  if (core.Child()) return waits;
  // Every operation runs even when an earlier one of its group asked for a
  // save already.
  bool save = NormalizeSessionTurns(core);
  save = MigrateTurnOrders(core) || save;
  if (save || mounts_changed) (void)core.SaveDocument(ctx);

  save = session::RebuildSteps(core.Session(), core.Storage());
  save = RaiseNextSeq(core) || save;
  save = ReconcilePersistedOrphans(core) || save;
  if (save) (void)core.SaveDocument(ctx);

  save = CloseOpenStepsForTerminalTurns(core);
  save = RecoverOrphanTurnSteps(ctx, core) || save;
  if (save) (void)core.SaveDocument(ctx);

  save = RecoverTurnStatus(ctx, core);
  save = RecoverPendingInteraction(ctx, core, &waits) || save;
  if (save) (void)core.SaveDocument(ctx);
  return waits;
}

void InitNextSeq(AgentCore& core) {
  AgentSession& session = core.Session();
  std::lock_guard lock(session.Mutex());
  domain::RawSession& raw = session.Record().Raw();
  if (raw.NextSeq > 0) return;
  raw.NextSeq = HighestSeqLocked(session.Record()) + 1;
}

bool RaiseNextSeq(AgentCore& core) {
  AgentSession& session = core.Session();
  std::lock_guard lock(session.Mutex());
  domain::RawSession& raw = session.Record().Raw();
  const std::int64_t next = HighestSeqLocked(session.Record()) + 1;
  if (raw.NextSeq >= next) return false;
  raw.NextSeq = next;
  return true;
}

bool ReconcilePersistedOrphans(AgentCore& core) {
  AgentSession& session = core.Session();
  const std::string meta = fmt::format("agent|{}|{}", core.ActorID(), core.ActorID().empty() ? "" : core.DisplayName());
  std::lock_guard lock(session.Mutex());
  SessionRecord& record = session.Record();

  std::map<std::string, std::vector<std::size_t>> by_turn;
  for (std::size_t i = 0; i < record.Steps().size(); ++i) by_turn[record.Steps()[i].TurnID].push_back(i);

  std::vector<domain::Step> added;
  for (const domain::Turn& turn : std::as_const(record).Turns().Turns) {
    auto group = by_turn.find(turn.ID);
    if (group == by_turn.end()) continue;
    std::unordered_set<std::string> answered;
    for (std::size_t i : group->second) {
      for (const domain::ContentBlock& b : record.Steps()[i].Content) {
        if (b.Type == domain::kBlockToolResult) answered.insert(b.ToolUseID);
      }
    }
    for (std::size_t i : group->second) {
      for (const domain::ContentBlock& b : record.Steps()[i].Content) {
        if (b.Type != domain::kBlockToolUse || b.ToolUseID.empty() || answered.contains(b.ToolUseID)) continue;
        domain::Step s;
        s.ID = fmt::format(kReconciledStepID, turn.ID, b.ToolUseID);
        s.Role = std::string(domain::kRoleTool);
        s.Type = std::string(kStepTypeToolResult);
        s.Closed = true;
        s.TurnID = turn.ID;
        s.Timestamp = turn.Timestamp;
        s.Meta = meta;
        domain::ContentBlock result;
        result.Type = std::string(domain::kBlockToolResult);
        result.ToolUseID = b.ToolUseID;
        result.Text = std::string(turn::kTextOrphanToolResult);
        result.IsError = true;
        s.Content.push_back(std::move(result));
        added.push_back(std::move(s));
      }
    }
  }
  // Appended after the walk: the indices above stay valid while it runs.
  for (domain::Step& s : added) {
    s.Seq = record.AllocSeq();
    record.AppendStep(std::move(s));
  }
  return !added.empty();
}

bool NormalizeSessionTurns(AgentCore& core) {
  AgentSession& session = core.Session();
  const std::string active = session.GetActiveTurnRef();
  std::lock_guard lock(session.Mutex());
  session::TurnRecords& turns = session.Record().Turns();
  if (turns.Turns.empty()) return false;

  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < turns.Turns.size(); ++i) position[turns.Turns[i].ID] = i;

  std::vector<domain::Turn> kept;
  std::map<std::string, std::size_t> kept_at;
  for (domain::Turn& t : session::TurnsBySeq(turns.Turns)) {
    auto [it, fresh] = kept_at.emplace(t.ID, kept.size());
    if (fresh) {
      kept.push_back(std::move(t));
      continue;
    }
    domain::Turn& held = kept[it->second];
    if (t.TurnOrder > held.TurnOrder || (t.TurnOrder == held.TurnOrder && t.State == domain::kTurnRunning)) {
      held = std::move(t);
    }
  }
  kept = session::TurnsBySeq(kept);

  bool moved = kept.size() != turns.Turns.size();
  for (std::size_t i = 0; i < kept.size() && !moved; ++i) moved = position[kept[i].ID] != i;
  if (!moved) return false;
  turns.Turns = std::move(kept);
  std::int32_t head = static_cast<std::int32_t>(turns.Turns.size()) - 1;
  for (std::size_t i = 0; i < turns.Turns.size() && !active.empty(); ++i) {
    if (turns.Turns[i].ID == active) head = static_cast<std::int32_t>(i);
  }
  turns.ActiveHead = head;
  return true;
}

bool MigrateTurnOrders(AgentCore& core) {
  AgentSession& session = core.Session();
  std::lock_guard lock(session.Mutex());
  SessionRecord& record = session.Record();
  const auto& turns = std::as_const(record).Turns().Turns;
  const std::int64_t old_next = record.Raw().NextTurnOrder;
  if (turns.empty()) {
    if (old_next <= 0) session.SetNextTurnOrderLocked(1);
    return false;
  }
  bool changed = false;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const domain::Turn& t = turns[i];
    const std::int64_t candidate = t.TurnOrder > 0 ? t.TurnOrder : t.Seq;
    const std::int64_t order = candidate > last ? candidate : last + 1;
    if (t.TurnOrder != order) {
      record.MutableTurn(i).TurnOrder = order;
      changed = true;
    }
    last = order;
  }
  session.SetNextTurnOrderLocked(std::max<std::int64_t>(std::max(last, old_next - 1) + 1, 1));
  std::map<std::string, std::int64_t>& index = session.TurnOrderByIDLocked();
  for (const domain::Turn& t : turns) index[t.ID] = t.TurnOrder;
  return changed;
}

bool CloseOpenStepsForTerminalTurns(AgentCore& core) {
  AgentSession& session = core.Session();
  std::lock_guard lock(session.Mutex());
  SessionRecord& record = session.Record();
  std::unordered_set<std::string> terminal;
  for (const domain::Turn& t : std::as_const(record).Turns().Turns) {
    if (Terminal(t.State)) terminal.insert(t.ID);
  }
  bool changed = false;
  for (std::size_t i = 0; i < record.Steps().size(); ++i) {
    const domain::Step& s = record.Steps()[i];
    if (s.Closed || !terminal.contains(s.TurnID)) continue;
    record.MutableStep(i).Closed = true;
    changed = true;
  }
  return changed;
}

bool RecoverOrphanTurnSteps(const wendrel::actor::ContextPtr& ctx, AgentCore& core) {
  AgentSession& session = core.Session();
  std::lock_guard lock(session.Mutex());
  SessionRecord& record = session.Record();
  const auto& turns = std::as_const(record).Turns().Turns;
  const auto& steps = record.Steps();

  std::unordered_set<std::string> present;
  for (const domain::Turn& t : turns) present.insert(t.ID);
  std::unordered_set<std::string> with_steps;
  std::unordered_set<std::string> with_live;
  for (const domain::Step& s : steps) {
    if (s.TurnID.empty()) continue;
    with_steps.insert(s.TurnID);
    if (!s.Discarded) with_live.insert(s.TurnID);
  }

  // A turn whose whole history was discarded goes.
  bool changed = false;
  if (!with_steps.empty()) {
    std::vector<domain::Turn> kept = turns.ToVector();
    std::erase_if(kept, [&](const domain::Turn& t) { return with_steps.contains(t.ID) && !with_live.contains(t.ID); });
    changed = turns.size() != kept.size();
    if (changed) record.Turns().Turns = std::move(kept);
  }

  struct Group {
    std::string turn_id;
    std::vector<const domain::Step*> steps;
    std::int64_t high = 0;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> group_at;
  for (const domain::Step& s : steps) {
    if (s.TurnID.empty() || present.contains(s.TurnID) || s.Discarded || s.Role == domain::kRoleUser) continue;
    auto [it, fresh] = group_at.emplace(s.TurnID, groups.size());
    if (fresh) groups.push_back(Group{s.TurnID, {}, 0});
    Group& g = groups[it->second];
    g.steps.push_back(&s);
    g.high = std::max(g.high, s.Seq);
  }
  if (groups.empty()) return changed;
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.high < b.high; });
  const std::string now = session.Now();

  std::optional<std::pair<std::string, std::int64_t>> candidate;
  for (const Group& g : groups) {
    std::unordered_set<std::string> results;
    for (const domain::Step* s : g.steps) {
      for (const domain::ContentBlock& b : s->Content) {
        if (b.Type == domain::kBlockToolResult) results.insert(b.ToolUseID);
      }
    }
    bool complete = true;
    for (const domain::Step* s : g.steps) {
      for (const domain::ContentBlock& b : s->Content) {
        if (b.Type == domain::kBlockToolUse && !b.ToolUseID.empty() && !results.contains(b.ToolUseID)) complete = false;
      }
    }
    const std::int64_t order = session.AllocTurnOrderLocked();
    domain::TurnLifecycleEvent e;
    e.TurnID = g.turn_id;
    e.Revision = 1;
    e.TurnOrder = order;
    e.StartedAt = now;
    if (complete) {
      e.Kind = std::string(domain::kTurnEventPaused);
      e.State = std::string(domain::kTurnPaused);
      e.PauseReason = std::string(kPauseRecovery);
    } else {
      e.Kind = std::string(domain::kTurnEventAbandoned);
      e.State = std::string(domain::kTurnAbandoned);
      e.CompletedAt = now;
      e.Error = fmt::format(kErrOrphanIncomplete, g.turn_id);
    }
    session::RecordOnlyResult r = session.ApplyTurnLifecycleEventToRecordLocked(g.turn_id, e);
    if (r.error) {
      ctx->Logger()->Warn(kLogOrphanRecoveryRejected, {"turn", g.turn_id, "error", r.error->Text()});
      continue;
    }
    if (r.existed) {
      ctx->Logger()->Warn(kLogOrphanDuplicate, {"turn", g.turn_id});
      continue;
    }
    for (std::size_t i = 0; i < turns.size(); ++i) {
      if (turns[i].ID == g.turn_id) record.MutableTurn(i).Seq = g.high;
    }
    if (g.high >= record.Raw().NextSeq) record.Raw().NextSeq = g.high + 1;
    session.TurnOrderByIDLocked()[g.turn_id] = order;
    if (r.turn.State == domain::kTurnPaused) candidate = std::make_pair(g.turn_id, order);
  }

  if (turns.empty()) return changed;
  record.SetActiveHead(static_cast<std::int32_t>(turns.size()) - 1);
  if (candidate) {
    session.SetActiveTurnRef(candidate->first);
    SetStatus(record, domain::kTurnPaused, kPauseRecovery, candidate->first);
    if (candidate->second > 0) session.SetActiveTurnOrder(candidate->second);
  }
  return true;
}

bool RecoverTurnStatus(const wendrel::actor::ContextPtr& ctx, AgentCore& core) {
  AgentSession& session = core.Session();
  std::lock_guard lock(session.Mutex());
  SessionRecord& record = session.Record();
  const auto& turns = std::as_const(record).Turns().Turns;
  const std::optional<session::PendingInteraction>& pending = session.Document().pending_interaction;

  std::string active = session.GetActiveTurnRef();
  if (active.empty()) {
    for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
      if (it->Role != domain::kRoleAssistant || !Live(it->State)) continue;
      if (pending && it->ID == pending->TurnID) continue;
      active = it->ID;
      session.SetActiveTurnRef(active);
      session.SetActiveTurnOrder(it->TurnOrder);
      record.Status().TurnID = it->ID;
      record.Status().State = it->State;
      break;
    }
  }
  if (active.empty()) {
    if (!turns.empty() && turns.back().State == domain::kTurnFailed) {
      record.Status().State = std::string(domain::kTurnFailed);
      record.Status().TurnID = turns.back().ID;
    }
    return false;
  }
  if (session.GetActiveTurnOrder() == 0) {
    const auto& index = session.TurnOrderByIDLocked();
    auto it = index.find(active);
    session.SetActiveTurnOrder(it == index.end() ? 0 : it->second);
  }
  if (pending) {
    const domain::Turn* named = pending->TurnID.empty() ? nullptr : FindTurn(turns, pending->TurnID);
    const bool live = named == nullptr || !Terminal(named->State);
    const bool names_active =
        pending->TurnID == active || (pending->TurnID.empty() && !turns.empty() && turns.back().ID == active);
    if (live && names_active) return false;
  }
  const domain::Turn* found = FindTurn(turns, active);
  if (found == nullptr) {
    ClearActive(session);
    return true;
  }
  const domain::Turn turn = *found;  // the record is replaced below
  const std::string& state = turn.State;

  if (state == domain::kTurnPaused) {
    SetStatus(record, domain::kTurnPaused, turn.PauseReason, turn.ID);
    return false;
  }
  if (state == domain::kTurnFailed) {
    SetStatus(record, domain::kTurnFailed, "", turn.ID);
    return false;
  }
  if (state == domain::kTurnRunning) {
    domain::TurnLifecycleEvent pause = EventFor(turn, domain::kTurnEventPaused, domain::kTurnPaused);
    pause.PauseReason = std::string(kPauseRecovery);
    if (ApplyOrAbandonLocked(ctx, session, turn, pause, kLogRecoverRunningRejected, kErrUnrecoverableRunning)) {
      SetStatus(record, domain::kTurnPaused, kPauseRecovery, turn.ID);
    } else {
      ClearActive(session);
      SetStatus(record, domain::kTurnAbandoned, "", turn.ID);
    }
    return true;
  }
  if (state == domain::kTurnWaiting) {
    const std::optional<domain::ActiveWorkflow>& workflow = record.Raw().ActiveWorkflow;
    if (workflow && !workflow->MapCardID.empty()) {
      domain::TurnLifecycleEvent pause = EventFor(turn, domain::kTurnEventPaused, domain::kTurnPaused);
      pause.CompletedAt = turn.CompletedAt;
      pause.PauseReason = std::string(kPauseRecovery);
      if (ApplyOrAbandonLocked(ctx, session, turn, pause, kLogRecoverWaitingPauseRejected, kErrUnrecoverableWaiting)) {
        SetStatus(record, domain::kTurnPaused, kPauseRecovery, turn.ID);
      } else {
        ClearActive(session);
        SetStatus(record, domain::kTurnAbandoned, "", turn.ID);
      }
      return true;
    }
    domain::TurnLifecycleEvent done = EventFor(turn, domain::kTurnEventCompleted, domain::kTurnCompleted);
    done.CompletedAt = turn.CompletedAt;
    if (ApplyOrAbandonLocked(ctx, session, turn, done, kLogRecoverWaitingCompleteRejected, kErrFinalizeWaiting)) {
      HandOnPendingSubmitsLocked(session, turn.ID);
    }
    ClearActive(session);
    SetStatus(record, "", "", "");
    return true;
  }
  if (state == domain::kTurnCompleted || state == domain::kTurnCancelled || state == domain::kTurnAbandoned) {
    ClearActive(session);
    return true;
  }
  ctx->Logger()->Warn(kLogUnknownTurnState, {"turn", turn.ID, "state", state});
  domain::TurnLifecycleEvent abandon = EventFor(turn, domain::kTurnEventAbandoned, domain::kTurnAbandoned);
  abandon.CompletedAt = session.Now();
  abandon.Error = fmt::format(kErrUnknownTurnState, zarvo::base::Quote(state));
  session::RecordOnlyResult r = session.ApplyTurnLifecycleEventToRecordLocked(turn.ID, abandon);
  if (r.error) ctx->Logger()->Warn(kLogAbandonRejected, {"turn", turn.ID, "error", r.error->Text()});
  HandOnPendingSubmitsLocked(session, turn.ID);
  ClearActive(session);
  SetStatus(record, domain::kTurnAbandoned, "", turn.ID);
  return true;
}

bool RecoverPendingInteraction(const wendrel::actor::ContextPtr& ctx, AgentCore& core, RestoredWaits* waits) {
  AgentSession& session = core.Session();
  bool write_now = false;
  bool resettle = false;
  bool changed = false;
  bool ask_user = false;
  bool approval = false;
  RestoredWaits restored;
  {
    std::lock_guard lock(session.Mutex());
    SessionRecord& record = session.Record();
    std::optional<session::PendingInteraction>& pending = session.Document().pending_interaction;
    if (!pending) return false;
    const auto& turns = std::as_const(record).Turns().Turns;

    std::string turn_id = pending->TurnID;
    if (turn_id.empty()) turn_id = session.GetActiveTurnRef();
    if (turn_id.empty() && !turns.empty() && !Terminal(turns.back().State)) turn_id = turns.back().ID;
    const domain::Turn* found = turn_id.empty() ? nullptr : FindTurn(turns, turn_id);

    if (found == nullptr || Terminal(found->State)) {
      pending.reset();
      write_now = true;
    } else if (pending->Type == kWorkflowStart && !record.Raw().PendingWorkflowStart) {
      pending.reset();
      write_now = true;
      // The turn was left to this step for its question; without it the
      // turn is settled as any other, or it would stay running.
      resettle = true;
    } else {
      const session::PendingInteraction pi = *pending;
      if (pi.Type == kAskUser) {
        ask_user = true;
      } else if (pi.Type == kPermission) {
        approval = true;
      } else if (pi.Type == kGoalSubmit) {
        restored.goal_submit_pending = true;
        restored.goal_submit_request_id = pi.RequestID;
      } else if (pi.Type == kWorkflowStart) {
        restored.workflow_start_pending = true;
        restored.workflow_start_request_id = pi.RequestID;
      } else if (pi.Type == kGoalCardSubmit) {
        restored.goal_card_submit_pending = true;
        restored.goal_card_submit_request_id = pi.RequestID;
        const auto text = [&](std::string_view key) {
          auto it = pi.Task.find(std::string(key));
          const std::string* s = it == pi.Task.end() ? nullptr : it->second.Get<std::string>();
          return s ? *s : std::string();
        };
        if (std::string card = text(kTaskCardID); !card.empty()) {
          restored.goal_card_proposal = RecoveredCardProposal{std::move(card), text(kTaskInterpretedGoal)};
        }
      }

      if (!pi.StepID.empty() && std::none_of(record.Steps().begin(), record.Steps().end(),
                                             [&](const domain::Step& s) { return s.ID == pi.StepID; })) {
        domain::StepEvent e;
        e.Kind = std::string(domain::kStepInteractionRequested);
        e.StepID = pi.StepID;
        e.TurnID = turn_id;
        e.InteractionType = pi.Type;
        e.RequestID = pi.RequestID;
        e.Task = pi.Task;
        e.Seq = record.AllocSeq();
        session.ApplyStepEventLocked(e);
        changed = true;
      }

      const domain::Turn turn = *FindTurn(record.Turns().Turns, turn_id);
      bool paused = turn.State == domain::kTurnPaused && turn.PauseReason == kPauseInteraction;
      if (!paused) {
        domain::TurnLifecycleEvent pause = EventFor(turn, domain::kTurnEventPaused, domain::kTurnPaused);
        pause.PauseReason = std::string(kPauseInteraction);
        paused =
            ApplyOrAbandonLocked(ctx, session, turn, pause, kLogRecoverInteractionRejected, kErrInteractionRecovery);
        changed = true;
      }
      if (paused) {
        session.SetActiveTurnRef(turn.ID);
        session.SetActiveTurnOrder(FindTurn(record.Turns().Turns, turn_id)->TurnOrder);
        SetStatus(record, domain::kTurnPaused, kPauseInteraction, turn.ID);
      } else {
        // The question has no turn to wait on: it goes, and no answer is
        // waited for.
        pending.reset();
        write_now = true;
        ask_user = approval = false;
        restored = RestoredWaits{};
        ClearActive(session);
        SetStatus(record, domain::kTurnAbandoned, "", turn.ID);
      }
    }
  }
  if (ask_user) core.PendingAskUser().store(true);
  if (approval) core.PendingApproval().store(true);
  if (waits != nullptr) *waits = std::move(restored);
  if (resettle) (void)RecoverTurnStatus(ctx, core);
  if (write_now) {
    (void)core.SaveDocument(ctx);
    return true;
  }
  return changed;
}

}  // namespace quillnest::agent
