// The SDK copy inside an app folder (`vendor-sdk`), its digest and stamp,
// and the two edits of the app's go.mod that concern the copy.
//
// The copy holds every regular file of the SDK folder at the same relative
// path with the same bytes, except folders named "examples" and names
// beginning with a dot (folders with everything under them) at any depth;
// links are neither followed nor copied. The digest covers exactly the same
// files minus VENDOR_STAMP, so a copy's digest equals its source's.
//
// No state, no locks; any task may call these. Writes go through
// link-safe replacement, and a `vendor-sdk` or go.mod that is a link is
// never written through.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::codegen::vendor {

inline constexpr std::string_view kVendorDir = "vendor-sdk";
inline constexpr std::string_view kVendorStamp = "VENDOR_STAMP";
inline constexpr std::string_view kVendorTarget = "./vendor-sdk";
inline constexpr std::string_view kGenDepsFile = "sdk_gen_deps.json";

// 64 hex digits over the SDK folder's files: for each relative path in
// byte order, the path, a zero byte, the bytes, a zero byte.
zarvo::base::Result<std::string> SDKDigest(const std::string& sdk_source);

// Line 1 of the app's vendor-sdk/VENDOR_STAMP; "" when it cannot be read.
std::string ReadVendorStamp(const std::string& project_dir);

// True when the copy has a stamp that differs from the source's digest. A
// copy without a stamp is never stale.
zarvo::base::Result<bool> VendorSDKIsStale(const std::string& project_dir, const std::string& sdk_source);

// Replaces the app's copy with a fresh one from `sdk_source`, points go.mod
// (when there is one) at it and writes the stamp; the copy's path.
zarvo::base::Result<std::string> VendorSDKIntoAppDir(const std::string& project_dir, const std::string& sdk_source);

// Makes the first `replace <SDK> =>` line of the app's go.mod target
// ./vendor-sdk, or appends one; writes only on a change. No go.mod: nothing.
zarvo::base::Status PointGoModAtVendoredSDK(const std::string& project_dir);

// True when the app's go.mod maps the SDK module to ./vendor-sdk.
bool GoModUsesVendoredSDK(const std::string& project_dir);

// True when `sdk_dir` is the app's own copy.
bool IsVendoredSDKPath(const std::string& project_dir, const std::string& sdk_dir);

// Copies again when go.mod uses the copy and the copy lacks go.mod or is
// stale (and `sdk_source` is not the copy itself).
zarvo::base::Status MaterializeVendoredSDKIfNeeded(const std::string& project_dir, const std::string& sdk_source);

// "gen-set:<files>:deps=<16 hex>" from sdk_gen_deps.json; "" when it
// cannot be read.
std::string GenSetSummary(const std::string& sdk_source);

// The first line of `text` whose trim begins "replace <module> =>", as the
// index of that line in `text` split at "\n", and its target trimmed.
struct ReplaceLine {
  std::size_t index = 0;
  std::string target;
};
bool FindReplaceDirective(std::string_view text, std::string_view module, ReplaceLine& out);

}  // namespace quillnest::codegen::vendor
