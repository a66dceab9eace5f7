// Checking and repairing request payloads against a request layout.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/protocol/request_layout.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/codec.h"
#include "zarvo/transport/json.h"

namespace quillnest::protocol {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using zarvo::transport::AnyList;
using zarvo::transport::AnyMap;
using Problems = RequestLayout::Problems;

namespace {

// The word a problem uses for a value's kind.
std::string JSONTypeName(const zs::Any& v) {
  if (v.IsNil()) return "null";
  if (v.Is<AnyMap>()) return "object";
  if (v.Is<AnyList>()) return "array";
  if (v.Is<std::string>()) return "string";
  if (v.Is<double>()) return "number";
  if (v.Is<bool>()) return "bool";
  return std::string(v.TypeName());
}

std::string FieldPath(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "." + name;
}

void Add(Problems& out, std::string text) { out.emplace_back(std::move(text)); }

// Whole and representable as a signed 64-bit integer; NaN and infinities
// fail the comparisons.
bool IsWhole64(double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  return d >= -kTwo63 && d < kTwo63 && std::trunc(d) == d;
}

std::optional<double> NativeInteger(const zs::Any& v) {
  if (const auto* i = v.Get<zs::Int>()) return static_cast<double>(i->v);
  if (const auto* i = v.Get<std::int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

bool IsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    i = 2;
    saw = '0';
    hex = true;
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i], hex)) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Skips the digits from s[i] on; returns how many there were.
std::size_t Digits(std::string_view s, std::size_t& i, bool hex) {
  const std::size_t start = i;
  while (i < s.size() && IsDigit(s[i], hex)) ++i;
  return i - start;
}

// A whole text in floating-point literal syntax: sign, decimal or
// hexadecimal mantissa, exponent, and the words NaN, Inf and Infinity.
std::optional<double> ParseFloatText(std::string_view text) {
  if (text.find('_') != std::string_view::npos && !UnderscoresOK(text)) return std::nullopt;
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::string word = zb::ToLowerAscii(std::string_view(s).substr(i));
  if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") {
    if (i != 0) return std::nullopt;  // NaN takes no sign
    return std::nan("");
  }
  const bool hex = s.size() >= i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  std::size_t mantissa = Digits(s, i, hex);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += Digits(s, i, hex);
  }
  if (mantissa == 0) return std::nullopt;
  const char exp_mark = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == exp_mark || s[i] == exp_mark - 32)) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (Digits(s, i, false) == 0) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its exponent
  }
  if (i != s.size()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;  // beyond the float range
  return d;
}

// An optional sign and decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> ParseIntText(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

class Walker {
 public:
  explicit Walker(const std::map<std::string, zs::ObjectDesc>& nested) : nested_(nested) {}

  // --- validation

  void ValidateObject(const AnyMap& object, const std::string& path, const std::string& name,
                      const zs::ObjectDesc& desc, Problems& out) {
    if (!name.empty() && !in_progress_.insert(name).second) return;
    for (const zs::FieldDesc& f : desc.fields) {
      if (f.is_private) continue;
      const std::string p = FieldPath(path, f.name);
      if (auto it = object.find(f.name); it != object.end()) {
        ValidateType(it->second, p, f.type, out);
      } else if (!f.optional) {
        Add(out, p + " is required");
      }
    }
    if (!name.empty()) in_progress_.erase(name);
  }

  void ValidateType(const zs::Any& v, const std::string& path, const zs::TypeDesc& t, Problems& out) {
    if (t.kind == "map") {
      const AnyMap* m = v.Get<AnyMap>();
      if (m == nullptr) return Add(out, fmt::format("{}: expected object, got {}", path, JSONTypeName(v)));
      if (t.value) {
        for (const auto& [key, member] : *m) ValidateType(member, path + "." + key, *t.value, out);
      }
    } else if (t.kind == "enum") {
      const std::string* s = v.Get<std::string>();
      if (s == nullptr) return Add(out, fmt::format("{}: expected string (enum), got {}", path, JSONTypeName(v)));
      CheckEnum(*s, path, t, out);
    } else if (t.kind == "array") {
      const AnyList* l = v.Get<AnyList>();
      if (l == nullptr) return Add(out, fmt::format("{}: expected array, got {}", path, JSONTypeName(v)));
      if (t.element) {
        for (std::size_t i = 0; i < l->size(); ++i)
          ValidateType((*l)[i], fmt::format("{}[{}]", path, i), *t.element, out);
      }
    } else if (t.kind == "scalar") {
      ValidateScalar(t.name, v, path, out);
    } else if (t.kind == "struct" || t.kind == "class") {
      const AnyMap* m = v.Get<AnyMap>();
      if (m == nullptr) return Add(out, fmt::format("{}: expected object, got {}", path, JSONTypeName(v)));
      if (const auto [ref, object] = Referenced(t); object != nullptr) ValidateObject(*m, path, ref, *object, out);
    }
  }

  // --- normalisation

  AnyMap NormalizeObject(const AnyMap& object, const std::string& path, const std::string& name,
                         const zs::ObjectDesc& desc, Problems& out) {
    if (!name.empty() && !in_progress_.insert(name).second) return object;
    AnyMap result;
    std::set<std::string_view> declared;
    for (const zs::FieldDesc& f : desc.fields) {
      declared.insert(f.name);
      if (f.is_private) continue;
      const std::string p = FieldPath(path, f.name);
      if (auto it = object.find(f.name); it != object.end()) {
        result[f.name] = NormalizeValue(it->second, p, f.type, out);
      } else if (!f.optional) {
        Add(out, p + " is required");
      }
    }
    for (const auto& [key, member] : object) {
      if (!declared.contains(key)) result.emplace(key, member);
    }
    if (!name.empty()) in_progress_.erase(name);
    return result;
  }

  zs::Any NormalizeValue(const zs::Any& v, const std::string& path, const zs::TypeDesc& t, Problems& out) {
    if (t.kind == "map") {
      const AnyMap* m = v.Get<AnyMap>();
      if (m == nullptr) return Unchanged(v, fmt::format("{}: expected object, got {}", path, JSONTypeName(v)), out);
      if (!t.value) return v;
      AnyMap result;
      for (const auto& [key, member] : *m) result[key] = NormalizeValue(member, path + "." + key, *t.value, out);
      return result;
    }
    if (t.kind == "enum") {
      const std::string* s = v.Get<std::string>();
      if (s == nullptr)
        return Unchanged(v, fmt::format("{}: expected string (enum), got {}", path, JSONTypeName(v)), out);
      CheckEnum(*s, path, t, out);
      return v;
    }
    if (t.kind == "array") {
      AnyList list;
      if (const AnyList* l = v.Get<AnyList>()) {
        if (!t.element) return v;
        list = *l;
      } else if (const auto* texts = v.Get<std::vector<std::string>>()) {
        for (const std::string& s : *texts) list.emplace_back(s);
        if (!t.element) return list;
      } else {
        return Unchanged(v, fmt::format("{}: expected array, got {}", path, JSONTypeName(v)), out);
      }
      for (std::size_t i = 0; i < list.size(); ++i) {
        list[i] = NormalizeValue(list[i], fmt::format("{}[{}]", path, i), *t.element, out);
      }
      return list;
    }
    if (t.kind == "scalar") return CoerceScalar(t.name, v, path, out);
    if (t.kind == "struct" || t.kind == "class") {
      const AnyMap* m = v.Get<AnyMap>();
      if (m == nullptr) return Unchanged(v, fmt::format("{}: expected object, got {}", path, JSONTypeName(v)), out);
      if (const auto [ref, object] = Referenced(t); object != nullptr)
        return NormalizeObject(*m, path, ref, *object, out);
      return v;
    }
    return v;
  }

 private:
  static zs::Any Unchanged(const zs::Any& v, std::string problem, Problems& out) {
    Add(out, std::move(problem));
    return v;
  }

  std::pair<std::string, const zs::ObjectDesc*> Referenced(const zs::TypeDesc& t) const {
    std::optional<std::string> ref = ReferenceName(t);
    if (!ref) return {"", nullptr};
    auto it = nested_.find(*ref);
    if (it == nested_.end() || (it->second.kind != "struct" && it->second.kind != "class")) return {"", nullptr};
    return {*ref, &it->second};
  }

  void CheckEnum(const std::string& s, const std::string& path, const zs::TypeDesc& t, Problems& out) const {
    const bool named = !t.name.empty() && t.name != "enum";
    std::vector<std::string> allowed;
    if (named) {
      if (auto it = nested_.find(t.name); it != nested_.end() && it->second.kind == "enum") {
        for (const zs::FieldDesc& m : it->second.fields) {
          if (!m.name.empty()) allowed.push_back(m.name);
        }
      }
    }
    if (allowed.empty() || std::find(allowed.begin(), allowed.end(), s) != allowed.end()) return;
    Add(out, fmt::format("{}: {} is not a valid {} value (allowed: {})", path, zb::Quote(s), named ? t.name : "enum",
                         fmt::join(allowed, ", ")));
  }

  static void ValidateScalar(std::string_view name, const zs::Any& v, const std::string& path, Problems& out) {
    const std::string_view kind = ScalarJSONType(name);
    bool ok = true;
    std::string_view word;
    if (kind == "number") {
      ok = v.Is<double>(), word = "number";
    } else if (kind == "integer") {
      ok = v.Is<double>() && IsWhole64(*v.Get<double>()), word = "integer";
    } else if (kind == "boolean") {
      ok = v.Is<bool>(), word = "bool";
    } else if (kind == "string") {
      ok = v.Is<std::string>(), word = "string";
    } else if (kind == "object") {
      ok = v.Is<AnyMap>(), word = "object";
    }
    if (!ok) Add(out, fmt::format("{}: expected {}, got {}", path, word, JSONTypeName(v)));
  }

  static zs::Any CoerceScalar(std::string_view name, const zs::Any& v, const std::string& path, Problems& out) {
    const std::string_view kind = ScalarJSONType(name);
    const std::string* text = v.Get<std::string>();
    if (kind == "number") {
      if (v.Is<double>()) return v;
      if (auto n = NativeInteger(v)) return *n;
      if (text != nullptr) {
        if (auto d = ParseFloatText(*text)) return *d;
      }
      return Unchanged(v, fmt::format("{}: expected number, got {}", path, JSONTypeName(v)), out);
    }
    if (kind == "integer") {
      if (const double* d = v.Get<double>()) {
        if (IsWhole64(*d)) return v;
        return Unchanged(v, path + ": expected integer, got non-integral number", out);
      }
      if (auto n = NativeInteger(v)) return *n;
      if (text != nullptr) {
        if (auto i = ParseIntText(*text)) return static_cast<double>(*i);
      }
      return Unchanged(v, fmt::format("{}: expected integer, got {}", path, JSONTypeName(v)), out);
    }
    if (kind == "boolean") {
      if (v.Is<bool>()) return v;
      if (text != nullptr && (*text == "true" || *text == "false")) return *text == "true";
      return Unchanged(v, fmt::format("{}: expected bool, got {}", path, JSONTypeName(v)), out);
    }
    if (kind == "string") {
      if (text != nullptr) return v;
      return Unchanged(v, fmt::format("{}: expected string, got {}", path, JSONTypeName(v)), out);
    }
    return v;  // "object" and "any" take anything
  }

  const std::map<std::string, zs::ObjectDesc>& nested_;
  std::set<std::string> in_progress_;  // the chain of objects being walked
};

constexpr std::string_view kNotAnObject = "payload must be a JSON object";

}  // namespace

Problems RequestLayout::Validate(const Payload* payload) const {
  Problems out;
  if (payload == nullptr) {
    Add(out, std::string(kNotAnObject));
    return out;
  }
  Walker(nested_).ValidateObject(*payload, "", root_.name, root_, out);
  return out;
}

Problems RequestLayout::ValidateJSON(std::string_view json) const {
  std::optional<Payload> decoded;
  if (auto st = zarvo::transport::UnmarshalJSON(json, decoded); !st) {
    return {zb::Error::Wrap("payload is not a JSON object: " + st.error().Text(), st.error())};
  }
  return Validate(decoded ? &*decoded : nullptr);
}

RequestLayout::Normalized RequestLayout::Normalize(const Payload* payload) const {
  Normalized result;
  if (payload == nullptr) {
    Add(result.problems, std::string(kNotAnObject));
    return result;
  }
  result.object = Walker(nested_).NormalizeObject(*payload, "", root_.name, root_, result.problems);
  return result;
}

}  // namespace quillnest::protocol
