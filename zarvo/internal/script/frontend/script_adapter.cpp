// The script callable adapter, the no-evaluator error and the lowering step.
#include "zarvo/internal/script/frontend/script_adapter.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/internal/script/frontend/diagnostics.h"
#include "zarvo/invoke/validate.h"

namespace zarvo::internal::script::frontend {

// Turns a call on one script callable into an outcome. Invoke checks the request against the
// descriptor, evaluates it on the runtime, and pairs the value with the stage's result description
// from ResultFor. A failed evaluation and a missing runtime share one path, which puts the error's
// diagnostic inside a successful result. Separately, CompileProgramForVM picks the entry point
// through which a lowering back end receives a linked program.
std::string SourceEvalError::Message() const {
  if (!f_.base_message.empty()) return f_.base_message;
  return fmt::format(kNoEvaluatorText, base::Quote(f_.callable));
}

base::Error SourceEvalError::ToError() const {
  // The detail is a heap copy of the whole record, so the error outlives a temporary such as the
  // one in NoEvaluatorError.
  return base::Error(Message()).WithDetail(std::make_shared<SourceEvalError>(*this));
}

diagnostics::Offered<diagnostics::Category> SourceEvalError::DiagnosticCategory() const {
  return f_.category.empty() ? diagnostics::Category(kCategoryHost) : f_.category;
}

diagnostics::Offered<std::vector<diagnostics::Frame>> SourceEvalError::DiagnosticStack() const {
  if (f_.stack.empty()) return std::nullopt;
  return f_.stack;
}

base::Error NoEvaluatorError(std::string_view callable) {
  const std::string name(callable);
  return SourceEvalError({
                             .code = kCodeNoEvaluator,
                             .category = kCategoryHost,
                             .callable = name,
                             .stage = std::string(invoke::kStageUnary),
                             .stack = {diagnostics::Frame{name, std::string(invoke::kStageUnary), {}}},
                             .base_message = fmt::format(kNoEvaluatorText, base::Quote(name)),
                         })
      .ToError();
}

base::Result<invoke::InvocationResultDesc> ScriptCallableAdapter::ResultFor(const std::string& stage) const {
  {
    // The inner scope drops the shared lock before the exclusive one is taken below; a
    // shared_mutex cannot be upgraded, and holding both would deadlock.
    std::shared_lock lock(mu_);
    if (auto it = results_.find(stage); it != results_.end()) return it->second;
  }
  auto described = invoke::DescribeInvocationResult(stage, desc_);
  // A failure is not cached, so the next call for that stage describes it again.
  if (!described) return described;
  std::unique_lock lock(mu_);
  // A racing first call computed the same description; keeping either is fine.
  results_.insert_or_assign(stage, *described);
  return described;
}

base::Result<invoke::InvocationOutcome> ScriptCallableAdapter::Invoke(const invoke::InvocationRequest& request) const {
  // The name is checked first: a request for "other" at stage "next" reports the name, not the
  // stage.
  if (request.callable != desc_.name) {
    return base::Fail(fmt::format(kAdapterCannotHandle, base::Quote(desc_.name), base::Quote(request.callable)));
  }
  if (auto ok = invoke::ValidateInvocationStage(request.stage, desc_); !ok) return base::Fail(ok.error());
  if (auto ok = invoke::ValidateInvocationArgs(request.args, desc_); !ok) return base::Fail(ok.error());

  // The missing-runtime error carries a whole diagnostic: it is built only
  // when there is no runtime, not on every call that has one.
  base::Result<schema::Any> value;
  // The locked pointer keeps the runtime alive until the evaluation returns, even if its last
  // other owner lets go meanwhile.
  if (const std::shared_ptr<ScriptRuntimeBackend> runtime = runtime_.lock()) {
    if (auto* with_context = dynamic_cast<ContextScriptRuntimeBackend*>(runtime.get())) {
      value = with_context->EvaluateContext(request.context, request.budget, desc_.name, request.stage, request.args);
    } else {
      // A plain back end has no parameter for the context or the budget, so neither reaches it.
      value = runtime->Evaluate(desc_.name, request.stage, request.args);
    }
  } else {
    value = base::Fail(NoEvaluatorError(desc_.name));
  }
  if (!value) {
    diagnostics::Descriptor fallback;
    fallback.category = diagnostics::kCategoryRuntime;
    fallback.callable = desc_.name;
    fallback.stage = request.stage;
    diagnostics::Descriptor d = diagnostics::FromError(&value.error(), fallback);
    // An error without a stack of its own gets one frame for this call; a stack that came with the
    // error stays as it is.
    if (d.stack.empty()) d.stack.push_back(diagnostics::Frame{desc_.name, request.stage, {}});
    auto error_desc = invoke::NewInvocationErrorDescWithDiagnostic(request.stage, desc_, d);
    if (!error_desc) return base::Fail(error_desc.error());
    return invoke::NewInvocationOutcome(schema::Any(), std::move(*error_desc));
  }
  // Asked for only after a successful evaluation; if describing fails, the computed value is
  // dropped and the error returned.
  auto result = ResultFor(request.stage);
  if (!result) return base::Fail(result.error());
  return invoke::NewInvocationOutcome(std::move(*value), std::move(*result));
}

base::Result<std::shared_ptr<ScriptCallableAdapter>> NewScriptCallableAdapter(
    std::shared_ptr<ScriptRuntimeBackend> runtime, const schema::CallableDesc& desc) {
  if (auto ok = schema::ValidateCallableDesc(desc); !ok) return base::Fail(ok.error());
  // A null runtime is accepted here and shows up only in Invoke, as the no-evaluator outcome. The
  // caller must keep the runtime owned elsewhere.
  return std::make_shared<ScriptCallableAdapter>(schema::CloneCallableDesc(desc), std::move(runtime));
}

base::Status CompileProgramForVM(const Program* program, VMLoweringBackend* backend,
                                 const CompiledDeclarations& declarations) {
  // Tested before the back end, so a null program succeeds even when the back end is null too.
  if (program == nullptr) return {};
  if (backend == nullptr) return base::Fail(kLoweringBackendNotConfigured);
  // One entry point is used per call: a back end of this kind does not get CompileProgram from
  // here.
  if (auto* lowered = dynamic_cast<CompiledVMLoweringBackend*>(backend)) {
    return lowered->CompileLoweredProgram(declarations, *program);
  }
  return backend->CompileProgram(*program);
}

}  // namespace zarvo::internal::script::frontend
