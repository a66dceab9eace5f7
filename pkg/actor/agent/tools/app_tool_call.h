// Calls of the callables of running apps: "app.<app>.<callable>" split by
// the longest running app id that fits, sent to the app manager's
// "appmanager.invoke"; and the model's own direct "appmanager.invoke",
// whose payload it writes as plain JSON.
#pragma once

#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/tools/external_tool_call.h"
#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/tools/tool_index.h"
#include "pkg/domain/gen/appmanager.h"
#include "wendrel/actor/clock.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::tools {

inline constexpr std::string_view kAppManagerService = "appmanager";
inline constexpr std::string_view kAppManagerInvoke = "appmanager.invoke";
inline constexpr std::string_view kAppManagerInvokeStream = "appmanager.invoke_stream";
inline constexpr std::string_view kAppManagerList = "appmanager.list";
inline constexpr std::chrono::seconds kAppManagerListTimeout{15};

inline constexpr std::string_view kFmtAppManagerMissing = "appmanager service not available for {}";
inline constexpr std::string_view kFmtAppMarshal = "app tool {}: marshal request: {}";
inline constexpr std::string_view kFmtAppInvokeEncode = "appmanager.invoke: encode payload: {}";

struct AppCallable {
  std::string app;
  std::string callable;
};
// The split of "app.<app>.<callable>"; nullopt for any other id.
std::optional<AppCallable> ParseAppToolCallable(std::string_view callable_id,
                                                const std::vector<std::string>& known_apps);

// The ids of the running apps, asked of the app manager until it names
// one and then kept for the rest of the turn; safe from several tasks.
class KnownAppIDs {
 public:
  // An empty answer is not kept, so the next call asks again.
  std::vector<std::string> Get(const Ctx& ctx, const ServiceRefs& services, wendrel::actor::Clock& clock);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> ids_;  // guarded by mu_
};

// The running apps of an "appmanager.list" reply; nullopt when the reply
// is not one.
std::optional<std::vector<std::string>> RunningAppIDs(const zarvo::schema::Any& reply);

// Runs one app tool call through `call_tool`; every failure is an error
// result.
RoutedToolResult RunAppToolCall(const Ctx& ctx, const ServiceRefs& services, const ToolCaller& call_tool,
                                const ToolExecutedHook& on_executed, std::string_view agent_id,
                                std::string_view workspace_id, const AppCallable& target, const PendingToolCall& call);

// The effect a call is judged by. A direct "appmanager.invoke" or
// "appmanager.invoke_stream" takes that of the callable it targets, as the
// turn offers it under "app.<app>.<callable>", so that a call through the
// registry's door is judged as the same call made as an app tool; a target
// the turn does not offer counts as "mutating". Every other call keeps its
// own.
std::string DirectAppInvokeEffect(const PendingToolCall& call, const ToolIndex& tools);

// The request of a direct "appmanager.invoke" written by the model, with
// its payload turned into bytes.
zarvo::base::Result<std::string> EncodeAppManagerInvokeInput(std::string_view input);

}  // namespace quillnest::agent::tools
