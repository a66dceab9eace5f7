// The agents of scheduled cards (see timer_agents.h).
#include "pkg/actor/project/schedule/timer_agents.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_helpers.h"
#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/actor/project/schedule/timer_fields.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/agent_modes.h"
#include "pkg/domain/gen/agent_scheduler.h"
#include "pkg/domain/gen/workspace_agent_loaded.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kWorkspaceService = "workspace";
// Text without this prefix is taken as an actor id, except by AgentRegistryEntry, which tries it
// as a registry id and as an actor id.
constexpr std::string_view kAgentPrefix = "agent:";

constexpr std::string_view kCallListAgents = "workspace.list_agents";
constexpr std::string_view kCallPreferencesGet = "workspace.preferences_get";
constexpr std::string_view kCallSpawnScheduler = "workspace.agent_spawn_scheduler";
constexpr std::string_view kCallAgentLoaded = "workspace.agent_loaded";
constexpr std::string_view kCallAgentUnload = "workspace.agent_unload";
constexpr std::string_view kCallChatSubmit = "chat_submit";
constexpr std::string_view kCallTurnCancel = "turn_cancel";
constexpr std::string_view kCallModesUnloadAll = "modes_unload_all";
constexpr std::string_view kCallSchedulerBind = "scheduler_bind";
constexpr std::string_view kCallSchedulerUnbind = "scheduler_unbind";

constexpr auto kWorkspaceLimit = 5s;
constexpr auto kAgentLimit = 10s;
constexpr auto kSubmitLimit = 30s;
// Shared by two workspace calls: the registration in SpawnSchedulerAgent, which waits for its
// reply, and the loaded report in LocalSpawn, which does not.
constexpr auto kRegisterLimit = 500ms;

constexpr std::string_view kPermissionModeKey = "permissionMode";
constexpr std::string_view kDefaultAgentKind = "coder";

// Error texts.
constexpr std::string_view kErrExecutorNotFound = "executor agent {} not found in project agents";
constexpr std::string_view kErrLocalSpawn = "local spawn: {}";
constexpr std::string_view kErrInvalidActorID = "invalid actor id {}: {}";
constexpr std::string_view kErrNotAddressable = "spawned agent {} not addressable";
constexpr std::string_view kErrWorkspaceUnavailable = "workspace service unavailable";
constexpr std::string_view kErrSpawnNilCall = "workspace.agent_spawn_scheduler returned nil call";
constexpr std::string_view kErrSpawnEmptyID = "workspace.agent_spawn_scheduler returned empty AgentId";
constexpr std::string_view kErrSubmitNilCall = "agent.chat.submit returned nil call";
constexpr std::string_view kErrPersistRunning = "project.execute_timer_card: persist running state: {}";
constexpr std::string_view kErrSubmitBody = "project.execute_timer_card: submit task body: {}";
constexpr std::string_view kLogPersistFailed = "project: persist failed run_status after submit failure";

// The final reply of a call sent under `limited`; the call is closed.
// A call that could not be started fails with the spawn's "nil call" text,
// the only caller that reports it.
zb::Result<zs::Any> Ask(const wc::ContextPtr& limited, const wa::RefPtr& target, std::string_view call_id,
                        const zs::Any& request) {
  zb::Result<wa::CallPtr> call = target->Invoke(limited, call_id, request);
  if (!call || !*call) return zb::Fail(zb::Error(std::string(kErrSpawnNilCall)));
  // The reply is read before the call is closed and kept in `v`, so the call is closed after a
  // failure or a timeout as well.
  zb::Result<zs::Any> v = (*call)->Final(limited);
  (void)(*call)->Close();
  return v;
}

// Only the agent's id is sanitized, not the key: "team-a" and "team#a" both find the agent
// "team#a". Ids that sanitize to the same text match the same key, and the callers go through the
// list in order.
bool MatchesID(const domain::AgentRef& a, std::string_view key) {
  return a.ID == key || SanitizePathSegment(a.ID) == key;
}

}  // namespace

// The request type depends on `name` alone while the caller picks the call id, so the two must
// agree: a "scheduler_bind" sent with an empty name would carry the unbind request.
// StartSchedulerAgentRun therefore falls back on another text before it binds.
zs::Any SchedulerBindRequest(std::string_view card_id, std::string_view name) {
  if (name.empty()) return zs::Any(domain::AgentSchedulerUnbindReq{std::string(card_id)});
  return zs::Any(domain::AgentSchedulerBindReq{std::string(card_id), std::string(name)});
}

// deps_ is const and the only member, so the methods share nothing that changes here. `spawn` must
// be set before an agent is loaded and `store` before a run is started or unwound;
// `bound_worktree` may be left empty.
TimerAgents::TimerAgents(Deps deps) : deps_(std::move(deps)) {}

// Callers cannot tell a project without agents from a workspace that did not answer: both give an
// empty list, and a lookup built on it reports the agent as not found.
std::vector<domain::AgentRef> TimerAgents::ListProjectAgents(const wa::PureContextPtr& ctx) const {
  wa::RefPtr workspace = ctx ? ctx->LookupService(kWorkspaceService) : nullptr;
  if (!workspace) return {};
  domain::WorkspaceListAgentsReq req;
  req.ProjectID = SelfActorID(ctx);
  zb::Result<zs::Any> v =
      Ask(LimitedContext(ctx, kWorkspaceLimit), workspace, kCallListAgents, zs::Any(std::move(req)));
  if (!v) return {};
  std::optional<domain::AgentRefListResp> list = ReplyAs<domain::AgentRefListResp>(*v);
  return list ? std::move(list->Items) : std::vector<domain::AgentRef>{};
}

// There are three outcomes to tell apart: nullopt for an unknown agent, "" for a registered one
// without an actor id, and an id. The first match decides, even with an empty actor id, where
// LookupAgentRef would go on to the next. Text without the prefix comes back unchecked and without
// asking the workspace.
std::optional<std::string> TimerAgents::ResolveExecutorActorID(const wa::PureContextPtr& ctx,
                                                               std::string_view ref) const {
  if (!ref.starts_with(kAgentPrefix)) return std::string(ref);
  const std::string_view key = ref.substr(kAgentPrefix.size());
  for (const domain::AgentRef& a : ListProjectAgents(ctx)) {
    if (MatchesID(a, key)) return a.ActorID;
  }
  return std::nullopt;
}

// An empty actor id does not parse, so the record of an agent never loaded gives null here. Once
// the id parses, `ctx` is used unchecked and must not be null.
wa::RefPtr TimerAgents::LiveAgentRef(const wa::PureContextPtr& ctx, std::string_view actor_id) const {
  zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(actor_id);
  if (!id) return nullptr;
  return ctx->LookupID(*id);
}

wa::RefPtr TimerAgents::LookupAgentRef(const wa::PureContextPtr& ctx, std::string_view ref) const {
  if (!ref.starts_with(kAgentPrefix)) return LiveAgentRef(ctx, ref);
  const std::string_view key = ref.substr(kAgentPrefix.size());
  // Only a match whose actor id does not parse is passed over. The first one that parses ends the
  // search, even if nothing runs under it and the result is null. With "never#loaded" listed first
  // without an actor id and then with one, the second record is looked up.
  for (const domain::AgentRef& a : ListProjectAgents(ctx)) {
    if (!MatchesID(a, key)) continue;
    zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(a.ActorID);
    if (id) return ctx->LookupID(*id);  // an agent never loaded has none: try the next
  }
  return nullptr;
}

std::optional<domain::AgentRef> TimerAgents::AgentRegistryEntry(const wa::PureContextPtr& ctx,
                                                                std::string_view ref) const {
  const std::string_view key = ref.starts_with(kAgentPrefix) ? ref.substr(kAgentPrefix.size()) : ref;
  // The list is a temporary that lives until the loop ends and belongs to this call alone, so the
  // matching record can be moved out of it.
  for (domain::AgentRef& a : ListProjectAgents(ctx)) {
    // The actor id is compared with the whole reference, so it matches only when given without the
    // prefix. The check for an empty one keeps an empty `ref` from matching the first agent that
    // was never loaded.
    if (MatchesID(a, key) || (!a.ActorID.empty() && a.ActorID == ref)) return std::move(a);
  }
  return std::nullopt;
}

// Read anew for each spawn, so a changed preference reaches the next agent loaded. An absent
// workspace, a failed call, a reply of another type and an unset key all give "", which LocalSpawn
// passes on as it is.
std::string TimerAgents::GlobalPermissionMode(const wa::PureContextPtr& ctx) const {
  wa::RefPtr workspace = ctx ? ctx->LookupService(kWorkspaceService) : nullptr;
  if (!workspace) return {};
  zb::Result<zs::Any> v = Ask(LimitedContext(ctx, kWorkspaceLimit), workspace, kCallPreferencesGet, zs::Any());
  if (!v) return {};
  const auto* snapshot = v->Get<domain::AccountPreferencesSnapshot>();
  if (snapshot == nullptr) return {};
  auto it = snapshot->Preferences.find(std::string(kPermissionModeKey));
  return it == snapshot->Preferences.end() ? std::string() : it->second;
}

// The steps build on each other: the spawn yields an actor id, the id must parse, an actor must be
// found under it, and only then is the workspace told. A failure on the way returns before the
// report, so an agent that did not come up is not announced as loaded.
zb::Result<wa::RefPtr> TimerAgents::LocalSpawn(const wa::PureContextPtr& ctx, const domain::AgentRef& agent) const {
  domain::ProjectSpawnAgentReq req;
  req.SpawnName = agent.ID;
  req.ProjectID = SelfActorID(ctx);
  req.AgentKind = agent.AgentKind;
  // Passing the record's actor id lets a reloaded agent keep its identity. It is empty on a first
  // load, so the code below relies on the id in the spawn's answer instead.
  req.ActorID = agent.ActorID;
  req.DisplayName = agent.DisplayName;
  req.Primary = agent.Primary;
  req.Fast = agent.Fast;
  req.Execution = agent.Execution;
  req.Review = agent.Review;
  req.Summary = agent.Summary;
  // Bindings are looked up by actor id, so a record without one has nothing to ask for and leaves
  // WorktreeID unset.
  if (deps_.bound_worktree && !agent.ActorID.empty()) req.WorktreeID = deps_.bound_worktree(agent.ActorID);
  req.ParentAgentID = agent.ParentAgentID;
  // This waits for the workspace, up to 5 s, before the spawn begins. An unreadable preference
  // does not stop the spawn.
  req.PermissionMode = GlobalPermissionMode(ctx);
  // The spawn itself persists the worktree's manifest when it binds one.
  zb::Result<domain::ProjectSpawnAgentResp> spawned = deps_.spawn(ctx, std::move(req));
  if (!spawned) return zb::Fail(zb::Wrapf(spawned.error(), kErrLocalSpawn, spawned.error().Text()));
  zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(spawned->ActorID);
  if (!id) {
    return zb::Fail(zb::Wrapf(id.error(), kErrInvalidActorID, zb::Quote(spawned->ActorID), id.error().Text()));
  }
  wa::RefPtr ref = ctx->LookupID(*id);
  if (!ref) return zb::Fail(zb::Errorf(kErrNotAddressable, zb::Quote(spawned->ActorID)));
  // The report is a courtesy: without a workspace, or when the call cannot be started, the running
  // agent is still returned. It pairs the registry id with the actor id now in use, which the
  // record lacked on a first load.
  if (wa::RefPtr workspace = ctx->LookupService(kWorkspaceService)) {
    domain::WorkspaceAgentLoadedReq loaded;
    loaded.AgentID = agent.ID;
    loaded.ActorID = spawned->ActorID;
    loaded.ProjectID = SelfActorID(ctx);
    wc::ContextPtr limited = LimitedContext(ctx, kRegisterLimit);
    // Sent directly and not through FireAndForgetWorkspaceCall because that helper uses the 5 s
    // limit, not the 500 ms one.
    if (zb::Result<wa::CallPtr> call = workspace->Invoke(limited, kCallAgentLoaded, zs::Any(std::move(loaded)));
        call && *call) {
      (void)(*call)->Close();
    }
  }
  return ref;
}

// No running actor is looked for: each call that finds a record spawns. A caller that wants to
// reuse a running executor has to try LookupAgentRef first.
zb::Result<wa::RefPtr> TimerAgents::EnsureExecutorAgent(const wa::PureContextPtr& ctx, std::string_view ref) const {
  // The record is found by the reference itself: an executor never loaded
  // has no actor id to match it by.
  std::optional<domain::AgentRef> agent = AgentRegistryEntry(ctx, ref);
  if (!agent) return zb::Fail(zb::Errorf(kErrExecutorNotFound, zb::Quote(ref)));
  return LocalSpawn(ctx, *agent);
}

zb::Result<wa::RefPtr> TimerAgents::EnsureSchedulerAgentLoaded(const wa::PureContextPtr& ctx,
                                                               const domain::AgentRef& agent) const {
  // Looking for the live actor first keeps a running agent from being spawned and reported again.
  // A record without an actor id finds none and goes on to the spawn.
  if (wa::RefPtr live = LiveAgentRef(ctx, agent.ActorID)) return live;
  return LocalSpawn(ctx, agent);
}

// The card supplies the agent kind and the model slots, the workspace answers with the ids and the
// name, and both are merged into the returned record. No actor runs for it yet;
// EnsureSchedulerAgentLoaded takes the record from here.
zb::Result<domain::AgentRef> TimerAgents::SpawnSchedulerAgent(const wa::PureContextPtr& ctx,
                                                              const cards::CardRecord& card) const {
  wa::RefPtr workspace = ctx ? ctx->LookupService(kWorkspaceService) : nullptr;
  if (!workspace) return zb::Fail(zb::Error(std::string(kErrWorkspaceUnavailable)));
  std::string kind = CardDataString(&card, "agent_kind");
  if (kind.empty()) kind = kDefaultAgentKind;
  SchedulerSlots slots = SchedulerModelSlots(card);
  domain::WorkspaceAgentSpawnSchedulerReq req;
  req.ProjectID = SelfActorID(ctx);
  req.AgentKind = kind;
  req.Primary = slots.primary;
  req.Fast = slots.fast;
  req.Execution = slots.execution;
  req.Review = slots.review;
  req.Summary = slots.summary;
  // The handler waits here for at most 500 ms. An answer after that counts as a failure, although
  // the request has already reached the workspace.
  zb::Result<zs::Any> v =
      Ask(LimitedContext(ctx, kRegisterLimit), workspace, kCallSpawnScheduler, zs::Any(std::move(req)));
  if (!v) return zb::Fail(v.error());
  std::optional<domain::WorkspaceAgentSpawnSchedulerResp> resp = ReplyAs<domain::WorkspaceAgentSpawnSchedulerResp>(*v);
  // Without an id the new agent could be neither loaded nor unloaded later, so an empty one is an
  // error.
  if (!resp || resp->AgentID.empty()) return zb::Fail(zb::Error(std::string(kErrSpawnEmptyID)));
  // The slots the workspace recorded win over the card's, one by one. If the card sets primary and
  // fast and the record has only fast, primary stays the card's and fast becomes the record's. If
  // the list cannot be fetched, the card's slots stand.
  for (const domain::AgentRef& a : ListProjectAgents(ctx)) {
    if (a.ID != resp->AgentID) continue;
    if (a.Primary) slots.primary = *a.Primary;
    if (a.Fast) slots.fast = *a.Fast;
    if (a.Execution) slots.execution = *a.Execution;
    if (a.Review) slots.review = *a.Review;
    if (a.Summary) slots.summary = *a.Summary;
    break;
  }
  domain::AgentRef out;
  out.ID = resp->AgentID;
  out.ActorID = resp->ActorID;
  out.DisplayName = resp->DisplayName;
  out.AgentKind = resp->AgentKind;
  out.ProjectID = SelfActorID(ctx);
  out.Primary = slots.primary;
  out.Fast = slots.fast;
  out.Execution = slots.execution;
  out.Review = slots.review;
  out.Summary = slots.summary;
  return out;
}

// The card is saved as running before anything is sent, so a failed save leaves the agent
// untouched. `agent` must not be null, since its id goes into the card.
zb::Status TimerAgents::StartSchedulerAgentRun(const wa::PureContextPtr& ctx, bool ephemeral, std::string_view agent_id,
                                               const wa::RefPtr& agent, const cards::CardRecord& card) const {
  // executor_ref holds the bare actor id, so CancelSchedulerCardRun can later reach the agent
  // without the registry. The time comes from the actor's clock, not the system's.
  TimerFields fields{{std::string(kTimerRunStatus), std::string(kTimerRunRunning)},
                     {"last_run", TimerNow(*ctx->Clock())},
                     {"executor_ref", agent->ID().String()}};
  // Unloading goes by registry id, which executor_ref does not hold, so a run on an ephemeral
  // agent stores that id too.
  if (ephemeral) fields.emplace("last_run_agent", std::string(agent_id));
  if (zb::Status st = SaveTimerState(*deps_.store, card.Title, fields); !st) {
    return zb::Fail(zb::Wrapf(st.error(), kErrPersistRunning, st.error().Text()));
  }
  // What an earlier run left on the agent, a turn or loaded modes, is cleared before the new task
  // is bound and submitted.
  FireAndForgetAgentCall(ctx, agent, kCallTurnCancel, zs::Any());
  FireAndForgetAgentCall(ctx, agent, kCallModesUnloadAll, zs::Any(domain::AgentModesUnloadAllReq{}));
  // card.Title serves as the card's id here, as in "scheduler:t"; the readable name, such as
  // "Nightly", is the front matter's title.
  std::string name = FrontmatterValue(card.Raw, "title");
  if (name.empty()) name = card.Title;
  FireAndForgetAgentCall(ctx, agent, kCallSchedulerBind, SchedulerBindRequest(card.Title, name));
  // The only send whose failure ends the start. By now the card says running and the agent is
  // bound, so both have to be taken back.
  if (zb::Status st = SubmitTaskBody(ctx, agent, card.Body); !st) {
    return zb::Fail(UnwindSchedulerAgentRun(ctx, ephemeral, st.error(), agent_id, agent, card));
  }
  return {};
}

// The given cause is returned, wrapped, whatever happens to the clean-up: the sends are not
// checked and a failed save is only logged, so the caller learns why the submission failed.
zb::Error TimerAgents::UnwindSchedulerAgentRun(const wa::PureContextPtr& ctx, bool ephemeral, const zb::Error& cause,
                                               std::string_view agent_id, const wa::RefPtr& agent,
                                               const cards::CardRecord& card) const {
  FireAndForgetAgentCall(ctx, agent, kCallTurnCancel, zs::Any());
  // The empty name turns this into the unbind request.
  FireAndForgetAgentCall(ctx, agent, kCallSchedulerUnbind, SchedulerBindRequest(card.Title, ""));
  // A bound agent outlives the run and stays loaded.
  if (ephemeral) UnloadSchedulerAgent(ctx, agent_id);
  if (zb::Status st =
          SaveTimerState(*deps_.store, card.Title, {{std::string(kTimerRunStatus), std::string(kTimerRunFailed)}});
      !st) {
    ctx->Logger()->Error(kLogPersistFailed, {"card", card.Title, "error", st.error().Text()});
  }
  return zb::Wrapf(cause, kErrSubmitBody, cause.Text());
}

// Success means only that the call was started. The reply is not read, so a refusal by the agent
// does not show up here and does not unwind the run.
zb::Status TimerAgents::SubmitTaskBody(const wa::PureContextPtr& ctx, const wa::RefPtr& agent,
                                       std::string_view body) const {
  domain::AgentChatSubmitReq req;
  req.Text = std::string(body);
  zb::Result<wa::CallPtr> call =
      agent->Invoke(LimitedContext(ctx, kSubmitLimit), kCallChatSubmit, zs::Any(std::move(req)));
  if (!call || !*call) return zb::Fail(zb::Error(std::string(kErrSubmitNilCall)));
  (void)(*call)->Close();
  return {};
}

void TimerAgents::CancelSchedulerCardRun(const wa::PureContextPtr& ctx, const cards::CardRecord* card) const {
  if (card == nullptr) return;
  std::optional<std::string> mode = ExplicitBindMode(*card);
  // An explicit bind mode decides; without one, a prompt task card counts as ephemeral. A task
  // card with "bind_mode: bound" therefore keeps its agent loaded even if it names a
  // last_run_agent.
  const bool ephemeral = mode ? *mode == "ephemeral" : IsPromptTaskCard(*card);
  if (ephemeral) {
    if (std::string agent = LastRunAgentOf(*card); !agent.empty()) UnloadSchedulerAgent(ctx, agent);
  }
  // Done for both modes, and after an unload as well. An executor that no longer runs gives null
  // and nothing is sent.
  if (std::string ref = TimerRuntimeField(*card, "executor_ref"); !ref.empty()) {
    if (wa::RefPtr agent = LookupAgentRef(ctx, ref)) FireAndForgetAgentCall(ctx, agent, kCallTurnCancel, zs::Any());
  }
}

// `agent_id` is the registry id, not the actor id.
void TimerAgents::UnloadSchedulerAgent(const wa::PureContextPtr& ctx, std::string_view agent_id) const {
  wa::RefPtr workspace = ctx ? ctx->LookupService(kWorkspaceService) : nullptr;
  if (!workspace) return;
  domain::AgentUnloadReq req;
  req.AgentID = std::string(agent_id);
  FireAndForgetWorkspaceCall(ctx, workspace, kCallAgentUnload, zs::Any(std::move(req)));
}

void TimerAgents::FireAndForgetAgentCall(const wa::PureContextPtr& ctx, const wa::RefPtr& agent,
                                         std::string_view call_id, const zs::Any& request) const {
  if (!agent) return;
  // Closing gives up the reply, not the request, which has been sent by then.
  if (zb::Result<wa::CallPtr> call = agent->Invoke(LimitedContext(ctx, kAgentLimit), call_id, request); call && *call) {
    (void)(*call)->Close();
  }
}

void TimerAgents::FireAndForgetWorkspaceCall(const wa::PureContextPtr& ctx, const wa::RefPtr& workspace,
                                             std::string_view call_id, const zs::Any& request) const {
  if (!workspace) return;
  if (zb::Result<wa::CallPtr> call = workspace->Invoke(LimitedContext(ctx, kWorkspaceLimit), call_id, request);
      call && *call) {
    (void)(*call)->Close();
  }
}

}  // namespace quillnest::project
