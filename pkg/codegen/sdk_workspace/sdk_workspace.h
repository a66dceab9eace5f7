// Where the plug-in SDK lives for a generated project: a development
// checkout near the project, the working folder or the program, or else the
// per-user cache, refreshed from the SDK archive the program carries
// whenever that archive changes.
//
// Nothing here keeps state in memory or takes a lock; any task may call
// it. A development checkout is only ever read.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::codegen::sdk {

// The SDK's Go module path; its last element names a checkout's folder.
inline constexpr std::string_view kSDKModulePath = "github.com/quillnest/quillnest-plugin-sdk";
inline constexpr std::string_view kSDKDirName = "quillnest-plugin-sdk";
inline constexpr std::string_view kFingerprintFile = "sdk-zip.sha256";
inline constexpr int kMaxWalkFolders = 10;  // the start folder and nine ancestors

inline constexpr std::string_view kErrSDKNotFound =
    "quillnest-plugin-sdk not found; not in dev mode and no embedded SDK available";

// What a resolution reads of the process; tests give their own.
struct SDKWorkspaceEnv {
  std::string_view archive;    // the embedded SDK archive; empty: none
  std::string cwd;             // empty: unknown, not searched
  std::string exe_dir;         // the program's folder; empty: unknown
  std::string xdg_cache_home;  // empty: home + "/.cache"
  std::function<zarvo::base::Result<std::string>()> home;
};

// The process's own: the archive the program carries, its working and
// program folders, XDG_CACHE_HOME and the user's home folder.
SDKWorkspaceEnv ProcessSDKWorkspaceEnv();

// The SDK folder for a project working in `start`: a development checkout
// found from `start`, the working folder or the program's folder, else the
// cache (extracted again when its fingerprint differs from the archive's).
zarvo::base::Result<std::string> EnsureDevSDKWorkspace(const std::string& start);
zarvo::base::Result<std::string> EnsureDevSDKWorkspace(const std::string& start, const SDKWorkspaceEnv& env);

// The checkout beside `dir` or one of its nine nearest ancestors; "" when
// none holds one.
std::string WalkUpForSDK(const std::string& dir);

// ${XDG_CACHE_HOME:-$HOME/.cache}/quillnest/sdk; the home lookup's failure
// comes first, even when XDG_CACHE_HOME is set.
zarvo::base::Result<std::string> UserSDKCacheDir(const SDKWorkspaceEnv& env);

// The SHA-256 of the archive in hex; "" for no archive.
std::string SDKCacheFingerprint(std::string_view archive);

// Writes the archive's files under `dest`, in central-directory order.
// An entry whose path leaves `dest` stops it; files written before stay.
zarvo::base::Status ExtractEmbeddedSDKBytes(std::string_view archive, const std::string& dest);

}  // namespace quillnest::codegen::sdk
