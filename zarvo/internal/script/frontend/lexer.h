// The lexer of the script language: turns module text into tokens on demand.
//
// The source is read as bytes (never decoded as UTF-8); lines and columns are
// counted in bytes from 1. The lexer never fails and never stops early: a
// malformed piece yields an error token whose lexeme is the message, and the
// next call goes on after the offending bytes. After the end of the input
// every call returns an end-of-input token at the same position.
#pragma once

#include <cstddef>
#include <string_view>

#include "zarvo/internal/script/frontend/token.h"

namespace zarvo::internal::script::frontend {

// The four messages of error tokens.
inline constexpr std::string_view kErrUnexpectedCharacter = "unexpected character";
inline constexpr std::string_view kErrExpectedAndAnd = "expected '&&'";
inline constexpr std::string_view kErrExpectedOrOr = "expected '||'";
inline constexpr std::string_view kErrUnterminatedString = "unterminated string";

// Whether a byte may start an identifier: "_", an ASCII letter, or a byte that
// is a letter in ISO 8859-1. Tested per byte; bytes are not combined.
bool IsAlpha(unsigned char c);

// A small plain value: copying it saves the scanning position exactly, which
// the parser uses to try a parse and roll back. Token lexemes point into the
// source, which must stay alive and unchanged while they are used.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  Token NextToken();

 private:
  bool AtEnd() const { return pos_ >= source_.size(); }
  unsigned char Peek(std::size_t ahead = 0) const {
    return pos_ + ahead < source_.size() ? static_cast<unsigned char>(source_[pos_ + ahead]) : 0;
  }
  unsigned char Advance();
  void NewLine() {
    ++line_;
    col_ = 1;
  }
  void SkipWhitespace();
  void SkipLineComment();
  void SkipBlockComment();
  Token Make(TokenType type) const;
  Token ErrorHere(std::string_view message) const;
  Token Identifier();
  Token Number();
  Token StringLiteral(int line, int col);
  Token Pick(unsigned char next, TokenType two, TokenType one);

  std::string_view source_;
  std::size_t start_ = 0;  // offset at which the token being scanned begins
  std::size_t pos_ = 0;    // offset of the next unread byte
  int line_ = 1;
  int col_ = 1;  // column of the next unread byte
};

}  // namespace zarvo::internal::script::frontend
