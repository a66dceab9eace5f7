// The fixed texts of the parser's errors, in one place. Texts with "{}" are
// formats; "%q" in a message is written as a double-quoted literal.
#pragma once

namespace zarvo::internal::script::frontend {

// What every parse error carries.
inline constexpr char kParseErrorCode[] = "parse_error";
inline constexpr char kParseErrorCategory[] = "load";
inline constexpr char kParseTokenPath[] = "frontend/parse/token";
inline constexpr char kParseModulePath[] = "frontend/parse";
inline constexpr char kParseMultiPath[] = "frontend/diagnostics";

// Deepest nesting of expressions, blocks, types and else-if chains that a
// module may use; deeper input is refused before it can exhaust the stack.
inline constexpr int kMaxNesting = 256;

namespace msg {
// Module and primitives.
inline constexpr char kEmptyModule[] = "source does not declare any callables or objects";
inline constexpr char kExpectedGot[] = "expected {}, got {}";
inline constexpr char kExpectedIdent[] = "expected identifier, got {}";
inline constexpr char kExpectedFieldName[] = "expected field name, got {}";
inline constexpr char kExpectedStringLiteral[] = "expected string literal, got {}";
inline constexpr char kNestingTooDeep[] = "nesting deeper than {} levels";

// Top level.
inline constexpr char kExpectedDeclaration[] = "expected declaration, got {}";
inline constexpr char kExpectedDeclarationAfterExport[] = "expected declaration after export, got {}";
inline constexpr char kOpenOnFun[] = "open cannot be applied to top-level fun";
inline constexpr char kExportOnClass[] = "export cannot be applied to class";
inline constexpr char kStreamNotFun[] = "stream must be followed by fun";
inline constexpr char kOpenOnEnum[] = "open cannot be applied to enum";
inline constexpr char kStarAtTopLevel[] = "unexpected '*' at top level";

// Declarations.
inline constexpr char kImportListSeparator[] = "expected ',' or '}}' in import list, got {}";
inline constexpr char kStreamExprBody[] = "stream fun cannot use expression body";
inline constexpr char kSchemaID[] = "expected integer schema id, got {}";
inline constexpr char kDuplicateComponent[] = "duplicate @component annotation";
inline constexpr char kUnknownAnnotation[] = "expected schema or component annotation, got @{}";
inline constexpr char kAnnotationTarget[] = "@schema/@component annotation must precede a struct declaration, got {}";
inline constexpr char kEnumValue[] = "expected integer enum value after '=', got {}";
inline constexpr char kDuplicateEnumMember[] = "duplicate enum member {} in enum {}";
inline constexpr char kEnumSeparator[] = "expected ',' or '}}' after enum member, got {}";
inline constexpr char kStaticUnsupported[] = "static is not supported in Zarvo";
inline constexpr char kAsyncUnsupported[] = "async is not supported in Zarvo";
inline constexpr char kAwaitUnsupported[] = "await is not supported in Zarvo";
inline constexpr char kExpectedType[] = "expected type, got {}";
inline constexpr char kExpectedInterfaceMethod[] = "expected interface method, got {}";

// Types and lists.
inline constexpr char kDuplicateParameter[] = "duplicate parameter {}";
inline constexpr char kDuplicateField[] = "duplicate field {}";

// Expressions.
inline constexpr char kUnexpectedInExpression[] = "unexpected token in expression: {}";
inline constexpr char kUnexpectedInfix[] = "unexpected infix Operator: {}";
inline constexpr char kLambdaBody[] = "expected lambda body '{{' or '=', got {}";
inline constexpr char kMapKey[] = "expected string key in map literal, got {}";
inline constexpr char kSpreadLast[] = "spread '..' must be the last element in a struct literal";
inline constexpr char kStructLiteralName[] = "struct literal requires type name before {";

// Statements.
inline constexpr char kForForm[] = "expected for-in or for loop";
inline constexpr char kWhenSubject[] = "when requires a subject expression";
inline constexpr char kCaseWithoutExpression[] = "expected case expression before block";
inline constexpr char kInvalidWhenCase[] = "invalid when case";
inline constexpr char kTryWithoutCatch[] = "try requires a catch clause: try { ... } catch (e) { ... }";
inline constexpr char kDeferWithoutBlock[] = "defer requires a block body: defer { ... }";

// Module paths ("{}" is the path, quoted).
inline constexpr char kModulePathEmpty[] = "module path cannot be empty";
inline constexpr char kModulePathAbsolute[] = "module path {} must not be absolute";
inline constexpr char kModulePathTraversal[] = "module path {} contains invalid '..' traversal";
inline constexpr char kModulePathDoubleSlash[] = "module path {} contains consecutive slashes";
inline constexpr char kModulePathTrailingSlash[] = "module path {} must not end with a slash";
inline constexpr char kModulePathBadCharacter[] = "module path {} contains invalid character {} at position {}";
}  // namespace msg

}  // namespace zarvo::internal::script::frontend
