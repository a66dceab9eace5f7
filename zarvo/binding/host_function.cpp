// The dynamic call of host functions: argument binding with the numeric
// narrowing rules, record binding from text-keyed maps, and the fault guard.
#include "zarvo/binding/host_function.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zarvo/diagnostics/stack.h"
#include "zarvo/invoke/contract.h"
#include "zarvo/invoke/validate.h"
#include "zarvo/schema/describe.h"

namespace zarvo::binding {

using base::Error;
using base::Fail;
using base::Result;
using schema::Any;
using schema::Kind;
using schema::NativeType;

const NativeType* ContextType() {
  static const NativeType* const t = [] {
    auto* n = new NativeType();  // never freed: types are referenced by pointer for the whole run
    n->kind = Kind::kInvalid;
    n->name = "RunContext";
    n->component = "invoke";
    n->written_name = "invoke.RunContext";
    return n;
  }();
  return t;
}

const NativeType* HostFunction::NewFuncType(std::vector<const NativeType*> params,
                                            std::vector<const NativeType*> results) {
  auto* sig = new schema::FuncSignature();  // one per signature, kept for the whole run
  sig->written = schema::detail::FuncWritten(params, results, false);
  sig->params = std::move(params);
  sig->results = std::move(results);
  auto* t = new NativeType();
  t->kind = Kind::kFunc;
  t->func = sig;
  t->written_name = sig->written;
  return t;
}

void HostFunction::Mismatch(const Any& have, const NativeType* want) {
  throw ArgumentMismatch(fmt::format("call using {} as type {}", have.TypeName(), want->written_name));
}

namespace {

// A number read from any numeric kind, keeping its sort.
struct Number {
  enum Sort { kSigned, kUnsigned, kFloat } sort = kSigned;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

bool IsNumeric(Kind k) { return schema::IsInteger(k) || schema::IsFloat(k); }

int BitWidth(Kind k) {
  switch (k) {
    case Kind::kInt8:
    case Kind::kUint8: return 8;
    case Kind::kInt16:
    case Kind::kUint16: return 16;
    case Kind::kInt32:
    case Kind::kUint32:
    case Kind::kFloat32: return 32;
    default: return 64;  // 64-bit and platform-width integers, 64-bit floats
  }
}

Number ReadNumber(Kind k, const void* p) {
  Number n;
  switch (k) {
    case Kind::kInt:
    case Kind::kInt64: n.i = *static_cast<const std::int64_t*>(p); break;
    case Kind::kInt8: n.i = *static_cast<const std::int8_t*>(p); break;
    case Kind::kInt16: n.i = *static_cast<const std::int16_t*>(p); break;
    case Kind::kInt32: n.i = *static_cast<const std::int32_t*>(p); break;
    case Kind::kUint:
    case Kind::kUint64: n.sort = Number::kUnsigned, n.u = *static_cast<const std::uint64_t*>(p); break;
    case Kind::kUint8: n.sort = Number::kUnsigned, n.u = *static_cast<const std::uint8_t*>(p); break;
    case Kind::kUint16: n.sort = Number::kUnsigned, n.u = *static_cast<const std::uint16_t*>(p); break;
    case Kind::kUint32: n.sort = Number::kUnsigned, n.u = *static_cast<const std::uint32_t*>(p); break;
    case Kind::kFloat32: n.sort = Number::kFloat, n.f = *static_cast<const float*>(p); break;
    default: n.sort = Number::kFloat, n.f = *static_cast<const double*>(p); break;
  }
  return n;
}

// A conversion narrows when the target integer is narrower than the source
// integer, from a 64-bit to a 32-bit float, and from any float to an integer.
bool Narrows(Kind from, Kind to) {
  if (schema::IsInteger(from) && schema::IsInteger(to)) return BitWidth(to) < BitWidth(from);
  if (from == Kind::kFloat64 && to == Kind::kFloat32) return true;
  return schema::IsFloat(from) && schema::IsInteger(to);
}

// Whether n lies within [lo, hi], comparing by numeric value.
bool InRange(const Number& n, std::int64_t lo, std::uint64_t hi) {
  switch (n.sort) {
    case Number::kSigned: return n.i >= lo && (n.i < 0 || std::uint64_t(n.i) <= hi);
    case Number::kUnsigned: return n.u <= hi;
    case Number::kFloat: return n.f >= double(lo) && n.f <= double(hi);
  }
  return false;
}

bool Fits(const Number& n, Kind to) {
  switch (to) {
    case Kind::kInt8: return InRange(n, -128, 127);
    case Kind::kInt16: return InRange(n, -32768, 32767);
    case Kind::kInt32: return InRange(n, -2147483648LL, 2147483647);
    case Kind::kUint8: return InRange(n, 0, 255);
    case Kind::kUint16: return InRange(n, 0, 65535);
    case Kind::kUint32: return InRange(n, 0, 4294967295ULL);
    case Kind::kFloat32: {
      const double d = n.sort == Number::kFloat ? n.f : n.sort == Number::kSigned ? double(n.i) : double(n.u);
      const float r = float(d);
      return std::isfinite(r) && (n.sort == Number::kFloat || double(r) == d);
    }
    default: return true;
  }
}

// A float truncated toward zero into an integer; values out of the 64-bit
// range saturate and NaN gives 0, where a bare cast would be undefined.
std::int64_t FloatToSigned(double f) {
  if (std::isnan(f)) return 0;
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return std::int64_t(f);
}
std::uint64_t FloatToUnsigned(double f) {
  if (std::isnan(f) || f <= 0) return f <= -1 ? std::uint64_t(FloatToSigned(f)) : 0;
  if (f >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(f);
}

template <class T>
void Put(void* p, const Number& n) {
  if constexpr (std::is_floating_point_v<T>) {
    *static_cast<T*>(p) = T(n.sort == Number::kFloat ? n.f : n.sort == Number::kSigned ? double(n.i) : double(n.u));
  } else if constexpr (std::is_signed_v<T>) {
    *static_cast<T*>(p) = T(n.sort == Number::kFloat    ? FloatToSigned(n.f)
                            : n.sort == Number::kSigned ? n.i
                                                        : std::int64_t(n.u));
  } else {
    *static_cast<T*>(p) = T(n.sort == Number::kFloat    ? FloatToUnsigned(n.f)
                            : n.sort == Number::kSigned ? std::uint64_t(n.i)
                                                        : n.u);
  }
}

void WriteNumber(Kind k, void* p, const Number& n) {
  switch (k) {
    case Kind::kInt:
    case Kind::kInt64: Put<std::int64_t>(p, n); break;
    case Kind::kInt8: Put<std::int8_t>(p, n); break;
    case Kind::kInt16: Put<std::int16_t>(p, n); break;
    case Kind::kInt32: Put<std::int32_t>(p, n); break;
    case Kind::kUint:
    case Kind::kUint64: Put<std::uint64_t>(p, n); break;
    case Kind::kUint8: Put<std::uint8_t>(p, n); break;
    case Kind::kUint16: Put<std::uint16_t>(p, n); break;
    case Kind::kUint32: Put<std::uint32_t>(p, n); break;
    case Kind::kFloat32: Put<float>(p, n); break;
    default: Put<double>(p, n); break;
  }
}

std::string NumberText(const Number& n) {
  switch (n.sort) {
    case Number::kSigned: return std::to_string(n.i);
    case Number::kUnsigned: return std::to_string(n.u);
    case Number::kFloat: return fmt::format("{}", n.f);
  }
  return {};
}

bool IsByteList(const NativeType* t) {
  return t->kind == Kind::kBytes || (t->kind == Kind::kList && t->elem->kind == Kind::kUint8);
}

bool IsTextKeyedMap(const NativeType* t) {
  return t->kind == Kind::kMap && t->key != nullptr && t->key->kind == Kind::kString;
}

// Whether a value of type `from` may be stored where `to` is expected as it
// is: the same type, or any type into an Any.
bool Assignable(const NativeType* from, const NativeType* to) { return from == to || to->kind == Kind::kAny; }

// Stores v (assignable to t) into the storage of a t at dst.
void Assign(const NativeType* t, void* dst, const Any& v) {
  if (t->kind == Kind::kAny) {
    *static_cast<Any*>(dst) = v;
  } else {
    t->ops.copy_assign(dst, v.Data());
  }
}

// The bytes of a text or the text of bytes, each as its own storage.
void CopyBytes(const NativeType* to, void* dst, std::string_view data) {
  if (to->kind == Kind::kString) {
    *static_cast<std::string*>(dst) = std::string(data);
  } else if (to->kind == Kind::kBytes) {
    *static_cast<schema::Bytes*>(dst) = schema::Bytes(data);
  } else {
    auto* v = static_cast<std::vector<std::uint8_t>*>(dst);
    v->assign(data.begin(), data.end());
  }
}

std::string_view BytesOf(const NativeType* t, const void* p) {
  if (t->kind == Kind::kString) return *static_cast<const std::string*>(p);
  if (t->kind == Kind::kBytes) return static_cast<const schema::Bytes*>(p)->view();
  const auto* v = static_cast<const std::vector<std::uint8_t>*>(p);
  return {reinterpret_cast<const char*>(v->data()), v->size()};
}

// The value under a map entry or list element, opened when it is an Any.
Any Open(const NativeType* t, const void* p) {
  if (t->kind == Kind::kAny) return *static_cast<const Any*>(p);
  return Any(t, p);
}

Result<Any> BindRecord(const NativeType* target, const Any& m) {
  const NativeType* rec = target->kind == Kind::kPointer ? target->elem : target;
  if (rec->kind != Kind::kRecord) return Fail(base::Errorf("target {} is not a struct", target->written_name));
  std::vector<std::pair<std::string, const schema::NativeField*>> fields;
  for (const schema::NativeField& f : rec->Fields()) {
    if (!f.exported) continue;
    std::string name = invoke::JSONTagName(f);
    if (name != "-") fields.emplace_back(std::move(name), &f);
  }

  Any out;
  void* record = out.Emplace(rec);
  std::optional<Error> failed;
  const NativeType* mt = m.Type();
  mt->ForEachEntry(m.Data(), [&](const void* k, const void* v) {
    const std::string& key = *static_cast<const std::string*>(k);
    const schema::NativeField* field = nullptr;
    for (const auto& [name, f] : fields) {
      if (name == key) {
        field = f;
        break;
      }
    }
    if (field == nullptr) {
      failed = base::Errorf("struct field {} is not defined on {}", key, rec->written_name);
      return false;
    }
    auto bound = BindNativeFunctionArg(field->type, Open(mt->elem, v));
    if (!bound) {
      failed = base::Wrapf(bound.error(), "field {}: {}", key, bound.error().Text());
      return false;
    }
    auto desc = schema::DescribeReflectType(field->type);
    if (!desc) {
      failed = base::Wrapf(desc.error(), "field {}: {}", key, desc.error().Text());
      return false;
    }
    auto valid = invoke::ValidatePayloadValueAgainstType(bound->Type(), bound->Data(), *desc);
    if (!valid) {
      failed = base::Wrapf(valid.error(), "field {}: {}", key, valid.error().Text());
      return false;
    }
    if (!Assignable(bound->Type(), field->type)) {
      failed = base::Errorf("field {}: value type {} is not assignable to {}", key, bound->TypeName(),
                            field->type->written_name);
      return false;
    }
    Assign(field->type, field->In(record), *bound);
    return true;
  });
  if (failed) return Fail(*failed);
  if (target == rec) return out;
  Any ref;
  void* r = ref.Emplace(target);
  rec->ops.move_assign(target->ref.make(r), record);
  return ref;
}

Result<Any> BindList(const NativeType* target, const Any& v) {
  const NativeType* vt = v.Type();
  Any out;
  void* list = out.Emplace(target);
  const std::size_t n = vt->ListSize(v.Data());
  target->list.resize(list, n);
  const NativeType* te = target->elem;
  for (std::size_t i = 0; i < n; ++i) {
    Any elem = Open(vt->elem, vt->ListAt(v.Data(), i));
    if (elem.IsNil()) continue;
    auto bound = BindNativeFunctionArg(te, std::move(elem));
    if (!bound) return Fail(base::Wrapf(bound.error(), "slice element {}: {}", i, bound.error().Text()));
    if (bound->IsNil() || !Assignable(bound->Type(), te)) {
      return Fail(base::Errorf("slice element {}: value type {} is not assignable to {}", i, bound->TypeName(),
                               te->written_name));
    }
    Assign(te, target->ListAt(list, i), *bound);
  }
  return out;
}

}  // namespace

Result<Any> BindNativeFunctionArg(const NativeType* target, Any value) {
  if (!value.IsNil() && value.Type()->kind == Kind::kAny) value = Any(*value.Get<Any>());
  if (value.IsNil() || target == nullptr) return value;
  const NativeType* vt = value.Type();

  const NativeType* rec = target->kind == Kind::kPointer ? target->elem : target;
  if (rec->kind == Kind::kRecord && IsTextKeyedMap(vt)) return BindRecord(target, value);
  if (target->kind == Kind::kPointer && Assignable(vt, target->elem)) {
    Any ref;
    void* r = ref.Emplace(target);
    Assign(target->elem, target->ref.make(r), value);
    return ref;
  }
  if (IsByteList(target) && vt->kind == Kind::kString) {
    Any out;
    CopyBytes(target, out.Emplace(target), BytesOf(vt, value.Data()));
    return out;
  }
  if (Assignable(vt, target)) return value;

  if (IsNumeric(vt->kind) && IsNumeric(target->kind)) {
    const Number n = ReadNumber(vt->kind, value.Data());
    if (Narrows(vt->kind, target->kind) && !Fits(n, target->kind)) {
      return Fail(base::Errorf("value {} overflows target type {}", NumberText(n), target->written_name));
    }
    Any out;
    WriteNumber(target->kind, out.Emplace(target), n);
    return out;
  }
  // Named scalars and their plain types share their storage.
  if (vt->kind == target->kind && (vt->kind == Kind::kString || vt->kind == Kind::kBool)) {
    Any out;
    target->ops.copy_assign(out.Emplace(target), value.Data());
    return out;
  }
  if (target->kind == Kind::kString && IsByteList(vt)) {
    Any out;
    CopyBytes(target, out.Emplace(target), BytesOf(vt, value.Data()));
    return out;
  }
  if (target->kind == Kind::kList && (vt->kind == Kind::kList || vt->kind == Kind::kArray)) {
    return BindList(target, value);
  }
  return value;
}

Result<std::vector<Any>> InvokeNativeFunction(const HostFunction& fn, const std::vector<Any>& args,
                                              const invoke::RunContext& ctx) {
  if (!fn) return Fail(std::string("host function is nil"));
  const schema::FuncSignature& sig = *fn.Type()->func;
  std::size_t script_params = 0;
  for (const NativeType* p : sig.params) script_params += p == ContextType() ? 0 : 1;
  if (args.size() != script_params) {
    return Fail(base::Errorf("host function expects {} args, got {}", script_params, args.size()));
  }
  std::vector<Any> bound(sig.params.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (sig.params[i] == ContextType()) continue;
    const std::size_t at = next++;
    auto b = BindNativeFunctionArg(sig.params[i], args[at]);
    if (!b) return Fail(base::Wrapf(b.error(), "host function arg {}: {}", at, b.error().Text()));
    if (b->IsNil()) return Fail(base::Errorf("host function arg {}: bound value is invalid", at));
    bound[i] = std::move(*b);
  }
  for (std::size_t i = 0; i + 1 < sig.results.size(); ++i) {
    if (sig.results[i]->kind == Kind::kError) return Fail(std::string("host function error result must be last"));
  }

  HostFunction::Results results;
  try {
    results = fn.Call(ctx, bound);
  } catch (const std::exception& e) {
    return Fail(base::Errorf("host function panic: {}\n{}", e.what(), diagnostics::CurrentStack()));
  } catch (...) {
    return Fail(base::Errorf("host function panic: {}\n{}", "unknown exception", diagnostics::CurrentStack()));
  }
  if (results.error) return Fail(*results.error);
  return std::move(results.values);
}

}  // namespace zarvo::binding
