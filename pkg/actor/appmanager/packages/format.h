// Reading app packages: a package folder or ZIP archive becomes the same
// record of manifest, modules, assets, descriptors and, for a native
// package, its ABI and plug-in binary. A signed package is checked against
// the key it carries before the record is handed back, so a caller never
// sees the content of a package whose signature does not hold.
//
// Every read is bounded: at most kMaxPackageEntries entries, kMaxPackageBytes
// of content in all and, for an archive, kMaxPackageArchiveBytes of archive.
// An archive or a folder that holds two entries of one name (after "\" became
// "/") is refused, since which of the two a reader keeps would decide what
// gets installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/plugin.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::packages {

inline constexpr std::size_t kMaxPackageEntries = 10'000;
inline constexpr std::uint64_t kMaxPackageBytes = 500ull << 20;
inline constexpr std::uint64_t kMaxPackageArchiveBytes = 500ull << 20;

inline constexpr std::string_view kManifestEntry = "app.manifest.json";
inline constexpr std::string_view kDescriptorsEntry = "app.descriptors.json";
inline constexpr std::string_view kAbiEntry = "abi.json";
inline constexpr std::string_view kSigEntry = "PACKAGE.sig";
inline constexpr std::string_view kPubEntry = "PACKAGE.pub";
inline constexpr std::string_view kScriptEntryModule = "main.zarvo";
inline constexpr std::string_view kNativeEntryModule = "main.gen.go";
inline constexpr std::string_view kNativeRuntime = "native";

// One named entry of a package: a "/"-separated relative path and its bytes.
struct PackageEntry {
  std::string name;
  std::string content;
};

// A package as read, in the field order of its stored form.
struct PackageFiles {
  domain::AppManifest Manifest;
  std::string EntryModule;
  ModuleMap Modules;
  AssetMap Assets;
  std::optional<DescriptorMap> SchemaDescriptors;  // absent without app.descriptors.json
  std::string Sig;                                 // raw text of PACKAGE.sig
  std::string Pub;                                 // raw text of PACKAGE.pub
  bool HasSig = false;
  bool HasPub = false;
  std::string ArtifactName;  // the native binary's entry name
  // The binary's bytes when its entry is kept as no asset (a name that
  // starts with "."); empty otherwise, the asset of its name holding them.
  std::string HiddenArtifact;
  std::optional<domain::PluginAbi> Abi;

  // The native binary's bytes, held once: the asset of ArtifactName, which
  // a native package keeps among its assets too. Empty for a script
  // package. Valid while the package is.
  std::string_view Artifact() const;
  // The lowercase hex SHA-256 of the artifact; empty for a script package.
  std::string ArtifactHash() const;
  // The canonical package hash of what was read.
  zarvo::base::Result<std::string> Hash() const;
};

// The entries of a package folder, each folder's names in lexical order;
// hidden files and folders, "node_modules" folders and symbolic links are
// left out.
zarvo::base::Result<std::vector<PackageEntry>> WalkPackageDir(const std::string& folder);

// Reads a package archive's file entries (folders left out) and classifies
// them with ParsePackageEntries.
zarvo::base::Result<PackageFiles> ParseZipPackage(std::string_view zip_bytes);

// Classifies the entries, checks the manifest, the entry module and the
// native artifact, and verifies the signature when the package has one.
// Given the entries to keep, it moves their bytes into the package instead
// of copying them.
zarvo::base::Result<PackageFiles> ParsePackageEntries(const std::vector<PackageEntry>& entries);
zarvo::base::Result<PackageFiles> ParsePackageEntries(std::vector<PackageEntry>&& entries);

// True when the entry name would be an asset if not for its name alone:
// the names a package never keeps as an asset, by exact whole-name match.
bool IsExcludedAssetName(std::string_view name);
// True when a "/"-separated segment of the path is "node_modules", "vendor"
// or "vendor-sdk" (folders a project reader never packages).
bool IsExcludedAssetPath(std::string_view path);
// True for a name that holds module source (".zarvo", ".zs", ".go").
bool IsModuleName(std::string_view name);
// True for a name whose extension, lowered, marks a native binary.
bool IsArtifactName(std::string_view name);

}  // namespace quillnest::appmanager::packages
