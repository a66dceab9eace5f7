// The start steps and state rules that belong to other areas of the
// workspace (agent kinds, the agent registry and its list state, deletions,
// clones, the system meta project and its roots, the shell preference, the
// workflow engine's executors). Each is called at its place in the start;
// until its area is built it leaves the state as loaded.
#include "pkg/actor/workspace/workspace.h"

namespace quillnest::workspace {

namespace wa = wendrel::actor;

void Actor::SeedAgentKindConfigs() {}
bool Actor::AdoptShellAfterLoad() { return false; }
void Actor::RefreshKindShellEnvironments() {}
void Actor::ResolveAistats(const wa::ContextPtr&) {}
void Actor::EnsureSystemMetaProject(const wa::ContextPtr&) {}
void Actor::EnsureAppDirs(const wa::ContextPtr&) {}
bool Actor::NormalizeGlobalSystemAgents() { return false; }
domain::WorkspaceAgentListState Actor::BuildAgentListState(bool full) {
  domain::WorkspaceAgentListState state;
  state.Full = full;
  return state;
}
void Actor::EmitAgentListState(const wa::PureContextPtr&, bool) {}
void Actor::ResumeDeletionIntents(const wa::ContextPtr&) {}
void Actor::StartDeletionSweep(const wa::PureContextPtr&) {}
void Actor::PushRootsToFilesystem(const wa::PureContextPtr&) {}
void Actor::ResumePendingClones(const wa::ContextPtr&, const std::map<std::string, std::string>&) {}
void Actor::ArmEventWait(const wa::ContextPtr&, const EventWaitState&) {}
void Actor::ReconcileScatterFanouts(const wa::PureContextPtr&) {}

}  // namespace quillnest::workspace
