// Callable and time types shared by the whole concurrency toolkit.
#pragma once

#include <chrono>
#include <functional>

namespace wendrel::concurrency {

// A callable that may own move-only state (a unique_ptr, a promise's
// resolver). Every job, timer callback and completion callback is one.
template <class Signature>
using MoveOnlyFunction = std::move_only_function<Signature>;

// A unit of work handed to a Runner, a SerialExecutor or a timer.
using Job = MoveOnlyFunction<void()>;

// Durations are nanoseconds, as everywhere in the runtime.
using Duration = std::chrono::nanoseconds;
// Points on the monotonic clock: deadlines, time-outs, elapsed times.
using MonoTime = std::chrono::steady_clock::time_point;

// `t + d`, clamped to the representable range, so that "wait for
// Duration::max()" means "wait forever" instead of overflowing.
MonoTime AddSaturating(MonoTime t, Duration d);

}  // namespace wendrel::concurrency
