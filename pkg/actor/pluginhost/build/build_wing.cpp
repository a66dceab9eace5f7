// The native build call: finds an app's folder and manifest through its
// project, builds the artifact into the app's build folder and answers with
// the ABI record to load it under.
#include "pkg/actor/pluginhost/build/build_wing.h"

#include <fmt/format.h>

#include <filesystem>

#include "pkg/actor/pluginhost/api.h"
#include "pkg/pluginhost/loader.h"
#include "pkg/codegen/appdir/appdir.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/pluginhost/native_build.h"
#include "pkg/pluginhost/validate.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/planner.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/canonical_id.h"
#include "zarvo/transport/json.h"

namespace quillnest::pluginhost {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace fs = std::filesystem;
using zb::Quote;
using zb::Result;
using zb::Status;

namespace {

// HandleNativeBuild checks the request, has ResolveProjectSource turn the project id and app dir
// into a folder and a manifest path, runs the compile there and pairs its result with an ABI
// record for the chosen mode. The project is asked through planner calls: project.info for the
// root, only when the request names none, and project.read for the manifest. A failure in any of
// these steps ends the call before the compile starts. HandlerFor puts an admin check in front of
// it all.
constexpr std::string_view kCallProjectInfo = "project.info";
constexpr std::string_view kCallProjectRead = "project.read";
constexpr std::string_view kManifestFile = "app.manifest.json";

// Keeps the cause as the wrapped error and also puts its text after the step's name, so the
// message alone shows both what was being done and why it failed.
zb::Error BuildCallWrapped(std::string_view what, const zb::Error& cause) {
  return zb::Wrapf(cause, "{}: {}", what, cause.Text());
}

// The ABI every native build is loaded under.
domain::PluginAbi NativeAbi(std::string_view mode) {
  domain::PluginAbi abi;
  abi.Name = "zarvo-plugin";
  abi.Version = 1;
  abi.Encoding = std::string(kEncoding);
  abi.InvokeSymbol = std::string(kDefaultEntrySymbol);
  abi.ContractVersion = "1";
  // Only the in-process mode selects in-process isolation; any other mode text is recorded as
  // subprocess. This is the one field that depends on the mode.
  abi.Isolation = std::string(mode == kBuildModeInProcess ? kIsolationInProcess : kIsolationSubprocess);
  abi.TrustClass = std::string(kTrustFirstParty);
  abi.Signer = "quillnest.first-party";
  return abi;
}

}  // namespace

// The role check sits in the returned lambda, so a direct call to HandleNativeBuild does not pass
// through it. The lambda holds this, so the wing must outlive the handler.
wa::Handler BuildWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallNativeBuild) {
    return [this](const wa::ContextPtr& c, domain::NativeBuildReq req) -> Result<domain::NativeBuildResp> {
      if (Status st = policy::RequireAdmin(c->Identity().Role.Text()); !st) return zb::Fail(st.error());
      return HandleNativeBuild(c, req);
    };
  }
  // An empty handler tells RegisterCalls to ask the next wing.
  return {};
}

// The id and the folder are checked first, so a malformed request fails before any planner call
// waits on the project.
Result<BuildWing::ProjectSource> BuildWing::ResolveProjectSource(const wa::ContextPtr& ctx,
                                                                 const domain::NativeBuildReq& req) const {
  zb::Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(req.ProjectID);
  if (!id) return zb::Fail(BuildCallWrapped("pluginhost: invalid project id", id.error()));
  zb::Result<std::string> app_dir = codegen::appdir::NormalizeAppDir(req.AppDir);
  if (!app_dir) return zb::Fail(BuildCallWrapped("pluginhost: invalid AppDir", app_dir.error()));
  wa::RefPtr project = ctx->LookupID(wendrel::id::From(*id));
  if (!project) return zb::Fail(zb::Errorf("pluginhost: project {} not found", Quote(req.ProjectID)));
  wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return zb::Fail(std::string("pluginhost: planner not available"));
  const wendrel::concurrency::ContextPtr life = ctx->Lifecycle();

  // A SourceRoot in the request skips project.info. Otherwise the project's first root is used,
  // and a missing or empty one is an error.
  std::string root = req.SourceRoot;
  if (root.empty()) {
    zb::Result<zs::Any> info = planner->Call(life, project, kCallProjectInfo, zs::Any()).Await();
    if (!info) return zb::Fail(BuildCallWrapped("pluginhost: read project info", info.error()));
    const auto* resp = info->Get<domain::ProjectInfoResp>();
    if (!resp || resp->Roots.empty() || resp->Roots.front().Path.empty()) {
      return zb::Fail(std::string("pluginhost: project has no package root"));
    }
    root = resp->Roots.front().Path;
  }
  // Drops one trailing slash, so "/p/" with "apps/notes" gives "/p/apps/notes". An empty app dir
  // makes the root itself the app folder.
  if (root.ends_with('/')) root.pop_back();
  ProjectSource out;
  out.app_dir = app_dir->empty() ? root : root + "/" + *app_dir;
  out.manifest_path = (fs::path(out.app_dir) / kManifestFile).string();

  domain::FileSystemReadReq read;
  read.Path = out.manifest_path;
  // The manifest text comes through the project's own read call. It is decoded only to compare its
  // id; the caller gets the path, not the content.
  zb::Result<zs::Any> text = planner->Call(life, project, kCallProjectRead, zs::Any(read)).Await();
  if (!text) return zb::Fail(BuildCallWrapped("pluginhost: read manifest", text.error()));
  const auto* content = text->Get<domain::FileSystemReadResp>();
  if (!content) return zb::Fail(std::string("pluginhost: unexpected project.read response"));
  domain::AppManifest manifest;
  if (Status st = zarvo::transport::UnmarshalJSON(content->Content, manifest); !st) {
    return zb::Fail(BuildCallWrapped("pluginhost: decode manifest", st.error()));
  }
  // The comparison is case-sensitive: "Notes" does not match a manifest id of "notes". An empty
  // AppID would skip it, but HandleNativeBuild has already refused that.
  if (!req.AppID.empty() && manifest.ID != req.AppID) {
    return zb::Fail(
        zb::Errorf("pluginhost: manifest id {} does not match requested app {}", Quote(manifest.ID), Quote(req.AppID)));
  }
  return out;
}

Result<domain::NativeBuildResp> BuildWing::HandleNativeBuild(const wa::ContextPtr& ctx,
                                                             const domain::NativeBuildReq& req) {
  if (req.ProjectID.empty()) return zb::Fail(std::string("pluginhost: project id is required"));
  if (req.AppID.empty()) return zb::Fail(std::string("pluginhost: app id is required"));
  Result<ProjectSource> source = ResolveProjectSource(ctx, req);
  if (!source) return zb::Fail(source.error());
  // Settled once for both uses: the compile and the ABI record must agree, or a shared library
  // could be recorded as a subprocess build.
  const std::string mode = req.Mode.empty() ? std::string(kBuildModeSubprocess) : req.Mode;
  NativeBuildOptions o;
  o.id = req.ProjectID;
  o.source_root = source->app_dir;
  o.entry_module = req.EntryModule.empty() ? std::string(kDefaultEntryModule) : req.EntryModule;
  o.out_dir = (fs::path(source->app_dir) / ".vadaduvaz" / "build").string();
  // Copied, not moved, because NativeAbi still reads mode after the options are handed over.
  o.mode = mode;
  // The request's target is not read: a build always targets this host.
  auto [result, st] = CompileFromProject(source->manifest_path, req.ArtifactHash, std::move(o));
  // An answer is a reply or an error, never both: a failed build's
  // diagnostic is the error's text.
  if (!st) return zb::Fail(st.error());
  domain::NativeBuildResp out;
  out.Result = result;
  out.ManifestPath = source->manifest_path;
  out.Abi = NativeAbi(mode);
  return out;
}

}  // namespace quillnest::pluginhost
