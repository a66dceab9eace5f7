// Test doubles for the front end's back ends: lowering hooks that record
// what they were given, and runtime back ends that answer a fixed value or
// error, with or without the caller's context.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/internal/script/frontend/backends.h"

namespace zarvo::internal::script::frontend::testing {

using Texts = std::vector<std::string>;

// A hook that records what it was given; optionally offers the compiled
// declarations form, and evaluation (answering `answer`, or failing).
class RecordingLowering : public VMLoweringBackend {
 public:
  base::Status CompileProgram(const Program&) override {
    calls.push_back("program");
    return fail.empty() ? base::Status() : base::Fail(fail);
  }
  Texts calls;
  std::string fail;
};

class LoweringWithDeclarations : public RecordingLowering, public CompiledVMLoweringBackend {
 public:
  base::Status CompileLoweredProgram(const CompiledDeclarations& d, const Program&) override {
    calls.push_back("declarations:" + std::to_string(d.CallableDeclarations().size()));
    return {};
  }
};

class ScriptedRuntime : public RecordingLowering, public ScriptRuntimeBackend {
 public:
  base::Result<schema::Any> Evaluate(std::string_view callable, std::string_view stage,
                                     const std::vector<schema::Any>&) override {
    calls.push_back(std::string(callable) + "/" + std::string(stage));
    if (error) return base::Fail(*error);
    return answer;
  }
  void Reset(std::string_view, const std::vector<schema::Any>&) override {}
  schema::Any answer;
  std::optional<base::Error> error;
};

class ContextRuntime : public ContextScriptRuntimeBackend {
 public:
  base::Result<schema::Any> Evaluate(std::string_view callable, std::string_view stage,
                                     const std::vector<schema::Any>&) override {
    calls.push_back(std::string(callable) + "/" + std::string(stage));
    return answer;
  }
  void Reset(std::string_view, const std::vector<schema::Any>&) override {}
  base::Result<schema::Any> EvaluateContext(const invoke::RunContext& ctx, const invoke::ExecutionBudget& budget,
                                            std::string_view callable, std::string_view stage,
                                            const std::vector<schema::Any>&) override {
    calls.push_back("context:" + std::string(callable) + "/" + std::string(stage) + " deadline=" +
                    (ctx.deadline ? "yes" : "no") + " instructions=" + std::to_string(budget.max_instructions));
    return answer;
  }
  Texts calls;
  schema::Any answer;
};

}  // namespace zarvo::internal::script::frontend::testing
