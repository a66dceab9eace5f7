// The agent's turn as one wing: its start (the turn recorded and compiled,
// then "agent_run" sent to the agent itself), its run on the loop
// "agent_exec" (the engine built over the turn's seat, turn_seat.h), its
// completion and what runs next, its steering from the owner queue (cancel,
// pause, resume, answer), and the history calls that rewind, clear, fork,
// import and page the session. What the turn's requests carry and are told
// is the wing's TurnRequest (turn_request.h); what only the shell holds is
// reached through RunHost (run_host.h), and what goals, plans, workflows
// and children add to a turn through the turn services (turn_services.h).
//
// Thread safety: the wing's own state is the steering hooks and the
// services in force (set before the agent starts, read-only afterwards)
// and the clone source, which guards itself; the rest is the core's, under
// the core's locks. The run runs on the loop "agent_exec"; steering and the
// history's writers on the owner queue; the readers on any thread, from the
// snapshot.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/run/steer.h"
#include "pkg/actor/agent/run/turn_request.h"
#include "pkg/actor/agent/session/session_history.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/util/idle_trim.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent::turn {
struct HistoryMemos;  // pkg/actor/agent/turn/turn_history.h
}  // namespace quillnest::agent::turn

namespace quillnest::agent::context {
struct TurnPrepHost;  // pkg/actor/agent/context/turn_start.h
}  // namespace quillnest::agent::context

namespace quillnest::agent::session {
struct SessionSnapshot;  // pkg/actor/agent/session/agent_session.h
struct PendingInteraction;
struct UserTurn;  // pkg/actor/agent/session/agent_chat.h
}  // namespace quillnest::agent::session

namespace quillnest::agent {

class AgentCore;          // pkg/actor/agent/core/agent_core.h
class RunHost;            // pkg/actor/agent/run/run_host.h
struct TurnServices;      // pkg/actor/agent/run/turn_services.h
class ChildTurnServices;  // pkg/actor/agent/children/child_turn.h
class RequestServices;    // pkg/actor/agent/run/turn_services.h
class RouteServices;
class TurnEndServices;
class DreamServices;

class RunWing : private context::TurnPrepPort {
 public:
  struct Init {
    // What running and ending a turn reach beyond the agent; never null.
    std::shared_ptr<const TurnServices> services;
    // A delegated child's own services (its children wing), unless the
    // services name others; null for other agents.
    ChildTurnServices* children = nullptr;
    // A forked child's hot context as its parent had it at the spawn.
    std::vector<domain::ContentBlock> frozen_hot_context;
    // Given once the agent's start-up has returned; the readers wait on it.
    wendrel::concurrency::Signal start_done;
  };

  RunWing(AgentCore& core, RunHost& host, Init init);
  ~RunWing();
  RunWing(const RunWing&) = delete;
  RunWing& operator=(const RunWing&) = delete;

  // The handlers of the turn's, the steering's, the history's, the
  // compaction's and the prompt views' rows; empty for other rows.
  // "agent_run" is the shell's, which may stand in for the run.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // What the turn's requests carry and are told.
  TurnRequest& Request() { return request_; }
  // What the completion does to a goal, its card and its worktree.
  TurnEndServices& TurnEnd() { return turn_end_; }

  // ---- The turn's start (prepare.cpp) ----
  // Records the turn `name` (empty: the next "turn-N") as started or
  // resumed, opens its start step and sends the compiled turn to this agent
  // as "agent_run" without waiting; returns the turn name.
  zarvo::base::Result<std::string> StartTurnWithName(const wendrel::actor::ContextPtr& ctx, std::string_view name,
                                                     domain::TurnInput input);
  // What the turn start, the budget updates and unit changes read of this
  // agent, bound to `ctx`.
  context::TurnPrepHost TurnPrep(const wendrel::actor::ContextPtr& ctx);

  // ---- The run (run.cpp) ----
  // "agent_run" on the loop "agent_exec": builds the turn engine for the
  // prepared turn, runs it to its end and ends the turn on the agent's side
  // (completion, the next waiting turn, the answer flags, the status push).
  // A request for a turn that is no longer active does nothing.
  zarvo::base::Status HandleRun(const wendrel::actor::ContextPtr& ctx, domain::TurnStartReq req);
  // Ends the mark that `turn_id` is still starting, which its run lifts once
  // the engine is published or the run finds itself stale; true when the
  // mark was that turn's.
  bool LiftStartingMark(std::string_view turn_id);

  // ---- The turn's end (complete.cpp) ----
  // Records the end of the active turn from the engine's delta and chooses
  // what runs next; a child delivers its result instead. Every failure
  // inside is logged and absorbed but the store's: a turn whose record the
  // store refuses ends failed, and a change after its end that the store
  // refuses (a goal's end or review, a turn made to run next) is taken back,
  // runs nothing on, and fails the call with the store's error.
  zarvo::base::Status HandleTurnComplete(const wendrel::actor::ContextPtr& ctx,
                                         const domain::AgentTurnCompleteReq& req);
  // Starts the next waiting user turn when the agent is idle.
  void MaybeAutoStartTurn(const wendrel::actor::ContextPtr& ctx);
  // Starts the next turn of a confirmed goal within its turn limit. A turn
  // the store refuses to save is taken back, not started, and its refusal
  // set in `refused` when given.
  bool StartNextGoalTurn(const wendrel::actor::ContextPtr& ctx, std::optional<zarvo::base::Error>* refused = nullptr);
  // Queues a user turn the agent writes itself (sender "goal"); starts
  // nothing. The store's refusal takes the turn back and is answered.
  zarvo::base::Status EnqueueUserMessage(const wendrel::actor::ContextPtr& ctx, std::string_view text);

  // ---- Steering the turn (steer.cpp; all on the owner queue) ----
  // "turn_cancel": stops the running turn for good, cancels its children,
  // records it cancelled when it is still the active turn, and hands the
  // messages queued on it on as user turns (not started). Never fails;
  // without an active turn it does nothing.
  zarvo::base::Status HandleTurnCancel(const wendrel::actor::ContextPtr& ctx);
  // "turn_pause": asks the running engine to pause at its next phase
  // boundary; ignored while a question waits for its answer.
  zarvo::base::Status HandleTurnPause(const wendrel::actor::ContextPtr& ctx);
  // "turn_resume": continues a paused turn, in the engine, as a waiting
  // workflow turn, or by starting it again through "internal_start_turn".
  zarvo::base::Status HandleTurnResume(const wendrel::actor::ContextPtr& ctx);
  // "turn_answer": hands the answer to the engine that waits for exactly
  // this request id, or, after a restart, to the kept pending interaction.
  zarvo::base::Status HandleTurnAnswer(const wendrel::actor::ContextPtr& ctx, std::string_view answers,
                                       std::string_view request_id);
  // Puts `hooks` in the place of the shell's steering calls; `hooks`
  // outlives the wing. REQUIRES: called before the agent starts.
  void SetSteerHooks(SteerHooks& hooks) { steer_ = &hooks; }
  // The shell's steering calls.
  SteerHooks& OwnSteering();

  // ---- History (history.cpp) ----
  zarvo::base::Result<domain::Session> HandleSessionUndo(const wendrel::actor::ContextPtr& ctx);
  zarvo::base::Result<domain::AgentSessionForkResp> HandleSessionFork(const domain::AgentSessionForkReq& req) const;
  zarvo::base::Result<domain::AgentSessionImportResp> HandleSessionImport(const wendrel::actor::ContextPtr& ctx,
                                                                          const domain::AgentSessionImportReq& req);
  domain::AgentSessionExportRangeResp HandleSessionExportRange(const domain::AgentSessionExportRangeReq& req) const;
  domain::AgentSessionImportTurnsResp HandleSessionImportTurns(const wendrel::actor::ContextPtr& ctx,
                                                               const domain::AgentSessionImportTurnsReq& req);
  // Whether `who` may copy this conversation out ("session_export_range")
  // or, `replaces`, put another in its place ("session_import"): whoever
  // may read and drive agents may copy one out (an operator too), whoever
  // may also make them may replace one (a developer); the administrator
  // and the program's own services may do both, an agent neither. The
  // gateway lets these calls through as it lets the agent's other calls
  // (the permission matrix decides who reaches agents at all); this is
  // where the role is held to.
  static zarvo::base::Status RequireHistoryRight(const wendrel::id::Identity& who, bool replaces);
  // Waits for the end of the start-up while the snapshot is not ready (or
  // the call's context ends first).
  zarvo::base::Result<domain::AgentSessionSummaryResp> HandleSessionSummary(
      const wendrel::actor::PureContextPtr& ctx, const domain::AgentSessionSummaryReq& req) const;
  // The turn list and the "agent_status" reply wait the same way: before the
  // start-up's end the session is not yet repaired (an interrupted turn still
  // reads "running", the live status is empty).
  zarvo::base::Result<domain::AgentTurnsListResp> HandleTurnsList(const wendrel::actor::PureContextPtr& ctx,
                                                                  const domain::AgentTurnsListReq& req) const;
  zarvo::base::Result<domain::AgentStatusResp> HandleStatus(const wendrel::actor::PureContextPtr& ctx) const;
  // The snapshot once it is ready: at once, or after the start-up's end;
  // kErrSnapshotNotReady when the call's context ends first.
  zarvo::base::Result<std::shared_ptr<const session::SessionSnapshot>> ReadySnapshot(
      const wendrel::actor::PureContextPtr& ctx) const;
  // Empties the session ("/clear"), cancelling an active turn first; the
  // counters, the mailbox and the request ledger stay.
  zarvo::base::Status ClearSession(const wendrel::actor::ContextPtr& ctx);
  const session::CloneSource& CloneSourceState() const { return clone_source_; }

 private:
  // The agent's side of a running turn reads the wing's parts.
  friend class TurnSeat;
  // context::TurnPrepPort: what the turn start reaches (prepare.cpp).
  domain::ModelSlot PrimarySlot() override;
  domain::AgentKindConfig KindConfig(const wendrel::actor::ContextPtr& ctx) override;
  bool MemoryMode() override;
  void DropCached() override;
  void NotifyStatus(const wendrel::actor::ContextPtr& ctx) override;
  void TakeSnapshot() override;
  void Save(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Result<bool> SyncSkills(const wendrel::actor::ContextPtr& ctx) override;
  void AnnouncePendingSkillStep(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id) override;
  bool ReconcileBundles(const wendrel::actor::ContextPtr& ctx) override;
  std::vector<domain::ToolSpec> ToolSurface(const wendrel::actor::ContextPtr& ctx, std::string_view model) override;
  domain::SharedMessages DispatchMessages(const wendrel::actor::ContextPtr& ctx) override;
  context::TurnTold Tell(const wendrel::actor::ContextPtr& ctx, const std::vector<domain::ToolSpec>& tools) override;

  // HandleTurnComplete's work; the first refused save after the turn's
  // record in `refused`.
  zarvo::base::Status CompleteTurn(const wendrel::actor::ContextPtr& ctx, const domain::AgentTurnCompleteReq& req,
                                   std::optional<zarvo::base::Error>& refused);
  // A user turn the agent writes itself, announced once the store keeps it
  // (with the head on it when `head`); the store's refusal takes it back.
  zarvo::base::Result<session::UserTurn> MakeKeptUserTurn(const wendrel::actor::ContextPtr& ctx,
                                                          const domain::TurnInput& input, bool head);
  // Closes the question step of a pending interaction answered after a
  // restart and announces "step.interaction_resolved".
  void ResolvePendingInteractionStep(const wendrel::actor::ContextPtr& ctx,
                                     const session::PendingInteraction& interaction, std::string_view answers);
  // Sends "turn_resume" to this agent's child agents (listed through the
  // workspace, loaded when needed) on a task of its own.
  void ResumeChildAgents(const wendrel::actor::ContextPtr& ctx);

  AgentCore& core_;
  RunHost& host_;
  const std::shared_ptr<const TurnServices> services_;  // never null
  ChildTurnServices* const children_;                   // a child's; null for other agents
  const wendrel::concurrency::Signal start_done_;
  SteerHooks* steer_;  // never null; set before the start, read-only afterwards
  session::CloneSource clone_source_;
  TurnRequest request_;
  // What is worked out of the history's messages, kept from one turn to
  // the next; emptied once the program rests, as the step memo is (the
  // messages it knows are compiled anew by the next turn, and its weak
  // references would keep their blocks in the heap).
  const std::shared_ptr<turn::HistoryMemos> history_memos_;  // never null
  const util::IdleTrim::Subscription history_memos_release_;
  // The services in force: the given stand-ins, else the agent's own.
  RequestServices& request_services_;
  RouteServices& routes_;
  TurnEndServices& turn_end_;
  DreamServices& dreams_;
};

}  // namespace quillnest::agent
