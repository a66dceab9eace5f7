// Parsing one script module into its syntax tree, with errors by line and
// column.
//
// The parser never stops at the first error: it records each one at the
// current token, recovers and goes on, so one parse reports every fault it
// can tell apart, one error per fault. Input nested deeper than kMaxNesting
// levels is refused with one positioned error instead of exhausting the
// native stack.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zarvo/base/error.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/internal/script/frontend/ast.h"

namespace zarvo::internal::script::frontend {

// The payload of every parse error: find it with err.As<ParseError>().
class ParseError : public diagnostics::Diagnostic {
 public:
  ParseError(int line, int column, std::string message, std::string path)
      : line_(line), column_(column), message_(std::move(message)), path_(std::move(path)) {}

  int line() const { return line_; }
  int column() const { return column_; }
  const std::string& message() const { return message_; }

  // "line L, column C: message", or "line L: message" without a column.
  std::string Text() const;
  base::Error ToError() const;

  diagnostics::Offered<std::string> DiagnosticCode() const override;                // "parse_error"
  diagnostics::Offered<diagnostics::Category> DiagnosticCategory() const override;  // "load"
  diagnostics::Offered<std::string> DiagnosticPath() const override;
  diagnostics::Offered<diagnostics::Span> DiagnosticSpan() const override;  // starts and ends at the error
  diagnostics::Offered<std::string> DiagnosticExpected() const override;    // empty
  diagnostics::Offered<std::string> DiagnosticActual() const override;      // empty

 private:
  int line_;
  int column_;
  std::string message_;
  std::string path_;
};

struct ParseResult {
  // The tree; absent only for a module that declares nothing. When `error`
  // is set the tree is incomplete and callers discard it.
  std::unique_ptr<Program> program;
  // One ParseError, or a multi-error holding every parse error in order.
  std::optional<base::Error> error;
};

// Parses one module. The program keeps its own copy of the source.
ParseResult ParseModule(std::string source);

}  // namespace zarvo::internal::script::frontend
