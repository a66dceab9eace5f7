// Internal faults of the script virtual machine.
//
// The VM's operations do not return errors when one of its invariants breaks
// (memory exhausted, a handle or index out of range, an unknown class): they
// raise a Fault, a C++ exception that unwinds out of the VM operation. It
// plays the role of a panic and never leaves the script subsystem: the
// interpreter and the evaluator catch it at their entry points and turn it
// into a script runtime error.
//
// A fault is either a plain text (Panic) or carries a RuntimeError whose
// message lists context pairs (VmPanic), e.g. for "out of memory":
//
//   out of memory
//   Context:
//     needed: 12
//     available: 3
//     ...
//   Raised at: heap.cpp:120
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace zarvo::internal::script::vm {

// Fixed fault texts, one home for each; tests compare against these names.
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kInvalidMemoryIndex = "invalid memory index for handle";
inline constexpr std::string_view kArrayIndexOutOfBounds = "array index out of bounds";
inline constexpr std::string_view kInvalidMapKey = "invalid map key";
inline constexpr std::string_view kMapFull = "map is full (should not happen)";
inline constexpr std::string_view kInvalidMediumString = "invalid medium string offset/length";
inline constexpr std::string_view kInvalidMediumBytes = "invalid medium bytes offset/length";
inline constexpr std::string_view kInvalidLargeString = "invalid large string offset/length";
inline constexpr std::string_view kInvalidObjectHandle = "invalid object handle";
inline constexpr std::string_view kClassNotFound = "class not found";
inline constexpr std::string_view kFieldNotFound = "field not found";
inline constexpr std::string_view kFieldIndexOutOfBounds = "field index out of bounds";

// The VM's runtime error record: the message and a stack trace, which is
// empty as the VM raises it (the interpreter adds its own trace).
struct RuntimeError {
  std::string message;
  std::string stack_trace;
  // The message, a line break, then the stack trace.
  std::string Error() const { return message + "\n" + stack_trace; }
};

// One context item of VmPanic: a key or a value, printed as text.
class FaultItem {
 public:
  FaultItem(std::string_view text) : text_(text) {}    // NOLINT: implicit on purpose
  FaultItem(const char* text) : text_(text) {}         // NOLINT
  FaultItem(const std::string& text) : text_(text) {}  // NOLINT
  template <class T>
  requires std::is_integral_v<T> FaultItem(T number) : text_(fmt::format("{}", number)) {}  // NOLINT
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The exception that carries an internal fault out of a VM operation.
class Fault : public std::exception {
 public:
  // A plain-text fault.
  explicit Fault(std::string text) : text_(std::move(text)) {}
  // A fault carrying a runtime error record; its text is the record's Error().
  explicit Fault(RuntimeError error) : text_(error.Error()), error_(std::move(error)) {}

  // What the interpreter reports: the plain text, or the record's Error().
  const std::string& Text() const { return text_; }
  // The carried record, when the fault was raised by VmPanic.
  const std::optional<RuntimeError>& Error() const { return error_; }
  // The message alone: the plain text, or the record's message.
  const std::string& Message() const { return error_ ? error_->message : text_; }

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
  std::optional<RuntimeError> error_;
};

// The text VmPanic writes for a message and its context items: the message,
// then "Context:" and one "  key: value" line per pair when there is at least
// one pair (a trailing single item is dropped, a repeated key keeps its last
// value), then the position line when `where` is given.
std::string FaultText(std::string_view message, std::span<const FaultItem> items, const std::source_location* where);

// Raises a fault carrying a RuntimeError whose message is FaultText(...).
[[noreturn]] void VmPanic(std::string_view message, std::initializer_list<FaultItem> items = {},
                          std::source_location where = std::source_location::current());

// Raises a plain-text fault.
[[noreturn]] void Panic(std::string text);

template <class... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... args) {
  Panic(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zarvo::internal::script::vm
