// The compaction run on a running agent against a scripted aggregator that
// answers summaries and token counts: what a completed run leaves (event,
// ledger record and closed step on one Seq, discard, forced consolidation),
// a failed merge round, a held lock, a missing model target, and the window
// the frames, the event and the live budget carry.
#include "pkg/actor/agent/compaction/run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/actor/agent/compaction/compact_turn.h"
#include "pkg/actor/agent/compaction/lock.h"
#include "pkg/actor/agent/compaction/token_probe.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/context/compaction_policy.h"
#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/actor/agent/run/run_wing.h"

namespace quillnest::agent::compaction {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
using context::testing::AgentContainer;
using context::testing::kAgentID;

// What the scripted aggregator answers (in order, the last one repeated)
// and how often it was asked.
struct RunScript {
  std::mutex mu;  // guards every member
  std::deque<zb::Result<domain::SummarizeResp>> summaries;
  std::deque<std::int64_t> probes;
  int summarize_calls = 0;
  int probe_calls = 0;
};

// The caller holds the script's mutex, and the queue must not be empty because front() is read
// unchecked. The last answer stays in place: a queue of A, B gives A, B, B and so on, so a script
// need not know how often it will be asked.
template <class T>
T NextAnswer(std::deque<T>& q) {
  T v = q.front();
  if (q.size() > 1) q.pop_front();
  return v;
}

// The handlers share ownership of the script and read it only when a call arrives. A test can
// therefore fill in its answers after SetUp has already spawned the aggregator.
wa::RefPtr SpawnRunAggregator(AgentContainer& c, const std::shared_ptr<RunScript>& script) {
  return c.SpawnScripted("aiaggregator", [script](const wa::ContextPtr& ctx) -> zb::Status {
    wendrel::app::testing::MustRegister(
        ctx, kSummarizeCall,
        [script](wa::PureContextPtr, domain::SendSessionMessageReq) -> zb::Result<domain::SummarizeResp> {
          std::lock_guard lock(script->mu);
          ++script->summarize_calls;
          return NextAnswer(script->summaries);
        });
    wendrel::app::testing::MustRegister(
        ctx, kProbeTokensCall,
        [script](wa::PureContextPtr, domain::SendSessionMessageReq) -> zb::Result<domain::ProbeTokensResp> {
          std::lock_guard lock(script->mu);
          ++script->probe_calls;
          domain::ProbeTokensResp resp;
          resp.Usage.InputTokens = NextAnswer(script->probes);
          return resp;
        });
    return {};
  });
}

// `n` one-step turns, user and assistant in turn ("turn-0" ...).
void FillRunSession(session::SessionRecord& rec, int n) {
  for (int i = 0; i < n; ++i) {
    domain::Turn t;
    t.ID = "turn-" + std::to_string(i);
    // Turn i and step i share an index, and the odd ones are the assistant's. With n = 30 the last
    // is "turn-29", an assistant turn, which is also the default turn a run is asked for.
    t.Role = i % 2 == 0 ? "user" : "assistant";
    t.State = "completed";
    rec.Turns().Turns.push_back(t);
    domain::Step s;
    s.ID = "step-" + std::to_string(i);
    s.TurnID = t.ID;
    s.Role = t.Role;
    s.Type = "text";
    s.Closed = true;
    domain::ContentBlock b;
    b.Type = "text";
    // Each text is 39 characters for a one-digit index and 40 for a two-digit one. Thirty steps
    // hold 10 * 39 + 20 * 40 = 1190 characters, far past the storage bound of 50 that some tests
    // set.
    b.Text = "message number " + std::to_string(i) + " with a few words in it";
    s.Content.push_back(b);
    rec.AppendStep(s);
  }
}

// Both ends are inclusive: RunSeg(0, 9) stands for ten steps.
domain::SummarySegment RunSeg(std::int32_t first, std::int32_t last) {
  domain::SummarySegment s;
  s.SourceStartIndex = first;
  s.SourceEndIndex = last;
  s.Level = 1;
  s.Text = "<summary>earlier</summary>";
  return s;
}

// Decodes a compaction step's blocks in order, one frame for each block. A block that does not
// parse fails the test but still adds a frame, so positions in the result keep matching positions
// in the step.
std::vector<domain::CompactionFrameData> RunFrames(const domain::Step& step) {
  std::vector<domain::CompactionFrameData> out;
  for (const domain::ContentBlock& b : step.Content) {
    domain::CompactionFrameData f;
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(b.Text, f)) << b.Text;
    out.push_back(std::move(f));
  }
  return out;
}

// The port reads the fixture's settings at the moment the run asks for them, so a test changes
// kind_, unit_window_ or the no-target flags before RunOnce and sees the effect without respawning
// the agent. What the run tells the port is collected here for the checks.
class CompactionRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    aggregator_ = SpawnRunAggregator(c_, script_);
    c_.Spawn();
  }

  // Call inside c_.Run with the context of that call, since the port keeps it for the lookups and
  // probes of the run. The primary slot is left empty on purpose: an empty candidate list is how
  // the port tells it from the summary slot. The host points into the fixture and must not outlive
  // it.
  RunHost Host(const wa::ContextPtr& ctx) {
    RunHost h;
    h.session = &c_.Agent()->Session();
    h.storage = &c_.Agent()->Storage();
    h.clock = &c_.Clock();
    h.agent_id = std::string(kAgentID);
    domain::ModelRef summary;
    summary.Kind = "unit";
    summary.Unit = domain::ModelUnit{"m1", "p1", ""};
    h.summary_slot.Candidates = {summary};
    port_.ctx = ctx;
    // The reference is looked up again through the agent's context, so the run's calls go out from
    // the agent and not from the context that spawned the aggregator.
    port_.agg = ctx->LookupID(aggregator_->ID());
    h.port = &port_;
    return h;
  }

  // The agent as the run sees it: the fixture's kind, targets, window,
  // probe, dreams and diagnostics.
  class Port final : public RunPort, public ProbePort {
   public:
    explicit Port(CompactionRunTest& t) : t_(t) {}
    domain::AgentKindConfig KindConfig() override { return t_.kind_; }
    zb::Result<ModelTarget> ResolveTarget(const domain::ModelSlot& slot) override {
      // Recorded before any failure is returned, so asked_ also lists the slots that did not
      // resolve, in the order they were tried.
      t_.asked_.push_back(slot);
      const bool summary = !slot.Candidates.empty();
      // no_target_ makes both slots fail, while no_summary_target_ fails only a slot with
      // candidates and leaves the primary as a way out.
      if (t_.no_target_ || (summary && t_.no_summary_target_)) {
        return zb::Fail(zb::Error(summary ? "no summary" : "no primary"));
      }
      return ModelTarget{agg, domain::ModelUnit{summary ? "m1" : "primary-m", "p1", ""}};
    }
    std::int32_t UnitWindow(const domain::ModelUnit&) override { return t_.unit_window_; }
    // Goes through the real ProbePromptTokens with this object as its port, so each count ends as
    // a call to the scripted aggregator and shows in probe_calls. As a value is always present,
    // the run never falls back to its own estimates; a failed probe would be an error inside the
    // optional.
    std::optional<zb::Result<std::int64_t>> ProbeTokens(std::string_view turn_id) override {
      ProbeHost ph;
      ph.status_unit = domain::ModelUnit{"m1", "p1", ""};
      ph.port = this;
      ph.clock = &t_.c_.Clock();
      return ProbePromptTokens(ctx, ph, turn_id);
    }
    void ForceDream(std::string_view turn_id) override { t_.dreams_.emplace_back(turn_id); }
    void ReportDiagnostic(const wa::ContextPtr&, const domain::OracleReportDiagnosticReq& r) override {
      t_.diagnostics_.push_back(r.Message);
    }
    wa::RefPtr PrimaryTarget() override { return agg; }
    ProbePrompt Prompt() override { return ProbePrompt{}; }

    wa::ContextPtr ctx;
    wa::RefPtr agg;

   private:
    CompactionRunTest& t_;
  };

  // Runs with `prepare` applied to the session first.
  zb::Status RunOnce(const std::function<void(session::SessionRecord&)>& prepare, std::string turn_id = "turn-29") {
    // The result is written through a reference from inside the agent's loop, which works only
    // because c_.Run is done before this function returns.
    zb::Status got;
    c_.Run([&](const wa::ContextPtr& ctx) {
      {
        // The scope ends before CompactAsStep is called: the run takes the session lock itself for
        // its reads and writes, and holding it here would block the run.
        std::lock_guard lock(c_.Agent()->Session().Mutex());
        session::SessionRecord& rec = c_.Agent()->Session().Record();
        rec.Status().Unit = domain::ModelUnit{"m1", "p1", ""};
        prepare(rec);
      }
      // An empty step id makes the run open a step of its own, named "<turn>-compaction-001" for
      // the first one of a turn.
      got = CompactAsStep(ctx, Host(ctx), turn_id, kTriggerUser, "");
    });
    return got;
  }

  std::vector<std::string> StepEventKinds() {
    std::vector<std::string> out;
    for (const auto& [kind, payload] : c_.Events()) {
      if (const auto* e = payload.Get<domain::StepEvent>()) out.push_back(e->Kind);
    }
    return out;
  }

  AgentContainer c_;
  std::shared_ptr<RunScript> script_ = std::make_shared<RunScript>();
  wa::RefPtr aggregator_;
  domain::AgentKindConfig kind_;
  std::int32_t unit_window_ = 200000;
  bool no_target_ = false;
  bool no_summary_target_ = false;
  std::vector<domain::ModelSlot> asked_;  // the slots resolve_target was given
  std::vector<std::string> dreams_;
  std::vector<std::string> diagnostics_;
  // Hands the port a reference to a fixture still under construction; the constructor only stores
  // it, and nothing is read through it until a run starts.
  Port port_{*this};
};

TEST_F(CompactionRunTest, ACompletedRunLeavesEventLedgerRecordAndStepOnOneSeqThenDiscards) {
  script_->summaries = {domain::SummarizeResp{"<summary>first ten</summary>"}};
  script_->probes = {1000};  // below the target from the start: round 1 runs all the same
  domain::StoragePolicy storage;
  // The bound is so low that the discard is limited by what was summarised, not by the bound:
  // steps 10 to 29 hold about 800 characters, still above 50, yet they have to stay.
  storage.Enabled = true;
  storage.MaxSessionChars = 50;
  storage.DiscardBatchSize = 1;
  kind_.StoragePolicy = storage;

  zb::Status st = RunOnce([](session::SessionRecord& rec) { FillRunSession(rec, 30); });
  ASSERT_TRUE(st) << st.error().Text();

  {
    std::lock_guard lock(script_->mu);
    // Extra rounds would not run out of answers, as the last summary repeats, so only this count
    // shows that the run stopped after round 1.
    EXPECT_EQ(script_->summarize_calls, 1);
    EXPECT_EQ(script_->probe_calls, 4);  // before, two after the round, after
  }
  const std::vector<domain::SessionRequestRecord> records = c_.Agent()->Storage().RequestRecords();
  std::lock_guard lock(c_.Agent()->Session().Mutex());
  const session::SessionRecord& rec = c_.Agent()->Session().Record();
  ASSERT_EQ(rec.Raw().CompactionEvents.size(), 1u);
  const domain::CompactionEvent& event = rec.Raw().CompactionEvents[0];
  EXPECT_EQ(event.TurnID, "turn-29");
  EXPECT_EQ(event.Trigger, "user");
  EXPECT_EQ(event.Level, 1);
  EXPECT_EQ(event.BeforeTokens, 1000);
  EXPECT_EQ(event.AfterTokens, 1000);
  EXPECT_EQ(event.Unit.Model, "m1");
  EXPECT_EQ(event.ContextWindowSize, 200000);  // the unit's window W
  ASSERT_EQ(event.Rounds.size(), 1u);
  EXPECT_EQ(event.Rounds[0].SourceStartIndex, 0);
  EXPECT_EQ(event.Rounds[0].SourceEndIndex, 9);

  // The turn and the Seq form the ledger id, so an event leads to its record without a search; the
  // step carries the same Seq.
  const std::string ledger_id = "compaction-turn-29-" + std::to_string(event.Seq);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ID, ledger_id);
  EXPECT_EQ(records[0].Kind, "compaction");
  EXPECT_EQ(records[0].Seq, event.Seq);
  EXPECT_EQ(records[0].StartedAt, event.CreatedAt);
  EXPECT_EQ(records[0].CompletedAt, event.CreatedAt);

  const domain::Step& step = rec.Steps().back();
  EXPECT_EQ(step.ID, "turn-29-compaction-001");
  EXPECT_EQ(step.Seq, event.Seq);
  EXPECT_TRUE(step.Closed);
  EXPECT_EQ(step.Role, "assistant");
  std::vector<domain::CompactionFrameData> frames = RunFrames(step);
  ASSERT_EQ(frames.size(), 3u);
  const std::vector<std::string> statuses = {"running", "running", "completed"};
  // The three frames are the start, the end of round 1 and the end of the run. They share one ID,
  // which marks them as states of the same run, and the round list is empty only in the first.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].Status, statuses[i]);
    EXPECT_EQ(frames[i].ID, frames[0].ID);
    EXPECT_EQ(frames[i].ContextWindowSize, kFrameFallbackWindow);  // no live budget
    EXPECT_EQ(frames[i].Rounds.size(), i == 0 ? 0u : 1u);
  }
  EXPECT_EQ(frames[0].ID.size(), 32u);
  // Checked on the raw text because a decoded frame looks the same whether the list was sent
  // empty, as null or not at all; the field has to be there as an empty array.
  EXPECT_EQ(step.Content[0].Text.find(R"("rounds":[])") != std::string::npos, true);

  // The summarised exchanges before step 10 left the turn list.
  EXPECT_EQ(rec.Turns().Turns.size(), 20u);
  EXPECT_EQ(rec.Turns().Turns.front().ID, "turn-10");
  // Turns are erased but steps are only flagged. Step indexes must not shift, since summary
  // segments and event rounds refer to steps by index.
  EXPECT_TRUE(rec.Steps()[0].Discarded);
  EXPECT_FALSE(rec.Steps()[10].Discarded);
  EXPECT_FALSE(rec.Raw().CompactionLock);
  EXPECT_EQ(dreams_, std::vector<std::string>{"turn-29"});
  // The lock must be gone from the saved document as well as from memory; otherwise a reloaded
  // agent would find a lock that no run holds.
  EXPECT_EQ(c_.Document().find("CompactionLock"), std::string::npos);

  const std::vector<std::string> kinds = StepEventKinds();
  // Other step events may follow, so only the first five are compared: the step opens, three
  // frames are appended and the step closes.
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(kinds.begin(), kinds.begin() + 5),
      (std::vector<std::string>{"step.opened", "block.appended", "block.appended", "block.appended", "step.closed"}));
}

// Ten steps, all inside the recent window: rounds 1 to 3 find nothing, round
// 4 summarizes what lies before the last exchange, round 5 finds nothing
// left; the target is never reached and the run completes all the same.
TEST_F(CompactionRunTest, WithinTheRecentWindowTheFourthRoundTakesTheStepsBeforeTheLastExchange) {
  script_->summaries = {domain::SummarizeResp{"<summary>all but the last</summary>"}};
  // The measured size stays above the target, so no round can end the run early and all five are
  // tried.
  script_->probes = {500000};
  ASSERT_TRUE(RunOnce([](session::SessionRecord& rec) { FillRunSession(rec, 10); }, "turn-9"));
  {
    std::lock_guard lock(script_->mu);
    EXPECT_EQ(script_->summarize_calls, 1);
    // One probe before the rounds, two after the round that summarised something and one at the
    // end. The rounds that found nothing add none, or the count would be higher.
    EXPECT_EQ(script_->probe_calls, 4);
  }
  std::lock_guard lock(c_.Agent()->Session().Mutex());
  const session::SessionRecord& rec = c_.Agent()->Session().Record();
  ASSERT_EQ(rec.Raw().CompactionEvents.size(), 1u);
  const domain::CompactionEvent& event = rec.Raw().CompactionEvents[0];
  EXPECT_EQ(event.AfterTokens, 500000);  // above the target: a run may end there
  ASSERT_EQ(event.Rounds.size(), 1u);
  // Rounds are numbered by the work they did, not by the attempt: the fourth attempt is the first
  // to summarise anything and is recorded as round 1.
  EXPECT_EQ(event.Rounds[0].Round, 1);
  EXPECT_EQ(event.Rounds[0].SourceStartIndex, 0);
  EXPECT_EQ(event.Rounds[0].SourceEndIndex, 8);  // the last exchange (step 9) is protected
  EXPECT_EQ(rec.Steps().back().ID, "turn-9-compaction-001");
  EXPECT_EQ(RunFrames(rec.Steps().back()).back().Status, "completed");
}

TEST_F(CompactionRunTest, AFailedMergeKeepsTheStoredSummaryAndReturnsItsOwnError) {
  script_->summaries = {domain::SummarizeResp{"<summary>ten to nineteen</summary>"}, zb::Fail(zb::Error("merge boom"))};
  script_->probes = {500000};  // never below the target
  // Segment 0 to 9 exists already, so round 1 summarises steps 10 to 19 with the first answer.
  // Round 2 then has two segments to merge and meets the scripted error.
  zb::Status st = RunOnce([](session::SessionRecord& rec) {
    FillRunSession(rec, 40);
    rec.Raw().SummarySegments = {RunSeg(0, 9)};
  });
  ASSERT_FALSE(st);
  // The caller gets the round's bare error, while the step, the last frame and the diagnostic
  // carry it with the round named in front.
  const std::string message = "round 2 summary merge failed: " + st.error().Text();
  EXPECT_NE(st.error().Text().find("merge boom"), std::string::npos) << st.error().Text();

  EXPECT_EQ(diagnostics_, std::vector<std::string>{message});
  EXPECT_TRUE(dreams_.empty());
  EXPECT_TRUE(c_.Agent()->Storage().RequestRecords().empty());
  std::lock_guard lock(c_.Agent()->Session().Mutex());
  const session::SessionRecord& rec = c_.Agent()->Session().Record();
  // A failure does not undo earlier rounds: the segment stored by round 1 stays beside the old
  // one, and the merge has replaced neither.
  ASSERT_EQ(rec.Raw().SummarySegments.size(), 2u);
  EXPECT_EQ(rec.Raw().SummarySegments[1].SourceStartIndex, 10);
  EXPECT_EQ(rec.Raw().SummarySegments[1].SourceEndIndex, 19);
  EXPECT_TRUE(rec.Raw().CompactionEvents.empty());
  EXPECT_FALSE(rec.Raw().CompactionLock);

  const domain::Step& step = rec.Steps().back();
  EXPECT_TRUE(step.Closed);
  EXPECT_EQ(step.Error, message);
  std::vector<domain::CompactionFrameData> frames = RunFrames(step);
  ASSERT_EQ(frames.size(), 3u);  // start, round 1, error
  EXPECT_EQ(frames.back().Status, "error");
  EXPECT_EQ(frames.back().Error, message);
  // The error frame still lists the round that succeeded before the failure.
  EXPECT_EQ(frames.back().Rounds.size(), 1u);
  const std::vector<std::string> kinds = StepEventKinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "step.error"), kinds.end());
}

TEST_F(CompactionRunTest, AHeldLockOrNoModelTargetChangesNothing) {
  struct Case {
    const char* name;
    bool held;
    std::string want;
  } cases[] = {
      {"lock held", true, "compaction: already in progress (turn other, trigger auto, started at "},
      {"no target", false, "compaction: no model target available: no primary"},
  };
  // Both cases use the same agent and session. The history is therefore filled only once, and the
  // lock left by the first case is cleared before the second, which would otherwise fail on the
  // lock and not on the missing target.
  for (const Case& k : cases) {
    no_target_ = !k.held;
    zb::Status st = RunOnce([&](session::SessionRecord& rec) {
      if (rec.Steps().empty()) FillRunSession(rec, 30);
      rec.Raw().CompactionLock.reset();
      if (k.held) rec.Raw().CompactionLock = domain::CompactionLockState{"other", "auto", "then", 1};
    });
    ASSERT_FALSE(st) << k.name;
    // Only the beginning is compared, because the text about a held lock goes on with the start
    // time.
    EXPECT_EQ(st.error().Text().substr(0, k.want.size()), k.want) << k.name;
    std::lock_guard lock(c_.Agent()->Session().Mutex());
    const session::SessionRecord& rec = c_.Agent()->Session().Record();
    EXPECT_EQ(rec.Steps().size(), 30u) << k.name;
    EXPECT_TRUE(rec.Raw().SummarySegments.empty()) << k.name;
    EXPECT_TRUE(rec.Raw().CompactionEvents.empty()) << k.name;
    // A run that was refused must leave the other run's lock in place; releasing it on the way out
    // would let a third run start beside the holder.
    EXPECT_EQ(rec.Raw().CompactionLock.has_value(), k.held) << k.name;
  }
  EXPECT_TRUE(StepEventKinds().empty());
  std::lock_guard lock(script_->mu);
  EXPECT_EQ(script_->summarize_calls, 0);
  EXPECT_EQ(script_->probe_calls, 0);
}

// The policy's summary unit goes before the summary slot's candidates only
// when it names a model; a summary side that does not resolve falls back to
// the primary slot.
class CompactionTargetTest : public CompactionRunTest, public ::testing::WithParamInterface<int> {};

TEST_P(CompactionTargetTest, ASummarySlotThatDoesNotResolveFallsBackToThePrimarySlot) {
  struct Case {
    std::string policy_model;
    std::vector<std::string> want_summary_models;
  } const cases[] = {
      {"", {"m1"}},  // names no model: ignored
      {"s-model", {"s-model", "m1"}},
  };
  const Case& k = cases[GetParam()];
  script_->summaries = {domain::SummarizeResp{"<summary>s</summary>"}};
  script_->probes = {1000};
  no_summary_target_ = true;
  domain::CompactionPolicy policy = context::DefaultCompactionPolicy();
  // The provider is set in both cases, so the first one shows that a provider without a model is
  // not enough to put the unit in front.
  policy.SummaryUnit = domain::ModelUnit{k.policy_model, "p9", ""};
  kind_.CompactionPolicy = policy;
  ASSERT_TRUE(RunOnce([](session::SessionRecord& rec) { FillRunSession(rec, 30); }));
  // The summary slot is asked first and fails, then the primary answers.
  ASSERT_EQ(asked_.size(), 2u);
  std::vector<std::string> models;
  for (const domain::ModelRef& r : asked_[0].Candidates) models.push_back(r.Unit ? r.Unit->Model : "");
  EXPECT_EQ(models, k.want_summary_models);
  EXPECT_TRUE(asked_[1].Candidates.empty());  // the primary slot
  std::lock_guard lock(c_.Agent()->Session().Mutex());
  // The event names the unit that really wrote the summary, here the one the port gives for the
  // primary slot, not the one the policy asked for.
  EXPECT_EQ(c_.Agent()->Session().Record().Raw().CompactionEvents.at(0).Unit.Model, "primary-m");
}
// The values are indexes into the test's case table, so a case added there runs only when its
// index is added here.
INSTANTIATE_TEST_SUITE_P(PolicyUnits, CompactionTargetTest, ::testing::Values(0, 1));

TEST_F(CompactionRunTest, ALiveBudgetOnAnotherWindowTakesTheRunsWindowFirst) {
  script_->summaries = {domain::SummarizeResp{"<summary>s</summary>"}};
  script_->probes = {1000};
  unit_window_ = 128000;
  ASSERT_TRUE(RunOnce([](session::SessionRecord& rec) {
    FillRunSession(rec, 30);
    // The stored budget is 130000 of a 200000 window, or 65 percent. On the run's window of 128000
    // the same share gives 83200, which is the published budget; the estimate of 5000 is carried
    // over until the run has measured.
    rec.Status().ContextBudget = domain::TurnContextBudgetPayload{5000, 200000, 130000};
  }));
  // Positions in the common event stream, with -1 for not seen yet. Only the first budget event is
  // kept, since a later one may carry the size measured after the round.
  int first_budget = -1, first_frame = -1, index = 0;
  domain::TurnContextBudgetPayload published;
  for (const auto& [kind, payload] : c_.Events()) {
    if (const auto* e = payload.Get<domain::TurnEvent>(); e && e->Kind == "turn.context_budget" && first_budget < 0) {
      first_budget = index;
      published = *e->ContextBudget;
    }
    if (const auto* e = payload.Get<domain::StepEvent>(); e && e->Kind == "block.appended" && first_frame < 0) {
      first_frame = index;
    }
    ++index;
  }
  ASSERT_GE(first_budget, 0);
  EXPECT_LT(first_budget, first_frame);
  EXPECT_EQ(published.ContextWindowSize, 128000);
  EXPECT_EQ(published.TokenBudget, 83200);
  EXPECT_EQ(published.EstimatedTokens, 5000);
  std::lock_guard lock(c_.Agent()->Session().Mutex());
  const session::SessionRecord& rec = c_.Agent()->Session().Record();
  EXPECT_EQ(rec.Status().ContextBudget->ContextWindowSize, 128000);
  EXPECT_EQ(rec.Status().ContextBudget->EstimatedTokens, 1000);  // the measurement after the round
  for (const domain::CompactionFrameData& f : RunFrames(rec.Steps().back())) EXPECT_EQ(f.ContextWindowSize, 128000);
  EXPECT_EQ(rec.Raw().CompactionEvents.at(0).ContextWindowSize, 128000);
}

// The agent's own wiring end to end: its summary slot resolved through the
// AI manager to a real pool, whose summary comes from the loopback fake
// provider.
constexpr std::string_view kReadOnly = "write agent document: Read-only file system";

// A compaction whose saves the store refuses from the `pass`-th on (the
// lock's save is the first).
struct RefusedCompaction {
  const char* name;
  // Saves are counted from zero, so this is how many go through before the refusals begin: 1 lets
  // the lock's save pass and refuses the save of the result.
  int pass;
  bool discard;  // the session is past the storage bound
  bool kept;     // the result was stored before the refusal
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type; without it a failure would show the parameter as raw bytes.
void PrintTo(const RefusedCompaction& k, std::ostream* os) { *os << k.name; }

class CompactionRefusedSaveTest : public CompactionRunTest, public ::testing::WithParamInterface<RefusedCompaction> {
 protected:
  // Replaces the base SetUp instead of extending it, because the store has to be wrapped in the
  // configuration the agent is spawned with. The flag is shared with the store and stays down
  // until the test raises it right before the run.
  void SetUp() override {
    aggregator_ = SpawnRunAggregator(c_, script_);
    c_.Spawn("coder", [this](Actor::Config& cfg) {
      cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, refuse_, std::string(kReadOnly),
                                                                    GetParam().pass);
    });
  }
  std::shared_ptr<std::atomic<bool>> refuse_ = std::make_shared<std::atomic<bool>>(false);
};

// A save the store refuses after the run began fails the compaction turn
// saying why, and never tells it completed; a result that was not stored
// is taken back, so the history is not left half compacted.
TEST_P(CompactionRefusedSaveTest, ARefusedSaveFailsTheTurnAndClaimsNoCompaction) {
  const RefusedCompaction& k = GetParam();
  script_->summaries = {domain::SummarizeResp{"<summary>first ten</summary>"}};
  script_->probes = {1000};
  if (k.discard) {
    domain::StoragePolicy storage;
    storage.Enabled = true;
    storage.MaxSessionChars = 50;
    storage.DiscardBatchSize = 1;
    kind_.StoragePolicy = storage;
  }
  zb::Status st;
  refuse_->store(true);
  c_.Run([&](const wa::ContextPtr& ctx) {
    {
      std::lock_guard lock(c_.Agent()->Session().Mutex());
      session::SessionRecord& rec = c_.Agent()->Session().Record();
      rec.Status().Unit = domain::ModelUnit{"m1", "p1", ""};
      FillRunSession(rec, 30);
      // The compaction's own turn, already running and without a step. It makes 31 turns on 30
      // steps, so the step indexes are those of the other tests.
      domain::Turn t;
      t.ID = "c-1";
      t.Role = "user";
      t.State = "running";
      t.Revision = 1;
      rec.Turns().Turns.push_back(t);
    }
    // HandleCompact is called rather than CompactAsStep because the outcome of the turn, and the
    // save at its end, are part of what is tested.
    st = HandleCompact(ctx, Host(ctx), CompactReq{"c-1", "user"});
  });
  refuse_->store(false);
  const std::string not_saved = fmt::format(fmt::runtime(kFmtTurnNotSaved), kReadOnly);
  ASSERT_FALSE(st) << k.name;
  EXPECT_EQ(st.error().Text(), not_saved) << k.name;
  for (const auto& [kind, payload] : c_.Events()) {
    const auto* e = payload.Get<domain::TurnEvent>();
    if (e && e->TurnID == "c-1") {
      EXPECT_NE(e->Kind, domain::kTurnEventCompleted) << k.name;
    }
  }
  std::lock_guard lock(c_.Agent()->Session().Mutex());
  const session::SessionRecord& rec = c_.Agent()->Session().Record();
  // The lock is gone from memory even when the save of its release is the one refused; otherwise
  // the agent could not compact again.
  EXPECT_FALSE(rec.Raw().CompactionLock) << k.name;
  const domain::Turn& turn = rec.Turns().Turns.back();
  EXPECT_EQ(turn.ID, "c-1");
  EXPECT_EQ(turn.State, "failed") << k.name;
  EXPECT_EQ(turn.Error, not_saved) << k.name;
  EXPECT_EQ(rec.Turns().Turns.size() < 31u, k.discard) << k.name << ": the discard stays for the next save";
  // The segment and the event stay or go together: a refused result takes back both, while a
  // refusal after the result was stored leaves both.
  EXPECT_EQ(rec.Raw().SummarySegments.size(), k.kept ? 1u : 0u) << k.name;
  EXPECT_EQ(rec.Raw().CompactionEvents.size(), k.kept ? 1u : 0u) << k.name;
  if (!k.kept) {
    const domain::Step& step = rec.Steps().back();
    EXPECT_EQ(step.ID, "c-1-compaction-001") << k.name;
    EXPECT_EQ(step.Error, not_saved) << k.name;
    // A "completed" frame may be sent only after the result is stored, as a frame already sent to
    // the user could not be taken back.
    for (const domain::CompactionFrameData& f : RunFrames(step)) {
      EXPECT_NE(f.Status, "completed") << k.name;
    }
  }
}

// Without a discard the saves are lock 0, result 1, lock release 2 and end of the turn 3. With a
// discard, its save takes place 2, which is why two cases share that number and differ in the
// discard flag.
INSTANTIATE_TEST_SUITE_P(Saves, CompactionRefusedSaveTest,
                         ::testing::Values(RefusedCompaction{"the result", 1, false, false},
                                           RefusedCompaction{"the discard", 2, true, true},
                                           RefusedCompaction{"the lock release", 2, false, true},
                                           RefusedCompaction{"the turn's end", 3, false, true}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them to be unique: "the turn's end" becomes
                           // "theturnsend". The cast is needed because isalnum is undefined for
                           // negative char values.
                           std::string name = info.param.name;
                           std::erase_if(name, [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); });
                           return name;
                         });

TEST(CompactionRunPoolTest, TheCompactCallSummarizesThroughTheRealPool) {
  AgentContainer c(/*with_manager=*/true);
  // The process id keeps the provider names of test processes running at the same time apart.
  const std::string provider = std::string("prov-compaction-") + std::to_string(::getpid());
  domain::ManualCallableUnit unit{};
  unit.Model = "m1";
  unit.ProviderName = provider;
  unit.MaxContextLength = 64000;
  c.Pool("system", {unit});
  c.Spawn("coder", [&](Actor::Config& cfg) {
    domain::ModelRef ref;
    ref.Kind = "unit";
    ref.Unit = domain::ModelUnit{"m1", provider, ""};
    cfg.slots.summary.Candidates = {ref};
  });
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  // The fake provider is shared across the process, so requests and scripts left by another test
  // must go first, or the count of one request below would not hold.
  fake.Reset();
  fake.Script(
      llmclient::testing::ChatScript({R"({"choices":[{"index":0,"delta":{"content":"<summary>pooled</summary>"}}]})",
                                      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
  zb::Status st;
  c.Run([&](const wa::ContextPtr& ctx) {
    {
      std::lock_guard lock(c.Agent()->Session().Mutex());
      session::SessionRecord& rec = c.Agent()->Session().Record();
      FillRunSession(rec, 30);
      domain::Turn t;
      t.ID = "c-1";
      t.Role = "user";
      t.State = "running";
      t.Revision = 1;
      rec.Turns().Turns.push_back(t);
    }
    // Uses the agent's own host and port, not the fixture's, so the slot, the pool and the
    // provider call are the real path.
    st = c.Agent()->Run().Request().HandleCompact(ctx, CompactReq{"c-1", "user"});
  });
  ASSERT_TRUE(st) << st.error().Text();
  // The single request is the summary; measuring tokens sends nothing to the provider.
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_NE(fake.Requests()[0].body.find(R"("model":"m1")"), std::string::npos) << fake.Requests()[0].body;
  std::lock_guard lock(c.Agent()->Session().Mutex());
  const session::SessionRecord& rec = c.Agent()->Session().Record();
  ASSERT_EQ(rec.Raw().SummarySegments.size(), 1u);
  EXPECT_EQ(rec.Raw().SummarySegments[0].Text, "<summary>pooled</summary>");
  EXPECT_EQ(rec.Raw().SummarySegments[0].SourceEndIndex, 9);
  ASSERT_EQ(rec.Raw().CompactionEvents.size(), 1u);
  EXPECT_EQ(rec.Raw().CompactionEvents[0].Unit.Provider, provider);
  EXPECT_EQ(rec.Turns().Turns.back().State, "completed");
}

}  // namespace
}  // namespace quillnest::agent::compaction
