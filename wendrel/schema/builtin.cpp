/*
 * Maps the fixed schema ids to descriptors and back. Constant rows are expanded on first use into
 * one shared set of maps: ids lead to type and object descriptors, and names lead back to ids
 * through separate maps for scalars, lists, maps and records. The look-ups only read these maps
 * and return copies, or nullopt when nothing matches. A new built-in of an existing shape needs an
 * id constant and one row.
 */
#include "wendrel/schema/builtin.h"

#include <array>
#include <map>
#include <string>
#include <utility>

namespace wendrel::schema {

namespace zs = zarvo::schema;

namespace {

zs::TypeDesc Scalar(std::string_view name) {
  zs::TypeDesc d;
  d.kind = zs::kKindScalar;
  d.name = name;
  return d;
}

struct ScalarRow {
  SchemaID id;
  std::string_view name;
};

constexpr std::array<ScalarRow, 10> kScalars = {{
    {kIDAny, zs::kScalarAny},
    {kIDBool, zs::kScalarBool},
    {kIDInt, zs::kScalarInt},
    {kIDLong, zs::kScalarLong},
    {kIDUInt, zs::kScalarUInt},
    {kIDULong, zs::kScalarULong},
    {kIDFloat, zs::kScalarFloat},
    {kIDDouble, zs::kScalarDouble},
    {kIDString, zs::kScalarString},
    {kIDBytes, zs::kScalarBytes},
}};

// Element names of the lists, value names of the text-keyed maps.
constexpr std::array<ScalarRow, 6> kLists = {{
    {kIDAnyList, zs::kScalarAny},
    {kIDBoolList, zs::kScalarBool},
    {kIDIntList, zs::kScalarInt},
    {kIDLongList, zs::kScalarLong},
    {kIDDoubleList, zs::kScalarDouble},
    {kIDStringList, zs::kScalarString},
}};

constexpr std::array<ScalarRow, 5> kMaps = {{
    {kIDAnyMap, zs::kScalarAny},
    {kIDBoolMap, zs::kScalarBool},
    {kIDLongMap, zs::kScalarLong},
    {kIDDoubleMap, zs::kScalarDouble},
    {kIDStringMap, zs::kScalarString},
}};

struct StructRow {
  SchemaID id;
  std::string_view name;
  // A record with fewer than three fields leaves the remaining pairs empty, and the first empty
  // name ends the list; one with three has no end mark and stops at the array's end.
  std::array<std::pair<std::string_view, std::string_view>, 3> fields;  // (name, scalar); empty name ends
};

// Used only as a field type: it has no row in kScalars, so BuiltinIDFor finds no id for it.
constexpr std::string_view kScalarUint64 = "uint64";

constexpr std::array<StructRow, 6> kStructs = {{
    {kIDAuthReq, "AuthReq", {{{"Token", zs::kScalarString}}}},
    {kIDAuthOk, "AuthOk", {{{"Manifest", zs::kScalarString}}}},
    {kIDEventSubscribeServiceReq,
     "eventSubscribeServiceReq",
     {{{"serviceName", zs::kScalarString}, {"kind", zs::kScalarString}}}},
    {kIDEventSubscribeInstanceReq,
     "eventSubscribeInstanceReq",
     {{{"actorId", zs::kScalarString}, {"kind", zs::kScalarString}}}},
    {kIDProjectionGetReq,
     "projectionGetReq",
     {{{"actorPath", zs::kScalarString}, {"component", zs::kScalarString}, {"schemaId", kScalarUint64}}}},
    {kIDProjectionWatchReq,
     "projectionWatchReq",
     {{{"actorPath", zs::kScalarString}, {"component", zs::kScalarString}, {"schemaId", kScalarUint64}}}},
}};

// Built once on first use and only read afterwards.
struct Tables {
  std::map<SchemaID, zs::TypeDesc> desc;
  std::map<SchemaID, zs::ObjectDesc> object;
  // One name can have several ids, so each kind needs its own map: "long" is 7 as a scalar, 19 as
  // a list element and 34 as a map value. std::less<> lets Find search by string_view without
  // building a string.
  std::map<std::string, SchemaID, std::less<>> scalar;  // scalar name
  std::map<std::string, SchemaID, std::less<>> list;    // element name
  std::map<std::string, SchemaID, std::less<>> map;     // value name (keys are "string")
  std::map<std::string, SchemaID, std::less<>> record;  // class name

  Tables() {
    zs::TypeDesc void_desc;
    void_desc.kind = zs::kKindVoid;
    void_desc.name = zs::kKindVoid;
    desc.emplace(kIDVoid, std::move(void_desc));

    for (const auto& row : kScalars) {
      // emplace keeps the first entry and silently drops a later one, so ids must be unique across
      // all rows and names within each table.
      desc.emplace(row.id, Scalar(row.name));
      scalar.emplace(row.name, row.id);
    }
    for (const auto& row : kLists) {
      zs::TypeDesc d;
      d.kind = zs::kKindArray;
      d.name = zs::kKindArray;
      d.element = Scalar(row.name);
      desc.emplace(row.id, std::move(d));
      list.emplace(row.name, row.id);
    }
    for (const auto& row : kMaps) {
      zs::TypeDesc d;
      d.kind = zs::kKindMap;
      d.name = zs::kKindMap;
      d.key = Scalar(zs::kScalarString);
      d.value = Scalar(row.name);
      desc.emplace(row.id, std::move(d));
      map.emplace(row.name, row.id);
    }
    for (const auto& row : kStructs) {
      zs::TypeDesc d = StructRef(row.name);
      // StructRef sets no class_id; the stored descriptor gets it here. The way back matches
      // class_name, so a reference without the id is found as well.
      d.class_id = row.id;
      desc.emplace(row.id, std::move(d));
      record.emplace(row.name, row.id);

      zs::ObjectDesc o;
      o.kind = zs::kKindStruct;
      o.name = row.name;
      for (const auto& [name, type] : row.fields) {
        if (name.empty()) break;
        zs::FieldDesc f;
        f.name = name;
        f.type = Scalar(type);
        o.fields.push_back(std::move(f));
      }
      object.emplace(row.id, std::move(o));
    }
  }
};

// Never destroyed: threads still decoding as the process exits must not
// find the tables freed under them.
const Tables& Builtins() {
  static const Tables* const tables = new Tables();
  return *tables;
}

std::optional<SchemaID> Find(const std::map<std::string, SchemaID, std::less<>>& table, std::string_view key) {
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Picks the table by kind and then compares only the names that kind depends on; for void the kind
// alone decides. Kinds not handled here, such as "class", get no id.
std::optional<SchemaID> BuiltinIDFor(const zs::TypeDesc& desc) {
  const Tables& t = Builtins();
  if (desc.kind == zs::kKindVoid) return kIDVoid;
  if (desc.kind == zs::kKindScalar) return Find(t.scalar, desc.name);
  if (desc.kind == zs::kKindArray) {
    // The kind is checked as well as the name, or a struct element named "long" would pass for the
    // scalar and get 19.
    if (!desc.element || desc.element->kind != zs::kKindScalar) return std::nullopt;
    return Find(t.list, desc.element->name);
  }
  if (desc.kind == zs::kKindMap) {
    if (!desc.key || !desc.value || desc.key->kind != zs::kKindScalar || desc.value->kind != zs::kKindScalar) {
      return std::nullopt;
    }
    // The map table is keyed by value name alone, so without this check a map from int to long
    // would get 34, the id of text to long.
    if (desc.key->name != zs::kScalarString) return std::nullopt;
    return Find(t.map, desc.value->name);
  }
  if (desc.kind == zs::kKindStruct) return Find(t.record, desc.class_name);
  return std::nullopt;
}

std::optional<zs::TypeDesc> BuiltinDesc(SchemaID id) {
  const Tables& t = Builtins();
  auto it = t.desc.find(id);
  if (it == t.desc.end()) return std::nullopt;
  return it->second;
}

std::optional<zs::ObjectDesc> BuiltinObject(SchemaID id) {
  const Tables& t = Builtins();
  auto it = t.object.find(id);
  if (it == t.object.end()) return std::nullopt;
  return it->second;
}

zs::TypeDesc StructRef(std::string_view name) {
  zs::TypeDesc d;
  d.kind = zs::kKindStruct;
  d.name = name;
  d.class_name = name;
  return d;
}

}  // namespace wendrel::schema
