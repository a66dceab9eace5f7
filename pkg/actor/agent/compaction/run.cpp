// The compaction run: lock, model target, window and target, the rounds
// with their frames, and what a completed or failed run leaves behind.
#include "pkg/actor/agent/compaction/run.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "pkg/actor/agent/compaction/compact_turn.h"
#include "pkg/actor/agent/compaction/lock.h"
#include "pkg/actor/agent/compaction/storage_discard.h"
#include "pkg/actor/agent/context/compaction_configure.h"
#include "pkg/actor/agent/context/compaction_policy.h"
#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/context/split_rules.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/diagnostics.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/actor/logger.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::compaction {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kFmtSummarizeFailed = "round {} summarize failed: {}";
constexpr std::string_view kFmtMergeFailed = "round {} summary merge failed: {}";

// Releases the lock of the run's turn however the run ends: by Release,
// which answers the store's refusal, or on the way out of a run that threw.
class LockRelease {
 public:
  // Built after the lock was taken. It keeps references to the context and the session, which must
  // outlive it, but its own copy of the turn id.
  LockRelease(const wa::ContextPtr& ctx, session::AgentSession& session, std::string_view turn_id)
      : ctx_(ctx), session_(session), turn_id_(turn_id) {}
  // Nobody can receive a status here, so a refusal is dropped. Code that needs the answer has to
  // call Release first.
  ~LockRelease() {
    if (!released_) (void)ReleaseCompactionLock(ctx_, session_, turn_id_);
  }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

  // The flag is set before the call, so the destructor does not release a second time when the
  // store refuses or the call throws.
  zb::Status Release() {
    released_ = true;
    return ReleaseCompactionLock(ctx_, session_, turn_id_);
  }

 private:
  const wa::ContextPtr& ctx_;
  session::AgentSession& session_;
  std::string turn_id_;
  bool released_ = false;
};

// The summary slot's candidates, behind the policy's summary unit when it
// names a model.
domain::ModelSlot SummaryCandidates(const domain::CompactionPolicy& policy, const domain::ModelSlot& summary) {
  // Works on a copy, so the host's slot stays as it is. With slot candidates [A, B] and a policy
  // unit P the result is [P, A, B]; a policy unit with an empty model name leaves [A, B].
  domain::ModelSlot slot = summary;
  if (policy.SummaryUnit && !policy.SummaryUnit->Model.empty()) {
    domain::ModelRef ref;
    ref.Kind = "unit";
    ref.Unit = *policy.SummaryUnit;
    slot.Candidates.insert(slot.Candidates.begin(), std::move(ref));
  }
  return slot;
}

// Turns the run's records into the form a frame carries. Frame passes the whole list, so a later
// frame repeats the earlier rounds and can be read without them.
std::vector<domain::CompactionRoundData> RoundData(const std::vector<domain::CompactionRoundRecord>& records) {
  std::vector<domain::CompactionRoundData> out;
  out.reserve(records.size());
  for (const domain::CompactionRoundRecord& r : records) {
    domain::CompactionRoundData d;
    d.CompactedRanges = r.CompactedRanges;
    d.AfterLayout = r.AfterLayout;
    d.SourceStartIndex = r.SourceStartIndex;
    d.SourceEndIndex = r.SourceEndIndex;
    d.Level = r.Level;
    d.Round = r.Round;
    d.CompactedMessageCount = r.CompactedMessageCount;
    out.push_back(std::move(d));
  }
  return out;
}

// The result of the emit is dropped: a budget event that does not get out does not stop the run.
// Both callers publish just when the session handed them a copy of the budget.
void PublishBudget(const wa::ContextPtr& ctx, std::string_view turn_id,
                   const domain::TurnContextBudgetPayload& budget) {
  domain::TurnEvent e;
  e.Kind = std::string(domain::kTurnEventContextBudget);
  e.TurnID = std::string(turn_id);
  e.ContextBudget = budget;
  (void)ctx->EmitEvent(domain::kTurnEventKind, zs::Any(std::move(e)));
}

// The state one run carries from its start to its end.
class Run {
 public:
  // Keeps references to the context and the host, so both must outlive the run, and reads through
  // host.session, which must not be null. The turn id and the trigger are copied.
  Run(const wa::ContextPtr& ctx, const RunHost& host, std::string_view turn_id, std::string_view trigger)
      : ctx_(ctx), host_(host), session_(*host.session), turn_id_(turn_id), trigger_(trigger) {}

  // Takes the run from model target to storage clean-up and expects the compaction lock to be
  // held. A missing target returns before a step is opened or a frame sent. Failed rounds and a
  // refused save go through Fail, which closes the step. A refused discard comes after the
  // completed frame and is returned as the run's error.
  zb::Status Execute(std::string_view given_step_id) {
    const domain::AgentKindConfig kind = host_.port->KindConfig();
    const domain::CompactionPolicy policy = context::SessionCompactionPolicy(session_, kind).policy;
    const std::int32_t recent_window = context::RecentWindowOf(policy);

    // The summary candidates are tried first, the primary slot when they give no target. The
    // second answer replaces the first, so the error reported is that of the primary slot.
    zb::Result<ModelTarget> target = host_.port->ResolveTarget(SummaryCandidates(policy, host_.summary_slot));
    if (!target) target = host_.port->ResolveTarget(host_.primary_slot);
    if (!target) {
      return zb::Fail(zb::Error::Wrap(fmt::format("compaction: no model target available: {}", target.error().Text()),
                                      target.error()));
    }
    unit_ = target->unit;

    const std::int32_t window = ContextWindow();
    const std::int32_t token_target = context::TokenTarget(policy, window);
    // Has to come before the first frame, because FrameWindow takes the window from the live
    // budget that this may change.
    AdoptWindow(window, token_target);

    texts_ = host_.port->Layout();
    // Steps, summaries and calibration are taken in one Read so that they belong to the same state
    // of the session.
    session_.Read([&](const session::SessionRecord& rec, const session::DocumentState& doc) {
      steps_ = rec.PublishSteps();
      segments_ = rec.Raw().SummarySegments;
      calibration_ = doc.calibration;
    });
    // Kept unchanged through the rounds, to put the session back if the final save is refused.
    segments_before_ = segments_;
    // Must be filled before BeforeTokens, which falls back on this estimate when there is neither
    // a probe count nor a budget estimate.
    before_layout_ = Layout();
    before_tokens_ = BeforeTokens();

    // Goes into each frame of the run as its ID, which ties the running, completed and error
    // frames together.
    run_id_ = ctx_->NewID().String();
    // Without a given id the run derives one and announces the step as opened. With a given id no
    // opened event is sent; the frames are appended to that step.
    if (given_step_id.empty()) {
      step_id_ = session_.Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
        return DefaultCompactionStepID(rec, turn_id_);
      });
      domain::StepEvent opened;
      opened.Kind = std::string(domain::kStepOpened);
      opened.StepID = step_id_;
      opened.TurnID = turn_id_;
      opened.StepType = "text";
      opened.Role = "assistant";
      (void)session_.EmitActorStepEvent(ctx_, opened);
    } else {
      step_id_ = std::string(given_step_id);
    }
    // Holds for the whole loop, since steps_ does not change during the run.
    const std::int32_t protected_tail = context::ComputeProtectedTail(steps_);

    RoundContext rc;
    rc.ctx = ctx_;
    rc.aggregator = target->aggregator;
    rc.session_id = "compaction-" + host_.agent_id;
    rc.summary_limit = context::SummaryLimitOf(policy);
    rc.unit = unit_;
    rc.turn_id = turn_id_;
    rc.clock = host_.clock;
    rc.steps = steps_;
    // The rounds write to the run's own copy, not to the session. StoreSegments carries the list
    // over after a round that succeeded.
    rc.segments = &segments_;
    rc.layout = [this] { return Layout(); };
    // Goes through the port instead of the RoundContext default, so the host decides how the
    // summarizer is called.
    rc.summarize = [port = host_.port](const std::shared_ptr<wa::PureContext>& ctx, const wa::RefPtr& aggregator,
                                       const SummarizeRequest& request) {
      return port->Summarize(ctx, aggregator, request);
    };

    // Nothing has changed yet, so the after values of this first frame equal the before values.
    Emit(Frame(kFrameRunning, before_tokens_, before_layout_));

    // Round 1 summarizes old steps outside the policy's recent window. Later rounds first merge
    // summaries at the lowest level that has a run. Without one, rounds 2 and 3 pass, and from
    // round 4 on steps are summarized with a recent window of 0, so the recent steps are given up
    // last.
    for (int round = 1; round <= kMaxRounds; ++round) {
      bool merge = false;
      zb::Status st;
      if (round == 1) {
        const std::int32_t chunk = context::ComputeChunkSplitIdx(steps_, segments_, recent_window, protected_tail);
        // Goes on instead of stopping, because existing summaries may still be mergeable when no
        // step chunk is left.
        if (chunk == -1) continue;
        st = CompactStepsToSummary(rc, chunk, counter_, records_);
      } else {
        // Looked up anew each time because a merge can create the next run: two neighbouring
        // level-1 summaries become one of level 2, which may now touch another of level 2.
        const std::int32_t level = context::FindLowestMergeableSummaryLevel(segments_);
        if (level > 0) {
          merge = true;
          st = MergeSummaryLevel(rc, level, counter_, records_);
        } else if (round <= 3) {
          // Skips the store, the frame and the target check below, as nothing changed. The lookup
          // finds nothing in round 3 either, so the loop gets to round 4.
          continue;
        } else {
          const std::int32_t chunk = context::ComputeChunkSplitIdx(steps_, segments_, 0, protected_tail);
          // With no merge and no chunk left, further rounds would see the same lists, so the loop
          // ends.
          if (chunk == -1) break;
          st = CompactStepsToSummary(rc, chunk, counter_, records_);
        }
      }
      if (!st) {
        // The number in the message is the loop's round, skipped ones included, so it can be
        // higher than the Round in the records, which comes from counter_. The format is picked at
        // run time, hence fmt::runtime.
        const std::string message =
            fmt::format(fmt::runtime(merge ? kFmtMergeFailed : kFmtSummarizeFailed), round, st.error().Text());
        Fail(message);
        // The caller gets the round's own error, while the frame and the diagnostic carry the
        // message with the round number.
        return st;
      }
      // Comes before the count: the probe is given just the turn id, so it cannot know of
      // summaries that exist only in the run's copy.
      StoreSegments();
      std::vector<domain::ContextSegment> layout = Layout();
      // Measured before the next line moves `layout` into the frame.
      const std::int32_t progress = Measure(layout);
      Emit(Frame(kFrameRunning, progress, std::move(layout)));
      TrackEstimate(progress);
      // Strictly below: with a target of 1000, a count of 1000 goes on and 999 stops. The test
      // comes after a round has run, so a session already below the target still gets round 1 when
      // there is a chunk for it.
      if (Measure() < token_target) break;
    }

    // Also reached when no round found work. The run is then recorded with an empty round list and
    // unchanged summaries.
    std::vector<domain::ContextSegment> after_layout = Layout();
    const std::int32_t after_tokens = Measure(after_layout);

    // One number for the compaction event, the request record and the stored step. It is also what
    // TakeBackCompaction is given to identify the event.
    const std::int64_t seq = session_.AllocSeq();
    const std::string created_at = session_.Now();
    domain::CompactionEvent event;
    event.TurnID = turn_id_;
    event.Trigger = trigger_;
    event.BeforeTokens = before_tokens_;
    event.AfterTokens = after_tokens;
    event.Unit = unit_;
    event.Level = counter_;
    event.Rounds = records_;
    event.CreatedAt = created_at;
    event.Seq = seq;
    event.ContextWindowSize = window;
    session_.AddCompactionEvent(std::move(event));
    // The summaries and the event are one write: refused, both are taken
    // back and the run fails, so the history is not left half compacted and
    // nothing claims it was compacted.
    if (zb::Status saved = session_.Save(ctx_); !saved) {
      (void)session_.TakeBackCompaction(seq, turn_id_, segments_before_);
      // The run's copy goes back too, because Fail estimates its frame over segments_ and would
      // otherwise show a layout that was just taken back.
      segments_ = segments_before_;
      zb::Error failed = TurnNotSaved(saved.error());
      Fail(failed.Text());
      return zb::Fail(std::move(failed));
    }
    // Sent after the save has succeeded, so a refused write is not announced as completed.
    Emit(Frame(kFrameCompleted, after_tokens, after_layout));
    domain::SessionRequestRecord record;
    record.ID = fmt::format("compaction-{}-{}", turn_id_, seq);
    record.Kind = std::string(kRequestKindCompaction);
    record.Seq = seq;
    record.StartedAt = created_at;
    record.CompletedAt = created_at;
    record.TurnID = turn_id_;
    host_.storage->AddRequestRecord(std::move(record));
    // Hands over the collected frames and leaves blocks_ moved from, so no frame may be emitted
    // after this.
    PersistCompactionStep(ctx_, session_, step_id_, turn_id_, seq, std::move(blocks_));

    zb::Result<int> discarded = MaybeDiscardForStorage(ctx_, session_, *host_.storage, kind);
    if (!discarded) return zb::Fail(TurnNotSaved(discarded.error()));
    // Reached just by a run that has been saved and whose storage check passed.
    host_.port->ForceDream(turn_id_);
    return {};
  }

 private:
  // The window of the live unit as its aggregator tells it, else the live
  // budget's, else the fallback.
  std::int32_t ContextWindow() {
    // This is the unit of the live turn, not the summarizer's unit_: the window to fit is that of
    // the conversation. With a model set but UnitWindow answering 0, a budget window of 128000 is
    // used; with no budget either, the fallback.
    domain::ModelUnit live;
    std::int32_t budget_window = 0;
    session_.Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
      const session::LiveTurnStatus& st = rec.Status();
      live = st.Unit;
      if (st.ContextBudget) budget_window = st.ContextBudget->ContextWindowSize;
    });
    if (!live.Model.empty()) {
      if (const std::int32_t w = host_.port->UnitWindow(live); w > 0) return w;
    }
    return budget_window > 0 ? budget_window : kFrameFallbackWindow;
  }

  // A live budget on another window takes the run's window and target.
  void AdoptWindow(std::int32_t window, std::int32_t token_target) {
    // No copy back means there is nothing to publish.
    const std::optional<domain::TurnContextBudgetPayload> copy = session_.AdoptBudgetWindow(window, token_target);
    if (copy) PublishBudget(ctx_, turn_id_, *copy);
  }

  // The live budget's window when it has one, else the fallback; read anew
  // for every frame.
  std::int32_t FrameWindow() const {
    // Unlike ContextWindow this does not ask the port, so a frame costs no window lookup there.
    const std::optional<domain::TurnContextBudgetPayload> budget = session_.LiveBudget();
    return budget && budget->ContextWindowSize > 0 ? budget->ContextWindowSize : kFrameFallbackWindow;
  }

  // The estimate changes only with the summaries (the run's steps and texts
  // are fixed), so it is kept until they change: the rounds and frames ask
  // for it several times over an unchanged list.
  std::vector<domain::ContextSegment> Layout() {
    // Compares contents because the rounds change segments_ through a pointer and tell nobody. The
    // flag covers the first call: an empty list equals the still empty layout_segments_, and
    // without the flag the unfilled estimate would be returned.
    if (!layout_valid_ || !SameSegments(segments_, layout_segments_)) {
      layout_ = context::EstimateLayout(texts_, steps_, segments_, calibration_.get());
      layout_segments_ = segments_;
      layout_valid_ = true;
    }
    // Returns a copy, so callers can move it into a frame without emptying the cache.
    return layout_;
  }

  // Order matters, and just these four fields are compared. If the estimate comes to depend on
  // another field of a summary, that field has to be added here or Layout returns an outdated
  // result.
  static bool SameSegments(const std::vector<domain::SummarySegment>& a, const std::vector<domain::SummarySegment>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].SourceStartIndex != b[i].SourceStartIndex || a[i].SourceEndIndex != b[i].SourceEndIndex ||
          a[i].Level != b[i].Level || a[i].Text != b[i].Text) {
        return false;
      }
    }
    return true;
  }

  // Zero stands for "no count": no probe, a failed one, or a count that is not positive. The
  // Measure overloads then use the estimate.
  std::int32_t Probe() const {
    std::optional<zb::Result<std::int64_t>> n = host_.port->ProbeTokens(turn_id_);
    if (!n) return 0;
    return *n && **n > 0 ? static_cast<std::int32_t>(**n) : 0;
  }

  // The probe's count, else the estimate of `layout`.
  std::int32_t Measure(const std::vector<domain::ContextSegment>& layout) const {
    const std::int32_t n = Probe();
    return n > 0 ? n : context::LayoutTokens(layout);
  }
  // Calls Layout just when the probe gives no count, so the estimate is not built for nothing.
  std::int32_t Measure() {
    const std::int32_t n = Probe();
    return n > 0 ? n : context::LayoutTokens(Layout());
  }

  // Tries the probe, then the live budget's estimate, then the layout. If the probe fails, the
  // budget holds 0 and the layout comes to 105, the answer is 105. Asks the port directly instead
  // of through Probe so that a failure is logged at the start of the run; later failures stay
  // silent.
  std::int32_t BeforeTokens() {
    std::int32_t tokens = 0;
    if (std::optional<zb::Result<std::int64_t>> probed = host_.port->ProbeTokens(turn_id_)) {
      const zb::Result<std::int64_t>& n = *probed;
      if (!n) {
        ctx_->Logger()->Warn(kLogBeforeProbeFailed, {"turnID", turn_id_, "error", n.error().Text()});
      } else {
        tokens = static_cast<std::int32_t>(*n);
      }
    }
    if (tokens >= 1) return tokens;
    const std::optional<domain::TurnContextBudgetPayload> budget = session_.LiveBudget();
    const std::int32_t estimated = budget && budget->EstimatedTokens > 0 ? budget->EstimatedTokens : 0;
    return estimated > 0 ? estimated : context::LayoutTokens(before_layout_);
  }

  void TrackEstimate(std::int32_t tokens) {
    // A count of 0 says nothing about the context, so the estimate in the budget is left alone.
    if (tokens <= 0) return;
    const std::optional<domain::TurnContextBudgetPayload> copy = session_.NoteEstimateInBudget(tokens);
    if (copy) PublishBudget(ctx_, turn_id_, *copy);
  }

  // The summaries as the rounds left them, into the session.
  void StoreSegments() { session_.SetSummaries(segments_); }

  // The before values are those of the run's start, while window and rounds are taken at the
  // moment of the call. The caller measures first and then hands over the layout.
  domain::CompactionFrameData Frame(std::string_view status, std::int32_t after_tokens,
                                    std::vector<domain::ContextSegment> after_layout) const {
    domain::CompactionFrameData f;
    f.Type = std::string(kFrameType);
    f.ID = run_id_;
    f.Status = std::string(status);
    f.Trigger = trigger_;
    f.BeforeTokens = before_tokens_;
    f.AfterTokens = after_tokens;
    f.ContextWindowSize = FrameWindow();
    f.BeforeLayout = before_layout_;
    f.AfterLayout = std::move(after_layout);
    f.Rounds = RoundData(records_);
    f.Unit = unit_;
    return f;
  }

  // Also adds the frame to blocks_, so the step stored at the end holds the frames in the order
  // they were sent.
  void Emit(const domain::CompactionFrameData& frame) {
    EmitCompactionFrame(ctx_, session_, step_id_, turn_id_, blocks_, frame);
  }

  // The failure path: an "error" frame, the step error, the closed step and
  // the diagnostic. Summaries stored by earlier rounds stay.
  void Fail(const std::string& message) {
    // Estimated over the summaries as they stand now, so the error frame shows what earlier rounds
    // achieved, or the restored list after a refused save.
    std::vector<domain::ContextSegment> layout = Layout();
    const std::int32_t tokens = Measure(layout);
    domain::CompactionFrameData frame = Frame(kFrameError, tokens, std::move(layout));
    frame.Error = message;
    Emit(frame);
    domain::StepEvent error;
    error.Kind = std::string(domain::kStepError);
    error.StepID = step_id_;
    error.TurnID = turn_id_;
    error.Error = message;
    (void)session_.EmitActorStepEvent(ctx_, error);
    // Takes a fresh sequence number, as a failed round has none yet. Moving blocks_ must follow
    // the Emit above, or the stored step would lack the error frame.
    PersistCompactionStep(ctx_, session_, step_id_, turn_id_, session_.AllocSeq(), std::move(blocks_), message);
    domain::OracleReportDiagnosticReq report;
    report.Severity = "error";
    report.Source = std::string(kDiagnosticSource);
    report.Message = message;
    report.TurnID = turn_id_;
    report.Unit = unit_;
    host_.port->ReportDiagnostic(ctx_, report);
  }

  const wa::ContextPtr& ctx_;
  const RunHost& host_;
  session::AgentSession& session_;
  const std::string turn_id_;
  const std::string trigger_;

  domain::ModelUnit unit_;
  context::LayoutTexts texts_;
  // The run's copies of the steps and summaries; the rounds change the
  // summaries here and each successful round stores them in the session.
  session::SharedList<domain::Step> steps_;  // the steps as the run found them, shared with the session
  std::vector<domain::SummarySegment> segments_;
  std::vector<domain::SummarySegment> segments_before_;  // the session's when the run began
  // Shared ownership keeps the calibration alive for the run, as Layout passes on the bare
  // pointer.
  std::shared_ptr<tokenest::Calibration> calibration_;
  std::vector<domain::ContextSegment> layout_;  // the estimate over layout_segments_
  std::vector<domain::SummarySegment> layout_segments_;
  bool layout_valid_ = false;
  std::vector<domain::ContextSegment> before_layout_;
  std::int32_t before_tokens_ = 0;
  std::string run_id_;
  std::string step_id_;
  // The frames sent so far, one block each; moved into the stored step when the run completes or
  // fails.
  std::vector<domain::ContentBlock> blocks_;
  // Handed to the rounds by reference. It goes up with a round that stores a summary and stays put
  // when one fails or finds nothing.
  std::int32_t counter_ = 0;
  std::vector<domain::CompactionRoundRecord> records_;
};

}  // namespace

domain::AgentKindConfig RunPort::KindConfig() { return {}; }

// Empty texts leave the estimate to the steps and summaries alone.
context::LayoutTexts RunPort::Layout() { return {}; }

zb::Result<std::string> RunPort::Summarize(const std::shared_ptr<wa::PureContext>& ctx, const wa::RefPtr& aggregator,
                                           const SummarizeRequest& request) {
  return SummarizeViaPlan(ctx, aggregator, request);
}

void RunPort::ReportDiagnostic(const wa::ContextPtr& ctx, const domain::OracleReportDiagnosticReq& report) {
  // The session:: prefix selects the free function; without it the name would mean this member.
  session::ReportDiagnostic(ctx, report);
}

zb::Status CompactAsStep(const wa::ContextPtr& ctx, const RunHost& host, std::string_view turn_id,
                         std::string_view trigger, std::string_view step_id) {
  // A refused lock returns before the LockRelease exists, so the lock of another run is not
  // released by mistake.
  if (zb::Status st = AcquireCompactionLock(ctx, *host.session, turn_id, trigger); !st) return st;
  LockRelease release(ctx, *host.session, turn_id);
  Run run(ctx, host, turn_id, trigger);
  zb::Status ran = run.Execute(step_id);
  // A release the store refuses leaves the stored lock to be settled at the
  // next start as a run cut short; the run that ended well fails with it.
  zb::Status released = release.Release();
  // The run's own error comes first; a refused release is reported just when the run itself went
  // well.
  if (ran && !released) return zb::Fail(TurnNotSaved(released.error()));
  return ran;
}

void EmitCompactionFrame(const wa::ContextPtr& ctx, session::AgentSession& session, std::string_view step_id,
                         std::string_view turn_id, std::vector<domain::ContentBlock>& blocks,
                         const domain::CompactionFrameData& frame) {
  domain::ContentBlock block;
  block.Type = std::string(kFrameType);
  // A frame that cannot be turned into JSON becomes a block with empty text, and the run goes on.
  block.Text = zarvo::transport::MarshalJSON(frame).value_or(std::string());
  // Copies the block, which is moved into the event below, so this has to come first.
  blocks.push_back(block);
  domain::StepEvent e;
  e.Kind = std::string(domain::kStepBlockAppended);
  e.StepID = std::string(step_id);
  e.TurnID = std::string(turn_id);
  e.Block = std::move(block);
  (void)session.EmitActorStepEvent(ctx, e);
}

void PersistCompactionStep(const wa::ContextPtr& ctx, session::AgentSession& session, std::string_view step_id,
                           std::string_view turn_id, std::int64_t seq, std::vector<domain::ContentBlock> blocks,
                           std::string_view error) {
  domain::Step step;
  step.ID = std::string(step_id);
  step.Role = "assistant";
  step.Type = "text";
  step.Content = std::move(blocks);
  // The step is added once, complete with its blocks, so it goes in already closed.
  step.Closed = true;
  step.Timestamp = session.Now();
  step.TurnID = std::string(turn_id);
  step.Seq = seq;
  step.Error = std::string(error);
  // Added before the closed event goes out, so a receiver that then looks into the session finds
  // the step there.
  session.AppendStep(std::move(step));
  domain::StepEvent closed;
  closed.Kind = std::string(domain::kStepClosed);
  closed.StepID = std::string(step_id);
  closed.TurnID = std::string(turn_id);
  (void)session.EmitActorStepEvent(ctx, closed);
  // Comes last so that the snapshot is taken with the new step in the session.
  session.RefreshSnapshot();
}

}  // namespace quillnest::agent::compaction
