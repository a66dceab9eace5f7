// The glasses link's agents wing: which agents run and which finished
// lately, for the idle frame. The workspace's agent list is polled every
// 5 s and applied to the monitor; the idle frame is redrawn after each
// apply and every 60 s, only while the display is idle.
//
// Thread safety: the poll and its apply run on "glass_poll"; the fetch
// runs on a guarded task of its own, which the stop waits for, so a slow
// workspace never holds the poll lane. The idle tick is stateless. The wing
// keeps no state of its own.
#pragma once

#include <string_view>

#include "pkg/domain/gen/glass.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/time.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::domain {
struct WorkspaceAgentListState;  // pkg/domain/gen/workspace_part1.h
}  // namespace quillnest::domain

namespace quillnest::glassinteract {

class GlassCore;  // pkg/actor/glassinteract/core/glass_core.h

class AgentsWing {
 public:
  explicit AgentsWing(GlassCore& core) : core_(core) {}

  // The handlers of "agent_poll_tick", "agent_poll_apply" and
  // "idle_render_tick"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  void ScheduleIdleTick(const wendrel::actor::PureContextPtr& ctx);
  void SchedulePollTick(const wendrel::actor::PureContextPtr& ctx);

 private:
  void HandleAgentPollTick(const wendrel::actor::ContextPtr& ctx);
  void HandleAgentPollApply(const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceAgentListState& st);
  void HandleIdleRenderTick(const wendrel::actor::PureContextPtr& ctx);
  // Redraws the idle frame only while the display is idle.
  void IdleRefresh(const wendrel::actor::PureContextPtr& ctx, zarvo::base::Time now);

  GlassCore& core_;
};

}  // namespace quillnest::glassinteract
