// The fixed texts of the managed tool installer's errors, in one place.
// Texts with placeholders are fmt formats; a "{}" that stands for a quoted
// value is filled with zarvo::base::Quote (Go's "%q").
#pragma once

#include <string_view>

namespace quillnest::lspserver::installer {

// Manifest validation and selection.
inline constexpr std::string_view kErrToolRequired = "installer: manifest tool is required";
// The second value is a quoted rune, not a quoted string: the tool "py right" gives "py right" in
// double quotes and then ' ' in single quotes.
inline constexpr std::string_view kFmtToolCharacter = "installer: manifest tool {} contains unsupported character {}";
inline constexpr std::string_view kErrVersionRequired = "installer: manifest version is required";
inline constexpr std::string_view kErrNoAssets = "installer: manifest has no assets";
// Takes a finished message from ValidateRelativeDir, not a path; the inner text already quotes the
// folder.
inline constexpr std::string_view kFmtInstallDir = "installer: manifest install dir: {}";
// The asset's index counts from 0, followed by the message of Asset::Validate. Those inner texts
// carry no "installer:" prefix because this one adds it.
inline constexpr std::string_view kFmtAsset = "installer: manifest asset {}: {}";
inline constexpr std::string_view kFmtNotRelative = "{} must be a relative path";
inline constexpr std::string_view kFmtColon = "{} must not contain ':'";
// Has no placeholder: the only folder that gets this far without a component is the empty string,
// so there is nothing to quote.
inline constexpr std::string_view kErrEmptyRelative = "must be a non-empty relative path";
inline constexpr std::string_view kFmtDotComponents = "{} must not contain . or .. components";
inline constexpr std::string_view kErrGOOSRequired = "goos is required";
inline constexpr std::string_view kErrGOARCHRequired = "goarch is required";
inline constexpr std::string_view kFmtAssetURL = "asset url {} must be an http(s) URL";
// The second value is the required length, 64, not the length that was found.
inline constexpr std::string_view kFmtSHA256Length = "sha256 {} must be {} hex characters";
// The second value is the decoder's message about the first bad byte, such as: encoding/hex:
// invalid byte: U+0067 'g'.
inline constexpr std::string_view kFmtSHA256Hex = "sha256 {} is not valid hex: {}";
inline constexpr std::string_view kErrGzipInstallName = "install name is required for gzip assets";
inline constexpr std::string_view kFmtUnsupportedKind = "unsupported archive kind {}";
inline constexpr std::string_view kErrInstallNameEmpty = "install name must not be empty";
// For names that SafeName refuses; the second value is its reason.
inline constexpr std::string_view kFmtInstallName = "install name {}: {}";
// For names that SafeName accepts but would change, such as "bin/" to "bin". Both values are
// quoted, so a stray separator is visible.
inline constexpr std::string_view kFmtInstallNameNormal = "install name {} normalizes to {}";
inline constexpr std::string_view kFmtNoAsset = "installer: tool {} has no asset for {}/{} (available: {})";

// Download.
inline constexpr std::string_view kFmtBuildRequest = "build request: {}";
inline constexpr std::string_view kFmtGet = "GET {}: {}";
inline constexpr std::string_view kFmtGetStatus = "GET {}: HTTP {}";
// Same text as kFmtCreateFile, so the message alone does not tell the two apart.
inline constexpr std::string_view kFmtCreate = "create {}: {}";
inline constexpr std::string_view kFmtDownload = "download {}: {}";
inline constexpr std::string_view kFmtDownloadLimit = "download {}: {} bytes exceeds limit {}";
inline constexpr std::string_view kFmtWrite = "write {}: {}";
inline constexpr std::string_view kFmtClose = "close {}: {}";
// The values are filled by position, and both digests are plain strings: swapping "got" and "want"
// would still compile and would mislead the reader.
inline constexpr std::string_view kFmtDigestMismatch = "sha256 mismatch for {}: got {} want {}";
// The escape is a right arrow, which keeps the source ASCII while the message is not. The test for
// a failed swap matches only the part before it.
inline constexpr std::string_view kFmtRename = "rename {} \u2192 {}: {}";
inline constexpr std::string_view kFmtRead = "read {}: {}";

// Unpacking.
inline constexpr std::string_view kFmtOpenArtifact = "open artifact: {}";
inline constexpr std::string_view kFmtStatArtifact = "stat artifact: {}";
inline constexpr std::string_view kFmtArtifactSize = "artifact size {} exceeds limit {}";
inline constexpr std::string_view kFmtGzipHeader = "read gzip header: {}";
inline constexpr std::string_view kFmtReadTarEntry = "read tar entry: {}";
// Names only the limit, while kFmtZipEntries also gives the number of entries.
inline constexpr std::string_view kFmtMaxEntries = "archive exceeds max entries ({})";
inline constexpr std::string_view kFmtLinkRejected = "symlink/hardlink entry rejected: {}";
inline constexpr std::string_view kFmtUnsupportedType = "unsupported tar entry type {}: {}";
inline constexpr std::string_view kFmtOpenZip = "open zip: {}";
inline constexpr std::string_view kFmtZipEntries = "archive has {} entries, exceeding limit {}";
inline constexpr std::string_view kFmtNonRegularZip = "non-regular zip entry rejected: {}";
// Reports the size as well as the limit; kFmtExtractLimit is the variant with the limit alone.
inline constexpr std::string_view kFmtDeclaredTotal = "total uncompressed size {} exceeds limit {}";
inline constexpr std::string_view kFmtOpenZipEntry = "open zip entry {}: {}";
// The two values are the top-level names that differ.
inline constexpr std::string_view kFmtNoSingleTop =
    "archive entries do not share a single top-level directory: {} vs {}";
inline constexpr std::string_view kFmtEscapes = "archive entry escapes target dir: {}";
inline constexpr std::string_view kFmtMkdir = "mkdir {}: {}";
inline constexpr std::string_view kFmtMkdirParent = "mkdir parent of {}: {}";
inline constexpr std::string_view kFmtGzipName = "gzip destination name: {}";
inline constexpr std::string_view kFmtGzipEscapes = "gzip destination escapes target dir: {}";
inline constexpr std::string_view kFmtRawName = "raw destination name: {}";
inline constexpr std::string_view kFmtRawEscapes = "raw destination escapes target dir: {}";
inline constexpr std::string_view kFmtChmod = "chmod {}: {}";
inline constexpr std::string_view kFmtCreateFile = "create {}: {}";
inline constexpr std::string_view kFmtExtractLimit = "total uncompressed size exceeds limit {}";

// Install and publish.
inline constexpr std::string_view kErrManagedRoot = "installer: managed root is required";
// Outermost wrapper for a failure of one tool. The inner text follows without a prefix of its own,
// as in "installer: tool gopher: sha256 mismatch for ...".
inline constexpr std::string_view kFmtTool = "installer: tool {}: {}";
inline constexpr std::string_view kFmtCreatePayload = "installer: create payload dir: {}";
inline constexpr std::string_view kFmtPublish = "installer: publish {}: {}";
// Written without the "installer:" prefix, so it reads correctly inside a wrapper that already has
// one.
inline constexpr std::string_view kFmtStagingDir = "create staging dir: {}";
inline constexpr std::string_view kFmtReadRecord = "installer: read install record: {}";
inline constexpr std::string_view kFmtEncodeRecord = "installer: encode install record: {}";
inline constexpr std::string_view kFmtWriteRecord = "installer: write install record: {}";
inline constexpr std::string_view kFmtParentDir = "create parent dir: {}";
inline constexpr std::string_view kFmtStatTarget = "stat target: {}";
inline constexpr std::string_view kFmtMoveAside = "move previous install aside: {}";
// Joins two failures: first the error that made the rollback necessary, then the rollback's own,
// so that neither hides the other.
inline constexpr std::string_view kFmtRollback = "{} (rollback failed: {})";

}  // namespace quillnest::lspserver::installer
