// Request layouts: expansion from a resolver and the JSON Schema projection.
#include "pkg/protocol/request_layout.h"

#include <deque>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/domain/gen/catalogue.h"
#include "pkg/domain/gen/observation.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/describe.h"

namespace quillnest::protocol {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Never destroyed, like the name index below: a task still building a
// layout while the process exits (an agent's prompt refresh) may name it.
const zb::Error& kErrNoRequestLayout = *new zb::Error("protocol: no resolvable request layout");

namespace {

zb::Error NoLayout(std::string_view what) {
  return zb::Error::Wrap(fmt::format("{}: {}", kErrNoRequestLayout.Text(), what), kErrNoRequestLayout);
}

std::optional<std::string> EnumName(const zs::TypeDesc& t) {
  if (t.name.empty() || t.name == "enum") return std::nullopt;
  return t.name;
}

// One node of the schema document. Members are written in sorted key order:
// additionalProperties, description, enum, items, properties, required, type.
struct Node {
  std::shared_ptr<Node> additional_properties;
  std::optional<std::string> description;
  std::vector<std::string> enum_values;  // written when not empty
  std::shared_ptr<Node> items;
  std::optional<std::map<std::string, Node>> properties;
  std::vector<std::string> required;  // written when not empty
  std::string type;                   // written when not empty
};

Node Typed(std::string type) {
  Node n;
  n.type = std::move(type);
  return n;
}

void Quote(std::string& out, std::string_view s) { zb::AppendJSONQuoted(out, s, /*escape_html=*/true); }

void Write(std::string& out, const Node& n) {
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    Quote(out, k);
    out += ':';
  };
  auto list = [&](const std::vector<std::string>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      Quote(out, v[i]);
    }
    out += ']';
  };
  if (n.additional_properties) {
    key("additionalProperties");
    Write(out, *n.additional_properties);
  }
  if (n.description) {
    key("description");
    Quote(out, *n.description);
  }
  if (!n.enum_values.empty()) {
    key("enum");
    list(n.enum_values);
  }
  if (n.items) {
    key("items");
    Write(out, *n.items);
  }
  if (n.properties) {
    key("properties");
    out += '{';
    bool first_property = true;
    for (const auto& [name, child] : *n.properties) {
      if (!first_property) out += ',';
      first_property = false;
      Quote(out, name);
      out += ':';
      Write(out, child);
    }
    out += '}';
  }
  if (!n.required.empty()) {
    key("required");
    list(n.required);
  }
  if (!n.type.empty()) {
    key("type");
    Quote(out, n.type);
  }
  out += '}';
}

// Projects objects and types; `in_progress` holds the chain of objects being
// projected, so a type that refers to itself ends as a bare object.
class Projector {
 public:
  explicit Projector(const std::map<std::string, zs::ObjectDesc>& nested) : nested_(nested) {}

  Node Object(const std::string& name, const zs::ObjectDesc& object) {
    if (!name.empty()) {
      if (in_progress_.contains(name)) return Typed("object");
      in_progress_.insert(name);
    }
    Node node = Typed("object");
    node.properties.emplace();
    for (const zs::FieldDesc& f : object.fields) {
      if (f.is_private) continue;
      Node child = Type(f.type);
      if (!f.description.empty()) child.description = f.description;
      (*node.properties)[f.name] = std::move(child);
      if (!f.optional) node.required.push_back(f.name);
    }
    if (!name.empty()) in_progress_.erase(name);
    return node;
  }

  Node Type(const zs::TypeDesc& t) {
    if (t.kind == "map") {
      Node node = Typed("object");
      if (t.value) node.additional_properties = std::make_shared<Node>(Type(*t.value));
      return node;
    }
    if (t.kind == "enum") {
      Node node = Typed("string");
      node.enum_values = EnumAllowed(t);
      return node;
    }
    if (t.kind == "array") {
      Node node = Typed("array");
      if (t.element) node.items = std::make_shared<Node>(Type(*t.element));
      return node;
    }
    if (t.kind == "scalar") {
      const std::string_view json_type = ScalarJSONType(t.name);
      if (json_type == "any") return Node{};
      return Typed(std::string(json_type));
    }
    if (t.kind == "struct" || t.kind == "class") {
      if (auto ref = ReferenceName(t)) {
        auto it = nested_.find(*ref);
        if (it != nested_.end() && (it->second.kind == "struct" || it->second.kind == "class")) {
          return Object(*ref, it->second);
        }
      }
      return Typed("object");
    }
    return Node{};
  }

 private:
  std::vector<std::string> EnumAllowed(const zs::TypeDesc& t) const {
    std::vector<std::string> out;
    const std::optional<std::string> name = EnumName(t);
    if (!name) return out;
    auto it = nested_.find(*name);
    if (it == nested_.end() || it->second.kind != "enum") return out;
    for (const zs::FieldDesc& member : it->second.fields) {
      if (!member.name.empty()) out.push_back(member.name);
    }
    return out;
  }

  const std::map<std::string, zs::ObjectDesc>& nested_;
  std::set<std::string> in_progress_;
};

// Catalogue message structs by type name, built once on first use (the
// static's initialisation is the run-once guard) and read by any task; it
// must outlive other statics' destructors that may still build layouts.
using NameIndex = std::unordered_map<std::string, const zs::NativeType*>;

NameIndex BuildNameTypeIndex() {
  NameIndex index;
  const auto& types = domain::SchemaTypeTable::Get();
  domain::SchemaNameTable::Get().Walk([&](std::uint64_t id, std::string_view name) {
    if (const zs::NativeType* t = types.Find(id)) index.emplace(std::string(name), t);
  });
  return index;
}

const NameIndex& NameTypeIndex() {
  static zb::NoDestructor<NameIndex> index(BuildNameTypeIndex());
  return *index;
}

std::optional<zs::ObjectDesc> ResolveFromCatalogue(const std::string& name) {
  const auto& index = NameTypeIndex();
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  zb::Result<zs::ObjectDesc> object = zs::DescribeNativeStruct(it->second);
  if (!object) return std::nullopt;
  return std::move(*object);
}

}  // namespace

std::optional<std::string> ReferenceName(const zs::TypeDesc& t) {
  if (!t.class_name.empty()) return t.class_name;
  if (t.name.empty() || t.name == "struct" || t.name == "class") return std::nullopt;
  return t.name;
}

std::string_view ScalarJSONType(std::string_view name) {
  static const auto& kTypes = *new std::unordered_map<std::string_view, std::string_view>{
      {"int", "integer"},     {"int8", "integer"},  {"int16", "integer"},  {"int32", "integer"},  {"int64", "integer"},
      {"uint", "integer"},    {"uint8", "integer"}, {"uint16", "integer"}, {"uint32", "integer"}, {"uint64", "integer"},
      {"byte", "integer"},    {"short", "integer"}, {"ushort", "integer"}, {"long", "integer"},   {"ulong", "integer"},
      {"float", "number"},    {"double", "number"}, {"float32", "number"}, {"float64", "number"}, {"bool", "boolean"},
      {"boolean", "boolean"}, {"string", "string"}, {"bytes", "string"},   {"object", "object"},
  };
  auto it = kTypes.find(name);
  return it == kTypes.end() ? std::string_view("any") : it->second;
}

std::optional<std::string> TypeRefIn(const zs::TypeDesc& t) {
  if (t.kind == "map") return t.value ? TypeRefIn(*t.value) : std::nullopt;
  if (t.kind == "array") return t.element ? TypeRefIn(*t.element) : std::nullopt;
  if (t.kind == "enum") return EnumName(t);
  if (t.kind == "struct" || t.kind == "class") return ReferenceName(t);
  return std::nullopt;
}

RequestLayout::RequestLayout(zs::ObjectDesc root, const Resolver& resolve) : root_(std::move(root)) {
  std::set<std::string> seen{root_.name};
  std::deque<const zs::ObjectDesc*> queue{&root_};
  while (!queue.empty()) {
    const zs::ObjectDesc* object = queue.front();
    queue.pop_front();
    for (const zs::FieldDesc& f : object->fields) {
      std::optional<std::string> ref = TypeRefIn(f.type);
      if (!ref || !seen.insert(*ref).second) continue;
      if (std::optional<zs::ObjectDesc> found = resolve(*ref)) {
        // std::map nodes stay put, so the queue may point into it.
        auto [it, inserted] = nested_.emplace(*ref, std::move(*found));
        queue.push_back(&it->second);
      }
    }
  }
}

std::string RequestLayout::JSONSchema() const {
  Projector projector(nested_);
  std::string out;
  Write(out, projector.Object(root_.name, root_));
  return out;
}

zb::Result<std::shared_ptr<const RequestLayout>> ResolveRequestLayout(const domain::CallableInterface& callable) {
  if (callable.ReqSchemaID <= 0) return zb::Fail(NoLayout(fmt::format("{} has no ReqSchemaID", callable.Name)));
  const zs::NativeType* type = domain::SchemaTypeTable::Get().Find(static_cast<std::uint64_t>(callable.ReqSchemaID));
  if (type == nullptr) {
    return zb::Fail(NoLayout(fmt::format("schema id {} of {} not in registry", callable.ReqSchemaID, callable.Name)));
  }
  zb::Result<zs::ObjectDesc> root = zs::DescribeNativeStruct(type);
  if (!root) return zb::Fail(NoLayout(fmt::format("describe {}: {}", callable.Name, root.error().Text())));
  std::map<std::string, std::string> descriptions;
  for (const domain::CallableParam& p : callable.Params) {
    if (!p.Description.empty()) descriptions[p.Name] = p.Description;
  }
  for (zs::FieldDesc& f : root->fields) {
    if (auto it = descriptions.find(f.name); it != descriptions.end()) f.description = it->second;
  }
  return std::make_shared<const RequestLayout>(std::move(*root), ResolveFromCatalogue);
}

zb::Result<std::shared_ptr<const RequestLayout>> LayoutFromObjectTable(
    std::string_view name, const std::map<std::string, zs::ObjectDesc>& objects) {
  if (name.empty()) return zb::Fail(NoLayout("empty object name"));
  auto root = objects.find(std::string(name));
  if (root == objects.end() || root->second.kind != "struct") {
    return zb::Fail(NoLayout(fmt::format("object {} is not a struct in the descriptor table", zb::Quote(name))));
  }
  auto resolve = [&objects](const std::string& ref) -> std::optional<zs::ObjectDesc> {
    auto it = objects.find(ref);
    if (it == objects.end()) return std::nullopt;
    return it->second;
  };
  return std::make_shared<const RequestLayout>(root->second, resolve);
}

}  // namespace quillnest::protocol
