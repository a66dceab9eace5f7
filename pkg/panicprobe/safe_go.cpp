// Guarded background tasks and the report of their failures.
#include "pkg/panicprobe/safe_go.h"

#include <utility>

#include <fmt/format.h>

#include "pkg/panicprobe/report.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/diagnostics/stack.h"

namespace quillnest::panicprobe {

namespace {

using internal::CaughtText;
using internal::Print;
using internal::RunnerOf;

void PrintTaskFailure(const Options& options, std::string_view name, std::string_view failure, std::string_view stack) {
  Print(options, fmt::format("panicprobe: goroutine panic in {}: {}\n{}\n", name, failure, stack));
}

// Sends the report on a task of its own. Nothing here lets a failure out:
// the task is already ending because of one.
void ReportToOracle(const std::shared_ptr<wendrel::actor::PureContext>& ctx, std::string_view name,
                    std::string_view failure, std::string_view stack, const Options& options) {
  internal::SendReport(
      ctx, [&] { return TaskReport(name, failure, stack); },
      {"panicprobe: reportGoroutineToOracle panic", "panicprobe: goroutine send panic"}, options);
}

}  // namespace

domain::OracleReportDiagnosticReq TaskReport(std::string_view name, std::string_view failure, std::string_view stack) {
  domain::OracleReportDiagnosticReq report;
  report.Severity = "error";
  report.Source = fmt::format("{}{}", kTaskSourcePrefix, name);
  report.Message = fmt::format("goroutine {} panicked: {}", name, failure);
  report.CallableID = report.Source;
  report.RawData = fmt::format("goroutine panic: {}\n\n--- panic ---\n{}\n\n--- stack ---\n{}\n", name, failure, stack);
  return report;
}

void SafeGo(std::shared_ptr<wendrel::actor::PureContext> ctx, std::string name, std::function<void()> fn,
            const Options& options) {
  RunnerOf(options).Go([ctx = std::move(ctx), name = std::move(name), fn = std::move(fn), options] {
    try {
      fn();
    } catch (...) {
      // Taken here, on the failing task, before anything else runs on it.
      const std::string stack = zarvo::diagnostics::CurrentStack();
      const std::string failure = CaughtText();
      if (!ctx) {
        PrintTaskFailure(options, name, failure, stack);
        return;
      }
      try {
        ctx->Logger()->Error(kPanicLogMessage, {"name", name, "panic", failure, "stack", stack});
      } catch (...) {
        // A logger never fails; should one throw, the print keeps the record.
        PrintTaskFailure(options, name, failure, stack);
      }
      ReportToOracle(ctx, name, failure, stack, options);
    }
  });
}

void SafeGoBackground(std::string name, std::function<void()> fn, const Options& options) {
  RunnerOf(options).Go([name = std::move(name), fn = std::move(fn), options] {
    try {
      fn();
    } catch (...) {
      PrintTaskFailure(options, name, CaughtText(), zarvo::diagnostics::CurrentStack());
    }
  });
}

}  // namespace quillnest::panicprobe
