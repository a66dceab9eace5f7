// The workspace's agent kinds: the seeding and migration of the stored list
// at start, the resolution of a kind to its effective configuration (which
// every agent creation and spawn asks), and the six calls that read and
// edit the list.
//
// The list is the workspace's stored state (its load reads it, its save
// writes it, its component "AgentKindConfigs" publishes it, the shell
// choice rewrites its environments): the wing reads and writes it through
// the references it is given, always under its lock, kind_configs_mu_. The
// seeding also drops the agents of retired kinds from the agent registry,
// under agents_mu_, taking the two locks one at a time. No lock is held
// across a call or a save.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/workspace/core/counted_mutex.h"
#include "pkg/actor/workspace/core/handler_map.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::workspace {

class KindsWing {
 public:
  // The workspace's registries the wing reads and writes; they outlive it.
  struct Registries {
    std::vector<domain::AgentKindConfig>& kind_configs;  // guarded by kind_configs_mu
    std::shared_mutex& kind_configs_mu;
    std::vector<domain::AgentRef>& agents;  // guarded by agents_mu
    CountedSharedMutex& agents_mu;
  };
  // What the wing asks of the rest of the workspace; none is called with a
  // lock of the wing's held. Implemented by the workspace's shell.
  class Sources {
   public:
    virtual ~Sources() = default;
    // Saves the kinds document, logging a refusal.
    virtual void SaveKinds() = 0;
    // One full save, logging a refusal.
    virtual void SaveAll() = 0;
    // A copy of the agent registry, taken under its lock.
    virtual std::vector<domain::AgentRef> Registry() = 0;
    // The command shell's environment facts, detected now.
    virtual std::map<std::string, std::string> ShellEnvironment() = 0;
  };

  KindsWing(Registries registries, Sources& sources)
      : kind_configs_(registries.kind_configs),
        kind_configs_mu_(registries.kind_configs_mu),
        agents_(registries.agents),
        agents_mu_(registries.agents_mu),
        sources_(sources) {}

  // Adds the six kind handlers under their call ids.
  void AddHandlers(HandlerMap& h);

  // The start's step: drops retired system kinds with their agents, merges
  // the built-in kinds' base configurations into the stored ones, adds the
  // missing ones, and saves when anything changed. REQUIRES:
  // kind_configs_mu_ and agents_mu_ not held.
  void SeedAgentKindConfigs();
  // The effective configuration of a kind and whether it has one.
  // REQUIRES: kind_configs_mu_ not held.
  std::pair<domain::AgentKindConfig, bool> FindAgentKindConfig(std::string_view kind) const;

 private:
  // A copy of the list, taken under kind_configs_mu_.
  std::vector<domain::AgentKindConfig> KindConfigsSnapshot() const;
  domain::WorkspaceListAgentKindsResp HandleListAgentKinds();
  domain::WorkspaceListAgentKindConfigsResp HandleListAgentKindConfigs();
  zarvo::base::Result<domain::AgentKindConfig> HandleGetAgentKindConfig(
      const domain::WorkspaceGetAgentKindConfigReq& req);
  zarvo::base::Result<domain::AgentKindConfig> HandleSaveAgentKindConfig(
      const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceSaveAgentKindConfigReq& req);
  zarvo::base::Result<domain::WorkspaceCreateAgentKindResp> HandleCreateAgentKind(
      const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceCreateAgentKindReq& req);
  zarvo::base::Result<domain::WorkspaceDeleteAgentKindResp> HandleDeleteAgentKind(
      const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceDeleteAgentKindReq& req);

  std::vector<domain::AgentKindConfig>& kind_configs_;  // the workspace's; guarded by kind_configs_mu_
  std::shared_mutex& kind_configs_mu_;
  std::vector<domain::AgentRef>& agents_;  // the workspace's; guarded by agents_mu_
  CountedSharedMutex& agents_mu_;
  Sources& sources_;
};

}  // namespace quillnest::workspace
