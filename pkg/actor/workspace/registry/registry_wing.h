// The workspace's agent registry and its calls: the lookups and changes of
// the registry's entries the other agent calls build on, the agent list and
// its list state (built lazily, versioned, published as whole states or as
// changes), the agents' status reports, access and load reports, the
// usage-statistics actor's id, the coordinator lookups, and the loading and
// spawning of an entry's agent actor, by its project or by the workspace.
//
// The registry is the workspace's stored state (its load reads it, its save
// writes it, its component "Agents" publishes it): the wing reads and
// writes it, with the run states beside it, through the core's agent views
// and operations, and reads the mounted projects through its mount views;
// each change that must see the registry as it leaves it is one edit. The
// list state is the wing's own: agent_list_mu_ is held over a whole list
// build (snapshot, version, comparison and store), around the core's calls.
// load_flights_mu_ guards the loads running now and is never held with
// another lock. touched_mu_, which guards the note of what writes changed
// since the list state last took in the registry, is a leaf taken inside
// an agent view (the one kind of wing lock the core allows there), so that
// the note and the write it stands for are seen together. No lock is held
// across a spawn, a call to another actor or a save.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/actor/workspace/core/global_agent.h"
#include "pkg/actor/workspace/core/handler_map.h"
#include "pkg/actor/workspace/core/lazy_snapshot.h"
#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/core/random_source.h"
#include "pkg/actor/workspace/core/records.h"
#include "pkg/actor/workspace/core/release_off_path.h"
#include "pkg/actor/workspace/registry/registry.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/aigen_part2.h"
#include "pkg/domain/gen/workspace_agent_loaded.h"
#include "pkg/domain/gen/workspace_aistats.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/domain/gen/workspace_part3.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/shared_slot.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::workspace {

class ActorTestPeer;  // testing/workspace_fixture.h
class AgentsEdit;     // core/workspace_core.h
class KindsWing;      // kinds/kinds_wing.h
class ProjectsWing;   // projects/projects_wing.h
class WorkspaceCore;  // core/workspace_core.h

class RegistryWing {
 public:
  // What the wing asks of the rest of the workspace; none is called with a
  // lock of the wing's held. Implemented by the workspace's shell.
  class Sources {
   public:
    virtual ~Sources() = default;
    // A save of every document the state changed, its result (what it left
    // alone already holds its bytes); and a full save logging a refusal.
    virtual zarvo::base::Status SaveChanged() = 0;
    virtual void SaveAll() = 0;
    // Saves the agent registry document.
    virtual zarvo::base::Status SaveRegistry() = 0;
    // The registry as its document holds it; fails when it cannot be read.
    virtual zarvo::base::Result<std::vector<domain::AgentRef>> StoredRegistry() = 0;
    // The 2 s debounced full save of status reports.
    virtual void ScheduleFlush(const wendrel::actor::PureContextPtr& ctx) = 0;
    // The "agents_changed" event.
    virtual void EmitAgentsChanged(const wendrel::actor::PureContextPtr& ctx) = 0;
    // The account preference "permissionMode"; empty when unset.
    virtual std::string PermissionMode() = 0;
    // What a status report tells the workflow engine.
    virtual void NotifySubMapOwner(const wendrel::actor::PureContextPtr& ctx, const std::string& agent_actor_id,
                                   const std::string& state, const std::string& map_card_id,
                                   const std::string& error) = 0;
    virtual void SweepSubMaps(const wendrel::actor::PureContextPtr& ctx) = 0;
    // Logs an error of the workspace's.
    virtual void LogError(std::string_view message, const zarvo::base::Error& error) = 0;
  };
  // `core`: the registry, its run states and the mounted projects, and the
  // workspace's identity; it outlives the wing.
  RegistryWing(WorkspaceCore& core, const KindsWing& kinds, const ProjectsWing& projects, AgentFactory agent_factory,
               Sources& sources);
  ~RegistryWing();

  // Adds the registry, list state, status, spawn and coordinator handlers
  // under their call ids.
  void AddHandlers(HandlerMap& h);

  // The start's steps: resolves the usage-statistics actor; keeps one
  // coordinator outside any project (true when the registry changed); builds
  // the first list state and emits it.
  void ResolveAistats(const wendrel::actor::ContextPtr& ctx);
  bool NormalizeGlobalSystemAgents();
  domain::WorkspaceAgentListState BuildAgentListState(bool full);
  // Compares the whole registry with the published list and emits what
  // changed, or the whole list with `full`; when nobody listens, leaves
  // that to the next reader.
  void EmitAgentListState(const wendrel::actor::PureContextPtr& ctx, bool full);
  // The same after writes that named their entries (NoteTouched):
  // only those entries are compared when no other write came between.
  void EmitAgentListChange(const wendrel::actor::PureContextPtr& ctx);

  // The registry's lookups and changes, each one view or edit of the core's.
  // A copy of the registry.
  std::vector<domain::AgentRef> AgentRegistrySnapshot() const;
  // A copy of the entry at a position; an empty entry (empty ID) when there
  // is none.
  domain::AgentRef AgentAt(int index) const;
  // Changes the live entry at a position and returns a copy of it after
  // the change; an empty entry, and no call, when there is none.
  domain::AgentRef MutateAgentAt(int index, const std::function<void(domain::AgentRef&)>& change);
  // The first entry whose actor id or id is the key; else the stored
  // registry's, which is appended to the live one and saved.
  std::pair<domain::AgentRef, bool> FindAgentRef(std::string_view key);
  // Appends an entry no live entry shares an id or actor id with, then
  // saves the registry.
  void HealAgentRef(const domain::AgentRef& ref);
  std::pair<wendrel::actor::RefPtr, bool> LookupAgentRef(const wendrel::actor::PureContextPtr& ctx,
                                                         std::string_view actor_id);
  std::string SystemMetaProjectActorID() const;
  bool CanDeleteAgentRef(const domain::AgentRef& ref) const;
  using ListStatePtr = std::shared_ptr<const domain::WorkspaceAgentListState>;
  // The held list state, whole: copied again from the published items when
  // a change left it behind, after taking in the registry when changes
  // went unheard. REQUIRES: agent_list_mu_ not held.
  ListStatePtr CurrentAgentListState();
  // After one agent's run state changed: compares the named entries (or,
  // after other writes, the whole registry) with the published items and
  // emits what changed (DiffAgentLists); answers that change, or, when
  // nothing changed, the published version with no items and emits nothing.
  // REQUIRES: agent_list_mu_ not held.
  domain::WorkspaceAgentListState PublishAgentListChange(const wendrel::actor::PureContextPtr& ctx);
  void EmitAgentListStateValue(const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceAgentListState& state);
  // The current list state; version 0, full and empty before the first build.
  domain::WorkspaceAgentListState AgentListStateValue();
  domain::AgentRefListResp HandleListAgents(const domain::WorkspaceListAgentsReq& req);
  zarvo::base::Result<domain::WorkspaceAgentListState> HandleAgentStatusUpdate(
      const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceAgentStatusUpdateReq& req);
  domain::WorkspaceAgentListState HandleAgentAccess(const wendrel::actor::PureContextPtr& ctx,
                                                    const domain::WorkspaceAgentAccessReq& req);
  zarvo::base::Result<domain::WorkspaceAgentLoadedResp> HandleAgentLoaded(const wendrel::actor::PureContextPtr& ctx,
                                                                          const domain::WorkspaceAgentLoadedReq& req);
  domain::WorkspaceAistatsActorIdResp HandleAistatsActorID(const wendrel::actor::PureContextPtr& ctx);

  // Loading and spawning (spawn.cpp). None holds a lock across a spawn, a
  // call or a save.
  struct AgentSpawnOptions {
    std::string DisplayName;
    std::optional<domain::ModelSlot> Primary, Fast, Execution, Review, Summary;
    std::string ActorID;  // the id the new actor must take; empty for a fresh one
    std::string WorktreeID;
    std::string CloneSourceActorID;
    std::vector<std::string> ExtraBundleIDs;
    std::optional<domain::AgentInternalAssignGoalReq> Goal;
    std::string ParentAgentID;
    std::string PermissionMode;
    std::optional<domain::ChildSpawnConfig> Child;  // set for a delegated child
  };
  // Brings the agent named by agent id or actor id to "loaded", spawning its
  // actor when none is live; one load per agent at a time, a second waits
  // for the running one and shares its outcome.
  zarvo::base::Result<domain::AgentRef> LoadAgentByID(const wendrel::actor::PureContextPtr& ctx, std::string_view key);
  zarvo::base::Result<domain::AgentRef> LoadAgentOnce(const wendrel::actor::PureContextPtr& ctx, std::string_view key,
                                                      const domain::AgentRef& found);
  // A free agent id: the base name, "#" and four hexadecimal digits, not
  // the id of any agent of any project. Nothing is reserved.
  zarvo::base::Result<std::string> UniqueAgentSpawnName(std::string_view base);
  // A fresh id "<base>#<four hex digits>" that no entry of `list` (the
  // registry, every project's agents) has, or `call`'s error when none was
  // found in a few tries. The caller registers the id in the same edit that
  // showed it `list`, so that no other creation takes it meanwhile.
  zarvo::base::Result<std::string> UniqueAgentID(const std::vector<domain::AgentRef>& list, std::string_view call,
                                                 std::string_view base) const;
  // Puts `spawned` in place of the placeholder entry `is_placeholder`
  // finds, then saves and emits the change. A placeholder removed or
  // marked for deletion meanwhile leaves no live agent without an entry:
  // the spawned actor is destroyed and the call fails with `call`'s
  // "agent %q was deleted while it was being created".
  zarvo::base::Status ReplacePlaceholder(const wendrel::actor::PureContextPtr& ctx, std::string_view call,
                                         std::string_view id, const domain::AgentRef& spawned,
                                         const std::function<bool(const domain::AgentRef&)>& is_placeholder);
  // Tells the list state which entry `edit` changed (by id, or by actor id
  // for its run state), so that the next publish compares only that
  // entry's item and its parent's; called inside the edit, after its last
  // NoteWrite, and once per edit. A counted write no entry is named for
  // makes the next publish compare the whole list.
  void NoteTouched(const AgentsEdit& edit, std::string_view actor_or_id);
  // Whether any entry of `list` has the id.
  static bool AgentIDTaken(const std::vector<domain::AgentRef>& list, std::string_view id);
  // Both leave the registry unchanged; the caller records the returned entry.
  zarvo::base::Result<domain::AgentRef> SpawnAgentViaProject(const wendrel::actor::PureContextPtr& ctx,
                                                             const std::string& project_id,
                                                             const std::string& spawn_name,
                                                             const std::string& agent_kind,
                                                             const AgentSpawnOptions& options);
  zarvo::base::Result<domain::AgentRef> SpawnGlobalAgent(const wendrel::actor::PureContextPtr& ctx,
                                                         const std::string& agent_id, const std::string& agent_kind,
                                                         const std::string& display_name, const domain::AgentRef& slots,
                                                         const std::string& actor_id,
                                                         const std::string& permission_mode);
  // Sends "agent_configure" with the entry's five slots and title, without
  // waiting for the reply.
  void ConfigureAgentActor(const wendrel::actor::PureContextPtr& ctx, const wendrel::actor::RefPtr& agent,
                           const domain::AgentRef& ref);
  // Destroys an actor spawned for an entry that went away meanwhile.
  void DestroySpawned(const wendrel::actor::PureContextPtr& ctx, const std::string& actor_id);
  // The account preference "permissionMode"; empty when unset.
  std::string PermissionModePreference() const;
  // Changes the live entry with this id and project; a copy after the
  // change, or nothing (and no call) when there is none.
  std::optional<domain::AgentRef> MutateAgent(std::string_view id, std::string_view project_id,
                                              const std::function<void(domain::AgentRef&)>& change);

 private:
  friend class ActorTestPeer;

  void AddAgentHandlers(HandlerMap& h);
  void AddSpawnHandlers(HandlerMap& h);
  // The coordinator lookups and the start's rule that keeps one coordinator
  // outside any project.
  void AddCoordinatorHandlers(HandlerMap& h);
  zarvo::base::Result<domain::WorkspaceCoordinatorLookupResp> HandleCoordinatorLookup(
      const wendrel::actor::PureContextPtr& ctx);
  domain::WorkspaceCoordinatorLookupResp HandleCoordinatorPeek();

  WorkspaceCore& core_;
  const std::string& actor_id_;
  const RandomSource& random_;
  const KindsWing* const kinds_;
  const ProjectsWing* const projects_;
  const AgentFactory agent_factory_;
  Sources& sources_;

  // The list as last published and its comparison with the registry.
  // REQUIRES for all: agent_list_mu_ held.
  struct ListTakeIn {
    bool changed = false;  // items or the data folder's refusal
    AgentListDiff diff;
  };
  // The registry as list items, filled over the items `items` holds; it
  // takes in every write counted so far.
  void FillAgentListItemsLocked(std::vector<domain::AgentListItem>& items);
  // One entry's item, filled over `i`'s values but for the children, with
  // its run state from `runtime`.
  static void FillAgentListItem(domain::AgentListItem& i, const domain::AgentRef& a,
                                const std::map<std::string, domain::AgentRuntimeState>& runtime);
  // Reads the kinds through the core: never inside one of its views.
  void SetCanDelete(const std::vector<domain::AgentListItem*>& items) const;
  // Refills the items of the touched entries alone and takes what differs
  // into the published items; nothing when the writes since the last
  // take-in are not all the touched entries' (the whole list must be
  // compared then).
  std::optional<AgentListDiff> TakeInTouchedLocked();
  // Fills the registry's items and takes what differs into the published
  // items, under a new version when anything did; `full` publishes every
  // item. Unless `compare_all`, only the touched entries are compared when
  // the writes since the last take-in allow it (TakeInTouchedLocked).
  ListTakeIn TakeInAgentListLocked(bool full, bool compare_all);
  void EmitAgentList(const wendrel::actor::PureContextPtr& ctx, bool full, bool compare_all);
  // The published items a take-in changed, under the published version.
  domain::WorkspaceAgentListState AgentListChangeLocked(const AgentListDiff& diff) const;
  // A whole copy of the published list stored as the held state; with
  // `event`, also the "agent_list_state" payload that carries it.
  ListStatePtr PutHeldAgentListLocked(std::shared_ptr<const zarvo::schema::Any>* event = nullptr);

  // Held over a whole comparison: fill, version, diff and store.
  std::mutex agent_list_mu_;
  std::atomic<std::int32_t> agent_list_version_{0};
  // The items as last published, in the registry's order, and the space the
  // next whole fill reuses; changed in place, so that a publish copies no
  // list. Guarded by agent_list_mu_.
  std::vector<domain::AgentListItem> published_items_;
  std::unordered_map<std::string, std::size_t> published_at_;  // item id -> position in published_items_
  std::vector<domain::AgentListItem> fill_items_;
  bool list_published_ = false;         // guarded by agent_list_mu_
  std::int32_t published_version_ = 0;  // guarded by agent_list_mu_
  std::string published_refusal_;       // guarded by agent_list_mu_
  // A change nobody heard was not compared yet: the next reader takes in the
  // registry first. Guarded by agent_list_mu_.
  bool unheard_changes_ = false;
  // The entries writes changed since the last take-in and how many counted
  // writes they made. A leaf lock, taken inside an agent view of the core's
  // (an edit by the writers, a read by a take-in).
  static constexpr std::size_t kMaxTouched = 64;
  std::mutex touched_mu_;
  std::vector<std::string> touched_;  // guarded by touched_mu_
  std::uint64_t touched_writes_ = 0;  // guarded by touched_mu_
  bool touched_overflow_ = false;     // more than kMaxTouched; guarded by touched_mu_
  std::uint64_t taken_writes_ = 0;    // the core's agent writes as of the last take-in; guarded by touched_mu_
  // The whole published list, read without a lock. It is marked stale when
  // a change leaves it behind or goes unheard, and the next reader copies
  // it again; Put and MarkStale under agent_list_mu_.
  LazySnapshot<domain::WorkspaceAgentListState> agent_list_snapshot_;
  // Frees replaced list states away from the call that replaced them.
  ReleaseOffPath agent_list_release_;
  // The usage-statistics actor and its id text, resolved at start.
  struct AistatsState {
    wendrel::actor::RefPtr ref;
    std::string id;
  };
  wendrel::concurrency::SharedSlot<const AistatsState> aistats_snap_;
  // The loads running now, by agent id "\n" project id; each ends with
  // its outcome set and its signal notified.
  struct LoadFlight;
  std::map<std::string, std::shared_ptr<LoadFlight>> load_flights_;  // guarded by load_flights_mu_
  std::mutex load_flights_mu_;
};

}  // namespace quillnest::workspace
