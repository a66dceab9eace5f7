// Binding scheduled cards to the agent: the scheduler mode is mounted with
// the first binding and unmounted when the last one goes; each change is
// saved with the agent's document and pushed to the workspace at once. A
// change the store refuses to save is taken back (the list and the mode)
// and fails its call. Both calls run on the owner queue, the only place the
// list changes.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/core_calls.h"
#include "pkg/actor/agent/core/refused_save.h"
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
      components::Components& mounted = core_.Mounted();
      const components::Components::Before before = mounted.Remember();
      if (!mounted.CardRefEnabled(components::kSchedulerModeCard)) {
        std::set<std::string> visited;
        std::optional<zb::Error> refused;
        zb::Result<domain::AgentComponentMount> mount =
            mounted.MountInternal(ctx, components::kSchedulerModeCard, true, 0, kUserScope, visited, refused);
        if (refused) return zb::Fail(mounted.TakeBack(ctx, before, mounted.Revision(), kPrefixSchedulerBind, *refused));
        if (!mount) {
          return zb::Fail(zb::Error::Wrap(fmt::format(kFmtMountSchedulerMode, mount.error().Text()), mount.error()));
        }
      }
      domain::AgentSchedulerBindResp resp;
      resp.ActiveScheduler = core_.Session().BindScheduler(req.SchedulerCardID, req.SchedulerName);
      if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
        RestoreSchedulerList(resp.ActiveScheduler, before.scheduler);
        return zb::Fail(mounted.TakeBack(ctx, before, mounted.Revision(), kPrefixSchedulerBind, saved.error()));
      }
      core_.NotifyWorkspaceStatus(ctx);
      return resp;
    };
  }
  if (call_id == kCallSchedulerUnbind) {
    return [this](wa::ContextPtr ctx,
                  domain::AgentSchedulerUnbindReq req) -> zb::Result<domain::AgentSchedulerUnbindResp> {
      if (req.SchedulerCardID.empty()) return zb::Fail(std::string(kErrUnbindCardRequired));
      components::Components& mounted = core_.Mounted();
      const components::Components::Before before = mounted.Remember();
      const bool now_empty = core_.Session().UnbindScheduler(req.SchedulerCardID).empty();
      if (now_empty && mounted.CardRefEnabled(components::kSchedulerModeCard)) {
        // A refused save of the unmount has put the mode back already; the
        // save below then fails the call.
        if (auto st = mounted.HandleUnmount(ctx, components::kSchedulerModeCard, false); !st) {
          ctx->Logger()->Error(kLogUnmountSchedulerModeFailed, {"error", st.error().Text()});
        }
      }
      domain::AgentSchedulerUnbindResp resp;
      resp.ActiveScheduler = core_.Session().Read(
          [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Raw().ActiveScheduler; });
      if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
        RestoreSchedulerList(resp.ActiveScheduler, before.scheduler);
        return zb::Fail(mounted.TakeBack(ctx, before, mounted.Revision(), kPrefixSchedulerUnbind, saved.error()));
      }
      core_.NotifyWorkspaceStatus(ctx);
      return resp;
    };
  }
  return {};
}

void CoreCalls::RestoreSchedulerList(const std::vector<domain::ActiveSchedulerEntry>& written,
                                     const std::vector<domain::ActiveSchedulerEntry>& before) {
  // Both calls run on the owner queue, so the list is still the one this
  // call wrote unless a mode's unmount cleared it meanwhile.
  core_.Session().TakeBackSchedulers(written, before);
}

}  // namespace quillnest::agent
