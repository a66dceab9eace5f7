/*
 * Runs Guard around bodies that return or throw, and checks the three traces a failure can leave:
 * a log entry, a call to the diagnostics service and printed text. RunGuarded supplies a recording
 * context and a runner for one call, and both the context and the print sink write to the Record
 * the test passes in. Sending a report is asynchronous, so the tests look at the Record only after
 * RunGuarded has returned and its runner has finished.
 */
#include "pkg/panicprobe/guard.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pkg/panicprobe/testing/recording.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/transport/json.h"

namespace quillnest::panicprobe {
namespace {

namespace zb = zarvo::base;
using testing::Arg;
using testing::Record;
using testing::StartsWith;
using testing::TestContext;

// Runs one guarded body against a recording context; the runner's
// destructor waits for the report task.
template <class Req, class Body>
auto RunGuarded(const std::shared_ptr<Record>& r, TestContext::Oracle oracle, std::string_view label, Req req,
                Body body) {
  // Declared before options, which keeps its address, so it is destroyed after it. Guard's result
  // is already built when the destructor starts to wait, and the caller gets that result only once
  // the wait is over.
  wendrel::concurrency::Runner runner({.name = "qn-guard"});
  // The sink shares ownership of the Record and locks before it appends, since reports are sent on
  // a task of their own.
  Options options{&runner, [r](std::string_view text) {
                    std::lock_guard lock(r->mu);
                    r->printed.emplace_back(text);
                  }};
  return Guard(std::make_shared<TestContext>(r, oracle), label, std::move(req), body, options);
}

// Every call builds an equal value, so a test can encode a second one and compare it with the
// request inside a report.
domain::ModelUnit Request() {
  domain::ModelUnit unit;
  unit.Model = "m1";
  unit.Provider = "p1";
  return unit;
}

TEST(GuardTest, ReturnsTheBodysOwnResultsUntouched) {
  auto r = std::make_shared<Record>();
  auto ok = RunGuarded(r, TestContext::Oracle::kPresent, "workspace.load_agent", Request(),
                       []() -> zb::Result<int> { return 7; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);

  // An error the body returns is an ordinary result. Guard's catch is never entered, so the same
  // error comes back and all three lists stay empty.
  const zb::Error own("not found");
  auto failed = RunGuarded(r, TestContext::Oracle::kPresent, "workspace.load_agent", Request(),
                           [&]() -> zb::Result<int> { return zb::Fail(own); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().SameAs(own));
  EXPECT_TRUE(r->logged.empty());
  EXPECT_TRUE(r->invoked.empty());
  EXPECT_TRUE(r->printed.empty());
}

TEST(GuardTest, AFailureBecomesAnErrorALogEntryAndAReport) {
  auto r = std::make_shared<Record>();
  auto got = RunGuarded(r, TestContext::Oracle::kPresent, "workspace.create_agent", Request(),
                        []() -> zb::Result<domain::AgentRef> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "workspace.create_agent: panic: boom");
  // The error is built from text alone; the caught exception is not attached as a cause.
  EXPECT_EQ(got.error().Cause(), nullptr);

  ASSERT_EQ(r->logged.size(), 1u);
  EXPECT_EQ(r->logged[0].first, "panicprobe: recovered");
  EXPECT_EQ(Arg(r->logged[0].second, "source"), "workspace.create_agent");
  EXPECT_EQ(Arg(r->logged[0].second, "panic"), "boom");
  // The stack text cannot be known in advance, so it is taken from the log entry and used again to
  // build the expected RawData. That also proves that the log and the report carry the same stack.
  const std::string stack = Arg(r->logged[0].second, "stack");
  EXPECT_NE(stack, "?");

  ASSERT_EQ(r->invoked.size(), 1u);
  EXPECT_EQ(r->invoked[0].first, "oracle.report_diagnostic");
  domain::OracleReportDiagnosticReq report;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(r->invoked[0].second, report));
  EXPECT_EQ(report.Severity, "error");
  EXPECT_EQ(report.Source, "workspace.create_agent");
  EXPECT_EQ(report.CallableID, "workspace.create_agent");
  EXPECT_EQ(report.Message, "handler workspace.create_agent panicked: boom");
  const std::string request_json = *zarvo::transport::MarshalJSON(Request());
  // The whole text is compared, so a change to a heading, a blank line or the order of sections in
  // HandlerReport fails here.
  EXPECT_EQ(report.RawData, "panic source: workspace.create_agent\n\n--- panic ---\nboom\n\n--- stack ---\n" + stack +
                                "\n\n--- request ---\n" + request_json + "\n");
  EXPECT_TRUE(r->printed.empty());
}

TEST(GuardTest, WhatEachSituationLeavesBehind) {
  struct Case {
    std::string name;
    TestContext::Oracle oracle;
    std::size_t logged, invoked, printed;
  };
  // The log entry is made before the report is attempted, so both rows expect one. A missing
  // service is passed over silently, while a lookup that throws leaves one printed record.
  const Case cases[] = {
      {"no oracle", TestContext::Oracle::kMissing, 1, 0, 0},
      {"lookup fails", TestContext::Oracle::kLookupThrows, 1, 0, 1},
  };
  for (const Case& c : cases) {
    auto r = std::make_shared<Record>();
    // The body throws a plain std::string, not a std::exception, and its text must still reach the
    // error. Returning a Status also shows that Guard accepts a handler without a response.
    zb::Status got = RunGuarded(r, c.oracle, "workspace.remove_app_agent", Request(),
                                []() -> zb::Status { throw std::string("bad state"); });
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), "workspace.remove_app_agent: panic: bad state") << c.name;
    EXPECT_EQ(r->logged.size(), c.logged) << c.name;
    EXPECT_EQ(r->invoked.size(), c.invoked) << c.name;
    ASSERT_EQ(r->printed.size(), c.printed) << c.name;
    if (c.printed > 0) {
      // The text starts with the first of the two messages RecoverHandler hands to SendReport,
      // followed by the lookup's own failure. What comes after the line break is left open.
      EXPECT_TRUE(StartsWith(r->printed[0], "panicprobe: reportToOracle panic: lookup broke\n")) << r->printed[0];
    }
  }
}

TEST(GuardTest, ARequestThatCannotBeEncodedIsNamedAsSuch) {
  domain::UsageData usage;
  // JSON has no way to write NaN, so encoding this record fails and MarshalRequest returns its
  // placeholder.
  usage.CostInput = std::numeric_limits<double>::quiet_NaN();
  const std::string text = MarshalRequest(zarvo::schema::TypeOf<domain::UsageData>(), &usage);
  EXPECT_TRUE(StartsWith(text, "<marshal error: ")) << text;

  auto r = std::make_shared<Record>();
  (void)RunGuarded(r, TestContext::Oracle::kPresent, "workspace.executor.script", usage,
                   []() -> zb::Result<int> { throw std::runtime_error("x"); });
  ASSERT_EQ(r->invoked.size(), 1u);  // still reported
  domain::OracleReportDiagnosticReq report;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(r->invoked[0].second, report));
  // The placeholder stands where the request's JSON would be, so an encoding failure costs the
  // report only that section.
  EXPECT_TRUE(report.RawData.ends_with("--- request ---\n" + text + "\n")) << report.RawData;
}

TEST(GuardTest, NestedGuardsReportOnlyTheInnerFailure) {
  auto r = std::make_shared<Record>();
  auto got =
      RunGuarded(r, TestContext::Oracle::kPresent, "workspace.agent_spawn_assign", Request(), [&]() -> zb::Result<int> {
        // This runner ends with the body, so the inner report is finished before the outer guard
        // returns.
        wendrel::concurrency::Runner runner({.name = "qn-guard-inner"});
        auto inner = Guard(
            std::make_shared<TestContext>(r, TestContext::Oracle::kPresent), "workspace.executor.gate", Request(),
            []() -> zb::Result<int> { throw std::runtime_error("gate broke"); }, Options{&runner, {}});
        // Returning the inner error is a normal return to the outer guard. Throwing here would add
        // a second log entry and report, and the error would begin with the outer label.
        if (!inner) return zb::Fail(inner.error());
        return 1;
      });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "workspace.executor.gate: panic: gate broke");
  // Both contexts write to the same Record, so a count of one covers the two guards together.
  ASSERT_EQ(r->logged.size(), 1u);
  EXPECT_EQ(Arg(r->logged[0].second, "source"), "workspace.executor.gate");
  EXPECT_EQ(r->invoked.size(), 1u);
}

}  // namespace
}  // namespace quillnest::panicprobe
