// Host value conversion in both directions, projection and decoding.
#include "zarvo/internal/script/evaluator/host_value.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zarvo/base/time.h"
#include "zarvo/internal/script/interp/interpreter.h"

namespace zarvo::internal::script::evaluator {

using base::Fail;
using base::Result;
using schema::Any;
using schema::Kind;
using schema::NativeType;
using schema::TypeOf;

HostInterfaceResolver::~HostInterfaceResolver() = default;

namespace {

// VM values nested deeper than this (a VM array holding its own handle) are
// cut off as absent instead of recursing without end.
constexpr int kMaxDepth = 512;

// The facts travel twice: as the error's text and code, and as a RuntimeError detail that
// interp::AsRuntimeError can get back. The text must be made before the record is moved into the
// detail.
base::Error ConversionError(std::string_view code, std::string message, std::string path) {
  auto rec = std::make_shared<interp::RuntimeError>();
  rec->code = code;
  rec->path = std::move(path);
  rec->message = std::move(message);
  std::string text = rec->Text();
  return base::Error(std::move(text), std::string(code)).WithDetail(std::move(rec));
}

// Callers put the reason into the path when the type alone does not explain the failure, for
// example by adding "/struct-not-registered:" and the type's name.
base::Error Unsupported(std::string_view type_name, std::string path) {
  return ConversionError(kCodeUnsupportedVMArgumentType, fmt::format("unsupported VM argument type {}", type_name),
                         std::move(path));
}

// One allocation is enough, as the full length is reserved with one character for the slash.
// Joining "vm/evaluator/argument/0" and "2" gives "vm/evaluator/argument/0/2".
std::string Join(std::string_view path, std::string_view step) {
  std::string out;
  out.reserve(path.size() + 1 + step.size());
  out.append(path).append("/").append(step);
  return out;
}

// The RFC 3339 text of a time with the fraction's trailing zeros removed.
std::string TimeText(const base::Time& t) { return t.FormatRFC3339Nano(); }

// The field of a record whose JSON tag names `name`; public fields only.
const schema::NativeField* FindFieldByJSONTag(const NativeType* rec, std::string_view name) {
  // Only the part before the first comma counts, so a tag "x,omitempty" matches x. Without a
  // comma, find gives npos and substr takes the whole tag. The first matching field wins.
  for (const schema::NativeField& f : rec->Fields()) {
    if (!f.exported) continue;
    std::optional<std::string> tag = f.Tag("json");
    if (!tag || tag->empty() || *tag == "-") continue;
    if (std::string_view(*tag).substr(0, tag->find(',')) == name) return &f;
  }
  return nullptr;
}

// Turns a host value into a VM word, going down through lists, maps and records and allocating on
// the VM heap on the way. A word not yet reachable from a rooted object is held by a TemporaryRoot
// while further allocations may happen. The roots are set on the arrays, not on copies, so words
// written into them later are covered too. The path gains a step at each level and tells in an
// error where the bad value sits.
class ToVM {
 public:
  ToVM(HostInterfaceResolver* resolver, vm::Vm& machine) : resolver_(resolver), vm_(machine) {}

  Result<Value> Convert(const NativeType* t, const void* p, const std::string& path) {
    // An Any is replaced by what it holds, so list elements of type Any take the same route as
    // directly typed ones. An empty Any leaves t null.
    if (t != nullptr && t->kind == Kind::kAny) {
      const Any* held = static_cast<const Any*>(p);
      t = held->Type();
      p = held->Data();
    }
    // The resolver comes first, even for nil and scalars, so a value it claims is passed as a
    // handle and not copied. No answer means the value is converted below; an answer of kNoHandle
    // means it was claimed and is null.
    if (resolver_ != nullptr) {
      if (auto h = resolver_->HostInterfaceHandleForValue(t == nullptr ? Any() : Any(t, p))) {
        return *h == vm::kNoHandle ? vm::kNullWord : vm::EncodeHandle(*h);
      }
    }
    if (t == nullptr) return vm::kNullWord;
    if (t == TypeOf<bool>()) return vm::EncodeBool(*static_cast<const bool*>(p));
    // The host Int is 64 bits wide but a script int has 32, so 2147483647 passes and 2147483648 is
    // an error. A std::int64_t becomes a script long below and has no such limit.
    if (t == TypeOf<schema::Int>()) {
      const std::int64_t n = *static_cast<const std::int64_t*>(p);
      if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
        return Fail(
            ConversionError(kCodeValueOutOfRange, fmt::format("int value {} exceeds script int32 range", n), path));
      }
      return vm::EncodeInt(std::int32_t(n));
    }
    if (t == TypeOf<std::int32_t>()) return vm::EncodeInt(*static_cast<const std::int32_t*>(p));
    // The long, ulong and double encoders take the VM because a value may have to be boxed on its
    // heap. ToHost reads both the inline and the boxed form.
    if (t == TypeOf<std::int64_t>()) return vm::EncodeLong(*static_cast<const std::int64_t*>(p), vm_);
    if (t == TypeOf<std::uint64_t>()) return vm::EncodeULong(*static_cast<const std::uint64_t*>(p), vm_);
    if (t == TypeOf<float>()) return vm::EncodeFloat(*static_cast<const float*>(p));
    if (t == TypeOf<double>()) return vm::EncodeDouble(*static_cast<const double*>(p), vm_);
    if (t == TypeOf<std::string>()) return vm_.EncodeString(*static_cast<const std::string*>(p));
    if (t == TypeOf<schema::Bytes>()) return vm_.EncodeBytes(static_cast<const schema::Bytes*>(p)->view());
    if (t == TypeOf<base::Time>()) return vm_.EncodeString(TimeText(*static_cast<const base::Time*>(p)));
    // The scalars above are matched by exact type and only containers by kind. A named scalar, a
    // std::int16_t or a map with other than string keys therefore ends at the unsupported error.
    switch (t->kind) {
      case Kind::kList:
      case Kind::kArray: return List(t, p, path);
      case Kind::kMap:
        if (t->key->kind == Kind::kString) return Map(t, p, path);
        break;
      case Kind::kRecord: return Struct(t, p, path);
      default: break;
    }
    return Fail(Unsupported(t->written_name, path));
  }

 private:
  Result<Value> List(const NativeType* t, const void* p, const std::string& path) {
    std::array<Value, 1> array{vm::kNullWord};
    vm::Handle h = vm_.NewArray(0, 0);
    // A failed allocation gives the null word for lists and maps, whereas Struct reports it as an
    // error.
    if (h == vm::kNoHandle) return vm::kNullWord;
    array[0] = vm::EncodeHandle(h);
    // The array must be rooted before the first element is converted: that conversion can
    // allocate, and nothing else refers to the array yet.
    vm::TemporaryRoot keep_array = vm_.AddTemporaryRoot(array);
    const std::size_t n = t->ListSize(p);
    for (std::size_t i = 0; i < n; ++i) {
      auto v = Convert(t->elem, t->ListAt(p, i), Join(path, std::to_string(i)));
      if (!v) return Fail(v.error());
      // A converted element belongs to no object until it is pushed, so it gets a root of its own
      // in case the push allocates.
      std::array<Value, 1> elem{*v};
      vm::TemporaryRoot keep_elem = vm_.AddTemporaryRoot(elem);
      vm_.ArrayPush(h, elem[0]);
    }
    return array[0];
  }

  Result<Value> Map(const NativeType* t, const void* p, const std::string& path) {
    std::array<Value, 1> map{vm::kNullWord};
    vm::Handle h = vm_.NewMap(0, 0, std::int64_t(t->map.size(p)));
    if (h == vm::kNoHandle) return vm::kNullWord;
    map[0] = vm::EncodeHandle(h);
    vm::TemporaryRoot keep_map = vm_.AddTemporaryRoot(map);
    // The callback can only stop the walk by returning false, so the error is carried out through
    // this variable and checked afterwards.
    std::optional<base::Error> failed;
    t->ForEachEntry(p, [&](const void* k, const void* v) {
      // The cast relies on Convert, which sends only maps with string keys here.
      const std::string& key = *static_cast<const std::string*>(k);
      std::array<Value, 2> entry{vm::kNullWord, vm::kNullWord};
      vm::TemporaryRoot keep_entry = vm_.AddTemporaryRoot(entry);
      auto value = Convert(t->elem, v, Join(path, key));
      if (!value) {
        failed = value.error();
        return false;
      }
      // The value goes into the rooted pair before the key is encoded, because encoding the key
      // may allocate while the value is still unreachable from the map.
      entry[1] = *value;
      entry[0] = vm_.EncodeString(key);
      vm_.MapSet(h, entry[0], entry[1]);
      return true;
    });
    if (failed) return Fail(*failed);
    return map[0];
  }

  Result<Value> Struct(const NativeType* t, const void* p, const std::string& path) {
    // The struct is found by the host type's own name alone. Matching by field names is left to
    // MapToVMStruct.
    std::shared_ptr<const vm::StructDef> def = vm_.StructReg().GetStruct(t->name);
    if (!def) return Fail(Unsupported(t->written_name, path + "/struct-not-registered:" + t->name));
    const std::vector<vm::FieldDef> fields = def->Fields();
    // Slots follow the field order of the VM definition. They start as null words so that the root
    // covers valid words while the slots are filled one by one.
    std::vector<Value> values(fields.size(), vm::kNullWord);
    vm::TemporaryRoot keep_values = vm_.AddTemporaryRoot(values);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string& name = fields[i].name;
      const schema::NativeField* host = nullptr;
      // The field's own name is tried before its JSON tag, so a field named x wins over another
      // one tagged x. A field X tagged "x" is found by the second search.
      for (const schema::NativeField& f : t->Fields()) {
        if (f.name == name && f.exported) {
          host = &f;
          break;
        }
      }
      if (host == nullptr) host = FindFieldByJSONTag(t, name);
      // Each VM field needs a host field, or the whole conversion fails. The reverse does not
      // hold: host fields the definition lacks are ignored.
      if (host == nullptr) return Fail(Unsupported(t->written_name, fmt::format("{}/field-{}-not-found", path, name)));
      auto v = Convert(host->type, host->In(p), Join(path, name));
      if (!v) return Fail(v.error());
      values[i] = *v;
    }
    vm::Handle h = vm_.NewStructInstance(def->Name(), values);
    if (h == vm::kNoHandle) return Fail(Unsupported(t->written_name, path + "/new-struct-failed"));
    return vm::EncodeHandle(h);
  }

  HostInterfaceResolver* resolver_;
  vm::Vm& vm_;
};

// Turns a VM word into a host value, reading through a const VM and allocating nothing on its
// heap, so no roots are needed. Arrays come back as std::vector<Any>, and maps and structs both as
// std::map<std::string, Any>: a record sent in through ToVM does not come back as that record.
class ToHost {
 public:
  ToHost(HostInterfaceResolver* resolver, const vm::Vm& machine) : resolver_(resolver), vm_(machine) {}

  Any Convert(Value v, int depth) {
    // A word without a tag is a double stored as its own bits.
    if (!vm::IsTagged(v)) return Any(std::bit_cast<double>(v));
    switch (vm::Tag(vm::TagOf(v))) {
      case vm::Tag::kBool: return Any(vm::DecodeBool(v));
      // Types can change on a round trip: a std::int32_t 5 comes back as schema::Int 5, and a
      // float comes back as a double.
      case vm::Tag::kInt: return Any(schema::Int(vm::DecodeInt(v)));
      case vm::Tag::kFloat: return Any(double(vm::DecodeFloat(v)));
      // Only a long or ulong held in the word itself is read here; a boxed one arrives as a handle
      // and is read in Heap.
      case vm::Tag::kLong: return Any(std::int64_t(vm::InlineLongValue(v)));
      case vm::Tag::kULong: return Any(std::uint64_t(vm::PayloadOf(v)));
      case vm::Tag::kShortString:
      case vm::Tag::kPooledString: return Any(vm_.DecodeString(v));
      case vm::Tag::kShortBytes:
      case vm::Tag::kPooledBytes: return Any(schema::Bytes(vm_.DecodeBytes(v).value_or("")));
      case vm::Tag::kHandle: return Heap(v, depth);
      // Any other tag becomes an absent value, not an error, as this direction has no way to fail.
      default: return Any();
    }
  }

 private:
  Any Heap(Value v, int depth) {
    const vm::Handle h = vm::DecodeHandle(v);
    // The resolver is asked before the VM looks at the handle, so a handle it knows gives back the
    // host object whatever the heap holds there.
    if (resolver_ != nullptr) {
      if (auto obj = resolver_->HostInterfaceObjectForHandle(h)) return *obj;
    }
    // A handle that no longer resolves and anything nested 512 levels down give an absent value.
    // The limit counts boxed scalars and strings as well as containers.
    if (vm_.ResolveHandle(h) == vm::kNoHandle || depth >= kMaxDepth) return Any();
    const Value header = vm_.MemoryAt(h);
    // The header test is what permits the dereference: each Boxed call is made only for a header
    // of its own kind.
    if (vm::Vm::IsLongHeapHeader(header)) return Any(*vm_.BoxedLong(v));
    if (vm::Vm::IsULongHeapHeader(header)) return Any(*vm_.BoxedULong(v));
    if (vm::Vm::IsDoubleHeapHeader(header)) return Any(*vm_.BoxedDouble(v));
    if (vm::Vm::IsLargeStringHeader(header)) return Any(vm_.DecodeString(v));
    if (vm::Vm::IsLargeBytesHeader(header)) return Any(schema::Bytes(vm_.DecodeBytes(v).value_or("")));
    if (vm_.IsMap(h)) {
      std::map<std::string, Any> out;
      vm_.MapIterate(h, [&](Value key, Value value) {
        // A key that is not a string becomes the empty string, and for equal host keys the value
        // visited last is kept.
        out.insert_or_assign(vm_.IsStringValue(key) ? vm_.DecodeString(key) : std::string(), Convert(value, depth + 1));
        return true;
      });
      return Any(std::move(out));
    }
    if (vm_.IsStruct(h)) {
      // The struct's id lies in the upper half of the header, where bit 30 is not part of it and
      // must be cleared: an upper half of 0x40000005 gives id 5.
      const vm::StructID id = vm::StructID((header >> 32) & ~(Value{1} << 30));
      std::shared_ptr<const vm::StructDef> def = vm_.StructReg().GetStructByID(id);
      if (!def) return Any();
      std::map<std::string, Any> out;
      const std::vector<vm::FieldDef> fields = def->Fields();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        out.insert_or_assign(fields[i].name, Convert(vm_.GetStructFieldByIndex(h, std::int64_t(i)), depth + 1));
      }
      return Any(std::move(out));
    }
    if (vm_.IsArray(h)) {
      std::vector<Any> out;
      const std::int64_t n = vm_.ArrayLength(h);
      out.reserve(std::size_t(n));
      for (std::int64_t i = 0; i < n; ++i) out.push_back(Convert(vm_.GetArrayElement(h, i), depth + 1));
      return Any(std::move(out));
    }
    return Any();
  }

  HostInterfaceResolver* resolver_;
  const vm::Vm& vm_;
};

// Reduces a host value to plain shapes without touching a VM: references are followed, an Any is
// unwrapped, times become text and records become maps by external name. Other scalars are wrapped
// with their type unchanged. Elements are projected in turn, so nested records are reduced too.
Any Project(const NativeType* t, const void* p) {
  if (t == nullptr) return Any();
  switch (t->kind) {
    case Kind::kAny: return Project(static_cast<const Any*>(p)->Type(), static_cast<const Any*>(p)->Data());
    case Kind::kPointer:
      // A null reference becomes nil here; following it would read through a null pointer.
      if (t->ref.is_null(p)) return Any();
      return Project(t->elem, t->ref.get(p));
    case Kind::kList:
      // A vector of bytes becomes one Bytes value instead of a list with an Any per byte. A
      // fixed-size array of bytes goes to the next case and does become a list.
      if (t->elem->kind == Kind::kUint8) {
        const auto* bytes = static_cast<const std::vector<std::uint8_t>*>(p);
        return Any(schema::Bytes(bytes->data(), bytes->size()));
      }
      [[fallthrough]];
    case Kind::kArray: {
      std::vector<Any> out;
      const std::size_t n = t->ListSize(p);
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) out.push_back(Project(t->elem, t->ListAt(p, i)));
      return Any(std::move(out));
    }
    case Kind::kMap: {
      // Only string keys fit the projected map type, so a map with other keys is passed on in its
      // native form, its values unprojected.
      if (t->key->kind != Kind::kString) return Any(t, p);
      std::map<std::string, Any> out;
      t->ForEachEntry(p, [&](const void* k, const void* v) {
        out.emplace(*static_cast<const std::string*>(k), Project(t->elem, v));
      });
      return Any(std::move(out));
    }
    case Kind::kTime: return Any(TimeText(*static_cast<const base::Time*>(p)));
    case Kind::kRecord: {
      std::map<std::string, Any> out;
      for (const schema::NativeField& f : t->Fields()) {
        // Unlike FindFieldByJSONTag, this keeps untagged fields, under their own names. A tag
        // "x,omitempty" gives x, ",omitempty" keeps the field's name and "-" drops the field. If
        // two fields end up with one name, the later one wins.
        if (!f.exported) continue;
        std::optional<std::string> tag = f.Tag("json");
        std::string name(f.name);
        if (tag && !tag->empty()) {
          if (*tag == "-") continue;
          std::string tagged = tag->substr(0, tag->find(','));
          if (!tagged.empty()) name = std::move(tagged);
        }
        out.insert_or_assign(std::move(name), Project(f.type, f.In(p)));
      }
      return Any(std::move(out));
    }
    default: return Any(t, p);
  }
}

// A number read from any integer or float host value.
struct Numeric {
  // Only the member that sort points to is filled; the others stay 0. Unsigned values have a
  // member of their own because those from 2^63 up do not fit the signed one.
  enum { kNone, kSigned, kUnsigned, kFloat } sort = kNone;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

Numeric ReadNumeric(const Any& v) {
  Numeric n;
  const NativeType* t = v.Type();
  if (t == nullptr || t->component.size() != 0) return n;  // named scalars are not numbers here
  const void* p = v.Data();
  switch (t->kind) {
    // schema::Int is read as the std::int64_t it holds, just as ToVM::Convert reads it, so both
    // kinds share a branch.
    case Kind::kInt:
    case Kind::kInt64: n.sort = Numeric::kSigned, n.i = *static_cast<const std::int64_t*>(p); break;
    case Kind::kInt8: n.sort = Numeric::kSigned, n.i = *static_cast<const std::int8_t*>(p); break;
    case Kind::kInt16: n.sort = Numeric::kSigned, n.i = *static_cast<const std::int16_t*>(p); break;
    case Kind::kInt32: n.sort = Numeric::kSigned, n.i = *static_cast<const std::int32_t*>(p); break;
    case Kind::kUint:
    case Kind::kUint64: n.sort = Numeric::kUnsigned, n.u = *static_cast<const std::uint64_t*>(p); break;
    case Kind::kUint8: n.sort = Numeric::kUnsigned, n.u = *static_cast<const std::uint8_t*>(p); break;
    case Kind::kUint16: n.sort = Numeric::kUnsigned, n.u = *static_cast<const std::uint16_t*>(p); break;
    case Kind::kUint32: n.sort = Numeric::kUnsigned, n.u = *static_cast<const std::uint32_t*>(p); break;
    case Kind::kFloat32: n.sort = Numeric::kFloat, n.f = *static_cast<const float*>(p); break;
    case Kind::kFloat64: n.sort = Numeric::kFloat, n.f = *static_cast<const double*>(p); break;
    default: break;
  }
  return n;
}

// Floats outside the 64-bit range saturate and NaN gives 0, where a bare
// cast would be undefined.
std::int64_t TruncateSigned(double f) {
  // NaN has to be tested first: it fails both comparisons below and would reach the cast.
  if (std::isnan(f)) return 0;
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // The bound is 2^63, which a double holds exactly; the largest 64-bit int, one less, would be
  // rounded up to it. With >= the value 2^63 itself saturates.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return std::int64_t(f);
}

std::uint64_t TruncateUnsigned(double f) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(f)) return 0;
  // Negative values also go this way and then wrap: -1.5 truncates to -1, which becomes
  // 18446744073709551615.
  if (f < kTwo63) return std::uint64_t(TruncateSigned(f));
  if (f >= 2 * kTwo63) return std::numeric_limits<std::uint64_t>::max();
  // Between 2^63 and 2^64 the top bit is taken off before the cast and put back after it: for 2^63
  // + 4096 the cast sees 4096.
  return std::uint64_t(f - kTwo63) | (std::uint64_t{1} << 63);
}

base::Error Mismatch(const Any& v, std::string_view word) {
  if (v.IsNil()) return base::Errorf("DecodeInto: cannot decode nil into {} target", word);
  return base::Errorf("DecodeInto: cannot decode {} into {} target", v.TypeName(), word);
}

// The cast is unchecked, so T must be exactly the type behind target. Callers choose it from the
// type or kind they have just tested.
template <class T>
void Store(void* target, T v) {
  *static_cast<T*>(target) = v;
}

}  // namespace

// The first eight paths are built once and copied, later ones are put together on each call. Both
// give the same form, so index 9 ends in "/9".
std::string VMArgPath(std::size_t index) {
  static const std::array<std::string, 8> kFixed = {
      "vm/evaluator/argument/0", "vm/evaluator/argument/1", "vm/evaluator/argument/2", "vm/evaluator/argument/3",
      "vm/evaluator/argument/4", "vm/evaluator/argument/5", "vm/evaluator/argument/6", "vm/evaluator/argument/7",
  };
  if (index < kFixed.size()) return kFixed[index];
  return "vm/evaluator/argument/" + std::to_string(index);
}

// The roots taken during the conversion end with it, so the returned word is unrooted and the
// caller must root or store it before the VM allocates again.
Result<Value> HostAnyToVMValue(HostInterfaceResolver* resolver, vm::Vm& machine, const Any& value,
                               std::string_view path) {
  return ToVM(resolver, machine).Convert(value.Type(), value.Data(), std::string(path));
}

// The result is rooted while it is being filled, so earlier arguments survive the allocations made
// for later ones. That root ends on return and the caller has to take over. The first argument
// that fails stops the conversion, and its index is in the error's path.
Result<std::vector<Value>> ToVMArgs(HostInterfaceResolver* resolver, vm::Vm& machine, const std::vector<Any>& args) {
  std::vector<Value> out(args.size(), vm::kNullWord);
  vm::TemporaryRoot keep = machine.AddTemporaryRoot(out);
  ToVM convert(resolver, machine);
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto v = convert.Convert(args[i].Type(), args[i].Data(), VMArgPath(i));
    if (!v) return Fail(v.error());
    out[i] = *v;
  }
  return out;
}

Any HostVMValueToAny(HostInterfaceResolver* resolver, const vm::Vm& machine, Value v) {
  return ToHost(resolver, machine).Convert(v, 0);
}

Any ProjectNativeResult(const Any& value) { return Project(value.Type(), value.Data()); }

// Tries the names in order and takes the first struct whose field names are exactly the map's
// keys. Equal counts plus each field being found in the map make the two sets equal: {x, y} fits a
// struct with fields x and y, {x} does not. Field types are not compared. The result is empty when
// nothing fits, which leaves the choice of another form to the caller.
std::optional<Value> MapToVMStruct(vm::Vm& machine, const std::map<std::string, Any>& m,
                                   const std::vector<std::string>& struct_names) {
  // An empty map would otherwise match a struct without fields.
  if (m.empty()) return std::nullopt;
  // Without a resolver, values inside the map are converted by their content alone and are never
  // turned into host interface handles.
  ToVM convert(nullptr, machine);
  for (const std::string& name : struct_names) {
    std::shared_ptr<const vm::StructDef> def = machine.StructReg().GetStruct(name);
    if (!def || std::size_t(def->FieldCount()) != m.size()) continue;
    const std::vector<vm::FieldDef> fields = def->Fields();
    bool all = true;
    for (const vm::FieldDef& f : fields) all = all && m.contains(f.name);
    if (!all) continue;
    std::vector<Value> values(fields.size(), vm::kNullWord);
    vm::TemporaryRoot keep = machine.AddTemporaryRoot(values);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Any& v = m.at(fields[i].name);
      auto converted = convert.Convert(v.Type(), v.Data(), "vm/struct/" + name + "/" + fields[i].name);
      // A value that cannot be converted ends the whole search, even if a later name would match
      // too. A failed allocation below only moves on to the next name.
      if (!converted) return std::nullopt;
      values[i] = *converted;
    }
    vm::Handle h = machine.NewStructInstance(name, values);
    if (h != vm::kNoHandle) return vm::EncodeHandle(h);
  }
  return std::nullopt;
}

// type describes the object behind target and must not be null. Exact types are compared first,
// then unnamed numbers by kind. Each check comes before the write, so a failed decode leaves
// target as it was.
base::Status DecodeHostValue(const NativeType* type, void* target, const Any& value) {
  // An Any target takes whatever comes, nil included, so this is the one case that cannot fail.
  if (type == TypeOf<Any>()) {
    *static_cast<Any*>(target) = value;
    return {};
  }
  if (type == TypeOf<bool>()) {
    const bool* b = value.Get<bool>();
    if (b == nullptr) return Fail(Mismatch(value, "bool"));
    Store(target, *b);
    return {};
  }
  if (type == TypeOf<std::string>()) {
    const std::string* s = value.Get<std::string>();
    if (s == nullptr) return Fail(Mismatch(value, "string"));
    *static_cast<std::string*>(target) = *s;
    return {};
  }
  if (type == TypeOf<std::map<std::string, Any>>()) {
    const auto* m = value.Get<std::map<std::string, Any>>();
    if (m == nullptr) return Fail(Mismatch(value, "map[string]any"));
    *static_cast<std::map<std::string, Any>*>(target) = *m;
    return {};
  }
  if (type == TypeOf<std::vector<Any>>()) {
    const auto* l = value.Get<std::vector<Any>>();
    if (l == nullptr) return Fail(Mismatch(value, "[]any"));
    *static_cast<std::vector<Any>*>(target) = *l;
    return {};
  }
  const Kind k = type->kind;
  // A named scalar has a component and skips all three numeric branches, ending at the unsupported
  // error. ReadNumeric turns named scalars away as sources too.
  if (type->component.empty() && schema::IsSignedInt(k)) {
    const Numeric n = ReadNumeric(value);
    if (n.sort == Numeric::kNone) return Fail(Mismatch(value, "integer"));
    // Nothing here is rejected for its size: an unsigned 18446744073709551615 becomes -1, and
    // floats lose their fraction and saturate at the 64-bit limits.
    const std::int64_t i = n.sort == Numeric::kSigned     ? n.i
                           : n.sort == Numeric::kUnsigned ? std::int64_t(n.u)
                                                          : TruncateSigned(n.f);
    // Narrow targets keep the low bits, so 300 stored as int8 gives 44. The default branch serves
    // both 64-bit kinds.
    switch (k) {
      case Kind::kInt8: Store(target, std::int8_t(i)); break;
      case Kind::kInt16: Store(target, std::int16_t(i)); break;
      case Kind::kInt32: Store(target, std::int32_t(i)); break;
      default: Store(target, i); break;
    }
    return {};
  }
  if (type->component.empty() && schema::IsUnsignedInt(k)) {
    const Numeric n = ReadNumeric(value);
    if (n.sort == Numeric::kNone) return Fail(Mismatch(value, "unsigned integer"));
    // A signed source wraps, so -1 becomes 18446744073709551615. The narrowing below keeps the low
    // bits, as for signed targets.
    const std::uint64_t u = n.sort == Numeric::kUnsigned ? n.u
                            : n.sort == Numeric::kSigned ? std::uint64_t(n.i)
                                                         : TruncateUnsigned(n.f);
    switch (k) {
      case Kind::kUint8: Store(target, std::uint8_t(u)); break;
      case Kind::kUint16: Store(target, std::uint16_t(u)); break;
      case Kind::kUint32: Store(target, std::uint32_t(u)); break;
      default: Store(target, u); break;
    }
    return {};
  }
  if (type->component.empty() && schema::IsFloat(k)) {
    const Numeric n = ReadNumeric(value);
    if (n.sort == Numeric::kNone) return Fail(Mismatch(value, "number"));
    // Integers beyond 2^53 may be rounded, since a double has no more exact bits than that.
    const double f = n.sort == Numeric::kFloat ? n.f : n.sort == Numeric::kSigned ? double(n.i) : double(n.u);
    if (k == Kind::kFloat32) {
      Store(target, float(f));
    } else {
      Store(target, f);
    }
    return {};
  }
  return Fail(base::Errorf("DecodeInto does not support target type *{}", type->written_name));
}

// Keeps the low 32 bits, going through unsigned types: 4294967297 gives 1. Any other type, floats
// and nil included, gives 0 and no error.
std::int32_t ToInt32(const Any& v) {
  if (const auto* i = v.Get<schema::Int>()) return std::int32_t(std::uint32_t(std::uint64_t(i->v)));
  if (const auto* i = v.Get<std::int64_t>()) return std::int32_t(std::uint32_t(std::uint64_t(*i)));
  if (const auto* i = v.Get<std::int32_t>()) return *i;
  return 0;
}

// Reads Int, std::int32_t, float and double, rounding what a float cannot hold. Other types,
// std::int64_t among them, give 0.
float ToFloat32(const Any& v) {
  if (const auto* i = v.Get<schema::Int>()) return float(i->v);
  if (const auto* i = v.Get<std::int32_t>()) return float(*i);
  if (const auto* f = v.Get<float>()) return *f;
  if (const auto* d = v.Get<double>()) return float(*d);
  return 0;
}

// Floats are not truncated here but give 0 like any other unlisted type. DecodeHostValue is the
// route that accepts them for integer targets.
std::int64_t ToInt64(const Any& v) {
  if (const auto* i = v.Get<schema::Int>()) return i->v;
  if (const auto* i = v.Get<std::int64_t>()) return *i;
  if (const auto* i = v.Get<std::int32_t>()) return *i;
  return 0;
}

std::uint64_t ToUInt64(const Any& v) {
  if (const auto* i = v.Get<schema::Int>()) return std::uint64_t(i->v);
  if (const auto* i = v.Get<std::int64_t>()) return std::uint64_t(*i);
  if (const auto* u = v.Get<std::uint64_t>()) return *u;
  // The value is widened with its sign first, so -1 gives 18446744073709551615 just as it does
  // from a 64-bit source.
  if (const auto* i = v.Get<std::int32_t>()) return std::uint64_t(std::int64_t(*i));
  return 0;
}

// A float widens exactly, while an Int beyond 2^53 may be rounded. A 0 can mean either a real zero
// or a type not listed here.
double ToFloat64(const Any& v) {
  if (const auto* i = v.Get<schema::Int>()) return double(i->v);
  if (const auto* i = v.Get<std::int32_t>()) return double(*i);
  if (const auto* f = v.Get<float>()) return double(*f);
  if (const auto* d = v.Get<double>()) return *d;
  return 0;
}

}  // namespace zarvo::internal::script::evaluator
