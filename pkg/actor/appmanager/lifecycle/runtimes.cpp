// Starting an app's runtime: a script app's child actor, under its
// recorded id when it has one, or a native app's route through the plug-in
// host, confirmed with the host when the app comes back at start.
#include <fmt/format.h>

#include "pkg/actor/appmanager/lifecycle/backend.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/lifecycle/errors.h"
#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/domain/gen/zarvoapp.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/ref.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// How long a fresh script child may take to load its package.
constexpr auto kScriptStartTimeout = std::chrono::seconds(30);

// A script child loads and checks its modules while it starts, after the
// spawn has returned; a package that fails there leaves a child that
// answers no call at all. Its state read is answered only once it has
// started, so one read tells a registration whether the app really runs.
zb::Status AwaitScriptStart(const wa::PureContextPtr& ctx, const wa::RefPtr& child) {
  auto [bounded, cancel] = wendrel::concurrency::WithTimeout(ctx->Lifecycle(), kScriptStartTimeout);
  zb::Result<zarvo::schema::Any> got =
      CallWithin(bounded, child, kCallZarvoAppState, domain::ZarvoAppStateReq{}, kRoleSystem);
  cancel();
  if (!got) return zb::Fail(got.error());
  return {};
}

}  // namespace

zb::Status Lifecycle::SpawnChild(const wa::PureContextPtr& ctx, const std::string& app_id, state::AppRecord record,
                                 bool fresh, bool in_start) {
  const std::string& runtime = record.Manifest.Runtime;
  if (runtime == state::kRuntimeNative) {
    bool verified = fresh;
    if (!fresh) {
      zb::Result<bool> v = VerifyNativeRestored(ctx, app_id, record);
      if (!v) return zb::Fail(v.error());
      verified = *v;
    }
    {
      std::lock_guard lk(registry_.Mu());
      Tables t = registry_.TablesLocked();
      // The stored record may carry what the verification committed (the
      // backend); the marker and the state go onto it.
      if (auto it = t.records.find(app_id); it != t.records.end() && !fresh) record = it->second;
      t.children.insert_or_assign(app_id, std::string(state::kNativeRuntimeMarker));
      if (verified) {
        record.State = state::kStateRunning;
        record.Error.clear();
      }
      record.ActorID = state::kNativeRuntimeMarker;
      t.records.insert_or_assign(app_id, record);
    }
    if (fresh) return PushNativeAssets(ctx, app_id, record.Assets);
    return {};
  }
  if (runtime != state::kRuntimeZarvo) {
    return zb::Fail(fmt::format(fmt::runtime(kErrUnsupportedRuntimeForApp), zb::Quote(runtime), zb::Quote(app_id)));
  }
  if (record.Manifest.ID.empty() || record.EntryModule.empty()) {
    return zb::Fail(fmt::format(fmt::runtime(kErrMissingManifestOrEntry), zb::Quote(app_id)));
  }
  ScriptApp app;
  app.Manifest = record.Manifest;
  app.EntryModule = record.EntryModule;
  app.Modules = record.Modules;
  app.Assets = record.Assets;
  app.SchemaDescriptors = record.SchemaDescriptors;
  for (const std::string& p : record.Manifest.Permissions) {
    if (!p.empty()) app.Capabilities.insert(p);
  }
  if (!script_apps_)
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrSpawn), zb::Quote(app_id), "no script app host")));
  const ScriptAppFactory factory = script_apps_;
  wa::Props props([factory, app] { return factory(app); });
  if (!record.ActorID.empty()) {
    zb::Result<wendrel::id::ActorID> recorded = wendrel::id::Parse(record.ActorID);
    if (!recorded) return zb::Fail(recorded.error());
    props = props.WithID(*recorded);
  }
  zb::Result<wa::RefPtr> child = ctx->Spawn(props, app_id);
  if (!child) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format(fmt::runtime(kErrSpawn), zb::Quote(app_id), child.error().Text()), child.error()));
  }
  // Only a registration waits: a restore spawns while the registry itself
  // starts, and its children start after it.
  if (fresh && !in_start) {
    if (zb::Status st = AwaitScriptStart(ctx, *child); !st) {
      (void)ctx->Destroy(*child);
      const std::string cause = "did not start: " + st.error().Text();
      return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(kErrSpawn), zb::Quote(app_id), cause), st.error()));
    }
  }
  const std::string child_id = (*child)->ID().String();
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    t.children.insert_or_assign(app_id, child_id);
    record.ActorID = child_id;
    t.records.insert_or_assign(app_id, record);
  }
  return {};
}

void Lifecycle::StopEarlierChild(const wa::PureContextPtr& ctx, const std::string& child_ref) {
  if (child_ref.empty() || child_ref == state::kNativeRuntimeMarker) return;
  zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(child_ref);
  if (!id) return;
  if (wa::RefPtr child = ctx->LookupID(*id)) (void)ctx->Destroy(child);
}

zb::Result<bool> Lifecycle::VerifyNativeRestored(const wa::PureContextPtr& ctx, const std::string& app_id,
                                                 const state::AppRecord& record) {
  if (record.ArtifactPath.empty() || !record.Abi) return false;
  wa::RefPtr host = ctx->LookupService(kServicePluginHost);
  if (!host) return false;
  std::string secret = record.SessionSecret;
  if (secret.empty()) {
    zb::Result<std::string> made = NewInstanceSecret();
    if (!made) return zb::Fail(made.error());
    secret = std::move(*made);
  }
  BackendLoadConfig config;
  config.HTTPAddr = kBackendHTTPAddr;
  config.SessionSecret = secret;
  config.StaticDir = ResolveBackendAppDir(app_id, record.ArtifactPath);
  zb::Result<std::string> data = AppDataDirFor(config.StaticDir, record.Manifest);
  if (!data) return zb::Fail(data.error());
  config.DataDir = std::move(*data);
  config.ProjectID = record.ProjectID;
  zb::Result<std::string> json = MarshalBackendLoadConfig(config);
  if (!json) return zb::Fail(json.error());

  domain::PluginArtifactLoadReq req;
  zb::Result<domain::AppManifest> expanded = registry_.LoadAuthManifest(record.Manifest);
  req.Manifest = expanded ? std::move(*expanded) : record.Manifest;
  req.Abi = *record.Abi;
  req.ArtifactPath = record.ArtifactPath;
  req.ArtifactHash = record.ArtifactHash;
  req.OnLoadConfig = zarvo::schema::Bytes(std::move(*json));
  zb::Result<zarvo::schema::Any> answer = CallAs(ctx, host, kCallArtifactLoad, req, kRoleAdmin);
  if (!answer) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format(fmt::runtime(kErrVerifyFailed), answer.error().Text()), answer.error()));
  }
  std::optional<domain::PluginArtifactLoadResp> resp = ReplyAs<domain::PluginArtifactLoadResp>(*answer);
  if (!resp || resp->PluginID != app_id) return zb::Fail(std::string(kErrVerifyInvalid));
  if (resp->Status.State == state::kStateRestartPending) return false;
  CommitBackend(ctx, app_id, secret, resp->HttpAddr);
  return true;
}

}  // namespace quillnest::appmanager::lifecycle
