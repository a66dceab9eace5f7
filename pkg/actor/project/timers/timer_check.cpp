// The follow-up of scheduled cards' runs (see timer_check.h).
#include "pkg/actor/project/timers/timer_check.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_helpers.h"
#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/cards/vars.h"
#include "pkg/actor/project/cardcheck/schedule_card.h"
#include "pkg/actor/project/schedule/timer_agents.h"
#include "pkg/actor/project/schedule/timer_fields.h"
#include "pkg/actor/project/timers/timer_sync.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/actor/project/timers/names.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/base/time.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using cards::CardRecord;
using namespace std::chrono_literals;

// Both errors are allocated once and never freed, so they stay usable while other statics are
// destroyed at exit. Code that reports them wraps them, and IsAgentConvergenceError finds them
// again through Is.
const zb::Error& ErrSchedulerAgentNotFound = *new zb::Error("scheduler: agent not found");
const zb::Error& ErrSchedulerAgentFailed = *new zb::Error("scheduler: agent failed");

// Separates the errors that end a run from those that leave it to the next pass. An agent that is
// gone or has failed will not finish, so PollIdle marks the run failed; an unreadable reply, say,
// leaves the card "running" and is tried again.
bool IsAgentConvergenceError(const zb::Error& err) {
  return err.Is(ErrSchedulerAgentNotFound) || err.Is(ErrSchedulerAgentFailed);
}

namespace {

using timers::kCallChatSubmit;
using timers::kSchedulerPrefix;

constexpr std::string_view kAutomationLogTag = "automation-log";

// The status word printed on a result card. The scheduled card's own run state goes to idle at
// that point, not to this word.
constexpr std::string_view kResultCompleted = "completed";

constexpr std::string_view kCallAgentStatus = "agent_status";
// Bounds one status poll. Cards are polled one after another, so the waits add up: ten agents that
// each use the whole limit hold up a pass for 50 s.
constexpr auto kPollLimit = 5s;
constexpr auto kReviewLimit = 30s;

// Error texts.
constexpr std::string_view kErrListCards = "project.timer.check: list cards: {}";
constexpr std::string_view kErrStatusNil = "agent.status returned nil";
constexpr std::string_view kErrStatus = "agent.status: {}";
constexpr std::string_view kErrStatusReply = "agent.status: unreadable reply";
constexpr std::string_view kErrReviewerNotFound = "reviewer agent not found: {}";
constexpr std::string_view kErrReviewNil = "agent.chat.submit returned nil for reviewer";

// Details of result cards.
constexpr std::string_view kDetailNoExecutor = "Scheduler run has no executor agent to poll.";
constexpr std::string_view kDetailNoInstance =
    "Workflow-bound scheduler run has no current_instance; run marked failed.";
// The texts with {} go through fmt::runtime, so the compiler does not check them: a placeholder
// more than the call has arguments throws when the text is formatted.
constexpr std::string_view kDetailInstanceUnreadable = "Instance map **{}** could not be read; run marked failed.";
constexpr std::string_view kDetailInstanceTerminal = "Instance map **{}** reached terminal status {}.";
constexpr std::string_view kDetailNoTaskExecutor = "agent_task run has no executor agent to poll.";
constexpr std::string_view kDetailNoReviewer = "pending_review run has no reviewer agent to poll.";
// Filled in order with the card id and the executor's ref.
constexpr std::string_view kReviewPrompt =
    "Review the output of timer card {} executed by {}. Provide a brief assessment.";

// Logs.
constexpr std::string_view kLogExecutorCheckFailed = "project: timer executor check failed";
constexpr std::string_view kLogReviewerCheckFailed = "project: timer reviewer check failed";
constexpr std::string_view kLogInstanceUnreadable = "project: instance map unreadable, converging scheduler to failed";
constexpr std::string_view kLogResultCardFailed = "project: create timer result card failed";

// The stamp of a result card id: "2025-06-01-090000" at 09:00:00 UTC on
// 1 June 2025.
std::string ResultStamp(const zb::Time& now) {
  // Going through whole seconds drops any fraction, so the text has the fixed form that the cuts
  // below count on.
  const std::string t = zb::Time::Unix(now.UnixSeconds()).UTC().FormatRFC3339();  // 2025-06-01T09:00:00Z
  const std::size_t at = t.find('T');
  // The T is at index 10, and the time needs eight characters after it, so the text must be at
  // least 19 long. A shorter one is returned whole rather than cut out of range.
  if (at == std::string::npos || t.size() < at + 9) return t;
  // The offsets step over the colons: for 09:00:00 they take "09", "00" and "00" at 1, 4 and 7
  // past the T.
  return t.substr(0, at) + "-" + t.substr(at + 1, 2) + t.substr(at + 4, 2) + t.substr(at + 7, 2);
}

// The schedule's enabled flag is not looked at, so a run that was started by hand, or before the
// card was switched off, is still followed to its end.
bool Followed(const CardRecord& card) {
  if (!std::string_view(card.Title).starts_with(kSchedulerPrefix)) return false;
  const domain::TimerSchedule schedule = ParseScheduleFromFrontmatter(card.Raw);
  return !zb::TrimSpace(schedule.Cron).empty() || !zb::TrimSpace(schedule.Expression).empty();
}

}  // namespace

// The store and the agents are used without a check and must be set; sync may be null, which skips
// the unbinding of an ephemeral agent.
TimerMonitor::TimerMonitor(Deps deps) : deps_(std::move(deps)) {}

// One pass over the cards. The progress of a run lives in the card's run_status, not in the
// monitor: "running" is checked against the executor or the workflow instance, "pending review"
// against the reviewer, and other states are skipped. Only a failed listing ends the pass with an
// error; trouble with one card is logged and the next card gets its turn.
zb::Status TimerMonitor::FollowScheduledCards(const wa::PureContextPtr& ctx) const {
  zb::Result<std::vector<CardRecord>> all = deps_.store->List();
  if (!all) return zb::Fail(zb::Wrapf(all.error(), kErrListCards, all.error().Text()));
  for (const CardRecord& card : *all) {
    if (!Followed(card)) continue;
    // Read once from the listed copy, so a card that moves to review in this pass has its reviewer
    // polled in the next one at the earliest.
    const std::string status = TimerRuntimeField(card, kTimerRunStatus);
    if (status == kTimerRunRunning) {
      if (zb::Status st = AdvanceExecutor(ctx, card); !st) {
        ctx->Logger()->Warn(kLogExecutorCheckFailed, {"card", card.Title, "error", st.error().Text()});
      }
    } else if (status == kTimerRunPendingReview) {
      if (zb::Status st = AdvanceReviewer(ctx, card); !st) {
        ctx->Logger()->Warn(kLogReviewerCheckFailed, {"card", card.Title, "error", st.error().Text()});
      }
    }
  }
  return {};
}

// Picks the sign that tells when the run is over. The first match wins, so the order of the tests
// matters: a prompt or agent task is settled by its agent even if the card also names a workflow
// template.
zb::Status TimerMonitor::AdvanceExecutor(const wa::PureContextPtr& ctx, const CardRecord& card) const {
  const std::string type = ScheduleTypeOf(card);
  // Agent actions run at fire time: nothing is left to follow.
  if (type == "agent_action")
    return MonitorSaveTimerState(card, {{std::string(kTimerRunStatus), std::string(kTimerRunIdle)}}, false);
  const bool prompt_task = IsPromptTaskCard(card);
  // With no body there is no prompt whose end could be polled, and the card's agent actions leave
  // nothing to follow, so the run goes straight to idle without a result card.
  if (prompt_task && zb::TrimSpace(card.Body).empty() && !AgentActionsOf(card).empty()) {
    return MonitorSaveTimerState(card, {{std::string(kTimerRunStatus), std::string(kTimerRunIdle)}}, false);
  }
  if (prompt_task || IsAgentTaskCard(card)) return AdvanceAgentTaskExecutor(ctx, card);
  // A "task" card is followed as a workflow only if it names a template; a "workflow" card is in
  // any case. What remains falls through to the prompt check.
  if (type == "workflow" || (type == "task" && !WorkflowTemplate(card).empty())) {
    return AdvanceWorkflowExecutor(ctx, card, TimerRuntimeField(card, "executor_ref"),
                                   TimerRuntimeField(card, "reviewer_ref"));
  }
  return AdvancePromptExecutor(ctx, card);
}

// The run is over when the executor is idle. With a reviewer the card then moves to pending
// review, and AdvanceReviewer writes the result card later; without one the result card is written
// here and the card returns to idle.
zb::Status TimerMonitor::AdvancePromptExecutor(const wa::PureContextPtr& ctx, const CardRecord& card) const {
  const std::string executor = TimerRuntimeField(card, "executor_ref");
  if (executor.empty()) return ConvergeRunFailed(ctx, card, "", kTimerRunFailed, kDetailNoExecutor);
  // A false from PollIdle means there is nothing more to do in this pass, and `settled` already
  // holds the answer: success while the agent is busy, else the outcome of the failure.
  if (zb::Status settled; !PollIdle(ctx, card, executor, settled)) return settled;
  if (const std::string reviewer = TimerRuntimeField(card, "reviewer_ref"); !reviewer.empty()) {
    // The reviewer is asked before the state is saved. If that fails, the card stays "running" and
    // the next pass tries again, instead of waiting for a review nobody was asked for.
    if (zb::Status st = TriggerReviewer(ctx, card.Title, executor, reviewer); !st) return st;
    return MonitorSaveTimerState(card, {{std::string(kTimerRunStatus), std::string(kTimerRunPendingReview)}}, false);
  }
  CreateResultCard(ctx, kResultCompleted, "", TimerRunRecord{card.Title, executor, "", card.Tags});
  return MonitorSaveTimerState(card, {{std::string(kTimerRunStatus), std::string(kTimerRunIdle)}}, false);
}

// No agent is polled here: the status of the instance map, itself a card in the store, decides.
// Done leads to review or to a result card, a bad end to a failed run, and another status leaves
// the card as it is for the next pass.
zb::Status TimerMonitor::AdvanceWorkflowExecutor(const wa::PureContextPtr& ctx, const CardRecord& card,
                                                 const std::string& executor_ref,
                                                 const std::string& reviewer_ref) const {
  const std::string instance = CurrentInstance(card);
  if (instance.empty()) return ConvergeRunFailed(ctx, card, executor_ref, kTimerRunFailed, kDetailNoInstance);
  zb::Result<CardRecord> map = deps_.store->Get(instance);
  // Every read error ends the run as failed, not just a missing map, so there is no second try.
  if (!map) {
    ctx->Logger()->Warn(kLogInstanceUnreadable,
                        {"card", card.Title, "instance", instance, "error", map.error().Text()});
    return ConvergeRunFailed(ctx, card, executor_ref, kTimerRunFailed,
                             fmt::format(fmt::runtime(kDetailInstanceUnreadable), instance));
  }
  const std::string& status = map->Status;
  if (status == cards::kStatusDone) {
    if (!reviewer_ref.empty()) {
      if (zb::Status st = TriggerReviewer(ctx, card.Title, executor_ref, reviewer_ref); !st) return st;
      return MonitorSaveTimerState(card, {{std::string(kTimerRunStatus), std::string(kTimerRunPendingReview)}}, false);
    }
    CreateResultCard(ctx, kResultCompleted, "", TimerRunRecord{card.Title, executor_ref, "", card.Tags});
    return MonitorSaveTimerState(card, {{std::string(kTimerRunStatus), std::string(kTimerRunIdle)}}, false);
  }
  // Blocked counts as an end too: the run is not kept open in case the instance is unblocked. The
  // reviewer is not asked about a bad end.
  if (status == cards::kStatusFailed || status == cards::kStatusBlocked || status == cards::kStatusCancelled) {
    // The instance ended badly; the scheduled card itself did not fail, so
    // its status line stays.
    CreateResultCard(ctx, status, fmt::format(fmt::runtime(kDetailInstanceTerminal), instance, zb::Quote(status)),
                     TimerRunRecord{card.Title, executor_ref, "", card.Tags});
    return MonitorSaveTimerState(card, {{std::string(kTimerRunStatus), std::string(kTimerRunFailed)}}, false);
  }
  return {};  // still running
}

// Agent tasks go from running to idle with no review step: a reviewer_ref on the card is not read
// here.
zb::Status TimerMonitor::AdvanceAgentTaskExecutor(const wa::PureContextPtr& ctx, const CardRecord& card) const {
  const std::string executor = TimerRuntimeField(card, "executor_ref");
  if (executor.empty()) return ConvergeRunFailed(ctx, card, "", kTimerRunFailed, kDetailNoTaskExecutor);
  if (zb::Status settled; !PollIdle(ctx, card, executor, settled)) return settled;
  CreateResultCard(ctx, kResultCompleted, "", TimerRunRecord{card.Title, executor, "", card.Tags});
  const std::optional<std::string> mode = ExplicitBindMode(card);
  // An explicit bind mode decides by itself. Without one a prompt task counts as ephemeral and an
  // agent task does not, so by default only the prompt task's agent is unloaded.
  const bool ephemeral = mode ? *mode == "ephemeral" : IsPromptTaskCard(card);
  TimerFields fields{{std::string(kTimerRunStatus), std::string(kTimerRunIdle)}};
  // Only an ephemeral run's agent was made for the run: a bound card's
  // agent stays loaded and bound.
  if (ephemeral) {
    // With no recorded agent there is nothing to release, but the field is still written empty
    // below.
    if (const std::string agent = LastRunAgentOf(card); !agent.empty()) {
      if (deps_.sync) deps_.sync->UnbindSchedulerAgent(ctx, executor, card.Title);
      deps_.agents->UnloadSchedulerAgent(ctx, agent);
    }
    // Cleared in the same save that sets the run to idle, so the card does not show an idle run
    // that still names an unloaded agent.
    fields.emplace("last_run_agent", "");
  }
  return MonitorSaveTimerState(card, fields, false);
}

// Second half of a reviewed run. It hands on no executor, so the result card's Executor line stays
// blank and its Reviewer line is filled.
zb::Status TimerMonitor::AdvanceReviewer(const wa::PureContextPtr& ctx, const CardRecord& card) const {
  const std::string reviewer = TimerRuntimeField(card, "reviewer_ref");
  if (reviewer.empty()) return ConvergeRunFailed(ctx, card, "", kTimerRunFailed, kDetailNoReviewer);
  if (zb::Status settled; !PollIdle(ctx, card, reviewer, settled)) return settled;
  CreateResultCard(ctx, kResultCompleted, "", TimerRunRecord{card.Title, "", reviewer, card.Tags});
  return MonitorSaveTimerState(card, {{std::string(kTimerRunStatus), std::string(kTimerRunIdle)}}, false);
}

// Returns true only for an idle agent. In the other cases the caller must return `settled` at
// once, since the run may already have been closed here.
bool TimerMonitor::PollIdle(const wa::PureContextPtr& ctx, const CardRecord& card, const std::string& ref,
                            zb::Status& settled) const {
  zb::Result<bool> idle = CheckAgentIdleTimeout(ctx, ref, kPollLimit);
  if (idle) {
    settled = {};
    return *idle;
  }
  // For a lost or failed agent `settled` is the outcome of recording the failure, so it is a
  // success once the card is saved, and the pass logs no warning. Other errors are passed up, and
  // the card stays "running".
  settled = IsAgentConvergenceError(idle.error())
                ? ConvergeRunFailed(ctx, card, ref, kTimerRunFailed, idle.error().Text())
                : zb::Status(zb::Fail(idle.error()));
  return false;
}

// Gives true for idle, false for busy and an error otherwise. A reply without a value counts as
// busy, so that a run is not closed on missing information.
zb::Result<bool> TimerMonitor::CheckAgentIdleTimeout(const wa::PureContextPtr& ctx, std::string_view ref,
                                                     wc::Duration deadline) const {
  wa::RefPtr agent = deps_.agents->LookupAgentRef(ctx, ref);
  // Wrapping keeps the shared error recognisable to Is while the text gains the ref.
  if (!agent) return zb::Fail(zb::Wrapf(ErrSchedulerAgentNotFound, "{}: {}", ErrSchedulerAgentNotFound.Text(), ref));
  auto [limited, release] = LimitedContextWithRelease(ctx, deadline);
  zb::Result<wa::CallPtr> call = agent->Invoke(limited, kCallAgentStatus, zs::Any());
  // A failed invoke and an empty call end the same way, with a fixed text. The limited context is
  // released on this early return as well as after the reply.
  if (!call || !*call) {
    if (release) release();
    return zb::Fail(zb::Error(std::string(kErrStatusNil)));
  }
  zb::Result<zs::Any> reply = (*call)->Final(limited);
  (void)(*call)->Close();
  if (release) release();
  if (!reply) {
    if (reply.error().Is(zb::kEOF)) return false;  // no value: busy
    return zb::Fail(zb::Wrapf(reply.error(), kErrStatus, reply.error().Text()));
  }
  if (reply->IsNil()) return false;
  std::optional<domain::AgentStatusResp> status = ReplyAs<domain::AgentStatusResp>(*reply);
  if (!status) return zb::Fail(zb::Error(std::string(kErrStatusReply)));
  // An empty state counts as idle. A state other than this, "idle" and "failed" falls through to
  // busy, so a new state name would keep the run open.
  if (status->State.empty() || status->State == "idle") return true;
  if (status->State == "failed") {
    return zb::Fail(zb::Wrapf(ErrSchedulerAgentFailed, "{}: {}", ErrSchedulerAgentFailed.Text(), ref));
  }
  return false;
}

// Only hands over the request; the reply is not waited for. An unknown reviewer gives a plain
// error, so the run is not marked failed and the caller leaves it "running".
zb::Status TimerMonitor::TriggerReviewer(const wa::PureContextPtr& ctx, std::string_view card_id,
                                         std::string_view executor_ref, std::string_view reviewer_ref) const {
  wa::RefPtr reviewer = deps_.agents->LookupAgentRef(ctx, reviewer_ref);
  if (!reviewer) return zb::Fail(zb::Errorf(kErrReviewerNotFound, reviewer_ref));
  domain::AgentChatSubmitReq req;
  req.Text = fmt::format(fmt::runtime(kReviewPrompt), card_id, executor_ref);
  // The limit alone ends the context: the review is an ordinary turn of
  // the reviewer, whose end the next ticks' polls find.
  zb::Result<wa::CallPtr> call = reviewer->Invoke(LimitedContext(ctx, kReviewLimit), kCallChatSubmit, zs::Any(req));
  if (!call || !*call) return zb::Fail(zb::Error(std::string(kErrReviewNil)));
  (void)(*call)->Close();
  return {};
}

// Returns nothing on purpose of the callers' flow: a failed save is only logged, and the run's
// state still moves on.
void TimerMonitor::CreateResultCard(const wa::PureContextPtr& ctx, std::string_view status, std::string_view detail,
                                    const TimerRunRecord& run) const {
  const zb::Time now = ctx->Clock()->Now();
  const std::string stamp = ResultStamp(now);
  const std::string time = TimerNow(*ctx->Clock());
  std::string body = fmt::format("Timer card **{}** executed at {}.\n\n- Status: {}\n- Executor: {}\n", run.card_id,
                                 time, status, run.executor);
  if (!run.reviewer.empty()) body += fmt::format("- Reviewer: {}\n", run.reviewer);
  if (!zb::TrimSpace(detail).empty()) body += fmt::format("\n{}\n", detail);
  // The result card takes over the scheduled card's tags, with the log tag added at the end.
  std::vector<std::string> tags = run.tags;
  tags.emplace_back(kAutomationLogTag);
  std::string joined;
  for (const std::string& tag : tags) {
    if (!joined.empty()) joined += ", ";
    joined += tag;
  }

  // The id begins with the scheduled card's title, so it carries the "scheduler:" prefix too. The
  // text written below has no schedule, which is why Followed passes over result cards.
  const std::string first = run.card_id + " #" + stamp;
  std::string id = first;
  // The stamp is exact to the second, so two results of one card can meet. The first keeps the
  // plain id, the next get "-2", "-3" and so on, until Get finds no card.
  for (int n = 2; deps_.store->Get(id); ++n) id = fmt::format("{}-{}", first, n);

  CardRecord result;
  result.Title = id;
  result.Tags = std::move(tags);
  result.Created = time;
  result.Modified = time;
  result.Body = body;
  // The front matter repeats the values set in the fields above; a change to one has to be made in
  // the other.
  result.Raw =
      fmt::format("---\nid: {}\ntags: [{}]\ncreated: {}\nmodified: {}\n---\n\n{}", id, joined, time, time, body);
  if (zb::Status st = deps_.store->Save(result); !st) {
    std::string_view bare = run.card_id;
    // Taking the prefix off and putting it back in the log puts it there once, whether or not the
    // title had it. The logged id has no blank before the # and no "-2" ending.
    if (bare.starts_with(kSchedulerPrefix)) bare.remove_prefix(kSchedulerPrefix.size());
    ctx->Logger()->Error(kLogResultCardFailed,
                         {"id", fmt::format("{}{}#{}", kSchedulerPrefix, bare, stamp), "error", st.error().Text()});
  }
}

// Writes run fields onto the card as it is stored now. It takes the title's lock itself, and a
// std::mutex cannot be taken twice by one thread, so a caller must not hold it.
zb::Status TimerMonitor::MonitorSaveTimerState(const CardRecord& card, const TimerFields& fields,
                                               bool mark_failed) const {
  // The lock is held from the fresh read to the write: an edit saved in
  // between would otherwise be overwritten by the older copy.
  std::lock_guard lock(deps_.store->LockTitle(card.Title));
  zb::Result<CardRecord> fresh = deps_.store->Get(card.Title);
  // A card deleted since the listing stays deleted: writing the listed copy
  // would bring it back.
  if (!fresh) return zb::Fail(fresh.error());
  CardRecord out = card;
  // Text and data come from the fresh read, the other fields from the listed copy. If the fresh
  // text is empty, the listed text stays.
  if (!fresh->Raw.empty()) {
    out.Raw = std::move(fresh->Raw);
    out.Data = std::move(fresh->Data);
  }
  if (mark_failed) {
    // The status is changed in the text and in the field together, so the two agree when the card
    // is saved.
    out.Raw = workflowgraph::SetCardStatusInRaw(out.Raw, kTimerRunFailed);
    out.Status = std::string(kTimerRunFailed);
  }
  // Has to come after the fresh text is taken over, which would otherwise wipe out the fields just
  // set.
  SetTimerFields(out, fields);
  return deps_.store->SaveLocked(out);
}

// Common end for runs that cannot be followed further. `status` appears only on the result card:
// the run state is set to failed whatever it says, and so is the card's own status line, unlike
// after a bad workflow instance. An empty agent_ref means no agent is known.
zb::Status TimerMonitor::ConvergeRunFailed(const wa::PureContextPtr& ctx, const CardRecord& card,
                                           std::string_view agent_ref, std::string_view status,
                                           std::string_view detail) const {
  CreateResultCard(ctx, status, detail, TimerRunRecord{card.Title, std::string(agent_ref), "", card.Tags});
  return MonitorSaveTimerState(card, {{std::string(kTimerRunStatus), std::string(kTimerRunFailed)}}, true);
}

}  // namespace quillnest::project
