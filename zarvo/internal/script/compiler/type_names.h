// Type names as the compiler writes them, and the rules that read them.
//
// The compiler carries every type as one text without blanks: a name,
// name<A,B> (array<T>, map<K,V>) or fun(P,Q):R, with "void" for a function
// type written without a return type; "" means unknown. These helpers build,
// take apart, expand and compare such texts. They are pure functions.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/internal/script/frontend/ast.h"

namespace zarvo::internal::script::compiler {

using AliasMap = std::map<std::string, std::string, std::less<>>;

// How many levels of type names the compiler follows: aliases of aliases
// and type arguments together. A deeper type is unknown, and a walk over
// one stops there instead of recursing as deep as the declarations go.
inline constexpr int kMaxTypeDepth = 64;

// The text of a written type ("" for none).
std::string TypeAnnotationName(const frontend::TypeAnnotation* type);

// The 16 type names the language knows without a declaration.
bool IsBuiltinTypeName(std::string_view name);

// The text split at commas that are not nested in "()" or "<>", each piece
// trimmed; a blank text gives no pieces.
std::vector<std::string> SplitTopLevelTypeArgs(std::string_view text);

// True when the trimmed name begins "fun(" (well formed or not).
bool IsFunTypeName(std::string_view name);

struct FunTypeSplit {
  bool ok = false;
  std::string params;  // the text between "fun(" and its closing ")"
  std::string ret;     // the text after "):"
};
FunTypeSplit SplitFunTypeName(std::string_view name);

struct FunTypeSig {
  bool ok = false;
  std::vector<std::string> params;
  std::string ret;
};
FunTypeSig ParseFunTypeSig(std::string_view name);

// Two components fit when either is empty or "any", or both are the same text.
bool FunTypeComponentCompat(std::string_view a, std::string_view b);
// Whether a value of function type `value` may be stored where `target` is
// declared; a name that does not parse has nothing to say (true).
bool FunTypeAssignable(std::string_view target, std::string_view value);

// The name with every alias replaced by its target, components included. An
// alias met again while its own target is being expanded is left as it is,
// which ends alias cycles.
std::string ExpandTypeAliases(std::string_view name, const AliasMap& aliases);

// The first type argument (array<T> gives T) and the argument after the
// first top-level comma (map<K,V> gives V); "" when there is none.
std::string ElementTypeName(std::string_view name);
std::string MapValueTypeName(std::string_view name);

// The type names a type text refers to, outermost first.
std::vector<std::string> CollectAliasTypeRefs(std::string_view text);

// Whether a literal of the given kind word ("int", "float", "bool",
// "string", "null", "array", "map", "struct") fits a declared type text.
bool LiteralFitsType(std::string_view type, std::string_view literal_kind);
// The kind word of a literal expression, or "" for any other expression.
std::string_view LiteralKindName(const frontend::Expression* expr);

// A text in double quotes with quotes, backslashes and control characters
// escaped, as diagnostics print names.
std::string QuoteName(std::string_view text);

}  // namespace zarvo::internal::script::compiler
