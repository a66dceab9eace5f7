// What the front end needs of its collaborators: the script surface (the
// host binding as the front end sees it), the back end that lowers a linked
// program for the virtual machine, and the back end that evaluates script
// callables. The module resolver sits with the linker (linker.h).
//
// The optional abilities are separate interfaces that one object may
// implement together: a lowering hook that is also a CompiledVMLoweringBackend
// is given the compiled declarations with the program, and one that is also a
// ScriptRuntimeBackend evaluates the callables it lowered. The front end
// finds them with dynamic_cast, so each implementation decides what it offers.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/frontend/ast.h"
#include "zarvo/internal/script/frontend/declarations.h"
#include "zarvo/internal/script/frontend/linker.h"
#include "zarvo/invoke/budget.h"
#include "zarvo/invoke/contract.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::internal::script::frontend {

// The host binding as the front end uses it: the capability lookups the
// linker needs (HostCapabilities), the callable and executor tables the
// loaded root is registered in, and invocation by name. Either table may be
// absent (null) when the binding has none yet. Implementations must be safe
// to call from several threads for Invoke; the rest is called by the thread
// that loads.
class ScriptSurface : public HostCapabilities {
 public:
  virtual std::shared_ptr<invoke::CallableSource> CallableSource() const = 0;
  virtual std::shared_ptr<invoke::ExecutorSource> ExecutorSource() const = 0;
  // Runs a registered callable: checks its stage, finds its adapter and
  // hands the request on; the outcome and error are the adapter's.
  virtual base::Result<invoke::InvocationOutcome> Invoke(invoke::InvocationRequest request) const = 0;
};

// Compiles a parsed root program for the virtual machine. The program (and
// every linked module's, held by the declarations) lives as long as the
// front end that loaded it, so a back end may keep pointers into it.
class VMLoweringBackend {
 public:
  virtual ~VMLoweringBackend() = default;
  virtual base::Status CompileProgram(const Program& program) = 0;
};

// A lowering hook that wants the root's linked declarations too (its
// imports and linked modules); preferred over CompileProgram when offered.
class CompiledVMLoweringBackend {
 public:
  virtual ~CompiledVMLoweringBackend() = default;
  virtual base::Status CompileLoweredProgram(const CompiledDeclarations& declarations, const Program& program) = 0;
};

// Evaluates one stage of a lowered callable. Reset drops whatever state a
// streaming callable keeps for the given arguments.
class ScriptRuntimeBackend {
 public:
  virtual ~ScriptRuntimeBackend() = default;
  virtual base::Result<schema::Any> Evaluate(std::string_view callable, std::string_view stage,
                                             const std::vector<schema::Any>& args) = 0;
  virtual void Reset(std::string_view callable, const std::vector<schema::Any>& args) = 0;
};

// A runtime back end that honours the caller's cancellation context and
// execution budget; preferred over Evaluate when offered.
class ContextScriptRuntimeBackend : public ScriptRuntimeBackend {
 public:
  virtual base::Result<schema::Any> EvaluateContext(const invoke::RunContext& ctx,
                                                    const invoke::ExecutionBudget& budget, std::string_view callable,
                                                    std::string_view stage, const std::vector<schema::Any>& args) = 0;
};

}  // namespace zarvo::internal::script::frontend
