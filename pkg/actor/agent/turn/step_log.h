// The steps of one turn and the step events that tell the agent and the
// page about them: the phases queue events from any task, and every commit
// of the turn flushes the queue.
//
// What a caller may assume:
// - Events are published in the order they were queued, each offered to
//   the bus up to kStepPublishAttempts times (a delegated child's events
//   are not published: the agent alone keeps them).
// - The hooks see an event once, after it was committed. An event the bus
//   keeps refusing is dropped with an error log, and Flush then fails with
//   "emit step <kind>: ..." for the first one dropped; the events after it
//   still go out, so one bad event never holds back the queue.
// - EmitImmediate flushes the queue, then offers its event to the bus once
//   and fails, without calling a hook, when the bus refused it: a caller
//   that must reach the user calls again.
//
// Locks: `events_mu_` guards the queue and the event counter, `steps_mu_`
// the step table; the two are never held together. No hook is called under
// either, except StepSink::NextSeq, which numbers a queued "step.opened" event under
// `events_mu_`.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/turn/turn_hooks.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/error.h"
#include "zarvo/base/list_ref.h"

namespace quillnest::agent::turn {

inline constexpr std::string_view kStepEventKind = "step";
// How often one step event is offered to the bus before it is dropped.
inline constexpr int kStepPublishAttempts = 3;
inline constexpr std::string_view kTextStepStillOpen = "turn ended while step was still open";
inline constexpr std::string_view kLogStepEmitFailed = "turnEngine: step emit failed";
inline constexpr std::string_view kLogClosingLeftover = "turnEngine: closing leftover open step on run exit";

// Step ids: "<turn id>-<short kind>-<number>", the number three digits at
// least.
std::string_view ShortStepKind(std::string_view kind);
std::string StepID(std::string_view turn_id, std::string_view kind, std::int64_t seq);
// A new open step record.
domain::TurnAction NewStep(std::int64_t seq, std::string_view turn_id, std::string_view kind, std::string_view title);
// A step event of `kind` about step `step_id` of turn `turn_id`; the
// caller fills the rest.
domain::StepEvent NewStepEvent(std::string_view kind, std::string_view step_id, std::string_view turn_id);
// The highest step number among the agent's saved steps of the turn, so
// that a resumed turn numbers on; 0 when there is none.
std::int64_t InitialStepSeqForTurn(zarvo::base::ListRef<domain::Step> steps, std::string_view turn_id);

class StepLog {
 public:
  // `hooks` outlives the log. `meta` is the default Meta of the agent's
  // events; `suppress_emit`: a delegated child, whose events the bus never
  // sees.
  StepLog(const TurnHooks& hooks, std::string meta, bool suppress_emit, wendrel::actor::ClockPtr clock,
          wendrel::actor::LoggerPtr logger);
  StepLog(const StepLog&) = delete;
  StepLog& operator=(const StepLog&) = delete;

  // Queues an event, with its Meta, Time and event number.
  void Emit(domain::StepEvent event);
  // Queues a child's progress event as it stands, numbered.
  void EmitChildProgress(domain::StepEvent event);
  // Publishes the queue; with `dropped`, the events dropped are appended to it.
  zarvo::base::Status Flush(const Ctx& ctx, std::vector<domain::StepEvent>* dropped = nullptr);
  zarvo::base::Status EmitImmediate(const Ctx& ctx, domain::StepEvent event);
  std::size_t Queued() const;

  // A step seen for the first time is appended to the order and stamped.
  void Upsert(domain::TurnAction step);
  std::optional<domain::TurnAction> ByID(std::string_view id) const;
  std::vector<std::string> Order() const;
  // Closes every step still open, as failed ("turn ended while step was
  // still open") or, for a cancelled turn's model and reasoning steps, as
  // cancelled, and queues the events that say so.
  void CloseRemainingOpen(std::string_view turn_id, bool cancelled);

 private:
  std::string NowStamp() const;
  std::string DefaultMeta(const domain::StepEvent& event) const;
  void Finish(domain::StepEvent& event) const;  // Meta and Time
  // Offers one event to the bus up to `attempts` times; the last failure.
  zarvo::base::Status Publish(const Ctx& ctx, const domain::StepEvent& event, int attempts) const;

  // Set at build, then read only.
  const TurnHooks& hooks_;
  const std::string meta_;
  const bool suppress_emit_;
  const wendrel::actor::ClockPtr clock_;
  const wendrel::actor::LoggerPtr logger_;

  mutable std::mutex events_mu_;
  std::vector<domain::StepEvent> events_;  // guarded by events_mu_
  std::int32_t event_seq_ = 0;             // guarded by events_mu_

  mutable std::mutex steps_mu_;
  std::map<std::string, domain::TurnAction> by_id_;  // guarded by steps_mu_
  std::vector<std::string> order_;                   // guarded by steps_mu_
};

}  // namespace quillnest::agent::turn
