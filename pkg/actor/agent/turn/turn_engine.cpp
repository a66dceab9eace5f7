// The turn engine's lifecycle: the run loop, cancellation, pauses, the turn
// context, and the tool surface and roots of the turn.
#include "pkg/actor/agent/turn/turn_engine.h"

#include <chrono>

#include "pkg/actor/agent/tools/external_tool_call.h"
#include "pkg/actor/agent/turn/turn_context.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/llmclient/nativetools/nativetools.h"
#include "pkg/util/path.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/select.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::turn {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

constexpr auto kWaitExitLimit = std::chrono::seconds(10);
constexpr auto kProjectInfoTimeout = std::chrono::seconds(15);
constexpr std::string_view kProjectService = "project";
constexpr std::string_view kProjectInfoCall = "project.info";
constexpr std::string_view kAskUserName = "ask_user";

constexpr int kDefaultDispatchRetries = 5;
// Allocated once and never freed, so the reference stays valid while static objects are being
// destroyed.
const zb::Error& kErrPhaseMissing = *new zb::Error("phase not available");

// Stands in for the agent's logger when the builder gave none.
class DiscardLogger final : public wa::Logger {
 public:
  void Debug(std::string_view, const wa::LogArgs&, std::source_location) override {}
  void Error(std::string_view, const wa::LogArgs&, std::source_location) override {}
  void Info(std::string_view, const wa::LogArgs&, std::source_location) override {}
  void Warn(std::string_view, const wa::LogArgs&, std::source_location) override {}
};

// Empty when the request names no unit; the callers pass that on as "no model given".
std::string TurnModel(const domain::TurnStartReq& req) { return req.Input.Unit ? req.Input.Unit->Model : ""; }

// Specs with a Type are left out because RebuildToolsForModel asks for the native ones again for
// each model. Kept in the base list, they would outlast a model switch.
std::vector<domain::ToolSpec> WithoutNative(const std::vector<domain::ToolSpec>& specs) {
  std::vector<domain::ToolSpec> out;
  for (const domain::ToolSpec& spec : specs) {
    if (spec.Type.empty()) out.push_back(spec);
  }
  return out;
}

// The list of project roots in a "project.info" reply, whatever form the
// reply value has; nothing when it is not one.
std::vector<domain::ProjectInfoRoot> DecodeProjectInfo(const zs::Any& reply) {
  // A reply that cannot be decoded gives an empty list, which the caller cannot tell from a
  // project without roots.
  std::optional<domain::ProjectInfoResp> resp = tools::DecodeReply<domain::ProjectInfoResp>(reply);
  if (!resp) return {};
  return std::move(resp->Roots);
}

}  // namespace

// The tool that asks the user; offered unless the agent runs autonomously.
domain::ToolSpec AskUserToolSpec() {
  domain::ToolSpec spec;
  spec.Name = std::string(kAskUserName);
  spec.Description =
      "Ask the user one or more questions and wait for answers before continuing. Each option may set "
      "\"recommended\": true to mark the best choice (at most one per question); the UI highlights recommended "
      "options. The tool result is a JSON object encoded as text, with question indices as keys and selected "
      "option labels as values; for example, {\"0\":\"Option A\"}.";
  spec.InputSchema =
      R"({"type":"object","properties":{"questions":{"type":"array","items":{"type":"object","properties":{)"
      R"("header":{"type":"string"},"question":{"type":"string"},"options":{"type":"array","items":{"type":"object",)"
      R"("properties":{"label":{"type":"string"},"description":{"type":"string"},"recommended":{"type":"boolean"}}}},)"
      R"("multiSelect":{"type":"boolean"}},"required":["header","question","options","multiSelect"]}}},)"
      R"("required":["questions"]})";
  // An effect other than "none" puts the call in a batch of its own, so a question to the user
  // does not share a batch with other calls.
  spec.EffectKind = std::string(tools::kEffectIrreversible);
  spec.CallableID = std::string(kAskUserName);
  return spec;
}

// Members are initialised in the order they are declared, not as listed here. hooks_, clock_,
// calibration_, fork_kind_map_ and logger_ must therefore stay declared before history_, steps_
// and children_, which are built from them. A missing clock or logger is replaced, so neither is
// left null by an absent setting.
TurnEngine::TurnEngine(TurnEngineSetup setup)
    : hooks_(std::move(setup.hooks)),
      phases_(std::move(setup.phases)),
      spill_(std::move(setup.spill)),
      clock_(setup.clock ? std::move(setup.clock) : wa::RealClock()),
      native_tools_(std::move(setup.native_tools)),
      chat_message_to_step_(std::move(setup.chat_message_to_step)),
      project_id_(std::move(setup.project_id)),
      workspace_id_(std::move(setup.workspace_id)),
      agent_id_(std::move(setup.agent_id)),
      turn_id_(std::move(setup.turn_id)),
      calibration_(std::move(setup.calibration)),
      fork_kind_map_(std::move(setup.fork_kind_map)),
      logger_(setup.logger ? std::move(setup.logger) : std::make_shared<DiscardLogger>()),
      history_(clock_, calibration_, std::move(setup.history_memos)),
      steps_(hooks_, std::move(setup.meta), setup.suppress_event_emit, clock_, logger_),
      start_req_(std::move(setup.start_req)),
      start_history_(std::move(setup.start_history)),
      primary_slot_(std::move(setup.primary_slot)),
      fast_slot_(std::move(setup.fast_slot)),
      step_seq_(setup.step_seq),
      max_dispatch_retries_(setup.max_dispatch_retries),
      dispatch_retry_strategy_(std::move(setup.dispatch_retry_strategy)),
      children_(fork_kind_map_, clock_, logger_) {
  BindChildren();
}

bool TurnEngine::PauseRequested() const {
  std::shared_lock lk(mu_);
  return pause_requested_;
}

void TurnEngine::AddRequestStat(domain::TurnRequestStat stat) {
  std::unique_lock lk(mu_);
  request_stats_.push_back(std::move(stat));
}

std::size_t TurnEngine::RequestStatCount() const {
  std::shared_lock lk(mu_);
  return request_stats_.size();
}

void TurnEngine::SetTotalUsage(const domain::UsageData& usage) {
  std::unique_lock lk(mu_);
  total_usage_ = usage;
}

std::vector<domain::TurnFileChange> TurnEngine::FileChanges() const {
  std::shared_lock lk(mu_);
  return file_changes_;
}

void TurnEngine::SetAssessment(domain::TurnAssessment assessment) {
  std::unique_lock lk(mu_);
  assessment_ = std::move(assessment);
}

// Flushing comes first, so a checkpoint is taken only once the queued events were published; a
// failed flush skips it. A terminal state takes no checkpoint. The result is true when the loop is
// to stop.
zb::Result<bool> TurnEngine::PhaseCommit(const Ctx& ctx, std::string_view /*turn_id*/) {
  if (zb::Status st = steps_.Flush(ctx); !st) return zb::Fail(st.error());
  const bool terminal = IsTerminal(LoopState());
  if (!terminal) {
    if (zb::Status saved = hooks_.steps->Checkpoint(ctx); !saved) return zb::Fail(saved.error());
  }
  return terminal;
}

TurnEngine::~TurnEngine() {
  // Without a Run nobody sets run_exited_, and waiting for it would hang. Otherwise the wait has
  // no time limit, unlike WaitExit, so the engine must not be destroyed from within its own Run,
  // for example by a phase.
  if (!run_started_.load()) return;
  Cancel();
  run_exited_.Wait();
}

wa::LoggerPtr TurnEngine::Log() const { return logger_; }

std::string TurnEngine::NowStamp() const { return clock_->Now().UTC().FormatRFC3339Nano(); }

bool TurnEngine::LifecycleEnded(const Ctx& turn_ctx) const {
  const wc::ContextPtr life = turn_ctx->Lifecycle();
  // Two sources: done_ is set by Cancel, the lifecycle also ends with the agent's.
  return done_.IsSet() || (life && life->Done().IsSet());
}

void TurnEngine::Run(const Ctx& agent) {
  // Stored before anything else, because from here on the destructor has to wait for the exit
  // signal.
  run_started_.store(true);
  const wc::ContextPtr turn_ctx = TurnContext(agent->Lifecycle());
  const Ctx turn = std::make_shared<TurnActorContext>(agent, turn_ctx);
  // Every way out ends what the turn started, then lets WaitExit and the
  // destructor go; the engine may be gone once the signal is set, so it is
  // set through a copy, as the last touch of the engine.
  struct ExitGuard {
    TurnEngine* engine;
    ~ExitGuard() {
      // Ends whatever was derived from the turn context, on a normal end as well, before anyone
      // waiting is told that the run is over.
      engine->ReleaseTurnContext();
      const wc::Signal exited = engine->run_exited_;
      exited.Notify();
    }
  } exit_guard{this};

  Log()->Info(kLogRunStarted, {"model", TurnModel(start_req_), "agentID", agent_id_});
  // A turn cancelled before it began leaves here with its loop state untouched and without a step
  // event; the guard above still signals the exit.
  if (LifecycleEnded(turn)) {
    Log()->Info(kLogCancelledBeforeStart);
    return;
  }
  const std::string turn_id = turn_id_.empty() ? turn->NewID().String() : turn_id_;
  {
    std::unique_lock lk(mu_);
    started_at_ = clock_->Now();
  }
  InitHistoryFromCompiledContext(turn);
  InitTools();
  InitRoots(turn);
  // Zero means "not set" and becomes 5, so a builder cannot ask for no retries by passing 0.
  if (max_dispatch_retries_ == 0) max_dispatch_retries_ = kDefaultDispatchRetries;
  if (!dispatch_retry_strategy_) dispatch_retry_strategy_ = dispatch::DefaultDispatchRetryStrategy();
  SetLoopState(turn, turn_id, TurnLoopState::kDispatch);
  RunLoop(turn, turn_id);

  // These steps only queue events and add messages, after the loop's last commit. The extra
  // PhaseCommit is what publishes the closing events; its result is dropped because the turn is
  // already over.
  steps_.CloseRemainingOpen(turn_id, LoopState() == TurnLoopState::kCancelled);
  ReconcileOrphanToolUses(turn_id);
  (void)PhaseCommit(turn, turn_id);
  Log()->Info(kLogRunCompleted, {"state", std::string(StateName(LoopState()))});
}

// Each pass runs one phase and commits it. A phase chooses what comes next through SetLoopState;
// if it leaves the state alone, the same phase runs again.
void TurnEngine::RunLoop(const Ctx& turn, std::string_view turn_id) {
  int iter = 0;
  while (!IsTerminal(LoopState())) {
    if (LifecycleEnded(turn)) {
      SetLoopState(turn, turn_id, TurnLoopState::kCancelled);
      break;
    }
    const TurnLoopState state = LoopState();
    Log()->Debug(kLogLoop, {"state", std::string(StateName(state)), "iter", iter});
    auto run_phase = [&](const TurnPhase& phase, std::string_view failed_log, bool report) {
      // A phase the builder left empty counts as a failure, so it ends the turn instead of looping
      // without effect.
      zb::Status st = phase ? phase(*this, turn, turn_id) : zb::Status(zb::Fail(kErrPhaseMissing));
      if (st) return;
      if (report) {
        Log()->Error(failed_log, {"error", st.error().Text()});
        ReportDiagnosticIfSet(turn, "agent", st.error().Text(), turn_id);
      } else {
        Log()->Error(failed_log, {"error", st.error().Text(), "agentID", agent_id_});
      }
      FailTurn(turn, turn_id, st.error());
    };
    switch (state) {
      case TurnLoopState::kDispatch:
        // Counts model dispatches, not passes of the loop; it is used for the log alone.
        ++iter;
        run_phase(phases_.dispatch, kLogDispatchFailed, false);
        break;
      case TurnLoopState::kAudit:
        run_phase([](TurnEngine& e, const Ctx& c, std::string_view id) { return e.PhaseAudit(c, id); }, kLogAuditFailed,
                  true);
        break;
      case TurnLoopState::kExecute: run_phase(phases_.execute, kLogExecuteFailed, true); break;
      case TurnLoopState::kForcedDispatch: run_phase(phases_.forced_dispatch, kLogForcedFailed, true); break;
      default: break;
    }
    // Runs after a failed phase too, so the events it queued still go out. If the commit fails as
    // well, FailTurn keeps the phase's error, since it writes turn_error_ only while that is
    // empty.
    zb::Result<bool> stop = PhaseCommit(turn, turn_id);
    if (!stop) {
      Log()->Error(kLogCommitFailed, {"err", stop.error().Text()});
      ReportDiagnosticIfSet(turn, "agent", stop.error().Text(), turn_id);
      FailTurn(turn, turn_id, stop.error());
    }
    Log()->Debug(kLogLoopDone, {"state", std::string(StateName(LoopState())), "iter", iter});
    if ((stop && *stop) || IsTerminal(LoopState())) continue;
    // Applied between phases, so model and tools do not change under a running one. The unit goes
    // first because the tools change is asked for by the model of the current unit.
    ApplyPendingUnitChange();
    ApplyPendingToolsChange();
    {
      std::shared_lock lk(mu_);
      if (!pause_requested_) continue;
    }
    SetLoopState(turn, turn_id, TurnLoopState::kPaused);
    hooks_.input->OnPause();
    const wc::ContextPtr life = turn->Lifecycle();
    bool resumed = false;
    while (true) {
      wc::Signal resume;
      {
        std::unique_lock lk(mu_);
        // Checked before waiting, so a resume that arrived before the loop got here is not lost.
        // The signal is replaced because the old one stays set and would wake the next pause at
        // once.
        if (resume_queued_) {
          resume_queued_ = false;
          resume_signal_ = wc::Signal();
          pause_requested_ = false;
          resumed = true;
          break;
        }
        // Copied under the lock and waited on without it. A resume that comes in between notifies
        // this same signal, so the wait still returns.
        resume = resume_signal_;
      }
      // Index 2 is the resume, which goes round once more to take the queued flag. Index 0 or 1
      // means that the lifecycle ended or the turn was cancelled while paused.
      const std::size_t first = wc::Select({life->Done(), done_, resume});
      if (first != 2) break;
    }
    if (!resumed) {
      SetLoopState(turn, turn_id, TurnLoopState::kCancelled);
      break;
    }
    // A resumed turn starts over with a new model request.
    SetLoopState(turn, turn_id, TurnLoopState::kDispatch);
    hooks_.input->OnResume();
  }
}

void TurnEngine::SetLoopState(const Ctx& /*ctx*/, std::string_view /*turn_id*/, TurnLoopState state) {
  if (state == TurnLoopState::kCancelled) {
    std::shared_lock lk(mu_);
    // EndFailed stops the turn by way of Cancel, so the loop asks for kCancelled; this turns it
    // into a failure.
    if (end_failed_) state = TurnLoopState::kFailed;  // the cancel that EndFailed made
  }
  const TurnLoopState current = LoopState();
  if (CanTransition(current, state)) {
    loop_state_.store(state);
    return;
  }
  // A transition that is not allowed leaves the state as it was and is only logged, so callers
  // cannot take the new state for granted.
  Log()->Warn(kLogIllegalTransition, {"from", std::string(StateName(current)), "to", std::string(StateName(state))});
}

void TurnEngine::FailTurn(const Ctx& ctx, std::string_view turn_id, const zb::Error& error) {
  // An error that stems from cancellation ends the turn as cancelled, with no error text, unless
  // EndFailed had already given a reason.
  if (error.Is(wc::kCanceled)) {
    {
      std::unique_lock lk(mu_);
      if (!end_failed_) turn_error_.clear();
    }
    SetLoopState(ctx, turn_id, TurnLoopState::kCancelled);
    return;
  }
  {
    std::unique_lock lk(mu_);
    // The first error wins; later ones, often consequences of it, do not overwrite it.
    if (turn_error_.empty()) turn_error_ = error.Text();
  }
  SetLoopState(ctx, turn_id, TurnLoopState::kFailed);
}

std::string TurnEngine::TurnError() const {
  std::shared_lock lk(mu_);
  return turn_error_;
}

void TurnEngine::ReportDiagnosticIfSet(const Ctx& ctx, std::string_view source, std::string_view message,
                                       std::string_view turn_id) {
  domain::OracleReportDiagnosticReq req;
  req.Severity = "error";
  req.Source = std::string(source);
  req.Message = std::string(message);
  req.TurnID = std::string(turn_id);
  if (std::optional<domain::ModelUnit> unit = TurnUnit()) {
    req.Unit = domain::ModelUnit{.Model = unit->Model, .Provider = unit->Provider, .ThinkLevel = {}};
  }
  hooks_.steps->ReportDiagnostic(ctx, req);
}

void TurnEngine::Cancel() {
  wc::CancelFunc cancel;
  bool first = false;
  {
    std::unique_lock lk(mu_);
    if (!cancelled_) {
      cancelled_ = true;
      first = true;
      // Empty when the turn context does not exist yet. InitTurnContext then finds cancelled_ set
      // and cancels the new context at once.
      cancel = turn_cancel_;
    }
    accepting_injects_ = false;
  }
  if (!first) return;
  done_.Notify();
  // Called after the lock is released, because ending the context can run callbacks that may take
  // mu_ themselves. Only the first Cancel gets here.
  if (cancel) cancel();
}

void TurnEngine::EndFailed(const zb::Error& error) {
  {
    std::unique_lock lk(mu_);
    // Flag and text are set before Cancel, so that the loop, once woken, already finds them in
    // SetLoopState.
    end_failed_ = true;
    if (turn_error_.empty()) turn_error_ = error.Text();
  }
  Cancel();
}

bool TurnEngine::IsCancelled() const {
  std::shared_lock lk(mu_);
  return cancelled_;
}

// Ends the pause context only; the turn context lives on. The loop acts on the flag after the
// running phase has been committed. A phase interrupted this way must return success, since a
// kCanceled error would make FailTurn cancel the whole turn.
void TurnEngine::RequestPause() {
  wc::CancelFunc cancel;
  {
    std::unique_lock lk(mu_);
    pause_requested_ = true;
    cancel = pause_cancel_;
  }
  if (cancel) cancel();
}

std::optional<wc::Signal> TurnEngine::PauseDone() const {
  std::shared_lock lk(mu_);
  // No pause context exists until InitTurnContext has run; the caller then has nothing to watch.
  if (!pause_ctx_) return std::nullopt;
  return pause_ctx_->Done();
}

void TurnEngine::ResumeUserPause(const wc::ContextPtr& parent) {
  InitTurnContext(parent);
  wc::Signal wake;
  bool send = false;
  {
    std::unique_lock lk(mu_);
    // The old pause context stays cancelled for good, so a new one is made before the loop is
    // woken; otherwise the first request after the resume would end at once.
    std::tie(pause_ctx_, pause_cancel_) = wc::WithCancel(turn_ctx_);
    // Repeated resumes count as one until the loop has taken the first. pause_requested_ is
    // cleared there, not here.
    if (!resume_queued_) {
      resume_queued_ = true;
      wake = resume_signal_;
      send = true;
    }
  }
  if (send) wake.Notify();
}

void TurnEngine::WaitExit() {
  // Returning does not prove that the run has ended: after ten seconds it gives up with a warning.
  if (run_exited_.WaitFor(kWaitExitLimit, *clock_)) return;
  Log()->Warn(kLogWaitExitTimedOut);
}

void TurnEngine::InitTurnContext(const wc::ContextPtr& parent) {
  wc::CancelFunc cancel_now;
  {
    std::unique_lock lk(mu_);
    // The first parent wins; later calls, with whatever parent, keep the existing context.
    if (turn_ctx_) return;
    std::tie(turn_ctx_, turn_cancel_) = wc::WithCancel(parent ? parent : wc::Background());
    if (!pause_ctx_) std::tie(pause_ctx_, pause_cancel_) = wc::WithCancel(turn_ctx_);
    if (cancelled_) cancel_now = turn_cancel_;
  }
  if (cancel_now) cancel_now();
}

wc::ContextPtr TurnEngine::TurnContext(const wc::ContextPtr& parent) {
  InitTurnContext(parent);
  std::shared_lock lk(mu_);
  return turn_ctx_;
}

void TurnEngine::ReleaseTurnContext() {
  wc::CancelFunc cancel;
  {
    std::shared_lock lk(mu_);
    cancel = turn_cancel_;
  }
  // Does not set cancelled_, so IsCancelled stays false for a turn that ended by itself.
  if (cancel) cancel();
}

// The child ends with the turn, with a pause, or through the returned function. Phases that should
// stop on a pause need this one and not TurnContext.
std::pair<wc::ContextPtr, wc::CancelFunc> TurnEngine::LifecycleWithCancel(const wc::ContextPtr& parent) {
  auto [child, cancel] = wc::WithCancel(TurnContext(parent));
  if (std::optional<wc::Signal> pause = PauseDone()) {
    // The pause ends the child by callback; the child's own end takes the
    // callback off again, so nothing waits on a thread.
    const wc::Signal pause_done = *pause;
    const wc::Signal::CallbackId id = pause_done.OnNotify([cancel] { cancel(); });
    // Without the removal each finished child would leave its callback on the pause signal for as
    // long as that signal lives. With id 0 there is nothing to take off.
    if (id != 0) child->Done().OnNotify([pause_done, id] { pause_done.RemoveOnNotify(id); });
  }
  return {child, cancel};
}

bool TurnEngine::AcceptingInjects() const {
  std::shared_lock lk(mu_);
  return accepting_injects_;
}

void TurnEngine::SetAcceptingInjects(bool accepting) {
  std::unique_lock lk(mu_);
  accepting_injects_ = accepting;
}

std::optional<domain::ModelUnit> TurnEngine::TurnUnit() const {
  std::shared_lock lk(mu_);
  return start_req_.Input.Unit;
}

void TurnEngine::InitTools() {
  if (start_req_.CompiledContext.Capabilities) {
    base_tools_ = WithoutNative(start_req_.CompiledContext.Capabilities->PrimitiveTools);
  }
  RebuildToolsForModel(TurnModel(start_req_));
}

void TurnEngine::RebuildToolsForModel(std::string_view model) {
  std::vector<domain::ToolSpec> offered =
      native_tools_ ? native_tools_->AppendWebSearch(base_tools_, model) : base_tools_;
  // Added to a copy, never to base_tools_, so a rebuild for another model does not offer the tool
  // twice. The permission mode is read anew at each rebuild.
  if (!IsAutonomousMode()) offered.push_back(AskUserToolSpec());
  // What the model is offered is exactly what its names resolve to.
  tool_index_ = tools::BuildToolIndex(offered);
  for (const std::string& conflict : tool_index_.conflicts)
    Log()->Warn(tools::kLogToolKeyConflict, {"conflict", conflict});
  tools_ = tool_index_.tools;
  all_tools_ = tools_;
}

bool TurnEngine::IsAutonomousMode() const {
  const std::optional<std::string> mode = hooks_.tools->LivePermissionMode();
  // With no mode reported the turn counts as not autonomous, and the user can be asked.
  return mode && (*mode == "yolo" || *mode == "autopilot");
}

void TurnEngine::InitRoots(const Ctx& ctx) {
  // Every turn asks, read-only ones too: a read is judged against the
  // roots as a write is, and roots left unknown put every path to the user.
  const wa::RefPtr project = ctx->LookupService(kProjectService);
  // Without the service or a planner, roots_ stays empty and the turn goes on.
  if (!project) return;
  const wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return;
  // Derived from the turn context, so a cancelled turn does not sit out the timeout. The wait
  // holds up the first dispatch for 15 seconds at most.
  auto [call_ctx, cancel] = wc::WithTimeout(TurnContext(ctx->Lifecycle()), kProjectInfoTimeout, *clock_);
  zb::Result<zs::Any> reply = planner->Call(call_ctx, project, kProjectInfoCall, zs::Any()).Await();
  cancel();
  if (!reply) {
    Log()->Warn(kLogInitRootsFailed, {"error", reply.error().Text()});
    return;
  }
  for (const domain::ProjectInfoRoot& root : DecodeProjectInfo(*reply)) {
    if (!root.Path.empty()) roots_.push_back(util::NormalizePath(root.Path));
  }
}

void TurnEngine::ApplyPendingUnitChange() {
  std::optional<domain::ModelUnit> unit = hooks_.units->TakePendingUnitChange();
  if (!unit) return;
  {
    std::unique_lock lk(mu_);
    // A change with both fields empty takes the unit away. With just one of them filled the unit
    // is stored, but the primary slot below is left without a candidate, since that needs model
    // and provider.
    if (unit->Model.empty() && unit->Provider.empty()) {
      start_req_.Input.Unit.reset();
    } else {
      start_req_.Input.Unit = *unit;
    }
  }
  primary_slot_ = domain::ModelSlot{};
  if (!unit->Model.empty() && !unit->Provider.empty()) {
    domain::ModelRef ref;
    ref.Kind = "unit";
    ref.Unit = *unit;
    primary_slot_.Candidates.push_back(std::move(ref));
  }
  // The offered tools depend on the model. Without base tools the present set is left as it is.
  if (!base_tools_.empty()) RebuildToolsForModel(unit->Model);
  Log()->Info(kLogUnitSwitched, {"model", unit->Model, "provider", unit->Provider});
  hooks_.units->OnUnitChanged(*unit);
}

void TurnEngine::ApplyPendingToolsChange() {
  const std::optional<domain::ModelUnit> unit = TurnUnit();
  const std::string model = unit ? unit->Model : "";
  std::optional<std::vector<domain::ToolSpec>> specs = hooks_.units->TakePendingToolsChange(model);
  // No value means nothing is pending. An empty list is a real change: it removes the base tools
  // and leaves what RebuildToolsForModel adds.
  if (!specs) return;
  base_tools_ = WithoutNative(*specs);
  RebuildToolsForModel(model);
  Log()->Info(kLogToolsRefreshed, {"tools", static_cast<std::int64_t>(tools_.size())});
}

}  // namespace quillnest::agent::turn
