// The contract of every call into a callable of the script world, whether a
// host function offered to scripts or a script function called by the host:
// a request names the callable, the stage and the arguments and carries a
// cancellation context and a budget; the answer is an outcome made of a
// result description (a value or an error) and an optional payload.
//
// Also here: the stage rules of unary and streaming callables, the error
// record of contract violations with its registered diagnostic codes, the
// key/value envelopes in which results leave the system, and the interfaces
// the binding and the script front end meet through.
//
// Host values are schema::Any: a nil Any is an absent value. Descriptions
// own deep copies of the descriptors they hold.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/diagnostics/descriptor.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/invoke/budget.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::invoke {

// Stages of a call: the single call of a unary callable, the next chunk and
// the final result of a streaming one.
using InvocationStage = std::string;
inline constexpr std::string_view kStageUnary = "unary";
inline constexpr std::string_view kStageNext = "next";
inline constexpr std::string_view kStageFinal = "final";

// What a result description holds.
inline constexpr std::string_view kResultValue = "value";
inline constexpr std::string_view kResultError = "error";

// How a payload is carried: by the payload's exact host type.
inline constexpr std::string_view kCarrierScalar = "scalar";
inline constexpr std::string_view kCarrierList = "list";
inline constexpr std::string_view kCarrierObject = "object";

// Contract diagnostic codes (registered in the process-wide code table before
// main) and their category.
inline constexpr std::string_view kCategoryContract = "contract";
inline constexpr std::string_view kCodeInvalidArgumentCount = "invalid_argument_count";
inline constexpr std::string_view kCodeNilArgument = "nil_argument";
inline constexpr std::string_view kCodeInvalidArgumentType = "invalid_argument_type";
inline constexpr std::string_view kCodeInvalidInvocationStage = "invalid_invocation_stage";
inline constexpr std::string_view kCodeMissingStreamNextSchema = "missing_stream_next_schema";
inline constexpr std::string_view kCodeMissingStreamFinalSchema = "missing_stream_final_schema";
inline constexpr std::string_view kCodeUnsupportedCallableMode = "unsupported_callable_mode";
inline constexpr std::string_view kCodeMediaInlineTooLarge = "media_inline_too_large";

// Registers the contract codes; already done before main, callable again
// (the last registration wins, and the rows are the same).
void RegisterContractCodes();

// Who calls: what capability access policies are checked against.
struct InvocationIdentity {
  std::string app_id;
  std::string runtime;
  std::string user_id;
  std::string role;
  std::string project_id;
  std::string request_id;
  std::set<std::string, std::less<>> permissions;
};

// A call into one callable.
struct InvocationRequest {
  std::string callable;  // the callable's full name
  InvocationStage stage;
  std::vector<schema::Any> args;  // a nil entry is an absent argument
  RunContext context;             // the default never ends
  ExecutionBudget budget;
  // The caller, checked against the access policy of a capability whose
  // callable is invoked; empty for an anonymous caller.
  InvocationIdentity identity;
};

struct InvocationErrorDesc {
  std::string callable;
  InvocationStage stage;
  std::string message;
  std::string diagnostic_code;
  std::string category;
  diagnostics::Span span;
  std::string path;
  std::string identity;
  std::vector<diagnostics::Frame> stack;
  std::optional<diagnostics::Descriptor> cause;

  friend bool operator==(const InvocationErrorDesc&, const InvocationErrorDesc&) = default;
};

struct InvocationResultDesc {
  std::string callable;
  std::string mode;  // "unary" or "streaming"
  InvocationStage stage;
  std::string kind;                       // kResultValue or kResultError
  std::optional<schema::TypeDesc> value;  // the result type of this stage; none for void
  std::optional<InvocationErrorDesc> error;

  friend bool operator==(const InvocationResultDesc&, const InvocationResultDesc&) = default;
};

struct ValueCarrier {
  std::string kind;  // kCarrierScalar, kCarrierList or kCarrierObject
  schema::Any value;
};

struct InvocationOutcome {
  InvocationResultDesc result;
  std::optional<ValueCarrier> payload;  // absent for errors and results without a value
};

// The error record of a contract violation, carried as the detail of the
// base::Error that ToError() makes (text = message, cause wrapped). Its
// category is always "contract"; its hint comes from the code table.
struct ContractError : diagnostics::Diagnostic {
  std::string code;
  std::string callable;
  InvocationStage stage;
  std::string path;
  std::string message;
  std::string expected;
  std::string actual;
  std::optional<base::Error> cause;

  base::Error ToError() const;

  diagnostics::Offered<std::string> DiagnosticCode() const override { return code; }
  diagnostics::Offered<diagnostics::Category> DiagnosticCategory() const override {
    return diagnostics::Category(kCategoryContract);
  }
  diagnostics::Offered<std::string> DiagnosticPath() const override { return path; }
  // One frame {callable, stage} when the callable is known, else none.
  diagnostics::Offered<std::vector<diagnostics::Frame>> DiagnosticStack() const override;
  // The cause's message under category "contract", or no cause.
  diagnostics::Offered<std::optional<diagnostics::Descriptor>> DiagnosticCause() const override;
  diagnostics::Offered<std::string> DiagnosticExpected() const override { return expected; }
  diagnostics::Offered<std::string> DiagnosticActual() const override { return actual; }
};

// Something that can run one callable: the host-function adapters and the
// script front end's adapter for script functions.
class ExecutableAdapter {
 public:
  virtual ~ExecutableAdapter();
  // A copy of the callable's descriptor.
  virtual schema::CallableDesc Callable() const = 0;
  // A failure of the callable itself comes back as an outcome of kind
  // "error"; an error is returned only when the contract is broken.
  virtual base::Result<InvocationOutcome> Invoke(const InvocationRequest& request) const = 0;
};

// A table of callable descriptors.
class CallableSource {
 public:
  virtual ~CallableSource();
  // All of them, in registration order.
  virtual std::vector<schema::CallableDesc> List() const = 0;
  virtual std::optional<schema::CallableDesc> Lookup(std::string_view name) const = 0;
  virtual base::Status Register(const schema::CallableDesc& desc) = 0;
};

// A table of adapters by callable name.
class ExecutorSource {
 public:
  virtual ~ExecutorSource();
  // Calls visit(name, adapter) in registration order until it answers false.
  virtual void ForEachAdapter(
      const std::function<bool(std::string_view, const std::shared_ptr<const ExecutableAdapter>&)>& visit) const = 0;
  virtual std::shared_ptr<const ExecutableAdapter> Lookup(std::string_view name) const = 0;
  virtual base::Status RegisterAdapter(std::shared_ptr<const ExecutableAdapter> adapter) = 0;
};

// The stage rules: a unary callable takes "unary"; a streaming one "next"
// (with a next schema) or "final" (with a final schema). Errors are
// ContractErrors; the descriptor's own validation error comes first.
base::Status ValidateInvocationStage(std::string_view stage, const schema::CallableDesc& desc);

// The description of a successful result of `stage`: kind "value" with a
// deep copy of the stage's result type.
base::Result<InvocationResultDesc> DescribeInvocationResult(std::string_view stage, const schema::CallableDesc& desc);

// The description of a failed call built from a diagnostic: kind "error";
// an empty category becomes "runtime". Expected, actual and hint are not
// carried over.
base::Result<InvocationResultDesc> NewInvocationErrorDescWithDiagnostic(std::string_view stage,
                                                                        const schema::CallableDesc& desc,
                                                                        const diagnostics::Descriptor& diagnostic);

// Key/value forms. A result always has "callable", "mode", "stage" and
// "kind"; "value" (the result type's name) and "error" only when set.
diagnostics::Value::Map Envelope(const InvocationResultDesc& result);
// The diagnostic envelope of the error's fields: never "expected",
// "actual" or "hint".
diagnostics::Value::Map Envelope(const InvocationErrorDesc& error);

// A record field's external name: the json tag's name, the field's own name
// when the tag or its name part is empty, "-" for a skipped field.
std::string JSONTagName(const schema::NativeField& field);

}  // namespace zarvo::invoke
