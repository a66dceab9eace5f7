// Argument and payload validation: arguments are checked against the
// parameter types of a callable before it runs, and the value it produced
// against the result type of its stage before it is packed into an outcome.
//
// Host values are compared with type descriptors by their host kind (see
// schema::Kind); references are followed to what they refer to. These are
// pure checks: nothing is changed by a failed one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/invoke/contract.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::invoke {

// Fixed texts of the value and payload checks.
inline constexpr std::string_view kValueIsNil = "value is nil";
inline constexpr std::string_view kVoidResultCarriesPayload = "void invocation result cannot carry payload";
inline constexpr std::string_view kNonVoidResultNeedsPayload = "non-void invocation result requires payload";
inline constexpr std::string_view kErrorResultCarriesPayload = "invocation error result cannot carry payload";

extern const base::Error& kErrValueIsNil;

// Checks the argument count, then each argument in order (absent first, then
// its type). Failures are ContractErrors with the codes
// invalid_argument_count, nil_argument, invalid_argument_type or
// media_inline_too_large.
base::Status ValidateInvocationArgs(const std::vector<schema::Any>& args, const schema::CallableDesc& desc);

// The outcome of an invocation: an error description may carry no payload;
// any other result's payload (nil = absent) is checked against the result
// type and wrapped in a carrier chosen by its exact host type.
base::Result<InvocationOutcome> NewInvocationOutcome(schema::Any payload, InvocationResultDesc result);

// A result against the stage's result type (nullopt: void).
base::Status ValidateInvocationPayload(const std::optional<schema::TypeDesc>& result_type, const schema::Any& payload);

// A value against a type: nil fails with "value is nil", media descriptors
// run the media validation, everything else the payload check.
base::Status ValidateValueAgainstType(const schema::Any& value, const schema::TypeDesc& desc);

// The value (of type t, at `value`) with references followed (a null one
// fails with "value is nil"), then its type checked.
base::Status ValidatePayloadValueAgainstType(const schema::NativeType* t, const void* value,
                                             const schema::TypeDesc& desc);

// A host type against a type descriptor.
base::Status ValidatePayloadAgainstType(const schema::NativeType* t, const schema::TypeDesc& desc);

// Two descriptors: same kind and name, and compatible keys, values and
// elements where both sides have them.
base::Status ValidateTypeCompatibility(const schema::TypeDesc& expected, const schema::TypeDesc& actual);

// How argument errors print a type descriptor: "[]long", "map[string]long",
// a class name, "array" or "map" when the inner descriptors are missing.
std::string TypeDescName(const schema::TypeDesc& desc);

// Whether a scalar descriptor named `name` accepts a host value of kind k.
bool MatchesScalarType(std::string_view name, schema::Kind k);

}  // namespace zarvo::invoke
