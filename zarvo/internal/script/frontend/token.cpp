// Names of the token kinds and the keyword table.
#include "zarvo/internal/script/frontend/token.h"

#include <array>
#include <string_view>
#include <unordered_map>

#include "zarvo/base/no_destructor.h"

namespace zarvo::internal::script::frontend {
namespace {

// The position of a name is the number of its kind, so this order must match TokenType exactly:
// entry 6 is "fun" for kFun. Swapping two entries still compiles but misnames both, and also
// changes what LookupKeyword returns if they are keywords.
constexpr std::array<std::string_view, kTokenTypeCount> kNames = {
    "EOF",    "Error",       "Int",      "Float",    "String",    "Ident",  "fun",     "export", "class",  "struct",
    "enum",   "type",        "var",      "package",  "import",    "void",   "any",     "bool",   "byte",   "short",
    "ushort", "uint",        "long",     "ulong",    "double",    "bytes",  "array",   "map",    "int",    "float",
    "string", "media",       "return",   "if",       "else",      "for",    "while",   "in",     "when",   "case",
    "break",  "continue",    "is",       "as",       "from",      "this",   "new",     "true",   "false",  "null",
    "super",  "constructor", "open",     "override", "interface", "public", "private", "static", "stream", "yield",
    "async",  "await",       "optional", "try",      "catch",     "defer",  "+",       "-",      "*",      "/",
    "%",      "=",           "==",       "!=",       "<",         "<=",     ">",       ">=",     "&&",     "||",
    "!",      "?",           "??",       "?.",       ":",         ".",      "..",      ",",      ";",      "->",
    "=>",     "@",           "(",        ")",        "{",         "}",      "[",       "]",
};

using KeywordTable = std::unordered_map<std::string_view, TokenType>;

// Takes only the range from kFirstKeyword to kLastKeyword, so class names and operators never
// become keywords: "int" is found as kKwInt, but "Int" is not. A new keyword must lie within that
// range. The keys are views of the literals in `kNames`, which live as long as the program.
KeywordTable BuildKeywords() {
  KeywordTable table;
  for (int k = static_cast<int>(kFirstKeyword); k <= static_cast<int>(kLastKeyword); ++k) {
    table.emplace(kNames[static_cast<std::size_t>(k)], static_cast<TokenType>(k));
  }
  return table;
}

}  // namespace

// The check is made on the signed number, before the cast, so -1 gives "Unknown" and does not
// become a huge index.
std::string_view TokenTypeName(std::int32_t type) {
  if (type < 0 || type >= kTokenTypeCount) return "Unknown";
  return kNames[static_cast<std::size_t>(type)];
}

std::string_view TokenTypeName(TokenType type) { return TokenTypeName(static_cast<std::int32_t>(type)); }

TokenType LookupKeyword(std::string_view word) {
  // Filled once, on first use, and only read afterwards, so parses on
  // different threads may share it.
  static base::NoDestructor<KeywordTable> keywords(BuildKeywords());
  // The match covers the whole word, so "format" is an identifier although it starts with "for".
  auto it = keywords->find(word);
  return it == keywords->end() ? TokenType::kIdent : it->second;
}

}  // namespace zarvo::internal::script::frontend
