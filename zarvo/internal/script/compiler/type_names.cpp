// Building, splitting, expanding and comparing type name texts.
#include "zarvo/internal/script/compiler/type_names.h"

#include <fmt/format.h>

#include <array>

namespace zarvo::internal::script::compiler {

namespace fe = frontend;

namespace {

// Reads and writes type texts by scanning characters and recursing into their components. Most
// functions trim first, then test for a function type before looking for angle brackets, since a
// text such as fun(array<int>):int contains brackets that belong to a parameter.
// SplitTopLevelTypeArgs and SplitFunTypeName do the cutting, and expansion, reference collection
// and signature parsing build on them. A malformed function type is not an error: it is passed
// through as plain text or reported by ok being false. No state outlives a call; alias expansion
// carries its set of open aliases down the recursion.
std::string_view TrimTypeText(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto begin = s.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(kBlank);
  return s.substr(begin, end - begin + 1);
}

// Empty parts keep their commas, so {"a", "", "b"} becomes "a,,b" and the number of components
// survives a split and a join.
std::string JoinTypeTexts(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ",";
    out += parts[i];
  }
  return out;
}

// The text between the first "<" and the last ">"; false when there is
// no such pair in that order.
bool AngleInner(std::string_view name, std::string_view* inner, std::string_view* base) {
  // For map<string,array<int>> the base is "map" and the inner text "string,array<int>", because
  // the last ">" is the one that counts. Text after it is dropped. The results are views into the
  // name, and on false they are left untouched.
  auto open = name.find('<');
  auto close = name.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return false;
  *inner = name.substr(open + 1, close - open - 1);
  if (base != nullptr) *base = name.substr(0, open);
  return true;
}

// The first comma outside angle brackets; only "<" and ">" nest here.
std::size_t FirstTopLevelComma(std::string_view inner) {
  int depth = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '<') ++depth;
    if (inner[i] == '>') --depth;
    if (inner[i] == ',' && depth == 0) return i;
  }
  return std::string_view::npos;
}

// Rebuilds the name from its expanded components; visited holds the aliases open on the current
// path. With A to B and B to int, "A" opens A, then B, and ends at "int". With X to Y and Y to X,
// the second X is found open and returned as it stands.
std::string ExpandWith(std::string_view name, const AliasMap& aliases, std::set<std::string, std::less<>>& visited) {
  std::string_view t = TrimTypeText(name);
  if (t.empty()) return {};
  if (auto it = aliases.find(t); it != aliases.end()) {
    // The guard covers the aliases being expanded on this path only, so an
    // alias used twice in one type (fun(A):A) is expanded both times.
    if (visited.contains(t) || visited.size() >= std::size_t(kMaxTypeDepth)) return std::string(t);
    // The iterator stays valid while deeper calls insert and erase, as std::set guarantees, so
    // exactly this entry is removed on the way back.
    auto at = visited.emplace(t).first;
    std::string out = ExpandWith(it->second, aliases, visited);
    visited.erase(at);
    return out;
  }
  if (IsFunTypeName(t)) {
    FunTypeSplit split = SplitFunTypeName(t);
    // A text that begins like a function type but cannot be split is returned trimmed, with
    // nothing inside it expanded.
    if (!split.ok) return std::string(t);
    std::vector<std::string> params;
    for (const auto& p : SplitTopLevelTypeArgs(split.params)) params.push_back(ExpandWith(p, aliases, visited));
    return fmt::format("fun({}):{}", JoinTypeTexts(params), ExpandWith(split.ret, aliases, visited));
  }
  std::string_view inner;
  std::string_view base_text;
  if (AngleInner(t, &inner, &base_text)) {
    std::string base(TrimTypeText(base_text));
    std::vector<std::string> args;
    for (const auto& a : SplitTopLevelTypeArgs(inner)) args.push_back(ExpandWith(a, aliases, visited));
    // The name before the bracket can be an alias too, and it is replaced separately from the
    // arguments.
    if (aliases.contains(base)) base = ExpandWith(base, aliases, visited);
    return fmt::format("{}<{}>", base, JoinTypeTexts(args));
  }
  return std::string(t);
}

}  // namespace

// Recurses through the annotation tree. A missing function return is written "void", so "fun(int,
// string)" becomes "fun(int,string):void" and can be split again by SplitFunTypeName, which
// insists on the colon.
std::string TypeAnnotationName(const fe::TypeAnnotation* type) {
  if (type == nullptr) return {};
  if (type->is_fun) {
    std::vector<std::string> params;
    for (const auto* p : type->fun_params) params.push_back(TypeAnnotationName(p));
    std::string ret = type->fun_return == nullptr ? "void" : TypeAnnotationName(type->fun_return);
    return fmt::format("fun({}):{}", JoinTypeTexts(params), ret);
  }
  if (type->params.empty()) return type->name;
  std::vector<std::string> args;
  for (const auto* p : type->params) args.push_back(TypeAnnotationName(p));
  return fmt::format("{}<{}>", type->name, JoinTypeTexts(args));
}

// Compares the whole text, so "array" matches and "array<int>" does not. "bytes" and "object" are
// not in the list, although ResolveTypeID has ids for them.
bool IsBuiltinTypeName(std::string_view name) {
  constexpr std::array<std::string_view, 16> kBuiltins = {"any",   "int",    "map",    "bool",  "byte",  "long",
                                                          "uint",  "void",   "array",  "float", "media", "short",
                                                          "ulong", "double", "string", "ushort"};
  for (auto b : kBuiltins) {
    if (b == name) return true;
  }
  return false;
}

std::vector<std::string> SplitTopLevelTypeArgs(std::string_view text) {
  std::vector<std::string> out;
  // Without this check a blank text would give one empty piece, and fun():int would appear to take
  // a parameter.
  if (TrimTypeText(text).empty()) return out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both bracket kinds share one counter. In "int, map<string, int>" the first comma is at depth
    // 0 and cuts, while the second is at depth 1 and stays inside its piece.
    if (c == '(' || c == '<') {
      ++depth;
    } else if (c == ')' || c == '>') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.emplace_back(TrimTypeText(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last piece has no comma after it and is added here. A trailing comma thus leaves an empty
  // last piece: "a," gives "a" and "".
  out.emplace_back(TrimTypeText(text.substr(start)));
  return out;
}

bool IsFunTypeName(std::string_view name) { return TrimTypeText(name).starts_with("fun("); }

FunTypeSplit SplitFunTypeName(std::string_view name) {
  std::string_view t = TrimTypeText(name);
  if (!t.starts_with("fun(")) return {};
  int depth = 0;
  // Scanning starts behind "fun(", so that bracket is not counted and the closing one is met at
  // depth 0. In fun(int):bool it is at index 7: the parameters are the three characters from index
  // 4, and the return type starts at 9.
  for (std::size_t i = 4; i < t.size(); ++i) {
    if (t[i] == '(') {
      ++depth;
    } else if (t[i] == ')') {
      if (depth > 0) {
        --depth;
        continue;
      }
      // A colon must follow the closing bracket directly, so "fun(int)" fails, while "fun(int):"
      // is accepted with an empty return type.
      if (i + 1 >= t.size() || t[i + 1] != ':') return {};
      return FunTypeSplit{true, std::string(t.substr(4, i - 4)), std::string(t.substr(i + 2))};
    }
  }
  return {};
}

// Trims the pieces that SplitFunTypeName leaves untrimmed. "fun():int" has no parameters, but a
// comma followed by a blank counts as an empty one.
FunTypeSig ParseFunTypeSig(std::string_view name) {
  FunTypeSplit split = SplitFunTypeName(name);
  if (!split.ok) return {};
  FunTypeSig sig{true, {}, std::string(TrimTypeText(split.ret))};
  if (!TrimTypeText(split.params).empty()) sig.params = SplitTopLevelTypeArgs(split.params);
  return sig;
}

// Looks at whole texts, so an "any" nested inside a longer type does not act as a wildcard.
bool FunTypeComponentCompat(std::string_view a, std::string_view b) {
  a = TrimTypeText(a);
  b = TrimTypeText(b);
  return a.empty() || b.empty() || a == "any" || b == "any" || a == b;
}

// Parameter counts must agree, then components are compared pairwise. The component rule is
// symmetric, so swapping target and value gives the same answer.
bool FunTypeAssignable(std::string_view target, std::string_view value) {
  FunTypeSig t = ParseFunTypeSig(target);
  FunTypeSig v = ParseFunTypeSig(value);
  if (!t.ok || !v.ok) return true;
  if (t.params.size() != v.params.size()) return false;
  for (std::size_t i = 0; i < t.params.size(); ++i) {
    if (!FunTypeComponentCompat(t.params[i], v.params[i])) return false;
  }
  return FunTypeComponentCompat(t.ret, v.ret);
}

std::string ExpandTypeAliases(std::string_view name, const AliasMap& aliases) {
  std::set<std::string, std::less<>> visited;
  return ExpandWith(name, aliases, visited);
}

std::string ElementTypeName(std::string_view name) {
  std::string_view inner;
  if (!AngleInner(name, &inner, nullptr)) return {};
  // Without a comma the position is npos and substr takes the whole inner text, which is how
  // array<T> gives T.
  return std::string(TrimTypeText(inner.substr(0, FirstTopLevelComma(inner))));
}

std::string MapValueTypeName(std::string_view name) {
  std::string_view inner;
  if (!AngleInner(name, &inner, nullptr)) return {};
  std::size_t comma = FirstTopLevelComma(inner);
  // Everything after the first top-level comma is returned, further arguments included.
  return comma == std::string_view::npos ? std::string() : std::string(TrimTypeText(inner.substr(comma + 1)));
}

// Function types contribute their parameters and then their return type, without an entry for
// "fun" itself. Generic types contribute the base name before the arguments: map<string, fun(A):B>
// gives map, string, A, B. Repeated names are kept, and an empty component adds an empty string,
// so callers must expect both.
std::vector<std::string> CollectAliasTypeRefs(std::string_view text) {
  std::string_view t = TrimTypeText(text);
  if (IsFunTypeName(t)) {
    FunTypeSplit split = SplitFunTypeName(t);
    if (!split.ok) return {std::string(t)};
    std::vector<std::string> out;
    for (const auto& p : SplitTopLevelTypeArgs(split.params)) {
      auto refs = CollectAliasTypeRefs(p);
      out.insert(out.end(), refs.begin(), refs.end());
    }
    auto refs = CollectAliasTypeRefs(split.ret);
    out.insert(out.end(), refs.begin(), refs.end());
    return out;
  }
  std::string_view inner;
  std::string_view base;
  if (AngleInner(t, &inner, &base)) {
    std::vector<std::string> out{std::string(TrimTypeText(base))};
    for (const auto& a : SplitTopLevelTypeArgs(inner)) {
      auto refs = CollectAliasTypeRefs(a);
      out.insert(out.end(), refs.begin(), refs.end());
    }
    return out;
  }
  return {std::string(t)};
}

// Judges by kind word alone, not by the literal's value. Integer literals also fit the floating
// types, but not the reverse, and null fits none of the scalars. Types not named here are accepted
// without a check.
bool LiteralFitsType(std::string_view type, std::string_view kind) {
  if (type == "int" || type == "byte" || type == "short" || type == "ushort" || type == "uint" || type == "long" ||
      type == "ulong") {
    return kind == "int";
  }
  if (type == "float" || type == "double") return kind == "int" || kind == "float";
  if (type == "bool") return kind == "bool";
  if (type == "string") return kind == "string";
  return true;
}

// The words are string literals, so the returned view stays valid. A null expression gives the
// empty word, which LiteralFitsType would refuse for each scalar type.
std::string_view LiteralKindName(const fe::Expression* expr) {
  if (expr == nullptr) return {};
  switch (expr->kind) {
    case fe::ExprKind::kMap: return "map";
    case fe::ExprKind::kInt: return "int";
    case fe::ExprKind::kFloat: return "float";
    case fe::ExprKind::kBool: return "bool";
    case fe::ExprKind::kStruct: return "struct";
    case fe::ExprKind::kString: return "string";
    case fe::ExprKind::kArray: return "array";
    case fe::ExprKind::kNull: return "null";
    default: return {};
  }
}

std::string QuoteName(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast keeps bytes from 0x80 up from counting as negative where char is signed, so
        // UTF-8 text passes through unchanged. A byte of value 1 prints as \x01.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace zarvo::internal::script::compiler
