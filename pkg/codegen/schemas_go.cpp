// Go types of an app definition's structs and aliases.
#include "pkg/codegen/schemas_go.h"

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

#include <cwctype>
#include <map>

#include "pkg/appdef/text.h"
#include "zarvo/base/text.h"

namespace quillnest::codegen {

namespace zb = zarvo::base;
using zarvo::schema::TypeDesc;

namespace {

constexpr std::string_view kGoAny = "interface{}";
constexpr int kMaxRefDepth = 256;

using AliasTable = std::map<std::string, std::string, std::less<>>;

// The Go type of a scalar name, or nothing for a name that is no scalar.
std::optional<std::string_view> GoScalar(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kTable = {
      {"string", "string"}, {"bool", "bool"},     {"int", "int32"},    {"int32", "int32"}, {"int64", "int64"},
      {"long", "int64"},    {"float", "float32"}, {"double", "float64"}, {"bytes", "[]byte"}, {"any", kGoAny},
      {"void", kGoAny},     {"", kGoAny}};
  auto it = kTable.find(name);
  if (it == kTable.end()) return std::nullopt;
  return it->second;
}

// The reference rule (it never fails itself; the alias targets it follows
// are texts, checked by the same rule).
std::string RefToGo(std::string_view ref, const AliasTable* aliases, int depth = 0) {
  const std::string_view t = appdef::text::Trim(ref);
  // A reference nested past any real type's depth stands as written rather
  // than exhausting the stack.
  if (depth > kMaxRefDepth) return std::string(kGoAny);
  // An alias cycle stops at the name itself rather than recursing for ever.
  if (aliases != nullptr && depth < 64) {
    if (auto it = aliases->find(t); it != aliases->end()) return RefToGo(it->second, aliases, depth + 1);
  }
  if (t.size() >= 7 && t.starts_with("array<") && t.ends_with(">")) {
    return "[]" + RefToGo(t.substr(6, t.size() - 7), aliases, depth + 1);
  }
  if (t.size() >= 5 && t.starts_with("map<") && t.ends_with(">")) {
    const std::string_view inner = t.substr(4, t.size() - 5);
    const std::size_t comma = inner.find(',');
    if (comma == std::string_view::npos) return "map[string]" + std::string(kGoAny);
    return "map[" + RefToGo(appdef::text::Trim(inner.substr(0, comma)), aliases, depth + 1) + "]" +
           RefToGo(appdef::text::Trim(inner.substr(comma + 1)), aliases, depth + 1);
  }
  if (auto go = GoScalar(t)) {
    // The unchecked rule (no alias table) maps void and the empty text as
    // written; an alias to them still has to name a Go type.
    return std::string(*go);
  }
  return std::string(t);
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

zb::Result<std::string> TypeToGo(const AliasTable& aliases, Path& path, const TypeDesc& t, bool element) {
  if (aliases.contains(t.name)) return RefToGo(aliases.find(t.name)->second, &aliases);
  if (t.kind == "array") {
    if (!t.element) return "[]" + std::string(kGoAny);
    Nested in(path, "[]");
    auto e = TypeToGo(aliases, path, *t.element, true);
    if (!e) return e;
    return "[]" + *e;
  }
  if (t.kind == "scalar") {
    auto go = GoScalar(t.name);
    if (!go) {
      if (element) {
        return zb::Fail(fmt::format("field {}: unknown scalar {} \u2014 see supported scalars in dev_guide", path.Text(),
                                    zb::Quote(t.name)));
      }
      return zb::Fail(fmt::format("field {}: unknown scalar {} \u2014 supported scalars: string, bool, int, int32, "
                                  "int64, long, float (Go float32), double (Go float64), bytes, any, void; use double "
                                  "for 64-bit floats",
                                  path.Text(), zb::Quote(t.name)));
    }
    return std::string(*go);
  }
  if (t.kind == "struct") return t.name;
  if (t.kind == "map") {
    if (!t.key || !t.value) return "map[string]" + std::string(kGoAny);
    zb::Result<std::string> k, v;
    {
      Nested in(path, "[key]");
      k = TypeToGo(aliases, path, *t.key, true);
    }
    if (!k) return k;
    {
      Nested in(path, "[val]");
      v = TypeToGo(aliases, path, *t.value, true);
    }
    if (!v) return v;
    return "map[" + *k + "]" + *v;
  }
  return std::string(kGoAny);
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
  const auto upper = static_cast<char32_t>(utf8 != static_cast<locale_t>(nullptr) ? towupper_l(wide, utf8)
                                                                                    : std::towupper(wide));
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
  std::string out;
  out.reserve(128 + 64 * (fields + def.Structs.size() + def.TypeAliases.size()));
  out = "// schemas_gen.go \u2014 generated from appdef. DO NOT EDIT.\npackage main\n";
  for (const auto& s : def.Structs) {
    fmt::format_to(std::back_inserter(out), "\ntype {} struct {{\n", s.name);
    std::vector<std::pair<std::string, const std::string*>> names;  // Go name, field name
    for (const auto& f : s.fields) {
      const std::string go_name = exportGoName(f.name);
      for (const auto& [earlier, field] : names) {
        if (earlier == go_name) {
          return zb::Fail(fmt::format("struct {}: fields {} and {} both map to Go field {}; rename one",
                                      zb::Quote(s.name), zb::Quote(*field), zb::Quote(f.name), zb::Quote(go_name)));
        }
      }
      names.emplace_back(go_name, &f.name);
      Path path{s.name, f.name, {}};
      auto type = TypeToGo(aliases, path, f.type, false);
      if (!type) return zb::Fail(type.error());
      const bool pointer = f.optional && f.type.kind == "scalar";
      fmt::format_to(std::back_inserter(out), "\t{} {}{} `json:\"{}{}\"`\n", go_name, pointer ? "*" : "", *type,
                     f.name, f.optional ? ",omitempty" : "");
    }
    out.append("}\n");
  }
  for (const auto& a : def.TypeAliases) {
    fmt::format_to(std::back_inserter(out), "\ntype {} = {}\n", a.Name, RefToGo(a.Target, nullptr));
  }
  return out;
}

}  // namespace quillnest::codegen
