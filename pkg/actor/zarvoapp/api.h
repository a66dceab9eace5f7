// What other code may use of the script app actor: its type, its call ids,
// the lane its invocations run on and the services it calls. The records are
// the catalogue's (pkg/domain/gen/zarvoapp.h); the app manager creates the
// actor with NewActor (zarvoapp.h).
#pragma once

#include <string_view>

namespace quillnest::zarvoapp {

inline constexpr std::string_view kActorType = "zarvoapp";
inline constexpr std::string_view kStorePrefix = "zarvoapp";
// Invocations and reloads run one at a time on this lane.
inline constexpr std::string_view kLoopExec = "zarvo_exec";

// Call ids, in the order they are registered.
inline constexpr std::string_view kCallInvoke = "zarvoapp.invoke";
inline constexpr std::string_view kCallState = "zarvoapp.state";
inline constexpr std::string_view kCallStateSet = "zarvoapp.state_set";
inline constexpr std::string_view kCallReload = "zarvoapp.reload";

// Capability ids an app may be granted, and the host functions they bind.
inline constexpr std::string_view kCapabilityState = "state";
inline constexpr std::string_view kCapabilityInvoke = "zarvo.invoke";
inline constexpr std::string_view kNamespaceApp = "app";
inline constexpr std::string_view kNamespaceHost = "host";

// Calls made.
inline constexpr std::string_view kAppManagerService = "appmanager";
inline constexpr std::string_view kCallAppManagerInvoke = "appmanager.invoke";

// The identity a script's calls carry when its invocation names no agent:
// subject kAppSubjectPrefix + app id, role kDefaultCallerRole.
inline constexpr std::string_view kAppSubjectPrefix = "app:";
inline constexpr std::string_view kDefaultCallerRole = "agent";

}  // namespace quillnest::zarvoapp
