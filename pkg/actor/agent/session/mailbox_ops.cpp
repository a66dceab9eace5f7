// The session's operations on a message's entry: the mailbox of messages
// from other agents, the goal and the head a message sets, and the message
// index it draws, each whole under the session lock.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

void AgentSession::AddMailboxMessage(domain::AgentMessage message) {
  std::lock_guard lock(mu_);
  doc_.mailbox.push_back(std::move(message));
}

void AgentSession::RemoveMailboxMessage(std::string_view id) {
  std::lock_guard lock(mu_);
  std::erase_if(doc_.mailbox, [&](const domain::AgentMessage& m) { return m.ID == id; });
}

std::vector<domain::AgentMessage> AgentSession::TakeMailbox() {
  std::lock_guard lock(mu_);
  return std::exchange(doc_.mailbox, {});
}

void AgentSession::PutBackMailbox(std::vector<domain::AgentMessage> taken) {
  std::lock_guard lock(mu_);
  doc_.mailbox.insert(doc_.mailbox.begin(), std::make_move_iterator(taken.begin()),
                      std::make_move_iterator(taken.end()));
}

std::int32_t AgentSession::DrawMessageIdx() {
  std::lock_guard lock(mu_);
  return record_.Raw().NextIdx++;
}

void AgentSession::TakeBackRunningHead(std::int32_t head_before, std::string state_before) {
  std::lock_guard lock(mu_);
  const std::int32_t head_made = static_cast<std::int32_t>(std::as_const(record_).Turns().Turns.size()) - 1;
  if (std::as_const(record_).Turns().ActiveHead != head_made) return;  // a newer change moved it
  record_.SetActiveHead(head_before);
  record_.Status().State = std::move(state_before);
}

}  // namespace quillnest::agent::session
