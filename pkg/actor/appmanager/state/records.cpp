// The descriptions of the registry's stored records and the readings of a
// record's state and runtime.
#include "pkg/actor/appmanager/state/records.h"

namespace quillnest::appbinding {

// The field names are the keys, in the document and in the projection alike.
ZARVO_RECORD_DEFINE(
    AuditRecord, "appmanager", ZARVO_FIELD(Time, "Time", R"(json:"Time")"),
    ZARVO_FIELD(RequestID, "RequestID", R"(json:"RequestID")"), ZARVO_FIELD(AppID, "AppID", R"(json:"AppID")"),
    ZARVO_FIELD(Runtime, "Runtime", R"(json:"Runtime")"), ZARVO_FIELD(AgentID, "AgentID", R"(json:"AgentID")"),
    ZARVO_FIELD(Role, "Role", R"(json:"Role")"), ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"ProjectID")"),
    ZARVO_FIELD(Callable, "Callable", R"(json:"Callable")"), ZARVO_FIELD(Allowed, "Allowed", R"(json:"Allowed")"),
    ZARVO_FIELD(Reason, "Reason", R"(json:"Reason")"), ZARVO_FIELD(SessionID, "SessionID", R"(json:"SessionID")"),
    ZARVO_FIELD(CallSeq, "CallSeq", R"(json:"CallSeq")"));

}  // namespace quillnest::appbinding

namespace quillnest::appmanager::state {

// A stored value finds its member only by the key in the tag, so changing a key leaves that value
// behind in documents already on disk. Keys do not always follow the member's name: ProjectID is
// stored as "proj". Manifest, actorId, entryModule, modules and state carry no omitempty and so
// are written even when empty, while the other keys appear only when they hold something.
ZARVO_RECORD_DEFINE(AppRecord, "appmanager", ZARVO_FIELD(Manifest, "Manifest", R"(json:"manifest")"),
                    ZARVO_FIELD(ActorID, "ActorID", R"(json:"actorId")"),
                    ZARVO_FIELD(EntryModule, "EntryModule", R"(json:"entryModule")"),
                    ZARVO_FIELD(Modules, "Modules", R"(json:"modules")"),
                    ZARVO_FIELD(Assets, "Assets", R"(json:"assets,omitempty")"),
                    ZARVO_FIELD(AssetRefs, "AssetRefs", R"(json:"assetRefs,omitempty")"),
                    ZARVO_FIELD(SchemaDescriptors, "SchemaDescriptors", R"(json:"schemaDescriptors,omitempty")"),
                    ZARVO_FIELD(PackageHash, "PackageHash", R"(json:"packageHash,omitempty")"),
                    ZARVO_FIELD(PackageHashVersion, "PackageHashVersion", R"(json:"packageHashVersion,omitempty")"),
                    ZARVO_FIELD(PackagePath, "PackagePath", R"(json:"packagePath,omitempty")"),
                    ZARVO_FIELD(ArtifactPath, "ArtifactPath", R"(json:"artifactPath,omitempty")"),
                    ZARVO_FIELD(ArtifactHash, "ArtifactHash", R"(json:"artifactHash,omitempty")"),
                    ZARVO_FIELD(Abi, "Abi", R"(json:"abi,omitempty")"), ZARVO_FIELD(State, "State", R"(json:"state")"),
                    ZARVO_FIELD(Error, "Error", R"(json:"error,omitempty")"),
                    ZARVO_FIELD(Origin, "Origin", R"(json:"origin,omitempty")"),
                    ZARVO_FIELD(Generation, "Generation", R"(json:"generation,omitempty")"),
                    ZARVO_FIELD(BackendPort, "BackendPort", R"(json:"backendPort,omitempty")"),
                    ZARVO_FIELD(BackendUrl, "BackendUrl", R"(json:"backendUrl,omitempty")"),
                    ZARVO_FIELD(SessionSecret, "SessionSecret", R"(json:"sessionSecret,omitempty")"),
                    ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"proj,omitempty")"),
                    ZARVO_FIELD(Signer, "Signer", R"(json:"signer,omitempty")"));

// OldRecord is a whole AppRecord, so a second session secret can sit inside a pending reload.
// Whatever seals or opens the secrets of the record table has to reach this nested one too. Both
// manifests and the old record are written even when empty.
ZARVO_RECORD_DEFINE(
    PendingReload, "appmanager", ZARVO_FIELD(CandidateManifest, "CandidateManifest", R"(json:"candidateManifest")"),
    ZARVO_FIELD(OldManifest, "OldManifest", R"(json:"oldManifest")"),
    ZARVO_FIELD(OldRecord, "OldRecord", R"(json:"oldRecord")"),
    ZARVO_FIELD(CandidateArtifactPath, "CandidateArtifactPath", R"(json:"candidateArtifactPath,omitempty")"),
    ZARVO_FIELD(CandidateArtifactHash, "CandidateArtifactHash", R"(json:"candidateArtifactHash,omitempty")"),
    ZARVO_FIELD(CandidateAbi, "CandidateAbi", R"(json:"candidateAbi,omitempty")"),
    ZARVO_FIELD(CandidateAssets, "CandidateAssets", R"(json:"candidateAssets,omitempty")"),
    ZARVO_FIELD(CandidateAssetRefs, "CandidateAssetRefs", R"(json:"candidateAssetRefs,omitempty")"),
    ZARVO_FIELD(PackageHash, "PackageHash", R"(json:"packageHash,omitempty")"));

// The keys repeat the member names with their capitals, unlike the lower-case initials used by
// AppRecord and PendingReload. Only BundleSnapshots is left out when empty.
ZARVO_RECORD_DEFINE(GeneratedManifest, "appmanager", ZARVO_FIELD(AppDefHash, "AppDefHash", R"(json:"AppDefHash")"),
                    ZARVO_FIELD(Files, "Files", R"(json:"Files")"),
                    ZARVO_FIELD(BundleSnapshots, "BundleSnapshots", R"(json:"BundleSnapshots,omitempty")"));

// The order of these entries is the order of the keys in the stored text. AuditRecords is an
// optional without omitempty, which is what makes an empty ring come out as null; with omitempty
// the key would vanish instead.
ZARVO_RECORD_DEFINE(Document, "appmanager", ZARVO_FIELD(Apps, "Apps", R"(json:"apps")"),
                    ZARVO_FIELD(Records, "Records", R"(json:"records")"),
                    ZARVO_FIELD(AuditRecords, "AuditRecords", R"(json:"auditRecords")"),
                    ZARVO_FIELD(PendingReloads, "PendingReloads", R"(json:"pendingReloads,omitempty")"),
                    ZARVO_FIELD(GeneratedManifests, "GeneratedManifests", R"(json:"generatedManifests,omitempty")"),
                    ZARVO_FIELD(ExportSigKey, "ExportSigKey", R"(json:"exportSigKey,omitempty")"));

// A non-empty state, known or not, comes back as the same view it was passed, so the result must
// not outlive the caller's string. Only the empty case yields a view of a constant.
std::string_view EffectiveState(std::string_view state) { return state.empty() ? kStateRegistered : state; }

// The comparison is exact, and an empty or unknown state gives false. "unload_pending" is not
// among the four: an app in that state has yet to reach "unloading".
bool IsCleanupState(std::string_view state) {
  return state == kStateUnloading || state == kStateUnloadFailed || state == kStateCleanupPending ||
         state == kStateProtocolCleanupPending;
}

// "starting" and "restart_pending" do not count as live. The two states here share none with
// IsCleanupState, so one state never satisfies both.
bool IsLiveState(std::string_view state) { return state == kStateRunning || state == kStateActive; }

// An empty runtime has no default here, unlike an empty state, and gives false. So does
// "pluginhost", which marks a native app's ActorID and is not a runtime name.
bool IsSupportedRuntime(std::string_view runtime) { return runtime == kRuntimeZarvo || runtime == kRuntimeNative; }

}  // namespace quillnest::appmanager::state
