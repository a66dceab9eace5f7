// Token kinds, positions, literal values and lexical errors of the lexer.
#include "zarvo/internal/script/frontend/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zarvo/internal/script/frontend/token.h"

namespace zarvo::internal::script::frontend {
namespace {

// One token as "Kind(text)@line:col" for classes, "text@line:col" for
// keywords and operators.
std::string Describe(const Token& t) {
  const int kind = static_cast<int>(t.type);
  if (t.type == TokenType::kEOF) return fmt::format("EOF@{}:{}", t.line, t.col);
  // Relies on the numbering of token kinds: the kinds whose text varies (error, int, float,
  // string, identifier) end at kIdent, which is 5, and keywords start at 6. EOF is 0 and would
  // pass this test too, so it is handled before it.
  if (kind <= static_cast<int>(TokenType::kIdent)) {
    return fmt::format("{}({})@{}:{}", TokenTypeName(t.type), t.lexeme, t.line, t.col);
  }
  return fmt::format("{}@{}:{}", t.lexeme, t.line, t.col);
}

// Every token up to and including the first EOF.
std::vector<Token> ScanAll(std::string_view source) {
  // The lexemes in the returned tokens point into `source`, not into the lexer, so they outlive
  // `lex` but not the caller's text.
  Lexer lex(source);
  std::vector<Token> out;
  for (;;) {
    out.push_back(lex.NextToken());
    // The size limit stops the loop after 1001 tokens, so a lexer that no longer reaches EOF fails
    // a comparison instead of hanging the test.
    if (out.back().type == TokenType::kEOF || out.size() > 1000) return out;
  }
}

// Joins the descriptions with single spaces, so one string comparison checks kinds, texts,
// positions and the number of tokens together.
std::string Scan(std::string_view source) {
  std::string out;
  for (const Token& t : ScanAll(source)) {
    if (!out.empty()) out += ' ';
    out += Describe(t);
  }
  return out;
}

TEST(TokenTypeTest, NamesFollowTheFixedNumbering) {
  struct Case {
    std::int32_t kind;
    std::string_view name;
  };
  // The last two rows lie just outside the valid range of 0 to 97, on either side, and pin the
  // fallback name.
  const Case cases[] = {
      {0, "EOF"},  {1, "Error"},  {2, "Int"},          {5, "Ident"},  {6, "fun"},      {15, "void"},
      {28, "int"}, {31, "media"}, {51, "constructor"}, {65, "defer"}, {66, "+"},       {78, "&&"},
      {83, "?."},  {86, ".."},    {90, "=>"},          {97, "]"},     {98, "Unknown"}, {-1, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenTypeName(c.kind), c.name) << c.kind;
}

// Walks the keyword range by number, turning each kind into its name and back. A keyword missing
// from the lookup, or two entries swapped, shows up as a different number.
TEST(TokenTypeTest, EveryKeywordLooksUpToItsOwnKind) {
  for (int k = static_cast<int>(kFirstKeyword); k <= static_cast<int>(kLastKeyword); ++k) {
    EXPECT_EQ(static_cast<int>(LookupKeyword(TokenTypeName(k))), k) << TokenTypeName(k);
  }
  // Lookup is case sensitive, and an operator's spelling is no keyword although TokenTypeName
  // gives it a name.
  EXPECT_EQ(LookupKeyword("Fun"), TokenType::kIdent);
  EXPECT_EQ(LookupKeyword("+"), TokenType::kIdent);
}

TEST(LexerTest, TokensAndPositions) {
  struct Case {
    std::string_view source;
    std::string_view tokens;
  };
  // Error tokens carry the column after the offending byte, so in "a#b" the error and the
  // following "b" both stand at 1:3. Operators take the longest match from the left: "=>=" is "=>"
  // and then "=", not "=" and ">=".
  const Case cases[] = {
      {"a==b", "Ident(a)@1:1 ==@1:2 Ident(b)@1:4 EOF@1:5"},
      {"=>=", "=>@1:1 =@1:3 EOF@1:4"},
      {"??.", "??@1:1 .@1:3 EOF@1:4"},
      {"?.5", "?.@1:1 Int(5)@1:3 EOF@1:4"},
      {"a\n  b", "Ident(a)@1:1 Ident(b)@2:3 EOF@2:4"},
      {"\tx", "Ident(x)@1:2 EOF@1:3"},
      {"a // note\n  b", "Ident(a)@1:1 Ident(b)@2:3 EOF@2:4"},
      {"a /* one\ntwo */ b", "Ident(a)@1:1 Ident(b)@2:8 EOF@2:9"},
      {"/* a /* b */ c */", "Ident(c)@1:14 *@1:16 /@1:17 EOF@1:18"},
      {"/* never closed", "EOF@1:16"},
      {"// only", "EOF@1:8"},
      {"& x", "Error(expected '&&')@1:2 Ident(x)@1:3 EOF@1:4"},
      {"|", "Error(expected '||')@1:2 EOF@1:2"},
      {"a#b", "Ident(a)@1:1 Error(unexpected character)@1:3 Ident(b)@1:3 EOF@1:4"},
      {"$^~`'\\",
       "Error(unexpected character)@1:2 Error(unexpected character)@1:3 "
       "Error(unexpected character)@1:4 Error(unexpected character)@1:5 "
       "Error(unexpected character)@1:6 Error(unexpected character)@1:7 EOF@1:7"},
      {"3.", "Float(3.)@1:1 EOF@1:3"},
      {"0..3", "Float(0.)@1:1 .@1:3 Int(3)@1:4 EOF@1:5"},
      {"1.5.2", "Float(1.5)@1:1 .@1:4 Int(2)@1:5 EOF@1:6"},
      {"1e5 0x1F 1_000 .5",
       "Int(1)@1:1 Ident(e5)@1:2 Int(0)@1:5 Ident(x1F)@1:6 Int(1)@1:10 "
       "Ident(_000)@1:11 .@1:16 Int(5)@1:17 EOF@1:18"},
      {"-7", "-@1:1 Int(7)@1:2 EOF@1:3"},
      {"...", "..@1:1 .@1:3 EOF@1:4"},
      {"+= ++ -> !a != !", "+@1:1 =@1:2 +@1:4 +@1:5 ->@1:7 !@1:10 Ident(a)@1:11 !=@1:13 !@1:16 EOF@1:17"},
      {"a<=b>=c<d>e",
       "Ident(a)@1:1 <=@1:2 Ident(b)@1:4 >=@1:5 Ident(c)@1:7 <@1:8 Ident(d)@1:9 >@1:10 "
       "Ident(e)@1:11 EOF@1:12"},
      {"%()*,:;@[]{}", "%@1:1 (@1:2 )@1:3 *@1:4 ,@1:5 :@1:6 ;@1:7 @@1:8 [@1:9 ]@1:10 {@1:11 }@1:12 EOF@1:13"},
      {"a && b || c", "Ident(a)@1:1 &&@1:3 Ident(b)@1:6 ||@1:8 Ident(c)@1:11 EOF@1:12"},
      {"x / y", "Ident(x)@1:1 /@1:3 Ident(y)@1:5 EOF@1:6"},
      {"Fun FUN fun_ fun true false null",
       "Ident(Fun)@1:1 Ident(FUN)@1:5 Ident(fun_)@1:9 fun@1:14 "
       "true@1:18 false@1:23 null@1:29 EOF@1:33"},
      {"\"a\\\"b\"", "String(\"a\\\"b\")@1:1 EOF@1:7"},
      {"\"x\\\\\" y", "String(\"x\\\\\")@1:1 Ident(y)@1:7 EOF@1:8"},
      {"\"never closed", "Error(unterminated string)@1:14 EOF@1:14"},
      {"\"ends in \\", "Error(unterminated string)@1:11 EOF@1:11"},
      // A literal across lines stands at its opening quote.
      {"  \"a\nb\" c", "String(\"a\nb\")@1:3 Ident(c)@2:4 EOF@2:5"},
      // Identifiers are tested byte by byte: UTF-8 letters break apart.
      {"\xC3\xA9", "Ident(\xC3)@1:1 Error(unexpected character)@1:3 EOF@1:3"},
      {"\xEF\xBB\xBF"
       "fun",
       "Ident(\xEF)@1:1 Error(unexpected character)@1:3 Error(unexpected character)@1:4 "
       "fun@1:4 EOF@1:7"},
      {"\xAA\xB5\xBA\xC0\xD8\xF8x9", "Ident(\xAA\xB5\xBA\xC0\xD8\xF8x9)@1:1 EOF@1:9"},
      {"\xD7\xF7", "Error(unexpected character)@1:2 Error(unexpected character)@1:3 EOF@1:3"},
      {"a\f\vb",
       "Ident(a)@1:1 Error(unexpected character)@1:3 Error(unexpected character)@1:4 "
       "Ident(b)@1:4 EOF@1:5"},
      {"", "EOF@1:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Scan(c.source), c.tokens) << "source: " << c.source;
}

TEST(LexerTest, NumberValues) {
  struct Case {
    std::string_view source;
    TokenType type;
    std::int64_t int_val;
    double float_val;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The rows around the int64 limit test the clamp. Before the last digit the value is
  // 922337203685477580. For a final 7 the bound (kMax - 7) / 10 is the same number, so the digit
  // is added; for a final 8 the bound is one lower, so the value becomes kMax.
  const Case cases[] = {
      {"0", TokenType::kInt, 0, 0},
      {"007", TokenType::kInt, 7, 0},
      {"9223372036854775807", TokenType::kInt, kMax, 0},
      {"9223372036854775808", TokenType::kInt, kMax, 0},
      {"99999999999999999999", TokenType::kInt, kMax, 0},
      {"3.", TokenType::kFloat, 0, 3.0},
      {"2.5", TokenType::kFloat, 0, 2.5},
      {"0.1", TokenType::kFloat, 0, 0.1},
      {"000.000", TokenType::kFloat, 0, 0.0},
  };
  for (const Case& c : cases) {
    Token t = Lexer(c.source).NextToken();
    EXPECT_EQ(t.type, c.type) << c.source;
    EXPECT_EQ(t.int_val, c.int_val) << c.source;
    // Exact comparison works here because the scanner and the C++ literal both round to the
    // nearest double, even for 0.1.
    EXPECT_EQ(t.float_val, c.float_val) << c.source;
  }
  // 400 nines exceed the largest double (about 1.8e308), while 1e-401 below is smaller than the
  // least subnormal. Both are out of range for the conversion, and the lexer tells them apart by
  // whether the integer part has a digit other than zero.
  std::string huge(400, '9');
  huge += ".5";
  EXPECT_TRUE(std::isinf(Lexer(huge).NextToken().float_val));
  std::string tiny = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(Lexer(tiny).NextToken().float_val, 0.0);
  // Only number tokens carry values.
  Token ident = Lexer("x").NextToken();
  EXPECT_EQ(ident.int_val, 0);
  EXPECT_EQ(ident.float_val, 0.0);
}

TEST(LexerTest, EndOfInputRepeatsAtTheSamePlace) {
  Lexer lex("a ");
  EXPECT_EQ(lex.NextToken().type, TokenType::kIdent);
  // The first of these calls skips the trailing blank and reaches column 3; the later ones find
  // nothing left to skip, so offset, line and column stay put.
  for (int i = 0; i < 3; ++i) {
    Token t = lex.NextToken();
    EXPECT_EQ(t.type, TokenType::kEOF);
    EXPECT_EQ(t.lexeme, "");
    EXPECT_EQ(t.line, 1);
    EXPECT_EQ(t.col, 3);
  }
}

TEST(LexerTest, CopyingTheLexerSavesThePosition) {
  Lexer lex("a b\nc");
  lex.NextToken();
  Lexer saved = lex;
  EXPECT_EQ(Describe(lex.NextToken()), "Ident(b)@1:3");
  EXPECT_EQ(Describe(lex.NextToken()), "Ident(c)@2:1");
  lex = saved;
  EXPECT_EQ(Describe(lex.NextToken()), "Ident(b)@1:3");
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
