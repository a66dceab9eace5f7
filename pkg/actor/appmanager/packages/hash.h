// The canonical package hash: a digest of what a package holds, not of the
// archive's bytes, so that two packages with the same manifest, modules,
// assets, descriptors, ABI and artifact hash the same whatever their entry
// order, compression or JSON layout.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/plugin.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::appmanager::packages {

// The tag that opens every hash stream; it names the layout below.
inline constexpr std::string_view kPackageHashTag = "quillnest.app-package.v2";

using ModuleMap = std::map<std::string, std::string>;
using AssetMap = std::map<std::string, zarvo::schema::Bytes>;
using DescriptorMap = std::map<std::string, domain::AppObjectDescriptor>;

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// The SHA-256, as 64 lowercase hexadecimal digits, of a stream of frames
// (an 8-byte big-endian length, then the bytes): the tag, the manifest's
// compact JSON, the entry module name, each module's name and source and
// each asset's name and content in ascending name order, the descriptor
// map's JSON ("null" when `descriptors` is null), the ABI's JSON ("null"
// when absent) and the artifact hash in lower case (empty for a script
// package). The frames are fed to the digest as they are made.
zarvo::base::Result<std::string> CanonicalPackageHash(const domain::AppManifest& manifest,
                                                      std::string_view entry_module, const ModuleMap& modules,
                                                      const AssetMap& assets, const DescriptorMap* descriptors,
                                                      const domain::PluginAbi* abi, std::string_view artifact_hash);

// A package without descriptors hashes two ways: as having no descriptors
// file ("null") and as carrying an empty one ("{}"). A register request
// cannot tell the two apart, so the registry checks a given hash against
// both; they share every frame but the descriptors', and one pass over
// the content gives both.
struct HashForms {
  std::string without_descriptors;
  std::string empty_descriptors;
};
zarvo::base::Result<HashForms> CanonicalPackageHashForms(const domain::AppManifest& manifest,
                                                         std::string_view entry_module, const ModuleMap& modules,
                                                         const AssetMap& assets, const domain::PluginAbi* abi,
                                                         std::string_view artifact_hash);

}  // namespace quillnest::appmanager::packages
