// Descriptors, schema ids and schema references of an app definition.
#include "pkg/codegen/descriptors.h"

#include <openssl/sha.h>

#include <set>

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

bool DescriptorsAvailable(const appdef::AppDef& def) {
  std::set<std::string_view> names;
  for (const auto& s : def.Structs) names.insert(s.name);
  for (const auto& c : def.Callables) {
    for (const std::string* ref : {&c.Request, &c.Response}) {
      const std::string n = normalizeTypeRef(*ref);
      if (!n.empty() && n != "void" && !names.contains(n)) return false;
    }
  }
  return true;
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
  std::map<std::string, std::uint64_t> ids;
  std::set<std::uint64_t> taken;
  const std::uint64_t base = FNV1a(kFNVOffset, def.Meta.ID);
  for (const auto& s : def.Structs) {
    std::uint64_t h = FNV1a(base, std::string_view("\0", 1));
    std::uint64_t v = FNV1a(h, s.name) & kLocalSchemaIDMask;
    while (v < kFirstLocalSchemaID || taken.contains(v)) v = (v + 1) & kLocalSchemaIDMask;
    taken.insert(v);
    ids[s.name] = v;
  }
  return ids;
}

std::optional<AppDescriptors> GenerateDescriptorsFromAppDef(const appdef::AppDef& def) {
  if (!DescriptorsAvailable(def)) return std::nullopt;
  const auto ids = appSchemaIDs(def);
  AppDescriptors out;
  for (const auto& s : def.Structs) {
    domain::AppObjectDescriptor d;
    d.Kind = s.kind;
    d.Name = s.name;
    d.Fields = appFieldDescriptors(s.fields);
    d.SchemaID = static_cast<std::int64_t>(ids.at(s.name));
    out[s.name] = std::move(d);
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

void AppendCanonicalType(std::string& out, const zarvo::schema::TypeDesc& t) {
  out.append("{\"kind\":");
  AppendJSONString(out, t.kind);
  if (!t.name.empty()) {
    out.append(",\"name\":");
    AppendJSONString(out, t.name);
  }
  if (t.type_id != 0) out.append(",\"typeId\":").append(std::to_string(t.type_id));
  const std::pair<const char*, const zarvo::schema::Box<zarvo::schema::TypeDesc>*> nested[] = {
      {",\"element\":", &t.element}, {",\"key\":", &t.key}, {",\"value\":", &t.value}};
  for (const auto& [key, box] : nested) {
    if (!*box) continue;
    out.append(key);
    AppendCanonicalType(out, **box);
  }
  if (!t.class_name.empty()) {
    out.append(",\"className\":");
    AppendJSONString(out, t.class_name);
  }
  if (t.class_id != 0) out.append(",\"classId\":").append(std::to_string(t.class_id));
  out.push_back('}');
}

// The canonical encoding of a struct as the app protocol check recomputes
// it from the descriptors file: the object descriptor converted from the
// file holds kind, name, fields and schema id and nothing else.
void AppendCanonicalObject(std::string& out, const zarvo::schema::ObjectDesc& o, std::uint64_t schema_id) {
  out.append("{\"kind\":");
  AppendJSONString(out, o.kind);
  out.append(",\"name\":");
  AppendJSONString(out, o.name);
  out.append(",\"fields\":[");
  for (std::size_t i = 0; i < o.fields.size(); ++i) {
    const auto& f = o.fields[i];
    if (i > 0) out.push_back(',');
    out.append("{\"name\":");
    AppendJSONString(out, f.name);
    out.append(",\"type\":");
    AppendCanonicalType(out, f.type);
    if (!f.description.empty()) {
      out.append(",\"description\":");
      AppendJSONString(out, f.description);
    }
    if (f.is_private) out.append(",\"private\":true");
    if (f.optional) out.append(",\"optional\":true");
    out.push_back('}');
  }
  out.push_back(']');
  if (schema_id != 0) out.append(",\"schemaId\":").append(std::to_string(schema_id));
  out.push_back('}');
}

std::string SHA256Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex(2 * SHA256_DIGEST_LENGTH, '0');
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return hex;
}


void WriteType(IndentedJSON& w, const domain::AppTypeDescriptor& t) {
  w.BeginObject();
  w.Key("Kind");
  w.String(t.Kind);
  if (!t.Name.empty()) {
    w.Key("Name");
    w.String(t.Name);
  }
  if (t.TypeID != 0) {
    w.Key("TypeId");
    w.Int(t.TypeID);
  }
  const std::pair<std::string_view, const zarvo::schema::Box<domain::AppTypeDescriptor>*> nested[] = {
      {"Element", &t.Element}, {"Key", &t.Key}, {"Value", &t.Value}};
  for (const auto& [key, box] : nested) {
    if (!*box) continue;
    w.Key(key);
    WriteType(w, **box);
  }
  if (!t.ClassName.empty()) {
    w.Key("ClassName");
    w.String(t.ClassName);
  }
  if (t.ClassID != 0) {
    w.Key("ClassId");
    w.Int(t.ClassID);
  }
  w.EndObject();
}

}  // namespace

std::optional<std::vector<domain::AppSchemaRef>> appSchemaRefs(const appdef::AppDef& def) {
  if (!DescriptorsAvailable(def)) return std::nullopt;
  // A repeated struct name keeps the last declaration, as the descriptors
  // file (keyed by name) does.
  std::map<std::string_view, const zarvo::schema::ObjectDesc*> by_name;
  for (const auto& s : def.Structs) {
    for (const auto& f : s.fields) {
      if (f.name.empty() || !Convertible(f.type)) return std::nullopt;
    }
    by_name[s.name] = &s;
  }
  const auto ids = appSchemaIDs(def);
  std::vector<domain::AppSchemaRef> refs;
  refs.reserve(def.Structs.size());
  std::string bytes;
  for (const auto& s : def.Structs) {
    const std::uint64_t id = ids.at(s.name);
    bytes.clear();
    AppendCanonicalObject(bytes, *by_name.at(s.name), id);
    refs.push_back({s.name, SHA256Hex(bytes), static_cast<std::int64_t>(id)});
  }
  return refs;
}

zb::Result<std::string> generateDescriptors(const AppDescriptors& descriptors) {
  IndentedJSON w;
  std::size_t fields = 0;
  for (const auto& [name, d] : descriptors) fields += d.Fields.size();
  w.Reserve(256 * descriptors.size() + 192 * fields);
  w.BeginObject();
  for (const auto& [name, d] : descriptors) {
    w.Key(name);
    w.BeginObject();
    w.Key("Kind");
    w.String(d.Kind);
    w.Key("Name");
    w.String(d.Name);
    w.Key("Fields");
    w.BeginArray();
    for (const auto& f : d.Fields) {
      w.BeginObject();
      w.Key("Name");
      w.String(f.Name);
      w.Key("Type");
      WriteType(w, f.Type);
      if (!f.Description.empty()) {
        w.Key("Description");
        w.String(f.Description);
      }
      if (f.Private) {
        w.Key("Private");
        w.Bool(true);
      }
      if (f.Optional) {
        w.Key("Optional");
        w.Bool(true);
      }
      w.EndObject();
    }
    w.EndArray();
    if (d.SchemaID != 0) {
      w.Key("SchemaId");
      w.Int(d.SchemaID);
    }
    w.EndObject();
  }
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

}  // namespace quillnest::codegen
