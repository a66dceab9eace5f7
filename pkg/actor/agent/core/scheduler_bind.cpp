// Binding scheduled cards to the agent: the scheduler mode is mounted with
// the first binding and unmounted when the last one goes; each change is
// saved with the agent's document and pushed to the workspace at once.
// Both calls run on the owner queue, the only place the list changes.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/core_calls.h"
#include "pkg/domain/gen/agent_scheduler.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr std::string_view kCallSchedulerBind = "scheduler_bind";
constexpr std::string_view kCallSchedulerUnbind = "scheduler_unbind";
constexpr std::string_view kErrBindCardRequired = "agent.scheduler_bind: SchedulerCardId is required";
constexpr std::string_view kErrUnbindCardRequired = "agent.scheduler_unbind: SchedulerCardId is required";
constexpr std::string_view kFmtMountSchedulerMode = "agent.scheduler_bind: mount scheduler mode: {}";
constexpr std::string_view kLogUnmountSchedulerModeFailed = "agent.scheduler_unbind: unmount scheduler mode failed";
constexpr std::string_view kUserScope = "user";

}  // namespace

wa::Handler CoreCalls::SchedulerHandlerFor(std::string_view call_id) {
  if (call_id == kCallSchedulerBind) {
    return [this](wa::ContextPtr ctx, domain::AgentSchedulerBindReq req) -> zb::Result<domain::AgentSchedulerBindResp> {
      if (req.SchedulerCardID.empty()) return zb::Fail(std::string(kErrBindCardRequired));
      if (!core_.Mounted().CardRefEnabled(components::kSchedulerModeCard)) {
        std::set<std::string> visited;
        zb::Result<domain::AgentComponentMount> mounted =
            core_.Mounted().MountInternal(ctx, components::kSchedulerModeCard, true, 0, kUserScope, visited);
        if (!mounted) {
          return zb::Fail(zb::Error::Wrap(fmt::format(kFmtMountSchedulerMode, mounted.error().Text()), mounted.error()));
        }
      }
      domain::AgentSchedulerBindResp resp;
      {
        std::lock_guard lock(core_.Session().Mutex());
        std::vector<domain::ActiveSchedulerEntry>& list = core_.Session().Record().Raw().ActiveScheduler;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const domain::ActiveSchedulerEntry& e) { return e.SchedulerCardID == req.SchedulerCardID; });
        if (it != list.end()) {
          it->SchedulerName = req.SchedulerName;
        } else {
          list.push_back({req.SchedulerCardID, req.SchedulerName});
        }
        resp.ActiveScheduler = list;
      }
      (void)core_.SaveDocument(ctx);
      core_.NotifyWorkspaceStatus(ctx);
      return resp;
    };
  }
  if (call_id == kCallSchedulerUnbind) {
    return [this](wa::ContextPtr ctx,
                  domain::AgentSchedulerUnbindReq req) -> zb::Result<domain::AgentSchedulerUnbindResp> {
      if (req.SchedulerCardID.empty()) return zb::Fail(std::string(kErrUnbindCardRequired));
      bool now_empty = false;
      {
        std::lock_guard lock(core_.Session().Mutex());
        std::vector<domain::ActiveSchedulerEntry>& list = core_.Session().Record().Raw().ActiveScheduler;
        std::erase_if(list, [&](const domain::ActiveSchedulerEntry& e) { return e.SchedulerCardID == req.SchedulerCardID; });
        now_empty = list.empty();
      }
      if (now_empty && core_.Mounted().CardRefEnabled(components::kSchedulerModeCard)) {
        if (auto st = core_.Mounted().HandleUnmount(ctx, components::kSchedulerModeCard, false); !st) {
          ctx->Logger()->Error(kLogUnmountSchedulerModeFailed, {"error", st.error().Text()});
        }
      }
      domain::AgentSchedulerUnbindResp resp;
      {
        std::lock_guard lock(core_.Session().Mutex());
        resp.ActiveScheduler = core_.Session().Record().Raw().ActiveScheduler;
      }
      (void)core_.SaveDocument(ctx);
      core_.NotifyWorkspaceStatus(ctx);
      return resp;
    };
  }
  return {};
}

}  // namespace quillnest::agent
