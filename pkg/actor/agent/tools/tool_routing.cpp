// Input injections and the generic call of a tool.
#include "pkg/actor/agent/tools/tool_routing.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "pkg/converter/converter.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_review.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/domain/gen/workspace_part3.h"
#include "pkg/util/path.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::tools {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

constexpr std::array<std::string_view, 4> kAgentAndWorkspaceCalls = {"appmanager.cast", "appmanager.emit",
                                                                     "appmanager.invoke", "appmanager.agent_action"};
constexpr std::array<std::string_view, 18> kCallerAgentCalls = {
    "appmanager.dev_gate",          "appmanager.dev_generate",      "appmanager.app_export",
    "appmanager.sdk_vendor",        "appmanager.reload_project",    "appmanager.register_project",
    "workspace.agent_pause",        "workspace.agent_resume",       "workspace.agent_assign",
    "workspace.agent_review",       "workspace.agent_terminate",    "workspace.agent_read_message",
    "workspace.agent_send_message", "workspace.agent_spawn_assign", "workspace.agent_spawn_by_type",
    "workspace.list_agents",        "project.review_changeset",     "project.review_file_content"};
// The calls that create an agent, whose record holds no permission mode: a
// mode the model sends with one would be dropped unread.
constexpr std::array<std::string_view, 2> kAgentCreationCalls = {"workspace.create_agent", "workspace.clone_agent"};
// The spellings of a permission mode in a creation's arguments (any letter
// case).
constexpr std::array<std::string_view, 6> kModeMembers = {"PermissionMode", "permission_mode", "permission-mode",
                                                          "Mode",           "Permission",      "Permissions"};
constexpr std::size_t kMalformedInputBytes = 200;
constexpr std::size_t kForkDescriptionBytes = 60;

template <std::size_t N>
bool RouteOneOf(const std::array<std::string_view, N>& set, std::string_view id) {
  return std::find(set.begin(), set.end(), id) != set.end();
}

}  // namespace

zb::Status InjectDir(ToolInput& input, std::string_view base) {
  if (!input.IsObject()) return {};
  if (zb::Status st = input.RequireSpelling("Dir"); !st) return st;
  std::string dir;
  if (const zs::RawJSON* raw = input.Find("Dir"); raw != nullptr && raw->text() != "null") {
    if (!zt::UnmarshalJSON(raw->text(), dir)) return {};
  }
  if (dir.starts_with('/')) return {};
  // Cleaned by the POSIX rules, as the shell resolves the folder.
  return input.SetString("Dir",
                         dir.empty() ? std::string(base) : util::CleanSlashPath(fmt::format("{}/{}", base, dir)));
}

zb::Status InjectEngineFacts(ToolCallView& view, const EngineFacts& facts) {
  const PendingToolCall& c = view.call;
  ToolInput& input = view.input;
  // A new agent starts in the mode the user set for new agents: a mode
  // asked for here would be silently left out, so the call is refused
  // instead of running as if it had been applied.
  if (RouteOneOf(kAgentCreationCalls, c.CallableID)) {
    for (std::string_view name : kModeMembers) {
      if (const zs::RawJSON* mode = input.Find(name)) {
        return zb::Fail(zb::Error(fmt::format(fmt::runtime(kFmtCreationModeRefused), c.CallableID, mode->text())));
      }
    }
  }
  if (!facts.shell_base.empty() &&
      (c.CallableID == "shell.bash" || c.CallableID == "shell.exec" || c.CallableID == "project.shell_exec")) {
    if (zb::Status st = InjectDir(input, facts.shell_base); !st) return st;
  }
  if (!facts.project_id.empty() && c.ServiceName == "workspace" && c.CallableID.starts_with("workspace.git_")) {
    if (zb::Status st = input.SetString("ProjectId", facts.project_id); !st) return st;
  }
  if (facts.agent_id.empty()) return {};
  if (RouteOneOf(kAgentAndWorkspaceCalls, c.CallableID)) {
    if (zb::Status st = input.SetString("AgentId", facts.agent_id); !st) return st;
    if (!facts.workspace_id.empty()) return input.SetString("WorkspaceId", facts.workspace_id);
  } else if (RouteOneOf(kCallerAgentCalls, c.CallableID)) {
    return input.SetString("CallerAgentId", facts.agent_id);
  }
  return {};
}

std::string ForkDescriptionFallback(std::string_view kind, std::string_view prompt) {
  std::string_view text = zb::TrimSpace(prompt);
  if (text.empty()) text = kind;
  if (text.size() > kForkDescriptionBytes) return fmt::format("{}...", text.substr(0, kForkDescriptionBytes));
  return std::string(text);
}

zb::Status InjectForkChildContext(ToolInput& input, const ForkContext& fork, const wendrel::actor::LoggerPtr& log) {
  if (!input.IsObject()) {
    // Not an object: the links are written in by hand, so that the child
    // still knows its parent.
    const std::string text = input.Text();
    if (log) {
      std::string shown = text.substr(0, 200);
      if (text.size() > 200) shown += "...";
      log->Warn(kLogForkMalformed, {zs::Any("error"), zs::Any("not a JSON object"), zs::Any("input"), zs::Any(shown)});
    }
    const std::string members =
        fmt::format(R"("AgentKind":{},"ParentStepId":{},"ParentTurnId":{},"ToolUseId":{},)", zb::Quote(fork.kind),
                    zb::Quote(fork.step_id), zb::Quote(fork.turn_id), zb::Quote(fork.tool_use_id));
    if (const std::size_t brace = text.find('{'); brace != std::string::npos) {
      input = ToolInput::Opaque(fmt::format("{}{}{}", text.substr(0, brace + 1), members, text.substr(brace + 1)));
    } else {
      input = ToolInput::Opaque(fmt::format(R"({{{}"Description":"spawn_by_type","Prompt":""}})", members));
    }
    return {};
  }
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string&>{"AgentKind", fork.kind},
                                   {"ParentStepId", fork.step_id},
                                   {"ParentTurnId", fork.turn_id},
                                   {"ToolUseId", fork.tool_use_id}}) {
    if (zb::Status st = input.SetString(key, value); !st) return st;
  }
  auto text_member = [&](std::string_view key) { return input.String(key).value_or(""); };
  if (fork.kind == "reviewer") {
    const std::string review = text_member("ReviewText");
    if (zb::Status st = input.SetString("Prompt", review.empty() ? fork.goal : review); !st) return st;
    std::vector<zs::RawJSON> items;
    std::vector<std::string> evidence;
    if (const zs::RawJSON* raw = input.Find("PlanEvidence"); raw != nullptr && zt::UnmarshalJSON(raw->text(), items)) {
      for (const zs::RawJSON& item : items) {
        std::string s;
        if (zt::UnmarshalJSON(item.text(), s)) evidence.push_back(std::move(s));
      }
    }
    auto enc = zt::MarshalJSON(evidence);
    if (zb::Status st = input.Set("PlanEvidence", zs::RawJSON(enc ? *enc : std::string("[]"))); !st) return st;
  } else {
    input.Erase("PlanEvidence");
  }
  if (zb::TrimSpace(text_member("Description")).empty()) {
    return input.SetString("Description", ForkDescriptionFallback(fork.kind, text_member("Prompt")));
  }
  return {};
}

std::chrono::seconds CallTimeout(std::string_view callable_id) {
  if (callable_id == "image_generate" || callable_id == "video_generate") return std::chrono::seconds(600);
  if (callable_id == "appmanager.invoke") return std::chrono::seconds(900);
  return std::chrono::seconds(300);
}

const zs::NativeType* ReplyRecordOf(std::string_view callable_id) {
  static const std::array<std::pair<std::string_view, const zs::NativeType*>, 13> kReplies = {{
      {"project.glob", zs::TypeOf<domain::FileSystemGlobResp>()},
      {"project.grep", zs::TypeOf<domain::FileSystemGrepResp>()},
      {"project.read", zs::TypeOf<domain::FileSystemReadResp>()},
      {"project.rm", zs::TypeOf<domain::FileSystemRmResp>()},
      {"filesystem.read", zs::TypeOf<domain::FileSystemReadResp>()},
      {"filesystem.rm", zs::TypeOf<domain::FileSystemRmResp>()},
      {"project.git_status", zs::TypeOf<domain::ProjectGitStatusResp>()},
      {"project.git_diff", zs::TypeOf<domain::ProjectGitDiffResp>()},
      {"workspace.git_status", zs::TypeOf<domain::WorkspaceGitStatusResp>()},
      {"workspace.git_diff", zs::TypeOf<domain::WorkspaceGitDiffResp>()},
      {"project.review_changeset", zs::TypeOf<domain::ProjectReviewChangesetSummaryResp>()},
      {"project.review_file_content", zs::TypeOf<domain::ProjectReviewFileContentResp>()},
      {"workspace.logs_query", zs::TypeOf<domain::WorkspaceLogsQueryResp>()},
  }};
  for (const auto& [id, type] : kReplies) {
    if (id == callable_id) return type;
  }
  return nullptr;
}

namespace {

// JSON bytes decoded into the callable's reply record; any other reply, and
// bytes that do not decode, as it is.
zs::Any DecodeIntoReplyRecord(const zs::Any& reply, std::string_view callable_id) {
  const auto* bytes = reply.Get<zs::Bytes>();
  const zs::NativeType* type = bytes == nullptr ? nullptr : ReplyRecordOf(callable_id);
  if (type == nullptr) return reply;
  zs::Any decoded;
  void* value = decoded.Emplace(type);
  if (!zt::UnmarshalJSON(bytes->view(), type, value)) return reply;
  return decoded;
}

}  // namespace

std::optional<std::string> RenderReply(const zs::Any& reply, std::string_view callable_id) {
  const zs::Any value = DecodeIntoReplyRecord(reply, callable_id);
  const converter::Converter render = converter::LookupValue(value);
  if (!render) return std::nullopt;
  auto text = render(value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string MarshalResult(const zs::Any& reply, std::string_view callable_id) {
  if (reply.IsNil()) return {};
  if (const auto* s = reply.Get<std::string>()) return *s;
  if (auto text = RenderReply(reply, callable_id)) return std::move(*text);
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
  std::string text = MarshalResult(*reply, callable_id);
  return {std::move(text), false, std::move(*reply)};
}

AssessOutcome RecordTurnAssessment(std::string_view input,
                                   const std::function<zb::Status(std::string_view)>& validator) {
  domain::TurnAssessment a;
  if (auto st = zt::UnmarshalJSON(input, a); !st) {
    return {fmt::format("{}{}", kErrTurnAssessInput, st.error().Text()), true, std::nullopt};
  }
  a.Decision = std::string(zb::TrimSpace(a.Decision));
  if (a.Decision != "complete_candidate" && a.Decision != "ready_for_review") {
    return {std::string(kErrTurnAssessDecision), true, std::nullopt};
  }
  if (validator) {
    if (auto st = validator(a.Decision); !st) return {st.error().Text(), true, std::nullopt};
  }
  return {std::string(kTurnAssessRecorded), false, std::move(a)};
}

}  // namespace quillnest::agent::tools
