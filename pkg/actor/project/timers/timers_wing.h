// The timers wing of the project actor: the scheduler upkeep of scheduled
// cards, firing them, the timer list, switch and trigger, and the plan
// dispatch. It owns the agents of the scheduled cards and their sync with
// the scheduler.
#pragma once

#include <memory>
#include <vector>

#include "pkg/actor/project/cardcheck/card_effects.h"
#include "pkg/actor/project/core/registration.h"

namespace quillnest::project {

class Core;
class TimerAgents;
class TimerSync;
class WorkflowsWing;

class TimersWing {
 public:
  TimersWing(Core& core, WorkflowsWing& workflows);
  ~TimersWing();
  TimersWing(const TimersWing&) = delete;
  TimersWing& operator=(const TimersWing&) = delete;

  // Makes the agents and the scheduler upkeep of scheduled cards; answers
  // the card effects that keep the scheduler in line with the cards
  // (timer_sync.cpp). Called by the actor's OnInit.
  CardEffectsPtr InitCards();

  // The rows of the plan dispatch (plan_dispatch.cpp).
  void AppendHandlers(std::vector<Registration>& out);
  // The rows that fire scheduled cards and the timer list, switch and
  // trigger (timer_calls.cpp); after the workflows wing's template rows.
  void AppendFireHandlers(std::vector<Registration>& out);

  // Set by InitCards.
  const std::shared_ptr<TimerAgents>& Agents() const { return timer_agents_; }
  const std::shared_ptr<TimerSync>& Sync() const { return timer_sync_; }

 private:
  Core& core_;
  WorkflowsWing& workflows_;
  std::shared_ptr<TimerAgents> timer_agents_;  // set once, by InitCards
  std::shared_ptr<TimerSync> timer_sync_;      // set once, by InitCards
};

}  // namespace quillnest::project
