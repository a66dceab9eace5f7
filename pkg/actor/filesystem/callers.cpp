// Who a filesystem call is for, and what that caller reaches. The service
// decides by the caller's identity, whoever passed the call on:
//   - the program's own calls (no identity, or role "system") and an
//     administrator read anywhere;
//   - an agent reads and changes inside its own roots: its bound worktree
//     alone when it has one, else its project's roots, learnt from the
//     workspace and the project at the time of the call; a confirmation
//     its permission step stamped takes it further;
//   - a developer, operator or viewer reads inside the allowed roots (the
//     folders of the workspace's projects), and a developer or operator
//     changes files there too; a confirmation they send counts for nothing;
//   - a viewer and every role not known here change nothing, and an
//     unknown role reaches no root at all.
// Roots that cannot be learnt are no roots: every path lies outside them.
// A plug-in's calls follow their own confinement (roots.cpp).
#include <chrono>

#include <fmt/format.h>

#include "pkg/agentroots/agent_roots.h"
#include "pkg/actor/filesystem/service.h"
#include "pkg/actor/filesystem/vars/vars.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/policy/confirm.h"
#include "pkg/policy/roles.h"
#include "pkg/util/path.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::filesystem {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

wendrel::id::Identity CallerOf(const wa::PureContextPtr& ctx) {
  return ctx ? ctx->Identity() : wendrel::id::Identity{};
}

bool HasRole(const wendrel::id::Identity& who, std::string_view role) { return who.Role.Text() == role; }

// The program's own calls and an administrator's, which no root bounds.
bool Unbounded(const wendrel::id::Identity& who) {
  return who.IsZero() || HasRole(who, policy::kRoleSystem) || HasRole(who, policy::kRoleAdmin);
}

// The accounts whose reach is the workspace's projects.
bool IsAccount(const wendrel::id::Identity& who) {
  return HasRole(who, policy::kRoleDeveloper) || HasRole(who, policy::kRoleOperator) ||
         HasRole(who, policy::kRoleViewer);
}

// The roots as a refusal names them: each quoted, or "(none)".
std::string Shown(const std::vector<std::string>& roots) {
  std::string out;
  for (const std::string& r : roots) {
    if (r.empty()) continue;
    if (!out.empty()) out += ", ";
    out += zb::Quote(r);
  }
  return out.empty() ? std::string(msg::kNoRoots) : out;
}

}  // namespace

bool WithinAny(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& r : roots) {
    // Decided on disk: ".." and links that lead out of a root are out.
    if (!r.empty() && util::PathWithin(path, r)) return true;
  }
  return false;
}

std::vector<std::string> Actor::Service::CallerRoots(const wa::PureContextPtr& ctx) const {
  const wendrel::id::Identity who = CallerOf(ctx);
  if (HasRole(who, policy::kRoleAgent)) {
    Result<std::vector<std::string>> roots = agentroots::AgentRoots(ctx);
    if (roots) return std::move(*roots);
    if (log) log->Warn(msg::kLogAgentRootsUnknown, {"subject", who.Subject, "error", roots.error().Text()});
    return {};
  }
  if (Unbounded(who) || IsAccount(who)) return *AllowedRoots();
  return {};
}

std::optional<std::vector<std::string>> Actor::Service::ReadBounds(const wa::PureContextPtr& ctx, bool confirm) const {
  const wendrel::id::Identity who = CallerOf(ctx);
  if (Unbounded(who) || policy::ConfirmStands(who, confirm)) return std::nullopt;
  return CallerRoots(ctx);
}

Status Actor::Service::GuardRead(const wa::PureContextPtr& ctx, std::string_view call, const std::string& path,
                                 std::string_view shown, bool confirm) const {
  const std::optional<std::vector<std::string>> bounds = ReadBounds(ctx, confirm);
  if (!bounds || WithinAny(path, *bounds)) return {};
  return zb::Fail(OutsideCallerRoots(call, shown.empty() ? std::string_view(path) : shown, *bounds));
}

zb::Error Actor::Service::OutsideCallerRoots(std::string_view call, std::string_view shown,
                                             const std::vector<std::string>& roots) const {
  return zb::Error(fmt::format(fmt::runtime(msg::kOutsideCallerRoots), call, zb::Quote(shown), Shown(roots)));
}

Status Actor::Service::RefuseReadOnlyCaller(const wa::PureContextPtr& ctx, std::string_view call) const {
  const wendrel::id::Identity who = CallerOf(ctx);
  if (Unbounded(who) || HasRole(who, policy::kRoleAgent) || HasRole(who, policy::kRoleDeveloper) ||
      HasRole(who, policy::kRoleOperator)) {
    return {};
  }
  return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kRoleRefused), call, zb::Quote(who.Role.Text()))));
}

Status Actor::Service::GuardChangeReach(const wa::PureContextPtr& ctx, std::string_view call, const std::string& path,
                                        std::string_view shown, bool confirm) const {
  const wendrel::id::Identity who = CallerOf(ctx);
  if (who.IsZero() || policy::ConfirmStands(who, confirm)) return {};
  if (Unbounded(who)) {
    // An administrator, and the program's own actors, are asked to confirm
    // a change outside the allowed roots; while no root is known nothing
    // is asked.
    const std::shared_ptr<const std::vector<std::string>> roots = AllowedRoots();
    if (roots->empty() || WithinAny(path, *roots)) return {};
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kOutsideRoots), call, zb::Quote(shown))));
  }
  const std::vector<std::string> roots = CallerRoots(ctx);
  if (WithinAny(path, roots)) return {};
  return zb::Fail(OutsideCallerRoots(call, shown, roots));
}

}  // namespace quillnest::filesystem
