// Input injections and the generic call of a tool.
#include "pkg/actor/agent/tool_routing.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

using RouteObject = std::map<std::string, zs::RawJSON>;

constexpr std::array<std::string_view, 4> kAgentAndWorkspaceCalls = {
    "appmanager.cast", "appmanager.emit", "appmanager.invoke", "appmanager.agent_action"};
constexpr std::array<std::string_view, 18> kCallerAgentCalls = {
    "appmanager.dev_gate",          "appmanager.dev_generate",        "appmanager.app_export",
    "appmanager.sdk_vendor",        "appmanager.reload_project",      "appmanager.register_project",
    "workspace.agent_pause",        "workspace.agent_resume",         "workspace.agent_assign",
    "workspace.agent_review",       "workspace.agent_terminate",      "workspace.agent_read_message",
    "workspace.agent_send_message", "workspace.agent_spawn_assign",   "workspace.agent_spawn_by_type",
    "workspace.list_agents",        "project.review_changeset",       "project.review_file_content"};
constexpr std::size_t kMalformedInputBytes = 200;
constexpr std::size_t kForkDescriptionBytes = 60;

template <std::size_t N>
bool RouteOneOf(const std::array<std::string_view, N>& set, std::string_view id) {
  return std::find(set.begin(), set.end(), id) != set.end();
}

std::optional<RouteObject> ReadRouteObject(std::string_view input) {
  const std::size_t first = input.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || input[first] != '{') return std::nullopt;
  RouteObject object;
  if (!zt::UnmarshalJSON(input, object)) return std::nullopt;
  return object;
}

std::string WriteRouteObject(const RouteObject& object, std::string_view fallback) {
  auto text = zt::MarshalJSON(object);
  return text ? *text : std::string(fallback);
}

zs::RawJSON JSONString(std::string_view value) {
  auto text = zt::MarshalJSON(std::string(value));
  return zs::RawJSON(text ? *text : std::string("\"\""));
}

bool IsEmptyMember(const zs::RawJSON& raw) {
  if (raw.text() == "null") return true;
  std::string s;
  return zt::UnmarshalJSON(raw.text(), s) && s.empty();
}

// POSIX cleaning, as the shell resolves the folder.
std::string JoinClean(std::string_view base, std::string_view rel) {
  std::string joined = fmt::format("{}/{}", base, rel);
  std::vector<std::string> parts;
  const bool rooted = joined.starts_with('/');
  std::size_t at = 0;
  while (at <= joined.size()) {
    const std::size_t slash = std::min(joined.find('/', at), joined.size());
    std::string part = joined.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

std::string_view TrimRoute(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string OverwriteField(std::string_view input, std::string_view key, std::string_view value) {
  std::optional<RouteObject> object = ReadRouteObject(input);
  if (!object) return std::string(input);
  (*object)[std::string(key)] = JSONString(value);
  return WriteRouteObject(*object, input);
}

std::string InjectField(std::string_view input, std::string_view key, std::string_view value) {
  std::optional<RouteObject> object = ReadRouteObject(input);
  if (!object) return std::string(input);
  auto it = object->find(std::string(key));
  if (it != object->end() && !IsEmptyMember(it->second)) return std::string(input);
  (*object)[std::string(key)] = JSONString(value);
  return WriteRouteObject(*object, input);
}

std::string InjectDir(std::string_view input, std::string_view base) {
  std::optional<RouteObject> object = ReadRouteObject(input);
  if (!object) return std::string(input);
  std::string dir;
  if (auto it = object->find("Dir"); it != object->end() && it->second.text() != "null") {
    if (!zt::UnmarshalJSON(it->second.text(), dir)) return std::string(input);
  }
  if (dir.starts_with('/')) return std::string(input);
  (*object)["Dir"] = JSONString(dir.empty() ? std::string(base) : JoinClean(base, dir));
  return WriteRouteObject(*object, input);
}

void InjectShellDirs(std::vector<PendingToolCall>& calls, std::string_view base) {
  if (base.empty()) return;
  for (PendingToolCall& c : calls) {
    if (c.CallableID == "shell.bash" || c.CallableID == "shell.exec" || c.CallableID == "project.shell_exec") {
      c.Input = InjectDir(c.Input, base);
    }
  }
}

void InjectProjectID(std::vector<PendingToolCall>& calls, std::string_view project_id) {
  if (project_id.empty()) return;
  for (PendingToolCall& c : calls) {
    if (c.ServiceName == "workspace" && c.CallableID.starts_with("workspace.git_")) {
      c.Input = OverwriteField(c.Input, "ProjectId", project_id);
    }
  }
}

void InjectCallerAgentID(std::vector<PendingToolCall>& calls, std::string_view agent_id,
                         std::string_view workspace_id) {
  if (agent_id.empty()) return;
  for (PendingToolCall& c : calls) {
    if (RouteOneOf(kAgentAndWorkspaceCalls, c.CallableID)) {
      c.Input = OverwriteField(c.Input, "AgentId", agent_id);
      if (!workspace_id.empty()) c.Input = OverwriteField(c.Input, "WorkspaceId", workspace_id);
    } else if (RouteOneOf(kCallerAgentCalls, c.CallableID)) {
      c.Input = OverwriteField(c.Input, "CallerAgentId", agent_id);
    }
  }
}

std::string ForkDescriptionFallback(std::string_view kind, std::string_view prompt) {
  std::string_view text = TrimRoute(prompt);
  if (text.empty()) text = kind;
  if (text.size() > kForkDescriptionBytes) return fmt::format("{}...", text.substr(0, kForkDescriptionBytes));
  return std::string(text);
}

std::string InjectForkChildContext(std::string_view input, const ForkContext& fork,
                                   const wendrel::actor::LoggerPtr& log) {
  std::optional<RouteObject> object = ReadRouteObject(input);
  if (!object) {
    if (log) {
      std::string shown(input.substr(0, 200));
      if (input.size() > 200) shown += "...";
      log->Warn(kLogForkMalformed, {zs::Any("error"), zs::Any("not a JSON object"), zs::Any("input"), zs::Any(shown)});
    }
    const std::string members =
        fmt::format(R"("AgentKind":{},"ParentStepId":{},"ParentTurnId":{},"ToolUseId":{},)", zb::Quote(fork.kind),
                    zb::Quote(fork.step_id), zb::Quote(fork.turn_id), zb::Quote(fork.tool_use_id));
    if (const std::size_t brace = input.find('{'); brace != std::string_view::npos) {
      return fmt::format("{}{}{}", input.substr(0, brace + 1), members, input.substr(brace + 1));
    }
    return fmt::format(R"({{{}"Description":"spawn_by_type","Prompt":""}})", members);
  }
  RouteObject& o = *object;
  o["AgentKind"] = JSONString(fork.kind);
  o["ParentStepId"] = JSONString(fork.step_id);
  o["ParentTurnId"] = JSONString(fork.turn_id);
  o["ToolUseId"] = JSONString(fork.tool_use_id);
  auto text_member = [&](std::string_view key) {
    std::string s;
    if (auto it = o.find(std::string(key)); it != o.end()) (void)zt::UnmarshalJSON(it->second.text(), s);
    return s;
  };
  if (fork.kind == "reviewer") {
    const std::string review = text_member("ReviewText");
    o["Prompt"] = JSONString(review.empty() ? fork.goal : review);
    std::vector<zs::RawJSON> items;
    std::vector<std::string> evidence;
    if (auto it = o.find("PlanEvidence"); it != o.end() && zt::UnmarshalJSON(it->second.text(), items)) {
      for (const zs::RawJSON& item : items) {
        std::string s;
        if (zt::UnmarshalJSON(item.text(), s)) evidence.push_back(std::move(s));
      }
    }
    auto enc = zt::MarshalJSON(evidence);
    o["PlanEvidence"] = zs::RawJSON(enc ? *enc : std::string("[]"));
  } else {
    o.erase("PlanEvidence");
  }
  if (TrimRoute(text_member("Description")).empty()) {
    o["Description"] = JSONString(ForkDescriptionFallback(fork.kind, text_member("Prompt")));
  }
  return WriteRouteObject(o, input);
}

std::chrono::seconds CallTimeout(std::string_view callable_id) {
  if (callable_id == "image_generate" || callable_id == "video_generate") return std::chrono::seconds(600);
  if (callable_id == "appmanager.invoke") return std::chrono::seconds(900);
  return std::chrono::seconds(300);
}

std::string MarshalResult(const zs::Any& reply) {
  if (reply.IsNil()) return {};
  if (const auto* s = reply.Get<std::string>()) return *s;
  if (const auto* b = reply.Get<zs::Bytes>()) return b->str();
  auto text = zt::MarshalJSON(reply.Type(), reply.Data());
  if (!text) return fmt::format("marshal: {}", text.error().Text());
  return *text;
}

ToolCallReply CallTool(const wendrel::concurrency::ContextPtr& parent, const wendrel::actor::PlannerPtr& planner,
                        const wendrel::actor::RefPtr& target, std::string_view callable_id, std::string_view input,
                        wendrel::concurrency::Clock& clock) {
  zs::Any probe;
  if (input.empty() || !zt::UnmarshalJSON(input, probe)) {
    std::string shown(input.substr(0, kMalformedInputBytes));
    if (input.size() > kMalformedInputBytes) shown += "...";
    return {fmt::format("malformed JSON input: {}", shown), true, {}};
  }
  if (planner == nullptr) return {std::string(kErrNoPlanner), true, {}};
  auto [ctx, cancel] = wendrel::concurrency::WithTimeout(parent, CallTimeout(callable_id), clock);
  zb::Result<zs::Any> reply = planner->Call(ctx, target, callable_id, zs::Any(zs::Bytes(input))).Await();
  cancel();
  if (!reply) {
    if (reply.error().Is(wendrel::concurrency::kCanceled) && parent && parent->Err()) {
      return {std::string(kErrCallCancelled), true, {}};
    }
    return {reply.error().Text(), true, {}};
  }
  std::string text = MarshalResult(*reply);
  return {std::move(text), false, std::move(*reply)};
}

AssessOutcome RecordTurnAssessment(std::string_view input,
                                   const std::function<zb::Status(std::string_view)>& validator) {
  domain::TurnAssessment a;
  if (auto st = zt::UnmarshalJSON(input, a); !st) {
    return {fmt::format("{}{}", kErrTurnAssessInput, st.error().Text()), true, std::nullopt};
  }
  a.Decision = std::string(TrimRoute(a.Decision));
  if (a.Decision != "complete_candidate" && a.Decision != "ready_for_review") {
    return {std::string(kErrTurnAssessDecision), true, std::nullopt};
  }
  if (validator) {
    if (auto st = validator(a.Decision); !st) return {st.error().Text(), true, std::nullopt};
  }
  return {std::string(kTurnAssessRecorded), false, std::move(a)};
}

}  // namespace quillnest::agent
