// Manifest security checks and the expansion of bundle permissions: pure
// functions of a candidate manifest and the record table. Every refusal is
// a denial (appbinding::Deny) with a dotted code and a detail.
//
// Callers pass the record table they read under the registry's mutex.
#pragma once

#include <string>
#include <vector>

#include "pkg/actor/appmanager/state/records.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::security {

inline constexpr std::string_view kDeniedPermission = "appbinding.denied.permission";
inline constexpr std::string_view kDeniedDependencyMissing = "appbinding.denied.dependency_missing";
inline constexpr std::string_view kDeniedManifestInvalid = "appbinding.denied.manifest_invalid";

// Known capabilities, declared permissions of callables and events, plug-in
// permissions that name a declared dependency, registered and matching
// dependencies, no cycle, expandable permissions, named schema references
// and complete entry points, checked in that order; the first denial.
zarvo::base::Status ValidateManifestSecurity(const state::RecordTable& records, const domain::AppManifest& manifest);
// A walk of the dependencies from the candidate's own id; a dependency that
// is not registered ends its branch.
zarvo::base::Status DetectDependencyCycle(const state::RecordTable& records, const domain::AppManifest& manifest);
// The permissions with every bundle permission of a dependency replaced by
// its callables' permissions. Without any "plugin." entry the list comes
// back as it is; otherwise each entry appears once, at its first place.
zarvo::base::Result<std::vector<std::string>> ExpandBundlePermissions(const state::RecordTable& records,
                                                                      const domain::AppManifest& manifest);
// A project app may replace any app, a user app a built-in or user app, a
// built-in app only a built-in app (an empty or unknown origin is "user").
// `origin` is the candidate's origin as its request gave it, before it is
// normalised for the record: a refusal names what the caller sent.
zarvo::base::Status CheckOriginOverride(const state::RecordTable& records, std::string_view app_id,
                                        std::string_view origin);
int OriginRank(std::string_view origin);

}  // namespace quillnest::appmanager::security
