// The seven registration gates a development app must pass before it is
// registered, in their fixed order: build, stub_filling,
// manifest_consistency, coverage, vendor_freshness, frontend_transport,
// bundle_drift. They judge one prepared input record and do no input or
// output of their own; every problem found is a failed gate with its detail
// and fix, and a failed gate never stops the gates after it.
//
// Pure functions; any thread may call them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/appmanager/state/records.h"
#include "pkg/codegen/bundlecalls/bundlecalls.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/plugin_build.h"

namespace quillnest::appmanager::devloop {

inline constexpr std::string_view kGateBuild = "build";
inline constexpr std::string_view kGateStubFilling = "stub_filling";
inline constexpr std::string_view kGateManifest = "manifest_consistency";
inline constexpr std::string_view kGateCoverage = "coverage";
inline constexpr std::string_view kGateVendor = "vendor_freshness";
inline constexpr std::string_view kGateFrontend = "frontend_transport";
inline constexpr std::string_view kGateBundleDrift = "bundle_drift";

struct GateError {
  std::string Gate;
  std::string Detail;
  std::string Fix;
};

struct GateResult {
  std::string Gate;
  bool Passed = false;
  std::optional<GateError> Error;  // present exactly when the gate failed
};

struct GateInputs {
  std::map<std::string, std::string> SourceFiles;  // Go file (relative, "/") to text
  std::string AppDefText;
  std::string CurrentAppDefHash;
  domain::AppManifest Manifest;  // app.manifest.json
  std::optional<state::GeneratedManifest> Generated;
  domain::NativeBuildResult Build;
  std::vector<std::string> RegisteredCallables;
  std::string CoverageError;
  std::string VendorStamp;
  std::string HostSDKDigest;
  std::optional<std::map<std::string, std::string>> FrontendFiles;  // HTML base name to text
  std::vector<codegen::bundlecalls::BundleSnapshot> RecordedSnapshots;
  bool HasGenerated = false;
  std::vector<codegen::bundlecalls::BundleSnapshot> CurrentSnapshots;
  std::string DriftError;
};

struct GateReport {
  std::vector<GateResult> Results;  // always seven, in gate order
  bool Passed = false;              // all seven passed
};

GateReport RunAllGates(const GateInputs& in);

GateResult CheckBuildGate(const domain::NativeBuildResult& build);
GateResult CheckStubFillingGate(const std::map<std::string, std::string>& sources);
GateResult CheckManifestGate(const std::string& appdef_text, const std::string& current_hash,
                             const domain::AppManifest& manifest,
                             const std::optional<state::GeneratedManifest>& generated);
GateResult CheckCoverageGate(const domain::AppManifest& manifest, const std::vector<std::string>& registered,
                             const std::string& coverage_error);
GateResult CheckVendorGate(const std::string& stamp, const std::string& digest);
GateResult CheckFrontendGate(const std::optional<std::map<std::string, std::string>>& files);
GateResult CheckBundleDriftGate(const std::vector<codegen::bundlecalls::BundleSnapshot>& recorded, bool has_generated,
                                const std::vector<codegen::bundlecalls::BundleSnapshot>& current,
                                const std::string& drift_error);

// The differences between the manifest derived from the .appdef
// (`expected`) and app.manifest.json (`got`), sorted and "; "-joined;
// empty when they agree.
std::string DiffManifests(const domain::AppManifest& expected, const domain::AppManifest& got);

}  // namespace quillnest::appmanager::devloop
