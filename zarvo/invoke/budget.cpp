// The execution budget check and the cancellation context's own errors.
#include "zarvo/invoke/budget.h"

#include <algorithm>
#include <string>

namespace zarvo::invoke {

// Each reference binds to a heap object that is not deleted, so the errors remain usable while
// static objects are destroyed at exit.
const base::Error& kErrInstructionBudgetExceeded = *new base::Error{std::string(kInstructionBudgetExceeded)};
const base::Error& kErrHostCallBudgetExceeded = *new base::Error{std::string(kHostCallBudgetExceeded)};
const base::Error& kErrContextCanceled = *new base::Error{std::string(kContextCanceled)};
const base::Error& kErrContextDeadlineExceeded = *new base::Error{std::string(kContextDeadlineExceeded)};

std::optional<base::Error> RunContext::Done() const {
  // A null flag means the context cannot be cancelled. Relaxed order is enough because just the
  // flag's own value matters here.
  if (cancelled && cancelled->load(std::memory_order_relaxed)) return kErrContextCanceled;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return kErrContextDeadlineExceeded;
  return std::nullopt;
}

RunContext RunContext::WithTimeout(std::chrono::nanoseconds d) const {
  RunContext out = *this;
  // Without this return, d = -5s would give a deadline that has already passed and end the call at
  // once.
  if (d <= std::chrono::nanoseconds::zero()) return out;
  auto until = std::chrono::steady_clock::now() + d;
  // Nested timeouts can shorten a deadline but not extend it: one second left and d = 1h keeps the
  // one second.
  out.deadline = deadline ? std::min(*deadline, until) : until;
  return out;
}

std::optional<base::Error> CheckExecution(const RunContext& ctx, const ExecutionBudget& budget,
                                          const ExecutionState* state) {
  if (auto done = ctx.Done()) return done;
  if (state == nullptr) return std::nullopt;
  if (budget.max_instructions != 0 && state->instructions >= budget.max_instructions) {
    return kErrInstructionBudgetExceeded;
  }
  if (budget.max_host_calls != 0 && state->host_calls > budget.max_host_calls) {
    return kErrHostCallBudgetExceeded;
  }
  return std::nullopt;
}

ExecutionBudget WithDefaultLimits(ExecutionBudget budget) {
  const ExecutionBudget& d = kDefaultExecutionBudget;
  if (budget.max_instructions == 0) budget.max_instructions = d.max_instructions;
  // The duration is signed, so -1 also takes the default; the other limits are unsigned and need a
  // test for zero alone.
  if (budget.max_duration_ns <= 0) budget.max_duration_ns = d.max_duration_ns;
  if (budget.max_host_calls == 0) budget.max_host_calls = d.max_host_calls;
  if (budget.max_output_bytes == 0) budget.max_output_bytes = d.max_output_bytes;
  return budget;
}

}  // namespace zarvo::invoke
