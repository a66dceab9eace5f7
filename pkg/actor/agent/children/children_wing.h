// Delegated children as one wing of the agent. The parent's side: the slot
// a child gets, spawning one through the project, asking it when it was
// last active, cancelling it, taking its progress and result
// ("resolve_child_slot", "explore_progress", "explore_complete"), the tools
// it lends a child ("child_tool_grant") and the child's requests to the
// user it shows in its own turn and answers on to the child ("child_ask").
// The child's side: the tools its parent lends it, its one turn on the task
// ("child_start_explore"), its activity stamp and progress reports, its
// requests sent on to the parent, the summary of its findings, the delivery
// of its result and its own removal.
//
// Thread safety: the link is fixed at construction; the work counters
// guard themselves, the name counter and the core's activity stamp (which
// the status reports) are atomic, `life_mu_` guards the child's life and
// the lent tools, `asks_mu_` the children's requests this agent shows, the
// progress snapshot time is touched on the owner queue only, and the live
// children are the core's registry (core/child_registry.h). No call to
// another actor is made while a lock is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/children/child_asks.h"
#include "pkg/actor/agent/children/child_run.h"
#include "pkg/actor/agent/children/child_slot.h"
#include "pkg/actor/agent/children/child_tools.h"
#include "pkg/actor/agent/children/child_turn.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/oracle.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/base/list_ref.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;  // pkg/actor/agent/core/agent_core.h

// What makes an agent a delegated child: its parent, the parent's call that
// spawned it and the task it was given.
struct ChildLink {
  wendrel::actor::RefPtr parent;  // null when the parent was not running
  std::string parent_turn_id;
  std::string parent_step_id;
  std::string tool_use_id;  // "memory-sleep" for the dream child
  std::string task;
  std::string prompt;
  std::int32_t max_iterations = 0;  // 0: none
  std::vector<domain::ContentBlock> hot_context;
};

// What a parent asks of "project.spawn_agent" for a child it spawns itself.
struct ChildSpawn {
  std::string kind;
  std::string task;
  std::string prompt;
  domain::ModelSlot slot;
  std::int32_t max_iterations = 0;
  std::string parent_turn_id;  // empty: the active turn
  std::string parent_step_id;
  std::string tool_use_id;
  std::string name_prefix;
};

// What the children reach of the agent beyond its core; the shell
// implements it and outlives the wing.
class ChildrenHost {
 public:
  virtual ~ChildrenHost();
  // The memory dream's child ended with `summary`.
  virtual void FinishDream(const wendrel::actor::ContextPtr& ctx, std::string_view summary) = 0;
  // Starts the next turn on `input`; the turn's name.
  virtual zarvo::base::Result<std::string> StartTurn(const wendrel::actor::ContextPtr& ctx,
                                                     domain::TurnInput input) = 0;
  // A child's steps as the plain text its result carries.
  virtual std::string StepsText(zarvo::base::ListRef<domain::Step> steps) = 0;
  // The tools this agent's own turn would be offered now.
  virtual std::vector<domain::ToolSpec> ToolSurface(const wendrel::actor::PureContextPtr& ctx) = 0;
  // The callables this agent's own turns run without asking (its kind's
  // list, as this agent runs under it).
  virtual std::vector<std::string> AutoAllowTools(const wendrel::actor::PureContextPtr& ctx) = 0;
};

class ChildrenWing final : public ChildTurnServices {
 public:
  // `link` is set for a delegated child made from a spawn configuration.
  ChildrenWing(AgentCore& core, ChildrenHost& host, std::optional<ChildLink> link);
  ~ChildrenWing() override;
  ChildrenWing(const ChildrenWing&) = delete;
  ChildrenWing& operator=(const ChildrenWing&) = delete;

  // The handlers of "resolve_child_slot", "explore_progress",
  // "explore_complete", "child_tool_grant", "child_ask" and
  // "child_start_explore"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // ---- The parent's side ----
  // The slot a child of `kind` gets: a given unit with a model as its one
  // candidate (no provider: an empty slot), else the first of the kind's
  // slots that yields a target.
  zarvo::base::Result<domain::ModelSlot> ResolveChildSlot(const wendrel::actor::PureContextPtr& ctx,
                                                          std::string_view kind,
                                                          const std::optional<domain::ModelUnit>& unit);
  // "resolve_child_slot": the chosen slot and copies of the parent's others.
  zarvo::base::Result<children::ResolveChildSlotResp> HandleResolveChildSlot(const wendrel::actor::PureContextPtr& ctx,
                                                                             const children::ResolveChildSlotReq& req);
  // The engine's callbacks: records a fork child, asks a child when it was
  // last active, and cancels one.
  void TrackForkChild(const wendrel::actor::ContextPtr& ctx, std::string_view tool_use_id, std::string_view child_id);
  zarvo::base::Result<zarvo::base::Time> ChildLiveness(const wendrel::actor::ContextPtr& ctx,
                                                       std::string_view tool_use_id);
  void CancelChild(const wendrel::actor::ContextPtr& ctx, std::string_view tool_use_id);
  // "explore_complete": a child's final result, kept in the session's
  // explore results (an empty summary as "no findings") and handed, as it
  // came, to the turn that waits for it. Never fails.
  void HandleExploreComplete(const wendrel::actor::ContextPtr& ctx, const children::ExploreCompleteReq& req);
  // "explore_progress": a child's report on the step the turn waits for
  // becomes a progress event and updates the step's explore result; one
  // for a step no longer awaited is only logged. Snapshots at most once a
  // second. Never fails.
  void HandleExploreProgress(const wendrel::actor::ContextPtr& ctx, const domain::ForkChildProgress& progress);
  // Spawns a child through the agent's project and records it; returns the
  // child's actor id.
  zarvo::base::Result<std::string> SpawnChild(const wendrel::actor::ContextPtr& ctx, const ChildSpawn& spawn);
  // The memory dream's child: kind "dreamer", one iteration, keyed
  // "memory-sleep".
  zarvo::base::Result<std::string> SpawnDreamChild(const wendrel::actor::ContextPtr& ctx, std::string_view prompt);
  // "child_tool_grant": the tools of this agent's own surface, its
  // permission mode and the tools it runs without asking, which a child of
  // it may have at most.
  children::ChildToolGrant HandleChildToolGrant(const wendrel::actor::PureContextPtr& ctx);
  // "child_ask": a child's request to the user is shown as a step of the
  // turn that waits for the child, and that turn keeps waiting for the
  // child however long the user takes; the child's answer to it closes
  // the step. Refused from a caller that is not a child the turn waits
  // for.
  zarvo::base::Status HandleChildAsk(const wendrel::actor::ContextPtr& ctx, const children::ChildAskReq& req);
  // An answer to a child's request shown here goes to the child's waiting
  // call, once: a second answer is refused, and so is one the child no
  // longer waits for (it took another answer, or ended), which closes the
  // request here. The child's own record of the answer closes it once the
  // child took it. None when `request_id` names no child's request shown
  // here.
  std::optional<zarvo::base::Status> AnswerChildAsk(const wendrel::actor::ContextPtr& ctx, std::string_view answers,
                                                    std::string_view request_id);

  // ---- The child's side ----
  // The link to the parent, or null for an agent that is not a child made
  // from a spawn configuration.
  const ChildLink* Link() const { return link_ ? &*link_ : nullptr; }
  bool HasChildParent() const { return link_ && link_->parent; }
  children::ChildWork& Work() { return *work_; }
  domain::ForkResult Counters() override { return work_->Counters(); }
  // Schedules "child_start_explore" for a child made from a spawn
  // configuration; one without has no task to start.
  void ScheduleTask(const wendrel::actor::ContextPtr& ctx);
  // "child_start_explore": the tools the parent lends, then the child's
  // one turn on its task; a failure to start (the parent's tools unknown
  // among them) reaches the parent as a result.
  void HandleChildStartExplore(const wendrel::actor::ContextPtr& ctx);
  // A surface as this agent may be offered it: a child's kept within the
  // tools its parent lent it (none before or without a loan), any other
  // agent's as it is.
  std::vector<domain::ToolSpec> LimitTools(std::vector<domain::ToolSpec> tools) const override;
  // A child's mode once its parent lent it its tools: the stricter of its
  // own and the parent's at that time (a child whose parent never
  // answered does not start); nullopt for any other agent.
  std::optional<std::string> ParentPermissionMode() const override;
  // A child's list kept within its parent's (none before or without a
  // loan); any other agent's as it is.
  std::vector<std::string> LimitAutoAllow(std::vector<std::string> own) const override;
  // A request of the child's turn to the user, or its answer, sent on to
  // the parent to show; waits (kAskCallLimit at most) until the parent has
  // taken it. A parent that refuses leaves the request to the child's own
  // conversation. Other events and agents that are not children with a
  // parent send nothing.
  void ShowAskToParent(const wendrel::actor::ContextPtr& ctx, const domain::StepEvent& event) override;
  // The last sign of life in Unix seconds (0 for an agent that is not a
  // child), and the stamp that sets it to now.
  std::int64_t LastActivitySec() const;
  void TouchActivity() override;
  // A tool call the child's turn ran: counted, shown as the work item,
  // reported when due.
  void OnExploreToolExecuted(const wendrel::actor::ContextPtr& ctx, std::string_view callable_id,
                             std::string_view input) override;
  // Sends the parent a progress report when one is due, on a task of its
  // own, under the child's life rather than `ctx`'s; a change held back by
  // the report interval goes out by timer once the interval has passed.
  // Never waits for it.
  void MaybeFlushProgress(const wendrel::actor::ContextPtr& ctx) override;
  // "Child agent failed to start: <text>" as the child's result.
  void ReportChildFailure(const wendrel::actor::ContextPtr& ctx, std::string_view text);
  // Delivers the result to the parent (three attempts) and then ends the
  // child, delivered or not.
  void DeliverExploreComplete(const wendrel::actor::ContextPtr& ctx, const domain::ForkResult& result) override;
  // Removes this agent through the workspace, else destroys it directly.
  void TerminateSelf(const wendrel::actor::ContextPtr& ctx);
  // Reports a problem and waits (3 s at most) until the report has left:
  // a child removes itself right after, which would drop a report still
  // on its way. REQUIRES: the session lock not held.
  void ReportChildDiagnostic(const wendrel::actor::ContextPtr& ctx, const domain::OracleReportDiagnosticReq& report);
  // The findings condensed by the primary slot's model, streamed into the
  // progress reports. A stream that breaks off or ends with an error fails.
  zarvo::base::Result<std::string> RunExploreSummary(const wendrel::actor::ContextPtr& ctx,
                                                     std::string_view findings) override;

 private:
  AgentCore& core_;
  ChildrenHost& host_;
  const std::optional<ChildLink> link_;
  // Shared with the timers that send a held change.
  const std::shared_ptr<children::ChildWork> work_ = std::make_shared<children::ChildWork>();
  // A child's request shown in this agent's turn.
  struct ShownAsk {
    std::string tool_use_id;
    std::string child_request_id;
    std::string parent_step_id;  // the spawn step that waits for the child
    std::string step_id;         // the step that shows the request
    std::string turn_id;
    std::string type;
    std::string request_id;  // as shown here
    std::string child_id;
    wendrel::actor::RefPtr child;
    bool answered = false;  // an answer given here went to the child
  };
  // Asks the parent for the tools it lends and keeps them; a parent that
  // does not answer lends nothing, which fails the start.
  zarvo::base::Status TakeToolGrant(const wendrel::actor::ContextPtr& ctx);
  // Closes the step of `ask` with `task` and lets the turn watch the
  // child's silence again once no request of that child is open.
  void CloseShownAsk(const wendrel::actor::ContextPtr& ctx, const ShownAsk& ask,
                     std::map<std::string, zarvo::schema::Any> task);
  // Closes every request shown for the child of `tool_use_id`.
  void CloseAsksOf(const wendrel::actor::ContextPtr& ctx, std::string_view tool_use_id);

  mutable std::mutex life_mu_;
  wendrel::concurrency::ContextPtr life_;          // guarded by life_mu_; the child's, from its start
  std::optional<children::ChildToolGrant> grant_;  // guarded by life_mu_; the parent's loan
  mutable std::mutex asks_mu_;
  std::map<std::string, ShownAsk> asks_;  // guarded by asks_mu_; by the request id shown here
  std::atomic<std::uint64_t> name_seq_{0};
  // When child progress last took a snapshot, Unix nanoseconds; owner queue.
  std::int64_t progress_snapshot_at_ = 0;
};

}  // namespace quillnest::agent
