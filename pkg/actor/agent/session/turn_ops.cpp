// The session's operations on turns and their runs: the mark of a turn on
// its way to running, and the changes a turn's start, run and end make to
// the live status and the record, each whole under the session lock.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

std::string AgentSession::MarkStarting(std::string_view turn_name) {
  std::lock_guard lock(mu_);
  return std::exchange(record_.Status().StartingTurn, std::string(turn_name));
}

bool AgentSession::LiftStarting(std::string_view turn_name, std::string restore) {
  if (turn_name.empty()) return false;
  std::lock_guard lock(mu_);
  std::string& starting = record_.Status().StartingTurn;
  if (starting != turn_name) return false;
  starting = std::move(restore);
  return true;
}

std::string AgentSession::StartingTurn() const {
  std::lock_guard lock(mu_);
  return record_.Status().StartingTurn;
}

}  // namespace quillnest::agent::session
