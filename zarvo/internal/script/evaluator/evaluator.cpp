/*
 * Compiles a linked program into a fresh VM, then runs stages of its callables and turns values
 * and failures into host form. CompileLoweredProgram builds a new Engine (VM, compiler,
 * interpreter) aside and installs it once compilation and registration succeed, so a failed
 * compile leaves the old Engine in place but no longer paired with vm_. EvaluateContext converts
 * the arguments, starts a bounded run and picks a stage; the next and final stages go through
 * sessions_, where a suspended stream waits under a key of callable and argument words. While
 * bytecode runs, the interpreter calls back into InvokeVMNative and ResolveImportedNativeValue for
 * host functions and values. Busy serializes compiles and evaluations, and internal faults are
 * caught at the entry points and returned as errors.
 */
#include "zarvo/internal/script/evaluator/evaluator.h"

#include <exception>

#include <fmt/format.h>

#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"
#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/frontend/linker.h"
#include "zarvo/internal/script/interp/errors.h"
#include "zarvo/internal/script/vm/fault.h"

namespace zarvo::internal::script::evaluator {
namespace {

using schema::Any;

// These paths end up in runtime error records. The stream/ pair marks a session that was cancelled
// or exhausted, while the vm/stream/ pair marks an internal fault during the same stages.
constexpr std::string_view kPathEvaluate = "vm/evaluate";
constexpr std::string_view kPathEvaluateUnary = "vm/evaluate/unary";
constexpr std::string_view kPathNativeValueLoad = "vm/native-value/load";
constexpr std::string_view kPathReadGlobals = "vm/globals/read";
constexpr std::string_view kPathStreamNext = "stream/next";
constexpr std::string_view kPathStreamFinal = "stream/final";
constexpr std::string_view kPathVMStreamNext = "vm/stream/next";
constexpr std::string_view kPathVMStreamFinal = "vm/stream/final";

// A caught internal fault as a runtime error; the interpreter has cleared
// its stacks already when the fault came through one of its entry points.
base::Error PanicError(std::string_view callable, std::string_view path, std::string_view what) {
  auto rec =
      interp::NewRuntimeError(interp::kCodeInternalPanic, std::string(path), interp::RecoveredPanicMessage(what));
  rec->callable = std::string(callable);
  return rec->ToError();
}

// Runs fn, turning an internal fault into a runtime error at `path`.
template <class T, class Fn>
base::Result<T> Guard(std::string_view callable, std::string_view path, Fn&& fn) {
  // An ErrorFault already carries a finished error and passes through unchanged; the other two
  // handlers have only a message, so they build a panic record around it. Exceptions outside these
  // three types are not stopped here.
  try {
    return fn();
  } catch (const vm::Fault& f) {
    return base::Fail(PanicError(callable, path, f.Message()));
  } catch (const interp::ErrorFault& f) {
    return base::Fail(f.error);
  } catch (const std::exception& e) {
    return base::Fail(PanicError(callable, path, e.what()));
  }
}

// Builds the record for a refused stream stage. It puts the error in the stream category and adds
// one stack frame naming the callable and the stage, since no bytecode ran that could supply one.
base::Error StreamError(std::string_view callable, std::string_view stage, std::string_view code, std::string_view path,
                        std::string_view message) {
  auto rec = interp::NewRuntimeError(std::string(code), std::string(path), std::string(message));
  rec->category = interp::kCategoryStream;
  rec->callable = std::string(callable);
  rec->stack.push_back(diagnostics::Frame{std::string(callable), std::string(stage), {}});
  return rec->ToError();
}

base::Error Cancelled(std::string_view callable, std::string_view stage) {
  return StreamError(callable, stage, kCodeStreamCancelled,
                     stage == invoke::kStageNext ? kPathStreamNext : kPathStreamFinal, "stream session was cancelled");
}

base::Error Exhausted(std::string_view callable, std::string_view stage) {
  const bool next = stage == invoke::kStageNext;
  return StreamError(callable, stage, kCodeStreamExhausted, next ? kPathStreamNext : kPathStreamFinal,
                     next ? "stream exhausted before next yield" : "stream exhausted before final result");
}

using Sessions = std::map<std::string, StreamSession, std::less<>>;

// The error of a stage on a session that can run no more: a cancelled one,
// which this ends, or an exhausted one. Nothing when the session may go on.
std::optional<base::Error> Refusal(Sessions& sessions, Sessions::iterator it, std::string_view callable,
                                   std::string_view stage, int code_size) {
  // Cancellation is tested before exhaustion, so a session that is both reports the cancellation.
  // Erasing invalidates the iterator, so a caller must not use it after a refusal. The stage after
  // this one finds no session and starts the stream anew.
  if (it->second.cancelled) {
    sessions.erase(it);
    return Cancelled(callable, stage);
  }
  // An exhausted session stays in the map, so the same call is refused again each time until the
  // session is reset, cancelled or dropped by a new compile. The ip test covers a session whose
  // position is already at the chunk's end.
  if (it->second.exhausted || it->second.ip >= code_size) return Exhausted(callable, stage);
  return std::nullopt;
}

// Runs a stream stage; an internal fault ends the session at `key` and
// comes back as a runtime error at `path`.
template <class Fn>
base::Result<Value> EndingSessionOnFault(Sessions& sessions, const std::string& key, std::string_view callable,
                                         std::string_view path, Fn&& fn) {
  // Erasing by key rather than by iterator works even if the run has already removed the session,
  // and does nothing if the fault came before one was stored. The key must be the caller's own
  // string, not the one inside the map entry being erased.
  try {
    return fn();
  } catch (const vm::Fault& f) {
    sessions.erase(key);
    return base::Fail(PanicError(callable, path, f.Message()));
  } catch (const std::exception& e) {
    sessions.erase(key);
    return base::Fail(PanicError(callable, path, e.what()));
  }
}

// The error of an outcome that reports a failure: the host's message, or
// else one naming the callable.
base::Error OutcomeFailure(std::string_view callable, const invoke::InvocationOutcome& outcome) {
  // A host may report an error result without details, so the message is optional and the fallback
  // names the callable.
  return outcome.result.error ? base::Error(outcome.result.error->message)
                              : base::Errorf("native callable {} failed", base::Quote(callable));
}

// The context and budget a run goes under: zero fields take the system
// default, and the duration becomes a deadline.
std::pair<invoke::RunContext, invoke::ExecutionBudget> Bounded(const invoke::RunContext& ctx,
                                                               const invoke::ExecutionBudget& budget) {
  // Defaults are filled in before the duration is read; the other way round, a zero duration would
  // become a timeout of 0 ns. The deadline counts from this call, so callers make it right where
  // the bounded work begins.
  invoke::ExecutionBudget b = invoke::WithDefaultLimits(budget);
  return {ctx.WithTimeout(std::chrono::nanoseconds(b.max_duration_ns)), b};
}

}  // namespace

// Holds the evaluator's lock for one scope and records which thread has it. A thread that finds
// its own id in owner_ is already inside, so it skips the lock, which it could not take twice, and
// Reentered() reports true. The unlocked read of owner_ is enough for this: a thread's own id can
// only have been stored by that thread.
class VMEvaluator::Busy {
 public:
  explicit Busy(VMEvaluator& ev) : ev_(ev) {
    if (ev.owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
    lock_ = std::unique_lock<std::mutex>(ev.mu_);
    ev.owner_.store(std::this_thread::get_id(), std::memory_order_release);
  }
  ~Busy() {
    // Only the outermost Busy clears the owner; a nested one holds no lock and must leave the
    // running call's mark alone. The destructor body runs before lock_ is destroyed, so the owner
    // is cleared while the mutex is still held and cannot wipe out the id of the next holder.
    if (lock_.owns_lock()) ev_.owner_.store(std::thread::id(), std::memory_order_release);
  }
  bool Reentered() const { return !lock_.owns_lock(); }

 private:
  VMEvaluator& ev_;
  std::unique_lock<std::mutex> lock_;
};

// Builds the session key from raw value words, so two calls share a session when the name and each
// word match. For example, callable "f" with words 7 and 12 gives "f|7,12", and with no arguments
// "f|". The bar is there even without arguments because CancelCallable searches for it.
std::string StreamSessionKey(std::string_view callable, std::span<const Value> args) {
  std::string key(callable);
  key += '|';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) key += ',';
    key += std::to_string(args[i]);
  }
  return key;
}

// Starts with an engine that has a VM and an interpreter but no compiler. Chunks() is then empty,
// so an evaluation before the first compile fails as an unknown callable instead of reading a null
// pointer.
VMEvaluator::VMEvaluator(std::int64_t heap_words, int stack_slots)
    : heap_words_(heap_words < 1 ? kDefaultVMHeapWords : heap_words),
      stack_slots_(stack_slots < 1 ? kDefaultVMStackSlots : stack_slots) {
  vm_ = std::shared_ptr<vm::Vm>(vm::NewVM(heap_words_, stack_slots_));
  engine_ = std::make_unique<Engine>();
  engine_->vm = vm_;
  engine_->interp = std::make_unique<interp::Interpreter>(*vm_);
  engine_->interp->SetNativeInvoker(this);
  RegisterRootProvider(*vm_);
}

VMEvaluator::~VMEvaluator() = default;

const interp::FunctionTable& VMEvaluator::Engine::Chunks() const {
  // A shared empty table lets Chunks() return a reference before the first compile. It is never
  // destroyed, so the reference stays valid even during program shutdown.
  static base::NoDestructor<interp::FunctionTable> none;
  return compiler ? compiler->GetFunctions() : *none;
}

// Reports the words held by suspended streams as live. Between stages they exist only in
// sessions_, outside the VM, so without this the collector could reclaim objects a stream still
// needs when it resumes. Each new VM needs its own registration.
void VMEvaluator::RegisterRootProvider(vm::Vm& machine) {
  machine.AddRootProvider([this](vm::Marker& m) {
    for (const auto& [key, s] : sessions_) {
      for (Value v : s.args) m.Mark(v);
      for (Value v : s.stack) m.Mark(v);
      for (Value v : s.locals) m.Mark(v);
    }
  });
}

void VMEvaluator::OnVMReplaced(std::function<void(vm::Vm&)> hook) {
  // An empty function is dropped here, because calling one would throw, both just below and at
  // each later compile.
  if (!hook) return;
  on_vm_replaced_.push_back(std::move(hook));
  on_vm_replaced_.back()(*vm_);
}

void VMEvaluator::SetNativeBinding(std::shared_ptr<binding::ScriptBinding> binding) {
  binding_ = std::move(binding);
  // Cached adapters belong to the previous binding, so they go before anything is read from the
  // new one; otherwise LookupNativeExecutable would keep answering with them.
  native_executables_.clear();
  if (!binding_) return;
  for (const binding::CapabilityDesc& cap : binding_->DescribeCapabilities()) {
    if (cap.name.empty()) continue;
    std::set<std::string, std::less<>> members;
    for (const schema::CallableDesc& c : cap.callables) members.insert(c.name);
    native_capabilities_[cap.name] = std::move(members);
  }
  if (auto executors = binding_->ExecutorSource()) {
    executors->ForEachAdapter([this](std::string_view name, const std::shared_ptr<const invoke::ExecutableAdapter>& a) {
      native_executables_[std::string(name)] = a;
      return true;
    });
  }
}

void VMEvaluator::AllowNativeNamespace(std::string_view name) {
  // The set is read when a program is compiled, so a namespace added later has no effect on the
  // program already installed.
  if (!name.empty()) allowed_namespaces_.insert(std::string(name));
}

const invoke::ExecutionState& VMEvaluator::ExecState() const { return engine_->interp->State(); }

// Compile -------------------------------------------------------------------------

base::Status VMEvaluator::CompileProgram(const frontend::Program& program) {
  // Empty declarations mean no imported symbols or types and no linked modules: only the program's
  // own code is compiled.
  return CompileLoweredProgram(frontend::CompiledDeclarations(), program);
}

base::Status VMEvaluator::CompileLoweredProgram(const frontend::CompiledDeclarations& declarations,
                                                const frontend::Program& program) {
  Busy busy(*this);
  if (busy.Reentered()) return base::Fail(std::string(kEvaluatorReentered));
  // The deadline runs from here: the compile counts against the budget.
  auto [ctx, budget] = Bounded(load_ctx_, load_budget_);
  // The new engine is built aside so that the error returns below drop it without touching
  // engine_.
  auto next = std::make_unique<Engine>();
  // From here vm_ is the new VM while engine_ still holds the old one. If the compile fails, the
  // two stay different, and EvaluateContext, EvaluateUnaryInt and ExportedVariables use that
  // difference to refuse the old program.
  vm_ = std::shared_ptr<vm::Vm>(vm::NewVM(heap_words_, stack_slots_));
  // The engine shares ownership of its VM, so the VM outlives a later change of vm_. It is also
  // the Engine's first member and so is destroyed last, after the interpreter that refers to it
  // and the compiler whose data lies in its arena.
  next->vm = vm_;
  for (const auto& hook : on_vm_replaced_) hook(*vm_);
  // The program's chunks, tables and definitions go where the VM keeps its
  // own, and are freed with them at once.
  next->compiler = std::make_unique<compiler::Compiler>(vm_->Arena());
  compiler::Compiler& comp = *next->compiler;
  comp.SetRunContext(ctx);

  // The capability table: what the binding had when it was set, and the
  // allowed namespaces without members. Its members are the host callables
  // the program can name.
  std::set<std::string, std::less<>> natives;
  // Works on a copy, so allowed namespaces do not become part of the binding's own table.
  // try_emplace keeps the members of a capability that is also an allowed namespace, where plain
  // assignment would empty them.
  auto table = native_capabilities_;
  for (const std::string& ns : allowed_namespaces_) table.try_emplace(ns);
  for (const auto& [cap, members] : table) {
    // Host callables are named by capability and member: capability "fs" with member "read" gives
    // "fs.read". An allowed namespace has no members, so it adds no name here.
    for (const std::string& m : members) natives.insert(cap + "." + m);
    comp.RegisterNativeCapability(cap, members);
  }

  std::vector<ImportedValue> imported;
  std::set<std::string, std::less<>> value_locals;
  for (const frontend::ImportedSymbolMetadata& s : declarations.ImportedSymbols()) {
    if (s.kind == "callable") {
      comp.RegisterImportedCallableAlias(s.local_name, s.target_name);
    } else if (s.kind == "variable") {
      comp.RegisterImportedGlobalAlias(s.local_name, s.target_name);
      comp.RegisterImportedGlobalType(s.local_name, s.type);
    } else if (s.kind == "native_value") {
      if (!binding_) {
        return base::Fail(
            fmt::format("native binding is required for imported native value {}", base::Quote(s.local_name)));
      }
      // Checked at compile time so that a missing value stops the program before any of its code
      // runs. The value itself is fetched later, in ResolveImportedNativeValue.
      if (!binding_->FindCapabilityValue(s.path, s.name)) {
        return base::Fail(fmt::format("native value {} from capability {} is not registered", base::Quote(s.name),
                                      base::Quote(s.path)));
      }
      // The position in this list is the index that ResolveImportedNativeValue receives, so
      // entries must stay in declaration order.
      imported.push_back({s.path, s.name});
      value_locals.insert(s.local_name);
      comp.RegisterImportedNativeValue(s.local_name);
      comp.RegisterImportedGlobalType(s.local_name, s.type);
    } else if (s.kind == "native") {
      comp.RegisterImportedNativeAlias(s.local_name, s.target_name);
      // An imported host callable joins the set that InvokeVMNative checks; without this the alias
      // would compile but its call would not be found.
      natives.insert(s.target_name);
    }
  }
  for (const frontend::ImportedTypeMetadata& t : declarations.ImportedTypes()) {
    if (t.kind == "enum" && !t.type.empty()) comp.RegisterImportedEnumAlias(t.local_name, t.type);
  }

  // The struct types the capabilities describe, read at each compile.
  std::vector<schema::ObjectDesc> host_structs;
  if (binding_) {
    for (const binding::CapabilityDesc& cap : binding_->DescribeCapabilities()) {
      for (const schema::ObjectDesc& o : cap.objects) {
        if (o.kind != "struct") continue;
        compiler::StructInfo info{o.name, {}};
        for (const schema::FieldDesc& f : o.fields) info.fields.push_back({f.name, f.type.String()});
        comp.RegisterHostStruct(std::move(info));
        host_structs.push_back(o);
      }
    }
  }

  // Each module after those it re-exports from, so that their types are
  // known when it is compiled.
  for (const frontend::LinkedModuleMetadata& m : frontend::LinkedModulesDependenciesFirst(declarations)) {
    // A linked module without a program has nothing to compile and is passed over.
    if (!m.program) continue;
    if (auto r = comp.CompileModule(m.path, *m.program); !r) return base::Fail(r.error());
  }
  auto main = comp.Compile(program);
  if (!main) return base::Fail(main.error());

  next->interp = std::make_unique<interp::Interpreter>(*vm_);
  next->interp->SetNativeInvoker(this);
  next->interp->SetNativeValueResolver(this);
  // Suspended streams hold instruction positions and value words of the previous program and VM,
  // which mean nothing in the new one.
  sessions_.clear();
  RegisterRootProvider(*vm_);
  // The callback captures the interpreter itself, not the local next, which is emptied by the move
  // into engine_ below. The object stays at the same address, so the pointer remains good for as
  // long as the engine lives.
  interp::Interpreter* run = next->interp.get();
  if (auto r = comp.Register(
          *vm_, [run](vm::Vm&, const bytecode::Chunk& c, std::span<const Value> a) { return run->RunChunk(c, a); });
      !r) {
    return r;
  }
  // Gives each distinct local name a slot that starts as the null word.
  if (!value_locals.empty()) next->interp->SetNativeValues(std::vector<Value>(value_locals.size(), vm::kNullWord));

  // Two passes, so that a field may name a struct described later.
  std::vector<std::string> struct_names;
  vm::StructRegistry& structs = vm_->StructReg();
  for (const schema::ObjectDesc& o : host_structs) {
    structs.RegisterStruct(o.name, {});
    struct_names.push_back(o.name);
  }
  for (const schema::ObjectDesc& o : host_structs) {
    std::vector<vm::FieldDef> fields;
    for (std::size_t i = 0; i < o.fields.size(); ++i) {
      // Offsets count from 1 in the order of description: three fields get offsets 1, 2 and 3.
      fields.push_back(
          vm::FieldDef{.name = o.fields[i].name,
                       .type_id = compiler::ResolveTypeID(o.fields[i].type.String(), structs, vm_->EnumReg()),
                       .offset = int(i) + 1});
    }
    (void)structs.UpdateStructFields(o.name, std::move(fields));
  }

  // The engine and the three tables change together, and before the top-level code runs, because
  // that code may already call host functions and read host values through them. An error in the
  // top-level code is returned to the caller but leaves the new program installed.
  engine_ = std::move(next);
  callable_natives_ = std::move(natives);
  registered_native_structs_ = std::move(struct_names);
  imported_native_values_ = std::move(imported);

  // The top-level code of every module, under what is left of the budget.
  if (!*main) return {};
  auto r = engine_->interp->ExecuteWithContext(ctx, budget, **main, &engine_->Chunks());
  if (!r) return base::Fail(r.error());
  return {};
}

// Evaluation ---------------------------------------------------------------------

base::Error VMEvaluator::WithCallable(const base::Error& e, std::string_view callable) const {
  if (const interp::RuntimeError* rec = interp::AsRuntimeError(e)) {
    auto copy = std::make_shared<interp::RuntimeError>(*rec);
    copy->callable = std::string(callable);
    return copy->ToError();
  }
  return base::Errorf("source-defined callable {}: {}", base::Quote(callable), e.Text());
}

// Looks the callable up in the compiler's function table. Without a compiler, or for an unknown
// name, the answer is false, so the result is converted as usual.
bool VMEvaluator::DeclaresNoResult(std::string_view callable) const {
  if (!engine_->compiler) return false;
  const auto& infos = engine_->compiler->FunctionInfos();
  auto it = infos.find(callable);
  return it != infos.end() && it->second.return_type.empty();
}

base::Result<Any> VMEvaluator::Evaluate(std::string_view callable, std::string_view stage,
                                        const std::vector<Any>& args) {
  // The empty context and zero budget do not mean an unlimited run: EvaluateContext fills in the
  // system's limits.
  return EvaluateContext(invoke::RunContext{}, invoke::ExecutionBudget{}, callable, stage, args);
}

base::Result<Any> VMEvaluator::EvaluateContext(const invoke::RunContext& ctx, const invoke::ExecutionBudget& budget,
                                               std::string_view callable, std::string_view stage,
                                               const std::vector<Any>& args) {
  Busy busy(*this);
  if (busy.Reentered()) return base::Fail(std::string(kEvaluatorReentered));
  auto it = engine_->Chunks().find(callable);
  // The second test catches the state after a failed compile, when the old chunks are still
  // present but vm_ is already another VM. Arguments converted into vm_ would then be words of the
  // wrong machine.
  if (it == engine_->Chunks().end() || engine_->vm != vm_) {
    return base::Fail(fmt::format("callable {} not found in compiled chunks", base::Quote(callable)));
  }
  const bytecode::Chunk& chunk = *it->second;
  interp::Interpreter& in = *engine_->interp;
  return Guard<Any>(callable, kPathEvaluate, [&]() -> base::Result<Any> {
    auto vm_args = ToVMArgs(host_interfaces_, *vm_, args);
    if (!vm_args) return base::Fail(WithCallable(vm_args.error(), callable));
    // The converted arguments may refer to VM objects that nothing else holds yet. The root keeps
    // them from the collector until the end of this lambda, which covers the run and the
    // conversion of its result.
    vm::TemporaryRoot keep = vm_->AddTemporaryRoot(*vm_args);
    auto [run_ctx, run_budget] = Bounded(ctx, budget);
    in.BeginRun(run_ctx, run_budget, &engine_->Chunks());
    // A context that has already ended fails here, before any bytecode runs. BeginRun has to come
    // first, because the check reads the run's counters from the interpreter's state.
    if (auto done = invoke::CheckExecution(run_ctx, run_budget, &in.State())) return base::Fail(*done);
    // Only the next and final stages use sessions. Any other stage name runs the callable from
    // start to end and is handed to the interpreter as it is.
    base::Result<Value> r = stage == invoke::kStageNext    ? ExecuteNext(callable, chunk, *vm_args)
                            : stage == invoke::kStageFinal ? ExecuteFinal(callable, chunk, *vm_args)
                                                           : in.ExecuteFunction(chunk, stage, *vm_args);
    if (!r) return base::Fail(WithCallable(r.error(), callable));
    // A callable that declares no result ends with the VM's int32 0, which
    // its callers' void contract would refuse: it returns nothing.
    if (stage != invoke::kStageNext && DeclaresNoResult(callable)) return Any();
    return HostVMValueToAny(host_interfaces_, *vm_, *r);
  });
}

base::Result<std::map<std::string, Any>> VMEvaluator::ExportedVariables(std::string_view module_path) {
  Busy busy(*this);
  if (busy.Reentered()) return base::Fail(std::string(kEvaluatorReentered));
  // A compile that failed made a VM of its own: the engine's values are
  // no longer the ones the host objects are resolved against.
  if (!engine_->compiler || engine_->vm != vm_) return base::Fail(std::string(kNoCompiledProgram));
  const auto& modules = engine_->compiler->ExportedGlobals();
  auto it = modules.find(module_path);
  if (it == modules.end()) return base::Fail(fmt::format("module {} not found", base::Quote(module_path)));
  return Guard<std::map<std::string, Any>>({}, kPathReadGlobals, [&]() -> base::Result<std::map<std::string, Any>> {
    std::map<std::string, Any> out;
    // The compiler's table gives a slot for each exported name, and the interpreter holds the
    // current value, so the map shows the globals as the last run left them.
    for (const auto& [name, slot] : it->second) {
      out.emplace(name, HostVMValueToAny(host_interfaces_, *vm_, engine_->interp->Global(slot)));
    }
    return out;
  });
}

base::Result<std::int64_t> VMEvaluator::EvaluateUnaryInt(std::string_view callable, std::int64_t arg) {
  Busy busy(*this);
  if (busy.Reentered()) return base::Fail(std::string(kEvaluatorReentered));
  auto it = engine_->Chunks().find(callable);
  if (it == engine_->Chunks().end() || engine_->vm != vm_) {
    return base::Fail(fmt::format("callable {} not found in compiled chunks", base::Quote(callable)));
  }
  return Guard<std::int64_t>(callable, kPathEvaluateUnary, [&]() -> base::Result<std::int64_t> {
    // Keeps the low 32 bits of the argument: 4294967297 becomes 1, and 2147483648 becomes
    // -2147483648. Going through unsigned types makes the cut a plain truncation.
    const Value a = vm::EncodeInt(std::int32_t(std::uint32_t(std::uint64_t(arg))));
    // Its own limits: what the last run left behind may have expired.
    auto [run_ctx, run_budget] = Bounded(invoke::RunContext{}, invoke::ExecutionBudget{});
    engine_->interp->BeginRun(run_ctx, run_budget, &engine_->Chunks());
    auto r = engine_->interp->ExecuteFunction(*it->second, invoke::kStageUnary, std::span<const Value>(&a, 1));
    if (!r) return base::Fail(WithCallable(r.error(), callable));
    const Value v = *r;
    if (vm::HasTag(v, vm::Tag::kInt)) return std::int64_t(vm::DecodeInt(v));
    if (vm::HasTag(v, vm::Tag::kLong)) return vm::InlineLongValue(v);
    if (vm::HasTag(v, vm::Tag::kULong)) return std::int64_t(vm::PayloadOf(v));
    if (vm::HasTag(v, vm::Tag::kShortString) || vm::HasTag(v, vm::Tag::kPooledString)) {
      // A string whose length the VM cannot give counts as length 0.
      return vm_->StringLength(v).value_or(0);
    }
    return std::int64_t(0);
  });
}

// Streams ------------------------------------------------------------------------

base::Result<Value> VMEvaluator::ExecuteNext(std::string_view callable, const bytecode::Chunk& chunk,
                                             std::span<const Value> args) {
  // The key is made from the converted words, so a later stage continues this stream only if its
  // arguments convert to the same words.
  const std::string key = StreamSessionKey(callable, args);
  interp::Interpreter& in = *engine_->interp;
  return EndingSessionOnFault(sessions_, key, callable, kPathVMStreamNext, [&]() -> base::Result<Value> {
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      if (auto refused = Refusal(sessions_, it, callable, invoke::kStageNext, chunk.Size())) {
        return base::Fail(*refused);
      }
      const StreamSession& s = it->second;
      interp::Suspension from{vm::kIntZero, s.ip, s.stack, s.locals};
      auto step = in.ResumeUntilYield(chunk, from);
      // Find the session again: the run may have changed the map through a
      // host call that reset or cancelled streams.
      it = sessions_.find(key);
      // The arguments are copied because the entry is replaced below. If the run removed the
      // session, the call's own arguments stand in for them; they have the same words, since both
      // produced this key.
      std::vector<Value> saved_args =
          it != sessions_.end() ? it->second.args : std::vector<Value>(args.begin(), args.end());
      if (!step) {
        // A stream that failed cannot be resumed, so its session is dropped and the next call
        // starts from the beginning.
        if (it != sessions_.end()) sessions_.erase(it);
        return base::Fail(step.error());
      }
      // A position inside the chunk means the run stopped at a yield. With a chunk of size 40, a
      // resume_ip of 25 stores a session to continue from, while 40 means the code ended without
      // yielding again.
      if (step->resume_ip < chunk.Size()) {
        sessions_[key] = StreamSession{std::move(saved_args),   step->resume_ip, std::move(step->stack),
                                       std::move(step->locals), false,           false};
        return step->value;
      }
      // The finished stream is kept as a marker with no stack or locals. If it were erased, the
      // next call would find no session and quietly run the stream a second time.
      sessions_[key] = StreamSession{std::move(saved_args), chunk.Size(), {}, {}, true, false};
      return base::Fail(Exhausted(callable, invoke::kStageNext));
    }
    auto step = in.ExecuteUntilYield(chunk, args);
    if (!step) return base::Fail(step.error());
    if (step->resume_ip >= chunk.Size()) return base::Fail(Exhausted(callable, invoke::kStageNext));
    // The session outlives this call, so it takes its own copy of the arguments instead of keeping
    // the caller's span.
    sessions_[key] = StreamSession{std::vector<Value>(args.begin(), args.end()),
                                   step->resume_ip,
                                   std::move(step->stack),
                                   std::move(step->locals),
                                   false,
                                   false};
    return step->value;
  });
}

base::Result<Value> VMEvaluator::ExecuteFinal(std::string_view callable, const bytecode::Chunk& chunk,
                                              std::span<const Value> args) {
  const std::string key = StreamSessionKey(callable, args);
  interp::Interpreter& in = *engine_->interp;
  return EndingSessionOnFault(sessions_, key, callable, kPathVMStreamFinal, [&]() -> base::Result<Value> {
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      if (auto refused = Refusal(sessions_, it, callable, invoke::kStageFinal, chunk.Size())) {
        return base::Fail(*refused);
      }
      const StreamSession& s = it->second;
      interp::Suspension from{vm::kIntZero, s.ip, s.stack, s.locals};
      // Copied before the run, because s refers to the map entry and a host call during the run
      // may remove it. After ResumeUntilFinal neither s nor the iterator may be used.
      std::vector<Value> saved_args = s.args;
      auto r = in.ResumeUntilFinal(chunk, from);
      // Written whether the final run succeeded or failed, so another final with the same
      // arguments is refused as exhausted.
      sessions_[key] = StreamSession{std::move(saved_args), chunk.Size(), {}, {}, true, false};
      return r;
    }
    // With no session, the final stage runs the callable from the start. A failure stores nothing,
    // so the call can be tried again; a success leaves the exhausted marker.
    auto r = in.ExecuteFunction(chunk, invoke::kStageFinal, args);
    if (!r) return r;
    sessions_[key] = StreamSession{std::vector<Value>(args.begin(), args.end()), chunk.Size(), {}, {}, true, false};
    return r;
  });
}

void VMEvaluator::Reset(std::string_view callable, const std::vector<Any>& args) {
  // Waits for a run on another thread, but goes ahead when called from inside a run on this one.
  // For that reason ExecuteNext and ExecuteFinal do not rely on their iterators after bytecode has
  // run.
  Busy busy(*this);
  std::vector<Value> values;
  try {
    // The arguments are converted again because sessions are keyed by value words, not by host
    // values.
    if (auto converted = ToVMArgs(nullptr, *vm_, args)) values = std::move(*converted);
  } catch (const std::exception&) {
    values.clear();
  }
  sessions_.erase(StreamSessionKey(callable, values));
}

void VMEvaluator::CancelCallable(std::string_view callable) {
  // The bar ends the name, so cancelling "load" leaves the streams of "loadAll" alone. The map is
  // ordered, so keys with this prefix are neighbours: the loop starts at the first and stops at
  // the first key without it.
  const std::string prefix = std::string(callable) + "|";
  for (auto it = sessions_.lower_bound(prefix); it != sessions_.end() && it->first.starts_with(prefix); ++it) {
    it->second.cancelled = true;
  }
}

void VMEvaluator::CancelAllStreams() {
  for (auto& [key, s] : sessions_) s.cancelled = true;
}

// Host calls and host values ------------------------------------------------------

std::shared_ptr<const invoke::ExecutableAdapter> VMEvaluator::LookupNativeExecutable(std::string_view name) {
  if (name.empty()) return nullptr;
  if (auto it = native_executables_.find(name); it != native_executables_.end()) return it->second;
  if (!binding_) return nullptr;
  auto executors = binding_->ExecutorSource();
  if (!executors) return nullptr;
  auto adapter = executors->Lookup(name);
  // Only a found adapter is cached. A miss is asked again next time, so an adapter that the source
  // gains later can still be found.
  if (adapter) native_executables_[std::string(name)] = adapter;
  return adapter;
}

// Converts a host callable's result in three attempts: a record directly, then a projected map
// matched against the registered structs, then the general conversion. Only the last one's error
// reaches the caller; a failed earlier attempt just moves on to the next.
base::Result<Value> VMEvaluator::ConvertHostResult(const Any& v) {
  // A reference to a registered record becomes its struct instance.
  const schema::NativeType* t = v.Type();
  const void* p = v.Data();
  while (t != nullptr && t->kind == schema::Kind::kPointer) {
    // Follows pointers until something else is reached, so a pointer to a pointer to a record
    // takes two steps. A null at any level becomes the integer 0.
    if (t->ref.is_null(p)) return vm::kIntZero;
    p = t->ref.get(p);
    t = t->elem;
  }
  // base::Time is a record by kind but is left to the projection below instead of becoming a
  // struct instance.
  if (t != nullptr && t->kind == schema::Kind::kRecord && t != schema::TypeOf<base::Time>()) {
    if (auto r = HostAnyToVMValue(host_interfaces_, *vm_, Any(t, p), kPathNativeResult)) return r;
  }
  Any projected = ProjectNativeResult(v);
  if (const auto* m = projected.Get<std::map<std::string, Any>>()) {
    if (auto s = MapToVMStruct(*vm_, *m, registered_native_structs_)) return *s;
  }
  return HostAnyToVMValue(host_interfaces_, *vm_, projected, kPathNativeResult);
}

// Runs one host call for the interpreter. A name outside the compiled program's set, or one
// without an adapter, comes back with found unset; after that point, failures are carried in
// error. Exceptions are caught here too, so they do not unwind through the interpreter that made
// the call.
interp::NativeInvoker::Result VMEvaluator::InvokeVMNative(const invoke::RunContext& ctx, std::string_view name,
                                                          std::span<const Value> args) {
  Result out;
  if (!binding_ || !callable_natives_.contains(name)) return out;
  std::shared_ptr<const invoke::ExecutableAdapter> adapter = LookupNativeExecutable(name);
  if (adapter == nullptr) return out;
  out.found = true;
  try {
    invoke::InvocationRequest request;
    request.callable = std::string(name);
    request.stage = std::string(invoke::kStageUnary);
    request.context = ctx;
    request.args.reserve(args.size());
    for (Value a : args) request.args.push_back(HostVMValueToAny(host_interfaces_, *vm_, a));
    // Checked again right before the call, so a run whose context has ended does not start more
    // host work.
    if (auto done = invoke::CheckExecution(ctx, invoke::ExecutionBudget{}, nullptr)) {
      out.error = *done;
      return out;
    }
    // The adapter of a capability with an access policy checks it.
    auto outcome = adapter->Invoke(request);
    // A call can fail in two ways: the adapter returns an error of its own, or the call completes
    // with an outcome of the error kind. Both must be tested before the payload is read.
    if (!outcome) {
      out.error = outcome.error();
      return out;
    }
    if (outcome->result.kind == invoke::kResultError) {
      out.error = OutcomeFailure(name, *outcome);
      return out;
    }
    if (!outcome->payload) return out;
    auto v = ConvertHostResult(outcome->payload->value);
    if (!v) {
      out.error = v.error();
      return out;
    }
    out.value = *v;
    return out;
  } catch (const vm::Fault& f) {
    return Result{vm::kIntZero, false, PanicError(name, interp::kPathNative, f.Message())};
  } catch (const std::exception& e) {
    return Result{vm::kIntZero, false, PanicError(name, interp::kPathNative, e.what())};
  }
}

// The error kind is tested first, so a payload that comes with an error is ignored. A success
// without a payload gives an absent value.
base::Result<schema::Any> VMEvaluator::ProjectInvocationOutcome(std::string_view callable,
                                                                const invoke::InvocationOutcome& outcome) const {
  if (outcome.result.kind == invoke::kResultError) return base::Fail(OutcomeFailure(callable, outcome));
  if (!outcome.payload) return Any();
  return ProjectNativeResult(outcome.payload->value);
}

base::Result<schema::Any> VMEvaluator::Invoke(const invoke::RunContext& ctx, std::string_view callable,
                                              const std::vector<Any>& args) {
  if (!binding_) return Any();
  invoke::InvocationRequest request;
  request.callable = std::string(callable);
  request.stage = std::string(invoke::kStageUnary);
  request.args = args;
  request.context = ctx;
  auto outcome = binding_->Invoke(std::move(request));
  if (!outcome) {
    // An unknown callable is recognized by the text of the binding's error, so this phrase has to
    // match the binding's wording. If the two drift apart, unknown callables come back as errors
    // instead of absent values.
    if (outcome.error().Text().find("is not registered") != std::string::npos) return Any();
    return base::Fail(outcome.error());
  }
  return ProjectInvocationOutcome(callable, *outcome);
}

base::Result<Value> VMEvaluator::ResolveImportedNativeValue(int index) {
  // With two imported values, indexes 0 and 1 are accepted, while -1 and 2 give the out-of-bounds
  // error. The sign is tested before the conversion to an unsigned type.
  if (index < 0 || std::size_t(index) >= imported_native_values_.size()) {
    auto rec = interp::NewRuntimeError(interp::kCodeNativeValueIndexOutOfBounds, std::string(kPathNativeValueLoad),
                                       fmt::format("native value index out of bounds: {}", index));
    return base::Fail(rec->ToError());
  }
  if (!binding_) return base::Fail(fmt::format("native binding is required for imported native value slot {}", index));
  const ImportedValue& slot = imported_native_values_[std::size_t(index)];
  return Guard<Value>("", kPathNativeValueLoad, [&]() -> base::Result<Value> {
    // Looked up at each request rather than remembered from the compile, so the result follows the
    // binding's present state, and a value that has since disappeared gives an error.
    auto found = binding_->FindCapabilityValue(slot.path, slot.name);
    if (!found) {
      return base::Fail(fmt::format("native value {} from capability {} is not registered", base::Quote(slot.name),
                                    base::Quote(slot.path)));
    }
    // The last argument labels the conversion with the value's origin: name "root" of capability
    // "fs" gives "vm/evaluator/native-value/fs/root".
    return HostAnyToVMValue(host_interfaces_, *vm_, found->value,
                            "vm/evaluator/native-value/" + slot.path + "/" + slot.name);
  });
}

}  // namespace zarvo::internal::script::evaluator
