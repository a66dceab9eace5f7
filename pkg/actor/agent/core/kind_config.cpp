// The kind configuration the workspace holds for the agent's kind, asked
// once and kept until something says it changed.
#include <memory>
#include <optional>
#include <string>

#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/names.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// A kind configuration from a reply: the typed record, JSON bytes, or a
// generic JSON value; nullopt when it is none of these.
std::optional<domain::AgentKindConfig> DecodeKindConfig(const zs::Any& reply) {
  if (const auto* typed = reply.Get<domain::AgentKindConfig>()) return *typed;
  std::string json;
  if (const auto* bytes = reply.Get<zs::Bytes>()) {
    json = bytes->str();
  } else {
    zb::Result<std::string> written = zarvo::transport::MarshalJSON(reply);
    if (!written) return std::nullopt;
    json = std::move(*written);
  }
  domain::AgentKindConfig out;
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

}  // namespace

domain::AgentKindConfig AgentCore::FetchAgentKindConfig(const wa::PureContextPtr& ctx) {
  if (std::shared_ptr<const domain::AgentKindConfig> cached = kind_config_.load()) return *cached;
  wa::PlannerPtr planner = ctx->Planner();
  wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  if (!planner || !workspace) return {};
  domain::WorkspaceGetAgentKindConfigReq req;
  req.Kind = Kind();
  wc::ContextPtr life = ctx->Lifecycle();
  auto [limit, release] = wc::WithTimeout(life ? life : wc::Background(), kContextReadDeadline, *Clock());
  zb::Result<zs::Any> reply = planner->Call(limit, workspace, kCallWorkspaceGetAgentKindConfig, zs::Any(req)).Await();
  release();
  if (!reply) return {};
  std::optional<domain::AgentKindConfig> config = DecodeKindConfig(*reply);
  if (!config) return {};
  kind_config_.store(std::make_shared<const domain::AgentKindConfig>(*config));
  return *config;
}

}  // namespace quillnest::agent
