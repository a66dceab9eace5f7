// The fixed texts of the components ("{}" a Go-quoted card id or a cause).
#pragma once

#include <string_view>

namespace quillnest::agent::components {

// Most of these texts are fmt patterns that are filled at the point of failure. Where they go
// through fmt::runtime, the compiler does not check the placeholders, so a changed number of "{}"
// shows up only as an exception when the error is reported. Keep count and order in step with the
// callers.
inline constexpr std::string_view kErrMountCardRequired = "agent.component.mount: cardId is required";
inline constexpr std::string_view kErrMountWearable =
    "agent.component.mount: coordinator wearable bundle is reserved for coordinator agents in dev builds";
// Takes two cards: first the one to be mounted, then the active one that excludes it.
inline constexpr std::string_view kErrMountFlow =
    "agent.component.mount: cannot mount {} while {} is active (mutually exclusive flow)";
inline constexpr std::string_view kErrMountUnavailable = "agent.component.mount: component card {} is unavailable";
inline constexpr std::string_view kErrMountWrap = "agent.component.mount: {}";
// Has no call prefix, unlike its neighbours. Put into kErrMountWrap it reads
// "agent.component.mount: component X could not be resolved".
inline constexpr std::string_view kErrUnresolved = "component {} could not be resolved";
// Takes the dependency, then the card that needs it, then the cause.
inline constexpr std::string_view kErrMountDependency = "mount dependency {} of {}: {}";
inline constexpr std::string_view kErrUnmountCardRequired = "agent.component.unmount: cardId is required";
inline constexpr std::string_view kErrUnmountNotMounted = "agent.component.unmount: card {} is not mounted";
inline constexpr std::string_view kErrUnmountProtected =
    "agent.component.unmount: protected card {} cannot be unmounted";
// The placeholder is the quoted name of the worktree, not a card id.
inline constexpr std::string_view kErrUnmountWorktree =
    "agent.component.unmount: unmounting worktree mode discards worktree {} including uncommitted changes; requires "
    "Confirm after user acknowledgement";
inline constexpr std::string_view kErrSetEnabledNotMounted = "agent.component.set_enabled: card {} is not mounted";
inline constexpr std::string_view kErrSetEnabledProtected =
    "agent.component.set_enabled: protected card {} cannot be disabled";
inline constexpr std::string_view kErrSetEnabledFlow =
    "agent.component.set_enabled: cannot enable {} while {} is active (mutually exclusive flow)";
inline constexpr std::string_view kErrBindAppRequired = "agent_bind_app: AppId is required";
// The first placeholder is the agent's kind, the second the kind that may be bound.
inline constexpr std::string_view kErrBindAppKind =
    "agent_bind_app: agent kind {} cannot be bound to an app (only {} agents are app-provisioned)";
inline constexpr std::string_view kErrWorktreeParent = "agent: worktree mode requires a project parent";
// The cause's text fills the placeholder, and the cause itself is wrapped along with it.
inline constexpr std::string_view kErrWorktreeEnter = "agent: enter worktree: {}";
inline constexpr std::string_view kErrWorktreeExit = "agent: exit worktree: {}";

// Same wording as kErrUnresolved but a separate constant, so editing one leaves the other as it
// is.
inline constexpr std::string_view kDiagUnresolved = "component {} could not be resolved";
// Takes the tool first and its contributor second, as kDiagAdmin does.
inline constexpr std::string_view kDiagCallableNotFound =
    "tool {} contributed by {} has no callable registration in the topology or agent-local fallbacks; it will not "
    "appear in the tool surface";
inline constexpr std::string_view kDiagAdmin =
    "tool {} contributed by {} is registered AdminOnly; it materializes but its callable is admin-scoped (frontend "
    "visibility admin)";
// The reasons are fixed codes without placeholders, in contrast to the sentences above.
inline constexpr std::string_view kReasonCallableNotFound = "callable_not_found";
inline constexpr std::string_view kReasonAdminVisibility = "admin_visibility";

inline constexpr std::string_view kLogBoundToApp = "agent: bound to app";

}  // namespace quillnest::agent::components
