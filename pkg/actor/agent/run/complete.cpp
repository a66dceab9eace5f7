// The end of a turn: its record written once from the engine's delta, the
// session's task lists and compaction results brought up to date, and the
// choice of what runs next (messages that came for the finished turn, a
// queued user turn, a goal's end, review hand-off or next turn, or the next
// waiting user turn). A child agent delivers its result to its parent
// instead.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/actor/agent/compaction/rounds.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/children/child_turn.h"
#include "pkg/actor/agent/dispatch/uniform.h"
#include "pkg/actor/agent/run/turn_rules.h"
#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/actor/agent/run/turn_texts.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/slashcmd/slashcmd.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr std::string_view kRoleUser = "user";
constexpr std::string_view kRoleAssistant = "assistant";
constexpr std::string_view kRoleTool = "tool";
constexpr std::string_view kGoalReadyForReview = "ready_for_review";
constexpr std::string_view kCardDone = "done";
constexpr std::string_view kCardPendingReview = "pending_review";
constexpr std::string_view kCardDoing = "doing";

domain::TurnInput InputOf(const domain::Turn& turn) {
  domain::TurnInput in;
  in.Text = turn.UserInput;
  in.Attachments = turn.UserAttachments;
  in.Images = turn.UserImages;
  return in;
}

// A user turn that may be started: not a command turn, whose command
// answered it already.
bool StartableUserTurn(const domain::Turn& turn) {
  return turn.Role == kRoleUser && !IsCommandTurnText(turn.UserInput);
}

bool GoalConfirmed(const std::optional<domain::SessionGoal>& goal) { return goal && goal->Confirmed; }

template <class Texts>
std::string Join(const Texts& texts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& t : texts) {
    if (!first) out.append(sep);
    first = false;
    out.append(t);
  }
  return out;
}

bool WorkflowActive(const domain::RawSession& raw) {
  return raw.ActiveWorkflow && !raw.ActiveWorkflow->MapCardID.empty();
}

}  // namespace

std::string GoalContinueText(int index, std::int32_t count, std::int32_t limit) {
  const int n = static_cast<int>(kGoalContinueTexts.size());
  const std::string_view text = kGoalContinueTexts[static_cast<std::size_t>(((index % n) + n) % n)];
  if (limit <= 0) return std::string(text);
  return fmt::format("{} (turn {} of {})", text, count + 1, limit);
}

std::string SummarizeChildFromSteps(zarvo::base::ListRef<domain::Step> steps) {
  // Collected newest first, block by block from the back, then reversed.
  std::vector<std::string_view> texts;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->Role == kRoleUser) {
      if (!texts.empty()) break;
      continue;
    }
    if (it->Role != kRoleAssistant && it->Role != kRoleTool) continue;
    for (auto b = it->Content.rbegin(); b != it->Content.rend(); ++b) {
      if ((b->Type == "text" || b->Type == "tool_result") && !b->Text.empty()) texts.push_back(b->Text);
    }
  }
  std::reverse(texts.begin(), texts.end());
  return Join(texts, "\n\n");
}

std::vector<domain::Step> TurnStepsFrom(zarvo::base::ListRef<domain::Step> steps, std::size_t start) {
  std::vector<domain::Step> out;
  for (std::size_t i = start; i < steps.size(); ++i) {
    if (!session::IsCompactionStep(steps[i])) out.push_back(steps[i]);
  }
  return out;
}

bool IsCommandTurnText(std::string_view text) {
  const std::optional<slashcmd::ParsedCommand> cmd = slashcmd::Parse(text);
  return cmd && (cmd->Name == "dream" || cmd->Name == "compact" || cmd->Name == "recompact");
}

namespace {

bool Keep(std::optional<zb::Error>& refused, const zb::Status& saved) {
  if (!saved && !refused) refused = saved.error();
  return saved.has_value();
}

// The turn's end, step by step (each takes the session lock itself).

// Finished tasks move to the history; the tasks as they stood before.
std::vector<domain::TurnTask> RetireFinishedTasks(AgentCore& core) { return core.Session().RetireFinishedTasks(); }

// One ledger record per model request.
void AddLedgerRecords(AgentCore& core, const domain::Turn& done) {
  for (const domain::TurnRequestStat& stat : done.RequestStats) {
    domain::SessionRequestRecord r;
    r.ID = stat.ID;
    r.Kind = std::string(kLedgerKindLLM);
    r.Seq = core.Session().AllocSeq();
    r.StartedAt = stat.StartedAt;
    r.CompletedAt = stat.CompletedAt;
    r.TurnID = done.ID;
    r.Usage = stat.Usage;
    core.Storage().AddRequestRecord(std::move(r));
  }
}

// The turn's steps and ledger records are saved before its end is
// published. A store that refuses them fails the turn with the store's
// error: a turn shown completed would be gone at the next start. A turn
// that failed or was cancelled already keeps its own reason.
void SaveTurnOrFail(const wa::ContextPtr& ctx, AgentCore& core, domain::Turn& done) {
  if (done.State == domain::kTurnFailed || done.State == domain::kTurnCancelled) return;
  if (zb::Status saved = core.Storage().SaveMailbox(ctx); !saved) {
    done.State = std::string(domain::kTurnFailed);
    done.Error = fmt::format(fmt::runtime(kFmtTurnNotSaved), saved.error().Text());
  }
}

// The lifecycle event: a completed turn of an active workflow waits.
std::string_view EndEventKind(const domain::Turn& done, bool workflow_active, const wa::LoggerPtr& log) {
  if (done.State == domain::kTurnFailed) return domain::kTurnEventFailed;
  if (done.State == domain::kTurnCancelled) return domain::kTurnEventCancelled;
  if (done.State != domain::kTurnCompleted) log->Warn(kLogUnknownTerminal, {"state", done.State});
  return workflow_active ? domain::kTurnEventWaiting : domain::kTurnEventCompleted;
}

void ClearActiveTurn(AgentCore& core) { core.Session().ClearActiveTurn(); }

// The record, applied with the lifecycle event. An end the store refuses
// fails the turn (and a waiting turn then waits no more).
void WriteTurnRecord(const wa::ContextPtr& ctx, AgentCore& core, domain::Turn& done, std::string_view kind,
                     std::int64_t turn_seq, const std::vector<domain::TurnTask>& tasks_before, bool& waiting,
                     const wa::LoggerPtr& log) {
  const std::optional<domain::TurnContextBudgetPayload> budget = core.Session().Read(
      [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Status().ContextBudget; });
  auto update = [&](domain::Turn& t) {
    t.Role = std::string(kRoleAssistant);
    if (t.Seq == 0) t.Seq = turn_seq;
    t.Usage = session::MergeUsageData(t.Usage, done.Usage);
    t.RequestStats.insert(t.RequestStats.end(), done.RequestStats.begin(), done.RequestStats.end());
    if (!done.Timestamp.empty()) t.Timestamp = done.Timestamp;
    t.Assessment = done.Assessment;
    t.ContextBudget = budget;
    t.FileChanges = session::MergeTurnFileChanges(t.FileChanges, done.FileChanges);
    if (done.Unit) t.Unit = done.Unit;
    if (!tasks_before.empty()) t.Tasks = tasks_before;
  };
  session::TurnLifecycleOptions opts;
  opts.Role = std::string(kRoleAssistant);
  opts.TurnOrder = core.GetActiveTurnOrder();
  opts.StartedAt = done.StartedAt;
  opts.CompletedAt = done.CompletedAt;
  opts.Error = done.Error;
  // An end the store refuses is told as the turn's failure, not as stored.
  if (kind != domain::kTurnEventFailed && kind != domain::kTurnEventCancelled) {
    opts.unsaved_error = [](const zb::Error& cause) { return TurnNotSaved(cause).Text(); };
  }
  if (zb::Result<domain::Turn> applied = core.Session().ApplyTurnLifecycle(ctx, kind, done.ID, update, opts);
      !applied) {
    log->Error(kLogTerminalRejected, {"turn", done.ID, "kind", std::string(kind), "error", applied.error().Text()});
  } else if (applied->State == domain::kTurnFailed && done.State != domain::kTurnFailed) {
    done.State = applied->State;
    done.Error = applied->Error;
    if (waiting) {
      waiting = false;
      ClearActiveTurn(core);
    }
  }
}

// A completed turn counts toward the goal's limit.
void CountGoalTurn(AgentCore& core, const domain::Turn& done) {
  if (done.State == domain::kTurnCompleted) core.Session().CountGoalTurn();
}

// Usage, the head, the compaction results; the head as it was before.
std::int32_t AdvanceHead(AgentCore& core, const domain::AgentTurnCompleteReq& req, const domain::Turn& done,
                         bool waiting) {
  return core.Session().FoldFinishedTurn(req, done.Usage, waiting, compaction::MergeSummarySegments);
}

// Messages that came for the finished turn become user turns, and the first
// of them starts once the store keeps them; whether there were any.
bool PromoteResidualSubmits(const wa::ContextPtr& ctx, AgentCore& core, RunWing& run, const domain::Turn& done,
                            std::optional<zb::Error>& refused, const wa::LoggerPtr& log) {
  const std::vector<domain::PendingSubmit> residual = core.Session().TakeQueuedSubmits(done.ID);
  if (residual.empty()) return false;
  const std::vector<domain::TurnInput> inputs = session::PendingSubmitsToTurnInputs(residual);
  std::optional<std::int32_t> first_index;
  std::optional<domain::TurnInput> first_input;
  for (const domain::TurnInput& in : inputs) {
    session::UserTurn made = session::CreateUserTurn(ctx, core.Session(), in);
    if (first_index) continue;
    first_index = core.Session().Read(
        [&](const session::SessionRecord& rec, const session::DocumentState&) -> std::optional<std::int32_t> {
          std::optional<std::int32_t> index;
          const auto& turns = rec.Turns().Turns;
          for (std::size_t i = 0; i < turns.size(); ++i) {
            if (turns[i].ID == made.id) index = static_cast<std::int32_t>(i);
          }
          return index;
        });
    first_input = InputOf(made.turn);
  }
  if (first_index) {
    core.Session().MoveHeadTo(*first_index);
    // Turns the store does not hold are not run.
    if (!Keep(refused, core.Storage().SaveMailbox(ctx))) {
      core.NotifyWorkspaceStatus(ctx);
      return true;
    }
    const std::string first_id = core.Session().SharedTurns().Turns[static_cast<std::size_t>(*first_index)].ID;
    if (zb::Result<std::string> started = run.StartTurnWithName(ctx, "", *first_input); !started) {
      log->Error(kLogResidualStartFailed, {"error", started.error().Text(), "turn", first_id});
    }
  }
  core.NotifyWorkspaceStatus(ctx);
  log->Info(kLogResidualPromoted, {"turn", done.ID, "groups", static_cast<std::int64_t>(inputs.size())});
  return true;
}

// A user turn queued behind the finished one starts; whether one did. The
// session's goal is read in the same step.
bool StartQueuedUserTurn(const wa::ContextPtr& ctx, AgentCore& core, RunWing& run, std::int32_t previous_head,
                         std::optional<domain::SessionGoal>& goal) {
  auto [queued, goal_now] = core.Session().MoveHeadToQueuedTurn(previous_head, StartableUserTurn);
  goal = std::move(goal_now);
  if (!queued) return false;
  (void)run.StartTurnWithName(ctx, "", InputOf(queued->second));
  core.NotifyWorkspaceStatus(ctx);
  return true;
}

// The finished turn's steps (its compaction steps left out), whether a
// workflow is active, and the turn's sequence number: its first step's, or
// a new one for a turn without steps.
struct TurnSteps {
  std::vector<domain::Step> steps;
  bool workflow_active = false;
  std::int64_t seq = 0;
};

TurnSteps ReadTurnSteps(AgentCore& core) {
  TurnSteps out = core.Session().Read([](const session::SessionRecord& rec, const session::DocumentState&) {
    TurnSteps read;
    const std::size_t start = static_cast<std::size_t>(std::max(rec.Status().StartStepCount, 0));
    read.steps = TurnStepsFrom(rec.Steps(), start);
    read.workflow_active = WorkflowActive(rec.Raw());
    return read;
  });
  out.seq = out.steps.empty() ? core.Session().AllocSeq() : out.steps.front().Seq;
  return out;
}

// ---- A child's result ----

// A summary the child could not make is reported to the oracle as a
// warning, with the child's model unit; the raw text then stands in.
void ReportSummaryFailure(const wa::ContextPtr& ctx, AgentCore& core, RunHost& host, const zb::Error& error) {
  domain::OracleReportDiagnosticReq report;
  report.Severity = "warning";
  report.Source = "explore";
  report.Message = error.Text();
  report.TurnID = core.GetActiveTurnRef();
  const domain::ModelUnit unit = core.Session().LiveUnit();
  report.Unit = domain::ModelUnit{unit.Model, unit.Provider, ""};
  host.ReportChildDiagnostic(ctx, report);
}

// What the child tells its parent: the explore summary of the turn's text
// (a dreamer's text goes as it is), else that text, else the text of the
// whole session's last exchange.
std::string ChildSummary(const wa::ContextPtr& ctx, AgentCore& core, RunHost& host, ChildTurnServices* children,
                         const std::string& child_text) {
  std::string summary;
  if (!child_text.empty() && core.Kind() != kDreamerKind && children != nullptr) {
    zb::Result<std::string> made = children->RunExploreSummary(ctx, child_text);
    if (made) {
      summary = std::move(*made);
    } else {
      ReportSummaryFailure(ctx, core, host, made.error());
    }
  }
  if (summary.empty()) summary = child_text;
  if (summary.empty()) {
    summary = core.Session().Read([](const session::SessionRecord& rec, const session::DocumentState&) {
      return SummarizeChildFromSteps(rec.Steps());
    });
  }
  return summary;
}

void DeliverChildResult(const wa::ContextPtr& ctx, AgentCore& core, RunHost& host, ChildTurnServices* children,
                        const domain::Turn& done, const std::vector<domain::Step>& turn_steps) {
  std::string summary = ChildSummary(ctx, core, host, children, SummarizeChildFromSteps(turn_steps));
  domain::ForkResult result = children != nullptr ? children->Counters() : domain::ForkResult{};
  result.Summary = std::move(summary);
  result.Iterations = static_cast<std::int32_t>(turn_steps.size());
  result.StepsJson.clear();
  result.EntriesJson.clear();
  result.FileChanges = done.FileChanges;
  if (children != nullptr) children->DeliverExploreComplete(ctx, result);
}

// ---- A goal's end ----

// The bound card is done, the goal cleared and its completion told; the
// worktree merges and the next waiting turn starts.
void EndGoal(const wa::ContextPtr& ctx, AgentCore& core, TurnEndServices& turn_end, RunWing& run,
             const domain::SessionGoal& goal, const domain::Turn& done, std::optional<zb::Error>& refused,
             const wa::LoggerPtr& log) {
  if (!goal.BoundTaskCardID.empty()) {
    if (zb::Status st = turn_end.SetCardStatus(ctx, goal.BoundTaskCardID, kCardDone, "", {}); !st) {
      log->Warn(kLogBoundCardDoneFailed, {"error", st.error().Text(), "cardID", goal.BoundTaskCardID});
    }
  }
  // A goal whose end the store refuses stays as stored (its card, done
  // already, stays so): its completion is not told and nothing runs on.
  if (!Keep(refused, turn_end.ClearGoal(ctx))) {
    core.NotifyWorkspaceStatus(ctx);
    return;
  }
  turn_end.EmitGoalCompletedStep(ctx, done.ID, zb::TrimSpace(done.Assessment->Reason));
  core.NotifyWorkspaceStatus(ctx);
  turn_end.AutoMergeWorktree(ctx, done.ID);
  run.MaybeAutoStartTurn(ctx);
}

// ---- The review hand-off ----

// Marks the session's goal ready for review with the turn's outputs; the
// goal as it was before, none when the session has no goal.
std::optional<domain::SessionGoal> MarkReadyForReview(AgentCore& core, const domain::Turn& done) {
  return core.Session().MarkGoalStatus(kGoalReadyForReview, done.Assessment->Outputs);
}

// Puts the goal back as it was, unless something newer changed it since.
void TakeBackReviewMark(AgentCore& core, const std::optional<domain::SessionGoal>& before) {
  core.Session().TakeBackGoalStatus(before, kGoalReadyForReview);
}

// A clean worktree goes to review: the goal is marked, and once the store
// keeps the mark, the bound card waits for review and the changeset is
// frozen.
void HandOffCleanWorktree(const wa::ContextPtr& ctx, AgentCore& core, TurnEndServices& turn_end,
                          const domain::SessionGoal& goal, const domain::Turn& done, std::optional<zb::Error>& refused,
                          const wa::LoggerPtr& log) {
  const std::optional<domain::SessionGoal> before = MarkReadyForReview(core, done);
  // The hand-off to review is told once the store keeps it.
  if (!Keep(refused, core.Storage().SaveMailbox(ctx))) {
    TakeBackReviewMark(core, before);
    core.NotifyWorkspaceStatus(ctx);
    return;
  }
  if (!goal.BoundTaskCardID.empty()) {
    if (zb::Status st = turn_end.SetCardStatus(ctx, goal.BoundTaskCardID, kCardPendingReview, kCardDoing,
                                               done.Assessment->Evidence);
        !st) {
      log->Warn(kLogPendingReviewFailed, {"error", st.error().Text(), "cardID", goal.BoundTaskCardID});
    }
  }
  turn_end.FreezeReviewChangeset(ctx);
  core.TakeSnapshot();
  core.NotifyWorkspaceStatus(ctx);
}

// A worktree that is dirty, or could not be checked, is not handed off: the
// agent is told why in a user turn of its own, which starts when it can.
void AskForCleanWorktree(const wa::ContextPtr& ctx, AgentCore& core, RunWing& run, const WorktreeCheck& check,
                         std::optional<zb::Error>& refused) {
  const std::string text =
      check.error ? fmt::format(fmt::runtime(kFmtReviewUncheckable), check.error->Text())
                  : fmt::format(fmt::runtime(kFmtReviewDirty), check.dirty_files.size(), Join(check.dirty_files, ", "));
  if (Keep(refused, run.EnqueueUserMessage(ctx, text))) run.MaybeAutoStartTurn(ctx);
  core.NotifyWorkspaceStatus(ctx);
}

void HandOffToReview(const wa::ContextPtr& ctx, AgentCore& core, TurnEndServices& turn_end, RunWing& run,
                     const domain::SessionGoal& goal, const domain::Turn& done, std::optional<zb::Error>& refused,
                     const wa::LoggerPtr& log) {
  const WorktreeCheck check = turn_end.CheckWorktreeClean(ctx);
  if (check.clean && !check.error) {
    HandOffCleanWorktree(ctx, core, turn_end, goal, done, refused, log);
  } else {
    AskForCleanWorktree(ctx, core, run, check, refused);
  }
}

// What runs next once the turn has ended on its own agent.
void RunNextAfter(const wa::ContextPtr& ctx, AgentCore& core, RunWing& run, const domain::Turn& done,
                  std::int32_t previous_head, std::optional<zb::Error>& refused) {
  const wa::LoggerPtr log = ctx->Logger();
  Keep(refused, core.Storage().SaveMailbox(ctx));

  // Messages that came for the finished turn, else a user turn queued
  // behind it.
  if (PromoteResidualSubmits(ctx, core, run, done, refused, log)) return;
  std::optional<domain::SessionGoal> goal;
  if (StartQueuedUserTurn(ctx, core, run, previous_head, goal)) return;

  const bool completed = done.State == domain::kTurnCompleted;
  const std::string decision = done.Assessment ? done.Assessment->Decision : std::string();
  if (completed && decision == kDecisionCompleteCandidate && GoalConfirmed(goal)) {
    EndGoal(ctx, core, run.TurnEnd(), run, *goal, done, refused, log);
    return;
  }
  if (completed && decision == kDecisionReadyForReview && GoalConfirmed(goal)) {
    HandOffToReview(ctx, core, run.TurnEnd(), run, *goal, done, refused, log);
    return;
  }
  if (completed && run.StartNextGoalTurn(ctx, &refused)) {
    core.NotifyWorkspaceStatus(ctx);
    return;
  }

  run.MaybeAutoStartTurn(ctx);
  run.Request().RefreshPromptViews(ctx);
  core.NotifyWorkspaceStatus(ctx);
}

}  // namespace

zb::Status RunWing::HandleTurnComplete(const wa::ContextPtr& ctx, const domain::AgentTurnCompleteReq& req) {
  std::optional<zb::Error> refused;
  if (zb::Status st = CompleteTurn(ctx, req, refused); !st) return st;
  if (refused) return zb::Fail(ChangeNotSaved(kPrefixTurnComplete, *refused));
  return {};
}

zb::Status RunWing::CompleteTurn(const wa::ContextPtr& ctx, const domain::AgentTurnCompleteReq& req,
                                 std::optional<zb::Error>& refused) {
  // The snapshot is taken last on every way out.
  struct SnapshotLast {
    AgentCore& core;
    ~SnapshotLast() { core.TakeSnapshot(); }
  } snapshot_last{core_};
  const wa::LoggerPtr log = ctx->Logger();
  // A copy: a turn whose save fails ends failed from here on.
  domain::Turn done = req.Turn;

  // Finished tasks move to the history; the record lists the tasks as
  // they stood before.
  const std::vector<domain::TurnTask> tasks_before = RetireFinishedTasks(core_);

  // Whoever cancelled or replaced the turn wrote its record.
  if (core_.GetActiveTurnRef() != done.ID) return {};

  const TurnSteps turn = ReadTurnSteps(core_);
  AddLedgerRecords(core_, done);
  SaveTurnOrFail(ctx, core_, done);
  const std::string_view kind = EndEventKind(done, turn.workflow_active, log);
  bool waiting = kind == domain::kTurnEventWaiting;
  if (!waiting) ClearActiveTurn(core_);
  log->Info(kLogTurnCompleted, {"turnId", done.ID, "steps", static_cast<std::int64_t>(turn.steps.size()), "usage",
                                done.Usage.has_value()});
  WriteTurnRecord(ctx, core_, done, kind, turn.seq, tasks_before, waiting, log);
  CountGoalTurn(core_, done);
  const std::int32_t previous_head = AdvanceHead(core_, req, done, waiting);

  // A child hands its result to its parent and ends.
  // (A child built without a spawn configuration names its parent by id.)
  if (core_.Child() && (host_.HasChildParent() || !core_.ParentAgentID().empty())) {
    DeliverChildResult(ctx, core_, host_, children_, done, turn.steps);
    return {};
  }
  RunNextAfter(ctx, core_, *this, done, previous_head, refused);
  return {};
}

void RunWing::MaybeAutoStartTurn(const wa::ContextPtr& ctx) {
  if (dreams_.MemorySleeping()) return;
  if (!core_.GetActiveTurnRef().empty()) return;
  if (const std::optional<domain::Turn> next =
          core_.Session().MoveHeadToNextStartable(StartableUserTurn, kGoalReadyForReview)) {
    (void)StartTurnWithName(ctx, "", InputOf(*next));
  }
}

bool RunWing::StartNextGoalTurn(const wa::ContextPtr& ctx, std::optional<zb::Error>* refused) {
  const std::optional<std::pair<std::int32_t, std::int32_t>> progress =
      core_.Session().Read([](const session::SessionRecord& rec,
                              const session::DocumentState&) -> std::optional<std::pair<std::int32_t, std::int32_t>> {
        const domain::RawSession& raw = rec.Raw();
        if (!GoalConfirmed(raw.Goal) || raw.Goal->MaxTurns <= 0 || raw.Goal->TurnCount >= raw.Goal->MaxTurns ||
            WorkflowActive(raw)) {
          return std::nullopt;
        }
        return std::pair{raw.Goal->TurnCount, raw.Goal->MaxTurns};
      });
  if (!progress) return false;
  const auto [count, limit] = *progress;
  // A waiting turn (a workflow's) is still the active one.
  if (!core_.GetActiveTurnRef().empty()) return false;
  const int n = static_cast<int>(kGoalContinueTexts.size());
  const int row = std::min(n - 1, static_cast<int>(dispatch::SystemUniform01()() * n));
  domain::TurnInput in;
  in.Text = GoalContinueText(row, count, limit);
  in.Meta = std::string(kGoalSender);
  zb::Result<session::UserTurn> made = MakeKeptUserTurn(ctx, in, true);
  if (!made) {
    if (refused && !*refused) *refused = made.error();
    return false;
  }
  const wa::LoggerPtr log = ctx->Logger();
  if (zb::Result<std::string> started = StartTurnWithName(ctx, "", InputOf(made->turn)); !started) {
    log->Error(kLogGoalTurnFailed, {"turn", made->id, "error", started.error().Text()});
    return false;
  }
  log->Info(kLogGoalTurnStarting, {"turnCount", std::int64_t{count}, "maxTurns", std::int64_t{limit}});
  return true;
}

zb::Status RunWing::EnqueueUserMessage(const wa::ContextPtr& ctx, std::string_view text) {
  domain::TurnInput in;
  in.Text = std::string(text);
  in.Meta = std::string(kGoalSender);
  zb::Result<session::UserTurn> made = MakeKeptUserTurn(ctx, in, false);
  if (!made) return zb::Fail(made.error());
  return {};
}

zb::Result<session::UserTurn> RunWing::MakeKeptUserTurn(const wa::ContextPtr& ctx, const domain::TurnInput& input,
                                                        bool head) {
  const session::HeadUserTurn made = session::MakeUserTurnAtHead(core_.Session(), input, head);
  if (zb::Status saved = core_.Storage().SaveMailbox(ctx); !saved) {
    session::WithdrawUserTurnAtHead(core_.Session(), made);
    core_.Storage().TakeBackSteps({made.made.step});
    return zb::Fail(saved.error());
  }
  session::AnnounceUserTurn(ctx, core_.Session(), made.made);
  return made.made;
}

}  // namespace quillnest::agent
