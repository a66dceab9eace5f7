// The checks a registration makes of its package before it touches
// anything: pure functions of the request.
#pragma once

#include <string>
#include <string_view>

#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/appmanager.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::lifecycle {

inline constexpr std::string_view kOriginBuiltin = "builtin";
inline constexpr std::string_view kOriginProject = "project";
inline constexpr std::string_view kOriginUser = "user";

// Entry module and modules, the manifest's identity, its runtime and
// protocol version, and its callables (ids present and unique, request and
// response schemas paired); the first failure.
zarvo::base::Status ValidatePackage(const domain::AppManagerRegisterReq& req);
// "builtin" and "project" as they are; anything else is "user".
std::string NormalizeOrigin(std::string_view origin);
// A surface binding's entry point must be one the manifest declares.
zarvo::base::Status ValidateEntrypointExports(const domain::AppManifest& manifest);
// Compares two hexadecimal texts without regard to letter case.
bool SameHash(std::string_view a, std::string_view b);

}  // namespace quillnest::appmanager::lifecycle
