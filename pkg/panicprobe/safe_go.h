// Guarded background tasks: side work that services start on tasks of their
// own, where a failure escaping the work (an uncaught exception) must
// neither end the process nor go unseen.
//
// SafeGo and SafeGoBackground start the function on the runner and return
// at once. When an exception escapes it, the task catches it, takes the
// stack as text, and ends quietly; with an actor context the failure is
// logged at level error through the context's logger and reported to the
// diagnostics service ("oracle.report_diagnostic"), without one it is
// printed to standard output. The report is sent at most once, on a task
// of its own, under a 5-second time limit; its answer is never read, and a
// failure while reporting is printed instead of escaping. No state is
// shared between tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/panicprobe/options.h"
#include "pkg/domain/gen/oracle.h"

namespace wendrel::actor {
class PureContext;  // wendrel/actor/context.h
}  // namespace wendrel::actor

namespace quillnest::panicprobe {

// The diagnostics service, the call that takes the report, and the prefix
// that marks a background task in a report's Source and CallableId.
inline constexpr std::string_view kOracleService = "oracle";
inline constexpr std::string_view kReportDiagnosticCall = "oracle.report_diagnostic";
inline constexpr std::string_view kTaskSourcePrefix = "goroutine.";
// The message of the error log line.
inline constexpr std::string_view kPanicLogMessage = "panicprobe: goroutine panic";

// Runs `fn` on a task of its own. With a context a failure is logged and
// reported; with a null context it is printed.
void SafeGo(std::shared_ptr<wendrel::actor::PureContext> ctx, std::string name, std::function<void()> fn,
            const Options& options = {});

// Runs `fn` on a task of its own; a failure is always printed, never
// reported.
void SafeGoBackground(std::string name, std::function<void()> fn, const Options& options = {});

// The report of task `name` that failed with `failure` at `stack`.
domain::OracleReportDiagnosticReq TaskReport(std::string_view name, std::string_view failure, std::string_view stack);

}  // namespace quillnest::panicprobe
