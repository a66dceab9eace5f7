// The cell host: what cells ask of the container (services, the tree, calls
// on an actor's behalf, delivery of envelopes, the end of the application),
// and the gateway's session actors.
#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/host.h"
#include "wendrel/app/app_impl.h"
#include "wendrel/app/system_msg.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/host.h"
#include "wendrel/message/held_value.h"

namespace wendrel::app {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// --- Delivery ---------------------------------------------------------------

zb::Status AppImpl::Deliver(const actor::RefPtr& target, actor::Envelope&& envelope) {
  const id::ActorID to = target ? target->ID() : id::ActorID();
  if (transport::ReceiverPtr recv = tp_->Lookup(to)) return (*recv)(std::move(envelope));
  if (const std::shared_ptr<Transport>& remote = cfg_.remote_transport) {
    if (const actor::SystemMsg* msg = envelope.System()) {
      zb::Result<std::string> body = EncodeSystemMsg(msg);
      if (!body) return zb::Fail(body.error());
      return remote->Send(SystemFrame(to, std::move(*body)));
    }
    if (envelope.Frame.To.IsZero()) envelope.Frame.To = to;
    // An answer that holds its value, and a request handed over for an
    // actor that turned out not to be here, leave with their bytes.
    message::MaterializeBody(envelope.Frame);
    EncodeHandedRequest(envelope);
    if (!envelope.EndsAnswer) return remote->Send(std::move(envelope.Frame));
    // The other runtime reads frames one by one: the reply, then the end.
    message::Frame end;
    end.From = envelope.Frame.From;
    end.To = envelope.Frame.To;
    end.Kind = message::FrameKind::kEnd;
    end.CorID = envelope.Frame.CorID;
    if (zb::Status st = remote->Send(std::move(envelope.Frame)); !st) return st;
    return remote->Send(std::move(end));
  }
  return zb::Fail(zb::Errorf("wendrel/app: deliver target {} not registered", to));
}

void AppImpl::EncodeHandedRequest(actor::Envelope& envelope) const {
  message::Frame& f = envelope.Frame;
  if (f.Kind != message::FrameKind::kCall || f.PayloadMode != message::PayloadMode::kValue || !f.Body.empty()) {
    return;
  }
  const zs::Any* value = envelope.Payload.As<zs::Any>();
  if (value == nullptr || value->IsNil()) return;
  EncodedPayload encoded = EncodePayload(*value, LookupCallRoute(f.CallID, f.To).meta, codec_.get());
  f.SchemaID = encoded.schema_id;
  f.PayloadMode = encoded.mode;
  f.Encoding = encoded.encoding;
  f.Body = std::move(encoded.body);
}

// The root cell has already stopped the failing subtree; one actor's failures
// never end the whole application.
void AppImpl::RootEscalated(const zb::Error& reason) {
  ProcessLog(fmt::format("wendrel/app: escalation reached the root: {}", reason.Text()));
}

// --- Services ---------------------------------------------------------------

actor::RefPtr AppImpl::LookupService(std::string_view name) {
  if (actor::RefPtr ref = svc_reg_->Lookup(name)) return ref;
  if (!cfg_.discovery_provider) return nullptr;
  for (const discovery::Instance& instance : cfg_.discovery_provider->Resolve(name)) {
    if (instance.RuntimeSlotID == cfg_.runtime_slot) {
      if (actor::RefPtr ref = svc_reg_->Lookup(name)) return ref;
      continue;
    }
    if (!instance.ActorID.IsZero() && cfg_.remote_transport) return RemoteRef(instance.ActorID);
  }
  return nullptr;
}

zb::Status AppImpl::ExposeService(const actor::RefPtr& owner, std::string_view name) {
  std::lock_guard lk(service_mu_);
  if (zb::Status st = svc_reg_->Register(name, owner); !st) return st;
  if (zb::Status st = tree_->RegisterGlobalService(owner, name, owner); !st) {
    svc_reg_->Unregister(name);
    return st;
  }
  return {};
}

void AppImpl::UnexposeService(const actor::RefPtr& owner, std::string_view name) {
  std::lock_guard lk(service_mu_);
  // Only the holder's own entry goes: an actor whose exposure was refused
  // must not withdraw the name from the actor that holds it.
  if (actor::RefPtr holder = svc_reg_->Lookup(name); holder && owner && holder->ID() == owner->ID()) {
    svc_reg_->Unregister(name);
  }
  tree_->UnregisterGlobalService(owner, name);
}

zb::Status AppImpl::ExposeScoped(const actor::RefPtr& owner, std::string_view name) {
  std::lock_guard lk(service_mu_);
  return tree_->RegisterScopedService(owner, name, owner);
}

void AppImpl::UnexposeScoped(const actor::RefPtr& owner, std::string_view name) {
  std::lock_guard lk(service_mu_);
  tree_->UnregisterScopedService(owner, name);
}

void AppImpl::UnexposeAllScoped(const actor::RefPtr& owner) {
  std::lock_guard lk(service_mu_);
  tree_->UnregisterAllScopedServices(owner);
}

// --- Gateway sessions -------------------------------------------------------

actor::Props AppImpl::GatewaySessionProps() {
  return actor::Props([] { return std::make_shared<actor::Host>(); });
}

zb::Result<actor::RefPtr> AppImpl::SpawnGatewaySession(std::string_view name) {
  return tree_->Spawn(root_ref_, GatewaySessionProps(), name);
}

zb::Status AppImpl::DestroyGatewaySession(const actor::RefPtr& session) {
  // The tree's terminator holds the container while it runs; when everyone
  // else has let go, that hold is the last and would free the tree in the
  // middle of Destroy. Hold the container until Destroy has returned.
  std::shared_ptr<AppImpl> keep = weak_from_this().lock();
  return tree_->Destroy(session);
}

// --- CellHost ---------------------------------------------------------------

// What every cell is given as its host: the container's services, tree,
// invocation and delivery. Holds the container weakly, so cells never keep
// it alive; once it is gone every operation fails or finds nothing.
class CellHost final : public internal::cell::DeliveryHost,
                       public internal::cell::ServiceHost,
                       public internal::cell::TreeHost,
                       public internal::cell::InvokeAsHost {
 public:
  explicit CellHost(std::weak_ptr<AppImpl> app) : app_(std::move(app)) {}

  zarvo::base::Status Deliver(const actor::RefPtr& target, actor::Envelope&& envelope) override;
  // AppImpl::Deliver encodes what it sends to another runtime, and sends
  // it a reply that ends its call as the reply and the end frame.
  bool TakesValues() const override { return true; }
  bool TakesEndingReplies() const override { return true; }
  void RootEscalated(const zarvo::base::Error& reason) override;

  zarvo::base::Status ExposeScoped(const actor::RefPtr& owner, std::string_view name) override;
  zarvo::base::Status ExposeService(const actor::RefPtr& owner, std::string_view name) override;
  actor::RefPtr LookupScopedService(const actor::RefPtr& from, std::string_view name) override;
  actor::RefPtr LookupService(std::string_view name) override;
  void UnexposeAllScoped(const actor::RefPtr& owner) override;
  void UnexposeScoped(const actor::RefPtr& owner, std::string_view name) override;
  void UnexposeService(const actor::RefPtr& owner, std::string_view name) override;

  std::optional<std::vector<actor::RefPtr>> Children(const actor::RefPtr& parent) override;
  zarvo::base::Status Destroy(const actor::RefPtr& target) override;
  actor::RefPtr LookupID(const id::ActorID& id) override;
  zarvo::base::Result<actor::RefPtr> Spawn(const actor::RefPtr& parent, const actor::Props& props,
                                           std::string_view name) override;
  zarvo::base::Status Stop(const actor::RefPtr& target) override;

  actor::CallPtr InvokeAs(const concurrency::ContextPtr& ctx, const actor::RefPtr& caller, const actor::RefPtr& target,
                          std::string_view call_id, const zarvo::schema::Any& payload,
                          const std::vector<message::Headers>& headers) override;
  actor::CallPtr InvokeTakingAs(const concurrency::ContextPtr& ctx, const actor::RefPtr& caller,
                                const actor::RefPtr& target, std::string_view call_id, zarvo::schema::Any&& payload,
                                const std::vector<message::Headers>& headers) override;

 private:
  const std::weak_ptr<AppImpl> app_;
};

std::shared_ptr<CellHost> NewCellHost(std::weak_ptr<AppImpl> app) { return std::make_shared<CellHost>(std::move(app)); }

internal::cell::CellHosts HostRolesOf(const std::shared_ptr<CellHost>& host) {
  return internal::cell::CellHosts::Of(host);
}

zb::Status CellHost::Deliver(const actor::RefPtr& target, actor::Envelope&& envelope) {
  std::shared_ptr<AppImpl> app = app_.lock();
  if (!app) return zb::Fail(transport::kErrClosed);
  return app->Deliver(target, std::move(envelope));
}

void CellHost::RootEscalated(const zb::Error& reason) {
  if (std::shared_ptr<AppImpl> app = app_.lock()) app->RootEscalated(reason);
}

zb::Status CellHost::ExposeScoped(const actor::RefPtr& owner, std::string_view name) {
  std::shared_ptr<AppImpl> app = app_.lock();
  if (!app) return zb::Fail(tree::kErrTargetUnknown);
  return app->ExposeScoped(owner, name);
}

zb::Status CellHost::ExposeService(const actor::RefPtr& owner, std::string_view name) {
  std::shared_ptr<AppImpl> app = app_.lock();
  if (!app) return zb::Fail(tree::kErrTargetUnknown);
  return app->ExposeService(owner, name);
}

actor::RefPtr CellHost::LookupScopedService(const actor::RefPtr& from, std::string_view name) {
  std::shared_ptr<AppImpl> app = app_.lock();
  return app ? app->tree_->LookupScopedService(from, name) : nullptr;
}

actor::RefPtr CellHost::LookupService(std::string_view name) {
  std::shared_ptr<AppImpl> app = app_.lock();
  return app ? app->LookupService(name) : nullptr;
}

void CellHost::UnexposeAllScoped(const actor::RefPtr& owner) {
  if (std::shared_ptr<AppImpl> app = app_.lock()) app->UnexposeAllScoped(owner);
}

void CellHost::UnexposeScoped(const actor::RefPtr& owner, std::string_view name) {
  if (std::shared_ptr<AppImpl> app = app_.lock()) app->UnexposeScoped(owner, name);
}

void CellHost::UnexposeService(const actor::RefPtr& owner, std::string_view name) {
  if (std::shared_ptr<AppImpl> app = app_.lock()) app->UnexposeService(owner, name);
}

std::optional<std::vector<actor::RefPtr>> CellHost::Children(const actor::RefPtr& parent) {
  std::shared_ptr<AppImpl> app = app_.lock();
  if (!app || !parent) return std::vector<actor::RefPtr>{};
  return app->tree_->Children(parent);
}

zb::Status CellHost::Destroy(const actor::RefPtr& target) {
  std::shared_ptr<AppImpl> app = app_.lock();
  if (!app) return zb::Fail(tree::kErrTargetUnknown);
  return app->tree_->Destroy(target);
}

actor::RefPtr CellHost::LookupID(const id::ActorID& id) {
  std::shared_ptr<AppImpl> app = app_.lock();
  return app ? app->tree_->LookupID(id) : nullptr;
}

zb::Result<actor::RefPtr> CellHost::Spawn(const actor::RefPtr& parent, const actor::Props& props,
                                          std::string_view name) {
  std::shared_ptr<AppImpl> app = app_.lock();
  if (!app) return zb::Fail(tree::kErrParentUnknown);
  zb::Result<actor::RefPtr> child = app->tree_->Spawn(parent, props, name);
  if (!child || !props.AwaitStart()) return child;
  if (zb::Status st = app->WaitForCellStart(*child); !st) {
    // The failed child leaves the tree, so that a later spawn under the
    // same fixed id is not refused as a duplicate. From a job of its own:
    // its end may wait on the spawner, which is still in this call.
    concurrency::Go([app, ref = *child] { (void)app->tree_->Destroy(ref); });
    return zb::Fail(st.error());
  }
  return child;
}

zb::Status CellHost::Stop(const actor::RefPtr& target) {
  std::shared_ptr<AppImpl> app = app_.lock();
  if (!app) return zb::Fail(tree::kErrTargetUnknown);
  return app->tree_->Stop(target);
}

actor::CallPtr CellHost::InvokeAs(const concurrency::ContextPtr& ctx, const actor::RefPtr& caller,
                                  const actor::RefPtr& target, std::string_view call_id, const zs::Any& payload,
                                  const std::vector<message::Headers>& headers) {
  std::shared_ptr<AppImpl> app = app_.lock();
  if (!app) return invoke::NewCall(std::string(invoke::kModeUnary), invoke::NewErrorStream(kErrTargetNotFound));
  return app->InvokeAs(ctx, caller, target, call_id, payload, headers);
}

actor::CallPtr CellHost::InvokeTakingAs(const concurrency::ContextPtr& ctx, const actor::RefPtr& caller,
                                        const actor::RefPtr& target, std::string_view call_id, zs::Any&& payload,
                                        const std::vector<message::Headers>& headers) {
  std::shared_ptr<AppImpl> app = app_.lock();
  if (!app) return invoke::NewCall(std::string(invoke::kModeUnary), invoke::NewErrorStream(kErrTargetNotFound));
  return app->InvokeAs(ctx, caller, target, call_id, std::move(payload), headers);
}

}  // namespace wendrel::app
