// The agent's core: what every concern of the agent shares. Its identity,
// its session (record, document fields and session files, from the session
// library), the clock, the mounted components, the model slots and the
// routes to their pools, the topology's callables, the worktree it works in, the running turn engine, the answer-wait
// flags, the read-only snapshot that stateless readers use with the public components published beside it, and the
// registry of the live child agents. The shell builds it first and every wing holds a reference to it.
//
// Locks, always taken in this order (never held across a call to another
// actor, an event publication or a file write):
//   build_mu_        one snapshot build at a time: the published public
//                    components and the build time.
//   the session lock (inside the session)  the session record and the
//                    document fields.
//   the turn-reference lock               the active turn reference and
//                    order and the turn order counter (inside the session).
//   slot_mu_         the model slots, the pending unit change and the
//                    active think level.
// The snapshot, the published components, the turn engine and the flags are
// atomic and read from any thread without a lock; the status push hands its
// requests over through its own atomic state (core/status_push.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/child_registry.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/shared_slot.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::persist {
class Persist;  // pkg/persist/persist.h
}  // namespace quillnest::persist

namespace quillnest::topology {
class TopologyProvider;  // pkg/topology/provider.h
}  // namespace quillnest::topology

namespace quillnest::agent::turn {
class TurnEngine;  // pkg/actor/agent/turn/turn_engine.h
}  // namespace quillnest::agent::turn

namespace quillnest::agent::context {
struct TurnPrepState;  // pkg/actor/agent/context/turn_start.h
}  // namespace quillnest::agent::context

namespace quillnest::agent::routes {
struct Reordered;  // pkg/actor/agent/routes/route_order.h
}  // namespace quillnest::agent::routes

namespace quillnest::agent::dispatch {
struct DispatchTarget;  // pkg/actor/agent/dispatch/dispatch_stream.h
}  // namespace quillnest::agent::dispatch

namespace quillnest::domain {
struct AgentMessage;  // pkg/domain/gen/agent_message.h
}  // namespace quillnest::domain

namespace quillnest::agent {

// The model slots of an agent.
struct ModelSlots {
  domain::ModelSlot primary;
  domain::ModelSlot fast;
  domain::ModelSlot summary;
  domain::ModelSlot execution;
  domain::ModelSlot review;
};

// The agent's watchable state as last published: the nine public
// components, made by each snapshot build and never changed after. The
// session shares the snapshot's chunks.
struct PublicComponents {
  session::SharedTurnRecords Session;
  std::uint64_t SessionVersion = 0;  // changes only when Session does
  domain::RawSession RawSession;
  std::vector<domain::AgentComponentMount> ComponentMounts;
  std::int32_t ComponentRevision = 0;
  std::string ActiveTurnRef;
  std::string DisplayName;
  std::string TurnState;
  std::string TurnPauseKind;
  std::string Title;
};

// The core answers the hooks of its session, its session files and its
// components itself where what they reach is its own (the snapshot, the
// save, the status push, the configured prompts, the diagnostics); the
// shell, which derives from it, answers the rest (the memory, the
// coordinator's guidance, the run's prompt work), each hook then doing
// nothing until the shell's part exists.
class AgentCore : private session::AgentSession::Hooks,
                  private session::SessionStorage::Hooks,
                  private components::Host {
 public:
  struct Init {
    session::Identity identity;
    std::string workspace_id;
    std::string parent_agent_id;
    std::vector<std::string> extra_bundle_ids;
    ModelSlots slots;
    wendrel::actor::ClockPtr clock;  // null: the real clock
    // The agent store and the folder of the session folders (see
    // session::SessionStorage).
    std::shared_ptr<persist::Persist> store;
    std::string base_dir;
  };

  explicit AgentCore(Init init);
  ~AgentCore();
  AgentCore(const AgentCore&) = delete;
  AgentCore& operator=(const AgentCore&) = delete;

  // Who the agent is.
  const std::string& ActorID() const { return session_.Who().actor_id; }
  const std::string& WorkspaceID() const { return workspace_id_; }
  const std::string& ParentAgentID() const { return parent_agent_id_; }
  const std::vector<std::string>& ExtraBundleIDs() const { return extra_bundle_ids_; }
  const std::string& DisplayName() const { return session_.Who().display_name; }
  const std::string& Kind() const { return session_.Who().kind; }
  bool Child() const { return session_.Who().child; }
  // The kind's configuration from the workspace, kept after a success; the
  // zero record when it cannot be had. Waits at most 15 s. Any thread.
  domain::AgentKindConfig FetchAgentKindConfig(const wendrel::actor::PureContextPtr& ctx);
  // Forgets the kept configuration, so that the next read asks again.
  void DropCachedKindConfig() { kind_config_.store(nullptr); }
  // The title (also the public Title); takes the session lock.
  std::string Title() const;
  const wendrel::actor::ClockPtr& Clock() const { return clock_; }

  // The shared topology provider, or null when the container has none; set
  // by the start-up.
  std::shared_ptr<topology::TopologyProvider> Topology() const { return topo_.load(); }
  void SetTopology(std::shared_ptr<topology::TopologyProvider> topo) { topo_.store(std::move(topo)); }
  // The callables of the topology snapshot by name; empty without one.
  std::shared_ptr<const std::map<std::string, domain::CallableInterface>> TopologyCallables() const;

  // The session and its files; the save answers the store's failure.
  // The save writes the agent's document and session files.
  zarvo::base::Status SaveDocument(const wendrel::actor::ContextPtr& ctx) { return storage_->SaveMailbox(ctx); }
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
  // A turn's lifecycle event applied to its record and announced (see the
  // session library).
  zarvo::base::Result<domain::Turn> ApplyTurnLifecycle(const wendrel::actor::ContextPtr& ctx, std::string_view kind,
                                                       std::string_view turn_id,
                                                       const std::function<void(domain::Turn&)>& change,
                                                       const session::TurnLifecycleOptions& options) {
    return session_.ApplyTurnLifecycle(ctx, kind, turn_id, change, options);
  }

  // Applies, publishes and snapshots a step event the agent produced, in
  // the order that keeps the stored and the published Seq the same.
  zarvo::base::Status RecordActorStepEvent(const wendrel::actor::ContextPtr& ctx, domain::StepEvent event);

  // Publishes a received peer message under "agent_message_received" and
  // hands it to the plug-in host once published, without waiting for it; a
  // payload that cannot be written or a missing host drops it there.
  zarvo::base::Status EmitAgentMessageReceived(const wendrel::actor::ContextPtr& ctx,
                                               const domain::AgentMessage& message);

  // ---- The read-only snapshot ----
  // TakeSnapshot rebuilds it from the session and replaces it atomically,
  // with the public components; Snapshot is null before the first. Any
  // thread; one build at a time.
  void TakeSnapshot() override;
  // Builds only when the last build is at least 100 ms old; a skipped call
  // builds nothing itself but leaves the snapshot marked stale, for
  // CurrentSnapshot to build.
  void TakeSnapshotDebounced();
  void MarkSnapshotReady() { session_.MarkSnapshotReady(); }
  // The last build, as it is, even when a debounced build was skipped since.
  std::shared_ptr<const session::SessionSnapshot> Snapshot() const { return session_.Snapshot(); }
  // The snapshot for a reader that answers a call: it holds every change
  // applied to the session before the call, since it builds first when a
  // debounced build was skipped after the last one. A step that opened in a
  // skipped build (a tool call whose child works on for a long while) would
  // otherwise stay out of every read until the step next changes.
  std::shared_ptr<const session::SessionSnapshot> CurrentSnapshot();
  // The time of the last build in nanoseconds since the Unix epoch; 0 before.
  std::int64_t SnapshotFlushedAt() const { return snapshot_flushed_at_.load(); }
  // What the next snapshot takes from the running turn engine (its open step
  // events, its uncommitted messages). Empty: the engine gives nothing yet.
  using EngineReader = std::function<void(const turn::TurnEngine&, session::SnapshotInputs&)>;
  void SetEngineReader(EngineReader reader);
  // The public components of the last build, and how many builds published.
  std::shared_ptr<const PublicComponents> Published() const { return published_.load(); }
  std::uint64_t PublishedChanges() const { return published_changes_.load(); }

  // The running turn engine, or null; replaced as a whole.
  std::shared_ptr<turn::TurnEngine> TurnEngine() const { return turn_engine_.load(); }
  void SetTurnEngine(std::shared_ptr<turn::TurnEngine> engine) { turn_engine_.store(std::move(engine)); }

  // ---- The model slots, under the slot lock ----
  ModelSlots Slots() const;
  void SetSlots(ModelSlots slots);
  // A newly chosen primary unit for the running turn to switch to; taking
  // it clears it.
  void SetPendingChangeUnit(domain::ModelUnit unit);
  std::optional<domain::ModelUnit> TakePendingChangeUnit();
  // Reorders the primary slot's candidates around `unit` as `reorder`
  // decides, in one step under the slot lock; whether they changed.
  using Reorder = routes::Reordered (*)(const std::vector<domain::ModelRef>&, std::string_view, std::string_view);
  bool ReorderPrimary(Reorder reorder, const domain::ModelUnit& unit);
  // The mode last set for the unit in use; never saved, only ever set.
  std::string ActiveThinkLevel() const;
  void SetActiveThinkLevel(std::string level);
  // The routes to the slots' pools (the cached aggregator references), the
  // context-window warnings and the last compiled turn.
  context::TurnPrepState& TurnPreparation() { return *turn_prep_; }

  // ---- Model routes (routes.cpp) ----
  // Every target of `slot` in candidate order, through the cached
  // aggregator references (a miss refreshes them, at most once a second).
  std::vector<dispatch::DispatchTarget> ResolveTargets(const wendrel::actor::PureContextPtr& ctx,
                                                       const domain::ModelSlot& slot);
  // The first of them, or "agent: no model target available for slot".
  zarvo::base::Result<dispatch::DispatchTarget> ResolveTarget(const wendrel::actor::PureContextPtr& ctx,
                                                              const domain::ModelSlot& slot);
  // The unit that served a dispatch moves to the front of the primary slot,
  // one that failed to the back of its leading pinned run. A change marks
  // the route report and pushes the status; returns whether it changed.
  bool RecordRouteUnit(const wendrel::actor::ContextPtr& ctx, const domain::ModelUnit& unit);
  bool DemoteFailedRouteUnit(const wendrel::actor::ContextPtr& ctx, const domain::ModelUnit& unit);

  // The answer-wait flags and the tools-refresh mark, set and read from any
  // thread; plan approval waits in the document
  // (the document's plan_approval_pending).
  std::atomic<bool>& PendingApproval() const { return pending_approval_; }
  std::atomic<bool>& PendingAskUser() const { return pending_ask_user_; }
  std::atomic<bool>& PendingToolsRefresh() const { return pending_tools_refresh_; }
  std::atomic<bool>& GoalSubmitPending() const { return goal_submit_pending_; }
  // The next status push carries the primary slot.
  std::atomic<bool>& RouteReportPending() const { return route_report_pending_; }

  // The mounted components, their snapshot, the app binding and worktree
  // mode.
  components::Components& Mounted() { return *components_; }
  const components::Components& Mounted() const { return *components_; }

  // The worktree the agent works in; empty: the project's own tree.
  std::string WorktreePath() const;
  void SetWorktreePath(std::string path);

  // The live child agents the turns started; it guards itself.
  ChildRegistry& ActiveChildren() { return children_; }
  // A child's last sign of life in Unix seconds, which its status reports;
  // 0 until its turn stamps it. Any thread.
  std::atomic<std::int64_t>& ChildActivitySec() const { return child_activity_sec_; }

  // ---- Status (status.cpp) ----
  // The "agent_status" reply.
  domain::AgentStatusResp Status() const;
  // The push request as the agent's state gives it now (Primary empty).
  // `seq`, when given, receives the request's build number (see
  // session::OrderedSlot).
  domain::WorkspaceAgentStatusUpdateReq BuildStatusUpdate(std::uint64_t* seq = nullptr) const;
  // Hands the agent's status to the push sender; at most one send is in
  // flight and only the latest waiting request is sent. No workspace: nothing.
  void NotifyWorkspaceStatus(const wendrel::actor::ContextPtr& ctx);
  // Waits while a sender runs, taking up the newest sender's done signal
  // each time (a push may start a new sender as the old one ends), until
  // `deadline`.
  void AwaitStatusPush(wendrel::concurrency::MonoTime deadline) const;
  // The active think level without asking a pool: the set one, else the
  // registry's mode for the turn unit or the first concrete primary unit.
  std::string ActiveThinkLevelNow() const;

  // ---- Permission mode and title (mode_title.cpp) ----
  std::string PermissionMode() const;
  // "permission_mode_set": normalises, stores, saves, logs and pushes. A
  // mode the store refuses to save is taken back and fails the call.
  zarvo::base::Status SetPermissionMode(const wendrel::actor::ContextPtr& ctx, std::string_view mode);
  // "title_set": an inferred title, taken only while the agent has none;
  // one the store refuses to save is taken back and fails the call.
  zarvo::base::Status OfferInferredTitle(const wendrel::actor::ContextPtr& ctx, std::string_view title);
  // The title of the active goal: the interpreted goal, else the condition.
  void ApplyGoalTitle(const wendrel::actor::ContextPtr& ctx, std::string_view interpreted_goal,
                      std::string_view condition);

 private:
  // The hooks the core answers (agent_core.cpp).
  zarvo::base::Status Save(const wendrel::actor::ContextPtr& ctx) override { return SaveDocument(ctx); }
  void PushStatus(const wendrel::actor::ContextPtr& ctx) override { NotifyWorkspaceStatus(ctx); }
  void Publish() override { TakeSnapshot(); }
  std::vector<domain::ComponentPromptContribution> ConfiguredPrompts(const wendrel::actor::PureContextPtr& ctx,
                                                                     const std::set<std::string>& excluded) override;
  void ReportDiagnostic(const wendrel::actor::ContextPtr& ctx,
                        const domain::OracleReportDiagnosticReq& report) override;

  struct PushState;  // core/status_push.h
  void StartStatusSender(const wendrel::actor::ContextPtr& ctx, wendrel::concurrency::Signal done);

  const std::string workspace_id_;
  const std::string parent_agent_id_;
  const std::vector<std::string> extra_bundle_ids_;
  session::AgentSession session_;
  std::unique_ptr<session::SessionStorage> storage_;
  const wendrel::actor::ClockPtr clock_;

  // The worktree path stands alone: nothing reads it together with the
  // session.
  mutable std::mutex worktree_mu_;
  std::string worktree_path_;  // guarded by worktree_mu_

  mutable std::shared_mutex slot_mu_;
  ModelSlots slots_;                                      // guarded by slot_mu_
  std::optional<domain::ModelUnit> pending_change_unit_;  // guarded by slot_mu_
  std::string active_think_level_;                        // guarded by slot_mu_
  const std::shared_ptr<context::TurnPrepState> turn_prep_;

  std::mutex build_mu_;
  EngineReader engine_reader_;  // guarded by build_mu_
  wendrel::concurrency::SharedSlot<const PublicComponents> published_;
  std::atomic<std::uint64_t> published_changes_{0};
  std::atomic<std::int64_t> snapshot_flushed_at_{0};
  // Set by a skipped debounced build, cleared by a build before it reads
  // the session: set means the session may hold changes no build has read.
  std::atomic<bool> snapshot_stale_{false};

  wendrel::concurrency::SharedSlot<const domain::AgentKindConfig> kind_config_;
  wendrel::concurrency::SharedSlot<topology::TopologyProvider> topo_;
  wendrel::concurrency::SharedSlot<turn::TurnEngine> turn_engine_;
  mutable std::atomic<bool> pending_approval_{false};
  mutable std::atomic<bool> pending_ask_user_{false};
  mutable std::atomic<bool> pending_tools_refresh_{false};
  mutable std::atomic<bool> goal_submit_pending_{false};
  mutable std::atomic<bool> route_report_pending_{false};

  std::unique_ptr<components::Components> components_;
  ChildRegistry children_;
  mutable std::atomic<std::int64_t> child_activity_sec_{0};
  const std::shared_ptr<PushState> push_;
};

}  // namespace quillnest::agent
