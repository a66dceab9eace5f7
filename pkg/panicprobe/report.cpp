// Sending failure reports to the diagnostics service.
#include "pkg/panicprobe/report.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "pkg/panicprobe/safe_go.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/call.h"
#include "zarvo/diagnostics/stack.h"
#include "zarvo/transport/json.h"

namespace quillnest::panicprobe::internal {

namespace wc = wendrel::concurrency;

namespace {
// How long the report's call may take before its time limit ends it.
constexpr auto kReportTimeout = std::chrono::seconds(5);
}  // namespace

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

void SendReport(const std::shared_ptr<wendrel::actor::PureContext>& ctx,
                const std::function<domain::OracleReportDiagnosticReq()>& build, const ReportLabels& labels,
                const Options& options) {
  try {
    wendrel::actor::RefPtr oracle = ctx->LookupService(kOracleService);
    if (!oracle) return;
    zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(build());
    if (!json) return;
    RunnerOf(options).Go(
        [oracle = std::move(oracle), payload = std::move(*json), send = std::string(labels.send), options] {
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
            Print(options, fmt::format("{}: {}\n{}\n", send, CaughtText(), zarvo::diagnostics::CurrentStack()));
          }
        });
  } catch (...) {
    Print(options, fmt::format("{}: {}\n{}\n", labels.prepare, CaughtText(), zarvo::diagnostics::CurrentStack()));
  }
}

}  // namespace quillnest::panicprobe::internal
