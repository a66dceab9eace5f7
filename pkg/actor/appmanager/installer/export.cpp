// Reading a project's app as a package, and exporting it as a signed
// archive that installs anywhere.
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "pkg/actor/appmanager/installer/errors.h"
#include "pkg/actor/appmanager/installer/installer.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/packages/format.h"
#include "pkg/actor/appmanager/packages/signature.h"
#include "pkg/actor/appmanager/packages/writer.h"
#include "pkg/actor/appmanager/project/devroot.h"
#include "pkg/actor/appmanager/project/reader.h"
#include "pkg/codegen/appdir/appdir.h"
#include "pkg/domain/gen/plugin_build.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::installer {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;

namespace {

// Reads a project's app folder as a package and turns it into a signed archive. ProjectPackage
// passes the reader's result on field by field, while AppExport resolves the project and folder,
// reads the package, lets the plug-in host build a native binary, then hashes, signs and zips.
// That order is needed: the binary and its ABI are part of the hash, and the signature covers the
// hash. The export key is asked for only after the hash is made, so a refusal before that point
// never touches it.
constexpr std::string_view kCallNativeBuild = "pluginhost.native_build";

// The format arrives as a parameter, so fmt cannot check it at compile time and fmt::runtime is
// needed. Only one argument is supplied: a format with a second "{}" would throw when the error is
// built.
zb::Error WrapExport(std::string_view f, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(f), cause.Text()), cause);
}

// The last element of a build output's path ("\" read as "/", trailing
// "/" dropped).
std::string ArtifactNameOf(std::string path) {
  // Works on its own copy of the path. "C:\out\p.dll" becomes "C:/out/p.dll" and gives "p.dll";
  // "build/x/" loses its last slash and gives "x".
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The loop stops at one character, so "///" arrives here as "/". Without this return the cut
  // after the last slash would give an empty name.
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opened in binary mode so that the bytes hashed and packed are the bytes on disk. Failing to open
// and failing while reading both give the system's error text; an empty file is a valid, empty
// result.
zb::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return zb::Fail(std::string(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return zb::Fail(std::string(std::strerror(errno)));
  return bytes;
}

}  // namespace

// The reader's errors go back as they are, without the prefix AppExport puts before them.
zb::Result<domain::AppManagerProjectPackageResp> Installer::ProjectPackage(
    const wa::PureContextPtr& ctx, const domain::AppManagerProjectPackageReq& req) {
  zb::Result<project::ProjectPackage> p =
      project::ReadProjectPackage(ctx, {req.ProjectID, req.AppID, req.EntryModule, req.AppDir, req.CallerAgentID});
  if (!p) return zb::Fail(p.error());
  domain::AppManagerProjectPackageResp out;
  out.Manifest = std::move(p->Manifest);
  out.EntryModule = std::move(p->EntryModule);
  out.Modules = std::move(p->Modules);
  out.Assets = std::move(p->Assets);
  // An app without schemas leaves the response's map empty.
  if (p->SchemaDescriptors) out.SchemaDescriptors = std::move(*p->SchemaDescriptors);
  out.PackageHash = std::move(p->PackageHash);
  return out;
}

zb::Result<domain::AppManagerAppExportResp> Installer::AppExport(const wa::PureContextPtr& ctx,
                                                                 const domain::AppManagerAppExportReq& req) {
  // The resolved id, not the one in the request, goes to both the reader and the build, so that
  // both work on the same project. The folder is normalized once for the same reason.
  zb::Result<std::string> project_id = project::ResolveDevProjectID(ctx, req.ProjectID, req.CallerAgentID);
  if (!project_id) return zb::Fail(project_id.error());
  zb::Result<std::string> app_dir = codegen::appdir::NormalizeAppDir(req.AppDir);
  if (!app_dir) return zb::Fail(WrapExport(kFmtInvalidAppDir, app_dir.error()));
  zb::Result<project::ProjectPackage> pkg =
      project::ReadProjectPackage(ctx, {*project_id, req.AppID, "", *app_dir, req.CallerAgentID});
  if (!pkg) return zb::Fail(WrapExport(kFmtReadProjectPackage, pkg.error()));
  // Every export carries a descriptors file, an empty map for an app
  // without schemas, and is hashed as it carries it.
  const packages::DescriptorMap descriptors = pkg->SchemaDescriptors.value_or(packages::DescriptorMap{});

  const bool native = pkg->Manifest.Runtime == packages::kNativeRuntime;
  // Two maps are kept apart. own_assets goes into the archive, where the ABI and the binary have
  // fields of their own; hash_assets is what the hash sees, with those two added as ordinary
  // entries.
  packages::AssetMap own_assets = pkg->Assets;
  packages::AssetMap hash_assets;
  std::optional<domain::PluginAbi> abi;
  std::string artifact, artifact_name, artifact_hash;
  if (native) {
    wa::RefPtr host = ctx->LookupService(lifecycle::kServicePluginHost);
    if (!host) return zb::Fail(std::string(kErrExportHostUnavailable));
    domain::NativeBuildReq build;
    build.ProjectID = *project_id;
    build.AppID = pkg->Manifest.ID;
    build.EntryModule = pkg->EntryModule;
    build.AppDir = *app_dir;
    zb::Result<zs::Any> got = lifecycle::CallAs(ctx, host, kCallNativeBuild, build, lifecycle::kRoleAdmin);
    if (!got) return zb::Fail(WrapExport(kFmtNativeBuild, got.error()));
    std::optional<domain::NativeBuildResp> built = lifecycle::ReplyAs<domain::NativeBuildResp>(*got);
    if (!built || !built->Result.Success) return zb::Fail(std::string(kErrNativeBuildInvalid));
    zb::Result<std::string> bytes = ReadWhole(built->Result.ArtifactPath);
    if (!bytes) {
      return zb::Fail(
          fmt::format(fmt::runtime(kFmtReadArtifact), zb::Quote(built->Result.ArtifactPath), bytes.error().Text()));
    }
    artifact = std::move(*bytes);
    // Hashed from the bytes just read, so the value matches what goes into the archive.
    artifact_hash = packages::Sha256Hex(artifact);
    artifact_name = ArtifactNameOf(built->Result.ArtifactPath);
    // A shared name would let the binary overwrite the asset in hash_assets, and the archive would
    // hold two entries of one name. The module check below keeps the same rule.
    if (own_assets.contains(artifact_name)) {
      return zb::Fail(fmt::format(fmt::runtime(kFmtArtifactCollidesAsset), zb::Quote(artifact_name)));
    }
    if (pkg->Modules.contains(artifact_name)) {
      return zb::Fail(fmt::format(fmt::runtime(kFmtArtifactCollidesModule), zb::Quote(artifact_name)));
    }
    abi = built->Abi;
    zb::Result<std::string> abi_json = zarvo::transport::MarshalJSON(*abi);
    if (!abi_json) return zb::Fail(WrapExport(kFmtEncodeAbi, abi_json.error()));
    // The built ABI shadows a project file of that name: the archive holds
    // one abi.json, the one the hash and every reader see.
    own_assets.erase(std::string(packages::kAbiEntry));
    hash_assets = own_assets;
    hash_assets[std::string(packages::kAbiEntry)] = zs::Bytes(std::move(*abi_json));
    // Copied rather than moved, because the archive still needs the binary further down.
    hash_assets[artifact_name] = zs::Bytes(artifact);
  } else {
    hash_assets = own_assets;
  }

  // A script app passes no ABI and an empty artifact hash; a native one passes both, besides
  // having them in hash_assets.
  zb::Result<std::string> hash = packages::CanonicalPackageHash(
      pkg->Manifest, pkg->EntryModule, pkg->Modules, hash_assets, &descriptors, abi ? &*abi : nullptr, artifact_hash);
  if (!hash) return zb::Fail(hash.error());
  zb::Result<std::string> key = export_key_();
  if (!key) return zb::Fail(key.error());
  zb::Result<std::string> signature = packages::SignPackageHash(*key, *hash);
  if (!signature) return zb::Fail(signature.error());
  zb::Result<std::string> public_key = packages::SigningPublicKey(*key);
  if (!public_key) return zb::Fail(public_key.error());

  // The content holds pointers to the package, the maps and the ABI, so these locals must stay
  // unchanged and alive until the archive is built.
  packages::ExportContent content;
  content.Manifest = &pkg->Manifest;
  content.Modules = &pkg->Modules;
  content.Assets = &own_assets;
  content.Descriptors = &descriptors;
  content.Abi = abi ? &*abi : nullptr;
  content.ArtifactName = artifact_name;
  content.Artifact = artifact;
  content.Signature = *signature;
  content.PublicKey = *public_key;
  zb::Result<std::string> zip = packages::BuildExportZip(content);
  if (!zip) return zb::Fail(zip.error());

  domain::AppManagerAppExportResp out;
  out.PackageData = zs::Bytes(std::move(*zip));
  out.PackageHash = std::move(*hash);
  out.PublicKey = zb::Base64Encode(*public_key);
  return out;
}

}  // namespace quillnest::appmanager::installer
