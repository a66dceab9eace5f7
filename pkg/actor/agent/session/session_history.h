// The conversation history as callers page through it, rewind it, cut it
// at a turn and copy it into another agent: the readers answer from the
// read-only snapshot (never from the live record, so a page can be fetched
// while a turn runs), the writers change the session record under the
// session lock.
//
// Paging counts positions in the session order of turns (TurnsBySeq),
// oldest first. While a clone's older history is still being copied in,
// the readers report that more history exists (CloneSource::MoreHistory).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/session/shared_list.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/session_records.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::session {

class AgentSession;      // agent_session.h
struct SessionSnapshot;  // agent_session.h

// Fixed texts of the history calls.
inline constexpr std::string_view kErrUndoWhileActive = "agent: cannot undo while turn is active";
inline constexpr std::string_view kErrNothingToUndo = "agent: nothing to undo";
inline constexpr std::string_view kErrNoAssistantTurnToUndo = "agent: no assistant turn to undo";
inline constexpr std::string_view kErrUndoNotSaved = "agent: undo not saved: {}";     // %w
inline constexpr std::string_view kErrForkTurnNotFound = "agent: turn {} not found";  // %s
inline constexpr std::string_view kErrSnapshotNotReady = "agent: session snapshot not ready";
inline constexpr std::string_view kErrImportWhileActive = "agent: cannot import while turn is active";

// The call ids.
inline constexpr std::string_view kCallSessionUndo = "session_undo";
inline constexpr std::string_view kCallSessionFork = "session_fork";
inline constexpr std::string_view kCallSessionImport = "session_import";
inline constexpr std::string_view kCallSessionExportRange = "session_export_range";
inline constexpr std::string_view kCallSessionImportTurns = "session_import_turns";
inline constexpr std::string_view kCallSessionSummary = "session_summary";
inline constexpr std::string_view kCallTurnsList = "turns_list";

// Default page sizes and the reconnect window's cap.
inline constexpr std::int32_t kDefaultExportLimit = 20;
inline constexpr std::int32_t kDefaultTurnsListLimit = 20;
inline constexpr std::int32_t kDefaultSummaryTurns = 5;
inline constexpr std::int32_t kReconnectWindowCap = 50;

// Where a clone's history comes from, kept in memory only: armed by the
// first history chunk that names a source since start, done when the final
// chunk arrived. Any thread; its own lock, never held while calling out.
class CloneSource {
 public:
  // Arms the state unless armed already since start.
  void Arm(std::string_view source_actor_id, std::int32_t source_total_turns);
  // The final chunk arrived: no more history is pending.
  void Finish();
  // More history exists: pending, and the source holds more turns than
  // `own_turns`.
  bool MoreHistory(std::size_t own_turns) const;
  std::string SourceActorID() const;

 private:
  mutable std::mutex mu_;
  std::string source_actor_id_;          // guarded by mu_
  std::int32_t source_total_turns_ = 0;  // guarded by mu_
  bool pending_history_ = false;         // guarded by mu_
  bool set_ = false;                     // guarded by mu_
};

// ---- Writers (take the session lock themselves; call them on the owner queue) ----

// Steps the head back over the newest assistant turn at or before it and
// marks the steps of every turn after the new head discarded; the turns
// themselves stay until DropUndoneTurns, once the step logs say so.
// `turn_active`: a turn is running.
struct UndoOutcome {
  domain::Session session;                 // the turns as they stand after the undo
  std::string undone_turn;                 // the assistant turn taken back
  std::vector<std::size_t> step_indices;   // the steps marked discarded
  std::vector<domain::Step> steps_before;  // those steps as they were, to put back
  std::int32_t head_before = -1;
};
zarvo::base::Result<UndoOutcome> UndoSession(AgentSession& session, bool turn_active);
// Puts back what UndoSession changed, when its steps' logs could not be written.
void RevertUndo(AgentSession& session, const UndoOutcome& undo);
// Takes the turns after the head out of the record; returns the closing
// events of their discarded steps, to be published.
std::vector<domain::StepEvent> DropUndoneTurns(AgentSession& session, const UndoOutcome& undo);

// What an import changed, for the caller's follow-up (rebuild, event, save).
struct ImportOutcome {
  std::int32_t accepted = 0;
  std::int32_t head = -1;
  bool steps_replaced = false;      // the request carried Steps: the step folder goes
  bool derive_turn_orders = false;  // no NextTurnOrder given: derive it from the turns
};
// Replaces the turns (and, where the request carries them, the summaries,
// explore results, stored steps and goal) and raises the counters given.
ImportOutcome ImportSession(AgentSession& session, const domain::AgentSessionImportReq& req);

// Puts the request's new turns in front of the session's (imported history
// is older), appends new summaries, explore results and stored steps, and
// raises the counters. Returns the number of turns taken; 0 when the
// request carries no list at all (nothing is changed then).
std::int32_t ImportTurns(AgentSession& session, const domain::AgentSessionImportTurnsReq& req);

// ---- Readers (from a snapshot; null: none yet) ----

zarvo::base::Result<domain::AgentSessionForkResp> ForkSession(const SessionSnapshot* snapshot,
                                                              const domain::AgentSessionForkReq& req,
                                                              std::int64_t next_turn_order);

// `now` stands in for a running turn's missing end time.
domain::AgentSessionExportRangeResp ExportRange(const SessionSnapshot* snapshot,
                                                const domain::AgentSessionExportRangeReq& req, std::int64_t next_seq,
                                                std::int32_t next_idx, std::string_view now);

// The page of a ready snapshot.
domain::AgentSessionSummaryResp SessionSummary(const SessionSnapshot& snapshot,
                                               const domain::AgentSessionSummaryReq& req, const CloneSource& clone);

domain::AgentTurnsListResp TurnsList(const SessionSnapshot* snapshot, const domain::AgentTurnsListReq& req,
                                     const CloneSource& clone);

// How many of the newest turns a reconnecting page needs so that it gets
// every step it has not seen, at most `cap`; `window` when it is up to date.
// `turns` in session order.
std::int32_t ComputeReconnectTurnWindow(ListRef<domain::Turn> turns, const SharedList<domain::Step>& steps,
                                        std::int64_t next_seq, const std::map<std::string, std::int32_t>& known,
                                        std::int32_t window, std::int32_t cap);

}  // namespace quillnest::agent::session
