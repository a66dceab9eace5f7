// The components of an agent: the cards mounted on it (the mount list and
// the card-ref list of the agent document), the four public mount calls and
// "modes_unload_all", the descriptor lookup by card-id prefix, the published
// component snapshot with its diagnostics and live agent-chat tools, the app
// binding, and worktree mode's card.
//
// Threading. The lists live in the agent document under the session lock.
// The owner lane's mount calls and the skill mounts of a running turn (on
// the loop "agent_exec") change them side by side, so every
// read-modify-write of them runs under `edits_mu_` (Modify()); every change
// publishes a copy of both lists with the revision (Lists()), which the
// stateless readers ("component_list", snapshot builds) read without the
// session lock. The snapshot is published by one pointer store; a build that began
// before an invalidation never replaces the snapshot that invalidation
// built. Descriptor lookups and worktree calls block their caller's task for
// up to 15 s each and hold no lock meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_component.h"
#include "pkg/domain/gen/agent_modes.h"
#include "pkg/domain/gen/card.h"
#include "pkg/domain/gen/component.h"
#include "pkg/domain/gen/observation.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::session {
class AgentSession;  // pkg/actor/agent/session/agent_session.h
}  // namespace quillnest::agent::session

namespace quillnest::agent::components {

// Call ids, scopes, card ids and prefixes.
inline constexpr std::string_view kCallComponentMount = "component_mount";
inline constexpr std::string_view kCallComponentUnmount = "component_unmount";
inline constexpr std::string_view kCallComponentSetEnabled = "component_set_enabled";
inline constexpr std::string_view kCallComponentList = "component_list";
inline constexpr std::string_view kCallComponentSnapshot = "component_snapshot";
inline constexpr std::string_view kCallModesUnloadAll = "modes_unload_all";
inline constexpr std::string_view kCallBindApp = "agent_bind_app";
inline constexpr std::string_view kCallRefreshWorktreeStatus = "internal_refresh_worktree_status";

inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeDependency = "dependency";
inline constexpr std::string_view kScopeBuiltin = "builtin";
inline constexpr std::string_view kScopeApp = "app";
inline constexpr std::string_view kScopeKindConfig = "kind-config";

inline constexpr std::string_view kWorktreeModeCard = "builtin:mode:worktree";
inline constexpr std::string_view kMemoryModeCard = "builtin:mode:memory";
inline constexpr std::string_view kGoalModeCard = "builtin:mode:goal";
inline constexpr std::string_view kWorkflowModeCard = "builtin:mode:workflow";
inline constexpr std::string_view kSchedulerModeCard = "builtin:mode:scheduler";
inline constexpr std::string_view kWearableBundleCard = "builtin:bundle:coordinator-wearable";

// The published lists: a copy made after each change, never changed after.
struct MountLists {
  std::vector<domain::AgentComponentMount> mounts;
  std::optional<std::vector<domain::CardRef>> card_refs;  // none: not derived yet
  std::int32_t revision = 0;
};

// The two conversions between the lists.
std::vector<domain::CardRef> CardRefsFromMounts(const std::vector<domain::AgentComponentMount>& mounts);
std::vector<domain::AgentComponentMount> MountsFromCardRefs(const std::vector<domain::CardRef>& refs);

// ---- Descriptors (agent_component_descriptor.cpp) ----
// A built-in card's descriptor from the embedded assets alone.
std::optional<domain::ComponentDescriptor> BuiltinDescriptorFromAsset(std::string_view card_id);
// The placement and priority of an asset's body prompt.
std::pair<std::string, std::int32_t> ResolveAssetPromptMeta(std::string_view card_id,
                                                            const std::map<std::string, zarvo::schema::Any>& data);
domain::ComponentDescriptor AgentChatDescriptorFromRef(std::string_view card_id, const domain::AgentRef& ref);
domain::ComponentDescriptor BrowserChatDescriptorFromID(std::string_view card_id, std::string_view instance_id);
// The descriptor of a card by its id's prefix; none when it cannot be had.
// Never fails: missing services, failed or late calls read as not found.
std::optional<domain::ComponentDescriptor> ComponentDescriptorOf(const wendrel::actor::PureContextPtr& ctx,
                                                                 std::string_view card_id,
                                                                 const wendrel::actor::ClockPtr& clock);
// A component list reply as descriptors; empty when it cannot be read.
std::vector<domain::ComponentDescriptor> DecodeComponentList(const zarvo::schema::Any& reply);

// ---- Status section, guidance and tool metadata (agent_component_status.cpp) ----
std::string BundleToolSummary(const domain::ComponentDescriptor& descriptor);
std::string ComponentToolGuidance(const domain::AgentComponentSnapshot& snapshot);
void ApplyComponentToolMetadata(std::vector<domain::ToolSpec>& specs, const domain::AgentComponentSnapshot& snapshot);
// The section for the model; empty unless the snapshot offers both
// "component_list" and "component_mount" and has a mount. `clock` times
// the catalogue calls (null: the real clock).
std::string ComponentStatusSection(const wendrel::actor::PureContextPtr& ctx,
                                   const domain::AgentComponentSnapshot& snapshot,
                                   const wendrel::actor::ClockPtr& clock);

// What the components need of the agent beyond its session.
// What the components reach of the agent that holds them (its core, and
// through it the shell). Every method does nothing by default, as for
// components held alone.
class Host {
 public:
  virtual ~Host() = default;
  // The agent document save (the store's failure) and the status push.
  virtual zarvo::base::Status Save(const wendrel::actor::ContextPtr&) { return {}; }
  virtual void PushStatus(const wendrel::actor::ContextPtr&) {}
  // Republishes the agent's public components (its mount list and revision).
  virtual void Publish() {}
  // The callables of the topology snapshot, shared and never changed; null:
  // none.
  virtual std::shared_ptr<const std::map<std::string, domain::CallableInterface>> Callables() { return nullptr; }
  // Brings the memory graph in step with the memory mode (enabled or not)
  // and deletes its stored cards when asked.
  virtual void MemorySync(const wendrel::actor::ContextPtr&, bool /*enabled*/, bool /*delete_stored*/) {}
  // The prompt components the kind's configuration names, the given
  // "prompt:" card ids left out.
  virtual std::vector<domain::ComponentPromptContribution> ConfiguredPrompts(
      const wendrel::actor::PureContextPtr&, const std::set<std::string>& /*excluded*/) {
    return {};
  }
  // Around every invalidation: Cleared drops what is derived from the
  // snapshot (before the rebuild), Rebuilt refreshes what reads the new
  // one (after it).
  virtual void Cleared() {}
  virtual void Rebuilt(const wendrel::actor::PureContextPtr&) {}
};

class Components {
 public:
  // `host` outlives the components.
  Components(session::AgentSession& session, wendrel::actor::ClockPtr clock, std::atomic<bool>& tools_refresh,
             Host& host);

  // Publishes the lists as the document holds them now (after loading).
  void PublishLists();
  std::shared_ptr<const MountLists> Lists() const;
  std::int32_t Revision() const { return revision_.load(); }

  // Whether the card is mounted and enabled (kind-config mounts never count).
  bool CardRefEnabled(std::string_view card_id) const;

  // Applies `edit` to the lists as the document holds them; when it reports
  // a change, stores them, raises the revision and rebuilds the snapshot
  // (clearing what derives from it). Neither saves nor pushes. The mount
  // operations of other packages (skills, seeding) go through here, from
  // whichever lane they run on: the edit is serialised with every other
  // change of the lists. `edit` must not change the lists itself through
  // this object (the lock is not recursive).
  bool EditLists(const wendrel::actor::PureContextPtr& ctx, const std::function<bool(MountLists&)>& edit);

  // ---- The public calls (owner lane, but "component_list") ----
  // A mount, unmount or switch whose save the store refuses is taken back
  // (the lists, and what an unmounted mode cleared), unless a newer change
  // came meanwhile, and fails with "<call>: the change could not be saved:
  // <store error>"; `call` names the call a mount is made for.
  zarvo::base::Result<domain::AgentComponentMountResp> HandleMount(const wendrel::actor::ContextPtr& ctx,
                                                                   const domain::AgentComponentMountReq& req,
                                                                   std::string_view call = kPrefixComponentMount);
  zarvo::base::Result<domain::AgentComponentUnmountResp> HandleUnmount(const wendrel::actor::ContextPtr& ctx,
                                                                       std::string_view card_id, bool confirm);
  zarvo::base::Result<domain::AgentComponentSetEnabledResp> HandleSetEnabled(
      const wendrel::actor::ContextPtr& ctx, const domain::AgentComponentSetEnabledReq& req);
  domain::AgentComponentListResp HandleList(const wendrel::actor::PureContextPtr& ctx) const;
  // As the mount calls: a change whose save the store refuses is taken back
  // (for the app binding, the bound app too) and the call fails with the
  // refused-save text.
  zarvo::base::Result<domain::AgentModesUnloadAllResp> HandleModesUnloadAll(const wendrel::actor::ContextPtr& ctx);
  zarvo::base::Status HandleBindApp(const wendrel::actor::ContextPtr& ctx, const domain::AgentBindAppReq& req);

  // What a call changes, as it was before: the lists, and the session's
  // goal, workflow and scheduler that unmounting a mode clears.
  struct Before {
    MountLists lists;
    std::optional<domain::SessionGoal> goal;
    std::optional<domain::ActiveWorkflow> workflow;
    std::vector<domain::ActiveSchedulerEntry> scheduler;
  };
  Before Remember() const;
  // Puts back what a refused call changed, unless the lists moved on from
  // `revision` (a newer change is the next save's to write), and answers
  // the call's error. Takes `edits_mu_`, then the session lock.
  zarvo::base::Error TakeBack(const wendrel::actor::ContextPtr& ctx, const Before& before, std::int32_t revision,
                              std::string_view call, const zarvo::base::Error& cause);

  // ---- Internal operations ----
  // Mount a card and its required dependencies, saving after each; the
  // first save the store refused is noted in `refused` (the mounts stay
  // applied: the caller takes them back).
  zarvo::base::Result<domain::AgentComponentMount> MountInternal(const wendrel::actor::ContextPtr& ctx,
                                                                 std::string_view card_id, bool enabled,
                                                                 std::int32_t order, std::string_view scope,
                                                                 std::set<std::string>& visited,
                                                                 std::optional<zarvo::base::Error>& refused);
  zarvo::base::Status MountDependencies(const wendrel::actor::ContextPtr& ctx, std::string_view card_id,
                                        std::set<std::string>& visited, std::optional<zarvo::base::Error>& refused);
  // Mounts and enables a card; reports whether anything changed. Raises the
  // revision and rebuilds the snapshot on a change; neither saves nor pushes.
  bool EnsureCardMounted(const wendrel::actor::ContextPtr& ctx, std::string_view card_id, std::string_view scope,
                         bool want);
  // Switches a mode on, replacing the mode that holds its flow.
  bool EnsureModeActive(const wendrel::actor::ContextPtr& ctx, std::string_view card_id);
  bool DeactivateMode(const wendrel::actor::PureContextPtr& ctx, std::string_view card_id);
  std::optional<std::string> ConflictingFlowMode(std::string_view card_id) const;
  bool CardIsMode(const wendrel::actor::PureContextPtr& ctx, std::string_view card_id) const;
  std::vector<std::string> ResolveBundleCallableIDs(const wendrel::actor::PureContextPtr& ctx,
                                                    const std::vector<std::string>& card_ids) const;

  // ---- The snapshot ----
  // The caller's copy with live agent-chat tools; builds first when nothing
  // is published.
  domain::AgentComponentSnapshot Resolve(const wendrel::actor::PureContextPtr& ctx);
  // Discards and rebuilds the published snapshot.
  void Invalidate(const wendrel::actor::PureContextPtr& ctx);
  // The published snapshot as it is ("component_snapshot"); empty when none.
  domain::AgentComponentSnapshot PublishedSnapshot() const;
  domain::AgentComponentSnapshot WithLiveAgentChatTools(const wendrel::actor::PureContextPtr& ctx,
                                                        domain::AgentComponentSnapshot snapshot) const;

  // ---- Worktree mode (agent_worktree.cpp) ----
  struct Worktree {
    std::string id, name, status, path;
    bool Bound() const { return !status.empty() && status != "none"; }
  };
  Worktree WorktreeState() const;
  zarvo::base::Status EnterWorktreeMode(const wendrel::actor::ContextPtr& ctx);
  zarvo::base::Status ExitWorktreeMode(const wendrel::actor::ContextPtr& ctx);
  zarvo::base::Status RequireWorktreeUnmountConfirm(std::string_view card_id, bool confirm) const;
  // Reads the binding from the project; on the owner lane it also brings the
  // card in step (`on_owner`), otherwise that is left to SyncWorktreeModeCard.
  // A card change whose save the store refuses is taken back (the next
  // refresh tries again) and answered as `call`'s refused-save error.
  zarvo::base::Status RefreshWorktreeStatus(const wendrel::actor::ContextPtr& ctx, bool on_owner,
                                            std::string_view call = {});
  zarvo::base::Status SyncWorktreeModeCard(const wendrel::actor::ContextPtr& ctx, std::string_view call);
  // "internal_refresh_worktree_status" on the loop "coord_event": reads the
  // binding there and hands the card change to the owner lane as a mount or
  // unmount call of the agent to itself, then pushes the status.
  void RefreshWorktreeOffOwner(const wendrel::actor::ContextPtr& ctx);

 private:
  // The lists as the document holds them (session lock taken inside).
  MountLists Read() const;
  // One read-modify-write of the lists under `edits_mu_`: `edit` gets them
  // as stored and returns whether to store them back; the result is that
  // answer. Nothing in `edit` may wait for another lane of this agent.
  bool Modify(const std::function<bool(MountLists&)>& edit);
  // Stores the lists in the document and publishes the copy.
  void Write(MountLists lists);
  void Bump() {
    revision_.fetch_add(1);
    PublishLists();
  }
  // Publishes, saves and pushes a change of the lists; the save's status.
  zarvo::base::Status Epilogue(const wendrel::actor::ContextPtr& ctx, bool memory_sync);
  // MountInternal and MountDependencies, noting in `refused` the first save
  // the store refused.
  zarvo::base::Result<domain::AgentComponentMount> MountNoting(const wendrel::actor::ContextPtr& ctx,
                                                               std::string_view card_id, bool enabled,
                                                               std::int32_t order, std::string_view scope,
                                                               std::set<std::string>& visited,
                                                               std::optional<zarvo::base::Error>& refused);
  zarvo::base::Status MountDependenciesNoting(const wendrel::actor::ContextPtr& ctx, std::string_view card_id,
                                              std::set<std::string>& visited,
                                              std::optional<zarvo::base::Error>& refused);
  domain::AgentComponentSnapshot Build(const wendrel::actor::PureContextPtr& ctx);
  void AppendComponent(const wendrel::actor::PureContextPtr& ctx, domain::AgentComponentSnapshot& snap,
                       const std::string& card_id, std::set<std::string>& visited, std::string_view parent);
  void AnnotateTools(domain::AgentComponentSnapshot& snap) const;
  std::optional<domain::ComponentDescriptor> Describe(const wendrel::actor::PureContextPtr& ctx,
                                                      std::string_view card_id) const;
  bool Protected(const wendrel::actor::PureContextPtr& ctx, std::string_view card_id, std::string_view scope) const;
  bool RemoveModeMountedCards(const std::vector<std::string>& card_ids);
  bool RemoveCardMount(std::string_view card_id);
  void OnModeUnmounted(const wendrel::actor::ContextPtr& ctx, std::string_view card_id, bool delete_memory);
  std::string Now() const;

  session::AgentSession& session_;
  const wendrel::actor::ClockPtr clock_;
  std::atomic<bool>& tools_refresh_;
  Host& host_;

  std::atomic<std::int32_t> revision_{0};
  // The published copies are plain shared pointers under small locks: the
  // standard library's atomic shared pointer of this compiler releases its
  // read lock without ordering, which the thread sanitizer reports.
  // Serialises read-modify-writes of the lists (Modify()); taken before the
  // session lock, never while holding it.
  std::mutex edits_mu_;
  mutable std::mutex lists_mu_;
  std::shared_ptr<const MountLists> lists_;  // guarded by lists_mu_
  // The snapshot and the invalidation count that its build began under.
  struct Published {
    domain::AgentComponentSnapshot snapshot;
    std::uint64_t generation = 0;
  };
  std::atomic<std::uint64_t> generation_{0};
  // Held to read the snapshot, and to test the generation and store the
  // snapshot as one step; never while building.
  mutable std::mutex publish_mu_;
  std::shared_ptr<const Published> snapshot_;  // guarded by publish_mu_
  std::shared_ptr<const Published> LoadSnapshot() const;

  // The worktree binding cache: written by refreshes (owner lane or the
  // loop "coord_event"), read anywhere.
  mutable std::mutex worktree_mu_;
  Worktree worktree_;  // guarded by worktree_mu_
};

}  // namespace quillnest::agent::components
