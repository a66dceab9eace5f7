// A plug-in host for the removal and reload tests, its answers scripted:
// unloads it refuses, prepare and commit replies for another plug-in, a
// commit it refuses, staged loads. Every call it hears is noted as a line.
// Beside it, a store whose writes can be made to fail, and the real
// script app actor for script apps.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/appmanager/testing/harness.h"
#include "pkg/actor/zarvoapp/zarvoapp.h"
#include "pkg/domain/gen/appmanager_plugin.h"
#include "pkg/domain/gen/pluginhost_proxy.h"

namespace quillnest::appmanager::harness {

struct ReloadHostScript {
  std::mutex mu;
  std::vector<std::string> lines;                                // guarded by mu
  int unload_failures = 0;                                       // guarded by mu
  bool prepare_fails = false;                                    // guarded by mu
  std::string prepare_plugin;                                    // guarded by mu; the prepare reply's id when not empty
  std::string prepare_state = "active";                          // guarded by mu
  bool commit_fails = false;                                     // guarded by mu
  std::string commit_plugin;                                     // guarded by mu; the commit reply's id when not empty
  std::string commit_addr;                                       // guarded by mu
  std::string load_state = "running";                            // guarded by mu
  std::vector<domain::PluginArtifactLoadReq> loads;              // guarded by mu
  std::vector<domain::PluginArtifactReloadPrepareReq> prepares;  // guarded by mu

  void Add(std::string l) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(l));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  // The lines that begin with one of the host's call words ("unload",
  // "prepare" ...), proxy and event lines left out.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (std::string& l : Lines()) {
      if (!l.starts_with("attach") && !l.starts_with("detach") && !l.starts_with("event")) out.push_back(std::move(l));
    }
    return out;
  }
};

class ReloadHost final : public wa::Host {
 public:
  ReloadHost(std::shared_ptr<ReloadHostScript> script, std::function<zb::Status(const wa::ContextPtr&)> then)
      : script_(std::move(script)), then_(std::move(then)) {}
  std::string Type() const override { return "pluginhost"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    auto s = script_;
    wt::MustRegister(ctx, "pluginhost.artifact_unload",
                     [s](const wa::PureContextPtr&,
                         domain::PluginArtifactUnloadReq r) -> zb::Result<domain::PluginArtifactUnloadResp> {
                       std::lock_guard lk(s->mu);
                       s->lines.push_back("unload " + r.PluginID);
                       if (s->unload_failures > 0) {
                         --s->unload_failures;
                         return zb::Fail("host refused the unload");
                       }
                       return domain::PluginArtifactUnloadResp{.Removed = 1};
                     });
    wt::MustRegister(
        ctx, "pluginhost.artifact_load",
        [s](const wa::PureContextPtr&, domain::PluginArtifactLoadReq r) -> zb::Result<domain::PluginArtifactLoadResp> {
          std::lock_guard lk(s->mu);
          s->lines.push_back("load " + r.Manifest.ID);
          s->loads.push_back(r);
          domain::PluginArtifactLoadResp resp;
          resp.PluginID = r.Manifest.ID;
          resp.Status.State = s->load_state;
          return resp;
        });
    wt::MustRegister(ctx, "pluginhost.assets_put", [s](const wa::PureContextPtr&, domain::PluginAssetsPutReq r) {
      s->Add("assets " + r.PluginID);
      return domain::PluginAssetsPutResp{};
    });
    wt::MustRegister(
        ctx, "pluginhost.artifact_reload_prepare",
        [s](const wa::PureContextPtr&,
            domain::PluginArtifactReloadPrepareReq r) -> zb::Result<domain::PluginArtifactReloadPrepareResp> {
          std::lock_guard lk(s->mu);
          s->lines.push_back("prepare " + r.Manifest.ID);
          s->prepares.push_back(r);
          if (s->prepare_fails) return zb::Fail("plugin not loaded");
          domain::PluginArtifactReloadPrepareResp resp;
          resp.PluginID = s->prepare_plugin.empty() ? r.Manifest.ID : s->prepare_plugin;
          resp.Token = "tok-" + r.Manifest.ID;
          resp.ArtifactHash = r.ArtifactHash;
          resp.Status.ID = r.Manifest.ID;
          resp.Status.Runtime = "native";
          resp.Status.Version = r.Manifest.Version;
          resp.Status.State = s->prepare_state;
          return resp;
        });
    wt::MustRegister(
        ctx, "pluginhost.artifact_reload_commit",
        [s](const wa::PureContextPtr&,
            domain::PluginArtifactReloadCommitReq r) -> zb::Result<domain::PluginArtifactReloadCommitResp> {
          std::lock_guard lk(s->mu);
          s->lines.push_back("commit " + r.Token);
          if (s->commit_fails) return zb::Fail("swap refused");
          domain::PluginArtifactReloadCommitResp resp;
          const std::string id = r.Token.substr(4);
          resp.PluginID = s->commit_plugin.empty() ? id : s->commit_plugin;
          resp.HttpAddr = s->commit_addr;
          resp.Status.ID = id;
          resp.Status.State = "active";
          return resp;
        });
    wt::MustRegister(ctx, "pluginhost.artifact_reload_abort",
                     [s](const wa::PureContextPtr&, domain::PluginArtifactReloadAbortReq r) {
                       s->Add("abort " + r.Token);
                       return domain::PluginArtifactReloadAbortResp{};
                     });
    wt::MustRegister(ctx, "pluginhost.proxy_attach", [s](const wa::PureContextPtr&, domain::PluginProxyAttachReq r) {
      s->Add("attach " + r.PluginID + " " + r.Addr);
      return domain::PluginProxyAttachResp{};
    });
    wt::MustRegister(ctx, "pluginhost.proxy_detach", [s](const wa::PureContextPtr&, domain::PluginProxyDetachReq r) {
      s->Add("detach " + r.PluginID);
      return domain::PluginProxyDetachResp{};
    });
    wt::MustRegister(ctx, "pluginhost.event_deliver", [](const wa::PureContextPtr&, domain::PluginEventDeliverReq) {
      return domain::PluginArtifactUnloadResp{};
    });
    if (zb::Status st = ctx->RegisterDomain("pluginhost").Expose(); !st) return st;
    return then_(ctx);
  }

 private:
  std::shared_ptr<ReloadHostScript> script_;
  std::function<zb::Status(const wa::ContextPtr&)> then_;
};

// A store whose writes fail once a given number more have succeeded.
class FailingStore final : public persist::Persist, public persist::BasePather {
 public:
  explicit FailingStore(std::shared_ptr<persist::Persist> inner) : inner_(std::move(inner)) {}
  persist::Status Delete(std::string_view name) override { return inner_->Delete(name); }
  persist::Status Load(std::string_view name, persist::ValueRef target) override { return inner_->Load(name, target); }
  persist::Status Save(std::string_view name, persist::ConstValueRef value) override {
    if (int left = ok_left.load(); left >= 0) {
      if (left == 0) return zb::Fail("disk full");
      ok_left.store(left - 1);
    }
    return inner_->Save(name, value);
  }
  std::string BasePath() const override {
    auto* bp = persist::As<persist::BasePather>(inner_);
    return bp ? bp->BasePath() : std::string();
  }
  std::atomic<int> ok_left{-1};  // -1: never fail

 private:
  std::shared_ptr<persist::Persist> inner_;
};

// Script apps as the real script app actor on a store in the test folder.
inline lifecycle::ScriptAppFactory RealScriptApps(const persist::testing::TempDir& dir) {
  const std::string root = dir / "zarvoapp";
  return [root](const lifecycle::ScriptApp& app) -> wa::ActorPtr {
    zarvoapp::Options o;
    o.opened = persist::NewFSPersist(root);
    zarvoapp::AppSpec spec{app.Manifest, app.EntryModule,       app.Modules,
                           app.Assets,   app.SchemaDescriptors, app.Capabilities};
    return std::make_shared<zarvoapp::Actor>(std::move(spec), std::move(o));
  };
}

// A registry setup whose plug-in host is the scripted one above.
inline Registry::Setup WithReloadHost(const std::shared_ptr<ReloadHostScript>& script, Registry::Setup s = {}) {
  s.host = [script](std::function<zb::Status(const wa::ContextPtr&)> start_registry) {
    return std::make_shared<ReloadHost>(script, std::move(start_registry));
  };
  return s;
}

}  // namespace quillnest::appmanager::harness
