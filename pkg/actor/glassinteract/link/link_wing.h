// The glasses link's link wing: how a pair of glasses joins and leaves.
// The bootstrap hands a session id and a short-lived glasses token to a
// holder of the key or an administrator who signs in (it creates no
// session: its first claim does); the claim makes the session live (fresh,
// reconnected or replacing another) and shows the current frame; the
// connection check takes a silent session offline after its grace.
//
// Guarantees:
//   - a stored online session is active again after a start, and goes
//     offline 30 s later unless the glasses claim it; a stored offline one
//     is dropped while its generation counter continues;
//   - a replaced or offline session's inbox is cleared.
//
// Thread safety: claims run on the owner lane; the bootstrap, the state
// query and the connection check are stateless. The wing keeps no state of
// its own.
#pragma once

#include <string_view>

#include "pkg/actor/glassinteract/session/session.h"
#include "pkg/domain/gen/glass.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::glassinteract {

class GlassCore;     // pkg/actor/glassinteract/core/glass_core.h
class DeliveryWing;  // pkg/actor/glassinteract/delivery/delivery_wing.h

class LinkWing {
 public:
  LinkWing(GlassCore& core, DeliveryWing& delivery) : core_(core), delivery_(delivery) {}

  // The handlers of "bootstrap", "session_claim", "session_get_state" and
  // "check_connection"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // Schedules the connection check at the session's next deadline, if any.
  void ScheduleCheck(const wendrel::actor::PureContextPtr& ctx);

 private:
  // Hands out a session id and a glasses token to a holder of the key or
  // an administrator; creates no session (its first claim does).
  zarvo::base::Result<domain::GlassBootstrapResp> HandleBootstrap(const wendrel::actor::PureContextPtr& ctx,
                                                                  const domain::GlassBootstrapReq& req) const;
  zarvo::base::Result<domain::GlassSessionClaimResp> HandleClaim(const wendrel::actor::ContextPtr& ctx,
                                                                 const domain::GlassSessionClaimReq& req);
  domain::GlassGetStateResp HandleGetState() const;
  void HandleCheckConnection(const wendrel::actor::PureContextPtr& ctx);
  void EmitLifecycle(const wendrel::actor::PureContextPtr& ctx, std::string_view event_kind, std::string_view kind,
                     const session::SessionDurable& s, std::string_view reason, zarvo::base::Time at);

  GlassCore& core_;
  DeliveryWing& delivery_;
};

}  // namespace quillnest::glassinteract
