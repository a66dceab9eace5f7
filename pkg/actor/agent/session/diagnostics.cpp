// Diagnostic reports to the diagnostics service.
#include "pkg/actor/agent/session/diagnostics.h"

#include <chrono>
#include <string>
#include <utility>

#include "pkg/actor/agent/session/errors.h"
#include "pkg/panicprobe/safe_go.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::session {
namespace {
constexpr auto kReportTimeout = std::chrono::seconds(3);
}  // namespace

// Everything that needs the context happens before the task starts: finding the planner and the
// service and encoding the report. The task then owns all three and does not hold on to ctx or
// report.
void ReportDiagnostic(const std::shared_ptr<wendrel::actor::PureContext>& ctx,
                      const domain::OracleReportDiagnosticReq& report, const DiagnosticOptions& options) {
  if (!ctx) return;
  wendrel::actor::PlannerPtr planner = ctx->Planner();
  if (!planner) return;
  wendrel::actor::RefPtr oracle = ctx->LookupService(kOracleService);
  if (!oracle) return;
  // The record's fields cannot fail to encode; a failure drops the report.
  zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(report);
  if (!json) return;
  // The task keeps this as a plain pointer, so a clock passed in must live until the task has
  // ended.
  wendrel::concurrency::Clock* clock = options.clock != nullptr ? options.clock : &wendrel::concurrency::RealClock();
  panicprobe::SafeGoBackground(
      std::string(kDiagnosticTaskName),
      [planner = std::move(planner), oracle = std::move(oracle), payload = std::move(*json), clock] {
        // Built on Background and not on the caller's context, so cancelling the caller does not
        // cancel the call; only this limit does.
        auto [limit, release] =
            wendrel::concurrency::WithTimeout(wendrel::concurrency::Background(), kReportTimeout, *clock);
        // The answer and any error are of no use to anyone.
        (void)planner->Call(limit, oracle, kCallReportDiagnostic, zarvo::schema::Any(zarvo::schema::Bytes(payload)))
            .Await();
        // Runs after Await has returned, so the limit stays in force for the whole call.
        release();
      },
      panicprobe::Options{.runner = options.runner, .print = nullptr});
}

}  // namespace quillnest::agent::session
