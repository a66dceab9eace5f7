// The catalogue generator (built as pkg_domain_catalogue_gen): turns
// catalogue.yaml into the catalogue's C++ sources.
//
//   pkg_domain_catalogue_gen <catalogue.yaml> <out-dir> <report> <stamp>
//
// Writes into <out-dir> one header and one .cpp per group (the header holds
// the records and declares their descriptions; the .cpp defines the
// descriptions, once, and the group's catalogue entries) and
// catalogue_tables.cpp (the group list and the id and name arrays), then the
// report of which types have fields and which are still empty, then touches
// <stamp>. A file whose text did not change is left alone, so that editing
// one record rebuilds only the sources that see it.
//
// Records of different groups may hold one another (a turn holds usage
// records, a usage record's group holds step events that hold file changes of
// the turn's group). Headers cannot include each other in a circle, so groups
// whose records refer to one another in a circle are declared together in
// the header of the first of them; the other groups' headers include that
// one. Every group keeps its own header name.
//
// The data file is checked before anything is written: ids, names, group
// ranges, field types, the optional rules and every JSON key against the key
// rule and its listed exceptions. Problems are printed and fail the build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "pkg/domain/gen/json_keys.h"

namespace quillnest::domain {
namespace {

constexpr std::uint64_t kFirstID = 128;         // ids below are the runtime's built-in ids
constexpr std::uint64_t kIDLimit = 1ULL << 21;  // local ids stay below 2^21
constexpr std::string_view kComponent = "gen";  // the records' owning component

// Names the generated code or the catalogue's own API already uses in the
// records' namespace.
const std::set<std::string, std::less<>> kReservedNames = {
    "CatalogueEntry", "CatalogueGroup", "SchemaTypeTable", "SchemaNameTable", "JsonKeyException",
};

const std::map<std::string, std::string, std::less<>> kScalars = {
    {"string", "std::string"},
    {"bool", "bool"},
    {"int32", "std::int32_t"},
    {"int64", "std::int64_t"},
    {"uint32", "std::uint32_t"},
    {"uint64", "std::uint64_t"},
    {"int", "::zarvo::schema::Int"},
    {"uint", "::zarvo::schema::Uint"},
    {"float32", "float"},
    {"float64", "double"},
    {"bytes", "::zarvo::schema::Bytes"},
    {"any", "::zarvo::schema::Any"},
    {"json", "::zarvo::schema::RawJSON"},
};

// ---------------------------------------------------------------------------
// The model of the data file

struct TypeExpr {
  enum class Kind { kScalar, kRecord, kRef, kList, kMap };
  Kind kind = Kind::kScalar;
  std::string name;  // kScalar: the scalar's name; kRecord: the record's name
  std::unique_ptr<TypeExpr> elem;
};

struct Field {
  std::string name;
  TypeExpr type;
  bool omitempty = false;
  bool optional = false;  // may be absent from JSON; the descriptor derives it from omitempty
  std::string json_key;
  bool explicit_key = false;
  std::string extra_tag;
};

struct Record {
  std::string source;
  bool custom_codec = false;
  std::vector<Field> fields;
};

struct Type {
  std::uint64_t id = 0;
  std::string name;
  std::size_t group = 0;
  const Record* record = nullptr;  // null while the fields are not known
};

struct Group {
  std::string name;
  std::string file;   // "agent_chat"
  std::string ident;  // "AgentChat"
  std::vector<std::size_t> types;
  std::size_t unit = 0;  // the header unit that declares its records
};

// Groups declared together in one header.
struct Unit {
  std::vector<std::size_t> groups;  // ascending by first id; the first names the header
  std::set<std::size_t> deps;       // other units whose records these hold
};

struct Catalogue {
  std::vector<Group> groups;
  std::vector<Type> types;  // data file order
  std::map<std::string, std::size_t, std::less<>> by_name;
  std::map<std::string, Record, std::less<>> records;
  std::vector<Unit> units;
  std::vector<std::size_t> unit_order;  // dependencies first
};

class Problems {
 public:
  template <class... A>
  void Add(fmt::format_string<A...> f, A&&... a) {
    list_.push_back(fmt::format(f, std::forward<A>(a)...));
  }
  bool Any() const { return !list_.empty(); }
  void Print(std::string_view file) const {
    for (const std::string& p : list_) fmt::print(stderr, "{}: {}\n", file, p);
  }

 private:
  std::vector<std::string> list_;
};

bool IsUpperCamel(std::string_view s) {
  if (s.empty() || s.front() < 'A' || s.front() > 'Z') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string FileName(std::string_view group) {
  std::string out(group);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

std::string Ident(std::string_view group) {
  std::string out;
  bool up = true;
  for (char c : group) {
    if (c == '.' || c == '_') {
      up = true;
      continue;
    }
    out.push_back(up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    up = false;
  }
  return out;
}

std::optional<TypeExpr> ParseType(std::string_view s, std::string& error) {
  TypeExpr t;
  auto nested = [&](TypeExpr::Kind kind, std::string_view rest) -> std::optional<TypeExpr> {
    std::optional<TypeExpr> e = ParseType(rest, error);
    if (!e) return std::nullopt;
    t.kind = kind;
    t.elem = std::make_unique<TypeExpr>(std::move(*e));
    return std::move(t);
  };
  if (s.starts_with("*")) return nested(TypeExpr::Kind::kRef, s.substr(1));
  if (s.starts_with("[]")) return nested(TypeExpr::Kind::kList, s.substr(2));
  if (s.starts_with("map[string]")) return nested(TypeExpr::Kind::kMap, s.substr(11));
  if (s.starts_with("map[")) {
    error = "maps have text keys: map[string]T";
    return std::nullopt;
  }
  if (kScalars.contains(s)) {
    t.kind = TypeExpr::Kind::kScalar;
    t.name = std::string(s);
    return t;
  }
  if (!IsUpperCamel(s)) {
    error = fmt::format("unknown type \"{}\"", s);
    return std::nullopt;
  }
  t.kind = TypeExpr::Kind::kRecord;
  t.name = std::string(s);
  return t;
}

// Record names a type refers to, each once.
void RecordRefs(const TypeExpr& t, std::set<std::string>& out) {
  if (t.kind == TypeExpr::Kind::kRecord) out.insert(t.name);
  if (t.elem) RecordRefs(*t.elem, out);
}

// Parses "Name type [omitempty] [key=K] [tag=TEXT]".
std::optional<Field> ParseField(std::string_view record, std::string text, Problems& problems) {
  Field f;
  if (const std::size_t at = text.find(" tag="); at != std::string::npos) {
    f.extra_tag = text.substr(at + 5);
    text.resize(at);
  }
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 2) {
    problems.Add("{}: field \"{}\" needs a name and a type", record, text);
    return std::nullopt;
  }
  f.name = words[0];
  if (!IsUpperCamel(f.name)) {
    problems.Add("{}.{}: a field name begins with a capital letter and holds letters and digits", record, f.name);
    return std::nullopt;
  }
  std::string error;
  std::optional<TypeExpr> type = ParseType(words[1], error);
  if (!type) {
    problems.Add("{}.{}: {}", record, f.name, error);
    return std::nullopt;
  }
  f.type = std::move(*type);
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "omitempty") {
      f.omitempty = true;
    } else if (w.starts_with("key=") && w.size() > 4) {
      f.json_key = w.substr(4);
      f.explicit_key = true;
    } else {
      problems.Add("{}.{}: unknown flag \"{}\"", record, f.name, w);
    }
  }
  f.optional = f.omitempty;
  if (!f.explicit_key) f.json_key = JsonKeyFromName(f.name);
  return f;
}

std::uint64_t ReadID(const YAML::Node& n, std::string_view what, Problems& problems) {
  if (!n || !n.IsScalar()) {
    problems.Add("{}: an id is missing", what);
    return 0;
  }
  try {
    return n.as<std::uint64_t>();
  } catch (const YAML::Exception&) {
    problems.Add("{}: \"{}\" is not an id", what, n.Scalar());
    return 0;
  }
}

Catalogue Load(const YAML::Node& root, Problems& problems) {
  Catalogue c;
  std::set<std::uint64_t> ids;
  std::set<std::string> files;
  if (!root["groups"].IsSequence() || (root["records"] && !root["records"].IsMap())) {
    problems.Add("the file holds a list \"groups\" and a map \"records\"");
    return c;
  }
  for (const YAML::Node& gn : root["groups"]) {
    Group g;
    g.name = gn["group"].as<std::string>();
    g.file = FileName(g.name);
    g.ident = Ident(g.name);
    if (!files.insert(g.file).second) problems.Add("group {}: its file name {} is taken", g.name, g.file);
    const std::size_t gi = c.groups.size();
    for (const YAML::Node& line : gn["lines"]) {
      if (!line.IsMap() || line.size() != 1 || !line.begin()->second.IsSequence()) {
        problems.Add("group {}: a line is \"- <first id>: [Names...]\"", g.name);
        continue;
      }
      const auto kv = *line.begin();
      std::uint64_t id = ReadID(kv.first, g.name, problems);
      if (!g.types.empty() && id <= c.types[g.types.back()].id) {
        problems.Add("group {}: line {} does not follow the ids before it", g.name, id);
      }
      for (const YAML::Node& nn : kv.second) {
        Type t{id++, nn.as<std::string>(), gi, nullptr};
        if (t.id < kFirstID || t.id >= kIDLimit) problems.Add("{}: id {} is outside 128 to 2^21-1", t.name, t.id);
        if (!ids.insert(t.id).second) problems.Add("{}: id {} is taken", t.name, t.id);
        if (!IsUpperCamel(t.name)) problems.Add("{}: a type name is upper camel case", t.name);
        if (kReservedNames.contains(t.name)) problems.Add("{}: the name is reserved by the catalogue's API", t.name);
        if (!c.by_name.emplace(t.name, c.types.size()).second) problems.Add("{}: the name is listed twice", t.name);
        g.types.push_back(c.types.size());
        c.types.push_back(std::move(t));
      }
    }
    if (g.types.empty()) {
      problems.Add("group {}: no types", g.name);
    } else {
      const std::uint64_t first = c.types[g.types.front()].id;
      const std::uint64_t last = c.types[g.types.back()].id;
      const std::uint64_t want_first = ReadID(gn["first"], g.name, problems);
      const std::uint64_t want_last = ReadID(gn["last"], g.name, problems);
      const std::uint64_t want_count = ReadID(gn["count"], g.name, problems);
      if (first != want_first || last != want_last || g.types.size() != want_count) {
        problems.Add("group {}: lines give {} to {}, {} types; the header says {} to {}, {} types", g.name, first, last,
                     g.types.size(), want_first, want_last, want_count);
      }
    }
    c.groups.push_back(std::move(g));
  }
  // The file keeps groups by subject; everything generated lists them by id.
  std::vector<std::size_t> by_id(c.groups.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  auto first_id = [&](std::size_t g) { return c.groups[g].types.empty() ? 0 : c.types[c.groups[g].types.front()].id; };
  std::sort(by_id.begin(), by_id.end(), [&](std::size_t a, std::size_t b) { return first_id(a) < first_id(b); });
  std::vector<Group> sorted;
  for (std::size_t i = 0; i < by_id.size(); ++i) {
    for (std::size_t t : c.groups[by_id[i]].types) c.types[t].group = i;
    sorted.push_back(std::move(c.groups[by_id[i]]));
  }
  c.groups = std::move(sorted);

  for (const auto& kv : root["records"]) {
    const std::string name = kv.first.as<std::string>();
    const YAML::Node& rn = kv.second;
    auto it = c.by_name.find(name);
    if (it == c.by_name.end()) {
      problems.Add("records: {} is not a listed type", name);
      continue;
    }
    Record r;
    if (!rn["source"] || rn["source"].as<std::string>().empty()) {
      problems.Add("{}: says nothing of where its fields were taken from (source)", name);
    } else {
      r.source = rn["source"].as<std::string>();
    }
    if (rn["custom_codec"]) r.custom_codec = rn["custom_codec"].as<bool>();
    if (!rn["fields"] || !rn["fields"].IsSequence()) {
      problems.Add("{}: fields is a list (write [] for a record without fields)", name);
      continue;
    }
    std::set<std::string> names, keys;
    for (const YAML::Node& fn : rn["fields"]) {
      std::optional<Field> f = ParseField(name, fn.as<std::string>(), problems);
      if (!f) continue;
      if (!names.insert(f->name).second) problems.Add("{}.{}: the field is listed twice", name, f->name);
      if (!keys.insert(f->json_key).second) problems.Add("{}.{}: key \"{}\" is taken", name, f->name, f->json_key);
      if (f->name == name) problems.Add("{}.{}: a field cannot share its record's name", name, f->name);
      r.fields.push_back(std::move(*f));
    }
    c.records.emplace(name, std::move(r));
  }
  for (Type& t : c.types) {
    if (auto it = c.records.find(t.name); it != c.records.end()) t.record = &it->second;
  }
  return c;
}

// Field-level rules that need the whole catalogue.
void CheckFields(const Catalogue& c, Problems& problems) {
  for (const auto& [name, r] : c.records) {
    for (const Field& f : r.fields) {
      std::set<std::string> refs;
      RecordRefs(f.type, refs);
      for (const std::string& ref : refs) {
        if (!c.by_name.contains(ref)) problems.Add("{}.{}: {} is not a listed type", name, f.name, ref);
      }
      const TypeExpr& t = f.type;
      if (t.kind == TypeExpr::Kind::kRef && !f.omitempty) {
        problems.Add("{}.{}: a reference is always optional; mark it omitempty", name, f.name);
      }
      if (t.kind == TypeExpr::Kind::kRecord && f.omitempty) {
        problems.Add("{}.{}: a record held by value is never optional; drop omitempty or hold it by *{}", name, f.name,
                     t.name);
      }
      if (t.kind == TypeExpr::Kind::kRecord && t.name == name) {
        problems.Add("{}.{}: a record cannot hold itself by value; use *{} or a list", name, f.name, name);
      }
      for (const TypeExpr* e = &t; e != nullptr; e = e->elem.get()) {
        if (e->kind == TypeExpr::Kind::kList && e->elem->kind == TypeExpr::Kind::kScalar && e->elem->name == "bool") {
          problems.Add("{}.{}: lists of booleans have no element storage in the records", name, f.name);
        }
      }
      if (f.explicit_key && f.json_key == JsonKeyFromName(f.name) && !FindJsonKeyException(name, f.name)) {
        problems.Add("{}.{}: key=\"{}\" is what the key rule gives; leave it out", name, f.name, f.json_key);
      } else if (auto diff = JsonKeyDifference(name, f.name, f.json_key)) {
        problems.Add("{}", *diff);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Header units and declaration order

// Dependencies of a record on other records, self excluded.
std::set<std::size_t> TypeDeps(const Catalogue& c, const Type& t) {
  std::set<std::size_t> out;
  if (t.record == nullptr) return out;
  for (const Field& f : t.record->fields) {
    std::set<std::string> refs;
    RecordRefs(f.type, refs);
    for (const std::string& ref : refs) {
      auto it = c.by_name.find(ref);
      if (it != c.by_name.end() && ref != t.name) out.insert(it->second);
    }
  }
  return out;
}

// Tarjan's strongly connected components over the group graph.
void BuildUnits(Catalogue& c) {
  const std::size_t n = c.groups.size();
  std::vector<std::set<std::size_t>> edges(n);
  for (const Type& t : c.types) {
    for (std::size_t d : TypeDeps(c, t)) {
      if (c.types[d].group != t.group) edges[t.group].insert(c.types[d].group);
    }
  }
  std::vector<int> index(n, -1), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<std::size_t> stack;
  int counter = 0;
  std::function<void(std::size_t)> connect = [&](std::size_t v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack[v] = true;
    for (std::size_t w : edges[v]) {
      if (index[w] < 0) {
        connect(w);
        low[v] = std::min(low[v], low[w]);
      } else if (on_stack[w]) {
        low[v] = std::min(low[v], index[w]);
      }
    }
    if (low[v] == index[v]) {
      Unit u;
      std::size_t w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = false;
        u.groups.push_back(w);
        c.groups[w].unit = c.units.size();
      } while (w != v);
      std::sort(u.groups.begin(), u.groups.end());
      // Tarjan emits a component after every component it reaches.
      c.unit_order.push_back(c.units.size());
      c.units.push_back(std::move(u));
    }
  };
  for (std::size_t v = 0; v < n; ++v) {
    if (index[v] < 0) connect(v);
  }
  for (std::size_t g = 0; g < n; ++g) {
    for (std::size_t d : edges[g]) {
      if (c.groups[d].unit != c.groups[g].unit) c.units[c.groups[g].unit].deps.insert(c.groups[d].unit);
    }
  }
}

// The unit's types with every record after the records it holds.
std::vector<std::size_t> DeclarationOrder(const Catalogue& c, const Unit& u, Problems& problems) {
  std::vector<std::size_t> order;
  std::map<std::size_t, int> state;  // 1 visiting, 2 done
  std::function<void(std::size_t)> visit = [&](std::size_t t) {
    if (state[t] == 2) return;
    if (state[t] == 1) {
      problems.Add("{}: records that refer to one another in a circle (other than to themselves) are not supported",
                   c.types[t].name);
      return;
    }
    state[t] = 1;
    for (std::size_t d : TypeDeps(c, c.types[t])) {
      if (c.groups[c.types[d].group].unit == c.groups[c.types[t].group].unit) visit(d);
    }
    state[t] = 2;
    order.push_back(t);
  };
  for (std::size_t g : u.groups) {
    for (std::size_t t : c.groups[g].types) visit(t);
  }
  return order;
}

// ---------------------------------------------------------------------------
// Emitting

std::string CppType(const TypeExpr& t, std::string_view self) {
  switch (t.kind) {
    case TypeExpr::Kind::kScalar: return kScalars.find(t.name)->second;
    case TypeExpr::Kind::kRecord: return "::quillnest::domain::" + t.name;
    case TypeExpr::Kind::kRef:
      if (t.elem->kind == TypeExpr::Kind::kRecord && t.elem->name == self) {
        return "::zarvo::schema::Box<" + CppType(*t.elem, self) + ">";
      }
      return "std::optional<" + CppType(*t.elem, self) + ">";
    case TypeExpr::Kind::kList: return "std::vector<" + CppType(*t.elem, self) + ">";
    case TypeExpr::Kind::kMap: return "std::map<std::string, " + CppType(*t.elem, self) + ">";
  }
  return {};
}

std::string Initializer(const TypeExpr& t) {
  if (t.kind != TypeExpr::Kind::kScalar) return "";
  if (t.name == "bool") return " = false";
  if (t.name.starts_with("int") || t.name.starts_with("uint") || t.name.starts_with("float")) return " = 0";
  return "";
}

std::string CppString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "\"";
}

std::string TagText(const Field& f) {
  std::string tag = "json:\"" + f.json_key + (f.omitempty ? ",omitempty" : "") + "\"";
  if (!f.extra_tag.empty()) tag += " " + f.extra_tag;
  return tag;
}

constexpr std::string_view kBanner =
    "// Generated from pkg/domain/gen/catalogue.yaml by catalogue_gen.cpp; do not edit.\n";

// A record in its group's header: the struct and the declaration of its
// description. The description itself is defined once, in the group's source
// (EmitRecordDefinition), so a source that includes the header does not
// compile the descriptions of every record in it.
std::string EmitRecord(const Catalogue& c, const Type& t) {
  std::string out;
  const Group& g = c.groups[t.group];
  if (t.record == nullptr) {
    out += fmt::format("// {} ({}, {}): fields not known yet.\n", t.name, t.id, g.name);
    out += fmt::format("struct {} {{}};\nZARVO_RECORD_DECLARE({});\n\n", t.name, t.name);
    return out;
  }
  out += fmt::format("// {} ({}, {}): fields from {}.\n", t.name, t.id, g.name, t.record->source);
  if (t.record->fields.empty()) {
    out += fmt::format("struct {} {{}};\nZARVO_RECORD_DECLARE({});\n\n", t.name, t.name);
    return out;
  }
  out += fmt::format("struct {} {{\n", t.name);
  for (const Field& f : t.record->fields) {
    out += fmt::format("  {} {}{};\n", CppType(f.type, t.name), f.name, Initializer(f.type));
  }
  out += "};\n";
  out += fmt::format("ZARVO_RECORD_DECLARE({});\n\n", t.name);
  return out;
}

std::string EmitRecordDefinition(const Type& t) {
  std::string out = fmt::format("ZARVO_RECORD_DEFINE({}, \"{}\"", t.name, kComponent);
  if (t.record != nullptr) {
    for (const Field& f : t.record->fields) {
      out += fmt::format(",\n                    ZARVO_FIELD({}, \"{}\", {})", f.name, f.name, CppString(TagText(f)));
    }
  }
  out += ");\n";
  return out;
}

std::string EmitUnitHeader(const Catalogue& c, const Unit& u, const std::vector<std::size_t>& order) {
  std::string out(kBanner);
  std::vector<std::string> names;
  for (std::size_t g : u.groups) names.push_back(c.groups[g].name);
  if (u.groups.size() == 1) {
    out += fmt::format("// The records of the catalogue group {}.\n", names.front());
  } else {
    out += fmt::format(
        "// The records of the catalogue groups {}, declared together\n"
        "// because they refer to one another; the other groups' headers include this one.\n",
        fmt::join(names, ", "));
  }
  out +=
      "#pragma once\n\n#include <cstdint>\n#include <map>\n#include <optional>\n#include <string>\n"
      "#include <vector>\n\n#include \"zarvo/schema/native_type.h\"\n";
  for (std::size_t d : u.deps) {
    out += fmt::format("#include \"pkg/domain/gen/{}.h\"\n", c.groups[c.units[d].groups.front()].file);
  }
  out += "\nnamespace quillnest::domain {\n\n";
  for (std::size_t t : order) out += EmitRecord(c, c.types[t]);
  out += "}  // namespace quillnest::domain\n";
  return out;
}

std::string EmitForwardingHeader(const Catalogue& c, const Group& g) {
  const Group& home = c.groups[c.units[g.unit].groups.front()];
  return fmt::format(
      "{}// The records of the catalogue group {} are declared with those of {},\n"
      "// to which they refer in a circle.\n#pragma once\n\n#include \"pkg/domain/gen/{}.h\"\n",
      kBanner, g.name, home.name, home.file);
}

// How the generated arrays are defined. Without optimisation (the dev
// preset's -Og) g++ initialises a const array of string views or of entries
// holding them at run time, from one function per source that stores every
// element: for the catalogue's tables that was a tenth of the library's
// compile time, spent on code that only copies constants, run before main.
// constinit makes them constant data, as they are with optimisation, and
// fails the build if an entry ever stops being a constant.
constexpr std::string_view kConstantTable = "constinit const";

std::string EmitGroupSource(const Catalogue& c, const Group& g) {
  std::string out(kBanner);
  out += fmt::format("// The record descriptions and catalogue entries of the group {}.\n", g.name);
  out += fmt::format("#include \"pkg/domain/gen/{}.h\"\n\n#include \"pkg/domain/gen/catalogue_data.h\"\n\n", g.file);
  out += "namespace quillnest::domain {\n\n";
  for (std::size_t ti : g.types) out += EmitRecordDefinition(c.types[ti]);
  out += "\n}  // namespace quillnest::domain\n\n";
  out += "namespace quillnest::domain::catalogue_data {\n\n";
  out += fmt::format("extern const CatalogueEntry kEntries{}[{}];\n", g.ident, g.types.size());
  out += fmt::format("{} CatalogueEntry kEntries{}[{}] = {{\n", kConstantTable, g.ident, g.types.size());
  for (std::size_t ti : g.types) {
    const Type& t = c.types[ti];
    out += fmt::format("    {{{}, \"{}\", \"{}\", &::zarvo::schema::TypeOf<::quillnest::domain::{}>, {}, {}, {}}},\n",
                       t.id, t.name, g.name, t.name, t.record != nullptr ? "true" : "false",
                       CppString(t.record != nullptr ? t.record->source : ""),
                       t.record != nullptr && t.record->custom_codec ? "true" : "false");
  }
  out += "};\n\n}  // namespace quillnest::domain::catalogue_data\n";
  return out;
}

std::string EmitTables(const Catalogue& c) {
  std::string out(kBanner);
  out += "// The catalogue's groups and its id and name arrays.\n";
  out += "#include <cstddef>\n#include <cstdint>\n#include <string_view>\n\n";
  out += "#include \"pkg/domain/gen/catalogue_data.h\"\n\nnamespace quillnest::domain::catalogue_data {\n\n";
  for (const Group& g : c.groups) {
    out += fmt::format("extern const CatalogueEntry kEntries{}[{}];\n", g.ident, g.types.size());
  }
  out += fmt::format("\n{} CatalogueGroup kGroups[] = {{\n", kConstantTable);
  for (const Group& g : c.groups) out += fmt::format("    {{\"{}\", kEntries{}}},\n", g.name, g.ident);
  out += fmt::format("}};\nconst std::size_t kGroupCount = {};\n\n", c.groups.size());

  std::vector<const Type*> sorted;
  for (const Type& t : c.types) sorted.push_back(&t);
  std::sort(sorted.begin(), sorted.end(), [](const Type* a, const Type* b) { return a->id < b->id; });
  out += fmt::format("{} std::uint64_t kSchemaIDs[] = {{\n", kConstantTable);
  for (const Type* t : sorted) out += fmt::format("    {},\n", t->id);
  out += fmt::format("}};\n{} std::string_view kSchemaNames[] = {{\n", kConstantTable);
  for (const Type* t : sorted) out += fmt::format("    \"{}\",\n", t->name);
  out += fmt::format("}};\nconst std::size_t kSchemaCount = {};\n\n", sorted.size());
  out += "}  // namespace quillnest::domain::catalogue_data\n";
  return out;
}

std::string EmitReport(const Catalogue& c) {
  std::size_t known = 0, no_fields = 0, fields = 0, optional = 0, custom = 0;
  std::size_t req = 0, resp = 0, pairs = 0;
  std::uint64_t lo = UINT64_MAX, hi = 0;
  for (const Type& t : c.types) {
    lo = std::min(lo, t.id);
    hi = std::max(hi, t.id);
    if (t.name.ends_with("Req")) {
      ++req;
      if (c.by_name.contains(t.name.substr(0, t.name.size() - 3) + "Resp")) ++pairs;
    }
    if (t.name.ends_with("Resp")) ++resp;
    if (t.record == nullptr) continue;
    ++known;
    if (t.record->fields.empty()) ++no_fields;
    if (t.record->custom_codec) ++custom;
    fields += t.record->fields.size();
    for (const Field& f : t.record->fields) optional += f.optional ? 1 : 0;
  }
  std::string out = "Domain message catalogue (generated from pkg/domain/gen/catalogue.yaml)\n\n";
  out += fmt::format("groups: {}\ntypes: {} (ids {} to {})\n", c.groups.size(), c.types.size(), lo, hi);
  out += fmt::format("names ending in Req: {}, in Resp: {}; requests paired with a reply: {}\n", req, resp, pairs);
  out += fmt::format("types with fields known: {}, custom codecs: {}\n", known, custom);
  out += fmt::format("types still empty: {}\n", c.types.size() - known);
  // The complete catalogue's figures, for measuring how far the records are filled in.
  out += fmt::format("fields: {} of 5,920, optional: {} of 2,435; records known to have no fields: {} of 115\n", fields,
                     optional, no_fields);
  out += "JSON key differences from the key rule and its exceptions: 0\n";

  out += "\nTypes with fields known, by group (id, fields, source):\n";
  for (const Group& g : c.groups) {
    std::vector<std::string> items;
    for (std::size_t ti : g.types) {
      const Type& t = c.types[ti];
      if (t.record != nullptr) {
        items.push_back(fmt::format("  {} {} ({} fields, {}{})", t.id, t.name, t.record->fields.size(),
                                    t.record->source, t.record->custom_codec ? ", custom codec" : ""));
      }
    }
    if (!items.empty()) out += fmt::format("{}\n{}\n", g.name, fmt::join(items, "\n"));
  }
  out += "\nTypes still empty, by group:\n";
  for (const Group& g : c.groups) {
    std::vector<std::string> items;
    for (std::size_t ti : g.types) {
      if (c.types[ti].record == nullptr) items.push_back(fmt::format("{} {}", c.types[ti].id, c.types[ti].name));
    }
    if (!items.empty()) {
      out += fmt::format("{} ({} of {}): {}\n", g.name, items.size(), g.types.size(), fmt::join(items, ", "));
    }
  }
  return out;
}

bool WriteIfChanged(const std::filesystem::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == text) return true;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int Run(int argc, char** argv) {
  if (argc != 5) {
    fmt::print(stderr, "usage: pkg_domain_catalogue_gen <catalogue.yaml> <out-dir> <report> <stamp>\n");
    return 2;
  }
  const std::string data_file = argv[1];
  const std::filesystem::path out_dir = argv[2];
  Problems problems;
  Catalogue c;
  try {
    c = Load(YAML::LoadFile(data_file), problems);
  } catch (const YAML::Exception& e) {
    fmt::print(stderr, "{}: {}\n", data_file, e.what());
    return 1;
  }
  CheckFields(c, problems);
  if (!problems.Any()) BuildUnits(c);
  std::vector<std::vector<std::size_t>> orders(c.units.size());
  for (std::size_t u = 0; u < c.units.size(); ++u) orders[u] = DeclarationOrder(c, c.units[u], problems);
  if (problems.Any()) {
    problems.Print(data_file);
    return 1;
  }

  std::filesystem::create_directories(out_dir);
  bool ok = true;
  for (const Group& g : c.groups) {
    const Unit& u = c.units[g.unit];
    const bool home = u.groups.front() == static_cast<std::size_t>(&g - c.groups.data());
    const std::string header = home ? EmitUnitHeader(c, u, orders[g.unit]) : EmitForwardingHeader(c, g);
    ok = WriteIfChanged(out_dir / (g.file + ".h"), header) && ok;
    ok = WriteIfChanged(out_dir / (g.file + ".cpp"), EmitGroupSource(c, g)) && ok;
  }
  ok = WriteIfChanged(out_dir / "catalogue_tables.cpp", EmitTables(c)) && ok;
  ok = WriteIfChanged(argv[3], EmitReport(c)) && ok;
  std::ofstream(argv[4], std::ios::trunc) << "catalogue generated\n";
  if (!ok) {
    fmt::print(stderr, "pkg_domain_catalogue_gen: cannot write into {}\n", out_dir.string());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace quillnest::domain

int main(int argc, char** argv) { return quillnest::domain::Run(argc, argv); }
