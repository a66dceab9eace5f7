// The bytecode interpreter: runs compiled chunks on one VM.
//
// Guarantees:
// - One run at a time, on one thread; nothing here is locked.
// - Every value the interpreter holds (operand stack below its top, locals,
//   globals) is reported to the VM's collector through a root provider.
// - The instruction budget is exact: with a limit of N, N - 1 instructions
//   run and the N-th fails before it executes. The count is kept as a
//   countdown in the loop and written back to the state when a run ends.
// - Nested calls are limited to kMaxCallDepth frames; the next call fails
//   with a catchable "stack_overflow" error instead of exhausting the
//   native stack.
// - Internal faults of the VM (malformed bytecode, heap exhaustion) never
//   leave the entry points: they come back as "vm_internal_panic" errors and
//   reset the interpreter's stacks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/bytecode/chunk.h"
#include "zarvo/internal/script/vm/vm.h"
#include "zarvo/invoke/budget.h"

namespace zarvo::internal::script::interp {

using vm::Value;
using FunctionTable = std::map<std::string, std::shared_ptr<bytecode::Chunk>, std::less<>>;

inline constexpr int kMaxCallDepth = 1000;

// The budget, its counters, the run's context and the check are the ones
// every call into the script world shares.
using invoke::CheckExecution;
using invoke::ExecutionBudget;
using invoke::ExecutionState;
using invoke::kHostCallBudgetExceeded;
using invoke::kInstructionBudgetExceeded;
using invoke::RunContext;

// A script-visible failure: catchable by try/catch, unlike budget and
// context errors. Carried as the detail of a base::Error.
struct RuntimeError : base::ErrorDetail {
  std::string code;
  std::string category = "runtime";
  std::string callable;
  int line = 0;
  int column = 0;
  std::string path;
  // Type names of a failed cast; empty otherwise.
  std::string target;
  std::string message;
  std::string expected;
  std::string actual;
  // "callable NAME: message", or the message alone without a callable.
  std::string Text() const;
};

// Host functions called by name from scripts. found = false when no host
// function has that name. The context is the run's own, so a host call can
// honour the run's deadline and cancellation.
class NativeInvoker {
 public:
  virtual ~NativeInvoker();
  struct Result {
    Value value = vm::kIntZero;
    bool found = false;
    std::optional<base::Error> error;
  };
  virtual Result InvokeVMNative(const RunContext& ctx, std::string_view name, std::span<const Value> args) = 0;
};

// Resolves an imported host value by its slot index, on demand.
class NativeValueResolver {
 public:
  virtual ~NativeValueResolver();
  virtual base::Result<Value> ResolveImportedNativeValue(int index) = 0;
};

class Interpreter {
 public:
  explicit Interpreter(vm::Vm& machine);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Runs a program chunk from instruction 0 with no limits.
  base::Result<Value> Execute(const bytecode::Chunk& chunk, const FunctionTable* functions);
  // Runs a program chunk under a context and a budget; the counters start
  // at zero and are readable afterwards through State().
  base::Result<Value> ExecuteWithContext(const RunContext& ctx, const ExecutionBudget& budget,
                                         const bytecode::Chunk& chunk, const FunctionTable* functions);
  // One invocation of a function chunk from instruction 0. With the stage
  // "next" the run stops at the first yield; otherwise yields are passed
  // over and the function's return value is the result.
  base::Result<Value> ExecuteFunction(const bytecode::Chunk& chunk, std::string_view stage,
                                      std::span<const Value> args);

  // The body of a VM-registered function: a nested invocation when called
  // from inside a run, so budgets, depth and traces carry through. A failure
  // is raised as a Fault carrying the error, as the function registry expects.
  Value RunChunk(const bytecode::Chunk& chunk, std::span<const Value> args);

  void SetNativeInvoker(NativeInvoker* invoker) { native_ = invoker; }
  // Imported host values by slot; a resolver, when set, answers instead.
  // The values are reported to the collector as roots.
  void SetNativeValues(std::vector<Value> values) { native_values_ = std::move(values); }
  void SetNativeValueResolver(NativeValueResolver* resolver) { native_resolver_ = resolver; }
  const ExecutionState& State() const { return state_; }
  Value Global(int slot) const { return globals_[std::size_t(slot)]; }

 private:
  struct Frame;
  struct Handler;
  struct Invocation;

  // One invocation (a call, or the program): returns false with error_ set.
  bool Run(const bytecode::Chunk& chunk, const Value* args, int nargs, bool stop_at_yield, Value* result);
  base::Result<Value> Outermost(const bytecode::Chunk& chunk, const Value* args, int nargs, bool stop_at_yield);
  bool SlowBudgetCheck();
  void SyncBudget();
  void StartBudget();
  bool Call(const bytecode::Chunk& callee, int nargs, int line);
  bool CallByName(const std::string& name, int nargs, int line);
  bool CallValue(Value callee, int nargs, int line);
  bool CallMethod(const std::string& method, int nargs, int line, bool super_call, const std::string& owner);
  bool InvokeNative(std::string_view name, const Value* args, int nargs, Value* out, bool* found, int line);
  Value ErrorValue(const RuntimeError& e);
  bool Fail(std::string code, std::string path, std::string message, int line, bool with_callable = true);
  bool FailPlain(base::Error e);
  bool FailWith(std::shared_ptr<RuntimeError> rec);
  void Push(Value v) {
    if (sp_ == stack_.size()) stack_.resize(stack_.size() + 256, 0);
    stack_[sp_++] = v;
  }
  Value Pop();
  void Reset();

  vm::Vm& vm_;
  vm::RootProviderID root_id_ = 0;
  RunContext ctx_;
  ExecutionBudget budget_;
  ExecutionState state_;
  bool counting_ = false;
  // Instructions left before the next full budget check, and the value the
  // countdown started from at the last check.
  std::int64_t countdown_ = 0;
  std::int64_t window_ = 0;

  const FunctionTable* functions_ = nullptr;
  NativeInvoker* native_ = nullptr;
  NativeValueResolver* native_resolver_ = nullptr;
  std::vector<Value> native_values_;
  std::vector<Value> stack_;
  std::size_t sp_ = 0;
  std::vector<Value> locals_;
  std::vector<Value> globals_;
  std::vector<Value> cells_;
  struct Closure {
    const bytecode::Chunk* chunk;
    std::vector<Value> captures;
  };
  std::vector<Closure> closures_;
  std::vector<std::shared_ptr<const bytecode::Chunk>> keep_alive_;
  // Handlers of try blocks and registered defer blocks, innermost last; each
  // invocation owns the entries above the lengths it saw on entry.
  struct HandlerRec {
    std::size_t sp;
    std::size_t locals_len;
    int catch_ip;
    int depth;
  };
  std::vector<HandlerRec> handlers_;
  std::vector<int> defers_;
  // Active invocations, for the depth limit and the error trace.
  std::vector<const bytecode::Chunk*> frames_;
  std::optional<base::Error> error_;
  // Resolved method bodies by receiver class id and method name; cleared
  // when the function table changes.
  struct MethodKey {
    std::uint64_t class_id;
    std::string method;
    bool operator==(const MethodKey&) const = default;
  };
  struct MethodKeyHash {
    std::size_t operator()(const MethodKey& k) const {
      return std::hash<std::string>{}(k.method) ^ (k.class_id * 0x9E3779B97F4A7C15ULL);
    }
  };
  std::unordered_map<MethodKey, const bytecode::Chunk*, MethodKeyHash> method_cache_;
};

}  // namespace zarvo::internal::script::interp
