// The workspace's fixed error texts, in one place; tests refer to the same
// names.
#pragma once

#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::workspace {

// The full save and the agent registry save while a document failed to load.
extern const zarvo::base::Error& kErrRegistryNotLoaded;
// The cause of a single document's saver refusing: the load never read it.
extern const zarvo::base::Error& kErrCardNotLoaded;  // "it could not be loaded at startup"

namespace msg {
// A stored document that exists but cannot be read or decoded: the start
// ends with its location and the cause, and nothing is written over it.
inline constexpr std::string_view kDocUnreadable =
    "workspace: cannot start: {} cannot be read ({}); it is left as it is: repair or move it, then start again";
inline constexpr std::string_view kLoadFailed = "workspace: load state failed";
// A change the store refused to save: the call and the store's error.
inline constexpr std::string_view kChangeNotSaved = "{}: the change could not be saved: {}";
inline constexpr std::string_view kRespawnMalformed =
    "workspace: re-spawn project failed: persisted ActorID is malformed; skipping (state preserved, will retry next "
    "restart)";
inline constexpr std::string_view kRespawnFailed = "workspace: re-spawn project failed";
inline constexpr std::string_view kRespawnDrift =
    "workspace: re-spawn project returned a different ActorID than requested; persistence may drift";
inline constexpr std::string_view kRespawned = "workspace: re-spawned project";
inline constexpr std::string_view kEventWaitRearmSkipped =
    "workspace: event_wait re-arm skipped (project actor unavailable)";
inline constexpr std::string_view kScatterSweepScheduleFailed = "workspace: failed to schedule scatter sweep";
inline constexpr std::string_view kKindRequired = "kind is required";
inline constexpr std::string_view kAgentLoadedIdsRequired = "workspace.agent_loaded: AgentId and ActorId are required";
inline constexpr std::string_view kAistatsUnavailable = "aistats actor not available";
inline constexpr std::string_view kEmitAgentListStateFailed = "workspace: emit agent_list_state failed";
inline constexpr std::string_view kEmitAgentsChangedFailed = "workspace: emit agents_changed failed";
inline constexpr std::string_view kAistatsResolved = "workspace: resolved global aistats";
inline constexpr std::string_view kAistatsNotFound = "workspace: global aistats actor not found";
}  // namespace msg

}  // namespace quillnest::workspace
