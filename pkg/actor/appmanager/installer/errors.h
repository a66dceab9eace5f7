// The fixed texts of the install and preview calls, in one place. Texts
// with placeholders are fmt formats; "{}" standing for a quoted name is
// filled with the Go-style quoted value (zarvo::base::Quote).
#pragma once

#include <string_view>

namespace quillnest::appmanager::installer {

// Installing a package.
inline constexpr std::string_view kFmtInstallLocal = "appmanager.install_local: {}";
// InstallLocal reports this through kFmtInstallLocal, so it carries no "appmanager:" start of its
// own. The export, which adds no prefix, has its own text for the same condition.
inline constexpr std::string_view kErrHostUnavailable = "pluginhost service not available";
inline constexpr std::string_view kFmtArtifactPermissions = "native artifact permissions: {}";
inline constexpr std::string_view kFmtArtifactLoad = "native artifact load: {}";
// Answers two cases: a reply that does not read as a load response, and one that names another
// plug-in than the one installed.
inline constexpr std::string_view kErrArtifactLoadInvalid = "native artifact load returned invalid status";
inline constexpr std::string_view kFmtComputeHash = "compute package hash: {}";
// The old package hash comes first and the new one second. The text goes into the audit record's
// Reason.
inline constexpr std::string_view kFmtPackageReplaced = "package replaced: {} -> {}";
// Written as the Callable of the audit record for a replaced package; readers of the audit trail
// filter by this exact word.
inline constexpr std::string_view kActionInstallLocal = "install_local";
inline constexpr std::string_view kFmtZipAuthoritySuperseded =
    "zip-install authority superseded: removed stored zip {}";

// Previewing a registration.
inline constexpr std::string_view kErrPreviewNoSource =
    "appmanager: registration preview: no source (one of Manifest, ProjectId/CallerAgentId, Path, Slug is required)";
// Given only when the path is the source the preview would use: an agent that also sends a usable
// manifest gets that manifest back.
inline constexpr std::string_view kErrPreviewPathForAgents =
    "appmanager: registration preview: agents cannot preview a local package path";
inline constexpr std::string_view kErrPreviewStoreUnavailable = "appmanager: cloudaccount service not available";
inline constexpr std::string_view kFmtDecodeManifest = "appmanager: decode manifest: {}";
inline constexpr std::string_view kFmtOpenPackage = "appmanager: open package {}: {}";
inline constexpr std::string_view kFmtReadInPackage = "appmanager: read {} in package: {}";
// The entry name goes in bare and the package path quoted, as in: missing app.manifest.json in
// package "/x/nested.zip".
inline constexpr std::string_view kFmtMissingInPackage = "appmanager: missing {} in package {}";
inline constexpr std::string_view kFmtReadInFolder = "appmanager: read {} in {}: {}";
inline constexpr std::string_view kFmtInvalidAppDir = "appmanager: invalid AppDir: {}";
// The two placeholders touch, so a text put in the second has to bring its own separator.
inline constexpr std::string_view kFmtInvalidProjectID = "appmanager: invalid project id: {}{}";
inline constexpr std::string_view kFmtProjectNotFound = "appmanager: project {} not found";
inline constexpr std::string_view kFmtReadManifest = "appmanager: read manifest: {}";
inline constexpr std::string_view kFmtReadManifestAtRoot =
    "appmanager: read manifest: {} (no app.manifest.json at the project root; if this app lives in a subdirectory, "
    "pass AppDir)";

// Exporting a project's app.
inline constexpr std::string_view kFmtReadProjectPackage = "appmanager: read project package: {}";
inline constexpr std::string_view kErrExportHostUnavailable = "appmanager: pluginhost service not available";
inline constexpr std::string_view kFmtNativeBuild = "appmanager: native build: {}";
// Covers both a reply of another type and a build whose Result.Success is false.
inline constexpr std::string_view kErrNativeBuildInvalid = "appmanager: native build returned invalid result";
inline constexpr std::string_view kFmtReadArtifact = "appmanager: read native artifact {}: {}";
// The name compared is the last element of the build output's path, so "build/index.html" meets an
// asset "index.html" but not "web/index.html".
inline constexpr std::string_view kFmtArtifactCollidesAsset =
    "appmanager: native artifact name {} collides with a packaged asset";
inline constexpr std::string_view kFmtArtifactCollidesModule =
    "appmanager: native artifact name {} collides with a packaged module";
inline constexpr std::string_view kFmtEncodeAbi = "appmanager: encode abi: {}";

}  // namespace quillnest::appmanager::installer
