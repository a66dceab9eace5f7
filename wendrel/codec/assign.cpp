#include "wendrel/codec/assign.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "zarvo/transport/codec.h"

namespace wendrel::codec {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

using zs::Kind;

std::string_view NameOf(const zs::NativeType* t) { return zt::TypeName(t); }

}  // namespace

const zb::Error& kErrNilTarget = *new zb::Error("wendrel/codec: nil target");

namespace {

zb::Error CannotAssign(const zs::Any& value, const zs::NativeType* t) {
  return zb::Errorf("cannot assign {} to {}", value.TypeName(), NameOf(t));
}

// A list target given something that is not a list.
zb::Error ExpectedArrayForSlice(const zs::Any& value, const zs::NativeType* t) {
  return zb::Errorf("expected array for slice {}, got {}", NameOf(t), value.TypeName());
}

// The failure of one element, map entry or list item, prefixed with its key
// or index so that nested failures read as a path.
template <class Key>
zb::Error InElement(const Key& key, const zb::Error& cause) {
  return zb::Wrapf(cause, "[{}]: {}", key, cause.Text());
}

// A number read from a decoded value, in the widest form of its family.
using Number = std::variant<std::int64_t, std::uint64_t, double>;

template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

std::optional<Number> ReadNumber(const zs::NativeType* t, const void* p) {
  switch (t->kind) {
    case Kind::kInt:
    case Kind::kInt64: return Load<std::int64_t>(p);
    case Kind::kInt8: return std::int64_t{Load<std::int8_t>(p)};
    case Kind::kInt16: return std::int64_t{Load<std::int16_t>(p)};
    case Kind::kInt32: return std::int64_t{Load<std::int32_t>(p)};
    case Kind::kUint:
    case Kind::kUint64: return Load<std::uint64_t>(p);
    case Kind::kUint8: return std::uint64_t{Load<std::uint8_t>(p)};
    case Kind::kUint16: return std::uint64_t{Load<std::uint16_t>(p)};
    case Kind::kUint32: return std::uint64_t{Load<std::uint32_t>(p)};
    case Kind::kFloat32: return double{Load<float>(p)};
    case Kind::kFloat64: return Load<double>(p);
    default: return std::nullopt;
  }
}

// The integer to store, as the target's two's-complement bits: integers wrap
// as a cast would; a float must truncate to a value the target can hold
// (converting anything else is undefined behaviour in C++).
template <class I>
bool ToInteger(const Number& n, I& out) {
  if (const auto* d = std::get_if<double>(&n)) {
    const double t = std::trunc(*d);
    const double lowest = static_cast<double>(std::numeric_limits<I>::min());
    const double past_max = std::ldexp(1.0, std::numeric_limits<I>::digits);
    if (!std::isfinite(t) || t < lowest || t >= past_max) return false;
    out = static_cast<I>(t);
    return true;
  }
  if (const auto* i = std::get_if<std::int64_t>(&n)) {
    out = static_cast<I>(*i);
  } else {
    out = static_cast<I>(std::get<std::uint64_t>(n));
  }
  return true;
}

double ToDouble(const Number& n) {
  return std::visit([](auto v) { return static_cast<double>(v); }, n);
}

bool WriteNumber(const zs::NativeType* t, void* p, const Number& n) {
  switch (t->kind) {
    case Kind::kInt:
    case Kind::kInt64: {
      std::int64_t v;
      if (!ToInteger(n, v)) return false;
      Store(p, v);
      return true;
    }
    case Kind::kInt8: {
      std::int8_t v;
      if (!ToInteger(n, v)) return false;
      Store(p, v);
      return true;
    }
    case Kind::kInt16: {
      std::int16_t v;
      if (!ToInteger(n, v)) return false;
      Store(p, v);
      return true;
    }
    case Kind::kInt32: {
      std::int32_t v;
      if (!ToInteger(n, v)) return false;
      Store(p, v);
      return true;
    }
    case Kind::kUint:
    case Kind::kUint64: {
      std::uint64_t v;
      if (!ToInteger(n, v)) return false;
      Store(p, v);
      return true;
    }
    case Kind::kUint8: {
      std::uint8_t v;
      if (!ToInteger(n, v)) return false;
      Store(p, v);
      return true;
    }
    case Kind::kUint16: {
      std::uint16_t v;
      if (!ToInteger(n, v)) return false;
      Store(p, v);
      return true;
    }
    case Kind::kUint32: {
      std::uint32_t v;
      if (!ToInteger(n, v)) return false;
      Store(p, v);
      return true;
    }
    case Kind::kFloat32: {
      const double d = ToDouble(n);
      // Beyond float's range a cast is undefined; saturate to infinity.
      float f;
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
        f = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
      } else {
        f = static_cast<float>(d);
      }
      Store(p, f);
      return true;
    }
    case Kind::kFloat64: Store(p, ToDouble(n)); return true;
    default: return false;
  }
}

bool IsText(const zs::NativeType* t) { return t->kind == Kind::kString; }
bool IsNumber(const zs::NativeType* t) { return zs::IsInteger(t->kind) || zs::IsFloat(t->kind); }

// A fresh zero value of t, owned by the returned Any.
zs::Any Fresh(const zs::NativeType* t) {
  zs::Any a;
  a.Emplace(t);
  return a;
}

// Replaces *dst (of type t) with the value held by `fresh`.
void Replace(const zs::NativeType* t, void* dst, zs::Any& fresh) { t->ops.move_assign(dst, fresh.Data()); }

zb::Status AssignTo(const zs::Any& value, const zs::NativeType* t, void* dst);

// The way to an exported field named `name`: the field itself, or the
// embedded records leading to it when it is promoted.
bool FieldPath(const zs::NativeType* t, std::string_view name, std::vector<const zs::NativeField*>& path) {
  for (const zs::NativeField& f : t->Fields()) {
    if (f.exported && !f.embedded && f.name == name) {
      path.push_back(&f);
      return true;
    }
  }
  for (const zs::NativeField& f : t->Fields()) {
    if (!f.embedded || zs::Deref(f.type)->kind != Kind::kRecord) continue;
    path.push_back(&f);
    if (FieldPath(zs::Deref(f.type), name, path)) return true;
    path.pop_back();
  }
  return false;
}

// The address of that field inside `record`; empty embedded references on
// the way get a fresh record.
void* FindField(const zs::NativeType* t, void* record, std::string_view name, const zs::NativeType*& field_type) {
  std::vector<const zs::NativeField*> path;
  if (!FieldPath(t, name, path)) return nullptr;
  void* p = record;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    p = path[i]->In(p);
    for (const zs::NativeType* et = path[i]->type; et->kind == Kind::kPointer; et = et->elem) p = et->ref.make(p);
  }
  field_type = path.back()->type;
  return path.back()->In(p);
}

zb::Status AssignMap(const zs::Any& value, const zs::NativeType* t, void* dst) {
  const auto* m = value.Get<zt::AnyMap>();
  if (m == nullptr) {
    return zb::Fail(zb::Errorf("expected map for map {}, got {}", NameOf(t), value.TypeName()));
  }
  if (t->key->kind != Kind::kString) return zb::Fail(CannotAssign(zs::Any(std::string()), t->key));
  zs::Any fresh = Fresh(t);
  for (const auto& [k, v] : *m) {
    zs::Any elem = Fresh(t->elem);
    if (auto st = AssignTo(v, t->elem, elem.Data()); !st) {
      return zb::Fail(InElement(k, st.error()));
    }
    // Text keys of any text type share std::string's storage.
    std::string key = k;
    t->elem->ops.move_assign(t->map.emplace(fresh.Data(), &key), elem.Data());
  }
  Replace(t, dst, fresh);
  return {};
}

zb::Status AssignBytes(const zs::Any& value, const zs::NativeType* t, void* dst) {
  if (const auto* b = value.Get<zs::Bytes>()) {
    if (t->kind == Kind::kBytes) {
      *static_cast<zs::Bytes*>(dst) = *b;
    } else {
      auto& out = *static_cast<std::vector<std::uint8_t>*>(dst);
      out.assign(b->data(), b->data() + b->size());
    }
    return {};
  }
  if (t->kind == Kind::kBytes) {
    // Text converts to a byte string as it stands.
    if (const auto* s = value.Get<std::string>()) {
      *static_cast<zs::Bytes*>(dst) = zs::Bytes(*s);
      return {};
    }
    const auto* list = value.Get<zt::AnyList>();
    if (list == nullptr) {
      return zb::Fail(ExpectedArrayForSlice(value, t));
    }
    zs::Bytes out;
    out.str().resize(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::uint8_t byte = 0;
      if (auto st = AssignTo((*list)[i], zs::TypeOf<std::uint8_t>(), &byte); !st) {
        return zb::Fail(InElement(i, st.error()));
      }
      out.str()[i] = static_cast<char>(byte);
    }
    *static_cast<zs::Bytes*>(dst) = std::move(out);
    return {};
  }
  return zb::Fail(ExpectedArrayForSlice(value, t));
}

zb::Status AssignList(const zs::Any& value, const zs::NativeType* t, void* dst) {
  if (value.Is<zs::Bytes>() && t->elem->kind == Kind::kUint8) return AssignBytes(value, t, dst);
  const auto* list = value.Get<zt::AnyList>();
  if (list == nullptr) {
    return zb::Fail(ExpectedArrayForSlice(value, t));
  }
  zs::Any fresh = Fresh(t);
  t->list.resize(fresh.Data(), list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (auto st = AssignTo((*list)[i], t->elem, t->ListAt(fresh.Data(), i)); !st) {
      return zb::Fail(InElement(i, st.error()));
    }
  }
  Replace(t, dst, fresh);
  return {};
}

zb::Status AssignRecord(const zs::Any& value, const zs::NativeType* t, void* dst) {
  const auto* m = value.Get<zt::AnyMap>();
  if (m == nullptr) {
    return zb::Fail(zb::Errorf("expected map for struct {}, got {}", NameOf(t), value.TypeName()));
  }
  if (t->kind != Kind::kRecord) return {};  // times: no exported fields to fill
  for (const auto& [k, v] : *m) {
    const zs::NativeType* ft = nullptr;
    void* field = FindField(t, dst, k, ft);
    if (field == nullptr) continue;
    if (auto st = AssignTo(v, ft, field); !st) {
      return zb::Fail(zb::Wrapf(st.error(), ".{}: {}", k, st.error().Text()));
    }
  }
  return {};
}

zb::Status AssignScalar(const zs::Any& value, const zs::NativeType* t, void* dst) {
  const zs::NativeType* vt = value.Type();
  if (IsNumber(t) && IsNumber(vt)) {
    if (!WriteNumber(t, dst, *ReadNumber(vt, value.Data()))) return zb::Fail(CannotAssign(value, t));
    return {};
  }
  if (IsText(t) && IsText(vt)) {
    *static_cast<std::string*>(dst) = *static_cast<const std::string*>(value.Data());
    return {};
  }
  if (t->kind == Kind::kBool && vt->kind == Kind::kBool) {
    *static_cast<bool*>(dst) = *static_cast<const bool*>(value.Data());
    return {};
  }
  return zb::Fail(CannotAssign(value, t));
}

zb::Status AssignTo(const zs::Any& value, const zs::NativeType* t, void* dst) {
  if (value.IsNil()) return {};
  if (value.Type() == t) {
    if (t->ops.copy_assign == nullptr) return zb::Fail(CannotAssign(value, t));
    t->ops.copy_assign(dst, value.Data());
    return {};
  }
  switch (t->kind) {
    case Kind::kAny: *static_cast<zs::Any*>(dst) = value; return {};
    case Kind::kMap:
    case Kind::kOrderedMap: return AssignMap(value, t, dst);
    case Kind::kPointer: return AssignTo(value, t->elem, t->ref.make(dst));
    case Kind::kBytes: return AssignBytes(value, t, dst);
    case Kind::kList: return AssignList(value, t, dst);
    case Kind::kRecord:
    case Kind::kTime: return AssignRecord(value, t, dst);
    default: return AssignScalar(value, t, dst);
  }
}

}  // namespace

zb::Status Assign(const zs::Any& value, TargetRef target) {
  if (target.type == nullptr || target.data == nullptr) return zb::Fail(kErrNilTarget);
  return AssignTo(value, target.type, target.data);
}

}  // namespace wendrel::codec
