// How script callables meet the host binding: the adapter that makes one
// callable of a loaded module an executable of the binding (its invocations
// are evaluated by the runtime back end), the error of a callable that has
// no evaluator, and the step that hands a linked program to the lowering
// back end.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/diagnostics/descriptor.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/internal/script/frontend/backends.h"
#include "zarvo/invoke/contract.h"
#include "zarvo/schema/descriptors.h"

namespace zarvo::internal::script::frontend {

inline constexpr char kScriptBindingRequired[] = "script binding is required";
inline constexpr char kScriptAdapterNil[] = "script callable adapter is nil";
inline constexpr char kAdapterCannotHandle[] = "adapter for {} cannot handle {}";          // names quoted
inline constexpr char kNoEvaluatorText[] = "source-defined callable {} has no evaluator";  // name quoted
inline constexpr char kLoweringBackendNotConfigured[] = "vm lowering backend is not configured";
inline constexpr char kObjectAlreadyRegistered[] = "object {} already registered";  // name quoted

// The error record of a failed evaluation of a script callable.
class SourceEvalError : public diagnostics::Diagnostic {
 public:
  struct Fields {
    std::string code{};
    std::string category{};
    std::string callable{};
    std::string stage{};
    diagnostics::Span span{};
    std::vector<diagnostics::Frame> stack{};
    std::optional<diagnostics::Descriptor> cause{};
    std::string base_message{};
    std::string expected{};
    std::string actual{};
  };

  explicit SourceEvalError(Fields f) : f_(std::move(f)) {}
  const Fields& fields() const { return f_; }
  // The base message, else the no-evaluator text for the callable.
  std::string Message() const;
  base::Error ToError() const;

  diagnostics::Offered<std::string> DiagnosticCode() const override { return f_.code; }
  // "host" when empty.
  diagnostics::Offered<diagnostics::Category> DiagnosticCategory() const override;
  diagnostics::Offered<diagnostics::Span> DiagnosticSpan() const override { return f_.span; }
  // Not offered when empty.
  diagnostics::Offered<std::vector<diagnostics::Frame>> DiagnosticStack() const override;
  diagnostics::Offered<std::optional<diagnostics::Descriptor>> DiagnosticCause() const override { return f_.cause; }
  diagnostics::Offered<std::string> DiagnosticExpected() const override { return f_.expected; }
  diagnostics::Offered<std::string> DiagnosticActual() const override { return f_.actual; }

 private:
  Fields f_;
};

// What an adapter without an evaluator answers: code "no_evaluator",
// category "host", one frame at stage "unary".
base::Error NoEvaluatorError(std::string_view callable);

// One script callable as an executable of the host binding. The descriptor
// and back end are fixed at creation; Invoke may run on several threads at
// once (the result descriptions it caches per stage are behind a lock, and
// evaluations are not serialised: that is the back end's business).
class ScriptCallableAdapter : public invoke::ExecutableAdapter {
 public:
  ScriptCallableAdapter(schema::CallableDesc desc, std::shared_ptr<ScriptRuntimeBackend> runtime)
      : desc_(std::move(desc)), runtime_(std::move(runtime)) {}

  schema::CallableDesc Callable() const override { return schema::CloneCallableDesc(desc_); }
  // Checks name, stage and arguments (those failures are returned errors),
  // then evaluates. A failed evaluation is an outcome of kind "error" whose
  // diagnostic has at least one frame.
  base::Result<invoke::InvocationOutcome> Invoke(const invoke::InvocationRequest& request) const override;

 private:
  base::Result<invoke::InvocationResultDesc> ResultFor(const std::string& stage) const;

  const schema::CallableDesc desc_;
  // Held weakly: the adapter sits in the binding's registry, which the
  // runtime's evaluator holds, so a strong reference would keep the whole
  // runtime alive in a cycle. A runtime that is gone answers as none.
  const std::weak_ptr<ScriptRuntimeBackend> runtime_;
  mutable std::shared_mutex mu_;
  mutable std::map<std::string, invoke::InvocationResultDesc, std::less<>> results_;  // guarded by mu_
};

// Validates the descriptor (its error unchanged) and keeps a deep copy.
base::Result<std::shared_ptr<ScriptCallableAdapter>> NewScriptCallableAdapter(
    std::shared_ptr<ScriptRuntimeBackend> runtime, const schema::CallableDesc& desc);

// Hands a linked program to the lowering back end: nothing to do without a
// program; "vm lowering backend is not configured" without a back end; the
// declarations go along when the back end wants them. The back end's error
// comes back unchanged.
base::Status CompileProgramForVM(const Program* program, VMLoweringBackend* backend,
                                 const CompiledDeclarations& declarations);

}  // namespace zarvo::internal::script::frontend
