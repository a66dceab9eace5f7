// The compile diagnostic record, its joining rule and the code registry.
#include "zarvo/internal/script/compiler/diagnostic.h"

#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "zarvo/diagnostics/code_table.h"
#include "zarvo/internal/script/frontend/diagnostics.h"

namespace zarvo::internal::script::compiler {
namespace {

// Holds the table of compile error codes, registers it during static initialization, and turns
// diagnostics into base::Error values. Registration runs once, as the initializer of a
// namespace-scope constant, so it needs no call from the compiler. At run time the path is
// separate: a CompilerDiagnostic wraps a copy of itself in an error through ToError, and
// JoinDiagnostics reduces a list of them to one such error. The two halves meet only in the code
// strings, which the table spells out as literals instead of using the header's constants, so a
// renamed code has to change in both places.
struct CodeRow {
  // The views point at string literals, which live for the whole program, so a row owns nothing
  // and the table can be constexpr. The spelling must equal the matching kCode constant, because
  // that string is all that links a raised diagnostic to its row.
  std::string_view code;
  // States what went wrong in general terms; the details of one occurrence belong in the
  // diagnostic's own message.
  std::string_view description;
  // Says how to repair the script. The text is Chinese with the language's keywords left in
  // English, and new rows should keep that form.
  std::string_view hint;
};

// Every code the compiler raises, in registration order. The joined code
// is deliberately absent: it only ever wraps registered ones. Codes the
// front end also raises ("yield_requires_stream_fun", "yield_value_required")
// are the front end's: registering them here too left the table holding
// whichever library's static registration happened to run last.
constexpr CodeRow kCodes[] = {
    {"compile_error", "Bytecode compilation failed", "检查 bytecode 编译错误列表并修正对应源代码"},
    {"type_alias_cycle", "Type alias definitions formed a cycle", "打破 type alias 循环引用，使其最终指向具体类型"},
    {"unknown_type_alias_target", "Type alias referenced an unknown target type", "将 type alias 指向已声明的类型"},
    {"override_without_parent", "Override method was declared without a parent class",
     "为 override 方法声明可继承的父类，或移除 override"},
    {"parent_class_not_found", "Declared parent class could not be found",
     "确认父类名称正确且已在当前模块或导入模块中声明"},
    {"override_signature_mismatch", "Override method signature did not match the parent method",
     "将 override 方法的参数和返回类型改为与父类方法一致"},
    {"override_parent_method_not_open", "Parent method was not open for overriding",
     "将父类方法标记为 open，或移除子类 override"},
    {"override_method_not_found", "Override target method was not found on the parent class",
     "确认父类中存在同名方法，或移除 override"},
    {"unknown_interface", "Implemented interface could not be found", "确认 interface 名称正确且已声明或导入"},
    {"interface_signature_mismatch", "Class method signature did not satisfy an interface method",
     "将实现方法的参数和返回类型改为与 interface 定义一致"},
    {"interface_method_missing", "Class was missing a required interface method",
     "为 class 补充缺失的 interface 方法实现"},
    {"super_without_parent", "super was used without a parent class", "仅在存在父类的 class 中使用 super"},
    {"break_outside_loop", "break was used outside a loop", "将 break 放入循环体内，或改用 return/条件分支"},
    {"continue_outside_loop", "continue was used outside a loop", "将 continue 放入循环体内"},
    {"undefined_imported_variable", "Referenced imported variable was not found", "确认 import 的符号名称正确且已导出"},
    {"undefined_variable", "Referenced variable was not defined", "在使用前声明变量，或修正变量名"},
    {"private_field_access_denied", "Attempted to access a private field from an invalid context",
     "仅在类内部访问 private 字段，或调整字段可见性"},
    {"private_method_access_denied", "Attempted to call a private method from an invalid context",
     "仅在类内部调用 private 方法，或调整方法可见性"},
    {"assign_imported_variable", "Attempted to assign to an imported variable",
     "不要给 import 得到的变量重新赋值，改为写入本地变量"},
    {"duplicate_struct_field", "Struct literal provided the same field more than once",
     "在 struct 字面量中移除重复字段"},
    {"unknown_struct_field", "Struct literal referenced an unknown field", "将字段名改为 struct 中已声明的字段"},
    {"struct_field_type_mismatch", "Struct literal field type did not match the schema",
     "将 struct 字段值类型从 actual 改为 expected"},
    {"missing_struct_field", "Struct literal omitted a required field", "为 struct 字面量补充缺失的必填字段"},
    {"unknown_struct_type", "Struct literal referenced a struct type that was not declared",
     "将 struct 字面量类型名改为已声明的 struct，或在模块中先声明该 struct"},
    {"inherit_non_open_class", "Class attempted to inherit from a non-open class", "仅继承 open class，或移除 extends"},
    {"override_visibility_narrowed", "Override method narrowed parent method visibility",
     "不要让 override 方法以 private 收紧父类方法的可见性"},
    {"method_visibility_narrowed", "Method shadowed an ancestor method with narrower visibility",
     "不要以更窄的可见性覆盖祖先同名方法,或重命名当前方法"},
    {"field_shadowing_disallowed", "Field shadowed an ancestor field", "重命名当前类字段以避免与祖先字段同名"},
    {"yield_disallowed_in_try", "yield was used inside a try block",
     "将易错片段移入辅助 fun 并 yield 其结果；catch 上下文无法跨流挂起保存"},
    {"function_type_arity_mismatch", "Function-typed value used with a mismatched parameter count",
     "使 lambda 参数个数与 fun 类型签名的参数个数一致"},
    {"unknown_enum", "Enum referenced in code was not declared", "确认 enum 名称正确且已在当前模块或导入模块中声明"},
    {"unknown_enum_member", "Enum member referenced was not part of the enum's closed set",
     "将成员名改为 enum 中已声明的成员"},
    {"duplicate_enum_member", "Enum declared the same member name more than once", "移除重复的 enum 成员名"},
    {"duplicate_enum_member_value", "Enum members shared the same underlying value",
     "为 enum 成员指定互不相同的底层值"},
    {"enum_value_out_of_range", "Enum member explicit value exceeded the int range",
     "将 enum 成员的显式赋值限制在 int32 范围内"},
    {"function_type_param_mismatch", "Lambda parameter type did not match the fun type signature",
     "将 lambda 参数类型改为与 fun 类型签名一致（或 any）"},
    {"function_type_return_mismatch", "Lambda return type did not match the fun type signature",
     "将 lambda 返回类型改为与 fun 类型签名一致（或 any）"},
    {"function_type_arg_mismatch", "Call argument did not match the fun type signature",
     "将调用实参类型改为与 fun 类型签名一致"},
    {"literal_type_mismatch", "A floating literal was used where an integer type is needed",
     "将浮点字面量改为整数，或将目标声明为 float/double"},
    {"double_slot_type_mismatch", "A value of another type was stored in a variable or parameter declared double",
     "将值转换为 double（如写成 double 字面量或 double 运算结果），或将变量声明为该值的类型"},
    {"function_type_mismatch", "Value assigned to a function-typed slot was not compatible",
     "将赋值改为兼容的 lambda 或函数类型值"},
    {"return_in_defer", "return was used inside a defer body",
     "移除 defer 块内的 return；defer 会在函数退出时自动执行"},
    {"yield_in_defer", "yield was used inside a defer body", "移除 defer 块内的 yield；defer 块不能挂起执行"},
    {"break_in_defer", "break was used inside a defer body", "移除 defer 块内的 break；defer 块不属于任何循环"},
    {"continue_in_defer", "continue was used inside a defer body",
     "移除 defer 块内的 continue；defer 块不属于任何循环"},
    {"defer_in_defer", "defer was nested inside another defer body", "移除嵌套的 defer；defer 块内不支持再注册 defer"},
};

// The lambda runs during this file's dynamic initialization. kCodes is constexpr and therefore
// already filled by then, so the loop can't see an unset table. The bool carries no information;
// it exists to give the registration an initializer to run in.
const bool kCodesRegistered = [] {
  // Called explicitly because C++ leaves the order of dynamic initialization between translation
  // units unspecified. This way the front end's registration call has returned before the first
  // compiler row is added.
  frontend::RegisterFrontendCodes();
  // All rows share one category, the same constant that DiagnosticCategory returns, so the
  // registry and a live diagnostic agree. The first row, for example, registers "compile_error"
  // under "schema" with "Bytecode compilation failed" and its hint.
  for (const auto& row : kCodes) diagnostics::RegisterCode(row.code, kCategorySchema, row.description, row.hint);
  return true;
}();

}  // namespace

// The error gets its own heap copy of the diagnostic, so it stays valid after this object is gone.
// JoinDiagnostics depends on that, since it calls this on a temporary.
base::Error CompilerDiagnostic::ToError() const {
  // base::Error takes the message first and the code second, the reverse of CompilerDiagnostic's
  // constructor. The code and message end up both in the error and in its detail; path, expected
  // and actual travel only in the detail.
  return base::Error(message_, code_).WithDetail(std::make_shared<CompilerDiagnostic>(*this));
}

// The single-element case is split off so that a lone error keeps its specific code, path,
// expected and actual. An empty list does not take that branch: it falls through and still yields
// an error, with the text "compilation errors: []".
base::Error JoinDiagnostics(const std::vector<CompilerDiagnostic>& diags) {
  if (diags.size() == 1) return diags.front().ToError();
  std::string joined;
  for (const auto& d : diags) {
    // The separator depends on the text gathered so far, not on the position. Messages "x", "y"
    // and "z" give "x; y; z", while an empty first message adds no leading separator.
    if (!joined.empty()) joined += "; ";
    // Only the bare message is kept. The individual codes, paths and expected/actual values are
    // not carried into the joined error, so callers that need them must read the list before
    // joining.
    joined += d.Error();
  }
  return CompilerDiagnostic(kCodeMultipleCompileDiagnostics, fmt::format("compilation errors: [{}]", joined),
                            kPathCompiler)
      .ToError();
}

// Registers nothing itself. Naming the constant marks it as used, and a call to this function
// gives the linker a reason to pull this object file, with its initializer, out of a static
// library.
void EnsureCompileCodesRegistered() { (void)kCodesRegistered; }

}  // namespace zarvo::internal::script::compiler
