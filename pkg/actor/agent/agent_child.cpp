// Delegated children, the child's side: its start-up and its one turn on
// the task, its activity stamp and progress reports, the summary of its
// findings, the delivery of its result and its own removal.
//
// The turn, its callbacks and the completion (summary and delivery
// included) run on the loop "agent_exec"; the work counters guard
// themselves, the activity stamp is atomic, and a progress report leaves
// on a task of its own with a copy of the report.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/agent_calls.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/agent_turn.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/routes/route_targets.h"
#include "pkg/actor/agent/session/errors.h"
#include "zarvo/transport/json.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/skills/skills.h"
#include "pkg/actor/agent/skills/skills_wing.h"
#include "pkg/panicprobe/safe_go.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "pkg/domain/gen/workspace_workflow.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// A child's calls, in registration order; each takes its lane and
// visibility from the agent's call table.
constexpr std::array<std::string_view, 20> kChildCalls = {
    "agent_run",       "turn_cancel",          "turn_answer",    "turn_complete",         "turn_status",
    "turn_middleware", "turn_history",         "agent_status",   "context_budget",        "compaction_configure",
    "inspect_pages",   "prompt_artifact",      "compiled_prompt", "session_fork",         "session_get",
    "session_summary", "turns_list",           "thinking_get_registry", "thinking_set_level", "permission_mode_set"};

const CallRow* ChildRowOf(std::string_view call_id) {
  for (const CallRow& row : CallTable()) {
    if (row.call_id == call_id) return &row;
  }
  return nullptr;
}

wa::RegisterOptions ChildRowOptions(const CallRow& row) {
  wa::RegisterOptions opts{wa::WithVisibility(row.visibility)};
  if (row.lane == Lane::kExec || row.lane == Lane::kCoord) opts.push_back(wa::WithLoop(std::string(LaneName(row.lane))));
  if (!row.effect.empty()) opts.push_back(wa::WithEffect(std::string(row.effect)));
  if (!row.description.empty()) opts.push_back(wa::WithDescription(std::string(row.description)));
  return opts;
}

zb::Error ChildWrapped(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

wc::ContextPtr ChildLifeOf(const wa::PureContextPtr& ctx) {
  wc::ContextPtr life = ctx->Lifecycle();
  return life ? life : wc::Background();
}

// Waits `d` on `clock`; false when `life` ends first.
bool ChildPause(const wc::ContextPtr& life, wc::Duration d, wa::Clock& clock) {
  if (d <= wc::Duration::zero()) return !life->Done().IsSet();
  auto [wait, release] = wc::WithTimeout(life, d, clock);
  wait->Done().Wait();
  const bool ended = life->Done().IsSet();
  release();
  return !ended;
}

// Calls `call_id` on `target` under `limit` and waits for the answer; a
// handler that answers nothing ends its call with EOF, which is success.
zb::Status CallAndWait(const wc::ContextPtr& limit, const wa::RefPtr& target, std::string_view call_id,
                       const zs::Any& payload) {
  zb::Result<wa::CallPtr> call = target->Invoke(limit, call_id, payload);
  if (!call) return zb::Fail(call.error());
  if (!*call) return zb::Fail(zb::Error("call not made"));
  zb::Result<zs::Any> reply = (*call)->Final(limit);
  if (reply || reply.error().Is(zb::kEOF)) return {};
  return zb::Fail(reply.error());
}

}  // namespace

std::shared_ptr<const TurnServices> Actor::WithChildServices(std::shared_ptr<const TurnServices> given) {
  if (!Session().Who().child) return given;
  auto s = std::make_shared<TurnServices>(*given);
  if (!s->touch_child_activity) s->touch_child_activity = [this] { TouchChildActivity(); };
  if (!s->maybe_flush_child_progress) {
    s->maybe_flush_child_progress = [this](const wa::ContextPtr& ctx) { MaybeFlushChildProgress(ctx); };
  }
  if (!s->explore_tool_executed) {
    s->explore_tool_executed = [this](const wa::ContextPtr& ctx, std::string_view id, std::string_view input) {
      OnExploreToolExecuted(ctx, id, input);
    };
  }
  if (!s->child_counters) s->child_counters = [this] { return child_work_.Counters(); };
  if (!s->run_explore_summary) {
    s->run_explore_summary = [this](const wa::ContextPtr& ctx, std::string_view findings) {
      return RunExploreSummary(ctx, findings);
    };
  }
  if (!s->deliver_explore_complete) {
    s->deliver_explore_complete = [this](const wa::ContextPtr& ctx, const domain::ForkResult& result) {
      DeliverExploreComplete(ctx, result);
    };
  }
  return s;
}

zb::Status Actor::OnStartChild(const wa::ContextPtr& ctx) {
  if (zb::Status st = ctx->RegisterLoop(kLoopExec, wa::kStateful); !st) {
    return zb::Fail(ChildWrapped(kErrRegisterExecLoop, st.error()));
  }
  for (std::string_view call_id : kChildCalls) {
    const CallRow* row = ChildRowOf(call_id);
    wa::Handler handler = HandlerFor(call_id);
    if (!row || !handler) continue;  // not built: never offered
    if (zb::Status st = ctx->Register(call_id, std::move(handler), ChildRowOptions(*row)); !st) {
      return zb::Fail(zb::Error::Wrap(
          fmt::format(fmt::runtime(children::kFmtRegisterChildCall), call_id, st.error().Text()), st.error()));
    }
  }
  if (zb::Status st = ctx->Register(
          children::kCallChildStartExplore,
          [this](wa::ContextPtr c) -> zb::Status {
            HandleChildStartExplore(c);
            return {};
          },
          {wa::WithVisibility(wa::kVisibilityInternal)});
      !st) {
    return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(children::kFmtRegisterChildCall),
                                                children::kCallChildStartExplore, st.error().Text()),
                                    st.error()));
  }

  if (!Slots().primary.Candidates.empty()) RouteReportPending().store(true);
  NotifyWorkspaceStatus(ctx);
  // A child carries its kind's built-in bundles as well; it saves nothing.
  skills_->SeedBuiltinComponentMounts(ctx, SeedKindConfig(ctx));
  Mounted().PublishLists();

  if (const CallRow* row = ChildRowOf(skills::kCallSkillUse)) {
    if (zb::Status st = ctx->Register(skills::kCallSkillUse, skills_->HandlerFor(skills::kCallSkillUse), ChildRowOptions(*row));
        !st) {
      return zb::Fail(ChildWrapped(children::kFmtRegisterChildSkill, st.error()));
    }
  }
  // A child made without a spawn configuration has no task to start.
  if (child_link_) {
    if (zb::Status st = ctx->After(wc::Duration::zero(), children::kCallChildStartExplore, zs::Any()); !st) {
      ctx->Logger()->Error(children::kLogChildStartFailed, {"error", st.error().Text()});
    }
  }
  return {};
}

void Actor::HandleChildStartExplore(const wa::ContextPtr& ctx) {
  const zb::Status started = [&]() -> zb::Status {
    std::string text;
    {
      std::lock_guard lock(Session().Mutex());
      const std::vector<domain::Step>& steps = Session().Record().Steps();
      if (steps.empty()) return zb::Fail(zb::Error(std::string(children::kErrNoMessages)));
      const std::vector<domain::ContentBlock>& blocks = steps.back().Content;
      auto last = std::find_if(blocks.rbegin(), blocks.rend(), [](const domain::ContentBlock& b) { return b.Type == "text"; });
      if (last != blocks.rend()) text = last->Text;
    }
    if (text.empty()) return zb::Fail(zb::Error(std::string(children::kErrEmptyTask)));
    const domain::ModelSlot primary = Slots().primary;
    if (ResolveTargets(ctx, primary).empty()) {
      return zb::Fail(zb::Error(fmt::format(fmt::runtime(children::kFmtNoResolvableSlot), Kind())));
    }
    const domain::ModelUnit unit =
        routes::SlotFirstUnitResolved(ctx, *Clock(), TurnPreparation().aggregators, primary.Candidates);
    domain::TurnInput input;
    input.Text = std::move(text);
    if (!unit.Model.empty()) input.Unit = unit;
    if (zb::Result<std::string> turn = StartTurnWithName(ctx, "", std::move(input)); !turn) {
      return zb::Fail(ChildWrapped(children::kFmtStartTurnFailed, turn.error()));
    }
    return {};
  }();
  if (!started) {
    ctx->Logger()->Error(children::kLogChildStartFailed, {"error", started.error().Text()});
    ReportChildFailure(ctx, started.error().Text());
  }
  TakeSnapshot();
}

void Actor::TouchChildActivity() {
  if (!Child()) return;
  child_activity_sec_.store(Clock()->Now().UnixSeconds());
}

void Actor::OnExploreToolExecuted(const wa::ContextPtr& ctx, std::string_view callable_id, std::string_view input) {
  TouchChildActivity();
  child_work_.ToolExecuted(callable_id, input);
  MaybeFlushChildProgress(ctx);
}

void Actor::MaybeFlushChildProgress(const wa::ContextPtr& ctx) {
  if (!HasChildParent()) return;
  std::optional<domain::ForkChildProgress> report = child_work_.TakeDueReport(Clock()->Now(), child_link_->parent_step_id);
  if (!report) return;
  wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return;
  // Never retried: the next report carries the newer state.
  panicprobe::SafeGo(ctx, std::string(children::kCallExploreProgress),
                     [ctx, parent = child_link_->parent, clock = Clock(), report = std::move(*report)] {
                       auto [limit, release] = wc::WithTimeout(ChildLifeOf(ctx), children::kProgressCallLimit, *clock);
                       zb::Status reply = CallAndWait(limit, parent, children::kCallExploreProgress, zs::Any(report));
                       release();
                       if (!reply) {
                         ctx->Logger()->Warn(children::kLogProgressFailed,
                                             {"error", reply.error().Text(), "stepID", report.StepID});
                       }
                     });
}

void Actor::ReportChildFailure(const wa::ContextPtr& ctx, std::string_view text) {
  if (!HasChildParent()) return;
  domain::ForkResult result;
  result.Summary = fmt::format(fmt::runtime(children::kFmtFailedToStart), text);
  DeliverExploreComplete(ctx, result);
}

void Actor::DeliverExploreComplete(const wa::ContextPtr& ctx, const domain::ForkResult& result) {
  wa::PlannerPtr planner = ctx->Planner();
  if (!planner || !HasChildParent()) {
    TerminateSelf(ctx);
    return;
  }
  children::ExploreCompleteReq req;
  req.ParentTurnID = child_link_->parent_turn_id;
  req.ParentStepID = child_link_->parent_step_id;
  req.ToolUseID = child_link_->tool_use_id;
  req.Result = result;
  const wc::ContextPtr life = ChildLifeOf(ctx);
  bool delivered = false;
  for (int attempt = 1; attempt <= children::kDeliveryAttempts && !delivered; ++attempt) {
    if (!ChildPause(life, children::kDeliveryWaits[attempt - 1], *Clock())) {
      TerminateSelf(ctx);
      return;
    }
    auto [limit, release] = wc::WithTimeout(life, children::kDeliveryAttemptLimit, *Clock());
    zb::Status reply = CallAndWait(limit, child_link_->parent, children::kCallExploreComplete, zs::Any(req));
    release();
    delivered = static_cast<bool>(reply);
    if (!delivered) {
      ctx->Logger()->Warn(children::kLogDeliveryFailed,
                          {"attempt", static_cast<std::int64_t>(attempt),
                           "max", static_cast<std::int64_t>(children::kDeliveryAttempts), "error", reply.error().Text()});
    }
  }
  if (!delivered) ctx->Logger()->Error(children::kLogDeliveryExhausted, {"toolUseID", child_link_->tool_use_id});
  TerminateSelf(ctx);
}

void Actor::TerminateSelf(const wa::ContextPtr& ctx) {
  wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  wa::PlannerPtr planner = ctx->Planner();
  if (workspace && planner && !ActorID().empty()) {
    domain::WorkspaceAgentTerminateReq req;
    req.AgentActorID = ActorID();
    req.CallerAgentID = ActorID();
    auto [limit, release] = wc::WithTimeout(ChildLifeOf(ctx), children::kTerminateCallLimit, *Clock());
    zb::Status reply = CallAndWait(limit, workspace, children::kCallWorkspaceAgentTerminate, zs::Any(req));
    release();
    // The workspace removes this agent, and may do so before it answers.
    if (reply || ChildLifeOf(ctx)->Done().IsSet()) return;
    ctx->Logger()->Warn(children::kLogTerminateFailed, {"error", reply.error().Text()});
  }
  (void)ctx->Destroy(ctx->Self());
}

void Actor::ReportChildDiagnostic(const wa::ContextPtr& ctx, const domain::OracleReportDiagnosticReq& report) {
  wa::RefPtr oracle = ctx->LookupService(session::kOracleService);
  if (!oracle) return;
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(report);
  if (!json) return;
  auto [limit, release] = wc::WithTimeout(ChildLifeOf(ctx), children::kDiagnosticCallLimit, *Clock());
  // The answer and any error are of no use to anyone.
  (void)CallAndWait(limit, oracle, session::kCallReportDiagnostic, zs::Any(zs::Bytes(*json)));
  release();
}

zb::Result<std::string> Actor::RunExploreSummary(const wa::ContextPtr& ctx, std::string_view findings_in) {
  std::string findings(findings_in);
  std::vector<domain::Step> steps;
  domain::ModelUnit current;
  {
    std::lock_guard lock(Session().Mutex());
    steps = Session().Record().Steps();
    current = Session().Record().Status().Unit;
  }
  if (findings.empty()) findings = SummarizeChildFromSteps(steps);
  if (findings.empty()) return std::string();
  const std::string_view tmpl = Kind() == children::kKindExplorer ? agentkit::ExploreSummaryExplorerPrompt
                                                                  : agentkit::ExploreSummaryGeneralPrompt;
  const std::string prompt = children::ExploreSummaryPrompt(tmpl, children::SummaryTask(steps), findings);

  wa::PlannerPtr planner = ctx->Planner();
  zb::Result<dispatch::DispatchTarget> target =
      planner ? ResolveTarget(ctx, Slots().primary) : zb::Fail(zb::Error("no planner"));
  if (!target) return zb::Fail(ChildWrapped(children::kFmtSummaryNoTarget, target.error()));
  domain::SendSessionMessageReq req;
  req.SessionID = ctx->NewID().String();
  req.AgentID = ActorID();
  req.Unit = target->unit.Model.empty() ? current : target->unit;
  if (req.Unit->Model.empty()) req.Unit.reset();
  req.SlotKind = "summary";
  domain::ChatMessage msg;
  msg.ID = ctx->NewID().String();
  msg.Role = "user";
  domain::ContentBlock block;
  block.Type = "text";
  block.Text = prompt;
  msg.Content.push_back(std::move(block));
  req.Messages.push_back(std::move(msg));

  zb::Result<wa::NodePtr> planned = planner->Plan(target->agg_ref, dispatch::kCallDispatch, zs::Any(req));
  if (!planned) return zb::Fail(ChildWrapped(children::kFmtSummaryPlan, planned.error()));
  const wa::NodePtr node = *planned;
  auto [stream_ctx, cancel] = wc::WithCancel(ChildLifeOf(ctx));
  auto close = [&] {
    (void)node->Stop();
    if (wa::RefPtr ref = node->Ref()) (void)ctx->Destroy(ref);
    cancel();
  };
  if (zb::Status st = node->Start(stream_ctx); !st) {
    close();
    return zb::Fail(ChildWrapped(children::kFmtSummaryStart, st.error()));
  }
  child_work_.StartSummary();
  std::string summary;
  std::optional<zb::Error> broken;
  for (;;) {
    zb::Result<zs::Any> item = node->Recv();
    if (!item) {
      if (!item.error().Is(zb::kEOF)) broken = item.error();
      break;
    }
    zb::Result<domain::AggregatorChunk> chunk = dispatch::DecodeChunk(*item);
    if (!chunk) {
      broken = chunk.error();
      break;
    }
    if (chunk->Kind == dispatch::kChunkUsage && chunk->Usage) {
      child_work_.AddUsage(*chunk->Usage);
    } else if (chunk->Kind == dispatch::kChunkTextDelta) {
      summary += chunk->Text;
      child_work_.SetSummaryText(summary);
      MaybeFlushChildProgress(ctx);
    }
  }
  close();
  // A summary cut off is not a summary: the findings stand instead.
  if (broken) return zb::Fail(ChildWrapped(children::kFmtSummaryStream, *broken));
  return summary;
}

}  // namespace quillnest::agent
