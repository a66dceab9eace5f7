// The script binding's registry access and its object bindings.
#include "zarvo/binding/script_binding.h"

#include <mutex>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/binding/adapter.h"
#include "zarvo/diagnostics/code_table.h"
#include "zarvo/schema/describe.h"

namespace zarvo::binding {

using base::Fail;
using base::Quote;
using base::Result;
using base::Status;
using schema::Any;
using schema::Kind;
using schema::NativeType;

namespace {

// The registration runs as a side effect of initializing this constant, once, before the code is
// needed by errors raised in normal running. The value itself carries no information; ToError
// mentions it so that it counts as used.
const bool kCodesRegistered = [] {
  diagnostics::RegisterCode(kCodeBindingError, "contract", "Binding target does not match its schema descriptor",
                            "检查绑定目标对象的类型是否与 schema 描述符匹配");
  return true;
}();

// Puts the identity, schema name and field path around an inner error. The expected and actual
// texts stay empty here, so the BindingError getters take them from the inner diagnostic.
base::Error Binding(const identity::CanonicalID& id, std::string schema, std::string path, base::Error err) {
  BindingError e;
  e.identity = id;
  e.schema = std::move(schema);
  e.path = std::move(path);
  e.err = std::move(err);
  return e.ToError();
}

// The host field named exactly `name`, looking into embedded records too,
// with the record value that holds it (null inside an absent embedded
// record, whose fields then hold nothing to check).
struct HostField {
  const schema::NativeField* field = nullptr;
  const void* record = nullptr;
};

// Direct fields are searched before embedded ones, so an outer field hides one of the same name
// further in. Embedded records are then searched depth first in field order, and the first match
// wins. The name of an embedded field itself is never a match.
std::optional<HostField> FindHostField(const NativeType* rec, const void* p, std::string_view name) {
  for (const schema::NativeField& f : rec->Fields()) {
    if (f.name == name && !f.embedded) return HostField{&f, p};
  }
  for (const schema::NativeField& f : rec->Fields()) {
    if (!f.embedded) continue;
    const NativeType* inner = f.type;
    const void* at = p == nullptr ? nullptr : f.In(p);
    if (inner->kind == Kind::kPointer) {
      // When the embedded pointer is null the search goes on through the element type with a null
      // record. The caller can then still check that the field exists and is exported, though
      // there is no value to read.
      at = at == nullptr || inner->ref.is_null(at) ? nullptr : inner->ref.get(at);
      inner = inner->elem;
    }
    if (inner->kind != Kind::kRecord) continue;
    if (auto found = FindHostField(inner, at, name)) return found;
  }
  return std::nullopt;
}

// The result is optional, though it always holds an error, so that CheckFieldType can return it
// directly or choose between it and nullopt in one expression.
std::optional<base::Error> FieldMismatch(std::string_view field, const schema::TypeDesc& type, Kind k,
                                         std::string_view what) {
  FieldTypeError e;
  e.message = fmt::format("schema expects {} for field {}, got {}", what, Quote(field), schema::KindName(k));
  e.expected = type.String();
  e.actual = schema::KindName(k);
  return e.ToError();
}

// Whether the host value (t at p) suits the descriptor field's type; an
// error describes the mismatch.
std::optional<base::Error> CheckFieldType(const NativeType* t, const void* p, std::string_view field,
                                          const schema::TypeDesc& type) {
  // One layer of pointer or Any is removed before kinds are compared. A null pointer or empty Any
  // suits every schema type, since it holds no value that could contradict it.
  if (t->kind == Kind::kPointer) {
    if (t->ref.is_null(p)) return std::nullopt;
    p = t->ref.get(p);
    t = t->elem;
  } else if (t->kind == Kind::kAny) {
    const Any* held = static_cast<const Any*>(p);
    if (held->IsNil()) return std::nullopt;
    p = held->Data();
    t = held->Type();
  }
  const Kind k = t->kind;
  const std::string_view kind = type.kind;
  if (kind == schema::kKindMap) {
    // An ordered map is recognised by its type and not by its kind, so it needs its own test
    // beside kMap.
    if (k == Kind::kMap || schema::IsOrderedMapType(t)) return std::nullopt;
    return FieldMismatch(field, type, k, "map");
  }
  if (kind == schema::kKindArray) {
    // A byte string counts as an array too, whatever element type the schema names, as elements
    // are not compared.
    if (k == Kind::kList || k == Kind::kArray || k == Kind::kBytes) return std::nullopt;
    return FieldMismatch(field, type, k, "array/slice");
  }
  if (kind == schema::kKindMedia) {
    if (k == Kind::kRecord || k == Kind::kMap) return std::nullopt;
    return FieldMismatch(field, type, k, "media");
  }
  if (kind == schema::kKindStruct) {
    if (k == Kind::kRecord) return std::nullopt;
    return FieldMismatch(field, type, k, "struct");
  }
  // Schema kinds without a branch above are accepted unchecked. A new kind therefore passes for
  // every host type until a branch is added.
  if (kind != schema::kKindScalar) return std::nullopt;
  const std::string_view name = type.name;
  // Width and sign are not compared: a schema "byte" and a schema "long" go through the same
  // integer test.
  if (name == "int" || name == "long" || name == "uint" || name == "byte" || name == "short" || name == "ushort" ||
      name == "ulong") {
    if (schema::IsInteger(k)) return std::nullopt;
    return FieldMismatch(field, type, k, "integer type");
  }
  if (name == "bool") return k == Kind::kBool ? std::nullopt : FieldMismatch(field, type, k, "bool");
  if (name == "float" || name == "double") {
    return schema::IsFloat(k) ? std::nullopt : FieldMismatch(field, type, k, "float type");
  }
  if (name == "string") return k == Kind::kString ? std::nullopt : FieldMismatch(field, type, k, "string");
  // A scalar name not listed above is accepted as it is.
  return std::nullopt;
}

}  // namespace

// The detail is a copy of this object, so the returned error does not depend on the lifetime of
// the original.
base::Error FieldTypeError::ToError() const {
  return base::Error(message).WithDetail(std::make_shared<FieldTypeError>(*this));
}

// The inner error's text is passed on as the message. Identity, schema and path travel in the
// attached copy, where the diagnostic getters read them.
base::Error BindingError::ToError() const {
  (void)kCodesRegistered;
  return base::Error::Wrap(err.Text(), err).WithDetail(std::make_shared<BindingError>(*this));
}

// Gives null when the wrapped error has no detail or one that is not a Diagnostic, so each getter
// must test the result. The pointer is borrowed from err and must not be kept beyond it.
const diagnostics::Diagnostic* BindingError::Inner() const {
  return dynamic_cast<const diagnostics::Diagnostic*>(err.Detail().get());
}

// The inner code wins when it is present and not empty, because it is more specific; the general
// binding code is the fallback.
diagnostics::Offered<std::string> BindingError::DiagnosticCode() const {
  if (const auto* d = Inner(); d != nullptr) {
    if (auto code = d->DiagnosticCode(); code && !code->empty()) return code;
  }
  return std::string(kCodeBindingError);
}

diagnostics::Offered<diagnostics::Category> BindingError::DiagnosticCategory() const {
  if (const auto* d = Inner(); d != nullptr) {
    if (auto c = d->DiagnosticCategory(); c && !c->empty()) return c;
  }
  return diagnostics::Category("contract");
}

diagnostics::Offered<diagnostics::Span> BindingError::DiagnosticSpan() const {
  if (const auto* d = Inner(); d != nullptr) return d->DiagnosticSpan();
  return std::nullopt;
}

// The order is the reverse of that for the code: the binding's own path, such as ".age", comes
// first and the inner one is used only when it is empty. An empty string is still offered when
// neither has a path.
diagnostics::Offered<std::string> BindingError::DiagnosticPath() const {
  if (!path.empty()) return path;
  if (const auto* d = Inner(); d != nullptr) {
    if (auto p = d->DiagnosticPath()) return p;
  }
  return std::string();
}

diagnostics::Offered<std::vector<diagnostics::Frame>> BindingError::DiagnosticStack() const {
  if (const auto* d = Inner(); d != nullptr) return d->DiagnosticStack();
  return std::nullopt;
}

// The cause is built from the whole wrapped error, so it is present even when Inner() finds no
// diagnostic.
diagnostics::Offered<std::optional<diagnostics::Descriptor>> BindingError::DiagnosticCause() const {
  return std::optional<diagnostics::Descriptor>(diagnostics::FromError(&err));
}

// Binding() leaves this field empty, so for errors made through it the text can come only from the
// inner diagnostic, for example the schema type of a mismatched field.
diagnostics::Offered<std::string> BindingError::DiagnosticExpected() const {
  if (!expected.empty()) return expected;
  if (const auto* d = Inner(); d != nullptr) {
    if (auto e = d->DiagnosticExpected()) return e;
  }
  return std::string();
}

diagnostics::Offered<std::string> BindingError::DiagnosticActual() const {
  if (!actual.empty()) return actual;
  if (const auto* d = Inner(); d != nullptr) {
    if (auto a = d->DiagnosticActual()) return a;
  }
  return std::string();
}

// Validity is asked on each call, so a holder of a binding that has since been replaced or
// invalidated gets nothing.
std::optional<Any> ObjectBinding::Target() const {
  if (!Valid()) return std::nullopt;
  return target_;
}

// Checks the target against the descriptor and stops at the first failure. For each schema field
// the host field must exist, be exported and have a suitable type, in that order. Host fields that
// the schema does not mention are ignored. No identity is known here, so errors carry a default
// one.
Status ValidateBinding(const Any& target, const schema::ObjectDesc& desc) {
  const identity::CanonicalID none{};
  const NativeType* t = target.Type();
  const void* p = target.Data();
  // Pointers are followed to any depth, with the null test before each step. An empty Any has no
  // type, so it skips the loop and is caught just after it.
  while (t != nullptr && t->kind == Kind::kPointer) {
    if (t->ref.is_null(p)) return Fail(Binding(none, desc.name, "", base::Error("target object is nil pointer")));
    p = t->ref.get(p);
    t = t->elem;
  }
  if (t == nullptr) return Fail(Binding(none, desc.name, "", base::Error("target object is nil")));
  if (t->kind != Kind::kRecord) {
    return Fail(Binding(none, desc.name, "",
                        base::Errorf("binding target must be a struct, got {}", schema::KindName(t->kind))));
  }
  for (const schema::FieldDesc& field : desc.fields) {
    const std::string path = "." + field.name;
    std::optional<HostField> host = FindHostField(t, p, field.name);
    if (!host) {
      return Fail(
          Binding(none, desc.name, path, base::Errorf("field {} not found in runtime struct", Quote(field.name))));
    }
    if (!host->field->exported) {
      return Fail(Binding(none, desc.name, path,
                          base::Errorf("field {} is unexported and cannot be bound", Quote(field.name))));
    }
    // The field lies in an absent embedded record. Its existence and export are already checked,
    // but its type check needs an address inside a record, and there is none.
    if (host->record == nullptr) continue;
    if (auto err = CheckFieldType(host->field->type, host->field->In(host->record), field.name, field.type)) {
      return Fail(Binding(none, desc.name, path, *err));
    }
  }
  return {};
}

// An empty target is refused here first, with the caller's identity in the error. The binding
// stores the target as given, pointer layers included, and is made only after validation has
// passed.
Result<std::shared_ptr<ObjectBinding>> NewObjectBinding(const Any& target, const schema::ObjectDesc& desc,
                                                        const identity::CanonicalID& id) {
  if (target.IsNil()) return Fail(Binding(id, "", "", base::Error("target object is nil")));
  if (auto st = ValidateBinding(target, desc); !st) return Fail(st.error());
  return std::make_shared<ObjectBinding>(desc, id, target);
}

// The registry and its two views are created under one exclusive lock, so readers see either all
// three or none. Later calls return the same registry.
std::shared_ptr<Registry> ScriptBinding::EnsureRegistry() {
  std::unique_lock lock(mu_);
  if (!registry_) {
    registry_ = std::make_shared<Registry>();
    callables_ = CallableSourceOf(registry_);
    executors_ = ExecutorSourceOf(registry_);
  }
  return registry_;
}

// Unlike EnsureRegistry this creates nothing and may return null. The caller gets its own shared
// pointer, so mu_ is free again before the registry, which has its own lock, is used.
std::shared_ptr<Registry> ScriptBinding::CurrentRegistry() const {
  std::shared_lock lock(mu_);
  return registry_;
}

// Null until something has called EnsureRegistry, so a caller that asks early must ask again
// later.
std::shared_ptr<invoke::CallableSource> ScriptBinding::CallableSource() const {
  std::shared_lock lock(mu_);
  return callables_;
}

std::shared_ptr<invoke::ExecutorSource> ScriptBinding::ExecutorSource() const {
  std::shared_lock lock(mu_);
  return executors_;
}

// The descriptor has to go in first, because RegisterAdapter accepts an adapter only for a
// registered callable with an equal descriptor. Both are derived from the same name and function,
// which keeps them equal.
Status ScriptBinding::BindFunction(std::string_view name, const HostFunction& fn) {
  std::shared_ptr<Registry> reg = EnsureRegistry();
  auto desc = reg->RegisterNativeFunction(name, fn);
  if (!desc) return Fail(desc.error());
  auto adapter = NewNativeFunctionAdapter(name, fn);
  if (!adapter) return Fail(adapter.error());
  return reg->RegisterAdapter(std::move(*adapter));
}

// The registry is created if needed, so a call made before any binding gets the usual "is not
// registered" error for its callable and not one about a missing registry.
Result<invoke::InvocationOutcome> ScriptBinding::Invoke(invoke::InvocationRequest request) {
  return EnsureRegistry()->Invoke(std::move(request));
}

Status ScriptBinding::RegisterCapability(const RegisteredCapability& cap) {
  return EnsureRegistry()->RegisterCapability(cap);
}

// No registry means no capability was ever registered, so this reports the missing registry and
// does not create an empty one.
Status ScriptBinding::ExposeCapabilityCallables(std::string_view capability) {
  auto reg = CurrentRegistry();
  if (!reg) return Fail(std::string(kCapabilityRegistryRequired));
  return reg->ExposeCapabilityCallables(capability);
}

// This and the finders below treat a missing registry as nothing found. Only the operations that
// return a Result report it as an error.
std::optional<CapabilityDesc> ScriptBinding::DescribeCapability(std::string_view name) const {
  auto reg = CurrentRegistry();
  return reg ? reg->DescribeCapability(name) : std::nullopt;
}

std::vector<CapabilityDesc> ScriptBinding::DescribeCapabilities() const {
  auto reg = CurrentRegistry();
  return reg ? reg->DescribeCapabilities() : std::vector<CapabilityDesc>{};
}

std::optional<schema::ObjectDesc> ScriptBinding::FindCapabilityObject(std::string_view capability,
                                                                      std::string_view name) const {
  auto reg = CurrentRegistry();
  return reg ? reg->FindCapabilityObject(capability, name) : std::nullopt;
}

std::optional<schema::InterfaceDesc> ScriptBinding::FindCapabilityInterface(std::string_view capability,
                                                                            std::string_view name) const {
  auto reg = CurrentRegistry();
  return reg ? reg->FindCapabilityInterface(capability, name) : std::nullopt;
}

std::optional<schema::TypeDesc> ScriptBinding::FindCapabilityTypeAlias(std::string_view capability,
                                                                       std::string_view name) const {
  auto reg = CurrentRegistry();
  return reg ? reg->FindCapabilityTypeAlias(capability, name) : std::nullopt;
}

std::optional<CapabilityValue> ScriptBinding::FindCapabilityValue(std::string_view capability,
                                                                  std::string_view name) const {
  auto reg = CurrentRegistry();
  return reg ? reg->FindCapabilityValue(capability, name) : std::nullopt;
}

// No identity can be passed on this path, so the call counts as anonymous and a capability whose
// policy demands a role refuses it.
Result<Any> ScriptBinding::InvokeCapability(const invoke::RunContext& ctx, std::string_view capability,
                                            std::string_view callable, const Any& input) const {
  auto reg = CurrentRegistry();
  if (!reg) return Fail(std::string(kCapabilityRegistryRequired));
  return reg->InvokeCapability(ctx, capability, callable, input);
}

// Validation runs before the lock is taken, and a failure leaves any earlier binding for this
// identity in place and valid.
Result<std::shared_ptr<ObjectBinding>> ScriptBinding::BindObject(const Any& target, const schema::ObjectDesc& desc,
                                                                 const identity::CanonicalID& id) {
  auto binding = NewObjectBinding(target, desc, id);
  if (!binding) return Fail(binding.error());
  std::unique_lock lock(mu_);
  // For a new identity this inserts a null slot, which is filled before the lock is released, so
  // readers never meet a null entry. For a known one the old binding is invalidated before it is
  // replaced, so that code still holding it notices the change.
  auto& slot = objects_[id];
  if (slot && slot->Valid()) slot->Invalidate();
  slot = *binding;
  return binding;
}

// The pointer is copied under the shared lock and invalidated after its release. The entry stays
// in the table, where lookups skip it by asking Valid(); an unknown identity is ignored.
void ScriptBinding::InvalidateBindingsFor(const identity::CanonicalID& id) {
  std::shared_ptr<ObjectBinding> found;
  {
    std::shared_lock lock(mu_);
    auto it = objects_.find(id);
    if (it != objects_.end()) found = it->second;
  }
  if (found) found->Invalidate();
}

std::shared_ptr<ObjectBinding> ScriptBinding::LookupBinding(const identity::CanonicalID& id) const {
  std::shared_ptr<ObjectBinding> found;
  {
    std::shared_lock lock(mu_);
    auto it = objects_.find(id);
    if (it != objects_.end()) found = it->second;
  }
  // An invalidated binding looks the same to the caller as one that was never made.
  return found && found->Valid() ? found : nullptr;
}

std::vector<identity::CanonicalID> ScriptBinding::BoundIdentities() const {
  std::shared_lock lock(mu_);
  std::vector<identity::CanonicalID> out;
  for (const auto& [id, binding] : objects_) {
    // Invalidated entries remain in the table, so they must be filtered out here.
    if (binding->Valid()) out.push_back(id);
  }
  return out;
}

}  // namespace zarvo::binding
