/*
 * Names and classifies node states by comparing with the enumerators, so a number outside them,
 * such as 5 or -1, has an empty name and is neither terminal nor startable.
 */
#include "wendrel/plan/state.h"

namespace wendrel::plan {

std::string_view String(State s) {
  switch (s) {
    case State::kPending: return "pending";
    case State::kRunning: return "running";
    case State::kCompleted: return "completed";
    case State::kFailed: return "failed";
    case State::kCancelled: return "cancelled";
  }
  return {};
}

bool IsTerminal(State s) { return s == State::kCompleted || s == State::kFailed || s == State::kCancelled; }

bool CanStart(State s) { return s == State::kPending; }

}  // namespace wendrel::plan
