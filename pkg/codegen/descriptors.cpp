// Descriptors, schema ids and schema references of an app definition.
#include "pkg/codegen/descriptors.h"

#include <set>

#include "pkg/codegen/manifest.h"
#include "pkg/protocol/app_protocol.h"
#include "zarvo/transport/json.h"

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
  std::set<std::string_view> names;
  for (const auto& s : def.Structs) names.insert(s.name);
  for (const auto& c : def.Callables) {
    for (const std::string* ref : {&c.Request, &c.Response}) {
      const std::string n = normalizeTypeRef(*ref);
      if (!n.empty() && n != "void" && !names.contains(n)) return std::nullopt;
    }
  }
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

std::optional<std::vector<domain::AppSchemaRef>> appSchemaRefs(const appdef::AppDef& def) {
  auto descriptors = GenerateDescriptorsFromAppDef(def);
  if (!descriptors) return std::nullopt;
  auto objects = protocol::AppObjectDescriptors(*descriptors);
  if (!objects) return std::nullopt;
  std::vector<domain::AppSchemaRef> refs;
  refs.reserve(def.Structs.size());
  for (const auto& s : def.Structs) {
    auto it = objects->find(s.name);
    if (it == objects->end()) continue;
    refs.push_back({s.name, protocol::AppSchemaHash(it->second), static_cast<std::int64_t>(it->second.schema_id)});
  }
  return refs;
}

zb::Result<std::string> generateDescriptors(const AppDescriptors& descriptors) {
  return zarvo::transport::MarshalJSON(descriptors, {.indent = true, .trailing_newline = true});
}

}  // namespace quillnest::codegen
