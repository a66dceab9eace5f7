// Capability callables: a host function as a member of a capability, which
// describes itself as a callable and is invoked with one input value.
//
// Two shapes exist. A typed capability function takes exactly one input
// record, optionally after an invoke::RunContext, and returns
// Result<Output> (an output record or an error). A free function is any
// host function whose parameters and results can be described; the
// script's arguments are passed positionally.
//
// Callables are immutable after construction and take no lock; Invoke may
// run on several threads at once if the host function allows it.
#pragma once

#include <memory>
#include <string_view>

#include "zarvo/base/error.h"
#include "zarvo/binding/host_function.h"
#include "zarvo/invoke/budget.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::binding {

class CapabilityCallable {
 public:
  virtual ~CapabilityCallable();
  // A copy of the callable's descriptor.
  virtual schema::CallableDesc Desc() const = 0;
  // Calls the host function with one input value (nil: none).
  virtual base::Result<schema::Any> Invoke(const invoke::RunContext& ctx, const schema::Any& input) const = 0;
};

// A typed capability function: (input record) or (RunContext, input
// record) → Result<output record>. Its descriptor has one parameter
// "input", one return, has_error and mode "unary".
base::Result<std::shared_ptr<const CapabilityCallable>> WrapCapabilityFunction(std::string_view name,
                                                                               const HostFunction& fn);

// A free function, described by schema::DescribeNativeFunction. Invoke
// takes no input for no parameters, the input itself for one, and a list
// of the arguments for more; the context is not passed.
base::Result<std::shared_ptr<const CapabilityCallable>> WrapFreeFunction(std::string_view name, const HostFunction& fn);

// The input of a typed capability function converted to its record type
// (a text-keyed map binds by external field names).
base::Result<schema::Any> BindCapabilityInput(const schema::NativeType* input_type, const schema::Any& value);

}  // namespace zarvo::binding
