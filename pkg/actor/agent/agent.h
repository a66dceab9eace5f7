// The agent actor's shell: the call table, the start-up and stop, the pause
// and resume, and the seams through which the wings reach what the shell
// holds, over the agent's core (core/agent_core.h: identity, session and
// files, slots, snapshot) and its wings, each answering its own rows.
// Its start-up registers the call table (agent_calls.cpp), loads and
// restores the session and gives the start-done signal; its status is
// pushed to the workspace through the core's one coalescing sender.
// Beside the core's locks (see core/agent_core.h) the shell's own fields
// are guarded by the session lock where noted.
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

#include "pkg/actor/agent/run/steer.h"
#include "pkg/actor/agent/children/children_wing.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/mode_title.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/prompt_seam.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/session_history.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/observation.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/base/error.h"
#include "wendrel/concurrency/shared_slot.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

// Besides what core/agent_core.h declares:
namespace quillnest::agent::turn {
struct TurnHooks;  // pkg/actor/agent/turn/turn_hooks.h
}  // namespace quillnest::agent::turn

namespace quillnest::agent::interact {
struct SubmitResolution;  // pkg/actor/agent/interact/confirmations.h
struct PlanResolution;
}  // namespace quillnest::agent::interact

namespace quillnest::agent {
class AgentMemory;          // pkg/actor/agent/memory/memory_wing.h
class ChatWing;             // pkg/actor/agent/chat/chat_wing.h
class CoordinatorWing;      // pkg/actor/agent/coordinator/coordinator_wing.h
class DebugWing;            // pkg/actor/agent/debug/debug_wing.h
class ConfigWing;           // pkg/actor/agent/config/config_wing.h
class GoalWing;             // pkg/actor/agent/goal/goal_wing.h
class HandoffsWing;         // pkg/actor/agent/handoffs/handoffs_wing.h
class MediaWing;            // pkg/actor/agent/media/media_wing.h
class PlansWing;            // pkg/actor/agent/plans/plans_wing.h
class TasksWing;            // pkg/actor/agent/tasks/tasks_wing.h
class WorkflowsWing;        // pkg/actor/agent/workflows/workflows_wing.h
class SkillsWing;           // pkg/actor/agent/skills/skills_wing.h
class RunWing;              // pkg/actor/agent/run/run_wing.h
class CoordinatorGuidance;  // pkg/actor/agent/coordinator/guidance.h
class CoreCalls;            // pkg/actor/agent/core/core_calls.h
class CostRates;            // pkg/actor/agent/core/stats.h
class VideoCallHost;        // pkg/actor/agent/media/video.h
}  // namespace quillnest::agent

namespace quillnest::agent::chat {
struct ChatHost;  // pkg/actor/agent/chat/chat.h
}  // namespace quillnest::agent::chat

namespace quillnest::agent::dispatch {
struct DispatchTarget;  // pkg/actor/agent/dispatch/dispatch_stream.h
}  // namespace quillnest::agent::dispatch

namespace quillnest::agent {

struct TurnServices;  // pkg/actor/agent/run/turn_services.h

// A stand-in for the engine: a test agent that records the turns it is
// sent and runs them only when it chooses, through the run wing's run.
class RunStandIn {
 public:
  virtual zarvo::base::Status RunTurn(const wendrel::actor::ContextPtr& ctx, domain::TurnStartReq req) = 0;

 protected:
  ~RunStandIn() = default;
};

class Actor : public wendrel::actor::Base,
              public wendrel::projection::ComponentSource,
              public AgentCore,
              public PromptSeam {
 public:
  struct Config {
    session::Identity identity;
    std::string workspace_id;
    ModelSlots slots;
    // Normalised by the constructor; kept only in memory unless set by
    // "permission_mode_set" or loaded from the document.
    std::string permission_mode;
    // A goal given at creation, applied once at the end of the start-up by
    // `apply_spawn_goal` (the goals package's assignment).
    std::optional<domain::AgentInternalAssignGoalReq> spawn_goal;
    std::function<void(const wendrel::actor::ContextPtr&, const domain::AgentInternalAssignGoalReq&)> apply_spawn_goal;
    // The agent that created this one, and bundles given at creation beside
    // the kind's.
    std::string parent_agent_id;
    std::vector<std::string> extra_bundle_ids;
    // The agent store. REQUIRES: not null unless the agent persists nothing
    // (a child, or one without an actor id).
    std::shared_ptr<persist::Persist> store;
    // The folder that holds the session folders; empty: the store's base
    // folder, or <actor_data_dir>/agent for a store without one.
    std::string base_dir;
    std::string actor_data_dir;
    wendrel::actor::ClockPtr clock;  // null: the real clock
    // Opens a coordinator's guidance store; null: the file store under
    // `actor_data_dir`.
    std::function<zarvo::base::Result<std::shared_ptr<persist::Persist>>()> open_guidance_store;
    // What running and ending a turn reach beyond the agent; null: nothing.
    std::shared_ptr<const TurnServices> turn_services;
    // A forked child's hot context as its parent had it at the spawn; the
    // child shows it instead of its own.
    std::vector<domain::ContentBlock> frozen_hot_context;
    // Set for a delegated child: the agent is then a child whatever
    // `identity` says, draws its display name from the kind's table,
    // starts with its task as its one step and keeps nothing.
    std::optional<ChildLink> child;
    // Tests only: takes every "agent_run" instead of the run wing; it
    // outlives the agent. Null: the run wing runs the turn.
    RunStandIn* run_stand_in = nullptr;
  };

  explicit Actor(Config config);
  ~Actor() override;
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // ---- Life cycle (agent_start.cpp) ----
  std::string Type() const override;
  // Registers the loops, event kinds and calls in table order, loads the
  // document, restores the session, publishes the ready snapshot and the
  // status; gives the start-done signal on every way out. A stored file
  // that cannot be read marks the agent failed after the registrations:
  // it stays up and every call answers with the cause.
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Waits for a status push in flight (one send's deadline at most), then
  // saves the document. Always succeeds.
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;
  // Saves the document. Always succeeds.
  zarvo::base::Status OnDestroy(const wendrel::actor::ContextPtr& ctx) override;
  // Gives the start-done signal unless given already.
  void MarkStarted() { start_done_.Notify(); }
  // Set once OnStart has returned, whichever way.
  wendrel::concurrency::Signal StartDone() const { return start_done_; }

  // The public components, read from the copy the last snapshot build
  // published.
  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

  // ---- Delegated children (children/) ----
  // The parent's and the child's side; the turns reach them through it.
  ChildrenWing& Children() { return *children_; }

  // ---- The message entry point (chat/) ----
  ChatWing& Chat() { return *chat_; }

  // ---- The skills' seeding (agent_start.cpp) ----
  // The kind configuration the seeding reads: the workspace's, else the
  // built-in base one of the agent's kind.
  domain::AgentKindConfig SeedKindConfig(const wendrel::actor::PureContextPtr& ctx);

  // ---- Running a turn (run/) ----
  // "agent_run" on the loop "agent_exec": the run wing's run, or the
  // stand-in's the configuration names.
  zarvo::base::Status HandleRun(const wendrel::actor::ContextPtr& ctx, domain::TurnStartReq req);
  const TurnServices& Services() const { return *turn_services_; }

  // ---- Saving (agent_start.cpp) ----
  // The save at stop and destroy: a failure is recorded as unsaved state
  // under "agent <actor id>" (persist/unsaved.h) for the program's exit.
  zarvo::base::Status SaveAtEnd(const wendrel::actor::ContextPtr& ctx);

  // ---- The wings ----
  // The media calls; tests reach the video call's host through it.
  MediaWing& Media() { return *media_; }
  // The skills: the start-up, the turn start and the message entry point
  // mount through it.
  SkillsWing& Skills() { return *skills_; }
  // The goal: the start-up assigns the spawn goal and the steering answers
  // a restored question through it.
  GoalWing& Goal() { return *goal_; }
  // The plans: the tasks rewrite the plan card and the workflow plan writes
  // one through it.
  PlansWing& Plans() { return *plans_; }
  // The workflows; tests pause a waiting workflow through it.
  WorkflowsWing& Workflows() { return *workflows_; }
  // The model slots and thinking levels; the tests configure through it.
  ConfigWing& Configuration() { return *config_; }

  // The turn: its start, run, end and steering, the history calls, and
  // what its requests carry and are told.
  RunWing& Run() { return *run_; }

 private:
  class ChildrenSeam;
  class ChatSeam;
  class MemorySeam;

  // The start-up's parts (agent_start.cpp, agent_calls.cpp).
  zarvo::base::Status RegisterCalls(const wendrel::actor::ContextPtr& ctx);
  // A child's start-up: its smaller call set, the status push, the
  // built-in mounts, then its task scheduled (agent_calls.cpp).
  zarvo::base::Status OnStartChild(const wendrel::actor::ContextPtr& ctx);
  // The permission mode the agent starts with, and a child's first step
  // (agent.cpp).
  void SeedSession(std::string_view permission_mode);
  // The handler of a call-table row; empty while the row's handler is not
  // built (the row is then not registered).
  wendrel::actor::Handler HandlerFor(std::string_view call_id);
  // "agent_pause" and "agent_resume" (agent_calls.cpp); empty for
  // other rows.
  wendrel::actor::Handler PauseResumeHandlerFor(std::string_view call_id);
  void RepairBeforeLoad(const wendrel::actor::ContextPtr& ctx);
  void Restore(const wendrel::actor::ContextPtr& ctx);
  // The hooks of the core's session, files and components that reach the
  // wings (agent.cpp); each does nothing while its wing is not made yet.
  void TickTokens(std::int64_t tokens) override;
  zarvo::base::Result<bool> ClaimCoordinatorHint(const wendrel::actor::ContextPtr& ctx,
                                                 std::string_view hint_id) override;
  zarvo::base::Result<zarvo::schema::RawJSON> MemoryCheckpoint(const zarvo::schema::RawJSON& previous) override;
  void CloseInterruptedCompaction(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                  std::string_view trigger) override;
  std::shared_ptr<const std::map<std::string, domain::CallableInterface>> Callables() override;
  void MemorySync(const wendrel::actor::ContextPtr& ctx, bool enabled, bool delete_stored) override;
  void Cleared() override;
  void Rebuilt(const wendrel::actor::PureContextPtr& ctx) override;
  // The run wing's prompt work as the wings below it reach it.
  void ForgetPrompt(bool project_root) override;
  void RefreshPromptViews(const wendrel::actor::PureContextPtr& ctx) override;
  std::string ProjectRoot(const wendrel::actor::PureContextPtr& ctx) override;
  // What the run reaches of the shell (agent.cpp).
  class RunBinding;

  RunStandIn* const run_stand_in_;  // null: none

  // Taken once, by the start-up's last step.
  std::optional<domain::AgentInternalAssignGoalReq> pending_spawn_goal_;
  std::function<void(const wendrel::actor::ContextPtr&, const domain::AgentInternalAssignGoalReq&)> apply_spawn_goal_;

  // Made before the turn services, which hand them out as the confirmations.
  const std::unique_ptr<GoalWing> goal_;
  const std::unique_ptr<PlansWing> plans_;
  const std::unique_ptr<WorkflowsWing> workflows_;
  const std::unique_ptr<TasksWing> tasks_;
  const std::unique_ptr<MemorySeam> memory_host_;
  const std::unique_ptr<AgentMemory> memory_;                // the memory mode
  const std::shared_ptr<const TurnServices> turn_services_;  // never null
  // The cost rates asked of the statistics service for every model request.
  const std::unique_ptr<CostRates> cost_rates_;
  const wendrel::concurrency::Signal start_done_;

  // The wings, each answering its own rows of the call table.
  const std::unique_ptr<CoordinatorWing> coordinator_;
  const std::unique_ptr<MediaWing> media_;
  const std::unique_ptr<HandoffsWing> handoffs_;
  const std::unique_ptr<DebugWing> debug_;
  const std::unique_ptr<ConfigWing> config_;
  const std::unique_ptr<SkillsWing> skills_;
  const std::unique_ptr<ChildrenSeam> children_host_;
  const std::unique_ptr<ChildrenWing> children_;
  const std::unique_ptr<ChatSeam> chat_host_;
  const std::unique_ptr<ChatWing> chat_;
  // The calls the core answers over its own state.
  const std::unique_ptr<CoreCalls> core_calls_;
  // Built last and so ended first: a prompt views refresh it runs reads
  // the wings above.
  const std::unique_ptr<RunBinding> run_host_;
  const std::unique_ptr<RunWing> run_;
};

}  // namespace quillnest::agent
