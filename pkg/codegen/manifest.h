// The app manifest (`app.manifest.json`) derived from an app definition:
// the record every part of the system reads to learn what an app is, may
// use, declares, offers and needs, and its file encoding.
//
// Pure functions of the definition; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "pkg/appdef/appdef.h"
#include "pkg/domain/gen/app.h"
#include "zarvo/base/error.h"

namespace quillnest::codegen {

inline constexpr std::string_view kManifestRuntime = "native";
inline constexpr int kManifestProtocolVersion = 2;
inline constexpr std::string_view kManifestSdkVersion = "0.3.1";
inline constexpr std::string_view kDefaultAppVersion = "0.1.0";
inline constexpr std::string_view kAppEmitCapability = "app.emit";
// The type reference written for a callable's absent request or response.
inline constexpr std::string_view kVoidTypeRef = "void";

// The manifest record of a parsed and validated definition. Never fails;
// the error result is always empty.
zarvo::base::Result<domain::AppManifest> GenerateManifestFromAppDef(const appdef::AppDef& def);

// The file's bytes: keys in the manifest's fixed order, two-space indent,
// HTML characters escaped, no trailing newline. Lists that the definition
// never filled are null; "Schemas" is [] for a definition without structs
// and null only when its descriptors are unavailable.
zarvo::base::Result<std::string> generateManifest(const appdef::AppDef& def);

// array<T> written as T[] (recursively); any other reference trimmed.
std::string normalizeTypeRef(std::string_view ref);

}  // namespace quillnest::codegen
