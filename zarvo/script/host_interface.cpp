/*
 * Compares host values deeply, keeps the process-wide table of host methods and pairs host objects
 * with proxy objects in a script VM. A script call on a proxy enters InvokeMethod with the proxy's
 * handle, goes through handles_ to an id and through objects_ to the target, then finds the host
 * function by the target's type and the script name. Arguments and result are converted on the way
 * in and out. An entry can exist without a proxy: AddBound leaves it so, and FinalizePending
 * supplies the proxy once BindVM has attached a VM. Handles mean something only in the attached
 * VM, so BindVM and CopyFrom drop them while ids stay in objects_.
 */
#include "zarvo/script/host_interface.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/base/time.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/internal/script/interp/errors.h"
#include "zarvo/internal/script/interp/interpreter.h"
#include "zarvo/internal/script/vm/fault.h"

namespace zarvo::script {
namespace {

namespace vm = internal::script::vm;
namespace ev = internal::script::evaluator;
namespace interp = internal::script::interp;
using schema::Any;
using schema::Kind;
using schema::NativeType;

// Both pointers must refer to values of type t, because every case casts them through that one
// descriptor. Identical addresses are equal before the kind is looked at, which is how a function
// or error value still equals itself.
bool EqualAt(const NativeType* t, const void* a, const void* b, int depth) {
  if (a == b) return true;
  if (depth > 64) return false;  // values that contain themselves
  switch (t->kind) {
    case Kind::kString: return *static_cast<const std::string*>(a) == *static_cast<const std::string*>(b);
    case Kind::kBytes: return *static_cast<const schema::Bytes*>(a) == *static_cast<const schema::Bytes*>(b);
    case Kind::kRawJSON: return *static_cast<const schema::RawJSON*>(a) == *static_cast<const schema::RawJSON*>(b);
    case Kind::kTime: return *static_cast<const base::Time*>(a) == *static_cast<const base::Time*>(b);
    case Kind::kAny: return HostValuesEqual(*static_cast<const Any*>(a), *static_cast<const Any*>(b));
    case Kind::kList:
    case Kind::kArray: {
      const std::size_t n = t->ListSize(a);
      if (n != t->ListSize(b)) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!EqualAt(t->elem, t->ListAt(a, i), t->ListAt(b, i), depth + 1)) return false;
      }
      return true;
    }
    case Kind::kMap:
    case Kind::kOrderedMap: {
      // Equal sizes plus every key of a being found in b mean that the key sets match, so b needs
      // no pass of its own. The order of entries plays no part, for an ordered map either.
      if (t->map.size(a) != t->map.size(b)) return false;
      bool equal = true;
      t->ForEachEntry(a, [&](const void* k, const void* v) {
        const void* other = t->map.find(b, k);
        // The flag is overwritten for each entry, so the walk has to stop when the callback
        // returns false; otherwise a later match would hide an earlier mismatch.
        equal = other != nullptr && EqualAt(t->elem, v, other, depth + 1);
        return equal;
      });
      return equal;
    }
    case Kind::kPointer: {
      const bool na = t->ref.is_null(a);
      const bool nb = t->ref.is_null(b);
      // Two nulls are equal and a null never equals a set pointer. Past this line both are set, so
      // get can be followed on each side.
      if (na || nb) return na == nb;
      return EqualAt(t->elem, t->ref.get(a), t->ref.get(b), depth + 1);
    }
    case Kind::kRecord:
      // Fields are compared one by one and not as raw memory, since padding bytes may differ and
      // strings hold their contents elsewhere. A record without fields compares equal.
      for (const schema::NativeField& f : t->Fields()) {
        if (!EqualAt(f.type, f.In(a), f.In(b), depth + 1)) return false;
      }
      return true;
    case Kind::kFunc:
    case Kind::kError:
    case Kind::kInvalid: return false;                // no value equality: only the same object
    // Bytes are compared, not numeric values: 0.0 and -0.0 differ, while two NaNs with the same
    // bits are equal.
    default: return std::memcmp(a, b, t->size) == 0;  // numbers and bools
  }
}

// The process-wide host method table and the cache of script names.
struct MethodTable {
  // Guards both maps below: shared for reading the cache, exclusive for any change.
  std::shared_mutex mu;
  // Keyed by the exported name, such as "InvokeStream".
  std::map<std::pair<const NativeType*, std::string>, binding::HostFunction, std::less<>> methods;
  // Keyed by the name as the script writes it, such as "invoke_stream". An entry holding nullopt
  // records a miss, which differs from having no entry.
  std::map<std::pair<const NativeType*, std::string>, std::optional<binding::HostFunction>, std::less<>> cache;
};

// The table is created on first use and never deleted, so it can still be used while other static
// objects are being destroyed.
MethodTable& Methods() {
  static MethodTable* table = new MethodTable();
  return *table;
}

// An internal fault that carries a script runtime error: the interpreter's
// call turns it into a catchable error.
[[noreturn]] void RaiseRuntimeError(const base::Error& e) { throw interp::ErrorFault{e}; }

base::Error HostInterfaceCallFailed(const std::string& method, const Any& target, const base::Error& err) {
  const std::string message =
      fmt::format("host interface method {} on {} failed: {}", method, target.TypeName(), err.Text());
  diagnostics::Descriptor fallback;
  fallback.category = interp::kCategoryHost;
  fallback.code = interp::kCodeNativeCallFailed;
  fallback.path = "vm/call/host-interface";
  fallback.message = message;
  // Category, code, path, stack and cause come from the descriptor built here, but the message
  // stays the one composed above. A host error "jammed" from method fail on scripttest.Counter
  // reads "host interface method fail on scripttest.Counter failed: jammed".
  diagnostics::Descriptor d = diagnostics::FromError(&err, fallback);
  auto rec = interp::NewRuntimeError(d.code, d.path, message);
  rec->category = d.category;
  rec->stack = d.stack;
  if (d.cause) rec->cause = *d.cause;
  return rec->ToError();
}

}  // namespace

std::string HostInterfaceProxyClassName(std::string_view ns, std::string_view name) {
  std::string out = "__host_iface__";
  for (char c : ns) {
    if (c == '/' || c == '\\') {
      out += "__";
    } else {
      out += c;
    }
  }
  out += "__";
  out += name;
  return out;
}

std::string ExportedMethodName(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive because start equals the size for an empty name or after a trailing
  // "_". substr then yields an empty part, and start moves to size + 1, which ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find('_', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty()) {
      // The cast is needed because toupper is undefined for negative char values. The rest of the
      // part is copied unchanged, so "to_JSON_text" keeps its capitals and gives "ToJSONText".
      out += char(std::toupper(static_cast<unsigned char>(part[0])));
      out += part.substr(1);
    }
    start = end + 1;
  }
  return out;
}

bool HostValuesEqual(const Any& a, const Any& b) {
  // Descriptors are compared by address, so values of different types are unequal whatever they
  // contain. This also meets EqualAt's need for one descriptor that fits both sides.
  if (a.Type() != b.Type()) return false;
  if (a.IsNil()) return true;
  return EqualAt(a.Type(), a.Data(), b.Data(), 0);
}

void RegisterHostMethodFor(const NativeType* type, std::string_view name, binding::HostFunction fn) {
  MethodTable& t = Methods();
  std::unique_lock lock(t.mu);
  // A second registration under the same name replaces the first. The name has to be in exported
  // form, since a lookup converts the script name before searching: "add" finds "Add", but would
  // not find a method registered as "add".
  t.methods[{type, std::string(name)}] = std::move(fn);
  // A name looked up before its registration is looked up again.
  std::erase_if(t.cache, [type](const auto& e) { return e.first.first == type; });
}

std::optional<binding::HostFunction> LookupHostMethod(const NativeType* type, std::string_view script_name) {
  if (type == nullptr) return std::nullopt;
  MethodTable& t = Methods();
  std::pair<const NativeType*, std::string> key{type, std::string(script_name)};
  {
    // Repeated lookups need just this shared lock. It is released before the exclusive one is
    // taken, because a shared_mutex cannot be upgraded in place.
    std::shared_lock lock(t.mu);
    if (auto it = t.cache.find(key); it != t.cache.end()) return it->second;
  }
  std::unique_lock lock(t.mu);
  std::optional<binding::HostFunction> found;
  if (auto it = t.methods.find({type, ExportedMethodName(script_name)}); it != t.methods.end()) found = it->second;
  // The search and this store happen under one exclusive lock, so no registration can fall between
  // them and leave an outdated miss in the cache.
  t.cache[key] = found;
  return found;
}

// Ledger --------------------------------------------------------------------------------

void HostInterfaceLedger::AddBound(std::string ns, std::string name, const schema::InterfaceDesc& desc, Any target) {
  const std::uint64_t id = AllocID();
  bindings_[{ns, name}] = id;
  // The class name has to be built before ns and name are moved into the entry below.
  std::string cls = HostInterfaceProxyClassName(ns, name);
  objects_[id] = HostInterfaceObject{
      id, std::move(ns), std::move(name), schema::CloneInterfaceDesc(desc), std::move(target), std::move(cls)};
}

void HostInterfaceLedger::BindVM(ev::VMEvaluator* evaluator, vm::Vm& machine) {
  evaluator_ = evaluator;
  vm_ = &machine;
  // The old handles belong to the previous VM. objects_ keeps its entries, so FinalizePending can
  // give them proxies in the new one.
  handles_.clear();
  // The callback reads handles_ at marking time, so proxies made later are kept alive too. It
  // captures this, so the ledger must stay at its address for as long as the VM may mark.
  machine.AddRootProvider([this](vm::Marker& m) {
    for (const auto& [h, id] : handles_) m.Mark(vm::EncodeHandle(h));
  });
}

base::Result<std::pair<vm::ClassID, std::string>> HostInterfaceLedger::EnsureClass(std::string_view ns,
                                                                                   std::string_view name,
                                                                                   const schema::InterfaceDesc& desc) {
  if (evaluator_ == nullptr || vm_ == nullptr) return base::Fail("runtime VM is not initialized");
  vm::Vm& machine = *vm_;
  if (!machine.IfaceReg().GetInterfaceByName(name)) {
    std::vector<vm::InterfaceMethodSig> sigs;
    // The signature carries the method's name and parameter count, not its types: a method with
    // one int parameter becomes {name, 1}.
    for (const schema::MethodDesc& m : desc.methods) sigs.push_back({m.name, int(m.parameters.size())});
    machine.IfaceReg().RegisterInterface(vm::NewInterfaceDef(std::string(name), std::move(sigs)));
  }
  const std::string cls = HostInterfaceProxyClassName(ns, name);
  if (!machine.ClassReg().GetClassByName(cls)) {
    auto def = vm::NewClass(cls);
    for (const schema::MethodDesc& m : desc.methods) {
      // One class serves all objects of the interface, because the receiver handle tells them
      // apart at call time. The method name is copied into the closure since desc may be gone by
      // then. Whether the host type has such a method is first checked on the call.
      def->AddMethod(m.name, [this, method = m.name](vm::Vm&, vm::Handle receiver, std::span<const vm::Value> args) {
        return InvokeMethod(receiver, method, args);
      });
    }
    machine.ClassReg().RegisterClass(def);
  }
  auto def = machine.ClassReg().GetClassByName(cls);
  if (!def) return base::Fail(fmt::format("proxy class {} registration failed", base::Quote(cls)));
  machine.IfaceReg().RegisterImplementation(cls, name);
  return std::pair<vm::ClassID, std::string>{def->ID(), cls};
}

base::Result<std::uint64_t> HostInterfaceLedger::RegisterObject(std::string_view ns, std::string_view name,
                                                                const Any& target, const schema::InterfaceDesc& desc) {
  auto cls = EnsureClass(ns, name, desc);
  if (!cls) return base::Fail(cls.error());
  auto same = [&](const HostInterfaceObject& o) {
    return o.ns == ns && o.name == name && HostValuesEqual(o.target, target);
  };
  // An equal object that already has a proxy is reused, and no further VM object is made.
  for (const auto& [h, id] : handles_) {
    auto it = objects_.find(id);
    if (it != objects_.end() && same(it->second)) return id;
  }
  std::uint64_t id = 0;
  // This finds equal entries that have no proxy yet, such as those from AddBound or from before a
  // VM change, so that they keep their id.
  for (const auto& [oid, o] : objects_) {
    if (same(o)) {
      id = oid;
      break;
    }
  }
  // Zero can stand for "not found" because AllocID adds one to the old counter value and so starts
  // at 1.
  if (id == 0) {
    id = AllocID();
    objects_[id] = HostInterfaceObject{id,     std::string(ns), std::string(name), schema::CloneInterfaceDesc(desc),
                                       target, cls->second};
  }
  vm::Handle h = vm_->CreateObject(cls->first);
  if (h == vm::kNoHandle) return base::Fail(fmt::format("proxy object allocation failed for {}.{}", ns, name));
  // The handle is recorded straight after creation, because the root provider marks only what is
  // in handles_.
  handles_[h] = id;
  bindings_[{std::string(ns), std::string(name)}] = id;
  return id;
}

base::Status HostInterfaceLedger::FinalizePending() {
  std::set<std::uint64_t> live;
  for (const auto& [h, id] : handles_) live.insert(id);
  // Entries are copied out first, since RegisterObject may write to objects_ while it still reads
  // its arguments.
  std::vector<HostInterfaceObject> pending;
  for (const auto& [id, o] : objects_) {
    if (!live.contains(id)) pending.push_back(o);
  }
  for (const HostInterfaceObject& o : pending) {
    if (auto r = RegisterObject(o.ns, o.name, o.target, o.desc); !r) return base::Fail(r.error());
  }
  return {};
}

base::Status HostInterfaceLedger::RegisterInstance(std::string_view ns, std::string_view name, const Any& target) {
  if (target.IsNil()) return base::Fail("interface target cannot be nil");
  auto b = bindings_.find({std::string(ns), std::string(name)});
  // A missing binding and a binding whose object is gone both end in objects_.end(), so one test
  // covers them.
  auto o = b == bindings_.end() ? objects_.end() : objects_.find(b->second);
  if (o == objects_.end()) return base::Fail(fmt::format("interface {}.{} has not been registered", ns, name));
  schema::InterfaceDesc desc = o->second.desc;
  if (auto r = RegisterObject(ns, name, target, desc); !r) return base::Fail(r.error());
  return {};
}

void HostInterfaceLedger::CopyFrom(const HostInterfaceLedger& other) {
  objects_.clear();
  for (const auto& [id, o] : other.objects_) {
    HostInterfaceObject copy = o;
    copy.desc = schema::CloneInterfaceDesc(o.desc);
    objects_[id] = std::move(copy);
  }
  bindings_ = other.bindings_;
  // The counter travels with the ids, so that new entries in the copy cannot take an id that a
  // copied entry already has.
  next_id_.store(other.next_id_.load());
  evaluator_ = nullptr;
  vm_ = nullptr;
  handles_.clear();
}

void HostInterfaceLedger::Clear() {
  objects_.clear();
  bindings_.clear();
  // Ids may start over because no object, binding or handle with an old id is left.
  next_id_.store(0);
  evaluator_ = nullptr;
  vm_ = nullptr;
  handles_.clear();
}

std::optional<vm::Handle> HostInterfaceLedger::HostInterfaceHandleForValue(const Any& value) {
  // This is a linear search with a deep comparison per live proxy. If equal targets are bound
  // under two interfaces, the lower handle wins.
  for (const auto& [h, id] : handles_) {
    auto it = objects_.find(id);
    if (it != objects_.end() && HostValuesEqual(it->second.target, value)) return h;
  }
  return std::nullopt;
}

std::optional<Any> HostInterfaceLedger::HostInterfaceObjectForHandle(vm::Handle handle) {
  auto h = handles_.find(handle);
  if (h == handles_.end()) return std::nullopt;
  auto o = objects_.find(h->second);
  if (o == objects_.end()) return std::nullopt;
  return o->second.target;
}

vm::Value HostInterfaceLedger::InvokeMethod(vm::Handle receiver, const std::string& method,
                                            std::span<const vm::Value> args) {
  auto h = handles_.find(receiver);
  auto o = h == handles_.end() ? objects_.end() : objects_.find(h->second);
  if (o == objects_.end()) vm::Panicf("host interface receiver not found for handle {}", receiver);
  // The target is copied because the host function may register further objects and so change the
  // ledger during the call.
  const Any target = o->second.target;
  auto fn = LookupHostMethod(target.Type(), method);
  if (!fn) vm::Panicf("host interface method {} not found on {}", base::Quote(method), target.TypeName());
  // The receiver goes first, so script arguments shift by one: add(5) on Counter{"a", 10} calls
  // the host function with the counter and 5.
  std::vector<Any> host_args{target};
  for (vm::Value a : args) host_args.push_back(ev::HostVMValueToAny(this, *vm_, a));
  auto results = binding::InvokeNativeFunction(*fn, host_args);
  if (!results) RaiseRuntimeError(HostInterfaceCallFailed(method, target, results.error()));
  // A host method without results gives the script null. With several results, the first alone is
  // converted below.
  if (results->empty()) return vm::kNullWord;
  auto v = ev::HostAnyToVMValue(this, *vm_, results->front(), "vm/evaluator/host-interface-method/" + method);
  if (!v) RaiseRuntimeError(v.error());
  return *v;
}

}  // namespace zarvo::script
