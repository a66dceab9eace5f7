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

ZARVO_RECORD_DEFINE_AS(CompactReq, "compactReq", "agent", ZARVO_FIELD(TurnID, "TurnID", R"(json:"TurnID")"),
                       ZARVO_FIELD(Trigger, "Trigger", R"(json:"Trigger")"));

namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

bool Finished(std::string_view state) {
  return state.empty() || state == domain::kTurnResumedAlias || state == domain::kTurnCompleted ||
         state == domain::kTurnFailed || state == domain::kTurnCancelled || state == domain::kTurnAbandoned;
}

// The end of the compaction turn in its record: failed with `error`'s
// text, else completed, its revision raised by one. Empty for a missing or
// finished turn, or a change the lifecycle refuses (logged). REQUIRES: the
// session lock held.
std::optional<std::pair<domain::Turn, domain::TurnLifecycleEvent>> EndInRecordLocked(
    const wendrel::actor::ContextPtr& ctx, session::AgentSession& session, std::string_view turn_id,
    const zb::Error* error) {
  const auto& turns = std::as_const(session.Record()).Turns().Turns;
  auto it = std::find_if(turns.begin(), turns.end(), [turn_id](const domain::Turn& t) { return t.ID == turn_id; });
  if (it == turns.end() || Finished(it->State)) return std::nullopt;
  domain::TurnLifecycleEvent event;
  event.Kind = std::string(error ? domain::kTurnEventFailed : domain::kTurnEventCompleted);
  event.State = std::string(error ? domain::kTurnFailed : domain::kTurnCompleted);
  if (error) event.Error = error->Text();
  event.TurnID = std::string(turn_id);
  event.Revision = it->Revision + 1;
  event.TurnOrder = it->TurnOrder;
  event.StartedAt = it->StartedAt;
  session::RecordOnlyResult applied = session.ApplyTurnLifecycleEventToRecordLocked(turn_id, event);
  if (applied.error) {
    ctx->Logger()->Warn(kLogFinalizeRejected, {"turn", std::string(turn_id), "error", applied.error->Text()});
    return std::nullopt;
  }
  return std::pair(std::move(applied.turn), std::move(event));
}

// Puts `before` back as the record of its turn. REQUIRES: the session lock.
void RestoreTurnLocked(session::AgentSession& session, const domain::Turn& before) {
  const auto& turns = std::as_const(session.Record()).Turns().Turns;
  auto it = std::find_if(turns.begin(), turns.end(), [&](const domain::Turn& t) { return t.ID == before.ID; });
  if (it != turns.end()) session.Record().MutableTurn(static_cast<std::size_t>(it - turns.begin())) = before;
}

// A copy of the record of `turn_id`, if any. REQUIRES: the session lock.
std::optional<domain::Turn> TurnLocked(session::AgentSession& session, std::string_view turn_id) {
  const auto& turns = std::as_const(session.Record()).Turns().Turns;
  auto it = std::find_if(turns.begin(), turns.end(), [turn_id](const domain::Turn& t) { return t.ID == turn_id; });
  if (it == turns.end()) return std::nullopt;
  return *it;
}

}  // namespace

void FinalizeCompactTurn(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                         std::string_view turn_id, const zb::Error* error) {
  std::optional<std::pair<domain::Turn, domain::TurnLifecycleEvent>> ended;
  {
    std::lock_guard lock(session.Mutex());
    ended = EndInRecordLocked(ctx, session, turn_id, error);
  }
  if (!ended) return;
  (void)ctx->EmitEvent(domain::kTurnEventKind, zs::Any(domain::LifecycleTurnEvent(ended->first, ended->second)));
  session.RefreshSnapshot();
}

zb::Status HandleCompact(const wendrel::actor::ContextPtr& ctx, const RunHost& host, const CompactReq& req) {
  session::AgentSession& session = *host.session;
  if (zb::Status st = CompactAsStep(ctx, host, req.TurnID, req.Trigger, ""); !st) {
    ctx->Logger()->Error(kLogCompactFailed, {"turnID", req.TurnID, "trigger", req.Trigger, "error", st.error().Text()});
    FinalizeCompactTurn(ctx, session, req.TurnID, &st.error());
    session.RefreshSnapshot();
    return st;
  }
  // The turn is told completed only once the store keeps it so; refused,
  // it ends failed saying why.
  std::optional<domain::Turn> before;
  std::optional<std::pair<domain::Turn, domain::TurnLifecycleEvent>> ended;
  {
    std::lock_guard lock(session.Mutex());
    before = TurnLocked(session, req.TurnID);
    ended = EndInRecordLocked(ctx, session, req.TurnID, nullptr);
  }
  zb::Status saved = session.Save(ctx);
  if (!saved && ended && before) {
    const zb::Error failed = TurnNotSaved(saved.error());
    {
      std::lock_guard lock(session.Mutex());
      RestoreTurnLocked(session, *before);
      ended = EndInRecordLocked(ctx, session, req.TurnID, &failed);
    }
    // The store refused already; this save is the one that catches up.
    (void)session.Save(ctx);
  }
  if (ended) {
    (void)ctx->EmitEvent(domain::kTurnEventKind, zs::Any(domain::LifecycleTurnEvent(ended->first, ended->second)));
  }
  session.RefreshSnapshot();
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
  bool user_turn = false;
  bool interrupted = false;  // a step of the turn was cut before its run kept its summaries
  bool kept = false;         // the turn has a compaction the store kept
  {
    std::lock_guard lock(session.Mutex());
    session::SessionRecord& rec = session.Record();
    const std::vector<domain::CompactionEvent>& done = rec.Raw().CompactionEvents;
    kept = std::any_of(done.begin(), done.end(), [turn_id](const domain::CompactionEvent& e) {
      return e.TurnID == turn_id;
    });
    // The compaction a run of this turn kept after its step was opened: the
    // run saves its summaries and its event in one write, so a kill after
    // that write cut only the closing of the step and the turn.
    auto kept_after = [&](std::int64_t seq) -> std::optional<std::size_t> {
      for (std::size_t i = done.size(); i-- > 0;) {
        if (done[i].TurnID == turn_id && done[i].Seq > seq) return i;
      }
      return std::nullopt;
    };
    const std::vector<domain::ContextSegment> layout =
        context::EstimateLayout(texts, rec.Steps(), rec.Raw().SummarySegments, session.Document().calibration.get());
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
        if (zarvo::transport::UnmarshalJSON(block.Text, frame)) {
          frame.ID = s.ID;
          block.Text = zarvo::transport::MarshalJSON(frame).value_or(block.Text);
        }
        domain::Step& step = rec.MutableStep(i);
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
        continue;
      }
      interrupted = true;
      domain::CompactionFrameData frame;
      frame.Type = std::string(kFrameType);
      frame.ID = s.ID;
      frame.Status = std::string(kFrameError);
      frame.Trigger = std::string(trigger);
      frame.BeforeTokens = tokens;
      frame.AfterTokens = tokens;
      frame.ContextWindowSize = window;
      frame.BeforeLayout = layout;
      frame.AfterLayout = layout;
      frame.Error = std::string(kErrInterruptedByRestart);
      domain::ContentBlock block;
      block.Type = std::string(kFrameType);
      block.Text = zarvo::transport::MarshalJSON(frame).value_or(std::string());
      domain::Step& step = rec.MutableStep(i);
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
    }
    user_turn = std::any_of(std::as_const(rec).Turns().Turns.begin(), std::as_const(rec).Turns().Turns.end(),
                            [turn_id](const domain::Turn& t) { return t.ID == turn_id && t.Role == "user"; });
  }
  for (domain::StepEvent& e : events) (void)session.EmitActorStepEvent(ctx, e);
  if (user_turn) {
    if (kept && !interrupted) {
      FinalizeCompactTurn(ctx, session, turn_id, nullptr);
      return;
    }
    const zb::Error cut{std::string(kErrInterruptedByRestart)};
    FinalizeCompactTurn(ctx, session, turn_id, &cut);
  }
}

}  // namespace quillnest::agent::compaction
