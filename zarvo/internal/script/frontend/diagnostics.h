// The front end's structured errors: the error value that its schema checks
// and its linker return (SchemaValidationError), the table of its diagnostic
// codes with their descriptions and hints, and the export-boundary error.
//
// Every code a front-end error can carry is registered with the process-wide
// code table before main runs (and again, idempotently, on first use), so a
// diagnostic built from any of these errors finds its hint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"
#include "zarvo/diagnostics/descriptor.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/internal/script/frontend/ast.h"

namespace zarvo::internal::script::frontend {

inline constexpr char kCategorySchema[] = "schema";
inline constexpr char kCategoryLoad[] = "load";
inline constexpr char kCategoryHost[] = "host";

// Which check produced an error.
inline constexpr char kPathCallableStream[] = "frontend/callable/stream";
inline constexpr char kPathSchemaLowering[] = "frontend/schema/lowering";
inline constexpr char kPathTypeInference[] = "frontend/type/inference";
inline constexpr char kPathDiagnostics[] = "frontend/diagnostics";
inline constexpr char kPathExportPrefix[] = "export.";

// Codes of the schema checks.
inline constexpr char kCodeExportBoundaryViolation[] = "export_boundary_violation";
inline constexpr char kCodeCallableLoweringFailed[] = "callable_lowering_failed";
inline constexpr char kCodeStreamFunRequiresYield[] = "stream_fun_requires_yield";
inline constexpr char kCodeYieldRequiresStreamFun[] = "yield_requires_stream_fun";
inline constexpr char kCodeStreamExprBodyUnsupported[] = "stream_expr_body_unsupported";
inline constexpr char kCodeStreamFinalTypeRequired[] = "stream_final_type_required";
inline constexpr char kCodeYieldValueRequired[] = "yield_value_required";
inline constexpr char kCodeYieldTypeMismatch[] = "yield_type_mismatch";
inline constexpr char kCodeYieldTypeInferenceFailed[] = "yield_type_inference_failed";
inline constexpr char kCodeArrayLiteralTypeMismatch[] = "array_literal_type_mismatch";
inline constexpr char kCodeMapLiteralTypeMismatch[] = "map_literal_type_mismatch";
// Codes of the linker.
inline constexpr char kCodeModuleNotFound[] = "module_not_found";
inline constexpr char kCodeMissingModuleExport[] = "missing_module_export";
inline constexpr char kCodeCyclicImport[] = "cyclic_import";
inline constexpr char kCodeMissingModuleResolver[] = "missing_module_resolver";
// kInvalidModulePathCode ("invalid_module_path") lives in module_path.h.
inline constexpr char kCodeDuplicateImportBinding[] = "duplicate_import_binding";
// Two distinct module paths whose sanitised forms are equal would give their
// members the same linked names; the linker refuses the second one.
inline constexpr char kCodeModuleNameCollision[] = "module_name_collision";
// A module reached through more than kMaxNesting nested re-exports; refused
// before the recursion can exhaust the stack.
inline constexpr char kCodeModuleChainTooDeep[] = "module_chain_too_deep";
// Codes of loading and invocation.
inline constexpr char kCodeNoEvaluator[] = "no_evaluator";

// Registers every front-end code (the table above, "no_evaluator" and
// "parse_error") with the diagnostics code table. Runs before main; calling
// it again re-registers the same rows, which changes nothing.
void RegisterFrontendCodes();

// The error value of the front end's checks. Immutable once made; carried as
// the payload of a base::Error whose text is the message and whose cause is
// the wrapped failure, if any.
class SchemaValidationError : public diagnostics::Diagnostic {
 public:
  struct Fields {
    std::string code{};
    std::string message{};
    std::string category{};  // reads as "schema" when empty
    diagnostics::Span span{};
    std::string path{};
    std::string expected{};
    std::string actual{};
    std::optional<base::Error> cause{};
  };

  explicit SchemaValidationError(Fields f) : f_(std::move(f)) {}

  const Fields& fields() const { return f_; }
  base::Error ToError() const;

  diagnostics::Offered<std::string> DiagnosticCode() const override { return f_.code; }
  diagnostics::Offered<diagnostics::Category> DiagnosticCategory() const override;
  diagnostics::Offered<diagnostics::Span> DiagnosticSpan() const override { return f_.span; }
  diagnostics::Offered<std::string> DiagnosticPath() const override { return f_.path; }
  // A descriptor holding only category "schema" and the cause's text.
  diagnostics::Offered<std::optional<diagnostics::Descriptor>> DiagnosticCause() const override;
  diagnostics::Offered<std::string> DiagnosticExpected() const override { return f_.expected; }
  diagnostics::Offered<std::string> DiagnosticActual() const override { return f_.actual; }

 private:
  Fields f_;
};

// Shorthand for a validation error as a base::Error.
base::Error SchemaError(SchemaValidationError::Fields f);

// A span that starts and ends at `pos`.
diagnostics::Span SpanAt(SourcePos pos);
// The span of an expression's position; the zero span for none.
diagnostics::Span SpanFromExpr(const Expression* e);

// The error for a class type on an export boundary: subject is where it was
// met ("parameter", "return", "stream next", "stream final", "export"),
// type_text the class name (or "name (Class)" for a parameter). Positioned at
// `fn`, or at line 0, column 0 without one.
base::Error NewExportBoundaryError(const FunStmt* fn, std::string_view subject, std::string_view type_text);

}  // namespace zarvo::internal::script::frontend
