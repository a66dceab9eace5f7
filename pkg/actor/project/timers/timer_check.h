// The follow-up of scheduled cards' runs on the project's five-second tick.
// A fire only starts a run: it marks the card "running" and names the
// agent that works, the agent that reviews and, for workflow fires, the
// instance map. Each tick polls the working agent or the instance map of
// every open run, hands a finished run to its reviewer, writes a result
// card (an automation-log entry) into the knowledge base and returns the
// scheduled card to "idle" or "failed".
//
// The monitor keeps no state: it may run on any handler thread beside card
// edits and fires. Every run-state write reads the card again and writes it
// under the card's lock, so an edit saved since the tick listed the card
// survives and none lands between that read and the write.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/schedule/timer_fields.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

class TimerAgents;
class TimerSync;

// A polled agent that no reference resolves, and one that reports the
// state "failed": the only polling outcomes that end a run as failed.
extern const zarvo::base::Error& ErrSchedulerAgentNotFound;  // "scheduler: agent not found"
extern const zarvo::base::Error& ErrSchedulerAgentFailed;    // "scheduler: agent failed"
bool IsAgentConvergenceError(const zarvo::base::Error& err);

// What a result card tells of a run.
struct TimerRunRecord {
  std::string card_id;
  std::string executor;  // may be empty
  std::string reviewer;  // may be empty: no reviewer line
  std::vector<std::string> tags;
};

class TimerMonitor {
 public:
  struct Deps {
    cards::FSCardStore* store = nullptr;
    std::shared_ptr<const TimerAgents> agents;
    std::shared_ptr<const TimerSync> sync;
  };
  explicit TimerMonitor(Deps deps);

  // Follows every open run of the project's scheduled cards, in the order
  // of the card list. Only a failed listing fails it; the error of one card
  // is logged and the next card is followed.
  zarvo::base::Status FollowScheduledCards(const wendrel::actor::PureContextPtr& ctx) const;

 private:
  zarvo::base::Status AdvanceExecutor(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card) const;
  zarvo::base::Status AdvanceWorkflowExecutor(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card,
                                              const std::string& executor_ref, const std::string& reviewer_ref) const;
  zarvo::base::Status AdvanceAgentTaskExecutor(const wendrel::actor::PureContextPtr& ctx,
                                               const cards::CardRecord& card) const;
  zarvo::base::Status AdvanceReviewer(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card) const;
  // The prompt run's tail: poll, then review, result card or nothing.
  zarvo::base::Status AdvancePromptExecutor(const wendrel::actor::PureContextPtr& ctx,
                                            const cards::CardRecord& card) const;

  // Polls the run's agent `ref`: true when it is idle and the run moves on.
  // False when it is busy (`settled` is success) or could not be polled:
  // then `settled` is the run converged to failed for a missing or failed
  // agent, else the poll's error.
  bool PollIdle(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card, const std::string& ref,
                zarvo::base::Status& settled) const;
  // Whether the agent is idle (true) or busy (false); the convergence
  // errors when it cannot be resolved or has failed, any other error when
  // it could not be asked.
  zarvo::base::Result<bool> CheckAgentIdleTimeout(const wendrel::actor::PureContextPtr& ctx, std::string_view ref,
                                                  wendrel::concurrency::Duration deadline) const;
  zarvo::base::Status TriggerReviewer(const wendrel::actor::PureContextPtr& ctx, std::string_view card_id,
                                      std::string_view executor_ref, std::string_view reviewer_ref) const;
  // A failed save is logged and otherwise ignored.
  void CreateResultCard(const wendrel::actor::PureContextPtr& ctx, std::string_view status, std::string_view detail,
                        const TimerRunRecord& run) const;
  // Writes `fields` (and, with `mark_failed`, the status line "failed")
  // over a fresh copy of the card, under the card's lock throughout.
  zarvo::base::Status MonitorSaveTimerState(const cards::CardRecord& card, const TimerFields& fields,
                                            bool mark_failed) const;
  zarvo::base::Status ConvergeRunFailed(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card,
                                        std::string_view agent_ref, std::string_view status,
                                        std::string_view detail) const;

  const Deps deps_;
};

}  // namespace quillnest::project
