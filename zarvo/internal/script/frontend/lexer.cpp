// Scanning of tokens: one forward pass with at most two bytes of look-ahead.
#include "zarvo/internal/script/frontend/lexer.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace zarvo::internal::script::frontend {
namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsAlpha(unsigned char c) {
  if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

unsigned char Lexer::Advance() {
  unsigned char c = static_cast<unsigned char>(source_[pos_]);
  ++pos_;
  ++col_;
  return c;
}

void Lexer::SkipWhitespace() {
  while (!AtEnd()) {
    unsigned char c = Peek();
    if (c == ' ' || c == '\t' || c == '\r') {
      Advance();
    } else if (c == '\n') {
      ++pos_;
      NewLine();
    } else {
      return;
    }
  }
}

void Lexer::SkipLineComment() {
  while (!AtEnd() && Peek() != '\n') Advance();
}

// Block comments do not nest: the first "*/" ends one. An unclosed comment
// runs to the end of the input without an error.
void Lexer::SkipBlockComment() {
  while (!AtEnd()) {
    if (Peek() == '*' && Peek(1) == '/') {
      Advance();
      Advance();
      return;
    }
    if (Advance() == '\n') NewLine();
  }
}

// A token on one line: its column is where its first byte stood.
Token Lexer::Make(TokenType type) const {
  Token t;
  t.type = type;
  t.lexeme = source_.substr(start_, pos_ - start_);
  t.line = line_;
  t.col = col_ - static_cast<int>(pos_ - start_);
  return t;
}

// Error tokens stand where the error was found: just after the offending
// byte, or at the end of the input for an unterminated string.
Token Lexer::ErrorHere(std::string_view message) const {
  Token t;
  t.type = TokenType::kError;
  t.lexeme = message;
  t.line = line_;
  t.col = col_;
  return t;
}

Token Lexer::Pick(unsigned char next, TokenType two, TokenType one) {
  if (!AtEnd() && Peek() == next) {
    Advance();
    return Make(two);
  }
  return Make(one);
}

Token Lexer::NextToken() {
  for (;;) {
    SkipWhitespace();
    start_ = pos_;
    if (AtEnd()) return Make(TokenType::kEOF);
    const int line = line_;
    const int col = col_;
    unsigned char c = Advance();
    if (IsAlpha(c)) return Identifier();
    if (IsDigit(c)) return Number();
    switch (c) {
      case '"': return StringLiteral(line, col);
      case '!': return Pick('=', TokenType::kNotEq, TokenType::kBang);
      case '%': return Make(TokenType::kPercent);
      case '(': return Make(TokenType::kLParen);
      case ')': return Make(TokenType::kRParen);
      case '*': return Make(TokenType::kStar);
      case '+': return Make(TokenType::kPlus);
      case ',': return Make(TokenType::kComma);
      case ':': return Make(TokenType::kColon);
      case ';': return Make(TokenType::kSemicolon);
      case '@': return Make(TokenType::kAt);
      case '[': return Make(TokenType::kLBracket);
      case ']': return Make(TokenType::kRBracket);
      case '{': return Make(TokenType::kLBrace);
      case '}': return Make(TokenType::kRBrace);
      case '&':
        if (!AtEnd() && Peek() == '&') {
          Advance();
          return Make(TokenType::kAndAnd);
        }
        return ErrorHere(kErrExpectedAndAnd);
      case '|':
        if (!AtEnd() && Peek() == '|') {
          Advance();
          return Make(TokenType::kOrOr);
        }
        return ErrorHere(kErrExpectedOrOr);
      case '-': return Pick('>', TokenType::kArrow, TokenType::kMinus);
      case '.': return Pick('.', TokenType::kDotDot, TokenType::kDot);
      case '<': return Pick('=', TokenType::kLtEq, TokenType::kLt);
      case '>': return Pick('=', TokenType::kGtEq, TokenType::kGt);
      case '=':
        if (!AtEnd() && Peek() == '=') {
          Advance();
          return Make(TokenType::kEq);
        }
        return Pick('>', TokenType::kFatArrow, TokenType::kAssign);
      case '?':
        if (!AtEnd() && Peek() == '?') {
          Advance();
          return Make(TokenType::kQuestionQuestion);
        }
        return Pick('.', TokenType::kQuestionDot, TokenType::kQuestion);
      case '/':
        if (!AtEnd() && Peek() == '/') {
          SkipLineComment();
          continue;
        }
        if (!AtEnd() && Peek() == '*') {
          Advance();
          SkipBlockComment();
          continue;
        }
        return Make(TokenType::kSlash);
      default: return ErrorHere(kErrUnexpectedCharacter);
    }
  }
}

Token Lexer::Identifier() {
  while (!AtEnd() && (IsAlpha(Peek()) || IsDigit(Peek()))) Advance();
  Token t = Make(TokenType::kIdent);
  t.type = LookupKeyword(t.lexeme);
  return t;
}

// Decimal digits only: no sign, exponent, other base or separator. A "."
// after the digits is always taken, so "3." is a float and "0..3" scans as
// "0." then "." then "3". Values never fail: an integer above the int64 range
// is clamped to its maximum and a float beyond the double range is infinity.
Token Lexer::Number() {
  while (!AtEnd() && IsDigit(Peek())) Advance();
  if (!AtEnd() && Peek() == '.') {
    Advance();
    while (!AtEnd() && IsDigit(Peek())) Advance();
    Token t = Make(TokenType::kFloat);
    double value = 0;
    auto [ptr, ec] = std::from_chars(t.lexeme.data(), t.lexeme.data() + t.lexeme.size(), value);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: an integer part other than
      // zeros means overflow, else the value is too close to zero.
      bool large = false;
      for (char d : t.lexeme) {
        if (d == '.') break;
        if (d != '0') large = true;
      }
      value = large ? std::numeric_limits<double>::infinity() : 0.0;
    }
    t.float_val = value;
    return t;
  }
  Token t = Make(TokenType::kInt);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char d : t.lexeme) {
    const int digit = d - '0';
    if (value > (kMax - digit) / 10) {
      value = kMax;
      break;
    }
    value = value * 10 + digit;
  }
  t.int_val = value;
  return t;
}

// The lexeme keeps both quotes and every escape as written; a backslash
// always takes the next byte with it. A literal that spans lines is placed at
// its opening quote, where a reader looks for it.
Token Lexer::StringLiteral(int line, int col) {
  for (;;) {
    if (AtEnd()) return ErrorHere(kErrUnterminatedString);
    unsigned char c = Advance();
    if (c == '"') break;
    if (c == '\\') {
      if (AtEnd()) return ErrorHere(kErrUnterminatedString);
      c = Advance();
    }
    if (c == '\n') NewLine();
  }
  Token t = Make(TokenType::kString);
  t.line = line;
  t.col = col;
  return t;
}

}  // namespace zarvo::internal::script::frontend
