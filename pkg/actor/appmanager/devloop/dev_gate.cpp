// The dev gate: the registration gates run against a development app
// without registering it.
#include <fmt/format.h>

#include "pkg/actor/appmanager/devloop/devloop.h"
#include "pkg/actor/appmanager/devloop/gate_inputs.h"
#include "pkg/actor/appmanager/devloop/gates.h"
#include "pkg/actor/appmanager/devloop/snapshots.h"
#include "pkg/actor/appmanager/devloop/workplace.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/domain/gen/plugin_build.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::devloop {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

// Unloads the plug-in loaded for the measurement when it goes out of
// scope, whichever way the handler leaves.
class UnloadOnExit {
 public:
  UnloadOnExit(wa::PureContextPtr ctx, wa::RefPtr host) : ctx_(std::move(ctx)), host_(std::move(host)) {}
  ~UnloadOnExit() {
    if (plugin_id_.empty()) return;
    domain::PluginArtifactUnloadReq req;
    req.PluginID = plugin_id_;
    (void)lifecycle::CallAs(ctx_, host_, lifecycle::kCallArtifactUnload, req, lifecycle::kRoleAdmin);
  }
  void Arm(std::string plugin_id) { plugin_id_ = std::move(plugin_id); }
  UnloadOnExit(const UnloadOnExit&) = delete;
  UnloadOnExit& operator=(const UnloadOnExit&) = delete;

 private:
  wa::PureContextPtr ctx_;
  wa::RefPtr host_;
  std::string plugin_id_;
};

domain::AppManagerGateResult ToDomain(const GateResult& r) {
  domain::AppManagerGateResult out;
  out.Gate = r.Gate;
  out.Passed = r.Passed;
  if (r.Error) {
    domain::AppManagerGateError e;
    e.Gate = r.Error->Gate;
    e.Detail = r.Error->Detail;
    e.Fix = r.Error->Fix;
    out.Error = std::move(e);
  }
  return out;
}

}  // namespace

std::string DevLoop::StaleRegistryDiagnostic(const std::string& app_id, const std::string& built_hash) {
  std::optional<state::AppRecord> record;
  {
    std::lock_guard lk(registry_.Mu());
    lifecycle::Tables t = registry_.TablesLocked();
    if (auto it = t.records.find(app_id); it != t.records.end()) record = it->second;
  }
  if (!record) return {};
  if (record->State == kStateRestartPending) {
    return fmt::format(
        "stale running artifact: a newer artifact for {} is staged but activates only on host restart "
        "(restart_pending); the running registry predates this build — restart the host, then re-run dev_gate",
        zb::Quote(app_id));
  }
  if (!built_hash.empty() && !record->ArtifactHash.empty() && !zb::EqualFoldAscii(built_hash, record->ArtifactHash)) {
    return fmt::format(
        "stale running artifact: {} runs artifact {} but the gate built {}; run appmanager.reload_project to activate "
        "the new build, then re-run dev_gate",
        zb::Quote(app_id), record->ArtifactHash, built_hash);
  }
  return {};
}

domain::AppManagerDevGateResp DevLoop::DevGate(const wa::PureContextPtr& ctx, const domain::AppManagerDevGateReq& req) {
  auto fail = [](std::string text) {
    domain::AppManagerDevGateResp out;
    out.Error = std::move(text);
    return out;
  };
  zb::Result<Workplace> wp = ResolveWorkplace(ctx, req.ProjectID, req.CallerAgentID, req.AppDir);
  if (!wp) return fail(wp.error().Text());
  const std::string app_folder = wp->app_dir.empty() ? wp->root.Root : wp->root.Root + "/" + wp->app_dir;
  const ProjectCaller project(ctx, wp->project);

  zb::Result<ProjectCaller::AppDef> def = project.ResolveSingleAppDef(app_folder);
  if (!def) return fail(fmt::format("resolve .appdef: {}", def.error().Text()));
  zb::Result<std::string> manifest_text = project.ReadText(app_folder + "/app.manifest.json");
  if (!manifest_text) return fail(fmt::format("read app.manifest.json: {}", manifest_text.error().Text()));
  GateInputs in;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(*manifest_text, in.Manifest); !st) {
    return fail(fmt::format("decode app.manifest.json: {}", st.error().Text()));
  }
  zb::Result<std::map<std::string, std::string>> sources = project.CollectGoSourceFiles(app_folder);
  if (!sources) return fail(fmt::format("collect source files: {}", sources.error().Text()));

  const std::string key =
      GeneratedManifestKey(wp->project_id, wp->app_dir, wp->root.InWorktree ? wp->root.WorktreeRoot : "");
  state::GeneratedManifest stored;
  bool found = false;
  {
    std::lock_guard lk(registry_.Mu());
    if (auto it = generated_.find(key); it != generated_.end()) {
      stored = it->second;
      found = true;
    }
  }

  wa::RefPtr host;
  std::optional<UnloadOnExit> unload;
  if (in.Manifest.Runtime == kNativeRuntime) {
    host = ctx->LookupService(lifecycle::kServicePluginHost);
    if (!host) return fail("pluginhost service not available");
    unload.emplace(ctx, host);
    domain::NativeBuildReq build;
    build.ProjectID = wp->project_id;
    build.AppID = in.Manifest.ID;
    build.AppDir = wp->app_dir;
    build.SourceRoot = wp->root.Root;
    zb::Result<zarvo::schema::Any> built = lifecycle::CallAs(ctx, host, kCallNativeBuild, build, lifecycle::kRoleAdmin);
    std::optional<domain::NativeBuildResp> resp;
    if (!built) {
      in.Build.Diagnostic = built.error().Text();
    } else if (resp = lifecycle::ReplyAs<domain::NativeBuildResp>(*built); !resp) {
      in.Build.Diagnostic = fmt::format("unexpected native_build response type {}", built->TypeName());
    } else {
      in.Build = resp->Result;
    }
    if (in.Build.Success) {
      zb::Result<std::vector<std::string>> listed = ListPluginCallables(ctx, host, in.Manifest.ID);
      if (listed && !listed->empty()) {
        in.RegisteredCallables = std::move(*listed);
        in.CoverageError = StaleRegistryDiagnostic(in.Manifest.ID, in.Build.ArtifactHash);
      } else if (zb::Result<domain::AppManifest> expanded = registry_.LoadAuthManifest(in.Manifest); !expanded) {
        in.CoverageError = fmt::format("bundle permission expansion failed: {}", expanded.error().Text());
      } else {
        domain::PluginArtifactLoadReq load;
        load.Manifest = std::move(*expanded);
        load.Abi = resp->Abi;
        load.ArtifactPath = in.Build.ArtifactPath;
        load.ArtifactHash = in.Build.ArtifactHash;
        zb::Result<zarvo::schema::Any> loaded =
            lifecycle::CallAs(ctx, host, lifecycle::kCallArtifactLoad, load, lifecycle::kRoleAdmin);
        std::optional<domain::PluginArtifactLoadResp> lr;
        if (!loaded) {
          in.CoverageError = loaded.error().Text();
        } else if (lr = lifecycle::ReplyAs<domain::PluginArtifactLoadResp>(*loaded); !lr) {
          in.CoverageError = fmt::format("unexpected artifact_load response type {}", loaded->TypeName());
        } else if (lr->Status.State == kStateRestartPending) {
          in.CoverageError = fmt::format(
              "stale running artifact: {} is already running an older artifact; the new build is staged for the "
              "next host restart (restart_pending)",
              zb::Quote(in.Manifest.ID));
        } else {
          if (!lr->PluginID.empty()) unload->Arm(lr->PluginID);
          zb::Result<std::vector<std::string>> again = ListPluginCallables(ctx, host, in.Manifest.ID);
          if (!again) {
            in.CoverageError = fmt::format("post-load callable listing failed: {}", again.error().Text());
          } else {
            in.RegisteredCallables = std::move(*again);
          }
        }
      }
    }
  }

  in.SourceFiles = std::move(*sources);
  in.AppDefText = def->text;
  in.CurrentAppDefHash = def->hash;
  in.RecordedSnapshots = StoredSnapshots(stored);
  in.Generated = std::move(stored);
  in.HasGenerated = found;
  std::tie(in.VendorStamp, in.HostSDKDigest) = CollectVendorGateInputs(wp->root.Root, app_folder);
  in.FrontendFiles = CollectFrontendGateInputs(app_folder);
  std::tie(in.CurrentSnapshots, in.DriftError) = ComputeBundleDrift(def->text, BundleDepsSnapshot());

  const GateReport report = RunAllGates(in);
  domain::AppManagerDevGateResp out;
  out.Passed = report.Passed;
  for (const GateResult& r : report.Results) out.Results.push_back(ToDomain(r));
  return out;  // the measurement's plug-in is unloaded as `unload` goes
}

}  // namespace quillnest::appmanager::devloop
