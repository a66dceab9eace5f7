// The lifecycle of a cell as one state machine: the actor's states, the run
// around them, and the only transitions allowed, written once in the table
// below. Guarded by one mutex; nothing else is called while it is held.
//
//   actor state      entered by                               leaves to
//   created      0   New                                      initialized, started, idle
//   initialized  1   OnInit succeeded; a restart's new actor  started, idle
//   started      2   OnStart succeeded (calls are served)     initialized (restart), idle
//   idle         3   the idle step (stopped serving, OnStop)  stopped
//   stopped      4   the destroy step                         -
//
// Entering idle and entering stopped are each claimed once: whoever makes
// the transition runs that step (OnStop, the destroy core), so a forced
// clean-up and the system lane never run the same step twice.
//
//   run phase        entered by
//   not launched     New
//   running          Launch (only the first call moves)
//   draining         the run ended; lanes close and drain
//   drained          every lane has drained; Done fires
//
// The actor's event history is forgotten once the destroy step has finished
// and the lanes have drained, whichever comes last (FinishDestroy and
// FinishDrain report it).
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "wendrel/concurrency/small_mutex.h"

namespace wendrel::internal::cell {

enum class CellState : std::int32_t {
  kCreated = 0,
  kInitialized = 1,
  kStarted = 2,
  kIdle = 3,
  kStopped = 4,
};
// "created", "initialized", "started", "idle", "stopped"; "unknown" otherwise.
std::string_view StateName(CellState state);

enum class RunPhase { kNotLaunched, kRunning, kDraining, kDrained };

class CellLifecycle {
 public:
  CellState State() const;
  RunPhase Phase() const;
  // Moves the actor to `to` when the table allows it from where it is;
  // true when it moved.
  bool Enter(CellState to);
  // Moves the run from `from` (not launched or running) to the next phase;
  // true when it moved.
  bool Advance(RunPhase from);
  // The destroy step has finished, or the lanes have drained (the run moves
  // to drained): true for the one of the two calls that comes last.
  bool FinishDestroy();
  bool FinishDrain();

  // Whether `to` may follow `from`: the table above.
  static bool Allowed(CellState from, CellState to);

 private:
  mutable concurrency::SmallMutex mu_;
  CellState state_ = CellState::kCreated;    // guarded by mu_
  RunPhase phase_ = RunPhase::kNotLaunched;  // guarded by mu_
  bool destroy_finished_ = false;            // guarded by mu_
};

}  // namespace wendrel::internal::cell
