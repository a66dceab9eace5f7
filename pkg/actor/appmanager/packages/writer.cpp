// The package archive writer over the deterministic ZIP writer.
#include "pkg/actor/appmanager/packages/writer.h"

#include "pkg/actor/appmanager/packages/errors.h"
#include "pkg/actor/appmanager/packages/format.h"
#include "pkg/archive/zip.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::packages {

namespace zb = zarvo::base;

zb::Result<std::string> BuildExportZip(const ExportContent& c) {
  static const domain::AppManifest kNoManifest;
  static const ModuleMap kNoModules;
  static const AssetMap kNoAssets;
  archive::ZipWriter zip;
  auto add = [&zip](std::string_view name, std::string_view bytes) -> zb::Status {
    if (zb::Status s = zip.Add(name, bytes); !s) {
      return zb::Fail(zb::Wrapf(s.error(), kFmtCreateZipEntry, zb::Quote(name), s.error().Text()));
    }
    return {};
  };
  zb::Result<std::string> manifest = zarvo::transport::MarshalJSON(c.Manifest ? *c.Manifest : kNoManifest);
  if (!manifest) return zb::Fail(zb::Wrapf(manifest.error(), kFmtEncodeManifest, manifest.error().Text()));
  if (zb::Status s = add(kManifestEntry, *manifest); !s) return zb::Fail(s.error());
  for (const auto& [name, source] : c.Modules ? *c.Modules : kNoModules) {
    if (zb::Status s = add(name, source); !s) return zb::Fail(s.error());
  }
  const AssetMap& assets = c.Assets ? *c.Assets : kNoAssets;
  for (const auto& [name, content] : assets) {
    // A native package's abi.json is written from the ABI below; writing the
    // asset too would give the archive two entries of one name, which the
    // reader refuses.
    if (c.Abi && name == kAbiEntry) continue;
    // A package read back holds its binary among its assets as well; the
    // same bytes under the artifact's name are that binary, other bytes
    // under that name would be lost.
    if (c.Abi && name == c.ArtifactName) {
      if (content.view() == c.Artifact) continue;
      return zb::Fail(zb::Errorf(kFmtArtifactCollides, zb::Quote(name)));
    }
    if (zb::Status s = add(name, content.view()); !s) return zb::Fail(s.error());
  }
  if (c.Descriptors) {
    zb::Result<std::string> d = zarvo::transport::MarshalJSON(*c.Descriptors);
    if (!d) return zb::Fail(zb::Wrapf(d.error(), kFmtEncodeDescriptors, d.error().Text()));
    if (zb::Status s = add(kDescriptorsEntry, *d); !s) return zb::Fail(s.error());
  }
  if (c.Abi) {
    zb::Result<std::string> abi = zarvo::transport::MarshalJSON(*c.Abi);
    if (!abi) return zb::Fail(zb::Wrapf(abi.error(), kFmtEncodeAbi, abi.error().Text()));
    // A package read back holds abi.json among its assets byte for byte, and
    // the hash covers those bytes. When they say this same ABI they are
    // written as they came, so the package re-read hashes as the one given;
    // re-encoding them would change the asset and with it the hash.
    if (const auto it = assets.find(std::string(kAbiEntry)); it != assets.end()) {
      domain::PluginAbi kept;
      if (zarvo::transport::UnmarshalJSON(it->second.view(), kept)) {
        zb::Result<std::string> same = zarvo::transport::MarshalJSON(kept);
        if (same && *same == *abi) *abi = it->second.str();
      }
    }
    if (zb::Status s = add(kAbiEntry, *abi); !s) return zb::Fail(s.error());
    if (zb::Status s = add(c.ArtifactName, c.Artifact); !s) return zb::Fail(s.error());
  }
  if (!c.Signature.empty()) {
    if (zb::Status s = add(kSigEntry, zb::Base64Encode(c.Signature)); !s) return zb::Fail(s.error());
    if (zb::Status s = add(kPubEntry, zb::Base64Encode(c.PublicKey)); !s) return zb::Fail(s.error());
  }
  zb::Result<std::string> out = zip.Finish();
  if (!out) return zb::Fail(zb::Wrapf(out.error(), kFmtFinalizeZip, out.error().Text()));
  return out;
}

}  // namespace quillnest::appmanager::packages
