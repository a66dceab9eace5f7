// What the wait of a plan, goal, goal-card or workflow submission
// (confirmation_flow.h) reaches of its turn, and nothing more: the agent's
// hooks, the mode, the batch's steps, the history it answers into, the step
// log, the interaction it waits for and the turn's end. The turn engine is
// one; a test may give a small fake instead.
#pragma once

#include <optional>
#include <vector>

#include "pkg/actor/agent/turn/interaction_slot.h"
#include "pkg/actor/agent/turn/step_log.h"
#include "pkg/actor/agent/turn/turn_hooks.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::agent::turn {

class ConfirmationHost {
 public:
  virtual ~ConfirmationHost() = default;

  virtual const TurnHooks& Hooks() const = 0;
  // yolo or autopilot: a proposal is approved without the user.
  virtual bool IsAutonomousMode() const = 0;
  // The unit the turn runs on, as its start asked (diagnostics).
  virtual std::optional<domain::ModelUnit> TurnUnit() const = 0;
  // The steps of the batch being executed, the submission's among them.
  virtual const std::vector<domain::TurnAction>& BatchSteps() const = 0;
  // The calls of the model's answer that have no result yet.
  virtual int OpenToolCalls() const = 0;
  virtual void AddOpenToolCalls(int n) = 0;
  // Appends to the history, spilling an oversized tool output.
  virtual void AppendMessage(domain::ChatMessage message) = 0;
  virtual StepLog& Steps() = 0;
  virtual InteractionSlot& Interaction() = 0;
  // Set once the turn is cancelled.
  virtual wendrel::concurrency::Signal DoneSignal() const = 0;
};

}  // namespace quillnest::agent::turn
