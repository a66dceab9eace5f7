// The project actor's fixed texts: error texts and prefixes, log messages
// and the names of the files and documents it keeps.
#pragma once

#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::project {

inline constexpr std::string_view kTypeName = "project";
inline constexpr std::string_view kDomainName = "project";
inline constexpr std::string_view kStorePrefix = "project";

// Files of the meta folder.
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kGraphsFile = "graphs.json";
inline constexpr std::string_view kOpenCardsFile = "wiki-state.json";
inline constexpr std::string_view kProtectedFilesFile = "generated-files.json";
// Documents of the store, after the actor id.
inline constexpr std::string_view kConfigDocSuffix = ".rconfig";
inline constexpr std::string_view kUIStateDocSuffix = ".ropen";
// The system meta project's folder inside the data folder.
inline constexpr std::string_view kSystemProjectDirName = "data";
inline constexpr std::string_view kDefaultRootName = "default";
inline constexpr std::string_view kBuiltinPrefix = "builtin:";
inline constexpr std::string_view kWorktreeActive = "active";
inline constexpr std::string_view kWorkflowTopoKind = "workflow_topo";

// A path that lies outside every configured root; recognised with Is() by
// the code that resolves paths against the roots.
extern const zarvo::base::Error& ErrOutsideRoots;  // "project: path is outside all configured roots"
// A caller bound to a worktree that is gone or no longer active; every file
// call fails with it.
extern const zarvo::base::Error& ErrBindingNotActive;  // msg::kBindingNotActive

namespace msg {
inline constexpr std::string_view kOutsideRoots = "project: path is outside all configured roots";
// Start and registration.
inline constexpr std::string_view kRegisterEvent = "project: register {} event: {}";
inline constexpr std::string_view kRegisterCall = "project: register {}: {}";
inline constexpr std::string_view kExposeChildren = "project: expose to children: {}";
inline constexpr std::string_view kScheduleTimerCheck = "project: schedule timer check: {}";
// The tick.
inline constexpr std::string_view kLogTimerCheckFailed = "project: timer check failed";
inline constexpr std::string_view kLogTimerRearmFailed = "project: timer check not armed again; the tick stops";
// Logs of the lifecycle.
inline constexpr std::string_view kLogLoadStateFailed = "project: load state failed";
inline constexpr std::string_view kLogLoadGraphsFailed = "project: load graphs failed";
inline constexpr std::string_view kLogLoadWorktreesFailed = "project: load worktrees failed";
inline constexpr std::string_view kLogSeedConfigFailed = "project: seed config card failed";
inline constexpr std::string_view kLogReadRootsFailed = "project: starting: read roots failed";
inline constexpr std::string_view kLogStarting = "project: starting";
inline constexpr std::string_view kLogSweptTemps = "project: removed temporary files unfinished writes left";
inline constexpr std::string_view kLogIgnoreTempsFailed =
    "project: add the staged names to the repository's ignore list failed";
inline constexpr std::string_view kLogMergeDriverFailed = "project: configure merge.ours.driver failed";
inline constexpr std::string_view kLogWatcherFailed =
    "project: start file watcher failed; file_changed events disabled until restart";
inline constexpr std::string_view kLogReconcileFailed = "project: reconcile worktrees failed";
inline constexpr std::string_view kLogPersistReconciledFailed = "project: persist reconciled worktrees failed";
inline constexpr std::string_view kLogDestroyNoRoots = "project: OnDestroy: no roots, skipping worktree cleanup";
inline constexpr std::string_view kLogDestroyWithParent = "project: destroyed with its parent; worktrees kept";

// Configuration and UI-state records.
inline constexpr std::string_view kReadLegacyState = "project: read legacy state.json for migration: {}";
inline constexpr std::string_view kReadLegacyProtected = "project: read legacy generated-files.json for migration: {}";
inline constexpr std::string_view kReadLegacyOpenCards = "project: read legacy wiki-state.json for migration: {}";
inline constexpr std::string_view kParseLegacyOpenCards = "project: parse legacy wiki-state.json for migration: {}";
inline constexpr std::string_view kNoGitModeSet = "project.no_git_mode_set: update config card: {}";
inline constexpr std::string_view kDefaultBundlesGet = "project.default_bundles_get: read config card: {}";
inline constexpr std::string_view kDefaultBundlesSet = "project.default_bundles_set: update config card: {}";

// Roots and UI state.
inline constexpr std::string_view kNoRoots = "project: no roots configured";
inline constexpr std::string_view kOpenCardRequiresID = "project: open_card requires CardId";
inline constexpr std::string_view kCloseCardRequiresID = "project: close_card requires CardId";
inline constexpr std::string_view kSetStarredRequiresID = "project: set_starred requires Id";

// Path resolution of the file calls.
inline constexpr std::string_view kBindingNotActive =
    "project: bound worktree is not active; call project.worktree.exit to release the binding";
inline constexpr std::string_view kWorktreeEscape = "project: worktree isolation: path {} escapes worktree root";
inline constexpr std::string_view kPathEscapesRoot = "project: path {} escapes root {}";
inline constexpr std::string_view kResolvePath = "project: resolve path: {}";
inline constexpr std::string_view kResolveRoot = "project: resolve root: {}";
inline constexpr std::string_view kResolveBrowsePath = "project: resolve browse path: {}";
// A look outside the caller's roots that nobody confirmed: the path, then
// the roots (the bound worktree alone for a bound caller).
inline constexpr std::string_view kOutsideCallerRoots = "project: path {} is outside the caller's roots: {}";
// A path into a repository's own folder or a project's metadata folder.
inline constexpr std::string_view kGitFolderRefused =
    "project: path {} reaches into a repository's .git; the program's git calls change it";
inline constexpr std::string_view kMetaFolderRefused =
    "project: path {} reaches into the project's metadata folder; cards change through the card calls";
inline constexpr std::string_view kWorktreeReadNote =
    "[worktree note] {} is outside your bound worktree, it does not belong to your isolated branch and may differ "
    "from your checkout. Treat it as read-only reference; your writes still land in the worktree.";

// Listing and reading.
inline constexpr std::string_view kListFailed = "project.list: {}";
inline constexpr std::string_view kReadBinary = "project.read: binary file, cannot display as text";
inline constexpr std::string_view kReadNotFound = "[warning] file not found: {}";
inline constexpr std::string_view kReadFailed = "project.read: {}";
inline constexpr std::string_view kReadTooLarge =
    "project.read: file size {} MB exceeds {} MB limit; use offset+limit or tail (estimated {} lines)";
inline constexpr std::string_view kReadBadFilter = "project.read: invalid filter regex: {}";
inline constexpr std::string_view kBase64Failed = "project.read_base64: {}";
inline constexpr std::string_view kBase64TooLarge =
    "project.read_base64: file size {} exceeds {} byte cap; use project.read_chunk";
inline constexpr std::string_view kChunkLength = "project.read_chunk: length must be positive, got {}";
inline constexpr std::string_view kChunkOffset = "project.read_chunk: offset must be non-negative, got {}";
inline constexpr std::string_view kChunkFailed = "project.read_chunk: {}";
inline constexpr std::string_view kChunkStat = "project.read_chunk: stat: {}";
inline constexpr std::string_view kChunkRead = "project.read_chunk: read: {}";

// Writing and editing.
inline constexpr std::string_view kWritePathRequired = "project.write: path is required";
// {root name} {root path}
inline constexpr std::string_view kRootGone =
    "project: root {} ({}) is gone; remount the folder or remove the root from the project";
inline constexpr std::string_view kWriteGenerated =
    "project.write: {} is a generated file and cannot be hand-written; modify the .appdef and re-run generate";
inline constexpr std::string_view kWriteIsDirectory = "project.write: path is a directory: {}";
inline constexpr std::string_view kWriteOverwritten = "file already exists: {}; contents overwritten";
inline constexpr std::string_view kWriteMkdir = "project.write: mkdir: {}";
inline constexpr std::string_view kWriteFailed = "project.write: {}";
inline constexpr std::string_view kEditPathRequired = "project.edit: path is required";
inline constexpr std::string_view kEditGenerated =
    "project.edit: {} is a generated file and cannot be hand-written; modify the .appdef and re-run generate";
inline constexpr std::string_view kEditNotFound =
    "project.edit: file not found: {}, use project.write to create new files";
inline constexpr std::string_view kEditFailed = "project.edit: {}";
inline constexpr std::string_view kEditTooLarge =
    "project.edit: file size {} exceeds {} MB limit; use project.write for large files";
inline constexpr std::string_view kEditWrite = "project.edit: write: {}";
// A link whose chain does not end.
inline constexpr std::string_view kLinkLoop = "too many levels of symbolic links: {}";

// Removing.
inline constexpr std::string_view kRmPathRequired = "project.rm: path is required";
inline constexpr std::string_view kRmNotFound = "project.rm: path not found: {}";
inline constexpr std::string_view kRmFailed = "project.rm: {}";
inline constexpr std::string_view kRmIsDirectory = "project.rm: {} is a directory; set recursive=true";
inline constexpr std::string_view kRmProtected = "rm: cannot remove '{}': protected directory";

// The archive transfer.
inline constexpr std::string_view kTempPrefix = ".vadaduvaz-transfer-";
inline constexpr std::string_view kTempSuffix = ".tar.gz";
inline constexpr std::string_view kTempNotUnique = "project: could not create unique temp archive file";
inline constexpr std::string_view kExportNotRegular =
    "project.archive_export: source path is not a regular file or directory: {}";
inline constexpr std::string_view kExportFailed = "project.archive_export: {}";
inline constexpr std::string_view kExportCloseTar = "project.archive_export: close tar writer: {}";
inline constexpr std::string_view kExportCloseGzip = "project.archive_export: close gzip writer: {}";
inline constexpr std::string_view kExportStatTemp = "project.archive_export: stat temp: {}";
inline constexpr std::string_view kExportCompressed =
    "project.archive_export: compressed size {} exceeds {} byte limit";
inline constexpr std::string_view kExportSeekTemp = "project.archive_export: seek temp: {}";
inline constexpr std::string_view kExportReadTemp = "project.archive_export: read temp: {}";
inline constexpr std::string_view kImportFailed = "project.archive_import: {}";
inline constexpr std::string_view kImportNotDir = "project.archive_import: target path is not a directory: {}";
inline constexpr std::string_view kImportBase64 = "project.archive_import: decode base64: {}";
inline constexpr std::string_view kImportCompressed =
    "project.archive_import: compressed size {} exceeds {} byte limit";
inline constexpr std::string_view kImportWriteTemp = "project.archive_import: write temp: {}";
inline constexpr std::string_view kImportSeekTemp = "project.archive_import: seek temp: {}";
inline constexpr std::string_view kImportOpenGzip = "project.archive_import: open gzip: {}";
inline constexpr std::string_view kImportResolveTarget = "project.archive_import: resolve target: {}";
inline constexpr std::string_view kImportReadEntry = "project.archive_import: read tar entry: {}";
inline constexpr std::string_view kImportType =
    "project.archive_import: rejecting entry {}: only regular files and directories are allowed (type {})";
inline constexpr std::string_view kImportDuplicate = "project.archive_import: duplicate entry {}";
inline constexpr std::string_view kImportEntries = "project.archive_import: archive exceeds {} entry limit";
inline constexpr std::string_view kImportFenced = "project.archive_import: rejecting entry {}: {}";
inline constexpr std::string_view kImportEscapes = "project.archive_import: entry {} escapes target directory";
inline constexpr std::string_view kImportDirOverFile =
    "project.archive_import: cannot create directory {}: a file already exists";
inline constexpr std::string_view kImportMkdir = "project.archive_import: mkdir {}: {}";
inline constexpr std::string_view kImportMkdirParent = "project.archive_import: mkdir parent for {}: {}";
inline constexpr std::string_view kImportFileOverDir =
    "project.archive_import: cannot create file {}: a directory already exists";
inline constexpr std::string_view kImportExists = "project.archive_import: refusing to overwrite existing file {}";
inline constexpr std::string_view kImportBytes = "project.archive_import: archive exceeds {} byte uncompressed limit";
inline constexpr std::string_view kImportCreate = "project.archive_import: create {}: {}";
inline constexpr std::string_view kImportWrite = "project.archive_import: write {}: {}";
inline constexpr std::string_view kImportClose = "project.archive_import: close {}: {}";
// Causes of the import's failures.
inline constexpr std::string_view kBase64Illegal = "illegal base64 data at input byte {}";
inline constexpr std::string_view kGzipInvalidHeader = "gzip: invalid header";
inline constexpr std::string_view kGzipEOF = "EOF";
inline constexpr std::string_view kGzipUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kImportBlockOrder = "sparse blocks out of order";

// Searching.
inline constexpr std::string_view kGlobFailed = "project.glob: {}";
inline constexpr std::string_view kGrepBadPattern = "project.grep: invalid pattern: {}";

// The file watcher.
inline constexpr std::string_view kWatchPathRequired = "project.watch_file: path is required";
inline constexpr std::string_view kWatchNotRunning = "project.watch_file: file watcher not running";
inline constexpr std::string_view kWatchFailed = "project.watch_file: {}";

// Graphs.
inline constexpr std::string_view kMkdirMeta = "project: mkdir meta dir: {}";
inline constexpr std::string_view kMarshalGraphs = "project: marshal graphs: {}";
inline constexpr std::string_view kWriteGraphs = "project: write graphs: {}";
inline constexpr std::string_view kReadStateForGraphs = "project: read state for graphs fallback: {}";
inline constexpr std::string_view kUnmarshalOldGraphs = "project: unmarshal old state graphs: {}";
inline constexpr std::string_view kGraphGetRequired = "project.graph.get: GraphKind and Id are required";
inline constexpr std::string_view kGraphGetNotFound = "project.graph.get: graph {}/{} not found";
inline constexpr std::string_view kGraphGetRevision = "project.graph.get: revision {} not found for {}/{}";
inline constexpr std::string_view kConceptRequired =
    "project.graph.concept_get: GraphKind, Id and ConceptId are required";
inline constexpr std::string_view kConceptGraphNotFound = "project.graph.concept_get: graph {}/{} not found";
inline constexpr std::string_view kConceptDecode = "project.graph.concept_get: decode graph: {}";
inline constexpr std::string_view kConceptNotFound = "project.graph.concept_get: concept {} not found";
inline constexpr std::string_view kGraphSaveRequired = "project.graph.save: GraphKind and Id are required";
inline constexpr std::string_view kGraphSaveDerived =
    "project.graph.save: workflow_topo graph is derived from cards and cannot be saved via graph.save";
inline constexpr std::string_view kGraphSaveRevision =
    "project.graph.save: expected revision {} does not match current revision";

// Agent spawning.
inline constexpr std::string_view kSpawnNameRequired = "project.spawn_agent: SpawnName required";
inline constexpr std::string_view kSpawnReadBundles = "project.spawn_agent: read default extra bundles: {}";
inline constexpr std::string_view kSpawnInvalidActorID = "project.spawn_agent: invalid ActorId {}: {}";
inline constexpr std::string_view kSpawnFailed = "project.spawn_agent: {}";
inline constexpr std::string_view kSpawnNoChildConstructor = "project.spawn_agent: no child agent constructor";
inline constexpr std::string_view kLogSpawnBindFailed =
    "project.spawn_agent: worktree bind failed; agent runs on main root";
inline constexpr std::string_view kLogSpawnManifestFailed = "project.spawn_agent: persist worktree manifest failed";

// Worktree bindings.
inline constexpr std::string_view kBindNotFound = "project: bind worktree: worktree {} not found";
inline constexpr std::string_view kBindNotActive = "project: bind worktree: worktree {} is {}, not active";
inline constexpr std::string_view kBindElsewhere = "project: bind worktree: agent {} already bound to worktree {}";
inline constexpr std::string_view kUnboundSpawnChild =
    "{}: spawned worker (parent {}) lost its worktree binding; refusing to operate on the main repo root";
}  // namespace msg

}  // namespace quillnest::project
