// The app registry's persisted records: the registry record of one app, a
// native reload between its two phases, a code generator's manifest, and
// the state document that holds them all with the audit ring and the
// export signing key.
//
// The document's members come in a fixed order ("apps", "records",
// "auditRecords", "pendingReloads", "generatedManifests", "exportSigKey");
// the audit ring is written as null while it is empty, and the last three
// are left out when empty, so a document written before they existed reads
// as empty tables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/appbinding/bindings.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/plugin.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::appbinding {
// Audit records are stored with their field names as keys.
ZARVO_RECORD_DECLARE(AuditRecord);
}  // namespace quillnest::appbinding

namespace quillnest::appmanager::state {

using AssetMap = std::map<std::string, zarvo::schema::Bytes>;
using AssetRefMap = std::map<std::string, std::string>;

// What the registry knows of one app. `Assets` stays in memory; the stored
// document carries `AssetRefs` instead whenever the side store is there.
struct AppRecord {
  domain::AppManifest Manifest;
  std::string ActorID;  // the script child's id, "pluginhost", or empty
  std::string EntryModule;
  std::map<std::string, std::string> Modules;
  AssetMap Assets;
  AssetRefMap AssetRefs;
  std::map<std::string, domain::AppObjectDescriptor> SchemaDescriptors;
  std::string PackageHash;
  std::string PackageHashVersion;  // carried unchanged
  std::string PackagePath;
  std::string ArtifactPath;
  std::string ArtifactHash;
  std::optional<domain::PluginAbi> Abi;
  std::string State;
  std::string Error;  // redacted
  std::string Origin;
  std::int64_t Generation = 0;
  zarvo::schema::Int BackendPort;
  std::string BackendUrl;
  std::string SessionSecret;  // sealed at rest
  std::string ProjectID;
  std::string Signer;  // fingerprint of the key that signed the installed package
};
ZARVO_RECORD_DECLARE(AppRecord);

// A native reload between its prepare and its final step.
struct PendingReload {
  domain::AppManifest CandidateManifest;
  domain::AppManifest OldManifest;
  AppRecord OldRecord;
  std::string CandidateArtifactPath;
  std::string CandidateArtifactHash;
  std::optional<domain::PluginAbi> CandidateAbi;
  AssetMap CandidateAssets;
  AssetRefMap CandidateAssetRefs;
  std::string PackageHash;
};
ZARVO_RECORD_DECLARE(PendingReload);

// What the code generator wrote for one development app.
struct GeneratedManifest {
  std::string AppDefHash;
  std::map<std::string, std::string> Files;
  std::vector<zarvo::schema::RawJSON> BundleSnapshots;
};
ZARVO_RECORD_DECLARE(GeneratedManifest);

using ManifestTable = std::map<std::string, domain::AppManifest>;
using RecordTable = std::map<std::string, AppRecord>;
using PendingReloadTable = std::map<std::string, PendingReload>;
using GeneratedManifestTable = std::map<std::string, GeneratedManifest>;

// The stored document, secrets in their stored form (see document.h).
struct Document {
  ManifestTable Apps;
  RecordTable Records;
  std::optional<std::vector<appbinding::AuditRecord>> AuditRecords;  // null when empty
  PendingReloadTable PendingReloads;
  GeneratedManifestTable GeneratedManifests;
  std::string ExportSigKey;  // sealed text, or base64 of a clear key
};
ZARVO_RECORD_DECLARE(Document);

// Record states.
inline constexpr std::string_view kStateRegistered = "registered";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateRestartPending = "restart_pending";
inline constexpr std::string_view kStateUnloadPending = "unload_pending";
inline constexpr std::string_view kStateUnloading = "unloading";
inline constexpr std::string_view kStateUnloadFailed = "unload_failed";
inline constexpr std::string_view kStateCleanupPending = "cleanup_pending";
inline constexpr std::string_view kStateProtocolCleanupPending = "protocol_cleanup_pending";

inline constexpr std::string_view kRuntimeZarvo = "zarvo";
inline constexpr std::string_view kRuntimeNative = "native";
// The `children` entry and `ActorID` of a native app.
inline constexpr std::string_view kNativeRuntimeMarker = "pluginhost";

// The reading of a stored state: empty is "registered".
std::string_view EffectiveState(std::string_view state);
// "unloading", "unload_failed", "cleanup_pending", "protocol_cleanup_pending".
bool IsCleanupState(std::string_view state);
// "running" or "active".
bool IsLiveState(std::string_view state);
// "zarvo" or "native".
bool IsSupportedRuntime(std::string_view runtime);

}  // namespace quillnest::appmanager::state
