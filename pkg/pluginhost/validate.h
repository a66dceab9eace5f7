// The two gates of native plug-ins: a manifest and ABI record checked
// against the protocol the host speaks, and a freshly built artifact
// checked against its build contract. Both are pure and return the first
// rule that fails.
#pragma once

#include <string_view>
#include <utility>

#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/gen/plugin_build.h"
#include "zarvo/base/error.h"

namespace quillnest::pluginhost {

inline constexpr std::string_view kRuntimeNative = "native";
inline constexpr int kProtocolVersion = 2;
inline constexpr int kContractVersion = 1;
inline constexpr std::string_view kEncoding = "binarycodec-v1";
inline constexpr std::string_view kIsolationInProcess = "inprocess";
inline constexpr std::string_view kIsolationSubprocess = "subprocess";
inline constexpr std::string_view kTrustFirstParty = "first_party";
inline constexpr std::string_view kTrustThirdParty = "third_party";
inline constexpr std::size_t kDependencyHashMin = 8;
inline constexpr std::size_t kDependencyHashMax = 128;
// The platform the host runs on, in the Go toolchain's names: native
// artifacts are built for it and only artifacts built for it are loaded.
#if defined(_WIN32)
inline constexpr std::string_view kHostOS = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kHostOS = "darwin";
#else
inline constexpr std::string_view kHostOS = "linux";
#endif
#if defined(__aarch64__)
inline constexpr std::string_view kHostArch = "arm64";
#else
inline constexpr std::string_view kHostArch = "amd64";
#endif

// No error when the plug-in is acceptable; `schema_hash` is the hash the
// caller computed over the manifest's schemas.
zarvo::base::Status ValidateNativeManifest(std::string_view schema_hash, const domain::AppManifest& manifest,
                                           const domain::PluginAbi& abi);

// The result always carries the artifact path and, once it was read, the
// digest found; a failure is also its Diagnostic.
std::pair<domain::NativeBuildResult, zarvo::base::Status> ValidateNativeBuildContract(
    const domain::NativeBuildContract& contract);

}  // namespace quillnest::pluginhost
