// The session's operations on the project approvals the user gave this
// agent, under the session lock.
#include <mutex>
#include <string>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

void AgentSession::AddProjectApproval(std::string key) {
  std::lock_guard lock(mu_);
  doc_.project_approvals.insert(std::move(key));
}

}  // namespace quillnest::agent::session
