// The workspace's project registry calls: mounting, creating and unmounting
// projects, their named extra folders and settings, the registry listing,
// the front end's error reports and the system tree; with the start's steps
// over the registry (the system meta project and its app folders) and the
// push of every project's folders as roots to the file service and the
// project actors.
//
// The registry itself is the workspace's stored state (its start loads it,
// its save writes it, its component "Mounts" publishes it): the wing reads
// and changes it through the core's views, which take the registry's lock
// inside. Mount and create check the registry in a read view, spawn the
// project actor with no lock held, then check again in the edit that
// appends; every other change looks up, checks and changes in one edit.
// Saves, events, root pushes and actor teardown come after the edit: no
// lock is held across a call or I/O, roots_push_mu_ apart, which a root
// push holds over its copy and its sends (sends that do not wait for their
// answers).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/workspace/core/handler_map.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_systemtree.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::workspace {

class WorkspaceCore;  // core/workspace_core.h

class ActorTestPeer;  // testing/workspace_fixture.h
class Codegen;        // scaffold/app_scaffold.h

class ProjectsWing {
 public:
  // What the wing is configured with.
  struct Settings {
    // Builds a project actor for a project folder; `workspace_cards` adds
    // the built-in component cards (the system meta project). No project
    // can be spawned without it.
    std::function<wendrel::actor::ActorPtr(const std::string& path, bool workspace_cards)> project_factory;
    // The system meta project's folder; empty when none is reserved.
    std::string system_project_dir;
    // The code generator native plug-in projects are scaffolded with; the
    // one that always fails when null.
    std::shared_ptr<Codegen> codegen;
  };
  // What the wing asks of the rest of the workspace; none is called from
  // inside a view of the core. Implemented by the workspace's shell.
  class Sources {
   public:
    virtual ~Sources() = default;
    // Saves the mounts document, logging a refusal.
    virtual void SaveMounts() = 0;
    // One full save, logging a refusal.
    virtual void SaveAll() = 0;
    // The "mounts" and "agents_changed" events.
    virtual void EmitMounts(const wendrel::actor::PureContextPtr& ctx) = 0;
    virtual void EmitAgentsChanged(const wendrel::actor::PureContextPtr& ctx) = 0;
    // Hands the agents of a project to the cascade deletion.
    virtual void StopAgents(const wendrel::actor::PureContextPtr& ctx, const std::string& project_actor_id) = 0;
  };

  // `core` (the workspace's) and `sources` outlive the wing.
  ProjectsWing(WorkspaceCore& core, Settings settings, Sources& sources)
      : core_(core), settings_(std::move(settings)), sources_(sources) {}

  // Adds the project handlers under their call ids.
  void AddHandlers(HandlerMap& h);

  // The start's steps: finds, promotes or creates the system meta project,
  // and makes the installed plug-ins' folder beside it. Both do nothing
  // without a system meta project folder.
  void EnsureSystemMetaProject(const wendrel::actor::ContextPtr& ctx);
  void EnsureAppDirs(const wendrel::actor::ContextPtr& ctx);
  // Sends every project's folders as roots to the file service and to each
  // project actor, without waiting for the answers.
  void PushRootsToFilesystem(const wendrel::actor::PureContextPtr& ctx);

  // Whether a project other than the one of `except_actor_id` (none when
  // empty) bears the name exactly.
  bool FindMountByName(std::string_view name, std::string_view except_actor_id) const;
  // A copy of the first record whose ActorID is the id, byte for byte.
  std::pair<domain::ProjectRef, bool> FindMountByActorID(std::string_view actor_id) const;

 private:
  friend class ActorTestPeer;

  zarvo::base::Result<wendrel::actor::RefPtr> SpawnProject(const wendrel::actor::PureContextPtr& ctx,
                                                           const std::string& name, const std::string& path,
                                                           bool workspace_cards);
  zarvo::base::Result<domain::ProjectRef> HandleMount(const wendrel::actor::PureContextPtr& ctx,
                                                      const domain::WorkspaceMountReq& req);
  zarvo::base::Result<domain::ProjectRef> HandleCreate(const wendrel::actor::PureContextPtr& ctx,
                                                       const domain::WorkspaceCreateReq& req);
  zarvo::base::Result<domain::ProjectRef> HandleUnmount(const wendrel::actor::PureContextPtr& ctx,
                                                        const domain::WorkspaceUnmountReq& req);
  zarvo::base::Result<domain::ProjectRef> HandleAddMount(const wendrel::actor::PureContextPtr& ctx,
                                                         const domain::WorkspaceAddMountReq& req);
  zarvo::base::Result<domain::ProjectRef> HandleRemoveMount(const wendrel::actor::PureContextPtr& ctx,
                                                            const domain::WorkspaceRemoveMountReq& req);
  zarvo::base::Result<domain::WorkspaceUpdateProjectResp> HandleUpdateProject(
      const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceUpdateProjectReq& req);
  // Appends a spawned project unless the registry took its path or name
  // meanwhile; on that lost race the actor is destroyed and the error of
  // `op` returned.
  zarvo::base::Result<domain::ProjectRef> CommitSpawnedProject(const wendrel::actor::PureContextPtr& ctx,
                                                               std::string_view op, domain::ProjectRef ref,
                                                               const wendrel::actor::RefPtr& actor);
  // Saves the mounts document, emits "mounts" and pushes the roots.
  void AfterMountsChange(const wendrel::actor::PureContextPtr& ctx);
  // A copy of the registry, in its order.
  std::vector<domain::ProjectRef> MountsSnapshot() const;
  // The system tree, from a cache of at most 5 s.
  domain::SystemTreeResp HandleSystemTree(const wendrel::actor::PureContextPtr& ctx);
  domain::SystemTreeResp BuildSystemTree(const wendrel::actor::PureContextPtr& ctx);
  std::vector<domain::SystemTreeNode> QueryInstalledPlugins(const wendrel::actor::PureContextPtr& ctx);

  WorkspaceCore& core_;
  const Settings settings_;
  Sources& sources_;

  // Held over a whole root push (copy and sends), so pushes leave in the
  // order of the changes they follow.
  std::mutex roots_push_mu_;
  // The last system tree and when it was built; replaced whole. A plain
  // lock, not an atomic shared pointer: g++ 12's gives its lock back relaxed
  // on load, so a reader's copy would race the next replacement.
  struct SystemTreeCache {
    zarvo::base::Time built;
    domain::SystemTreeResp tree;
  };
  std::shared_ptr<const SystemTreeCache> system_tree_cache_;  // guarded by system_tree_mu_
  std::mutex system_tree_mu_;
};

}  // namespace quillnest::workspace
