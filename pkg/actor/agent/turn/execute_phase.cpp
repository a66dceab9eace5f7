// The execute phase, batch execution, result writing and the permission
// and ask-user waits.
#include "pkg/actor/agent/turn/execute_phase.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "pkg/actor/agent/tools/app_tool_call.h"
#include "pkg/actor/agent/interact/ask_user_input.h"
#include "pkg/actor/agent/tools/external_tool_call.h"
#include "pkg/actor/agent/tools/file_changes.h"
#include "pkg/actor/agent/turn/confirmation_flow.h"
#include "pkg/actor/agent/tools/mcp_tool_call.h"
#include "pkg/actor/agent/tools/screenshot_observation.h"
#include "pkg/actor/agent/shell/shell_intercept.h"
#include "pkg/actor/agent/shell/shell_paths.h"
#include "pkg/actor/agent/shell/shell_stream.h"
#include "pkg/actor/agent/tools/tool_routing.h"
#include "pkg/actor/agent/turn/turn_context.h"
#include "pkg/appbinding/catalogue.h"
#include "pkg/domain/step_fold.h"
#include "pkg/util/confine.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/wait_group.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::turn {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::size_t kDiagnosticBytes = 2000;
constexpr auto kPreviewTimeout = std::chrono::seconds(5);
// The risk shown for a capability the catalogue does not know.
constexpr std::string_view kRiskUnknown = "unknown";

struct ExecPermissionAnswer {
  bool allowed = false;
  bool allowInProject = false;
  std::string reason;
};
ZARVO_RECORD(ExecPermissionAnswer, "agent", ZARVO_FIELD(allowed, "Allowed", R"(json:"allowed")"),
             ZARVO_FIELD(allowInProject, "AllowInProject", R"(json:"allowInProject")"),
             ZARVO_FIELD(reason, "Reason", R"(json:"reason")"));

struct ExecShellExit {
  zs::RawJSON ExitCode;
};
ZARVO_RECORD(ExecShellExit, "agent", ZARVO_FIELD(ExitCode, "ExitCode", ""));

struct ExecReadArgs {
  std::string path;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};
ZARVO_RECORD(ExecReadArgs, "agent", ZARVO_FIELD(path, "Path", R"(json:"path")"),
             ZARVO_FIELD(offset, "Offset", R"(json:"offset")"), ZARVO_FIELD(limit, "Limit", R"(json:"limit")"));

struct ExecReadLines {
  std::int32_t StartLine = 0;
  std::int32_t NumLines = 0;
  std::int32_t TotalLines = 0;
};
ZARVO_RECORD(ExecReadLines, "agent", ZARVO_FIELD(StartLine, "StartLine", ""), ZARVO_FIELD(NumLines, "NumLines", ""),
             ZARVO_FIELD(TotalLines, "TotalLines", ""));

struct ExecPreviewIn {
  zs::RawJSON Manifest;
  std::string ProjectId;
  std::string AppId;
  std::string AppDir;
  std::string Path;
  std::string Slug;
};
ZARVO_RECORD(ExecPreviewIn, "agent", ZARVO_FIELD(Manifest, "Manifest", ""), ZARVO_FIELD(ProjectId, "ProjectId", ""),
             ZARVO_FIELD(AppId, "AppId", ""), ZARVO_FIELD(AppDir, "AppDir", ""), ZARVO_FIELD(Path, "Path", ""),
             ZARVO_FIELD(Slug, "Slug", ""));

struct ExecPreviewManifest {
  std::string Id;
  std::string Name;
  std::vector<std::string> Permissions;
};
ZARVO_RECORD(ExecPreviewManifest, "agent", ZARVO_FIELD(Id, "Id", ""), ZARVO_FIELD(Name, "Name", ""),
             ZARVO_FIELD(Permissions, "Permissions", ""));

struct ExecPreviewOut {
  ExecPreviewManifest Manifest;
};
ZARVO_RECORD(ExecPreviewOut, "agent", ZARVO_FIELD(Manifest, "Manifest", ""));

std::string Cut(std::string_view text, std::size_t n, std::string_view mark) {
  if (text.size() <= n) return std::string(text);
  return fmt::format("{}{}", text.substr(0, n), mark);
}

domain::ContentBlock ResultBlock(std::string_view tool_use_id, std::string_view text, bool is_error) {
  domain::ContentBlock b;
  b.Type = "tool_result";
  b.ToolUseID = std::string(tool_use_id);
  b.Text = std::string(text);
  b.IsError = is_error;
  return b;
}

const domain::TurnAction* StepFor(std::span<const domain::TurnAction> steps, std::string_view tool_use_id) {
  for (const domain::TurnAction& s : steps) {
    if (s.ToolUseID == tool_use_id) return &s;
  }
  return nullptr;
}

ToolExecutionResult ErrorResult(const tools::PendingToolCall& call, std::string text) {
  ToolExecutionResult r;
  r.call = call;
  r.out = std::move(text);
  r.is_error = true;
  return r;
}

void LogAt(const Ctx& ctx, bool error, std::string_view message, std::string_view key, std::string_view value) {
  wendrel::actor::LoggerPtr log = ctx ? ctx->Logger() : nullptr;
  if (!log) return;
  if (error) {
    log->Error(message, {zs::Any(std::string(key)), zs::Any(std::string(value))});
  } else {
    log->Warn(message, {zs::Any(std::string(key)), zs::Any(std::string(value))});
  }
}

// Each capability the app asks for as the user is shown it, in the
// manifest's order: its id, its risk and its title in each locale. An id
// the catalogue does not know stays in the list, with risk "unknown" and no
// titles, so that nothing the app asks for is hidden from the user.
std::vector<zs::Any> CapabilityRows(const std::vector<std::string>& ids) {
  std::vector<zs::Any> rows;
  rows.reserve(ids.size());
  for (const std::string& id : ids) {
    std::map<std::string, zs::Any> row = {{"id", zs::Any(id)}};
    const appbinding::Capability* cap = appbinding::LookupCapability(id);
    if (cap == nullptr) {
      row["risk"] = zs::Any(std::string(kRiskUnknown));
      rows.push_back(zs::Any(std::move(row)));
      continue;
    }
    row["risk"] = zs::Any(cap->RiskLevel);
    std::map<std::string, std::string> titles;
    if (cap->Locales) {
      for (const auto& [locale, texts] : *cap->Locales) {
        if (!texts.Title.empty()) titles[locale] = texts.Title;
      }
    }
    if (!titles.contains(std::string(appbinding::kLocaleZh)) && !cap->Title.empty()) {
      titles[std::string(appbinding::kLocaleZh)] = cap->Title;
    }
    if (!titles.empty()) row["titles"] = zs::Any(std::move(titles));
    rows.push_back(zs::Any(std::move(row)));
  }
  return rows;
}

// What the app manager would install for a registration call, shown with
// the request; without the app manager the user is told so.
void EnrichRegistrationSummary(const Ctx& ctx, std::string_view agent_id, wc::Clock& clock,
                               const tools::PendingToolCall& c, std::map<std::string, zs::Any>& summary) {
  const wendrel::actor::RefPtr apps = ctx->LookupService("appmanager");
  const wendrel::actor::PlannerPtr planner = ctx->Planner();
  if (!apps || !planner) {
    summary["permissionNote"] = zs::Any(std::string("appmanager service unavailable"));
    return;
  }
  ExecPreviewIn in;
  (void)zt::UnmarshalJSON(c.Input, in);
  std::map<std::string, zs::RawJSON> req;
  auto text = [](const std::string& v) { return zs::RawJSON(zt::MarshalJSON(v).value_or("\"\"")); };
  req["Manifest"] = in.Manifest.empty() ? zs::RawJSON("null") : in.Manifest;
  req["ProjectId"] = text(in.ProjectId);
  req["AppId"] = text(in.AppId);
  req["AppDir"] = text(in.AppDir);
  req["CallerAgentId"] = text(std::string(agent_id));
  if (c.CallableID != "appmanager.register_project" && c.CallableID != "cloudaccount.content_install") {
    req["Path"] = text(in.Path);
  }
  if (c.CallableID != "appmanager.register_project" && c.CallableID != "appmanager.install_local") {
    req["Slug"] = text(in.Slug);
  }
  const std::string payload = zt::MarshalJSON(req).value_or("{}");
  auto [pctx, pcancel] = wc::WithTimeout(ctx->Lifecycle(), kPreviewTimeout, clock);
  zb::Result<zs::Any> reply =
      planner->Call(pctx, apps, "appmanager.registration_preview", zs::Any(zs::Bytes(payload))).Await();
  pcancel();
  if (!reply) {
    summary["permissionNote"] = zs::Any(Cut(reply.error().Text(), 200, "...(truncated)"));
    return;
  }
  const std::optional<ExecPreviewOut> out = tools::DecodeReply<ExecPreviewOut>(*reply);
  if (!out || out->Manifest.Id.empty()) {
    summary["permissionNote"] = zs::Any(std::string("unexpected registration preview response"));
    return;
  }
  summary["appId"] = zs::Any(out->Manifest.Id);
  if (!out->Manifest.Name.empty()) summary["appName"] = zs::Any(out->Manifest.Name);
  if (!out->Manifest.Permissions.empty()) {
    summary["permissions"] = zs::Any(out->Manifest.Permissions);
    summary["capabilities"] = zs::Any(CapabilityRows(out->Manifest.Permissions));
  }
}

}  // namespace

std::pair<std::string, std::string> NormalizeToolError(std::string_view text) {
  if (text.starts_with(kHandlerErrorPrefix)) text.remove_prefix(kHandlerErrorPrefix.size());
  if (text.starts_with(kWarningPrefix)) return {std::string(text.substr(kWarningPrefix.size())), "warning"};
  ExecShellExit exit;
  if (!text.empty() && text.front() == '{' && zt::UnmarshalJSON(text, exit) && !exit.ExitCode.empty()) {
    std::int32_t code = 0;
    if (zt::UnmarshalJSON(exit.ExitCode.text(), code) && code != 0) return {std::string(text), "warning"};
  }
  return {std::string(text), "error"};
}

void RewritePausedResults(std::vector<ToolExecutionResult>& results, bool pause_requested) {
  if (!pause_requested) return;
  for (ToolExecutionResult& r : results) {
    if (r.is_error && r.out == tools::kErrCallCancelled) r.out = std::string(kTextPausedByUser);
  }
}

PermissionAnswer ParsePermissionAnswer(std::string_view answer) {
  ExecPermissionAnswer a;
  if (!zt::UnmarshalJSON(answer, a)) return {};
  return {a.allowed, a.allowInProject, std::string(zb::TrimSpace(a.reason))};
}

// ---- The executor ----

struct ToolExecutor::State {
  tools::KnownAppIDs known_apps;
};

ToolExecutor::ToolExecutor(ExecuteHost& host, ExecutePhaseOptions options)
    : host_(host), options_(std::move(options)), state_(std::make_unique<State>()) {}
ToolExecutor::~ToolExecutor() = default;

bool ToolExecutor::Autonomous() const {
  const std::optional<std::string> mode = host_.Hooks().tools->LivePermissionMode();
  return mode && (*mode == permission::kModeYolo || *mode == permission::kModeAutopilot);
}

std::string ToolExecutor::ShellBase() const {
  if (std::string root = host_.Hooks().tools->WorktreeRoot(); !root.empty()) return root;
  return host_.ProjectRoot();
}

std::vector<std::string> ToolExecutor::Reach() const {
  return permission::ReachRoots(host_.Roots(), host_.Hooks().tools->WorktreeRoot());
}

std::vector<std::string> ToolExecutor::ApprovedOutside() const {
  if (host_.ProjectID().empty()) return {};
  return host_.Hooks().tools->ApprovedOutsidePaths(host_.ProjectID());
}

std::vector<std::string> ToolExecutor::ReachWithApproved() const {
  std::vector<std::string> reach = Reach();
  for (std::string& p : ApprovedOutside()) reach.push_back(std::move(p));
  return reach;
}

permission::PermissionInputs ToolExecutor::Inputs() const {
  permission::PermissionInputs in;
  ToolGate& gate = *host_.Hooks().tools;
  in.live_mode = gate.LivePermissionMode();
  if (options_.policy) in.policy = options_.policy();
  in.project_id = std::string(host_.ProjectID());
  in.roots = ReachWithApproved();
  in.commands_confined = util::AvailableConfineMethod() != util::ConfineMethod::kNone;
  in.allow_callable_scope = [&gate](std::string_view callable_id) { return gate.AllowsCallableScope(callable_id); };
  in.has_project_approval = [&gate](std::string_view project_id, std::string_view callable_id) {
    return gate.HasProjectApproval(project_id, callable_id);
  };
  return in;
}

std::optional<std::string> ToolExecutor::WaitForAnswer(const Ctx& ctx) {
  const wc::Signal ready = host_.Interaction().Ready();
  const std::size_t which = wc::Select({ctx->Lifecycle()->Done(), host_.DoneSignal(), ready});
  if (which != 2) return std::nullopt;
  return host_.Interaction().Take();
}

void ToolExecutor::WriteToolResultsWithMessage(const Ctx& ctx, std::string_view turn_id,
                                               std::span<const tools::PendingToolCall> calls,
                                               std::string_view message) {
  (void)ctx;
  if (host_.OpenToolCalls() > 0) {
    host_.AddOpenToolCalls(-std::min<int>(host_.OpenToolCalls(), static_cast<int>(calls.size())));
  }
  for (const tools::PendingToolCall& call : calls) {
    if (const domain::TurnAction* found = StepFor(host_.BatchSteps(), call.ID)) {
      domain::TurnAction step = *found;
      step.Output = std::string(message);
      step.Text = std::string(message);
      step.State = "failed";
      host_.Steps().Upsert(step);
      domain::StepEvent appended = NewStepEvent(domain::kStepBlockAppended, step.ID, turn_id);
      appended.Block = ResultBlock(call.ID, message, true);
      host_.Steps().Emit(std::move(appended));
      domain::StepEvent error = NewStepEvent(domain::kStepError, step.ID, turn_id);
      error.Error = std::string(message);
      host_.Steps().Emit(std::move(error));
    }
    domain::ChatMessage m;
    m.ID = ctx->NewID().String();
    m.Role = "tool";
    m.Content.push_back(ResultBlock(call.ID, message, true));
    host_.AppendMessage(std::move(m));
  }
}

namespace {

// The turn's own assessment is recorded by the engine; it reaches no
// service.
ToolExecutionResult AssessTurn(ExecuteHost& host, const tools::PendingToolCall& call) {
  const TurnHooks& hooks = host.Hooks();
  ToolExecutionResult result;
  result.call = call;
  tools::AssessOutcome a = tools::RecordTurnAssessment(
      call.Input, [&hooks](std::string_view decision) { return hooks.tools->ValidateAssessment(decision); });
  if (a.assessment) host.SetAssessment(std::move(*a.assessment));
  result.out = std::move(a.text);
  result.is_error = a.is_error;
  return result;
}

// One call on its way to the service that answers it, by the first route
// that takes it: an MCP server, an app, the project's shell, a streaming
// tool, else a plain call. What the routes share: the services reached,
// the call's own lifecycle (open from the construction to End), and the
// caller through the turn's planner.
class CallRoute {
 public:
  CallRoute(ExecuteHost& host, tools::KnownAppIDs& known_apps, const Ctx& ctx,
            const wendrel::actor::PlannerPtr& planner, tools::PendingToolCall call)
      : host_(host),
        hooks_(host.Hooks()),
        known_apps_(known_apps),
        ctx_(ctx),
        planner_(planner),
        call_(std::move(call)),
        clock_(host.Clock()) {
    target_ = Lookup(call_.ServiceName);
    refs_[call_.ServiceName] = target_;
    std::tie(life_, cancel_) = host_.LifecycleWithCancel(ctx_->Lifecycle());
    call_ctx_ = std::make_shared<TurnActorContext>(ctx_, life_);
    on_executed_ = [&hooks = hooks_](const Ctx& c, std::string_view callable_id, std::string_view input) {
      hooks.children->OnToolExecuted(c, callable_id, input);
    };
    caller_ = [planner = planner_, &clock = clock_](const Ctx& c, const wendrel::actor::RefPtr& ref,
                                                    std::string_view id, std::string_view input) {
      return tools::CallTool(c->Lifecycle(), planner, ref, id, input, clock);
    };
  }

  ToolExecutionResult Run(std::string_view step_id) {
    if (std::optional<tools::McpCallable> mcp = tools::ParseMCPToolCallable(call_.CallableID)) {
      refs_["mcp"] = Lookup("mcp");
      return Routed(tools::RunMCPToolCall(call_ctx_, refs_, caller_, on_executed_, *mcp, call_));
    }
    if (call_.CallableID.starts_with("app.")) {
      refs_["appmanager"] = Lookup("appmanager");
      if (std::optional<tools::AppCallable> app =
              tools::ParseAppToolCallable(call_.CallableID, known_apps_.Get(call_ctx_, refs_, clock_))) {
        return Routed(tools::RunAppToolCall(call_ctx_, refs_, caller_, on_executed_, host_.AgentID(),
                                            host_.WorkspaceID(), *app, call_));
      }
    }
    if (std::optional<shell::InterceptPlan> plan = shell::PlanShellIntercept(call_)) return RunShellIntercept(*plan);
    if (const domain::ToolSpec* spec = SpecOf(call_.CallableID); spec != nullptr && spec->Stream) {
      return RunStreaming(step_id);
    }
    return RunPlain();
  }

  // Ends the call's lifecycle.
  void End() { cancel_(); }

 private:
  // A service by name; the agent itself stands in for an unnamed or
  // unknown one.
  wendrel::actor::RefPtr Lookup(std::string_view service) const {
    if (service.empty()) return ctx_->Self();
    if (wendrel::actor::RefPtr ref = ctx_->LookupService(service)) return ref;
    return ctx_->Self();
  }

  const domain::ToolSpec* SpecOf(std::string_view callable_id) const {
    for (const domain::ToolSpec& t : host_.AllTools()) {
      if (t.CallableID == callable_id) return &t;
    }
    return nullptr;
  }

  ToolExecutionResult Fresh() const {
    ToolExecutionResult result;
    result.call = call_;
    return result;
  }

  ToolExecutionResult Routed(tools::RoutedToolResult r) const {
    ToolExecutionResult result;
    result.call = r.call;
    result.out = std::move(r.out);
    result.is_error = r.is_error;
    result.observation = std::move(r.observation);
    result.observation_meta = std::move(r.observation_meta);
    return result;
  }

  // A shell command the project answers itself (a read, a listing, a
  // write) goes to the project's own call; a file it changes is read
  // before.
  ToolExecutionResult RunShellIntercept(const shell::InterceptPlan& plan) const {
    ToolExecutionResult result = Fresh();
    const wendrel::actor::RefPtr project = ctx_->LookupService(shell::kProjectService);
    tools::PendingToolCall as_project = call_;
    as_project.CallableID = plan.callable_id;
    as_project.Input = plan.payload;
    std::optional<std::string> before;
    if (!plan.ready && tools::NeedsPreRead(as_project)) {
      before = tools::ReadFileContent(life_, planner_, project, tools::FilePathFromInput(as_project.Input), clock_);
    }
    zs::Any reply;
    shell::ToolOutcome outcome = shell::RunShellIntercept(life_, planner_, project, plan, &reply);
    result.out = std::move(outcome.text);
    result.is_error = outcome.is_error;
    if (!outcome.is_error) result.file_changes = tools::FileChangesFromResult(reply, before, as_project);
    return result;
  }

  // A streaming tool's progress goes to the call's step as it comes.
  ToolExecutionResult RunStreaming(std::string_view step_id) const {
    ToolExecutionResult result = Fresh();
    shell::StreamingCall sc;
    sc.parent = life_;
    sc.planner = planner_;
    sc.target = target_;
    sc.call = call_;
    sc.clock = &clock_;
    const std::string step(step_id);
    const std::string turn(host_.TurnID());
    sc.send = [&host = host_, ctx = ctx_, step, turn](std::vector<std::string> progress) {
      for (std::string& p : progress) {
        domain::StepEvent e = NewStepEvent(domain::kStepExecutionProgress, step, turn);
        e.Progress = std::move(p);
        host.Steps().Emit(std::move(e));
      }
      if (zb::Status st = host.Steps().Flush(ctx); !st)
        LogAt(ctx, false, shell::kLogStreamFlushFailed, "err", st.error().Text());
    };
    shell::StreamOutcome s = shell::CallStreamingTool(sc);
    result.out = std::move(s.text);
    result.is_error = s.is_error;
    if (!s.is_error) hooks_.children->OnToolExecuted(call_ctx_, call_.CallableID, call_.Input);
    return result;
  }

  // A plain call to its service: a file it changes is read before, and a
  // screenshot in its reply becomes the model's observation.
  ToolExecutionResult RunPlain() const {
    ToolExecutionResult result = Fresh();
    std::optional<std::string> before;
    if (tools::NeedsPreRead(call_))
      before = tools::ReadFileContent(life_, planner_, target_, tools::FilePathFromInput(call_.Input), clock_);
    std::string payload = call_.Input;
    if (call_.CallableID == "appmanager.invoke") {
      zb::Result<std::string> encoded = tools::EncodeAppManagerInvokeInput(call_.Input);
      if (!encoded) {
        result.out = fmt::format(tools::kFmtAppInvokeEncode, encoded.error().Text());
        result.is_error = true;
        return result;
      }
      payload = std::move(*encoded);
    }
    tools::ToolCallReply reply = tools::CallTool(life_, planner_, target_, call_.CallableID, payload, clock_);
    result.out = std::move(reply.text);
    result.is_error = reply.is_error;
    if (!reply.is_error) {
      hooks_.children->OnToolExecuted(call_ctx_, call_.CallableID, call_.Input);
      result.file_changes = tools::FileChangesFromResult(reply.reply, before, call_);
      if (const auto* shot = reply.reply.Get<domain::ComputerUseScreenshotResp>()) {
        tools::ScreenshotObservationResult obs = tools::ScreenshotObservation(*shot);
        if (obs.message) {
          result.out = std::move(obs.text);
          result.observation = std::move(obs.message);
          result.observation_meta = std::string(tools::kScreenshotMeta);
        }
      }
    }
    return result;
  }

  ExecuteHost& host_;
  const TurnHooks& hooks_;
  tools::KnownAppIDs& known_apps_;
  const Ctx& ctx_;
  const wendrel::actor::PlannerPtr& planner_;
  const tools::PendingToolCall call_;
  wc::Clock& clock_;
  tools::ServiceRefs refs_;
  wendrel::actor::RefPtr target_;
  wc::ContextPtr life_;
  wc::CancelFunc cancel_;
  Ctx call_ctx_;
  tools::ToolExecutedHook on_executed_;
  tools::ToolCaller caller_;
};

}  // namespace

ToolExecutionResult ToolExecutor::RunOneCall(const Ctx& ctx, const wendrel::actor::PlannerPtr& planner,
                                             std::string_view step_id, tools::PendingToolCall call) {
  if (call.CallableID == tools::kTurnAssessCall) return AssessTurn(host_, call);
  CallRoute route(host_, state_->known_apps, ctx, planner, std::move(call));
  ToolExecutionResult result = route.Run(step_id);
  route.End();
  return result;
}

std::vector<tools::ToolCallView> ToolExecutor::ViewCalls(const Ctx& ctx,
                                                         std::span<const tools::PendingToolCall> calls) const {
  const TurnHooks& hooks = host_.Hooks();
  tools::EngineFacts facts;
  facts.shell_base = ShellBase();
  facts.project_id = std::string(host_.ProjectID());
  facts.agent_id = std::string(host_.AgentID());
  facts.workspace_id = std::string(host_.WorkspaceID());
  std::optional<std::string> goal;  // asked for once, when a spawn needs it
  std::vector<tools::ToolCallView> views;
  views.reserve(calls.size());
  for (const tools::PendingToolCall& c : calls) {
    tools::ToolCallView& v = views.emplace_back(tools::ToolCallView{c, tools::ToolInput::Opaque(c.Input), ""});
    if (c.UnknownTool) {
      v.refusal = fmt::format(kFmtUnknownTool, zb::Quote(c.LLMName));
      continue;
    }
    if (c.MalformedArgs) {
      v.refusal = fmt::format(kFmtMalformedArgs, c.RawToolCall.size());
      continue;
    }
    std::string_view schema;
    for (const domain::ToolSpec& t : host_.AllTools()) {
      if (t.CallableID == c.CallableID) {
        schema = t.InputSchema;
        break;
      }
    }
    zb::Result<tools::ToolInput> input = tools::ToolInput::Parse(c.Input, schema);
    if (!input) {
      v.refusal = input.error().Text();
      continue;
    }
    v.input = std::move(*input);
    zb::Status st = tools::InjectEngineFacts(v, facts);
    if (st && c.CallableID == kSpawnByTypeCallable) {
      if (!goal) goal = hooks.children->GoalCondition();
      const domain::TurnAction* step = StepFor(host_.BatchSteps(), c.ID);
      tools::ForkContext fork{step ? step->ID : std::string(), std::string(host_.TurnID()), c.ID, "", *goal};
      if (auto it = host_.ForkKindMap().find(c.LLMName); it != host_.ForkKindMap().end()) fork.kind = it->second;
      st = tools::InjectForkChildContext(v.input, fork, ctx->Logger());
    }
    if (!st) v.refusal = st.error().Text();
  }
  return views;
}

std::vector<ToolExecutionResult> ToolExecutor::ExecuteToolBatch(const Ctx& ctx, std::vector<tools::ToolCallView> views,
                                                                bool user_confirmed) {
  std::vector<ToolExecutionResult> results(views.size());
  if (views.empty()) return results;
  const TurnHooks& hooks = host_.Hooks();
  std::function<void()> end_heartbeat;
  end_heartbeat = hooks.children->StartToolHeartbeat();

  permission::StampConfirm(views, ReachWithApproved(), user_confirmed, ApprovedOutside());
  const wendrel::actor::PlannerPtr planner = ctx->Planner();
  const std::vector<domain::TurnAction>& steps = host_.BatchSteps();
  // Each input is serialised here, once: what was decided is what runs.
  std::vector<tools::PendingToolCall> calls;
  std::vector<std::string> step_ids(views.size());
  calls.reserve(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    calls.push_back(views[i].Sealed());
    if (const domain::TurnAction* s = StepFor(steps, calls[i].ID)) step_ids[i] = s->ID;
  }

  auto run = [&](std::size_t i) {
    const tools::PendingToolCall& c = calls[i];
    if (!views[i].Runs()) {
      results[i] = ErrorResult(c, views[i].refusal);
    } else {
      try {
        results[i] = RunOneCall(ctx, planner, step_ids[i], c);
      } catch (...) {
        results[i] = ErrorResult(c, fmt::format(kFmtPanicked, wc::DescribePanic(std::current_exception())));
      }
    }
  };
  const bool parallel =
      calls.size() > 1 && std::all_of(calls.begin(), calls.end(), [](const tools::PendingToolCall& c) {
        return tools::IsReadOnlyEffect(c.EffectKind);
      });
  if (parallel) {
    // A few workers take the calls in turn, so that one answer with many
    // calls cannot start as many tasks.
    const std::size_t workers = std::min(calls.size(), std::max<std::size_t>(1, options_.max_parallel_calls));
    std::atomic<std::size_t> next{0};
    auto group = std::make_shared<wc::WaitGroup>();
    group->Add(static_cast<std::int64_t>(workers));
    for (std::size_t w = 0; w < workers; ++w) {
      wc::Go([&run, &next, n = calls.size(), group] {
        for (std::size_t i = next++; i < n; i = next++) run(i);
        group->Done();
      });
    }
    group->Wait();
  } else {
    for (std::size_t i = 0; i < calls.size(); ++i) run(i);
  }
  RewritePausedResults(results, host_.PauseRequested());
  if (end_heartbeat) end_heartbeat();
  return results;
}

void ToolExecutor::ApplySingleToolResult(const Ctx& ctx, std::string_view turn_id, ToolExecutionResult& result,
                                         const domain::TurnAction* step_in) {
  const TurnHooks& hooks = host_.Hooks();
  if (host_.OpenToolCalls() >= 1) host_.AddOpenToolCalls(-1);
  std::string text = result.out;
  std::string severity;
  if (result.is_error) std::tie(text, severity) = NormalizeToolError(result.out);

  std::string display = text;
  if (!result.is_error && result.call.CallableID == tools::kCallProjectRead && text.size() > kSnapshotThreshold) {
    ExecReadArgs args;
    if (zt::UnmarshalJSON(result.call.Input, args)) {
      ExecReadLines lines;
      (void)zt::UnmarshalJSON(text, lines);
      const std::string id = ctx->NewID().String();
      if (hooks.steps->SaveSnapshot(id, text)) {
        std::map<std::string, zs::Any> ref = {{"id", zs::Any(id)},
                                              {"path", zs::Any(args.path)},
                                              {"size", zs::Any(static_cast<std::int64_t>(text.size()))},
                                              {"startLine", zs::Any(lines.StartLine)},
                                              {"numLines", zs::Any(lines.NumLines)},
                                              {"totalLines", zs::Any(lines.TotalLines)}};
        if (args.offset > 0) ref["offset"] = zs::Any(args.offset);
        if (args.limit > 0) ref["limit"] = zs::Any(args.limit);
        std::map<std::string, zs::Any> outer = {{"__snapshotRef", zs::Any(ref)}};
        if (auto json = zt::MarshalJSON(outer)) display = *json;
      }
    }
  }

  const bool fork = result.call.CallableID == kSpawnByTypeCallable;
  if (step_in != nullptr) {
    domain::TurnAction step = *step_in;
    step.Text = display;
    step.Output = display;
    host_.Steps().Upsert(step);
    domain::StepEvent appended = NewStepEvent(domain::kStepBlockAppended, step.ID, turn_id);
    domain::ContentBlock block = ResultBlock(result.call.ID, display, result.is_error);
    if (!result.is_error && result.call.CallableID == "memory_save") block.Type = "memory_result";
    appended.Block = std::move(block);
    host_.Steps().Emit(std::move(appended));
    if (result.is_error) {
      step.State = "failed";
      step.Error = text;
    } else if (!fork) {
      step.State = "completed";
    }
    host_.Steps().Upsert(step);
    if (result.is_error) {
      {
        domain::OracleReportDiagnosticReq d;
        d.Severity = severity;
        d.Source = "tool_call";
        d.Message = text;
        d.TurnID = std::string(turn_id);
        d.StepID = step.ID;
        d.CallableID = result.call.CallableID;
        d.TargetService = result.call.ServiceName;
        d.ToolUseID = result.call.ID;
        d.Input = Cut(result.call.Input, kDiagnosticBytes, "... [truncated]");
        d.Output = Cut(result.out, kDiagnosticBytes, "... [truncated]");
        if (const std::optional<domain::ModelUnit> unit = host_.TurnUnit()) {
          domain::ModelUnit u;
          u.Provider = unit->Provider;
          u.Model = unit->Model;
          d.Unit = u;
        }
        d.RawData = result.call.RawToolCall;
        hooks.steps->ReportDiagnostic(ctx, d);
      }
      domain::StepEvent error = NewStepEvent(domain::kStepError, step.ID, turn_id);
      error.Error = text;
      host_.Steps().Emit(std::move(error));
    } else if (!fork) {
      host_.Steps().Emit(NewStepEvent(domain::kStepClosed, step.ID, turn_id));
    }
  }
  if (wendrel::actor::LoggerPtr log = ctx->Logger()) {
    log->Debug(kLogApplyResult,
               {zs::Any("turnID"), zs::Any(std::string(turn_id)), zs::Any("toolUseId"), zs::Any(result.call.ID),
                zs::Any("callable"), zs::Any(result.call.CallableID), zs::Any("textLen"),
                zs::Any(static_cast<std::int64_t>(text.size())), zs::Any("isErr"), zs::Any(result.is_error)});
  }
  domain::ChatMessage m;
  m.ID = ctx->NewID().String();
  m.Role = "tool";
  m.Content.push_back(ResultBlock(result.call.ID, text, result.is_error));
  host_.AppendMessage(std::move(m));
  if (result.observation) {
    domain::ChatMessage obs = *result.observation;
    if (obs.ID.empty()) obs.ID = ctx->NewID().String();
    const std::string meta = result.observation_meta.empty() ? std::string("screenshot") : result.observation_meta;
    for (std::size_t i = 0; i < obs.Content.size(); ++i) {
      domain::StepEvent e = NewStepEvent(i == 0 ? domain::kStepOpened : domain::kStepBlockAppended, obs.ID, turn_id);
      if (i == 0) {
        e.StepType = "user_inject";
        e.Role = "assistant";
      }
      e.Block = obs.Content[i];
      e.Meta = meta;
      host_.Steps().Emit(std::move(e));
    }
    if (!obs.Content.empty()) {
      domain::StepEvent closed = NewStepEvent(domain::kStepClosed, obs.ID, turn_id);
      closed.Meta = meta;
      host_.Steps().Emit(std::move(closed));
    }
    host_.AppendMessage(std::move(obs));
  }
}

zb::Status ToolExecutor::ProcessBatchResults(const Ctx& ctx, std::string_view turn_id,
                                             std::vector<ToolExecutionResult>& results,
                                             std::span<const domain::TurnAction> steps) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    ToolExecutionResult& r = results[i];
    const domain::TurnAction* step = i < steps.size() ? &steps[i] : StepFor(host_.BatchSteps(), r.call.ID);
    ApplySingleToolResult(ctx, turn_id, r, step);
    if (!r.is_error && !r.file_changes.empty()) {
      host_.MergeFileChanges(r.file_changes);
      domain::StepEvent e = NewStepEvent(domain::kStepFileChanges, step ? step->ID : std::string(), turn_id);
      e.FileChanges = r.file_changes;
      host_.Steps().Emit(std::move(e));
    }
  }
  return {};
}

zb::Status ToolExecutor::Refuse(const Ctx& ctx, std::string_view turn_id, std::span<const tools::ToolCallView> calls,
                                std::span<const domain::TurnAction> steps, std::string_view text) {
  std::vector<ToolExecutionResult> results;
  for (const tools::ToolCallView& v : calls) {
    results.push_back(ErrorResult(v.Sealed(), v.Runs() ? std::string(text) : v.refusal));
  }
  return ProcessBatchResults(ctx, turn_id, results, steps);
}

zb::Status ToolExecutor::RunDecided(const Ctx& ctx, std::string_view turn_id, std::vector<tools::ToolCallView> calls,
                                    std::span<const domain::TurnAction> steps, bool user_confirmed) {
  std::vector<ToolExecutionResult> results = ExecuteToolBatch(ctx, std::move(calls), user_confirmed);
  std::vector<tools::PendingToolCall> ran;
  std::vector<SpawnCallResult> spawn;
  for (const ToolExecutionResult& r : results) {
    ran.push_back(r.call);
    spawn.push_back({r.out, r.is_error});
  }
  host_.Children().Track(ctx, ran, spawn, host_.BatchSteps());
  if (zb::Status st = ProcessBatchResults(ctx, turn_id, results, steps); !st) return st;
  if (zb::Status st = host_.Steps().Flush(ctx); !st) LogAt(ctx, true, kLogBatchFlushFailed, "err", st.error().Text());
  return {};
}

zb::Status ToolExecutor::DecideAndRun(const Ctx& ctx, std::string_view turn_id,
                                      std::vector<tools::PendingToolCall> calls,
                                      std::vector<domain::TurnAction> steps) {
  // What is decided is the input as it will run, the engine's facts in it;
  // calls that cannot run are not put to anyone.
  std::vector<tools::ToolCallView> views = ViewCalls(ctx, calls);
  std::vector<tools::ToolCallView> judged;
  for (const tools::ToolCallView& v : views) {
    if (v.Runs()) judged.push_back(v);
  }
  if (judged.empty()) return RunDecided(ctx, turn_id, std::move(views), steps, false);
  const permission::PermissionVerdict verdict = permission::CheckBatchPermission(Inputs(), judged);
  if (verdict.decision == permission::kDecisionDeny) {
    return Refuse(ctx, turn_id, views, steps, fmt::format("{}{}", permission::kPermissionDeniedPrefix, verdict.reason));
  }
  if (verdict.decision == permission::kDecisionBypass) {
    const TurnHooks& hooks = host_.Hooks();
    permission::ReviewRequest req;
    req.agent_id = std::string(host_.AgentID());
    req.budget_bytes = options_.review_budget_bytes;
    req.context_summary =
        permission::BypassContextSummary(host_.ProjectID(), host_.Roots(), hooks.tools->WorktreeRoot());
    const std::vector<dispatch::DispatchTarget> targets = hooks.units->ResolveTargets(ctx, host_.FastSlot());
    if (!targets.empty()) {
      req.aggregator = targets.front().agg_ref;
      req.unit = targets.front().unit;
    }
    auto [life, cancel] = host_.LifecycleWithCancel(ctx->Lifecycle());
    const permission::ReviewVerdict review = permission::ExecuteBypassApproval(ctx, life, req, judged);
    cancel();
    {
      std::optional<domain::ModelUnit> unit;
      if (!targets.empty()) unit = req.unit;
      hooks.steps->ReportDiagnostic(ctx,
                                    permission::BypassDecisionReport(host_.AgentID(), turn_id, judged, review, unit));
    }
    if (!review.approved) {
      return Refuse(ctx, turn_id, views, steps,
                    fmt::format("{}{}", permission::kPermissionDeniedPrefix, review.reason));
    }
    return RunDecided(ctx, turn_id, std::move(views), steps, false);
  }
  if (verdict.decision == permission::kDecisionConfirm) {
    return ExecuteWaitPermission(ctx, turn_id, std::move(views), std::move(steps), verdict.reason);
  }
  return RunDecided(ctx, turn_id, std::move(views), steps, false);
}

zb::Status ToolExecutor::ExecuteWaitPermission(const Ctx& ctx, std::string_view turn_id,
                                               std::vector<tools::ToolCallView> calls,
                                               std::vector<domain::TurnAction> steps, std::string_view reason) {
  std::vector<tools::PendingToolCall> asked;  // as they would run
  for (const tools::ToolCallView& v : calls) {
    if (v.Runs()) asked.push_back(v.Sealed());
  }
  const std::string request_id = asked.empty() ? ctx->NewID().String() : asked.front().ID;
  host_.Interaction().Expect(request_id);

  std::vector<zs::Any> summaries;
  for (const tools::PendingToolCall& c : asked) {
    std::map<std::string, zs::Any> s = {
        {"id", zs::Any(c.ID)}, {"callableId", zs::Any(c.CallableID)}, {"input", zs::Any(c.Input)}};
    if (permission::IsAppRegistrationCallable(c.CallableID)) {
      EnrichRegistrationSummary(ctx, host_.AgentID(), host_.Clock(), c, s);
    }
    summaries.push_back(zs::Any(s));
  }
  domain::StepEvent request =
      NewStepEvent(domain::kStepInteractionRequested, fmt::format("{}-permission-{}", turn_id, request_id), turn_id);
  request.InteractionType = "permission";
  request.RequestID = request_id;
  request.Task = {{"toolCalls", zs::Any(summaries)}, {"reason", zs::Any(std::string(reason))}};
  const std::string step_id = request.StepID;

  // Nobody waits on a request nobody has seen.
  zb::Status published = zb::Fail(std::string("not attempted"));
  for (int attempt = 0; attempt < std::max(1, options_.publish_attempts) && !published; ++attempt) {
    published = host_.Steps().EmitImmediate(ctx, request);
    if (!published) LogAt(ctx, false, kLogPermissionEmitFailed, "error", published.error().Text());
  }
  if (!published) {
    (void)host_.Interaction().Take();
    host_.Interaction().Expect("");
    return Refuse(ctx, turn_id, calls, steps, fmt::format(kFmtPermissionUnpublished, published.error().Text()));
  }
  host_.Hooks().input->OnPermissionRequested();

  std::optional<std::string> answer = WaitForAnswer(ctx);
  if (!answer) {
    std::vector<tools::PendingToolCall> all;
    for (const tools::ToolCallView& v : calls) all.push_back(v.call);
    WriteToolResultsWithMessage(ctx, turn_id, all, kTextTurnCancelled);
    return zb::Fail(wc::kCanceled);
  }
  const PermissionAnswer parsed = ParsePermissionAnswer(*answer);
  domain::StepEvent resolved = NewStepEvent(domain::kStepInteractionResolved, step_id, turn_id);
  resolved.InteractionType = "permission";
  resolved.RequestID = request_id;
  resolved.Task = {{"allowed", zs::Any(parsed.allowed)}, {"answer", zs::Any(*answer)}};
  (void)host_.Steps().EmitImmediate(ctx, std::move(resolved));
  if (!parsed.allowed) {
    return Refuse(ctx, turn_id, calls, steps, fmt::format("{}{}", permission::kPermissionDeniedPrefix, parsed.reason));
  }
  if (parsed.allow_in_project && !host_.ProjectID().empty()) {
    for (const tools::PendingToolCall& c : asked) {
      if (permission::MayRememberProjectApproval(c.CallableID)) {
        host_.Hooks().tools->GrantPermission(host_.ProjectID(), c.CallableID);
      }
    }
    // An outside path allowed for the project stays allowed: its calls and
    // every command's confinement reach it from now on. A path that cannot
    // be told is never remembered.
    const std::vector<std::string> reach = ReachWithApproved();
    for (const tools::ToolCallView& v : calls) {
      for (const permission::NamedCallPath& p : permission::CallPaths(v, reach, shell::ProcessHome())) {
        if (p.path && !permission::IsPathInsideRoots(*p.path, reach)) {
          host_.Hooks().tools->ApproveOutsidePath(host_.ProjectID(), *p.path);
        }
      }
    }
  }
  return RunDecided(ctx, turn_id, std::move(calls), steps, true);
}

zb::Status ToolExecutor::ExecuteBlockAskUser(const Ctx& ctx, std::string_view turn_id,
                                             std::span<const tools::PendingToolCall> calls) {
  if (wendrel::actor::LoggerPtr log = ctx->Logger()) {
    log->Info(kLogBlockAskUser, {zs::Any("turnID"), zs::Any(std::string(turn_id))});
  }
  std::vector<tools::PendingToolCall> others;
  for (const tools::PendingToolCall& c : calls) {
    if (c.CallableID != kAskUserCall) others.push_back(c);
  }
  std::vector<ToolExecutionResult> ran = ExecuteToolBatch(ctx, ViewCalls(ctx, others), false);
  std::vector<ToolExecutionResult> results;
  std::size_t next = 0;
  for (const tools::PendingToolCall& c : calls) {
    results.push_back(c.CallableID == kAskUserCall ? ErrorResult(c, std::string(kTextAskUserBlocked))
                                                   : std::move(ran[next++]));
  }
  std::vector<domain::TurnAction> steps;
  for (const tools::PendingToolCall& c : calls) {
    const domain::TurnAction* s = StepFor(host_.BatchSteps(), c.ID);
    steps.push_back(s ? *s : domain::TurnAction());
  }
  if (zb::Status st = ProcessBatchResults(ctx, turn_id, results, steps); !st) return st;
  if (zb::Status st = host_.Steps().Flush(ctx); !st)
    LogAt(ctx, true, kLogBlockAskFlushFailed, "err", st.error().Text());
  return {};
}

zb::Status ToolExecutor::ExecuteWaitUser(const Ctx& ctx, std::string_view turn_id, tools::PendingToolCall call) {
  const domain::TurnAction* found = StepFor(host_.BatchSteps(), call.ID);
  std::vector<domain::TurnAction> steps;
  if (found) steps.push_back(*found);
  auto fail_with = [&](std::string text) {
    std::vector<ToolExecutionResult> results = {ErrorResult(call, std::move(text))};
    return ProcessBatchResults(ctx, turn_id, results, steps);
  };
  zb::Result<std::string> normalized = interact::NormalizeAskUserInput(call.Input);
  if (!normalized) return fail_with(fmt::format(kFmtAskUserFormat, normalized.error().Text()));
  call.Input = *normalized;
  zb::Result<interact::FilteredQuestions> filtered = interact::FilterShortAskUserQuestions(call.Input);
  if (!filtered) {
    if (wendrel::actor::LoggerPtr log = ctx->Logger()) {
      log->Warn(kLogAskFilterFailed, {zs::Any("error"), zs::Any(filtered.error().Text()), zs::Any("input"),
                                      zs::Any(Cut(call.Input, 200, "..."))});
    }
  } else if (filtered->all_dropped) {
    return fail_with(std::string(kTextAskUserAllFiltered));
  } else {
    call.Input = filtered->text;
  }
  TaskMap task;
  if (!zt::UnmarshalJSON(call.Input, task) || task.empty()) task = {{"questions", zs::Any(std::vector<zs::Any>{})}};

  host_.Interaction().Expect(call.ID);
  const std::string step_id = fmt::format("{}-ask-{}", turn_id, call.ID);
  domain::StepEvent request = NewStepEvent(domain::kStepInteractionRequested, step_id, turn_id);
  request.InteractionType = "ask_user";
  request.RequestID = call.ID;
  request.Task = std::move(task);
  zb::Status published = zb::Fail(std::string("not attempted"));
  for (int attempt = 0; attempt < std::max(1, options_.publish_attempts) && !published; ++attempt) {
    published = host_.Steps().EmitImmediate(ctx, request);
  }
  if (!published) {
    host_.Interaction().Expect("");
    return fail_with(fmt::format("ask_user request could not be shown to the user: {}", published.error().Text()));
  }
  host_.Hooks().input->OnAskUser();
  std::optional<std::string> answer = WaitForAnswer(ctx);
  if (!answer) {
    WriteToolResultsWithMessage(ctx, turn_id, std::span(&call, 1), kTextTurnCancelled);
    return zb::Fail(wc::kCanceled);
  }
  domain::StepEvent resolved = NewStepEvent(domain::kStepInteractionResolved, step_id, turn_id);
  resolved.InteractionType = "ask_user";
  resolved.RequestID = call.ID;
  resolved.Task = {{"answer", zs::Any(*answer)}};
  (void)host_.Steps().EmitImmediate(ctx, std::move(resolved));
  if (host_.OpenToolCalls() > 0) host_.AddOpenToolCalls(-1);
  domain::ChatMessage m;
  m.ID = ctx->NewID().String();
  m.Role = "tool";
  m.Content.push_back(ResultBlock(call.ID, *answer, false));
  host_.AppendMessage(std::move(m));
  for (domain::TurnAction step : steps) {
    step.Output = *answer;
    step.Text = *answer;
    domain::StepEvent appended = NewStepEvent(domain::kStepBlockAppended, step.ID, turn_id);
    appended.Block = ResultBlock(call.ID, *answer, false);
    host_.Steps().Emit(std::move(appended));
    step.State = "completed";
    host_.Steps().Upsert(step);
    host_.Steps().Emit(NewStepEvent(domain::kStepClosed, step.ID, turn_id));
  }
  return {};
}

zb::Status ToolExecutor::PhaseExecute(const Ctx& ctx, std::string_view turn_id) {
  auto next = [&]() -> zb::Status {
    host_.AdvanceBatch();
    host_.SetLoopState(ctx, turn_id, TurnLoopState::kAudit);
    return {};
  };
  if (host_.BatchIdx() >= host_.Batches().size()) return next();
  const std::vector<tools::PendingToolCall> calls = host_.Batches()[host_.BatchIdx()].calls;
  const std::vector<domain::TurnAction> steps = host_.BatchSteps();

  for (const tools::PendingToolCall& c : calls) {
    if (c.CallableID != kAskUserCall) continue;
    zb::Status st = Autonomous() ? ExecuteBlockAskUser(ctx, turn_id, calls) : ExecuteWaitUser(ctx, turn_id, c);
    if (!st) return st;
    return next();
  }
  zb::Result<std::optional<interact::ChosenConfirmation>> chosen = interact::ChooseConfirmation(calls);
  if (!chosen) return zb::Fail(chosen.error());
  if (*chosen) {
    std::vector<tools::PendingToolCall> others;
    std::vector<domain::TurnAction> other_steps;
    for (const tools::PendingToolCall& c : calls) {
      if (c.ID == (*chosen)->call.ID) continue;
      others.push_back(c);
      const domain::TurnAction* s = StepFor(steps, c.ID);
      other_steps.push_back(s ? *s : domain::TurnAction());
    }
    if (!others.empty()) {
      if (zb::Status st = DecideAndRun(ctx, turn_id, std::move(others), std::move(other_steps)); !st) return st;
    }
    const auto& confirm = options_.confirm ? options_.confirm : RunConfirmation;
    if (zb::Status st = confirm(host_, ctx, turn_id, **chosen); !st) return st;
    return next();
  }
  if (zb::Status st = DecideAndRun(ctx, turn_id, calls, steps); !st) return st;
  return next();
}

TurnPhase MakeExecutePhase(ExecutePhaseOptions options) {
  // Each engine keeps its own executor for its turn, under this key.
  auto key = std::make_shared<const ExecutePhaseOptions>(std::move(options));
  return [key](TurnEngine& engine, const Ctx& ctx, std::string_view turn_id) -> zb::Status {
    ToolExecutor& executor =
        engine.PhaseState<ToolExecutor>(key.get(), [&] { return std::make_shared<ToolExecutor>(engine, *key); });
    return executor.PhaseExecute(ctx, turn_id);
  };
}

}  // namespace quillnest::agent::turn
