// The workspace's agent kinds: the seeding and migration of the stored list
// at start, the resolution of a kind to its effective configuration (which
// every agent creation and spawn asks), and the six calls that read and
// edit the list.
//
// The list is the workspace's stored state (its load reads it, its save
// writes it, its component "AgentKindConfigs" publishes it, the shell
// choice rewrites its environments): the wing reads and changes it through
// the core's operations, which lock inside. The seeding also drops the
// agents of retired kinds from the agent registry, one operation after the
// other. The wing holds no lock of its own.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/workspace/core/handler_map.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::workspace {

class WorkspaceCore;  // core/workspace_core.h

class KindsWing {
 public:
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

  // `core` (the workspace's) and `sources` outlive the wing.
  KindsWing(WorkspaceCore& core, Sources& sources) : core_(core), sources_(sources) {}

  // Adds the six kind handlers under their call ids.
  void AddHandlers(HandlerMap& h);

  // The start's step: drops retired system kinds with their agents, merges
  // the built-in kinds' base configurations into the stored ones, adds the
  // missing ones, and saves when anything changed.
  void SeedAgentKindConfigs();
  // The effective configuration of a kind and whether it has one.
  std::pair<domain::AgentKindConfig, bool> FindAgentKindConfig(std::string_view kind) const;

 private:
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

  WorkspaceCore& core_;
  Sources& sources_;
};

}  // namespace quillnest::workspace
