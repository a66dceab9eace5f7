// The history calls' core: undo, import and history chunks on the record,
// and the fork, export, summary and turn pages from the snapshot.
#include "pkg/actor/agent/session/session_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/step_fold.h"

namespace quillnest::agent::session {

namespace zb = zarvo::base;

namespace {

std::unordered_set<std::string> TurnIDs(ListRef<domain::Turn> turns) {
  std::unordered_set<std::string> ids;
  ids.reserve(turns.size());
  for (const domain::Turn& t : turns) ids.insert(t.ID);
  return ids;
}

// Keeps the order of the list. with_discarded only widens the choice: it adds discarded steps of
// turns outside the set, while discarded steps of turns in the set are taken either way.
std::vector<domain::Step> StepsOfTurns(const SharedList<domain::Step>& steps,
                                       const std::unordered_set<std::string>& turn_ids, bool with_discarded) {
  std::vector<domain::Step> out;
  for (const domain::Step& s : steps) {
    if (turn_ids.contains(s.TurnID) || (with_discarded && s.Discarded)) out.push_back(s);
  }
  return out;
}

std::vector<domain::ExploreResult> ExploreOfTurns(const std::vector<domain::ExploreResult>& results,
                                                  const std::unordered_set<std::string>& turn_ids) {
  std::vector<domain::ExploreResult> out;
  for (const domain::ExploreResult& r : results) {
    if (turn_ids.contains(r.TurnID)) out.push_back(r);
  }
  return out;
}

// The position of `turn_id` in `turns`, or `fallback`.
std::size_t PositionOf(ListRef<domain::Turn> turns, std::string_view turn_id, std::size_t fallback) {
  // Callers that must tell "not found" apart pass turns.size() as the fallback, which no real
  // position can equal.
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (turns[i].ID == turn_id) return i;
  }
  return fallback;
}

// Two segments over the same source range count as the same one, whatever their text: 3 to 9 gives
// "3-9".
std::string SegmentKey(const domain::SummarySegment& s) {
  return fmt::format("{}-{}", s.SourceStartIndex, s.SourceEndIndex);
}

}  // namespace

// ---- CloneSource ----

void CloneSource::Arm(std::string_view source_actor_id, std::int32_t source_total_turns) {
  std::lock_guard lock(mu_);
  // The first call wins. Finish leaves set_ alone, so a later Arm can neither change the source
  // nor reopen the history.
  if (set_) return;
  source_actor_id_ = std::string(source_actor_id);
  source_total_turns_ = source_total_turns;
  pending_history_ = true;
  set_ = true;
}

void CloneSource::Finish() {
  std::lock_guard lock(mu_);
  pending_history_ = false;
}

bool CloneSource::MoreHistory(std::size_t own_turns) const {
  std::lock_guard lock(mu_);
  // With 12 source turns and 5 of its own the clone has more to fetch; with 12 of its own it has
  // not. The test for a positive total comes before the cast, which would make a negative one
  // huge.
  return pending_history_ && source_total_turns_ > 0 && static_cast<std::size_t>(source_total_turns_) > own_turns;
}

std::string CloneSource::SourceActorID() const {
  std::lock_guard lock(mu_);
  return source_actor_id_;
}

// ---- Writers ----

zb::Result<UndoOutcome> UndoSession(AgentSession& session, bool turn_active) {
  // First half of an undo: it moves the head and blanks the steps but leaves the turns in the
  // list. The caller then either takes it back with RevertUndo or completes it with
  // DropUndoneTurns, passing the same outcome.
  if (turn_active) return zb::Fail(std::string(kErrUndoWhileActive));
  std::lock_guard lock(session.Mutex());
  SessionRecord& record = session.Record();
  TurnRecords& s = record.Turns();
  if (s.Turns.empty()) return zb::Fail(std::string(kErrNothingToUndo));
  const auto n = static_cast<std::int32_t>(s.Turns.size());
  // A head beyond the list is brought back to the last turn. A negative head skips the loop and
  // ends in the no-assistant error.
  const std::int32_t start = s.ActiveHead < n ? s.ActiveHead : n - 1;
  for (std::int32_t i = start; i >= 0; --i) {
    if (s.Turns[static_cast<std::size_t>(i)].Role != "assistant") continue;
    UndoOutcome out;
    out.head_before = s.ActiveHead;
    out.undone_turn = s.Turns[static_cast<std::size_t>(i)].ID;
    // With five turns, the head at 4, a user turn at 4 and an assistant turn at 3, i stops at 3:
    // the head becomes 2, turns 3 and 4 are gone, and out.session holds turns 0 to 2. Undoing turn
    // 0 leaves the head at -1.
    s.ActiveHead = i - 1;
    // Everything after the new head goes: the turn taken back and whatever
    // came after it (turns a former undo left beyond the head).
    std::unordered_set<std::string> gone;
    for (std::size_t k = static_cast<std::size_t>(i); k < s.Turns.size(); ++k) gone.insert(s.Turns[k].ID);
    // The steps stay in the list, discarded, so that the positions the
    // summaries count keep their meaning.
    for (std::size_t k = 0; k < record.Steps().size(); ++k) {
      const domain::Step& step = record.Steps()[k];
      // Steps discarded earlier are left out of the outcome, so neither a revert nor the closing
      // events touch them.
      if (step.Discarded || !gone.contains(step.TurnID)) continue;
      out.step_indices.push_back(k);
      // The copy must be taken before the content is cleared below, as it is what RevertUndo
      // writes back.
      out.steps_before.push_back(step);
      domain::Step& discarded = record.MutableStep(k);
      discarded.Discarded = true;
      discarded.Content.clear();
      discarded.ReasoningContent.clear();
    }
    out.session.Turns.assign(s.Turns.begin(), s.Turns.begin() + i);
    out.session.ActiveHead = s.ActiveHead;
    return out;
  }
  return zb::Fail(std::string(kErrNoAssistantTurnToUndo));
}

// Restores by position, so it relies on the step list not having been replaced since UndoSession.
// Putting the head back is enough for the turns because they are still in the list; once
// DropUndoneTurns has run, this could not bring them back.
void RevertUndo(AgentSession& session, const UndoOutcome& undo) {
  std::lock_guard lock(session.Mutex());
  SessionRecord& record = session.Record();
  for (std::size_t k = 0; k < undo.step_indices.size(); ++k) {
    record.MutableStep(undo.step_indices[k]) = undo.steps_before[k];
  }
  record.SetActiveHead(undo.head_before);
}

std::vector<domain::StepEvent> DropUndoneTurns(AgentSession& session, const UndoOutcome& undo) {
  std::vector<domain::StepEvent> events;
  std::lock_guard lock(session.Mutex());
  SessionRecord& record = session.Record();
  ChunkedList<domain::Turn>& turns = record.Turns().Turns;
  // The head is the last turn to keep, so a head of 2 keeps three turns and a head of -1 keeps
  // none.
  const std::size_t keep = static_cast<std::size_t>(std::max(std::as_const(record).Turns().ActiveHead + 1, 0));
  if (keep < turns.size()) turns.Erase(keep, turns.size());
  // One closing event for each step this undo discarded. The steps are still at their recorded
  // positions, since an undo marks them and does not remove them.
  for (std::size_t k : undo.step_indices) {
    const domain::Step& step = record.Steps()[k];
    domain::StepEvent e;
    e.Kind = std::string(domain::kStepClosed);
    e.StepID = step.ID;
    e.TurnID = step.TurnID;
    e.Discarded = true;
    events.push_back(std::move(e));
  }
  return events;
}

// Replaces the session's turns outright, unlike ImportTurns, which merges. The optional parts are
// replaced when the request carries them, even as empty lists, and otherwise stay as they are.
ImportOutcome ImportSession(AgentSession& session, const domain::AgentSessionImportReq& req) {
  ImportOutcome out;
  const auto n = static_cast<std::int32_t>(req.Session.Turns.size());
  // A head outside the list falls back to the last turn: with 4 turns, 9 or -1 becomes 3. Without
  // turns the result is -1.
  const std::int32_t head = req.Session.ActiveHead >= 0 && req.Session.ActiveHead < n ? req.Session.ActiveHead : n - 1;
  std::lock_guard lock(session.Mutex());
  SessionRecord& record = session.Record();
  domain::RawSession& raw = record.Raw();
  record.Turns().Turns = req.Session.Turns;
  record.SetActiveHead(head);
  if (req.SummarySegments) raw.SummarySegments = *req.SummarySegments;
  if (req.ExploreResults) raw.ExploreResults = *req.ExploreResults;
  if (req.Steps) {
    raw.Steps = *req.Steps;
    out.steps_replaced = true;
  }
  if (req.Goal) raw.Goal = req.Goal;
  // A positive counter is taken as given, even if it is lower than the present one; zero or less
  // means the request has none.
  if (req.NextIdx > 0) raw.NextIdx = req.NextIdx;
  if (req.NextSeq > 0) raw.NextSeq = req.NextSeq;
  if (req.NextTurnOrder > 0) {
    // The setter expects the session lock to be held already, as it is here. Without a number, the
    // flag leaves the turn orders for the caller to derive.
    session.SetNextTurnOrderLocked(req.NextTurnOrder);
  } else {
    out.derive_turn_orders = true;
  }
  out.accepted = n;
  out.head = head;
  return out;
}

// Merges a chunk of earlier history. Turns, segments, explore results and steps that are already
// present are skipped, so sending the same chunk twice adds nothing the second time. The result
// counts the new turns alone.
std::int32_t ImportTurns(AgentSession& session, const domain::AgentSessionImportTurnsReq& req) {
  if (req.Turns.empty() && req.Steps.empty() && req.SummarySegments.empty() && req.ExploreResults.empty()) return 0;
  std::lock_guard lock(session.Mutex());
  SessionRecord& record = session.Record();
  domain::RawSession& raw = record.Raw();
  ChunkedList<domain::Turn>& turns = record.Turns().Turns;

  std::unordered_set<std::string> known = TurnIDs(turns);
  std::vector<domain::Turn> taken;
  for (const domain::Turn& t : req.Turns) {
    // The insert both tests and records the ID, so a turn repeated within the request is also
    // taken once.
    if (known.insert(t.ID).second) taken.push_back(t);
  }
  if (!taken.empty()) {
    // The earlier turns go in front: the list is made again.
    std::vector<domain::Turn> all = taken;
    for (const domain::Turn& t : turns) all.push_back(t);
    turns = std::move(all);
  }

  std::unordered_set<std::string> segment_keys;
  for (const domain::SummarySegment& s : raw.SummarySegments) segment_keys.insert(SegmentKey(s));
  for (const domain::SummarySegment& s : req.SummarySegments) {
    if (segment_keys.insert(SegmentKey(s)).second) raw.SummarySegments.push_back(s);
  }

  std::unordered_set<std::string> explored;
  // The turn ID is the key here, so one result for each turn is added at most, and a result
  // already held wins.
  for (const domain::ExploreResult& r : raw.ExploreResults) explored.insert(r.TurnID);
  for (const domain::ExploreResult& r : req.ExploreResults) {
    if (explored.insert(r.TurnID).second) raw.ExploreResults.push_back(r);
  }

  std::unordered_set<std::string> step_ids;
  for (const domain::Step& s : record.Steps()) step_ids.insert(s.ID);
  for (const domain::Step& s : req.Steps) {
    // New steps go to the end, so the positions of those already held do not move.
    if (step_ids.insert(s.ID).second) raw.Steps.push_back(s);
  }

  // From here the counters can rise but not fall. Each must end above every number just taken in,
  // or a later turn or step could get one that is in use: with NextSeq at 40, an imported turn
  // with Seq 44 moves it to 45.
  std::int64_t next_turn_order = raw.NextTurnOrder;
  if (req.NextSeq > 0 && req.NextSeq > raw.NextSeq) raw.NextSeq = req.NextSeq;
  if (req.NextTurnOrder > 0 && req.NextTurnOrder > next_turn_order) next_turn_order = req.NextTurnOrder;
  for (const domain::Turn& t : taken) {
    raw.NextSeq = std::max(raw.NextSeq, t.Seq + 1);
    next_turn_order = std::max(next_turn_order, t.TurnOrder + 1);
  }
  for (const domain::Step& s : req.Steps) raw.NextSeq = std::max(raw.NextSeq, s.Seq + 1);
  if (req.NextIdx > 0 && req.NextIdx > raw.NextIdx) raw.NextIdx = req.NextIdx;
  // The turn order is worked out in a local and handed over through the session's setter, and only
  // if it changed.
  if (next_turn_order != raw.NextTurnOrder) session.SetNextTurnOrderLocked(next_turn_order);
  return static_cast<std::int32_t>(taken.size());
}

// ---- Readers ----

zb::Result<domain::AgentSessionForkResp> ForkSession(const SessionSnapshot* snapshot,
                                                     const domain::AgentSessionForkReq& req,
                                                     std::int64_t next_turn_order) {
  // Without a snapshot the fork is empty, not an error; an AtTurnID that is not in the list is an
  // error.
  domain::AgentSessionForkResp resp;
  if (!snapshot) return resp;
  const auto& turns = snapshot->turns();
  std::int64_t cut = 0;
  if (!req.AtTurnID.empty()) {
    const std::size_t at = PositionOf(turns, req.AtTurnID, turns.size());
    if (at == turns.size()) return zb::Fail(fmt::format(kErrForkTurnNotFound, req.AtTurnID));
    cut = static_cast<std::int64_t>(at);
  } else {
    // Without a turn to cut at, the fork ends at the active head, or at the last turn when the
    // head is negative.
    cut = snapshot->active_head >= 0 ? snapshot->active_head : static_cast<std::int64_t>(turns.size()) - 1;
  }
  if (cut < 0 || cut >= static_cast<std::int64_t>(turns.size())) return resp;

  // The turn at the cut is kept, hence the + 1: a cut at 2 gives turns 0 to 2 and makes 2 the new
  // head.
  resp.Session.Turns.assign(turns.begin(), turns.begin() + cut + 1);
  resp.Session.ActiveHead = static_cast<std::int32_t>(cut);
  const std::unordered_set<std::string> kept = TurnIDs(resp.Session.Turns);
  // Discarded steps come along even from turns that are cut off, because the summary segments
  // count positions in the step list.
  resp.Steps = StepsOfTurns(snapshot->steps, kept, /*with_discarded=*/true);
  for (const domain::SummarySegment& s : snapshot->summary_segments) {
    // A segment that reaches past the copied steps would summarize content the fork lacks. With 20
    // steps copied, an end of 18 stays and one of 25 goes; an end of 0 is kept in every case.
    if (s.SourceEndIndex == 0 || static_cast<std::size_t>(std::max(s.SourceEndIndex, 0)) <= resp.Steps.size()) {
      resp.SummarySegments.push_back(s);
    }
  }
  resp.ExploreResults = ExploreOfTurns(snapshot->explore_results, kept);
  resp.Goal = snapshot->goal;
  // The counters are copied without being set back to the cut, so new numbers in the fork start
  // above those it inherited.
  resp.NextIdx = snapshot->next_idx;
  resp.NextSeq = snapshot->next_seq;
  resp.NextTurnOrder = next_turn_order;
  return resp;
}

domain::AgentSessionExportRangeResp ExportRange(const SessionSnapshot* snapshot,
                                                const domain::AgentSessionExportRangeReq& req, std::int64_t next_seq,
                                                std::int32_t next_idx, std::string_view now) {
  domain::AgentSessionExportRangeResp resp;
  if (!snapshot) return resp;
  // Paging runs backwards over the ordered turns: n is the end of the page, not included. With 50
  // turns, a limit of 10 and a BeforeTurnID at position 30, the page is 20 to 29 and the turn at
  // 20 becomes the next BeforeTurnID. An unknown BeforeTurnID gives the newest page.
  const std::vector<domain::Turn> ordered = TurnsBySeq(snapshot->turns());
  const auto total = static_cast<std::int64_t>(ordered.size());
  const std::int64_t n = req.BeforeTurnID.empty()
                             ? total
                             : static_cast<std::int64_t>(PositionOf(ordered, req.BeforeTurnID, ordered.size()));
  const std::int64_t limit = req.Limit > 0 ? req.Limit : kDefaultExportLimit;
  const std::int64_t first = std::max<std::int64_t>(0, n - limit);
  resp.Turns.assign(ordered.begin() + first, ordered.begin() + n);
  resp.HasMore = n - limit > 0;
  if (!resp.Turns.empty()) resp.NextBeforeTurnID = resp.Turns.front().ID;
  // The running turn is not yet in the list, so it is added to the newest page, shown as
  // completed. This comes after NextBeforeTurnID is set, so that the cursor names a stored turn;
  // TotalTurns leaves it out.
  if (req.BeforeTurnID.empty() && !snapshot->turn_status.Turn.ID.empty()) {
    domain::Turn running = snapshot->turn_status.Turn;
    running.State = "completed";
    if (running.CompletedAt.empty())
      running.CompletedAt = running.Timestamp.empty() ? std::string(now) : running.Timestamp;
    resp.Turns.push_back(std::move(running));
  }
  if (resp.Turns.empty()) return domain::AgentSessionExportRangeResp{};

  const std::unordered_set<std::string> ids = TurnIDs(resp.Turns);
  // Steps of undone turns belong to no listed turn, so no page would pick them up by ID. They
  // travel with the oldest page, where HasMore is false.
  resp.Steps = StepsOfTurns(snapshot->steps, ids, /*with_discarded=*/!resp.HasMore);
  resp.SummarySegments = snapshot->summary_segments;
  resp.ExploreResults = ExploreOfTurns(snapshot->explore_results, ids);
  resp.TotalTurns = static_cast<std::int32_t>(total);
  resp.NextSeq = next_seq;
  resp.NextIdx = next_idx;
  return resp;
}

std::int32_t ComputeReconnectTurnWindow(ListRef<domain::Turn> turns, const SharedList<domain::Step>& steps,
                                        std::int64_t next_seq, const std::map<std::string, std::int32_t>& known,
                                        std::int32_t window, std::int32_t cap) {
  std::int64_t max_known = 0;
  for (const auto& [id, seq] : known) max_known = std::max<std::int64_t>(max_known, seq);
  // A highest known number of 0 gives nothing to compare with, and one at next_seq - 1 means the
  // client is up to date; both keep the window as it is.
  if (max_known == 0 || max_known >= next_seq - 1) return window;
  std::unordered_set<std::string> unseen;
  for (const domain::Step& s : steps) {
    if (s.Seq > max_known && s.Seq < next_seq) unseen.insert(s.TurnID);
  }
  if (unseen.empty()) return window;
  const auto count = static_cast<std::int32_t>(turns.size());
  if (count == 0) return window;
  std::size_t found = 0;
  std::int32_t size = 0;
  // Walks from the newest turn back until the turns of all unseen steps are covered. Of 10 turns,
  // with unseen steps in those at 7 and 9, it stops at j = 7 and returns 3. If some are not found,
  // the result is the turn count or the cap, whichever is smaller.
  for (std::int32_t j = count - 1; j >= 0; --j) {
    if (count - j > cap) break;
    size = count - j;
    if (unseen.contains(turns[static_cast<std::size_t>(j)].ID) && ++found == unseen.size()) return size;
  }
  return size;
}

domain::AgentSessionSummaryResp SessionSummary(const SessionSnapshot& snapshot,
                                               const domain::AgentSessionSummaryReq& req, const CloneSource& clone) {
  domain::AgentSessionSummaryResp resp;
  const std::vector<domain::Turn> ordered = TurnsBySeq(snapshot.turns());
  const auto count = static_cast<std::int64_t>(ordered.size());
  const bool more = clone.MoreHistory(ordered.size());
  const bool by_seqs = !req.KnownStepEventSeqs.empty();
  std::int64_t first = 0;
  std::int64_t end = count;
  // Two ways to choose the turns: a page from Offset, counted from the start of the ordered list,
  // or else a window over its end.
  if (req.Offset > 0 || req.Limit > 0) {
    const std::int64_t size = req.Limit > 0 ? req.Limit : kDefaultSummaryTurns;
    const std::int64_t page_end = static_cast<std::int64_t>(req.Offset) + size;
    first = std::min<std::int64_t>(req.Offset, count);
    // Keeps the range valid when the offset lies past the end: with 40 turns and an offset of 60,
    // first and end are both 40 and the page is empty.
    end = std::max(first, std::min(page_end, count));
    resp.HasMoreHistory = count > page_end || req.Offset > 0 || more;
  } else {
    std::int32_t window = req.MaxTurns > 0 ? req.MaxTurns : kDefaultSummaryTurns;
    if (by_seqs) {
      // The computed size can be smaller than the window, so the larger of the two is taken; a
      // reconnect widens the window but does not narrow it.
      window = std::max(window, ComputeReconnectTurnWindow(ordered, snapshot.steps, snapshot.next_seq,
                                                           req.KnownStepEventSeqs, window, kReconnectWindowCap));
    }
    first = count > window ? count - window : 0;
    resp.HasMoreHistory = count > window || more;
  }
  resp.Turns.assign(ordered.begin() + first, ordered.begin() + end);
  resp.TotalTurns = static_cast<std::int32_t>(count);
  resp.AgentState = snapshot.status_state;
  resp.NextSeq = snapshot.next_seq;
  resp.Goal = snapshot.goal;
  resp.HasDiscardedSteps =
      std::any_of(snapshot.steps.begin(), snapshot.steps.end(), [](const domain::Step& s) { return s.Discarded; });
  if (!snapshot.turn_status.Turn.ID.empty()) resp.ActiveTurn = snapshot.turn_status;
  resp.ExploreResults = snapshot.explore_results;

  std::unordered_set<std::string> ids = TurnIDs(resp.Turns);
  // The active turn may lie outside the chosen turns; without its ID here its steps would be left
  // out of the response.
  if (!resp.ActiveTurn.Turn.ID.empty()) ids.insert(resp.ActiveTurn.Turn.ID);
  resp.Steps = StepsOfTurns(snapshot.steps, ids, /*with_discarded=*/false);

  if (by_seqs) {
    for (const domain::Step& s : resp.Steps) {
      auto it = req.KnownStepEventSeqs.find(s.ID);
      // A step is missing if the client does not know it or knows it at a lower Seq. Known at 12
      // and now at 15, it is sent again; this comparison takes precedence over KnownStepIDs.
      if (it == req.KnownStepEventSeqs.end() || it->second < s.Seq) resp.MissingSteps.push_back(s);
    }
    for (const auto& [id, events] : snapshot.open_step_events) {
      resp.OpenStepEvents.insert(resp.OpenStepEvents.end(), events.begin(), events.end());
    }
    // The events were gathered step by step, so they are sorted into one sequence; equal numbers
    // keep the order in which they were gathered.
    std::stable_sort(resp.OpenStepEvents.begin(), resp.OpenStepEvents.end(),
                     [](const domain::StepEvent& a, const domain::StepEvent& b) { return a.EventSeq < b.EventSeq; });
  } else if (!req.KnownStepIDs.empty()) {
    const std::unordered_set<std::string> known(req.KnownStepIDs.begin(), req.KnownStepIDs.end());
    for (const domain::Step& s : resp.Steps) {
      // By ID alone, a known step that has changed since does not count as missing.
      if (!known.contains(s.ID)) resp.MissingSteps.push_back(s);
    }
  }
  return resp;
}

domain::AgentTurnsListResp TurnsList(const SessionSnapshot* snapshot, const domain::AgentTurnsListReq& req,
                                     const CloneSource& clone) {
  domain::AgentTurnsListResp resp;
  if (!snapshot || snapshot->turns().empty()) return resp;
  const std::vector<domain::Turn> ordered = TurnsBySeq(snapshot->turns());
  const auto count = static_cast<std::int64_t>(ordered.size());
  const std::int64_t limit = req.Limit > 0 ? req.Limit : kDefaultTurnsListLimit;
  std::int64_t n = count;
  if (!req.BeforeTurnID.empty()) {
    n = static_cast<std::int64_t>(PositionOf(ordered, req.BeforeTurnID, ordered.size()));
    // An unknown BeforeTurnID gives no turns here, unlike in ExportRange; HasMore then says
    // whether the history exceeds one page.
    if (n == count) {
      resp.HasMore = count > limit;
      return resp;
    }
  }
  const std::int64_t first = std::max<std::int64_t>(0, n - limit);
  resp.Turns.assign(ordered.begin() + first, ordered.begin() + n);
  // On the oldest page held here, a clone whose source history is still pending reports more. With
  // 25 turns, a limit of 10 and n at 12, first is 2, so there is more in any case.
  resp.HasMore = first > 0 || clone.MoreHistory(ordered.size());
  resp.Steps = StepsOfTurns(snapshot->steps, TurnIDs(resp.Turns), /*with_discarded=*/false);
  return resp;
}

}  // namespace quillnest::agent::session
