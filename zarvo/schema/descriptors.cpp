/*
 * Holds the descriptor side of the schema: decoding numeric type ids into TypeDesc trees, printing
 * them, checking callables, and converting descriptors to and from JSON. The JSON code has no
 * knowledge of single descriptors; it walks NativeType descriptions, which the record definitions
 * at the end supply. Those definitions therefore fix the JSON keys, their order in the output and
 * which empty fields are dropped. Decoding, writing and reading are all recursive, and in decoding
 * and reading the first error ends the walk.
 */
#include "zarvo/schema/descriptors.h"

#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "zarvo/base/text.h"

namespace zarvo::schema {

// Shared error objects that are never freed, so a caller can hold the references for the whole
// life of the process.
const base::Error& kErrMessageProtocolEmpty =
    *new base::Error("message streaming protocol must define start, delta, or end schema");
const base::Error& kErrCallableNameEmpty = *new base::Error("callable name cannot be empty");

namespace {

// The position of a row is its type id, so inserting or moving rows changes what existing ids
// decode to. Id 2 is the boolean scalar and id 12 the string scalar.
struct ScalarRow {
  std::string_view kind;
  std::string_view name;
};

// Rows 0 to 15 of the type-id numbering.
constexpr std::array<ScalarRow, 16> kScalarRows = {{
    {kKindInvalid, kKindInvalid},
    {kKindVoid, kKindVoid},
    {kKindScalar, kScalarBool},
    {kKindScalar, kScalarByte},
    {kKindScalar, kScalarShort},
    {kKindScalar, kScalarUShort},
    {kKindScalar, kScalarInt},
    {kKindScalar, kScalarUInt},
    {kKindScalar, kScalarLong},
    {kKindScalar, kScalarULong},
    {kKindScalar, kScalarFloat},
    {kKindScalar, kScalarDouble},
    {kKindScalar, kScalarString},
    {kKindScalar, kScalarBytes},
    {kKindScalar, kScalarObject},
    {kKindScalar, kScalarAny},
}};

// Masks for the packed ids: the low 56 bits are an array element's payload, the low 53 bits a
// class id, and 30 bits hold one half of a map.
constexpr TypeID kLow56 = (TypeID{1} << 56) - 1;
constexpr TypeID kLow53 = (TypeID{1} << 53) - 1;
constexpr TypeID kMask30 = (TypeID{1} << 30) - 1;

TypeDesc KindOnly(std::string_view kind, TypeID id) {
  TypeDesc d;
  d.kind = kind;
  d.name = kind;
  d.type_id = id;
  return d;
}

}  // namespace

// Ids below 16 index the scalar table directly; larger ones are taken apart by tag, and their
// parts are decoded by calling this function again. Each node keeps in type_id the id it was
// decoded from.
base::Result<TypeDesc> DescribeType(TypeID id) {
  if (id < kScalarRows.size()) {
    TypeDesc d;
    d.kind = kScalarRows[id].kind;
    d.name = kScalarRows[id].name;
    d.type_id = id;
    return d;
  }
  switch (TypeIDTag(id)) {
    case kTypeTagArray: {
      // Rebuilds the element's own id: its tag is stored in bits 56 to 59 and moves up to bits 60
      // to 63, while the low 56 bits stay in place. With a stored tag of 0 and a payload of 12,
      // the element id is 12, a string.
      const TypeID element_id = (((id >> 56) & 0xF) << 60) | (id & kLow56);
      auto element = DescribeType(element_id);
      if (!element) return base::Fail(element.error());
      TypeDesc d = KindOnly(kKindArray, id);
      d.element = std::move(*element);
      return d;
    }
    case kTypeTagMap: {
      // The key sits in bits 30 to 59 and the value in bits 0 to 29. For a string key and an int
      // value the payload is (12 << 30) | 6: shifting and masking gives 12, masking alone gives 6.
      // Neither half can hold an id of 2^30 or more.
      auto key = DescribeType((id >> 30) & kMask30);
      if (!key) return base::Fail(key.error());
      auto value = DescribeType(id & kMask30);
      if (!value) return base::Fail(value.error());
      TypeDesc d = KindOnly(kKindMap, id);
      d.key = std::move(*key);
      d.value = std::move(*value);
      return d;
    }
    // The id brings no class name along, so a struct decoded from an id prints under its kind
    // name.
    case kTypeTagStruct: return KindOnly(kKindStruct, id);
    case kTypeTagClass: {
      TypeDesc d = KindOnly(kKindClass, id);
      d.class_id = id & kLow53;
      return d;
    }
    case kTypeTagEnum: return KindOnly(kKindEnum, id);
    // Nested ids end here too, so an array of something undecodable fails with the element's id in
    // the message, not the array's.
    default: return base::Fail(base::Errorf("unsupported type id: {}", id));
  }
}

std::string TypeDesc::String() const {
  if (kind == kKindMap) {
    // A half-filled map prints as the bare kind instead of dereferencing an empty key or value.
    if (!key || !value) return std::string(kKindMap);
    return "map<" + key->String() + ", " + value->String() + ">";
  }
  if (kind == kKindArray) {
    if (!element) return std::string(kKindArray);
    return "array<" + element->String() + ">";
  }
  if (kind == kKindScalar) return name.empty() ? std::string(kScalarAny) : name;
  if (kind == kKindStruct) {
    // A class name that merely repeats the kind says nothing about the type, so it is passed over
    // in favour of name.
    if (!class_name.empty() && class_name != kKindStruct) return class_name;
    return name.empty() ? std::string(kKindStruct) : name;
  }
  if (kind == kKindClass) {
    if (!class_name.empty()) return class_name;
    return name.empty() ? std::string(kKindClass) : name;
  }
  if (kind == kKindEnum) return name.empty() ? std::string(kKindEnum) : name;
  if (kind == kKindVoid) return std::string(kKindVoid);
  if (kind == kKindMedia) return std::string(kKindMedia);
  // Kinds without a rule of their own print their name, and "unknown" appears only when that is
  // empty.
  return name.empty() ? std::string("unknown") : name;
}

// Descriptors hold their nested descriptors by value (Box copies deeply), so
// a plain copy is already independent of its source.
TypeDesc CloneTypeDesc(const TypeDesc& t) { return t; }

Box<MessageStreamingDesc> CloneMessageStreamingDesc(const Box<MessageStreamingDesc>& m) { return m; }

MethodDesc CloneMethodDesc(const MethodDesc& m) { return m; }

InterfaceDesc CloneInterfaceDesc(const InterfaceDesc& i) { return i; }

// The explicit copy is what selects the rvalue overload. Passing c itself would pick this overload
// again and recurse without end.
CallableDesc CloneCallableDesc(const CallableDesc& c) { return CloneCallableDesc(CallableDesc(c)); }

// Unlike the other clones this one changes the value: an empty mode becomes unary, the same
// reading that ValidateCallableDesc gives it.
CallableDesc CloneCallableDesc(CallableDesc&& c) {
  CallableDesc out = std::move(c);
  if (out.mode.empty()) out.mode = kModeUnary;
  return out;
}

ObjectDesc CloneObjectDesc(const ObjectDesc& o) { return o; }

base::Status ValidateMessageStreamingDesc(const Box<MessageStreamingDesc>& m) {
  // An absent protocol is valid; only one that is present but has none of its three schemas is
  // refused.
  if (!m) return {};
  if (!m->start && !m->delta && !m->end) return base::Fail(kErrMessageProtocolEmpty);
  return {};
}

// Rules run from general to specific and the first one broken is reported. A unary callable only
// has to leave streaming unset. A streaming one has to leave returns empty and define next, final
// or both, and a message protocol on it must match those.
base::Status ValidateCallableDesc(const CallableDesc& c) {
  if (c.name.empty()) return base::Fail(kErrCallableNameEmpty);
  const std::string_view mode = c.mode.empty() ? kModeUnary : std::string_view(c.mode);
  const std::string quoted = base::Quote(c.name);
  if (mode == kModeUnary) {
    if (c.streaming) return base::Fail(base::Errorf("unary callable {} cannot define streaming protocol", quoted));
    return {};
  }
  // c.mode cannot be empty here, since an empty mode was read as unary above; the message
  // therefore shows the offending text.
  if (mode != kModeStreaming) return base::Fail(base::Errorf("unsupported callable mode {}", base::Quote(c.mode)));

  if (!c.returns.empty()) return base::Fail(base::Errorf("streaming callable {} cannot define unary returns", quoted));
  if (!c.streaming) return base::Fail(base::Errorf("streaming callable {} must define streaming protocol", quoted));
  const StreamingCallableDesc& s = *c.streaming;
  if (!s.next && !s.final) {
    return base::Fail(base::Errorf("streaming callable {} must define next or final schema", quoted));
  }
  // Wrapping adds the callable's name to the message, as the inner check does not know which
  // callable it is looking at.
  if (auto st = ValidateMessageStreamingDesc(s.message); !st) {
    return base::Fail(
        base::Wrapf(st.error(), "streaming callable {} has invalid message protocol: {}", quoted, st.error()));
  }
  if (!s.message) return {};
  // Start and delta belong with next, end with final. A message that defines only end therefore
  // fails on a callable that has next but no final.
  if ((s.message->start || s.message->delta) && !s.next) {
    return base::Fail(base::Errorf("streaming callable {} message start/delta requires next schema", quoted));
  }
  if (s.message->end && !s.final) {
    return base::Fail(base::Errorf("streaming callable {} message end requires final schema", quoted));
  }
  return {};
}

// Builds the descriptor first and then has ValidateCallableDesc judge it, so an empty name, or
// next and final both empty, comes back as an error. No message protocol is set; a caller that
// adds one has to validate again.
base::Result<CallableDesc> NewStreamingCallableDesc(std::string_view name, const std::vector<ParameterDesc>& params,
                                                    const Box<TypeDesc>& next, const Box<TypeDesc>& final,
                                                    bool has_error) {
  CallableDesc c;
  c.name = name;
  c.parameters = params;
  c.has_error = has_error;
  c.mode = kModeStreaming;
  // s refers to the object inside c, so the assignments below fill c directly.
  StreamingCallableDesc& s = c.streaming.emplace();
  s.next = next;
  s.final = final;
  if (auto st = ValidateCallableDesc(c); !st) return base::Fail(st.error());
  return c;
}

// ---------------------------------------------------------------------------
// JSON form, walked through the native descriptions of the records. Only the
// kinds the descriptor records use are handled.

namespace detail {
namespace {

void AppendJSONString(std::string& out, std::string_view s) { base::AppendJSONQuoted(out, s); }

// v must point to a live object of exactly the type t describes, because the casts go by the kind
// alone and check nothing.
void WriteValue(std::string& out, const NativeType* t, const void* v) {
  switch (t->kind) {
    case Kind::kString: AppendJSONString(out, *static_cast<const std::string*>(v)); return;
    case Kind::kBool: out += *static_cast<const bool*>(v) ? "true" : "false"; return;
    case Kind::kUint64: out += fmt::format("{}", *static_cast<const std::uint64_t*>(v)); return;
    case Kind::kInt64: out += fmt::format("{}", *static_cast<const std::int64_t*>(v)); return;
    case Kind::kPointer:
      // A reference adds no level of its own to the JSON: it is written as null or as the value it
      // leads to.
      if (t->ref.is_null(v)) {
        out += "null";
      } else {
        WriteValue(out, t->elem, t->ref.get(v));
      }
      return;
    case Kind::kList: {
      out += '[';
      const std::size_t n = t->ListSize(v);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        WriteValue(out, t->elem, t->ListAt(v, i));
      }
      out += ']';
      return;
    }
    case Kind::kRecord: {
      out += '{';
      // Tracks whether a comma is due. The field index cannot tell, because skipped and empty
      // fields leave gaps.
      bool first = true;
      for (const NativeField& f : t->Fields()) {
        if (!f.exported || f.json_skip) continue;
        const void* fv = f.In(v);
        // Only fields tagged omitempty vanish when empty; an empty list without that option is
        // written as [].
        if (f.omitempty && IsEmptyValue(f.type, fv)) continue;
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, f.json_name);
        out += ':';
        WriteValue(out, f.type, fv);
      }
      out += '}';
      return;
    }
    // A programming error, not bad input: a record gained a field whose kind has no case here.
    // ReadValue needs a matching case.
    default: throw std::logic_error("zarvo/schema: descriptor JSON cannot write " + t->written_name);
  }
}

base::Error JSONError(std::string_view path, std::string_view want) {
  // The top-level value has an empty path, which is shown as "/".
  return base::Errorf("zarvo/schema: invalid descriptor JSON at {}: expected {}", path.empty() ? "/" : path, want);
}

// Fills an existing object in place. path records the keys and indexes passed so far and is used
// only in error messages, as in "/fields/0/type".
base::Status ReadValue(const boost::json::value& j, const NativeType* t, void* v, const std::string& path) {
  // Handled ahead of the kinds, so null is accepted for any field and resets it, even one that is
  // always written.
  if (j.is_null()) {
    t->ops.reset(v);
    return {};
  }
  switch (t->kind) {
    case Kind::kString:
      if (!j.is_string()) return base::Fail(JSONError(path, "string"));
      static_cast<std::string*>(v)->assign(j.get_string().data(), j.get_string().size());
      return {};
    case Kind::kBool:
      if (!j.is_bool()) return base::Fail(JSONError(path, "boolean"));
      *static_cast<bool*>(v) = j.get_bool();
      return {};
    case Kind::kUint64:
      // The parser stores an integer as int64 when it fits and as uint64 only above that range, so
      // 5 arrives as int64 and 18446744073709551615 as uint64. Negative numbers are refused, and
      // so is 1.0, which is parsed as a double.
      if (j.is_uint64()) {
        *static_cast<std::uint64_t*>(v) = j.get_uint64();
      } else if (j.is_int64() && j.get_int64() >= 0) {
        *static_cast<std::uint64_t*>(v) = static_cast<std::uint64_t>(j.get_int64());
      } else {
        return base::Fail(JSONError(path, "unsigned integer"));
      }
      return {};
    case Kind::kInt64:
      // A number above 9223372036854775807 is refused instead of wrapping to a negative one.
      if (j.is_int64()) {
        *static_cast<std::int64_t*>(v) = j.get_int64();
      } else if (j.is_uint64() && j.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        *static_cast<std::int64_t*>(v) = static_cast<std::int64_t>(j.get_uint64());
      } else {
        return base::Fail(JSONError(path, "integer"));
      }
      return {};
    // Null was dealt with above, so there is a value to read and the target is created for it. The
    // path stays the same, as the reference is invisible in the JSON.
    case Kind::kPointer: return ReadValue(j, t->elem, t->ref.make(v), path);
    case Kind::kList: {
      if (!j.is_array()) return base::Fail(JSONError(path, "array"));
      const boost::json::array& a = j.get_array();
      // Sized before reading, because each element is then read into its own slot through ListAt.
      t->list.resize(v, a.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        // Stops at the first bad element; the elements read before it stay filled in.
        if (auto st = ReadValue(a[i], t->elem, t->ListAt(v, i), fmt::format("{}/{}", path, i)); !st) return st;
      }
      return {};
    }
    case Kind::kRecord: {
      if (!j.is_object()) return base::Fail(JSONError(path, "object"));
      const boost::json::object& o = j.get_object();
      for (const NativeField& f : t->Fields()) {
        if (!f.exported || f.json_skip) continue;
        auto it = o.find(f.json_name);
        // A missing key leaves the field as it was, so reading into an object that already holds
        // data merges with it. Keys that match no field are ignored.
        if (it == o.end()) continue;
        if (auto st = ReadValue(it->value(), f.type, f.In(v), path + "/" + f.json_name); !st) return st;
      }
      return {};
    }
    default: throw std::logic_error("zarvo/schema: descriptor JSON cannot read " + t->written_name);
  }
}

}  // namespace

// t has to be the description of value's actual type, since the pointer itself carries no type.
std::string DescriptorJSON(const NativeType* t, const void* value) {
  std::string out;
  WriteValue(out, t, value);
  return out;
}

base::Status ParseDescriptorJSON(const NativeType* t, void* out, std::string_view json) {
  boost::system::error_code ec;
  // Passing the error code makes syntax errors come back through ec instead of as exceptions. The
  // text is parsed completely before out is touched, so a syntax error leaves out unchanged, while
  // a wrong type found later by ReadValue can leave it partly filled.
  const boost::json::value j = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec) return base::Fail(base::Errorf("zarvo/schema: invalid descriptor JSON: {}", ec.message()));
  return ReadValue(j, t, out, "");
}

}  // namespace detail

// The native descriptions declared in the header.
ZARVO_RECORD_DEFINE(TypeDesc, "schema", ZARVO_FIELD(kind, "Kind", R"(json:"kind")"),
                    ZARVO_FIELD(name, "Name", R"(json:"name,omitempty")"),
                    ZARVO_FIELD(type_id, "TypeID", R"(json:"typeId,omitempty")"),
                    ZARVO_FIELD(element, "Element", R"(json:"element,omitempty")"),
                    ZARVO_FIELD(key, "Key", R"(json:"key,omitempty")"),
                    ZARVO_FIELD(value, "Value", R"(json:"value,omitempty")"),
                    ZARVO_FIELD(class_name, "ClassName", R"(json:"className,omitempty")"),
                    ZARVO_FIELD(class_id, "ClassID", R"(json:"classId,omitempty")"));
// The type is written for each field, whereas the description and the two flags appear only when
// set.
ZARVO_RECORD_DEFINE(FieldDesc, "schema", ZARVO_FIELD(name, "Name", R"(json:"name")"),
                    ZARVO_FIELD(type, "Type", R"(json:"type")"),
                    ZARVO_FIELD(description, "Description", R"(json:"description,omitempty")"),
                    ZARVO_FIELD(is_private, "Private", R"(json:"private,omitempty")"),
                    ZARVO_FIELD(optional, "Optional", R"(json:"optional,omitempty")"));
ZARVO_RECORD_DEFINE(ParameterDesc, "schema", ZARVO_FIELD(name, "Name", R"(json:"name")"),
                    ZARVO_FIELD(type, "Type", R"(json:"type")"));
// Parameters and returns have no omitempty, so both keys are present even for a method that has
// neither.
ZARVO_RECORD_DEFINE(MethodDesc, "schema", ZARVO_FIELD(name, "Name", R"(json:"name")"),
                    ZARVO_FIELD(parameters, "Parameters", R"(json:"parameters")"),
                    ZARVO_FIELD(returns, "Returns", R"(json:"returns")"),
                    ZARVO_FIELD(is_open, "IsOpen", R"(json:"isOpen,omitempty")"),
                    ZARVO_FIELD(is_override, "IsOverride", R"(json:"isOverride,omitempty")"),
                    ZARVO_FIELD(is_private, "Private", R"(json:"private,omitempty")"));
// Name, kind and fields form the fixed part. The rest is dropped when empty, so a plain struct
// shows only these three keys.
ZARVO_RECORD_DEFINE(ObjectDesc, "schema", ZARVO_FIELD(kind, "Kind", R"(json:"kind")"),
                    ZARVO_FIELD(name, "Name", R"(json:"name")"), ZARVO_FIELD(fields, "Fields", R"(json:"fields")"),
                    ZARVO_FIELD(parent, "Parent", R"(json:"parent,omitempty")"),
                    ZARVO_FIELD(is_open, "IsOpen", R"(json:"isOpen,omitempty")"),
                    ZARVO_FIELD(implements, "Implements", R"(json:"implements,omitempty")"),
                    ZARVO_FIELD(methods, "Methods", R"(json:"methods,omitempty")"),
                    ZARVO_FIELD(schema_id, "SchemaID", R"(json:"schemaId,omitempty")"),
                    ZARVO_FIELD(is_component, "IsComponent", R"(json:"isComponent,omitempty")"));
ZARVO_RECORD_DEFINE(InterfaceDesc, "schema", ZARVO_FIELD(name, "Name", R"(json:"name")"),
                    ZARVO_FIELD(methods, "Methods", R"(json:"methods")"));
// The value has no omitempty, so it is written whatever it is; a dropped value could not be told
// apart from one left out by mistake.
ZARVO_RECORD_DEFINE(EnumMemberDesc, "schema", ZARVO_FIELD(name, "Name", R"(json:"name")"),
                    ZARVO_FIELD(value, "Value", R"(json:"value")"));
ZARVO_RECORD_DEFINE(EnumDesc, "schema", ZARVO_FIELD(name, "Name", R"(json:"name")"),
                    ZARVO_FIELD(members, "Members", R"(json:"members")"));
// An empty object in JSON reads back as a protocol that is present but defines nothing, which
// ValidateMessageStreamingDesc refuses.
ZARVO_RECORD_DEFINE(MessageStreamingDesc, "schema", ZARVO_FIELD(start, "Start", R"(json:"start,omitempty")"),
                    ZARVO_FIELD(delta, "Delta", R"(json:"delta,omitempty")"),
                    ZARVO_FIELD(end, "End", R"(json:"end,omitempty")"));
ZARVO_RECORD_DEFINE(StreamingCallableDesc, "schema", ZARVO_FIELD(next, "Next", R"(json:"next,omitempty")"),
                    ZARVO_FIELD(final, "Final", R"(json:"final,omitempty")"),
                    ZARVO_FIELD(message, "Message", R"(json:"message,omitempty")"));
// hasError and mode are written even when false or empty, so an unset mode goes out as an empty
// string unless CloneCallableDesc has filled it in.
ZARVO_RECORD_DEFINE(CallableDesc, "schema", ZARVO_FIELD(name, "Name", R"(json:"name")"),
                    ZARVO_FIELD(parameters, "Parameters", R"(json:"parameters")"),
                    ZARVO_FIELD(returns, "Returns", R"(json:"returns")"),
                    ZARVO_FIELD(has_error, "HasError", R"(json:"hasError")"),
                    ZARVO_FIELD(mode, "Mode", R"(json:"mode")"),
                    ZARVO_FIELD(streaming, "Streaming", R"(json:"streaming,omitempty")"));
// The member is called ns because namespace is a C++ keyword; the JSON key is still "namespace".
ZARVO_RECORD_DEFINE(ManifestSchema, "schema", ZARVO_FIELD(ns, "Namespace", R"(json:"namespace")"),
                    ZARVO_FIELD(schema_id, "SchemaID", R"(json:"schemaId")"),
                    ZARVO_FIELD(name, "Name", R"(json:"name")"),
                    ZARVO_FIELD(visibility, "Visibility", R"(json:"visibility")"),
                    ZARVO_FIELD(object, "Object", R"(json:"object")"));
// The chunk keys are dropped when empty, while the request and final ids are written in each case,
// which keeps unary and streaming entries in one layout.
ZARVO_RECORD_DEFINE(ManifestCallable, "schema", ZARVO_FIELD(ns, "Namespace", R"(json:"namespace")"),
                    ZARVO_FIELD(name, "Name", R"(json:"name")"),
                    ZARVO_FIELD(actor_type, "ActorType", R"(json:"actorType,omitempty")"),
                    ZARVO_FIELD(description, "Description", R"(json:"description,omitempty")"),
                    ZARVO_FIELD(visibility, "Visibility", R"(json:"visibility")"),
                    ZARVO_FIELD(mode, "Mode", R"(json:"mode")"),
                    ZARVO_FIELD(effect, "Effect", R"(json:"effect,omitempty")"),
                    ZARVO_FIELD(service, "Service", R"(json:"service,omitempty")"),
                    ZARVO_FIELD(tool_name, "ToolName", R"(json:"toolName,omitempty")"),
                    ZARVO_FIELD(req_schema_id, "ReqSchemaID", R"(json:"reqSchemaId")"),
                    ZARVO_FIELD(chunk_schema_id, "ChunkSchemaID", R"(json:"chunkSchemaId,omitempty")"),
                    ZARVO_FIELD(final_schema_id, "FinalSchemaID", R"(json:"finalSchemaId")"),
                    ZARVO_FIELD(req, "Req", R"(json:"req")"), ZARVO_FIELD(chunk, "Chunk", R"(json:"chunk,omitempty")"),
                    ZARVO_FIELD(final, "Final", R"(json:"final")"),
                    ZARVO_FIELD(final_desc, "FinalDesc", R"(json:"finalDesc,omitempty")"),
                    ZARVO_FIELD(chunk_desc, "ChunkDesc", R"(json:"chunkDesc,omitempty")"));
// Neither key is dropped when empty, so an empty manifest still shows both.
ZARVO_RECORD_DEFINE(Manifest, "schema", ZARVO_FIELD(schemas, "Schemas", R"(json:"schemas")"),
                    ZARVO_FIELD(callables, "Callables", R"(json:"callables")"));

}  // namespace zarvo::schema
