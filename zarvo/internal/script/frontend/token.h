// Tokens of the script language: the 98 token kinds with their fixed numbers
// and names, and the token record the lexer hands to the parser.
#pragma once

#include <cstdint>
#include <string_view>

namespace zarvo::internal::script::frontend {

// The numbers are fixed: the parser's precedence table, its recovery sets
// and its dispatch refer to kinds by them. 0 to 5 are token classes, 6 to 65
// keywords, 66 to 97 operators and punctuation.
enum class TokenType : std::int32_t {
  kEOF = 0,
  kError,
  kInt,
  kFloat,
  kString,
  kIdent,
  // Keywords.
  kFun,
  kExport,
  kClass,
  kStruct,
  kEnum,
  kType,
  kVar,
  kPackage,
  kImport,
  kVoid,
  kAny,
  kBool,
  kByte,
  kShort,
  kUshort,
  kUint,
  kLong,
  kUlong,
  kDouble,
  kBytes,
  kArray,
  kMap,
  kKwInt,
  kKwFloat,
  kKwString,
  kMedia,
  kReturn,
  kIf,
  kElse,
  kFor,
  kWhile,
  kIn,
  kWhen,
  kCase,
  kBreak,
  kContinue,
  kIs,
  kAs,
  kFrom,
  kThis,
  kNew,
  kTrue,
  kFalse,
  kNull,
  kSuper,
  kConstructor,
  kOpen,
  kOverride,
  kInterface,
  kPublic,
  kPrivate,
  kStatic,
  kStream,
  kYield,
  kAsync,
  kAwait,
  kOptional,
  kTry,
  kCatch,
  kDefer,
  // Operators and punctuation.
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kAssign,
  kEq,
  kNotEq,
  kLt,
  kLtEq,
  kGt,
  kGtEq,
  kAndAnd,
  kOrOr,
  kBang,
  kQuestion,
  kQuestionQuestion,
  kQuestionDot,
  kColon,
  kDot,
  kDotDot,
  kComma,
  kSemicolon,
  kArrow,
  kFatArrow,
  kAt,
  kLParen,
  kRParen,
  kLBrace,
  kRBrace,
  kLBracket,
  kRBracket,
};

inline constexpr int kTokenTypeCount = 98;
inline constexpr TokenType kFirstKeyword = TokenType::kFun;
inline constexpr TokenType kLastKeyword = TokenType::kDefer;

// The kind's name: the class names "EOF", "Error", "Int", "Float", "String",
// "Ident", and the written form of every keyword and operator. Any number
// outside 0 to 97 is "Unknown".
std::string_view TokenTypeName(TokenType type);
std::string_view TokenTypeName(std::int32_t type);

// The kind of a keyword written exactly as `word` (case-sensitive), or kIdent.
TokenType LookupKeyword(std::string_view word);

// One token. `lexeme` points into the source text (for an error token, at the
// static message), so the source must outlive the token.
struct Token {
  TokenType type = TokenType::kEOF;
  // The exact source bytes; a string literal keeps both quotes and its escapes
  // as written; an error token holds its message; end of input is empty.
  std::string_view lexeme;
  int line = 0;              // counted from 1
  int col = 0;               // counted from 1, in bytes
  std::int64_t int_val = 0;  // the value of an Int token
  double float_val = 0;      // the value of a Float token

  bool Is(TokenType t) const { return type == t; }
  // Kind, text, position and values all equal: "the very same token".
  bool SameAs(const Token& o) const {
    return type == o.type && lexeme == o.lexeme && line == o.line && col == o.col && int_val == o.int_val &&
           float_val == o.float_val;
  }
};

}  // namespace zarvo::internal::script::frontend
