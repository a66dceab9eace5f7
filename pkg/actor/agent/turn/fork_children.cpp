// Tracking and awaiting delegated children.
#include "pkg/actor/agent/turn/fork_children.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/domain/gen/workspace_workflow.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/select.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::turn {
namespace {

namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

// Ends the wait's tick on every way out.
struct StoppedOnExit {
  // A reference, not a copy: Wait puts a new tick in its optional each time the ticker fires, and
  // the destructor has to stop the one held at exit.
  std::optional<wendrel::actor::Tick>& tick;
  ~StoppedOnExit() {
    if (tick) tick->Stop();
  }
};

// Leaves the optional empty as well as stopped, so a second call does nothing.
void Stop(std::optional<wendrel::actor::Tick>& tick) {
  if (tick) tick->Stop();
  tick.reset();
}

}  // namespace

// Any other kind, including "explorer" and the empty kind of an unmapped spawn, gets the explore
// title.
std::string_view ForkStepTitle(std::string_view kind) {
  if (kind == "general") return "General Result";
  if (kind == "reviewer") return "Review Result";
  return "Explore Result";
}

// Minutes are not carried into hours: 125 s gives "2m5s" and 3600 s gives "60m0s".
std::string MinutesSeconds(std::chrono::seconds d) { return fmt::format("{}m{}s", d.count() / 60, d.count() % 60); }

// A null clock is replaced here once, while a null logger stays null and is resolved by Log on
// each call, because the context is not known yet.
ChildWaiter::ChildWaiter(std::map<std::string, std::string> fork_kind_map, wendrel::actor::ClockPtr clock,
                         wendrel::actor::LoggerPtr log)
    : fork_kind_map_(std::move(fork_kind_map)),
      clock_(clock ? std::move(clock) : wendrel::actor::RealClock()),
      log_(std::move(log)) {}

wendrel::actor::LoggerPtr ChildWaiter::Log(const Ctx& ctx) const { return log_ ? log_ : ctx->Logger(); }

// Keeps plain pointers to the hooks and the turn, so both must outlive every later Track and Wait.
// The other methods check these pointers for null before using them.
void ChildWaiter::Bind(const TurnHooks* hooks, ChildTurn& turn, std::string turn_id) {
  hooks_ = hooks;
  turn_ = &turn;
  turn_id_ = std::move(turn_id);
}

// The three spans are matched by index: calls[i], results[i] and batch_steps[i] describe one call.
// The loop ends with the shorter of calls and results; a missing step just leaves the child
// without a step id.
void ChildWaiter::Track(const Ctx& ctx, std::span<const tools::PendingToolCall> calls,
                        std::span<const SpawnCallResult> results, std::span<const domain::TurnAction> batch_steps) {
  for (std::size_t i = 0; i < calls.size() && i < results.size(); ++i) {
    const tools::PendingToolCall& call = calls[i];
    if (call.CallableID != kSpawnByTypeCallable || results[i].is_error) continue;
    PendingChild child;
    child.tool_use_id = call.ID;
    if (i < batch_steps.size()) child.step_id = batch_steps[i].ID;
    if (auto kind = fork_kind_map_.find(call.LLMName); kind != fork_kind_map_.end()) child.kind = kind->second;
    // Silence is measured from here until a progress report or a liveness answer gives a later
    // basis.
    child.spawned_at = clock_->Now();
    // An empty id stays out of the set, so a report for an empty step id is not matched to a child
    // that has no step.
    if (!child.step_id.empty()) {
      std::lock_guard lk(mu_);
      pending_steps_.insert(child.step_id);
    }
    // The child becomes pending before its spawn text is parsed. Text that does not parse, or that
    // names no actor, skips the TrackChild hook but still leaves the turn waiting for the child.
    pending_.push_back(child);
    if (hooks_ && !results[i].text.empty()) {
      domain::WorkspaceAgentSpawnByTypeResp resp;
      if (zarvo::transport::UnmarshalJSON(results[i].text, resp) && !resp.ChildActorID.empty()) {
        hooks_->children->TrackChild(ctx, call.ID, resp.ChildActorID);
      }
    }
  }
}

// Each pass queries liveness, works out the nearest silence deadline, sleeps in Select and handles
// one event. Deadlines are rebuilt on every pass, since a result, a progress report or a user's
// answer may have moved them.
zb::Status ChildWaiter::Wait(const Ctx& ctx, const wc::Signal& done, const std::optional<wc::Signal>& pause) {
  std::optional<wendrel::actor::Tick> ticker = wendrel::actor::After(*clock_, kChildLivenessTick);
  StoppedOnExit stop_ticker{ticker};
  const wc::ContextPtr life = ctx->Lifecycle();
  while (!pending_.empty()) {
    RefreshChildLiveness(ctx);
    std::optional<wendrel::actor::Tick> deadline;
    if (const std::optional<zb::Time> at = EarliestChildDeadline()) {
      // A deadline already past becomes a zero wait. With the last activity at 0 s and the clock
      // at 125 s, the limit was due at 120 s, so -5 s is raised to 0.
      const auto left = std::max(at->Sub(clock_->Now()), std::chrono::nanoseconds(0));
      deadline = wendrel::actor::After(*clock_, left);
    }
    // The signals are copied under the lock and waited on without it; holding mu_ across Select
    // would block the very feeders that are meant to wake it.
    wc::Signal results_ready, progress;
    {
      std::lock_guard lk(mu_);
      results_ready = results_ready_;
      progress = progress_;
    }
    // A result that is already there is taken before a deadline that is
    // due as well, so a child is never evicted with its answer waiting.
    const std::size_t which =
        wc::Select({life ? life->Done() : wc::Signal::Never(), done, pause ? *pause : wc::Signal::Never(),
                    results_ready, progress, deadline ? deadline->Done() : wc::Signal::Never(), ticker->Done()});
    // The case numbers are positions in the Select list above, so the two must be changed
    // together.
    switch (which) {
      case 0:
      case 1: Stop(deadline); return zb::Fail(wc::kCanceled);
      // Pending children and queued results stay as they are, and a later Wait carries on with
      // them.
      case 2: Stop(deadline); return {};
      case 3: {
        Stop(deadline);
        // Takes one result per pass. While more are queued the signal stays set, so the next
        // Select comes straight back here.
        if (std::optional<ChildResult> result = TakeResult()) {
          HandleChildResult(ctx, *result);
          // A failed flush is logged and the wait goes on; the result has already been applied to
          // the turn.
          if (zb::Status st = turn_ ? turn_->FlushChildEvents(ctx) : zb::Status(); !st) {
            Log(ctx)->Error(kLogChildResultFlush, {"err", st.error().Text()});
          }
        }
        break;
      }
      case 4: {
        Stop(deadline);
        std::lock_guard lk(mu_);
        // A fresh signal replaces the used one, otherwise Select would return at once on every
        // pass. The report itself is in the tables, and the next pass reads it when it computes
        // the deadline.
        if (progress_.IsSet()) progress_ = wc::Signal();
        break;
      }
      case 5:
        // This timer has just fired, so it is dropped without a Stop.
        deadline.reset();
        HandleChildTimeout(ctx);
        if (zb::Status st = turn_ ? turn_->FlushChildEvents(ctx) : zb::Status(); !st) {
          Log(ctx)->Error(kLogChildTimeoutFlush, {"err", st.error().Text()});
        }
        break;
      default:
        // Each tick is armed anew after it fires, which keeps the liveness queries coming while
        // nothing else happens.
        ticker = wendrel::actor::After(*clock_, kChildLivenessTick);
        RefreshChildLiveness(ctx);
        Stop(deadline);
        break;
    }
  }
  return {};
}

// The push and the notify share one lock with TakeResult, which resets the signal; a result can't
// slip in between its emptiness check and that reset and lose its wake-up.
void ChildWaiter::Deliver(ChildResult result) {
  std::lock_guard lk(mu_);
  results_.push_back(std::move(result));
  results_ready_.Notify();
}

// The pending check comes first, so a late report from a resolved or evicted child leaves no new
// activity entry behind.
bool ChildWaiter::ReportProgress(std::string_view step_id) {
  std::lock_guard lk(mu_);
  if (!pending_steps_.contains(step_id)) return false;
  progress_at_.insert_or_assign(std::string(step_id), clock_->Now().UnixNano());
  progress_.Notify();
  return true;
}

void ChildWaiter::SetAwaitingUser(std::string_view step_id, bool waiting) {
  std::lock_guard lk(mu_);
  if (waiting) {
    awaiting_user_.insert(std::string(step_id));
  } else if (awaiting_user_.erase(std::string(step_id)) > 0) {
    // The answer counts as activity: the silence limit starts again.
    progress_at_.insert_or_assign(std::string(step_id), clock_->Now().UnixNano());
  }
  // Wakes Wait in both directions, because the child's deadline has either gone away or come back.
  progress_.Notify();
}

bool ChildWaiter::IsPendingStep(std::string_view step_id) const {
  std::lock_guard lk(mu_);
  return pending_steps_.contains(step_id);
}

// Oldest first. The signal is replaced when the last result leaves, which keeps it set exactly
// while the queue holds something.
std::optional<ChildResult> ChildWaiter::TakeResult() {
  std::lock_guard lk(mu_);
  if (results_.empty()) return std::nullopt;
  ChildResult r = std::move(results_.front());
  results_.pop_front();
  if (results_.empty()) results_ready_ = wc::Signal();
  return r;
}

// Splits the stored nanoseconds into seconds and remainder: 1500000000 becomes 1 s and 500000000
// ns.
zb::Time ChildWaiter::ChildLastActivity(const PendingChild& child) const {
  std::lock_guard lk(mu_);
  if (auto it = progress_at_.find(child.step_id); it != progress_at_.end()) {
    return zb::Time::Unix(it->second / 1000000000, it->second % 1000000000);
  }
  return child.spawned_at;
}

bool ChildWaiter::AwaitingUser(const PendingChild& child) const {
  std::lock_guard lk(mu_);
  return !child.step_id.empty() && awaiting_user_.contains(child.step_id);
}

// Children waiting for the user set no deadline, and if all of them are, the result is empty and
// no timer is armed. With last activities at 0 s and 100 s the deadlines are 120 s and 220 s, and
// 120 s is returned. The helpers lock mu_ themselves, so it must not be held here.
std::optional<zb::Time> ChildWaiter::EarliestChildDeadline() const {
  std::optional<zb::Time> earliest;
  for (const PendingChild& child : pending_) {
    if (AwaitingUser(child)) continue;
    const zb::Time at = ChildLastActivity(child).Add(kChildInactivityLimit);
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

// A missing entry starts at zero, so the first failure returns 1.
int ChildWaiter::IncrLivenessFailures(const std::string& step_id) {
  std::lock_guard lk(mu_);
  return ++liveness_failures_[step_id];
}

void ChildWaiter::RefreshChildLiveness(const Ctx& ctx) {
  if (!hooks_) return;
  std::vector<std::string> evict;
  for (const PendingChild& child : pending_) {
    // An agent that watches no children answers none.
    std::optional<zb::Result<zb::Time>> answer = hooks_->children->ChildLiveness(ctx, child.tool_use_id);
    if (!answer) return;
    zb::Result<zb::Time>& alive = *answer;
    if (!alive) {
      Log(ctx)->Warn(kLogChildLivenessFailed, {"tool_use_id", child.tool_use_id, "error", alive.error().Text()});
      const int failures = IncrLivenessFailures(child.step_id);
      // Failures are counted for a child awaiting the user too, but don't evict it while the flag
      // is set.
      if (failures >= kChildLivenessFailureLimit && !AwaitingUser(child)) evict.push_back(child.tool_use_id);
      continue;
    }
    std::lock_guard lk(mu_);
    // One good answer wipes the count, which is what makes the limit mean failures in a row.
    liveness_failures_.erase(child.step_id);
    progress_at_.insert_or_assign(child.step_id, alive->UnixNano());
  }
  if (evict.empty()) return;
  const std::string reason = fmt::format(fmt::runtime(kFmtChildUnreachable), kChildLivenessFailureLimit);
  // Evictions wait until the query loop is over, and the survivors are gathered apart, so pending_
  // is not changed while it is being walked.
  std::vector<PendingChild> kept;
  for (const PendingChild& child : pending_) {
    if (std::find(evict.begin(), evict.end(), child.tool_use_id) != evict.end()) {
      EvictPendingChild(ctx, reason, child);
    } else {
      kept.push_back(child);
    }
  }
  pending_ = std::move(kept);
}

void ChildWaiter::HandleChildTimeout(const Ctx& ctx) {
  const zb::Time now = clock_->Now();
  const std::string reason = fmt::format(fmt::runtime(kFmtChildUnresponsive), MinutesSeconds(kChildInactivityLimit));
  std::vector<PendingChild> kept;
  for (const PendingChild& child : pending_) {
    // Checks every child again, since activity may have arrived after the deadline was armed.
    // Using >= lets a child go at exactly 120 s, the moment its timer is set for.
    if (!AwaitingUser(child) && now.Sub(ChildLastActivity(child)) >= kChildInactivityLimit) {
      EvictPendingChild(ctx, reason, child);
    } else {
      kept.push_back(child);
    }
  }
  pending_ = std::move(kept);
}

void ChildWaiter::ForgetStep(const std::string& step_id) {
  std::lock_guard lk(mu_);
  progress_at_.erase(step_id);
  liveness_failures_.erase(step_id);
  pending_steps_.erase(step_id);
  awaiting_user_.erase(step_id);
}

// Does not touch pending_; the callers drop the child from the list themselves. The tool result is
// set even when the child has no step.
void ChildWaiter::EvictPendingChild(const Ctx& ctx, std::string_view reason, const PendingChild& child) {
  if (hooks_) hooks_->children->ChildTimedOut(ctx, child.tool_use_id);
  ForgetStep(child.step_id);
  Log(ctx)->Error(kLogChildEvicted, {"tool_use_id", child.tool_use_id, "step_id", child.step_id, "reason", reason});
  if (turn_) turn_->SetChildToolResult(child.tool_use_id, std::string(kForkFailedPrefix) + std::string(reason), true);
  if (child.step_id.empty() || !turn_) return;
  std::optional<domain::TurnAction> step = turn_->ChildStep(child.step_id);
  if (!step) return;
  step->State = "failed";
  step->Error = std::string(reason);
  // ChildStep hands out a copy, so the changes reach the turn through this call.
  turn_->UpsertChildStep(*step);
  domain::StepEvent ev;
  ev.Kind = domain::kStepError;
  ev.StepID = child.step_id;
  ev.TurnID = turn_id_;
  ev.Error = std::string(reason);
  turn_->EmitChildEvent(std::move(ev));
}

void ChildWaiter::HandleChildResult(const Ctx& ctx, const ChildResult& result) {
  const auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const PendingChild& c) { return c.tool_use_id == result.tool_use_id; });
  // A result that comes after its child was evicted, or a second one for the same child, ends here
  // and changes nothing in the turn.
  if (it == pending_.end()) {
    Log(ctx)->Warn(kLogChildUnknownResult, {"toolUseID", result.tool_use_id});
    return;
  }
  // Copied first, because erase invalidates the iterator and the child's ids are needed below.
  const PendingChild child = *it;
  pending_.erase(it);
  {
    std::lock_guard lk(mu_);
    progress_at_.erase(child.step_id);
    pending_steps_.erase(child.step_id);
    awaiting_user_.erase(child.step_id);
  }
  if (!turn_) return;
  // A failed child adds no usage or file changes, and its step keeps the state it had.
  if (result.error) {
    turn_->SetChildToolResult(child.tool_use_id, std::string(kForkFailedPrefix) + result.error->Text(), true);
    return;
  }
  turn_->SetChildToolResult(child.tool_use_id, result.result.Summary, false);
  turn_->AddChildUsage(result.result);
  // Runs before the file changes are reported, so the step's closed event precedes its
  // file-changes event.
  if (!child.step_id.empty()) ResolveForkStep(child, result.result);
  if (!result.result.FileChanges.empty()) {
    turn_->MergeFileChanges(result.result.FileChanges);
    if (!child.step_id.empty()) {
      domain::StepEvent ev;
      ev.Kind = domain::kStepFileChanges;
      ev.StepID = child.step_id;
      ev.TurnID = turn_id_;
      ev.FileChanges = result.result.FileChanges;
      turn_->EmitChildEvent(std::move(ev));
    }
  }
}

void ChildWaiter::ResolveForkStep(const PendingChild& child, const domain::ForkResult& result) {
  if (!turn_) return;
  std::optional<domain::TurnAction> step = turn_->ChildStep(child.step_id);
  if (!step) return;
  step->State = "completed";
  step->CompletedAt = clock_->Now().UTC().FormatRFC3339Nano();
  step->Title = std::string(ForkStepTitle(child.kind));
  // An empty summary keeps the output the step already had, though the block sent below still
  // carries the empty text.
  if (!result.Summary.empty()) step->Output = result.Summary;
  turn_->UpsertChildStep(*step);
  domain::StepEvent appended;
  appended.Kind = domain::kStepBlockAppended;
  appended.StepID = child.step_id;
  appended.TurnID = turn_id_;
  domain::ContentBlock block;
  block.Type = "tool_result";
  block.ToolUseID = child.tool_use_id;
  block.Text = result.Summary;
  appended.Block = std::move(block);
  turn_->EmitChildEvent(std::move(appended));
  domain::StepEvent closed;
  closed.Kind = domain::kStepClosed;
  closed.StepID = child.step_id;
  closed.TurnID = turn_id_;
  turn_->EmitChildEvent(std::move(closed));
}

}  // namespace quillnest::agent::turn
