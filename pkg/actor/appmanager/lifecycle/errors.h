// The fixed texts of an app's lifecycle: errors, audit reasons and record
// errors. Formats take the values named beside them.
#pragma once

#include <string_view>

namespace quillnest::appmanager::lifecycle {

// Package validation.
inline constexpr std::string_view kErrEntryAndModulesRequired =
    "appmanager: package entry module and modules are required";
inline constexpr std::string_view kErrEntryModuleMissing = "appmanager: entry module {} is missing";  // quoted path
inline constexpr std::string_view kErrModulesNonEmpty =
    "appmanager: package modules must have non-empty paths and sources";
inline constexpr std::string_view kErrManifestRequired =
    "appmanager: manifest id, name, namespace, and version are required";
inline constexpr std::string_view kErrUnsupportedRuntime = "appmanager: unsupported runtime {}";  // quoted runtime
inline constexpr std::string_view kErrProtocolVersionRequired =
    "appmanager: protocol version is required for zarvo runtime";
inline constexpr std::string_view kErrZarvoCallablesRequired = "appmanager: zarvo app must declare callables";
inline constexpr std::string_view kErrCallableDescriptors =
    "appmanager: callable descriptors require id and paired schemas";
inline constexpr std::string_view kErrDuplicateCallable = "appmanager: duplicate callable {}";  // quoted id
inline constexpr std::string_view kErrPackageHashMismatch = "appmanager: package hash mismatch";
inline constexpr std::string_view kErrNativeArtifactRequired =
    "appmanager: native registration requires artifact path, hash, and ABI";
inline constexpr std::string_view kErrSchemaDescriptorsRequired = "appmanager: schema descriptors are required";
inline constexpr std::string_view kDetailUndeclaredEntrypoint = "surface binding references undeclared entrypoint: ";

// Signers. The app, the signer it was installed from, what the new package
// is ("signed by ..." or "unsigned"); with a confirmation that does not fit,
// also the two signers it names.
inline constexpr std::string_view kFmtSignerChanged =
    "appmanager: app {} was installed signed by {}; this package is {}: unregister the app to install it";
inline constexpr std::string_view kFmtSignerChangeMisnamed =
    "appmanager: app {} was installed signed by {}; this package is {}; the confirmed change names {} and {}";
inline constexpr std::string_view kFmtSignedBy = "signed by {}";
inline constexpr std::string_view kUnsigned = "unsigned";
inline constexpr std::string_view kFmtPackageSignature = "appmanager: package signature: {}";

// Runtimes.
inline constexpr std::string_view kErrMissingManifestOrEntry =
    "appmanager: app {} has missing manifest or entry module";
inline constexpr std::string_view kErrSpawn = "appmanager: spawn {}: {}";
inline constexpr std::string_view kErrUnsupportedRuntimeForApp = "appmanager: unsupported runtime {} for app {}";
inline constexpr std::string_view kErrMarshalBackendConfig = "appmanager: marshal backend load config: {}";
inline constexpr std::string_view kErrVerifyFailed = "pluginhost artifact verification failed: {}";
inline constexpr std::string_view kErrVerifyInvalid = "pluginhost artifact verification returned invalid status";

// Native load and unload.
inline constexpr std::string_view kErrNotRegistered = "appmanager: app {} is not registered";
inline constexpr std::string_view kErrLoadRequiresNative = "appmanager: plugin load requires native runtime, {} is {}";
inline constexpr std::string_view kErrUnloadRequiresNative =
    "appmanager: plugin unload requires native runtime, {} is {}";
inline constexpr std::string_view kErrPersistSelfHeal = "appmanager: persist plugin load self-heal: {}";
inline constexpr std::string_view kErrPersistStaging = "appmanager: persist plugin load staging: {}";
inline constexpr std::string_view kErrUnloadPending =
    "appmanager: app {} is unload-pending; restart the host to re-load it";
inline constexpr std::string_view kErrNoArtifact =
    "appmanager: app {} has no recorded artifact to load; re-register it";
inline constexpr std::string_view kErrHostUnavailable = "appmanager: pluginhost service not available";
inline constexpr std::string_view kErrLoadPermissions = "appmanager: plugin load permissions: {}";
inline constexpr std::string_view kErrPluginLoad = "appmanager: plugin load: {}";
inline constexpr std::string_view kErrPluginLoadInvalid = "appmanager: plugin load returned invalid status";
inline constexpr std::string_view kErrPersistLoad = "appmanager: persist plugin load: {}";
inline constexpr std::string_view kErrDependencyLoad = "appmanager: plugin_load dependency {}: {}";
inline constexpr std::string_view kErrDependencyCycle = "appmanager: dependency cycle at {}";
inline constexpr std::string_view kErrPluginUnload = "appmanager: plugin unload: {}";
inline constexpr std::string_view kErrPluginUnloadPersist = "appmanager: plugin unload: {}; persist unload_failed: {}";
inline constexpr std::string_view kErrPersistUnload = "appmanager: persist plugin unload: {}";
inline constexpr std::string_view kErrOrphanUnload = "appmanager: orphaned artifact unload for {}: {}";
inline constexpr std::string_view kErrOrphanUnloadInvalid =
    "appmanager: orphaned artifact unload for {} returned invalid response";
inline constexpr std::string_view kErrAssetsNoHost =
    "appmanager: pluginhost service not available for native assets of {}";
inline constexpr std::string_view kErrAssetsNoPlanner = "appmanager: planner not available for native assets of {}";
inline constexpr std::string_view kErrPushAssets = "appmanager: push native assets: {}";

// Backend.
inline constexpr std::string_view kErrInstanceSecret = "appmanager: generate instance secret: {}";
inline constexpr std::string_view kErrMkdirAppData = "appmanager: mkdir appdata for {}: {}";

// Agents.
inline constexpr std::string_view kErrWorkspaceUnavailable = "appmanager: workspace service unavailable";
inline constexpr std::string_view kErrCreateAppAgent = "appmanager: create app agent for {} slot {}: {}";
inline constexpr std::string_view kErrBindAgentSurface = "appmanager: bind plugin agent surface for {} slot {}: {}";

// Record errors and audit reasons.
inline constexpr std::string_view kRecordInProcessBlocked = "in-process artifact blocked; activates on host restart";
inline constexpr std::string_view kRecordUnloadedStaged =
    "in-process plugin was unloaded; staged for restart activation";
inline constexpr std::string_view kRecordUnloadedInProcess =
    "in-process plugin unloaded; restart the host to fully reclaim it";
inline constexpr std::string_view kAuditRegistered = "registered";
inline constexpr std::string_view kAuditRestartPendingRegister =
    "restart_pending: in-process artifact blocked, activates on restart";
inline constexpr std::string_view kAuditTakeover =
    "zip-install takeover by project origin: removed inventory zip {} and artifact {} (authority back to project "
    "directory)";
// Who confirmed it, the earlier signer, the new one (each "signed by ..." or "unsigned").
inline constexpr std::string_view kFmtAuditSignerChanged = "signer changed on the confirmation of {}: {} -> {}";
inline constexpr std::string_view kAuditLoaded = "loaded";
inline constexpr std::string_view kAuditLoadBlocked = "restart_pending: artifact blocked by in-process mapping";
inline constexpr std::string_view kAuditUnloadPendingStaged = "restart_pending: unload_pending staged for restart";
inline constexpr std::string_view kAuditUnloaded = "unloaded";
inline constexpr std::string_view kAuditUnloadFailed = "unload_failed: ";
inline constexpr std::string_view kAuditOrphanUnloaded = "orphaned artifact unloaded (no appmanager record)";

inline constexpr std::string_view kActionRegister = "register";
inline constexpr std::string_view kActionPluginLoad = "plugin_load";
inline constexpr std::string_view kActionPluginUnload = "plugin_unload";

}  // namespace quillnest::appmanager::lifecycle
