/*
 * Decides which actor state changes and run phase moves may happen, and records them. Enter checks
 * the actor state against a constant table, while Advance steps the run phase by its enum order.
 * Both check and write under one lock, so of several racing callers only one gets true for a given
 * move.
 */
#include "wendrel/internal/cell/lifecycle_state.h"

#include <array>

namespace wendrel::internal::cell {

namespace {

constexpr std::size_t kStates = 5;
using Row = std::array<bool, kStates>;

// kTransitions[from][to]; rows and columns in CellState order:
//                                  created initialized started idle  stopped
constexpr std::array<Row, kStates> kTransitions = {{
    /* created     */ Row{false, true, true, true, false},
    /* initialized */ Row{false, false, true, true, false},
    /* started     */ Row{false, true, false, true, false},
    /* idle        */ Row{false, false, false, false, true},
    /* stopped     */ Row{false, false, false, false, false},
}};

std::size_t Index(CellState s) { return static_cast<std::size_t>(s); }

}  // namespace

std::string_view StateName(CellState state) {
  switch (state) {
    case CellState::kCreated: return "created";
    case CellState::kInitialized: return "initialized";
    case CellState::kStarted: return "started";
    case CellState::kIdle: return "idle";
    case CellState::kStopped: return "stopped";
  }
  return "unknown";
}

bool CellLifecycle::Allowed(CellState from, CellState to) {
  // The range checks must come first: a negative value casts to a huge std::size_t and fails them
  // before the table is indexed.
  return Index(from) < kStates && Index(to) < kStates && kTransitions[Index(from)][Index(to)];
}

// The result may be stale once the lock is released, so claim a step through Enter's result.
CellState CellLifecycle::State() const {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  return state_;
}

RunPhase CellLifecycle::Phase() const {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  return phase_;
}

bool CellLifecycle::Enter(CellState to) {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  if (!Allowed(state_, to)) return false;
  state_ = to;
  return true;
}

bool CellLifecycle::Advance(RunPhase from) {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  // Draining is refused here, leaving FinishDrain as the only way to drained.
  if (phase_ != from || phase_ == RunPhase::kDraining || phase_ == RunPhase::kDrained) return false;
  // Relies on RunPhase's declaration order: kNotLaunched (0) becomes kRunning (1).
  phase_ = static_cast<RunPhase>(static_cast<int>(phase_) + 1);
  return true;
}

bool CellLifecycle::FinishDestroy() {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  destroy_finished_ = true;
  return phase_ == RunPhase::kDrained;
}

bool CellLifecycle::FinishDrain() {
  std::lock_guard<concurrency::SmallMutex> lk(mu_);
  phase_ = RunPhase::kDrained;
  return destroy_finished_;
}

}  // namespace wendrel::internal::cell
