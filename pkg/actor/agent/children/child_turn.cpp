// The stand-in answers of a delegated child's turn services: what the run
// did when nothing answered.
#include "pkg/actor/agent/children/child_turn.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

// The defaults leave a run as it was: the two limits hand back the list they were given, the
// queries answer with nothing, zero counters or an empty text, and notices are dropped.
ChildTurnServices::~ChildTurnServices() = default;
std::optional<std::string> ChildTurnServices::ParentPermissionMode() const { return std::nullopt; }
void ChildTurnServices::TouchActivity() {}
void ChildTurnServices::OnExploreToolExecuted(const wa::ContextPtr&, std::string_view, std::string_view) {}
void ChildTurnServices::MaybeFlushProgress(const wa::ContextPtr&) {}
domain::ForkResult ChildTurnServices::Counters() { return {}; }
zb::Result<std::string> ChildTurnServices::RunExploreSummary(const wa::ContextPtr&, std::string_view) {
  return std::string();
}
void ChildTurnServices::DeliverExploreComplete(const wa::ContextPtr&, const domain::ForkResult&) {}
// Passes the list through uncut, unlike WithinGrant, which empties it when there is no grant; a
// child that must be limited has to override this.
std::vector<domain::ToolSpec> ChildTurnServices::LimitTools(std::vector<domain::ToolSpec> tools) const { return tools; }
std::vector<std::string> ChildTurnServices::LimitAutoAllow(std::vector<std::string> own) const { return own; }
void ChildTurnServices::ShowAskToParent(const wa::ContextPtr&, const domain::StepEvent&) {}

}  // namespace quillnest::agent
