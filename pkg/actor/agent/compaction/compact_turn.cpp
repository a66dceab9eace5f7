// The compaction turn's end and the closing of an interrupted run.
#include "pkg/actor/agent/compaction/compact_turn.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/actor/agent/compaction/run.h"
#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/actor/agent/session/step_rebuild.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/actor/logger.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::compaction {

// Ends a compaction turn for a run that returned, a run that failed and a run cut off by a
// restart, all working on the one session record. HandleCompact runs the compaction first and then
// settles the turn, while CloseInterruptedCompaction judges from the steps and compaction events
// already in memory. Both reach EndInRecord, which changes the turn in the record and logs a
// refusal. The turn event and the snapshot come after that change, so a listener hears of a state
// the record already holds.
ZARVO_RECORD_DEFINE_AS(CompactReq, "compactReq", "agent", ZARVO_FIELD(TurnID, "TurnID", R"(json:"TurnID")"),
                       ZARVO_FIELD(Trigger, "Trigger", R"(json:"Trigger")"));

namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// The end of the compaction turn in its record (see
// AgentSession::EndTurnInRecord), a refusal of the lifecycle logged.
session::AgentSession::RecordTurnEnd EndInRecord(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                                                 std::string_view turn_id, const zb::Error* error,
                                                 const domain::Turn* restore = nullptr) {
  session::AgentSession::RecordTurnEnd end = session.EndTurnInRecord(turn_id, error, restore);
  if (end.refused) {
    ctx->Logger()->Warn(kLogFinalizeRejected, {"turn", std::string(turn_id), "error", end.refused->Text()});
  }
  return end;
}

}  // namespace

// Publishes the turn and lifecycle event that EndInRecord hands back instead of reading the record
// again. It makes no Save call of its own. HandleCompact's completion path does not use it,
// because there the save has to come between the change and the event.
void FinalizeCompactTurn(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                         std::string_view turn_id, const zb::Error* error) {
  const std::optional<std::pair<domain::Turn, domain::TurnLifecycleEvent>> ended =
      EndInRecord(ctx, session, turn_id, error).ended;
  // Empty for a missing or already finished turn, such as one cancelled meanwhile, so a second
  // call for the same turn publishes nothing.
  if (!ended) return;
  (void)ctx->EmitEvent(domain::kTurnEventKind, zs::Any(domain::LifecycleTurnEvent(ended->first, ended->second)));
  session.RefreshSnapshot();
}

zb::Status HandleCompact(const wendrel::actor::ContextPtr& ctx, const RunHost& host, const CompactReq& req) {
  session::AgentSession& session = *host.session;
  if (zb::Status st = CompactAsStep(ctx, host, req.TurnID, req.Trigger, ""); !st) {
    ctx->Logger()->Error(kLogCompactFailed, {"turnID", req.TurnID, "trigger", req.Trigger, "error", st.error().Text()});
    FinalizeCompactTurn(ctx, session, req.TurnID, &st.error());
    // FinalizeCompactTurn returns before its own snapshot when the turn had already finished; this
    // call covers that case.
    session.RefreshSnapshot();
    return st;
  }
  // The turn is told completed only once the store keeps it so; refused,
  // it ends failed saying why.
  session::AgentSession::RecordTurnEnd end = EndInRecord(ctx, session, req.TurnID, nullptr);
  // `before` is the turn as it stood ahead of the completion and is needed if the save fails;
  // `ended` may be replaced below by the failed ending.
  const std::optional<domain::Turn> before = std::move(end.before);
  std::optional<std::pair<domain::Turn, domain::TurnLifecycleEvent>> ended = std::move(end.ended);
  zb::Status saved = session.Save(ctx);
  // Without an ended turn there is no completion to take back, so a cancelled turn stays
  // cancelled; the save error is still logged and returned below.
  if (!saved && ended && before) {
    const zb::Error failed = TurnNotSaved(saved.error());
    // The completion already stands in memory and a finished turn is otherwise left alone, so the
    // earlier turn is passed as `restore`. `ended` now carries the failure, and the one emit below
    // tells that instead of the completion.
    ended = EndInRecord(ctx, session, req.TurnID, &failed, &*before).ended;
    // The store refused already; this save is the one that catches up.
    (void)session.Save(ctx);
  }
  if (ended) {
    (void)ctx->EmitEvent(domain::kTurnEventKind, zs::Any(domain::LifecycleTurnEvent(ended->first, ended->second)));
  }
  session.RefreshSnapshot();
  // `saved` still holds the first save's result, so the caller gets the error even when the second
  // save went through.
  if (!saved) {
    ctx->Logger()->Error(kLogCompactFailed,
                         {"turnID", req.TurnID, "trigger", req.Trigger, "error", saved.error().Text()});
    return zb::Fail(TurnNotSaved(saved.error()));
  }
  return {};
}

void CloseInterruptedCompaction(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                                const context::LayoutTexts& texts, std::string_view turn_id, std::string_view trigger) {
  std::vector<domain::StepEvent> events;
  // These flags and `events` are filled inside the rewrite callback and read once RewriteSteps has
  // returned.
  bool user_turn = false;
  bool interrupted = false;  // a step of the turn was cut before its run kept its summaries
  bool kept = false;         // the turn has a compaction the store kept
  // The open steps are found and closed in one lock take.
  session.RewriteSteps([&](const session::SessionRecord& rec, const session::DocumentState& doc) {
    session::AgentSession::StepReplacements closing;
    const std::vector<domain::CompactionEvent>& done = rec.Raw().CompactionEvents;
    // Counts an event of the turn whatever its Seq, so a turn with no open step left can still
    // complete below.
    kept = std::any_of(done.begin(), done.end(),
                       [turn_id](const domain::CompactionEvent& e) { return e.TurnID == turn_id; });
    // The compaction a run of this turn kept after its step was opened: the
    // run saves its summaries and its event in one write, so a kill after
    // that write cut only the closing of the step and the turn.
    auto kept_after = [&](std::int64_t seq) -> std::optional<std::size_t> {
      // Searches from the newest event back. With a kept event at Seq 9, a step at Seq 5 gets that
      // event's index, while a step at Seq 12 gets nothing and counts as interrupted.
      for (std::size_t i = done.size(); i-- > 0;) {
        if (done[i].TurnID == turn_id && done[i].Seq > seq) return i;
      }
      return std::nullopt;
    };
    const std::vector<domain::ContextSegment> layout =
        context::EstimateLayout(texts, rec.Steps(), rec.Raw().SummarySegments, doc.calibration.get());
    const std::int32_t tokens = context::LayoutTokens(layout);
    std::int32_t window = kFrameFallbackWindow;
    if (rec.Status().ContextBudget && rec.Status().ContextBudget->ContextWindowSize > 0) {
      window = rec.Status().ContextBudget->ContextWindowSize;
    }
    for (std::size_t i = 0; i < rec.Steps().size(); ++i) {
      const domain::Step& s = rec.Steps()[i];
      if (s.TurnID != turn_id || s.Closed || !session::IsCompactionStep(s)) continue;
      if (const std::optional<std::size_t> index = kept_after(s.Seq)) {
        // Shown as the completed compaction it is, under this step's id.
        const domain::Step shown = session::BuildCompactionStep(rec.Raw(), *index, s.Timestamp);
        domain::ContentBlock block = shown.Content.front();
        domain::CompactionFrameData frame;
        // If the frame cannot be parsed or written back, the block keeps the text
        // BuildCompactionStep gave it.
        if (zarvo::transport::UnmarshalJSON(block.Text, frame)) {
          frame.ID = s.ID;
          block.Text = zarvo::transport::MarshalJSON(frame).value_or(block.Text);
        }
        domain::Step step = s;
        step.Content.push_back(block);
        step.Closed = true;
        domain::StepEvent appended;
        appended.Kind = "block.appended";
        appended.StepID = step.ID;
        appended.TurnID = step.TurnID;
        appended.Block = block;
        events.push_back(std::move(appended));
        domain::StepEvent closed;
        closed.Kind = "step.closed";
        closed.StepID = step.ID;
        closed.TurnID = step.TurnID;
        events.push_back(std::move(closed));
        // The step is moved last because both events above read its ids; `i` is its place in
        // rec.Steps() and tells which step to replace.
        closing.emplace_back(i, std::move(step));
        continue;
      }
      // One cut step is enough to fail the turn, even when another was closed as completed.
      interrupted = true;
      domain::CompactionFrameData frame;
      frame.Type = std::string(kFrameType);
      frame.ID = s.ID;
      frame.Status = std::string(kFrameError);
      frame.Trigger = std::string(trigger);
      // Before and after carry the same estimate, since no compaction was kept after this step
      // opened.
      frame.BeforeTokens = tokens;
      frame.AfterTokens = tokens;
      frame.ContextWindowSize = window;
      frame.BeforeLayout = layout;
      frame.AfterLayout = layout;
      frame.Error = std::string(kErrInterruptedByRestart);
      domain::ContentBlock block;
      block.Type = std::string(kFrameType);
      block.Text = zarvo::transport::MarshalJSON(frame).value_or(std::string());
      domain::Step step = s;
      step.Content.push_back(block);
      step.Error = std::string(kErrInterruptedByRestart);
      step.Closed = true;
      domain::StepEvent appended;
      appended.Kind = "block.appended";
      appended.StepID = step.ID;
      appended.TurnID = step.TurnID;
      appended.Block = block;
      events.push_back(std::move(appended));
      domain::StepEvent closed;
      closed.Kind = "step.closed";
      closed.StepID = step.ID;
      closed.TurnID = step.TurnID;
      closed.Error = std::string(kErrInterruptedByRestart);
      events.push_back(std::move(closed));
      closing.emplace_back(i, std::move(step));
    }
    user_turn = std::any_of(rec.Turns().Turns.begin(), rec.Turns().Turns.end(),
                            [turn_id](const domain::Turn& t) { return t.ID == turn_id && t.Role == "user"; });
    return closing;
  });
  // Sent once the rewrite is over, in the order gathered, so a step's appended block is told
  // before its closing.
  for (domain::StepEvent& e : events) (void)session.EmitActorStepEvent(ctx, e);
  if (user_turn) {
    // A kept compaction completes the turn if no step was cut after it. With neither a kept
    // compaction nor an open step, the turn still fails.
    if (kept && !interrupted) {
      FinalizeCompactTurn(ctx, session, turn_id, nullptr);
      return;
    }
    const zb::Error cut{std::string(kErrInterruptedByRestart)};
    FinalizeCompactTurn(ctx, session, turn_id, &cut);
  }
}

}  // namespace quillnest::agent::compaction
