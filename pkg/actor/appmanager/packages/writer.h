// Writing app packages as ZIP archives that the package reader reads back
// into the same record, so the canonical hash computed before writing is the
// one recomputed after reading. The archive's bytes depend only on what is
// written: entries in a fixed order, deflated, without times or extras.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/plugin.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::packages {

// What goes into a package archive. `Abi` set means a native package, whose
// artifact is written under `ArtifactName` after "abi.json". An empty
// `Signature` writes an unsigned package; otherwise the 64-byte signature
// and the 32-byte public key are written as base64 text.
struct ExportContent {
  const domain::AppManifest* Manifest = nullptr;
  const ModuleMap* Modules = nullptr;
  const AssetMap* Assets = nullptr;
  const DescriptorMap* Descriptors = nullptr;  // null: no app.descriptors.json
  const domain::PluginAbi* Abi = nullptr;
  std::string_view ArtifactName;
  std::string_view Artifact;
  std::string_view Signature;
  std::string_view PublicKey;
};

// The archive: app.manifest.json, the modules and the assets in name order,
// app.descriptors.json when there is a descriptor map (an empty one too),
// abi.json and the artifact for a native package, then PACKAGE.sig and
// PACKAGE.pub when signed. A native package's abi.json keeps the bytes of
// its abi.json asset when they decode to the same ABI, else it is the ABI
// encoded.
zarvo::base::Result<std::string> BuildExportZip(const ExportContent& content);

}  // namespace quillnest::appmanager::packages
