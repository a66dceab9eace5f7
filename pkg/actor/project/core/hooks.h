// What the project actor takes from the services built beside it: the
// agent constructors, the worktree cache and its clean-up at an unmount,
// the body of the five-second tick,
// the card sources and seeding, and the workflow topology. Each is a small
// interface the program fills and tests fake; an absent one leaves its part
// of the actor out (a call whose handler needs it is not registered).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/project_graph.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

class WorktreeTables;  // bindings.h
class CardEffects;     // card_effects.h

// What the top-level agent constructor is given.
struct TopLevelAgentArgs {
  // The id the agent runs and keeps its state under: the spawner picks it
  // (the request's, else a new one), since the agent cannot learn it later.
  std::string ActorID;
  std::string WorkspaceID;
  std::string AgentKind;
  std::string DisplayName;
  domain::ModelSlot Primary, Fast, Execution, Review, Summary;
  // Set when the agent starts with a goal.
  std::optional<domain::AgentInternalAssignGoalReq> Goal;
  std::string PermissionMode;
  std::string ParentAgentID;
  std::vector<std::string> ExtraBundleIDs;
};

// What the constructor of a child delegated by a parent agent is given.
struct ChildAgentArgs {
  std::string ActorID;  // chosen by the spawner, as for a top-level agent
  std::string AgentKind;
  std::string Task;
  std::string Prompt;
  std::string WorkspaceID;
  std::vector<std::string> ExtraBundleIDs;
  wendrel::actor::RefPtr Parent;  // null when the parent is not running
  std::string ParentTurnID;
  std::string ParentStepID;
  std::string ParentToolUseID;
  std::int32_t MaxIterations = 0;
  std::vector<domain::ContentBlock> HotContext;
  domain::ModelSlot Primary, Fast, Execution, Review, Summary;
  // The parent's permission mode at the spawn, kept as it is.
  std::string PermissionMode;
};

// Builds agent actors; called by the runtime at spawn and at each restart.
struct AgentConstructors {
  std::function<wendrel::actor::ActorPtr(const TopLevelAgentArgs&)> new_actor;
  std::function<wendrel::actor::ActorPtr(const ChildAgentArgs&)> new_child_actor;
  // Top-level agents can be spawned; a child needs `new_child_actor` too.
  explicit operator bool() const { return static_cast<bool>(new_actor); }
};

// What the worktree cache learns of its project at initialisation, before
// it loads: where its state lives and how to reach its configuration.
struct WorktreeOwner {
  std::string project_id;          // the project actor's id, 32 hexadecimal digits
  wendrel::actor::ClockPtr clock;  // the runtime's clock, for git's time limits
  // Drops a worktree's list of protected files from the configuration.
  std::function<zarvo::base::Status(std::string_view worktree_id)> clear_protected;
};

// The project's worktree cache on disk and in the repository. Each
// operation takes the tables' locks itself, in their documented order.
class WorktreeHooks {
 public:
  virtual ~WorktreeHooks();
  virtual void Attach(const WorktreeOwner&) {}
  // Fills the tables from the stored manifests, at initialisation.
  virtual zarvo::base::Status Load(WorktreeTables& tables) = 0;
  // Brings the cached records in line with the repository in `root`;
  // true when a record changed.
  virtual zarvo::base::Result<bool> Reconcile(const std::string& root, WorktreeTables& tables) = 0;
  virtual zarvo::base::Status PersistAll(WorktreeTables& tables) = 0;
  // Writes one worktree's manifest (or deletes it when the worktree is gone).
  virtual zarvo::base::Status PersistManifest(WorktreeTables& tables, std::string_view worktree_id) = 0;
};

// A source of cards from outside the project's store, answering for the
// ids that begin with its prefix. Providers keep no state of their own:
// every operation gets the calling project's context, through which it may
// ask other actors, so one provider may serve concurrent calls.
class ExternalCardProvider {
 public:
  virtual ~ExternalCardProvider();
  virtual std::string_view Prefix() const = 0;
  // The provider's cards as list items.
  virtual zarvo::base::Result<std::vector<domain::DadaVaveListItem>> List(
      const wendrel::actor::PureContextPtr& ctx) = 0;
  // The full card text of `id`.
  virtual zarvo::base::Result<std::string> Get(const wendrel::actor::PureContextPtr& ctx, std::string_view id) = 0;
  virtual zarvo::base::Status Save(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                                   std::string_view text) = 0;
  virtual zarvo::base::Status Delete(const wendrel::actor::PureContextPtr& ctx, std::string_view id) = 0;
};
using ExternalCardProviderPtr = std::shared_ptr<ExternalCardProvider>;

// Where a project's cards come from beyond its own store, and what happens
// to the store as it opens. Each answer has a default: no sources, no
// built-in cards, no seeding, the real file operations.
class CardHooks {
 public:
  virtual ~CardHooks();
  // The sources every project has, in the order they are asked (plugin,
  // agent, external skills of the folder, tool servers).
  virtual std::vector<ExternalCardProviderPtr> Sources(std::string_view project_dir);
  // The built-in component cards, asked first in the system meta project;
  // null: none.
  virtual ExternalCardProviderPtr Builtin();
  // Seeds and tidies the store's built-in cards at initialisation.
  virtual void Seed(cards::CardStore& store, bool system_meta_project);
  // The card store's file operations, given the real ones. Tests fail or
  // hold chosen reads and saves here.
  virtual std::shared_ptr<cards::CardFileOps> FileOps(std::shared_ptr<cards::CardFileOps> real);
};
using CardHooksPtr = std::shared_ptr<CardHooks>;

// Removes the agents' worktrees and branches of a project being unmounted;
// `root` is the project's first root.
using UnmountCleanup =
    std::function<void(const wendrel::actor::ContextPtr& ctx, const std::string& root, WorktreeTables& tables)>;

// The body of the five-second tick (timers and workflows).
using TickBody = std::function<void(const wendrel::actor::PureContextPtr& ctx)>;

// Stand-ins for the tick's steps after the scheduled cards, the workflow
// updater and the sweep of residual worktrees; a set one replaces its step.
struct TickSteps {
  TickBody workflow_updater;
  TickBody residual_sweep;
};

// The envelope of a workflow map's derived topology graph.
using WorkflowTopoFunc = std::function<zarvo::base::Result<domain::ProjectGraphEnvelopeResp>(
    const wendrel::actor::PureContextPtr& ctx, std::string_view map_id)>;

}  // namespace quillnest::project
