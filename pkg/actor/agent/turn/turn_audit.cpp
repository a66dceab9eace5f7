// The audit phase: opens one step per call of the next batch and hands the
// batch to the execute phase, until no batch is left.
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/step_fold.h"

namespace quillnest::agent::turn {

// Dropping the old batches is what makes the next PhaseAudit split the new calls, since it
// partitions only when there are none.
void TurnEngine::SetPendingCalls(std::vector<tools::PendingToolCall> calls) {
  pending_calls_ = std::move(calls);
  batches_.clear();
  batch_idx_ = 0;
}

zarvo::base::Status TurnEngine::PhaseAudit(const Ctx& ctx, std::string_view turn_id) {
  if (batches_.empty()) {
    batches_ = tools::PartitionToolCalls(pending_calls_);
    batch_idx_ = 0;
  }
  // Reached after the last batch, and at once when there were no calls, as 0 >= 0. Everything is
  // cleared so that the next answer starts from nothing.
  if (batch_idx_ >= batches_.size()) {
    pending_calls_.clear();
    batches_.clear();
    batch_steps_.clear();
    batch_idx_ = 0;
    SetLoopState(ctx, turn_id, TurnLoopState::kDispatch);
    return {};
  }
  const tools::ToolExecutionBatch& batch = batches_[batch_idx_];
  batch_steps_.clear();
  for (const tools::PendingToolCall& call : batch.calls) {
    // Raised before use: a turn resumed at 7 opens step 8 first.
    ++step_seq_;
    domain::TurnAction step = NewStep(step_seq_, turn_id, "tool_call", call.LLMName);
    step.Text = call.Input;
    step.Input = call.Input;
    step.CallableID = call.CallableID;
    step.TargetService = call.ServiceName;
    step.ToolUseID = call.ID;
    step.Meta = call.ID;
    batch_steps_.push_back(step);
    steps_.Upsert(step);
    domain::StepEvent event;
    event.Kind = domain::kStepOpened;
    event.StepID = step.ID;
    event.TurnID = std::string(turn_id);
    event.StepType = "tool_call";
    event.Role = "assistant";
    domain::ContentBlock block;
    block.Type = "tool_use";
    block.ToolUseID = call.ID;
    block.ToolName = call.LLMName;
    block.Input = call.Input;
    event.Block = std::move(block);
    // Only queued here. RunLoop commits after this phase and before the next one, so the opened
    // events are flushed before the batch executes.
    steps_.Emit(std::move(event));
  }
  SetLoopState(ctx, turn_id, TurnLoopState::kExecute);
  return {};
}

}  // namespace quillnest::agent::turn
