// Go types of an app definition's structs and aliases.
#include "pkg/codegen/schemas_go.h"

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

#include <cwctype>
#include <map>

#include "pkg/appdef/text.h"
#include "pkg/codegen/json_text.h"
#include "zarvo/base/text.h"

namespace quillnest::codegen {

namespace zb = zarvo::base;
using zarvo::schema::TypeDesc;

namespace {

constexpr std::string_view kGoAny = "interface{}";
constexpr int kMaxRefDepth = 256;

using AliasTable = std::map<std::string, std::string, std::less<>>;

// The Go type of a scalar name, or nothing for a name that is no scalar.
// Looked up for every field: a short scan of literal compares.
std::optional<std::string_view> GoScalar(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"string", "string"}, {"int", "int32"},   {"long", "int64"},  {"double", "float64"},
      {"bool", "bool"},     {"int32", "int32"}, {"int64", "int64"}, {"float", "float32"},
      {"bytes", "[]byte"},  {"any", kGoAny},    {"void", kGoAny},   {"", kGoAny}};
  for (const auto& [scalar, go] : kTable) {
    if (name == scalar) return go;
  }
  return std::nullopt;
}

// The reference rule (it never fails itself; the alias targets it follows
// are texts, checked by the same rule). Appends the Go type to out.
void RefToGo(TextOut& out, std::string_view ref, const AliasTable* aliases, int depth = 0) {
  const std::string_view t = appdef::text::Trim(ref);
  // A reference nested past any real type's depth stands as written rather
  // than exhausting the stack.
  if (depth > kMaxRefDepth) {
    out.Append(kGoAny);
    return;
  }
  // An alias cycle stops at the name itself rather than recursing for ever.
  if (aliases != nullptr && depth < 64) {
    if (auto it = aliases->find(t); it != aliases->end()) return RefToGo(out, it->second, aliases, depth + 1);
  }
  if (t.size() >= 7 && t.starts_with("array<") && t.ends_with(">")) {
    out.Append("[]");
    return RefToGo(out, t.substr(6, t.size() - 7), aliases, depth + 1);
  }
  if (t.size() >= 5 && t.starts_with("map<") && t.ends_with(">")) {
    const std::string_view inner = t.substr(4, t.size() - 5);
    const std::size_t comma = inner.find(',');
    out.Append("map[");
    if (comma == std::string_view::npos) {
      out.Append("string]");
      out.Append(kGoAny);
      return;
    }
    RefToGo(out, appdef::text::Trim(inner.substr(0, comma)), aliases, depth + 1);
    out.Put(']');
    return RefToGo(out, appdef::text::Trim(inner.substr(comma + 1)), aliases, depth + 1);
  }
  // The unchecked rule (no alias table) maps void and the empty text as
  // written; an alias to them still has to name a Go type.
  if (auto go = GoScalar(t)) return out.Append(*go);
  out.Append(t);
}

// The place being mapped, for messages only: built when one is written.
struct Path {
  std::string_view struct_name, field;
  std::string suffix;  // "[]", "[key]", "[val]" ... below the field
  std::string Text() const { return std::string(struct_name) + "." + std::string(field) + suffix; }
};

// Appends `part` to the path for the duration of one nested mapping.
class Nested {
 public:
  Nested(Path& p, std::string_view part) : p_(p), size_(p.suffix.size()) { p_.suffix.append(part); }
  ~Nested() { p_.suffix.resize(size_); }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;

 private:
  Path& p_;
  std::size_t size_;
};

// Appends the Go type of a field's type; on failure what was appended is
// of no use (the whole file fails).
zb::Status TypeToGo(TextOut& out, const AliasTable& aliases, Path& path, const TypeDesc& t, bool element) {
  if (!aliases.empty()) {
    if (auto it = aliases.find(t.name); it != aliases.end()) {
      RefToGo(out, it->second, &aliases);
      return {};
    }
  }
  if (IsLiteral(t.kind, "array")) {
    out.Append("[]");
    if (!t.element) {
      out.Append(kGoAny);
      return {};
    }
    Nested in(path, "[]");
    return TypeToGo(out, aliases, path, *t.element, true);
  }
  if (IsLiteral(t.kind, "scalar")) {
    auto go = GoScalar(t.name);
    if (!go) {
      if (element) {
        return zb::Fail(fmt::format("field {}: unknown scalar {} \u2014 see supported scalars in dev_guide",
                                    path.Text(), zb::Quote(t.name)));
      }
      return zb::Fail(
          fmt::format("field {}: unknown scalar {} \u2014 supported scalars: string, bool, int, int32, "
                      "int64, long, float (Go float32), double (Go float64), bytes, any, void; use double "
                      "for 64-bit floats",
                      path.Text(), zb::Quote(t.name)));
    }
    out.Append(*go);
    return {};
  }
  if (IsLiteral(t.kind, "struct")) {
    out.Append(t.name);
    return {};
  }
  if (IsLiteral(t.kind, "map")) {
    out.Append("map[");
    if (!t.key || !t.value) {
      out.Append("string]");
      out.Append(kGoAny);
      return {};
    }
    {
      Nested in(path, "[key]");
      if (auto st = TypeToGo(out, aliases, path, *t.key, true); !st) return st;
    }
    out.Put(']');
    Nested in(path, "[val]");
    return TypeToGo(out, aliases, path, *t.value, true);
  }
  out.Append(kGoAny);
  return {};
}

// exportGoName into a reused text: the usual ASCII first letter without the
// locale's case table.
void ExportGoNameInto(std::string& out, std::string_view field) {
  if (!field.empty() && static_cast<unsigned char>(field[0]) < 0x80) {
    out.assign(field);
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return;
  }
  out = exportGoName(field);
}

}  // namespace

std::string exportGoName(std::string_view field) {
  if (field.empty()) return {};
  const zb::DecodedRune r = zb::DecodeRune(field);
  if (r.rune == zb::kRuneError && r.size <= 1) return std::string(field);
  // The C locale upper-cases ASCII only; C.UTF-8 carries Unicode's case
  // mapping. Made once and never freed: it outlives every caller.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  const auto wide = static_cast<std::wint_t>(r.rune);
  const auto upper =
      static_cast<char32_t>(utf8 != static_cast<locale_t>(nullptr) ? towupper_l(wide, utf8) : std::towupper(wide));
  std::string out;
  zb::AppendRune(out, upper);
  out.append(field.substr(static_cast<std::size_t>(r.size)));
  return out;
}

zb::Result<std::string> generateSchemasGo(const appdef::AppDef& def) {
  AliasTable aliases;
  for (const auto& a : def.TypeAliases) aliases.emplace(a.Name, a.Target);
  std::size_t fields = 0;
  for (const auto& s : def.Structs) fields += s.fields.size();
  TextOut out(128 + 96 * (fields + def.Structs.size() + def.TypeAliases.size()));
  out.Append("// schemas_gen.go \u2014 generated from appdef. DO NOT EDIT.\npackage main\n");
  // The Go names of the struct being written, reused from struct to struct.
  std::vector<std::string> go_names;
  for (const auto& s : def.Structs) {
    out.Append("\ntype ");
    out.Append(s.name);
    out.Append(" struct {\n");
    if (go_names.size() < s.fields.size()) go_names.resize(s.fields.size());
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
      const auto& f = s.fields[i];
      std::string& go_name = go_names[i];
      ExportGoNameInto(go_name, f.name);
      for (std::size_t j = 0; j < i; ++j) {
        if (go_names[j] == go_name) {
          return zb::Fail(fmt::format("struct {}: fields {} and {} both map to Go field {}; rename one",
                                      zb::Quote(s.name), zb::Quote(s.fields[j].name), zb::Quote(f.name),
                                      zb::Quote(go_name)));
        }
      }
      out.Put('\t');
      out.Append(go_name);
      out.Put(' ');
      if (f.optional && IsLiteral(f.type.kind, "scalar")) out.Put('*');
      Path path{s.name, f.name, {}};
      if (auto st = TypeToGo(out, aliases, path, f.type, false); !st) return zb::Fail(st.error());
      out.Append(" `json:\"");
      out.Append(f.name);
      if (f.optional) out.Append(",omitempty");
      out.Append("\"`\n");
    }
    out.Append("}\n");
  }
  for (const auto& a : def.TypeAliases) {
    out.Append("\ntype ");
    out.Append(a.Name);
    out.Append(" = ");
    RefToGo(out, a.Target, nullptr);
    out.Put('\n');
  }
  return out.Take();
}

}  // namespace quillnest::codegen
