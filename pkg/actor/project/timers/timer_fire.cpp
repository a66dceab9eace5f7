// Firing a scheduled card (see timer_fire.h).
#include "pkg/actor/project/timers/timer_fire.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_helpers.h"
#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/cards/vars.h"
#include "pkg/actor/project/schedule/timer_agents.h"
#include "pkg/actor/project/schedule/timer_fields.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/actor/project/workflows/workflow_templates.h"
#include "pkg/actor/project/timers/names.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "pkg/domain/gen/workspace_agent_loaded.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using cards::CardRecord;
using namespace std::chrono_literals;

namespace {

using timers::kCallChatSubmit;

constexpr std::string_view kWorkspaceService = "workspace";
constexpr std::string_view kCallWorkflowStart = "workflow_start";
constexpr std::string_view kCallAgentLoaded = "workspace.agent_loaded";
constexpr std::string_view kCallAgentPause = "workspace.agent_pause";
constexpr std::string_view kCallAgentResume = "workspace.agent_resume";

// Bounds a pause or resume call in SingleAgentAction. The same limited context is given to both
// the invoke and the wait for its final reply, so the two share this one limit.
constexpr auto kActionLimit = 30s;
// Far shorter than the action limit because the loaded notice is only sent: WorkflowFire closes
// that call without reading a reply.
constexpr auto kLoadedLimit = 500ms;

constexpr std::string_view kBound = "bound";
constexpr std::string_view kEphemeral = "ephemeral";

// The placeholder takes the quoted instance id. The text is formatted through fmt::runtime, so a
// second placeholder without a matching argument would throw when a workflow fires instead of
// failing the build.
constexpr std::string_view kKickoff = "开始执行 workflow 地图 {}：读取 frontier，编排并推进任务卡片。";

// Error texts.
constexpr std::string_view kPrefix = "project.execute_timer_card: ";
constexpr std::string_view kErrReadCard = "project.execute_timer_card: read card {}: {}";
// Texts that lack the "project.execute_timer_card: " prefix, like this one, reach the caller
// through Prefixed, which adds it. Texts that carry it are returned directly. Passing one of those
// through Prefixed would print the prefix twice.
constexpr std::string_view kErrNoExecutor = "card Data missing 'executor'";
constexpr std::string_view kErrWorkflowNoTemplate = "schedule_type=workflow requires workflow_template";
constexpr std::string_view kErrBadScheduleType =
    "schedule_type {} must be task, workflow, prompt, agent_action, or agent_task";
constexpr std::string_view kErrExecutorNotRegistered =
    "project.execute_timer_card: executor agent {} is not registered in this project — create it first or bind an "
    "existing agent: {}";
constexpr std::string_view kErrPersistRunning = "project.execute_timer_card: persist running state: {}";
constexpr std::string_view kErrInstanceRunning = "project.execute_timer_card: instance {} is still running";
constexpr std::string_view kErrInstantiate = "project.execute_timer_card: instantiate workflow template {}: {}";
constexpr std::string_view kErrExecutorNotFound = "executor agent {} not found";
constexpr std::string_view kErrExecutorNotInProject = "executor agent {} not found in project agents";
constexpr std::string_view kErrBadAction = "project.execute_timer_card: agent_action {} must be pause or resume";
constexpr std::string_view kErrNoTarget = "project.execute_timer_card: target_agent is required for agent_action cards";
constexpr std::string_view kErrTargetNotFound = "project.execute_timer_card: target agent {} not found";
constexpr std::string_view kErrNoWorkspace = "project.execute_timer_card: workspace service unavailable";
constexpr std::string_view kErrNilCall = "project.execute_timer_card: {} returned nil call";
constexpr std::string_view kErrActionFailed = "project.execute_timer_card: {}: {}";
constexpr std::string_view kErrNoBindMode =
    "project.execute_timer_card: agent_task card {} must declare data.bind_mode";
constexpr std::string_view kErrBadBindMode = "project.execute_timer_card: bind_mode {} must be bound or ephemeral";
constexpr std::string_view kErrRebind = "project.execute_timer_card: bound agent {} lost; rebind failed: {}";
constexpr std::string_view kErrPersistRebind = "project.execute_timer_card: persist rebound bound_agent: {}";
constexpr std::string_view kErrLoadBound = "project.execute_timer_card: load bound agent {}: {}";
constexpr std::string_view kErrSpawnEphemeral = "project.execute_timer_card: spawn ephemeral agent: {}";
constexpr std::string_view kErrLoadEphemeral = "project.execute_timer_card: load ephemeral agent {}: {}";

// Log lines.
constexpr std::string_view kLogExecute = "project: execute timer card";
constexpr std::string_view kLogSkipped = "project: timer fire skipped (previous run still active)";
constexpr std::string_view kLogWorkflowSkipped = "project: workflow timer fire skipped (previous run awaiting review)";
constexpr std::string_view kLogStaleInstance = "project: stale current_instance unreadable, skipping liquidation";
constexpr std::string_view kLogWorkflowActivated = "project: workflow timer card activated locally";
constexpr std::string_view kLogPersistFailed = "project: persist failed run_status after workflow start failure";
constexpr std::string_view kLogActionFired = "project: scheduler agent action fired";
constexpr std::string_view kLogBoundSkipped = "project: bound timer fire skipped (previous run still active)";
constexpr std::string_view kLogRebound = "project: scheduler card rebound to fresh agent";
constexpr std::string_view kLogEphemeralSkipped = "project: ephemeral timer fire skipped (previous run still active)";
constexpr std::string_view kLogRunNotRecorded = "project: timer run not recorded";

std::string Now(const wa::PureContextPtr& ctx) { return TimerNow(*ctx->Clock()); }

// A card that has never stored a run status counts as idle, so callers can compare against
// kTimerRunIdle without handling an empty string.
std::string RunStatus(const CardRecord& card) {
  std::string s = TimerRuntimeField(card, kTimerRunStatus);
  return s.empty() ? std::string(kTimerRunIdle) : s;
}

// Statuses that make a new fire step aside. A failed run is not among them, so a card whose last
// run failed fires again on its next schedule. WorkflowFire does not use this test, because it
// treats the two statuses differently.
bool Active(std::string_view status) { return status == kTimerRunRunning || status == kTimerRunPendingReview; }

zb::Error Prefixed(const zb::Error& cause) { return zb::Error::Wrap(std::string(kPrefix) + cause.Text(), cause); }

// Sets each field as a quoted data text, and `run_count` to one more than
// the stored count when `count` is set.
void ApplyFields(CardRecord& card, const TimerFields& fields, bool count) {
  for (const auto& [key, value] : fields) card.Raw = workflowgraph::SetCardDataStringInRaw(card.Raw, key, value);
  // The count is read from the record being edited, so it is exact only when that record was read
  // under the title lock: a stored 4 becomes 5, and two fires cannot both write 5. Both callers
  // hold the lock.
  if (count) card.Raw = workflowgraph::SetCardDataIntInRaw(card.Raw, "run_count", CardDataInt(&card, "run_count") + 1);
}

}  // namespace

// Branches ----------------------------------------------------------------------

zb::Result<FireChoice> TimerFireBranch(const CardRecord& card) {
  const std::string type = ScheduleTypeOf(card);
  const std::string tpl = WorkflowTemplate(card);
  const std::optional<std::string> mode = ExplicitBindMode(card);
  // An unknown mode counts as no mode here, so a "task" or "prompt" card carrying one falls back
  // to kPlain and raises no error.
  const bool bound_or_ephemeral = mode && (*mode == kBound || *mode == kEphemeral);
  if (type == "task") {
    if (!tpl.empty()) return FireChoice{FireBranch::kWorkflow, tpl};
    if (!zb::TrimSpace(card.Body).empty() && bound_or_ephemeral) return FireChoice{FireBranch::kAgentTask, ""};
    return FireChoice{FireBranch::kPlain, ""};
  }
  if (type == "prompt") return FireChoice{bound_or_ephemeral ? FireBranch::kAgentTask : FireBranch::kPlain, ""};
  if (type == "workflow") {
    if (tpl.empty()) return zb::Fail(zb::Error(std::string(kErrWorkflowNoTemplate)));
    return FireChoice{FireBranch::kWorkflow, tpl};
  }
  // The mode is not checked here, unlike for "task" and "prompt". AgentTask refuses an
  // "agent_task" card whose mode is absent or unknown, with an error that names the problem.
  if (type == "agent_task") return FireChoice{FireBranch::kAgentTask, ""};
  if (type == "agent_action") return FireChoice{FireBranch::kAgentAction, ""};
  return zb::Fail(zb::Errorf(kErrBadScheduleType, zb::Quote(type)));
}

// Card data is preferred and front matter fills the gaps. Values are trimmed first, so a data
// field holding only spaces also falls back. The executor is required, while the reviewer may stay
// empty and is then stored as an empty reviewer_ref.
zb::Result<AgentRefs> ResolveAgentRefs(const CardRecord& card) {
  AgentRefs refs;
  refs.executor = std::string(zb::TrimSpace(CardDataString(&card, "executor")));
  refs.reviewer = std::string(zb::TrimSpace(CardDataString(&card, "reviewer")));
  if (refs.executor.empty()) refs.executor = FrontmatterValue(card.Raw, "executor");
  if (refs.reviewer.empty()) refs.reviewer = FrontmatterValue(card.Raw, "reviewer");
  if (refs.executor.empty()) return zb::Fail(zb::Error(std::string(kErrNoExecutor)));
  return refs;
}

// Read, edit and save happen under one title lock, so the edit applies to the card as stored now
// and not to a copy the caller read earlier. That keeps fields written in between. The edit runs
// with the lock held, and a failed read returns before it is called.
zb::Status UpdateCardLocked(cards::FSCardStore& store, std::string_view id,
                            const std::function<void(CardRecord&)>& edit) {
  std::lock_guard lock(store.LockTitle(std::string(id)));
  zb::Result<CardRecord> fresh = store.Get(id);
  if (!fresh) return zb::Fail(fresh.error());
  edit(*fresh);
  return store.SaveLocked(*fresh);
}

// The fire -----------------------------------------------------------------------

// Holds a card's place among the fires in flight while one runs.
class TimerFires::InFlight {
 public:
  // The id is copied into id_, so the caller's string need not outlive the guard, but the
  // TimerFires object must. Insertion succeeds only for the first fire of a card, and that result
  // is what Held reports.
  InFlight(TimerFires& fires, std::string_view id) : fires_(fires), id_(id) {
    std::lock_guard lk(fires_.mu_);
    held_ = fires_.in_flight_.insert(id_).second;
  }
  ~InFlight() {
    // A refused fire must not erase the id: the entry belongs to the fire still running, and
    // removing it would let a third fire of the same card start beside it.
    if (!held_) return;
    std::lock_guard lk(fires_.mu_);
    fires_.in_flight_.erase(id_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool Held() const { return held_; }

 private:
  TimerFires& fires_;
  const std::string id_;
  bool held_ = false;
};

TimerFires::TimerFires(Deps deps) : deps_(std::move(deps)) {}

ZARVO_RECORD_DEFINE(TimerRun, "project", ZARVO_FIELD(At, "At", R"(json:"At")"),
                    ZARVO_FIELD(Trigger, "Trigger", R"(json:"Trigger")"),
                    ZARVO_FIELD(Outcome, "Outcome", R"(json:"Outcome")"),
                    ZARVO_FIELD(Error, "Error", R"(json:"Error,omitempty")"));

// A missing history and one that does not parse both read as empty. Returning a fresh list on
// failure, not `runs`, keeps entries from a half-read text out of the result.
std::vector<TimerRun> RunHistoryOf(const CardRecord& card) {
  std::vector<TimerRun> runs;
  const std::string text = CardDataString(&card, kTimerRunHistory);
  if (text.empty() || !zarvo::transport::UnmarshalJSON(text, runs)) return {};
  return runs;
}

// Wraps Fire with the in-flight guard and the history. Whether a run took place is judged by
// comparing the stored `last_run` before and after, not by Fire's status, since a skipped fire
// also returns success.
zb::Status TimerFires::Execute(const wa::PureContextPtr& ctx, const domain::ProjectExecuteTimerCardReq& req,
                               std::string_view trigger) {
  ctx->Logger()->Info(kLogExecute, {"card", req.CardID});
  // The stored run state cannot tell two fires that started at once apart:
  // both would read "idle" and both start a run.
  InFlight place(*this, req.CardID);
  if (!place.Held()) {
    ctx->Logger()->Info(kLogSkipped, {"card", req.CardID});
    return {};
  }
  // Every run a fire starts writes `last_run`; a fire refused or skipped
  // before that writes nothing, and so leaves no run in the history.
  auto last_run = [&]() -> std::string {
    zb::Result<CardRecord> card = deps_.store->Get(req.CardID);
    return card ? DataOrFrontmatterValue(*card, "last_run") : std::string();
  };
  const std::string before = last_run();
  zb::Status st = Fire(ctx, req.CardID);
  // A first run goes from "" to a time and is recorded. A fire skipped because a run is active
  // leaves the same time on both sides and is not.
  if (const std::string after = last_run(); !after.empty() && after != before) {
    TimerRun run{after, std::string(trigger), std::string(kRunStarted), {}};
    // An error returned after `last_run` was written, for example a task body that could not be
    // submitted, makes this entry a failed run carrying the error text.
    if (!st) {
      run.Outcome = kRunFailed;
      run.Error = st.error().Text();
    }
    RecordRun(ctx, req.CardID, std::move(run));
  }
  return st;
}

// Adds the run at the front of the stored history, so the newest comes first and trimming to
// kRunHistoryLimit drops the oldest. A failure here is only logged, so it never changes the status
// Execute returns for the fire itself.
void TimerFires::RecordRun(const wa::PureContextPtr& ctx, std::string_view id, TimerRun run) {
  zb::Status st = UpdateCardLocked(*deps_.store, id, [&](CardRecord& card) {
    std::vector<TimerRun> runs = RunHistoryOf(card);
    runs.insert(runs.begin(), std::move(run));
    if (runs.size() > kRunHistoryLimit) runs.resize(kRunHistoryLimit);
    zb::Result<std::string> json = zarvo::transport::MarshalJSON(runs);
    if (!json) return;
    // Written in single quotes, in which a single quote stands doubled.
    std::string escaped;
    // Text such as it's becomes it''s. Left single, the quote would end the quoted value early and
    // cut the stored JSON short.
    for (char c : *json) escaped += c == '\'' ? std::string("''") : std::string(1, c);
    card.Raw = workflowgraph::SetCardDataFieldInRaw(card.Raw, kTimerRunHistory, escaped);
  });
  if (!st) ctx->Logger()->Warn(kLogRunNotRecorded, {"card", std::string(id), "error", st.error().Text()});
}

// Dispatches one fire. The branch's main work comes first and the card's action list last, so an
// error from the main work returns before any listed action is tried.
zb::Status TimerFires::Fire(const wa::PureContextPtr& ctx, std::string_view id) {
  zb::Result<CardRecord> read = deps_.store->Get(id);
  if (!read) return zb::Fail(zb::Wrapf(read.error(), kErrReadCard, id, read.error().Text()));
  // This copy is not refreshed while the fire runs. Code that needs the state after a branch has
  // written, such as CountIdleRun, reads the card again from the store.
  const CardRecord& card = *read;
  zb::Result<FireChoice> choice = TimerFireBranch(card);
  if (!choice) return zb::Fail(Prefixed(choice.error()));
  const std::vector<AgentAction> actions = AgentActionsOf(card);
  switch (choice->branch) {
    // Returns directly: such a card carries one action of its own and counts its own run, so the
    // list in `actions` is not run for it.
    case FireBranch::kAgentAction: return AgentActionCard(ctx, card);
    case FireBranch::kAgentTask:
      if (zb::Status st = AgentTask(ctx, card); !st) return st;
      break;
    case FireBranch::kPlain:
      if (IsPromptTaskCard(card)) {
        // A prompt task card with no body but with actions has nothing to give an agent, so none
        // is spawned. Its actions alone make up the run, and AgentActions counts it.
        const bool actions_only = zb::TrimSpace(card.Body).empty() && !actions.empty();
        if (!actions_only) {
          if (zb::Status st = EphemeralTask(ctx, card); !st) return st;
        }
        break;
      }
      [[fallthrough]];
    case FireBranch::kWorkflow: {
      // Reached by the workflow branch and by plain cards that are not prompt tasks. Both need a
      // named executor, so the references are resolved once here before the two part.
      zb::Result<AgentRefs> refs = ResolveAgentRefs(card);
      if (!refs) return zb::Fail(Prefixed(refs.error()));
      if (choice->branch == FireBranch::kWorkflow) {
        if (zb::Status st = WorkflowFire(ctx, card, choice->template_id, *refs); !st) return st;
        break;
      }
      bool skipped = false;
      if (zb::Status st = ExecutorRun(ctx, card, *refs, skipped); !st) return st;
      if (skipped) return {};  // its actions wait for the next fire too
      break;
    }
  }
  return AgentActions(ctx, card, actions);
}

// Hands the card's body to its own executor agent. `skipped` is set only when an earlier run is
// still active, which lets Fire tell that success from a started run.
zb::Status TimerFires::ExecutorRun(const wa::PureContextPtr& ctx, const CardRecord& card, const AgentRefs& refs,
                                   bool& skipped) {
  const std::string status = RunStatus(card);
  if (Active(status)) {
    ctx->Logger()->Info(kLogSkipped, {"card", card.Title, "run_status", status});
    skipped = true;
    return {};
  }
  // An agent that is already running is used directly, and loading is tried only when the lookup
  // finds none. Both come before the state is written, so an unknown executor leaves the card
  // unchanged.
  wa::RefPtr agent = deps_.agents->LookupAgentRef(ctx, refs.executor);
  if (!agent) {
    zb::Result<wa::RefPtr> loaded = deps_.agents->EnsureExecutorAgent(ctx, refs.executor);
    if (!loaded) {
      return zb::Fail(zb::Wrapf(loaded.error(), kErrExecutorNotRegistered, refs.executor, loaded.error().Text()));
    }
    agent = *loaded;
  }
  const TimerFields fields{{std::string(kTimerRunStatus), std::string(kTimerRunRunning)},
                           {"last_run", Now(ctx)},
                           {"executor_ref", refs.executor},
                           {"reviewer_ref", refs.reviewer}};
  // The running state is saved before the body is submitted. If the save fails nothing is sent, so
  // the agent does not work on a run the card does not show.
  if (zb::Status st = SaveTimerState(*deps_.store, card.Title, fields); !st) {
    return zb::Fail(zb::Wrapf(st.error(), kErrPersistRunning, st.error().Text()));
  }
  if (zb::Status st = deps_.agents->SubmitTaskBody(ctx, agent, card.Body); !st) return zb::Fail(Prefixed(st.error()));
  return {};
}

// Starts a new instance of the template. The steps run in order: check the previous run, find the
// executor, make the instance, retire the old one, load and start the agent, then save the new
// state with its count.
zb::Status TimerFires::WorkflowFire(const wa::PureContextPtr& ctx, const CardRecord& card,
                                    const std::string& template_id, const AgentRefs& refs) {
  const std::string status = RunStatus(card);
  const std::string previous = CurrentInstance(card);
  if (status == kTimerRunPendingReview) {
    ctx->Logger()->Info(kLogWorkflowSkipped, {"card", card.Title});
    return {};
  }
  // A running status blocks only while the instance it points to can be read and is neither done
  // nor failed. If that card is gone, done or failed, or no instance was stored, the fire goes
  // ahead, so a stale "running" cannot block the card for good.
  if (status == kTimerRunRunning && !previous.empty()) {
    if (zb::Result<CardRecord> open = deps_.store->Get(previous);
        open && open->Status != cards::kStatusDone && open->Status != kTimerRunFailed) {
      return zb::Fail(zb::Errorf(kErrInstanceRunning, zb::Quote(previous)));
    }
  }
  // The executor is found before anything is made: a fire that cannot be
  // run leaves no instance map behind.
  if (!deps_.agents->ResolveExecutorActorID(ctx, refs.executor)) {
    return zb::Fail(FailWorkflowFire(ctx, card, "", zb::Errorf(kErrExecutorNotFound, zb::Quote(refs.executor))));
  }
  std::optional<domain::AgentRef> executor = deps_.agents->AgentRegistryEntry(ctx, refs.executor);
  if (!executor) {
    return zb::Fail(FailWorkflowFire(ctx, card, "", zb::Errorf(kErrExecutorNotInProject, zb::Quote(refs.executor))));
  }

  const std::string instance = WorkflowInstanceID(template_id, ctx->Clock()->Now());
  WorkflowTemplates* templates = deps_.templates ? deps_.templates() : nullptr;
  if (templates == nullptr) {
    return zb::Fail(zb::Errorf(kErrInstantiate, zb::Quote(template_id), "templates unavailable"));
  }
  domain::WikiTemplateInstantiateReq inst;
  inst.TemplateMapID = template_id;
  inst.InstanceMapID = instance;
  inst.Source = "scheduler";
  inst.SchedulerCardID = card.Title;
  if (zb::Result<domain::WikiTemplateInstantiateResp> made = templates->Instantiate(ctx, inst); !made) {
    return zb::Fail(zb::Wrapf(made.error(), kErrInstantiate, zb::Quote(template_id), made.error().Text()));
  }
  // The comparison keeps the instance just made from being marked failed when its id equals the
  // stored one. An old instance that cannot be read is logged and does not stop the new run.
  if (!previous.empty() && previous != instance) {
    if (zb::Result<CardRecord> old = deps_.store->Get(previous); !old) {
      ctx->Logger()->Warn(kLogStaleInstance, {"card", card.Title, "instance", previous, "error", old.error().Text()});
    } else {
      MarkCardFailed(*deps_.store, previous, *ctx->Clock());
    }
  }

  // An executor already running here is used as it is: the spawn accepts
  // one child per agent id, so spawning it again would always fail.
  zb::Result<wa::RefPtr> agent = deps_.agents->EnsureSchedulerAgentLoaded(ctx, *executor);
  // From here a failure has an instance to deal with, so its id is passed on and FailWorkflowFire
  // marks it failed too. The earlier failures pass an empty id.
  if (!agent) return zb::Fail(FailWorkflowFire(ctx, card, instance, agent.error()));
  const std::string actor_id = (*agent)->ID().String();

  domain::AgentWorkflowStartReq start;
  start.MapCardID = instance;
  deps_.agents->FireAndForgetAgentCall(ctx, *agent, kCallWorkflowStart, zs::Any(std::move(start)));
  domain::AgentChatSubmitReq kickoff;
  kickoff.Text = fmt::format(fmt::runtime(kKickoff), zb::Quote(instance));
  // The handle is closed without waiting for a final reply, so the fire does not last as long as
  // the agent's work on the map.
  if (zb::Result<wa::CallPtr> call = (*agent)->Invoke(ctx->Lifecycle(), kCallChatSubmit, zs::Any(std::move(kickoff)));
      call && *call) {
    (void)(*call)->Close();
  }
  // The notice is optional: without the workspace service the workflow still runs.
  // SingleAgentAction, which needs the service to do its work, fails in the same case.
  if (wa::RefPtr workspace = ctx->LookupService(kWorkspaceService)) {
    domain::WorkspaceAgentLoadedReq loaded;
    loaded.AgentID = executor->ID;
    loaded.ActorID = actor_id;
    loaded.ProjectID = SelfActorID(ctx);
    if (zb::Result<wa::CallPtr> call =
            workspace->Invoke(LimitedContext(ctx, kLoadedLimit), kCallAgentLoaded, zs::Any(std::move(loaded)));
        call && *call) {
      (void)(*call)->Close();
    }
  }
  ctx->Logger()->Info(kLogWorkflowActivated, {"card", card.Title, "instance", instance, "actorID", actor_id});

  const TimerFields fields{{"current_instance", instance},
                           {std::string(kTimerRunStatus), std::string(kTimerRunRunning)},
                           {"last_run", Now(ctx)},
                           {"executor_ref", refs.executor},
                           {"reviewer_ref", refs.reviewer}};
  if (zb::Status st =
          UpdateCardLocked(*deps_.store, card.Title, [&](CardRecord& fresh) { ApplyFields(fresh, fields, true); });
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), kErrPersistRunning, st.error().Text()));
  }
  return {};
}

// Records a failed start and returns the prefixed error for the caller to pass on. It sets no
// `last_run`, and a failure to save is only logged, so the caller still gets the original cause.
zb::Error TimerFires::FailWorkflowFire(const wa::PureContextPtr& ctx, const CardRecord& card, std::string_view instance,
                                       const zb::Error& failure) {
  TimerFields fields{{std::string(kTimerRunStatus), std::string(kTimerRunFailed)}};
  if (!instance.empty()) {
    MarkCardFailed(*deps_.store, instance, *ctx->Clock());
    // Pointing the card at the failed instance lets the next fire find it as the previous one.
    // With an empty id the stored current_instance is left as it was.
    fields.emplace("current_instance", std::string(instance));
  }
  if (zb::Status st = SaveTimerState(*deps_.store, card.Title, fields); !st) {
    ctx->Logger()->Error(kLogPersistFailed, {"card", card.Title, "error", st.error().Text()});
  }
  return Prefixed(failure);
}

// Agent actions ------------------------------------------------------------------

zb::Status TimerFires::AgentActionCard(const wa::PureContextPtr& ctx, const CardRecord& card) {
  const std::string action = CardDataString(&card, "agent_action");
  if (action != "pause" && action != "resume") return zb::Fail(zb::Errorf(kErrBadAction, zb::Quote(action)));
  const std::string target = DataOrFrontmatterValue(card, "target_agent");
  if (target.empty()) return zb::Fail(zb::Error(std::string(kErrNoTarget)));
  if (zb::Status st = SingleAgentAction(ctx, card.Title, action, target); !st) return st;
  // Passing false writes the idle status, time and count whatever status is stored. It is reached
  // only when the action succeeded, so a failed one is not counted.
  return CountIdleRun(ctx, card.Title, false);
}

zb::Status TimerFires::SingleAgentAction(const wa::PureContextPtr& ctx, std::string_view card_id,
                                         std::string_view action, std::string_view target) {
  // Checked again although AgentActionCard has done so, because AgentActions passes the entries of
  // the card's list straight in.
  if (action != "pause" && action != "resume") return zb::Fail(zb::Errorf(kErrBadAction, zb::Quote(action)));
  if (target.empty()) return zb::Fail(zb::Error(std::string(kErrNoTarget)));
  std::optional<std::string> actor_id = deps_.agents->ResolveExecutorActorID(ctx, target);
  if (!actor_id) return zb::Fail(zb::Errorf(kErrTargetNotFound, zb::Quote(target)));
  wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  if (!workspace) return zb::Fail(zb::Error(std::string(kErrNoWorkspace)));
  const std::string_view call_id = action == "pause" ? kCallAgentPause : kCallAgentResume;
  // The agent acts as its own caller, which the workspace's authorisation
  // accepts.
  zs::Any req = action == "pause" ? zs::Any(domain::AgentPauseReq{*actor_id, "", *actor_id})
                                  : zs::Any(domain::AgentResumeReq{*actor_id, "", *actor_id});
  const wc::ContextPtr limited = LimitedContext(ctx, kActionLimit);
  zb::Result<wa::CallPtr> call = workspace->Invoke(limited, call_id, req);
  if (!call || !*call) return zb::Fail(zb::Errorf(kErrNilCall, call_id));
  zb::Result<zs::Any> reply = (*call)->Final(limited);
  (void)(*call)->Close();
  // An end of stream means the call finished without a final reply and counts as success. Other
  // errors fail the action.
  if (!reply && !reply.error().Is(zb::kEOF)) {
    return zb::Fail(zb::Wrapf(reply.error(), kErrActionFailed, call_id, reply.error().Text()));
  }
  ctx->Logger()->Info(kLogActionFired, {"card", std::string(card_id), "action", std::string(action), "target",
                                        std::string(target), "actorID", *actor_id});
  return {};
}

// Runs the actions in order and stops at the first failure, without undoing earlier ones. With
// pause a, resume b, pause c and b failing, c is not tried, an idle card is still counted once,
// and b's error is returned.
zb::Status TimerFires::AgentActions(const wa::PureContextPtr& ctx, const CardRecord& card,
                                    const std::vector<AgentAction>& actions) {
  if (actions.empty()) return {};
  zb::Status first;
  for (const AgentAction& a : actions) {
    first = SingleAgentAction(ctx, card.Title, a.action, a.target);
    if (!first) break;
  }
  // A fire that started a run has written "running": its actions leave the
  // count and the status alone.
  zb::Status counted = CountIdleRun(ctx, card.Title, true);
  // The action's error takes precedence. An error from counting is returned only when all the
  // actions succeeded.
  return first ? counted : first;
}

// Records a run that is over as soon as its actions are: status idle, a new `last_run` and one
// more on the count. The new `last_run` is what makes Execute add it to the history.
zb::Status TimerFires::CountIdleRun(const wa::PureContextPtr& ctx, std::string_view id, bool only_if_idle) {
  const TimerFields fields{{std::string(kTimerRunStatus), std::string(kTimerRunIdle)}, {"last_run", Now(ctx)}};
  std::lock_guard lock(deps_.store->LockTitle(std::string(id)));
  zb::Result<CardRecord> fresh = deps_.store->Get(id);
  if (!fresh) return zb::Fail(fresh.error());
  // Tested on the card just read under the lock, since the caller's copy may predate a "running"
  // written earlier in the same fire. Testing that copy would reset a live run to idle.
  if (only_if_idle && RunStatus(*fresh) != kTimerRunIdle) return {};
  ApplyFields(*fresh, fields, true);
  return deps_.store->SaveLocked(*fresh);
}

// Agent tasks --------------------------------------------------------------------

zb::Status TimerFires::AgentTask(const wa::PureContextPtr& ctx, const CardRecord& card) {
  std::optional<std::string> mode = ExplicitBindMode(card);
  if (!mode) return zb::Fail(zb::Errorf(kErrNoBindMode, zb::Quote(card.Title)));
  if (*mode == kBound) return BoundTask(ctx, card);
  if (*mode == kEphemeral) return EphemeralTask(ctx, card);
  return zb::Fail(zb::Errorf(kErrBadBindMode, zb::Quote(*mode)));
}

// Reuses one agent across fires. A replacement is spawned when the card names no agent or names
// one that the registry no longer has.
zb::Status TimerFires::BoundTask(const wa::PureContextPtr& ctx, const CardRecord& card) {
  const std::string status = RunStatus(card);
  if (Active(status)) {
    ctx->Logger()->Info(kLogBoundSkipped, {"card", card.Title, "run_status", status});
    return {};
  }
  const std::string old = BoundAgentOf(card);
  std::optional<domain::AgentRef> agent;
  if (!old.empty()) agent = deps_.agents->AgentRegistryEntry(ctx, old);
  if (!agent) {
    zb::Result<domain::AgentRef> fresh = deps_.agents->SpawnSchedulerAgent(ctx, card);
    if (!fresh) return zb::Fail(zb::Wrapf(fresh.error(), kErrRebind, zb::Quote(old), fresh.error().Text()));
    // The new id is stored before the agent is loaded or started, so later fires find this agent
    // and do not spawn another.
    if (zb::Status st = UpdateCardLocked(
            *deps_.store, card.Title,
            [&](CardRecord& c) { c.Raw = workflowgraph::SetCardDataStringInRaw(c.Raw, "bound_agent", fresh->ID); });
        !st) {
      // Without the stored id no later fire could reach this agent, so it is unloaded again before
      // the error is returned.
      deps_.agents->UnloadSchedulerAgent(ctx, fresh->ID);
      return zb::Fail(zb::Wrapf(st.error(), kErrPersistRebind, st.error().Text()));
    }
    ctx->Logger()->Info(kLogRebound, {"card", card.Title, "agent", fresh->ID});
    agent = std::move(*fresh);
  }
  zb::Result<wa::RefPtr> loaded = deps_.agents->EnsureSchedulerAgentLoaded(ctx, *agent);
  if (!loaded) return zb::Fail(zb::Wrapf(loaded.error(), kErrLoadBound, agent->ID, loaded.error().Text()));
  // The flag is false for a bound agent and true in EphemeralTask. It is the only thing that tells
  // the two kinds of run apart in this call.
  return deps_.agents->StartSchedulerAgentRun(ctx, false, agent->ID, *loaded, card);
}

// Spawns a new agent for each fire that is not skipped. Its id is not written to the card here,
// unlike in BoundTask.
zb::Status TimerFires::EphemeralTask(const wa::PureContextPtr& ctx, const CardRecord& card) {
  const std::string status = RunStatus(card);
  if (Active(status)) {
    ctx->Logger()->Info(kLogEphemeralSkipped, {"card", card.Title, "run_status", status});
    return {};
  }
  zb::Result<domain::AgentRef> agent = deps_.agents->SpawnSchedulerAgent(ctx, card);
  if (!agent) return zb::Fail(zb::Wrapf(agent.error(), kErrSpawnEphemeral, agent.error().Text()));
  zb::Result<wa::RefPtr> loaded = deps_.agents->EnsureSchedulerAgentLoaded(ctx, *agent);
  if (!loaded) {
    // An agent that was spawned but could not be loaded is unloaded here, since this fire gives up
    // on it and the next one spawns its own.
    deps_.agents->UnloadSchedulerAgent(ctx, agent->ID);
    return zb::Fail(zb::Wrapf(loaded.error(), kErrLoadEphemeral, agent->ID, loaded.error().Text()));
  }
  return deps_.agents->StartSchedulerAgentRun(ctx, true, agent->ID, *loaded, card);
}

}  // namespace quillnest::project
