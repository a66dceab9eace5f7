// Sending a failure report to the diagnostics service, as both guards do:
// look the service up, build and encode the report on the failing task,
// then send it on a task of its own under a 5-second time limit without
// reading the answer. A fault while preparing or sending is printed, never
// passed on: the caller is already handling a failure.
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
namespace wendrel::concurrency {
class Runner;  // wendrel/concurrency/runner.h
}  // namespace wendrel::concurrency

namespace quillnest::panicprobe::internal {

// The beginnings of the two printed lines ("<label>: <fault>\n<stack>\n")
// for a fault while preparing the report and one in the report task.
struct ReportLabels {
  std::string_view prepare;
  std::string_view send;
};

// Sends the report `build` makes, when the context finds a diagnostics
// service; `build` runs only then, on the calling task.
void SendReport(const std::shared_ptr<wendrel::actor::PureContext>& ctx,
                const std::function<domain::OracleReportDiagnosticReq()>& build, const ReportLabels& labels,
                const Options& options);

wendrel::concurrency::Runner& RunnerOf(const Options& options);
// Writes `text` through the options' printer, or to standard output.
void Print(const Options& options, const std::string& text);
// The text of the exception being handled.
std::string CaughtText();

}  // namespace quillnest::panicprobe::internal
