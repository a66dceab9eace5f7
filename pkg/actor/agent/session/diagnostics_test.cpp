/*
 * Checks that sending a diagnostic report never holds up its caller, first against recording fakes
 * and then in a running container. Reports run on a runner owned by the test, and leaving the
 * runner's scope waits for its tasks, so the results can be read afterwards without a race. Where
 * the 3 s limit matters, a fake clock stands in for time, and a test first waits for the task to
 * arm its timer. The container test holds the service's answer back with a signal to show that the
 * caller has finished by then.
 */
#include "pkg/actor/agent/session/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "pkg/actor/agent/testing/session_fixture.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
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

// Fixed contents, so a test can recognise the same message and turn ID after the report has been
// encoded and decoded.
domain::OracleReportDiagnosticReq Report() {
  domain::OracleReportDiagnosticReq r;
  r.Severity = "warn";
  r.Source = "compaction";
  r.Message = "lock cleared";
  r.TurnID = "turn-4";
  return r;
}

// Covers both ways to drop a report: first a context with no planner, then one with a planner but
// no "oracle" among its services.
TEST(ReportDiagnosticTest, WithoutAnOracleTheReportIsDropped) {
  for (bool with_planner : {false, true}) {
    auto inner = std::make_shared<RecordingContext>();
    auto planner = std::make_shared<FakePlanner>(FakePlanner::Answer::kOk);
    std::shared_ptr<wendrel::actor::Context> ctx = inner;
    if (with_planner) ctx = std::make_shared<PlannerContext>(inner, planner);
    {
      // The inner block ends the runner before the checks, so a task started by mistake would have
      // finished and left its call in the planner.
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
  // This planner's call gets no answer, so only the time limit can end it.
  auto planner = std::make_shared<FakePlanner>(FakePlanner::Answer::kNever);
  auto ctx = std::make_shared<PlannerContext>(inner, planner);
  {
    wc::Runner runner({.name = "qn-diag"});
    // Returns with the clock standing still: the wait is the task's own.
    ReportDiagnostic(ctx, Report(), {.runner = &runner, .clock = &clock});
    // The task must have armed its timer before the clock moves. If the first 2 s passed earlier,
    // the limit would fall at 5 s, the clock would stop at 3 s, and the runner would wait for a
    // task that cannot end.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::seconds(2));
    // Two of the three seconds have passed, so the call must still be open; the next second
    // reaches the limit.
    EXPECT_EQ(planner->ended->load(), 0);
    clock.Advance(std::chrono::seconds(1));
  }  // the runner waits for the task, which gave up at 3 s
  EXPECT_EQ(planner->ended->load(), 1);
  ASSERT_EQ(planner->calls.size(), 1u);
  EXPECT_EQ(planner->calls[0].first, "oracle.report_diagnostic");
  // The report travels as bytes holding JSON, so it is decoded again to compare its fields.
  const zs::Bytes* body = planner->calls[0].second.Get<zs::Bytes>();
  ASSERT_NE(body, nullptr);
  domain::OracleReportDiagnosticReq sent;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(body->str(), sent));
  EXPECT_EQ(sent.Message, "lock cleared");
  EXPECT_EQ(sent.TurnID, "turn-4");
  EXPECT_TRUE(inner->Logs().empty());
}

// In a running container: the report reaches a real diagnostics service that
// never answers, and the agent's handler has returned all the same.
TEST(ReportDiagnosticTest, AReportReachesTheOracleOfAContainer) {
  namespace wa = wendrel::actor;
  namespace zb = zarvo::base;
  using wendrel::app::testing::Journal;
  using wendrel::app::testing::MustRegister;
  using wendrel::app::testing::Scripted;
  using wendrel::app::testing::ScriptedActor;
  auto journal = std::make_shared<Journal>();
  // Declared ahead of the runner and so destroyed after it: a task the runner still waits for can
  // go on using the clock.
  wc::testing::FakeClock clock;
  wc::Runner runner;  // outlives the container: the report's task ends before the process does
  // Plain pointers let the nested lambdas capture the runner and the clock by value without
  // copying the objects themselves.
  wc::Runner* const tasks = &runner;
  wc::testing::FakeClock* const limit_clock = &clock;
  wc::Signal release;  // the oracle answers only once the test is over
  auto root = wendrel::app::WithRootActor([journal, tasks, limit_clock, release] {
    auto r = std::make_shared<ScriptedActor>("root", journal);
    r->on_init = [journal, tasks, limit_clock, release](const wa::ContextPtr& ctx) -> zb::Status {
      auto oracle = Scripted("oracle", journal, [journal, release](ScriptedActor& a) {
        a.on_start = [journal, release](const wa::ContextPtr& c) -> zb::Status {
          MustRegister(
              c, "oracle.report_diagnostic",
              [journal, release](wa::PureContextPtr, domain::OracleReportDiagnosticReq req) -> zb::Result<std::string> {
                // Written before the wait, so the test can see that the report arrived while its
                // call is still unanswered.
                journal->Add("report " + req.Source + ": " + req.Message);
                release.Wait();
                return std::string("late");
              });
          return c->RegisterDomain("oracle").Expose();
        };
      });
      auto agent = Scripted("agent", journal, [journal, tasks, limit_clock](ScriptedActor& a) {
        a.on_start = [journal, tasks, limit_clock](const wa::ContextPtr& c) -> zb::Status {
          MustRegister(c, "agent.kick",
                       [journal, tasks, limit_clock](wa::PureContextPtr pc) -> zb::Result<std::string> {
                         ReportDiagnostic(pc, Report(), {.runner = tasks, .clock = limit_clock});
                         // Added only after ReportDiagnostic has returned, on the handler's own
                         // path.
                         journal->Add("kicked");
                         return std::string("ok");
                       });
          return c->RegisterDomain("agent").Expose();
        };
      });
      if (auto made = ctx->Spawn(oracle.WithRole("system"), "oracle"); !made) return zb::Fail(made.error());
      // The agent needs a planner because ReportDiagnostic drops the report when its context has
      // none.
      if (auto made = ctx->Spawn(agent.WithRole("system").WithPlanner(), "agent"); !made) return zb::Fail(made.error());
      return {};
    };
    return r;
  });
  wendrel::app::testing::Booted b({root});
  // The services are registered while the actors start, so the lookup of "agent" below has to wait
  // for that.
  ASSERT_TRUE(b.app->WaitForAllCellsStart(std::chrono::seconds(5)));
  wa::RefPtr session = *b.app->SpawnGatewaySession("session");
  wa::CallPtr kick = b.app->InvokeAsCaller(session, b.app->LookupService("agent"), "agent.kick", {});
  // The oracle's handler cannot pass its wait yet, so a finished kick shows that the agent did not
  // wait for the answer.
  auto kicked = kick->Final(wc::Background());
  EXPECT_TRUE(kicked) << kicked.error().Text();
  EXPECT_TRUE(journal->Await("report compaction: lock cleared")) << ::testing::PrintToString(journal->Lines());
  // The report's 3 s limit runs on the fake clock and is armed, not spent.
  EXPECT_TRUE(clock.WaitForTimers(1));
  // This test never advances the fake clock, so the limit does not end the call; the signal lets
  // the oracle's handler return.
  release.Notify();
}

}  // namespace
}  // namespace quillnest::agent::session
