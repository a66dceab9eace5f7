/*
 * Builds the interpreter's error values and feeds its diagnostic codes to the process-wide table.
 * A failure starts as a mutable RuntimeError, which its creator can complete with a position,
 * callable or trace. ToError puts a copy of it inside a base::Error, and AsRuntimeError finds that
 * copy again further up. The Diagnostic overrides derive category, span and stack from the same
 * fields, falling back on defaults where one is empty.
 */
#include "zarvo/internal/script/interp/errors.h"

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/diagnostics/code_table.h"

namespace zarvo::internal::script::interp {

namespace {

// The pointers refer to string literals and constexpr arrays, so they stay valid for the whole
// run. Keep the member order: the rows below are filled by position.
struct CodeRow {
  const char* code;
  const char* category;
  const char* description;
  const char* hint;
};

// The interpreter's diagnostic codes, in registration order.
constexpr CodeRow kCodes[] = {
    {kCodeTypeCastFailed, kCategoryRuntime, "A runtime type cast failed",
     "将值类型从 actual 转为 expected，或先做类型检查"},
    {kCodeStreamExhausted, kCategoryStream, "Stream was exhausted before the requested stage",
     "检查 stream 调用顺序，并在 next/final 之前确认流未结束"},
    {kCodeStreamCancelled, kCategoryStream, "Stream session was cancelled before completion",
     "取消后请使用全新 session 重启 stream，或在调用前先检查取消状态"},
    {kCodeDivisionByZero, kCategoryRuntime, "Division by zero occurred", "在除法前确保除数非零"},
    {kCodeModuloByZero, kCategoryRuntime, "Modulo by zero occurred", "在取模前确保除数非零"},
    {kCodeStackOverflow, kCategoryRuntime, "VM call stack exceeded its maximum depth",
     "减少递归深度，或为递归添加终止条件"},
    {kCodeNativeCallFailed, kCategoryHost, "Native callable invocation failed",
     "检查 native callable 的输入、返回值和底层错误 cause"},
    {kCodeLocalIndexOutOfBounds, kCategoryRuntime, "VM local load index was out of bounds",
     "检查局部变量声明和编译后的 local 索引"},
    {kCodeLocalStoreOutOfBounds, kCategoryRuntime, "VM local store index was out of bounds",
     "检查赋值目标是否在当前作用域内声明"},
    {kCodeGlobalIndexOutOfBounds, kCategoryRuntime, "VM global load index was out of bounds",
     "检查全局变量是否已声明并成功编译"},
    {kCodeUndefinedFunction, kCategoryRuntime, "VM attempted to call an undefined function",
     "确认函数已声明、导入或注册到 VM"},
    {kCodeUndefinedNativeCallable, kCategoryRuntime, "VM attempted to call an undefined native callable",
     "确认 native callable 已在绑定层注册"},
    {kCodeClassNotFound, kCategoryRuntime, "VM could not find a class descriptor", "确认 class 已声明并被当前模块加载"},
    {kCodeInvalidMapKeyType, kCategoryRuntime, "Map key value had an invalid runtime type",
     "将 map key 改为 string 类型"},
    {kCodeMapKeyNotFound, kCategoryRuntime, "Requested map key was not present",
     "访问前确认 map 中存在该 key，或提供默认值"},
    {kCodeInvalidArrayIndexType, kCategoryRuntime, "Array index value had an invalid runtime type",
     "将 array 索引改为 int 类型"},
    {kCodeArrayIndexOutOfRange, kCategoryRuntime, "Array index was outside array bounds",
     "访问 array 前确认索引在 0 到 length-1 范围内"},
    {kCodeInvalidIterableType, kCategoryRuntime, "A for-in loop iterable was not an array, map, or string",
     "for-in 的可迭代对象必须是 array、map 或 string 类型"},
    {kCodeStructNotFound, kCategoryRuntime, "VM could not find a struct descriptor",
     "确认 struct 已声明并被当前模块加载"},
    {kCodeUnknownOpcode, kCategoryRuntime, "VM encountered an unknown opcode",
     "检查 bytecode 编译器和解释器版本是否匹配"},
    {kCodeUnsupportedVMArgumentType, kCategoryRuntime, "Host value cannot be converted to a VM argument",
     "将参数改为 VM 支持的标量、数组、map 或结构体类型"},
    {kCodeNativeValueIndexOutOfBounds, kCategoryRuntime, "VM native value load index was out of bounds",
     "检查 imported native value 槽位注册与编译结果是否一致"},
    {kCodeValueOutOfRange, kCategoryRuntime, "A value exceeded the range of its target type",
     "改用更宽的类型（如 long/double）或缩小数值范围"},
    {kCodeUndefinedClosure, kCategoryRuntime, "VM could not resolve a closure reference",
     "确认闭包值未被拷贝到其解释器实例之外后调用"},
    {kCodeInvalidCaptureCell, kCategoryRuntime, "A local slot or capture operand did not hold a capture cell",
     "检查闭包捕获的变量是否已在声明后被 lambda 捕获"},
    {kCodeEnumNotRegistered, kCategoryRuntime, "VM could not resolve an enum constant's runtime registration",
     "确认 enum 已声明并被当前模块加载（registerEnums）"},
    {kCodeInvalidConstant, kCategoryRuntime, "VM encountered an opcode operand with an unexpected constant kind",
     "检查 bytecode 编译器和解释器版本是否匹配"},
    {kCodeInternalPanic, kCategoryRuntime, "A VM internal invariant was violated and surfaced as a panic",
     "这是 VM 内部缺陷（不变量被破坏）而非脚本错误；请保留 message 中的 panic 值与复现脚本并上报"},
};

// The value itself does not matter; its initializer is what runs the registration. It can rely on
// kCodes, which is constexpr and so filled in before any dynamic initializer runs.
const bool kCodesRegistered = [] {
  RegisterRuntimeCodes();
  return true;
}();

}  // namespace

void RegisterRuntimeCodes() {
  for (const CodeRow& row : kCodes) diagnostics::RegisterCode(row.code, row.category, row.description, row.hint);
}

std::string RuntimeError::Text() const {
  if (callable.empty()) return message;
  return fmt::format("callable {}: {}", base::Quote(callable), message);
}

base::Error RuntimeError::ToError() const {
  // The detail is a copy, so changes made to this record after the call, such as attaching a
  // stack, do not show in the returned error.
  return base::Error(Text(), code).WithDetail(std::make_shared<RuntimeError>(*this));
}

diagnostics::Offered<diagnostics::Category> RuntimeError::DiagnosticCategory() const {
  return category.empty() ? diagnostics::Category(kCategoryRuntime) : category;
}

diagnostics::Offered<diagnostics::Span> RuntimeError::DiagnosticSpan() const {
  // A record holds one point and no extent, so the span starts and ends at the same place; an
  // unset position gives 0:0.
  diagnostics::Position at{line, column};
  return diagnostics::Span{at, at};
}

diagnostics::Offered<std::vector<diagnostics::Frame>> RuntimeError::DiagnosticStack() const {
  if (!stack.empty()) return stack;
  if (callable.empty()) return std::vector<diagnostics::Frame>{};
  diagnostics::Position at{line, column};
  return std::vector<diagnostics::Frame>{{callable, "", {at, at}}};
}

// dynamic_cast maps a null pointer to null, so an error without detail and one with a detail of
// another type both give nullptr. The result is borrowed from the error's detail and must not
// outlive it.
const RuntimeError* AsRuntimeError(const base::Error& e) { return dynamic_cast<const RuntimeError*>(e.Detail().get()); }

// Line, column, callable and stack keep their defaults, so the caller has to fill in whatever it
// knows.
std::shared_ptr<RuntimeError> NewRuntimeError(std::string code, std::string path, std::string message) {
  auto rec = std::make_shared<RuntimeError>();
  rec->code = std::move(code);
  rec->path = std::move(path);
  rec->message = std::move(message);
  return rec;
}

std::string RecoveredPanicMessage(std::string_view fault_text) {
  // Both branches build an owning string, so the result outlives the characters behind fault_text.
  return fault_text.empty() ? std::string("internal VM panic") : std::string(fault_text);
}

}  // namespace zarvo::internal::script::interp
