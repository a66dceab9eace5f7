// The session's named reads: each copies one or a few fields out of the
// record or the document under a single take of the session lock.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

// The result is copied before the lock guard is destroyed, so the caller holds a value of its own
// that later changes do not reach.
domain::ModelUnit AgentSession::LiveUnit() const {
  std::lock_guard lock(mu_);
  return record_.Status().Unit;
}

std::optional<domain::TurnContextBudgetPayload> AgentSession::LiveBudget() const {
  std::lock_guard lock(mu_);
  return record_.Status().ContextBudget;
}

// Both values come from one hold of the lock and so belong together; with LiveUnit and
// ThinkingRegistry called in turn, a change could fall between them.
std::pair<domain::ModelUnit, std::map<std::string, domain::ThinkingLevel>> AgentSession::LiveUnitAndThinking() const {
  std::lock_guard lock(mu_);
  return {record_.Status().Unit, doc_.thinking_registry};
}

std::map<std::string, domain::ThinkingLevel> AgentSession::ThinkingRegistry() const {
  std::lock_guard lock(mu_);
  return doc_.thinking_registry;
}

// Empty when the session has no goal.
std::optional<domain::SessionGoal> AgentSession::Goal() const {
  std::lock_guard lock(mu_);
  return record_.Raw().Goal;
}

std::optional<domain::ActiveWorkflow> AgentSession::ActiveWorkflow() const {
  std::lock_guard lock(mu_);
  return record_.Raw().ActiveWorkflow;
}

std::pair<bool, std::string> AgentSession::WorkflowActiveAndState() const {
  std::lock_guard lock(mu_);
  const std::optional<domain::ActiveWorkflow>& workflow = record_.Raw().ActiveWorkflow;
  // A workflow counts as active only once it has a map card, the same test DraftWorkflowPlan uses
  // to refuse a draft.
  return {workflow && !workflow->MapCardID.empty(), record_.Status().State};
}

SharedTurnRecords AgentSession::SharedTurns() const {
  std::lock_guard lock(mu_);
  return record_.SharedTurns();
}

PlanState AgentSession::Plan() const {
  std::lock_guard lock(mu_);
  return doc_.plan;
}

std::set<std::string> AgentSession::ProjectApprovals() const {
  std::lock_guard lock(mu_);
  return doc_.project_approvals;
}

// Looks the key up in place, which spares the copy of the whole set that ProjectApprovals makes.
bool AgentSession::HasProjectApproval(const std::string& key) const {
  std::lock_guard lock(mu_);
  return doc_.project_approvals.contains(key);
}

}  // namespace quillnest::agent::session
