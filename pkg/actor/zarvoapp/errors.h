// The fixed texts of the script app actor: errors, log lines and markers.
// "{}" stands where a value goes; a quoted value is quoted by the caller.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillnest::zarvoapp {

// The overlay namespace for a manifest namespace that gives none of its own
// (the schema set refuses it, so such an app cannot declare schemas).
inline constexpr std::string_view kFallbackNamespace = "app";

// Error texts from the script runtime and the codecs are cut to this many
// bytes, followed by the marker.
inline constexpr std::size_t kMaxErrorText = 512;
// Added on top of kMaxErrorText, not counted in it: a cut text is 512 + 14 = 526 bytes long.
inline constexpr std::string_view kTruncatedMarker = "...(truncated)";

// Schema overlay.
inline constexpr std::string_view kErrSchemaDescriptorMissing = "zarvoapp: schema {} descriptor is missing";
// Takes the quoted name of the reference, then the text of the schema set's own error.
inline constexpr std::string_view kErrRegisterSchema = "zarvoapp: register schema {}: {}";

// Calls.
inline constexpr std::string_view kErrAppNotFound = "zarvoapp: app {} not found";
inline constexpr std::string_view kErrNotAppManager = "zarvoapp: caller {} is not the app manager";
// Takes what was invoked first, then what it panicked with.
inline constexpr std::string_view kErrInvokePanicked = "zarvoapp: invoke {} panicked: {}";
inline constexpr std::string_view kErrDecodeRequest = "zarvoapp: decode request: {}";
inline constexpr std::string_view kErrEncodeResponse = "zarvoapp: encode response: {}";
// Takes the size reached before the limit: 2048 and 1024 give "2048 > 1024 bytes". Swapped values
// would still format, but the text would state something untrue.
inline constexpr std::string_view kErrOutputBudget = "zarvoapp: output budget exceeded: {} > {} bytes";
inline constexpr std::string_view kErrRuntimeError = "runtime error";
// Has neither the package prefix nor a place for a value; kErrRuntimeNotLoaded is the prefixed
// text for the same condition.
inline constexpr std::string_view kErrRuntimeNotLoadedShort = "runtime not loaded";
inline constexpr std::string_view kErrCallableNotExported = "callable {} not exported";
// Takes the unknown names, the quoted callable, then the declared parameters. An object with keys
// a and z sent to "add", whose parameters are a and b, gives: unknown argument [z] for callable
// "add" (parameters: [a b]).
inline constexpr std::string_view kErrUnknownArgument = "unknown argument {} for callable {} (parameters: {})";

// Loading.
inline constexpr std::string_view kErrManifestRequired = "zarvoapp: manifest and entry module are required";
inline constexpr std::string_view kErrPackageValidation = "zarvoapp: package validation failed: {}";
inline constexpr std::string_view kErrCapabilityUnbound = "zarvoapp: declared capability {} has no host binding";
// Takes the capability, then the cause of the failure.
inline constexpr std::string_view kErrBindCapability = "zarvoapp: bind capability {}: {}";
inline constexpr std::string_view kErrBindSchemaType = "zarvoapp: bind schema type {}: {}";
inline constexpr std::string_view kErrSchemaRefEmptyName = "zarvoapp: schema ref has empty name";
inline constexpr std::string_view kErrSchemaRefNegativeID = "zarvoapp: schema ref {} has negative SchemaID {}";
// Takes the name before the id, in the same order as the negative id text above, so both can be
// filled from a reference alike.
inline constexpr std::string_view kErrSchemaRefEmptyHash = "zarvoapp: schema ref {} (id {}) has empty hash";
inline constexpr std::string_view kErrReadExports = "read exports: {}";
inline constexpr std::string_view kErrCallableNotInPackage = "manifest callable {} not exported by package";
inline constexpr std::string_view kErrExportValidation = "zarvoapp: export validation failed: {}";
inline constexpr std::string_view kErrUngrantedHostFunction =
    "zarvoapp: host function {} bound without granted capability";

// Reloading.
inline constexpr std::string_view kErrReloadPackageRequired = "zarvoapp: reload package is required";
// Takes the expected version before the current one. Both are versions, so a swap would go
// unnoticed by the formatter and mislead the reader.
inline constexpr std::string_view kErrStateVersionConflict =
    "zarvoapp: state version conflict: expected {}, current {}";
inline constexpr std::string_view kErrRuntimeNotLoaded = "zarvoapp: runtime is not loaded";
inline constexpr std::string_view kErrReloadSchema = "zarvoapp: reload schema validation failed: {}";
inline constexpr std::string_view kErrReloadValidation = "zarvoapp: reload validation failed: {}";
// This text and the next two carry no package prefix; each names the step that failed, followed by
// its cause.
inline constexpr std::string_view kErrReloadPackage = "package validation: {}";
inline constexpr std::string_view kErrReloadLoad = "load package: {}";
inline constexpr std::string_view kErrReloadExports = "export validation: {}";
// States the outcome as well as the cause, so the text fits only where the reload has not taken
// effect.
inline constexpr std::string_view kErrReloadPersist = "zarvoapp: reload not applied: persist failed: {}";

// Host functions.
inline constexpr std::string_view kErrHostInvokeUnavailable =
    "zarvoapp: host.invoke unavailable: actor seams not captured";
// Differs from the host.invoke text above just in the function named, which tells a script author
// which call was refused.
inline constexpr std::string_view kErrHostInvokeAppUnavailable =
    "zarvoapp: host.invoke_app unavailable: actor seams not captured";
inline constexpr std::string_view kErrAppManagerUnavailable = "zarvoapp: appmanager service not available";
inline constexpr std::string_view kErrMarshalAppPayload = "zarvoapp: marshal app payload: {}";
// Kept apart from the payload text above, so that an error tells whether the payload or the
// request around it failed to marshal.
inline constexpr std::string_view kErrMarshalAppRequest = "zarvoapp: marshal app invoke request: {}";
inline constexpr std::string_view kErrAppInvokeNilCall = "zarvoapp: invoke appmanager.invoke returned nil call";
// The first two values are joined by a dot, the third is the cause: "notes", "add" and "timeout"
// give "appmanager.invoke notes.add: timeout".
inline constexpr std::string_view kErrAppInvoke = "zarvoapp: appmanager.invoke {}.{}: {}";
inline constexpr std::string_view kErrForeignAgent =
    "zarvoapp: host.invoke_app: agent {} is not the invocation's agent";
inline constexpr std::string_view kErrDecodeAppResponse = "zarvoapp: decode appmanager.invoke response: {}";

// Diagnostics.
inline constexpr std::string_view kDebugNoReader = "app {}: no schema reader";
// Takes the app, the declared count, then the resolvable count, as in "app notes: 3 schema refs
// declared, 2 resolvable in global registry".
inline constexpr std::string_view kDebugReader = "app {}: {} schema refs declared, {} resolvable in global registry";

// Log lines.
inline constexpr std::string_view kLogLoadFailed = "zarvoapp: load state failed";
// The log lines have no place for a value, so details such as the app or the cause must travel
// beside the message.
inline constexpr std::string_view kLogMigrationApplied = "zarvoapp: migration applied";
inline constexpr std::string_view kLogSaveFailed = "zarvoapp: save state failed";

}  // namespace quillnest::zarvoapp
