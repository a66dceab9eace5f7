// The worktree registry's calls and the two reports of agent bindings.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/worktrees/worktrees_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/actor/project/worktrees/worktree.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/policy/roles.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// The record is copied into the result while the shared lock is still held, so the caller reads it
// without a lock and sees no later change to the table. An unknown id is an error that quotes the
// id.
zb::Result<domain::ProjectWorktree> GetRecord(WorktreeTables& t, const std::string& id) {
  std::shared_lock lk(t.worktree_parent_mu);
  auto it = t.worktrees.find(id);
  if (it == t.worktrees.end()) {
    return zb::Fail(zb::Errorf("project.worktree.get: worktree {} not found", zb::Quote(id)));
  }
  return it->second;
}

// Every agent's binding, by agent id, with its worktree as recorded (an
// agent bound to a worktree since removed is left out).
domain::ProjectWorktreeAgentBindingsResp AllBindings(WorktreeTables& t) {
  // The bindings are copied and `binding_mu` released before `worktree_parent_mu` is taken. The
  // lock order is `worktree_parent_mu` first, so nesting them here the other way round could
  // deadlock with code that keeps that order. The price is that the two tables are read at
  // slightly different moments, which is why a worktree id may no longer be found below.
  std::vector<std::pair<std::string, std::string>> bound;
  {
    std::shared_lock lk(t.binding_mu);
    bound.assign(t.agent_worktree.begin(), t.agent_worktree.end());
  }
  domain::ProjectWorktreeAgentBindingsResp resp;
  std::shared_lock lk(t.worktree_parent_mu);
  for (const auto& [agent, wt] : bound) {
    auto it = t.worktrees.find(wt);
    if (it == t.worktrees.end()) continue;
    const domain::ProjectWorktree& w = it->second;
    resp.Bindings.push_back(domain::ProjectWorktreeAgentBinding{agent, wt, w.Path, w.Branch, w.Status, w.Name});
  }
  return resp;
}

}  // namespace

// The handlers keep `this`, so the wing must outlive every registration it appends. The registry
// is captured as a shared pointer and stays alive as long as its handlers do. If the option holds
// no WorktreeRegistry, the cast gives null and create, list, get and discard are not registered at
// all, while the two binding reports still are.
void WorktreesWing::AppendWorktreeHandlers(std::vector<Registration>& out) {
  using wa::PureContextPtr;
  // The registry's calls need the real worktree cache; the binding reports
  // read the tables alone.
  if (auto registry = std::dynamic_pointer_cast<WorktreeRegistry>(core_.options_.worktrees)) {
    out.push_back(
        {kCallWorktreeCreate,
         [this, registry](const PureContextPtr&,
                          domain::ProjectWorktreeCreateReq r) -> Result<domain::ProjectWorktree> {
           // Checked before the root is looked up, so a request without a name fails the same way
           // whether or not the project has a root.
           if (r.Name.empty()) return zb::Fail(zb::Error("project.worktree.create: Name required"));
           Result<std::string> root = core_.RootPath();
           if (!root) {
             return zb::Fail(zb::Wrapf(root.error(), "project.worktree.create: {}", root.error().Text()));
           }
           // No table lock is held here: Create gets the tables themselves, and locks may not be
           // held while git runs.
           return registry->Create(*root, core_.tables_, r.Name, r.BaseRef, r.ParentWorktreeID, r.WorkflowMapID);
         },
         {wa::WithDescription("Create a git worktree of the project on a new branch named Name, started "
                              "from BaseRef (else the parent worktree's HEAD, else the repository's HEAD).")}});
    out.push_back(
        {kCallWorktreeList,
         [this](const PureContextPtr&, domain::ProjectWorktreeListReq) -> Result<domain::ProjectWorktreeListResp> {
           domain::ProjectWorktreeListResp resp;
           // Held until the reply is built, so the list is one consistent state of the table.
           // Records of every status are listed, with no filter for stale or discarded ones.
           std::shared_lock lk(core_.tables_.worktree_parent_mu);
           for (const auto& [id, w] : core_.tables_.worktrees) resp.Worktrees.push_back(w);
           return resp;
         },
         {wa::WithDescription("List all worktrees tracked by this project.")}});
    out.push_back({kCallWorktreeGet,
                   [this](const PureContextPtr&, domain::ProjectWorktreeGetReq r) -> Result<domain::ProjectWorktree> {
                     return GetRecord(core_.tables_, r.WorktreeID);
                   },
                   {wa::WithDescription("Get a worktree by ID.")}});
    out.push_back({kCallWorktreeDiscard,
                   [this, registry](const PureContextPtr&, domain::ProjectWorktreeDiscardReq r) -> Status {
                     {
                       // This block ends the lock before Discard is called, as no table lock may
                       // be held while git runs. The check gives an unknown id its own error
                       // before the root is resolved; it says nothing about the record once the
                       // lock is gone.
                       std::shared_lock lk(core_.tables_.worktree_parent_mu);
                       if (!core_.tables_.worktrees.contains(r.WorktreeID)) {
                         return zb::Fail(
                             zb::Errorf("project.worktree.discard: worktree {} not found", zb::Quote(r.WorktreeID)));
                       }
                     }
                     Result<std::string> root = core_.RootPath();
                     if (!root) {
                       return zb::Fail(zb::Wrapf(root.error(), "project.worktree.discard: {}", root.error().Text()));
                     }
                     return registry->Discard(*root, core_.tables_, r.WorktreeID, r.Force);
                   },
                   {wa::WithDescription("Discard (remove) a worktree. If the worktree has uncommitted changes, set "
                                        "force=true to override.")}});
  }
  out.push_back(
      {kCallWorktreeBoundCheck,
       [this](const PureContextPtr&,
              domain::ProjectWorktreeBoundCheckReq r) -> Result<domain::ProjectWorktreeBoundCheckResp> {
         if (r.AgentActorID.empty()) return zb::Fail(zb::Error("project.worktree.bound_check: AgentActorID required"));
         Binding b = core_.tables_.Classify(r.AgentActorID);
         // Every class other than bound-active gives false with an empty path, so the reply does
         // not tell why an agent has no active worktree. A path comes only with true.
         if (b.cls != BindingClass::kBoundActive) return domain::ProjectWorktreeBoundCheckResp{false, ""};
         return domain::ProjectWorktreeBoundCheckResp{true, b.path};
       },
       {wa::WithDescription("Internal: reports whether a given agent has an active worktree binding. Consumed by "
                            "appmanager's dev surface so a caller bound to a worktree is routed to that worktree for "
                            "dev_generate/dev_gate/register_project.")}});
  out.push_back(
      {kCallWorktreeAgentBindings,
       [this](const PureContextPtr& c,
              domain::ProjectWorktreeAgentBindingsReq) -> Result<domain::ProjectWorktreeAgentBindingsResp> {
         // An agent gets only its own binding, and so does a caller without
         // an identity; a person signed in (the page's git pane) gets every
         // agent's, to see which agent works in which worktree.
         domain::ProjectWorktreeAgentBindingsResp resp;
         if (c) {
           const wendrel::id::Identity who = c->Identity();
           // The zero test comes first because an empty identity also has a role text that need
           // not equal the agent role; without it a caller with no identity could take this branch
           // and receive all bindings.
           if (!who.IsZero() && who.Role.Text() != policy::kRoleAgent) return AllBindings(core_.tables_);
         }
         const std::string caller = CallerID(c);
         // From here on, a caller without an id, without a binding, or whose worktree record is
         // gone gets a successful empty list, not an error.
         if (caller.empty()) return resp;
         const std::string wt = core_.tables_.BoundWorktree(caller);
         if (wt.empty()) return resp;
         // Taken only after BoundWorktree has returned, so the two lookups are separate steps and
         // the record may be missing by now.
         std::shared_lock lk(core_.tables_.worktree_parent_mu);
         auto it = core_.tables_.worktrees.find(wt);
         if (it == core_.tables_.worktrees.end()) return resp;
         const domain::ProjectWorktree& w = it->second;
         // `w` refers into the table and is valid only under the lock; the binding built here
         // copies its fields, so the reply can outlive it.
         resp.Bindings.push_back(domain::ProjectWorktreeAgentBinding{caller, wt, w.Path, w.Branch, w.Status, w.Name});
         return resp;
       },
       {wa::WithDescription("List all agent→worktree bindings for topology visibility, discard safety checks, and "
                            "restart recovery.")}});
}

}  // namespace quillnest::project
