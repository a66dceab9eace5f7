// The agent's session record in memory: the turn records, the raw session
// data with its counters, the step list (the display account of the session)
// with one chat message per step, and the live turn status.
//
// Every change to the step list is a step event applied by ApplyStepEvent,
// so the step list, the messages made from it, the step files and the
// read-only snapshot agree. The record has no lock of its own: its owner (the agent)
// holds one session lock over the record, its pending submits and the live
// status, and calls every method here with that lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/session/message_list.h"
#include "pkg/actor/agent/session/shared_list.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "zarvo/base/flat_string_map.h"

namespace quillnest::agent::session {

// The live turn status: the turn that runs now or ran last.
struct LiveTurnStatus {
  std::string State;
  std::string PauseKind;
  domain::ModelUnit Unit;
  std::string TurnID;
  std::optional<domain::UsageData> Usage;
  std::optional<domain::TurnContextBudgetPayload> ContextBudget;
  int StartStepCount = 0;
  std::string StartedAt;
  // The turn on its way to running: from its scheduled "internal_start_turn"
  // (or a deferral of it), or from being made the active turn, until its run
  // has published its engine, found itself stale, or the start failed. No
  // engine shows it meanwhile, and a message in that gap must neither start
  // a second turn beside it nor take it for a paused one.
  std::string StartingTurn;
};

// The running summary of an explorer child, which follows the streamed text.
struct ExplorerSummary {
  std::string SummaryText;
  bool ProgressDirty = false;
};

// What applying a step event reads besides the record.
struct StepEnv {
  std::string now;  // the current time as RFC 3339 text with fractional seconds
  std::string actor_id;
  std::string display_name;
  // Advances the mounted memory graph by a token count; empty without one.
  std::function<void(std::int64_t tokens)> tick_tokens;
  // Set while the agent runs as an explorer child.
  ExplorerSummary* explorer = nullptr;
};

// What the read-only turn status reads besides the record.
struct TurnStatusInputs {
  std::string turn_id;          // may be empty
  std::int64_t turn_order = 0;  // may be 0
  std::string active_turn_ref;  // the active turn reference
  std::int64_t active_turn_order = 0;
  std::int32_t engine_event_seq = 0;  // the running engine's step-event counter; 0 without one
  bool plan_pending_approval = false;
  std::string plan_task;
  std::optional<domain::TurnPlanApprovalRequestedPayload> plan_approval;
};

// The sender tag of a step event that carries none.
std::string DeriveStepMeta(const domain::StepEvent& event, std::string_view actor_id, std::string_view display_name);

// The chat message that stands for a step at index `idx` of the step list.
domain::ChatMessage StepMessage(const domain::Step& step, std::int32_t idx);

// A closed display step made from a chat message.
domain::Step ChatMessageToStep(std::string_view turn_id, const domain::ChatMessage& message);

// Whether a step is a compaction step: a "text" step holding a "compaction" block.
bool IsCompactionStep(const domain::Step& step);

// The turn records as the agent holds them: the fields of domain::Session
// (the form they are stored and sent in), the turns in chunks that the
// snapshots share (see ChunkedList), so that handing them out copies no
// turn and a change copies only the chunk of the turn it changes.
struct TurnRecords {
  ChunkedList<domain::Turn> Turns;
  std::int32_t ActiveHead = 0;

  TurnRecords() = default;
  explicit TurnRecords(domain::Session session);
  // The records as one domain::Session (a copy of every turn).
  domain::Session ToSession() const;
};

// The turn records as handed out: never change, shared by every copy.
struct SharedTurnRecords {
  SharedList<domain::Turn> Turns;
  std::int32_t ActiveHead = 0;

  // The records as one domain::Session (a copy of every turn).
  domain::Session ToSession() const;
};

class SessionRecord {
 public:
  // The turn records. Every call of the changeable form counts as a change
  // of all of them (TurnsVersion advances), whether or not the caller then
  // writes; read through the const form where nothing changes, and change
  // one turn or the head through the narrow forms below, which count as a
  // change of that turn or of the head alone.
  TurnRecords& Turns() {
    whole_changed_at_ = ++turns_version_;
    return turns_;
  }
  const TurnRecords& Turns() const { return turns_; }
  // The turn records as they are now, sharing the record's chunks: the
  // record's next change to a turn writes to a copy of that turn's chunk.
  // A snapshot holds the records this way instead of a copy of them; the
  // value handed out never changes.
  SharedTurnRecords SharedTurns() const { return SharedTurnRecords{turns_.Turns.Share(), turns_.ActiveHead}; }
  // Appends a turn record.
  void AppendTurn(domain::Turn turn);
  // The turn record at `index` for a change in place. REQUIRES: index <
  // Turns().Turns.size().
  domain::Turn& MutableTurn(std::size_t index);
  // Removes the first `count` turn records (all of them when there are
  // fewer). Counts as a change of the index alone: the turns kept are as
  // they were, so a reader that encoded them keeps what it has.
  void EraseLeadingTurns(std::size_t count);
  // Moves the session head; setting the head it has changes nothing.
  void SetActiveHead(std::int32_t head);
  // Advances whenever the turn records may have changed. A reader that keeps
  // a copy or an encoding of them and finds the version it kept skips the
  // work: nothing changed since. Starts at 0; guarded as the record is.
  std::uint64_t TurnsVersion() const { return turns_version_; }
  // What changed in the turn records after version `since`: the indices of
  // the turns changed, ascending, and whether the index of the session (its
  // list of turn ids or its head) changed. None when the changeable Turns()
  // was called since, or `since` is not a version handed out: then a reader
  // takes the whole list again.
  struct TurnChanges {
    std::vector<std::size_t> turns;
    bool index = false;
  };
  std::optional<TurnChanges> TurnChangesSince(std::uint64_t since) const;
  domain::RawSession& Raw() { return raw_; }
  const domain::RawSession& Raw() const { return raw_; }
  LiveTurnStatus& Status() { return status_; }
  const LiveTurnStatus& Status() const { return status_; }

  // The step list, for reading in place; Share() hands it out whole.
  const ChunkedList<domain::Step>& Steps() const { return steps_; }
  // What PackHistory replaced, by the address of each chunk replaced.
  struct PackedHistory {
    SharedList<domain::Step>::ChunkMap steps;
    SharedList<domain::Turn>::ChunkMap turns;
    bool empty() const { return steps.empty() && turns.empty(); }
  };
  // Packs the full chunks of the steps and of the turn records not packed
  // yet, and moves those packed while the session worked into storage made
  // now (PackAtRest, packed_chunk.h), for a session that sits unread: they
  // read the same, and a change to one of their items copies its chunk back
  // as it would a shared one. Nothing counts as changed.
  PackedHistory PackHistory();
  // Packs, while the session works, the full chunks whose steps are all
  // closed and whose turns have all ended: they are rarely changed again,
  // and a request reads them only through what was compiled from them
  // (request::StepMessageMemo) and their items' outlines. Nothing counts
  // as changed; what was replaced, as PackHistory gives it.
  PackedHistory PackSettled();
  // Replaces the whole step list.
  void ReplaceSteps(std::vector<domain::Step> steps);
  // Changes whenever the step list is replaced as a whole; steps are only
  // appended between two changes.
  std::uint64_t StepsGeneration() const { return steps_generation_; }

  // The next step sequence number: a stored 0 is read as 1, the number is
  // handed out and the counter advances by one.
  std::int64_t AllocSeq();

  // Appends a step (no check for a repeated id).
  void AppendStep(domain::Step step);
  // The step at `index` for a change in place (its id stays). REQUIRES:
  // index < Steps().size().
  domain::Step& MutableStep(std::size_t index);
  // The step list for a snapshot: its own chunks, shared; a step changed
  // afterwards is written to a copy of its chunk.
  SharedList<domain::Step> PublishSteps() const { return steps_.Share(); }
  // One chat message per step, same index, as the steps are now: the list
  // shares the steps' chunks (as PublishSteps) and makes each message when
  // it is read, so the session's content is held once, in its steps.
  MessageList Messages() const { return MessageList(steps_.Share()); }

  // Applies one step event to the step list.
  void ApplyStepEvent(const domain::StepEvent& event, const StepEnv& env);

  // Stamps a step event the actor itself produced before it is published:
  // the next event number, the time, a sequence number for an opening that
  // has none, and the derived sender tag. Does not apply it.
  void StampActorStepEvent(domain::StepEvent& event, const StepEnv& env);
  std::int32_t StepEventSeq() const { return step_event_seq_; }

  // The read-only turn status placed in the snapshot; changes nothing.
  domain::TurnStatus BuildTurnStatusReadOnly(const TurnStatusInputs& in) const;

 private:
  // The index of the first step of the id; none when no step has it.
  std::optional<std::size_t> FindStep(std::string_view id) const;

  // Brings turn_changed_at_ to the length of the turn list after a change of
  // the whole list (its entries then date from that change).
  void SyncTurnVersions();
  // The turn records; a copied record shares their chunks with its source
  // (ChunkedList), so neither writes to what the other reads.
  TurnRecords turns_;
  std::uint64_t turns_version_ = 0;
  // The version of the last change through the changeable Turns(), of the
  // last change of the ids or the head, and of each turn's last change
  // (one per turn while its length is the list's).
  std::uint64_t whole_changed_at_ = 0;
  std::uint64_t index_changed_at_ = 0;
  std::vector<std::uint64_t> turn_changed_at_;
  domain::RawSession raw_;
  // The one copy of the steps: the snapshots share its chunks.
  ChunkedList<domain::Step> steps_;
  std::uint64_t steps_generation_ = 0;
  // The index of the first step of each id: events mostly concern the newest
  // steps of a long list, and a scan from the start would cost a pass over it.
  // Held flat, keys side by side, so that it does not keep a turn's pages.
  zarvo::base::FlatStringMap<std::size_t> first_index_;
  std::int32_t step_event_seq_ = 0;  // step events the actor itself emitted
  LiveTurnStatus status_;
};

}  // namespace quillnest::agent::session
