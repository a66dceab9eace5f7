// The fixed texts of the agent's session: error texts, log messages and the
// names of the calls and services it reaches. Tests refer to these names.
#pragma once

#include <string_view>

namespace quillnest::agent::session {

// Turn lifecycle.
inline constexpr std::string_view kErrEmptyTurnID = "agent: apply turn lifecycle: empty turn id";
inline constexpr std::string_view kErrUnknownLifecycleKind = "agent: unknown lifecycle kind {}";           // %q
inline constexpr std::string_view kErrKindExpectsState = "agent: event kind {} expects state {}, got {}";  // %q x3
inline constexpr std::string_view kLogLifecycleRejected = "agent: turn lifecycle event rejected";

// Session storage.
inline constexpr std::string_view kLogNoPersistedState = "agent: no persisted state (fresh or recovered)";
inline constexpr std::string_view kLogLoadMailboxFailed = "agent: load mailbox failed";
inline constexpr std::string_view kLogSaveMailboxFailed = "agent: save mailbox failed";
inline constexpr std::string_view kLogSaveTurnsFailed = "agent: save turns failed";
inline constexpr std::string_view kLogSaveStepsFailed = "agent: save steps failed";
// A stored file that exists but cannot be read or decoded: its path and the cause.
inline constexpr std::string_view kErrStoredFileUnreadable =
    "agent: {} cannot be read ({}); it is left as it is: repair or move it, then load the agent again";
// Every save after such a load; wraps the load's error.
inline constexpr std::string_view kErrSaveRefusedAfterLoad = "agent: refusing to save the session: {}";
inline constexpr std::string_view kLogMemoryCheckpointFailed = "agent: persistMemorySnapshot failed";
inline constexpr std::string_view kLogOrphanedCompactionLock =
    "agent: orphaned compaction lock cleared (previous run crashed mid-compaction)";
inline constexpr std::string_view kDiagOrphanedCompactionLock =
    "orphaned compaction lock cleared on load (crash mid-compaction): turn {}, trigger {}, started at {}";
inline constexpr std::string_view kErrNoAppender = "persist: backend does not implement Appender";
inline constexpr std::string_view kErrTurnIDNotFileName = "agent: turn id {} is not a file name";  // %q
inline constexpr std::string_view kErrMkdirSnapshots = "agent: mkdir snapshots: {}";
inline constexpr std::string_view kErrWriteSnapshot = "agent: write snapshot: {}";
inline constexpr std::string_view kErrSnapshotNotFound = "agent: snapshot not found: {}";
inline constexpr std::string_view kErrReadSnapshot = "agent: read snapshot: {}";

// The start-up repair: the pause kinds it sets and the errors it records
// on the turns it abandons (fmt formats).
inline constexpr std::string_view kPauseRecovery = "recovery";  // a turn the start-up found interrupted
inline constexpr std::string_view kPauseInteraction = "interaction";
inline constexpr std::string_view kErrOrphanIncomplete =
    "orphan turn steps cannot be safely recovered: missing tool_result for tool_use in turn {}";
inline constexpr std::string_view kErrUnrecoverableRunning = "unrecoverable turn state after restart: {}";
inline constexpr std::string_view kErrUnrecoverableWaiting = "unrecoverable waiting turn after restart: {}";
inline constexpr std::string_view kErrFinalizeWaiting = "failed to finalize waiting turn: {}";
inline constexpr std::string_view kErrInteractionRecovery = "pending interaction recovery failed: {}";
inline constexpr std::string_view kErrUnknownTurnState = "unknown turn state {} after restart; cannot safely recover";

// First-tool-call hint of coordinator agents.
inline constexpr std::string_view kFirstToolCallHint = "hint.first-tool-call";
inline constexpr std::string_view kLogHintClaimFailed = "coordinator: first tool-call hint claim failed";
inline constexpr std::string_view kLogHintShowFailed = "coordinator: first tool-call hint show_guide failed";
inline constexpr std::string_view kLogHintSkipped =
    "coordinator: first tool-call hint skipped, interfacemanager unavailable";

// Services and calls the session reaches.
inline constexpr std::string_view kOracleService = "oracle";
inline constexpr std::string_view kCallReportDiagnostic = "oracle.report_diagnostic";
inline constexpr std::string_view kInterfaceManagerService = "interfacemanager";
inline constexpr std::string_view kCallInterfaceManagerControl = "interfacemanager.control";
inline constexpr std::string_view kPluginHostService = "pluginhost";
inline constexpr std::string_view kCallPluginEventDeliver = "pluginhost.event_deliver";
inline constexpr std::string_view kDiagnosticTaskName = "oracle_diagnostic";

}  // namespace quillnest::agent::session
