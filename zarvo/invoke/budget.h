// The execution budget of one call into the script world, the counters a
// running call advances, the cancellation context it runs under, and the one
// check that compares them.
//
// The check runs before every interpreted instruction, so on success it
// allocates nothing and never blocks: a relaxed look at the cancel flag, a
// clock read when a deadline is set, and two integer comparisons.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "zarvo/base/error.h"

namespace zarvo::invoke {

inline constexpr std::string_view kInstructionBudgetExceeded = "instruction budget exceeded";
inline constexpr std::string_view kHostCallBudgetExceeded = "host call budget exceeded";
inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";

// Fixed errors of the check, recognised with err.Is(...).
extern const base::Error& kErrInstructionBudgetExceeded;
extern const base::Error& kErrHostCallBudgetExceeded;
extern const base::Error& kErrContextCanceled;
extern const base::Error& kErrContextDeadlineExceeded;

// Limits of one call, copied into each request; 0 (or a non-positive
// duration) means no limit.
struct ExecutionBudget {
  std::uint64_t max_instructions = 0;
  std::int64_t max_duration_ns = 0;
  std::uint32_t max_host_calls = 0;
  std::uint64_t max_output_bytes = 0;

  friend bool operator==(const ExecutionBudget&, const ExecutionBudget&) = default;
};

// The system's limits, taken by every call into the script world for each
// field its budget leaves at zero: a call never runs unbounded.
inline constexpr ExecutionBudget kDefaultExecutionBudget{
    .max_instructions = 10'000'000,
    .max_duration_ns = 60'000'000'000,
    .max_host_calls = 10'000,
    .max_output_bytes = 16u << 20,
};

// The budget with each zero (or non-positive duration) field replaced by
// the system default.
ExecutionBudget WithDefaultLimits(ExecutionBudget budget);

// Counters of one running call, owned by the one interpreter that runs it:
// neither locked nor atomic.
struct ExecutionState {
  std::uint64_t instructions = 0;
  std::uint32_t host_calls = 0;
};

// The cancellation context of a call: a flag any thread may raise and an
// optional deadline. A default context never ends. Copies share the flag.
struct RunContext {
  std::shared_ptr<const std::atomic<bool>> cancelled;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // The context's own error once it has ended ("context canceled" before
  // "context deadline exceeded"), else nullopt. Never waits.
  std::optional<base::Error> Done() const;
  // A copy whose deadline is the earlier of its own and now + d; d <= 0
  // leaves the deadline as it is.
  RunContext WithTimeout(std::chrono::nanoseconds d) const;
};

// The budget check: the context first, then the instruction limit (reached
// when the count is >= the limit, so a limit of N lets N - 1 counted
// instructions run), then the host-call limit (passed when the count is >
// the limit, so a limit of M lets M calls run). A null state checks only the
// context. Duration and output bytes are not looked at here: the duration
// reaches the check as the context's deadline, and the output size is
// compared by whoever encodes the result.
std::optional<base::Error> CheckExecution(const RunContext& ctx, const ExecutionBudget& budget,
                                          const ExecutionState* state);

}  // namespace zarvo::invoke
