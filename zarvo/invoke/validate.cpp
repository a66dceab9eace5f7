// Argument, value and payload checks against type descriptors, and the
// packing of results into outcomes.
#include "zarvo/invoke/validate.h"

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/schema/describe.h"
#include "zarvo/schema/media.h"

namespace zarvo::invoke {

using base::Error;
using base::Fail;
using base::Quote;
using schema::Kind;
using schema::NativeType;
using schema::TypeDesc;
using schema::TypeOf;

const Error& kErrValueIsNil = *new Error{std::string(kValueIsNil)};

namespace {

Error Mismatch(std::string_view payload_type, std::string_view schema_name) {
  return base::Errorf("payload type {} does not match result schema {}", Quote(payload_type), Quote(schema_name));
}

bool IsTextKeyedMap(const NativeType* t) {
  return t->kind == Kind::kMap && t->key != nullptr && t->key->kind == Kind::kString;
}

const NativeType* DerefType(const NativeType* t) {
  while (t != nullptr && t->kind == Kind::kPointer) t = t->elem;
  return t;
}

bool IsScalarCarried(const NativeType* t) {
  static const NativeType* const kTypes[] = {
      TypeOf<bool>(),         TypeOf<std::string>(),   TypeOf<schema::Int>(),   TypeOf<std::int8_t>(),
      TypeOf<std::int16_t>(), TypeOf<std::int32_t>(),  TypeOf<std::int64_t>(),  TypeOf<schema::Uint>(),
      TypeOf<std::uint8_t>(), TypeOf<std::uint16_t>(), TypeOf<std::uint32_t>(), TypeOf<std::uint64_t>(),
      TypeOf<float>(),        TypeOf<double>(),        TypeOf<schema::Bytes>(),
  };
  for (const NativeType* s : kTypes) {
    if (s == t) return true;
  }
  return false;
}

bool IsListCarried(const NativeType* t) {
  // Lists of booleans have no element storage here, so they never occur.
  static const NativeType* const kTypes[] = {
      TypeOf<std::vector<schema::Any>>(),  TypeOf<std::vector<std::string>>(), TypeOf<std::vector<schema::Int>>(),
      TypeOf<std::vector<std::int64_t>>(), TypeOf<std::vector<float>>(),       TypeOf<std::vector<double>>(),
  };
  for (const NativeType* s : kTypes) {
    if (s == t) return true;
  }
  return false;
}

}  // namespace

bool MatchesScalarType(std::string_view name, Kind k) {
  if (name == schema::kScalarAny || name == schema::kScalarObject) return true;
  if (name == schema::kScalarInt) return k == Kind::kInt || k == Kind::kInt32;
  if (name == schema::kScalarLong) return k == Kind::kInt64 || k == Kind::kInt;
  if (name == schema::kScalarUInt) return k == Kind::kUint || k == Kind::kUint32;
  if (name == schema::kScalarBool) return k == Kind::kBool;
  if (name == schema::kScalarByte) return k == Kind::kInt8 || k == Kind::kUint8;
  if (name == schema::kScalarShort) return k == Kind::kInt16;
  if (name == schema::kScalarUShort) return k == Kind::kUint16;
  if (name == schema::kScalarULong) return k == Kind::kUint64;
  if (name == schema::kScalarFloat) return k == Kind::kFloat32;
  if (name == schema::kScalarDouble) return k == Kind::kFloat64;
  if (name == schema::kScalarString) return k == Kind::kString;
  // A byte string is the natural host form of "bytes", beside any list.
  if (name == schema::kScalarBytes) return k == Kind::kList || k == Kind::kBytes;
  return false;
}

std::string TypeDescName(const TypeDesc& d) {
  const std::string_view kind = d.kind;
  if (kind == schema::kKindMap) {
    if (!d.key || !d.value) return "map";
    return "map[" + TypeDescName(*d.key) + "]" + TypeDescName(*d.value);
  }
  if (kind == schema::kKindVoid) return "void";
  if (kind == schema::kKindArray) return d.element ? "[]" + TypeDescName(*d.element) : "array";
  if (kind == schema::kKindClass) return d.class_name.empty() ? "class" : d.class_name;
  if (kind == schema::kKindMedia) return "media";
  if (kind == schema::kKindScalar) return d.name.empty() ? "any" : d.name;
  if (kind == schema::kKindStruct) return d.name.empty() ? "struct" : d.name;
  return d.name.empty() ? "unknown" : d.name;
}

base::Status ValidateTypeCompatibility(const TypeDesc& expected, const TypeDesc& actual) {
  if (expected.kind != actual.kind || expected.name != actual.name) return Fail(Mismatch(actual.name, expected.name));
  if (expected.kind == schema::kKindMap && expected.key && expected.value && actual.key && actual.value) {
    if (auto st = ValidateTypeCompatibility(*expected.key, *actual.key); !st) return st;
    return ValidateTypeCompatibility(*expected.value, *actual.value);
  }
  if (expected.kind == schema::kKindArray && expected.element && actual.element) {
    return ValidateTypeCompatibility(*expected.element, *actual.element);
  }
  return {};
}

base::Status ValidatePayloadAgainstType(const NativeType* t, const TypeDesc& desc) {
  t = DerefType(t);
  if (t == nullptr) return Fail(kErrValueIsNil);
  const std::string_view kind = desc.kind;
  if (kind == schema::kKindMap) {
    auto ordered = schema::DescribeOrderedMapType(t);
    if (!ordered) return Fail(ordered.error());
    if (ordered->has_value()) {
      const TypeDesc& described = **ordered;
      if (!desc.key || !desc.value) {
        return Fail(base::Errorf("map result schema {} is missing key/value descriptors", Quote(desc.name)));
      }
      if (!described.key || !described.value) return Fail(Mismatch(t->written_name, desc.name));
      if (auto st = ValidateTypeCompatibility(*desc.key, *described.key); !st) return st;
      return ValidateTypeCompatibility(*desc.value, *described.value);
    }
  }
  if (kind == schema::kKindArray) {
    if ((t->kind == Kind::kList || t->kind == Kind::kArray) && desc.element) {
      if (t->elem->kind == Kind::kAny) return {};
      return ValidatePayloadAgainstType(t->elem, *desc.element);
    }
  } else if (kind == schema::kKindMedia) {
    if (schema::IsMediaStructType(t) || IsTextKeyedMap(t)) return {};
  } else if (kind == schema::kKindScalar) {
    if (MatchesScalarType(desc.name, t->kind)) return {};
  } else if (kind == schema::kKindStruct) {
    if (t->kind == Kind::kRecord || IsTextKeyedMap(t)) return {};
  } else if (kind == schema::kKindMap) {
    if (t->kind == Kind::kMap && desc.key && desc.value) {
      if (auto st = ValidatePayloadAgainstType(t->key, *desc.key); !st) return st;
      return ValidatePayloadAgainstType(t->elem, *desc.value);
    }
  }
  return Fail(Mismatch(t->written_name, desc.name));
}

base::Status ValidatePayloadValueAgainstType(const NativeType* t, const void* value, const TypeDesc& desc) {
  while (t != nullptr && t->kind == Kind::kPointer) {
    if (t->ref.is_null(value)) return Fail(kErrValueIsNil);
    value = t->ref.get(value);
    t = t->elem;
  }
  if (t == nullptr) return Fail(kErrValueIsNil);
  return ValidatePayloadAgainstType(t, desc);
}

base::Status ValidateValueAgainstType(const schema::Any& value, const TypeDesc& desc) {
  if (value.IsNil()) return Fail(kErrValueIsNil);
  if (desc.kind == schema::kKindMedia) return schema::ValidateMediaValue(value.Type(), value.Data());
  return ValidatePayloadValueAgainstType(value.Type(), value.Data(), desc);
}

base::Status ValidateInvocationArgs(const std::vector<schema::Any>& args, const schema::CallableDesc& desc) {
  const std::size_t want = desc.parameters.size();
  if (args.size() != want) {
    ContractError e;
    e.code = kCodeInvalidArgumentCount;
    e.callable = desc.name;
    e.path = "binding/args/count";
    e.expected = std::to_string(want);
    e.actual = std::to_string(args.size());
    e.message = fmt::format("callable {} expects {} args, got {}", Quote(desc.name), want, args.size());
    return Fail(e.ToError());
  }
  for (std::size_t i = 0; i < want; ++i) {
    const schema::ParameterDesc& param = desc.parameters[i];
    if (args[i].IsNil()) {
      ContractError e;
      e.code = kCodeNilArgument;
      e.callable = desc.name;
      e.path = "binding/args/nil";
      e.message = fmt::format("callable {} arg {} cannot be nil", Quote(desc.name), Quote(param.name));
      return Fail(e.ToError());
    }
    if (auto st = ValidateValueAgainstType(args[i], param.type); !st) {
      ContractError e;
      e.code = st.error().As<schema::MediaInlineTooLargeError>() != nullptr ? kCodeMediaInlineTooLarge
                                                                            : kCodeInvalidArgumentType;
      e.callable = desc.name;
      e.path = "binding/args/type";
      e.message = fmt::format("callable {} arg {} invalid: {}", Quote(desc.name), Quote(param.name), st.error().Text());
      e.expected = TypeDescName(param.type);
      e.actual = std::string(args[i].TypeName());
      e.cause = st.error();
      return Fail(e.ToError());
    }
  }
  return {};
}

base::Status ValidateInvocationPayload(const std::optional<TypeDesc>& result_type, const schema::Any& payload) {
  if (!result_type) {
    if (payload.IsNil()) return {};
    return Fail(std::string(kVoidResultCarriesPayload));
  }
  if (payload.IsNil()) {
    const std::string_view kind = result_type->kind;
    const std::string_view name = result_type->name;
    if (kind == schema::kKindMap || kind == schema::kKindArray || kind == schema::kKindClass ||
        kind == schema::kKindMedia || kind == schema::kKindStruct ||
        (kind == schema::kKindScalar &&
         (name.empty() || name == schema::kScalarAny || name == schema::kScalarObject))) {
      return {};
    }
    return Fail(std::string(kNonVoidResultNeedsPayload));
  }
  return ValidateValueAgainstType(payload, *result_type);
}

base::Result<InvocationOutcome> NewInvocationOutcome(schema::Any payload, InvocationResultDesc result) {
  if (result.kind == kResultError) {
    if (!payload.IsNil()) return Fail(std::string(kErrorResultCarriesPayload));
    return InvocationOutcome{std::move(result), std::nullopt};
  }
  if (auto st = ValidateInvocationPayload(result.value, payload); !st) return Fail(st.error());
  InvocationOutcome out{std::move(result), std::nullopt};
  if (!payload.IsNil()) {
    const NativeType* t = payload.Type();
    std::string kind(IsScalarCarried(t) ? kCarrierScalar : IsListCarried(t) ? kCarrierList : kCarrierObject);
    out.payload = ValueCarrier{std::move(kind), std::move(payload)};
  }
  return out;
}

}  // namespace zarvo::invoke
