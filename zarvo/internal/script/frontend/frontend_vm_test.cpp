// A front end whose lowering hook is the real compiler and interpreter:
// a root that imports through a chain of re-exporting modules is linked,
// compiled dependencies first, registered with the real binding and run
// through it.
#include "zarvo/internal/script/frontend/frontend.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarvo/binding/script_binding.h"
#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/compiler/linked_program.h"
#include "zarvo/internal/script/evaluator/host_value.h"
#include "zarvo/internal/script/frontend/binding_surface.h"
#include "zarvo/internal/script/frontend/testing/linking.h"
#include "zarvo/internal/script/interp/interpreter.h"
#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::frontend {
namespace {

using schema::Any;

// Compiles the linked load into one VM, runs its top-level code once, and
// evaluates callables by name on the same VM.
class VmBackend : public VMLoweringBackend, public CompiledVMLoweringBackend, public ScriptRuntimeBackend {
 public:
  base::Status CompileProgram(const Program&) override { return base::Fail("the declarations are needed"); }

  base::Status CompileLoweredProgram(const CompiledDeclarations& d, const Program& program) override {
    declarations_ = d;
    const compiler::LinkedProgram linked = compiler::LinkedProgramFromDeclarations(declarations_, program);
    for (const auto& m : linked.modules) compiled_order.push_back(m.path);
    auto chunk = compiler::CompileLinkedProgram(compiler_, linked);
    if (!chunk) return base::Fail(chunk.error());
    auto registered = compiler_.Register(*vm_, [this](vm::Vm&, const bytecode::Chunk& c,
                                                      std::span<const vm::Value> a) { return interp_.RunChunk(c, a); });
    if (!registered) return registered;
    main_ = *chunk;
    if (auto ran = interp_.Execute(*main_, &compiler_.GetFunctions()); !ran) return base::Fail(ran.error());
    return {};
  }

  base::Result<Any> Evaluate(std::string_view callable, std::string_view stage,
                             const std::vector<Any>& args) override {
    auto fn = compiler_.GetFunctions().find(callable);
    if (fn == compiler_.GetFunctions().end()) return base::Fail("no compiled function " + std::string(callable));
    auto vm_args = evaluator::ToVMArgs(nullptr, *vm_, args);
    if (!vm_args) return base::Fail(vm_args.error());
    auto v = interp_.ExecuteFunction(*fn->second, stage, *vm_args);
    if (!v) return base::Fail(v.error());
    return evaluator::HostVMValueToAny(nullptr, *vm_, *v);
  }
  void Reset(std::string_view, const std::vector<Any>&) override {}

  std::vector<std::string> compiled_order;

 private:
  CompiledDeclarations declarations_;
  std::unique_ptr<vm::Vm> vm_ = vm::NewVM(1 << 20, 256);
  interp::Interpreter interp_{*vm_};
  compiler::Compiler compiler_;
  compiler::ChunkPtr main_;
};

const std::map<std::string, std::string, std::less<>> kModules = {
    {"lib/core", "export fun greet(n: string): string { return \"hello \" + n }\n"
                 "export fun twice(n: int): int { return n * 2 }\n"},
    {"lib/relay", "export greet from \"lib/core\"\nexport twice from \"lib/core\"\n"},
    {"lib/far", "export * from \"lib/relay\"\nexport fun far(): int { return twice(20) }\n"},
};

TEST(FrontendVm, RunsARootLinkedThroughReExports) {
  auto b = std::make_shared<binding::ScriptBinding>();
  auto f = Frontend::New(std::make_shared<BindingSurface>(b));
  ASSERT_TRUE(f.has_value());
  auto hook = std::make_shared<VmBackend>();
  f->SetVMCompileHook(hook);
  f->SetModuleResolver(std::make_shared<testing::MapResolver>(kModules));
  auto loaded = f->LoadSource(
      "import { greet, twice, far } from \"lib/far\"\n"
      "export fun welcome(n: string): string { return greet(n) }\n"
      "export fun answer(): int { return twice(far()) + 2 }\n"
      "export stream fun ticks(n: int): int { yield 1\n yield 2\n return n }\n"
      "export fun ratio(n: int): int { return 10 / n }\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(hook->compiled_order, (std::vector<std::string>{"lib/core", "lib/relay", "lib/far"}));

  struct Case {
    std::string callable;
    std::string stage;
    std::vector<Any> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"welcome", "unary", {Any(std::string("ada"))}, "hello ada"},
      {"answer", "unary", {}, "82"},
      {"ticks", "next", {Any(std::int32_t{9})}, "1"},
      {"ticks", "final", {Any(std::int32_t{9})}, "9"},
  };
  for (const Case& c : cases) {
    auto out = f->InvokeStage(c.callable, c.stage, c.args);
    ASSERT_TRUE(out.has_value()) << c.callable << ": " << out.error().Text();
    ASSERT_FALSE(out->result.error.has_value()) << c.callable << ": " << out->result.error->message;
    ASSERT_TRUE(out->payload.has_value()) << c.callable;
    const Any& v = out->payload->value;
    std::string got;
    if (const auto* s = v.Get<std::string>()) got = *s;
    if (const auto* i = v.Get<std::int32_t>()) got = std::to_string(*i);
    if (const auto* i = v.Get<schema::Int>()) got = std::to_string(static_cast<std::int64_t>(*i));
    EXPECT_EQ(got, c.want) << c.callable << " " << c.stage;
  }

  // A failure inside the script is an error outcome with its diagnostic,
  // not a refused call; a bad argument is refused before the VM runs.
  auto failed = f->Invoke("ratio", {Any(std::int32_t{0})});
  ASSERT_TRUE(failed.has_value()) << failed.error().Text();
  ASSERT_TRUE(failed->result.error.has_value());
  EXPECT_EQ(failed->result.kind, "error");
  EXPECT_EQ(failed->result.error->message, "division by zero");
  EXPECT_EQ(failed->result.error->diagnostic_code, "division_by_zero");
  EXPECT_FALSE(failed->result.error->stack.empty());
  EXPECT_FALSE(f->Invoke("welcome", {Any(std::int32_t{1})}).has_value());
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
