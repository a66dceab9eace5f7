// The client instance of one tool server: an actor of type "mcpinstance"
// that holds the server's one live session, watches it, reconnects with
// growing delays when it ends by itself, and lists and calls its tools.
// The registry spawns one per configured server and pushes every
// configuration change to it.
//
// Its status reaches others four ways: the calls' replies, the event
// "mcp.server_status", the component ServerViews (one view, never a
// secret) and the call "mcp.internal_server_status_changed" to its parent.
//
// Concurrency: connect, disconnect, call_tool and configure run one at a
// time on the lane "mcp_exec"; status and tools are stateless and read
// beside them. The session watcher, the reconnect loop and tool-list
// refreshes are jobs of their own. State::mu guards every field of State
// but the refresh gate and the atomic count of tool-list changes; it is
// never held while the server is contacted, a session is closed or an
// event is emitted (asking the session whether its server can be reached,
// which reads the transport's state under the transport's own leaf lock,
// is done under it). The refresh gate is taken before mu, never after.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/mcpinstance/api.h"
#include "pkg/actor/mcpinstance/reconnect_policy.h"
#include "pkg/domain/gen/mcp.h"
#include "pkg/mcp/session.h"
#include "pkg/mcp/transport.h"
#include "wendrel/actor/host.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/base/error.h"

namespace quillnest::mcpinstance {

// Builds the transport of a configuration (replaceable in tests).
using TransportBuilder = std::function<zarvo::base::Result<std::unique_ptr<mcp::Transport>>(
    const wendrel::actor::PureContextPtr& ctx, const domain::McpServerConfig& cfg)>;

// The transport a configuration asks for: a child process with a filtered
// environment and its standard error logged, or the streamable HTTP client.
zarvo::base::Result<std::unique_ptr<mcp::Transport>> BuildTransport(const wendrel::actor::PureContextPtr& ctx,
                                                                    const domain::McpServerConfig& cfg);

// How long a tool call may run.
inline constexpr std::chrono::seconds kCallToolTimeout{120};
// How long connecting (start, initialize, tools/list) may take.
inline constexpr std::chrono::seconds kConnectTimeout{45};

class Actor final : public wendrel::actor::Host, public wendrel::projection::ComponentSource {
 public:
  explicit Actor(domain::McpServerConfig cfg, ReconnectPolicy policy = DefaultReconnectPolicy(),
                 TransportBuilder build = nullptr);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A factory for the actor set or a spawn: each call makes a fresh actor
// holding a copy of `cfg` and the default reconnect policy.
std::function<std::shared_ptr<wendrel::actor::Actor>()> NewActor(domain::McpServerConfig cfg);
// The same with another policy and transport builder (tests).
std::function<std::shared_ptr<wendrel::actor::Actor>()> NewActorWith(domain::McpServerConfig cfg,
                                                                     ReconnectPolicy policy, TransportBuilder build);

}  // namespace quillnest::mcpinstance
