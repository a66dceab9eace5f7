// The stored form of bundle snapshots.
#include "pkg/actor/appmanager/devloop/snapshots.h"

#include "zarvo/transport/json.h"

namespace quillnest::codegen::bundlecalls {
ZARVO_RECORD(BundleSnapshot, "appmanager", ZARVO_FIELD(DepID, "DepID", R"(json:"DepID")"),
             ZARVO_FIELD(DepVersion, "DepVersion", R"(json:"DepVersion")"),
             ZARVO_FIELD(DepPackageHash, "DepPackageHash", R"(json:"DepPackageHash")"),
             ZARVO_FIELD(Permissions, "Permissions", R"(json:"Permissions")"),
             ZARVO_FIELD(Callables, "Callables", R"(json:"Callables")"),
             ZARVO_FIELD(SchemaHashes, "SchemaHashes", R"(json:"SchemaHashes")"));
}  // namespace quillnest::codegen::bundlecalls

namespace quillnest::appmanager::devloop {

state::GeneratedManifest ToStored(const codegen::generate::GeneratedManifest& manifest) {
  state::GeneratedManifest out;
  out.AppDefHash = manifest.AppDefHash;
  out.Files = manifest.Files;
  for (const codegen::bundlecalls::BundleSnapshot& s : manifest.BundleSnapshots) {
    if (zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(s); json) {
      out.BundleSnapshots.emplace_back(std::move(*json));
    }
  }
  return out;
}

std::vector<codegen::bundlecalls::BundleSnapshot> StoredSnapshots(const state::GeneratedManifest& stored) {
  std::vector<codegen::bundlecalls::BundleSnapshot> out;
  for (const zarvo::schema::RawJSON& raw : stored.BundleSnapshots) {
    codegen::bundlecalls::BundleSnapshot s;
    if (zarvo::transport::UnmarshalJSON(raw.text(), s)) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quillnest::appmanager::devloop
