// The session's operations on the agent's settings in its document: the
// title, the user's permission mode and the thinking level per model unit,
// each with the take-back of a change the store refused. Each holds the
// session lock for its whole change.
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

std::optional<std::string> AgentSession::Retitle(std::string title) {
  std::lock_guard lock(mu_);
  if (doc_.title == title) return std::nullopt;
  return std::exchange(doc_.title, std::move(title));
}

bool AgentSession::TakeBackRetitle(std::string_view title, std::string before) {
  std::lock_guard lock(mu_);
  if (doc_.title != title) return false;
  doc_.title = std::move(before);
  return true;
}

std::string AgentSession::OfferTitle(std::string title) {
  std::lock_guard lock(mu_);
  if (!doc_.title.empty()) return doc_.title;
  doc_.title = std::move(title);
  return {};
}

bool AgentSession::TakeBackOfferedTitle(std::string_view title) {
  std::lock_guard lock(mu_);
  if (doc_.title != title) return false;
  doc_.title.clear();
  return true;
}

std::pair<std::string, bool> AgentSession::OverridePermissionMode(std::string mode) {
  std::lock_guard lock(mu_);
  std::pair<std::string, bool> before{std::move(doc_.permission_mode), doc_.permission_mode_override};
  doc_.permission_mode = std::move(mode);
  doc_.permission_mode_override = true;
  return before;
}

bool AgentSession::TakeBackPermissionMode(std::string_view mode, std::pair<std::string, bool> before) {
  std::lock_guard lock(mu_);
  if (doc_.permission_mode != mode) return false;
  std::tie(doc_.permission_mode, doc_.permission_mode_override) = std::move(before);
  return true;
}

std::pair<std::optional<domain::ThinkingLevel>, domain::ModelUnit> AgentSession::SetThinkingLevel(
    const std::string& key, domain::ThinkingLevel level) {
  std::lock_guard lock(mu_);
  std::optional<domain::ThinkingLevel> before;
  if (auto it = doc_.thinking_registry.find(key); it != doc_.thinking_registry.end()) before = it->second;
  doc_.thinking_registry[key] = std::move(level);
  return {std::move(before), record_.Status().Unit};
}

bool AgentSession::TakeBackThinkingLevel(const std::string& key, const domain::ThinkingLevel& level,
                                         const std::optional<domain::ThinkingLevel>& before) {
  std::lock_guard lock(mu_);
  auto it = doc_.thinking_registry.find(key);
  if (it == doc_.thinking_registry.end() || it->second.Mode != level.Mode || it->second.Effort != level.Effort ||
      it->second.Budget != level.Budget) {
    return false;
  }
  if (before) {
    it->second = *before;
  } else {
    doc_.thinking_registry.erase(it);
  }
  return true;
}

}  // namespace quillnest::agent::session
