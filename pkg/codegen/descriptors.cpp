// Descriptors, schema ids and schema references of an app definition.
#include "pkg/codegen/descriptors.h"

#include <openssl/evp.h>

#include <algorithm>
#include <unordered_map>

#include "pkg/appdef/text.h"
#include "pkg/codegen/json_text.h"
#include "pkg/codegen/manifest.h"

namespace quillnest::codegen {

namespace zb = zarvo::base;

namespace {

constexpr std::uint64_t kFNVOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFNVPrime = 1099511628211ULL;

std::uint64_t FNV1a(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFNVPrime;
  }
  return h;
}

// The structs of a definition by name, made once per call. A repeated name
// stands for its last declaration, as in the descriptors file (keyed by
// name) and the id table.
class StructIndex {
 public:
  explicit StructIndex(const appdef::AppDef& def) : last_(def.Structs.size()) {
    by_name_.reserve(def.Structs.size());
    for (std::size_t i = 0; i < def.Structs.size(); ++i) by_name_[def.Structs[i].name] = i;
    for (std::size_t i = 0; i < def.Structs.size(); ++i) last_[i] = by_name_.at(def.Structs[i].name);
  }

  bool Contains(std::string_view name) const { return by_name_.contains(name); }
  // The declaration that struct i stands for.
  std::size_t Last(std::size_t i) const { return last_[i]; }

 private:
  std::unordered_map<std::string_view, std::size_t> by_name_;
  std::vector<std::size_t> last_;
};

// Whether a callable's reference, normalised, is empty, "void" or a
// declared struct. Normalising only adds "[]", which no struct name holds,
// so the text is built only for an array.
bool NamesStructOrNothing(const StructIndex& structs, std::string_view ref) {
  const std::string_view t = appdef::text::Trim(ref);
  if (t.starts_with("array<") && t.ends_with(">")) return structs.Contains(normalizeTypeRef(t));
  return t.empty() || t == kVoidTypeRef || structs.Contains(t);
}

bool DescriptorsAvailable(const appdef::AppDef& def, const StructIndex& structs) {
  for (const auto& c : def.Callables) {
    if (!NamesStructOrNothing(structs, c.Request) || !NamesStructOrNothing(structs, c.Response)) return false;
  }
  return true;
}

// The ids in declaration order (a repeated name gets an id of its own here;
// every user reads the one of its last declaration).
std::vector<std::uint64_t> SchemaIDsInOrder(const appdef::AppDef& def) {
  std::vector<std::uint64_t> ids;
  ids.reserve(def.Structs.size());
  std::vector<bool> taken(kLocalSchemaIDMask + 1);
  const std::uint64_t base = FNV1a(FNV1a(kFNVOffset, def.Meta.ID), std::string_view("\0", 1));
  for (const auto& s : def.Structs) {
    std::uint64_t v = FNV1a(base, s.name) & kLocalSchemaIDMask;
    while (v < kFirstLocalSchemaID || taken[v]) v = (v + 1) & kLocalSchemaIDMask;
    taken[v] = true;
    ids.push_back(v);
  }
  return ids;
}

}  // namespace

domain::AppTypeDescriptor appTypeDescriptorFromZarvo(const zarvo::schema::TypeDesc& t) {
  domain::AppTypeDescriptor d;
  d.Kind = t.kind;
  d.Name = t.name;
  d.TypeID = static_cast<std::int64_t>(t.type_id);
  if (t.element) d.Element = appTypeDescriptorFromZarvo(*t.element);
  if (t.key) d.Key = appTypeDescriptorFromZarvo(*t.key);
  if (t.value) d.Value = appTypeDescriptorFromZarvo(*t.value);
  d.ClassName = t.class_name;
  d.ClassID = static_cast<std::int64_t>(t.class_id);
  return d;
}

std::vector<domain::AppFieldDescriptor> appFieldDescriptors(const std::vector<zarvo::schema::FieldDesc>& fields) {
  std::vector<domain::AppFieldDescriptor> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    out.push_back({f.name, appTypeDescriptorFromZarvo(f.type), f.description, f.is_private, f.optional});
  }
  return out;
}

std::map<std::string, std::uint64_t> appSchemaIDs(const appdef::AppDef& def) {
  const std::vector<std::uint64_t> in_order = SchemaIDsInOrder(def);
  std::map<std::string, std::uint64_t> ids;
  for (std::size_t i = 0; i < def.Structs.size(); ++i) ids[def.Structs[i].name] = in_order[i];
  return ids;
}

std::optional<AppDescriptors> GenerateDescriptorsFromAppDef(const appdef::AppDef& def) {
  const StructIndex structs(def);
  if (!DescriptorsAvailable(def, structs)) return std::nullopt;
  const std::vector<std::uint64_t> ids = SchemaIDsInOrder(def);
  AppDescriptors out;
  for (std::size_t i = 0; i < def.Structs.size(); ++i) {
    const std::size_t last = structs.Last(i);
    if (last != i) continue;  // its last declaration stands for it
    const auto& s = def.Structs[i];
    domain::AppObjectDescriptor d;
    d.Kind = s.kind;
    d.Name = s.name;
    d.Fields = appFieldDescriptors(s.fields);
    d.SchemaID = static_cast<std::int64_t>(ids[i]);
    out.emplace_hint(out.end(), s.name, std::move(d));
  }
  return out;
}

namespace {

// What the app protocol conversion refuses: a field without a name, or a
// type (at any depth) without a kind.
bool Convertible(const zarvo::schema::TypeDesc& t) {
  if (t.kind.empty()) return false;
  for (const auto* nested : {&t.element, &t.key, &t.value}) {
    if (*nested && !Convertible(**nested)) return false;
  }
  return true;
}

void AppendCanonicalType(TextOut& out, const zarvo::schema::TypeDesc& t) {
  out.Append("{\"kind\":");
  AppendJSONString(out, t.kind);
  if (!t.name.empty()) {
    out.Append(",\"name\":");
    AppendJSONString(out, t.name);
  }
  if (t.type_id != 0) {
    out.Append(",\"typeId\":");
    out.Uint(t.type_id);
  }
  const std::pair<const char*, const zarvo::schema::Box<zarvo::schema::TypeDesc>*> nested[] = {
      {",\"element\":", &t.element}, {",\"key\":", &t.key}, {",\"value\":", &t.value}};
  for (const auto& [key, box] : nested) {
    if (!*box) continue;
    out.Append(key);
    AppendCanonicalType(out, **box);
  }
  if (!t.class_name.empty()) {
    out.Append(",\"className\":");
    AppendJSONString(out, t.class_name);
  }
  if (t.class_id != 0) {
    out.Append(",\"classId\":");
    out.Uint(t.class_id);
  }
  out.Put('}');
}

// The canonical encoding of a struct as the app protocol check recomputes
// it from the descriptors file: the object descriptor converted from the
// file holds kind, name, fields and schema id and nothing else.
void AppendCanonicalObject(TextOut& out, const zarvo::schema::ObjectDesc& o, std::uint64_t schema_id) {
  out.Append("{\"kind\":");
  AppendJSONString(out, o.kind);
  out.Append(",\"name\":");
  AppendJSONString(out, o.name);
  out.Append(",\"fields\":[");
  for (std::size_t i = 0; i < o.fields.size(); ++i) {
    const auto& f = o.fields[i];
    if (i > 0) out.Put(',');
    out.Append("{\"name\":");
    AppendJSONString(out, f.name);
    out.Append(",\"type\":");
    AppendCanonicalType(out, f.type);
    if (!f.description.empty()) {
      out.Append(",\"description\":");
      AppendJSONString(out, f.description);
    }
    if (f.is_private) out.Append(",\"private\":true");
    if (f.optional) out.Append(",\"optional\":true");
    out.Put('}');
  }
  out.Put(']');
  if (schema_id != 0) {
    out.Append(",\"schemaId\":");
    out.Uint(schema_id);
  }
  out.Put('}');
}

// SHA-256 in lowercase hexadecimal, one context for many digests. The
// algorithm is looked up once: a lookup per digest (what the one-shot call
// does) costs about as much as hashing a small struct.
class SHA256Hex {
 public:
  SHA256Hex() : ctx_(EVP_MD_CTX_new()) {}
  ~SHA256Hex() { EVP_MD_CTX_free(ctx_); }
  SHA256Hex(const SHA256Hex&) = delete;
  SHA256Hex& operator=(const SHA256Hex&) = delete;

  std::string operator()(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Fetched once and kept for the life of the process.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestInit_ex(ctx_, md, nullptr);
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(ctx_, digest, &size);
    std::string hex(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
      hex[2 * i] = kHex[digest[i] >> 4];
      hex[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The file's types, fields and objects, written alike from the records and
// straight from the definition's descriptors (the records are a faithful
// copy of those): accessors give the one view of both.
const std::string& Kind(const domain::AppTypeDescriptor& t) { return t.Kind; }
const std::string& Name(const domain::AppTypeDescriptor& t) { return t.Name; }
std::int64_t TypeID(const domain::AppTypeDescriptor& t) { return t.TypeID; }
const std::string& ClassName(const domain::AppTypeDescriptor& t) { return t.ClassName; }
std::int64_t ClassID(const domain::AppTypeDescriptor& t) { return t.ClassID; }
const auto& Element(const domain::AppTypeDescriptor& t) { return t.Element; }
const auto& MapKey(const domain::AppTypeDescriptor& t) { return t.Key; }
const auto& MapValue(const domain::AppTypeDescriptor& t) { return t.Value; }

const std::string& Kind(const zarvo::schema::TypeDesc& t) { return t.kind; }
const std::string& Name(const zarvo::schema::TypeDesc& t) { return t.name; }
std::int64_t TypeID(const zarvo::schema::TypeDesc& t) { return static_cast<std::int64_t>(t.type_id); }
const std::string& ClassName(const zarvo::schema::TypeDesc& t) { return t.class_name; }
std::int64_t ClassID(const zarvo::schema::TypeDesc& t) { return static_cast<std::int64_t>(t.class_id); }
const auto& Element(const zarvo::schema::TypeDesc& t) { return t.element; }
const auto& MapKey(const zarvo::schema::TypeDesc& t) { return t.key; }
const auto& MapValue(const zarvo::schema::TypeDesc& t) { return t.value; }

template <class Type>
void WriteType(IndentedJSON& w, const Type& t) {
  w.BeginObject();
  w.Key("Kind");
  w.String(Kind(t));
  if (!Name(t).empty()) {
    w.Key("Name");
    w.String(Name(t));
  }
  if (TypeID(t) != 0) {
    w.Key("TypeId");
    w.Int(TypeID(t));
  }
  const std::pair<std::string_view, const zarvo::schema::Box<Type>*> nested[] = {
      {"Element", &Element(t)}, {"Key", &MapKey(t)}, {"Value", &MapValue(t)}};
  for (const auto& [key, box] : nested) {
    if (!*box) continue;
    w.Key(key);
    WriteType(w, **box);
  }
  if (!ClassName(t).empty()) {
    w.Key("ClassName");
    w.String(ClassName(t));
  }
  if (ClassID(t) != 0) {
    w.Key("ClassId");
    w.Int(ClassID(t));
  }
  w.EndObject();
}

struct FieldView {
  const std::string& name;
  const std::string& description;
  bool is_private, optional;
};
FieldView View(const domain::AppFieldDescriptor& f) { return {f.Name, f.Description, f.Private, f.Optional}; }
FieldView View(const zarvo::schema::FieldDesc& f) { return {f.name, f.description, f.is_private, f.optional}; }
const domain::AppTypeDescriptor& TypeOfField(const domain::AppFieldDescriptor& f) { return f.Type; }
const zarvo::schema::TypeDesc& TypeOfField(const zarvo::schema::FieldDesc& f) { return f.type; }

// One entry of the file: the struct name as key and its object.
template <class Field>
void WriteObject(IndentedJSON& w, std::string_view key, std::string_view kind, std::string_view name,
                 const std::vector<Field>& fields, std::int64_t schema_id) {
  w.Key(key);
  w.BeginObject();
  w.Key("Kind");
  w.String(kind);
  w.Key("Name");
  w.String(name);
  w.Key("Fields");
  w.BeginArray();
  for (const Field& f : fields) {
    const FieldView v = View(f);
    w.BeginObject();
    w.Key("Name");
    w.String(v.name);
    w.Key("Type");
    WriteType(w, TypeOfField(f));
    if (!v.description.empty()) {
      w.Key("Description");
      w.String(v.description);
    }
    if (v.is_private) {
      w.Key("Private");
      w.Bool(true);
    }
    if (v.optional) {
      w.Key("Optional");
      w.Bool(true);
    }
    w.EndObject();
  }
  w.EndArray();
  if (schema_id != 0) {
    w.Key("SchemaId");
    w.Int(schema_id);
  }
  w.EndObject();
}

}  // namespace

std::optional<std::vector<domain::AppSchemaRef>> appSchemaRefs(const appdef::AppDef& def) {
  const StructIndex structs(def);
  if (!DescriptorsAvailable(def, structs)) return std::nullopt;
  for (const auto& s : def.Structs) {
    for (const auto& f : s.fields) {
      if (f.name.empty() || !Convertible(f.type)) return std::nullopt;
    }
  }
  const std::vector<std::uint64_t> ids = SchemaIDsInOrder(def);
  std::vector<domain::AppSchemaRef> refs;
  refs.reserve(def.Structs.size());
  TextOut bytes(4096);
  SHA256Hex sha256;
  for (std::size_t i = 0; i < def.Structs.size(); ++i) {
    const std::size_t last = structs.Last(i);
    const std::uint64_t id = ids[last];
    bytes.Clear();
    AppendCanonicalObject(bytes, def.Structs[last], id);
    refs.push_back({def.Structs[i].name, sha256(bytes.View()), static_cast<std::int64_t>(id)});
  }
  return refs;
}

zb::Result<std::string> generateDescriptors(const AppDescriptors& descriptors) {
  std::size_t fields = 0;
  for (const auto& [name, d] : descriptors) fields += d.Fields.size();
  TextOut out(256 * descriptors.size() + 192 * fields);
  IndentedJSON w(out);
  w.BeginObject();
  for (const auto& [name, d] : descriptors) WriteObject(w, name, d.Kind, d.Name, d.Fields, d.SchemaID);
  w.EndObject();
  out.Put('\n');
  return out.Take();
}

std::optional<std::string> generateDescriptorsFile(const appdef::AppDef& def) {
  const StructIndex structs(def);
  if (!DescriptorsAvailable(def, structs)) return std::nullopt;
  const std::vector<std::uint64_t> ids = SchemaIDsInOrder(def);
  // The declarations that stand for their names, in the file's key order.
  std::vector<std::size_t> order;
  order.reserve(def.Structs.size());
  std::size_t fields = 0;
  for (std::size_t i = 0; i < def.Structs.size(); ++i) {
    if (structs.Last(i) != i) continue;
    order.push_back(i);
    fields += def.Structs[i].fields.size();
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return def.Structs[a].name < def.Structs[b].name; });
  TextOut out(256 * order.size() + 192 * fields);
  IndentedJSON w(out);
  w.BeginObject();
  for (std::size_t i : order) {
    const zarvo::schema::ObjectDesc& s = def.Structs[i];
    WriteObject(w, s.name, s.kind, s.name, s.fields, static_cast<std::int64_t>(ids[i]));
  }
  w.EndObject();
  out.Put('\n');
  return out.Take();
}

}  // namespace quillnest::codegen
