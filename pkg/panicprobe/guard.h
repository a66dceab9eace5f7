// The handler guard: wraps the body of a typed call handler so that a
// failure escaping it (an exception of any type) never ends the handling
// task. The caller gets an error instead, the failure is logged with its
// stack through the context's logger, and a report goes to the diagnostics
// service ("oracle.report_diagnostic") on a task of its own.
//
// When the body returns, with a value or with an error of its own, the
// guard is invisible. A handler keeps its own signature and passes its
// whole body in:
//
//   ctx->Register("workspace.create_agent",
//       [](PureContextPtr ctx, WorkspaceCreateAgentReq req) -> Result<AgentRef> {
//         return panicprobe::Guard(ctx, "workspace.create_agent", req, [&]() -> Result<AgentRef> {
//           ...
//         });
//       });
//
// Guards share nothing and take no lock; they nest (an inner guard turns
// its body's failure into an error, which the outer one passes on). On the
// normal path a guard costs the copy of the request; the stack, the log
// entry, the report and its JSON are made only after a failure, on the
// failing task, before the guard returns. Only the send happens elsewhere.
//
// The stack is taken where the failure is caught, after the exception has
// left the body's frames: it shows the guard and the handler that called
// it, not the line that threw.
#pragma once

#include <concepts>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/panicprobe/options.h"
#include "pkg/domain/gen/oracle.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {
class PureContext;  // wendrel/actor/context.h
}  // namespace wendrel::actor

namespace quillnest::panicprobe {

// The message of the error log entry.
inline constexpr std::string_view kRecoveredLogMessage = "panicprobe: recovered";

// The report of handler `label` that failed with `failure` at `stack`
// while serving the request whose JSON text is `request_text`.
domain::OracleReportDiagnosticReq HandlerReport(std::string_view label, std::string_view failure,
                                                std::string_view stack, std::string_view request_text);

// The request as compact JSON under its record's field names, or
// "<marshal error: ...>" when it cannot be encoded. Never cut.
std::string MarshalRequest(const zarvo::schema::NativeType* type, const void* request);

namespace internal {
// Everything after a caught failure: stack, log entry, report. Returns the
// error the caller receives: "<label>: panic: <failure>", wrapping nothing.
zarvo::base::Error RecoverHandler(const std::shared_ptr<wendrel::actor::PureContext>& ctx, std::string_view label,
                                  std::exception_ptr failure, const zarvo::schema::NativeType* request_type,
                                  const void* request, const Options& options);

template <class R>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<std::expected<T, zarvo::base::Error>> = true;
}  // namespace internal

// Runs `body` once on the calling task and returns what it returns: a
// Result<Response>, or a Status for a handler without a response. On a
// failure escaping it, returns the error "<label>: panic: <failure>" (a
// Result without a value: the zero response of the caller's view).
// `request` is kept by value for the report only.
template <class Req, class Body>
requires std::invocable<Body&> std::invoke_result_t<Body&> Guard(
    const std::shared_ptr<wendrel::actor::PureContext>& ctx, std::string_view label, Req request, Body&& body,
    const Options& options = {}) {
  using R = std::invoke_result_t<Body&>;
  static_assert(internal::kIsResult<R>, "a guarded body returns a Result<T> or a Status");
  try {
    return body();
  } catch (...) {
    return zarvo::base::Fail(internal::RecoverHandler(ctx, label, std::current_exception(),
                                                      zarvo::schema::TypeOf<Req>(), &request, options));
  }
}

}  // namespace quillnest::panicprobe
