/*
 * Turns native type descriptions into schema descriptors by recursion over NativeType.
 * DescribeReflectType is the centre: struct fields, function parameters and results, and ordered
 * map entries go through it, and it asks DescribeOrderedMapType first, so nested types resolve
 * through calls between the two. The first failure stops the walk and is passed up. Separately, a
 * mutex-guarded registry maps schema ids to native types; the describing functions neither read
 * nor fill it.
 */
#include "zarvo/schema/describe.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "zarvo/base/text.h"
#include "zarvo/schema/media.h"

namespace zarvo::schema {

// Allocated once and never freed, so the references stay valid for code that runs during static
// destruction.
const base::Error& kErrExpectedStructNil = *new base::Error("expected struct, got nil");
const base::Error& kErrExpectedFunctionNil = *new base::Error("expected function, got nil");

namespace {

constexpr std::string_view kComponent = "schema";
constexpr std::string_view kOrderedMapPrefix = "OrderedMap[";
constexpr std::string_view kSortedOrderedMapPrefix = "SortedOrderedMap[";
constexpr std::string_view kEntryPrefix = "Entry[";

// Dereferences the result unchecked, so id must be one that DescribeType accepts. Ids 0 to 15
// qualify, being plain table rows there.
TypeDesc Scalar(TypeID id) { return *DescribeType(id); }

base::Error Unsupported(const NativeType* t) {
  return base::Errorf("unsupported native type {}", t == nullptr ? std::string_view("<nil>") : t->written_name);
}

TypeDesc KindOnly(std::string_view kind) {
  TypeDesc d;
  d.kind = kind;
  d.name = kind;
  return d;
}

}  // namespace

base::Result<TypeDesc> DescribeReflectType(const NativeType* t) {
  if (t == nullptr) return base::Fail(Unsupported(t));
  const NativeType* u = Deref(t);
  // A broken ordered map fails here instead of reaching the kOrderedMap case below, which would
  // describe it as a plain struct.
  for (const NativeType* candidate : {t, u}) {
    auto om = DescribeOrderedMapType(candidate);
    if (!om) return base::Fail(om.error());
    if (om->has_value()) return std::move(**om);
  }
  // Compared by address and ahead of the switch, which sees only the kind and could not tell Media
  // from other types of the same kind.
  if (u == TypeOf<Media>()) return KindOnly(kKindMedia);

  switch (u->kind) {
    case Kind::kBool: return Scalar(kTypeIDBool);
    case Kind::kInt8:
    case Kind::kUint8: return Scalar(kTypeIDByte);
    case Kind::kInt16: return Scalar(kTypeIDShort);
    case Kind::kUint16: return Scalar(kTypeIDUShort);
    case Kind::kInt32:
    case Kind::kInt: return Scalar(kTypeIDInt);
    case Kind::kUint32:
    case Kind::kUint: return Scalar(kTypeIDUInt);
    case Kind::kInt64: return Scalar(kTypeIDLong);
    case Kind::kUint64: return Scalar(kTypeIDULong);
    case Kind::kFloat32: return Scalar(kTypeIDFloat);
    case Kind::kFloat64: return Scalar(kTypeIDDouble);
    case Kind::kString:
    case Kind::kTime: return Scalar(kTypeIDString);
    case Kind::kBytes:
    case Kind::kRawJSON: return Scalar(kTypeIDBytes);
    case Kind::kAny: return Scalar(kTypeIDAny);
    case Kind::kList:
      // A list of uint8 is bytes but a fixed array is not: std::vector<std::uint8_t> gives the
      // bytes scalar, std::array<std::uint8_t, 4> an array of byte.
      if (u->elem->kind == Kind::kUint8) return Scalar(kTypeIDBytes);
      [[fallthrough]];
    case Kind::kArray: {
      auto element = DescribeReflectType(u->elem);
      if (!element) return base::Fail(element.error());
      TypeDesc d = KindOnly(kKindArray);
      d.element = std::move(*element);
      return d;
    }
    case Kind::kMap: {
      auto key = DescribeReflectType(u->key);
      if (!key) return base::Fail(key.error());
      auto value = DescribeReflectType(u->elem);
      if (!value) return base::Fail(value.error());
      TypeDesc d = KindOnly(kKindMap);
      d.key = std::move(*key);
      d.value = std::move(*value);
      return d;
    }
    case Kind::kRecord:
    case Kind::kOrderedMap: {
      TypeDesc d = KindOnly(kKindStruct);
      // Only the name is recorded and the fields are not visited, so a record that refers to
      // itself does not recurse without end.
      d.class_name = u->name;
      return d;
    }
    case Kind::kInvalid:
    case Kind::kComplex64:
    case Kind::kComplex128:
    case Kind::kError:
    case Kind::kPointer:
    case Kind::kFunc: break;
  }
  // Names t as passed to this call. In a nested type that is the inner one, since the recursion
  // passes the element on: a vector of complex<float> reports complex64.
  return base::Fail(Unsupported(t));
}

base::Result<ObjectDesc> DescribeNativeStruct(const NativeType* t) {
  if (t == nullptr) return base::Fail(kErrExpectedStructNil);
  const NativeType* u = Deref(t);
  // The test goes by the printed kind name, so any kind that KindName renders as "struct" is let
  // through.
  if (KindName(u->kind) != "struct") return base::Fail(base::Errorf("expected struct, got {}", KindName(u->kind)));

  ObjectDesc o;
  o.kind = kKindStruct;
  o.name = u->name;
  for (const NativeField& f : u->Fields()) {
    if (!f.exported) continue;
    // The schema's naming follows the json tag, except that "-," leaves the
    // field out here as well.
    const std::optional<std::string> json = f.Tag("json");
    std::string_view name = f.name;
    std::string_view opts;
    // Read through a view: g++ 12 at -O3 warns falsely on std::string's own
    // compare and find here.
    const std::string_view tag = json ? std::string_view(*json) : std::string_view();
    // "a, omitempty" splits into head "a" and opts " omitempty". ",omitempty" has an empty head,
    // so the native name stays. Without a comma the whole tag is the head, because substr(0, npos)
    // runs to the end.
    if (!tag.empty()) {
      if (tag == "-") continue;
      const std::size_t comma = tag.find(',');
      const std::string_view head = tag.substr(0, comma);
      if (head == "-") continue;
      if (!head.empty()) name = head;
      if (comma != std::string_view::npos) opts = tag.substr(comma + 1);
    }
    // Comes after the skips, so an unsupported type in a left-out field does not matter, while one
    // in a kept field fails the whole struct.
    auto type = DescribeReflectType(f.type);
    if (!type) return base::Fail(type.error());

    FieldDesc fd;
    fd.name = name;
    fd.type = std::move(*type);
    fd.description = f.description;
    for (std::string_view opt : base::Split(opts, ',')) {
      // Trimming is what lets "a, omitempty", with its space after the comma, count as optional.
      if (base::TrimSpace(opt) == "omitempty") fd.optional = true;
    }
    o.fields.push_back(std::move(fd));
  }
  return o;
}

base::Result<CallableDesc> DescribeNativeFunction(std::string_view name, const NativeType* fn_type) {
  if (fn_type == nullptr) return base::Fail(kErrExpectedFunctionNil);
  // References are not followed here, unlike in DescribeNativeStruct.
  if (fn_type->kind != Kind::kFunc) {
    return base::Fail(base::Errorf("expected function, got {}", KindName(fn_type->kind)));
  }
  const FuncSignature& sig = *fn_type->func;
  if (sig.variadic) return base::Fail(base::Error("variadic function signatures are not supported"));

  CallableDesc c;
  c.name = name;
  c.mode = kModeUnary;
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    auto type = DescribeReflectType(sig.params[i]);
    if (!type) return base::Fail(type.error());
    c.parameters.push_back(ParameterDesc{fmt::format("arg{}", i), std::move(*type)});
  }
  for (std::size_t i = 0; i < sig.results.size(); ++i) {
    const NativeType* r = sig.results[i];
    // Tested before describing the type, because DescribeReflectType refuses kError. With results
    // (error, int32) the error sits at index 0 of 2, so 0 + 1 != 2 and the signature is rejected.
    if (r->kind == Kind::kError) {
      if (i + 1 != sig.results.size()) return base::Fail(base::Error("error result must be the last result"));
      c.has_error = true;
      continue;
    }
    auto type = DescribeReflectType(r);
    if (!type) return base::Fail(type.error());
    // Checked after the type is described, so an unsupported second result is reported as
    // unsupported, not as one result too many.
    if (!c.returns.empty()) return base::Fail(base::Error("multiple non-error results are not supported"));
    c.returns.push_back(std::move(*type));
  }
  return c;
}

bool IsOrderedMapType(const NativeType* t) {
  if (t == nullptr || t->component != kComponent) return false;
  const std::string_view name = t->name;
  // The size test demands something after the bracket, so a bare "OrderedMap[" does not count.
  return (name.starts_with(kOrderedMapPrefix) && name.size() > kOrderedMapPrefix.size()) ||
         (name.starts_with(kSortedOrderedMapPrefix) && name.size() > kSortedOrderedMapPrefix.size());
}

// Each shape check clears the way for the next: the signature before results[0], the list kind
// before elem, the field count before fields[0] and fields[1].
base::Result<std::optional<TypeDesc>> DescribeOrderedMapType(const NativeType* t) {
  if (t != nullptr && t->kind == Kind::kPointer) t = t->elem;
  if (!IsOrderedMapType(t)) return std::optional<TypeDesc>();

  const FuncSignature* entries = t->entries;
  if (entries == nullptr) return base::Fail(base::Error("unsupported OrderedMap shape: missing Entries method"));
  if (!entries->params.empty() || entries->variadic || entries->results.size() != 1) {
    return base::Fail(base::Errorf("unsupported OrderedMap shape: Entries signature {}", entries->written));
  }
  const NativeType* list = entries->results[0];
  if (list->kind != Kind::kList) {
    return base::Fail(base::Errorf("unsupported OrderedMap shape: Entries returns {}", KindName(list->kind)));
  }
  const NativeType* entry = list->elem;
  if (entry->component != kComponent || !std::string_view(entry->name).starts_with(kEntryPrefix)) {
    return base::Fail(base::Errorf("unsupported OrderedMap shape: Entries element is {}", entry->written_name));
  }
  const std::span<const NativeField> fields = entry->Fields();
  if (entry->kind != Kind::kRecord || fields.size() != 2) {
    return base::Fail(base::Errorf("unsupported OrderedMap shape: entry layout is {}", entry->written_name));
  }
  // Position matters as well as name, since fields[0] is read as the key and fields[1] as the
  // value below.
  if (fields[0].name != "Key" || fields[1].name != "Value" || !fields[0].exported || !fields[1].exported) {
    return base::Fail(
        base::Errorf("unsupported OrderedMap shape: entry fields are {} and {}", fields[0].name, fields[1].name));
  }
  auto key = DescribeReflectType(fields[0].type);
  if (!key) return base::Fail(key.error());
  auto value = DescribeReflectType(fields[1].type);
  if (!value) return base::Fail(value.error());
  TypeDesc d = KindOnly(kKindMap);
  d.key = std::move(*key);
  d.value = std::move(*value);
  return std::optional<TypeDesc>(std::move(d));
}

// ---------------------------------------------------------------------------
// Struct registry

namespace {

struct StructRegistry {
  // Guards by_id: registration takes it exclusively, lookups share it.
  std::shared_mutex mu;
  std::unordered_map<std::uint64_t, std::vector<const NativeType*>> by_id;
};

StructRegistry& Registry() {
  // Lives as long as the process; never destroyed, so lookups during static
  // destruction stay safe.
  static StructRegistry* const r = new StructRegistry;
  return *r;
}

}  // namespace

void RegisterStructType(std::uint64_t schema_id, const NativeType* t) {
  if (schema_id == 0) return;
  if (t == nullptr) throw std::logic_error("zarvo/schema: RegisterStructType called with nil type");
  StructRegistry& r = Registry();
  std::unique_lock lock(r.mu);
  std::vector<const NativeType*>& list = r.by_id[schema_id];
  // The linear search keeps entries unique by address. Registering A, A, B under one id leaves {A,
  // B}.
  if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
}

std::optional<std::vector<const NativeType*>> StructTypesByID(std::uint64_t schema_id) {
  StructRegistry& r = Registry();
  std::shared_lock lock(r.mu);
  auto it = r.by_id.find(schema_id);
  // operator[] in RegisterStructType creates the list before push_back fills it, so an empty list
  // would remain if push_back threw; it counts as not registered.
  if (it == r.by_id.end() || it->second.empty()) return std::nullopt;
  // The copy is made while the lock is still held, so later registrations cannot disturb the
  // caller's vector.
  return it->second;
}

const NativeType* StructTypeByID(std::uint64_t schema_id) {
  StructRegistry& r = Registry();
  std::shared_lock lock(r.mu);
  auto it = r.by_id.find(schema_id);
  if (it == r.by_id.end() || it->second.empty()) return nullptr;
  // Entries are only ever appended, so the answer for an id stays the same once it has one.
  return it->second.front();
}

}  // namespace zarvo::schema
