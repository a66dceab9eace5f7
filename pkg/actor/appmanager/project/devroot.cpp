// Resolving a developer call's project and working folder.
#include "pkg/actor/appmanager/project/devroot.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/project/api.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using lifecycle::CallAs;
using lifecycle::ReplyAs;

namespace {

constexpr std::string_view kCallListAgents = "workspace.list_agents";
constexpr std::string_view kCallListProject = "workspace.list_project";
constexpr std::string_view kCallWorktreeBoundCheck = "project.worktree_bound_check";
constexpr std::size_t kHintEntries = 8;

constexpr std::string_view kFmtPassExplicitly =
    "project id required: pass ProjectID explicitly (non-agent callers have no bound project){}";
constexpr std::string_view kErrNoWorkspace =
    "project id required: workspace service not available to resolve the calling agent's project";
constexpr std::string_view kFmtResolveFailed = "project id required: resolving agent {} failed: {}{}";
constexpr std::string_view kErrUnexpectedList = "project id required: unexpected workspace.list_agents response";
constexpr std::string_view kFmtAgentNotFound = "project id required: agent {} not found in the workspace registry{}";
constexpr std::string_view kFmtAgentUnbound = "project id required: agent {} ({}) is not bound to a project{}";
constexpr std::string_view kFmtBoundCheckFailed = "worktree binding check failed: {}";
constexpr std::string_view kFmtBoundEmpty =
    "worktree binding check failed: bound worktree for agent {} reported an empty path";
constexpr std::string_view kFmtProjectInfo = "project.info: {}";
constexpr std::string_view kErrNoPackageRoot = "project has no package root";
constexpr std::string_view kErrUnexpectedRead = "unexpected project.read_base64 response";

std::string WithoutTrailingSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

zb::Result<std::string> ResolveDevProjectID(const wa::PureContextPtr& ctx, std::string_view project_id,
                                            std::string_view caller_agent_id) {
  const std::string_view trimmed = zb::TrimSpace(project_id);
  if (!trimmed.empty()) return std::string(trimmed);
  return CallerBoundProjectID(ctx, caller_agent_id);
}

zb::Result<std::string> CallerBoundProjectID(const wa::PureContextPtr& ctx, std::string_view caller_agent_id) {
  const std::string caller(zb::TrimSpace(caller_agent_id));
  if (caller.empty()) return zb::Fail(fmt::format(fmt::runtime(kFmtPassExplicitly), AvailableProjectsHint(ctx)));
  wa::RefPtr workspace = ctx->LookupService(lifecycle::kServiceWorkspace);
  if (!workspace) return zb::Fail(std::string(kErrNoWorkspace));
  zb::Result<zarvo::schema::Any> got =
      CallAs(ctx, workspace, kCallListAgents, domain::WorkspaceListAgentsReq{}, lifecycle::kRoleSystem);
  if (!got) {
    return zb::Fail(
        fmt::format(fmt::runtime(kFmtResolveFailed), caller, got.error().Text(), AvailableProjectsHint(ctx)));
  }
  std::optional<domain::AgentRefListResp> list = ReplyAs<domain::AgentRefListResp>(*got);
  if (!list) return zb::Fail(std::string(kErrUnexpectedList));
  for (const domain::AgentRef& a : list->Items) {
    if (a.ActorID != caller) continue;
    if (zb::TrimSpace(a.ProjectID).empty()) {
      return zb::Fail(fmt::format(fmt::runtime(kFmtAgentUnbound), a.DisplayName, caller, AvailableProjectsHint(ctx)));
    }
    return a.ProjectID;
  }
  return zb::Fail(fmt::format(fmt::runtime(kFmtAgentNotFound), caller, AvailableProjectsHint(ctx)));
}

std::string AvailableProjectsHint(const wa::PureContextPtr& ctx) {
  wa::RefPtr workspace = ctx->LookupService(lifecycle::kServiceWorkspace);
  if (!workspace) return {};
  zb::Result<zarvo::schema::Any> got =
      CallAs(ctx, workspace, kCallListProject, zarvo::schema::Any(), lifecycle::kRoleSystem);
  if (!got) return {};
  std::optional<domain::ProjectRefListResp> list = ReplyAs<domain::ProjectRefListResp>(*got);
  if (!list) return {};
  std::vector<std::string> entries;
  for (const domain::ProjectRef& p : list->Items) {
    if (!p.ActorID.empty()) entries.push_back(fmt::format("{} id={}", p.Name, p.ActorID));
  }
  if (entries.empty()) return {};
  std::sort(entries.begin(), entries.end());
  if (entries.size() > kHintEntries) {
    const std::size_t more = entries.size() - kHintEntries;
    entries.resize(kHintEntries);
    entries.push_back(fmt::format("... +{} more", more));
  }
  std::string out = "\navailable projects: ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += "; ";
    out += entries[i];
  }
  return out;
}

zb::Result<DevRoot> ResolveDevRoot(const wa::PureContextPtr& ctx, const wa::RefPtr& project,
                                   std::string_view caller_agent_id) {
  const std::string caller(zb::TrimSpace(caller_agent_id));
  if (!caller.empty()) {
    domain::ProjectWorktreeBoundCheckReq req;
    req.AgentActorID = caller;
    zb::Result<zarvo::schema::Any> got = CallAs(ctx, project, kCallWorktreeBoundCheck, req, lifecycle::kRoleSystem);
    if (!got) {
      return zb::Fail(
          zb::Error::Wrap(fmt::format(fmt::runtime(kFmtBoundCheckFailed), got.error().Text()), got.error()));
    }
    std::optional<domain::ProjectWorktreeBoundCheckResp> bound = ReplyAs<domain::ProjectWorktreeBoundCheckResp>(*got);
    if (bound && bound->Bound) {
      const std::string path = WithoutTrailingSlash(zb::TrimSpace(bound->WorktreePath));
      if (path.empty()) return zb::Fail(fmt::format(fmt::runtime(kFmtBoundEmpty), caller));
      return DevRoot{path, true, path};
    }
  }
  zb::Result<zarvo::schema::Any> got =
      CallAs(ctx, project, quillnest::project::kCallInfo, zarvo::schema::Any(), lifecycle::kRoleSystem);
  if (!got)
    return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(kFmtProjectInfo), got.error().Text()), got.error()));
  std::optional<domain::ProjectInfoResp> info = ReplyAs<domain::ProjectInfoResp>(*got);
  if (!info || info->Roots.empty() || info->Roots.front().Path.empty()) return zb::Fail(std::string(kErrNoPackageRoot));
  return DevRoot{WithoutTrailingSlash(info->Roots.front().Path), false, ""};
}

zb::Result<std::string> ReadProjectFile(const wa::PureContextPtr& ctx, const wa::RefPtr& project,
                                        const std::string& path) {
  domain::FileSystemReadBase64Req req;
  req.Path = path;
  zb::Result<zarvo::schema::Any> got =
      CallAs(ctx, project, quillnest::project::kCallReadBase64, req, lifecycle::kRoleSystem);
  if (!got) return zb::Fail(got.error());
  std::optional<domain::FileSystemReadBase64Resp> resp = ReplyAs<domain::FileSystemReadBase64Resp>(*got);
  if (!resp) return zb::Fail(std::string(kErrUnexpectedRead));
  std::optional<std::string> bytes = zb::Base64Decode(resp->Content);
  if (!bytes) return zb::Fail("illegal base64 data");
  return std::move(*bytes);
}

}  // namespace quillnest::appmanager::project
