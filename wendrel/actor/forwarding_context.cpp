#include "wendrel/actor/forwarding_context.h"

#include <utility>

#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/props.h"

namespace wendrel::actor {

using zarvo::base::Result;
using zarvo::base::Status;
using zarvo::schema::Any;

Status ForwardingContext::After(concurrency::Duration delay, std::string_view call_id, const Any& payload) {
  return inner_->After(delay, call_id, payload);
}
Status ForwardingContext::AttachComponent(std::string_view name, std::uint64_t schema_id, const Any& value,
                                          const RegisterOptions& options) {
  return inner_->AttachComponent(name, schema_id, value, options);
}
std::string ForwardingContext::CallID() { return inner_->CallID(); }
RefPtr ForwardingContext::Caller() { return inner_->Caller(); }
std::vector<RefPtr> ForwardingContext::Children() { return inner_->Children(); }
ClockPtr ForwardingContext::Clock() { return inner_->Clock(); }
CodecPtr ForwardingContext::Codec() { return inner_->Codec(); }
Status ForwardingContext::Destroy(const RefPtr& target) { return inner_->Destroy(target); }
concurrency::Signal ForwardingContext::Done() { return inner_->Done(); }
Status ForwardingContext::EmitEvent(std::string_view kind, const Any& payload) {
  return inner_->EmitEvent(kind, payload);
}
int ForwardingContext::EventSubscriberCount(std::string_view kind) { return inner_->EventSubscriberCount(kind); }
bool ForwardingContext::HasEventSubscribers(std::string_view kind) { return inner_->HasEventSubscribers(kind); }
bool ForwardingContext::HasEventReceivers(std::string_view kind) { return inner_->HasEventReceivers(kind); }
id::Identity ForwardingContext::Identity() { return inner_->Identity(); }
concurrency::ContextPtr ForwardingContext::Lifecycle() { return inner_->Lifecycle(); }
LoggerPtr ForwardingContext::Logger() { return inner_->Logger(); }
RefPtr ForwardingContext::LookupID(const id::ActorID& id) { return inner_->LookupID(id); }
Status ForwardingContext::MarkFailed(const zarvo::base::Error& cause, const OwnedTargets& owns) {
  return inner_->MarkFailed(cause, owns);
}
RefPtr ForwardingContext::LookupService(std::string_view name) { return inner_->LookupService(name); }
std::string ForwardingContext::Namespace() { return inner_->Namespace(); }
id::ActorID ForwardingContext::NewID() { return inner_->NewID(); }
RefPtr ForwardingContext::Parent() { return inner_->Parent(); }
PlannerPtr ForwardingContext::Planner() { return inner_->Planner(); }
Status ForwardingContext::Register(std::string_view call_id, Handler handler, const RegisterOptions& options) {
  return inner_->Register(call_id, std::move(handler), options);
}
DomainHandle ForwardingContext::RegisterDomain(std::string_view name) { return inner_->RegisterDomain(name); }
Status ForwardingContext::RegisterEventKind(std::string_view kind, const Any& example, const RegisterOptions& options) {
  return inner_->RegisterEventKind(kind, example, options);
}
Status ForwardingContext::RegisterLoop(std::string_view name, HandlerMode mode) {
  return inner_->RegisterLoop(name, mode);
}
Status ForwardingContext::RegisterSizedLoop(std::string_view name, HandlerMode mode, std::size_t queue_size) {
  return inner_->RegisterSizedLoop(name, mode, queue_size);
}
Status ForwardingContext::RegisterScript(std::string_view call_id, std::string_view source, HandlerMode mode,
                                         const RegisterOptions& options) {
  return inner_->RegisterScript(call_id, source, mode, options);
}
Status ForwardingContext::RegisterTimer(std::string_view call_id, const RegisterOptions& options) {
  return inner_->RegisterTimer(call_id, options);
}
RegistryPtr ForwardingContext::Resources() { return inner_->Resources(); }
RefPtr ForwardingContext::Root() { return inner_->Root(); }
ReaderPtr ForwardingContext::Schemas() { return inner_->Schemas(); }
RefPtr ForwardingContext::Self() { return inner_->Self(); }
Result<RefPtr> ForwardingContext::Spawn(const Props& props, std::string_view name) {
  return inner_->Spawn(props, name);
}
Status ForwardingContext::Stop(const RefPtr& target) { return inner_->Stop(target); }
Result<concurrency::CancelFunc> ForwardingContext::SubscribeEventKind(std::string_view kind, EventCallback callback) {
  return inner_->SubscribeEventKind(kind, std::move(callback));
}
void ForwardingContext::Unwatch(const RefPtr& target) { inner_->Unwatch(target); }
Status ForwardingContext::Watch(const RefPtr& target, std::vector<WatchKind> kinds) {
  return inner_->Watch(target, std::move(kinds));
}

}  // namespace wendrel::actor
