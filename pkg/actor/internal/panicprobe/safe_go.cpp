// Guarded background tasks and the report of their failures.
#include "pkg/actor/internal/panicprobe/safe_go.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/call.h"
#include "zarvo/diagnostics/stack.h"
#include "zarvo/transport/json.h"

namespace quillnest::panicprobe {

namespace wc = wendrel::concurrency;

namespace {

// How long the report's call may take before its time limit ends it.
constexpr auto kReportTimeout = std::chrono::seconds(5);

wc::Runner& RunnerOf(const Options& options) {
  return options.runner != nullptr ? *options.runner : wc::DefaultRunner();
}

void Print(const Options& options, const std::string& text) {
  if (options.print) {
    options.print(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string CaughtText() { return wc::DescribePanic(std::current_exception()); }

void PrintTaskFailure(const Options& options, std::string_view name, std::string_view failure,
                      std::string_view stack) {
  Print(options, fmt::format("panicprobe: goroutine panic in {}: {}\n{}\n", name, failure, stack));
}

// Sends the report on a task of its own. Nothing here lets a failure out:
// the task is already ending because of one.
void ReportToOracle(const std::shared_ptr<wendrel::actor::PureContext>& ctx, std::string_view name,
                    std::string_view failure, std::string_view stack, const Options& options) {
  try {
    wendrel::actor::RefPtr oracle = ctx->LookupService(kOracleService);
    if (!oracle) return;
    zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(TaskReport(name, failure, stack));
    if (!json) return;
    RunnerOf(options).Go([oracle = std::move(oracle), payload = std::move(*json), options] {
      try {
        // The report goes as JSON bytes, which the service decodes into its
        // request record; the handle is closed at once, as nobody reads the
        // answer.
        auto [limit, release] = wc::WithTimeout(wc::Background(), kReportTimeout);
        zarvo::base::Result<wendrel::actor::CallPtr> call =
            oracle->Invoke(limit, kReportDiagnosticCall, zarvo::schema::Bytes(payload));
        if (call && *call) (void)(*call)->Close();
        release();
      } catch (...) {
        Print(options, fmt::format("panicprobe: goroutine send panic: {}\n{}\n", CaughtText(),
                                   zarvo::diagnostics::CurrentStack()));
      }
    });
  } catch (...) {
    Print(options, fmt::format("panicprobe: reportGoroutineToOracle panic: {}\n{}\n", CaughtText(),
                               zarvo::diagnostics::CurrentStack()));
  }
}

}  // namespace

domain::OracleReportDiagnosticReq TaskReport(std::string_view name, std::string_view failure,
                                             std::string_view stack) {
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
