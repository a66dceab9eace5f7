// The one error record of script execution (RuntimeError), its diagnostic
// operations, and the table of the interpreter's diagnostic codes.
//
// Script-visible failures are RuntimeErrors carried as the detail of a
// base::Error whose text is RuntimeError::Text() and whose code is the
// record's code; try/catch takes exactly these. Budget and context errors are
// plain errors and never caught.
//
// Every code below is registered with the process-wide code table before
// main runs (and again, idempotently, by RegisterRuntimeCodes).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/diagnostics/descriptor.h"
#include "zarvo/diagnostics/diagnostic.h"

namespace zarvo::internal::script::interp {

// The script engine's runtime codes, in registration order: the
// interpreter's own, and those of the stream stages and host value
// conversions above it.
inline constexpr char kCodeTypeCastFailed[] = "type_cast_failed";
inline constexpr char kCodeStreamExhausted[] = "stream_exhausted";
inline constexpr char kCodeStreamCancelled[] = "stream_cancelled";
inline constexpr char kCodeDivisionByZero[] = "division_by_zero";
inline constexpr char kCodeModuloByZero[] = "modulo_by_zero";
inline constexpr char kCodeStackOverflow[] = "stack_overflow";
inline constexpr char kCodeNativeCallFailed[] = "native_call_failed";
inline constexpr char kCodeLocalIndexOutOfBounds[] = "local_index_out_of_bounds";
inline constexpr char kCodeLocalStoreOutOfBounds[] = "local_store_out_of_bounds";
inline constexpr char kCodeGlobalIndexOutOfBounds[] = "global_index_out_of_bounds";
inline constexpr char kCodeUndefinedFunction[] = "undefined_function";
inline constexpr char kCodeUndefinedNativeCallable[] = "undefined_native_callable";
inline constexpr char kCodeClassNotFound[] = "class_not_found";
inline constexpr char kCodeInvalidMapKeyType[] = "invalid_map_key_type";
inline constexpr char kCodeMapKeyNotFound[] = "map_key_not_found";
inline constexpr char kCodeInvalidArrayIndexType[] = "invalid_array_index_type";
inline constexpr char kCodeArrayIndexOutOfRange[] = "array_index_out_of_range";
inline constexpr char kCodeInvalidIterableType[] = "invalid_iterable_type";
inline constexpr char kCodeStructNotFound[] = "struct_not_found";
inline constexpr char kCodeUnknownOpcode[] = "unknown_opcode";
inline constexpr char kCodeUnsupportedVMArgumentType[] = "unsupported_vm_argument_type";
inline constexpr char kCodeNativeValueIndexOutOfBounds[] = "native_value_index_out_of_bounds";
inline constexpr char kCodeValueOutOfRange[] = "value_out_of_range";
inline constexpr char kCodeUndefinedClosure[] = "undefined_closure";
inline constexpr char kCodeInvalidCaptureCell[] = "invalid_capture_cell";
inline constexpr char kCodeEnumNotRegistered[] = "enum_not_registered";
inline constexpr char kCodeInvalidConstant[] = "invalid_constant";
inline constexpr char kCodeInternalPanic[] = "vm_internal_panic";

inline constexpr char kCategoryRuntime[] = "runtime";
inline constexpr char kCategoryHost[] = "host";
inline constexpr char kCategoryStream[] = "stream";

// The trace stage of every frame the interpreter attaches.
inline constexpr char kStageUnary[] = "unary";

// Paths of the entry points that turn internal faults into errors.
inline constexpr char kPathProgram[] = "vm/program";
inline constexpr char kPathNative[] = "vm/call/native";

struct RuntimeError : diagnostics::Diagnostic {
  std::string code;
  // "runtime" for the VM's own errors, "host" for failed host calls,
  // "stream" for stream stages; empty reads as "runtime".
  std::string category = kCategoryRuntime;
  // The function running when the error arose; may be empty.
  std::string callable;
  int line = 0;
  int column = 0;
  // Slash-separated place inside the VM ("vm/array/index").
  std::string path;
  // Type names of a failed cast; empty otherwise.
  std::string target;
  std::string message;
  std::string expected;
  std::string actual;
  // Call trace, innermost first; empty until the run loop attaches one.
  std::vector<diagnostics::Frame> stack;
  // The host's own diagnostic behind a failed host call.
  std::optional<diagnostics::Descriptor> cause;

  // "callable NAME: message" (the name quoted), or the message alone.
  std::string Text() const;
  // The record as an error value: text, code and this record as detail.
  base::Error ToError() const;

  diagnostics::Offered<std::string> DiagnosticCode() const override { return code; }
  diagnostics::Offered<diagnostics::Category> DiagnosticCategory() const override;
  diagnostics::Offered<diagnostics::Span> DiagnosticSpan() const override;
  diagnostics::Offered<std::string> DiagnosticPath() const override { return path; }
  // The trace, or else one frame built from the callable, or else nothing.
  diagnostics::Offered<std::vector<diagnostics::Frame>> DiagnosticStack() const override;
  diagnostics::Offered<std::optional<diagnostics::Descriptor>> DiagnosticCause() const override { return cause; }
  diagnostics::Offered<std::string> DiagnosticExpected() const override { return expected; }
  diagnostics::Offered<std::string> DiagnosticActual() const override { return actual; }
};

// The RuntimeError an error carries, or nullptr for plain errors.
const RuntimeError* AsRuntimeError(const base::Error& e);

// A new RuntimeError with the category "runtime".
std::shared_ptr<RuntimeError> NewRuntimeError(std::string code, std::string path, std::string message);

// The message of a caught internal fault: "internal VM panic" when there is
// no text, else the text.
std::string RecoveredPanicMessage(std::string_view fault_text);

// Registers the interpreter's codes with their categories, descriptions and
// hints. Idempotent.
void RegisterRuntimeCodes();

}  // namespace zarvo::internal::script::interp
