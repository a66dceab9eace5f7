// The filesystem service's fixed texts and tables: call ids, the error and
// log texts of its handlers, the limits, the default skipped folder names,
// the bracket classes of search patterns and the line-end rule every text
// handler shares.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace quillnest::filesystem {

inline constexpr std::string_view kActorType = "filesystem";
inline constexpr std::string_view kServiceName = "filesystem";
inline constexpr std::string_view kLoopFsOps = "fs_ops";
inline constexpr std::string_view kWorkspaceService = "workspace";
inline constexpr std::string_view kCallWorkspaceListProject = "workspace.list_project";
inline constexpr std::string_view kCallWorkspaceListAgents = "workspace.list_agents";
inline constexpr std::string_view kCallProjectWorktreeBoundCheck = "project.worktree_bound_check";
inline constexpr std::string_view kCallProjectInfo = "project.info";

inline constexpr std::string_view kCallList = "filesystem.list";
inline constexpr std::string_view kCallRead = "filesystem.read";
inline constexpr std::string_view kCallReadBase64 = "filesystem.read_base64";
inline constexpr std::string_view kCallReadChunk = "filesystem.read_chunk";
inline constexpr std::string_view kCallWrite = "filesystem.write";
inline constexpr std::string_view kCallWriteBase64 = "filesystem.write_base64";
inline constexpr std::string_view kCallEdit = "filesystem.edit";
inline constexpr std::string_view kCallListJSON = "filesystem.list_json";
inline constexpr std::string_view kCallRoots = "filesystem.roots";
inline constexpr std::string_view kCallGlob = "filesystem.glob";
inline constexpr std::string_view kCallGrep = "filesystem.grep";
inline constexpr std::string_view kCallRm = "filesystem.rm";
inline constexpr std::string_view kCallSyncRoots = "filesystem.sync_roots";

// Limits.
inline constexpr std::size_t kListCap = 5000;
inline constexpr std::size_t kListCancelEvery = 500;
inline constexpr std::int64_t kReadSizeGuard = 10 * 1024 * 1024;
inline constexpr std::int32_t kDefaultReadLines = 2000;
inline constexpr std::int32_t kMaxReadLines = 10000;
inline constexpr std::int64_t kBase64Cap = 16 * 1024 * 1024;
inline constexpr std::int32_t kChunkCap = 512 * 1024;
inline constexpr std::int64_t kEditSizeLimit = 128 * 1024 * 1024;
inline constexpr int kHunkContext = 3;
inline constexpr int kHunkLookahead = 100;

namespace msg {
// Start.
inline constexpr std::string_view kLogStarting = "filesystem: starting";
inline constexpr std::string_view kLogSynced = "filesystem: synced roots";
inline constexpr std::string_view kLogUpdated = "filesystem: roots updated";
inline constexpr std::string_view kRegisterLoop = "filesystem: register fs_ops loop";
inline constexpr std::string_view kExpose = "filesystem: expose service";
inline constexpr std::string_view kLogAgentRootsUnknown = "filesystem: agent roots unknown";

// What a caller other than an administrator or the program itself reaches:
// the call id, the request's path quoted, then the caller's roots, each
// quoted, or kNoRoots.
inline constexpr std::string_view kOutsideCallerRoots = "{}: path {} is outside the caller's roots: {}";
inline constexpr std::string_view kNoRoots = "(none)";
// A caller that may change no file (a viewer, an unknown role): the call
// id, then the role quoted.
inline constexpr std::string_view kRoleRefused = "{}: not open to role {}";

// An administrator's change outside the allowed roots, which its own
// confirmation lets through: the call id, then the request's path quoted.
inline constexpr std::string_view kOutsideRoots = "{}: path {} is outside allowed roots; set confirm=true to proceed";
// The program's own state (token secret, key vault, actor documents) is no
// user file: the call id, then the request's path quoted.
inline constexpr std::string_view kDataFolder = "{}: path {} is inside the program's data folder";
// A relative path with no root to join it to would land wherever the
// process was started: the call id, then the request's path quoted.
// A plug-in reaches only the folders the plug-in host vouches for: the call
// id, then the request's path quoted.
inline constexpr std::string_view kPluginOutside = "{}: path {} is outside the plug-in's folders";
// The calls a plug-in may not make: the call id.
inline constexpr std::string_view kPluginRefused = "{}: not open to plug-ins";
inline constexpr std::string_view kNoRootForRelative = "{}: relative path {} has no root to resolve against";

inline constexpr std::string_view kListFailed = "filesystem.list: {}";
inline constexpr std::string_view kListJSONFailed = "filesystem.list_json: {}";
inline constexpr std::string_view kWalkCancelled = "walk cancelled";
inline constexpr std::string_view kEmptyDirectory = "(empty directory)";
inline constexpr std::string_view kListTruncated = "\n\n[truncated: showing first {} entries]";

inline constexpr std::string_view kReadBinary = "filesystem.read: binary file, cannot display as text";
inline constexpr std::string_view kReadNotFound = "[warning] file not found: {}";
inline constexpr std::string_view kReadFailed = "filesystem.read: {}";
inline constexpr std::string_view kReadTooLarge =
    "filesystem.read: file size {} MB exceeds {} MB limit; use offset+limit or tail (estimated {} lines)";
inline constexpr std::string_view kReadBadFilter = "filesystem.read: invalid filter regex: {}";
inline constexpr std::string_view kBase64Failed = "filesystem.read_base64: {}";
inline constexpr std::string_view kBase64TooLarge =
    "filesystem.read_base64: file size {} exceeds {} byte cap; use filesystem.read_chunk";
inline constexpr std::string_view kChunkLength = "filesystem.read_chunk: length must be positive, got {}";
inline constexpr std::string_view kChunkOffset = "filesystem.read_chunk: offset must be non-negative, got {}";
inline constexpr std::string_view kChunkFailed = "filesystem.read_chunk: {}";
inline constexpr std::string_view kChunkStat = "filesystem.read_chunk: stat: {}";
inline constexpr std::string_view kChunkRead = "filesystem.read_chunk: read: {}";

inline constexpr std::string_view kWritePathRequired = "filesystem.write: path is required";
inline constexpr std::string_view kWriteExists =
    "filesystem.write: file exists: {}, use filesystem.edit to modify existing files";
inline constexpr std::string_view kWriteMkdir = "filesystem.write: mkdir: {}";
inline constexpr std::string_view kWriteFailed = "filesystem.write: {}";
inline constexpr std::string_view kWriteB64PathRequired = "filesystem.write_base64: path is required";
inline constexpr std::string_view kWriteB64Invalid = "filesystem.write_base64: invalid base64 content: {}";
inline constexpr std::string_view kBase64Illegal = "illegal base64 data at input byte {}";
inline constexpr std::string_view kWriteB64Mkdir = "filesystem.write_base64: mkdir: {}";
inline constexpr std::string_view kWriteB64Failed = "filesystem.write_base64: {}";

inline constexpr std::string_view kEditPathRequired = "filesystem.edit: path is required";
inline constexpr std::string_view kEditEmptyOld =
    "filesystem.edit: old_string is empty; use filesystem.write to create new files or set overwrite=true to replace "
    "the whole file";
inline constexpr std::string_view kEditSame = "filesystem.edit: old_string and new_string must differ";
inline constexpr std::string_view kEditNotFoundFile =
    "filesystem.edit: file not found: {}, use filesystem.write to create new files";
inline constexpr std::string_view kEditFailed = "filesystem.edit: {}";
inline constexpr std::string_view kEditTooLarge =
    "filesystem.edit: file size {} exceeds {} MB limit; use filesystem.write for large files";
inline constexpr std::string_view kEditNotFound = "filesystem.edit: old_string not found in {}\n{}";
inline constexpr std::string_view kEditMultiple =
    "filesystem.edit: old_string matches {} times in {}; use replace_all to replace all occurrences. Match at "
    "lines: {}";
inline constexpr std::string_view kEditContextHeader = "Context around expected location:\n";
inline constexpr std::string_view kEditContextLine = "line {}\u2502{}\n";
inline constexpr std::string_view kEditWrite = "filesystem.edit: write: {}";

inline constexpr std::string_view kGlobPatternRequired = "filesystem.glob: pattern is required";
inline constexpr std::string_view kGlobFailed = "filesystem.glob: {}";
inline constexpr std::string_view kGrepPatternRequired = "filesystem.grep: pattern is required";
inline constexpr std::string_view kGrepBadPattern = "filesystem.grep: invalid pattern: {}";
inline constexpr std::string_view kGrepFailed = "filesystem.grep: {}";
inline constexpr std::string_view kGrepNoGlobMatch = "[warning] no files matched glob {}";

inline constexpr std::string_view kRmPathRequired = "filesystem.rm: path is required";
inline constexpr std::string_view kRmOutsideScope = "rm: cannot remove '{}': outside project scope";
inline constexpr std::string_view kRmProtected = "rm: cannot remove '{}': protected directory";
inline constexpr std::string_view kRmNotFound = "rm: cannot remove '{}': No such file or directory";
inline constexpr std::string_view kRmIsDirectory = "rm: cannot remove '{}': Is a directory (use recursive=true)";
inline constexpr std::string_view kRmFailed = "filesystem.rm: {}";
}  // namespace msg

// Folder names the listing neither shows nor enters.
const std::set<std::string, std::less<>>& DefaultSkipNames();

// The default names plus the comma-separated `exclude` names, trimmed,
// empty pieces dropped.
std::set<std::string, std::less<>> BuildSkipSet(std::string_view exclude);

// Every CR LF made LF, then every lone CR made LF.
std::string NormalizeLineEndings(std::string_view text);

// The POSIX bracket classes ("[[:alpha:]]", "[[:^digit:]]") of a search
// pattern rewritten as RE2 bracket expressions; an unknown class name stays
// as written. With `word` the result is wrapped as a whole-word match.
std::string PreprocessPattern(std::string_view pattern, bool word);

}  // namespace quillnest::filesystem
