// The VM evaluator: the back end of one script runtime. It compiles a linked
// program for a fresh VM, runs its top-level code, and then evaluates one
// stage of a compiled callable at a time under a context and a budget. It
// keeps the suspended runs of streaming callables between their stages
// (stream sessions), answers the interpreter's reads of imported host values
// and its calls of host callables, and reports the sessions' values to the
// VM's collector.
//
// Guarantees beyond the plain contract:
// - Every evaluation, and every compile with the top-level code it runs,
//   runs under a budget in which each zero field takes the system default
//   (invoke::WithDefaultLimits); the duration becomes the run's deadline.
// - Bytecode reaches only the host callables the compiled program can name:
//   the members of the capabilities the compile knew and the host callables
//   the program imports. The binding's adapters of a capability with an
//   access policy check it, so the policy holds on this path too; script
//   calls are made as an anonymous caller.
//
// Concurrency: compiles, evaluations and stream resets take the
// evaluator's lock, so whoever reaches it (the runtime, or the binding's
// adapters called from anywhere) runs one at a time. An evaluation started
// from inside a running one on the same thread (a host callable that calls
// back into a script callable) is refused with kEvaluatorReentered instead
// of corrupting the run in progress. The setters and the cancel operations
// are for the owner's thread between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/binding/script_binding.h"
#include "zarvo/internal/script/evaluator/host_value.h"
#include "zarvo/internal/script/frontend/backends.h"
#include "zarvo/internal/script/interp/interpreter.h"
#include "zarvo/invoke/contract.h"

namespace zarvo::internal::script::compiler {
class Compiler;
}

namespace zarvo::internal::script::evaluator {

inline constexpr std::int64_t kDefaultVMHeapWords = 4194304;
inline constexpr int kDefaultVMStackSlots = 256;

inline constexpr std::string_view kEvaluatorReentered = "script evaluator is already running on this thread";
inline constexpr std::string_view kNoCompiledProgram = "script evaluator has no compiled program";
inline constexpr std::string_view kCodeStreamCancelled = interp::kCodeStreamCancelled;
inline constexpr std::string_view kCodeStreamExhausted = interp::kCodeStreamExhausted;

// The suspended run of one streaming call.
struct StreamSession {
  std::vector<Value> args;
  int ip = 0;  // the chunk's length once the stream is over
  std::vector<Value> stack;
  std::vector<Value> locals;
  bool exhausted = false;
  bool cancelled = false;
};

// "callable|w1,w2,..." with each argument's value word in unsigned decimal.
std::string StreamSessionKey(std::string_view callable, std::span<const Value> args);

class VMEvaluator final : public frontend::VMLoweringBackend,
                          public frontend::CompiledVMLoweringBackend,
                          public frontend::ContextScriptRuntimeBackend,
                          public interp::NativeInvoker,
                          public interp::NativeValueResolver {
 public:
  // A heap size (in words) or stack capacity below 1 takes the default.
  VMEvaluator(std::int64_t heap_words, int stack_slots);
  ~VMEvaluator() override;
  VMEvaluator(const VMEvaluator&) = delete;
  VMEvaluator& operator=(const VMEvaluator&) = delete;

  // The heap size and stack capacity of every VM this evaluator makes.
  std::pair<std::int64_t, int> VMHeapBudget() const { return {heap_words_, stack_slots_}; }
  // Called at once with the current VM and again with every later one.
  void OnVMReplaced(std::function<void(vm::Vm&)> hook);
  // Snapshots the binding's capability table and adapters; null clears.
  void SetNativeBinding(std::shared_ptr<binding::ScriptBinding> binding);
  void SetHostInterfaceResolver(HostInterfaceResolver* resolver) { host_interfaces_ = resolver; }
  // A namespace the compiler treats as a capability with no known members.
  void AllowNativeNamespace(std::string_view name);

  // The context and budget of the compiles that follow. A compile and the
  // top-level code it runs share one budget, with its duration counted from
  // the start of the compile: a compile still going when the context ends
  // fails with the context's error. By default no context and the system's
  // limits.
  void SetLoadContext(invoke::RunContext ctx, invoke::ExecutionBudget budget) {
    load_ctx_ = std::move(ctx);
    load_budget_ = budget;
  }

  base::Status CompileProgram(const frontend::Program& program) override;
  base::Status CompileLoweredProgram(const frontend::CompiledDeclarations& declarations,
                                     const frontend::Program& program) override;

  base::Result<schema::Any> Evaluate(std::string_view callable, std::string_view stage,
                                     const std::vector<schema::Any>& args) override;
  base::Result<schema::Any> EvaluateContext(const invoke::RunContext& ctx, const invoke::ExecutionBudget& budget,
                                            std::string_view callable, std::string_view stage,
                                            const std::vector<schema::Any>& args) override;
  // A unary call with one int32 argument, for quick probes: an integer
  // result, or a string's length in bytes; any other result reads as 0.
  base::Result<std::int64_t> EvaluateUnaryInt(std::string_view callable, std::int64_t arg);

  // Stream sessions. Reset removes the session of one call; the cancel
  // operations only mark sessions, which their next stage then removes.
  void Reset(std::string_view callable, const std::vector<schema::Any>& args) override;
  void CancelCallable(std::string_view callable);
  void CancelAllStreams();
  const std::map<std::string, StreamSession, std::less<>>& SessionsForTest() const { return sessions_; }

  // The interpreter's host calls and imported host values.
  NativeInvoker::Result InvokeVMNative(const invoke::RunContext& ctx, std::string_view name,
                                       std::span<const Value> args) override;
  base::Result<Value> ResolveImportedNativeValue(int index) override;
  // A direct unary call of a host callable through the binding; an unknown
  // callable gives an absent value and no error.
  base::Result<schema::Any> Invoke(const invoke::RunContext& ctx, std::string_view callable,
                                   const std::vector<schema::Any>& args);

  // The exported variables of the compiled program at `module_path` (""
  // for the root) by name, read from the VM as a call's result is
  // (HostVMValueToAny): a snapshot that runs no script code. Fails without
  // a compiled program, for a module the program lacks, and when entered
  // from inside a run.
  base::Result<std::map<std::string, schema::Any>> ExportedVariables(std::string_view module_path);

  vm::Vm& VM() { return *vm_; }
  // The counters of the last evaluation.
  const invoke::ExecutionState& ExecState() const;

 private:
  struct ImportedValue {
    std::string path;  // the capability
    std::string name;
  };
  // One compiled program: its VM, interpreter and chunks, replaced whole.
  struct Engine {
    std::shared_ptr<vm::Vm> vm;
    std::unique_ptr<interp::Interpreter> interp;
    std::unique_ptr<compiler::Compiler> compiler;
    // The program's chunks by name: the table of the compiler the engine
    // keeps, not a copy of it (tens of thousands of entries for a large
    // package); empty before the first compile.
    const interp::FunctionTable& Chunks() const;
  };

  void RegisterRootProvider(vm::Vm& machine);
  std::shared_ptr<const invoke::ExecutableAdapter> LookupNativeExecutable(std::string_view name);
  base::Result<Value> ConvertHostResult(const schema::Any& v);
  base::Result<schema::Any> ProjectInvocationOutcome(std::string_view callable,
                                                     const invoke::InvocationOutcome& outcome) const;
  base::Result<Value> ExecuteNext(std::string_view callable, const bytecode::Chunk& chunk, std::span<const Value> args);
  base::Result<Value> ExecuteFinal(std::string_view callable, const bytecode::Chunk& chunk,
                                   std::span<const Value> args);
  bool DeclaresNoResult(std::string_view callable) const;
  base::Error WithCallable(const base::Error& e, std::string_view callable) const;

  // Taken for a compile or an evaluation; the thread inside, so that a
  // re-entry from it is refused rather than waited for.
  class Busy;
  std::mutex mu_;
  std::atomic<std::thread::id> owner_;

  invoke::RunContext load_ctx_;
  invoke::ExecutionBudget load_budget_;
  const std::int64_t heap_words_;
  const int stack_slots_;
  std::shared_ptr<vm::Vm> vm_;  // the newest VM; the engine's once a compile succeeded
  std::unique_ptr<Engine> engine_;
  std::map<std::string, StreamSession, std::less<>> sessions_;
  std::shared_ptr<binding::ScriptBinding> binding_;
  HostInterfaceResolver* host_interfaces_ = nullptr;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> native_capabilities_;
  std::map<std::string, std::shared_ptr<const invoke::ExecutableAdapter>, std::less<>> native_executables_;
  std::set<std::string, std::less<>> allowed_namespaces_;
  // The host callables the compiled program may call.
  std::set<std::string, std::less<>> callable_natives_;
  std::vector<std::string> registered_native_structs_;
  std::vector<ImportedValue> imported_native_values_;
  std::vector<std::function<void(vm::Vm&)>> on_vm_replaced_;
};

}  // namespace zarvo::internal::script::evaluator
