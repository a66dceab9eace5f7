// The application container seen as the gateway's AppHost.
#include <utility>

#include "wendrel/app/app.h"
#include "wendrel/gateway/server.h"
#include "wendrel/schema/manifest.h"

namespace wendrel::gateway {

namespace zb = zarvo::base;

namespace {

// Presents an app::App as an AppHost, so that holders of the interface reach the container through
// virtual calls. Every override hands its arguments to the App method of the same name and returns
// that method's result unchanged. Nothing is checked, locked or cached on the way, so results,
// failures and thread rules are the App's own.
class ContainerHost final : public AppHost {
 public:
  explicit ContainerHost(app::App& app) : app_(app) {}

  zb::Status DestroyGatewaySession(const actor::RefPtr& session) override {
    return app_.DestroyGatewaySession(session);
  }
  zb::Result<schema::WendrelManifest> ExportWendrelManifest(std::string_view role) override {
    return app_.ExportWendrelManifest(role);
  }
  std::vector<actor::FailedActor> FailedActors() const override { return app_.FailedActors(); }
  actor::HandlerTablePtr HandlerTableFor(const actor::RefPtr& ref) const override { return app_.HandlerTableFor(ref); }
  concurrency::Signal StartDoneFor(const actor::RefPtr& ref) const override { return app_.StartDoneFor(ref); }
  actor::CallPtr InvokeAsCaller(const actor::RefPtr& caller, const actor::RefPtr& target, std::string_view call_id,
                                const zarvo::schema::Any& payload,
                                const std::vector<message::Headers>& headers) override {
    return app_.InvokeAsCaller(caller, target, call_id, payload, headers);
  }
  actor::RefPtr LookupService(std::string_view name) override { return app_.LookupService(name); }
  std::string ManifestJSON() const override { return app_.ManifestJSON(); }
  std::string Namespace() const override { return app_.Namespace(); }
  std::shared_ptr<service::PolicyStore> PolicyStore() const override { return app_.PolicyStore(); }
  std::shared_ptr<schema::Set> Schemas() const override { return app_.Schemas(); }
  actor::RefPtr Self() const override { return app_.Self(); }
  zb::Result<actor::RefPtr> SpawnGatewaySession(std::string_view name) override {
    return app_.SpawnGatewaySession(name);
  }
  void SpawnGatewaySessionAsync(std::string_view name, std::function<void(zb::Result<actor::RefPtr>)> ready) override {
    // The callback arrived by value, so moving it on spares a copy of whatever it captured.
    app_.SpawnGatewaySessionAsync(name, std::move(ready));
  }
  std::shared_ptr<tree::Tree> Tree() const override { return app_.Tree(); }

 private:
  // Not owned: the App must outlive every pointer to this host, since a later call would go
  // through a dangling reference.
  app::App& app_;
};

}  // namespace

// The returned pointer shares ownership of the adapter alone; dropping the last copy leaves the
// App as it was.
std::shared_ptr<AppHost> NewAppHost(app::App& app) { return std::make_shared<ContainerHost>(app); }

}  // namespace wendrel::gateway
