// One-shot signal: set once, seen by every waiter, like closing a channel
// that nobody sends on. Done signals of contexts, calls, cells and promises
// are Signals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/function.h"

namespace wendrel::concurrency {

// A shared handle: copies refer to the same signal, so a Signal is returned
// and stored by value. Every operation is safe from any thread.
class Signal {
 public:
  // Identifies a callback registered with OnNotify; 0 means "not registered".
  using CallbackId = std::uint64_t;

  // A fresh signal that is not set.
  Signal();

  // `N` fresh signals, not set, made in one allocation for an owner that
  // makes several together. Each is a signal of its own; the allocation
  // lives while a copy of any of them does.
  template <std::size_t N>
  static std::array<Signal, N> Many() {
    const std::shared_ptr<void> block = NewStates(N);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Signal, N>{Signal(StateAt(block, I))...};
    }
    (std::make_index_sequence<N>{});
  }

  // A process-wide signal that is never set (the done signal of a context
  // that cannot end). Notify does nothing and OnNotify registers nothing.
  static Signal Never();
  bool IsNever() const;

  // Sets the signal, wakes every waiter, then runs the registered callbacks
  // in registration order on this thread (no lock held). True for the one call
  // that set it; false when it was already set.
  bool Notify() const;
  bool IsSet() const;

  // Blocks until the signal is set.
  void Wait() const;
  // Blocks until the signal is set or the time is up; true when set.
  bool WaitFor(Duration d, Clock& clock = RealClock()) const;
  bool WaitUntil(MonoTime deadline, Clock& clock = RealClock()) const;

  // Runs `cb` once when the signal is set. When it is set already, `cb` runs
  // right now on this thread and 0 is returned; otherwise the id to pass to
  // RemoveOnNotify. A callback that throws is reported to the default
  // runner's panic hook and the remaining callbacks still run.
  CallbackId OnNotify(Job cb) const;
  // Unregisters a callback; true when it was removed before it started. False
  // when it has run, is running, or the id is 0 or unknown.
  bool RemoveOnNotify(CallbackId id) const;

  // Same underlying signal.
  friend bool operator==(const Signal& a, const Signal& b) { return a.state_ == b.state_; }

  struct State;

 private:
  explicit Signal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // `n` states in one allocation, and the `i`th of them sharing its count.
  static std::shared_ptr<void> NewStates(std::size_t n);
  static std::shared_ptr<State> StateAt(const std::shared_ptr<void>& block, std::size_t i);
  std::shared_ptr<State> state_;
};

}  // namespace wendrel::concurrency
