// Registration of an app from a project folder: read as a package, built
// when native, loaded, put through the registration gates and handed to
// the registry's pipeline.
#include <fmt/format.h>

#include "pkg/actor/appmanager/devloop/devloop.h"
#include "pkg/actor/appmanager/devloop/gate_inputs.h"
#include "pkg/actor/appmanager/devloop/gates.h"
#include "pkg/actor/appmanager/devloop/snapshots.h"
#include "pkg/actor/appmanager/devloop/workplace.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/project/reader.h"
#include "pkg/codegen/appdir/appdir.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/pluginhost/loader.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::devloop {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr std::string_view kOriginProject = "project";
constexpr std::string_view kErrHostUnavailable = "appmanager: pluginhost service not available";
constexpr std::string_view kErrBuildInvalid = "appmanager: native build returned invalid result";
constexpr std::string_view kErrLoadInvalid = "appmanager: native artifact load returned invalid status";
constexpr std::string_view kReplacedAudit = "auto-replaced differing artifact for same plugin id";
constexpr std::string_view kFmtWorktreeWarning =
    "registered from worktree {}: the {} was read from the worktree checkout and is valid until worktree merge/exit; "
    "re-run appmanager.register_project after merge to activate the main-tree build";

zb::Error Wrap(const zb::Error& cause, std::string_view prefix) {
  return zb::Error::Wrap(std::string(prefix) + cause.Text(), cause);
}

void Unload(const wa::PureContextPtr& ctx, const wa::RefPtr& host, const std::string& plugin_id) {
  domain::PluginArtifactUnloadReq req;
  req.PluginID = plugin_id;
  (void)lifecycle::CallAs(ctx, host, lifecycle::kCallArtifactUnload, req, lifecycle::kRoleAdmin);
}

// "registration gate check failed: " and each failed gate with its detail
// and fix, "; "-joined.
zb::Error GateFailureError(const GateReport& report) {
  std::string items;
  for (const GateResult& r : report.Results) {
    if (r.Passed || !r.Error) continue;
    if (!items.empty()) items += "; ";
    items += fmt::format("{}: {} (fix: {})", r.Gate, r.Error->Detail, r.Error->Fix);
  }
  return zb::Error(fmt::format("registration gate check failed: {}", items));
}

}  // namespace

void DevLoop::RecordProjectBinding(const std::string& app_id, const std::string& project_id) {
  {
    std::lock_guard lk(registry_.Mu());
    lifecycle::Tables t = registry_.TablesLocked();
    auto it = t.records.find(app_id);
    if (it == t.records.end()) return;
    it->second.ProjectID = project_id;
  }
  if (zb::Status st = registry_.Save(); !st) {
    registry_.Log()->Error("appmanager: persist project binding failed", {"app", app_id, "error", st.error().Text()});
  }
}

zb::Result<lifecycle::Lifecycle::ArtifactLoad> DevLoop::LoadArtifactWithReplace(
    const wa::PureContextPtr& ctx, const wa::RefPtr& host, const domain::PluginArtifactLoadReq& req) {
  zb::Result<lifecycle::Lifecycle::ArtifactLoad> first = lifecycle_.LoadArtifact(ctx, req);
  if (first || !pluginhost::IsArtifactConflictError(&first.error())) return first;
  const std::string& id = req.Manifest.ID;
  domain::PluginArtifactUnloadReq unload;
  unload.PluginID = id;
  if (zb::Result<zarvo::schema::Any> u =
          lifecycle::CallAs(ctx, host, lifecycle::kCallArtifactUnload, unload, lifecycle::kRoleAdmin);
      !u) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format("appmanager: replace existing artifact for {} (unload failed): {} (load: {})",
                                    zb::Quote(id), u.error().Text(), first.error().Text()),
                        first.error()));
  }
  registry_.AuditLifecycle(id, "register", std::string(kReplacedAudit));
  zb::Result<lifecycle::Lifecycle::ArtifactLoad> second = lifecycle_.LoadArtifact(ctx, req);
  if (!second) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format("appmanager: artifact load after replacing existing artifact for {}: {}",
                                    zb::Quote(id), second.error().Text()),
                        second.error()));
  }
  return second;
}

zb::Result<domain::AppManagerRegisterProjectResp> DevLoop::RegisterProject(
    const wa::PureContextPtr& ctx, const domain::AppManagerRegisterProjectReq& req) {
  zb::Result<ProjectFolder> where = ResolveProjectFolder(ctx, req.ProjectID, req.CallerAgentID, req.AppDir);
  if (!where) return zb::Fail(where.error());
  const std::string& app_dir = where->app_dir;
  const std::string& caller = where->caller_agent;
  const std::string& pid = where->project_id;
  const project::DevRoot& root = where->root;
  zb::Result<project::ProjectPackage> pkg =
      project::ReadProjectPackage(ctx, {pid, req.AppID, req.EntryModule, app_dir, caller});
  if (!pkg) return zb::Fail(Wrap(pkg.error(), "appmanager: read project package: "));

  domain::AppManagerRegisterReq reg;
  reg.Manifest = pkg->Manifest;
  reg.EntryModule = pkg->EntryModule;
  reg.Modules = pkg->Modules;
  reg.Assets = pkg->Assets;
  if (pkg->SchemaDescriptors) reg.SchemaDescriptors = *pkg->SchemaDescriptors;
  reg.PackageHash = pkg->PackageHash;
  reg.Origin = std::string(kOriginProject);
  const bool native = pkg->Manifest.Runtime == kNativeRuntime;
  const std::string& app_id = pkg->Manifest.ID;

  wa::RefPtr host;
  bool live = false;
  bool restart_pending = false;
  std::string secret;
  std::string http_addr;
  if (native) {
    host = ctx->LookupService(lifecycle::kServicePluginHost);
    if (!host || !ctx->Planner()) return zb::Fail(std::string(kErrHostUnavailable));
    const wa::RefPtr& proj = where->project;
    if (!proj) return zb::Fail(fmt::format("appmanager: project {} not found", zb::Quote(pid)));
    const std::string app_root = app_dir.empty() ? root.Root : root.Root + "/" + app_dir;
    const ProjectCaller project(ctx, proj);
    zb::Result<ProjectCaller::AppDef> def = project.ResolveSingleAppDef(app_root);

    domain::NativeBuildReq build;
    build.ProjectID = pid;
    build.AppID = app_id;
    build.EntryModule = pkg->EntryModule;
    build.AppDir = app_dir;
    build.SourceRoot = root.Root;
    zb::Result<zarvo::schema::Any> built = lifecycle::CallAs(ctx, host, kCallNativeBuild, build, lifecycle::kRoleAdmin);
    if (!built) return zb::Fail(Wrap(built.error(), "appmanager: native build: "));
    std::optional<domain::NativeBuildResp> b = lifecycle::ReplyAs<domain::NativeBuildResp>(*built);
    if (!b || !b->Result.Success) return zb::Fail(std::string(kErrBuildInvalid));

    if (zb::Status st = lifecycle_.EnsureDependenciesLoaded(ctx, app_id, pkg->Manifest); !st)
      return zb::Fail(st.error());
    zb::Result<domain::AppManifest> auth = registry_.LoadAuthManifest(pkg->Manifest);
    if (!auth) return zb::Fail(Wrap(auth.error(), "appmanager: native artifact permissions: "));
    domain::PluginArtifactLoadReq load;
    load.Manifest = std::move(*auth);
    load.Abi = b->Abi;
    load.ArtifactPath = b->Result.ArtifactPath;
    load.ArtifactHash = b->Result.ArtifactHash;
    zb::Result<lifecycle::Lifecycle::ArtifactLoad> loaded = LoadArtifactWithReplace(ctx, host, load);
    if (!loaded) return zb::Fail(Wrap(loaded.error(), "appmanager: native artifact load: "));
    secret = loaded->Secret;
    std::optional<domain::PluginArtifactLoadResp> lr =
        lifecycle::ReplyAs<domain::PluginArtifactLoadResp>(loaded->Answer);
    if (!lr || lr->PluginID != app_id) {
      Unload(ctx, host, app_id);
      return zb::Fail(std::string(kErrLoadInvalid));
    }
    SweepSupersededBuilds(app_id, pkg->Manifest.Name, b->Result.ArtifactPath);
    http_addr = lr->HttpAddr;
    restart_pending = lr->Status.State == kStateRestartPending;

    if (def) {
      zb::Result<std::map<std::string, std::string>> sources = project.CollectGoSourceFiles(app_root);
      if (!sources) {
        Unload(ctx, host, app_id);
        return zb::Fail(Wrap(sources.error(), "appmanager: collect source files: "));
      }
      const std::string key = GeneratedManifestKey(pid, app_dir, root.InWorktree ? root.WorktreeRoot : "");
      state::GeneratedManifest stored;
      bool found = false;
      {
        std::lock_guard lk(registry_.Mu());
        if (auto it = generated_.find(key); it != generated_.end()) {
          stored = it->second;
          found = true;
        }
      }
      zb::Result<std::vector<std::string>> callables = ListPluginCallables(ctx, host, app_id);
      if (!callables) {
        Unload(ctx, host, app_id);
        return zb::Fail(Wrap(callables.error(), "appmanager: list plugin callables: "));
      }
      GateInputs in;
      in.SourceFiles = std::move(*sources);
      in.AppDefText = def->text;
      in.CurrentAppDefHash = def->hash;
      in.Manifest = pkg->Manifest;
      in.RecordedSnapshots = StoredSnapshots(stored);
      in.Generated = std::move(stored);
      in.HasGenerated = found;
      in.Build = b->Result;
      in.RegisteredCallables = std::move(*callables);
      std::tie(in.VendorStamp, in.HostSDKDigest) = CollectVendorGateInputs(root.Root, app_root);
      in.FrontendFiles = CollectFrontendGateInputs(app_root);
      std::tie(in.CurrentSnapshots, in.DriftError) = ComputeBundleDrift(def->text, BundleDepsSnapshot());
      const GateReport report = RunAllGates(in);
      if (!report.Passed) {
        Unload(ctx, host, app_id);
        return zb::Fail(GateFailureError(report));
      }
    }
    reg.ArtifactPath = b->Result.ArtifactPath;
    reg.ArtifactHash = lr->ArtifactHash;
    reg.Abi = b->Abi;
    const packages::DescriptorMap* descriptors = pkg->SchemaDescriptors ? &*pkg->SchemaDescriptors : nullptr;
    zb::Result<std::string> hash = packages::CanonicalPackageHash(reg.Manifest, reg.EntryModule, pkg->Modules,
                                                                  pkg->Assets, descriptors, &b->Abi, reg.ArtifactHash);
    if (!hash) {
      Unload(ctx, host, app_id);
      return zb::Fail(hash.error());
    }
    reg.PackageHash = std::move(*hash);
    live = !restart_pending;
  }

  lifecycle::Provenance provenance;
  provenance.from_project = true;
  zb::Result<domain::AppStatus> status = lifecycle_.Register(ctx, restart_pending, reg, false, provenance);
  if (!status) {
    if (live) {
      domain::PluginArtifactUnloadReq u;
      u.PluginID = app_id;
      if (zb::Result<zarvo::schema::Any> got =
              lifecycle::CallAs(ctx, host, lifecycle::kCallArtifactUnload, u, lifecycle::kRoleAdmin);
          !got) {
        return zb::Fail(zb::Error::Wrap(
            fmt::format("appmanager: register: {}; native rollback: {}", status.error().Text(), got.error().Text()),
            status.error()));
      }
    }
    return zb::Fail(Wrap(status.error(), "appmanager: register: "));
  }
  RecordProjectBinding(app_id, pid);
  if (native && !http_addr.empty()) lifecycle_.CommitBackend(ctx, app_id, secret, http_addr);
  domain::AppManagerRegisterProjectResp out;
  out.Status = std::move(*status);
  if (root.InWorktree) {
    out.Warnings.push_back(fmt::format(fmt::runtime(kFmtWorktreeWarning), root.WorktreeRoot,
                                       native ? "packaged content and native artifact" : "packaged content"));
  }
  return out;
}

}  // namespace quillnest::appmanager::devloop
