// The agent session: step events outside the engine, turn orders and the
// active turn reference.
#include "pkg/actor/agent/session/agent_session.h"

#include <ctime>

#include "pkg/actor/agent/session/errors.h"
#include "pkg/domain/conversation.h"
#include "pkg/domain/gen/interfacemanager.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::session {

namespace {

// The actor's lifecycle context, or a background one when the runtime gives none.
wendrel::concurrency::ContextPtr LifecycleOf(const wendrel::actor::PureContextPtr& ctx) {
  wendrel::concurrency::ContextPtr life = ctx->Lifecycle();
  return life ? life : wendrel::concurrency::Background();
}

// The guide the first-tool-call hint shows.
constexpr std::string_view kCoordinatorKind = "coordinator";
constexpr std::string_view kShowGuide = "show_guide";
constexpr std::string_view kGuideTarget = "composer.input";
constexpr std::string_view kGuideTitleKey = "onboarding.guide.hint.firstToolCall.title";
constexpr std::string_view kGuideBodyKey = "onboarding.guide.hint.firstToolCall.body";
constexpr std::string_view kGuidePlacement = "top";
constexpr auto kGuideTimeout = std::chrono::seconds(15);

constexpr std::string_view kStatePaused = "paused";
constexpr std::string_view kPauseKindTask = "task";

}  // namespace

void ForwardEventToPlugins(const wendrel::actor::PureContextPtr& ctx, std::string_view kind,
                           const zarvo::schema::Any& payload) {
  // Delivery is best effort: the function returns nothing, and each failure on the way simply ends
  // it. The payload is converted first, so one that has no JSON form costs no service lookup.
  zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(payload);
  if (!json) return;
  wendrel::actor::RefPtr host = ctx->LookupService(kPluginHostService);
  if (!host) return;
  domain::PluginEventDeliverReq req;
  req.Kind = std::string(kind);
  req.Payload = std::move(*json);
  zarvo::base::Result<wendrel::actor::CallPtr> call =
      host->Invoke(LifecycleOf(ctx), kCallPluginEventDeliver, zarvo::schema::Any(req));
  // The result may be an error or may hold a null call, so both are tested before the call is
  // closed.
  if (call && *call) (void)(*call)->Close();
}

namespace {

// The hooks of a session held alone: each does nothing.
AgentSession::Hooks& NoHooks() {
  // One shared instance serves every session without an owner. It is static because the session
  // keeps a reference to it, not a copy.
  static AgentSession::Hooks none;
  return none;
}

}  // namespace

// Null arguments are replaced here once, so the methods below use clock_ and hooks_ without
// checking them.
AgentSession::AgentSession(Identity identity, wendrel::actor::ClockPtr clock, Hooks* hooks)
    : identity_(std::move(identity)),
      clock_(clock ? std::move(clock) : wendrel::actor::RealClock()),
      hooks_(hooks ? *hooks : NoHooks()) {}

// The local time is computed only for its zone offset, which is the one in force at that moment,
// daylight saving included; an offset of 7200 gives "+02:00". The fraction of a second comes from
// `now`, since `secs` has lost it. localtime_r fills a buffer of its own, so threads do not
// disturb each other.
std::string AgentSession::Now() const {
  const zarvo::base::Time now = clock_->Now();
  const std::time_t secs = static_cast<std::time_t>(now.UnixSeconds());
  std::tm local{};
  localtime_r(&secs, &local);
  return now.In(static_cast<std::int32_t>(local.tm_gmtoff)).FormatRFC3339Nano();
}

// Returns a copy, so the caller's value stays whole when SetBoundApp replaces the app afterwards.
BoundApp AgentSession::GetBoundApp() const {
  std::shared_lock lock(bound_app_mu_);
  return bound_app_;
}

void AgentSession::SetBoundApp(BoundApp app) {
  std::unique_lock lock(bound_app_mu_);
  bound_app_ = std::move(app);
}

void AgentSession::RefreshSnapshot() const { hooks_.TakeSnapshot(); }

SessionRecord::PackedHistory AgentSession::PackHistoryAtRest() {
  SessionRecord::PackedHistory packed;
  {
    std::lock_guard lock(mu_);
    packed = record_.PackHistory();
  }
  // Runs after the inner block has released mu_: building a snapshot locks it again, and
  // std::mutex is not recursive. When nothing was packed the current snapshot holds nothing to
  // free, so no rebuild is made.
  if (!packed.empty()) hooks_.TakeSnapshot();
  return packed;
}

SessionRecord::PackedHistory AgentSession::PackSettled() {
  std::lock_guard lock(mu_);
  return record_.PackSettled();
}

zarvo::base::Status AgentSession::Save(const wendrel::actor::ContextPtr& ctx) const { return hooks_.Save(ctx); }

// The identity is const and needs no lock, but explorer_ is guarded by mu_. The token callback
// refers to the hooks object itself, not to this session.
StepEnv AgentSession::StepEnvLocked() const {
  StepEnv env;
  env.now = Now();
  env.actor_id = identity_.actor_id;
  env.display_name = identity_.display_name;
  env.tick_tokens = [&hooks = hooks_](std::int64_t tokens) { hooks.TickTokens(tokens); };
  env.explorer = explorer_;
  return env;
}

void AgentSession::ApplyStepEvent(const domain::StepEvent& event) {
  std::lock_guard lock(mu_);
  ApplyStepEventLocked(event);
}

// Takes the session lock, so code that already holds it must draw from Record() instead or it
// blocks itself.
std::int64_t AgentSession::AllocSeq() {
  std::lock_guard lock(mu_);
  return record_.AllocSeq();
}

zarvo::base::Status AgentSession::EmitActorStepEvent(const wendrel::actor::ContextPtr& ctx, domain::StepEvent& event) {
  {
    std::lock_guard lock(mu_);
    // Stamping needs the record and so the lock; publishing must not hold it, hence the block ends
    // before EmitEvent. The caller's event keeps its stamp even when publishing then fails.
    record_.StampActorStepEvent(event, StepEnvLocked());
  }
  if (zarvo::base::Status st = ctx->EmitEvent(domain::kStepEventKind, zarvo::schema::Any(event)); !st) return st;
  ForwardEventToPlugins(ctx, domain::kStepEventKind, zarvo::schema::Any(event));
  return {};
}

void AgentSession::DispatchFirstToolCallHint(const wendrel::actor::ContextPtr& ctx, const domain::StepEvent& event) {
  // The block is optional, so its presence is tested before its type is read.
  if (identity_.kind != kCoordinatorKind || event.Kind != domain::kStepBlockAppended || !event.Block ||
      event.Block->Type != domain::kBlockToolResult) {
    return;
  }
  // The claim comes before the lookups below, so a guide that then cannot be shown is not tried
  // again.
  zarvo::base::Result<bool> claimed = hooks_.ClaimCoordinatorHint(ctx, kFirstToolCallHint);
  if (!claimed) {
    ctx->Logger()->Warn(kLogHintClaimFailed, {"error", claimed.error().Text()});
    return;
  }
  // False means that the hint was shown before, which is a normal outcome and is not logged.
  if (!*claimed) return;
  wendrel::actor::RefPtr manager = ctx->LookupService(kInterfaceManagerService);
  wendrel::actor::PlannerPtr planner = ctx->Planner();
  if (!manager || !planner) {
    // The claim stays: the hint is not offered again.
    ctx->Logger()->Warn(kLogHintSkipped);
    return;
  }
  domain::GuideStep step;
  step.TargetGuideID = std::string(kGuideTarget);
  // The title and the body carry the translation key in both of their fields; no display text is
  // kept here.
  step.Title = std::string(kGuideTitleKey);
  step.I18nTitleKey = std::string(kGuideTitleKey);
  step.Body = std::string(kGuideBodyKey);
  step.I18nBodyKey = std::string(kGuideBodyKey);
  step.Placement = std::string(kGuidePlacement);
  domain::InterfaceManagerControlReq req;
  req.Action = std::string(kShowGuide);
  req.AgentID = identity_.actor_id;
  req.Steps.push_back(std::move(step));
  auto [limit, release] = wendrel::concurrency::WithTimeout(LifecycleOf(ctx), kGuideTimeout, *clock_);
  zarvo::base::Result<zarvo::schema::Any> reply =
      planner->Call(limit, manager, kCallInterfaceManagerControl, zarvo::schema::Any(req)).Await();
  // Released only after Await has returned, because the call runs under this limit.
  release();
  if (!reply) ctx->Logger()->Warn(kLogHintShowFailed, {"error", reply.error().Text()});
}

void AgentSession::TakeSnapshot(const SnapshotInputs& inputs) {
  auto snap = std::make_shared<SessionSnapshot>();
  // Read before mu_ is taken, in one take of the turn-reference lock, so the reference and its
  // order belong together.
  const auto [active_ref, active_order] = ActiveTurnSnapshot();
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    // Drawn under the same lock as the reads, so a higher number means a later view of the
    // session. If build 8 is offered before build 7, build 7 is dropped at the end.
    seq = DrawPublishSeqLocked();
    const domain::RawSession& raw = record_.Raw();
    snap->ready = snapshot_ready_.load();
    // The const reference selects the read-only Turns(). The other overload counts as a changing
    // read, after which the published turn list is rebuilt.
    const SessionRecord& record = record_;
    // The record's own copy, shared until its next change.
    snap->session = record.SharedTurns();
    snap->session_version = record.TurnsVersion();
    snap->active_head = record.Turns().ActiveHead;
    snap->active_turn_ref = active_ref;
    // This is the turn the live status names, which is stored apart from the active reference
    // above and can differ from it.
    snap->turn_id = record_.Status().TurnID;
    TurnStatusInputs status;
    status.turn_id = active_ref;
    status.turn_order = active_order;
    status.active_turn_ref = active_ref;
    status.active_turn_order = active_order;
    status.engine_event_seq = inputs.engine_event_seq;
    status.plan_pending_approval = inputs.plan_pending_approval;
    status.plan_task = inputs.plan_task;
    status.plan_approval = inputs.plan_approval;
    snap->turn_status = record_.BuildTurnStatusReadOnly(status);
    snap->status_state = record_.Status().State;
    snap->status_pause_kind = ShownPauseKind(record_.Status().State, record_.Status().PauseKind, raw.Tasks);
    snap->explore_results = raw.ExploreResults;
    snap->tasks = raw.Tasks;
    snap->steps = record_.PublishSteps();
    snap->summary_segments = raw.SummarySegments;
    snap->mailbox = doc_.mailbox;
    snap->goal = raw.Goal;
    snap->next_idx = raw.NextIdx;
    snap->next_seq = raw.NextSeq;
    snap->messages = record_.Messages();
  }
  // The steps' messages are numbered by their place already; the running
  // turn's follow them, numbered on.
  std::vector<domain::ChatMessage> delta = inputs.active_turn_messages;
  // Needs no lock, since the snapshot is still private to this build. With 40 step messages the
  // running turn's get 40, 41 and so on, which keeps Idx equal to the position.
  for (std::size_t i = 0; i < delta.size(); ++i) {
    delta[i].Idx = static_cast<std::int32_t>(snap->messages.size() + i);
  }
  snap->messages = snap->messages.WithTail(std::move(delta));
  snap->open_step_events = inputs.open_step_events;
  // A build that another one overtook is dropped: it read the session
  // before the one already published.
  (void)snapshot_.Offer(seq, std::move(snap));
}

// Paused with no kind and one task gives "task"; paused with kind "interaction" gives
// "interaction" whatever the tasks are; running gives an empty string even if an old kind is still
// stored.
std::string ShownPauseKind(std::string_view state, std::string_view pause_kind,
                           const std::vector<domain::TurnTask>& tasks) {
  if (state != kStatePaused) return {};
  if (!pause_kind.empty()) return std::string(pause_kind);
  return tasks.empty() ? std::string() : std::string(kPauseKindTask);
}

// Looks at the next order without drawing it, so repeated calls give the same number. It still
// needs the exclusive lock, because a counter at 0 or below is set to 1 here.
std::int64_t AgentSession::NextTurnOrderLocked() {
  std::unique_lock lock(turn_ref_mu_);
  domain::RawSession& raw = record_.Raw();
  if (raw.NextTurnOrder <= 0) raw.NextTurnOrder = 1;
  return raw.NextTurnOrder;
}

std::int64_t AgentSession::AllocTurnOrderLocked() {
  std::unique_lock lock(turn_ref_mu_);
  domain::RawSession& raw = record_.Raw();
  if (raw.NextTurnOrder <= 0) raw.NextTurnOrder = 1;
  // Gives the current number and moves on: a counter at 4 returns 4 and leaves 5, an unset one
  // returns 1 and leaves 2.
  return raw.NextTurnOrder++;
}

// Stores the number unchecked; a value of 0 or below turns into 1 at the next look or draw.
void AgentSession::SetNextTurnOrderLocked(std::int64_t next) {
  std::unique_lock lock(turn_ref_mu_);
  record_.Raw().NextTurnOrder = next;
}

std::string AgentSession::GetActiveTurnRef() const {
  std::shared_lock lock(turn_ref_mu_);
  return active_turn_ref_;
}

void AgentSession::SetActiveTurnRef(std::string ref) {
  std::unique_lock lock(turn_ref_mu_);
  active_turn_ref_ = std::move(ref);
}

std::int64_t AgentSession::GetActiveTurnOrder() const {
  std::shared_lock lock(turn_ref_mu_);
  return active_turn_order_;
}

void AgentSession::SetActiveTurnOrder(std::int64_t order) {
  std::unique_lock lock(turn_ref_mu_);
  active_turn_order_ = order;
}

// A single lock take covers both fields, so no setter can run between the two reads, as it could
// between calls to the separate getters.
std::pair<std::string, std::int64_t> AgentSession::ActiveTurnSnapshot() const {
  std::shared_lock lock(turn_ref_mu_);
  return {active_turn_ref_, active_turn_order_};
}

}  // namespace quillnest::agent::session
