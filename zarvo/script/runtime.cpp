/*
 * Implements the script runtime: it collects host bindings, loads one root module, runs its
 * exports and can reset, clone or close the whole engine. Bindings gather in one builder per
 * namespace; the first load commits them all and seals them, and Reset and Clone commit the same
 * builders again into a fresh engine. Everything lives in State, which a Guard protects by letting
 * one thread in at a time and recognising calls that come back from inside. Methods ending in
 * Locked expect the caller to hold that guard. Failures before or outside the script come back as
 * a second answer, script errors inside the Result.
 */
#include "zarvo/script/runtime.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/base/time.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/internal/script/evaluator/evaluator.h"
#include "zarvo/internal/script/frontend/binding_surface.h"
#include "zarvo/internal/script/frontend/frontend.h"
#include "zarvo/script/host_interface.h"
#include "zarvo/schema/describe.h"

namespace zarvo::script {
namespace {

namespace fe = internal::script::frontend;
namespace ev = internal::script::evaluator;
using base::Quote;
using schema::Any;

// Carries a host resolver into the front end.
class ResolverBridge : public fe::ModuleResolver {
 public:
  // The inner resolver must not be null, as it is called without a check. Both places that build a
  // bridge test for this first.
  explicit ResolverBridge(std::shared_ptr<script::ModuleResolver> inner) : inner_(std::move(inner)) {}
  base::Result<std::string> ResolveModule(std::string_view path) override { return inner_->ResolveModule(path); }

 private:
  std::shared_ptr<script::ModuleResolver> inner_;
};

// Answers from a table of modules, then from the resolver in force before,
// else with `missing` (a format taking the path).
class TableResolver : public script::ModuleResolver {
 public:
  TableResolver(std::map<std::string, std::string> modules, std::shared_ptr<script::ModuleResolver> previous,
                bool package)
      : modules_(std::move(modules)), previous_(std::move(previous)), package_(package) {}
  base::Result<std::string> ResolveModule(std::string_view path) override {
    // The table wins over the earlier resolver, so a supplied module shadows one of the same path
    // found elsewhere.
    if (auto it = modules_.find(std::string(path)); it != modules_.end()) return it->second;
    // When there is an earlier resolver its answer is final, failure included. The messages below
    // appear only without one.
    if (previous_) return previous_->ResolveModule(path);
    if (package_) return base::Fail(fmt::format("module {} not found in package", Quote(path)));
    return base::Fail(fmt::format("module {} not found", Quote(path)));
  }

 private:
  std::map<std::string, std::string> modules_;
  std::shared_ptr<script::ModuleResolver> previous_;
  bool package_;
};

// The original error is kept as err and also turned into a diagnostic, so the result of ToError
// both wraps the cause and carries the structured record.
base::Error WrapCompileError(const base::Error& e) {
  CompileError rec;
  rec.err = e;
  rec.diagnostic = diagnostics::FromError(&e, {});
  return rec.ToError();
}

base::Error WrapRuntimeError(const base::Error& e) {
  RuntimeError rec;
  rec.err = e;
  rec.diagnostic = diagnostics::FromError(&e, {});
  return rec.ToError();
}

}  // namespace

struct ResultAccess {
  // A call that failed before or outside the script: the error is both the
  // hidden one and the second answer.
  static std::pair<Result, std::optional<base::Error>> Failed(base::Error e) {
    Result r;
    // The error is copied here and moved on the next line, so this order has to stay.
    r.err_ = e;
    return {std::move(r), std::move(e)};
  }
};

namespace {

// A refusal before the call: its text and an empty diagnostic.
std::pair<Result, std::optional<base::Error>> Refused(std::string_view text) {
  RuntimeError rec;
  rec.err = base::Error(std::string(text));
  return ResultAccess::Failed(rec.ToError());
}

base::Error RuntimeErrorFromOutcome(const invoke::InvocationOutcome& outcome) {
  RuntimeError rec;
  // A failed outcome may carry no description. The error then has a general text and the
  // diagnostic keeps its default.
  if (!outcome.result.error) {
    rec.err = base::Error("runtime call failed");
    return rec.ToError();
  }
  const invoke::InvocationErrorDesc& d = *outcome.result.error;
  diagnostics::Descriptor desc;
  desc.category = d.category.empty() ? "runtime" : d.category;
  desc.code = d.diagnostic_code;
  desc.message = d.message;
  desc.span = d.span;
  desc.path = d.path;
  desc.identity = d.identity;
  desc.stack = d.stack;
  // The outcome is const and keeps its own cause, so the descriptor gets a separate copy.
  if (d.cause) desc.cause = std::make_unique<diagnostics::Descriptor>(*d.cause);
  // The text has to be taken from desc before desc is moved into the record on the next line.
  rec.err = base::Error(desc.message.empty() ? std::string("runtime call failed") : desc.message);
  rec.diagnostic = std::move(desc);
  return rec.ToError();
}

// Yields just the kind and the name, without fields. The class name is preferred, and a type with
// neither name gives nullopt, as do scalars, arrays and maps.
std::optional<schema::ObjectDesc> ObjectDescFromType(const schema::TypeDesc& t) {
  if (t.kind != "struct" && t.kind != "class") return std::nullopt;
  if (t.class_name.empty() && t.name.empty()) return std::nullopt;
  schema::ObjectDesc o;
  o.kind = t.kind;
  o.name = t.class_name.empty() ? t.name : t.class_name;
  return o;
}

// Follows maps and arrays down to their leaves and returns the first problem. A map whose value is
// an array without an element type fails with the array's message. Kinds not named here pass
// without further checks.
base::Status ValidateTypeDesc(const schema::TypeDesc& t) {
  if (t.kind == "invalid") return base::Fail("type descriptor kind cannot be invalid");
  if (t.kind == "map") {
    if (!t.key) return base::Fail("map type descriptor must declare key");
    if (!t.value) return base::Fail("map type descriptor must declare value");
    if (auto s = ValidateTypeDesc(*t.key); !s) return s;
    return ValidateTypeDesc(*t.value);
  }
  if (t.kind == "array") {
    if (!t.element) return base::Fail("array type descriptor must declare element");
    return ValidateTypeDesc(*t.element);
  }
  if ((t.kind == "class" || t.kind == "struct") && t.name.empty() && t.class_name.empty()) {
    return base::Fail("object type descriptor must declare name or className");
  }
  return {};
}

base::Status ValidateStructDescriptor(std::string_view name, const schema::ObjectDesc& d) {
  if (d.kind != "struct") return base::Fail("struct descriptor kind must be struct");
  // An empty descriptor name is accepted and the binding name counts. A name that is set has to be
  // the same.
  if (!d.name.empty() && d.name != name) {
    return base::Fail(
        fmt::format("struct descriptor name {} does not match binding name {}", Quote(d.name), Quote(name)));
  }
  if (!d.parent.empty() || d.is_open || !d.implements.empty() || !d.methods.empty()) {
    return base::Fail("struct descriptor must not declare parent/open/interfaces/methods");
  }
  std::set<std::string, std::less<>> seen;
  for (const schema::FieldDesc& f : d.fields) {
    if (f.name.empty()) return base::Fail("struct descriptor field name cannot be empty");
    // insert reports false when the name is already present, so the second of two equal field
    // names is the one refused.
    if (!seen.insert(f.name).second)
      return base::Fail(fmt::format("duplicate field {} in struct descriptor", Quote(f.name)));
    // The inner text is put behind the field name, and the inner error stays wrapped. A bad array
    // in field x reads: field "x": array type descriptor must declare element.
    if (auto s = ValidateTypeDesc(f.type); !s)
      return base::Fail(base::Wrapf(s.error(), "field {}: {}", Quote(f.name), s.error().Text()));
  }
  return {};
}

base::Status ValidateInterfaceDescriptor(std::string_view name, const schema::InterfaceDesc& d) {
  if (!d.name.empty() && d.name != name) {
    return base::Fail(
        fmt::format("interface descriptor name {} does not match binding name {}", Quote(d.name), Quote(name)));
  }
  std::set<std::string, std::less<>> seen;
  for (const schema::MethodDesc& m : d.methods) {
    if (m.name.empty()) return base::Fail("interface descriptor method name cannot be empty");
    if (!seen.insert(m.name).second) {
      return base::Fail(fmt::format("duplicate method {} in interface descriptor", Quote(m.name)));
    }
    for (const schema::ParameterDesc& p : m.parameters) {
      if (p.name.empty()) return base::Fail(fmt::format("method {} parameter name cannot be empty", Quote(m.name)));
      if (auto s = ValidateTypeDesc(p.type); !s) {
        return base::Fail(
            base::Wrapf(s.error(), "method {} parameter {}: {}", Quote(m.name), Quote(p.name), s.error().Text()));
      }
    }
    // Returns have no names, so the message uses their position counted from zero: the second one
    // is "return 1".
    for (std::size_t i = 0; i < m.returns.size(); ++i) {
      if (auto s = ValidateTypeDesc(m.returns[i]); !s) {
        return base::Fail(base::Wrapf(s.error(), "method {} return {}: {}", Quote(m.name), i, s.error().Text()));
      }
    }
  }
  return {};
}

}  // namespace

// The object is allocated and never freed, so the reference holds until the process ends. Load
// failures wrap it, which lets a caller tell this case from others.
const base::Error& kErrRootAlreadyLoaded = *new base::Error("runtime already has root module loaded");

ModuleResolver::~ModuleResolver() = default;

base::Error CompileError::ToError() const {
  // The record is often a local of the calling function, so the error shares a copy of its own.
  auto detail = std::make_shared<CompileError>(*this);
  if (err) return base::Error::Wrap(Text(), *err).WithDetail(std::move(detail));
  return base::Error(Text()).WithDetail(std::move(detail));
}

base::Error RuntimeError::ToError() const {
  auto detail = std::make_shared<RuntimeError>(*this);
  if (err) return base::Error::Wrap(Text(), *err).WithDetail(std::move(detail));
  return base::Error(Text()).WithDetail(std::move(detail));
}

CallableInfo CallableInfoFromDesc(const schema::CallableDesc& desc) {
  // Working from a clone keeps the returned information independent of the descriptor passed in.
  schema::CallableDesc c = schema::CloneCallableDesc(desc);
  CallableInfo info{c.name, c.mode, c.parameters, c.returns, std::nullopt, std::nullopt};
  // A request description exists only with exactly one parameter, and only if that is a named
  // struct or class. One struct parameter sets it; two parameters, or a single int, leave it
  // empty. The same holds for returns and resp_desc.
  if (c.parameters.size() == 1) info.req_desc = ObjectDescFromType(c.parameters[0].type);
  if (c.returns.size() == 1) info.resp_desc = ObjectDescFromType(c.returns[0]);
  return info;
}

// Package ------------------------------------------------------------------------

base::Status Package::Validate() const {
  if (app_id.empty()) return base::Fail("package app ID cannot be empty");
  if (version.empty()) return base::Fail("package version cannot be empty");
  if (entry_module.empty()) return base::Fail("package entry module cannot be empty");
  // LoadPackageLocked relies on this check when it fetches the entry source with at().
  if (!modules.contains(entry_module)) {
    return base::Fail(fmt::format("package entry module {} not found", Quote(entry_module)));
  }
  return {};
}

std::string Package::ComputeHash() const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Each field ends in a zero byte, which separates neighbours: "ab" then "c" hashes differently
  // from "a" then "bc". Changing the order or the separator would invalidate hashes already stored
  // in packages.
  auto field = [ctx](std::string_view s) {
    EVP_DigestUpdate(ctx, s.data(), s.size());
    const unsigned char zero = 0;
    EVP_DigestUpdate(ctx, &zero, 1);
  };
  field(app_id);
  field(version);
  field(entry_module);
  for (const auto& [name, source] : modules) {  // std::map: ascending byte order
    field(name);
    field(source);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  // Each digest byte gives two lower-case digits, high half first, so 0xaf becomes "af" and a
  // SHA-256 digest gives 64 characters.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(std::size_t(len) * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return out;
}

// Result -------------------------------------------------------------------------

base::Status Result::Decode(const schema::NativeType* type, void* target) const {
  return ev::DecodeHostValue(type, target, value);
}

// State --------------------------------------------------------------------------

struct Runtime::State {
  // Shared with the front end's binding surface and the evaluator, and null once the runtime is
  // closed.
  std::shared_ptr<binding::ScriptBinding> binding;
  std::unique_ptr<fe::Frontend> frontend;
  std::shared_ptr<ev::VMEvaluator> evaluator;
  // Empty means that no module is loaded. Calls are refused then, and a load is allowed.
  std::string root_module;
  // The keys of the five listings are "namespace/name", so a listing comes out sorted by that
  // text.
  std::map<std::string, BoundFunction> bound_funcs;
  std::map<std::string, BoundValue> bound_values;
  std::map<std::string, BoundStruct> bound_objects;
  std::map<std::string, BoundInterface> bound_interfaces;
  std::map<std::string, BoundTypeAlias> bound_type_aliases;
  // The builders stay here after the commit, because Reset and Clone build their capabilities from
  // them again.
  std::map<std::string, binding::CapabilityBuilder, std::less<>> pending;
  // Set by the commit. From then on CheckBind refuses further bindings.
  bool committed = false;
  std::shared_ptr<script::ModuleResolver> resolver;
  bool closed = false;
  // The budget is remembered so that Reset and Clone can make an engine with the same limits.
  std::int64_t heap_bytes = 0;
  std::int64_t heap_slots = 0;
  // The evaluator holds a plain pointer to this member, so a State must not move in memory.
  // Handing over the unique_ptr that owns it is fine.
  HostInterfaceLedger ledger;

  // Runs add on the namespace's builder; a builder made for an addition
  // that failed is dropped again, so that no empty namespace is committed.
  template <class Fn>
  base::Status Add(std::string_view ns, Fn&& add) {
    // This has to be asked before Builder runs, since Builder creates a missing entry and every
    // namespace would then seem to have existed.
    const bool existed = pending.contains(ns);
    base::Status s = add(Builder(ns));
    if (!s && !existed) pending.erase(pending.find(ns));
    return s;
  }
  binding::CapabilityBuilder& Builder(std::string_view ns) {
    auto it = pending.find(ns);
    if (it == pending.end())
      it = pending.emplace(std::string(ns), binding::CapabilityBuilder(std::string(ns), "host")).first;
    return it->second;
  }
};

// Serialises the runtime's operations; a re-entry from the thread inside
// takes no lock and is marked, so that the operation can refuse it.
class Runtime::Guard {
 public:
  explicit Guard(const Runtime& rt) : rt_(rt) {
    // No lock is needed for this test: a thread stores only its own id, so finding it here means
    // that this thread is already inside.
    if (rt.owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
      reentered_ = true;
      return;
    }
    lock_ = std::unique_lock<std::mutex>(rt.mu_);
    // The id is written after the mutex is held, so it always names the thread that holds it.
    rt.owner_.store(std::this_thread::get_id(), std::memory_order_release);
  }
  ~Guard() {
    // The outer guard alone owns the lock and clears the id; a nested guard leaves both as they
    // are. The destructor body runs before lock_ is destroyed, so the id is gone before another
    // thread can enter.
    if (lock_.owns_lock()) rt_.owner_.store(std::thread::id(), std::memory_order_release);
  }
  bool Reentered() const { return reentered_; }

 private:
  const Runtime& rt_;
  std::unique_lock<std::mutex> lock_;
  bool reentered_ = false;
};

Runtime::Runtime(std::unique_ptr<State> state) : st_(std::move(state)) {}
Runtime::~Runtime() = default;

// Builds the binding, front end and evaluator but does not connect the ledger. The caller does
// that with AttachLedger once the State that keeps the evaluator is settled.
base::Result<std::unique_ptr<Runtime::State>> Runtime::NewEngine(const RuntimeOptions& options,
                                                                 std::shared_ptr<ModuleResolver> resolver) {
  auto st = std::make_unique<State>();
  // Reset and Clone pass no binding, so they start from an empty one and can register all their
  // capabilities again.
  st->binding = options.binding ? options.binding : std::make_shared<binding::ScriptBinding>();
  st->binding->EnsureRegistry();
  auto front = fe::Frontend::New(std::make_shared<fe::BindingSurface>(st->binding));
  if (!front) return base::Fail(front.error());
  st->frontend = std::make_unique<fe::Frontend>(std::move(*front));
  st->heap_bytes = options.vm_heap_bytes;
  st->heap_slots = options.vm_heap_slots;
  // The slot count is narrowed to int, so it is clamped first: 5,000,000,000 becomes 1,073,741,824
  // and -7 becomes -1.
  st->evaluator =
      std::make_shared<ev::VMEvaluator>(st->heap_bytes, int(std::clamp<std::int64_t>(st->heap_slots, -1, 1 << 30)));
  st->frontend->SetVMCompileHook(st->evaluator);
  st->resolver = std::move(resolver);
  if (st->resolver) st->frontend->SetModuleResolver(std::make_shared<ResolverBridge>(st->resolver));
  return st;
}

std::unique_ptr<Runtime> Runtime::NewRuntime() {
  // The error is dropped here and the caller gets nullptr. NewRuntimeWith reports the reason.
  auto rt = NewRuntimeWith({});
  return rt ? std::move(*rt) : nullptr;
}

base::Result<std::unique_ptr<Runtime>> Runtime::NewRuntimeWith(RuntimeOptions options) {
  auto st = NewEngine(options, nullptr);
  if (!st) return base::Fail(st.error());
  (*st)->evaluator->SetNativeBinding((*st)->binding);
  std::unique_ptr<Runtime> rt(new Runtime(std::move(*st)));
  rt->AttachLedger(*rt->st_);
  return rt;
}

// The ledger follows every VM of the state's evaluator and resolves host
// objects for its conversions.
void Runtime::AttachLedger(State& st) const {
  // These plain pointers are valid because the ledger and the evaluator sit in the same State.
  // Whenever the evaluator is replaced, this has to run again for the new one.
  HostInterfaceLedger* ledger = &st.ledger;
  ev::VMEvaluator* evaluator = st.evaluator.get();
  evaluator->SetHostInterfaceResolver(ledger);
  evaluator->OnVMReplaced([ledger, evaluator](internal::script::vm::Vm& m) { ledger->BindVM(evaluator, m); });
}

std::pair<std::int64_t, int> Runtime::VMHeapBudget() const {
  Guard g(*this);
  // The evaluator is gone after Close, and the budget then reads as zero.
  if (!st_->evaluator) return {0, 0};
  return st_->evaluator->VMHeapBudget();
}

// Bindings ---------------------------------------------------------------------------

base::Status Runtime::CheckBind(std::string_view ns) const {
  // The order decides the message: a closed runtime has no binding and reports that before the
  // sealed state or the namespace is considered.
  if (!st_->binding) return base::Fail(std::string(kRuntimeNotInitialized));
  if (st_->committed) return base::Fail(std::string(kBindingsSealed));
  if (ns.empty()) return base::Fail("namespace cannot be empty");
  return {};
}

base::Status Runtime::RefreshNamespace(std::string_view ns) {
  // The listings are rebuilt from the builder and not patched entry by entry. If the build fails,
  // the function returns before touching them.
  auto built = st_->Builder(ns).Build();
  if (!built) return base::Fail(built.error());
  const std::string prefix = std::string(ns) + "/";
  auto drop = [&prefix](auto& listing) {
    std::erase_if(listing, [&prefix](const auto& e) { return e.first.starts_with(prefix); });
  };
  drop(st_->bound_funcs);
  drop(st_->bound_values);
  drop(st_->bound_objects);
  drop(st_->bound_interfaces);
  drop(st_->bound_type_aliases);
  const std::string n(ns);
  for (const schema::CallableDesc& c : built->desc.callables) {
    // For a callable add in namespace app, the key is "app/add" and the dotted name is "app.add".
    st_->bound_funcs[prefix + c.name] = BoundFunction{n, c.name, n + "." + c.name, CallableInfoFromDesc(c)};
  }
  for (const binding::CapabilityValueDesc& v : built->desc.values) st_->bound_values[prefix + v.name] = {n, v.name, v};
  for (const schema::ObjectDesc& o : built->desc.objects) st_->bound_objects[prefix + o.name] = {n, o.name, o};
  for (const schema::InterfaceDesc& i : built->desc.interfaces) {
    st_->bound_interfaces[prefix + i.name] = {n, i.name, schema::CloneInterfaceDesc(i)};
  }
  for (const auto& [name, t] : built->desc.type_aliases) st_->bound_type_aliases[prefix + name] = {n, name, t};
  return {};
}

// The registration lives in the evaluator's current VM, so ResetLocked repeats it for the fresh
// one.
void Runtime::RegisterBoundStructInVM(std::string_view name, const schema::ObjectDesc& desc) {
  if (!st_->evaluator) return;
  std::vector<internal::script::vm::FieldDef> fields;
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    // The third member counts the fields from 1 in the order of the descriptor, so field order
    // matters here.
    fields.push_back(internal::script::vm::FieldDef{desc.fields[i].name, 0, int(i) + 1, nullptr});
  }
  (void)st_->evaluator->VM().StructReg().Register(name, std::move(fields));
}

// Declares guard in the enclosing scope, so the lock lasts until that scope ends. It fits only
// functions whose return type accepts base::Fail. A call from inside a running script returns an
// error here instead of waiting for a lock its own thread holds.
#define QN_GUARD_MUTATION() \
  Guard guard(*this);       \
  if (guard.Reentered()) return base::Fail(std::string(kRuntimeReentered))

base::Status Runtime::BindFunc(std::string_view ns, std::string_view name, const binding::HostFunction& fn) {
  QN_GUARD_MUTATION();
  if (auto s = CheckBind(ns); !s) return s;
  // The other binding methods follow the same course: check, add to the builder, then refresh the
  // listings. A failed addition returns before the refresh, so the listings keep their old
  // contents.
  if (auto s = st_->Add(ns, [&](binding::CapabilityBuilder& b) { return b.AddFreeFunction(name, fn); }); !s) return s;
  return RefreshNamespace(ns);
}

base::Status Runtime::BindValue(std::string_view ns, std::string_view name, const Any& value) {
  QN_GUARD_MUTATION();
  if (auto s = CheckBind(ns); !s) return s;
  if (auto s = st_->Add(ns, [&](binding::CapabilityBuilder& b) { return b.AddValue(name, value); }); !s) return s;
  return RefreshNamespace(ns);
}

// Split from BindStructDesc so that BindStruct can use it under its own guard. Calling the public
// method there would count as a re-entry and be refused.
base::Status Runtime::BindStructDescLocked(std::string_view ns, std::string_view name, const schema::ObjectDesc& desc) {
  if (auto s = CheckBind(ns); !s) return s;
  if (name.empty()) return base::Fail("struct name cannot be empty");
  if (auto s = ValidateStructDescriptor(name, desc); !s) return s;
  if (auto s = st_->Add(ns, [&](binding::CapabilityBuilder& b) { return b.AddObject(name, desc); }); !s) return s;
  // The VM learns of the struct after the builder has accepted it, so a refused struct is not
  // registered there.
  RegisterBoundStructInVM(name, desc);
  return RefreshNamespace(ns);
}

base::Status Runtime::BindStructDesc(std::string_view ns, std::string_view name, const schema::ObjectDesc& desc) {
  QN_GUARD_MUTATION();
  return BindStructDescLocked(ns, name, desc);
}

base::Status Runtime::BindStruct(std::string_view ns, std::string_view name, const Any& record) {
  if (record.IsNil()) return base::Fail("struct value cannot be nil");
  QN_GUARD_MUTATION();
  // Only the type of the record is used, not its contents. Pointers are followed through their
  // element types, so a pointer to a record describes the record itself.
  const schema::NativeType* t = record.Type();
  while (t != nullptr && t->kind == schema::Kind::kPointer) t = t->elem;
  auto desc = schema::DescribeNativeStruct(t);
  if (!desc) {
    return base::Fail(base::Wrapf(desc.error(), "cannot describe struct {}: {}", Quote(name), desc.error().Text()));
  }
  return BindStructDescLocked(ns, name, *desc);
}

base::Status Runtime::BindInterfaceDesc(std::string_view ns, std::string_view name, const schema::InterfaceDesc& desc) {
  QN_GUARD_MUTATION();
  return BindInterfaceDescLocked(ns, name, desc);
}

base::Status Runtime::BindInterfaceObject(std::string_view ns, std::string_view name, const Any& target,
                                          const schema::InterfaceDesc& desc) {
  if (target.IsNil()) return base::Fail("interface target cannot be nil");
  QN_GUARD_MUTATION();
  // The name is bound first as an interface and then as a value, so a script that imports Counter
  // can call Counter.add.
  if (auto s = BindInterfaceDescLocked(ns, name, desc); !s) return s;
  // The entry gets no proxy here. FinalizePending makes it when a module is loaded.
  st_->ledger.AddBound(std::string(ns), std::string(name), desc, target);
  if (auto s = st_->Add(ns, [&](binding::CapabilityBuilder& b) { return b.AddValue(name, target); }); !s) return s;
  return RefreshNamespace(ns);
}

// Unlike the binding methods this also works after the bindings are sealed. It needs an interface
// that already has an object in the ledger, since the description is taken from there.
base::Status Runtime::RegisterHostInterfaceInstance(std::string_view ns, std::string_view name, const Any& target) {
  Guard g(*this);  // a host call of a running script may expose new objects
  if (!st_->binding) return base::Fail(std::string(kRuntimeNotInitialized));
  return st_->ledger.RegisterInstance(ns, name, target);
}

base::Status Runtime::BindInterfaceDescLocked(std::string_view ns, std::string_view name,
                                              const schema::InterfaceDesc& desc) {
  if (auto s = CheckBind(ns); !s) return s;
  if (name.empty()) return base::Fail("interface name cannot be empty");
  if (auto s = ValidateInterfaceDescriptor(name, desc); !s) return s;
  if (auto s = st_->Add(ns, [&](binding::CapabilityBuilder& b) { return b.AddInterface(name, desc); }); !s) return s;
  return RefreshNamespace(ns);
}

base::Status Runtime::BindTypeAlias(std::string_view ns, std::string_view name, const schema::TypeDesc& desc) {
  QN_GUARD_MUTATION();
  if (auto s = CheckBind(ns); !s) return s;
  if (name.empty()) return base::Fail("type alias name cannot be empty");
  if (auto s = st_->Add(ns, [&](binding::CapabilityBuilder& b) { return b.AddTypeAlias(name, desc); }); !s) return s;
  return RefreshNamespace(ns);
}

// Takes no guard itself, because BindTypeAlias does so and would see a second one as a re-entry.
base::Status Runtime::BindTypeAliasName(std::string_view ns, std::string_view name, std::string_view type_name) {
  schema::TypeDesc t;
  t.kind = "scalar";
  t.name = std::string(type_name);
  return BindTypeAlias(ns, name, t);
}

base::Status Runtime::BindObject(std::string_view ns, const std::map<std::string, HostEntry>& entries) {
  QN_GUARD_MUTATION();
  if (auto s = CheckBind(ns); !s) return s;
  // An empty map succeeds without creating a builder, so no empty namespace is left for the
  // commit.
  if (entries.empty()) return {};
  const bool existed = st_->pending.contains(ns);
  binding::CapabilityBuilder& b = st_->Builder(ns);
  // Entries come in ascending order of name, and that decides which of them are already added when
  // one fails.
  for (const auto& [name, entry] : entries) {
    base::Status s = name.empty() ? base::Fail(fmt::format("BindObject {}: entry name cannot be empty", Quote(ns)))
                     : std::holds_alternative<binding::HostFunction>(entry)
                         ? b.AddFreeFunction(name, std::get<binding::HostFunction>(entry))
                         : b.AddValue(name, std::get<Any>(entry));
    if (!s) {
      // Entries added before the failure stay; a namespace left empty goes.
      if (!existed && !b.Build()) st_->pending.erase(st_->pending.find(ns));
      return s;
    }
  }
  // The listings are refreshed once for the whole group, after all entries have been accepted.
  return RefreshNamespace(ns);
}

base::Status Runtime::Bind(std::string_view ns, const std::map<std::string, HostEntry>& entries) {
  {
    // The guard ends with this block on purpose for the calls below, as they take their own and
    // would be refused under this one. The group is therefore not one atomic step: another thread
    // may get in between entries, and entries bound before a failure stay.
    QN_GUARD_MUTATION();
    if (auto s = CheckBind(ns); !s) return s;
  }
  for (const auto& [name, entry] : entries) {
    if (name.empty()) return base::Fail(fmt::format("Bind {}: entry name cannot be empty", Quote(ns)));
    base::Status s;
    if (const auto* fn = std::get_if<binding::HostFunction>(&entry)) {
      s = BindFunc(ns, name, *fn);
    } else {
      const Any& v = std::get<Any>(entry);
      const schema::NativeType* t = v.Type();
      // A record entry is bound as a struct type, so its field values are not kept. To bind a
      // record as a value, BindValue has to be called directly. base::Time is always treated as a
      // value.
      const bool record = t != nullptr && t->kind == schema::Kind::kRecord && t != schema::TypeOf<base::Time>();
      s = record ? BindStruct(ns, name, v) : BindValue(ns, name, v);
    }
    if (!s) return s;
  }
  return {};
}

// Copies the entries, so the caller can read the result after the guard is released while other
// threads change the maps.
template <class T>
static std::vector<T> Listing(const std::map<std::string, T>& m) {
  std::vector<T> out;
  out.reserve(m.size());
  for (const auto& [key, e] : m) out.push_back(e);
  return out;
}

std::vector<BoundFunction> Runtime::BoundFunctions() const {
  Guard g(*this);
  return Listing(st_->bound_funcs);
}
std::vector<BoundValue> Runtime::BoundValues() const {
  Guard g(*this);
  return Listing(st_->bound_values);
}
std::vector<BoundStruct> Runtime::BoundObjects() const {
  Guard g(*this);
  return Listing(st_->bound_objects);
}
std::vector<BoundInterface> Runtime::BoundInterfaces() const {
  Guard g(*this);
  return Listing(st_->bound_interfaces);
}
std::vector<BoundTypeAlias> Runtime::BoundTypeAliases() const {
  Guard g(*this);
  return Listing(st_->bound_type_aliases);
}

base::Status Runtime::CommitPendingBindings() {
  // A second call does nothing, so a load after Reset or in a clone does not register the
  // capabilities twice.
  if (st_->committed) return {};
  // Set before the loop, so the bindings count as sealed even when a capability cannot be
  // registered.
  st_->committed = true;
  for (const auto& [ns, builder] : st_->pending) {
    // Building leaves the builder in pending for a later Reset or Clone.
    auto cap = builder.Build();
    if (!cap) return base::Fail(cap.error());
    if (auto s = st_->binding->RegisterCapability(*cap); !s) return s;
    // A namespace that holds just values or types has no callables to expose, so this step is
    // skipped.
    if (!cap->desc.callables.empty()) {
      if (auto s = st_->binding->ExposeCapabilityCallables(ns); !s) return s;
    }
  }
  return {};
}

// Loading and lifecycle -----------------------------------------------------------------

base::Status Runtime::LoadModuleLocked(std::string_view module, std::string_view source) {
  if (!st_->frontend) return base::Fail(std::string(kRuntimeNotInitialized));
  if (module.empty()) return base::Fail("module name cannot be empty");
  if (source.empty()) return base::Fail("module source cannot be empty");
  // A runtime holds one root module. Replacing it takes Reset, Reload or ReloadPackage.
  if (!st_->root_module.empty()) {
    return base::Fail(
        base::Wrapf(kErrRootAlreadyLoaded, "{}: {}", kErrRootAlreadyLoaded.Text(), Quote(st_->root_module)));
  }
  if (auto s = CommitPendingBindings(); !s) return base::Fail(WrapCompileError(s.error()));
  // The committed namespaces become capabilities the program can name.
  st_->evaluator->SetNativeBinding(st_->binding);
  if (auto s = st_->frontend->LoadSource(std::string(source)); !s) return base::Fail(WrapCompileError(s.error()));
  // BindVM forgets earlier proxies, so they are made after the source has been loaded and the
  // ledger knows its VM. Without an attached VM this fails if any object is waiting for a proxy.
  if (auto s = st_->ledger.FinalizePending(); !s) return base::Fail(WrapCompileError(s.error()));
  // The name is set last, so a failed load leaves no root: calls are refused and another load may
  // be tried.
  st_->root_module = std::string(module);
  return {};
}

base::Status Runtime::LoadModule(std::string_view module, std::string_view source) {
  QN_GUARD_MUTATION();
  return LoadModuleLocked(module, source);
}

base::Status Runtime::LoadSourceWithDeps(std::string_view module, std::string_view source,
                                         const std::map<std::string, std::string>& deps) {
  QN_GUARD_MUTATION();
  if (!st_->frontend) return base::Fail(std::string(kRuntimeNotInitialized));
  // Tested here as well as in LoadModuleLocked, so that the resolver is not touched when a root is
  // already loaded.
  if (!st_->root_module.empty()) {
    return base::Fail(
        base::Wrapf(kErrRootAlreadyLoaded, "{}: {}", kErrRootAlreadyLoaded.Text(), Quote(st_->root_module)));
  }
  // Kept for two uses: the table falls back to it for paths that deps lacks, and it is put back
  // after the load.
  std::shared_ptr<script::ModuleResolver> previous = st_->resolver;
  SetModuleResolverLocked(std::make_shared<TableResolver>(deps, previous, false));
  base::Status s = LoadModuleLocked(module, source);
  // Restored on success and on failure, so deps serve this one load. A package differs: its
  // resolver stays after success.
  SetModuleResolverLocked(previous);
  return s;
}

base::Status Runtime::LoadPackageLocked(const Package& pkg) {
  if (auto s = pkg.Validate(); !s) return s;
  // An empty hash skips the check. The comparison is on exact text, so a hash in upper-case hex
  // would not match.
  if (!pkg.hash.empty() && pkg.hash != pkg.ComputeHash()) return base::Fail("package hash mismatch");
  std::shared_ptr<script::ModuleResolver> previous = st_->resolver;
  if (st_->frontend) SetModuleResolverLocked(std::make_shared<TableResolver>(pkg.modules, previous, true));
  base::Status s = LoadModuleLocked(pkg.entry_module, pkg.modules.at(pkg.entry_module));
  // The table is withdrawn only after a failure. After success it stays in st_->resolver, so Reset
  // and Clone hand it to their new engine.
  if (!s) SetModuleResolverLocked(previous);
  return s;
}

base::Status Runtime::LoadPackage(const Package& pkg) {
  QN_GUARD_MUTATION();
  return LoadPackageLocked(pkg);
}

base::Status Runtime::ReloadPackage(const Package& pkg) {
  QN_GUARD_MUTATION();
  // These checks come before the clone is made, so a bad package costs no new engine. LoadPackage
  // on the clone repeats them.
  if (auto s = pkg.Validate(); !s) return s;
  if (!pkg.hash.empty() && pkg.hash != pkg.ComputeHash()) return base::Fail("package hash mismatch");
  // The package is loaded into a clone, so a failure leaves this runtime with its old module and
  // state. The clone has its own mutex, so its public methods can be called while this guard is
  // held.
  auto clone = CloneLocked();
  if (!clone) return base::Fail(clone.error());
  if (auto s = (*clone)->LoadPackage(pkg); !s) {
    (*clone)->Close();
    return s;
  }
  // The loaded clone's state becomes this runtime's; the old one closes.
  std::swap(st_, (*clone)->st_);
  (*clone)->Close();
  return {};
}

void Runtime::SetModuleResolverLocked(std::shared_ptr<script::ModuleResolver> resolver) {
  // After Close there is no front end, and the call has no effect.
  if (!st_->frontend) return;
  // Stored as well as passed on, because Reset and Clone read it from here. The copy has to be
  // made before the next line moves the argument.
  st_->resolver = resolver;
  st_->frontend->SetModuleResolver(resolver ? std::make_shared<ResolverBridge>(std::move(resolver)) : nullptr);
}

void Runtime::SetModuleResolver(std::shared_ptr<ModuleResolver> resolver) {
  Guard g(*this);
  SetModuleResolverLocked(std::move(resolver));
}

std::string Runtime::RootModule() const {
  Guard g(*this);
  return st_->root_module;
}

// The root comes first and the others follow in sorted order without repeats. With root "m" and
// summaries "", "b" and "a" the answer is m, a, b.
std::vector<std::string> Runtime::LoadedModules() const {
  Guard g(*this);
  if (!st_->frontend || st_->root_module.empty()) return {};
  std::vector<std::string> out{st_->root_module};
  std::vector<std::string> paths;
  for (const fe::ModuleSummary& s : st_->frontend->AllModuleSummaries()) paths.push_back(s.path);
  std::sort(paths.begin(), paths.end());
  for (const std::string& p : paths) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

void Runtime::CloseLocked() {
  // Streams have to be cancelled while the evaluator still exists. The test lets a second Close
  // pass without effect.
  if (st_->evaluator) st_->evaluator->CancelAllStreams();
  st_->closed = true;
  // The front end and the evaluator are released before the ledger is cleared at the end, since
  // the evaluator refers to it by plain pointer.
  st_->frontend.reset();
  st_->evaluator.reset();
  st_->binding.reset();
  st_->resolver.reset();
  st_->root_module.clear();
  st_->bound_funcs.clear();
  st_->bound_values.clear();
  st_->bound_objects.clear();
  st_->bound_interfaces.clear();
  st_->bound_type_aliases.clear();
  st_->pending.clear();
  st_->committed = false;
  st_->ledger.Clear();
}

base::Status Runtime::Close() {
  QN_GUARD_MUTATION();
  CloseLocked();
  return {};
}

base::Status Runtime::ResetLocked() {
  if (st_->closed) return base::Fail(std::string(kRuntimeClosed));
  if (st_->evaluator) st_->evaluator->CancelAllStreams();
  // The new engine is built before anything is replaced, so if that fails the old one stays,
  // though its streams are already cancelled.
  auto fresh = NewEngine({.binding = nullptr, .vm_heap_bytes = st_->heap_bytes, .vm_heap_slots = st_->heap_slots},
                         st_->resolver);
  if (!fresh) return base::Fail(fresh.error());
  // The parts are moved over singly, so that this State keeps its builders, listings and ledger,
  // from which the new engine is filled.
  st_->binding = (*fresh)->binding;
  st_->frontend = std::move((*fresh)->frontend);
  st_->evaluator = (*fresh)->evaluator;
  st_->root_module.clear();
  // Has to be cleared, or the commit below would return at once and leave the new binding empty.
  // The commit sets it again, so the bindings stay sealed after a reset.
  st_->committed = false;
  if (auto s = CommitPendingBindings(); !s) {
    return base::Fail(base::Wrapf(s.error(), "reset: re-commit bindings failed: {}", s.error().Text()));
  }
  // The struct registrations were in the old VM and have to be made again in the new one.
  for (const auto& [key, b] : st_->bound_objects) RegisterBoundStructInVM(b.name, b.object_desc);
  st_->evaluator->SetNativeBinding(st_->binding);
  // Connects the ledger to the new evaluator. Its objects remain, and the next load gives them new
  // proxies.
  AttachLedger(*st_);
  return {};
}

base::Status Runtime::Reset() {
  QN_GUARD_MUTATION();
  return ResetLocked();
}

base::Status Runtime::Reload(std::string_view module, std::string_view source) {
  QN_GUARD_MUTATION();
  // The old module is gone once this succeeds. If the load then fails, the runtime is left without
  // a root, whereas ReloadPackage keeps the old state.
  if (auto s = ResetLocked(); !s) return s;
  return LoadModuleLocked(module, source);
}

// The clone gets bindings, listings, host objects, budget and resolver, but no module; it has to
// load its own.
base::Result<std::unique_ptr<Runtime>> Runtime::CloneLocked() {
  if (!st_->frontend) return base::Fail(std::string(kRuntimeNotInitialized));
  auto fresh = NewEngine({.binding = nullptr, .vm_heap_bytes = st_->heap_bytes, .vm_heap_slots = st_->heap_slots},
                         st_->resolver);
  if (!fresh) return base::Fail(fresh.error());
  State& n = **fresh;
  n.bound_funcs = st_->bound_funcs;
  n.bound_values = st_->bound_values;
  n.bound_objects = st_->bound_objects;
  n.bound_interfaces = st_->bound_interfaces;
  n.bound_type_aliases = st_->bound_type_aliases;
  // Each builder is cloned, so the two runtimes do not share builders.
  for (const auto& [ns, b] : st_->pending) n.pending.emplace(ns, b.Clone());
  std::unique_ptr<Runtime> rt(new Runtime(std::move(*fresh)));
  // This seals the clone's bindings, even if the original has not loaded anything yet and can
  // still be bound to.
  if (auto s = rt->CommitPendingBindings(); !s) {
    return base::Fail(base::Wrapf(s.error(), "clone: re-commit bindings failed: {}", s.error().Text()));
  }
  rt->st_->evaluator->SetNativeBinding(rt->st_->binding);
  // CopyFrom clears the ledger's evaluator and VM, so it has to come before AttachLedger.
  rt->st_->ledger.CopyFrom(st_->ledger);
  AttachLedger(*rt->st_);
  return rt;
}

base::Result<std::unique_ptr<Runtime>> Runtime::Clone() {
  QN_GUARD_MUTATION();
  return CloneLocked();
}

// Calls ---------------------------------------------------------------------------

base::Result<std::vector<CallableInfo>> Runtime::ExportsLocked(std::string_view module) const {
  if (!st_->frontend) return base::Fail(std::string(kRuntimeNotInitialized));
  if (st_->root_module.empty()) return base::Fail(std::string(kNoModuleLoaded));
  if (module.empty()) return base::Fail("module name cannot be empty");
  std::vector<CallableInfo> out;
  // The root's callables are read directly from the front end; other modules are looked up by
  // path. An unknown path gives a "not found" error in place of the front end's own.
  if (module == st_->root_module) {
    for (const schema::CallableDesc& c : st_->frontend->ExportedCallables()) out.push_back(CallableInfoFromDesc(c));
    return out;
  }
  auto exports = st_->frontend->Exports(module);
  if (!exports) return base::Fail(fmt::format("module {} not found", Quote(module)));
  for (const schema::CallableDesc& c : exports->callables) out.push_back(CallableInfoFromDesc(c));
  return out;
}

base::Result<std::vector<CallableInfo>> Runtime::Exports(std::string_view module) const {
  Guard g(*this);
  return ExportsLocked(module);
}

base::Result<CallableInfo> Runtime::LookupCallable(std::string_view module, std::string_view callable) const {
  if (callable.empty()) return base::Fail("callable name cannot be empty");
  Guard g(*this);
  auto exports = ExportsLocked(module);
  if (!exports) return base::Fail(exports.error());
  // Names are compared exactly, and the first match is returned as a copy.
  for (const CallableInfo& c : *exports) {
    if (c.name == callable) return c;
  }
  return base::Fail(fmt::format("callable {} not found in module {}", Quote(callable), Quote(module)));
}

base::Result<std::map<std::string, Any>> Runtime::ExportedVariables(std::string_view module) const {
  Guard g(*this);
  if (g.Reentered()) return base::Fail(std::string(kRuntimeReentered));
  if (st_->closed) return base::Fail(std::string(kRuntimeClosed));
  if (!st_->frontend || !st_->evaluator) return base::Fail(std::string(kRuntimeNotInitialized));
  if (st_->root_module.empty()) return base::Fail(std::string(kNoModuleLoaded));
  if (module.empty()) return base::Fail("module name cannot be empty");
  // The evaluator knows the root by the empty path.
  const std::string_view path = module == st_->root_module ? std::string_view() : module;
  // The root has become the empty path by now and needs no lookup. For any other module this turns
  // an unknown path into a clear error before the evaluator is asked.
  if (!path.empty() && !st_->frontend->Exports(path))
    return base::Fail(fmt::format("module {} not found", Quote(module)));
  return st_->evaluator->ExportedVariables(path);
}

std::pair<Result, std::optional<base::Error>> Runtime::CallStage(const invoke::RunContext& ctx,
                                                                 const invoke::ExecutionBudget& budget,
                                                                 std::string_view callable, std::string_view stage,
                                                                 const std::vector<Any>& args) {
  // The guard is held for the whole run of the script, so operations from other threads wait until
  // it ends. A host function that calls back into the same runtime is refused on the next line.
  Guard guard(*this);
  if (guard.Reentered()) return Refused(kRuntimeReentered);
  // Tested before the front end, because Close removes that as well and the message would then be
  // the less exact one.
  if (st_->closed) return Refused(kRuntimeClosed);
  if (!st_->frontend) return Refused(kRuntimeNotInitialized);
  if (st_->root_module.empty()) return Refused(kNoModuleLoaded);
  if (callable.empty()) return Refused("callable name cannot be empty");
  auto outcome = st_->frontend->InvokeStageContext(ctx, budget, callable, stage, args);
  // The invocation itself could not be carried out, so the error is returned as the second answer
  // too.
  if (!outcome) return ResultAccess::Failed(WrapRuntimeError(outcome.error()));
  Result r;
  // The script ran and failed: the error is placed in the Result, and the second answer stays
  // empty.
  if (outcome->result.kind == invoke::kResultError) {
    r.error = RuntimeErrorFromOutcome(*outcome);
    return {std::move(r), std::nullopt};
  }
  // Without a payload the value stays nil, as for a function that returns nothing.
  if (outcome->payload) r.value = outcome->payload->value;
  return {std::move(r), std::nullopt};
}

std::pair<Result, std::optional<base::Error>> Runtime::CallContext(const script::CallContext& cc,
                                                                   std::string_view callable,
                                                                   const std::vector<Any>& args) {
  invoke::RunContext ctx = cc.context;
  // A budget of zero or less adds no time limit and leaves the context as given. 2,000,000 ns sets
  // a timeout of 2 ms.
  if (cc.budget.max_duration_ns > 0) ctx = ctx.WithTimeout(std::chrono::nanoseconds(cc.budget.max_duration_ns));
  return CallStage(ctx, cc.budget, callable, invoke::kStageUnary, args);
}

std::pair<Result, std::optional<base::Error>> Runtime::Call(std::string_view callable, const std::vector<Any>& args) {
  return CallContext({}, callable, args);
}

std::pair<Result, std::optional<base::Error>> Runtime::CallNext(std::string_view callable,
                                                                const std::vector<Any>& args) {
  return CallStage({}, {}, callable, invoke::kStageNext, args);
}

std::pair<Result, std::optional<base::Error>> Runtime::CallFinal(std::string_view callable,
                                                                 const std::vector<Any>& args) {
  return CallStage({}, {}, callable, invoke::kStageFinal, args);
}

base::Result<CallableHandle> Runtime::PrepareCallable(std::string_view callable) {
  std::string root;
  {
    Guard g(*this);
    if (!st_->frontend) return base::Fail(std::string(kRuntimeNotInitialized));
    if (st_->root_module.empty()) return base::Fail(std::string(kNoModuleLoaded));
    root = st_->root_module;
  }
  auto info = LookupCallable(root, callable);
  if (!info) return base::Fail(info.error());
  CallableHandle h;
  // The handle keeps a plain pointer, so the runtime must outlive it. Calls go by name and reach
  // whatever module is loaded then, while info_ stays as it was when the handle was prepared.
  h.rt_ = this;
  h.callable_ = std::string(callable);
  h.info_ = std::move(*info);
  return h;
}

// From another thread this waits until the running operation has finished; from a host function
// inside a script call it goes straight through. After Close there is no evaluator and nothing to
// cancel.
void Runtime::CancelCallable(std::string_view callable) {
  Guard g(*this);
  if (st_->evaluator) st_->evaluator->CancelCallable(callable);
}

void Runtime::CancelAllStreams() {
  Guard g(*this);
  if (st_->evaluator) st_->evaluator->CancelAllStreams();
}

std::pair<Result, std::optional<base::Error>> CallableHandle::Invoke(const std::vector<Any>& args) const {
  // A handle that did not come from PrepareCallable may have no runtime, and it answers with a
  // refusal instead of following the null pointer.
  if (rt_ == nullptr) return Refused("callable handle is not initialized");
  return rt_->Call(callable_, args);
}
std::pair<Result, std::optional<base::Error>> CallableHandle::Next(const std::vector<Any>& args) const {
  if (rt_ == nullptr) return Refused("callable handle is not initialized");
  return rt_->CallNext(callable_, args);
}
std::pair<Result, std::optional<base::Error>> CallableHandle::Final(const std::vector<Any>& args) const {
  if (rt_ == nullptr) return Refused("callable handle is not initialized");
  return rt_->CallFinal(callable_, args);
}

}  // namespace zarvo::script
