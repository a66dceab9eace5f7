// The session's operations for the start-up repair: the sequence counter,
// the synthetic results of unanswered tool calls, the turn records' order
// and uniqueness, the steps of ended turns, the records of orphan steps, the
// active turn and live status, and the stored question, each whole under the
// session lock. What the core does about them (logging, the answer waits,
// saving) is the repair pass's, after the lock is let go.
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/agent/goalrules/workflow_rules.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/errors.h"
#include "pkg/domain/conversation.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::session {

namespace {

// The id rests only on the turn and the tool call: turn "t1" and call "c7" give "reconciled-t1-c7"
// on any run.
constexpr std::string_view kReconciledStepID = "reconciled-{}-{}";
constexpr std::string_view kStepTypeToolResult = "tool_result";

// Terminal as the repair classes states: the lifecycle's terminal states
// and "resumed", which reads as completed.
bool TerminalForRepair(std::string_view state) {
  // The alias is answered before the table is read, so its result does not depend on an entry
  // there.
  if (state == domain::kTurnResumedAlias) return true;
  for (const domain::TurnStateInfo& info : domain::kTurnStates) {
    if (info.state == state) return info.terminal;
  }
  // A state missing from the table counts as not ended, so the steps of such a turn stay open and
  // a question may still be tied to it.
  return false;
}

// The states from which RecoverTurnStatus may pick a turn as active when none is noted. A failed
// turn is not among them; it is only shown in the status.
bool LiveForRepair(std::string_view state) {
  return state == domain::kTurnRunning || state == domain::kTurnWaiting || state == domain::kTurnPaused;
}

// The result points into the list passed in, so it holds only until that list is changed or
// replaced. Callers copy the turn before they apply events to it. Null means no turn has the id;
// with duplicates the first one wins.
const domain::Turn* FindTurnByID(ListRef<domain::Turn> turns, std::string_view id) {
  auto it = std::find_if(turns.begin(), turns.end(), [&](const domain::Turn& t) { return t.ID == id; });
  return it == turns.end() ? nullptr : &*it;
}

// The largest Seq in use anywhere in the session. REQUIRES: session lock.
std::int64_t HighestSeqLocked(const SessionRecord& record) {
  // Starting at 0 means a session without turns, steps or events gives 0, and the callers' "+ 1"
  // then makes 1 the first number. Both step lists are read, the raw one and the record's own, so
  // a number held by just one of them still counts.
  std::int64_t high = 0;
  for (const domain::Turn& t : std::as_const(record).Turns().Turns) high = std::max(high, t.Seq);
  for (const domain::Step& s : record.Raw().Steps) high = std::max(high, s.Seq);
  for (const domain::CompactionEvent& e : record.Raw().CompactionEvents) high = std::max(high, e.Seq);
  for (const domain::Step& s : record.Steps()) high = std::max(high, s.Seq);
  return high;
}

// A lifecycle event made from the record it changes.
domain::TurnLifecycleEvent RepairEventFor(const domain::Turn& record, std::string_view kind, std::string_view state) {
  domain::TurnLifecycleEvent e;
  e.Kind = std::string(kind);
  e.TurnID = record.ID;
  e.State = std::string(state);
  // The event claims the revision that follows the one it was made from: a record at revision 4
  // yields an event for 5. An event therefore has to be made from the current record, not from an
  // old copy.
  e.Revision = record.Revision + 1;
  e.TurnOrder = record.TurnOrder;
  e.StartedAt = record.StartedAt;
  return e;
}

// All three fields are written each time, so an empty argument clears what an earlier state left,
// such as a pause kind on a turn that is no longer paused.
void SetRepairStatus(SessionRecord& record, std::string_view state, std::string_view pause_kind, std::string turn_id) {
  record.Status().State = std::string(state);
  record.Status().PauseKind = std::string(pause_kind);
  record.Status().TurnID = std::move(turn_id);
}

// The reference and its order go together. An order of 0 reads as "not known", and
// RecoverTurnStatus looks it up again when it sees it; an old order left here would be taken for
// the next active turn's.
void ClearActiveForRepair(AgentSession& session) {
  session.SetActiveTurnRef({});
  session.SetActiveTurnOrder(0);
}

// A turn the repair ends hands the messages still queued for it on as user
// turns, not started: left under its id nothing would read them again.
// REQUIRES: session lock.
void HandOnPendingSubmitsLocked(AgentSession& session, DocumentState& doc, const std::string& turn_id) {
  auto& queue = doc.pending_submits;
  auto it = queue.find(turn_id);
  if (it == queue.end()) return;
  // The messages are taken out and the entry is erased before any turn is made, so the iterator is
  // not used while the session changes. A second call for the same turn finds no entry and makes
  // no duplicates.
  std::vector<domain::PendingSubmit> submits = std::move(it->second);
  queue.erase(it);
  for (const domain::TurnInput& input : PendingSubmitsToTurnInputs(submits)) {
    (void)MakeUserTurnLocked(session, input);
  }
}

// Applies `first`; when refused, notes `refused` and abandons the turn with
// `fallback_error` formatted over the refusal. True when `first` held.
// REQUIRES: session lock.
bool ApplyOrAbandonLocked(AgentSession& session, DocumentState& doc, const domain::Turn& record,
                          const domain::TurnLifecycleEvent& first, RepairNote::Kind refused,
                          std::string_view fallback_error, std::vector<RepairNote>& notes) {
  // Only a refusal goes further. When the event holds, the queued messages stay where they are,
  // since a paused turn can still take them; a caller that completes the turn hands them on
  // itself.
  RecordOnlyResult r = session.ApplyTurnLifecycleEventToRecordLocked(record.ID, first);
  if (!r.error) return true;
  notes.push_back(RepairNote{refused, record.ID, r.error->Text()});
  // Made from the same record as the refused event, so it asks for the same next revision.
  domain::TurnLifecycleEvent abandon = RepairEventFor(record, domain::kTurnEventAbandoned, domain::kTurnAbandoned);
  abandon.CompletedAt = session.Now();
  // The format string arrives as a parameter, so it is checked at run time and not while
  // compiling. It is filled with the text of the first refusal.
  abandon.Error = fmt::format(fmt::runtime(fallback_error), r.error->Text());
  RecordOnlyResult fb = session.ApplyTurnLifecycleEventToRecordLocked(record.ID, abandon);
  if (fb.error) notes.push_back(RepairNote{RepairNote::Kind::kAbandonAlsoRejected, record.ID, fb.error->Text()});
  // Done even when the abandon was refused too: the caller lets go of the turn in both cases, so
  // its queue must not stay under the id.
  HandOnPendingSubmitsLocked(session, doc, record.ID);
  return false;
}

}  // namespace

// Sets the counter only when it has no positive value yet. A stored counter is kept even if it
// lags behind the numbers in use; raising it is RaiseNextSeq's part.
void AgentSession::InitNextSeq() {
  std::lock_guard lock(mu_);
  domain::RawSession& raw = record_.Raw();
  if (raw.NextSeq > 0) return;
  raw.NextSeq = HighestSeqLocked(record_) + 1;
}

// Raises the counter past the highest number in use and never lowers it. With 41 as the highest, a
// counter of 30 becomes 42 and the result is true; a counter of 50 stays and the result is false.
bool AgentSession::RaiseNextSeq() {
  std::lock_guard lock(mu_);
  domain::RawSession& raw = record_.Raw();
  const std::int64_t next = HighestSeqLocked(record_) + 1;
  if (raw.NextSeq >= next) return false;
  raw.NextSeq = next;
  return true;
}

// Gives each unanswered tool call of a recorded turn a closed error result, so that calls and
// results pair up again. Calls and results are matched within one turn only, and steps whose turn
// has no record are passed over. True when steps were added, which tells the caller that the
// record changed.
bool AgentSession::ReconcilePersistedOrphans(std::string_view result_text, std::string_view meta) {
  std::lock_guard lock(mu_);
  SessionRecord& record = record_;

  // Indices are kept instead of step copies, grouped by turn, so the step list is walked once and
  // not once for each turn.
  std::map<std::string, std::vector<std::size_t>> by_turn;
  for (std::size_t i = 0; i < record.Steps().size(); ++i) by_turn[record.Steps()[i].TurnID].push_back(i);

  std::vector<domain::Step> added;
  for (const domain::Turn& turn : std::as_const(record).Turns().Turns) {
    auto group = by_turn.find(turn.ID);
    if (group == by_turn.end()) continue;
    std::unordered_set<std::string> answered;
    // All results of the turn are gathered before any call is judged, so a result is found
    // wherever it stands among the turn's steps.
    for (std::size_t i : group->second) {
      for (const domain::ContentBlock& b : record.Steps()[i].Content) {
        if (b.Type == domain::kBlockToolResult) answered.insert(b.ToolUseID);
      }
    }
    for (std::size_t i : group->second) {
      for (const domain::ContentBlock& b : record.Steps()[i].Content) {
        // A call without an id is skipped, because no result could name it.
        if (b.Type != domain::kBlockToolUse || b.ToolUseID.empty() || answered.contains(b.ToolUseID)) continue;
        domain::Step s;
        s.ID = fmt::format(kReconciledStepID, turn.ID, b.ToolUseID);
        s.Role = std::string(domain::kRoleTool);
        s.Type = std::string(kStepTypeToolResult);
        s.Closed = true;
        s.TurnID = turn.ID;
        // The turn's own time is used, not the time of the repair, so the step's time agrees with
        // the turn it belongs to.
        s.Timestamp = turn.Timestamp;
        s.Meta = std::string(meta);
        domain::ContentBlock result;
        result.Type = std::string(domain::kBlockToolResult);
        result.ToolUseID = b.ToolUseID;
        result.Text = std::string(result_text);
        result.IsError = true;
        s.Content.push_back(std::move(result));
        added.push_back(std::move(s));
      }
    }
  }
  // Appended after the walk: the indices above stay valid while it runs.
  for (domain::Step& s : added) {
    // Numbers are drawn in the order of the walk, turn by turn, and come after the steps already
    // there.
    s.Seq = record.AllocSeq();
    record.AppendStep(std::move(s));
  }
  // Moving the steps out leaves the vector's size as it was, so this still tells whether there
  // were any.
  return !added.empty();
}

// Leaves one record for each turn id, puts the records in the order of TurnsBySeq and points the
// head at the active turn. Nothing is written when the list is already so, and the result is then
// false.
bool AgentSession::NormalizeSessionTurns() {
  const std::string active = GetActiveTurnRef();
  std::lock_guard lock(mu_);
  TurnRecords& turns = record_.Turns();
  if (turns.Turns.empty()) return false;

  // With duplicate ids this holds the last index, which does no harm: the sizes then differ and
  // the positions are not compared.
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < turns.Turns.size(); ++i) position[turns.Turns[i].ID] = i;

  std::vector<domain::Turn> kept;
  std::map<std::string, std::size_t> kept_at;
  for (domain::Turn& t : TurnsBySeq(turns.Turns)) {
    auto [it, fresh] = kept_at.emplace(t.ID, kept.size());
    if (fresh) {
      kept.push_back(std::move(t));
      continue;
    }
    domain::Turn& held = kept[it->second];
    // Of two records with one id the higher TurnOrder wins, and on a tie a running one replaces
    // the one held. Orders 3 and 5 keep 5; two records with order 5, the later one running, keep
    // the running one; otherwise the first stays.
    if (t.TurnOrder > held.TurnOrder || (t.TurnOrder == held.TurnOrder && t.State == domain::kTurnRunning)) {
      held = std::move(t);
    }
  }
  // Sorted again because a replacement sits in the slot of the record it replaced, though its own
  // Seq may belong elsewhere.
  kept = TurnsBySeq(kept);

  bool moved = kept.size() != turns.Turns.size();
  for (std::size_t i = 0; i < kept.size() && !moved; ++i) moved = position[kept[i].ID] != i;
  if (!moved) return false;
  turns.Turns = std::move(kept);
  // The last turn is the head unless the active turn is found in the list. Old head indices mean
  // nothing after the reorder, so the head is worked out anew.
  std::int32_t head = static_cast<std::int32_t>(turns.Turns.size()) - 1;
  for (std::size_t i = 0; i < turns.Turns.size() && !active.empty(); ++i) {
    if (turns.Turns[i].ID == active) head = static_cast<std::int32_t>(i);
  }
  turns.ActiveHead = head;
  return true;
}

// Makes the turn orders positive and strictly rising along the list. Orders that already rise are
// kept. The counter for the next order is then moved past the last one, and the index by id is
// filled to match.
bool AgentSession::MigrateTurnOrders() {
  std::lock_guard lock(mu_);
  SessionRecord& record = record_;
  const auto& turns = std::as_const(record).Turns().Turns;
  const std::int64_t old_next = record.Raw().NextTurnOrder;
  if (turns.empty()) {
    // An empty list still needs a usable counter, but setting it is not reported as a change.
    if (old_next <= 0) SetNextTurnOrderLocked(1);
    return false;
  }
  bool changed = false;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const domain::Turn& t = turns[i];
    // A turn without an order falls back on its Seq. For turns with (order, Seq) of (0, 5), (3, 6)
    // and (9, 8) the results are 5, 6 and 9: the second would fall below 5 and so takes 5 + 1.
    const std::int64_t candidate = t.TurnOrder > 0 ? t.TurnOrder : t.Seq;
    const std::int64_t order = candidate > last ? candidate : last + 1;
    if (t.TurnOrder != order) {
      record.MutableTurn(i).TurnOrder = order;
      changed = true;
    }
    last = order;
  }
  // The counter does not go backwards: with 9 as the last order, an old counter of 4 becomes 10,
  // while one of 20 stays 20.
  SetNextTurnOrderLocked(std::max<std::int64_t>(std::max(last, old_next - 1) + 1, 1));
  // Every turn is entered, not just the changed ones, because RecoverTurnStatus reads the active
  // turn's order from this index.
  for (const domain::Turn& t : turns) turn_order_by_id_.InsertOrAssign(t.ID, t.TurnOrder);
  return changed;
}

// A turn that has ended gets no more output, so its open steps are closed here. Steps of live
// turns, and steps whose turn has no record, are left as they are.
bool AgentSession::CloseOpenStepsForTerminalTurns() {
  std::lock_guard lock(mu_);
  SessionRecord& record = record_;
  std::unordered_set<std::string> terminal;
  for (const domain::Turn& t : std::as_const(record).Turns().Turns) {
    if (TerminalForRepair(t.State)) terminal.insert(t.ID);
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

// Works in two stages: it drops turns whose steps are all discarded, then makes a turn record for
// each group of steps whose turn is missing. A group with every tool call answered becomes a
// paused turn that can be resumed; one with an open call becomes an abandoned turn.
Repaired AgentSession::RecoverOrphanTurnSteps() {
  Repaired out;
  std::lock_guard lock(mu_);
  SessionRecord& record = record_;
  const auto& turns = std::as_const(record).Turns().Turns;
  const auto& steps = record.Steps();

  // Taken before any turn is dropped. A dropped turn cannot come back as an orphan anyway, since
  // its steps are all discarded and the grouping below skips those.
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
  if (!with_steps.empty()) {
    std::vector<domain::Turn> kept = turns.ToVector();
    // A turn with no steps at all is kept; only one that has steps, all of them discarded, is
    // removed.
    std::erase_if(kept, [&](const domain::Turn& t) { return with_steps.contains(t.ID) && !with_live.contains(t.ID); });
    out.changed = turns.size() != kept.size();
    if (out.changed) record.Turns().Turns = std::move(kept);
  }

  struct Group {
    std::string turn_id;
    std::vector<const domain::Step*> steps;
    std::int64_t high = 0;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> group_at;
  for (const domain::Step& s : steps) {
    // User steps neither start a group nor count in one, so an id that appears on user steps alone
    // gets no record.
    if (s.TurnID.empty() || present.contains(s.TurnID) || s.Discarded || s.Role == domain::kRoleUser) continue;
    // The map holds indices and not pointers, as the vector may move its groups while it grows.
    // After the sort below the indices no longer fit, and they are not used again.
    auto [it, fresh] = group_at.emplace(s.TurnID, groups.size());
    if (fresh) groups.push_back(Group{s.TurnID, {}, 0});
    Group& g = groups[it->second];
    g.steps.push_back(&s);
    g.high = std::max(g.high, s.Seq);
  }
  if (groups.empty()) return out;
  // Oldest group first, judged by its last step, so the orders handed out below follow the order
  // in which the steps were written.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.high < b.high; });
  const std::string now = Now();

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
        // One call without a result in the group is enough. A result in a discarded step does not
        // count, because such steps never entered the group.
        if (b.Type == domain::kBlockToolUse && !b.ToolUseID.empty() && !results.contains(b.ToolUseID)) complete = false;
      }
    }
    const std::int64_t order = AllocTurnOrderLocked();
    domain::TurnLifecycleEvent e;
    e.TurnID = g.turn_id;
    // There is no earlier record to count on from, so the first revision is 1.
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
    RecordOnlyResult r = ApplyTurnLifecycleEventToRecordLocked(g.turn_id, e);
    if (r.error) {
      out.notes.push_back(RepairNote{RepairNote::Kind::kOrphanRecoveryRejected, g.turn_id, r.error->Text()});
      continue;
    }
    if (r.existed) {
      out.notes.push_back(RepairNote{RepairNote::Kind::kOrphanDuplicate, g.turn_id, {}});
      continue;
    }
    for (std::size_t i = 0; i < turns.size(); ++i) {
      // The new record takes the number of its last step, which gives it a place among the turns
      // when they are ordered by Seq.
      if (turns[i].ID == g.turn_id) record.MutableTurn(i).Seq = g.high;
    }
    // Keeps the counter above every number given to a turn: a group ending at 12 with the counter
    // at 10 moves it to 13.
    if (g.high >= record.Raw().NextSeq) record.Raw().NextSeq = g.high + 1;
    turn_order_by_id_.InsertOrAssign(g.turn_id, order);
    // Looks at the state the record really got. Later groups overwrite earlier ones, so the newest
    // paused turn becomes the active one.
    if (r.turn.State == domain::kTurnPaused) candidate = std::make_pair(g.turn_id, order);
  }

  if (turns.empty()) return out;
  record.SetActiveHead(static_cast<std::int32_t>(turns.size()) - 1);
  if (candidate) {
    SetActiveTurnRef(candidate->first);
    SetRepairStatus(record, domain::kTurnPaused, kPauseRecovery, candidate->first);
    if (candidate->second > 0) SetActiveTurnOrder(candidate->second);
  }
  out.changed = true;
  return out;
}

// Finds the active turn, or picks one, and brings the live status in line with its record. A
// running or waiting turn cannot go on by itself after a start, so it is paused, completed or
// abandoned. A turn that still has its question open is left to RecoverPendingInteraction.
Repaired AgentSession::RecoverTurnStatus() {
  Repaired out;
  std::lock_guard lock(mu_);
  SessionRecord& record = record_;
  const auto& turns = std::as_const(record).Turns().Turns;
  const std::optional<PendingInteraction>& pending = doc_.pending_interaction;

  std::string active = GetActiveTurnRef();
  if (active.empty()) {
    // Searched from the end, so the newest live assistant turn wins. The turn the stored question
    // names is passed over here.
    for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
      if (it->Role != domain::kRoleAssistant || !LiveForRepair(it->State)) continue;
      if (pending && it->ID == pending->TurnID) continue;
      active = it->ID;
      SetActiveTurnRef(active);
      SetActiveTurnOrder(it->TurnOrder);
      record.Status().TurnID = it->ID;
      record.Status().State = it->State;
      break;
    }
  }
  // Nothing to settle. A failed last turn is still shown in the status, but it is not made active.
  if (active.empty()) {
    if (!turns.empty() && turns.back().State == domain::kTurnFailed) {
      record.Status().State = std::string(domain::kTurnFailed);
      record.Status().TurnID = turns.back().ID;
    }
    return out;
  }
  if (GetActiveTurnOrder() == 0) {
    const std::int64_t* order = turn_order_by_id_.Find(active);
    SetActiveTurnOrder(order == nullptr ? 0 : *order);
  }
  if (pending) {
    // A question without a turn id is taken to belong to the last turn, so it protects the active
    // turn only when that is the last one. A question whose turn has ended protects nothing, and
    // the active turn is settled below.
    const domain::Turn* named = pending->TurnID.empty() ? nullptr : FindTurnByID(turns, pending->TurnID);
    const bool live = named == nullptr || !TerminalForRepair(named->State);
    const bool names_active =
        pending->TurnID == active || (pending->TurnID.empty() && !turns.empty() && turns.back().ID == active);
    if (live && names_active) return out;
  }
  const domain::Turn* found = FindTurnByID(turns, active);
  // The reference names a turn that has no record, so there is nothing to apply an event to and
  // only the reference is cleared.
  if (found == nullptr) {
    ClearActiveForRepair(*this);
    out.changed = true;
    return out;
  }
  const domain::Turn turn = *found;  // the record is replaced below
  // Refers to the copy, so it still reads the old state after events have changed the record.
  const std::string& state = turn.State;

  if (state == domain::kTurnPaused) {
    SetRepairStatus(record, domain::kTurnPaused, turn.PauseReason, turn.ID);
    return out;
  }
  // A failed turn stays the active one; only the status is written, with no pause kind.
  if (state == domain::kTurnFailed) {
    SetRepairStatus(record, domain::kTurnFailed, "", turn.ID);
    return out;
  }
  // From here on the active turn is settled anew: paused for recovery,
  // ended or let go.
  out.changed = true;
  if (state == domain::kTurnRunning) {
    domain::TurnLifecycleEvent pause = RepairEventFor(turn, domain::kTurnEventPaused, domain::kTurnPaused);
    pause.PauseReason = std::string(kPauseRecovery);
    if (ApplyOrAbandonLocked(*this, doc_, turn, pause, RepairNote::Kind::kRunningPauseRejected,
                             kErrUnrecoverableRunning, out.notes)) {
      SetRepairStatus(record, domain::kTurnPaused, kPauseRecovery, turn.ID);
    } else {
      ClearActiveForRepair(*this);
      SetRepairStatus(record, domain::kTurnAbandoned, "", turn.ID);
    }
    return out;
  }
  if (state == domain::kTurnWaiting) {
    const std::optional<domain::ActiveWorkflow>& workflow = record.Raw().ActiveWorkflow;
    // A waiting turn with a workflow card has work to come back to, so it is paused. Without one
    // its own work is done, and it is completed below.
    if (workflow && !workflow->MapCardID.empty()) {
      domain::TurnLifecycleEvent pause = RepairEventFor(turn, domain::kTurnEventPaused, domain::kTurnPaused);
      pause.CompletedAt = turn.CompletedAt;
      pause.PauseReason = std::string(kPauseRecovery);
      if (ApplyOrAbandonLocked(*this, doc_, turn, pause, RepairNote::Kind::kWaitingPauseRejected,
                               kErrUnrecoverableWaiting, out.notes)) {
        SetRepairStatus(record, domain::kTurnPaused, kPauseRecovery, turn.ID);
      } else {
        ClearActiveForRepair(*this);
        SetRepairStatus(record, domain::kTurnAbandoned, "", turn.ID);
      }
      return out;
    }
    domain::TurnLifecycleEvent done = RepairEventFor(turn, domain::kTurnEventCompleted, domain::kTurnCompleted);
    // The time already in the record is kept, not the time of the repair.
    done.CompletedAt = turn.CompletedAt;
    if (ApplyOrAbandonLocked(*this, doc_, turn, done, RepairNote::Kind::kWaitingCompleteRejected, kErrFinalizeWaiting,
                             out.notes)) {
      // Needed only when the completion held; after a refusal ApplyOrAbandonLocked has already
      // handed the messages on.
      HandOnPendingSubmitsLocked(*this, doc_, turn.ID);
    }
    ClearActiveForRepair(*this);
    SetRepairStatus(record, "", "", "");
    return out;
  }
  // The turn had ended before, so only the reference to it is stale; its record and the status are
  // not written.
  if (state == domain::kTurnCompleted || state == domain::kTurnCancelled || state == domain::kTurnAbandoned) {
    ClearActiveForRepair(*this);
    return out;
  }
  out.notes.push_back(RepairNote{RepairNote::Kind::kUnknownTurnState, turn.ID, state});
  domain::TurnLifecycleEvent abandon = RepairEventFor(turn, domain::kTurnEventAbandoned, domain::kTurnAbandoned);
  abandon.CompletedAt = Now();
  abandon.Error = fmt::format(kErrUnknownTurnState, zarvo::base::Quote(state));
  RecordOnlyResult r = ApplyTurnLifecycleEventToRecordLocked(turn.ID, abandon);
  if (r.error) out.notes.push_back(RepairNote{RepairNote::Kind::kAbandonRejected, turn.ID, r.error->Text()});
  // Done whether or not the abandon was accepted, since the turn is let go in both cases.
  HandOnPendingSubmitsLocked(*this, doc_, turn.ID);
  ClearActiveForRepair(*this);
  SetRepairStatus(record, domain::kTurnAbandoned, "", turn.ID);
  return out;
}

// Ties the stored question to a turn that can wait for its answer, or drops it. No value means no
// question was stored. Otherwise `reopened` carries the question to wait on, `dropped` says it is
// gone, and `resettle` asks for the turn to be settled again; with the question gone,
// RecoverTurnStatus no longer steps around that turn.
std::optional<RecoveredInteraction> AgentSession::RecoverPendingInteraction() {
  std::lock_guard lock(mu_);
  SessionRecord& record = record_;
  std::optional<PendingInteraction>& pending = doc_.pending_interaction;
  if (!pending) return std::nullopt;
  RecoveredInteraction out;
  const auto& turns = std::as_const(record).Turns().Turns;

  // The turn is looked for in three places: the id in the question, the active turn, and the last
  // turn if it has not ended.
  std::string turn_id = pending->TurnID;
  if (turn_id.empty()) turn_id = GetActiveTurnRef();
  if (turn_id.empty() && !turns.empty() && !TerminalForRepair(turns.back().State)) turn_id = turns.back().ID;
  const domain::Turn* found = turn_id.empty() ? nullptr : FindTurnByID(turns, turn_id);

  if (found == nullptr || TerminalForRepair(found->State)) {
    pending.reset();
    out.dropped = true;
    return out;
  }
  if (pending->Type == goalrules::kWorkflowInteraction && !record.Raw().PendingWorkflowStart) {
    pending.reset();
    out.dropped = true;
    // The turn was left to this step for its question; without it the turn
    // is settled as any other, or it would stay running.
    out.resettle = true;
    return out;
  }
  // A copy, because the events below change the session and the stored question may be reset
  // before the end.
  const PendingInteraction pi = *pending;
  // The question's step may never have been stored. It is then made again from the question's own
  // fields, so that its StepID names a step in the record. A question without a step id needs
  // none.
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
    ApplyStepEventLocked(e);
    out.changed = true;
  }

  // Looked up anew, as applying the step event may have changed the record since the first search.
  const domain::Turn turn = *FindTurnByID(record.Turns().Turns, turn_id);
  // A turn already paused for its question gets no event, so its revision does not grow with each
  // start.
  bool paused = turn.State == domain::kTurnPaused && turn.PauseReason == kPauseInteraction;
  if (!paused) {
    domain::TurnLifecycleEvent pause = RepairEventFor(turn, domain::kTurnEventPaused, domain::kTurnPaused);
    pause.PauseReason = std::string(kPauseInteraction);
    paused = ApplyOrAbandonLocked(*this, doc_, turn, pause, RepairNote::Kind::kInteractionPauseRejected,
                                  kErrInteractionRecovery, out.notes);
    out.changed = true;
  }
  if (paused) {
    SetActiveTurnRef(turn.ID);
    // The order comes from the record as it stands after the pause, not from the copy taken before
    // it.
    SetActiveTurnOrder(FindTurnByID(record.Turns().Turns, turn_id)->TurnOrder);
    SetRepairStatus(record, domain::kTurnPaused, kPauseInteraction, turn.ID);
    out.reopened = pi;
  } else {
    // The question has no turn to wait on: it goes, and no answer is
    // waited for.
    pending.reset();
    out.dropped = true;
    ClearActiveForRepair(*this);
    SetRepairStatus(record, domain::kTurnAbandoned, "", turn.ID);
  }
  return out;
}

}  // namespace quillnest::agent::session
