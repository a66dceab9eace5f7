// The workspace's and the project's answers that tell an agent's roots.
#include "pkg/agentroots/agent_roots.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agentroots {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

template <class T>
using Result = zb::Result<T>;

namespace {

// One limit for the whole lookup: the up to four calls made by AgentRoots share a single deadline
// of 15 seconds and do not get 15 seconds each.
constexpr auto kLookupTimeout = std::chrono::seconds(15);
constexpr std::string_view kWorkspaceService = "workspace";
constexpr std::string_view kCallWorkspaceListProject = "workspace.list_project";
constexpr std::string_view kCallWorkspaceListAgents = "workspace.list_agents";
constexpr std::string_view kCallProjectWorktreeBoundCheck = "project.worktree_bound_check";
constexpr std::string_view kCallProjectInfo = "project.info";

// The reply as a record of type T: the typed record, JSON bytes, or any
// other value through JSON; nullopt when it reads as none.
template <class T>
std::optional<T> As(const zs::Any& v) {
  // A reply that already holds the record is copied out without going through JSON.
  if (const T* typed = v.Get<T>()) return *typed;
  std::string json;
  // Bytes are taken to be JSON text as they stand. Marshalling them like the other values would
  // encode the bytes themselves, not the record inside them.
  if (const zs::Bytes* bytes = v.Get<zs::Bytes>()) {
    json = bytes->str();
  } else {
    zb::Result<std::string> marshalled = zarvo::transport::MarshalJSON(v);
    if (!marshalled) return std::nullopt;
    json = std::move(*marshalled);
  }
  T out{};
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

}  // namespace

// The calling agent's roots, asked of the workspace (which agent it is and
// in which project) and of its project (its bound worktree, else the
// project's roots).
Result<std::vector<std::string>> AgentRoots(const wa::PureContextPtr& ctx) {
  const wendrel::id::Identity who = ctx->Identity();
  // The agent the identity names, else the actor that made the call.
  std::string agent = who.Subject;
  // The caller's id is used only when the identity has no subject. If that id is zero as well,
  // `agent` stays empty and the lookup ends in an error.
  if (agent.empty() && !ctx->CallerID().IsZero()) agent = ctx->CallerID().String();
  if (agent.empty()) return zb::Fail(std::string("the calling agent is unknown"));
  const wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  if (!workspace) return zb::Fail(std::string("no workspace service"));
  auto [deadline, cancel] = wc::WithTimeout(ctx->Lifecycle(), kLookupTimeout);
  // Runs the cancel function on each way out of AgentRoots, including the many early error
  // returns, so the timeout does not outlive the lookup.
  struct Cancel {
    wc::CancelFunc f;
    ~Cancel() { f(); }
  } ends{cancel};
  // Makes one call and waits for its final value under the shared deadline. Errors carry the call
  // id as a prefix, which tells the steps apart. The call is closed before the value is examined,
  // so a failed wait closes it too. A successful Invoke that yields no call object is turned into
  // an error before it can be dereferenced.
  const auto ask = [&](const wa::RefPtr& to, std::string_view call_id, const zs::Any& payload) -> Result<zs::Any> {
    zb::Result<wa::CallPtr> call = to->Invoke(deadline, call_id, payload);
    if (!call) return zb::Fail(zb::Error::Prefix(call_id, call.error()));
    if (!*call) return zb::Fail(fmt::format("{}: no call", call_id));
    zb::Result<zs::Any> value = (*call)->Final(deadline);
    (void)(*call)->Close();
    if (!value) return zb::Fail(zb::Error::Prefix(call_id, value.error()));
    return value;
  };

  Result<zs::Any> listed = ask(workspace, kCallWorkspaceListAgents, domain::WorkspaceListAgentsReq{});
  if (!listed) return zb::Fail(listed.error());
  const std::optional<domain::AgentRefListResp> agents = As<domain::AgentRefListResp>(*listed);
  if (!agents) return zb::Fail(fmt::format("{}: unreadable reply", kCallWorkspaceListAgents));
  // Points into `agents`, which must stay alive and unchanged until the last use of `found` in the
  // worktree check below.
  const domain::AgentRef* found = nullptr;
  for (const domain::AgentRef& a : agents->Items) {
    // `agent` may be an actor id or an agent id, so both are compared. Entries without an actor id
    // are passed over, because the project is later asked about the agent by that id. If several
    // entries match, the last one counts.
    if (!a.ActorID.empty() && (a.ActorID == agent || a.ID == agent)) found = &a;
  }
  if (found == nullptr || found->ProjectID.empty()) {
    return zb::Fail(fmt::format("agent {} is in no project", zb::Quote(agent)));
  }

  Result<zs::Any> projects = ask(workspace, kCallWorkspaceListProject, zs::Any());
  if (!projects) return zb::Fail(projects.error());
  const std::optional<domain::ProjectRefListResp> refs = As<domain::ProjectRefListResp>(*projects);
  if (!refs) return zb::Fail(fmt::format("{}: unreadable reply", kCallWorkspaceListProject));
  wa::RefPtr project;
  for (const domain::ProjectRef& p : refs->Items) {
    // The agent's project reference is matched against the actor id as well as the name of each
    // project.
    if (p.ActorID.empty() || (p.ActorID != found->ProjectID && p.Name != found->ProjectID)) continue;
    // A match whose id does not parse, or whose actor is not found, does not end the search: a
    // later match may still give a reachable project. The loop stops at the first one that does.
    if (zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(p.ActorID); id) project = ctx->LookupID(*id);
    if (project) break;
  }
  if (!project) return zb::Fail(fmt::format("project {} is not running", zb::Quote(found->ProjectID)));

  domain::ProjectWorktreeBoundCheckReq bound_req;
  // The actor id from the list is sent, not `agent`, which may hold the agent's other id.
  bound_req.AgentActorID = found->ActorID;
  Result<zs::Any> bound = ask(project, kCallProjectWorktreeBoundCheck, bound_req);
  if (!bound) return zb::Fail(bound.error());
  const std::optional<domain::ProjectWorktreeBoundCheckResp> b = As<domain::ProjectWorktreeBoundCheckResp>(*bound);
  if (!b) return zb::Fail(fmt::format("{}: unreadable reply", kCallProjectWorktreeBoundCheck));
  // A bound agent is served nothing outside its worktree.
  if (b->Bound) {
    // A binding without a path gives an empty list, not an error. Going on to the project's roots
    // instead would give a bound agent more folders than its worktree.
    if (b->WorktreePath.empty()) return std::vector<std::string>{};
    return std::vector<std::string>{b->WorktreePath};
  }
  // Reached only by an agent without a binding.
  Result<zs::Any> info = ask(project, kCallProjectInfo, zs::Any());
  if (!info) return zb::Fail(info.error());
  const std::optional<domain::ProjectInfoResp> roots = As<domain::ProjectInfoResp>(*info);
  if (!roots) return zb::Fail(fmt::format("{}: unreadable reply", kCallProjectInfo));
  std::vector<std::string> out;
  for (const domain::ProjectInfoRoot& r : roots->Roots) {
    // Roots without a path are dropped, so the call can succeed with an empty list when the
    // project has no usable root.
    if (!r.Path.empty()) out.push_back(r.Path);
  }
  return out;
}

}  // namespace quillnest::agentroots
