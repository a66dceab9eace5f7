// Delegated children: the short-lived agents a turn spawns through
// "workspace.agent_spawn_by_type". The spawn call returns at once; its real
// result comes later, so the turn tracks every child a batch spawned and,
// before its next model request, waits until each has delivered, failed,
// gone silent (no activity for 120 s) or stopped answering liveness queries
// (two failures in a row). A result replaces the spawn call's tool result,
// adds its usage and file changes to the turn's and closes the spawn step.
//
// The pending list belongs to the waiting task; the progress, liveness and
// awaiting-user tables and the result queue are fed from the agent's other
// tasks under `mu_`, which is never held while a hook or turn operation
// runs. The result queue has no fixed capacity: results that arrive while
// the turn is busy or paused wait for the next wait.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/turn/turn_hooks.h"
#include "pkg/domain/gen/agent.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::agent::turn {

inline constexpr std::string_view kSpawnByTypeCallable = "workspace.agent_spawn_by_type";
inline constexpr std::chrono::seconds kChildLivenessTick{15};
inline constexpr std::chrono::seconds kChildInactivityLimit{120};
inline constexpr int kChildLivenessFailureLimit = 2;

inline constexpr std::string_view kForkFailedPrefix = "forked agent failed: ";
inline constexpr std::string_view kFmtChildUnreachable =
    "child agent unreachable after {} consecutive liveness failures";
inline constexpr std::string_view kFmtChildUnresponsive = "child agent unresponsive after {} of inactivity";

inline constexpr std::string_view kLogChildLivenessFailed = "dispatch: child liveness query failed";
inline constexpr std::string_view kLogChildEvicted = "dispatch: child agent evicted";
inline constexpr std::string_view kLogChildUnknownResult = "turnEngine: child result for unknown tool use";
inline constexpr std::string_view kLogChildTimeoutFlush = "turnEngine: child-timeout flush failed";
inline constexpr std::string_view kLogChildResultFlush = "turnEngine: child-result flush failed";

struct PendingChild {
  std::string tool_use_id;
  std::string step_id;  // empty when the batch had no step for the call
  std::string kind;     // empty when unknown
  zarvo::base::Time spawned_at;
};

struct ChildResult {
  std::string tool_use_id;
  domain::ForkResult result;
  std::optional<zarvo::base::Error> error;  // the child failed
};

// The result a spawn call had when its batch ran.
struct SpawnCallResult {
  std::string text;
  bool is_error = false;
};

// What the waiter changes in its turn; the turn engine is one. Called from
// the waiting task only, never under the waiter's lock.
class ChildTurn {
 public:
  virtual ~ChildTurn() = default;
  // Sets the text (and error mark) of the tool result of `tool_use_id` in
  // the newest tool message of the history that holds it, and in the delta.
  virtual void SetChildToolResult(std::string_view tool_use_id, std::string_view text, bool is_error) = 0;
  virtual std::optional<domain::TurnAction> ChildStep(std::string_view step_id) = 0;
  virtual void UpsertChildStep(domain::TurnAction step) = 0;
  // Queued with the turn's events.
  virtual void EmitChildEvent(domain::StepEvent event) = 0;
  virtual zarvo::base::Status FlushChildEvents(const Ctx& ctx) = 0;
  virtual void AddChildUsage(const domain::ForkResult& result) = 0;
  // A change to a path already listed replaces that entry.
  virtual void MergeFileChanges(const std::vector<domain::TurnFileChange>& changes) = 0;
};

// The step title of a child's result by the child's kind.
std::string_view ForkStepTitle(std::string_view kind);

// A duration as minutes and seconds, each with its unit letter ("2m0s").
std::string MinutesSeconds(std::chrono::seconds d);

class ChildWaiter {
 public:
  ChildWaiter(std::map<std::string, std::string> fork_kind_map, wendrel::actor::ClockPtr clock,
              wendrel::actor::LoggerPtr log);  // null: the context's
  ChildWaiter(const ChildWaiter&) = delete;
  ChildWaiter& operator=(const ChildWaiter&) = delete;

  // Wires the waiter to its turn; call once before Track and Wait.
  void Bind(const TurnHooks* hooks, ChildTurn& turn, std::string turn_id);

  // Records the children a finished batch spawned; a spawn call that
  // failed is not tracked.
  void Track(const Ctx& ctx, std::span<const tools::PendingToolCall> calls, std::span<const SpawnCallResult> results,
             std::span<const domain::TurnAction> batch_steps);

  // Waits until no child is pending. Returns the cancellation error when
  // the agent's lifecycle or `done` ends, and success at once when `pause`
  // is set, with the children still pending.
  zarvo::base::Status Wait(const Ctx& ctx, const wendrel::concurrency::Signal& done,
                           const std::optional<wendrel::concurrency::Signal>& pause);

  bool HasPending() const { return !pending_.empty(); }
  const std::vector<PendingChild>& Pending() const { return pending_; }

  // ---- Feeders, from any task ----

  // A finished child's result; never dropped.
  void Deliver(ChildResult result);
  // A child reported progress for its step; false when no child is pending
  // for it.
  bool ReportProgress(std::string_view step_id);
  // A child waits for the user's answer: alive whatever its silence.
  void SetAwaitingUser(std::string_view step_id, bool waiting);
  bool IsPendingStep(std::string_view step_id) const;

 private:
  wendrel::actor::LoggerPtr Log(const Ctx& ctx) const;  // the setup's, else the context's
  zarvo::base::Time ChildLastActivity(const PendingChild& child) const;
  std::optional<zarvo::base::Time> EarliestChildDeadline() const;
  bool AwaitingUser(const PendingChild& child) const;
  void RefreshChildLiveness(const Ctx& ctx);
  void HandleChildTimeout(const Ctx& ctx);
  int IncrLivenessFailures(const std::string& step_id);
  void EvictPendingChild(const Ctx& ctx, std::string_view reason, const PendingChild& child);
  void HandleChildResult(const Ctx& ctx, const ChildResult& result);
  void ResolveForkStep(const PendingChild& child, const domain::ForkResult& result);
  void ForgetStep(const std::string& step_id);
  std::optional<ChildResult> TakeResult();

  const std::map<std::string, std::string> fork_kind_map_;
  const wendrel::actor::ClockPtr clock_;
  const wendrel::actor::LoggerPtr log_;
  const TurnHooks* hooks_ = nullptr;
  ChildTurn* turn_ = nullptr;  // set by Bind
  std::string turn_id_;

  std::vector<PendingChild> pending_;  // the waiting task only

  mutable std::mutex mu_;
  std::set<std::string, std::less<>> pending_steps_;              // guarded by mu_
  std::map<std::string, std::int64_t, std::less<>> progress_at_;  // guarded by mu_; Unix nanoseconds
  std::map<std::string, int, std::less<>> liveness_failures_;     // guarded by mu_
  std::set<std::string, std::less<>> awaiting_user_;              // guarded by mu_
  std::deque<ChildResult> results_;                               // guarded by mu_
  wendrel::concurrency::Signal results_ready_;                    // guarded by mu_; set while results_ is non-empty
  wendrel::concurrency::Signal progress_;                         // guarded by mu_; set by a progress report
};

}  // namespace quillnest::agent::turn
