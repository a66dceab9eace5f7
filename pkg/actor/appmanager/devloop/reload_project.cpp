// Reload of a project-registered app from its folder: read again, rebuilt
// when native, and swapped in place by the registry's reload.
#include <chrono>

#include <fmt/format.h>

#include "pkg/actor/appmanager/devloop/devloop.h"
#include "pkg/actor/appmanager/devloop/gate_inputs.h"
#include "pkg/actor/appmanager/devloop/workplace.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/lifecycle/reload.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/project/reader.h"
#include "pkg/codegen/appdir/appdir.h"
#include "pkg/domain/gen/plugin_build.h"

namespace quillnest::appmanager::devloop {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReloadPhase = "appmanager: reload phase";

std::string Millis(Clock::time_point since) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

zb::Error Prefixed(const zb::Error& cause, std::string_view prefix) {
  return zb::Error::Wrap(std::string(prefix) + cause.Text(), cause);
}

}  // namespace

zb::Result<domain::AppManagerReloadProjectResp> DevLoop::ReloadProject(const wa::PureContextPtr& ctx,
                                                                       const domain::AppManagerReloadProjectReq& req) {
  zb::Result<ProjectFolder> where = ResolveProjectFolder(ctx, req.ProjectID, req.CallerAgentID, req.AppDir);
  if (!where) return zb::Fail(where.error());
  const std::string& app_dir = where->app_dir;
  const std::string& caller = where->caller_agent;
  const std::string& pid = where->project_id;
  const project::DevRoot& root = where->root;
  const Clock::time_point total = Clock::now();
  const Clock::time_point package_clock = Clock::now();
  zb::Result<project::ProjectPackage> pkg =
      project::ReadProjectPackage(ctx, {pid, req.AppID, req.EntryModule, app_dir, caller});
  if (!pkg) return zb::Fail(Prefixed(pkg.error(), "appmanager: read project package: "));
  registry_.Log()->Info(kReloadPhase,
                        {"app", req.AppID, "phase", "package", "ms", Millis(package_clock), "modules",
                         std::to_string(pkg->Modules.size()), "assets", std::to_string(pkg->Assets.size())});
  // The binding follows the folder the reload reads, also when the swap
  // fails afterwards.
  RecordProjectBinding(req.AppID, pid);

  domain::AppManagerReloadReq reload;
  reload.ID = req.AppID;
  reload.EntryModule = pkg->EntryModule;
  reload.Modules = pkg->Modules;
  reload.Assets = pkg->Assets;
  if (pkg->SchemaDescriptors) reload.SchemaDescriptors = *pkg->SchemaDescriptors;
  reload.PackageHash = pkg->PackageHash;
  reload.ExpectedStateVersion = req.ExpectedStateVersion;
  reload.AgentID = req.AgentID;
  reload.RequestID = req.RequestID;
  reload.CandidateManifest = pkg->Manifest;
  if (pkg->Manifest.Runtime == kNativeRuntime) {
    wa::RefPtr host = ctx->LookupService(lifecycle::kServicePluginHost);
    if (!host || !ctx->Planner()) return zb::Fail("appmanager: pluginhost service not available");
    const Clock::time_point build_clock = Clock::now();
    domain::NativeBuildReq build;
    build.ProjectID = pid;
    build.AppID = req.AppID;
    build.EntryModule = pkg->EntryModule;
    build.AppDir = app_dir;
    build.SourceRoot = root.Root;
    build.AgentID = req.AgentID;
    build.RequestID = req.RequestID;
    zb::Result<zarvo::schema::Any> built = lifecycle::CallAs(ctx, host, kCallNativeBuild, build, lifecycle::kRoleAdmin);
    if (!built) return zb::Fail(Prefixed(built.error(), "appmanager: native build: "));
    std::optional<domain::NativeBuildResp> b = lifecycle::ReplyAs<domain::NativeBuildResp>(*built);
    if (!b || !b->Result.Success) return zb::Fail("appmanager: native build failed");
    registry_.Log()->Info(kReloadPhase, {"app", req.AppID, "phase", "native_build", "ms", Millis(build_clock)});
    const packages::DescriptorMap* descriptors = pkg->SchemaDescriptors ? &*pkg->SchemaDescriptors : nullptr;
    zb::Result<std::string> hash = packages::CanonicalPackageHash(
        pkg->Manifest, pkg->EntryModule, pkg->Modules, pkg->Assets, descriptors, &b->Abi, b->Result.ArtifactHash);
    if (!hash) return zb::Fail(hash.error());
    reload.PackageHash = std::move(*hash);
    reload.CandidateAbi = b->Abi;
    reload.CandidateArtifactPath = b->Result.ArtifactPath;
    reload.CandidateArtifactHash = b->Result.ArtifactHash;
  }
  zb::Result<domain::AppManagerReloadResp> done = reloads_.Reload(ctx, reload);
  if (!done) return zb::Fail(Prefixed(done.error(), "appmanager: reload: "));
  registry_.Log()->Info(kReloadPhase, {"app", req.AppID, "phase", "reload+total", "ms", Millis(total)});
  DropStoredPackage(req.AppID);
  domain::AppManagerReloadProjectResp out;
  out.Status = std::move(done->Status);
  out.StateVersion = done->StateVersion;
  return out;
}

}  // namespace quillnest::appmanager::devloop
