// The bytecode interpreter: runs compiled chunks on one VM.
//
// Guarantees:
// - One run at a time, on one thread; nothing here is locked.
// - Every value the interpreter holds (operand stack below its top, locals,
//   globals, imported host values, capture cells) is reported to the VM's
//   collector through a root provider.
// - Script calls do not recurse on the native stack: a call pushes a frame
//   and the same loop continues in the callee. Only calls that leave the
//   bytecode (registered function bodies, host functions that call back)
//   nest a loop.
// - The instruction budget is exact: with a limit of N, N - 1 instructions
//   run and the N-th fails before it executes. The count is kept as a
//   countdown in the loop and written back to the state when a run ends.
// - Nested calls are limited to kMaxCallDepth frames; the next call fails
//   with a catchable "stack_overflow" error.
// - Internal faults of the VM (malformed bytecode, heap exhaustion) never
//   leave the entry points: they come back as "vm_internal_panic" errors and
//   reset the interpreter's stacks (cells, closures and globals survive).
#pragma once

#include <array>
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
#include "zarvo/internal/script/interp/errors.h"
#include "zarvo/internal/script/interp/step_table.h"
#include "zarvo/internal/script/interp/text_words.h"
#include "zarvo/internal/script/interp/zero_divisor_errors.h"
#include "zarvo/internal/script/interp/value_stack.h"
#include "zarvo/internal/script/vm/vm.h"
#include "zarvo/invoke/budget.h"

namespace zarvo::internal::script::interp {

using vm::Value;
using FunctionTable = bytecode::ChunkTable;

inline constexpr int kMaxCallDepth = 1000;

// The budget, its counters, the run's context and the check are the ones
// every call into the script world shares.
using invoke::CheckExecution;
using invoke::ExecutionBudget;
using invoke::ExecutionState;
using invoke::kHostCallBudgetExceeded;
using invoke::kInstructionBudgetExceeded;
using invoke::RunContext;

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

// A function run stopped at a yield: the yielded value and what a later run
// needs to continue it (the instruction after the yield, the function's
// operand-stack part and its locals). A run that ended instead has the
// instruction count as resume point and empty segments.
struct Suspension {
  Value value = vm::kIntZero;
  int resume_ip = 0;
  std::vector<Value> stack;
  std::vector<Value> locals;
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
  // Installs the context, budget and function table of the runs that follow
  // (ExecuteFunction and the stream steps) and starts their counters at zero.
  void BeginRun(const RunContext& ctx, const ExecutionBudget& budget, const FunctionTable* functions);
  // One invocation of a function chunk from instruction 0 under the current
  // context, budget and counters. With the stage "next" the run stops at the
  // first yield and passes over returns; otherwise yields are passed over
  // and the function's return value is the result.
  base::Result<Value> ExecuteFunction(const bytecode::Chunk& chunk, std::string_view stage,
                                      std::span<const Value> args);

  // Stream steps. ExecuteUntilYield starts a function and stops at its first
  // yield, keeping budget and counters; the Context form installs a context,
  // a budget and fresh counters first. ResumeUntilYield continues a
  // suspension to its next yield (or its end); ResumeFunction does the same
  // but reports only the value; ResumeUntilFinal passes over every further
  // yield and returns the function's return value.
  base::Result<Suspension> ExecuteUntilYield(const bytecode::Chunk& chunk, std::span<const Value> args);
  base::Result<Suspension> ExecuteUntilYieldContext(const RunContext& ctx, const ExecutionBudget& budget,
                                                    const bytecode::Chunk& chunk, std::span<const Value> args);
  base::Result<Suspension> ResumeUntilYield(const bytecode::Chunk& chunk, const Suspension& from);
  base::Result<Value> ResumeFunction(const bytecode::Chunk& chunk, const Suspension& from);
  base::Result<Value> ResumeUntilFinal(const bytecode::Chunk& chunk, const Suspension& from);

  // The body of a VM-registered function: a nested invocation when called
  // from inside a run, so budgets, depth and traces carry through. A failure
  // is raised as an ErrorFault carrying the error; the interpreter's CALL
  // turns it back into a catchable error.
  Value RunChunk(const bytecode::Chunk& chunk, std::span<const Value> args);

  void SetNativeInvoker(NativeInvoker* invoker) { native_ = invoker; }
  // Imported host values by slot; a resolver, when set, answers instead.
  // The values are reported to the collector as roots.
  void SetNativeValues(std::vector<Value> values) { native_values_ = std::move(values); }
  void SetNativeValueResolver(NativeValueResolver* resolver) { native_resolver_ = resolver; }
  const ExecutionState& State() const { return state_; }
  Value Global(int slot) const { return globals_[std::size_t(slot)]; }
  // Active frames; 0 between runs.
  std::size_t FrameCount() const { return frames_.size(); }

 private:
  // One active invocation. The frames of a run sit in frames_, innermost
  // last; `entry` marks the frame whose end returns to a C++ caller. Plain
  // data, so pushing and popping a frame is a few stores.
  struct Frame {
    const bytecode::Chunk* chunk = nullptr;
    int ip = 0;
    std::uint32_t stack_base = 0;
    std::uint32_t locals_base = 0;
    std::uint32_t handler_base = 0;
    std::uint32_t defer_base = 0;
    bool entry = false;
    bool stop_at_yield = false;
    bool capture = false;
    // The top-level program chunk of ExecuteWithContext.
    bool program = false;
    bool running_defers = false;
    bool has_return = false;
    // The frame's error that started its defer blocks, re-raised after the
    // last one, is the last entry of pending_.
    bool has_pending = false;
    // The chunk's steps (StepsFor), which the loop dispatches on.
    const Step* steps = nullptr;
  };
  // A try block: where its catch block starts and the state to restore.
  struct Handler {
    int catch_ip;
    std::uint32_t sp;
    std::uint32_t locals_len;
    std::uint32_t frame_depth;
  };
  struct Closure {
    const bytecode::Chunk* chunk;
    std::vector<Value> captures;
    // The chunk's steps as of run `epoch`: a closure called in a loop finds
    // them without the table lookup (StepsFor) on each call.
    const Step* steps = nullptr;
    std::uint64_t epoch = 0;
  };
  // A resolved call target, cached per call instruction (direct-mapped by
  // the address of the instruction's step): for CALL the chunk of the name, for
  // CALL_METHOD the method body for receivers whose object header word is
  // `header` (the header names the class; only class-instance headers are
  // stored, so an equal word is an instance of the same class).
  struct CallCacheEntry {
    const Step* site = nullptr;
    Value header = 0;
    const bytecode::Chunk* callee = nullptr;
    const Step* steps = nullptr;
  };
  static constexpr std::size_t kCallCacheSize = 256;
  // Ten keys and eight text values of a catch value.
  static constexpr std::size_t kErrorWordSlots = 18;
  static std::size_t CacheSlot(const Step* site) {
    return (reinterpret_cast<std::uintptr_t>(site) / sizeof(Step)) % kCallCacheSize;
  }
  // A field's word offset in instances of one class or struct, cached per
  // GET_FIELD and SET_FIELD instruction the same way.
  struct FieldCacheEntry {
    const Step* site = nullptr;
    Value header = 0;
    std::int64_t offset = 0;
  };

  // A constant map key's word, cached per MAP_GET_CONST_KEY and
  // MAP_SET_CONST_KEY instruction the same way while the VM's collection
  // count is `collections`.
  struct KeyCacheEntry {
    const Step* site = nullptr;
    std::int64_t collections = -1;
    Value key = 0;
  };
  // A chunk's string constant's word, cached by the constant's address the
  // same way: pushing a constant then costs no hash of its text.
  struct ConstTextEntry {
    const std::string* text = nullptr;
    std::int64_t collections = -1;
    Value word = 0;
  };

  struct EntryOptions {
    int start_ip = 0;
    bool stop_at_yield = false;
    bool capture = false;
    std::span<const Value> stack;
    std::span<const Value> locals;
    bool program = false;
  };
  // Runs one invocation to its end on this thread; false with error_ set.
  bool Enter(const bytecode::Chunk& chunk, std::span<const Value> args, const EntryOptions& opt, Value* result);
  // Runs frames until the frame at index `entry` ends.
  bool Loop(std::size_t entry, Value* result);
  // Executes one instruction that the loop does not run inline.
  bool ExecuteGeneral(Frame& f, bytecode::Instruction ins, int& ip);
  // An entry point's guard: runs fn and turns internal faults into errors.
  template <class Fn>
  base::Result<Value> Guarded(std::string_view path, Fn&& fn);
  base::Result<Suspension> RunStream(const bytecode::Chunk& chunk, std::span<const Value> args,
                                     const EntryOptions& opt);

  // The steps of a chunk. A table is made on a chunk's first use and kept;
  // in each later outermost run it is checked against the chunk on first
  // use (a chunk of an earlier run may be gone and its address reused) and
  // made again when it no longer matches.
  const Step* StepsFor(const bytecode::Chunk& chunk);
  // Starts an outermost run's view of the tables.
  void NewCodeEpoch();

  bool SlowBudgetCheck();
  void SyncBudget();
  void StartBudget();
  bool BudgetFailed() const { return countdown_ < 0 && window_ < 0; }

  // Calls: push a frame for a compiled callee, or run a registered function
  // or a host native and push its result.
  bool PushFrame(const bytecode::Chunk& callee, int nargs);
  bool PushFrame(const bytecode::Chunk& callee, int nargs, const Step* steps);
  bool CallByName(const Step* site, const std::string& name, int nargs, int line);
  bool CallValue(Value callee, int nargs, int line);
  // How many frames were entered from C++ (the run's own and those of
  // natives calling back into scripts).
  std::size_t EntryFrames() const;
  // A safe point for the medium strings, called where every value of the
  // run is in the stack, the locals, the globals or the cells, which the
  // collector reads: reclaims them when due, unless a native caller (which
  // may hold medium words of its own) is below this run.
  void ReclaimStringsIfDue() {
    if (vm_.StringReclaimDue() && EntryFrames() == 1) vm_.ReclaimStrings();
  }
  bool CallMethod(const Step* site, const std::string& method, int nargs, int line, bool super_call,
                  const std::string& owner);
  bool CallRegistered(const vm::FunctionDef& fn, int nargs);
  // `site` is the step of the GET_FIELD or SET_FIELD, its operand in `slot`.
  std::int64_t FieldWord(const Step* site, Value obj, const bytecode::Chunk& chunk);
  // `site` is the step of a MAP_GET_CONST_KEY or MAP_SET_CONST_KEY.
  Value ConstKeyWord(const Step* site, const bytecode::Chunk& chunk);
  // The word of a chunk's string constant, through the constant cache.
  Value ConstStringWord(const std::string& text);
  [[gnu::noinline]] const Value* ConstKeySlot(const Step* site, Value m, const bytecode::Chunk& chunk);
  // `site` is the step of a MAP_SET_CONST_KEY: stores v in map m under its
  // key when that needs no growth; false otherwise, with nothing changed.
  [[gnu::noinline]] bool ConstKeyStore(const Step* site, Value m, Value v, const bytecode::Chunk& chunk);
  // `args` lie outside the operand stack, in storage that stays put until it returns.
  bool InvokeNative(std::string_view name, std::span<const Value> args, Value* out, bool* found, int line);

  // Errors: the current error (error_) and what each frame does with it.
  bool Fail(std::string_view code, std::string_view path, std::string message, int line, bool with_callable = true);
  // The error of a zero divisor, for a division or else a modulo; its record
  // names no callable.
  [[gnu::cold, gnu::noinline]] bool FailZeroDivisor(bool division, int line);
  bool FailPlain(base::Error e);
  bool FailWith(std::shared_ptr<RuntimeError> rec);
  // The record of the current error (raised_ or error_'s), or nullptr for a
  // plain error.
  const RuntimeError* RaisedRecord() const;
  // The current error as an error value, built from raised_ when it is set.
  base::Error& RaisedError();
  void ClearError();
  bool HandleError(Frame& f);
  void StartDefers(Frame& f);
  void AttachTrace(const Frame& f);
  // Whether a frame of this run below f (from the entry frame at index
  // `entry` on) has a try block, which takes an error leaving f: the error's
  // trace is then never read, so none is built.
  bool CatchesBelow(const Frame& f, std::size_t entry) const;
  Value ErrorValue(const RuntimeError& e, const Frame& f, const std::vector<std::int32_t>* read);
  // Removes the innermost frame and everything it added.
  void PopFrame();
  void ClearPending(Frame& f);
  void Reset();
  base::Error PanicError(std::string_view path, std::string_view message);

  [[gnu::always_inline]] void Push(Value v) {
    if (sp_ == stack_.size()) GrowStack();
    stack_[sp_++] = v;
  }
  [[gnu::always_inline]] Value Pop() {
    if (sp_ == 0) StackUnderflow();
    return stack_[--sp_];
  }
  [[gnu::noinline]] void GrowStack();
  // Push on a full stack: out of line, so that the value to push is not
  // live across a call on the run loop's common path (where it would be
  // stored to memory before every push).
  [[gnu::noinline, gnu::cold]] void PushGrowing(Value v) {
    GrowStack();
    stack_[sp_++] = v;
  }
  [[noreturn, gnu::noinline]] static void StackUnderflow();
  const std::string& CurrentFunction() const;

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
  // The locals of all active frames, one after the other.
  ValueStack locals_;
  std::vector<Value> globals_;
  std::vector<Value> cells_;
  std::vector<Closure> closures_;
  std::vector<std::shared_ptr<const bytecode::Chunk>> keep_alive_;
  DenseStack<Frame> frames_;
  DenseStack<Handler> handlers_;
  DenseStack<int> defers_;
  // The current error: most are raised as a record alone (raised_), whose
  // text and error value are built only if it leaves the run, since a
  // catch block reads the record's fields; the others as an error (error_).
  // At most one of the two is set.
  std::optional<base::Error> error_;
  std::shared_ptr<RuntimeError> raised_;
  // The record of the last error a catch block took, when nothing else
  // holds it: the next raise fills it again instead of allocating a record
  // and its texts anew.
  std::shared_ptr<RuntimeError> spare_record_;
  // The first function an error without callable or trace left, when a
  // frame below takes it and so no trace was built (CatchesBelow): the
  // catch value names it, as the trace's innermost frame would have.
  const std::string* caught_from_ = nullptr;
  // Pending errors of frames running their defer blocks, innermost last,
  // each with its caught_from_ (an error inside a defer block resets it).
  struct PendingError {
    base::Error error;
    const std::string* caught_from;
  };
  std::vector<PendingError> pending_;
  // The keys and the last values of the catch value's fields (ErrorValue),
  // reported as roots.
  TextWords error_words_{kErrorWordSlots};
  ZeroDivisorErrors zero_divisor_errors_;
  std::array<CallCacheEntry, kCallCacheSize> call_cache_{};
  std::array<FieldCacheEntry, kCallCacheSize> field_cache_{};
  std::array<KeyCacheEntry, kCallCacheSize> key_cache_{};
  std::array<ConstTextEntry, kCallCacheSize> const_text_cache_{};
  struct StepEntry {
    std::unique_ptr<StepTable> table;
    std::uint64_t epoch = 0;  // the outermost run that last checked it
  };
  std::unordered_map<const bytecode::Chunk*, StepEntry> step_tables_;
  // Replaced tables live until the next outermost run: a frame of this run
  // may still be executing one.
  std::vector<std::unique_ptr<StepTable>> retired_tables_;
  std::uint64_t code_epoch_ = 1;
  // The run loop's step pointer while it calls out (Loop's QN_KEEP_PC).
  const Step* kept_pc_ = nullptr;
  // Where the capturing frame of a stream step reports its suspension.
  Suspension* suspension_ = nullptr;
  // Whether an enum is named double, as of the enum registry's size
  // enums_seen_ (names are never dropped, so a size it has seen answers
  // again).
  bool DoubleNamesEnum() {
    const std::size_t count = vm_.EnumReg().NameCount();
    if (count != enums_seen_) {
      enums_seen_ = count;
      double_names_enum_ = vm_.EnumReg().GetEnumID("double") != 0;
    }
    return double_names_enum_;
  }
  std::size_t enums_seen_ = std::size_t(-1);
  bool double_names_enum_ = false;
};

// The exception RunChunk raises when its run fails: it carries the error
// through the function registry back to the interpreter.
struct ErrorFault {
  base::Error error;
};

}  // namespace zarvo::internal::script::interp
