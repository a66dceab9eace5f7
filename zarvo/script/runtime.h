// The embedding interface of the script language: the one object through
// which a host program runs script code. A host creates a Runtime, binds
// host capabilities under namespaces (functions, values, record types,
// interfaces and type aliases), loads exactly one root module (from source,
// from source with its imports, or from a package whose content hash must
// match), and then calls the module's exported callables in one of the three
// stages: unary, and next and final for streams.
//
// Bindings are accepted only before the first load; the load commits them
// to the runtime's script binding. Reset and Reload give the runtime a fresh
// engine with the same bindings, Clone an independent runtime with the same
// bindings, and ReloadPackage swaps in a new package only once it loaded.
//
// Concurrency: every operation takes the runtime's lock, so calls into one
// runtime are serialised and it is never entered from two threads at once.
// A host function that calls back into the runtime that is running it is
// refused with "runtime is already running on this thread" rather than
// corrupting the run in progress. Every call runs under a budget whose zero
// fields take the system's limits (invoke::WithDefaultLimits), and so does
// a module's top-level code at load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/binding/capability.h"
#include "zarvo/binding/host_function.h"
#include "zarvo/binding/script_binding.h"
#include "zarvo/diagnostics/descriptor.h"
#include "zarvo/invoke/budget.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::script {

inline constexpr std::string_view kRuntimeNotInitialized = "runtime is not initialized";
inline constexpr std::string_view kRuntimeClosed = "runtime is closed";
inline constexpr std::string_view kNoModuleLoaded = "runtime has no module loaded";
inline constexpr std::string_view kBindingsSealed = "bindings are sealed: a module has already been loaded";
inline constexpr std::string_view kRuntimeReentered = "runtime is already running on this thread";

// Wrapped by the load operations when a root module is already loaded.
extern const base::Error& kErrRootAlreadyLoaded;

// The description of an exported or bound callable.
struct CallableInfo {
  std::string name;
  std::string mode;
  std::vector<schema::ParameterDesc> parameters;
  std::vector<schema::TypeDesc> returns;
  // Present when the callable takes exactly one parameter (returns exactly
  // one value) of a record or class type.
  std::optional<schema::ObjectDesc> req_desc;
  std::optional<schema::ObjectDesc> resp_desc;
};
CallableInfo CallableInfoFromDesc(const schema::CallableDesc& desc);

struct BoundFunction {
  std::string ns;
  std::string name;
  std::string callable;  // ns + "." + name
  CallableInfo info;
};
struct BoundValue {
  std::string ns;
  std::string name;
  binding::CapabilityValueDesc desc;
};
struct BoundStruct {
  std::string ns;
  std::string name;
  schema::ObjectDesc object_desc;
};
struct BoundInterface {
  std::string ns;
  std::string name;
  schema::InterfaceDesc interface_desc;
};
struct BoundTypeAlias {
  std::string ns;
  std::string name;
  schema::TypeDesc type_desc;
};

struct RuntimeOptions {
  // An existing binding to build on; null makes a fresh one.
  std::shared_ptr<binding::ScriptBinding> binding;
  // VM heap size in 64-bit words and stack capacity; 0 or less takes the
  // evaluator's defaults (4194304 words, 256 values).
  std::int64_t vm_heap_bytes = 0;
  std::int64_t vm_heap_slots = 0;
};

// The unit in which script apps are shipped.
struct Package {
  std::string app_id;
  std::string version;
  std::string entry_module;
  std::map<std::string, std::string> modules;  // import path -> source
  std::vector<std::string> schema_refs;
  std::vector<std::string> asset_refs;
  std::map<std::string, std::string> dependencies;
  std::string hash;  // lowercase hex SHA-256; empty: not compared

  base::Status Validate() const;
  // SHA-256 over app id, version, entry module and every module (name and
  // source, by name), each followed by a zero byte; lowercase hex.
  std::string ComputeHash() const;
};

// Gives the source text of an imported module path.
class ModuleResolver {
 public:
  virtual ~ModuleResolver();
  virtual base::Result<std::string> ResolveModule(std::string_view path) = 0;
};
class ModuleResolverFunc : public ModuleResolver {
 public:
  explicit ModuleResolverFunc(std::function<base::Result<std::string>(std::string_view)> fn) : fn_(std::move(fn)) {}
  base::Result<std::string> ResolveModule(std::string_view path) override { return fn_(path); }

 private:
  std::function<base::Result<std::string>(std::string_view)> fn_;
};

// The record behind a failed load or call: the underlying error and its
// diagnostic. The error value that carries it has the record's text and
// wraps `err`, so callers can test for the cause with Is().
struct CompileError : base::ErrorDetail {
  std::optional<base::Error> err;
  diagnostics::Descriptor diagnostic;
  std::string Text() const { return err ? err->Text() : "compile error"; }
  base::Error ToError() const;
};
struct RuntimeError : base::ErrorDetail {
  std::optional<base::Error> err;
  diagnostics::Descriptor diagnostic;
  std::string Text() const { return err ? err->Text() : "runtime error"; }
  base::Error ToError() const;
};

// The cancellation context and budget of one call; a positive duration
// becomes the call's deadline.
struct CallContext {
  invoke::RunContext context;
  invoke::ExecutionBudget budget;
};

// What a call produced: a value (absent for nothing), or the error the
// script raised (`error`, a RuntimeError); a call refused before or outside
// the script keeps its error hidden, for Unwrap.
class Result {
 public:
  schema::Any value;
  std::optional<base::Error> error;

  bool Ok() const { return !error.has_value(); }
  bool Void() const { return !error && value.IsNil(); }
  std::optional<base::Error> Unwrap() const { return error ? error : err_; }
  // Decodes the value into *target (see evaluator's DecodeHostValue).
  template <class T>
  base::Status DecodeInto(T* target) const {
    if (error) return base::Fail(*error);
    if (target == nullptr) return base::Fail("decode target cannot be nil");
    return Decode(schema::TypeOf<T>(), target);
  }
  base::Result<std::string> AsString() const { return As<std::string>(); }
  base::Result<std::int64_t> AsInt() const { return As<std::int64_t>(); }
  base::Result<std::vector<schema::Any>> AsSlice() const { return As<std::vector<schema::Any>>(); }
  base::Result<std::map<std::string, schema::Any>> AsMap() const { return As<std::map<std::string, schema::Any>>(); }

 private:
  friend struct ResultAccess;
  template <class T>
  base::Result<T> As() const {
    T out{};
    if (auto s = DecodeInto(&out); !s) return base::Fail(s.error());
    return out;
  }
  base::Status Decode(const schema::NativeType* type, void* target) const;
  std::optional<base::Error> err_;
};

class Runtime;

// A callable looked up once; its calls reach, by name, whatever the runtime
// has loaded when they are made.
class CallableHandle {
 public:
  CallableHandle() = default;
  const std::string& Name() const { return callable_; }
  const CallableInfo& Info() const { return info_; }
  std::pair<Result, std::optional<base::Error>> Invoke(const std::vector<schema::Any>& args) const;
  std::pair<Result, std::optional<base::Error>> Next(const std::vector<schema::Any>& args) const;
  std::pair<Result, std::optional<base::Error>> Final(const std::vector<schema::Any>& args) const;

 private:
  friend class Runtime;
  Runtime* rt_ = nullptr;
  std::string callable_;
  CallableInfo info_;
};

// Makes the host method `name` (as the host names it: "InvokeStream") of
// host type T callable on T's interface objects; the script calls it in
// lower snake case ("invoke_stream"). fn takes the T receiver first.
void RegisterHostMethodFor(const schema::NativeType* type, std::string_view name, binding::HostFunction fn);
template <class T>
void RegisterHostMethod(std::string_view name, binding::HostFunction fn) {
  RegisterHostMethodFor(schema::TypeOf<T>(), name, std::move(fn));
}

// A member of Bind and BindObject: a host function or any other host value.
using HostEntry = std::variant<schema::Any, binding::HostFunction>;

class Runtime {
 public:
  // A runtime with default options; the front end cannot fail to start here.
  static std::unique_ptr<Runtime> NewRuntime();
  static base::Result<std::unique_ptr<Runtime>> NewRuntimeWith(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Bindings -------------------------------------------------------------------
  base::Status BindFunc(std::string_view ns, std::string_view name, const binding::HostFunction& fn);
  base::Status BindValue(std::string_view ns, std::string_view name, const schema::Any& value);
  base::Status BindStructDesc(std::string_view ns, std::string_view name, const schema::ObjectDesc& desc);
  // Describes the record's type and binds it as BindStructDesc does.
  base::Status BindStruct(std::string_view ns, std::string_view name, const schema::Any& record);
  base::Status BindInterfaceDesc(std::string_view ns, std::string_view name, const schema::InterfaceDesc& desc);
  // Binds the interface, and the host object as a value of the same name
  // that the script sees as an object of the interface.
  base::Status BindInterfaceObject(std::string_view ns, std::string_view name, const schema::Any& target,
                                   const schema::InterfaceDesc& desc);
  // Exposes a further host object of a bound interface, also while a module
  // runs; the binding then designates it.
  base::Status RegisterHostInterfaceInstance(std::string_view ns, std::string_view name, const schema::Any& target);
  base::Status BindTypeAlias(std::string_view ns, std::string_view name, const schema::TypeDesc& desc);
  base::Status BindTypeAliasName(std::string_view ns, std::string_view name, std::string_view type_name);
  // Functions as free functions, everything else as values.
  base::Status BindObject(std::string_view ns, const std::map<std::string, HostEntry>& entries);
  // Each entry by its kind: functions, values, and records as record types
  // (times as values).
  base::Status Bind(std::string_view ns, const std::map<std::string, HostEntry>& entries);

  std::vector<BoundFunction> BoundFunctions() const;
  std::vector<BoundValue> BoundValues() const;
  std::vector<BoundStruct> BoundObjects() const;
  std::vector<BoundInterface> BoundInterfaces() const;
  std::vector<BoundTypeAlias> BoundTypeAliases() const;

  // Loading and lifecycle ---------------------------------------------------------
  base::Status LoadModule(std::string_view module, std::string_view source);
  base::Status LoadSource(std::string_view module, std::string_view source) { return LoadModule(module, source); }
  base::Status LoadSourceWithDeps(std::string_view module, std::string_view source,
                                  const std::map<std::string, std::string>& deps);
  base::Status LoadPackage(const Package& pkg);
  base::Status ReloadPackage(const Package& pkg);
  void SetModuleResolver(std::shared_ptr<ModuleResolver> resolver);
  std::string RootModule() const;
  std::vector<std::string> LoadedModules() const;
  base::Status Close();
  base::Status Reset();
  base::Status Reload(std::string_view module, std::string_view source);
  base::Result<std::unique_ptr<Runtime>> Clone();
  // The heap size and stack capacity of the runtime's VMs, defaults applied.
  std::pair<std::int64_t, int> VMHeapBudget() const;

  // Calls -------------------------------------------------------------------------
  base::Result<std::vector<CallableInfo>> Exports(std::string_view module) const;
  base::Result<CallableInfo> LookupCallable(std::string_view module, std::string_view callable) const;
  // The exported variables of a loaded module (the root by its name, an
  // imported one by its path) by name, as host values converted as a call's
  // result is: a snapshot of what the module's code last stored, read
  // without running any of it. Refused from inside a call of this runtime.
  base::Result<std::map<std::string, schema::Any>> ExportedVariables(std::string_view module) const;
  std::pair<Result, std::optional<base::Error>> Call(std::string_view callable, const std::vector<schema::Any>& args);
  std::pair<Result, std::optional<base::Error>> CallContext(const script::CallContext& cc, std::string_view callable,
                                                            const std::vector<schema::Any>& args);
  std::pair<Result, std::optional<base::Error>> CallNext(std::string_view callable,
                                                         const std::vector<schema::Any>& args);
  std::pair<Result, std::optional<base::Error>> CallFinal(std::string_view callable,
                                                          const std::vector<schema::Any>& args);
  base::Result<CallableHandle> PrepareCallable(std::string_view callable);
  void CancelCallable(std::string_view callable);
  void CancelAllStreams();

 private:
  struct State;
  class Guard;
  explicit Runtime(std::unique_ptr<State> state);

  // A fresh front end and evaluator over the options' binding (a new one
  // when null), with their heap settings and `resolver`; nothing bound.
  static base::Result<std::unique_ptr<State>> NewEngine(const RuntimeOptions& options,
                                                        std::shared_ptr<ModuleResolver> resolver);
  base::Status CheckBind(std::string_view ns) const;
  base::Status RefreshNamespace(std::string_view ns);
  base::Status BindInterfaceDescLocked(std::string_view ns, std::string_view name, const schema::InterfaceDesc& desc);
  void AttachLedger(State& st) const;
  base::Status BindStructDescLocked(std::string_view ns, std::string_view name, const schema::ObjectDesc& desc);
  base::Status CommitPendingBindings();
  void RegisterBoundStructInVM(std::string_view name, const schema::ObjectDesc& desc);
  base::Status LoadModuleLocked(std::string_view module, std::string_view source);
  base::Status LoadPackageLocked(const Package& pkg);
  void SetModuleResolverLocked(std::shared_ptr<ModuleResolver> resolver);
  base::Status ResetLocked();
  base::Result<std::unique_ptr<Runtime>> CloneLocked();
  void CloseLocked();
  base::Result<std::vector<CallableInfo>> ExportsLocked(std::string_view module) const;
  std::pair<Result, std::optional<base::Error>> CallStage(const invoke::RunContext& ctx,
                                                          const invoke::ExecutionBudget& budget,
                                                          std::string_view callable, std::string_view stage,
                                                          const std::vector<schema::Any>& args);

  mutable std::mutex mu_;
  // The thread inside the runtime, for refusing re-entry.
  mutable std::atomic<std::thread::id> owner_;
  std::unique_ptr<State> st_;
};

}  // namespace zarvo::script
