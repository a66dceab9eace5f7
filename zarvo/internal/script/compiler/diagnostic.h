// Compile diagnostics: every error the compiler reports is one of these,
// carried as the payload of a base::Error so that the diagnostics package
// reads its code, path and category.
#pragma once

#include <string>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/diagnostics/diagnostic.h"

namespace zarvo::internal::script::compiler {

// Codes and paths used by more than one place; each is registered with the
// diagnostics package when the program starts.
inline constexpr char kCodeCompileError[] = "compile_error";
inline constexpr char kCodeMultipleCompileDiagnostics[] = "multiple_compile_diagnostics";
inline constexpr char kCodeUndefinedVariable[] = "undefined_variable";
inline constexpr char kCodeUndefinedImportedVariable[] = "undefined_imported_variable";
inline constexpr char kCodeAssignImportedVariable[] = "assign_imported_variable";
inline constexpr char kCodeBreakOutsideLoop[] = "break_outside_loop";
inline constexpr char kCodeContinueOutsideLoop[] = "continue_outside_loop";
inline constexpr char kCodeReturnInDefer[] = "return_in_defer";
inline constexpr char kCodeYieldInDefer[] = "yield_in_defer";
inline constexpr char kCodeBreakInDefer[] = "break_in_defer";
inline constexpr char kCodeContinueInDefer[] = "continue_in_defer";
inline constexpr char kCodeDeferInDefer[] = "defer_in_defer";
inline constexpr char kCodeYieldRequiresStreamFun[] = "yield_requires_stream_fun";
inline constexpr char kCodeYieldDisallowedInTry[] = "yield_disallowed_in_try";
inline constexpr char kCodeYieldValueRequired[] = "yield_value_required";
inline constexpr char kCodeDuplicateEnumMember[] = "duplicate_enum_member";
inline constexpr char kCodeDuplicateEnumMemberValue[] = "duplicate_enum_member_value";
inline constexpr char kCodeEnumValueOutOfRange[] = "enum_value_out_of_range";

inline constexpr char kPathCompiler[] = "bytecode/compiler";
inline constexpr char kPathIdentifier[] = "bytecode/scope/identifier";
inline constexpr char kPathImport[] = "bytecode/scope/import";
inline constexpr char kPathLoop[] = "bytecode/control/loop";
inline constexpr char kPathDefer[] = "bytecode/control/defer";
inline constexpr char kPathEnum[] = "bytecode/enum";
inline constexpr char kPathStream[] = "bytecode/callable/stream";

// The category of every compile diagnostic.
inline constexpr char kCategorySchema[] = "schema";

// One compile error. Error() is the bare message, without code or path.
class CompilerDiagnostic : public diagnostics::Diagnostic {
 public:
  CompilerDiagnostic(std::string code, std::string message, std::string path, std::string expected = {},
                     std::string actual = {})
      : code_(std::move(code)),
        message_(std::move(message)),
        path_(std::move(path)),
        expected_(std::move(expected)),
        actual_(std::move(actual)) {}

  const std::string& Error() const { return message_; }
  const std::string& code() const { return code_; }

  diagnostics::Offered<std::string> DiagnosticCode() const override { return code_; }
  diagnostics::Offered<std::string> DiagnosticPath() const override { return path_; }
  diagnostics::Offered<diagnostics::Category> DiagnosticCategory() const override { return kCategorySchema; }
  diagnostics::Offered<std::string> DiagnosticExpected() const override { return expected_; }
  diagnostics::Offered<std::string> DiagnosticActual() const override { return actual_; }

  // The error value carrying this diagnostic: text = message, code = code.
  base::Error ToError() const;

 private:
  std::string code_;
  std::string message_;
  std::string path_;
  std::string expected_;
  std::string actual_;
};

// One diagnostic unchanged, or for two and more the joined
// "compilation errors: [a; b]" diagnostic with its own code.
base::Error JoinDiagnostics(const std::vector<CompilerDiagnostic>& diags);

// Makes sure the compile codes are registered (they are, before main; this
// lets a test or tool that links the library statically force it).
void EnsureCompileCodesRegistered();

}  // namespace zarvo::internal::script::compiler
