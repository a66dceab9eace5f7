// The tool-server registry: the system actor "mcpmanager", published as the
// service "mcp". It keeps the list of configured tool servers (stored, with
// their secret values sealed), one client instance child per server, and
// answers the nine calls of the service: list, add, update, remove,
// connect, disconnect, call a tool, discover tools, and the instances'
// status notices, on which it tells the agents that mount the server to
// rebuild their tool lists.
//
// Guarantees:
//   - server ids are "srv-N", never given twice, never changed;
//   - no reply, view or log line carries an environment value or header;
//   - a server added by a caller other than an administrator is stored
//     disabled: no program starts until an administrator enables it;
//   - a tool call waits at the registry longer than the instance lets the
//     tool run, so a slow tool is never reported failed while it runs.
//
// Concurrency: add, update and remove run one at a time on the owner lane;
// the other calls are stateless. `mu_` guards the servers, the id counter
// and the children's ids, and is never held across a call to a child, a
// save or a refresh. The list snapshot is swapped whole.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/mcpmanager/api.h"
#include "pkg/domain/gen/mcp.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::vault {
class KeyVault;
}  // namespace quillnest::vault

namespace quillnest::mcpmanager {

// How long the registry waits for a child's answer.
inline constexpr std::chrono::seconds kChildTimeout{15};
inline constexpr std::chrono::seconds kChildConnectTimeout{60};
// Longer than the instance's own limit for a tool (120 s).
inline constexpr std::chrono::seconds kChildCallToolTimeout{125};

// Makes the factory of a server's client instance ("mcpinstance") from the
// server's whole configuration. The caller implements it: the instance is
// another actor's, which this one does not include. Called as each
// instance is spawned.
class ChildMaker {
 public:
  virtual ~ChildMaker() = default;
  virtual std::function<std::shared_ptr<wendrel::actor::Actor>()> NewChild(const domain::McpServerConfig& cfg) = 0;
};

struct Options {
  std::shared_ptr<ChildMaker> children;  // REQUIRES: not null
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;  // tests: used instead of `store`
  std::string key_file;                      // the vault's secret
};
// The store "mcpmanager" under the actors' data folder, and its key file.
Options OptionsFromConfig(std::shared_ptr<ChildMaker> children);

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;
  // The stored servers (their secrets opened) and the id counter.
  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The registry with OptionsFromConfig.
std::shared_ptr<wendrel::actor::Actor> NewActor(std::shared_ptr<ChildMaker> children);

}  // namespace quillnest::mcpmanager
