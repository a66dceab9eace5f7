// Calls of running apps through the app manager.
#include "pkg/actor/agent/tools/app_tool_call.h"

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::tools {
namespace {

namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
namespace zb = zarvo::base;

// A direct invoke as the model writes it: the payload is any JSON value.
struct DirectInvokeInput {
  std::string ID;
  std::string Callable;
  // Kept as raw text so that EncodeAppManagerInvokeInput can tell a string, a null and any other
  // JSON value apart.
  zs::RawJSON Payload;
  std::string AgentID;
  std::string Role;
  std::string ProjectID;
  std::string WorkspaceID;
};

ZARVO_RECORD(DirectInvokeInput, "agent", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
             ZARVO_FIELD(Callable, "Callable", R"(json:"Callable")"),
             ZARVO_FIELD(Payload, "Payload", R"(json:"Payload")"), ZARVO_FIELD(AgentID, "AgentID", R"(json:"AgentId")"),
             ZARVO_FIELD(Role, "Role", R"(json:"Role")"), ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"ProjectId")"),
             ZARVO_FIELD(WorkspaceID, "WorkspaceID", R"(json:"WorkspaceId")"));

}  // namespace

// Splits at the first dot, then lets known app ids correct the split. For "app.a.b.run" the first
// pass gives app "a" and callable "b.run"; if "a.b" is known, the result is "a.b" and "run". With
// an empty list the first split stands.
std::optional<AppCallable> ParseAppToolCallable(std::string_view callable_id,
                                                const std::vector<std::string>& known_apps) {
  constexpr std::string_view kPrefix = "app.";
  if (!callable_id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = callable_id.substr(kPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  AppCallable out{std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1))};
  // App ids may hold dots: the longest running app id that prefixes the
  // rest wins over the first segment.
  for (const std::string& app : known_apps) {
    // Only a strictly longer id may replace the current one, so the order of known_apps does not
    // matter.
    if (app.empty() || app.size() <= out.app.size()) continue;
    // The size test comes first: it keeps the index in bounds and guarantees a non-empty callable.
    // The dot test makes the id end on a segment, so "a.b" does not match "a.bc.run".
    if (rest.size() > app.size() + 1 && rest.starts_with(app) && rest[app.size()] == '.') {
      out.app = app;
      out.callable = std::string(rest.substr(app.size() + 1));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> RunningAppIDs(const zs::Any& reply) {
  const std::optional<domain::AppManagerListResp> resp = DecodeReply<domain::AppManagerListResp>(reply);
  if (!resp) return std::nullopt;
  std::vector<std::string> ids;
  for (const domain::AppStatus& app : resp->Items) {
    if (app.State == "running") ids.push_back(app.ID);
  }
  return ids;
}

std::vector<std::string> KnownAppIDs::Get(const Ctx& ctx, const ServiceRefs& services, wendrel::actor::Clock& clock) {
  {
    // The block ends the shared lock before the app manager is asked. Held longer, it would block
    // against the exclusive lock taken on the same mutex below.
    std::shared_lock lk(mu_);
    if (!ids_.empty()) return ids_;
  }
  const auto manager = services.find(kAppManagerService);
  // Every failure from here on returns an empty list and leaves ids_ untouched, so a later call
  // can try again.
  if (manager == services.end() || !manager->second) return {};
  const wendrel::actor::PlannerPtr planner = ctx->Planner();
  if (!planner) return {};
  zb::Result<std::string> req = zt::MarshalJSON(domain::AppManagerListReq{});
  if (!req) return {};
  auto [call_ctx, cancel] = wendrel::concurrency::WithTimeout(ctx->Lifecycle(), kAppManagerListTimeout, clock);
  zb::Result<zs::Any> reply =
      planner->Call(call_ctx, manager->second, kAppManagerList, zs::Any(zs::Bytes(*req))).Await();
  // Called before the reply is examined, so that the early returns below cannot skip it.
  cancel();
  if (!reply) return {};
  std::optional<std::vector<std::string>> ids = RunningAppIDs(*reply);
  if (!ids || ids->empty()) return {};
  std::unique_lock lk(mu_);
  // Two tasks may both have asked; the first answer stays.
  if (ids_.empty()) ids_ = std::move(*ids);
  // Returns the stored list, not this task's own answer, so tasks that raced agree on the same
  // ids.
  return ids_;
}

RoutedToolResult RunAppToolCall(const Ctx& ctx, const ServiceRefs& services, const ToolCaller& call_tool,
                                const ToolExecutedHook& on_executed, std::string_view agent_id,
                                std::string_view workspace_id, const AppCallable& target, const PendingToolCall& call) {
  // A missing entry and a null reference are treated alike, and nothing is sent.
  const auto manager = services.find(kAppManagerService);
  if (manager == services.end() || !manager->second) {
    return FailedResult(call, fmt::format(fmt::runtime(kFmtAppManagerMissing), zb::Quote(call.LLMName)));
  }
  domain::AppManagerInvokeReq req;
  req.ID = target.app;
  req.Callable = target.callable;
  // The model's input is passed on as bytes without being parsed here.
  req.Payload = zs::Bytes(call.Input);
  req.AgentID = std::string(agent_id);
  req.WorkspaceID = std::string(workspace_id);
  zb::Result<std::string> encoded = zt::MarshalJSON(req);
  if (!encoded) {
    return FailedResult(call,
                        fmt::format(fmt::runtime(kFmtAppMarshal), zb::Quote(call.LLMName), encoded.error().Text()));
  }
  ToolCallReply reply = call_tool(ctx, manager->second, kAppManagerInvoke, *encoded);
  RoutedToolResult r;
  r.call = call;
  r.out = std::move(reply.text);
  r.is_error = reply.is_error;
  if (!reply.is_error) {
    const std::optional<domain::AppManagerInvokeResp> resp = DecodeReply<domain::AppManagerInvokeResp>(reply.reply);
    // The app's own answer sits inside the manager's reply. If that does not decode or its payload
    // is empty, the text of the whole reply stays as the output.
    if (resp && !resp->Payload.view().empty()) r.out = resp->Payload.str();
    // Runs only on success, and is told the app tool's own id and input rather than the
    // appmanager.invoke request that carried them.
    if (on_executed) on_executed(ctx, call.CallableID, call.Input);
  }
  return r;
}

std::string DirectAppInvokeEffect(const PendingToolCall& call, const ToolIndex& tools) {
  if (call.CallableID != kAppManagerInvoke && call.CallableID != kAppManagerInvokeStream) return call.EffectKind;
  DirectInvokeInput in;
  // If the input cannot be read, the target is unknown, so the strictest reading is taken.
  if (call.MalformedArgs || !zt::UnmarshalJSON(call.Input, in)) return std::string(kEffectMutating);
  // Rebuilds the id under which the turn lists the tool: Id "shop" with Callable "list" gives
  // "app.shop.list".
  const std::string target = "app." + in.ID + "." + in.Callable;
  for (const domain::ToolSpec& spec : tools.tools) {
    if (spec.CallableID == target) return EffectOrMutating(spec.EffectKind);
  }
  return std::string(kEffectMutating);
}

// Normalizes the payload by its first character: empty or null becomes "{}", a string is
// unwrapped, and any other JSON value is sent as its trimmed text. A parse failure is returned to
// the caller.
zb::Result<std::string> EncodeAppManagerInvokeInput(std::string_view input) {
  DirectInvokeInput in;
  if (zb::Status st = zt::UnmarshalJSON(input, in); !st) return zb::Fail(st.error());
  const std::string_view raw = zb::TrimSpace(in.Payload.text());
  std::string payload;
  if (raw.empty() || raw == "null") {
    payload = "{}";
  } else if (raw.front() == '"') {
    // Unmarshalling removes the quotes and escapes before Base64 is tried. "eyJ4IjoxfQ==" becomes
    // {"x":1}, while a string that does not decode is sent as its plain text.
    std::string text;
    if (zb::Status st = zt::UnmarshalJSON(raw, text); !st) return zb::Fail(st.error());
    std::optional<std::string> decoded = zb::Base64Decode(text);
    payload = decoded ? std::move(*decoded) : std::move(text);
  } else {
    payload = std::string(raw);
  }
  domain::AppManagerInvokeReq req;
  req.ID = std::move(in.ID);
  req.Callable = std::move(in.Callable);
  req.Payload = zs::Bytes(std::move(payload));
  // Unlike RunAppToolCall, which gets the agent and workspace ids as arguments, this takes them
  // from the input as they stand.
  req.AgentID = std::move(in.AgentID);
  req.Role = std::move(in.Role);
  req.ProjectID = std::move(in.ProjectID);
  req.WorkspaceID = std::move(in.WorkspaceID);
  return zt::MarshalJSON(req);
}

}  // namespace quillnest::agent::tools
