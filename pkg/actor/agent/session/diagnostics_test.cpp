#include "pkg/actor/agent/session/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "pkg/actor/agent/session/session_fixture.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::session {
namespace {

namespace wc = wendrel::concurrency;
namespace zs = zarvo::schema;
using testing::FakePlanner;
using testing::PlannerContext;
using testing::RecordingContext;
using testing::RecordingRef;

domain::OracleReportDiagnosticReq Report() {
  domain::OracleReportDiagnosticReq r;
  r.Severity = "warn";
  r.Source = "compaction";
  r.Message = "lock cleared";
  r.TurnID = "turn-4";
  return r;
}

TEST(ReportDiagnosticTest, WithoutAnOracleTheReportIsDropped) {
  for (bool with_planner : {false, true}) {
    auto inner = std::make_shared<RecordingContext>();
    auto planner = std::make_shared<FakePlanner>(FakePlanner::Answer::kOk);
    std::shared_ptr<wendrel::actor::Context> ctx = inner;
    if (with_planner) ctx = std::make_shared<PlannerContext>(inner, planner);
    {
      wc::Runner runner({.name = "qn-diag"});
      ReportDiagnostic(ctx, Report(), {.runner = &runner, .clock = nullptr});
    }
    EXPECT_TRUE(planner->calls.empty());
    EXPECT_TRUE(inner->Logs().empty()) << "dropped without a log line";
  }
}

TEST(ReportDiagnosticTest, AnOracleThatNeverAnswersCostsTheCallerNothing) {
  wc::testing::FakeClock clock;
  auto inner = std::make_shared<RecordingContext>();
  inner->services["oracle"] = std::make_shared<RecordingRef>();
  auto planner = std::make_shared<FakePlanner>(FakePlanner::Answer::kNever);
  auto ctx = std::make_shared<PlannerContext>(inner, planner);
  {
    wc::Runner runner({.name = "qn-diag"});
    // Returns with the clock standing still: the wait is the task's own.
    ReportDiagnostic(ctx, Report(), {.runner = &runner, .clock = &clock});
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::seconds(2));
    EXPECT_EQ(planner->ended->load(), 0);
    clock.Advance(std::chrono::seconds(1));
  }  // the runner waits for the task, which gave up at 3 s
  EXPECT_EQ(planner->ended->load(), 1);
  ASSERT_EQ(planner->calls.size(), 1u);
  EXPECT_EQ(planner->calls[0].first, "oracle.report_diagnostic");
  const zs::Bytes* body = planner->calls[0].second.Get<zs::Bytes>();
  ASSERT_NE(body, nullptr);
  domain::OracleReportDiagnosticReq sent;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(body->str(), sent));
  EXPECT_EQ(sent.Message, "lock cleared");
  EXPECT_EQ(sent.TurnID, "turn-4");
  EXPECT_TRUE(inner->Logs().empty());
}

}  // namespace
}  // namespace quillnest::agent::session
