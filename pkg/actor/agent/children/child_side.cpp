// Delegated children, the child's side: the tools its parent lends it, its
// one turn on the task, its activity stamp and progress reports, its
// requests to the user sent on to the parent, the summary of its findings,
// the delivery of its result and its own removal.
//
// The turn, its callbacks and the completion (summary and delivery
// included) run on the loop "agent_exec"; the work counters guard
// themselves, the activity stamp is atomic, and a progress report leaves
// on a task of its own with a copy of the report, bounded by the child's
// life: the tool call or turn whose work it reports may end first.
#include <fmt/format.h>

#include <algorithm>

#include "pkg/actor/agent/children/children_wing.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/routes/route_targets.h"
#include "pkg/actor/agent/session/errors.h"
#include "pkg/actor/agent/session/shared_list.h"
#include "zarvo/transport/json.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/panicprobe/safe_go.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "pkg/domain/gen/workspace_workflow.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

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

// A reply as T: held as one, or through its JSON; none when it is neither.
template <class T>
std::optional<T> ReplyAs(const zs::Any& reply) {
  if (const T* typed = reply.Get<T>()) return *typed;
  std::string json;
  if (const zs::Bytes* raw = reply.Get<zs::Bytes>()) {
    json = raw->str();
  } else if (zb::Result<std::string> encoded = zarvo::transport::MarshalJSON(reply); encoded) {
    json = std::move(*encoded);
  } else {
    return std::nullopt;
  }
  T out{};
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

// Where a child's progress goes and what bounds its sending. Shared with
// the timer that sends a held change, so that none of it is the wing's.
struct ProgressRoute {
  std::shared_ptr<children::ChildWork> work;
  wa::RefPtr parent;
  std::string step_id;
  wa::ClockPtr clock;
  wc::ContextPtr life;  // the child agent's
};

// Sends the report due now, on a task of its own; a change the report
// interval holds back is sent by a timer once the interval has passed, so
// the parent does not wait for the child's next step (a model's answer may
// take minutes) to learn of it. Never retried: the next report carries the
// newer state.
void FlushProgress(const wa::ContextPtr& ctx, const ProgressRoute& route) {
  if (route.life->Done().IsSet()) return;
  const zb::Time now = route.clock->Now();
  std::optional<domain::ForkChildProgress> report = route.work->TakeDueReport(now, route.step_id);
  if (!report) {
    if (std::optional<std::chrono::nanoseconds> wait = route.work->TakeHeldChange(now)) {
      (void)route.clock->AfterFunc(*wait, [ctx, route] {
        route.work->DropHeldChange();
        FlushProgress(ctx, route);
      });
    }
    return;
  }
  if (!ctx->Planner()) return;
  panicprobe::SafeGo(ctx, std::string(children::kCallExploreProgress), [ctx, route, report = std::move(*report)] {
    auto [limit, release] = wc::WithTimeout(route.life, children::kProgressCallLimit, *route.clock);
    zb::Status reply = CallAndWait(limit, route.parent, children::kCallExploreProgress, zs::Any(report));
    release();
    if (!reply) {
      ctx->Logger()->Warn(children::kLogProgressFailed, {"error", reply.error().Text(), "stepID", report.StepID});
    }
  });
}

}  // namespace

void ChildrenWing::ScheduleTask(const wa::ContextPtr& ctx) {
  if (!link_) return;
  {
    std::lock_guard lock(life_mu_);
    life_ = ChildLifeOf(ctx);
  }
  if (zb::Status st = ctx->After(wc::Duration::zero(), children::kCallChildStartExplore, zs::Any()); !st) {
    ctx->Logger()->Error(children::kLogChildStartFailed, {"error", st.error().Text()});
  }
}

void ChildrenWing::HandleChildStartExplore(const wa::ContextPtr& ctx) {
  const zb::Status started = [&]() -> zb::Status {
    std::string text;
    const bool no_steps = core_.Session().Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
      const auto& steps = rec.Steps();
      if (steps.empty()) return true;
      const std::vector<domain::ContentBlock>& blocks = steps.back().Content;
      auto last =
          std::find_if(blocks.rbegin(), blocks.rend(), [](const domain::ContentBlock& b) { return b.Type == "text"; });
      if (last != blocks.rend()) text = last->Text;
      return false;
    });
    if (no_steps) return zb::Fail(zb::Error(std::string(children::kErrNoMessages)));
    if (text.empty()) return zb::Fail(zb::Error(std::string(children::kErrEmptyTask)));
    const domain::ModelSlot primary = core_.Slots().primary;
    if (core_.ResolveTargets(ctx, primary).empty()) {
      return zb::Fail(zb::Error(fmt::format(fmt::runtime(children::kFmtNoResolvableSlot), core_.Kind())));
    }
    // What the child may use is its parent's to say: without the parent's
    // answer it does not start.
    if (zb::Status lent = TakeToolGrant(ctx); !lent) return lent;
    const domain::ModelUnit unit =
        routes::SlotFirstUnitResolved(ctx, *core_.Clock(), core_.TurnPreparation().aggregators, primary.Candidates);
    domain::TurnInput input;
    input.Text = std::move(text);
    if (!unit.Model.empty()) input.Unit = unit;
    if (zb::Result<std::string> turn = host_.StartTurn(ctx, std::move(input)); !turn) {
      return zb::Fail(ChildWrapped(children::kFmtStartTurnFailed, turn.error()));
    }
    return {};
  }();
  if (!started) {
    ctx->Logger()->Error(children::kLogChildStartFailed, {"error", started.error().Text()});
    ReportChildFailure(ctx, started.error().Text());
  }
  core_.TakeSnapshot();
}

zb::Status ChildrenWing::TakeToolGrant(const wa::ContextPtr& ctx) {
  if (!HasChildParent()) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(children::kFmtToolGrantUnavailable), children::kErrNoParent)));
  }
  auto [limit, release] = wc::WithTimeout(ChildLifeOf(ctx), children::kToolGrantCallLimit, *core_.Clock());
  zb::Result<zs::Any> reply = zb::Fail(zb::Error("call not made"));
  if (zb::Result<wa::CallPtr> call = link_->parent->Invoke(limit, children::kCallChildToolGrant, zs::Any()); !call) {
    reply = zb::Fail(call.error());
  } else if (*call) {
    reply = (*call)->Final(limit);
  }
  release();
  std::optional<children::ChildToolGrant> grant;
  if (reply) {
    grant = ReplyAs<children::ChildToolGrant>(*reply);
    if (!grant) reply = zb::Fail(zb::Error(std::string(reply->TypeName())));
  }
  if (!grant) return zb::Fail(ChildWrapped(children::kFmtToolGrantUnavailable, reply.error()));
  std::lock_guard lock(life_mu_);
  grant_ = std::move(grant);
  return {};
}

std::vector<domain::ToolSpec> ChildrenWing::LimitTools(std::vector<domain::ToolSpec> tools) const {
  if (!core_.Child()) return tools;
  std::lock_guard lock(life_mu_);
  return children::WithinGrant(std::move(tools), grant_);
}

std::optional<std::string> ChildrenWing::ParentPermissionMode() const {
  if (!core_.Child()) return std::nullopt;
  std::string parent;
  {
    std::lock_guard lock(life_mu_);
    if (!grant_) return std::nullopt;
    parent = grant_->PermissionMode;
  }
  // Whichever way the child was spawned, it asks at least as its parent
  // does, and never less than it was started to.
  return children::StricterPermissionMode(core_.PermissionMode(), parent);
}

std::vector<std::string> ChildrenWing::LimitAutoAllow(std::vector<std::string> own) const {
  if (!core_.Child()) return own;
  std::lock_guard lock(life_mu_);
  return children::AutoAllowWithinGrant(std::move(own), grant_);
}

void ChildrenWing::ShowAskToParent(const wa::ContextPtr& ctx, const domain::StepEvent& event) {
  if (!HasChildParent()) return;
  if (event.Kind != domain::kStepInteractionRequested && event.Kind != domain::kStepInteractionResolved) return;
  children::ChildAskReq req;
  req.ToolUseID = link_->tool_use_id;
  req.ParentTurnID = link_->parent_turn_id;
  req.ParentStepID = link_->parent_step_id;
  req.ChildName = core_.Session().Who().display_name;
  req.ChildKind = core_.Kind();
  req.Event = event;
  // Through this agent's own context, so that the parent sees who asks.
  wa::RefPtr parent = ctx->LookupID(link_->parent->ID());
  if (!parent) parent = link_->parent;
  auto [limit, release] = wc::WithTimeout(ChildLifeOf(ctx), children::kAskCallLimit, *core_.Clock());
  const zb::Status shown = CallAndWait(limit, parent, children::kCallChildAsk, zs::Any(req));
  release();
  // The request stays in the child's own conversation, answerable there.
  if (!shown) {
    ctx->Logger()->Warn(children::kLogAskNotShown, {"error", shown.error().Text(), "requestID", event.RequestID});
  }
}

std::int64_t ChildrenWing::LastActivitySec() const { return core_.ChildActivitySec().load(); }

void ChildrenWing::TouchActivity() {
  if (!core_.Child()) return;
  core_.ChildActivitySec().store(core_.Clock()->Now().UnixSeconds());
}

void ChildrenWing::OnExploreToolExecuted(const wa::ContextPtr& ctx, std::string_view callable_id,
                                         std::string_view input) {
  TouchActivity();
  work_->ToolExecuted(callable_id, input);
  MaybeFlushProgress(ctx);
}

void ChildrenWing::MaybeFlushProgress(const wa::ContextPtr& ctx) {
  if (!HasChildParent()) return;
  wc::ContextPtr life;
  {
    std::lock_guard lock(life_mu_);
    life = life_;
  }
  FlushProgress(ctx, ProgressRoute{work_, link_->parent, link_->parent_step_id, core_.Clock(),
                                   life ? std::move(life) : ChildLifeOf(ctx)});
}

void ChildrenWing::ReportChildFailure(const wa::ContextPtr& ctx, std::string_view text) {
  if (!HasChildParent()) return;
  domain::ForkResult result;
  result.Summary = fmt::format(fmt::runtime(children::kFmtFailedToStart), text);
  DeliverExploreComplete(ctx, result);
}

void ChildrenWing::DeliverExploreComplete(const wa::ContextPtr& ctx, const domain::ForkResult& result) {
  wa::PlannerPtr planner = ctx->Planner();
  if (!planner || !HasChildParent()) {
    TerminateSelf(ctx);
    return;
  }
  children::ExploreCompleteReq req;
  req.ParentTurnID = link_->parent_turn_id;
  req.ParentStepID = link_->parent_step_id;
  req.ToolUseID = link_->tool_use_id;
  req.Result = result;
  const wc::ContextPtr life = ChildLifeOf(ctx);
  bool delivered = false;
  for (int attempt = 1; attempt <= children::kDeliveryAttempts && !delivered; ++attempt) {
    if (!ChildPause(life, children::kDeliveryWaits[attempt - 1], *core_.Clock())) {
      TerminateSelf(ctx);
      return;
    }
    auto [limit, release] = wc::WithTimeout(life, children::kDeliveryAttemptLimit, *core_.Clock());
    zb::Status reply = CallAndWait(limit, link_->parent, children::kCallExploreComplete, zs::Any(req));
    release();
    delivered = static_cast<bool>(reply);
    if (!delivered) {
      ctx->Logger()->Warn(children::kLogDeliveryFailed,
                          {"attempt", static_cast<std::int64_t>(attempt), "max",
                           static_cast<std::int64_t>(children::kDeliveryAttempts), "error", reply.error().Text()});
    }
  }
  if (!delivered) ctx->Logger()->Error(children::kLogDeliveryExhausted, {"toolUseID", link_->tool_use_id});
  TerminateSelf(ctx);
}

void ChildrenWing::TerminateSelf(const wa::ContextPtr& ctx) {
  wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  wa::PlannerPtr planner = ctx->Planner();
  if (workspace && planner && !core_.ActorID().empty()) {
    domain::WorkspaceAgentTerminateReq req;
    req.AgentActorID = core_.ActorID();
    req.CallerAgentID = core_.ActorID();
    auto [limit, release] = wc::WithTimeout(ChildLifeOf(ctx), children::kTerminateCallLimit, *core_.Clock());
    zb::Status reply = CallAndWait(limit, workspace, children::kCallWorkspaceAgentTerminate, zs::Any(req));
    release();
    // The workspace removes this agent, and may do so before it answers.
    if (reply || ChildLifeOf(ctx)->Done().IsSet()) return;
    ctx->Logger()->Warn(children::kLogTerminateFailed, {"error", reply.error().Text()});
  }
  (void)ctx->Destroy(ctx->Self());
}

void ChildrenWing::ReportChildDiagnostic(const wa::ContextPtr& ctx, const domain::OracleReportDiagnosticReq& report) {
  wa::RefPtr oracle = ctx->LookupService(session::kOracleService);
  if (!oracle) return;
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(report);
  if (!json) return;
  auto [limit, release] = wc::WithTimeout(ChildLifeOf(ctx), children::kDiagnosticCallLimit, *core_.Clock());
  // The answer and any error are of no use to anyone.
  (void)CallAndWait(limit, oracle, session::kCallReportDiagnostic, zs::Any(zs::Bytes(*json)));
  release();
}

zb::Result<std::string> ChildrenWing::RunExploreSummary(const wa::ContextPtr& ctx, std::string_view findings_in) {
  std::string findings(findings_in);
  session::SharedList<domain::Step> steps;
  domain::ModelUnit current;
  core_.Session().Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
    steps = rec.PublishSteps();
    current = rec.Status().Unit;
  });
  if (findings.empty()) findings = host_.StepsText(steps);
  if (findings.empty()) return std::string();
  const std::string_view tmpl = core_.Kind() == children::kKindExplorer ? agentkit::ExploreSummaryExplorerPrompt
                                                                        : agentkit::ExploreSummaryGeneralPrompt;
  const std::string prompt = children::ExploreSummaryPrompt(tmpl, children::SummaryTask(steps), findings);

  wa::PlannerPtr planner = ctx->Planner();
  zb::Result<dispatch::DispatchTarget> target =
      planner ? core_.ResolveTarget(ctx, core_.Slots().primary) : zb::Fail(zb::Error("no planner"));
  if (!target) return zb::Fail(ChildWrapped(children::kFmtSummaryNoTarget, target.error()));
  domain::SendSessionMessageReq req;
  req.SessionID = ctx->NewID().String();
  req.AgentID = core_.ActorID();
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
  work_->StartSummary();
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
      work_->AddUsage(*chunk->Usage);
    } else if (chunk->Kind == dispatch::kChunkTextDelta) {
      summary += chunk->Text;
      work_->SetSummaryText(summary);
      MaybeFlushProgress(ctx);
    }
  }
  close();
  // A summary cut off is not a summary: the findings stand instead.
  if (broken) return zb::Fail(ChildWrapped(children::kFmtSummaryStream, *broken));
  return summary;
}

}  // namespace quillnest::agent
