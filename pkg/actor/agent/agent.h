// The agent actor: one agent's identity, its session (record, document
// fields and session files, from the session library), the active turn
// reference, the read-only snapshot that stateless readers use, and the
// fields beside the session that the agent's handlers share (model slots,
// answer-wait flags, the running turn engine).
//
// Locks, always taken in this order (never held across a call to another
// actor, an event publication or a file write):
//   the session lock (Session().Mutex())  the session record and the
//                    document fields, and worktree_path_ below.
//   the turn-reference lock               the active turn reference and
//                    order and the turn order counter (inside the session).
//   slot_mu_         the model slots and the pending unit change.
// The snapshot, the turn engine and the flags are atomic and read from any
// thread without a lock.
//
// The actor's start-up and its call table are not here yet: the methods
// below are what those handlers call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/oracle.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::persist {
class Persist;  // pkg/persist/persist.h
}  // namespace quillnest::persist

namespace quillnest::agent::turn {
class TurnEngine;  // pkg/actor/agent/turn/turn_engine.h
}  // namespace quillnest::agent::turn

namespace quillnest::agent {

// The actor type of every agent.
inline constexpr std::string_view kActorType = "agent";

// The model slots the session reads.
struct ModelSlots {
  domain::ModelSlot primary;
  domain::ModelSlot fast;
  domain::ModelSlot summary;
};

class Actor : public wendrel::actor::Base {
 public:
  struct Config {
    session::Identity identity;
    std::string workspace_id;
    ModelSlots slots;
    // The agent store. REQUIRES: not null unless the agent persists nothing
    // (a child, or one without an actor id).
    std::shared_ptr<persist::Persist> store;
    // The folder that holds the session folders; empty: the store's base
    // folder, or <actor_data_dir>/agent for a store without one.
    std::string base_dir;
    std::string actor_data_dir;
    wendrel::actor::ClockPtr clock;  // null: the real clock
  };

  explicit Actor(Config config);
  ~Actor() override;
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  std::string Type() const override;

  // Who the agent is.
  const std::string& ActorID() const { return session_.Who().actor_id; }
  const std::string& WorkspaceID() const { return workspace_id_; }
  const std::string& DisplayName() const { return session_.Who().display_name; }
  const std::string& Kind() const { return session_.Who().kind; }
  bool Child() const { return session_.Who().child; }
  // The title (also the public Title); takes the session lock.
  std::string Title() const;

  // The session and its files.
  session::AgentSession& Session() { return session_; }
  const session::AgentSession& Session() const { return session_; }
  session::SessionStorage& Storage() { return *storage_; }
  const session::SessionStorage& Storage() const { return *storage_; }

  // The active turn reference and order, under the turn-reference lock;
  // empty and 0 when idle.
  std::string GetActiveTurnRef() const { return session_.GetActiveTurnRef(); }
  void SetActiveTurnRef(std::string ref) { session_.SetActiveTurnRef(std::move(ref)); }
  std::int64_t GetActiveTurnOrder() const { return session_.GetActiveTurnOrder(); }
  void SetActiveTurnOrder(std::int64_t order) { session_.SetActiveTurnOrder(order); }
  std::pair<std::string, std::int64_t> ActiveTurnSnapshot() const { return session_.ActiveTurnSnapshot(); }

  // The read-only snapshot. TakeSnapshot rebuilds it from the session and
  // replaces it atomically; Snapshot is null before the first. Any thread.
  void TakeSnapshot();
  void MarkSnapshotReady() { session_.MarkSnapshotReady(); }
  std::shared_ptr<const session::SessionSnapshot> Snapshot() const { return session_.Snapshot(); }

  // The running turn engine, or null; replaced as a whole.
  std::shared_ptr<turn::TurnEngine> TurnEngine() const { return turn_engine_.load(); }
  void SetTurnEngine(std::shared_ptr<turn::TurnEngine> engine) { turn_engine_.store(std::move(engine)); }

  // The model slots, under the slot lock.
  ModelSlots Slots() const;
  void SetSlots(ModelSlots slots);
  // A newly chosen primary unit for the running turn to switch to; taking
  // it clears it.
  void SetPendingChangeUnit(domain::ModelUnit unit);
  std::optional<domain::ModelUnit> TakePendingChangeUnit();

  // The answer-wait flags and the tools-refresh mark; plan approval waits
  // in the document (Session().Document().plan_approval_pending).
  std::atomic<bool>& PendingApproval() { return pending_approval_; }
  std::atomic<bool>& PendingAskUser() { return pending_ask_user_; }
  std::atomic<bool>& PendingToolsRefresh() { return pending_tools_refresh_; }

  // The worktree the agent works in; empty: the project's own tree.
  std::string WorktreePath() const;
  void SetWorktreePath(std::string path);

  // Step events (see the session library).
  std::int64_t AllocSeq() { return session_.AllocSeq(); }
  void ApplyStepEvent(const domain::StepEvent& event) { session_.ApplyStepEvent(event); }
  zarvo::base::Status EmitActorStepEvent(const wendrel::actor::ContextPtr& ctx, domain::StepEvent& event) {
    return session_.EmitActorStepEvent(ctx, event);
  }
  // Applies, publishes and snapshots a step event the actor produced, in the
  // order that keeps the stored and the published Seq the same.
  zarvo::base::Status RecordActorStepEvent(const wendrel::actor::ContextPtr& ctx, domain::StepEvent event);

  // The turn lifecycle (see the session library).
  zarvo::base::Result<domain::Turn> ApplyTurnLifecycle(const wendrel::actor::ContextPtr& ctx, std::string_view kind,
                                                       std::string_view turn_id,
                                                       const std::function<void(domain::Turn&)>& change,
                                                       const session::TurnLifecycleOptions& options);
  // REQUIRES: the session lock held.
  session::RecordOnlyResult ApplyTurnLifecycleEventToRecordLocked(std::string_view turn_id,
                                                                  const domain::TurnLifecycleEvent& event);

  // The agent document and session files.
  void SaveMailbox(const wendrel::actor::ContextPtr& ctx);
  void LoadMailbox(const wendrel::actor::ContextPtr& ctx);
  void LoadRequestRecords();

  // Large-read snapshots: the turn engine stores them, clients read them by
  // id through "read_snapshot".
  zarvo::base::Status SaveSnapshot(std::string_view id, std::string_view bytes);
  zarvo::base::Result<std::string> LoadSnapshot(std::string_view id) const;
  zarvo::base::Result<session::ReadSnapshotResp> HandleReadSnapshot(const wendrel::actor::PureContextPtr& ctx,
                                                                    const session::ReadSnapshotReq& req) const;

  // Reports a problem the agent absorbed; never blocks or fails.
  void ReportDiagnostic(const std::shared_ptr<wendrel::actor::PureContext>& ctx,
                        const domain::OracleReportDiagnosticReq& report);

 private:
  const std::string workspace_id_;
  session::AgentSession session_;
  std::unique_ptr<session::SessionStorage> storage_;

  std::string worktree_path_;  // guarded by the session lock

  mutable std::shared_mutex slot_mu_;
  ModelSlots slots_;                                     // guarded by slot_mu_
  std::optional<domain::ModelUnit> pending_change_unit_;  // guarded by slot_mu_

  std::atomic<std::shared_ptr<turn::TurnEngine>> turn_engine_;
  std::atomic<bool> pending_approval_{false};
  std::atomic<bool> pending_ask_user_{false};
  std::atomic<bool> pending_tools_refresh_{false};
};

}  // namespace quillnest::agent
