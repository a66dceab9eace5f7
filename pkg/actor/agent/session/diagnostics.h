// Reports of problems the agent absorbs itself (a failed explore summary, an
// orphaned compaction lock, a failed compaction, diagnostics the turn engine
// raises), sent to the diagnostics service without ever blocking or failing
// the caller.
#pragma once

#include <memory>

#include "pkg/domain/gen/oracle.h"

namespace wendrel::actor {
class PureContext;  // wendrel/actor/context.h
}  // namespace wendrel::actor

namespace wendrel::concurrency {
class Clock;   // wendrel/concurrency/clock.h
class Runner;  // wendrel/concurrency/runner.h
}  // namespace wendrel::concurrency

namespace quillnest::agent::session {

// Where a report's task runs and whose time its limit counts; the defaults
// are the process-wide runner and the real clock. Tests pass their own.
struct DiagnosticOptions {
  wendrel::concurrency::Runner* runner = nullptr;
  wendrel::concurrency::Clock* clock = nullptr;
};

// Sends `report` to "oracle.report_diagnostic" on a guarded task of its own
// and returns at once. Without a planner or an "oracle" service the report
// is dropped without a trace; the task gives up after 3 s, from a context of
// its own, so a report in flight outlives the agent's stop. Any thread.
void ReportDiagnostic(const std::shared_ptr<wendrel::actor::PureContext>& ctx,
                      const domain::OracleReportDiagnosticReq& report, const DiagnosticOptions& options = {});

}  // namespace quillnest::agent::session
