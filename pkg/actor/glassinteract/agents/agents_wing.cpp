// The agents wing: the agent poll every 5 s, its apply, and the idle frame's refresh after
// each poll and every 60 s while the display is idle.
#include "pkg/actor/glassinteract/agents/agents_wing.h"

#include <chrono>

#include "pkg/actor/glassinteract/core/call_support.h"
#include "pkg/actor/glassinteract/core/glass_core.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/panicprobe/safe_go.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::glassinteract {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

// Keeps two timer chains going and turns the workspace's agent list into idle frames. A poll tick
// arms its successor, then hands the fetch to a separate task, which sends the typed list back to
// the actor as an apply call. The apply updates the monitor in the shared core and redraws; the
// idle tick redraws from the same monitor without fetching. Both meet in one refresh, which
// publishes a frame only when the core accepts it.
constexpr std::chrono::seconds kPollEvery{5};
constexpr std::chrono::seconds kIdleEvery{60};
// Three times the poll period, and a tick does not wait for the previous fetch. A fetch begun at 0
// s can still be running when the ticks at 5 s and 10 s start theirs.
constexpr std::chrono::seconds kFetchLimit{15};
constexpr std::string_view kCallAgentListState = "workspace.agent_list_state";
constexpr std::string_view kFetchTask = "glass_agent_poll_fetch";

}  // namespace

// The returned handlers capture this, so the wing must outlive them. They report success whatever
// happens inside; failures are logged where they occur.
wa::Handler AgentsWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallIdleRenderTick) {
    return [this](const wa::PureContextPtr& c) -> zb::Status {
      HandleIdleRenderTick(c);
      return {};
    };
  }
  if (call_id == kCallAgentPollTick) {
    return [this](const wa::ContextPtr& c) -> zb::Status {
      HandleAgentPollTick(c);
      return {};
    };
  }
  if (call_id == kCallAgentPollApply) {
    return [this](const wa::ContextPtr& c, domain::WorkspaceAgentListState st) -> zb::Status {
      HandleAgentPollApply(c, st);
      return {};
    };
  }
  return {};
}

// Starts the chain: the first poll comes 5 s after this call, and each tick then arms the next. A
// second call would start a second chain beside the first.
void AgentsWing::SchedulePollTick(const wa::PureContextPtr& ctx) {
  if (zb::Status st = ctx->After(kPollEvery, kCallAgentPollTick, zs::Any()); !st) {
    ctx->Logger()->Error("glassinteract: schedule agent poll tick failed", {"err", st.error().Text()});
  }
}

void AgentsWing::ScheduleIdleTick(const wa::PureContextPtr& ctx) {
  if (zb::Status st = ctx->After(kIdleEvery, kCallIdleRenderTick, zs::Any()); !st) {
    ctx->Logger()->Error("glassinteract: schedule idle render tick failed", {"err", st.error().Text()});
  }
}

void AgentsWing::HandleAgentPollTick(const wa::ContextPtr& ctx) {
  // The rhythm holds whether or not the workspace answers.
  if (zb::Status st = ctx->After(kPollEvery, kCallAgentPollTick, zs::Any()); !st) {
    ctx->Logger()->Error("glassinteract: schedule agent poll tick failed", {"err", st.error().Text()});
    return;
  }
  const wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  const wa::PlannerPtr planner = ctx->Planner();
  // The next tick is already armed, so a missing service or planner costs one round and the lookup
  // is tried again 5 s later.
  if (!workspace || !planner) return;
  const wc::ContextPtr parent = core_.WorkContext(ctx);
  if (parent->Err()) return;
  // A slow workspace holds only this task, never the poll lane.
  core_.tasks_.Add();
  wa::PureContextPtr pure = ctx;
  // The task is counted before it starts. Counted inside, a stop waiting on the group could see
  // zero while the task was still about to run.
  panicprobe::SafeGo(pure, std::string(kFetchTask), [this, pure, workspace, planner, parent] {
    // The destructor lowers the count on every way out, including the early returns below.
    struct Done {
      wc::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{core_.tasks_};
    auto [deadline, release] = wc::WithTimeout(parent, kFetchLimit, *pure->Clock());
    zb::Result<zs::Any> answer = planner->Call(deadline, workspace, kCallAgentListState, zs::Any()).Await();
    release();
    if (!answer) {
      pure->Logger()->Warn("glassinteract: agent list poll failed", {"err", answer.error().Text()});
      return;
    }
    // The pointer refers into answer, so answer must stay alive until the list has been passed on.
    const domain::WorkspaceAgentListState* st = answer->Get<domain::WorkspaceAgentListState>();
    if (!st) {
      const std::string type = answer->Type() ? std::string(answer->TypeName()) : std::string("<nil>");
      pure->Logger()->Warn("glassinteract: agent list poll returned unexpected type", {"type", type});
      return;
    }
    // Sent without waiting for the apply; its answer is nothing.
    (void)planner->Call(pure->Lifecycle(), pure->Self(), kCallAgentPollApply, *st);
  });
}

void AgentsWing::HandleAgentPollApply(const wa::PureContextPtr& ctx, const domain::WorkspaceAgentListState& st) {
  // One reading of the clock serves both the monitor and the frame, so both work from the same
  // instant.
  const zb::Time now = core_.Now();
  core_.agent_mon_.Update(st.Version, st.Full, st.Items, now);
  IdleRefresh(ctx, now);
}

void AgentsWing::HandleIdleRenderTick(const wa::PureContextPtr& ctx) {
  IdleRefresh(ctx, core_.Now());
  ScheduleIdleTick(ctx);
}

void AgentsWing::IdleRefresh(const wa::PureContextPtr& ctx, zb::Time now) {
  const domain::GlassRenderFrame frame = core_.BuildIdleFrame(now);
  // A frame rendered meanwhile is kept.
  if (!core_.ReplaceIdleFrame(frame)) return;
  core_.debug_.Record(debug::kRender, debug::RenderDetail(frame), now);
  // SessionID and Generation keep their defaults, empty and 0, which tells an idle frame from one
  // rendered for a session.
  domain::GlassRenderEvent ev;
  ev.Frame = frame;
  ev.Timestamp = debug::Stamp(now);
  if (zb::Status st = ctx->EmitEvent(kEventRender, ev); !st) {
    ctx->Logger()->Error("glassinteract: emit idle render event", {"err", st.error().Text()});
  }
}

}  // namespace quillnest::glassinteract
