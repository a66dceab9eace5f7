// The retry rules of a dispatch: which failed model requests are worth
// another attempt, how long to wait before it (a jittered back-off table),
// and the error tests the dispatch phase asks in between.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/dispatch/uniform.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::dispatch {

using Duration = std::chrono::nanoseconds;

// The back-off before attempt i + 1, indexed by the zero-based attempt i.
inline constexpr std::array<std::chrono::seconds, 7> kDispatchBackoffTable = {
    std::chrono::seconds(5),  std::chrono::seconds(7),  std::chrono::seconds(10), std::chrono::seconds(13),
    std::chrono::seconds(16), std::chrono::seconds(17), std::chrono::seconds(20)};
// Attempts beyond the configured retries when a slot names explicit units only.
inline constexpr int kUnitLockedExtraRetries = 5;
// Error texts for events keep this many code points.
inline constexpr std::size_t kDispatchErrorEventRunes = 200;

// The aggregator's text when it has no candidate left.
inline constexpr std::string_view kPoolExhaustedText = "pool exhausted, no failover candidates";
// The aggregator's text when health keeps every matching unit out: the
// outcome of the failures before it, not a cause of its own.
inline constexpr std::string_view kUnitsKeptOutText = "all matching units are cooling down or disabled";
// The longest "Retry-After" wait a turn sits out before its next attempt; a
// longer one fails the turn at once, naming the wait.
inline constexpr std::chrono::seconds kMaxRetryAfterWait{60};
// A turn's error whose last attempt found every unit kept out: the last
// attempt's own cause first, then what the attempt after it met.
inline constexpr std::string_view kFmtLastRealCause = "{} (then: {})";

struct RetryDecision {
  bool retry = false;
  Duration delay{0};
};
// (zero-based attempt number, error) -> whether to try again and after what.
using DispatchRetryStrategy = std::function<RetryDecision(int attempt, const zarvo::base::Error& err)>;

// d[clamp(i, 0, 6)] scaled by 0.8 + 0.4 r, r uniform in [0, 1).
Duration DispatchBackoff(int attempt, const Uniform01& uniform);

// The default decision (cancellation, exhausted pools and prompt overflows are
// never retried; 429, 502, 503, 504 and transient network errors are). A 429
// naming its wait is retried after exactly that wait when it is at most
// kMaxRetryAfterWait, also when the pool had no other unit, and not at all
// when it is longer.
RetryDecision DefaultDispatchRetryDecision(int attempt, const zarvo::base::Error& err, const Uniform01& uniform);
// The default strategy over a random source.
DispatchRetryStrategy DefaultDispatchRetryStrategy(Uniform01 uniform = SystemUniform01());

bool IsStreamCutError(const zarvo::base::Error* err);
bool IsPoolExhaustedError(const zarvo::base::Error* err);
bool IsUnitsKeptOutError(const zarvo::base::Error* err);
// The 429's "Retry-After" wait when the turn sits it out (at most
// kMaxRetryAfterWait); 0 otherwise.
Duration HonouredRetryAfter(const zarvo::base::Error& err);
// Every candidate names a unit with model and provider; a slot without
// candidates counts as one automatic candidate and is never locked.
bool IsUnitLockedSlot(const std::vector<domain::ModelRef>& candidates);
// A 429 on a unit-locked slot, without a wait the turn sits out: a retry
// could only meet the same limit.
bool RateLimitTerminatesUnitLockedSlot(const std::vector<domain::ModelRef>& candidates, const zarvo::base::Error* err);
// The error's text cut to 200 code points and "…"; empty for no error.
std::string TruncateDispatchError(const zarvo::base::Error* err);

}  // namespace quillnest::agent::dispatch
