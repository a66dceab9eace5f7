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
// Has no row in kCodes. JoinDiagnostics puts it on the error it builds from a list, while the
// codes below describe single faults.
inline constexpr char kCodeMultipleCompileDiagnostics[] = "multiple_compile_diagnostics";
// The code constants are char arrays, which convert implicitly to the std::string parameters of
// CompilerDiagnostic; a std::string_view would need an explicit conversion.
inline constexpr char kCodeUndefinedVariable[] = "undefined_variable";
// Kept apart from the plain undefined case because the remedy differs: its hint points at the
// import's symbol name and whether it is exported.
inline constexpr char kCodeUndefinedImportedVariable[] = "undefined_imported_variable";
inline constexpr char kCodeAssignImportedVariable[] = "assign_imported_variable";
inline constexpr char kCodeBreakOutsideLoop[] = "break_outside_loop";
inline constexpr char kCodeContinueOutsideLoop[] = "continue_outside_loop";
// The five defer codes share one reason, given in their hints: a defer body runs by itself at
// function exit, can't suspend and belongs to no loop.
inline constexpr char kCodeReturnInDefer[] = "return_in_defer";
inline constexpr char kCodeYieldInDefer[] = "yield_in_defer";
// Separate from break_outside_loop, whose hint of moving the break into a loop body would not
// explain the defer restriction.
inline constexpr char kCodeBreakInDefer[] = "break_in_defer";
inline constexpr char kCodeContinueInDefer[] = "continue_in_defer";
inline constexpr char kCodeDeferInDefer[] = "defer_in_defer";
// Registered by the front end and so absent from kCodes, as is yield_value_required.
inline constexpr char kCodeYieldRequiresStreamFun[] = "yield_requires_stream_fun";
// Unlike its two yield neighbours this one has a row in kCodes. Its hint gives the reason: the
// catch context can't be saved across a stream suspension.
inline constexpr char kCodeYieldDisallowedInTry[] = "yield_disallowed_in_try";
inline constexpr char kCodeYieldValueRequired[] = "yield_value_required";
inline constexpr char kCodeDuplicateEnumMember[] = "duplicate_enum_member";
// Concerns values, not names: members A = 1 and B = 1 have distinct names but share an underlying
// value.
inline constexpr char kCodeDuplicateEnumMemberValue[] = "duplicate_enum_member_value";
// The hint sets the limit at int32, so 2147483647 is the largest explicit value that fits and
// 2147483648 is out of range.
inline constexpr char kCodeEnumValueOutOfRange[] = "enum_value_out_of_range";
inline constexpr char kCodeUnknownEnum[] = "unknown_enum";
inline constexpr char kCodeUnknownEnumMember[] = "unknown_enum_member";
// About the number of parameters, for example a two-parameter lambda for a one-parameter fun type.
// The param and return codes below concern types, and their hints also accept any.
inline constexpr char kCodeFunctionTypeArityMismatch[] = "function_type_arity_mismatch";
inline constexpr char kCodeFunctionTypeParamMismatch[] = "function_type_param_mismatch";
inline constexpr char kCodeFunctionTypeReturnMismatch[] = "function_type_return_mismatch";
// Describes the call side, where an argument disagrees with the fun type; the param code describes
// the lambda's own declaration.
inline constexpr char kCodeFunctionTypeArgMismatch[] = "function_type_arg_mismatch";
inline constexpr char kCodeFunctionTypeMismatch[] = "function_type_mismatch";
inline constexpr char kCodePrivateFieldAccessDenied[] = "private_field_access_denied";
inline constexpr char kCodePrivateMethodAccessDenied[] = "private_method_access_denied";
inline constexpr char kCodeUnknownStructType[] = "unknown_struct_type";
inline constexpr char kCodeDuplicateStructField[] = "duplicate_struct_field";
inline constexpr char kCodeUnknownStructField[] = "unknown_struct_field";
inline constexpr char kCodeStructFieldTypeMismatch[] = "struct_field_type_mismatch";
inline constexpr char kCodeMissingStructField[] = "missing_struct_field";
// Covers a floating literal such as 1.5 where an integer is needed. The double slot code below
// covers the other direction, a value of another type stored in a double.
inline constexpr char kCodeLiteralTypeMismatch[] = "literal_type_mismatch";
inline constexpr char kCodeDoubleSlotTypeMismatch[] = "double_slot_type_mismatch";
// Two aliases that name each other, A to B and B to A, never reach a concrete type. An alias whose
// target isn't declared gets the next code instead.
inline constexpr char kCodeTypeAliasCycle[] = "type_alias_cycle";
inline constexpr char kCodeUnknownTypeAliasTarget[] = "unknown_type_alias_target";
inline constexpr char kCodeFieldShadowingDisallowed[] = "field_shadowing_disallowed";
inline constexpr char kCodeOverrideWithoutParent[] = "override_without_parent";
inline constexpr char kCodeOverrideVisibilityNarrowed[] = "override_visibility_narrowed";
// For a method that shadows an ancestor's under the same name; the override code above is for
// methods declared as overrides.
inline constexpr char kCodeMethodVisibilityNarrowed[] = "method_visibility_narrowed";
inline constexpr char kCodeOverrideSignatureMismatch[] = "override_signature_mismatch";
inline constexpr char kCodeOverrideParentMethodNotOpen[] = "override_parent_method_not_open";
inline constexpr char kCodeOverrideMethodNotFound[] = "override_method_not_found";
inline constexpr char kCodeParentClassNotFound[] = "parent_class_not_found";
inline constexpr char kCodeInheritNonOpenClass[] = "inherit_non_open_class";
inline constexpr char kCodeUnknownInterface[] = "unknown_interface";
// The method exists but its parameters or return type differ from the interface; when there is no
// such method, the next code applies.
inline constexpr char kCodeInterfaceSignatureMismatch[] = "interface_signature_mismatch";
inline constexpr char kCodeInterfaceMethodMissing[] = "interface_method_missing";
inline constexpr char kCodeSuperWithoutParent[] = "super_without_parent";

// Paths all begin with "bytecode/" and narrow from there. Code and path are both plain strings, so
// passing one in place of the other still compiles.
inline constexpr char kPathCompiler[] = "bytecode/compiler";
inline constexpr char kPathIdentifier[] = "bytecode/scope/identifier";
inline constexpr char kPathImport[] = "bytecode/scope/import";
inline constexpr char kPathLoop[] = "bytecode/control/loop";
inline constexpr char kPathDefer[] = "bytecode/control/defer";
inline constexpr char kPathEnum[] = "bytecode/enum";
inline constexpr char kPathStream[] = "bytecode/callable/stream";
inline constexpr char kPathFunType[] = "bytecode/type/funtype";
inline constexpr char kPathAccessField[] = "bytecode/access/field";
inline constexpr char kPathAccessMethod[] = "bytecode/access/method";
inline constexpr char kPathStructLiteral[] = "bytecode/struct/literal";
inline constexpr char kPathStructRegister[] = "bytecode/struct/register";
inline constexpr char kPathLiteral[] = "bytecode/type/literal";
inline constexpr char kPathSlotType[] = "bytecode/type/slot";
// A sibling of the "bytecode/type/" paths, not a child: a prefix test on "bytecode/type" without
// the trailing slash would match this one too.
inline constexpr char kPathTypeAlias[] = "bytecode/typealias";
inline constexpr char kPathInheritance[] = "bytecode/oop/inheritance";
inline constexpr char kPathOverride[] = "bytecode/oop/override";
inline constexpr char kPathOopField[] = "bytecode/oop/field";
inline constexpr char kPathInterface[] = "bytecode/oop/interface";
inline constexpr char kPathSuper[] = "bytecode/oop/super";

// The category of every compile diagnostic.
inline constexpr char kCategorySchema[] = "schema";

// One compile error. Error() is the bare message, without code or path.
class CompilerDiagnostic : public diagnostics::Diagnostic {
 public:
  // Takes strings by value and moves them into the members, so temporaries aren't copied. The
  // order is code, message, path; expected and actual may be omitted and are then empty.
  CompilerDiagnostic(std::string code, std::string message, std::string path, std::string expected = {},
                     std::string actual = {})
      : code_(std::move(code)),
        message_(std::move(message)),
        path_(std::move(path)),
        expected_(std::move(expected)),
        actual_(std::move(actual)) {}

  // Returns a reference into this object, so it must not outlive the diagnostic. JoinDiagnostics
  // builds its text from it.
  const std::string& Error() const { return message_; }
  const std::string& code() const { return code_; }

  // These overrides expose the members through the diagnostics::Diagnostic interface, so a reader
  // holding only the base type can get at them. They return by value, unlike the two accessors
  // above.
  diagnostics::Offered<std::string> DiagnosticCode() const override { return code_; }
  diagnostics::Offered<std::string> DiagnosticPath() const override { return path_; }
  // Fixed for the class, with no constructor argument, and equal to the category kCodes is
  // registered under.
  diagnostics::Offered<diagnostics::Category> DiagnosticCategory() const override { return kCategorySchema; }
  // Handed over without a test for emptiness here, so an omitted expected or actual goes out as an
  // empty string.
  diagnostics::Offered<std::string> DiagnosticExpected() const override { return expected_; }
  diagnostics::Offered<std::string> DiagnosticActual() const override { return actual_; }

  // The error value carrying this diagnostic: text = message, code = code.
  base::Error ToError() const;

 private:
  // Set only by the constructor; no method shown changes a field, so copies made by ToError keep
  // matching their source.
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
