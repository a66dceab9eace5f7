// The toast service: the queue of short notices every window shows as an
// overlay, published as the global service "toast".
//
// Back-end services queue a card with "toast.show" and take it away with
// "toast.dismiss"; a window hydrates from "toast.state", then follows the
// three events. A click on a card's button ("toast.action") is only
// re-broadcast as "toast.action_triggered": the service never makes the
// call the button names, and the window turns it into a form the user
// submits herself.
//
// Guarantees:
//   - at most 20 cards after every "toast.show"; the oldest go first, each
//     announced by "toast.card_removed" after the new card's
//     "toast.card_added";
//   - a card's Source names who queued it, as the runtime reports the
//     caller; a Source in the request is never taken, so a notice cannot
//     pretend to come from another service;
//   - a failed call leaves the queue unchanged; a failed emit never fails a
//     call;
//   - nothing is stored: after a start the queue is empty.
//
// Concurrency: show, dismiss and action are stateful, one at a time on the
// owner lane; state is stateless and runs beside them. `mu_` guards the
// queue; events are emitted after it is released.
#pragma once

#include <mutex>
#include <vector>

#include "pkg/actor/toast/api.h"
#include "pkg/domain/gen/toast.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::toast {

// The queue's bound.
inline constexpr std::size_t kMaxCards = 20;

class Actor final : public wendrel::actor::Host {
 public:
  Actor();
  ~Actor() override;

  std::string Type() const override { return "toast"; }
  // Registers the four calls, the three event kinds and the service.
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;

 private:
  zarvo::base::Result<domain::ToastShowResp> HandleShow(const wendrel::actor::ContextPtr& ctx,
                                                        const domain::ToastShowReq& req);
  zarvo::base::Result<domain::ToastDismissResp> HandleDismiss(const wendrel::actor::ContextPtr& ctx,
                                                              const domain::ToastDismissReq& req);
  zarvo::base::Result<domain::ToastStateResp> HandleState(const wendrel::actor::PureContextPtr& ctx);
  zarvo::base::Result<domain::ToastActionResp> HandleAction(const wendrel::actor::ContextPtr& ctx,
                                                            const domain::ToastActionReq& req);

  std::mutex mu_;
  std::vector<domain::ToastCard> cards_;  // guarded by mu_; oldest first
};

// Builds a new actor (the actor set's factory).
std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::toast
