// A Context that passes every operation on to another context. A context
// that differs from the one it wraps in a few operations (a phase that
// refuses registrations, a call that knows its caller, a turn with its own
// lifecycle) derives from it and overrides only those. Overrides do not
// repeat the interface's default arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/context.h"

namespace wendrel::actor {

class ForwardingContext : public Context {
 public:
  // `inner` must not be null.
  explicit ForwardingContext(ContextPtr inner) : inner_(std::move(inner)) {}

  const ContextPtr& Inner() const { return inner_; }

  zarvo::base::Status After(concurrency::Duration delay, std::string_view call_id,
                            const zarvo::schema::Any& payload) override;
  zarvo::base::Status AttachComponent(std::string_view name, std::uint64_t schema_id, const zarvo::schema::Any& value,
                                      const RegisterOptions& options) override;
  std::string CallID() override;
  RefPtr Caller() override;
  std::vector<RefPtr> Children() override;
  ClockPtr Clock() override;
  CodecPtr Codec() override;
  zarvo::base::Status Destroy(const RefPtr& target) override;
  concurrency::Signal Done() override;
  zarvo::base::Status EmitEvent(std::string_view kind, const zarvo::schema::Any& payload) override;
  int EventSubscriberCount(std::string_view kind) override;
  bool HasEventSubscribers(std::string_view kind) override;
  bool HasEventReceivers(std::string_view kind) override;
  id::Identity Identity() override;
  concurrency::ContextPtr Lifecycle() override;
  LoggerPtr Logger() override;
  RefPtr LookupID(const id::ActorID& id) override;
  using Context::MarkFailed;
  zarvo::base::Status MarkFailed(const zarvo::base::Error& cause, const OwnedTargets& owns) override;
  RefPtr LookupService(std::string_view name) override;
  std::string Namespace() override;
  id::ActorID NewID() override;
  RefPtr Parent() override;
  PlannerPtr Planner() override;
  zarvo::base::Status Register(std::string_view call_id, Handler handler, const RegisterOptions& options) override;
  DomainHandle RegisterDomain(std::string_view name) override;
  zarvo::base::Status RegisterEventKind(std::string_view kind, const zarvo::schema::Any& example,
                                        const RegisterOptions& options) override;
  zarvo::base::Status RegisterLoop(std::string_view name, HandlerMode mode) override;
  zarvo::base::Status RegisterSizedLoop(std::string_view name, HandlerMode mode, std::size_t queue_size) override;
  zarvo::base::Status RegisterScript(std::string_view call_id, std::string_view source, HandlerMode mode,
                                     const RegisterOptions& options) override;
  zarvo::base::Status RegisterTimer(std::string_view call_id, const RegisterOptions& options) override;
  RegistryPtr Resources() override;
  RefPtr Root() override;
  ReaderPtr Schemas() override;
  RefPtr Self() override;
  zarvo::base::Result<RefPtr> Spawn(const Props& props, std::string_view name) override;
  zarvo::base::Status Stop(const RefPtr& target) override;
  zarvo::base::Result<concurrency::CancelFunc> SubscribeEventKind(std::string_view kind,
                                                                  EventCallback callback) override;
  void Unwatch(const RefPtr& target) override;
  zarvo::base::Status Watch(const RefPtr& target, std::vector<WatchKind> kinds) override;

 private:
  ContextPtr inner_;
};

}  // namespace wendrel::actor
