/*
 * Checks the report builders with hand-made units, errors and telemetry, without a pool or a
 * provider. Most cases sit in tables, and their inputs take both routes through the builders:
 * typed upstream errors, and plain errors known by their text. The expected codes, classes and
 * statuses also depend on llmclient's classifiers, which run for real here, so a change in their
 * wording or mapping shows up in these tests.
 */
#include "pkg/actor/aiaggregator/reports/reports.h"

#include <gtest/gtest.h>

#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/health.h"

namespace quillnest::aiaggregator {
namespace {

namespace zb = zarvo::base;

// The ID is joined before the two strings are moved into the unit; moving first would leave it
// built from emptied strings.
CallableUnit ReportUnit(std::string provider, std::string model) {
  CallableUnit u;
  u.ID = provider + "::" + model;
  u.ProviderName = std::move(provider);
  u.Model = std::move(model);
  return u;
}

// Goes through ToError so that the builders can find the typed error again with As. A plain
// zb::Error made from text takes the fallback route instead.
zb::Error Upstream(int status, std::string message, std::chrono::nanoseconds retry_after = {}) {
  llmclient::UpstreamError up;
  up.status_code = status;
  up.message = std::move(message);
  up.retry_after = retry_after;
  return up.ToError();
}

// Checks the length, the dashes, the version digit 4 at index 14 and the variant digit at index
// 19, which is 8, 9, a or b. The other characters are not checked for being hex digits.
bool LooksLikeUUIDv4(const std::string& s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-' || s[14] != '4') return false;
  return std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(StatsRecordTest, FilledFromRequestUnitTelemetryAndError) {
  domain::SendSessionMessageReq req;
  req.WorkspaceID = "w";
  req.ProjectID = "pr";
  req.AgentID = "ag";
  req.SessionID = "s";
  req.TurnID = "t";
  llmclient::RequestTelemetry ok;
  ok.request_id = "req-1";
  // Differs from the unit's provider on purpose: the record must show "P", taken from the unit.
  ok.provider = "ignored";
  ok.error_code = "content_filter";
  ok.stop_reason = "end_turn";
  ok.latency_ms = 120;
  ok.usage = llmclient::Usage{.input_tokens = 3, .output_tokens = 4, .total_tokens = 7};
  // The 5000 nanoseconds are 5 microseconds, which the expected time stamp shows as .000005 with
  // trailing zeros dropped.
  const zb::Time now = zb::Time::Unix(1700000000, 5000);
  const zb::Error long_err(std::string(600, 'x'));
  const zb::Error rate = Upstream(429, "slow down");

  struct Case {
    const char* name;
    const llmclient::RequestTelemetry* telemetry;
    const zb::Error* err;
    std::string stop, code, message;
  };
  // Stands for an attempt on which no stream opened, so stop reason, code and message must all
  // come from the error.
  const llmclient::RequestTelemetry empty;
  const Case cases[] = {
      {"success keeps the telemetry's code", &ok, nullptr, "end_turn", "content_filter", ""},
      {"failure without stop reason", &empty, &rate, "error", "rate_limit", rate.Text()},
      {"long error text is cut", &empty, &long_err, "error", "unknown",
       std::string(512, 'x') + std::string(kTruncatedMark)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::AIStatsRecord r = BuildStatsRecord(ReportUnit("P", "m"), c.err, req, *c.telemetry, now);
    EXPECT_EQ(r.StopReason, c.stop);
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_EQ(r.ErrorMessage, c.message);
    EXPECT_EQ(r.Provider, "P");
    EXPECT_EQ(r.Model, "m");
    EXPECT_EQ(r.WorkspaceID, "w");
    EXPECT_EQ(r.TurnID, "t");
    EXPECT_EQ(r.StartedAt, "2023-11-14T22:13:20.000005Z");
    EXPECT_EQ(r.CompletedAt, r.StartedAt);
    EXPECT_EQ(r.RequestID, r.ID);
  }
  // Telemetry with an ID and usage: the ID is taken over and the counts are copied, while the
  // cost, which the provider's counts do not include, stays 0.
  domain::AIStatsRecord with_id = BuildStatsRecord(ReportUnit("P", "m"), nullptr, req, ok, now);
  EXPECT_EQ(with_id.ID, "req-1");
  ASSERT_TRUE(with_id.Usage);
  EXPECT_EQ(with_id.Usage->TotalTokens, 7);
  EXPECT_EQ(with_id.Usage->CostTotal, 0);
  EXPECT_EQ(with_id.LatencyMs, 120);
  // Same inputs twice: without a telemetry ID each record must get its own UUID, and without
  // counts its usage must stay unset.
  domain::AIStatsRecord a = BuildStatsRecord(ReportUnit("P", "m"), nullptr, req, empty, now);
  domain::AIStatsRecord b = BuildStatsRecord(ReportUnit("P", "m"), nullptr, req, empty, now);
  EXPECT_TRUE(LooksLikeUUIDv4(a.ID)) << a.ID;
  EXPECT_NE(a.ID, b.ID);
  EXPECT_FALSE(a.Usage);
}

TEST(StructuredFailureTest, UpstreamFieldsOrTheErrorText) {
  const aimanager::ReportProviderFailureReq up =
      StructuredFailure(ReportUnit("P", "m"), Upstream(429, "busy", std::chrono::milliseconds(1900)));
  EXPECT_EQ(up.StatusCode, 429);
  EXPECT_EQ(up.RetryAfter, 1);
  EXPECT_EQ(up.Message, "busy");
  EXPECT_EQ(StructuredFailure(ReportUnit("P", "m"), Upstream(429, "busy")).RetryAfter, 0);
  // Read back from the text after the error crossed an actor boundary.
  const zb::Error text("openai: http 503 [server_error/overloaded]: try later");
  // The type and code come from the bracketed pair in the text, and the message is the whole text
  // rather than the part after the colon.
  const aimanager::ReportProviderFailureReq plain = StructuredFailure(ReportUnit("P", "m"), text);
  EXPECT_EQ(plain.StatusCode, 503);
  EXPECT_EQ(plain.Type, "server_error");
  EXPECT_EQ(plain.Code, "overloaded");
  EXPECT_EQ(plain.Message, text.Text());
  EXPECT_EQ(plain.Model, "m");
}

TEST(DegradationTest, OnlyTheStepOutOfHealthy) {
  // An empty state gives an empty table, which stands for a unit that has no health entry yet.
  const auto table = [](std::string state) {
    HealthTable t;
    if (!state.empty()) t["P::m"] = llmclient::UnitHealthSnapshot{.state = std::move(state)};
    return t;
  };
  struct Case {
    std::string before, after;
    bool want;
  };
  // The first two rows leave healthy, once from a missing entry and once from an explicit one. The
  // others stay where they are or start from an already degraded state.
  const Case cases[] = {
      {"", "cooling_down", true},
      {"healthy", "disabled", true},
      {"", "", false},
      {"cooling_down", "cooling_down", false},
      {"cooling_down", "disabled", false},
      {"healthy", "healthy", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstDegradationTransition(table(c.before), table(c.after), "P", "m"), c.want)
        << c.before << " -> " << c.after;
  }
  // Without a provider name there is no unit to look up, so the answer is false whatever the
  // tables hold.
  EXPECT_FALSE(FirstDegradationTransition(table(""), table("disabled"), "", "m"));
}

TEST(DiagnosticTest, SeverityByStatusAndClassedMessage) {
  struct Case {
    zb::Error err;
    std::string severity;
    int status;
  };
  // The last row has no HTTP status anywhere, so the status stays 0 and the severity is error,
  // like that of a 5xx.
  const Case cases[] = {
      {Upstream(429, "slow down"), "warning", 429},
      {Upstream(500, "boom"), "error", 500},
      {Upstream(503, "busy"), "error", 503},
      {zb::Error("connection refused"), "error", 0},
  };
  for (const Case& c : cases) {
    const domain::OracleReportDiagnosticReq d =
        BuildDiagnostic(ReportUnit("P", "m"), c.err, llmclient::ClassifyStreamOpenError(&c.err));
    EXPECT_EQ(d.Severity, c.severity) << c.err.Text();
    EXPECT_EQ(d.HttpStatus, c.status);
    EXPECT_EQ(d.Source, "aiaggregator");
    ASSERT_TRUE(d.Unit);
    EXPECT_EQ(d.Unit->Provider, "P");
    EXPECT_EQ(d.RawData, c.err.Text());
  }
  // The detail after the brackets is the upstream message alone, not the full error text that
  // RawData carries.
  const zb::Error rate = Upstream(429, "slow down");
  EXPECT_EQ(BuildDiagnostic(ReportUnit("P", "m"), rate, llmclient::ClassifyStreamOpenError(&rate)).Message,
            "[short_cooldown/rate_limit] slow down");
  // The 700 bytes of detail exceed the limit even without the prefix, so the size is exactly the
  // 512 bytes kept plus the mark.
  const zb::Error huge = Upstream(500, std::string(700, 'y'));
  EXPECT_EQ(BuildDiagnostic(ReportUnit("P", "m"), huge, llmclient::ClassifyStreamOpenError(&huge)).Message.size(),
            512 + kTruncatedMark.size());
}

}  // namespace
}  // namespace quillnest::aiaggregator
