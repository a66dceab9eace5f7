// Three read-mostly card sources beside the project's store: the plug-ins
// the plug-in host has loaded and the plug-in projects mounted as dev apps
// ("plugin:"), the skill files other agent tools keep in the project
// folder ("ext-skill:"), and the tool servers of the MCP manager ("mcp:").
// None keeps state: each operation asks the services (within 5 seconds)
// and the file system anew, so one source serves concurrent calls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/core/hooks.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::project {

inline constexpr std::string_view kPluginCardPrefix = "plugin:";
inline constexpr std::string_view kExternalSkillCardPrefix = "ext-skill:";
inline constexpr std::string_view kMcpCardPrefix = "mcp:";

// The final reply of `call_id` on the service `service`, asked with no
// payload, as a JSON value; none when the service is missing, fails or
// does not answer within `limit` of the context's clock.
std::optional<zarvo::schema::Any> QueryServiceJSON(const wendrel::actor::PureContextPtr& ctx, std::string_view service,
                                                   std::string_view call_id,
                                                   std::chrono::nanoseconds limit = std::chrono::seconds(5));

class PluginExternalCardProvider final : public ExternalCardProvider {
 public:
  // `data_dir` is the resolved data folder; a plug-in's card file lives in
  // its "data/plugins/<name>" folder unless the plug-in is a dev app.
  explicit PluginExternalCardProvider(std::string data_dir);
  std::string_view Prefix() const override { return kPluginCardPrefix; }
  zarvo::base::Result<std::vector<domain::DadaVaveListItem>> List(const wendrel::actor::PureContextPtr& ctx) override;
  zarvo::base::Result<std::string> Get(const wendrel::actor::PureContextPtr& ctx, std::string_view id) override;
  // Replaces the card file atomically.
  zarvo::base::Status Save(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                           std::string_view text) override;
  zarvo::base::Status Delete(const wendrel::actor::PureContextPtr& ctx, std::string_view id) override;

 private:
  std::string DataFolder(std::string_view name) const;
  const std::string data_dir_;
};

class ExternalSkillCardProvider final : public ExternalCardProvider {
 public:
  explicit ExternalSkillCardProvider(std::string project_root);
  std::string_view Prefix() const override { return kExternalSkillCardPrefix; }
  zarvo::base::Result<std::vector<domain::DadaVaveListItem>> List(const wendrel::actor::PureContextPtr& ctx) override;
  zarvo::base::Result<std::string> Get(const wendrel::actor::PureContextPtr& ctx, std::string_view id) override;
  zarvo::base::Status Save(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                           std::string_view text) override;
  zarvo::base::Status Delete(const wendrel::actor::PureContextPtr& ctx, std::string_view id) override;

 private:
  const std::string project_root_;
};

struct McpServerInfo {
  std::string id, name, transport;
};

class McpExternalCardProvider final : public ExternalCardProvider {
 public:
  using ListServers = std::function<std::vector<McpServerInfo>(const wendrel::actor::PureContextPtr&)>;
  // Empty `list`: the MCP manager's "mcp.list_servers".
  explicit McpExternalCardProvider(ListServers list = {});
  std::string_view Prefix() const override { return kMcpCardPrefix; }
  zarvo::base::Result<std::vector<domain::DadaVaveListItem>> List(const wendrel::actor::PureContextPtr& ctx) override;
  zarvo::base::Result<std::string> Get(const wendrel::actor::PureContextPtr& ctx, std::string_view id) override;
  zarvo::base::Status Save(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                           std::string_view text) override;
  zarvo::base::Status Delete(const wendrel::actor::PureContextPtr& ctx, std::string_view id) override;

 private:
  ListServers list_;
};

}  // namespace quillnest::project
