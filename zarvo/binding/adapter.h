// Executable adapters around host code: each checks a request against its
// callable's contract (name, stage, arguments), runs the host code, catches
// its faults and packs the result or the failure into an outcome.
//
// A failure of the host code ends as an outcome of kind "error" with no
// error returned; an error is returned only when the contract is broken.
// Adapters are immutable and may be invoked from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/binding/capability_callable.h"
#include "zarvo/binding/host_function.h"
#include "zarvo/invoke/contract.h"

namespace zarvo::binding {

// A stage handler: gets the request's arguments unchanged (and its context)
// and gives a value (nil: none) or an error.
using StageHandler =
    std::function<base::Result<schema::Any>(const invoke::RunContext&, const std::vector<schema::Any>&)>;

// An adapter around a unary handler; the descriptor is validated and must
// be unary ("callable %q is not unary"), the handler present ("unary
// callable %q requires handler").
base::Result<std::shared_ptr<const invoke::ExecutableAdapter>> NewUnaryInvocationAdapter(
    const schema::CallableDesc& desc, StageHandler unary);

// An adapter around a host function, described by
// schema::DescribeNativeFunction. A fault inside the function becomes an
// error outcome "host function panic: ...".
base::Result<std::shared_ptr<const invoke::ExecutableAdapter>> NewNativeFunctionAdapter(std::string_view name,
                                                                                        const HostFunction& fn);

// An adapter exposing a capability's unary callable as "capability.callable".
base::Result<std::shared_ptr<const invoke::ExecutableAdapter>> NewCapabilityExecutableAdapter(
    std::string_view capability, std::shared_ptr<const CapabilityCallable> callable);

// An error description holding only a code and a message (category
// "runtime").
base::Result<invoke::InvocationResultDesc> NewInvocationErrorDescWithCode(std::string_view stage,
                                                                          std::string_view message,
                                                                          std::string_view code,
                                                                          const schema::CallableDesc& desc);

}  // namespace zarvo::binding
