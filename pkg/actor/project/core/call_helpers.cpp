// The project's shared call helpers (see call_helpers.h).
#include "pkg/actor/project/core/call_helpers.h"

#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::project {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

// The timeout runs on the actor's own clock when it has one, so a substituted clock also drives
// the limit. `ctx` must not be null.
std::pair<wc::ContextPtr, wc::CancelFunc> LimitedContextWithRelease(const wa::PureContextPtr& ctx, wc::Duration limit) {
  wa::ClockPtr clock = ctx->Clock();
  return clock ? wc::WithTimeout(ctx->Lifecycle(), limit, *clock) : wc::WithTimeout(ctx->Lifecycle(), limit);
}

// Drops the cancel function, so callers that need to end the context early must use
// LimitedContextWithRelease.
wc::ContextPtr LimitedContext(const wa::PureContextPtr& ctx, wc::Duration limit) {
  return LimitedContextWithRelease(ctx, limit).first;
}

std::string SelfActorID(const wa::PureContextPtr& ctx) {
  wa::RefPtr self = ctx->Self();
  return self ? self->ID().String() : std::string();
}

}  // namespace quillnest::project
