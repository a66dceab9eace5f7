// The front end's validation error and its diagnostic code table.
#include "zarvo/internal/script/frontend/diagnostics.h"

#include <memory>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/diagnostics/code_table.h"
#include "zarvo/internal/script/frontend/errors.h"
#include "zarvo/internal/script/frontend/module_path.h"

namespace zarvo::internal::script::frontend {
namespace {

// Turns failed front-end checks into error values and feeds the diagnostics code table with the
// text that explains them. The static rows are registered once during start-up, through the same
// function that other code may call again. A failure travels from a filled Fields through
// SchemaError into a SchemaValidationError, whose ToError wraps a copy of it as the detail of a
// base::Error. The Diagnostic overrides then read that copy, filling in a default category and
// flattening the cause to text. The span helpers supply positions and accept a null node.
struct CodeRow {
  // Rows fill these four pointers by position and all share one type, so two swapped columns in a
  // row would still compile.
  const char* code;
  const char* category;
  const char* description;
  const char* hint;
};

// Registered in this order; the hints are the ones users of the script
// tools already know.
constexpr CodeRow kCodes[] = {
    {kCodeExportBoundaryViolation, kCategorySchema, "Export boundary uses a disallowed class type",
     "将 export fun 边界类型改为 struct，而不是 class"},
    {kCodeCallableLoweringFailed, kCategorySchema, "Callable lowering to schema failed",
     "检查 callable 声明是否完整且类型可解析"},
    {kCodeStreamFunRequiresYield, kCategorySchema, "Streaming function must contain yield",
     "在 stream fun 中至少添加一个 yield 表达式"},
    {kCodeYieldRequiresStreamFun, kCategorySchema, "Yield is only valid inside streaming functions",
     "将函数声明为 stream fun，或移除 yield"},
    {kCodeStreamExprBodyUnsupported, kCategorySchema, "Streaming callable cannot use expression body",
     "将表达式函数体改为块体，并显式 yield/return"},
    {kCodeStreamFinalTypeRequired, kCategorySchema, "Streaming callable must declare final return type",
     "为 stream fun 补充最终返回类型"},
    {kCodeYieldValueRequired, kCategorySchema, "Yield statement requires a value", "为 yield 提供与流元素类型一致的值"},
    {kCodeYieldTypeMismatch, kCategorySchema, "Yield values must have a consistent type",
     "将 yield 表达式类型统一为 expected"},
    {kCodeYieldTypeInferenceFailed, kCategorySchema, "Frontend could not infer yield type",
     "为相关表达式添加显式类型，或改为可推断的字面量/变量"},
    {kCodeArrayLiteralTypeMismatch, kCategorySchema, "Array literal elements must share one type",
     "将数组元素类型统一为 expected"},
    {kCodeMapLiteralTypeMismatch, kCategorySchema, "Map literal keys and values must have consistent types",
     "将 map 的键或值类型统一为 expected"},
    {kCodeModuleNotFound, kCategoryLoad, "Module resolver could not locate the requested module",
     "检查 import 路径是否正确，并确认 resolver 可返回该模块源码"},
    {kCodeMissingModuleExport, kCategoryLoad, "Requested symbol is not exported by the target module",
     "将 import 名称改为目标模块已导出的符号，或在目标模块补充 export"},
    {kCodeCyclicImport, kCategoryLoad, "Module import cycle prevented symbol resolution",
     "打破模块循环依赖，或仅在循环中保留类型导入"},
    {kCodeMissingModuleResolver, kCategoryLoad, "Frontend attempted module linking without a configured resolver",
     "在加载带 import 的源码前先调用 SetModuleResolver"},
    {kInvalidModulePathCode, kCategoryLoad, "Module import path violates frontend path rules",
     "使用相对逻辑模块名，避免空路径、绝对路径和 .. 遍历"},
    {kCodeDuplicateImportBinding, kCategoryLoad, "Import binding collides with another imported or local name",
     "为 import 使用不同 alias，避免和本地声明或其他 import 重名"},
    {kCodeModuleNameCollision, kCategoryLoad, "Two module paths give their members the same linked names",
     "Rename one of the modules so that their paths differ in more than '/', '\\', '.' and '-'"},
    {kCodeModuleChainTooDeep, kCategoryLoad, "Module re-exports nest deeper than the linker follows",
     "Re-export from the declaring module directly instead of through a long chain of modules"},
    {kCodeNoEvaluator, kCategoryHost, "Source-defined callable has no evaluator",
     "为该 callable 提供 evaluator，或改为绑定到可执行实现"},
    {kParseErrorCode, kParseErrorCategory, "Frontend parser rejected the source",
     "检查报错位置附近的语法，并按 expected/actual 修正 token"},
};

// The bool exists only so that its initialiser runs the registration before main. The order is
// sound because kCodes is constexpr and therefore complete before any dynamic initialiser starts.
const bool kCodesRegistered = [] {
  RegisterFrontendCodes();
  return true;
}();

}  // namespace

void RegisterFrontendCodes() {
  // A code reaches the table from here only if it has a row in kCodes, so a new code constant
  // needs a new row as well.
  for (const CodeRow& row : kCodes) diagnostics::RegisterCode(row.code, row.category, row.description, row.hint);
}

base::Error SchemaValidationError::ToError() const {
  // The detail is a copy, so the returned error does not depend on this object's lifetime;
  // SchemaError relies on that by calling ToError on a temporary. Moving the pointer later leaves
  // f_ intact for the message and cause.
  auto detail = std::make_shared<SchemaValidationError>(*this);
  if (f_.cause) return base::Error::Wrap(f_.message, *f_.cause).WithDetail(std::move(detail));
  return base::Error(f_.message).WithDetail(std::move(detail));
}

diagnostics::Offered<diagnostics::Category> SchemaValidationError::DiagnosticCategory() const {
  // The default is applied on reading only: fields().category stays empty, while an error made
  // with "load" reports "load".
  return f_.category.empty() ? diagnostics::Category(kCategorySchema) : f_.category;
}

diagnostics::Offered<std::optional<diagnostics::Descriptor>> SchemaValidationError::DiagnosticCause() const {
  if (!f_.cause) return std::optional<diagnostics::Descriptor>();
  diagnostics::Descriptor d;
  // The nested category is fixed, so even a "load" error describes its cause as "schema".
  d.category = kCategorySchema;
  d.message = f_.cause->Text();
  return std::optional<diagnostics::Descriptor>(std::move(d));
}

base::Error SchemaError(SchemaValidationError::Fields f) { return SchemaValidationError(std::move(f)).ToError(); }

diagnostics::Span SpanAt(SourcePos pos) {
  diagnostics::Position p{pos.line, pos.column};
  return diagnostics::Span{p, p};
}

diagnostics::Span SpanFromExpr(const Expression* e) { return e == nullptr ? diagnostics::Span{} : SpanAt(e->Pos()); }

base::Error NewExportBoundaryError(const FunStmt* fn, std::string_view subject, std::string_view type_text) {
  // The designators must keep the declaration order of Fields; those left out stay empty. With
  // subject "return", the path becomes "export.return" and the message starts "export fun return
  // uses class type", so the function itself is identified only by the span.
  return SchemaError({
      .code = kCodeExportBoundaryViolation,
      .message = fmt::format("export fun {} uses class type {}: schema boundary requires struct types only", subject,
                             base::Quote(type_text)),
      .category = kCategorySchema,
      .span = fn == nullptr ? diagnostics::Span{} : SpanAt(fn->Pos()),
      .path = std::string(kPathExportPrefix) + std::string(subject),
  });
}

}  // namespace zarvo::internal::script::frontend
