// The session part of an agent actor: the session record under one session
// lock, the fields the agent document carries beside it, the active turn
// reference and the turn order counter under the turn-reference lock, and
// the operations that change them: step events, turn orders and the turn
// lifecycle.
//
// Locks, always taken in this order:
//   Mutex()       the session lock: the record (turns, raw session, steps,
//                 live status), the pending submits and the
//                 other document fields of DocumentState. The execution loop
//                 and the owner queue both change these, so every change and
//                 every read that must be consistent holds it. Never held
//                 while calling another actor, publishing an event or
//                 writing a file.
//   turn_ref_mu_  the active turn reference and order, and the turn order
//                 counter (written only while the session lock is held too,
//                 so a reader holding either lock sees a settled value).
// The hooks are called without either lock held. Code outside the session
// reads the record and the document through Read(fn) and changes them
// through the named operations below, each taking the session lock itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/ordered_slot.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/actor/agent/session/shared_list.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_message.h"
#include "pkg/domain/gen/aigen_part4.h"
#include "pkg/domain/gen/card.h"
#include "pkg/domain/gen/component.h"
#include "pkg/tokenest/calibration.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/base/flat_string_map.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::session {

// Who the agent is, as the session reads it.
struct Identity {
  std::string actor_id;  // 32 lowercase hexadecimal digits; empty disables persistence
  std::string display_name;
  std::string kind;    // "coordinator", "explorer", "coder" ...
  bool child = false;  // a delegated child agent: persists nothing
};

// The plan submission and approval state kept in the agent document.
struct PlanState {
  std::string Task;
  std::string Status;  // "pending_approval", "rejected" ...
  std::string Title;
  std::string Plan;
  std::string PlanCardID;
  std::optional<domain::PlanPolicy> Policy;
  std::string RequestID;
  std::vector<domain::PlanTaskRef> PendingTasks;
  std::vector<domain::Task> ApprovedTasks;
};

// The interaction that waits for the user's answer.
struct PendingInteraction {
  std::string TurnID;
  std::string StepID;
  std::string RequestID;
  std::string Type;  // "plan_approval" ...
  std::map<std::string, zarvo::schema::Any> Task;
};

// A proposal to bind the unconfirmed goal to an existing task card.
struct GoalCardProposal {
  std::string card_id;
  std::string interpreted_goal;  // trimmed; may be empty
};

// The fields of the agent document beside the raw session, guarded by the
// session lock.
struct DocumentState {
  std::vector<domain::AgentMessage> mailbox;
  std::optional<domain::CompactionPolicy> compaction_override;
  std::shared_ptr<tokenest::Calibration> calibration;              // null: the agent has no calibration yet
  std::map<std::string, domain::ThinkingLevel> thinking_registry;  // key: provider "::" model
  std::vector<domain::AgentComponentMount> component_mounts;
  std::optional<std::vector<domain::CardRef>> card_refs;  // none: not derived yet
  std::set<std::string> project_approvals;
  std::string title;
  PlanState plan;
  bool plan_approval_pending = false;
  zarvo::schema::RawJSON memory_persisted;  // the memory checkpoint's last manifest
  std::optional<PendingInteraction> pending_interaction;
  std::map<std::string, std::vector<domain::PendingSubmit>> pending_submits;  // by turn id, oldest first
  std::string permission_mode;
  bool permission_mode_override = false;
};

// The app the agent is bound to; guarded by its own lock (boundAppMu).
struct BoundApp {
  std::string id;
  std::string prompt;
  std::vector<std::string> bundle_card_ids;
};

// The read-only snapshot of the session that stateless readers use; built
// whole by TakeSnapshot and replaced atomically, never changed afterwards.
struct SessionSnapshot {
  bool ready = false;  // the start-up has marked the snapshot ready
  // The turn records and the active head, sharing their chunks with the
  // agent's published components and with the session record itself
  // (SessionRecord::SharedTurns): a build copies no records, and the
  // record's next change to a turn copies only that turn's chunk.
  SharedTurnRecords session;
  // The records' TurnsVersion when `session` was taken: equal versions mean
  // equal records, so a reader may skip a session it has seen at this version.
  std::uint64_t session_version = 0;
  // A view of the turns, valid while the snapshot lives.
  ListRef<domain::Turn> turns() const { return session.Turns; }
  std::int32_t active_head = 0;
  std::string active_turn_ref;
  std::string turn_id;  // the live status's turn
  domain::TurnStatus turn_status;
  std::string status_state;
  std::string status_pause_kind;
  std::vector<domain::ExploreResult> explore_results;
  std::vector<domain::TurnTask> tasks;
  // The steps and the messages are shared chunks: a build copies only the
  // chunks that changed since the previous one.
  SharedList<domain::Step> steps;
  std::vector<domain::SummarySegment> summary_segments;
  std::vector<domain::AgentMessage> mailbox;
  std::optional<domain::SessionGoal> goal;
  std::int32_t next_idx = 0;
  std::int64_t next_seq = 0;
  // One message per step, made from `steps` when read, followed by the
  // running turn's messages that are not steps yet, each message's Idx its
  // position here.
  MessageList messages;
  std::map<std::string, std::vector<domain::StepEvent>> open_step_events;  // by step id
};

// What a snapshot takes from the running turn engine and the plan state.
// Read them before TakeSnapshot, without the session lock: the engine draws
// step numbers (AllocSeq, which takes the session lock) while it holds its
// event lock, so reading its counter under the session lock would invert
// that order.
struct SnapshotInputs {
  std::int32_t engine_event_seq = 0;
  std::vector<domain::ChatMessage> active_turn_messages;
  std::map<std::string, std::vector<domain::StepEvent>> open_step_events;
  bool plan_pending_approval = false;
  std::string plan_task;
  std::optional<domain::TurnPlanApprovalRequestedPayload> plan_approval;
};

// Lifecycle options passed by the callers of ApplyTurnLifecycle.
struct TurnLifecycleOptions {
  std::string Role;       // role of a record that has to be created
  std::int64_t Seq = 0;   // its sequence number
  std::string Timestamp;  // its creation time
  std::int64_t TurnOrder = 0;
  std::string StartedAt;
  std::string CompletedAt;                            // end time of terminal and waiting states; now when empty
  std::string Error;                                  // required for "turn.failed"
  std::string PauseReason;                            // required for "turn.paused"; also the live pause kind
  std::map<std::string, zarvo::schema::Any> Payload;  // extra keys of the turn event
  // Given, an end the store refuses to save is not told as it was asked:
  // the turn ends "turn.failed" instead, with the error this makes of the
  // store's, so that no turn is shown ended well that is not stored.
  std::function<std::string(const zarvo::base::Error&)> unsaved_error;
  // Given (and no unsaved_error), a change the store refuses to save is
  // taken back instead: the record and the live status are put back as they
  // were, unless a newer change came, nothing is published, the store's
  // error is left here and the change fails with it. For a change a call
  // asked for, which fails saying why.
  std::optional<zarvo::base::Error>* take_back_unsaved = nullptr;
};

// What an interpretation of the goal replaced, for taking it back.
struct GoalInterpretationBefore {
  std::string interpreted_goal;
  std::string request_id;  // the question that was open before
};

// What a confirmed goal reads, and what the confirmation replaced.
struct GoalConfirmed {
  std::string status_before;
  std::string interpreted_goal;
  std::string condition;
  bool activated = false;  // the goal had no status and became active
};

// A user turn made for a goal, the head before it and its name.
struct GoalTurn {
  UserTurn made;
  std::int32_t head_before = 0;
  std::int32_t head_made = 0;
  std::string name;  // "turn-N" by the next turn order
};

// The outcome of sending a reviewed goal back to work.
struct GoalReturned {
  std::optional<domain::SessionGoal> before;  // none: not waiting for review, left alone
  std::string status;                         // the goal's status when left alone
};

// What the agent's mode components own in the session record, remembered
// before a change of the mounts.
struct ModeOwnedState {
  std::optional<domain::SessionGoal> goal;
  std::optional<domain::ActiveWorkflow> workflow;
  std::vector<domain::ActiveSchedulerEntry> scheduler;
};

// What an answer to a plan's approval changes, for taking it back.
struct PlanApprovalBefore {
  PlanState plan;
  bool approval_pending = false;
  std::vector<domain::TurnTask> tasks;
  std::optional<domain::SessionGoal> goal;
  std::optional<domain::ActiveWorkflow> workflow;
};

// A task changed by the model's task calls, and whether that completed the
// approved plan.
struct TaskUpdated {
  domain::TurnTask task;
  bool plan_completed = false;
};

// What the record-only variant gives back.
struct RecordOnlyResult {
  domain::Turn turn;
  bool existed = false;
  std::optional<zarvo::base::Error> error;
};

// The history as CaptureHistory found it.
struct HistoryCapture {
  TurnRecords turns;  // shares the session's chunks
  domain::RawSession raw;
  ChunkedList<domain::Step> steps;  // shares the session's chunks
  zarvo::base::FlatStringMap<std::int64_t> orders;
};

// What a step of the start-up repair could not do as it meant to, for the
// repair pass to log (the session itself does not log).
struct RepairNote {
  enum class Kind {
    kOrphanRecoveryRejected,    // the record of an orphan step group was refused
    kOrphanDuplicate,           // that group's turn id already has a record
    kRunningPauseRejected,      // a running turn could not be paused for recovery
    kWaitingPauseRejected,      // a waiting turn of a workflow map could not be paused
    kWaitingCompleteRejected,   // a waiting turn could not be completed
    kInteractionPauseRejected,  // the stored question's turn could not be paused for it
    kAbandonAlsoRejected,       // after one of those, the turn could not be abandoned either
    kUnknownTurnState,          // the active turn is in a state the lifecycle does not know
    kAbandonRejected,           // that turn could not be abandoned
  };
  Kind kind;
  std::string turn_id;
  std::string detail;  // the refusal's text; the state for kUnknownTurnState; empty for kOrphanDuplicate
};

// What a step of the start-up repair did.
struct Repaired {
  bool changed = false;  // the session changed: the document is to be written
  std::vector<RepairNote> notes;
};

// What the start-up repair did with the stored question.
struct RecoveredInteraction {
  // The question kept, its turn paused for it and active: the answer waits
  // it asks for are to be restored.
  std::optional<PendingInteraction> reopened;
  bool dropped = false;   // the question went: the document is to be written at once
  bool resettle = false;  // its turn was left to the question: settle it again (RecoverTurnStatus)
  bool changed = false;   // the session changed otherwise (a step made again, a pause)
  std::vector<RepairNote> notes;
};

class AgentSession {
 public:
  // What the session reaches of the agent that holds it (the agent's core).
  // Every method does nothing by default, as for a session held alone.
  class Hooks {
   public:
    virtual ~Hooks() = default;
    // Replaces the read-only snapshot.
    virtual void TakeSnapshot() {}
    // Writes the agent's state; the store's failure.
    virtual zarvo::base::Status Save(const wendrel::actor::ContextPtr&) { return {}; }
    // Advances the mounted memory graph; nothing without one.
    virtual void TickTokens(std::int64_t /*tokens*/) {}
    // Claims a coordinator hint for the account of the caller `ctx` serves:
    // true when it had not been shown yet. By default there is no guidance
    // store and nothing is ever shown.
    virtual zarvo::base::Result<bool> ClaimCoordinatorHint(const wendrel::actor::ContextPtr& /*ctx*/,
                                                           std::string_view /*hint_id*/) {
      return false;
    }
  };

  // `hooks` outlives the session; null: the do-nothing hooks.
  AgentSession(Identity identity, wendrel::actor::ClockPtr clock, Hooks* hooks);

  const Identity& Who() const { return identity_; }
  // The current time as the session writes it: RFC 3339, up to nine
  // fractional digits, the local zone offset.
  std::string Now() const;

  // The session lock and what it guards. REQUIRES: Mutex() held for Record()
  // and Document().
  std::mutex& Mutex() const { return mu_; }
  SessionRecord& Record() { return record_; }
  const SessionRecord& Record() const { return record_; }
  DocumentState& Document() { return doc_; }
  const DocumentState& Document() const { return doc_; }
  // Calls fn(const SessionRecord&, const DocumentState&) with the session
  // lock held and returns what it returns: copies, never references into
  // the session, which the lock no longer guards once Read returns. fn must
  // not call back into the session, another actor, a publisher or the store.
  template <class Fn>
  decltype(auto) Read(Fn&& fn) const {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(record_, doc_);
  }
  // Queries. Each takes the session lock once and returns a copy, so what
  // it gives stays valid after the lock is let go. Fields read together
  // come from one lock take and so agree with each other.
  // The live status's model unit.
  domain::ModelUnit LiveUnit() const;
  // The live status's context budget; none while no budget is kept.
  std::optional<domain::TurnContextBudgetPayload> LiveBudget() const;
  // The live status's model unit and the agent's thinking registry.
  std::pair<domain::ModelUnit, std::map<std::string, domain::ThinkingLevel>> LiveUnitAndThinking() const;
  // The agent's thinking levels by provider "::" model.
  std::map<std::string, domain::ThinkingLevel> ThinkingRegistry() const;
  // The session's goal; none without one.
  std::optional<domain::SessionGoal> Goal() const;
  // The active workflow; none without one.
  std::optional<domain::ActiveWorkflow> ActiveWorkflow() const;
  // Whether a workflow is active (it has a map card), and the live state.
  std::pair<bool, std::string> WorkflowActiveAndState() const;
  // The turn records and the head, sharing the record's chunks.
  SharedTurnRecords SharedTurns() const;
  // The plan as it stands.
  PlanState Plan() const;
  // The remembered project approvals.
  std::set<std::string> ProjectApprovals() const;
  // Whether `key` is among them; asked at every permission check, so it
  // copies nothing.
  bool HasProjectApproval(const std::string& key) const;
  // The explorer child's running summary; null unless the agent is one.
  // REQUIRES: Mutex() held.
  void SetExplorerSummary(ExplorerSummary* summary) { explorer_ = summary; }

  // Builds a new read-only snapshot from the session and replaces the
  // current one. Takes the session lock itself.
  void TakeSnapshot(const SnapshotInputs& inputs = {});
  // The owner's snapshot and save (the hooks), for operations that change
  // the session outside a lifecycle change. Call without the session lock.
  void RefreshSnapshot() const;
  // Packs the full chunks of the history once the program rests
  // (SessionRecord::PackHistory) and, when it packed any, rebuilds the
  // snapshot and the owner's published state from the packed chunks, so
  // that what they held is freed. What was replaced, for the other holders
  // of the steps (the prompt views). Call without the session lock.
  SessionRecord::PackedHistory PackHistoryAtRest();
  // SessionRecord::PackSettled under the session lock; the snapshot keeps
  // the chunks it holds until it is next taken. Call without the session
  // lock.
  SessionRecord::PackedHistory PackSettled();
  // The store's error when it refused the save.
  zarvo::base::Status Save(const wendrel::actor::ContextPtr& ctx) const;
  // Marks the snapshots taken from now on as ready (the start-up's end).
  void MarkSnapshotReady() { snapshot_ready_.store(true); }
  // The current snapshot; null before the first. Any thread, no lock.
  std::shared_ptr<const SessionSnapshot> Snapshot() const { return snapshot_.load(); }
  // The build number of a value read from the session for publishing (a
  // snapshot, a status push), drawn while the reading holds the session
  // lock, so that the numbers follow the order of the reads. REQUIRES: Mutex()
  // held.
  std::uint64_t DrawPublishSeqLocked() const { return ++publish_seq_; }

  // The bound app, under its own lock.
  BoundApp GetBoundApp() const;
  void SetBoundApp(BoundApp app);

  // Step events. REQUIRES: Mutex() held for the *Locked forms.
  StepEnv StepEnvLocked() const;
  void ApplyStepEventLocked(const domain::StepEvent& event) { record_.ApplyStepEvent(event, StepEnvLocked()); }
  void ApplyStepEvent(const domain::StepEvent& event);
  std::int64_t AllocSeq();
  // Stamps, publishes under "step" and forwards to plug-ins a step event the
  // actor produced; does not apply it. The stamped event is left in `event`.
  // A publishing error is returned and nothing is forwarded.
  zarvo::base::Status EmitActorStepEvent(const wendrel::actor::ContextPtr& ctx, domain::StepEvent& event);

  // Coordinator agents: shows the first-tool-call guide after the first tool
  // result of the account (the turn engine's tool-result callback). Waits for
  // the interface manager at most 15 s; failures are logged, never returned.
  void DispatchFirstToolCallHint(const wendrel::actor::ContextPtr& ctx, const domain::StepEvent& event);

  // Turn orders. REQUIRES: Mutex() held.
  // The order of each turn by id: user turns enter it when made, every
  // record when the orders are checked at start; recovery reads it. Not saved.
  zarvo::base::FlatStringMap<std::int64_t>& TurnOrderByIDLocked() { return turn_order_by_id_; }
  std::int64_t NextTurnOrderLocked();
  std::int64_t AllocTurnOrderLocked();
  // Sets the turn order counter (the start-up's order check).
  void SetNextTurnOrderLocked(std::int64_t next);
  // The active turn reference and order, under the turn-reference lock.
  std::string GetActiveTurnRef() const;
  void SetActiveTurnRef(std::string ref);
  std::int64_t GetActiveTurnOrder() const;
  void SetActiveTurnOrder(std::int64_t order);
  std::pair<std::string, std::int64_t> ActiveTurnSnapshot() const;

  // Turns and runs. Each operation takes the session lock itself and makes
  // its whole change under it; call them without the lock.
  // The turn on its way to running (LiveTurnStatus::StartingTurn): marks
  // `turn_name` and gives back the mark it replaced.
  std::string MarkStarting(std::string_view turn_name);
  // Lifts the mark when it is still `turn_name`, putting `restore` in its
  // place; true when it did. A mark another start made meanwhile stays.
  bool LiftStarting(std::string_view turn_name, std::string restore = {});
  // The marked turn; empty when no start is on its way.
  std::string StartingTurn() const;
  // "turn-N" over the next turn order number (not drawn).
  std::string NextTurnName();
  // A start that cannot go on: the mark is lifted, the turn stops being the
  // active one and the live status shows it failed, all at once.
  void FailStarting(std::string_view turn_name);
  // True when the turn's record is cancelled: its start is abandoned and
  // its mark lifted in the same step.
  bool AbortStartIfCancelled(std::string_view turn_name);
  // No turn is active any more, and the live status shows none.
  void ClearActiveTurn();
  // The live status's state and turn; SetLiveTurnID gives back the turn it
  // replaced.
  void SetLiveState(std::string_view state);
  std::string SetLiveTurnID(std::string turn_id);
  void ClearLivePauseKind();
  // The session head moves to the last turn record.
  void MoveHeadToLastTurn();
  // The last step carries the sender tag `meta`; nothing without steps.
  void TagLastStep(std::string_view meta);
  // The question the turn waited on is closed: no plan approval and no
  // interaction pending. True when an interaction was pending.
  bool CloseQuestion();
  // The kept interaction is dropped, or put back after a refused save
  // unless another took its place meanwhile.
  void DropInteraction();
  void PutBackInteraction(const PendingInteraction& pending);
  // The plan approval the turn waited on no longer holds.
  void ClearPlanApprovalPending();
  // The live status's usage of the running turn.
  void SetLiveUsage(const domain::UsageData& usage);
  // The messages queued for turn `turn_id`, taken out of the queue.
  std::vector<domain::PendingSubmit> TakeQueuedSubmits(std::string_view turn_id);
  // The session head moves to turn record `head`.
  void MoveHeadTo(std::int32_t head);

  // ---- A turn's start ----
  // The turn a start names (empty: "turn-N" over the next turn order), and
  // whether it resumes a paused or running record, with that record's order
  // and start time.
  struct TurnToStart {
    std::string name;
    bool resume = false;
    std::int64_t recorded_order = 0;
    std::string recorded_started;
  };
  TurnToStart FindTurnToStart(std::string name);
  // Makes `name` the active turn, marked starting, with `recorded_order`
  // (0: a newly drawn one) as the active order; that order.
  std::int64_t ActivateStartingTurn(const std::string& name, std::int64_t recorded_order);
  // The system steps recorded under the last user turn while it waited now
  // belong to turn `name`; the moved steps.
  std::vector<domain::Step> MoveWaitingSystemSteps(const std::string& name);
  // The live status for a turn about to start: running on `unit`, no turn,
  // usage, budget or start time yet, its steps counted from the current end.
  void ResetLiveStatusForTurn(domain::ModelUnit unit);
  // The live status names turn `name`, started at `started_at` unless empty.
  void ShowLiveTurn(std::string name, std::string started_at);

  // ---- The context budget and unit of the running turn ----
  void SetLiveBudget(domain::TurnContextBudgetPayload budget);
  // The budget for a newly told window `window` (and target `target`, when
  // above 0); the budget after, none without one.
  std::optional<domain::TurnContextBudgetPayload> SetBudgetWindow(std::int32_t window, std::int32_t target);
  // The tokens a model request used, as the budget's estimate; the budget
  // after and the window the usage told when it differs from the budget's
  // (0 otherwise), none without a budget.
  std::optional<std::pair<domain::TurnContextBudgetPayload, std::int32_t>> NoteUsageInBudget(
      const domain::UsageData& usage);
  // The estimated tokens as the budget's estimate; the budget after, none
  // without one.
  std::optional<domain::TurnContextBudgetPayload> NoteEstimateInBudget(std::int64_t tokens);
  // The live status runs on `unit`; whether a budget is kept.
  bool SetLiveUnit(const domain::ModelUnit& unit);
  // The agent's token calibration, made when it has none yet; shared, as
  // it updates itself.
  std::shared_ptr<tokenest::Calibration> CalibrationForUpdate();
  // The compaction settings of this agent.
  void ClearSummaries();
  void SetCompactionOverride(domain::CompactionPolicy policy);

  // ---- A turn's end ----
  // Finished (completed or cancelled) tasks move to the task history; the
  // tasks as they stood before.
  std::vector<domain::TurnTask> RetireFinishedTasks();
  // A cancelled turn lets go of the session: completed tasks move to the
  // history, the live status names no turn and the waited-on interaction is
  // dropped. The tasks as they stood, and whether an interaction was dropped.
  std::pair<std::vector<domain::TurnTask>, bool> ReleaseCancelledTurn();
  // Merges the summaries a turn reported into the kept ones (a pure
  // function: the compaction's merge rule).
  using SegmentMerge = std::function<std::vector<domain::SummarySegment>(std::span<const domain::SummarySegment>,
                                                                         std::span<const domain::SummarySegment>)>;
  // A finished turn's results: the live usage, the live turn cleared unless
  // the turn still waits, the head on the last turn, the engine's summaries,
  // compaction events and message index kept. The head it moved from.
  std::int32_t FoldFinishedTurn(const domain::AgentTurnCompleteReq& delta,
                                const std::optional<domain::UsageData>& usage, bool waiting, const SegmentMerge& merge);
  // A cancelled turn's results: the head on the last turn (a changing read
  // of the turns, so the published turn list is rebuilt), the engine's
  // summaries and compaction events kept.
  void FoldCancelledTurn(const domain::AgentTurnCompleteReq& delta, const SegmentMerge& merge);
  // A completed turn counts toward the confirmed goal's limit.
  void CountGoalTurn();
  // Marks the goal `status` with the turn's outputs; the goal as it was,
  // none without a goal.
  std::optional<domain::SessionGoal> MarkGoalStatus(std::string_view status,
                                                    std::map<std::string, zarvo::schema::Any> outputs);
  // Puts back the status and outputs MarkGoalStatus replaced while the goal
  // still shows `status`.
  void TakeBackGoalStatus(const std::optional<domain::SessionGoal>& before, std::string_view status);
  // Picks a user turn to start next.
  using TurnFilter = std::function<bool(const domain::Turn&)>;
  // The first turn after `previous_head` and before the last that
  // `startable` accepts becomes the head; that turn, with its index, and
  // the session's goal as read in the same step.
  std::pair<std::optional<std::pair<std::int32_t, domain::Turn>>, std::optional<domain::SessionGoal>>
  MoveHeadToQueuedTurn(std::int32_t previous_head, const TurnFilter& startable);
  // The turn to start while no turn runs: the head when it is the last
  // turn and startable, else the first startable turn after the head, which
  // becomes the head. None while the goal shows `blocking_goal_status`.
  std::optional<domain::Turn> MoveHeadToNextStartable(const TurnFilter& startable,
                                                      std::string_view blocking_goal_status);

  // ---- Steps a run changes ----
  // The recognition result of image block `block_index` of step `step_id`;
  // nothing when either is unknown.
  void SetImageRecognition(std::string_view step_id, int block_index, bool recognized, std::string_view text);
  // Appends `step` with a new sequence number (left in it); the sequence
  // number of the running turn's first step, the appended one's when the
  // turn has none.
  std::int64_t AppendNumberedStep(domain::Step& step);
  // Step `step_id` shows its interaction resolved and closed, with
  // `content` in place of its own unless empty; a new sequence number for
  // the resolution event.
  std::int64_t ResolveInteractionStep(std::string_view step_id, std::vector<domain::ContentBlock> content);

  // ---- A message's entry ----
  // The messages other agents sent, oldest first.
  void AddMailboxMessage(domain::AgentMessage message);
  void RemoveMailboxMessage(std::string_view id);
  // Empties the mailbox; what it held.
  std::vector<domain::AgentMessage> TakeMailbox();
  // Puts taken messages back before what came meanwhile.
  void PutBackMailbox(std::vector<domain::AgentMessage> taken);
  // Draws the next message index.
  std::int32_t DrawMessageIdx();
  // Puts back the head and the live state a refused start replaced, while
  // the head is still on the last turn (else a newer change moved it).
  void TakeBackRunningHead(std::int32_t head_before, std::string state_before);
  // The newest step `step_id` holds `content` instead; its sequence number,
  // none without such a step.
  std::optional<std::int64_t> ReplaceStepContent(std::string_view step_id, std::vector<domain::ContentBlock> content);

  // ---- The agent's start and its children's results ----
  // What a delegated child starts with: its task as its one step, and the
  // unit its primary slot would start on.
  struct ChildSeed {
    domain::Step task_step;
    domain::ModelUnit unit;
  };
  // The session as the agent starts it: its permission mode and, for a
  // child, its seed, in one step.
  void SeedSession(std::string permission_mode, std::optional<ChildSeed> child);
  // The children's results kept with the session, changed by `change`,
  // which gets them by value and gives back what replaces them. `change`
  // must not call back into the session.
  void UpdateExploreResults(
      const std::function<std::vector<domain::ExploreResult>(std::vector<domain::ExploreResult>)>& change);
  // A running child's progress in the result entry of its turn and step,
  // made (at `timestamp`) when there is none yet.
  void NoteExploreProgress(std::string_view turn_id, std::string_view step_id, std::string summary,
                           std::int32_t search_count, std::int32_t read_count, std::string timestamp);
  // A turn record appended as it is: no order drawn, nothing announced (a
  // fixture's or an import's record).
  void AppendTurnRecord(domain::Turn turn);
  // The live status shows turn `turn_id` running from the current last step.
  void ShowRunningTurn(std::string turn_id);

  // ---- Compaction ----
  // Takes the session's compaction lock for turn `turn_id` and `trigger`
  // (started now, with a new sequence number); the lock another run holds,
  // none when it was taken.
  std::optional<domain::CompactionLockState> TakeCompactionLock(std::string_view turn_id, std::string_view trigger);
  // Lets the compaction lock go while turn `turn_id` holds it; whether it did.
  bool DropCompactionLock(std::string_view turn_id);
  // The summaries as a compaction run left them.
  void SetSummaries(std::vector<domain::SummarySegment> segments);
  void AddCompactionEvent(domain::CompactionEvent event);
  // Takes back a run's event (sequence `seq` of turn `turn_id`) and its
  // summaries, putting `segments_before` back, while that event is still
  // the last one; whether it did.
  bool TakeBackCompaction(std::int64_t seq, std::string_view turn_id,
                          std::vector<domain::SummarySegment> segments_before);
  // A live budget on another window than `window` takes it and the target
  // `token_target`; the budget after, none when unchanged or absent.
  std::optional<domain::TurnContextBudgetPayload> AdoptBudgetWindow(std::int32_t window, std::int32_t token_target);
  // A step's new value at its index.
  using StepReplacements = std::vector<std::pair<std::size_t, domain::Step>>;
  // Calls `plan` with the session's record and document and puts the steps
  // it gives in their places, in the same lock take; the steps as they
  // were. `plan` must not call back into the session.
  StepReplacements RewriteSteps(
      const std::function<StepReplacements(const SessionRecord&, const DocumentState&)>& plan);
  // Puts back steps RewriteSteps replaced.
  void PutBackSteps(StepReplacements before);
  // What DropLeadingTurns leaves to tell.
  struct DroppedTurns {
    std::vector<std::string> turnless_steps;                 // steps of no turn, no compaction step
    std::vector<std::pair<std::string, std::string>> steps;  // id and turn id of the steps asked for
  };
  // Drops the turn records up to index `last` and the compaction events of
  // turns `ids`, the head moved back as far (not below 0); the ids of the
  // steps of no turn that are no compaction step when `ids` holds the empty
  // id, and the ids of the steps at `step_indices`.
  DroppedTurns DropLeadingTurns(std::size_t last, const std::set<std::string, std::less<>>& ids,
                                const std::vector<std::size_t>& step_indices);
  // How the record of a turn a compaction ends was ended.
  struct RecordTurnEnd {
    std::optional<domain::Turn> before;  // the record as it was
    std::optional<std::pair<domain::Turn, domain::TurnLifecycleEvent>> ended;
    std::optional<zarvo::base::Error> refused;  // the lifecycle's refusal
  };
  // Ends turn `turn_id` in its record only: failed with `error`'s text,
  // else completed, its revision raised by one; nothing for a missing or
  // finished turn. With `restore`, that record is put back as its turn's
  // first, in the same lock take.
  RecordTurnEnd EndTurnInRecord(std::string_view turn_id, const zarvo::base::Error* error,
                                const domain::Turn* restore = nullptr);

  // ---- Project approvals ----
  // Remembers approval `key` ("<project>|<callable>", "<project>|path:<path>").
  void AddProjectApproval(std::string key);

  // ---- The history as a whole ----
  // The history (turns, raw session, steps, turn orders) as it stands,
  // sharing the record's chunks, for putting back after a refused save.
  HistoryCapture CaptureHistory() const;
  void RestoreHistory(HistoryCapture before);
  void ClearTitle();
  // Empties the conversation: turns, steps, summaries, tasks, goal, queued
  // messages and the plan go; the live status starts afresh but keeps its
  // model unit.
  void ClearConversation();

  // ---- The start-up repair ----
  // The steps of the repair pass that change only the session, in the order
  // the pass runs them. The pass runs them while nothing else touches the
  // session; each still takes the session lock once and makes its whole
  // change under it. Each says whether it changed the session.
  // NextSeq, when not yet set, one above every Seq in use (turns, stored
  // steps, compaction events, the step list); 1 when none is.
  void InitNextSeq();
  // NextSeq raised above every Seq in use even when it is set.
  bool RaiseNextSeq();
  // Gives every tool call of a turn in Turns that has no result a synthetic
  // error result step, with text `result_text` and sender tag `meta`.
  bool ReconcilePersistedOrphans(std::string_view result_text, std::string_view meta);
  // One record per turn id, the turns in session order, ActiveHead reset
  // (onto the active turn when it has a record).
  bool NormalizeSessionTurns();
  // Strictly increasing turn orders, NextTurnOrder above them, the turn
  // order index filled.
  bool MigrateTurnOrders();
  // Closes the open steps of terminal turns.
  bool CloseOpenStepsForTerminalTurns();
  // Drops the turns whose steps were all discarded and makes a record for
  // each group of steps whose turn record is missing: paused for recovery
  // (and active) when its tool calls all have results, else abandoned.
  Repaired RecoverOrphanTurnSteps();
  // Settles the active turn and the live status: no turn is left running or
  // waiting without an engine; the messages queued for a turn it ends become
  // user turns. Leaves the turn of a live stored question to
  // RecoverPendingInteraction.
  Repaired RecoverTurnStatus();
  // Re-opens the stored question on its live turn (paused "interaction", its
  // step made again when missing), or drops it: its turn is gone, ended or
  // cannot be paused, or it asks about a workflow start no longer stored.
  // None: no question is stored.
  std::optional<RecoveredInteraction> RecoverPendingInteraction();

  // Applies one lifecycle change to a turn record, then takes the snapshot,
  // saves and publishes the turn event. `change`, when given, is applied to
  // the working copy first, with the session lock held (it must not call
  // back into the session). Takes the session lock itself.
  zarvo::base::Result<domain::Turn> ApplyTurnLifecycle(const wendrel::actor::ContextPtr& ctx, std::string_view kind,
                                                       std::string_view turn_id,
                                                       const std::function<void(domain::Turn&)>& change,
                                                       const TurnLifecycleOptions& options);
  // The record-only variant for recovery and compaction: neither publishes,
  // saves nor touches the live status. REQUIRES: Mutex() held.
  RecordOnlyResult ApplyTurnLifecycleEventToRecordLocked(std::string_view turn_id,
                                                         const domain::TurnLifecycleEvent& event);

  // The document's fields, by concern. Each operation takes the session lock
  // itself and makes its whole change under it; call them without the lock.
  // A Take-back operation undoes a change the store refused to save, unless
  // a newer change came meanwhile (that one is the next save's to write), and
  // says whether it did.

  // ---- The goal and the questions that confirm it ----
  // Records the model's interpretation of the unconfirmed goal as the open
  // question `request_id`; refused while there is no goal, once it is
  // confirmed, or for an empty interpretation.
  zarvo::base::Result<GoalInterpretationBefore> InterpretGoal(std::string_view interpretation,
                                                              std::string_view request_id);
  bool TakeBackGoalInterpretation(const GoalInterpretationBefore& before, std::string_view request_id);
  // Closes the goal's open question; its request id.
  std::string CloseGoalQuestion();
  // The user confirmed the goal: confirmed, and active unless it had a
  // status. None: there is no goal.
  std::optional<GoalConfirmed> ConfirmGoal();
  // Takes the confirmation back and reopens question `request_id`.
  bool TakeBackGoalConfirmation(const GoalConfirmed& confirmed, std::string_view request_id);
  // Closes the goal's question when it is still `request_id`.
  bool ExpireGoalQuestion(std::string_view request_id);
  // The question a restart brings back.
  void RestoreGoalQuestion(std::string request_id);
  // Installs `goal` (none: removes it); the goal it replaced.
  std::optional<domain::SessionGoal> ReplaceGoal(std::optional<domain::SessionGoal> goal);
  // Puts back the goal ClearGoal-style removal took, while no goal came since.
  bool TakeBackGoalRemoval(const std::optional<domain::SessionGoal>& before);
  // Puts back the goal a task card's binding replaced, while the bound goal
  // has not yet run a turn.
  bool TakeBackGoalBinding(const domain::SessionGoal& bound, const std::optional<domain::SessionGoal>& before);
  // The first turn of an assigned goal, made and shown as the active head.
  GoalTurn MakeAssignedGoalTurn(const domain::TurnInput& input);
  // Takes back an assigned goal and its first turn, while the goal has not
  // yet run a turn.
  bool TakeBackAssignedGoal(const domain::SessionGoal& assigned, const std::optional<domain::SessionGoal>& before,
                            const GoalTurn& turn);
  // Sends a goal that waits for review back to work (active, no turns, no
  // outputs). Refused without a goal.
  zarvo::base::Result<GoalReturned> ReturnGoalToWork();
  bool TakeBackGoalReturn(const domain::SessionGoal& before);
  // The turn that takes the reviewer's feedback: the last step marked as the
  // review's rejection, the turn made the active head and named.
  GoalTurn MakeReviewRevisionTurn(const domain::TurnInput& input);
  // Withdraws that turn; the head goes back unless a newer change moved it.
  void WithdrawReviewRevisionTurn(const GoalTurn& turn);
  // The checks of a proposal to bind the unconfirmed goal to `card_id`.
  zarvo::base::Status CheckGoalCardProposal(std::string_view card_id) const;
  // Records the proposal as the open question `request_id`, checking again.
  zarvo::base::Status ProposeGoalCard(GoalCardProposal proposal, std::string_view request_id);
  // The proposal while `request_id` is its open question.
  std::optional<GoalCardProposal> OpenGoalCardProposal(std::string_view request_id) const;
  // The proposal of the goal card's question, open or answered.
  std::optional<GoalCardProposal> GoalCardProposalNow() const;
  // Closes the goal card's question; its request id.
  std::string CloseGoalCardQuestion();
  // After the answer: drops the proposal, or, when the answer could not be
  // kept, reopens question `request_id` with it.
  void SettleGoalCardQuestion(std::string_view request_id, bool reopen);
  // Drops the question and its proposal when it is still `request_id`.
  bool ExpireGoalCardQuestion(std::string_view request_id);
  void RestoreGoalCardQuestion(std::string request_id, std::optional<GoalCardProposal> proposal);

  // ---- The question shown to the user ----
  // The interaction the agent now waits on, replacing any.
  void AwaitInteraction(PendingInteraction interaction);
  // Drops the waited-on interaction when it is still `request_id`.
  void WithdrawInteraction(std::string_view request_id);

  // ---- The workflow ----
  // Records a workflow start that waits for the user's confirmation, as
  // question `request_id`; the question it replaced.
  std::string AwaitWorkflowStart(domain::PendingWorkflowStart pending);
  bool TakeBackWorkflowStartWait(std::string_view request_id, std::string request_before);
  // Drops the start waiting as `request_id`; what it dropped.
  std::optional<domain::PendingWorkflowStart> ExpireWorkflowStart(std::string_view request_id);
  bool TakeBackWorkflowStartExpiry(const domain::PendingWorkflowStart& before);
  void RestoreWorkflowStartQuestion(std::string request_id);
  // Marks the waiting start as needing no worktree; false without one.
  bool MarkWorkflowStartNonCoding();
  bool TakeBackWorkflowStartNonCoding(std::string_view request_id);
  // Installs `workflow` (none: removes it); the one it replaced.
  std::optional<domain::ActiveWorkflow> ReplaceActiveWorkflow(std::optional<domain::ActiveWorkflow> workflow);
  bool TakeBackWorkflowActivation(std::string_view map_id);
  bool TakeBackWorkflowRemoval(const std::optional<domain::ActiveWorkflow>& before);
  // The live status shows the user's pause of the whole workflow.
  void ShowWorkflowPausedByUser(std::string_view pause_kind);
  // The live status names no turn (the turn it named has ended).
  void ClearLiveTurn();

  // ---- The plan ----
  // Records a submitted plan for approval as request `request_id` after the
  // submission's checks (`plan_skill`: the plan module is mounted and
  // enabled); the plan and its approval flag it replaced.
  zarvo::base::Result<std::pair<PlanState, bool>> SubmitPlanForApproval(std::string_view title, std::string_view body,
                                                                        std::vector<domain::PlanTaskRef> tasks,
                                                                        std::optional<domain::PlanPolicy> policy,
                                                                        std::string_view request_id);
  // The plan card written for the plan, also listed on the goal; the plan
  // now waits for approval.
  void AttachPlanCardForApproval(std::string_view card_id);
  bool TakeBackPlanSubmit(std::string_view request_id, std::pair<PlanState, bool> before, std::string_view card_id);
  // Records a workflow's plan, which is not put to approval, as request
  // `request_id`; refused while a plan waits for approval or a workflow is
  // active. The plan it replaced.
  zarvo::base::Result<PlanState> DraftWorkflowPlan(std::string_view title, std::string_view body,
                                                   std::string_view request_id);
  void AttachPlanCard(std::string_view card_id);
  bool TakeBackPlan(std::string_view request_id, PlanState before);
  // Applies the answer to the plan's approval: rejected, or approved with
  // the edited plan and the chosen policy. What it changed, for take-back.
  PlanApprovalBefore AnswerPlanApproval(bool reject, std::string edited_plan, std::optional<domain::PlanPolicy> policy);
  // The approval no longer waits.
  void EndPlanApprovalWait();
  bool TakeBackPlanApproval(const PlanApprovalBefore& before);
  // Turns the approved plan's pending tasks into tasks (new ids from
  // `new_id`); the tasks made.
  std::vector<domain::Task> ApprovePlanTasks(const std::function<std::string()>& new_id);
  // Installs the goal made from the approved plan unless a goal arrived
  // meanwhile; whether it did.
  bool AdoptPlanGoal(domain::SessionGoal goal);
  // Rejects the plan waiting for approval as `request_id` (empty: whichever
  // waits); false when none waits.
  bool ExpirePlanApproval(std::string_view request_id);

  // ---- Tasks ----
  zarvo::base::Result<domain::TurnTask> CreateTask(std::string id, std::string subject, std::string active_form);
  // Updates a task's status; the approved plan completes with its last task.
  zarvo::base::Result<TaskUpdated> UpdateTask(std::string_view id, std::string_view status);
  zarvo::base::Status DeleteTask(std::string_view id, bool& archived);
  zarvo::base::Result<domain::TurnTask> CancelTask(std::string_view id);

  // ---- Configuration: title, permission mode, thinking levels ----
  // Names the agent `title`; the title it replaced, none when unchanged.
  std::optional<std::string> Retitle(std::string title);
  bool TakeBackRetitle(std::string_view title, std::string before);
  // Takes `title` only while the agent has none; the title it keeps instead.
  std::string OfferTitle(std::string title);
  bool TakeBackOfferedTitle(std::string_view title);
  // The user's permission mode, overriding the kind's; the mode and override
  // flag it replaced.
  std::pair<std::string, bool> OverridePermissionMode(std::string mode);
  bool TakeBackPermissionMode(std::string_view mode, std::pair<std::string, bool> before);
  // Sets the thinking level of the unit `key`; the level it replaced and the
  // live status's unit.
  std::pair<std::optional<domain::ThinkingLevel>, domain::ModelUnit> SetThinkingLevel(const std::string& key,
                                                                                      domain::ThinkingLevel level);
  bool TakeBackThinkingLevel(const std::string& key, const domain::ThinkingLevel& level,
                             const std::optional<domain::ThinkingLevel>& before);

  // ---- Component mounts and the state of their modes ----
  void StoreMounts(std::vector<domain::AgentComponentMount> mounts,
                   std::optional<std::vector<domain::CardRef>> card_refs);
  // Forgets what an unmounted mode owned.
  void ForgetModeOwnedState(bool goal, bool workflow, bool scheduler);
  // Puts back what an unmount forgot, where nothing was set since.
  void RestoreModeOwnedState(const ModeOwnedState& before);
  // Binds (or renames) a scheduler; the list after.
  std::vector<domain::ActiveSchedulerEntry> BindScheduler(std::string_view card_id, std::string_view name);
  // Unbinds a scheduler; the list after.
  std::vector<domain::ActiveSchedulerEntry> UnbindScheduler(std::string_view card_id);
  // Puts back `before` while the list is empty or still `written`.
  bool TakeBackSchedulers(const std::vector<domain::ActiveSchedulerEntry>& written,
                          std::vector<domain::ActiveSchedulerEntry> before);

  // ---- Memory and steps ----
  // The memory checkpoint's manifest, as the next save writes it.
  void SetMemoryCheckpoint(std::string manifest);
  // Appends a finished step to the record.
  void AppendStep(domain::Step step);

 private:
  // The questions the agent has asked and waits on, beside the goal and the
  // workflow start they confirm, so that a question and what it asks about
  // change together. Not saved: a restart brings them back from the pending
  // interaction.
  struct OpenQuestions {
    std::string goal_submit_request_id;
    std::string goal_card_request_id;
    std::optional<GoalCardProposal> goal_card_proposal;
    std::string workflow_start_request_id;
  };

  const Identity identity_;
  const wendrel::actor::ClockPtr clock_;
  Hooks& hooks_;

  mutable std::mutex mu_;                // the session lock
  SessionRecord record_;                 // guarded by mu_
  DocumentState doc_;                    // guarded by mu_
  ExplorerSummary* explorer_ = nullptr;  // guarded by mu_
  // Held flat: an entry a turn, made among the turn's passing data, would
  // otherwise keep that data's pages resident.
  zarvo::base::FlatStringMap<std::int64_t> turn_order_by_id_;  // guarded by mu_
  OpenQuestions questions_;                                    // guarded by mu_

  mutable std::shared_mutex turn_ref_mu_;
  std::string active_turn_ref_;         // guarded by turn_ref_mu_
  std::int64_t active_turn_order_ = 0;  // guarded by turn_ref_mu_

  mutable std::shared_mutex bound_app_mu_;
  BoundApp bound_app_;  // guarded by bound_app_mu_

  std::atomic<bool> snapshot_ready_{false};
  mutable std::uint64_t publish_seq_ = 0;  // guarded by mu_
  // Builds run on several tasks at once; the newest build wins however the
  // publications interleave.
  OrderedSlot<const SessionSnapshot> snapshot_;
};

// Hands an event the agent published to the plug-in host without waiting
// for its answer (the reply stream is closed unread); a payload that cannot
// be written as JSON or a missing host drops it.
void ForwardEventToPlugins(const wendrel::actor::PureContextPtr& ctx, std::string_view kind,
                           const zarvo::schema::Any& payload);

// The pause kind shown for a live state: the live pause kind while the
// state is exactly "paused", "task" there when that is empty and tasks
// exist; empty in every other state.
std::string ShownPauseKind(std::string_view state, std::string_view pause_kind,
                           const std::vector<domain::TurnTask>& tasks);

// The session order of turn records: a copy sorted stably by turn order
// (records without one after those with one), falling back to Seq.
std::vector<domain::Turn> TurnsBySeq(ListRef<domain::Turn> turns);

// Adds a usage record to a total; see the merge rule in the source.
std::optional<domain::UsageData> MergeUsageData(std::optional<domain::UsageData> total,
                                                const std::optional<domain::UsageData>& addition);

// Merges new file changes into a turn's list by path.
std::vector<domain::TurnFileChange> MergeTurnFileChanges(const std::vector<domain::TurnFileChange>& existing,
                                                         const std::vector<domain::TurnFileChange>& added);

}  // namespace quillnest::agent::session
