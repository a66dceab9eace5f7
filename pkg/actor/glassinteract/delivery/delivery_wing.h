// The glasses link's delivery wing: the event inbox's calls and its
// delivery to the coordinator. Enqueue and completion (answered once their
// change is stored), the inbox's state, and the updater: a pass every 5 s
// while the glasses are online that keeps the inbox and hands at most one
// event to the coordinator when the coordinator is idle.
//
// Thread safety: enqueues and completions run on the owner lane, the
// updater's tick on "glass_updater", the inbox's state beside them. A pass
// for the owner lane runs on a guarded task of its own (the coordinator
// completes a delivered event on the owner lane, which must not be waiting
// on it meanwhile). `updater_armed_` is atomic; the rest is the core's.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/glassinteract/inbox/inbox.h"
#include "pkg/domain/gen/glass.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::glassinteract {

class GlassCore;  // pkg/actor/glassinteract/core/glass_core.h

class DeliveryWing {
 public:
  explicit DeliveryWing(GlassCore& core) : core_(core) {}

  // The handlers of "event_enqueue", "event_complete", "inbox_state" and
  // "updater_tick"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // Schedules the updater's tick unless one is pending.
  void ArmUpdater(const wendrel::actor::PureContextPtr& ctx);
  // One pass on a guarded task of its own, for the owner lane's calls.
  void UpdaterPassInBackground(const wendrel::actor::PureContextPtr& ctx);
  // Empties the inbox (the session ended or was replaced) and stores that.
  void ClearInbox(const wendrel::actor::PureContextPtr& ctx, std::string_view reason);

 private:
  zarvo::base::Result<domain::GlassEventEnqueueResp> HandleEventEnqueue(const wendrel::actor::ContextPtr& ctx,
                                                                        const domain::GlassEventEnqueueReq& req);
  zarvo::base::Result<domain::GlassEventCompleteResp> HandleEventComplete(const wendrel::actor::ContextPtr& ctx,
                                                                          const domain::GlassEventCompleteReq& req);
  zarvo::base::Status HandleUpdaterTick(const wendrel::actor::ContextPtr& ctx);
  // One pass: housekeeping, then at most one delivery while the glasses
  // are online and the coordinator is idle. Blocks its lane on the calls.
  // Fails, with the event as it was and nothing handed over, when the save
  // of the delivery's start fails.
  zarvo::base::Status UpdaterPass(const wendrel::actor::PureContextPtr& ctx);
  // Whether `coordinator` is free (neither running nor in a call); nullopt
  // when it could not be asked.
  std::optional<domain::GlassCoordinatorGate> CoordinatorGate(const wendrel::actor::PureContextPtr& ctx,
                                                              const wendrel::actor::PlannerPtr& planner,
                                                              const wendrel::actor::RefPtr& coordinator,
                                                              const wendrel::concurrency::ContextPtr& deadline);
  // Hands `event` to `coordinator`, the one the pass's gate asked.
  void DeliverEvent(const wendrel::actor::PureContextPtr& ctx, const wendrel::actor::PlannerPtr& planner,
                    const wendrel::actor::RefPtr& coordinator, const inbox::Event& event);
  void RecordDeliveryFailure(const wendrel::actor::PureContextPtr& ctx, const inbox::Event& event,
                             const std::string& failure, zarvo::base::Time at);
  void EmitInboxEvent(const wendrel::actor::PureContextPtr& ctx, std::string_view kind, const inbox::Event& event,
                      std::string_view what);

  GlassCore& core_;
  // Set while an updater self-call is pending, so at most one is.
  std::atomic<bool> updater_armed_{false};
};

}  // namespace quillnest::glassinteract
