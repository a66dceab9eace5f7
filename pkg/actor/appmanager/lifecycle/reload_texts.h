// The fixed texts of reloads: errors, audit reasons, record errors and
// event kinds. Formats take the values named beside them.
#pragma once

#include <string_view>

namespace quillnest::appmanager::lifecycle {

inline constexpr std::string_view kActionReload = "reload";
inline constexpr std::string_view kActionDependentReload = "dep_reload";
inline constexpr std::string_view kEventReloaded = "reloaded";
inline constexpr std::string_view kCallZarvoAppReload = "zarvoapp.reload";
inline constexpr std::string_view kCallArtifactReloadPrepare = "pluginhost.artifact_reload_prepare";
inline constexpr std::string_view kCallArtifactReloadCommit = "pluginhost.artifact_reload_commit";
inline constexpr std::string_view kCallArtifactReloadAbort = "pluginhost.artifact_reload_abort";

// Every reload.
inline constexpr std::string_view kErrReloadNotRunning = "appmanager: app {} is not running";  // quoted id
inline constexpr std::string_view kErrReloadUnsupportedRuntime = "appmanager: unsupported reload runtime {}";
inline constexpr std::string_view kErrReloadNoPlanner = "appmanager: planner not available";

// Script apps.
inline constexpr std::string_view kErrReloadChildNotFound = "appmanager: child for {} not found";  // quoted id
inline constexpr std::string_view kErrReloadUnexpectedResponse = "appmanager: reload returned unexpected response type";
inline constexpr std::string_view kErrPersistReload = "appmanager: persist reload: {}";

// Native plug-ins.
inline constexpr std::string_view kErrNativeReloadNoHost =
    "appmanager: pluginhost service not available for native reload of {}";  // quoted id
inline constexpr std::string_view kErrNativeReloadNoArtifact =
    "appmanager: plugin {} has no artifact path; rebuild and register first";  // quoted id
inline constexpr std::string_view kErrNativeReloadCandidate =
    "appmanager: native reload requires a built candidate artifact; use reload_project";
inline constexpr std::string_view kErrNativeReloadHash = "appmanager: compute reload package hash: {}";
inline constexpr std::string_view kErrNativeReloadPermissions = "appmanager: native artifact permissions: {}";
inline constexpr std::string_view kErrNativeReloadPrepare = "appmanager: native reload prepare: {}";
inline constexpr std::string_view kErrNativeReloadPrepareInvalid =
    "appmanager: native reload prepare returned invalid response";
inline constexpr std::string_view kErrDeferralAssets = "appmanager: native reload deferral: persist assets: {}";
inline constexpr std::string_view kErrDeferralArtifact = "appmanager: native reload deferral: persist artifact: {}";
inline constexpr std::string_view kErrDeferralInvalid = "appmanager: native reload deferral returned invalid response";
inline constexpr std::string_view kErrPersistDeferral = "appmanager: persist native reload deferral: {}";
inline constexpr std::string_view kErrPersistCandidate = "appmanager: persist native reload candidate: {}";
inline constexpr std::string_view kErrCommit = "appmanager: native reload commit: {}";
inline constexpr std::string_view kErrCommitRestore = "appmanager: native reload commit: {}; restore state: {}";
inline constexpr std::string_view kReasonCommitRestore = "commit: {}; restore: {}";
inline constexpr std::string_view kErrCommitInvalid = "appmanager: native reload commit returned invalid response";
inline constexpr std::string_view kRecordStaged = "in-process artifact staged; activates on host restart";
inline constexpr std::string_view kReasonRestartPending = "restart_pending";

// Recovery at start.
inline constexpr std::string_view kErrPersistRollback = "appmanager: persist pending-reload rollback for {}: {}";

// Dependents.
inline constexpr std::string_view kRecordDepExpansionFailed = "dependency {} reloaded; bundle re-expansion failed: {}";
inline constexpr std::string_view kRecordDepLoadFailed = "dependency {} reloaded; re-auth load failed: {}";
inline constexpr std::string_view kRecordDepRestartPending =
    "dependency {} reloaded; re-expanded auth activates on host restart";
inline constexpr std::string_view kAuditDepExpansionFailed = "re-expansion failed: ";
inline constexpr std::string_view kAuditDepLoadRequest = "load request: ";
inline constexpr std::string_view kAuditDepUnload = "unload for re-auth: ";
inline constexpr std::string_view kAuditDepLoadFailed = "re-auth load failed: ";
inline constexpr std::string_view kAuditDepInvalid = "re-auth load returned invalid response";
inline constexpr std::string_view kAuditDepPersist = "persist re-auth: ";
inline constexpr std::string_view kAuditDepDone = "re-expanded permissions after dependency {} reload";

}  // namespace quillnest::appmanager::lifecycle
