// Agent loading and spawning: an entry of the agent registry turned into a
// live agent actor, spawned by its project for a project agent or by the
// workspace itself for a global one, and the push of an entry's slots to
// its live actor.
#include "pkg/actor/workspace/registry/spawn.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/agent/api.h"
#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/actor/workspace/kinds/kinds.h"
#include "pkg/actor/workspace/projects/projects.h"
#include "pkg/actor/workspace/projects/projects_wing.h"
#include "pkg/actor/workspace/registry/registry_wing.h"
#include "pkg/panicprobe/guard.h"
#include "pkg/persist/unsaved.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/failed.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/ref.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/stream.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::string_view kStatusActive = "active";
constexpr std::string_view kScopeWorkflow = "workflow";

// The project is part of the key because LoadAgentOnce tells entries apart by id and project
// together. An agent "coder#3fa9" of project "p1" gives "coder#3fa9\np1"; a global one, with no
// project, gives "coder#3fa9\n".
std::string FlightKey(const domain::AgentRef& a) { return a.ID + "\n" + a.ProjectID; }

// An unset slot becomes a default-constructed one, since the global agent's arguments hold plain
// slots. The project request and the registry entry keep the optional and so still show that
// nothing was set.
domain::ModelSlot SlotOf(const std::optional<domain::ModelSlot>& slot) { return slot ? *slot : domain::ModelSlot{}; }

}  // namespace

// Turns the bare end of a spawn call into its cause. Errors other than a cancel, a deadline or an
// end of stream come back unchanged; for those three the call's context is asked first, because it
// knows why the call ended. An end of stream on a context past its deadline thus reads "timed out
// after ...", not "target closed ...".
zb::Error ExplainSpawnFailure(const wc::ContextPtr& call_ctx, const zb::Error& err) {
  const bool ended =
      err.Is(wendrel::invoke::kErrCallCancelled) || err.Is(wc::kCanceled) || err.Is(wc::kDeadlineExceeded);
  const bool closed = !ended && err.Is(zb::kEOF);
  if (!ended && !closed) return err;
  if (call_ctx) {
    if (std::optional<zb::Error> why = call_ctx->Err()) {
      if (why->Is(wc::kDeadlineExceeded)) {
        return zb::Error(fmt::format("timed out after {}s (project actor did not answer project.spawn_agent in time)",
                                     kProjectSpawnTimeout.count()));
      }
      // SpawnAgentViaProject cancels its context only as it returns, after this has run, so a
      // cancel found here came down from the workspace's lifecycle.
      if (why->Is(wc::kCanceled)) return zb::Error(std::string("cancelled (workspace lifecycle shutting down)"));
    }
  }
  // The context gave no reason of its own, or there is none: a cancel or deadline keeps its own
  // error, and only an end of stream is left for the line below.
  if (ended) return err;
  return zb::Error(std::string("target closed the call stream without a reply"));
}

// Held through shared pointers: the loading call takes the flight out of the map before it
// signals, and the waiters still read the outcome from their own pointer.
struct RegistryWing::LoadFlight {
  wc::Signal done;
  Result<domain::AgentRef> outcome;  // written once, before done is set
};

std::string RegistryWing::PermissionModePreference() const { return sources_.PermissionMode(); }

// Both the change and the copy are made inside one edit, so the returned entry shows this change's
// result and no later writer's. It does not call NoteTouched, so a publish after it has no entry
// named to compare alone.
std::optional<domain::AgentRef> RegistryWing::MutateAgent(std::string_view id, std::string_view project_id,
                                                          const std::function<void(domain::AgentRef&)>& change) {
  return core_.EditAgents([&](AgentsEdit& e) -> std::optional<domain::AgentRef> {
    auto it = std::find_if(e.list.begin(), e.list.end(),
                           [&](const domain::AgentRef& a) { return a.ID == id && a.ProjectID == project_id; });
    if (it == e.list.end()) return std::nullopt;
    change(*it);
    return *it;
  });
}

// The project is ignored on purpose: an id counts as taken whichever project its agent belongs to.
bool RegistryWing::AgentIDTaken(const std::vector<domain::AgentRef>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const domain::AgentRef& a) { return a.ID == id; });
}

Result<std::string> RegistryWing::UniqueAgentSpawnName(std::string_view base) {
  // Lookups by id take the first match across projects, so an id is free
  // only when no agent of any project has it.
  for (int i = 0; i < kAgentIDTries; ++i) {
    // With the base "coder" and the suffix "3fa9" the candidate is "coder#3fa9".
    std::string candidate = fmt::format("{}#{}", base, RandomHexSuffix(random_));
    // Each candidate is checked in a read view of its own, so the answer holds only for that
    // moment. A caller that needs the id to stay free uses UniqueAgentID inside the edit that
    // registers it.
    if (!core_.ReadAgents([&](const AgentsView& v) { return AgentIDTaken(v.list, candidate); })) return candidate;
  }
  return zb::Fail(fmt::format("could not allocate unique agent name for {} after retries", zb::Quote(base)));
}

// Reads only the list it is handed and opens no view of the core's, which is what lets it run
// inside an edit.
Result<std::string> RegistryWing::UniqueAgentID(const std::vector<domain::AgentRef>& list, std::string_view call,
                                                std::string_view base) const {
  // Four hexadecimal digits give 65,536 ids for one base, so a draw can hit a taken one; the bound
  // keeps a crowded base from looping without end.
  for (int i = 0; i < kAgentIDTries; ++i) {
    std::string candidate = fmt::format("{}#{}", base, RandomHexSuffix(random_));
    if (!AgentIDTaken(list, candidate)) return candidate;
  }
  return zb::Fail(fmt::format("{}: could not allocate unique agent name for {} after retries", call, zb::Quote(base)));
}

void RegistryWing::DestroySpawned(const wa::PureContextPtr& ctx, const std::string& actor_id) {
  auto [ref, live] = LookupAgentRef(ctx, actor_id);
  if (!live) return;
  // A refused destroy is only logged: the callers are already failing with an error of their own,
  // which is the one to report. The agent's unsaved state is dropped either way.
  if (Status st = ctx->Destroy(ref); !st)
    sources_.LogError("workspace: destroy orphaned agent actor failed", st.error());
  // The creation is taken back: what the agent could not save as it ends
  // (its final save, on the full disk that refused the creation, may run
  // after this) is nothing anyone has, and is not reported at the stop.
  persist::DropOwner(agent::UnsavedOwner(actor_id));
}

// Swaps the entry, saves, then announces, in that order, so that listeners hear of the agent only
// once it is stored. Both failures before the announcement destroy the spawned actor, so the
// caller has nothing to take back.
Status RegistryWing::ReplacePlaceholder(const wa::PureContextPtr& ctx, std::string_view call, std::string_view id,
                                        const domain::AgentRef& spawned,
                                        const std::function<bool(const domain::AgentRef&)>& is_placeholder) {
  // Search, deletion check and swap share one edit; a deletion marked between separate steps would
  // be overwritten by the spawned entry.
  const bool replaced = core_.EditAgents([&](AgentsEdit& e) {
    auto it = std::find_if(e.list.begin(), e.list.end(), is_placeholder);
    if (it == e.list.end() || it->DeletionStatus == kAgentDeleting) return false;
    *it = spawned;
    // Named inside the edit and after the write, as NoteTouched requires; EmitAgentListChange
    // below relies on it to compare this entry alone.
    NoteTouched(e, spawned.ID);
    return true;
  });
  if (!replaced) {
    DestroySpawned(ctx, spawned.ActorID);
    return zb::Fail(fmt::format("{}: agent {} was deleted while it was being created", call, zb::Quote(id)));
  }
  // An agent the registry does not hold on disk would be gone at the next
  // start: it is taken back and the call fails with the store's error.
  if (Status saved = sources_.SaveChanged(); !saved) {
    (void)core_.EraseAgent(
        [&](const domain::AgentRef& a) { return a.ID == spawned.ID && a.ActorID == spawned.ActorID; });
    // The entry was erased before its actor is destroyed, so no lookup finds an entry for a dying
    // actor. The erase matched id and actor id together, which spares an entry that has the same
    // id but another actor.
    DestroySpawned(ctx, spawned.ActorID);
    sources_.EmitAgentsChanged(ctx);
    return zb::Fail(zb::Error::Wrap(fmt::format(msg::kChangeNotSaved, call, saved.error().Text()), saved.error()));
  }
  // The replaced entry is the one change: the list publishes its item
  // alone, without comparing every other.
  if (Status st = ctx->EmitEvent(kEventAgentsChanged, domain::WorkspaceAgentsChangedEvent{}); !st) {
    // By now the agent is registered and saved, so an event that could not be sent does not fail
    // the creation.
    sources_.LogError(msg::kEmitAgentsChangedFailed, st.error());
  }
  EmitAgentListChange(ctx);
  return {};
}

// Loading -----------------------------------------------------------------------------

Result<domain::AgentRef> RegistryWing::LoadAgentByID(const wa::PureContextPtr& ctx, std::string_view key) {
  // The key may be an id or an actor id. Entries without an actor are kept out of the second
  // comparison, or an empty key would match the first agent not spawned yet.
  const std::optional<domain::AgentRef> held = core_.FindAgent(
      [&](const domain::AgentRef& a) { return a.ID == key || (!a.ActorID.empty() && a.ActorID == key); });
  if (!held) return zb::Fail(fmt::format("workspace.load_agent: agent {} not found", zb::Quote(key)));
  const domain::AgentRef& found = *held;

  // Two spawns under one recorded id would leave "error" beside a running
  // actor: a second load joins the one running.
  std::shared_ptr<LoadFlight> flight;
  bool leader = false;
  {
    // The lock covers only the lookup and the insertion. try_emplace leaves a null pointer, which
    // is filled under the same lock, so a second caller never sees a flight that is not there.
    std::lock_guard lk(load_flights_mu_);
    // The key comes from the entry found, not from the caller's text: one call by agent id and
    // another by actor id meet in the same flight.
    auto [it, inserted] = load_flights_.try_emplace(FlightKey(found));
    if (inserted) it->second = std::make_shared<LoadFlight>();
    flight = it->second;
    leader = inserted;
  }
  if (!leader) {
    // Blocks until the running load ends. The shared outcome is the first caller's, so an error
    // text quotes the key that caller used.
    flight->done.Wait();
    return flight->outcome;
  }
  // This failure is what the waiters receive when the load throws instead of returning.
  Result<domain::AgentRef> outcome = zb::Fail(std::string("workspace.load_agent: load did not finish"));
  try {
    outcome = LoadAgentOnce(ctx, key, found);
  } catch (...) {
    // The waiters must be released before the exception goes on: without the signal they would
    // block for good, and without the erase each later load of this agent would join a flight that
    // never runs.
    flight->outcome = outcome;
    {
      std::lock_guard lk(load_flights_mu_);
      load_flights_.erase(FlightKey(found));
    }
    flight->done.Notify();
    throw;
  }
  // The order matters. The outcome is written before the signal, since waiters read it without a
  // lock. The flight leaves the map before the signal too, so a call made after this load has
  // ended starts a new one instead of getting an old result.
  flight->outcome = outcome;
  {
    std::lock_guard lk(load_flights_mu_);
    load_flights_.erase(FlightKey(found));
  }
  flight->done.Notify();
  return outcome;
}

namespace {

// Whether the container keeps `ref` up failed: it could not take up its
// stored state (a file it cannot read), so every call answers the cause.
bool KeptUpFailed(const wa::PureContextPtr& ctx, const wa::RefPtr& ref) {
  // A missing reference, resource registry or source of failed actors all answer false: without
  // evidence of failure a live actor is taken as a working one.
  if (!ref) return false;
  wa::RegistryPtr resources = ctx->Resources();
  if (!resources) return false;
  const wa::FailedActorsSource failed =
      wendrel::resource::Get(*resources, wa::FailedActorsResource()).value_or(nullptr);
  if (!failed) return false;
  for (const wa::FailedActor& f : failed()) {
    if (f.ID == ref->ID()) return true;
  }
  return false;
}

}  // namespace

// One load from start to end, run by the call that owns the flight. It reads the entry, settles
// whether its actor can be kept, and otherwise marks it loading, spawns outside any edit and
// records the result in a second edit. Since the registry can change during the spawn, that second
// edit looks the entry up afresh.
Result<domain::AgentRef> RegistryWing::LoadAgentOnce(const wa::PureContextPtr& ctx, std::string_view key,
                                                     const domain::AgentRef& found) {
  // The entry is found again by its id and project, never by an earlier
  // copy's position.
  const std::optional<domain::AgentRef> held =
      core_.FindAgent([&](const domain::AgentRef& a) { return a.ID == found.ID && a.ProjectID == found.ProjectID; });
  if (!held) return zb::Fail(fmt::format("workspace.load_agent: agent {} disappeared", zb::Quote(key)));
  // A copy from before the spawn; it supplies the spawn's arguments, but later changes to the live
  // entry do not show in it.
  const domain::AgentRef& entry = *held;
  if (entry.DeletionStatus == kAgentDeleting) {
    return zb::Fail(fmt::format("workspace.load_agent: agent {} is being deleted", zb::Quote(key)));
  }

  // "loaded" counts only while its actor is live; a dead one is spawned again.
  // So is one kept up failed over a stored file it could not read: the user
  // who opens it again may have repaired the file, and a new start reads it
  // anew (and is kept up failed again, naming the file, if not).
  bool live = false;
  // An entry with no recorded actor id has never had an actor to look up and goes straight to the
  // spawn.
  if (!entry.ActorID.empty()) {
    auto [ref, found_live] = LookupAgentRef(ctx, entry.ActorID);
    live = found_live;
    if (live && KeptUpFailed(ctx, ref)) {
      // The failed actor has to go first, because the new one is spawned under the same id. If it
      // cannot be destroyed, the load stops before the entry is touched.
      if (Status st = ctx->Destroy(ref); !st) {
        return zb::Fail(fmt::format("workspace.load_agent: agent {}: {}", zb::Quote(key), st.error().Text()));
      }
      live = false;
    }
  }
  // Nothing changes here, so nothing is saved or announced.
  if (live && entry.LoadState == kAgentLoaded) return entry;
  // The actor runs but the entry says otherwise, for instance the load error state from an earlier
  // attempt: only the state is corrected, with no second spawn.
  if (live) {
    std::optional<domain::AgentRef> changed =
        MutateAgent(entry.ID, entry.ProjectID, [](domain::AgentRef& a) { a.LoadState = std::string(kAgentLoaded); });
    if (!changed) return zb::Fail(fmt::format("workspace.load_agent: agent {} disappeared", zb::Quote(key)));
    sources_.SaveAll();
    sources_.EmitAgentsChanged(ctx);
    return *changed;
  }

  (void)MutateAgent(entry.ID, entry.ProjectID, [](domain::AgentRef& a) { a.LoadState = std::string(kAgentLoading); });
  // A "loading" state left behind in the stored registry blocks nothing: the checks above skip the
  // spawn only for a live actor, so the next load spawns again.
  sources_.SaveAll();
  const std::string permission_mode = PermissionModePreference();

  // A starting value only; both branches below replace it.
  Result<domain::AgentRef> spawned = zb::Fail(std::string());
  if (!entry.ProjectID.empty()) {
    AgentSpawnOptions o;
    o.DisplayName = entry.DisplayName;
    o.Primary = entry.Primary;
    o.Fast = entry.Fast;
    o.Execution = entry.Execution;
    o.Review = entry.Review;
    o.Summary = entry.Summary;
    // The recorded actor id goes along so that the new actor comes back under the identity the
    // entry already has; when empty, the id is left to the spawn.
    o.ActorID = entry.ActorID;
    o.ParentAgentID = entry.ParentAgentID;
    o.PermissionMode = permission_mode;
    spawned = SpawnAgentViaProject(ctx, entry.ProjectID, entry.ID, entry.AgentKind, o);
  } else {
    // The entry itself serves as the source of the five slots.
    spawned =
        SpawnGlobalAgent(ctx, entry.ID, entry.AgentKind, entry.DisplayName, entry, entry.ActorID, permission_mode);
  }
  // The error state does not lock the agent out: the next load finds no live actor and tries the
  // spawn again.
  if (!spawned) {
    (void)MutateAgent(entry.ID, entry.ProjectID,
                      [](domain::AgentRef& a) { a.LoadState = std::string(kAgentLoadError); });
    sources_.SaveAll();
    sources_.EmitAgentsChanged(ctx);
    return zb::Fail(
        zb::Wrapf(spawned.error(), "workspace.load_agent: spawn agent {} failed: {}", zb::Quote(key), spawned.error()));
  }

  // No live agent without an entry: one removed or marked for deletion
  // while the spawn ran takes its new actor with it.
  const std::optional<domain::AgentRef> changed =
      core_.EditAgents([&](AgentsEdit& e) -> std::optional<domain::AgentRef> {
        auto it = std::find_if(e.list.begin(), e.list.end(), [&](const domain::AgentRef& a) {
          return a.ID == entry.ID && a.ProjectID == entry.ProjectID;
        });
        // A deletion can start while the spawn runs, so the check made before it is repeated here,
        // in the same edit that records the actor.
        if (it == e.list.end() || it->DeletionStatus == kAgentDeleting) return std::nullopt;
        // Only the fields the load decides are written. Storing the spawned entry whole would lose
        // edits made during the spawn and fields the spawn does not fill, such as the title.
        it->ActorID = spawned->ActorID;
        it->Degraded = false;
        it->DegradedReason.clear();
        it->LoadState = std::string(kAgentLoaded);
        return *it;
      });
  if (!changed) {
    DestroySpawned(ctx, spawned->ActorID);
    return zb::Fail(
        fmt::format("workspace.load_agent: agent {} was deleted while it was being loaded", zb::Quote(key)));
  }
  // SaveAll only logs a refusal, so a load succeeds even if the save does not, unlike a creation
  // in ReplacePlaceholder, which is taken back.
  sources_.SaveAll();
  sources_.EmitAgentsChanged(ctx);
  // The load's edits named no entry through NoteTouched, so the whole registry is compared; false
  // sends only what differs.
  EmitAgentListState(ctx, false);
  return *changed;
}

// Spawning ------------------------------------------------------------------------------

Result<domain::AgentRef> RegistryWing::SpawnAgentViaProject(const wa::PureContextPtr& ctx,
                                                            const std::string& project_id,
                                                            const std::string& spawn_name,
                                                            const std::string& agent_kind,
                                                            const AgentSpawnOptions& options) {
  auto [mount, mounted] = projects_->FindMountByActorID(project_id);
  const std::string app_kind = mount.AppKind;
  if (!mounted) return zb::Fail(fmt::format("spawnAgentViaProject: project {} not found", project_id));
  Result<wendrel::id::ActorID> pid = wendrel::id::Parse(project_id);
  if (!pid) {
    return zb::Fail(zb::Wrapf(pid.error(), "spawnAgentViaProject: invalid project actor ID: {}", pid.error()));
  }
  // A mounted project need not have a live actor, so the lookup is checked apart from the mount.
  wa::RefPtr project = ctx->LookupID(*pid);
  if (!project) return zb::Fail(fmt::format("spawnAgentViaProject: project {} not found", project_id));

  // The workspace's lifetime bounds the spawn, not the caller's call.
  wa::ClockPtr clock = ctx->Clock();
  auto [call_ctx, cancel] = wc::WithTimeout(ctx->Lifecycle(), kProjectSpawnTimeout, *clock);
  // Ends the call's context on each way out. It must not happen earlier: ExplainSpawnFailure reads
  // this context, and one already cancelled would make another failure look like a shutdown.
  struct Release {
    wc::CancelFunc cancel;
    ~Release() { cancel(); }
  } release{cancel};

  // A copy, since the options are the caller's. For a project of the dev app kind the plugin
  // bundle is added once: {"x"} becomes "x" and that bundle, while a list that already names it
  // stays as it is.
  std::vector<std::string> bundles = options.ExtraBundleIDs;
  if (app_kind == kAppKindDevApp && std::find(bundles.begin(), bundles.end(), kPluginDevBundle) == bundles.end()) {
    bundles.emplace_back(kPluginDevBundle);
  }
  domain::ProjectSpawnAgentReq req;
  req.SpawnName = spawn_name;
  req.ProjectID = project_id;
  req.AgentKind = agent_kind;
  req.WorkspaceID = actor_id_;
  req.ActorID = options.ActorID;
  req.DisplayName = options.DisplayName;
  req.Primary = options.Primary;
  req.Fast = options.Fast;
  req.Execution = options.Execution;
  req.Review = options.Review;
  req.Summary = options.Summary;
  req.WorktreeID = options.WorktreeID;
  req.CloneSourceActorID = options.CloneSourceActorID;
  req.ParentAgentID = options.ParentAgentID;
  // Without a goal the request's goal fields keep their defaults.
  if (options.Goal) {
    req.GoalCondition = options.Goal->Condition;
    req.InterpretedGoal = options.Goal->InterpretedGoal;
    req.BoundTaskCardID = options.Goal->BoundTaskCardID;
    req.GoalMaxTurns = options.Goal->MaxTurns;
    req.PromptPrelude = options.Goal->PromptPrelude;
  }
  req.PermissionMode = options.PermissionMode;
  req.ChildConfig = options.Child;
  req.ExtraBundleIDs = std::move(bundles);

  Result<zs::Any> reply = zb::Fail(std::string());
  Result<wa::CallPtr> call = project->Invoke(call_ctx, kCallProjectSpawnAgent, req);
  // A call that could not be made and one that failed later both end up in `reply`, so a single
  // path below explains, logs and wraps them.
  if (!call) {
    reply = zb::Fail(call.error());
  } else {
    reply = (*call)->Final(call_ctx);
    (void)(*call)->Close();
  }
  if (!reply) {
    const zb::Error explained = ExplainSpawnFailure(call_ctx, reply.error());
    ctx->Logger()->Warn(
        "workspace: spawn agent via project failed",
        {"projectID", project_id, "spawnName", spawn_name, "agentKind", agent_kind, "error", explained.Text()});
    return zb::Fail(zb::Wrapf(explained, "spawnAgentViaProject: project.spawn_agent failed: {}", explained));
  }
  if (reply->IsNil()) return zb::Fail(std::string("spawnAgentViaProject: project.spawn_agent returned nil"));
  domain::ProjectSpawnAgentResp resp;
  // The reply may be the typed response, raw bytes or some other value. The first is copied; bytes
  // are read as JSON text; anything else is encoded to JSON and decoded again into the response
  // type.
  if (const domain::ProjectSpawnAgentResp* typed = reply->Get<domain::ProjectSpawnAgentResp>()) {
    resp = *typed;
  } else {
    std::string json;
    if (const zs::Bytes* raw = reply->Get<zs::Bytes>()) {
      json = raw->str();
    } else {
      Result<std::string> encoded = zarvo::transport::MarshalJSON(*reply);
      if (!encoded) {
        return zb::Fail(zb::Wrapf(encoded.error(), "spawnAgentViaProject: marshal response: {}", encoded.error()));
      }
      json = std::move(*encoded);
    }
    if (Status st = zarvo::transport::UnmarshalJSON(json, resp); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "spawnAgentViaProject: unmarshal response: {}", st.error()));
    }
  }

  // Built from what was asked for; the actor id alone comes from the project's answer. The entry
  // is not registered here.
  domain::AgentRef out;
  out.ID = spawn_name;
  out.ActorID = resp.ActorID;
  out.ProjectID = project_id;
  out.DisplayName = options.DisplayName;
  out.AgentKind = agent_kind;
  out.LoadState = std::string(kAgentLoaded);
  out.Status = std::string(kStatusActive);
  out.Primary = options.Primary;
  out.Fast = options.Fast;
  out.Execution = options.Execution;
  out.Review = options.Review;
  out.Summary = options.Summary;
  out.ParentAgentID = options.ParentAgentID;
  // Set for project agents only; SpawnGlobalAgent leaves the scope and the project id at their
  // defaults.
  out.LifecycleScope = std::string(kScopeWorkflow);
  return out;
}

// The workspace spawns the agent as its own child, with no project call and no timeout of its own.
// Like SpawnAgentViaProject it only returns the entry; recording it is left to the caller.
Result<domain::AgentRef> RegistryWing::SpawnGlobalAgent(const wa::PureContextPtr& ctx, const std::string& agent_id,
                                                        const std::string& agent_kind, const std::string& display_name,
                                                        const domain::AgentRef& slots, const std::string& actor_id,
                                                        const std::string& permission_mode) {
  GlobalAgentArgs args;
  args.WorkspaceID = actor_id_;
  args.AgentKind = agent_kind;
  args.DisplayName = display_name;
  args.Primary = SlotOf(slots.Primary);
  args.Fast = SlotOf(slots.Fast);
  args.Execution = SlotOf(slots.Execution);
  args.Review = SlotOf(slots.Review);
  args.Summary = SlotOf(slots.Summary);
  args.PermissionMode = permission_mode;
  if (!agent_factory_) return zb::Fail(std::string("spawnGlobalAgent: no agent constructor"));
  // The agent keeps its state under its id, so a new one is chosen here.
  wendrel::id::ActorID id = ctx->NewID();
  // A recorded id replaces the fresh one, so a reloaded agent finds its stored state again. One
  // that does not parse fails the call; falling back to the fresh id would start the agent without
  // that state.
  if (!actor_id.empty()) {
    Result<wendrel::id::ActorID> parsed = wendrel::id::Parse(actor_id);
    if (!parsed) {
      return zb::Fail(
          zb::Wrapf(parsed.error(), "spawnGlobalAgent: invalid ActorId {}: {}", zb::Quote(actor_id), parsed.error()));
    }
    id = *parsed;
  }
  // The agent's arguments and the actor's properties must carry the same id, so this is set before
  // the arguments are moved into the constructor below.
  args.ActorID = id.String();
  // The lambda owns the factory and the arguments, so it can still run after this method has
  // returned.
  wa::Props props = wa::Props([make = agent_factory_, args = std::move(args)] { return make(args); })
                        .WithAsyncStart()
                        .WithPlanner()
                        .WithRole(std::string(policy::kRoleAgent))
                        .WithID(id);
  // The agent id is only the name of the child; its identity is the id set in the properties.
  Result<wa::RefPtr> child = ctx->Spawn(props, agent_id);
  if (!child) return zb::Fail(zb::Wrapf(child.error(), "spawnGlobalAgent: {}", child.error()));
  // An empty reference counts as a failure as well, because the entry below reads the actor's id
  // through it.
  if (!*child) return zb::Fail(std::string("spawnGlobalAgent: spawn returned no actor"));

  domain::AgentRef out;
  out.ID = agent_id;
  out.ActorID = (*child)->ID().String();
  out.DisplayName = display_name;
  out.AgentKind = agent_kind;
  out.LoadState = std::string(kAgentLoaded);
  out.Status = std::string(kStatusActive);
  out.Primary = slots.Primary;
  out.Fast = slots.Fast;
  out.Execution = slots.Execution;
  out.Review = slots.Review;
  out.Summary = slots.Summary;
  return out;
}

// The call is bound to the workspace's lifecycle, so it does not end with the request that caused
// it. Its outcome is not reported to the caller.
void RegistryWing::ConfigureAgentActor(const wa::PureContextPtr& ctx, const wa::RefPtr& agent,
                                       const domain::AgentRef& ref) {
  if (!agent) return;
  domain::AgentConfigureReq req;
  req.Primary = ref.Primary;
  req.Fast = ref.Fast;
  req.Execution = ref.Execution;
  req.Review = ref.Review;
  req.Summary = ref.Summary;
  req.Title = ref.Title;
  // Not awaited: the agent picks the slots up on its own lane.
  if (Result<wa::CallPtr> call = agent->Invoke(ctx->Lifecycle(), kCallAgentConfigure, req); call && *call) {
    (void)(*call)->Close();
  }
}

// Calls ---------------------------------------------------------------------------------

void RegistryWing::AddSpawnHandlers(HandlerMap& h) {
  // The handler captures the wing by pointer, so the wing must outlive the handler map. The
  // request's agent id is passed on as the key and may therefore be an actor id too.
  h.emplace("workspace.load_agent",
            [this](const wa::PureContextPtr& c, domain::WorkspaceLoadAgentReq req) -> Result<domain::AgentRef> {
              return panicprobe::Guard(c, "workspace.load_agent", req,
                                       [&]() -> Result<domain::AgentRef> { return LoadAgentByID(c, req.AgentID); });
            });
}

}  // namespace quillnest::workspace
