// Schema descriptors: the plain records that describe every value crossing an
// actor boundary (TypeDesc), objects and their fields, callables with their
// streaming protocols, methods, interfaces, enums and the schema manifest
// exported to clients; the 64-bit type-id numbering behind DescribeType; the
// deep-copy operations and the validation of callable descriptors.
//
// Descriptors are values: copying one copies everything it holds, nested
// descriptors included (they sit in Box, a nullable owning reference with
// value semantics). Every record is also described as a native record, so the
// value codecs read and write it like any message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::schema {

// ---------------------------------------------------------------------------
// Type ids

using TypeID = std::uint64_t;

// Fixed scalar ids of the schema component.
inline constexpr TypeID kTypeIDInvalid = 0;
inline constexpr TypeID kTypeIDVoid = 1;
inline constexpr TypeID kTypeIDBool = 2;
inline constexpr TypeID kTypeIDByte = 3;
inline constexpr TypeID kTypeIDShort = 4;
inline constexpr TypeID kTypeIDUShort = 5;
inline constexpr TypeID kTypeIDInt = 6;
inline constexpr TypeID kTypeIDUInt = 7;
inline constexpr TypeID kTypeIDLong = 8;
inline constexpr TypeID kTypeIDULong = 9;
inline constexpr TypeID kTypeIDFloat = 10;
inline constexpr TypeID kTypeIDDouble = 11;
inline constexpr TypeID kTypeIDString = 12;
inline constexpr TypeID kTypeIDBytes = 13;
inline constexpr TypeID kTypeIDObject = 14;
inline constexpr TypeID kTypeIDAny = 15;

// Composite ids carry a tag in bits 60 to 63.
inline constexpr TypeID kTypeTagArray = 1;
inline constexpr TypeID kTypeTagMap = 2;
inline constexpr TypeID kTypeTagStruct = 3;
inline constexpr TypeID kTypeTagClass = 4;
inline constexpr TypeID kTypeTagEnum = 5;

constexpr TypeID TypeIDTag(TypeID id) { return id >> 60; }
// An array of `element`: its tag in bits 56 to 59, its low 56 bits below.
constexpr TypeID ArrayTypeID(TypeID element) {
  return (kTypeTagArray << 60) | ((element >> 60) << 56) | (element & ((TypeID{1} << 56) - 1));
}
// A map: key id in bits 30 to 59, value id in bits 0 to 29.
constexpr TypeID MapTypeID(TypeID key, TypeID value) {
  constexpr TypeID kMask30 = (TypeID{1} << 30) - 1;
  return (kTypeTagMap << 60) | ((key & kMask30) << 30) | (value & kMask30);
}
constexpr TypeID StructTypeID(std::uint64_t n) { return (kTypeTagStruct << 60) | (n & ((TypeID{1} << 60) - 1)); }
constexpr TypeID ClassTypeID(std::uint64_t n) { return (kTypeTagClass << 60) | (n & ((TypeID{1} << 60) - 1)); }
constexpr TypeID EnumTypeID(std::uint64_t n) { return (kTypeTagEnum << 60) | (n & ((TypeID{1} << 60) - 1)); }

// ---------------------------------------------------------------------------
// Kind, scalar-name and mode texts

// What sort of type a TypeDesc describes.
using TypeKind = std::string;
inline constexpr std::string_view kKindInvalid = "invalid";
inline constexpr std::string_view kKindVoid = "void";
inline constexpr std::string_view kKindScalar = "scalar";
inline constexpr std::string_view kKindArray = "array";
inline constexpr std::string_view kKindMap = "map";
inline constexpr std::string_view kKindStruct = "struct";
inline constexpr std::string_view kKindClass = "class";
inline constexpr std::string_view kKindEnum = "enum";
inline constexpr std::string_view kKindMedia = "media";

// Names of the scalar types (TypeDesc::name of kind "scalar").
inline constexpr std::string_view kScalarBool = "bool";
inline constexpr std::string_view kScalarByte = "byte";
inline constexpr std::string_view kScalarShort = "short";
inline constexpr std::string_view kScalarUShort = "ushort";
inline constexpr std::string_view kScalarInt = "int";
inline constexpr std::string_view kScalarUInt = "uint";
inline constexpr std::string_view kScalarLong = "long";
inline constexpr std::string_view kScalarULong = "ulong";
inline constexpr std::string_view kScalarFloat = "float";
inline constexpr std::string_view kScalarDouble = "double";
inline constexpr std::string_view kScalarString = "string";
inline constexpr std::string_view kScalarBytes = "bytes";
inline constexpr std::string_view kScalarObject = "object";
inline constexpr std::string_view kScalarAny = "any";

// How a callable answers; an empty mode means unary.
using CallableMode = std::string;
inline constexpr std::string_view kModeUnary = "unary";
inline constexpr std::string_view kModeStreaming = "streaming";

// ---------------------------------------------------------------------------
// Records (JSON keys in brackets; "omitted" members are left out of the JSON
// object when empty, zero, false or absent)

struct TypeDesc {
  TypeKind kind;               // ["kind"], always written
  std::string name;            // ["name", omitted]: scalar name or the kind word
  TypeID type_id = 0;          // ["typeId", omitted]
  Box<TypeDesc> element;       // ["element", omitted]: element type of an "array"
  Box<TypeDesc> key;           // ["key", omitted]: key type of a "map"
  Box<TypeDesc> value;         // ["value", omitted]: value type of a "map"
  std::string class_name;      // ["className", omitted]: record or class name
  std::uint64_t class_id = 0;  // ["classId", omitted]: low 53 bits of a class id

  // Readable rendering: "map<string, bool>", "array<int>", a class name ...
  std::string String() const;

  friend bool operator==(const TypeDesc&, const TypeDesc&) = default;
};

struct FieldDesc {
  std::string name;         // ["name"]
  TypeDesc type;            // ["type"]
  std::string description;  // ["description", omitted]
  bool is_private = false;  // ["private", omitted]
  bool optional = false;    // ["optional", omitted]

  friend bool operator==(const FieldDesc&, const FieldDesc&) = default;
};

struct ParameterDesc {
  std::string name;  // ["name"]
  TypeDesc type;     // ["type"]

  friend bool operator==(const ParameterDesc&, const ParameterDesc&) = default;
};

struct MethodDesc {
  std::string name;                       // ["name"]
  std::vector<ParameterDesc> parameters;  // ["parameters"]
  std::vector<TypeDesc> returns;          // ["returns"]
  bool is_open = false;                   // ["isOpen", omitted]
  bool is_override = false;               // ["isOverride", omitted]
  bool is_private = false;                // ["private", omitted]

  friend bool operator==(const MethodDesc&, const MethodDesc&) = default;
};

// A record, class or component type.
struct ObjectDesc {
  TypeKind kind;                        // ["kind"]
  std::string name;                     // ["name"]
  std::vector<FieldDesc> fields;        // ["fields"], always written
  std::string parent;                   // ["parent", omitted]: parent class name
  bool is_open = false;                 // ["isOpen", omitted]: the class may be extended
  std::vector<std::string> implements;  // ["implements", omitted]: interface names
  std::vector<MethodDesc> methods;      // ["methods", omitted]
  std::uint64_t schema_id = 0;          // ["schemaId", omitted]
  bool is_component = false;            // ["isComponent", omitted]: a component state record

  friend bool operator==(const ObjectDesc&, const ObjectDesc&) = default;
};

struct InterfaceDesc {
  std::string name;                 // ["name"]
  std::vector<MethodDesc> methods;  // ["methods"]

  friend bool operator==(const InterfaceDesc&, const InterfaceDesc&) = default;
};

struct EnumMemberDesc {
  std::string name;        // ["name"]
  std::int64_t value = 0;  // ["value"]

  friend bool operator==(const EnumMemberDesc&, const EnumMemberDesc&) = default;
};

struct EnumDesc {
  std::string name;                     // ["name"]
  std::vector<EnumMemberDesc> members;  // ["members"]

  friend bool operator==(const EnumDesc&, const EnumDesc&) = default;
};

// A stream of start, delta and end messages: start and delta travel as
// chunks (they need `next`), the end message as the final value (it needs
// `final`).
struct MessageStreamingDesc {
  Box<TypeDesc> start;  // ["start", omitted]
  Box<TypeDesc> delta;  // ["delta", omitted]
  Box<TypeDesc> end;    // ["end", omitted]

  friend bool operator==(const MessageStreamingDesc&, const MessageStreamingDesc&) = default;
};

struct StreamingCallableDesc {
  Box<TypeDesc> next;                 // ["next", omitted]: each streamed chunk
  Box<TypeDesc> final;                // ["final", omitted]: the final value
  Box<MessageStreamingDesc> message;  // ["message", omitted]

  friend bool operator==(const StreamingCallableDesc&, const StreamingCallableDesc&) = default;
};

struct CallableDesc {
  std::string name;                       // ["name"]
  std::vector<ParameterDesc> parameters;  // ["parameters"]
  std::vector<TypeDesc> returns;          // ["returns"]: the unary results
  bool has_error = false;                 // ["hasError"], always written
  CallableMode mode;                      // ["mode"]
  Box<StreamingCallableDesc> streaming;   // ["streaming", omitted]

  friend bool operator==(const CallableDesc&, const CallableDesc&) = default;
};

struct ManifestSchema {
  std::string ns;               // ["namespace"]
  std::uint64_t schema_id = 0;  // ["schemaId"]
  std::string name;             // ["name"]
  std::string visibility;       // ["visibility"]
  ObjectDesc object;            // ["object"]

  friend bool operator==(const ManifestSchema&, const ManifestSchema&) = default;
};

struct ManifestCallable {
  std::string ns;                     // ["namespace"]
  std::string name;                   // ["name"]
  std::string actor_type;             // ["actorType", omitted]
  std::string description;            // ["description", omitted]
  std::string visibility;             // ["visibility"]
  std::string mode;                   // ["mode"]
  std::string effect;                 // ["effect", omitted]
  std::string service;                // ["service", omitted]
  std::string tool_name;              // ["toolName", omitted]
  std::uint64_t req_schema_id = 0;    // ["reqSchemaId"]
  std::uint64_t chunk_schema_id = 0;  // ["chunkSchemaId", omitted]
  std::uint64_t final_schema_id = 0;  // ["finalSchemaId"]
  TypeDesc req;                       // ["req"]
  Box<TypeDesc> chunk;                // ["chunk", omitted]
  TypeDesc final;                     // ["final"]
  std::string final_desc;             // ["finalDesc", omitted]
  std::string chunk_desc;             // ["chunkDesc", omitted]

  friend bool operator==(const ManifestCallable&, const ManifestCallable&) = default;
};

// The schema manifest sent to clients and imported by schema sets.
struct Manifest {
  std::vector<ManifestSchema> schemas;      // ["schemas"]
  std::vector<ManifestCallable> callables;  // ["callables"]

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// ---------------------------------------------------------------------------
// Operations

// The descriptor a type id stands for. Scalars 0 to 15 come from the fixed
// table; arrays and maps are rebuilt recursively; struct, class and enum ids
// keep the whole id. Fails with "unsupported type id: %d".
base::Result<TypeDesc> DescribeType(TypeID id);

// Independent copies. CloneObjectDesc keeps every field of the object,
// including each field's description and optional flag, the schema id and
// the component flag. CloneCallableDesc turns an empty mode into "unary";
// given a temporary it takes the value over instead of copying it.
TypeDesc CloneTypeDesc(const TypeDesc& t);
Box<MessageStreamingDesc> CloneMessageStreamingDesc(const Box<MessageStreamingDesc>& m);
CallableDesc CloneCallableDesc(const CallableDesc& c);
CallableDesc CloneCallableDesc(CallableDesc&& c);
MethodDesc CloneMethodDesc(const MethodDesc& m);
InterfaceDesc CloneInterfaceDesc(const InterfaceDesc& i);
ObjectDesc CloneObjectDesc(const ObjectDesc& o);

// Absent is valid; present, it must define a start, delta or end type.
base::Status ValidateMessageStreamingDesc(const Box<MessageStreamingDesc>& m);
// Checks name, mode and the streaming protocol against each other.
base::Status ValidateCallableDesc(const CallableDesc& c);
// A validated streaming callable with the given chunk and final types.
base::Result<CallableDesc> NewStreamingCallableDesc(std::string_view name, const std::vector<ParameterDesc>& params,
                                                    const Box<TypeDesc>& next, const Box<TypeDesc>& final,
                                                    bool has_error);

// Fixed errors, recognised with err.Is(...) (also through the wrapping of
// "streaming callable %q has invalid message protocol: %w").
extern const base::Error& kErrMessageProtocolEmpty;  // a message protocol with no type at all
extern const base::Error& kErrCallableNameEmpty;     // a callable without a name

// ---------------------------------------------------------------------------
// JSON form

template <class T>
concept DescriptorRecord = std::same_as<T, TypeDesc> || std::same_as<T, FieldDesc> || std::same_as<T, ParameterDesc> ||
    std::same_as<T, MethodDesc> || std::same_as<T, ObjectDesc> || std::same_as<T, InterfaceDesc> ||
    std::same_as<T, EnumMemberDesc> || std::same_as<T, EnumDesc> || std::same_as<T, MessageStreamingDesc> ||
    std::same_as<T, StreamingCallableDesc> || std::same_as<T, CallableDesc> || std::same_as<T, ManifestSchema> ||
    std::same_as<T, ManifestCallable> || std::same_as<T, Manifest>;

namespace detail {
std::string DescriptorJSON(const NativeType* t, const void* value);
base::Status ParseDescriptorJSON(const NativeType* t, void* out, std::string_view json);
}  // namespace detail

// Compact JSON with the members in the order and under the keys above, empty
// optional members left out, lists always written as arrays.
template <DescriptorRecord T>
std::string DescriptorToJSON(const T& d) {
  return detail::DescriptorJSON(TypeOf<T>(), &d);
}

// Reads a descriptor from JSON: members matched by exact key, unknown members
// ignored, null leaving a member empty.
template <DescriptorRecord T>
base::Result<T> DescriptorFromJSON(std::string_view json) {
  T out;
  if (auto st = detail::ParseDescriptorJSON(TypeOf<T>(), &out, json); !st) return base::Fail(st.error());
  return out;
}

// ---------------------------------------------------------------------------
// Native descriptions of the records, for the value codecs (defined once,
// in descriptors.cpp: this header is included almost everywhere)

ZARVO_RECORD_DECLARE(TypeDesc);
ZARVO_RECORD_DECLARE(FieldDesc);
ZARVO_RECORD_DECLARE(ParameterDesc);
ZARVO_RECORD_DECLARE(MethodDesc);
ZARVO_RECORD_DECLARE(ObjectDesc);
ZARVO_RECORD_DECLARE(InterfaceDesc);
ZARVO_RECORD_DECLARE(EnumMemberDesc);
ZARVO_RECORD_DECLARE(EnumDesc);
ZARVO_RECORD_DECLARE(MessageStreamingDesc);
ZARVO_RECORD_DECLARE(StreamingCallableDesc);
ZARVO_RECORD_DECLARE(CallableDesc);
ZARVO_RECORD_DECLARE(ManifestSchema);
ZARVO_RECORD_DECLARE(ManifestCallable);
ZARVO_RECORD_DECLARE(Manifest);

}  // namespace zarvo::schema
