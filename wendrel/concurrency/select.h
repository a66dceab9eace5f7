// Waiting for the first of several signals, optionally with a deadline.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/signal.h"

namespace wendrel::concurrency {

// Blocks until one of `signals` is set and returns its index. When several
// are set already, the lowest index wins. Waits forever on an empty list.
std::size_t Select(std::span<const Signal> signals);
std::size_t Select(std::initializer_list<Signal> signals);

// As Select, but gives up after `d` (or at `deadline`) of `clock`'s time:
// nullopt on time-out.
std::optional<std::size_t> SelectFor(std::span<const Signal> signals, Duration d, Clock& clock = RealClock());
std::optional<std::size_t> SelectFor(std::initializer_list<Signal> signals, Duration d, Clock& clock = RealClock());
std::optional<std::size_t> SelectUntil(std::span<const Signal> signals, MonoTime deadline, Clock& clock = RealClock());
std::optional<std::size_t> SelectUntil(std::initializer_list<Signal> signals, MonoTime deadline,
                                       Clock& clock = RealClock());

}  // namespace wendrel::concurrency
