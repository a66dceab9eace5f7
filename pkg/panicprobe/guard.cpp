// The handler guard's work after a caught failure.
#include "pkg/panicprobe/guard.h"

#include <utility>

#include <fmt/format.h>

#include "pkg/panicprobe/report.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/diagnostics/stack.h"
#include "zarvo/transport/json.h"

namespace quillnest::panicprobe {

domain::OracleReportDiagnosticReq HandlerReport(std::string_view label, std::string_view failure,
                                                std::string_view stack, std::string_view request_text) {
  domain::OracleReportDiagnosticReq report;
  report.Severity = "error";
  report.Source = std::string(label);
  report.Message = fmt::format("handler {} panicked: {}", label, failure);
  report.CallableID = std::string(label);
  report.RawData = fmt::format("panic source: {}\n\n--- panic ---\n{}\n\n--- stack ---\n{}\n\n--- request ---\n{}\n",
                               label, failure, stack, request_text);
  return report;
}

std::string MarshalRequest(const zarvo::schema::NativeType* type, const void* request) {
  zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(type, request);
  if (!json) return fmt::format("<marshal error: {}>", json.error().Text());
  return std::move(*json);
}

namespace internal {

zarvo::base::Error RecoverHandler(const std::shared_ptr<wendrel::actor::PureContext>& ctx, std::string_view label,
                                  std::exception_ptr failure_ptr, const zarvo::schema::NativeType* request_type,
                                  const void* request, const Options& options) {
  // Taken first, on the failing task, before anything else runs on it.
  const std::string stack = zarvo::diagnostics::CurrentStack();
  const std::string failure = wendrel::concurrency::DescribePanic(failure_ptr);
  zarvo::base::Error error(fmt::format("{}: panic: {}", label, failure));
  if (!ctx) {
    // No logger and no service to report to: the output keeps the record.
    Print(options, fmt::format("{}: {} {}\n{}\n", kRecoveredLogMessage, label, failure, stack));
    return error;
  }
  try {
    ctx->Logger()->Error(kRecoveredLogMessage, {"source", std::string(label), "panic", failure, "stack", stack});
  } catch (...) {
    // A logger never fails; should one throw, the output keeps the record.
    Print(options, fmt::format("{}: {} {}\n{}\n", kRecoveredLogMessage, label, failure, stack));
  }
  SendReport(
      ctx, [&] { return HandlerReport(label, failure, stack, MarshalRequest(request_type, request)); },
      {"panicprobe: reportToOracle panic", "panicprobe: report task panic"}, options);
  return error;
}

}  // namespace internal

}  // namespace quillnest::panicprobe
